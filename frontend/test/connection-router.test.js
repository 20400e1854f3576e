// The router of incoming connections: the route each one takes from what
// its opener put on it, exactly one owner for each, the one kind that shows
// only in its first message; and, with the page's own chat and legacy flow
// behind it (and peer-file's real receiver), that a chat connection never
// gets a file receiver while an older page's file connection does.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import PeerFileReceive from 'peer-file/receive.js'
import { ConnectionRouter, Route, isFileConnection, routeOf } from '../src/lib/connection-router.js'
import { ChatState, Conversations } from '../src/lib/conversations.js'
import { FILE_CONNECTION_METADATA, LegacyTransfers, fileAnnouncement } from '../src/lib/legacy-transfers.js'
import { ENGINE_VERSION } from '../src/lib/transfer/negotiation.js'
import { FakeConn, fakeSession, fakeTimers } from './support/fakes.js'

const OWN = 'Linux-Chrome-0001'
const B = 'Mac-Safari-0002'
const { CHAT, ENGINE, LEGACY } = Route

const announcement = (name) => fileAnnouncement('123456', OWN, { name, size: 3 })
const fileStart = (name) => ({ type: 'file:start', id: 'f1', meta: { name, type: 'image/jpeg', size: 3, chunkSize: 8192, totalChunks: 1 } })

test("a connection's route from its metadata, on a page that runs the engine and on one that withholds it", () => {
  // metadata, route, route where the engine is withheld
  const cases = [
    [{ vantri: 'file', engine: ENGINE_VERSION }, ENGINE, LEGACY],
    // A later version: its sender decides whether to take the hello.
    [{ vantri: 'file', engine: ENGINE_VERSION + 1 }, ENGINE, LEGACY],
    // That page would take a hello and run an engine whose end digests differ.
    [{ vantri: 'file', engine: ENGINE_VERSION - 1 }, LEGACY, LEGACY],
    [{ vantri: 'file', engine: String(ENGINE_VERSION) }, LEGACY, LEGACY],
    [FILE_CONNECTION_METADATA, LEGACY, LEGACY],
    [{ engine: ENGINE_VERSION }, CHAT, CHAT],
    [{ vantri: 'chat' }, CHAT, CHAT],
    ['file', CHAT, CHAT],
    [{}, CHAT, CHAT],
    [null, CHAT, CHAT],
    [undefined, CHAT, CHAT],
  ]
  for (const [metadata, route, withheld] of cases) {
    const what = JSON.stringify(metadata)
    assert.equal(routeOf({ metadata }), route, what)
    assert.equal(routeOf({ metadata }, { engine: false }), withheld, what)
    assert.equal(isFileConnection({ metadata }), route !== CHAT, what)
  }
})

// Owners that record what reaches them: [route, conn, types of the early messages].
function recordingRouter(routes = Object.values(Route)) {
  const router = new ConnectionRouter()
  const seen = []
  for (const route of routes) {
    router.serve(route, {
      accept: (conn, early) => seen.push([route, conn, early.map((m) => m.type)]),
      release: (conn) => seen.push(['released', conn]),
    })
  }
  return { router, seen }
}

test('each kind of incoming connection reaches exactly one owner, and stays with it, on a page with the engine and on one without', () => {
  const text = { type: 'text', data: 'first', id: 't1' }
  // what the opener put on it, its first message, its owners with the
  // engine, its owners without (each [route, early messages], or 'released')
  const cases = [
    [{ vantri: 'file', engine: ENGINE_VERSION }, text, [[ENGINE, []]], [[LEGACY, []]]],
    [{ vantri: 'file', engine: ENGINE_VERSION + 1 }, text, [[ENGINE, []]], [[LEGACY, []]]],
    [{ vantri: 'file', engine: ENGINE_VERSION - 1 }, text, [[LEGACY, []]], [[LEGACY, []]]],
    // An engine offer whose sender heard no hello announces on it: the engine's own affair.
    [{ vantri: 'file', engine: ENGINE_VERSION }, announcement('a.jpg'), [[ENGINE, []]], [[LEGACY, []]]],
    [FILE_CONNECTION_METADATA, announcement('a.jpg'), [[LEGACY, []]], [[LEGACY, []]]],
    [undefined, text, [[CHAT, []]], [[CHAT, []]]],
    [undefined, null, [[CHAT, []]], [[CHAT, []]]],
    [undefined, announcement('a.jpg'), [[CHAT, []], 'released', [LEGACY, ['SEND']]], [[CHAT, []], 'released', [LEGACY, ['SEND']]]],
  ]
  for (const [metadata, first, withEngine, withoutEngine] of cases) {
    for (const [routes, expected] of [
      [[CHAT, ENGINE, LEGACY], withEngine],
      [[CHAT, LEGACY], withoutEngine],
    ]) {
      const what = `${JSON.stringify(metadata)}, first ${first && first.type}, served: ${routes}`
      const { router, seen } = recordingRouter(routes)
      const conn = new FakeConn(B, { metadata })
      router.route(conn)
      conn.opened()
      conn.receive(first)
      conn.receive(text)
      conn.receive(announcement('late.txt'))
      const shown = seen.map(([route, c, early]) => {
        assert.equal(c, conn, what)
        return route === 'released' ? route : [route, early]
      })
      assert.deepEqual(shown, expected, what)
      assert.equal(conn.closed, false, what)
    }
  }
})

