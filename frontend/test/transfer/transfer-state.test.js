import { test } from 'node:test'
import assert from 'node:assert/strict'
import { RateMeter } from '../../src/lib/transfer/rate.js'
import { applyProgress, applyState, isFinal, newTransfer } from '../../src/lib/transfer/transfer-state.js'

// An entry halfway through a 1000-byte file, moving at 100 B/s with 5 s left.
function moving() {
  const t = newTransfer({ batch: 'b', index: 0, direction: 'send', peer: 'P', name: 'a', size: 1000, mime: '' })
  return Object.assign(t, { state: 'active', bytesDone: 500, speed: 100, eta: 5 })
}

test('applyState: what an entry shows of speed, time left and bytes in each state', () => {
  const cases = [
    // state, error → state, bytesDone, speed, eta, error
    ['active', null, { state: 'active', bytesDone: 500, speed: 100, eta: 5, error: null }],
    ['complete', null, { state: 'complete', bytesDone: 1000, speed: 0, eta: 0, error: null }],
    ['interrupted', null, { state: 'interrupted', bytesDone: 500, speed: 0, eta: null, error: null }],
    ['cancelled', null, { state: 'cancelled', bytesDone: 500, speed: 0, eta: null, error: null }],
    ['failed', 'block-digest', { state: 'failed', bytesDone: 500, speed: 0, eta: null, error: 'block-digest' }],
  ]
  for (const [state, error, expected] of cases) {
    const t = moving()
    applyState(t, state, error)
    const { bytesDone, speed, eta } = t
    assert.deepEqual({ state: t.state, bytesDone, speed, eta, error: t.error }, expected, state)
  }
  assert.deepEqual(['complete', 'cancelled', 'failed', 'rejected', 'active'].map((state) => isFinal({ state })), [true, true, true, true, false])
})

test('applyProgress: bytes, and the speed and time left of the meter', () => {
  let now = 0
  const meter = new RateMeter({ now: () => now })
  const t = moving()
  meter.reset(500)
  now = 1000
  applyProgress(t, meter, 700)
  assert.deepEqual([t.bytesDone, t.speed, t.eta], [700, 200, 1.5])
})
