import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  BYE_GRACE_MS,
  CHAT_CONNECTION_OPTIONS,
  CONNECT_TIMEOUT_MS,
  ChatState,
  Conversations,
  Delivery,
  MAX_TEXT_BYTES,
  NO_PATH_AFTER_MS,
  Problem,
  RESEND_AFTER_MS,
  RESEND_MAX_MS,
  shownEntries,
} from '../src/lib/conversations.js'
import { FILE_CONNECTION_METADATA } from '../src/lib/legacy-transfers.js'
import { attemptTimeout, reconnectDelay } from '../src/lib/reconnect-policy.js'
import { FakeConn, fakeSession, fakeTimers } from './support/fakes.js'

// EARLIER < OWN < B < C: with B and C this page dials first, with EARLIER
// the other one does.
const OWN = 'Linux-Chrome-0001'
const B = 'Mac-Safari-0002'
const C = 'Windows-Edge-0003'
const EARLIER = 'Android-Chrome-0004'
// The wait before the first attempt of the page that dials first.
const FIRST = reconnectDelay(0, true)

// A history that keeps what it is told in memory, as plain records.
function memoryHistory(kept = []) {
  const puts = []
  return {
    puts,
    wanted: new Map(),
    cleared: [],
    load: async () => kept,
    put: (peer, entry) => puts.push([peer, entry.id, entry.delivery]),
    setWanted(peer, wanted) {
      this.wanted.set(peer, wanted)
    },
    clear(peer) {
      this.cleared.push(peer)
    },
  }
}

function setup({ history, openMemory = null, greeting } = {}) {
  const session = fakeSession()
  const timers = fakeTimers()
  let ids = 0
  const chat = new Conversations({ session, timers, history, openMemory, greeting, now: () => 1_000_000 + timers.now, newId: () => `t${++ids}` })
  const hints = []
  chat.on('hint', (code) => hints.push(code))
  const texts = (peer) => chat.find(peer).entries.map((e) => [e.src, e.data.data, e.sender])
  return { session, timers, chat, hints, texts, conns: session.peer.connections }
}

// The texts a connection carried, without their ids.
const sentTexts = (conn) => conn.sent.filter((m) => m.type === 'text').map((m) => m.data)
const deliveries = (chat, peer) => chat.find(peer).entries.filter((e) => e.src === 'send').map((e) => [e.data.data, e.delivery])

// An incoming connection from `peer`, open.
function incoming(session, peer, options) {
  const conn = new FakeConn(peer, options)
  session.connections.route(conn)
  conn.opened()
  return conn
}

test('a click opens the device\'s conversation and a JSON chat connection to it', () => {
  const { chat, conns } = setup()
  chat.open(B)
  assert.equal(chat.target, B)
  assert.equal(conns.length, 1)
  assert.deepEqual(conns[0].options, { reliable: true, serialization: 'json' })
  assert.deepEqual(CHAT_CONNECTION_OPTIONS, { reliable: true, serialization: 'json' })
  assert.equal(chat.find(B).status, ChatState.CONNECTING)
  conns[0].opened()
  assert.equal(chat.find(B).status, ChatState.OPEN)
  // A second click on the same device makes no second connection.
  chat.open(B)
  assert.equal(conns.length, 1)

  conns[0].receive({ type: 'text', data: '表情 😀' })
  conns[0].receive({ type: 'other', data: 1 })
  conns[0].receive({ type: 'text', data: { not: 'a string' } })
  assert.deepEqual(
    shownEntries(chat.find(B).entries).map((e) => [e.src, e.data, e.sender]),
    [['recv', { type: 'text', data: '表情 😀' }, B]],
  )
})

test('texts are credited to the device whose connection carried them, and go to the open conversation', () => {
  const { session, chat, conns, texts } = setup()
  chat.open(B)
  conns[0].opened()
  // C connects while the user talks to B: B's conversation stays open.
  const fromC = incoming(session, C)
  assert.equal(chat.target, B)
  conns[0].receive({ type: 'text', data: 'msg from B' })
  fromC.receive({ type: 'text', data: 'msg from C' })

  chat.state.message = 'to B'
  chat.send()
  assert.deepEqual(sentTexts(conns[0]), ['to B'])
  assert.deepEqual(fromC.sent, [])
  assert.deepEqual(texts(B), [
    ['recv', 'msg from B', B],
    ['send', 'to B', OWN],
  ])
  assert.deepEqual(texts(C), [['recv', 'msg from C', C]])

  // Switching is a click; texts then go to C.
  chat.open(C)
  assert.equal(conns.length, 1, 'C\'s connection is open already')
  chat.state.message = 'to C'
  chat.send()
  assert.deepEqual(sentTexts(fromC), ['to C'])
  assert.equal(conns[0].sent.length, 1)
})

