/*
 * Links this node's realm to the other nodes through Redis. Registrations, forwarded messages and
 * name changes become script calls, and what other nodes publish to this node's inbox channel is
 * delivered to the local sockets. Connections, timers and the registration maps are touched on one
 * strand, which does the work of a lock, so calls from other threads post to it and get their
 * answer through a callback. The flag up_ selects the mode: while it is false the node decides for
 * its own clients alone, and after a reconnect it announces them to Redis.
 */
#include "cluster/redis_cluster.h"

#include <algorithm>
#include <future>
#include <set>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "cluster/key_space.h"
#include "cluster/scripts.h"
#include "cluster/token_digest.h"
#include "signalling/periodic_sweep.h"
#include "util/random_token.h"

namespace vantri::cluster {

namespace net = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Bounds the wait in Start, whose error text spells out the 5 s and has to change along with this
// value.
constexpr auto kConnectTimeout = 5s;
constexpr auto kStopTimeout = 1s;
constexpr auto kFirstBackoff = 100ms;
constexpr auto kMaxBackoff = 3s;
// How often a registration asks again while Redis waits for the nodes to
// announce their clients after it lost its data.
constexpr auto kRecoveryRetry = 100ms;
// Queues expired per sweep at most; the rest wait for the next one.
constexpr const char* kExpireBatch = "100";

// The order of the texts must match the Script values: the same number picks the text here, the
// slot in shas_ at loading and the hash in evalsha. A text out of place would run a different
// script without any error at this point.
const std::string& ScriptText(int script) {
  static const std::string texts[] = {
      std::string(scripts::kCommon) + scripts::kRegister,
      std::string(scripts::kCommon) + scripts::kUnregister,
      std::string(scripts::kCommon) + scripts::kForward,
      std::string(scripts::kCommon) + scripts::kExpireDue,
      std::string(scripts::kCommon) + scripts::kSweep,
      std::string(scripts::kCommon) + scripts::kAnnounce,
      std::string(scripts::kCommon) + scripts::kSetName,
      std::string(scripts::kCommon) + scripts::kSubmit,
  };
  return texts[script];
}

// An AliveTimeout of 60000 gives "60000"; 200 is raised to "1000".
std::string LeaseMillis(int64_t aliveTimeout) {
  // The ids of a node that stops renewing vanish within AliveTimeout + 1 s;
  // a lease much shorter than a second would lapse on a busy machine.
  return std::to_string(std::max<int64_t>(aliveTimeout, 1000));
}

// Gives null for a missing reply, a reply that is no array (an error, say) and an index past its
// end, so a short or failed reply needs no separate check. The element belongs to the reply and
// must not be used after it.
const redisReply* Element(const redisReply* reply, std::size_t i) {
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || i >= reply->elements) return nullptr;
  return reply->element[i];
}

}  // namespace

// Only prepares state; no connection is made before Start. inbox_ is built from prefix_ and node_,
// so the class must declare those two ahead of it. The queue limits are turned into text once
// because each forward passes them as script arguments, and an ExpireTimeout of 0 or less is
// passed as "1".
RedisCluster::RedisCluster(RedisEndpoint endpoint, Realm& realm, const Options& opts,
                           net::io_context& ioc, Relay relay, Posted posted, RelayMetrics* metrics,
                           QueueLimits limits)
    : endpoint_(std::move(endpoint)),
      realm_(realm),
      opts_(opts),
      log_(createLogger(opts)),
      prefix_(KeyPrefix(opts.Key)),
      node_(util::RandomToken()),
      inbox_(InboxChannel(prefix_, node_)),
      leaseMillis_(LeaseMillis(opts.AliveTimeout)),
      queueArgs_{std::to_string(limits.messagesPerPeer), std::to_string(limits.bytesPerPeer),
                 std::to_string(limits.bytesTotal),
                 std::to_string(std::max<int64_t>(opts.ExpireTimeout, 1))},
      strand_(net::make_strand(ioc)),
      tickTimer_(strand_),
      reconnectTimer_(strand_),
      relay_(std::move(relay)),
      posted_(std::move(posted)),
      metrics_(metrics) {}

RedisCluster::~RedisCluster() = default;

