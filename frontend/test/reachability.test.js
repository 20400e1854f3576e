import { test } from 'node:test'
import assert from 'node:assert/strict'
import EventEmitter from 'events'
import { DeviceReachability, Reachability } from '../src/lib/reachability.js'
import { TransferList } from '../src/lib/transfer-list.js'
import { newTransfer } from '../src/lib/transfer/transfer-state.js'

test('a listed device is reachable; one missing for 10 s has left, said once', () => {
  let now = 0
  const r = new Reachability({ now: () => now })
  // [time, listed, reachable, left]
  const steps = [
    [0, ['A', 'B'], ['A', 'B'], []],
    [1500, ['A'], ['A'], []],
    [9000, ['A'], ['A'], []],
    [10000, ['A'], ['A'], ['B']],
    [11500, ['A'], ['A'], []],
    // Back after leaving: reachable again, and may leave again.
    [13000, ['A', 'B'], ['A', 'B'], []],
    [14500, [], [], []],
    [22999, [], [], []],
    [23000, [], [], ['A', 'B']],
    // Never listed: never said to leave.
    [40000, [], [], []],
  ]
  for (const [at, ids, reachable, left] of steps) {
    now = at
    assert.deepEqual(r.listed(ids), { reachable, left }, `at ${at}`)
  }
})

test('a blip shorter than the limit is no departure', () => {
  let now = 0
  const r = new Reachability({ now: () => now, leftAfterMs: 10_000 })
  r.listed(['A'])
  for (now = 1500; now < 9000; now += 1500) assert.deepEqual(r.listed([]).left, [])
  now = 9000
  r.listed(['A'])
  now = 18000
  assert.deepEqual(r.listed([]).left, [], 'counted from the last time it was listed')
})

test('the engine hears who is listed, missing, left, connected, unreachable, and, once registered again, whom files go to', () => {
  const B = 'Mac-Safari-0002'
  const C = 'Win-Edge-0003'
  const calls = []
  const engine = Object.fromEntries(
    ['peerReachable', 'peerMissing', 'peerLeft', 'peerUnreachable'].map((what) => [what, (peer) => calls.push([what, peer])]),
  )
  const session = new EventEmitter()
  const source = new EventEmitter()
  const list = new TransferList({ state: {} })
  list.follow(source)
  let now = 0
  const reach = new DeviceReachability({ session, engine, list, now: () => now })
  const toC = newTransfer({ batch: 'x', index: 0, direction: 'send', peer: C, name: 'n', size: 1, mime: '' })
  toC.state = 'interrupted'
  source.emit('transfer', toC)

  reach.peersListed([B, C])
  now = 5000
  reach.peersListed([B])
  now = 10000
  reach.peersListed([B])
  assert.deepEqual(calls.splice(0), [
    ['peerReachable', B],
    ['peerReachable', C],
    ['peerReachable', B],
    ['peerMissing', C],
    ['peerReachable', B],
    ['peerMissing', C],
    ['peerLeft', C],
  ])
  reach.peerConnected(B)
  session.emit('unreachable', C)
  session.emit('open', 'Linux-Chrome-0001')
  assert.deepEqual(calls.splice(0), [
    ['peerReachable', B],
    ['peerUnreachable', C],
    ['peerReachable', C],
  ])
  // Nothing runs any more: nobody is missing, and a return retries nothing.
  toC.state = 'cancelled'
  source.emit('update', toC)
  reach.peersListed([])
  session.emit('open', 'Linux-Chrome-0001')
  assert.deepEqual(calls, [])
})