test('unread counts: texts to a conversation that is not open count until it is opened', () => {
  const { session, chat, conns } = setup()
  chat.open(B)
  conns[0].opened()
  const fromC = incoming(session, C)
  fromC.receive({ type: 'text', data: 'one' })
  fromC.receive({ type: 'text', data: 'two' })
  conns[0].receive({ type: 'text', data: 'seen at once' })
  assert.deepEqual(
    chat.state.list.map((c) => [c.peer, c.unread]),
    [
      [B, 0],
      [C, 2],
    ],
  )
  chat.open(C)
  assert.equal(chat.find(C).unread, 0)
  conns[0].receive({ type: 'text', data: 'now B waits' })
  assert.equal(chat.find(B).unread, 1)
})

test('with no conversation open, an incoming connection or text opens its device\'s; a file connection does not', () => {
  const { session, chat, timers } = setup()
  incoming(session, B, { metadata: FILE_CONNECTION_METADATA })
  assert.equal(chat.target, '')
  assert.equal(chat.find(B), null)
  const fromC = incoming(session, C)
  assert.equal(chat.target, C)
  assert.equal(chat.find(C).status, ChatState.OPEN)

  chat.disconnect()
  assert.equal(chat.target, '')
  // A goodbye first, then the close.
  assert.deepEqual(fromC.sent, [{ type: 'bye' }])
  assert.equal(fromC.closed, false)
  timers.advance(BYE_GRACE_MS)
  assert.equal(fromC.closed, true)
  // A text from a device whose connection is still open opens its conversation.
  const fromB = incoming(session, B)
  chat.disconnect()
  const again = incoming(session, B)
  again.receive({ type: 'text', data: 'hello' })
  assert.equal(chat.target, B)
  assert.equal(chat.find(B).unread, 0)
  timers.advance(BYE_GRACE_MS)
  assert.equal(fromB.closed, true)
})

test('an attempt that never opens: the state and its reason, each way it fails', (t) => {
  t.mock.method(console, 'warn', () => {})
  const cases = [
    // As the library does when ICE fails: an error, then the close.
    ['ICE fails', (conn) => (conn.emit('error', new Error('Negotiation failed')), conn.close()), ChatState.FAILED, Problem.NO_PATH],
    ['the server could not deliver the offer', (conn, { session }) => session.emit('unreachable', B), ChatState.FAILED, Problem.UNREACHABLE],
    ['nothing happens for too long', (conn, { timers }) => timers.advance(CONNECT_TIMEOUT_MS), ChatState.FAILED, Problem.NO_PATH],
    [
      'it opens just in time',
      (conn, { timers }) => (timers.advance(CONNECT_TIMEOUT_MS - 1), conn.opened()),
      ChatState.OPEN,
      Problem.NONE,
    ],
  ]
  for (const [name, happen, expected, problem] of cases) {
    const ctx = setup()
    ctx.chat.open(B)
    ctx.hints.length = 0
    happen(ctx.conns[0], ctx)
    assert.equal(ctx.chat.find(B).status, expected, name)
    assert.equal(ctx.chat.find(B).problem, problem, name)
    assert.equal(ctx.chat.target, B, `${name}: the conversation stays open`)
    if (expected !== ChatState.OPEN) {
      ctx.timers.advance(CONNECT_TIMEOUT_MS * 10)
      assert.equal(ctx.chat.find(B).status, expected, `${name}: a late timeout changes nothing`)
      assert.equal(ctx.chat.find(B).problem, problem, `${name}: nor does it change the reason`)
      assert.equal(ctx.conns.length, 1, `${name}: a connection that never opened is not tried again by itself`)
      // A click tries again, with nothing known against it yet.
      ctx.chat.open(B)
      assert.equal(ctx.conns.length, 2, name)
      assert.equal(ctx.chat.find(B).status, ChatState.CONNECTING, name)
      assert.equal(ctx.chat.find(B).problem, Problem.NONE, name)
    }
  }
})

