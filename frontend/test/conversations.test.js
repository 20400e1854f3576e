import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  CHAT_CONNECTION_OPTIONS,
  CONNECT_TIMEOUT_MS,
  ChatState,
  Conversations,
  MAX_TEXT_BYTES,
  NO_PATH_AFTER_MS,
  Problem,
  shownEntries,
} from '../src/lib/conversations.js'
import { FILE_CONNECTION_METADATA } from '../src/lib/peer-file-flow.js'
import { FakeConn, fakeSession, fakeTimers } from './support/fakes.js'

const OWN = 'Linux-Chrome-0001'
const B = 'Mac-Safari-0002'
const C = 'Windows-Edge-0003'

function setup() {
  const session = fakeSession()
  const timers = fakeTimers()
  const chat = new Conversations({ session, timers })
  const hints = []
  chat.on('hint', (code) => hints.push(code))
  const texts = (peer) => chat.find(peer).entries.map((e) => [e.src, e.data.data, e.sender])
  return { session, timers, chat, hints, texts, conns: session.peer.connections }
}

// An incoming connection from `peer`, open.
function incoming(session, peer, options) {
  const conn = new FakeConn(peer, options)
  session.emit('connection', conn)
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
  assert.deepEqual(shownEntries(chat.find(B).entries), [{ src: 'recv', data: { type: 'text', data: '表情 😀' }, sender: B }])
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
  assert.deepEqual(conns[0].sent, [{ type: 'text', data: 'to B' }])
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
  assert.deepEqual(fromC.sent, [{ type: 'text', data: 'to C' }])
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
  const { session, chat } = setup()
  incoming(session, B, { metadata: FILE_CONNECTION_METADATA })
  assert.equal(chat.target, '')
  assert.equal(chat.find(B), null)
  const fromC = incoming(session, C)
  assert.equal(chat.target, C)
  assert.equal(chat.find(C).status, ChatState.OPEN)

  chat.disconnect()
  assert.equal(fromC.closed, true)
  assert.equal(chat.target, '')
  // A text from a device whose connection is still open opens its conversation.
  const fromB = incoming(session, B)
  chat.disconnect()
  const again = incoming(session, B)
  again.receive({ type: 'text', data: 'hello' })
  assert.equal(chat.target, B)
  assert.equal(chat.find(B).unread, 0)
  assert.equal(fromB.closed, true)
})

test('the state follows the connection: a departure, a failed attempt, a timeout, each with its reason', (t) => {
  t.mock.method(console, 'warn', () => {})
  const cases = [
    ['the other side closes', (conn) => (conn.opened(), conn.close()), ChatState.CLOSED, Problem.NONE],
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
      ctx.timers.advance(CONNECT_TIMEOUT_MS)
      assert.equal(ctx.chat.find(B).status, expected, `${name}: a late timeout changes nothing`)
      assert.equal(ctx.chat.find(B).problem, problem, `${name}: nor does it change the reason`)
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
  chat.session.emit('connection', new FakeConn(B))
  timers.advance(CONNECT_TIMEOUT_MS)
  assert.deepEqual([chat.find(B).status, chat.find(B).problem], [ChatState.OPEN, Problem.NONE])
})

test('a click while cut off from the server fails at once', () => {
  const { session, chat } = setup()
  session.peer.canConnect = false
  chat.open(B)
  assert.equal(chat.find(B).status, ChatState.FAILED)
})

test('two connections with one device: the conversation is open while either is', () => {
  const { session, chat, conns } = setup()
  chat.open(B)
  conns[0].opened()
  const fromB = incoming(session, B)
  chat.state.message = 'latest'
  chat.send()
  assert.deepEqual(fromB.sent, [{ type: 'text', data: 'latest' }])
  fromB.close()
  assert.equal(chat.find(B).status, ChatState.OPEN)
  conns[0].receive({ type: 'text', data: 'still here' })
  chat.state.message = 'older one'
  chat.send()
  assert.deepEqual(conns[0].sent, [{ type: 'text', data: 'older one' }])
  conns[0].close()
  assert.equal(chat.find(B).status, ChatState.CLOSED)
})

test('a connection that announces a file (a page of the older kind) carries no texts', () => {
  const { session, chat, conns } = setup()
  chat.open(B)
  conns[0].opened()
  const fileFromB = incoming(session, B)
  fileFromB.receive({ type: 'SEND', id: '123456', obj: { peer: OWN, send_id: '123456', file: { name: 'a.txt', size: 1 } } })
  chat.state.message = 'over the chat connection'
  chat.send()
  assert.deepEqual(conns[0].sent, [{ type: 'text', data: 'over the chat connection' }])
  assert.deepEqual(fileFromB.sent, [])

  // The only connection of a conversation: it leaves the conversation as it
  // was, and closes it again if it had opened it.
  chat.disconnect()
  const fileFromC = incoming(session, C)
  assert.equal(chat.target, C)
  assert.equal(chat.find(C).status, ChatState.OPEN)
  fileFromC.receive({ type: 'SEND', id: '654321', obj: {} })
  assert.equal(chat.find(C).status, ChatState.NONE)
  assert.equal(chat.target, '')
})

test('send: as typed; blanks only, or nothing to send to, leave the field and say why', () => {
  const { chat, conns, hints } = setup()
  chat.state.message = 'nobody'
  chat.send()
  chat.open(B)
  chat.send()
  conns[0].opened()
  chat.state.message = ' \t '
  chat.send()
  assert.equal(chat.state.message, ' \t ')
  chat.state.message = '  hello  '
  chat.send()
  assert.deepEqual(conns[0].sent, [{ type: 'text', data: '  hello  ' }])
  assert.equal(chat.state.message, '')
  conns[0].close()
  chat.state.message = 'lost'
  chat.send()
  assert.equal(chat.state.message, 'lost')
  assert.deepEqual(hints, ['connectFirst', 'stillConnecting', 'connectionLost'])
  assert.equal(chat.find(B).entries.length, 1)
})

test('send: a text too long for one message stays in the field with a hint; one just short of it goes', () => {
  const { chat, conns, hints } = setup()
  chat.open(B)
  conns[0].opened()
  // The JSON envelope {"type":"text","data":""} takes 25 bytes; 😀 takes 4.
  const fits = '😀'.repeat(Math.floor((MAX_TEXT_BYTES - 25) / 4)) + 'abc'
  assert.equal(25 + Buffer.byteLength(fits), MAX_TEXT_BYTES)
  chat.state.message = fits + 'x'
  chat.send()
  assert.deepEqual(hints, ['textTooLong'])
  assert.equal(conns[0].sent.length, 0)
  chat.state.message = fits
  chat.send()
  assert.equal(conns[0].sent.length, 1)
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
  assert.deepEqual(fromC.sent, [{ type: 'text', data: 'note to C' }])
  assert.deepEqual(conns[0].sent, [])
  assert.deepEqual(chat.find(C).entries, [{ src: 'send', data: { type: 'text', data: 'note to C' }, sender: OWN }])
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
  assert.equal(conns[0].sent.length, 1)
})
