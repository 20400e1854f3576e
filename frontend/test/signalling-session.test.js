import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  REATTACH_GRACE_MS,
  SignallingSession,
  Status,
  connectionOptions,
  peerOptions,
  retryDelay,
  unreachablePeer,
} from '../src/lib/signalling-session.js'
import { Route } from '../src/lib/connection-router.js'
import { FakeConn, FakePeer, fakeTimers } from './support/fakes.js'

const ID = 'Linux-Chrome-0001'
const TOKEN = '00112233445566778899aabbccddeeff'

test('peerOptions: the page host and port, no ICE servers', () => {
  const cases = [
    [{ protocol: 'http:', hostname: '192.168.1.5', port: '9000' }, { host: '192.168.1.5', port: 9000, secure: false }],
    [{ protocol: 'http:', hostname: 'vantri.lan', port: '' }, { host: 'vantri.lan', port: 80, secure: false }],
    [{ protocol: 'https:', hostname: 'vantri.lan', port: '' }, { host: 'vantri.lan', port: 443, secure: true }],
    [{ protocol: 'https:', hostname: '[::1]', port: '8443' }, { host: '[::1]', port: 8443, secure: true }],
  ]
  for (const [loc, expected] of cases) {
    assert.deepEqual(peerOptions(loc), { ...expected, config: { iceServers: [] } })
  }
})

test('retryDelay: 1, 2, 4 … seconds, never more than 30', () => {
  assert.deepEqual(
    [0, 1, 2, 3, 4, 5, 6, 20].map(retryDelay),
    [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000],
  )
})

test('unreachablePeer: the ID of an offer nobody collected, nothing for other errors', () => {
  const err = (type, message) => Object.assign(new Error(message), { type })
  assert.equal(unreachablePeer(err('peer-unavailable', 'Could not connect to peer Mac-Safari-0002')), 'Mac-Safari-0002')
  assert.equal(unreachablePeer(err('network', 'Could not connect to peer X')), null)
  assert.equal(unreachablePeer(err('peer-unavailable', 'something else')), null)
  assert.equal(unreachablePeer(undefined), null)
})

function started() {
  const peers = []
  const timers = fakeTimers()
  const session = new SignallingSession({
    createPeer: (id, options) => {
      const peer = new FakePeer(id, options)
      peers.push(peer)
      return peer
    },
    timers,
  })
  const events = []
  for (const name of ['open', 'away', 'back', 'taken', 'unreachable', 'peer-error']) {
    session.on(name, (arg) => events.push(arg === undefined ? [name] : [name, arg]))
  }
  session.start({ id: ID, token: TOKEN }, { host: 'h', port: 1 })
  return { session, peers, timers, events, peer: () => peers.at(-1) }
}

test('registers under the ID with its token and passes on what the client reports', () => {
  const { session, peers, events } = started()
  assert.equal(peers.length, 1)
  assert.equal(peers[0].id, ID)
  assert.deepEqual(peers[0].options, { host: 'h', port: 1, token: TOKEN })
  assert.deepEqual(session.state, { ownId: '', status: Status.REGISTERING, takenId: '' })

  peers[0].serverOpens()
  assert.deepEqual(session.state, { ownId: ID, status: Status.REGISTERED, takenId: '' })
  // An incoming connection goes to the one owner of its route.
  const routed = []
  session.connections.serve(Route.CHAT, { accept: (c) => routed.push(c) })
  const conn = new FakeConn('Mac-Safari-0002')
  peers[0].emit('connection', conn)
  assert.deepEqual(routed, [conn])
  const unavailable = Object.assign(new Error('Could not connect to peer Mac-Safari-0002'), { type: 'peer-unavailable' })
  peers[0].emit('error', unavailable)
  assert.deepEqual(events, [
    ['open', ID],
    ['unreachable', 'Mac-Safari-0002'],
    ['peer-error', unavailable],
  ])
  assert.throws(() => session.start({ id: 'again', token: 'x' }, {}), /already started/)
})

test('a socket the server re-attaches without OPEN counts as registered after the grace time', () => {
  const { session, peer, timers, events } = started()
  peer().serverReattaches()
  timers.advance(REATTACH_GRACE_MS - 1)
  assert.equal(session.state.status, Status.REGISTERING)
  timers.advance(1)
  assert.equal(session.state.status, Status.REGISTERED)
  assert.equal(session.state.ownId, ID)
  // A late OPEN changes nothing.
  peer().emit('open', ID)
  assert.deepEqual(events, [['open', ID]])
})

test('a lost socket: away, attempts after 1, 2, 4 … s on the same client, back when registered', () => {
  const { session, peers, peer, timers, events } = started()
  peer().serverOpens()
  peer().socketLost()
  assert.equal(session.state.status, Status.AWAY)
  assert.deepEqual(events.slice(1), [['away']], 'the loss is said once, not as an error')

  // The server stays away for three attempts.
  for (const wait of [1000, 2000, 4000]) {
    assert.deepEqual(timers.pendingDelays(), [wait])
    timers.advance(wait)
    assert.equal(peer().sockets.length, 1 + [1000, 2000, 4000].indexOf(wait) + 1, 'one new socket per attempt')
    peer().socketLost()
    assert.equal(session.state.status, Status.AWAY)
  }
  assert.equal(peers.length, 1, 'the client is reused, so its data connections live on')
  timers.advance(8000)
  peer().serverOpens()
  assert.equal(session.state.status, Status.REGISTERED)
  assert.deepEqual(events.slice(1), [['away'], ['open', ID], ['back']])
  assert.deepEqual(timers.pendingDelays(), [])

  // The next loss starts again at one second.
  peer().socketLost()
  assert.deepEqual(timers.pendingDelays(), [1000])
})

