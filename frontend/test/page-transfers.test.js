// The page's transfers: which flow takes a connection or a send, the guard
// against a second click, the questions, the one notice per refusal, and
// what the peer list tells the engine.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import EventEmitter from 'events'
import { PageTransfers } from '../src/lib/page-transfers.js'
import { newTransfer } from '../src/lib/transfer/transfer-state.js'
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
      const receiver = Object.assign(new EventEmitter(), { conn, answers: [] })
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
  return { session, pt, timers, receivers, senders, hints, rejected, setNow: (t) => (pt.reachability.now = () => t) }
}

const conns = (session) => session.peer.connections

test('a send needs a device and files', async () => {
  const { session, pt, hints } = setup()
  const sent = [await pt.sendFiles('', [new File(['a'], 'a')]), await pt.sendFiles(B, []), await pt.sendFiles(B, null)]
  assert.deepEqual(sent, [false, false, false], 'the picker keeps what it has')
  assert.deepEqual(hints, ['connectFirst', 'chooseFileFirst', 'chooseFileFirst'])
  assert.equal(conns(session).length, 0)
})

test('rapid clicks send a file once; another device or a later click may have it again', async () => {
  const { session, pt, hints } = setup()
  const file = new File(['abc'], 'a.txt')
  const sent = await Promise.all([pt.sendFiles(B, [file]), pt.sendFiles(B, [file]), pt.sendFiles(B, [file])])
  assert.deepEqual(sent, [true, false, false], 'the first click sends: the picker lets the file go')
  assert.deepEqual(hints, ['alreadySending', 'alreadySending'])
  assert.equal(conns(session).length, 1)
  assert.equal(pt.state.list.length, 1)

  // A batch of the same file and a new one: only the new one goes.
  const other = new File(['de'], 'b.txt')
  await pt.sendFiles(B, [file, other])
  assert.deepEqual(
    pt.state.list.map((t) => t.name),
    ['a.txt', 'b.txt'],
  )
  await pt.sendFiles(C, [file])
  assert.equal(pt.state.list.length, 3)

  pt.cancel(pt.state.list[0])
  assert.equal(pt.state.list[0].state, 'cancelled')
  await pt.sendFiles(B, [file])
  assert.equal(pt.state.list.length, 4, 'once the first send ended, the file can go again')
})

test('connections: the engine takes its own, the described flow the rest', () => {
  const { session, pt, receivers } = setup()
  const engineConn = new FakeConn(B, { metadata: { vantri: 'file', engine: ENGINE_VERSION } })
  const oldFileConn = new FakeConn(B, { metadata: { vantri: 'file' } })
  const chatConn = new FakeConn(B)
  for (const conn of [engineConn, oldFileConn, chatConn]) session.emit('connection', conn)
  engineConn.peerConnection = {
    createDataChannel: () => Object.assign(new EventTarget(), { readyState: 'open', close() {} }),
    addEventListener() {},
    removeEventListener() {},
  }
  for (const conn of [engineConn, oldFileConn, chatConn]) conn.opened()
  assert.deepEqual(
    receivers.map((r) => r.conn),
    [oldFileConn, chatConn],
  )
  assert.deepEqual(engineConn.sent, [{ type: 'VANTRI-ENGINE', version: ENGINE_VERSION, laneCiphers: pt.engine.laneCiphers }], 'the engine says hello')
  assert.equal(pt.state.list.length, 0)
})

test('a page that withholds the engine sends and takes files the described way only', async () => {
  const { session, pt, receivers } = setup({ withholdEngine: true })
  await pt.sendFiles(B, [new File(['a'], 'a.txt'), new File(['b'], 'b.txt')])
  assert.deepEqual(
    conns(session).map((c) => c.metadata),
    [{ vantri: 'file' }, { vantri: 'file' }],
  )
  const offered = new FakeConn(C, { metadata: { vantri: 'file', engine: ENGINE_VERSION } })
  session.emit('connection', offered)
  offered.opened()
  assert.equal(receivers.length, 1)
  assert.deepEqual(offered.sent, [], 'no hello: the sender falls back')
})

test('questions: one per batch, answered once, dropped when its files end first', () => {
  const { pt, receivers } = setup()
  const conn = new FakeConn(B)
  session_emit(pt, conn)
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

function session_emit(pt, conn) {
  pt.accept(conn)
  conn.opened()
}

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
  const trusted = new FakeConn(B)
  const { pt, receivers } = setup({ autoAccepts: (conn) => conn === trusted })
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

  // The described flow's file, on its own connection.
  session_emit(pt, trusted)
  session_emit(pt, new FakeConn(B))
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
  const { pt, receivers } = setup()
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
  session_emit(pt, new FakeConn(B))
  receivers[0].emit('incoming', { id: 1, name: 'old.bin', size: big, data: [] })
  receivers[0].emit('incoming', { id: 2, name: 'small.bin', size: 10, data: [] })
  assert.deepEqual(
    pt.state.questions.slice(-2).map((q) => q.memory),
    ['olderDevice', null],
  )
})

test('a file received either way is handed to the download and told with its entry; finished entries can be cleared', () => {
  const saved = []
  const { pt, receivers } = setup({ saveAs: (blob, name) => saved.push(name) })
  const received = []
  pt.on('received', (t, blob) => received.push([t.name, blob.size]))
  session_emit(pt, new FakeConn(B))
  const record = { id: 1, name: 'a.png', size: 3, type: 'image/png', data: [new Uint8Array(3)] }
  receivers[0].emit('incoming', record)
  pt.answer(pt.state.questions[0].id, true)
  receivers[0].emit('complete', record)
  assert.deepEqual(saved, ['a.png'])
  assert.deepEqual(received, [['a.png', 3]])

  receivers[0].emit('incoming', { id: 2, name: 'running.bin', size: 9, data: [] })
  pt.clearFinished()
  assert.deepEqual(
    pt.state.list.map((t) => [t.name, t.state]),
    [['running.bin', 'asking']],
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

test('the peer list tells the engine who is reachable and who left; a return to the server retries', () => {
  const { session, pt, setNow } = setup()
  const calls = []
  pt.engine.peerReachable = (peer) => calls.push(['reachable', peer])
  pt.engine.peerLeft = (peer) => calls.push(['left', peer])
  setNow(0)
  pt.peersListed([B, C])
  setNow(5000)
  pt.peersListed([B])
  setNow(10000)
  pt.peersListed([B])
  assert.deepEqual(calls, [
    ['reachable', B],
    ['reachable', C],
    ['reachable', B],
    ['reachable', B],
    ['left', C],
  ])
  calls.length = 0
  const out = newTransfer({ batch: 'x', index: 0, direction: 'send', peer: C, name: 'n', size: 1, mime: '' })
  out.state = 'interrupted'
  pt.engine.emit('transfer', out)
  session.emit('open', 'Linux-Chrome-0001')
  assert.deepEqual(calls, [['reachable', C]])
})