test('an attempt still not open after a while says there is no path while it goes on; opening clears it', () => {
  const { chat, conns, timers } = setup()
  const opened = []
  chat.on('opened', (peer) => opened.push(peer))
  chat.open(B)
  timers.advance(NO_PATH_AFTER_MS - 1)
  assert.equal(chat.find(B).problem, Problem.NONE)
  timers.advance(1)
  assert.deepEqual([chat.find(B).status, chat.find(B).problem], [ChatState.CONNECTING, Problem.NO_PATH])
  conns[0].opened()
  assert.deepEqual([chat.find(B).status, chat.find(B).problem], [ChatState.OPEN, Problem.NONE])
  assert.deepEqual(opened, [B])
  assert.deepEqual(chat.openConnections(B), [conns[0]])
  // A second attempt beside an open connection that never opens says nothing against the device.
  chat.session.connections.route(new FakeConn(B))
  timers.advance(CONNECT_TIMEOUT_MS)
  assert.deepEqual([chat.find(B).status, chat.find(B).problem], [ChatState.OPEN, Problem.NONE])
})

test('a click while cut off from the server fails at once', () => {
  const { session, chat } = setup()
  session.peer.canConnect = false
  chat.open(B)
  assert.equal(chat.find(B).status, ChatState.FAILED)
})

test('both devices dialled: the connection the smaller ID dialled stays, whichever opens first on either side', () => {
  // [other device, which opens first here]: with B this page's own
  // connection is the one kept, with EARLIER the one EARLIER dialled.
  const cases = [
    [B, 'mine', 'mine'],
    [B, 'theirs', 'mine'],
    [EARLIER, 'mine', 'theirs'],
    [EARLIER, 'theirs', 'theirs'],
  ]
  for (const [peer, first, kept] of cases) {
    const name = `${peer}, ${first} open first`
    const { session, chat, conns } = setup()
    chat.open(peer)
    const mine = conns[0]
    const theirs = new FakeConn(peer)
    session.connections.route(theirs)
    const order = first === 'mine' ? [mine, theirs] : [theirs, mine]
    for (const conn of order) conn.opened()
    const keep = kept === 'mine' ? mine : theirs
    const gone = kept === 'mine' ? theirs : mine
    assert.deepEqual(chat.openConnections(peer), [keep], name)
    assert.equal(gone.closed, true, name)
    assert.equal(keep.closed, false, name)
    assert.equal(chat.find(peer).status, ChatState.OPEN, name)
    chat.state.message = 'one way only'
    chat.send()
    assert.deepEqual(sentTexts(keep), ['one way only'], name)
    assert.deepEqual(sentTexts(gone), [], name)
  }
})

test("a connection given up as an older page's file (its first message announced one) carries no texts, and leaves its conversation as it was", () => {
  const { session, chat, conns } = setup()
  chat.open(B)
  conns[0].opened()
  const fileFromB = incoming(session, B)
  fileFromB.receive({ type: 'SEND', id: '123456', obj: { peer: OWN, send_id: '123456', file: { name: 'a.txt', size: 1 } } })
  chat.state.message = 'over the chat connection'
  chat.send()
  assert.deepEqual(sentTexts(conns[0]), ['over the chat connection'])
  assert.deepEqual(fileFromB.sent, [])

  // The only connection of a conversation: it leaves the conversation as it
  // was, closes it again if it had opened it, and is not made again.
  chat.disconnect()
  const fileFromC = incoming(session, C)
  assert.equal(chat.target, C)
  assert.equal(chat.find(C).wanted, true, 'as every chat connection that opens')
  fileFromC.receive({ type: 'SEND', id: '654321', obj: {} })
  assert.deepEqual([chat.find(C).status, chat.find(C).wanted, chat.target], [ChatState.NONE, false, ''])
})