// Blocks the caller until the first connection is up, fails or times out. The connecting itself
// runs on the strand, so another thread must already be running the io_context, or the wait can
// only end in the timeout. A failure here is returned to the caller and no reconnect is scheduled.
std::optional<Error> RedisCluster::Start() {
  const std::string where = "Redis at " + endpoint_.Redacted() + ": ";
  {
    // The blocking resolve gets an io_context of its own and needs nobody to run it. The first
    // address found is kept in address_, and later reconnects use it without resolving the name
    // again.
    net::io_context resolving;
    net::ip::tcp::resolver resolver(resolving);
    error_code ec;
    auto results = resolver.resolve(endpoint_.host, std::to_string(endpoint_.port), ec);
    if (ec || results.empty()) return Error{where + (ec ? ec.message() : "no address")};
    address_ = results.begin()->endpoint().address().to_string();
  }
  // Shared with the callback because Start may return on the timeout while the attempt is still
  // running; a late set_value then still has a promise to write to.
  auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = outcome->get_future();
  net::post(strand_, [this, outcome] {
    connect([outcome](std::optional<std::string> error) { outcome->set_value(std::move(error)); });
  });
  if (future.wait_for(kConnectTimeout) != std::future_status::ready) {
    // Setting stopped_ makes every later step of the running attempt see that it is no longer
    // current, so an answer that arrives after the timeout cannot bring the node up.
    net::post(strand_, [this] {
      stopped_ = true;
      if (commands_) commands_->Close();
      if (inboxConnection_) inboxConnection_->Close();
    });
    return Error{where + "no answer within 5 s"};
  }
  if (auto error = future.get()) return Error{where + *error};
  log_.Logf(LogLevel::Info, "Cluster: node %s joined the realm at %s", node_.c_str(),
            endpoint_.Redacted().c_str());
  // The periodic work starts only after the first successful connection, so its first run already
  // finds the scripts loaded.
  net::post(strand_, [this] { tick(); });
  return std::nullopt;
}

// The shutdown runs on the strand while the caller waits for it, at most kStopTimeout. stopped_ is
// set first so that closing the connections is not taken for a loss and answered with a reconnect.
void RedisCluster::Stop() {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  net::post(strand_, [this, done] {
    stopped_ = true;
    tickTimer_.cancel();
    reconnectTimer_.cancel();
    // Without a working connection there is no lease to delete from here, so the caller is
    // released at once.
    if (!up_.exchange(false) || !commands_) {
      done->set_value();
      return;
    }
    // Without its lease the node's ids go at the next sweep of any other node.
    const std::string lease = LeaseKey(prefix_, node_);
    // The connections are closed in the reply handler and not right after the call, so that the
    // DEL gets its chance to reach Redis before its connection goes.
    commands_->Command({"DEL", lease}, [this, done](const redisReply*) {
      commands_->Close();
      inboxConnection_->Close();
      done->set_value();
    });
  });
  future.wait_for(kStopTimeout);
}

// Builds a fresh pair of connections in sequence: connect and set up the command connection, do
// the same for the inbox, then subscribe. Two are needed because a subscribed connection no longer
// takes ordinary commands in the classic Redis protocol. done hears the outcome of the attempt,
// unless the attempt was stopped or replaced meanwhile.
void RedisCluster::connect(std::function<void(std::optional<std::string>)> done) {
  if (commands_) commands_->Close();
  if (inboxConnection_) inboxConnection_->Close();
  commands_ = std::make_shared<RedisConnection>(strand_);
  inboxConnection_ = std::make_shared<RedisConnection>(strand_);
  auto commands = commands_;
  auto inbox = inboxConnection_;
  // Each step checks that it still belongs to the current attempt.
  auto current = [this, commands] { return !stopped_ && commands_ == commands; };
  // A failure from a replaced attempt must be ignored, since commands_ and inboxConnection_ then
  // belong to the newer one and would be closed by mistake.
  auto fail = [this, current, done](std::string error) {
    if (!current()) return;
    commands_->Close();
    inboxConnection_->Close();
    done(std::move(error));
  };
  // Both connections share this handler and are identified by the command connection, so losing
  // either one takes down the pair. Before up_ is set, lost returns at once and the failing step
  // reports through fail instead.
  auto onLost = [this, commands](std::string reason) {
    if (commands_ == commands) lost(reason);
  };
  commands->Connect(
      address_, endpoint_.port,
      [=, this](std::optional<std::string> error) {
        if (error) return fail(*error);
        setUp(
            commands,
            [=, this](std::optional<std::string> error) {
              if (error) return fail(*error);
              inbox->Connect(
                  address_, endpoint_.port,
                  [=, this](std::optional<std::string> error) {
                    if (error) return fail(*error);
                    setUp(
                        inbox,
                        [=, this](std::optional<std::string> error) {
                          if (error) return fail(*error);
                          inbox->Subscribe(
                              inbox_, [this](std::string_view payload) { onInbox(payload); },
                              [=, this](const redisReply* reply) {
                                if (IsError(reply))
                                  return fail(reply ? std::string(ReplyText(reply))
                                                    : std::string("connection closed"));
                                if (!current()) return;
                                // Set only once the subscription is confirmed. Were it set
                                // earlier, the node could register ids in Redis while messages
                                // published to its inbox had no listener.
                                up_ = true;
                                done(std::nullopt);
                              });
                        },
                        false);
                  },
                  onLost);
            },
            true);
      },
      onLost);
}

