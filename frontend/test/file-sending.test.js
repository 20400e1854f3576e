// Sending files: what a send needs, the guard against a second click, the
// record of the engine's batches for a reload and a file picked again, a
// batch the engine cannot start, and a page that withholds the engine.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import EventEmitter from 'events'
import { FileSending } from '../src/lib/file-sending.js'
import { LegacyTransfers } from '../src/lib/legacy-transfers.js'
import { TransferList } from '../src/lib/transfer-list.js'
import { UnfinishedSends } from '../src/lib/unfinished-sends.js'
import { TransferEngine } from '../src/lib/transfer/index.js'
import { HELLO_TIMEOUT_MS } from '../src/lib/transfer/negotiation.js'
import { fakeSession, fakeStorage, fakeTimers } from './support/fakes.js'

const B = 'Mac-Safari-0002'
const C = 'Win-Edge-0003'

async function until(predicate) {
  const deadline = Date.now() + 10_000
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('timed out')
    await new Promise((resolve) => setTimeout(resolve, 5))
  }
}

function setup({ withholdEngine = false, storage = fakeStorage() } = {}) {
  const session = fakeSession()
  const timers = fakeTimers()
  const senders = []
  const state = {}
  const legacy = new LegacyTransfers({
    connect: session.connect,
    PeerSend: (conn, file) => {
      const sender = Object.assign(new EventEmitter(), { file })
      senders.push(sender)
      return sender
    },
    PeerReceive: () => assert.fail('nothing is received'),
    saveAs: () => {},
    ask: () => {},
    timers,
  })
  const engine = new TransferEngine({ connect: session.connect, legacy, timers })
  const list = new TransferList({ state })
  list.follow(engine)
  list.follow(legacy)
  const sending = new FileSending({ state, engine, legacy, list, storage, withholdEngine })
  const hints = []
  sending.on('hint', (code) => hints.push(code))
  return { session, state, engine, legacy, sending, senders, hints, storage, timers, conns: session.peer.connections }
}

test('a send needs a device and files', async () => {
  const { sending, hints, conns } = setup()
  const sent = [await sending.send('', [new File(['a'], 'a')]), await sending.send(B, []), await sending.send(B, null)]
  assert.deepEqual(sent, [false, false, false], 'the picker keeps what it has')
  assert.deepEqual(hints, ['connectFirst', 'chooseFileFirst', 'chooseFileFirst'])
  assert.equal(conns.length, 0)
})

test('rapid clicks send a file once; another device or a later click may have it again', async () => {
  const { sending, engine, state, hints, conns } = setup()
  const file = new File(['abc'], 'a.txt')
  const sent = await Promise.all([sending.send(B, [file]), sending.send(B, [file]), sending.send(B, [file])])
  assert.deepEqual(sent, [true, false, false], 'the first click sends: the picker lets the file go')
  assert.deepEqual(hints, ['alreadySending', 'alreadySending'])
  assert.equal(conns.length, 1)
  assert.equal(state.list.length, 1)

  // A batch of the same file and a new one: only the new one goes.
  const other = new File(['de'], 'b.txt')
  await sending.send(B, [file, other])
  assert.deepEqual(
    state.list.map((t) => t.name),
    ['a.txt', 'b.txt'],
  )
  await sending.send(C, [file])
  assert.equal(state.list.length, 3)

  engine.cancel(state.list[0])
  assert.equal(state.list[0].state, 'cancelled')
  await sending.send(B, [file])
  assert.equal(state.list.length, 4, 'once the first send ended, the file can go again')
})

test("the engine's batches are recorded for a reload until their files end; a file picked again goes to its device", async () => {
  const storage = fakeStorage()
  const { sending, engine, state } = setup({ storage })
  await sending.send(B, [new File(['a'], 'a.txt'), new File(['b'], 'b.txt')])
  const [a, b] = state.list
  const kept = () => new UnfinishedSends({ storage }).list().map((u) => `${u.peer} ${u.name}`)
  assert.deepEqual(kept(), [`${B} a.txt`, `${B} b.txt`])
  engine.cancel(a)
  assert.deepEqual(kept(), [`${B} b.txt`])

  // The next page lists what is left, and sends a file picked again anew.
  const next = setup({ storage })
  assert.deepEqual(
    next.state.unfinished.map((u) => [u.batch, u.peer, u.name]),
    [[b.batch, B, 'b.txt']],
  )
  assert.equal(await next.sending.resend(next.state.unfinished[0], [new File(['b'], 'b.txt')]), true)
  assert.deepEqual(next.state.unfinished, [])
  assert.deepEqual(
    next.state.list.map((t) => [t.peer, t.name]),
    [[B, 'b.txt']],
  )
  assert.notEqual(next.state.list[0].batch, b.batch, 'a batch of its own')
  assert.deepEqual(kept(), [`${B} b.txt`])
})

test('a batch the engine gave over to the legacy flow drops its record once its files end', async () => {
  const storage = fakeStorage()
  const { sending, state, conns, senders, timers } = setup({ storage })
  await sending.send(B, [new File(['a'], 'a.txt')])
  const kept = () => new UnfinishedSends({ storage }).list().map((u) => u.name)
  assert.deepEqual(kept(), ['a.txt'])
  // The other page says no hello: the file goes the legacy way, and is declined.
  conns[0].opened()
  timers.advance(HELLO_TIMEOUT_MS)
  await until(() => senders.length === 1)
  senders[0].emit('reject')
  assert.equal(state.list[0].state, 'rejected')
  assert.deepEqual(kept(), [], 'nothing for the next page to offer again')
})

test('a batch the engine cannot start: the page says so, and the files may be sent again', async () => {
  const { sending, engine, hints } = setup()
  const file = new File(['a'], 'a.txt')
  const start = engine.sendFiles
  engine.sendFiles = async () => {
    throw new RangeError('no batch')
  }
  const quiet = console.error
  console.error = () => {}
  try {
    assert.equal(await sending.send(B, [file]), false)
  } finally {
    console.error = quiet
  }
  assert.deepEqual(hints, ['sendFailed'])
  engine.sendFiles = start
  assert.equal(await sending.send(B, [file]), true)
})

test('a page that withholds the engine sends each file the legacy way, on a connection of its own', async () => {
  const { sending, state, conns, senders, storage } = setup({ withholdEngine: true })
  const file = new File(['a'], 'a.txt')
  assert.equal(await sending.send(B, [file, new File(['b'], 'b.txt')]), true)
  assert.deepEqual(
    conns.map((c) => c.metadata),
    [{ vantri: 'file' }, { vantri: 'file' }],
  )
  for (const conn of conns) conn.opened()
  assert.deepEqual(
    senders.map((s) => s.file.name),
    ['a.txt', 'b.txt'],
  )
  assert.equal(await sending.send(B, [file]), false, 'the guard holds the legacy way too')
  senders[0].emit('reject')
  assert.equal(state.list[0].state, 'rejected')
  assert.equal(await sending.send(B, [file]), true)
  assert.deepEqual(storage.writes, [], 'nothing to continue after a reload')
})
