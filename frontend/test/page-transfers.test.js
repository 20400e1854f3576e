// The page's transfers as their parts meet: which flow serves which
// incoming connections, a page that withholds the engine, the questions
// both flows put (and a trusted device's files taken without one), what a
// received file tells, and the one notice per refused batch. The parts
// alone: transfer-list, file-questions, file-sending, reachability.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import EventEmitter from 'events'
import { PageTransfers } from '../src/lib/page-transfers.js'
import { newTransfer } from '../src/lib/transfer/transfer-state.js'
import { FILE_CONNECTION_METADATA } from '../src/lib/legacy-transfers.js'
import { ENGINE_VERSION } from '../src/lib/transfer/negotiation.js'
import { LARGE_IN_MEMORY_BYTES } from '../src/lib/transfer-view.js'
import { FakeConn, fakeSession, fakeTimers } from './support/fakes.js'

const B = 'Mac-Safari-0002'
const C = 'Win-Edge-0003'

function setup({ withholdEngine = false, saveAs = () => {}, autoAccepts } = {}) {
  const session = fakeSession()
  const timers = fakeTimers()
  const receivers = []
  const senders = []
  let now = 0
  const pt = new PageTransfers({
    session,
    PeerSend: () => {
      const sender = new EventEmitter()
      senders.push(sender)
      return sender
    },
    PeerReceive: (conn) => {
      const receiver = Object.assign(new EventEmitter(), { read: [], answers: [] })
      conn.on('data', (data) => receiver.read.push(data))
      for (const answer of ['accept', 'reject', 'cancel']) receiver[answer] = (file) => receiver.answers.push(answer)
      receivers.push(receiver)
      return receiver
    },
    saveAs,
    withholdEngine,
    timers,
    now: () => now,
    autoAccepts,
  })
  const hints = []
  const rejected = []
  pt.on('hint', (code) => hints.push(code))
  pt.on('rejected', (peer) => rejected.push(peer))
  return { session, pt, timers, receivers, senders, hints, rejected }
}

const conns = (session) => session.peer.connections

// A file connection of the legacy flow from `peer`, open.
function fileConnection(session, peer) {
  const conn = new FakeConn(peer, { metadata: FILE_CONNECTION_METADATA })
  session.connections.route(conn)
  conn.opened()
  return conn
}

test('connections: the engine takes its offers, the legacy flow the other file connections, and neither a chat connection', () => {
  const { session, pt, receivers } = setup()
  const engineConn = new FakeConn(B, { metadata: { vantri: 'file', engine: ENGINE_VERSION } })
  const oldFileConn = new FakeConn(B, { metadata: { vantri: 'file' } })
  const chatConn = new FakeConn(B)
  for (const conn of [engineConn, oldFileConn, chatConn]) session.connections.route(conn)
  engineConn.peerConnection = {
    createDataChannel: () => Object.assign(new EventTarget(), { readyState: 'open', close() {} }),
    addEventListener() {},
    removeEventListener() {},
  }
  for (const conn of [engineConn, oldFileConn, chatConn]) {
    conn.opened()
    conn.receive({ type: 'text', data: 'first' })
  }
  assert.equal(receivers.length, 1, 'one receiver, on the file connection')
  assert.deepEqual(receivers[0].read, [{ type: 'text', data: 'first' }])
  assert.deepEqual(engineConn.sent, [{ type: 'VANTRI-ENGINE', version: ENGINE_VERSION, laneCiphers: pt.engine.laneCiphers }], 'the engine says hello')
  assert.equal(pt.state.list.length, 0)
})

test('a page that withholds the engine sends and takes files the legacy way only', async () => {
  const { session, pt, receivers } = setup({ withholdEngine: true })
  await pt.sendFiles(B, [new File(['a'], 'a.txt'), new File(['b'], 'b.txt')])
  assert.deepEqual(
    conns(session).map((c) => c.metadata),
    [{ vantri: 'file' }, { vantri: 'file' }],
  )
  const offered = new FakeConn(C, { metadata: { vantri: 'file', engine: ENGINE_VERSION } })
  session.connections.route(offered)
  offered.opened()
  assert.equal(receivers.length, 1)
  assert.deepEqual(offered.sent, [], 'no hello: the sender falls back')
})

test('a legacy file is asked about once; answered once; a question whose file the sender cancelled is dropped', () => {
  const { session, pt, receivers } = setup()
  fileConnection(session, B)
  const records = [1, 2].map((id) => ({ id, name: `${id}.bin`, size: 5, data: [] }))
  receivers[0].emit('incoming', records[0])
  receivers[0].emit('incoming', records[1])
  assert.deepEqual(
    pt.state.questions.map((q) => [q.peer, q.transfers[0].name]),
    [
      [B, '1.bin'],
      [B, '2.bin'],
    ],
  )
  const [first, second] = pt.state.questions
  pt.answer(first.id, true)
  pt.answer(first.id, false)
  assert.deepEqual(receivers[0].answers, ['accept'])
  // The sender cancels the second while it is asked about.
  receivers[0].emit('cancel', records[1])
  assert.deepEqual(pt.state.questions, [])
  pt.answer(second.id, true)
  assert.deepEqual(receivers[0].answers, ['accept'])
})

