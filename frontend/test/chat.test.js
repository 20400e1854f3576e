import { test } from 'node:test'
import assert from 'node:assert/strict'
import { Chat, shownEntries } from '../src/lib/chat.js'
import { FILE_CONNECTION_METADATA } from '../src/lib/peer-file-flow.js'
import { FakeConn, fakeSession } from './support/fakes.js'

const OWN = 'Linux-Chrome-0001'
const B = 'Mac-Safari-0002'
const C = 'Windows-Edge-0003'

function setup() {
  const session = fakeSession()
  const chat = new Chat({ session })
  const hints = []
  chat.on('hint', (code) => hints.push(code))
  return { session, chat, hints, conns: session.peer.connections }
}

test('a click shows the peer at once and opens a reliable connection to it', () => {
  const { chat, conns } = setup()
  chat.joinbyClick(B)
  assert.equal(chat.state.connID, B)
  assert.equal(conns.length, 1)
  assert.deepEqual(conns[0].options, { reliable: true })
  conns[0].opened()
  assert.equal(chat.state.connID, B)

  // Everything that arrives on it is recorded; the chat box shows the texts.
  conns[0].receive({ type: 'text', data: 'hi' })
  conns[0].receive({ type: 'other', data: 1 })
  assert.deepEqual(chat.state.que, [
    { src: 'recv', data: { type: 'text', data: 'hi' }, sender: B },
    { src: 'recv', data: { type: 'other', data: 1 }, sender: B },
  ])
  assert.deepEqual(shownEntries(chat.state.que), [chat.state.que[0]])
})

test('a click while connected closes the old connection; the new peer shows once it opens', () => {
  const { chat, conns } = setup()
  chat.joinbyClick(B)
  conns[0].opened()
  chat.joinbyClick(C)
  assert.equal(conns[0].closed, true)
  assert.equal(chat.state.connID, '')
  // A late "open" of the replaced connection changes nothing.
  conns[0].emit('open')
  assert.equal(chat.state.connID, '')
  conns[1].opened()
  assert.equal(chat.state.connID, C)
})

test('send: the field goes out as typed; blanks only stay in the field', () => {
  const { chat, conns, hints } = setup()
  chat.joinbyClick(B)
  conns[0].opened()
  chat.state.message = '  hello  '
  chat.send()
  assert.deepEqual(conns[0].sent, [{ type: 'text', data: '  hello  ' }])
  assert.deepEqual(chat.state.que, [{ src: 'send', data: { type: 'text', data: '  hello  ' }, sender: OWN }])
  assert.equal(chat.state.message, '')

  chat.state.message = ' \t '
  chat.send()
  assert.equal(conns[0].sent.length, 1)
  assert.equal(chat.state.message, ' \t ')
  assert.deepEqual(hints, [])
})

test('send without an open connection: the right hint, and the connection is dropped', () => {
  const cases = [
    // [how the page got there, expected hint]
    ['never connected', () => {}, 'connectFirst'],
    ['connecting, not yet open', (chat) => chat.joinbyClick(B), 'connectionLost'],
    [
      'closed by the other side',
      (chat, conns) => {
        chat.joinbyClick(B)
        conns[0].opened()
        conns[0].open = false
      },
      'connectionLost',
    ],
  ]
  for (const [name, arrange, hint] of cases) {
    const { chat, conns, hints } = setup()
    arrange(chat, conns)
    chat.state.message = 'lost'
    chat.send()
    assert.deepEqual(hints, [hint], name)
    assert.equal(chat.state.connID, '', name)
    assert.equal(chat.state.message, 'lost', name)
    assert.deepEqual(chat.state.que, [], name)
    // Sending again only asks to connect.
    chat.send()
    assert.deepEqual(hints, [hint, 'connectFirst'], name)
  }
})

test('an incoming connection becomes the current one; a file connection does not', () => {
  const { session, chat } = setup()
  const fromB = new FakeConn(B)
  session.emit('connection', fromB)
  assert.equal(chat.state.connID, B)
  fromB.opened()
  fromB.receive({ type: 'text', data: 'from B' })
  fromB.receive({ type: 'SEND', id: '123456', obj: {} })

  const fileFromC = new FakeConn(C, { metadata: FILE_CONNECTION_METADATA })
  session.emit('connection', fileFromC)
  assert.equal(chat.state.connID, B)
  fileFromC.receive({ type: 'text', data: 'note from C' })

  chat.state.message = 'to B'
  chat.send()
  assert.deepEqual(fromB.sent, [{ type: 'text', data: 'to B' }])
  assert.deepEqual(fileFromC.sent, [])
  assert.deepEqual(
    chat.state.que.map((e) => [e.src, e.data.data, e.sender]),
    [
      ['recv', 'from B', B],
      ['recv', 'note from C', C],
      ['send', 'to B', OWN],
    ],
  )
})

test('the disconnect button and the loss of the server end the current connection', () => {
  for (const end of ['button', 'disconnected', 'close']) {
    const { session, chat, conns } = setup()
    chat.joinbyClick(B)
    conns[0].opened()
    if (end === 'button') chat.disconnect()
    else session.emit(end)
    assert.equal(chat.state.connID, '', end)
    // Only the button closes the connection; the others just forget it.
    assert.equal(conns[0].closed, end === 'button', end)
    chat.send()
  }
  const { chat } = setup()
  chat.disconnect()
  assert.equal(chat.state.connID, '')
})

test('sendNote: over the current connection as a sent entry, or nowhere', () => {
  const { chat, conns } = setup()
  chat.state.message = 'draft'
  chat.sendNote('note')
  assert.deepEqual(chat.state.que, [])
  chat.joinbyClick(B)
  conns[0].opened()
  chat.sendNote('note')
  assert.deepEqual(conns[0].sent, [{ type: 'text', data: 'note' }])
  assert.deepEqual(chat.state.que, [{ src: 'send', data: { type: 'text', data: 'note' }, sender: OWN }])
  assert.equal(chat.state.message, 'draft')
})