test('retryNow: an attempt at once while away, and nothing otherwise', () => {
  const { session, peer, timers } = started()
  session.retryNow()
  assert.equal(peer().sockets.length, 1)
  peer().serverOpens()
  peer().socketLost()
  timers.advance(1000)
  peer().socketLost()
  assert.deepEqual(timers.pendingDelays(), [2000])
  session.retryNow()
  assert.equal(peer().sockets.length, 3)
  assert.deepEqual(timers.pendingDelays(), [], 'the waiting attempt is replaced, not doubled')
  peer().serverReattaches()
  timers.advance(REATTACH_GRACE_MS)
  assert.equal(session.state.status, Status.REGISTERED)
})

test('a server down at start-up: quiet attempts, registered at the first success without "back"', () => {
  const { session, peer, timers, events } = started()
  peer().socketLost()
  assert.equal(session.state.status, Status.AWAY)
  timers.advance(1000)
  peer().serverOpens()
  assert.deepEqual(events, [['open', ID]])
})

test('an ID taken by another device: said once, tried again with back-off, a new client when destroyed', () => {
  const { session, peers, peer, timers, events } = started()
  peer().serverRefuses('unavailable-id', `ID "${ID}" is taken`)
  assert.equal(peers[0].destroyed, true)
  assert.equal(session.state.status, Status.TAKEN)
  assert.equal(session.state.takenId, ID)
  timers.advance(1000)
  assert.equal(peers.length, 2, 'a destroyed client cannot reconnect: a new one')
  assert.equal(peer().options.token, TOKEN)
  peer().serverRefuses('unavailable-id', `ID "${ID}" is taken`)
  assert.deepEqual(events, [['taken', ID]])
  assert.deepEqual(timers.pendingDelays(), [2000])
  // The other registration timed out meanwhile.
  timers.advance(2000)
  peer().serverOpens()
  assert.deepEqual(session.state, { ownId: ID, status: Status.REGISTERED, takenId: '' })
})

test('switchIdentity: the old client goes, the new identity registers at once', () => {
  const { session, peers, peer, timers } = started()
  peer().serverRefuses('unavailable-id', 'taken')
  session.switchIdentity({ id: 'Linux-Chrome-0002', token: 'ffee' })
  assert.deepEqual(timers.pendingDelays(), [])
  assert.equal(peers.length, 2)
  assert.equal(peer().id, 'Linux-Chrome-0002')
  assert.deepEqual(session.state, { ownId: '', status: Status.REGISTERING, takenId: '' })
  peer().serverOpens()
  assert.equal(session.state.ownId, 'Linux-Chrome-0002')
})

test('errors: an invalid ID ends the attempts; a server ERROR is shown and tried again', () => {
  const invalid = started()
  invalid.peer().serverRefuses('invalid-id', 'ID "a b!" is invalid')
  assert.equal(invalid.session.state.status, Status.FAILED)
  assert.deepEqual(invalid.timers.pendingDelays(), [])
  assert.equal(invalid.events[0][0], 'peer-error')

  const full = started()
  full.peer().serverRefuses('server-error', 'Server has reached its concurrent user limit')
  assert.equal(full.events[0][1].message, 'Server has reached its concurrent user limit')
  assert.equal(full.session.state.status, Status.AWAY)
  assert.deepEqual(full.timers.pendingDelays(), [1000])
})

test('leave: the client is destroyed and no attempt follows', () => {
  const { session, peers, peer, timers } = started()
  peer().serverOpens()
  peer().socketLost()
  session.leave()
  assert.equal(peers[0].destroyed, true)
  assert.deepEqual(timers.pendingDelays(), [])
  assert.equal(session.state.status, Status.IDLE)
  assert.equal(session.connect('Mac-Safari-0002', {}), null)
})

test('connectionOptions: a reliable connection starts its channel ordered; the rest is left as given', () => {
  const metadata = { vantri: 'file', engine: 1 }
  const cases = [
    [{ reliable: true, metadata }, { reliable: true, metadata, _payload: { originator: true, reliable: true } }],
    [
      { reliable: true, serialization: 'json' },
      { reliable: true, serialization: 'json', _payload: { originator: true, reliable: true } },
    ],
    [{ reliable: false, metadata }, { reliable: false, metadata }],
    [{ serialization: 'json' }, { serialization: 'json' }],
    [undefined, {}],
  ]
  for (const [given, expected] of cases) {
    const before = structuredClone(given)
    assert.deepEqual(connectionOptions(given), expected)
    assert.deepEqual(given, before, 'the caller\'s options are not changed')
  }
})

test('connect: a connection, or null when there is no client or the library refuses', () => {
  const idle = new SignallingSession({ createPeer: () => assert.fail('not started') })
  assert.equal(idle.connect('X', {}), null)
  const { session, peer } = started()
  const conn = session.connect('Mac-Safari-0002', { reliable: true })
  assert.equal(conn.peer, 'Mac-Safari-0002')
  assert.deepEqual(conn.options, connectionOptions({ reliable: true }))
  peer().canConnect = false
  assert.equal(session.connect('Mac-Safari-0002', { reliable: true }), null)
})

test('laneBase: the lane routes under this registration, none while unregistered', () => {
  const { session, peer } = started()
  assert.equal(session.laneBase(), null)
  peer().emit('open', ID)
  assert.equal(session.laneBase(), `http://h:1/peerjs/${ID}/${TOKEN}`)
  peer().emit('disconnected')
  assert.equal(session.laneBase(), null)
})
