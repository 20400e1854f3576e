#pragma once
// The Lua scripts that make each realm-wide step atomic in Redis. Each takes
// the key prefix as ARGV[1] and builds its key names from it (key_space.h).
namespace vantri::cluster::scripts {

// Shared by every script.
inline constexpr const char* kCommon = R"lua(
local P = ARGV[1]
local CLIENTS, NAMES, NODES = P .. 'clients', P .. 'names', P .. 'nodes'
local REALM, AWAITING = P .. 'realm', P .. 'awaiting'
local function lease(node) return P .. 'node:' .. node end
local function held(node) return P .. 'node:' .. node .. ':ids' end
local function parse(v)
  local node, gen, token = string.match(v, '^(%S+) (%d+) (.*)$')
  return node, gen, token
end
local function alive(node) return node ~= nil and redis.call('EXISTS', lease(node)) == 1 end
local function now()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function dropQueue(id)
  local bytes = tonumber(redis.call('HGET', P .. 'queue-bytes', id) or '0')
  redis.call('DEL', P .. 'queue:' .. id, P .. 'refused:' .. id)
  redis.call('HDEL', P .. 'queue-bytes', id)
  redis.call('ZREM', P .. 'queues', id)
  if bytes > 0 then redis.call('DECRBY', P .. 'queued-bytes', bytes) end
end
local function takeQueue(id)
  local waiting = redis.call('LRANGE', P .. 'queue:' .. id, 0, -1)
  if #waiting > 0 then dropQueue(id) end
  return waiting
end
)lua";

// ARGV: prefix, node, id, token digest, limit.
// {'lapsed'} | {'wait'} | {'taken'} | {'full'} | {'registered'|'reattached',
// generation, previous node, previous generation, {waiting envelopes}}
//
// 'lapsed': the node's lease is gone (it lapsed, or Redis lost its data):
// Redis may no longer know the node's clients, so it must announce them
// before it registers anyone. The script never sets the lease itself, or a
// registration would hide that loss. 'wait': Redis lost its data and a node
// that was alive before has not announced its clients yet; a new id could be
// one of theirs, so it waits.
inline constexpr const char* kRegister = R"lua(
local me, id, token, limit = ARGV[2], ARGV[3], ARGV[4], tonumber(ARGV[5])
if redis.call('EXISTS', lease(me)) == 0 then return {'lapsed'} end
local outcome, prevNode, prevGen = 'registered', '', ''
local current = redis.call('HGET', CLIENTS, id)
if current then
  local node, gen, owner = parse(current)
  if alive(node) then
    if owner ~= token then return {'taken'} end
    outcome, prevNode, prevGen = 'reattached', node, gen
    redis.call('SREM', held(node), id)
  else
    -- Left behind by a node that died: the id is free.
    if node then redis.call('SREM', held(node), id) end
    redis.call('HDEL', CLIENTS, id)
    redis.call('HDEL', NAMES, id)
    current = nil
  end
end
if not current and redis.call('EXISTS', AWAITING) == 1 then return {'wait'} end
if not current and redis.call('HLEN', CLIENTS) >= limit then return {'full'} end
local gen = redis.call('INCR', P .. 'generation')
redis.call('HSET', CLIENTS, id, me .. ' ' .. gen .. ' ' .. token)
redis.call('SADD', held(me), id)
return {outcome, tostring(gen), prevNode, prevGen, takeQueue(id)}
)lua";

// ARGV: prefix, node, id, generation. Frees the id if that registration still holds it.
inline constexpr const char* kUnregister = R"lua(
local me, id, gen = ARGV[2], ARGV[3], ARGV[4]
local current = redis.call('HGET', CLIENTS, id)
if not current then return 0 end
local node, g = parse(current)
if node ~= me or g ~= gen then return 0 end
redis.call('HDEL', CLIENTS, id)
redis.call('HDEL', NAMES, id)
redis.call('SREM', held(me), id)
return 1
)lua";

// ARGV: prefix, dst, envelope, queueable ('1'/'0'), src, messages per peer,
// bytes per peer, bytes in all, expire ms.
// 'sent' | 'dead' | 'dropped' | 'queued' | 'refused' | 'refused-again'
inline constexpr const char* kForward = R"lua(
local dst, envelope, queueable, src = ARGV[2], ARGV[3], ARGV[4], ARGV[5]
local current = redis.call('HGET', CLIENTS, dst)
if current then
  local node = parse(current)
  if alive(node) and redis.call('PUBLISH', P .. 'inbox:' .. node, envelope) > 0 then
    return 'sent'
  end
  return 'dead'
end
if queueable ~= '1' then return 'dropped' end
local queue, size = P .. 'queue:' .. dst, #envelope
local held = tonumber(redis.call('HGET', P .. 'queue-bytes', dst) or '0')
local total = tonumber(redis.call('GET', P .. 'queued-bytes') or '0')
if redis.call('LLEN', queue) >= tonumber(ARGV[6]) or held + size > tonumber(ARGV[7])
    or total + size > tonumber(ARGV[8]) then
  local refused = P .. 'refused:' .. dst
  local first = redis.call('SADD', refused, src)
  redis.call('PEXPIRE', refused, ARGV[9])
  if first == 1 then return 'refused' end
  return 'refused-again'
