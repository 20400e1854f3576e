import { test } from 'node:test'
import assert from 'node:assert/strict'
import EventEmitter from 'events'
import {
  FILE_CONNECTION_METADATA,
  PeerFileTransfers,
  announcedName,
  fileAnnouncement,
  isFileConnection,
  withoutEmptyChunks,
} from '../src/lib/peer-file-flow.js'
import { FakeConn, fakeSession, settle } from './support/fakes.js'

const B = 'Mac-Safari-0002'

test('file connections are told apart from chat connections', () => {
  assert.equal(isFileConnection({ metadata: FILE_CONNECTION_METADATA }), true)
  assert.equal(isFileConnection({ metadata: undefined }), false)
  assert.equal(isFileConnection({ metadata: 'file' }), false)
  assert.equal(isFileConnection({}), false)
})

test('file announcement and the name it gives', () => {
  const ann = fileAnnouncement('123456', 'Linux-Chrome-0001', { name: 'a b.txt', size: 7 })
  assert.deepEqual(ann, {
    type: 'SEND',
    id: '123456',
    obj: { peer: 'Linux-Chrome-0001', send_id: '123456', file: { name: 'a b.txt', size: 7 } },
  })
  assert.equal(announcedName(ann, 'fallback'), 'a b.txt')
  assert.equal(announcedName(null, 'fallback'), 'fallback')
  assert.equal(announcedName({ type: 'SEND', obj: { file: { name: 42 } } }, 'fallback'), 'fallback')
})

test('withoutEmptyChunks: drops only empty file chunks', () => {
  const sent = []
  const handlers = []
  const conn = {
    send: (m) => sent.push(m),
    on: (e, fn) => handlers.push(['on', e, fn]),
    removeListener: (e, fn) => handlers.push(['off', e, fn]),
  }
  const wrapped = withoutEmptyChunks(conn)
  const msgs = [
    { type: 'file:start', id: 'x', meta: { size: 0 } },
    { type: 'file:chunk', id: 'x', chunk: new Uint8Array(0) },
    { type: 'file:chunk', id: 'x', chunk: Buffer.alloc(0) },
    { type: 'file:chunk', id: 'x', chunk: new Uint8Array([1, 2]) },
    { type: 'file:end', id: 'x' },
    { type: 'text', data: '' },
  ]
  for (const m of msgs) wrapped.send(m)
  assert.deepEqual(sent, [msgs[0], msgs[3], msgs[4], msgs[5]])
  const fn = () => {}
  wrapped.on('data', fn)
  wrapped.removeListener('data', fn)
  assert.deepEqual(handlers, [
    ['on', 'data', fn],
    ['off', 'data', fn],
  ])
})

// peer-file's two sides as emitters that record how they were used.
function setup({ answer = true } = {}) {
  const session = fakeSession()
  const senders = []
  const receivers = []
  const saved = []
  const asked = []
  const files = new PeerFileTransfers({
    session,
    PeerSend: (conn, file) => {
      const sender = Object.assign(new EventEmitter(), { conn, file })
      senders.push(sender)
      return sender
    },
    PeerReceive: (conn) => {
      const receiver = Object.assign(new EventEmitter(), { conn, answers: [] })
      receiver.accept = (file) => receiver.answers.push(['accept', file])
      receiver.reject = (file) => receiver.answers.push(['reject', file])
      receivers.push(receiver)
      return receiver
    },
    saveAs: (blob, name) => saved.push({ blob, name }),
    askToReceive: (name) => {
      asked.push(name)
      return answer
    },
    random: () => 0.5,
  })
  const hints = []
  const rejected = []
  files.on('hint', (code) => hints.push(code))
  files.on('rejected', (peer) => rejected.push(peer))
  return { session, files, senders, receivers, saved, asked, hints, rejected }
}

test('sendFile: asks for a receiver, then for a file, before opening anything', () => {
  const file = { name: 'a.txt', size: 3 }
  for (const [target, chosen, hint] of [
    ['', file, 'connectFirst'],
    ['', null, 'connectFirst'],
    [B, null, 'chooseFileFirst'],
  ]) {
    const { session, files, hints } = setup()
    files.sendFile(chosen, target)
    assert.deepEqual(hints, [hint])
    assert.equal(session.peer.connections.length, 0)
  }
})

test('sendFile: a file connection of its own, announced, then handed to peer-file', () => {
  const { session, files, senders, rejected } = setup()
  const file = { name: '照片 1.jpg', size: 5000000 }
  files.sendFile(file, B)
  const [conn] = session.peer.connections
  assert.equal(conn.peer, B)
  assert.deepEqual(conn.options, { reliable: true, metadata: FILE_CONNECTION_METADATA })
  assert.equal(senders.length, 0, 'nothing is sent before the connection opens')

  conn.opened()
  assert.deepEqual(conn.sent, [fileAnnouncement('550000', B, file)])
  assert.equal(senders.length, 1)
  assert.equal(senders[0].file, file)
  // peer-file writes through the wrapper that drops empty chunks.
  senders[0].conn.send({ type: 'file:chunk', chunk: new Uint8Array(0) })
  assert.equal(conn.sent.length, 1)

  senders[0].emit('progress', 8192)
  assert.deepEqual(files.state, { fileTransName: '照片 1.jpg', fileTransProgress: 1, fileTransTotalSize: 5000000 })
  senders[0].emit('reject')
  assert.deepEqual(rejected, [B])
})

test('receiving: the question names the announced file; the answer goes to peer-file', async () => {
  for (const answer of [true, false, Promise.resolve(true), Promise.resolve(false)]) {
    const { session, asked, receivers } = setup({ answer })
    const conn = new FakeConn(B, { metadata: FILE_CONNECTION_METADATA })
    session.emit('connection', conn)
    conn.receive(fileAnnouncement('123456', 'me', { name: 'announced.bin', size: 3 }))
    conn.opened()
    const record = { id: 'x', name: 'peer-file name', type: 'application/octet-stream', size: 3, data: [] }
    receivers[0].emit('incoming', record)
    await settle()
    assert.deepEqual(asked, ['announced.bin'])
    assert.deepEqual(receivers[0].answers, [[(await answer) ? 'accept' : 'reject', record]])
  }
})

test('receiving: progress moves the transfer line; a complete file is saved under the announced name', async () => {
  const { session, files, receivers, saved } = setup()
  const conn = new FakeConn(B)
  session.emit('connection', conn)
  conn.receive(fileAnnouncement('123456', 'me', { name: 'notes.txt', size: 6 }))
  conn.opened()
  const record = { id: 'x', name: 'other', type: 'text/plain', size: 6, data: [] }
  receivers[0].emit('incoming', record)
  record.data.push(new Uint8Array([104, 101, 108]), new Uint8Array([108, 111, 10]))
  receivers[0].emit('progress', record, 3)
  assert.deepEqual(files.state, { fileTransName: 'notes.txt', fileTransProgress: 50, fileTransTotalSize: 6 })
  receivers[0].emit('complete', record)
  assert.equal(saved.length, 1)
  assert.equal(saved[0].name, 'notes.txt')
  assert.equal(saved[0].blob.type, 'text/plain')
  assert.equal(await saved[0].blob.text(), 'hello\n')
})

test('receiving without an announcement: peer-file\'s own name is used', async () => {
  const { session, asked, receivers } = setup()
  const conn = new FakeConn(B)
  session.emit('connection', conn)
  conn.opened()
  receivers[0].emit('incoming', { id: 'x', name: 'from-peer-file.bin', size: 1, data: [] })
  await settle()
  assert.deepEqual(asked, ['from-peer-file.bin'])
})