// Sends the commands one after another without waiting for each answer. Redis replies in order, so
// when the PING reply arrives the earlier replies have been checked and firstError tells whether
// one of them failed. The first error is the one kept because later ones often just follow from
// it: a refused AUTH makes the next commands fail too.
void RedisCluster::setUp(const std::shared_ptr<RedisConnection>& connection,
                         std::function<void(std::optional<std::string>)> done, bool loadScripts) {
  auto firstError = std::make_shared<std::optional<std::string>>();
  auto check = [firstError](const redisReply* reply) {
    if (!*firstError && reply && reply->type == REDIS_REPLY_ERROR)
      *firstError = std::string(ReplyText(reply));
  };
  if (!endpoint_.password.empty()) connection->Command({"AUTH", endpoint_.password}, check);
  // A new connection starts in database 0, so only another number needs a SELECT.
  if (endpoint_.db != 0) {
    const std::string db = std::to_string(endpoint_.db);
    connection->Command({"SELECT", db}, check);
  }
  if (loadScripts) {
    for (int i = 0; i < kScriptCount; ++i) {
      // Loaded again on each connect, since a restarted Redis has an empty script cache and
      // EVALSHA would not find the hashes. Only the command connection does this: the cache is
      // shared by the whole server.
      connection->Command({"SCRIPT", "LOAD", ScriptText(i)}, [this, i, check](const redisReply* r) {
        check(r);
        if (r && r->type == REDIS_REPLY_STRING) shas_[i] = std::string(ReplyText(r));
      });
    }
  }
  connection->Command({"PING"}, [firstError, done](const redisReply* reply) {
    if (*firstError) return done(*firstError);
    if (!reply) return done(std::string("connection closed"));
    done(std::nullopt);
  });
}

// Acts once per loss: the exchange clears up_, so a second report, whether from the other
// connection or from the closing below, ends at the first line.
void RedisCluster::lost(const std::string& reason) {
  if (stopped_ || !up_.exchange(false)) return;
  if (!warned_) {
    warned_ = true;
    log_.Logf(LogLevel::Warning,
              "Cluster: lost Redis at %s (%s); this node goes on alone and reconnects",
              endpoint_.Redacted().c_str(), reason.c_str());
  }
  commands_->Close();
  inboxConnection_->Close();
  scheduleReconnect();
}

// Waits 100, 200, 400, 800 and 1600 ms, then 3000 ms before each further attempt, as doubling 1600
// would pass the cap. A failed attempt calls this again; a successful one resets the delay to 0,
// so the next loss starts from 100 ms.
void RedisCluster::scheduleReconnect() {
  if (stopped_) return;
  backoff_ = backoff_ == 0ms ? std::chrono::milliseconds(kFirstBackoff)
                             : std::min<std::chrono::milliseconds>(backoff_ * 2, kMaxBackoff);
  reconnectTimer_.expires_after(backoff_);
  reconnectTimer_.async_wait([this](error_code ec) {
    if (ec || stopped_) return;
    connect([this](std::optional<std::string> error) {
      if (error) return scheduleReconnect();
      backoff_ = 0ms;
      warned_ = false;
      counters_.reconnects.fetch_add(1, std::memory_order_relaxed);
      log_.Logf(LogLevel::Info, "Cluster: Redis at %s is back; announcing this node's clients",
                endpoint_.Redacted().c_str());
      // While the node was away its lease may have lapsed, and clients may have registered here
      // alone. Announcing gives those that Redis accepts their generation and closes those that
      // another node holds by now.
      announce();
    });
  });
}

// Must run on the strand with commands_ set. The "0" declares no keys, so all arguments reach the
// script as plain ARGV values in the order given. The time to the reply is counted for failed
// calls as well, before done sees the reply.
void RedisCluster::evalsha(Script script, std::vector<std::string_view> args,
                           RedisConnection::ReplyHandler done) {
  std::vector<std::string_view> command;
  command.reserve(args.size() + 3);
  command.push_back("EVALSHA");
  command.push_back(shas_[script]);
  command.push_back("0");
  for (std::string_view arg : args) command.push_back(arg);
  const auto started = std::chrono::steady_clock::now();
  commands_->Command(command, [this, started, done = std::move(done)](const redisReply* reply) {
    const auto took = std::chrono::steady_clock::now() - started;
    counters_.roundTrips.fetch_add(1, std::memory_order_relaxed);
    counters_.roundTripMicros.fetch_add(
        std::chrono::duration_cast<std::chrono::microseconds>(took).count(),
        std::memory_order_relaxed);
    done(reply);
  });
}

// Renews the lease and expires old queues, then arms itself again whether or not Redis is up, so
// the work resumes by itself after a reconnect. The next run is timed from here and does not wait
// for the replies.
void RedisCluster::tick() {
  if (stopped_) return;
  if (up_) {
    // The reply starts with an integer, 1 when the lease was gone, followed by the ids of the
    // known nodes. A reply of another shape leaves knownNodes_ as it was.
    evalsha(kSweepScript, {prefix_, node_, leaseMillis_}, [this](const redisReply* reply) {
      const redisReply* lapsed = Element(reply, 0);
      if (lapsed == nullptr || lapsed->type != REDIS_REPLY_INTEGER) return;
      if (lapsed->integer == 1) {
        // Our lease is gone (it lapsed, or Redis lost its data): other nodes
        // may have dropped our ids, or Redis may know none of them.
        if (up_) announce();
        return;
      }
      // Replaced as a whole by the latest sweep; the next announcement passes this list on to its
      // script.
      knownNodes_.clear();
      for (std::size_t i = 1; i < reply->elements; ++i)
        knownNodes_.emplace_back(ReplyText(reply->element[i]));
    });
    const std::string expireMs = std::to_string(opts_.ExpireTimeout);
    evalsha(kExpireScript, {prefix_, expireMs, kExpireBatch},
            [this](const redisReply* reply) { expire(reply); });
  }
  tickTimer_.expires_after(kSweepPeriod);
  tickTimer_.async_wait([this](error_code ec) {
    if (!ec) tick();
  });
}