test('the greeting goes first on every chat connection that opens and stays, and again when asked; other messages are handed on', () => {
  let greeting = { type: 'device-key', lasting: true, keys: ['k1'] }
  const { session, chat, conns } = setup({ greeting: () => greeting })
  const opened = []
  const handed = []
  chat.on('opened', (peer, conn) => opened.push([peer, conn]))
  chat.on('message', (peer, data, conn) => handed.push([peer, data.type, conn]))
  chat.open(B)
  chat.state.message = 'queued'
  chat.send()
  conns[0].opened()
  assert.deepEqual(conns[0].sent.map((m) => m.type), ['device-key', 'text'], 'before the texts that waited')
  const fromC = incoming(session, C)
  assert.deepEqual(fromC.sent, [greeting])
  assert.deepEqual(opened, [
    [B, conns[0]],
    [C, fromC],
  ])
  // A file's connection is none of the chat's.
  const file = new FakeConn(C, { metadata: FILE_CONNECTION_METADATA })
  session.connections.route(file)
  file.opened()
  assert.deepEqual(file.sent, [])

  greeting = { type: 'device-key', lasting: true, keys: ['k1', 'k2'] }
  fromC.close()
  chat.greetAll()
  assert.deepEqual(conns[0].sent.at(-1), greeting)
  assert.equal(fromC.sent.length, 1, 'a closed connection hears nothing')

  conns[0].receive({ type: 'device-key', keys: [] })
  conns[0].receive({ type: 'ack', id: 'nothing' })
  conns[0].receive('not an object')
  assert.deepEqual(handed, [[B, 'device-key', conns[0]]])
})

test('send: as typed; blanks only stay in the field; with nothing open the page says so', () => {
  const { chat, conns, hints } = setup()
  chat.state.message = 'nobody'
  chat.send()
  assert.deepEqual(hints, ['connectFirst'])
  assert.equal(chat.state.message, 'nobody')
  chat.open(B)
  conns[0].opened()
  chat.state.message = ' \t '
  chat.send()
  assert.equal(chat.state.message, ' \t ')
  chat.state.message = '  hello  '
  chat.send()
  assert.deepEqual(conns[0].sent, [{ type: 'text', data: '  hello  ', id: 't1' }])
  assert.equal(chat.state.message, '')
  assert.deepEqual(hints, ['connectFirst'])
})

test('send: a text too long for one message stays in the field with a hint; one just short of it goes', () => {
  const { chat, conns, hints } = setup()
  chat.open(B)
  conns[0].opened()
  // The JSON envelope {"type":"text","data":"","id":"…16 digits…"} takes 49 bytes; 😀 takes 4.
  const fits = '😀'.repeat(Math.floor((MAX_TEXT_BYTES - 49) / 4)) + 'abc'
  assert.equal(49 + Buffer.byteLength(fits), MAX_TEXT_BYTES)
  chat.state.message = fits + 'x'
  chat.send()
  assert.deepEqual(hints, ['textTooLong'])
  assert.equal(conns[0].sent.length, 0)
  chat.state.message = fits
  chat.send()
  assert.equal(conns[0].sent.length, 1)
  assert.ok(JSON.stringify(conns[0].sent[0]).length <= MAX_TEXT_BYTES)
})

test('sendNote: to the named device\'s open connection only, the field untouched', () => {
  const { session, chat, conns } = setup()
  chat.state.message = 'draft'
  chat.sendNote(B, 'note')
  assert.equal(chat.find(B), null)
  chat.open(B)
  conns[0].opened()
  const fromC = incoming(session, C)
  chat.sendNote(C, 'note to C')
  assert.deepEqual(sentTexts(fromC), ['note to C'])
  assert.deepEqual(conns[0].sent, [])
  assert.deepEqual(chat.find(C).entries.map((e) => [e.src, e.data.data, e.sender]), [['send', 'note to C', OWN]])
  assert.equal(chat.state.message, 'draft')
})

test('the loss of the server leaves conversations and connections alone', () => {
  const { session, chat, conns } = setup()
  chat.open(B)
  conns[0].opened()
  session.emit('disconnected')
  session.emit('away')
  assert.equal(chat.find(B).status, ChatState.OPEN)
  chat.state.message = 'over the data channel'
  chat.send()
  assert.equal(sentTexts(conns[0]).length, 1)
})

// --- reconnecting

