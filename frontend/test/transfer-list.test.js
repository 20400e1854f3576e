// The one list of every transfer: entries of both flows in arrival order,
// when an entry is told as ended, one a later send took over, clearing, and
// what still runs.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import EventEmitter from 'events'
import { TransferList } from '../src/lib/transfer-list.js'
import { newTransfer } from '../src/lib/transfer/transfer-state.js'

const B = 'Mac-Safari-0002'
const C = 'Win-Edge-0003'

function setup() {
  const state = {}
  const list = new TransferList({ state })
  const engine = new EventEmitter()
  const legacy = new EventEmitter()
  list.follow(engine)
  list.follow(legacy)
  const ended = []
  list.on('ended', (t) => ended.push(`${t.name} ${t.state}`))
  return { state, list, engine, legacy, ended }
}

const entry = (name, { direction = 'send', peer = B, batch = name } = {}) => newTransfer({ batch, index: 0, direction, peer, name, size: 1, mime: '' })

function change(source, t, state) {
  t.state = state
  source.emit('update', t)
}

test('entries of both flows, oldest first; ended is told for each change once the outcome came; the ended ones can be cleared', () => {
  const { state, list, engine, legacy, ended } = setup()
  const [a, b, c] = ['a', 'b', 'c'].map((name) => entry(name))
  engine.emit('transfer', a)
  legacy.emit('transfer', b)
  engine.emit('transfer', c)
  assert.deepEqual(state.list, [a, b, c])
  change(engine, a, 'active')
  change(legacy, b, 'complete')
  change(engine, c, 'failed')
  change(engine, c, 'failed')
  assert.deepEqual(ended, ['b complete', 'c failed', 'c failed'])
  list.clearFinished()
  assert.deepEqual(state.list, [a])
})

test('a file that a later send from the same device took over leaves the list once it ended', () => {
  const { state, engine } = setup()
  const old = entry('same.bin', { direction: 'receive' })
  engine.emit('transfer', old)
  old.superseded = true
  change(engine, old, 'interrupted')
  assert.deepEqual(state.list, [old], 'still running')
  change(engine, old, 'cancelled')
  assert.deepEqual(state.list, [])
})

test('what still runs, and the devices files still go to', () => {
  const { list, engine } = setup()
  const toB = entry('b', { peer: B })
  const toC = entry('c', { peer: C })
  const fromC = entry('from-c', { direction: 'receive', peer: C })
  const doneToC = entry('done', { peer: C })
  for (const t of [toB, toC, fromC, doneToC]) engine.emit('transfer', t)
  change(engine, doneToC, 'complete')
  change(engine, toC, 'interrupted')
  assert.deepEqual(list.running(), [toB, toC, fromC])
  assert.deepEqual(list.running('receive'), [fromC])
  assert.deepEqual([...list.outgoingPeers()], [B, C])
  change(engine, toC, 'cancelled')
  assert.deepEqual([...list.outgoingPeers()], [B])
})