// The callback is stored before the check, so a caller that comes during a running announcement
// joins it and is called when that one ends, instead of starting a second.
void RedisCluster::announce(std::function<void()> then) {
  if (then) afterAnnounce_.push_back(std::move(then));
  if (announcing_) return;
  startAnnounce();
}

void RedisCluster::startAnnounce() {
  announcing_ = true;
  announceAgain_ = false;
  std::vector<ClientPtr> clients;
  std::vector<std::string> names;
  for (const std::string& id : realm_.GetClientsIds()) {
    // An id may have left the realm since the list was taken. It is skipped in both vectors
    // together, which keeps names and clients at the same index.
    if (ClientPtr client = realm_.GetClientByID(id)) {
      names.push_back(client->GetName());
      clients.push_back(std::move(client));
    }
  }
  std::vector<std::string> tokenDigests;
  tokenDigests.reserve(clients.size());
  for (const ClientPtr& client : clients) tokenDigests.push_back(TokenDigest(client->GetToken()));
  const std::string knownCount = std::to_string(knownNodes_.size());
  // The arguments are four fixed ones, the known nodes, then id, token digest and name per client;
  // knownCount marks where the nodes end. Two nodes and three clients make 4 + 2 + 9 = 15. The
  // list holds views, so tokenDigests and names must be complete before it is filled: growing them
  // later could move the strings.
  std::vector<std::string_view> args = {prefix_, node_, leaseMillis_, knownCount};
  args.reserve(4 + knownNodes_.size() + clients.size() * 3);
  for (const std::string& node : knownNodes_) args.push_back(node);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    args.push_back(clients[i]->GetID());
    args.push_back(tokenDigests[i]);
    args.push_back(names[i]);
  }
  // The handler keeps the client list because the reply answers by position, and the realm may
  // have changed by the time it comes. Without an array reply no registration changes, but the
  // waiting callbacks still run.
  evalsha(kAnnounceScript, std::move(args), [this, clients](const redisReply* reply) {
    announcing_ = false;
    if (reply && reply->type == REDIS_REPLY_ARRAY) applyAnnounced(clients, reply);
    if (announceAgain_ && up_) {
      // Clients adopted meanwhile were not in that list.
      startAnnounce();
      return;
    }
    // Registrations waiting for the announcement try again (or, with Redis
    // gone meanwhile, are decided here alone).
    for (auto& then : std::exchange(afterAnnounce_, {})) then();
  });
}

// Element i of the reply belongs to client i: a text is the generation of its registration, an
// empty one means that the id is held elsewhere. A client unregistered meanwhile has no record
// left to update.
void RedisCluster::applyAnnounced(const std::vector<ClientPtr>& clients, const redisReply* reply) {
  for (std::size_t i = 0; i < clients.size() && i < reply->elements; ++i) {
    const ClientPtr& client = clients[i];
    std::string_view generation = ReplyText(reply->element[i]);
    if (!generation.empty()) {
      auto it = registrations_.find(client.get());
      if (it != registrations_.end()) it->second.generation = std::string(generation);
      continue;
    }
    // Another node registered the id while we could not tell: it keeps it.
    log_.Logf(LogLevel::Info, "Cluster: %s is held by another node; closing it here",
              client->GetID().c_str());
    if (auto it = registrations_.find(client.get()); it != registrations_.end())
      it->second.generation.clear();
    // The generation was cleared first, so a later Unregister of this record only erases it here
    // and asks nothing of Redis, where the id now belongs to another node.
    Removal removal = realm_.RemoveClient(client);
    if (removal.detached) removal.detached->Close();
  }
}

void RedisCluster::registerLocally(const std::string& id, const std::string& token,
                                   SocketPtr socket, std::size_t limit, const RegisterDone& done) {
  RegisterResult result = realm_.Register(id, token, std::move(socket), limit);
  // An empty generation marks a registration that Redis has not confirmed; the next announcement
  // fills it in or closes the client.
  if (result.client) registrations_[result.client.get()] = Registration{result.client, {}};
  done(std::move(result));
}

void RedisCluster::Register(const std::string& id, const std::string& token, SocketPtr socket,
                            std::size_t limit, RegisterDone done) {
  net::post(strand_,
            [this, id, token, socket = std::move(socket), limit, done = std::move(done)]() mutable {
              if (!up_) return registerLocally(id, token, std::move(socket), limit, done);
              // Counts the registrations of the id still undecided, since several may overlap. The
              // entry in held_ is opened before Redis is asked: the inbox is a separate
              // connection, so a message for the new client can arrive ahead of the reply and must
              // find a place to wait.
              ++pending_[id];
              held_.try_emplace(id);
              attempt(id, token, socket, limit, done);
            });
}