test('a dropped connection is made again by itself: the smaller ID first, the other after a longer wait', () => {
  assert.ok(reconnectDelay(0, false) > FIRST)
  for (const [peer, firstWait] of [
    [B, FIRST],
    [EARLIER, reconnectDelay(0, false)],
  ]) {
    const { session, chat, conns, timers } = setup()
    chat.open(peer)
    conns[0].opened()
    chat.peersListed([OWN, peer])
    conns[0].close()
    assert.equal(chat.find(peer).status, ChatState.RECONNECTING, peer)
    assert.equal(chat.target, peer, `${peer}: the conversation stays open`)
    timers.advance(firstWait - 1)
    assert.equal(conns.length, 1, `${peer}: waits`)
    timers.advance(1)
    assert.equal(conns.length, 2, `${peer}: dialled`)
    assert.equal(chat.find(peer).status, ChatState.RECONNECTING, peer)
    conns[1].opened()
    assert.equal(chat.find(peer).status, ChatState.OPEN, peer)
    // Open again: nothing more is dialled.
    timers.advance(60_000)
    assert.equal(conns.length, 2, peer)

    // The other side dialled meanwhile: that connection is taken as well.
    conns[1].close()
    const back = incoming(session, peer)
    assert.equal(chat.find(peer).status, ChatState.OPEN, peer)
    assert.deepEqual(chat.openConnections(peer), [back], peer)
  }
})

test('attempts back off while the device is listed, stop while it is away, and start afresh when it is back', (t) => {
  t.mock.method(console, 'warn', () => {})
  const { session, chat, conns, timers } = setup()
  chat.open(B)
  conns[0].opened()
  chat.peersListed([OWN, B])
  conns[0].close()
  // Each attempt fails the way an offer to a page not yet there does.
  const gaps = []
  let at = timers.now
  for (let n = 1; n <= 5; n++) {
    timers.advance(0)
    while (conns.length === n) timers.advance(10)
    gaps.push(timers.now - at)
    at = timers.now
    session.emit('unreachable', B)
    assert.equal(chat.find(B).status, ChatState.RECONNECTING)
    assert.equal(chat.find(B).problem, Problem.UNREACHABLE)
  }
  assert.deepEqual(gaps, [0, 1, 2, 3, 4].map((n) => Math.ceil(reconnectDelay(n, true) / 10) * 10))
  assert.ok(gaps[4] > gaps[1])

  // Gone from the list: the conversation says it is disconnected and nothing is dialled.
  chat.peersListed([OWN])
  assert.equal(chat.find(B).status, ChatState.CLOSED)
  const dialled = conns.length
  timers.advance(120_000)
  assert.equal(conns.length, dialled)
  // Back: soon, whatever the back-off had grown to.
  chat.peersListed([OWN, B])
  assert.equal(chat.find(B).status, ChatState.RECONNECTING)
  timers.advance(FIRST)
  assert.equal(conns.length, dialled + 1)
  // An attempt nobody answers (the offer went to a registration that was
  // ending) is given up well before a click's would be, and another follows.
  timers.advance(attemptTimeout(1, CONNECT_TIMEOUT_MS))
  assert.equal(conns.at(-1).closed, true)
  assert.ok(attemptTimeout(1, CONNECT_TIMEOUT_MS) < CONNECT_TIMEOUT_MS)
  timers.advance(reconnectDelay(1, true))
  assert.equal(conns.length, dialled + 2)
  conns.at(-1).opened()
  assert.deepEqual([chat.find(B).status, chat.find(B).problem], [ChatState.OPEN, Problem.NONE])

  // An attempt made while the device was away is not waited for once it is back.
  conns.at(-1).close()
  chat.peersListed([OWN])
  timers.advance(0)
  const whileAway = conns.length
  chat.open(B)
  assert.equal(conns.length, whileAway + 1)
  chat.peersListed([OWN, B])
  assert.equal(conns.at(-1).closed, true)
  timers.advance(FIRST)
  assert.equal(conns.length, whileAway + 2)
})

test('no attempt while unregistered; registering again dials at once', () => {
  const { session, chat, conns, timers } = setup()
  chat.open(B)
  conns[0].opened()
  session.state.status = 'away'
  conns[0].close()
  timers.advance(60_000)
  assert.equal(conns.length, 1)
  session.state.status = 'registered'
  session.emit('open', OWN)
  timers.advance(FIRST)
  assert.equal(conns.length, 2)
})

