import { test } from 'node:test'
import assert from 'node:assert/strict'
import { Reachability } from '../src/lib/reachability.js'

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