// Also the way back in for a registration that had to wait, so it looks at up_ afresh: Redis may
// have gone meanwhile. The count in pending_ was raised once in Register and is not raised again
// here.
void RedisCluster::attempt(const std::string& id, const std::string& token, const SocketPtr& socket,
                           std::size_t limit, const RegisterDone& done) {
  if (stopped_) return;
  if (!up_) {
    registerLocally(id, token, socket, limit, done);
    return finish(id);
  }
  const std::string limitText = std::to_string(limit);
  const std::string tokenDigest = TokenDigest(token);
  evalsha(kRegisterScript, {prefix_, node_, id, tokenDigest, limitText},
          [this, id, token, socket, limit, done](const redisReply* reply) {
            decide(id, token, socket, limit, done, reply);
          });
}

// Must run once per registration counted in pending_. With two open for one id, the first call
// only lowers the count and the second releases the held messages.
void RedisCluster::finish(const std::string& id) {
  if (--pending_[id] > 0) return;
  pending_.erase(id);
  overtaken_.erase(id);
  // Taken out of the map before delivery. Otherwise deliver, finding no client after a refused
  // registration, would put the message back on hold instead of answering its sender.
  auto held = held_.extract(id);
  if (held.empty()) return;
  for (const std::string& bytes : held.mapped()) {
    if (auto envelope = DecodeEnvelope(bytes)) deliver(*envelope);
  }
}

// The reply holds the outcome, the new generation, the previous node, the previous generation and
// the waiting envelopes, in that order. "lapsed" and "wait" return early and try again later,
// which leaves the id pending; the other outcomes run through to finish.
void RedisCluster::decide(const std::string& id, const std::string& token, const SocketPtr& socket,
                          std::size_t limit, const RegisterDone& done, const redisReply* reply) {
  const std::string_view outcome = ReplyText(Element(reply, 0));
  if (outcome == "lapsed") {
    // Redis must know this node's clients before it takes another.
    announce([this, id, token, socket, limit, done] { attempt(id, token, socket, limit, done); });
    return;
  }
  if (outcome == "wait") {
    // The handler holds the timer itself, as nothing else does; destroying it on return would
    // cancel the wait.
    auto timer = std::make_shared<net::steady_timer>(strand_, kRecoveryRetry);
    timer->async_wait([this, timer, id, token, socket, limit, done](error_code) {
      attempt(id, token, socket, limit, done);
    });
    return;
  }
  if (outcome == "taken") {
    done(RegisterResult{vantri::Registration::Taken, nullptr, nullptr});
  } else if (outcome == "full") {
    done(RegisterResult{vantri::Registration::Full, nullptr, nullptr});
  } else if (auto it = overtaken_.find(id);
             it != overtaken_.end() &&
             it->second.count(std::string(ReplyText(Element(reply, 1))))) {
    // A later registration elsewhere took the id over already, and its
    // notice came before this reply. Whatever this node held under the id
    // was taken over with it; the socket before this one, wherever it is,
    // must still hear that it was taken over, and what waited for the id
    // goes on to its holder.
    if (ClientPtr stale = realm_.GetClientByID(id)) {
      // Clearing the generation keeps a later Unregister of the stale record away from the
      // registration that replaced it.
      if (auto r = registrations_.find(stale.get()); r != registrations_.end())
        r->second.generation.clear();
      Removal removal = realm_.RemoveClient(stale);
      if (removal.detached) removal.detached->Close();
    }
    tellTakenOver(id, reply);
    done(RegisterResult{vantri::Registration::Overtaken, nullptr, nullptr});
    // The script handed the waiting messages to this node, which no longer has the client. They
    // are sent on in their original bytes and marked queueable, so they can wait again if the
    // holder is absent.
    if (const redisReply* waiting = Element(reply, 4)) {
      for (std::size_t i = 0; i < waiting->elements; ++i) {
        const std::string_view bytes = ReplyText(waiting->element[i]);
        if (auto envelope = DecodeEnvelope(bytes))
          sendEnvelope(bytes, std::string(envelope->dst), std::string(envelope->src), true,
                       envelope->notice, models::MessageType::Other);
      }
    }
  } else if (outcome == "registered" || outcome == "reattached") {
    RegisterResult result = realm_.Adopt(id, token, socket);
    // The running announcement took its client list before this adoption, so a second round is
    // asked for that includes the new client.
    if (announcing_) announceAgain_ = true;
    registrations_[result.client.get()] =
        Registration{result.client, std::string(ReplyText(Element(reply, 1)))};
    if (outcome == "registered") {
      // Redis knew no such registration: whatever this node still held
      // under the id is stale.
      result.outcome = vantri::Registration::Registered;
      // The old socket is closed here and cleared from the result, so done does not see it. On a
      // reattach it stays in the result for done to handle.
      if (result.superseded) std::exchange(result.superseded, nullptr)->Close();
    } else {
      result.outcome = vantri::Registration::Reattached;
    }
    tellTakenOver(id, reply);
    // The caller learns the result before any waiting message goes out. The messages that waited
    // in Redis are delivered next, ahead of those held here, which finish releases last.
    done(std::move(result));
    if (const redisReply* waiting = Element(reply, 4)) {
      for (std::size_t i = 0; i < waiting->elements; ++i) {
        if (auto envelope = DecodeEnvelope(ReplyText(waiting->element[i]))) deliver(*envelope);
      }
    }
  } else {
    // No answer (Redis went away meanwhile, or refused the script): decided here alone.
    registerLocally(id, token, socket, limit, done);
  }
  finish(id);
}