end
redis.call('RPUSH', queue, envelope)
redis.call('HINCRBY', P .. 'queue-bytes', dst, size)
redis.call('INCRBY', P .. 'queued-bytes', size)
redis.call('ZADD', P .. 'queues', 'NX', now(), dst)
return 'queued'
)lua";

// ARGV: prefix, expire ms, most queues per call. The envelopes of queues
// that waited that long, oldest queue first; the queues are gone.
inline constexpr const char* kExpireDue = R"lua(
local due = redis.call('ZRANGEBYSCORE', P .. 'queues', '-inf', now() - tonumber(ARGV[2]),
                       'LIMIT', 0, tonumber(ARGV[3]))
local out = {}
for _, id in ipairs(due) do
  for _, e in ipairs(takeQueue(id)) do out[#out + 1] = e end
  dropQueue(id)
end
return out
)lua";

// ARGV: prefix, node, lease ms. Renews the node's lease and removes the ids
// of nodes whose lease lapsed. {1} when the node's own lease is gone (its ids
// may be gone too: it must announce them again, which takes the lease);
// else {0, the live nodes...}.
inline constexpr const char* kSweep = R"lua(
local me, ttl = ARGV[2], ARGV[3]
if not redis.call('SET', lease(me), '1', 'PX', ttl, 'XX') then return {1} end
local live = {0}
for _, node in ipairs(redis.call('SMEMBERS', NODES)) do
  if node ~= me and redis.call('EXISTS', lease(node)) == 1 then
    live[#live + 1] = node
  elseif node ~= me then
    for _, id in ipairs(redis.call('SMEMBERS', held(node))) do
      local current = redis.call('HGET', CLIENTS, id)
      if current and parse(current) == node then
        redis.call('HDEL', CLIENTS, id)
        redis.call('HDEL', NAMES, id)
      end
    end
    redis.call('DEL', held(node))
    redis.call('SREM', NODES, node)
  end
end
return live
)lua";

// ARGV: prefix, node, lease ms, count of known nodes, the known nodes (those
// this node last saw alive), then id, token digest, name triples of the
// node's clients. Takes the lease, forgets what the node held before (ids
// and their names) and holds these, except ids that another live node holds
// now. The generations in order ('' for an id lost to another node).
//
// When Redis lost the realm's data (no REALM mark), the nodes that were
// alive may still hold clients that Redis no longer knows: new ids wait
// (AWAITING) until each of them announced, or until a lease passed, after
// which a silent node counts as dead, as its lease would have lapsed.
inline constexpr const char* kAnnounce = R"lua(
local me, ttl, known = ARGV[2], ARGV[3], tonumber(ARGV[4])
if redis.call('EXISTS', REALM) == 0 then
  redis.call('SET', REALM, '1')
  for i = 5, 4 + known do
    if ARGV[i] ~= me then redis.call('SADD', AWAITING, ARGV[i]) end
  end
  if redis.call('EXISTS', AWAITING) == 1 then redis.call('PEXPIRE', AWAITING, ttl) end
end
redis.call('SREM', AWAITING, me)
redis.call('SET', lease(me), '1', 'PX', ttl)
redis.call('SADD', NODES, me)
for _, id in ipairs(redis.call('SMEMBERS', held(me))) do
  local current = redis.call('HGET', CLIENTS, id)
  if current and parse(current) == me then
    redis.call('HDEL', CLIENTS, id)
    redis.call('HDEL', NAMES, id)
  end
end
redis.call('DEL', held(me))
local out = {}
for i = 5 + known, #ARGV, 3 do
  local id, token, name = ARGV[i], ARGV[i + 1], ARGV[i + 2]
  local current = redis.call('HGET', CLIENTS, id)
  local node = current and parse(current)
  if current and node ~= me and alive(node) then
    out[#out + 1] = ''
  else
    local gen = redis.call('INCR', P .. 'generation')
    redis.call('HSET', CLIENTS, id, me .. ' ' .. gen .. ' ' .. token)
    redis.call('SADD', held(me), id)
    if name ~= '' then redis.call('HSET', NAMES, id, name) end
    out[#out + 1] = tostring(gen)
  end
end
return out
)lua";

// ARGV: prefix, id, token digest, name. 1 when set, 0 when id is not
// registered with that token.
inline constexpr const char* kSetName = R"lua(
local id, token, name = ARGV[2], ARGV[3], ARGV[4]
local current = redis.call('HGET', CLIENTS, id)
if not current then return 0 end
local node, _, owner = parse(current)
if owner ~= token or not alive(node) then return 0 end
redis.call('HSET', NAMES, id, name)
return 1
)lua";

// ARGV: prefix, id, token digest, submission ('' to check only).
// 'sent' | 'unknown' | 'unauthorized'
inline constexpr const char* kSubmit = R"lua(
local id, token, submission = ARGV[2], ARGV[3], ARGV[4]
local current = redis.call('HGET', CLIENTS, id)
if not current then return 'unknown' end
local node, _, owner = parse(current)
if not alive(node) then return 'unknown' end
if owner ~= token then return 'unauthorized' end
if submission == '' or redis.call('PUBLISH', P .. 'inbox:' .. node, submission) > 0 then
  return 'sent'
end
return 'unknown'
)lua";

}  // namespace vantri::cluster::scripts