test("a connection without metadata is the chat's; its first message alone may show an older page's file", () => {
  // first message, what follows it
  const cases = [
    ['an announcement', announcement('a.jpg'), ['released', [LEGACY, ['SEND']]]],
    ["peer-file's start, which overtook its announcement", fileStart('a.jpg'), ['released', [LEGACY, ['file:start']]]],
    ['a text', { type: 'text', data: 'hi', id: 't1' }, []],
    ["the device's key", { type: 'device-key', keys: [] }, []],
    ['a string', 'SEND', []],
    ['nothing', null, []],
  ]
  for (const [what, first, after] of cases) {
    const { router, seen } = recordingRouter()
    const conn = new FakeConn(B)
    router.route(conn)
    conn.opened()
    conn.receive(first)
    // Decided: a later announcement moves nothing.
    conn.receive(announcement('later.txt'))
    const shown = seen.map(([route, c, early]) => {
      assert.equal(c, conn, what)
      return route === 'released' ? route : [route, early]
    })
    assert.deepEqual(shown, [[CHAT, []], ...after], what)
  }
})

test('a route nobody serves closes its connection; an engine offer to a page without the engine goes the legacy way', () => {
  const { router, seen } = recordingRouter([CHAT, LEGACY])
  const offer = new FakeConn(B, { metadata: { vantri: 'file', engine: ENGINE_VERSION } })
  router.route(offer)
  assert.deepEqual(seen, [[LEGACY, offer, []]])
  assert.equal(offer.closed, false)

  const bare = new ConnectionRouter()
  const conns = [new FakeConn(B, { metadata: FILE_CONNECTION_METADATA }), new FakeConn(B)]
  for (const conn of conns) bare.route(conn)
  assert.deepEqual(
    conns.map((c) => c.closed),
    [true, true],
  )
})

// The page's own chat and legacy flow behind the session's router, with
// peer-file's receiver as it is.
function page() {
  const session = fakeSession()
  const timers = fakeTimers()
  const chat = new Conversations({ session, timers, greeting: () => ({ type: 'device-key', keys: ['k'] }) })
  const receivers = []
  const questions = []
  const legacy = new LegacyTransfers({
    connect: session.connect,
    PeerSend: () => assert.fail('nothing is sent'),
    PeerReceive: (conn) => {
      const receiver = PeerFileReceive(conn)
      receivers.push(receiver)
      return receiver
    },
    saveAs: () => {},
    ask: (q) => questions.push(q),
    timers: fakeTimers(),
  })
  session.connections.serve(LEGACY, legacy)
  return { session, timers, chat, receivers, questions }
}

const incoming = (session, conn) => {
  session.connections.route(conn)
  conn.opened()
  return conn
}

test("a chat connection gets no file receiver; an older page's file connection does, and leaves the chat as it was", () => {
  const { session, chat, receivers, questions } = page()
  const fromB = incoming(session, new FakeConn(B))
  fromB.receive({ type: 'text', data: 'hi', id: 't1' })
  // On a chat connection a file's start is a message like any other.
  fromB.receive(fileStart('sneaky.jpg'))
  assert.equal(receivers.length, 0)
  assert.equal(questions.length, 0)

  // The older page's file: a connection of its own, no metadata, announced first.
  const fileFromB = incoming(session, new FakeConn(B))
  assert.deepEqual(
    fileFromB.sent.map((m) => m.type),
    ['device-key'],
    'greeted as a chat connection until it spoke',
  )
  fileFromB.receive(announcement('照片😀.jpg'))
  fileFromB.receive(fileStart('照片\uFFFD.jpg'))
  assert.equal(receivers.length, 1)
  assert.deepEqual(
    questions.map((q) => [q.peer, q.transfers[0].name]),
    [[B, '照片😀.jpg']],
  )
  assert.deepEqual(chat.openConnections(B), [fromB], 'texts go out over the chat connection only')
  fileFromB.receive({ type: 'text', data: 'not for the chat' })
  assert.deepEqual(
    chat.find(B).entries.map((e) => e.data.data),
    ['hi'],
  )
})

test("an older page's start that overtook its announcement reaches peer-file's receiver, and the answer goes back", async () => {
  const { session, timers, chat, questions } = page()
  const conn = incoming(session, new FakeConn(B))
  assert.equal(chat.target, B, 'a chat connection opens its conversation')
  conn.receive(fileStart('a.jpg'))
  conn.receive(announcement('a.jpg'))
  assert.deepEqual(
    questions.map((q) => q.transfers[0].name),
    ['a.jpg'],
  )
  assert.deepEqual([chat.target, chat.find(B).status], ['', ChatState.NONE], 'the conversation it opened is closed again')
  // Nor is it made again as a connection that dropped.
  chat.peersListed([B])
  timers.advance(60_000)
  assert.equal(session.peer.connections.length, 0)
  questions[0].accept()
  // peer-file answers on a timer of its own.
  await new Promise((resolve) => setTimeout(resolve, 10))
  assert.deepEqual(conn.sent.at(-1), { type: 'file:accept' })
})
