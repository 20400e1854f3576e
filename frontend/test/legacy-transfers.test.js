import { test } from 'node:test'
import assert from 'node:assert/strict'
import EventEmitter from 'events'
import BinaryPack from 'peerjs-js-binarypack'
import {
  FILE_CONNECTION_METADATA,
  LegacyTransfers,
  announcedName,
  fileAnnouncement,
  packableFile,
  packableName,
  withoutEmptyChunks,
} from '../src/lib/legacy-transfers.js'
import { newTransfer } from '../src/lib/transfer/transfer-state.js'
import { FakeConn, fakeSession, fakeTimers } from './support/fakes.js'

const B = 'Mac-Safari-0002'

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
  // A name the page did not encode itself: the plain one is taken.
  assert.equal(announcedName({ type: 'SEND', obj: { file: { name: 'p.txt', nameURI: '%E0%A4%A' } } }, 'x'), 'p.txt')
})

// Through the library's own binary packing, as the announcement travels.
async function packedAndBack(message) {
  const packed = BinaryPack.pack(message)
  return BinaryPack.unpack(packed instanceof Blob ? await packed.arrayBuffer() : packed)
}

test('names beyond the Basic Multilingual Plane survive the binary packing', async () => {
  // name, as packed, as a Vantri page reads it
  const cases = [
    ['photo😀.txt', 'photo\uFFFD.txt', 'photo😀.txt'],
    ['表情 😀👍🏽.txt', '表情 \uFFFD\uFFFD\uFFFD.txt', '表情 😀👍🏽.txt'],
    ['plain 照片.jpg', 'plain 照片.jpg', 'plain 照片.jpg'],
    ['lone\uD83D.txt', 'lone\uFFFD.txt', 'lone\uFFFD.txt'],
  ]
  for (const [name, packable, exact] of cases) {
    assert.equal(packableName(name), packable, name)
    const got = await packedAndBack(fileAnnouncement('123456', 'Linux-Chrome-0001', { name, size: 3 }))
    assert.equal(got.obj.file.name, packable, 'an older page reads the packable name')
    assert.equal(got.obj.file.size, 3)
    assert.equal(announcedName(got, 'x'), exact, 'a Vantri page reads the exact one')
    const file = packableFile(new File(['abc'], name, { type: 'text/plain' }))
    assert.equal(file.name, packable)
    assert.equal(await file.text(), 'abc')
  }
  // What the fix is for: the name as it stands breaks the whole message.
  const broken = await packedAndBack({ name: 'photo😀.txt', size: 3 }).catch(() => null)
  assert.notDeepEqual(broken, { name: 'photo😀.txt', size: 3 })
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
function setup() {
  const session = fakeSession()
  const senders = []
  const receivers = []
  const saved = []
  const questions = []
  const timers = fakeTimers()
  const files = new LegacyTransfers({
    connect: session.connect,
    PeerSend: (conn, file) => {
      const sender = Object.assign(new EventEmitter(), { conn, file, cancelled: 0 })
      sender.cancel = () => sender.cancelled++
      senders.push(sender)
      return sender
    },
    PeerReceive: (conn) => {
      const receiver = Object.assign(new EventEmitter(), { conn, answers: [] })
      for (const answer of ['accept', 'reject', 'cancel']) receiver[answer] = (file) => receiver.answers.push([answer, file])
      receivers.push(receiver)
      return receiver
    },
    saveAs: (blob, name) => saved.push({ blob, name }),
    ask: (q) => questions.push(q),
    random: () => 0.5,
    timers,
  })
  const entries = []
  const rejected = []
  files.on('transfer', (t) => entries.push(t))
  files.on('rejected', (peer) => rejected.push(peer))
  return { session, files, senders, receivers, saved, questions, entries, rejected, timers }
}

test('sending: a file connection of its own, announced, then handed to peer-file', () => {
  const { session, files, senders, entries, rejected } = setup()
  const file = new File(['x'.repeat(50000)], '照片 1.jpg', { type: 'image/jpeg' })
  const t = files.sendFile(file, B)
  assert.deepEqual(entries, [t])
  assert.deepEqual([t.direction, t.peer, t.name, t.size, t.state], ['send', B, '照片 1.jpg', 50000, 'asking'])
  const [conn] = session.peer.connections
  assert.equal(conn.peer, B)
  assert.deepEqual(conn.options, { reliable: true, metadata: FILE_CONNECTION_METADATA })
  assert.equal(senders.length, 0, 'nothing is sent before the connection opens')

  conn.opened()
  assert.deepEqual(conn.sent, [fileAnnouncement('550000', B, file)])
  assert.equal(senders[0].file, file)
  // peer-file writes through the wrapper that drops empty chunks.
  senders[0].conn.send({ type: 'file:chunk', chunk: new Uint8Array(0) })
  assert.equal(conn.sent.length, 1)
  senders[0].emit('reject')
  assert.equal(t.state, 'rejected')
  assert.deepEqual(rejected, [B])
  assert.equal(files.owns(t), true)
})

test('sending a batch the engine gave up on: the first file on its open connection, the others on their own, under its entries', () => {
  const { session, files, senders, entries } = setup()
  const open = new FakeConn(B, { open: true })
  const batch = ['a.txt', 'b.txt', 'c.txt'].map((name) => new File([name], name))
  const given = batch.map((f, index) => newTransfer({ batch: 'engine-batch', index, direction: 'send', peer: B, name: f.name, size: f.size, mime: '' }))
  files.sendBatch(open, batch, given)
  assert.deepEqual(entries, [], 'no entries of its own')
  assert.deepEqual(open.sent.map((m) => m.obj.file.name), ['a.txt'])
  const [second, third] = session.peer.connections
  assert.deepEqual([second.peer, second.options], [B, { reliable: true, metadata: FILE_CONNECTION_METADATA }])
  for (const conn of [second, third]) conn.opened()
  assert.deepEqual(senders.map((s) => s.file.name), ['a.txt', 'b.txt', 'c.txt'])
  senders[1].emit('reject')
  assert.deepEqual(given.map((t) => t.state), ['asking', 'rejected', 'asking'])
  assert.ok(given.every((t) => files.owns(t)))
})

test("entries of one page and of the next (a reload) never share an id: the chat keeps each file's line by it", () => {
  const first = setup()
  const next = setup()
  const ids = [first, first, next].map(({ files }) => files.sendFile(new File(['a'], 'a.txt'), B).id)
  const received = new FakeConn(B, { open: true })
  next.files.accept(received)
  next.receivers[0].emit('incoming', { id: 'x', name: 'x', size: 1, data: [] })
  ids.push(next.questions[0].transfers[0].id)
  assert.equal(new Set(ids).size, 4, ids.join(' '))
})

test('sending: progress is what left the page, and the file is complete once nothing waits', () => {
  const { session, files, senders, timers } = setup()
  const t = files.sendFile(new File([new Uint8Array(40960)], 'a.bin'), B)
  const conn = session.peer.connections[0]
  conn.opened()
  senders[0].emit('accept')
  assert.equal(t.state, 'active')
  // peer-file read it all; three chunks still queue and 4 KiB sit in the channel.
  senders[0].emit('progress', 40960)
  conn.bufferSize = 3
  conn.dataChannel = { bufferedAmount: 4096 }
  timers.tick()
  assert.equal(t.bytesDone, 40960 - 3 * 8192 - 4096)
  senders[0].emit('complete')
  assert.equal(t.state, 'active', 'not complete while bytes wait')
  conn.bufferSize = 0
  conn.dataChannel.bufferedAmount = 0
  timers.tick()
  assert.equal(t.state, 'complete')
  assert.equal(t.bytesDone, 40960)
  assert.equal(timers.intervals.size, 0)
})

test('sending: no connection, a lost one, and a cancel end the entry', () => {
  const { session, files, senders } = setup()
  session.peer.canConnect = false
  assert.equal(files.sendFile(new File(['a'], 'a.txt'), B).error, 'connection')
  session.peer.canConnect = true

  const lost = files.sendFile(new File(['a'], 'b.txt'), B)
  session.peer.connections[0].emit('close')
  assert.deepEqual([lost.state, lost.error], ['failed', 'peer-gone'])

  const early = files.sendFile(new File(['a'], 'c.txt'), B)
  files.cancel(early)
  assert.equal(early.state, 'cancelled')
  assert.equal(session.peer.connections[1].closed, true, 'cancelled before it opened: the connection closes')

  const running = files.sendFile(new File(['a'], 'd.txt'), B)
  const conn = session.peer.connections[2]
  conn._buffer = ['queued', 'chunks']
  conn._bufferSize = 2
  conn.opened()
  senders[0].emit('accept')
  files.cancel(running)
  assert.equal(running.state, 'cancelled')
  assert.equal(senders[0].cancelled, 1, 'peer-file tells the receiver')
  assert.deepEqual([conn._buffer, conn._bufferSize], [[], 0], 'the rest of the file does not go out first')
})

test('receiving: asked once with the announced name; the answer goes to peer-file', () => {
  for (const yes of [true, false]) {
    const { session, files, questions, receivers } = setup()
    const conn = new FakeConn(B, { metadata: FILE_CONNECTION_METADATA })
    files.accept(conn)
    conn.receive(fileAnnouncement('123456', 'me', { name: 'announced😀.bin', size: 3 }))
    conn.opened()
    const record = { id: 'x', name: 'peer-file name', type: 'application/octet-stream', size: 3, data: [] }
    receivers[0].emit('incoming', record)
    assert.equal(questions.length, 1)
    const [t] = questions[0].transfers
    assert.deepEqual([questions[0].peer, t.name, t.size, t.state, t.direction], [B, 'announced😀.bin', 3, 'asking', 'receive'])
    if (yes) questions[0].accept()
    else questions[0].reject()
    questions[0].accept() // a second answer changes nothing
    assert.deepEqual(receivers[0].answers, [[yes ? 'accept' : 'reject', record]])
    assert.equal(t.state, yes ? 'active' : 'rejected')
    assert.equal(session.peer.connections.length, 0)
  }
})

test('receiving: an announcement that came before the flow took the connection names its file; a later one the next', () => {
  const { files, questions, receivers } = setup()
  const conn = new FakeConn(B, { open: true })
  files.accept(conn, [fileAnnouncement('111111', 'me', { name: 'first.txt', size: 1 })])
  receivers[0].emit('incoming', { id: 'x', name: 'x', size: 1, data: [] })
  conn.receive(fileAnnouncement('222222', 'me', { name: 'second.txt', size: 1 }))
  receivers[0].emit('incoming', { id: 'y', name: 'y', size: 1, data: [] })
  assert.deepEqual(
    questions.map((q) => q.transfers[0].name),
    ['first.txt', 'second.txt'],
  )
})

test('receiving: progress, then the whole file saved under the announced name', async () => {
  const { files, questions, receivers, saved } = setup()
  const conn = new FakeConn(B)
  files.accept(conn)
  conn.opened()
  // The announcement may come after the connection opened.
  conn.receive(fileAnnouncement('123456', 'me', { name: 'notes.txt', size: 6 }))
  const record = { id: 'x', name: 'other', type: 'text/plain', size: 6, data: [] }
  receivers[0].emit('incoming', record)
  questions[0].accept()
  record.data.push(new Uint8Array([104, 101, 108]), new Uint8Array([108, 111, 10]))
  receivers[0].emit('progress', record, 3)
  const [t] = questions[0].transfers
  assert.equal(t.bytesDone, 3)
  receivers[0].emit('complete', record)
  assert.equal(t.state, 'complete')
  assert.equal(saved.length, 1)
  assert.equal(saved[0].name, 'notes.txt')
  assert.equal(saved[0].blob.type, 'text/plain')
  assert.equal(await saved[0].blob.text(), 'hello\n')
})

test('receiving: the sender cancels, the user cancels, the sender leaves', () => {
  const { files, questions, receivers } = setup()
  const conn = new FakeConn(B)
  files.accept(conn)
  const records = ['a', 'b', 'c', 'd'].map((id) => ({ id, name: `${id}.bin`, size: 9, data: [] }))
  for (const r of records) receivers[0].emit('incoming', r)
  const [a, b, c, d] = questions.map((q) => q.transfers[0])
  assert.equal(a.name, 'a.bin', "without an announcement, peer-file's own name")
  receivers[0].emit('cancel', records[0])
  assert.equal(a.state, 'cancelled')
  files.cancel(b) // still asked about: declined
  questions[2].accept()
  files.cancel(c)
  assert.deepEqual(receivers[0].answers.map(([what, r]) => [what, r.id]), [['reject', 'b'], ['accept', 'c'], ['cancel', 'c']])
  assert.deepEqual([b.state, c.state], ['cancelled', 'cancelled'])
  conn.emit('close')
  assert.deepEqual([d.state, d.error], ['failed', 'peer-gone'])
  assert.equal(a.state, 'cancelled', 'an ended entry stays as it ended')
})