test('the disconnect button ends it on both sides: neither makes the connection again', () => {
  // This side pressed it.
  const mine = setup()
  mine.chat.open(B)
  mine.conns[0].opened()
  mine.chat.disconnect()
  mine.timers.advance(120_000)
  assert.equal(mine.conns.length, 1)
  assert.equal(mine.chat.find(B).status, ChatState.NONE)

  // The other side pressed it: its goodbye comes before the close.
  const theirs = setup()
  const fromC = incoming(theirs.session, C)
  theirs.chat.peersListed([OWN, C])
  fromC.receive({ type: 'bye' })
  fromC.close()
  assert.equal(theirs.chat.find(C).status, ChatState.CLOSED)
  theirs.timers.advance(120_000)
  assert.equal(theirs.conns.length, 0)
  assert.equal(theirs.chat.find(C).wanted, false)
})

// --- outbox and delivery

test('texts typed while the connection is down wait, go out in order when it is back, and are marked as the other page acknowledges them', () => {
  const { chat, conns, timers } = setup()
  chat.open(B)
  conns[0].opened()
  chat.peersListed([OWN, B])
  chat.state.message = 'before'
  chat.send()
  conns[0].close()
  for (const text of ['one', 'two', 'three']) {
    chat.state.message = text
    chat.send()
    assert.equal(chat.state.message, '', 'the field empties: the text is in the conversation')
  }
  assert.deepEqual(deliveries(chat, B), [
    ['before', Delivery.SENT],
    ['one', Delivery.PENDING],
    ['two', Delivery.PENDING],
    ['three', Delivery.PENDING],
  ])
  timers.advance(FIRST)
  const back = conns[1]
  assert.deepEqual(back.sent, [])
  back.opened()
  // 'before' may have been lost with the old connection: it goes again, first.
  assert.deepEqual(sentTexts(back), ['before', 'one', 'two', 'three'])
  assert.deepEqual(
    back.sent.map((m) => m.id),
    chat.find(B).entries.map((e) => e.id),
  )
  assert.deepEqual(deliveries(chat, B).map(([, d]) => d), [Delivery.SENT, Delivery.SENT, Delivery.SENT, Delivery.SENT])
  back.receive({ type: 'ack', id: back.sent[2].id })
  back.receive({ type: 'ack', id: 'unknown' })
  assert.deepEqual(deliveries(chat, B).map(([, d]) => d), [Delivery.SENT, Delivery.SENT, Delivery.DELIVERED, Delivery.SENT])
  // The next connection sends only what was not acknowledged.
  back.close()
  timers.advance(FIRST)
  conns[2].opened()
  assert.deepEqual(sentTexts(conns[2]), ['before', 'one', 'three'])
})

// [what the other page sent on the connection, whether it gets texts again]
const resendCases = [
  ['its greeting', { type: 'device-key', keys: [] }, true],
  ['an acknowledgement', { type: 'ack', id: 'earlier' }, true],
  ['a text with an id', { type: 'text', data: 'hi', id: 'b1' }, true],
  ['a text without an id, as an older page', { type: 'text', data: 'hi' }, false],
  ['nothing', null, false],
]
for (const [what, heard, again] of resendCases) {
  test(`a text not acknowledged on an open connection whose page sent ${what}: ${again ? 'sent again, less and less often, until acknowledged' : 'not sent again'}`, () => {
    const { chat, conns, timers } = setup({ greeting: () => ({ type: 'device-key', keys: ['own'] }) })
    chat.open(B)
    conns[0].opened()
    if (heard) conns[0].receive(heard)
    chat.state.message = 'lost on its way'
    chat.send()
    const copies = () => sentTexts(conns[0]).filter((t) => t === 'lost on its way').length
    timers.advance(RESEND_AFTER_MS - 1)
    assert.equal(copies(), 1)
    timers.advance(1)
    assert.equal(copies(), again ? 2 : 1)
    timers.advance(2 * RESEND_AFTER_MS)
    assert.equal(copies(), again ? 3 : 1)
    if (!again) {
      timers.advance(10 * RESEND_MAX_MS)
      assert.equal(copies(), 1, 'an older page would show each copy')
      return
    }
    // The wait doubles up to its bound.
    timers.advance(4 * RESEND_AFTER_MS + 8 * RESEND_AFTER_MS)
    assert.equal(copies(), 5)
    assert.deepEqual(timers.pendingDelays(), [Math.min(16 * RESEND_AFTER_MS, RESEND_MAX_MS)])
    conns[0].receive({ type: 'ack', id: conns[0].sent.find((m) => m.type === 'text').id })
    timers.advance(10 * RESEND_MAX_MS)
    assert.equal(copies(), 5)
    assert.deepEqual(deliveries(chat, B), [['lost on its way', Delivery.DELIVERED]])
    assert.deepEqual(timers.pendingDelays(), [], 'nothing left to watch')
    // A new text is watched afresh, from the first wait.
    chat.state.message = 'next'
    chat.send()
    timers.advance(RESEND_AFTER_MS)
    assert.deepEqual(sentTexts(conns[0]).filter((t) => t === 'next'), ['next', 'next'])
  })
}