test('an engine batch asks once for all its files, with the previews it brought; each question is told', () => {
  const { pt } = setup()
  const calls = []
  const told = []
  pt.on('question', (q) => told.push(q))
  const transfers = ['a', 'b'].map((name, index) => newTransfer({ batch: 'x', index, direction: 'receive', peer: C, name, size: 1, mime: '' }))
  const previews = ['iVBORw0KGgo=', null]
  pt.engine.emit('offer', { peer: C, transfers, previews, accept: () => calls.push('accept'), reject: () => calls.push('reject') })
  assert.equal(pt.state.questions.length, 1)
  assert.equal(pt.state.questions[0].transfers, transfers)
  assert.deepEqual(pt.state.questions[0].previews, previews)
  assert.deepEqual(told, pt.state.questions)
  pt.answer(pt.state.questions[0].id, false)
  assert.deepEqual(calls, ['reject'])
})

test('auto-accept: files offered on a connection the page trusts with it are taken without a question, either flow', () => {
  const trusted = new FakeConn(B, { metadata: FILE_CONNECTION_METADATA })
  const { session, pt, receivers } = setup({ autoAccepts: (conn) => conn === trusted })
  // The engine's batch, on its link's connection.
  const calls = []
  const transfers = (batch) => [newTransfer({ batch, index: 0, direction: 'receive', peer: B, name: 'a', size: 1, mime: '' })]
  const offer = (conn, batch) => ({ peer: B, transfers: transfers(batch), link: { conn }, accept: () => calls.push(`accept ${batch}`), reject: () => {} })
  pt.engine.emit('offer', offer(trusted, 'x'))
  pt.engine.emit('offer', offer(new FakeConn(B), 'y'))
  pt.engine.emit('offer', offer(null, 'z'))
  assert.deepEqual(calls, ['accept x'])
  assert.deepEqual(
    pt.state.questions.map((q) => q.transfers[0].batch),
    ['y', 'z'],
  )
  assert.ok(pt.state.questions.every((q) => !('conn' in q)), 'no connection in the reactive state')

  // The legacy flow's file, on its own connection.
  session.connections.route(trusted)
  trusted.opened()
  fileConnection(session, B)
  const record = (id) => ({ id, name: `${id}.bin`, size: 5, data: [] })
  receivers[0].emit('incoming', record(1))
  receivers[1].emit('incoming', record(2))
  assert.deepEqual(receivers[0].answers, ['accept'])
  assert.deepEqual(receivers[1].answers, [])
  assert.deepEqual(
    pt.state.questions.map((q) => q.transfers[0].name),
    ['a', 'a', '2.bin'],
  )
  // Taken at once, the file is listed as every other and can be cancelled.
  const taken = pt.state.list.find((t) => t.name === '1.bin')
  assert.equal(taken.state, 'active')
  pt.cancel(taken)
  assert.equal(taken.state, 'cancelled')
})

test('a question says when a large file would be held in memory: as the engine would keep it, or by the older flow', () => {
  const { session, pt, receivers } = setup()
  const big = LARGE_IN_MEMORY_BYTES
  const places = { [big]: 'stored', [big + 1]: 'download' }
  pt.engine.placeFor = (size) => places[size]
  const offer = (sizes) => {
    const transfers = sizes.map((size, index) => newTransfer({ batch: `b${size}`, index, direction: 'receive', peer: C, name: 'f', size, mime: '' }))
    pt.engine.emit('offer', { peer: C, transfers, previews: [], accept() {}, reject() {} })
    return pt.state.questions.at(-1).memory
  }
  assert.equal(offer([big]), 'privateWindow')
  assert.equal(offer([big + 1]), null)
  fileConnection(session, B)
  receivers[0].emit('incoming', { id: 1, name: 'old.bin', size: big, data: [] })
  receivers[0].emit('incoming', { id: 2, name: 'small.bin', size: 10, data: [] })
  assert.deepEqual(
    pt.state.questions.slice(-2).map((q) => q.memory),
    ['olderDevice', null],
  )
})

test('a file received is handed to the download and told with its entry', () => {
  const saved = []
  const { session, pt, receivers } = setup({ saveAs: (blob, name) => saved.push(name) })
  const received = []
  pt.on('received', (t, blob) => received.push([t.name, blob.size]))
  fileConnection(session, B)
  const record = { id: 1, name: 'a.png', size: 3, type: 'image/png', data: [new Uint8Array(3)] }
  receivers[0].emit('incoming', record)
  pt.answer(pt.state.questions[0].id, true)
  receivers[0].emit('complete', record)
  assert.deepEqual(saved, ['a.png'])
  assert.deepEqual(received, [['a.png', 3]])
  assert.deepEqual(
    pt.state.list.map((t) => [t.name, t.state]),
    [['a.png', 'complete']],
  )
})

test('a refused engine batch gives one notice, to its own device', () => {
  const { pt, rejected } = setup()
  const batch = (id, peer) => [0, 1].map((index) => newTransfer({ batch: id, index, direction: 'send', peer, name: 'n', size: 1, mime: '' }))
  for (const t of [...batch('x', B), ...batch('y', C)]) {
    pt.engine.emit('transfer', t)
    t.state = 'rejected'
    pt.engine.emit('update', t)
  }
  const incoming = newTransfer({ batch: 'z', index: 0, direction: 'receive', peer: B, name: 'n', size: 1, mime: '' })
  incoming.state = 'rejected'
  pt.engine.emit('update', incoming)
  assert.deepEqual(rejected, [B, C])
})