// Tells the previous node to close the older socket. For previous generation 7 and id "ab" it
// publishes "D7:ab". Nothing is sent when there was no previous node, or when it is this one.
void RedisCluster::tellTakenOver(const std::string& id, const redisReply* reply) {
  const std::string previousNode(ReplyText(Element(reply, 2)));
  if (previousNode.empty() || previousNode == node_) return;
  // The older socket is on that node: it closes it.
  const std::string takeOver = "D" + std::string(ReplyText(Element(reply, 3))) + ":" + id;
  const std::string channel = InboxChannel(prefix_, previousNode);
  commands_->Command({"PUBLISH", channel, takeOver}, [](const redisReply*) {});
}

// Looks the record up by client object and not by id, so the end of an old client leaves a newer
// one under the same id alone. A second call for the same client finds nothing. The generation
// sent along names the registration that is meant.
void RedisCluster::Unregister(const ClientPtr& client) {
  net::post(strand_, [this, client] {
    auto it = registrations_.find(client.get());
    if (it == registrations_.end()) return;
    const std::string generation = std::move(it->second.generation);
    registrations_.erase(it);
    if (generation.empty() || !up_) return;
    evalsha(kUnregisterScript, {prefix_, node_, client->GetID(), generation},
            [](const redisReply*) {});
  });
}

void RedisCluster::Forward(const models::MessagePtr& message, models::MessageType type,
                           bool notice) {
  // Encoded here, on the sender's thread; the destination's node writes
  // these very bytes.
  const std::string frame = models::Encode(*message);
  auto envelope = std::make_shared<const std::string>(
      EncodeEnvelope(Envelope{notice, message->GetDst(), message->GetSrc(), frame}));
  // A LEAVE or EXPIRE is not marked for queueing, unlike the other types, so it is not kept for a
  // destination that is absent.
  const bool queueable = type != models::MessageType::Leave && type != models::MessageType::Expire;
  net::post(strand_, [this, message, envelope, notice, queueable, type] {
    if (!up_) return failed(message->GetDst(), message->GetSrc(), notice, "Peer dead");
    sendEnvelope(*envelope, message->GetDst(), message->GetSrc(), queueable, notice, type);
  });
}

// Every refusal is answered with an EXPIRE to the sender, but only "refused" is logged, so a
// sender that keeps trying does not fill the log. "dropped" ends without count or answer. Anything
// else, a script error or a missing reply included, is treated as a failed delivery.
void RedisCluster::sendEnvelope(std::string_view bytes, const std::string& dst,
                                const std::string& src, bool queueable, bool notice,
                                models::MessageType type) {
  evalsha(kForwardScript,
          {prefix_, dst, bytes, queueable ? "1" : "0", src, queueArgs_.messagesPerPeer,
           queueArgs_.bytesPerPeer, queueArgs_.bytesTotal, queueArgs_.expireMs},
          [this, dst, src, notice, type](const redisReply* reply) {
            const std::string_view outcome = ReplyText(reply);
            if (outcome == "sent") {
              counters_.forwarded.fetch_add(1, std::memory_order_relaxed);
              if (metrics_) metrics_->Relayed(type);
            } else if (outcome == "queued") {
              if (metrics_) metrics_->Queued();
            } else if (outcome == "dropped") {
            } else if (outcome == "refused" || outcome == "refused-again") {
              if (outcome == "refused") {
                log_.Logf(LogLevel::Warning,
                          "Queue full for clientID=%s, refusing messages from %s", dst.c_str(),
                          src.c_str());
              }
              relay_(std::make_shared<const models::Message>(models::MakeExpire(dst, src)), true);
            } else {
              failed(dst, src, notice, "Peer dead");
            }
          });
}

void RedisCluster::failed(std::string_view dst, std::string_view src, bool notice,
                          const char* why) {
  log_.Logf(LogLevel::Warning, "Error: %s", why);
  // A notice that cannot be delivered is not answered, or one undeliverable LEAVE would bring
  // forth the next.
  if (notice) return;
  relay_(std::make_shared<const models::Message>(models::MakeLeave(dst, src)), true);
}