test('a text not acknowledged when its connection drops is not sent again on it; the next connection carries it', () => {
  const { chat, conns, timers } = setup({ greeting: () => ({ type: 'device-key', keys: ['own'] }) })
  chat.open(B)
  conns[0].opened()
  chat.peersListed([OWN, B])
  conns[0].receive({ type: 'device-key', keys: [] })
  chat.state.message = 'in flight'
  chat.send()
  conns[0].close()
  timers.advance(RESEND_AFTER_MS)
  assert.deepEqual(sentTexts(conns[0]), ['in flight'])
  timers.advance(FIRST)
  conns[1].opened()
  assert.deepEqual(sentTexts(conns[1]), ['in flight'])
})

test('a text to a conversation with no connection wanted makes one, and waits for it', () => {
  const { chat, conns } = setup()
  chat.open(B)
  conns[0].emit('error', new Error('Negotiation failed'))
  conns[0].close()
  assert.equal(chat.find(B).status, ChatState.FAILED)
  chat.state.message = 'are you there?'
  chat.send()
  assert.equal(conns.length, 2)
  assert.equal(chat.find(B).status, ChatState.CONNECTING)
  conns[1].opened()
  assert.deepEqual(sentTexts(conns[1]), ['are you there?'])
})

test('received texts: each acknowledged, a duplicate dropped but acknowledged again; an old page\'s text shown as it is', () => {
  const { session, chat, texts } = setup()
  const fromC = incoming(session, C)
  fromC.receive({ type: 'text', data: 'first', id: 'c1' })
  fromC.receive({ type: 'text', data: 'second', id: 'c2' })
  fromC.receive({ type: 'text', data: 'first', id: 'c1' })
  fromC.receive({ type: 'text', data: 'no id, as older pages send' })
  fromC.receive({ type: 'text', data: 'no id, as older pages send' })
  assert.deepEqual(texts(C), [
    ['recv', 'first', C],
    ['recv', 'second', C],
    ['recv', 'no id, as older pages send', C],
    ['recv', 'no id, as older pages send', C],
  ])
  assert.deepEqual(fromC.sent, [
    { type: 'ack', id: 'c1' },
    { type: 'ack', id: 'c2' },
    { type: 'ack', id: 'c1' },
  ])
  // Also over a later connection, and for a text kept from before a reload.
  fromC.close()
  const again = incoming(session, C)
  again.receive({ type: 'text', data: 'second', id: 'c2' })
  assert.equal(texts(C).length, 4)
  assert.deepEqual(again.sent, [{ type: 'ack', id: 'c2' }])
})

test('after a reload: the kept conversations, the open one, and the texts not yet delivered go out', async () => {
  const kept = [
    {
      peer: B,
      wanted: true,
      entries: [
        { id: 'b1', kind: 'text', src: 'recv', data: { type: 'text', data: 'hi' }, sender: B, at: 1, order: 1000 },
        { id: 'a1', kind: 'text', src: 'send', data: { type: 'text', data: 'seen' }, sender: OWN, at: 2, order: 2000, delivery: 'delivered' },
        { id: 'a2', kind: 'text', src: 'send', data: { type: 'text', data: 'typed before the reload' }, sender: OWN, at: 3, order: 3000, delivery: 'pending' },
      ],
    },
    { peer: C, wanted: false, entries: [{ id: 'f1', kind: 'file', src: 'recv', file: { name: 'a.txt', size: 3, outcome: 'complete' }, sender: C, at: 4, order: 4000 }] },
  ]
  const { session, chat, conns, timers } = setup({ history: memoryHistory(kept), openMemory: { read: () => B, write() {} } })
  await chat.restore()
  assert.equal(chat.target, B)
  assert.deepEqual(chat.state.list.map((c) => [c.peer, c.status, c.entries.length]), [
    [B, ChatState.RECONNECTING, 3],
    [C, ChatState.NONE, 1],
  ])
  // A duplicate of a kept text is still a duplicate.
  const fromB = incoming(session, B)
  fromB.receive({ type: 'text', data: 'hi', id: 'b1' })
  assert.equal(chat.find(B).entries.length, 3)
  assert.deepEqual(sentTexts(fromB), ['typed before the reload'])
  fromB.receive({ type: 'ack', id: 'a2' })
  assert.equal(chat.find(B).entries[2].delivery, Delivery.DELIVERED)
  // New entries come after the kept ones.
  chat.state.message = 'new'
  chat.send()
  assert.ok(chat.find(B).entries[3].order > 3000)
  timers.advance(60_000)
  assert.equal(conns.length, 0, 'C wanted no connection')
})

test('history writes: every entry and change of delivery, the wish for a connection, and a clear', () => {
  const history = memoryHistory()
  const { chat, conns } = setup({ history })
  chat.open(B)
  chat.state.message = 'x'
  chat.send()
  conns[0].opened()
  conns[0].receive({ type: 'ack', id: 't1' })
  chat.recordFile(B, { id: 'batch:0', direction: 'send', name: 'a.bin', size: 10, outcome: 'failed', error: 'read' })
  chat.recordFile(B, { id: 'batch:0', direction: 'send', name: 'a.bin', size: 10, outcome: 'complete' })
  assert.deepEqual(history.puts, [
    [B, 't1', Delivery.PENDING],
    [B, 't1', Delivery.SENT],
    [B, 't1', Delivery.DELIVERED],
    [B, 'batch:0', undefined],
    [B, 'batch:0', undefined],
  ])
  assert.deepEqual(
    chat.find(B).entries.map((e) => [e.kind, e.src]),
    [
      ['text', 'send'],
      ['file', 'send'],
    ],
  )
  assert.equal(chat.find(B).entries[1].file.outcome, 'complete')
  assert.equal(history.wanted.get(B), true)
  chat.clear()
  assert.deepEqual(chat.find(B).entries, [])
  assert.deepEqual(history.cleared, [B])
  chat.disconnect()
  assert.equal(history.wanted.get(B), false)
})

test('a file received whole with no conversation open opens its own, connected, as a text does; others do not', () => {
  const { chat, conns } = setup()
  chat.recordFile(B, { id: 'x:0', direction: 'send', name: 'a.bin', size: 1, outcome: 'complete' })
  chat.recordFile(B, { id: 'w:0', direction: 'receive', name: 'declined.png', size: 1, outcome: 'rejected' })
  assert.deepEqual([chat.state.openPeer, conns.length], ['', 0])
  chat.recordFile(B, { id: 'y:0', direction: 'receive', name: 'b.png', size: 1, outcome: 'complete' })
  assert.deepEqual([chat.state.openPeer, conns.map((c) => c.peer)], [B, [B]])
  chat.recordFile(C, { id: 'z:0', direction: 'receive', name: 'c.png', size: 1, outcome: 'complete' })
  assert.deepEqual([chat.state.openPeer, conns.length], [B, 1])
})

test('the conversation in memory keeps to the bounds as well', () => {
  const { session, chat } = setup()
  const fromC = incoming(session, C)
  for (let i = 0; i < 505; i++) fromC.receive({ type: 'text', data: `n${i}`, id: `c${i}` })
  const entries = chat.find(C).entries
  assert.equal(entries.length, 500)
  assert.equal(entries[0].data.data, 'n5')
  assert.equal(entries.at(-1).data.data, 'n504')
})

test('an offer made while this page was away and handed over on its return does not hold up its own attempt', () => {
  const { session, chat, conns, timers } = setup({
    history: memoryHistory([{ peer: B, wanted: true, entries: [] }]),
  })
  return chat.restore().then(() => {
    // Dead on arrival: it never opens.
    const stale = new FakeConn(B)
    session.connections.route(stale)
    session.emit('open', OWN)
    timers.advance(FIRST)
    assert.equal(conns.length, 1, 'dialled beside the stale offer')
    conns[0].opened()
    assert.equal(stale.closed, true)
    assert.deepEqual(chat.openConnections(B), [conns[0]])
    assert.equal(chat.find(B).status, ChatState.OPEN)
  })
})