// The first byte tells the payloads apart: 'D' for a take-over, 'S' for a submission, 'M' or 'N'
// for an envelope. A payload that fits none of them is dropped and not counted.
void RedisCluster::onInbox(std::string_view payload) {
  if (!payload.empty() && payload.front() == 'D') {
    // "D<generation>:<id>": a reconnection on another node took the id over.
    const std::size_t colon = payload.find(':');
    // The first colon ends the generation, so the id may contain colons itself: "D7:a:b" names
    // generation 7 of "a:b".
    if (colon == std::string_view::npos) return;
    const std::string_view generation = payload.substr(1, colon - 1);
    const std::string id(payload.substr(colon + 1));
    ClientPtr client = realm_.GetClientByID(id);
    auto it = client ? registrations_.find(client.get()) : registrations_.end();
    // Only the generation named is removed. A notice that arrives late, after the id has
    // registered here again, does not match and leaves the newer client in place.
    if (it != registrations_.end() && it->second.generation == generation) {
      // Redis holds the newer registration already: nothing to free there.
      it->second.generation.clear();
      Removal removal = realm_.RemoveClient(client);
      if (removal.detached) removal.detached->Close();
      return;
    }
    // The registration it names may be one whose reply has not come yet.
    if (pending_.count(id)) overtaken_[id].emplace(generation);
    return;
  }
  if (auto submission = DecodeSubmission(payload)) return onSubmitted(*submission);
  auto envelope = DecodeEnvelope(payload);
  if (!envelope) return;
  counters_.received.fetch_add(1, std::memory_order_relaxed);
  deliver(*envelope);
}

void RedisCluster::onSubmitted(const Submission& submission) {
  ClientPtr client = realm_.GetClientByID(std::string(submission.id));
  // Gone meanwhile, or the id changed hands: the message is no one's now.
  if (!client || TokenDigest(client->GetToken()) != submission.tokenDigest) return;
  auto decoded = models::Decode(submission.frame);
  if (!decoded) return;
  auto message = std::make_shared<models::Message>(std::move(decoded.value()));
  // The source is set from the client record, whatever the frame claims.
  message->Src = client->GetID();
  counters_.received.fetch_add(1, std::memory_order_relaxed);
  posted_(client, message);
}

// A null message becomes an empty submission, and a "sent" for it is not counted as forwarded.
// Replies other than "sent" and "unauthorized", a lost connection among them, are reported as
// Unknown.
void RedisCluster::Submit(const std::string& id, const std::string& token,
                          const models::MessagePtr& message, SubmitDone done) {
  const std::string tokenDigest = TokenDigest(token);
  // Encoded here, on the caller's thread, like a forwarded message.
  auto submission = std::make_shared<const std::string>(
      message ? EncodeSubmission(Submission{id, tokenDigest, models::Encode(*message)})
              : std::string());
  net::post(strand_, [this, id, tokenDigest, submission, done = std::move(done)] {
    // Alone, this node knows only its own clients, and this is not one.
    if (!up_) return done(Submitted::Unknown);
    evalsha(kSubmitScript, {prefix_, id, tokenDigest, *submission},
            [this, submission, done](const redisReply* reply) {
              const std::string_view outcome = ReplyText(reply);
              if (outcome == "sent") {
                if (!submission->empty())
                  counters_.forwarded.fetch_add(1, std::memory_order_relaxed);
                return done(Submitted::Sent);
              }
              done(outcome == "unauthorized" ? Submitted::Unauthorized : Submitted::Unknown);
            });
  });
}

void RedisCluster::deliver(const Envelope& envelope) {
  const std::string dst(envelope.dst);
  ClientPtr client = realm_.GetClientByID(dst);
  if (!client) {
    // Its registration here has not finished: the message waits for it.
    if (auto it = held_.find(dst); it != held_.end()) {
      // Encoded into a string of its own, because the envelope only views a payload or reply that
      // may be gone when the message is released.
      it->second.push_back(EncodeEnvelope(envelope));
      return;
    }
    return failed(envelope.dst, envelope.src, envelope.notice, "Peer dead");
  }
  SocketPtr socket = client->GetSocket();
  if (!socket) {
    // A client without a socket cannot receive anything, so its record is removed and the sender
    // gets the same answer as for an absent peer.
    Removal removal = realm_.RemoveClient(client);
    if (removal.detached) removal.detached->Close();
    return failed(envelope.dst, envelope.src, envelope.notice, "Peer dead");
  }
  auto frame = std::make_shared<const std::string>(envelope.frame);
  // The send finishes later, hence the copied frame and ids. The weak pointer avoids keeping a
  // socket alive just for this handler; if it is gone there is nothing to close, but the failure
  // is still answered.
  socket->SendText(std::move(frame),
                   [this, weakSocket = std::weak_ptr<ISocket>(socket), dst,
                    src = std::string(envelope.src), notice = envelope.notice](error_code ec) {
                     if (!ec) return;
                     if (SocketPtr broken = weakSocket.lock()) broken->Close();
                     failed(dst, src, notice, ec.message().c_str());
                   });
}

void RedisCluster::expire(const redisReply* reply) {
  if (!reply || reply->type != REDIS_REPLY_ARRAY) return;
  // Counts every expired message, while the loop below notifies once per pair.
  if (metrics_) metrics_->Expired(reply->elements);
  // One EXPIRE per (source, destination) pair, as the local expiry sends them.
  std::set<std::pair<std::string, std::string>> notified;
  for (std::size_t i = 0; i < reply->elements; ++i) {
    auto envelope = DecodeEnvelope(ReplyText(reply->element[i]));
    if (!envelope) continue;
    // Three expired messages from a to b and one from c to b lead to two EXPIREs, as emplace
    // reports the repeated pair as already present.
    if (!notified.emplace(envelope->src, envelope->dst).second) continue;
    relay_(
        std::make_shared<const models::Message>(models::MakeExpire(envelope->dst, envelope->src)),
        false);
  }
}

// Answers on the strand with the ids of the whole realm. While Redis is away, or when its reply is
// no array, the list covers this node's clients alone.
void RedisCluster::ListIds(IdsDone done) {
  net::post(strand_, [this, done = std::move(done)] {
    if (!up_) return done(realm_.GetClientsIds());
    const std::string key = prefix_ + "clients";
    commands_->Command({"HKEYS", key}, [this, done](const redisReply* reply) {
      if (!reply || reply->type != REDIS_REPLY_ARRAY) return done(realm_.GetClientsIds());
      std::vector<std::string> ids;
      ids.reserve(reply->elements);
      for (std::size_t i = 0; i < reply->elements; ++i)
        ids.emplace_back(ReplyText(reply->element[i]));
      done(std::move(ids));
    });
  });
}

void RedisCluster::ListNames(NamesDone done) {
  net::post(strand_, [this, done = std::move(done)] {
    if (!up_) return done(realm_.GetClientNames());
    const std::string key = prefix_ + "names";
    commands_->Command({"HGETALL", key}, [this, done](const redisReply* reply) {
      if (!reply || reply->type != REDIS_REPLY_ARRAY) return done(realm_.GetClientNames());
      std::vector<std::pair<std::string, std::string>> names;
      names.reserve(reply->elements / 2);
      // HGETALL returns fields and values in turn, so four elements make two pairs; the bound
      // keeps i + 1 inside the array.
      for (std::size_t i = 0; i + 1 < reply->elements; i += 2)
        names.emplace_back(ReplyText(reply->element[i]), ReplyText(reply->element[i + 1]));
      done(std::move(names));
    });
  });
}

// A missing name is refused at once on the caller's thread; the other outcomes come from the
// strand. When Redis answers, its verdict counts even if the local record was already changed.
void RedisCluster::SetName(const std::string& id, const std::string& token,
                           std::optional<std::string> name, SetNameDone done) {
  if (!name) return done(NameOutcome::Refused);
  net::post(strand_, [this, id, token, name = std::move(*name), done = std::move(done)] {
    // Kept on the record too when it is ours, so that announcing the
    // node's clients again brings the name back.
    ClientPtr client = realm_.GetClientByID(id);
    const bool here = client && client->GetToken() == token;
    if (here) client->SetName(name);
    const auto outcome = [](bool authorized) {
      return authorized ? NameOutcome::Set : NameOutcome::Unauthorized;
    };
    // Without Redis only a client of this node with the right token can be confirmed; any other id
    // is reported as Unauthorized.
    if (!up_) return done(outcome(here));
    const std::string tokenDigest = TokenDigest(token);
    evalsha(kSetNameScript, {prefix_, id, tokenDigest, name},
            [done, here, outcome](const redisReply* reply) {
              // Without a usable answer, a name already on the local record counts as set, because
              // a later announcement carries it to Redis. For a client that is not here the result
              // is unknown, hence Unavailable.
              if (!reply || reply->type != REDIS_REPLY_INTEGER)
                return done(here ? NameOutcome::Set : NameOutcome::Unavailable);
              done(outcome(reply->integer == 1));
            });
  });
}

// Reads only atomics, so it can run on any thread without going through the strand.
void RedisCluster::AppendMetrics(std::string& out) const {
  const auto line = [&out](const char* name, const char* type, const char* help, uint64_t value) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
  };
  line("vantri_cluster_connected", "gauge", "1 while the node is connected to Redis.",
       up_.load() ? 1 : 0);
  line("vantri_cluster_forwarded_messages_total", "counter",
       "Messages this node sent to clients of other nodes.",
       counters_.forwarded.load(std::memory_order_relaxed));
  line("vantri_cluster_received_messages_total", "counter",
       "Messages from other nodes for clients of this node.",
       counters_.received.load(std::memory_order_relaxed));
  line("vantri_cluster_redis_reconnects_total", "counter",
       "Connections to Redis made again after it was lost.",
       counters_.reconnects.load(std::memory_order_relaxed));
  // The two totals are read separately, so a reply counted in between can make them differ by one
  // trip. Sum divided by count gives the mean time.
  const uint64_t trips = counters_.roundTrips.load(std::memory_order_relaxed);
  const uint64_t micros = counters_.roundTripMicros.load(std::memory_order_relaxed);
  out += "# HELP vantri_cluster_redis_round_trip_seconds Time from a script call to its reply.\n";
  out += "# TYPE vantri_cluster_redis_round_trip_seconds summary\n";
  // to_string prints six decimals, which is just enough for whole microseconds: 1234 becomes
  // "0.001234".
  out += "vantri_cluster_redis_round_trip_seconds_sum " + std::to_string(micros / 1e6) + "\n";
  out += "vantri_cluster_redis_round_trip_seconds_count " + std::to_string(trips) + "\n";
}

}  // namespace vantri::cluster
