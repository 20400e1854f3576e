import { test } from 'node:test'
import assert from 'node:assert/strict'
import { RateMeter } from '../../src/lib/transfer/rate.js'

function clock() {
  let t = 0
  return { now: () => t, advance: (ms) => (t += ms) }
}

test('rate: a steady flow reads as its speed, and time left follows', () => {
  const c = clock()
  const meter = new RateMeter({ now: c.now, sampleMs: 500, halfLifeMs: 2000 })
  assert.equal(meter.secondsLeft(100), null) // nothing measured yet
  let bytes = 0
  for (let i = 0; i < 20; i++) {
    c.advance(500)
    bytes += 5_000_000 // 10 MB/s
    meter.update(bytes)
  }
  assert.equal(Math.round(meter.speed), 10_000_000)
  assert.equal(meter.secondsLeft(20_000_000), 2)
  assert.equal(meter.secondsLeft(0), 0)
})

test('rate: samples closer than the interval do not move the figure', () => {
  const c = clock()
  const meter = new RateMeter({ now: c.now, sampleMs: 500 })
  c.advance(500)
  meter.update(1000)
  assert.equal(meter.speed, 2000)
  c.advance(100)
  meter.update(1_000_000)
  assert.equal(meter.speed, 2000)
})

test('rate: a change of speed shows gradually, halfway after one half-life', () => {
  const c = clock()
  const meter = new RateMeter({ now: c.now, sampleMs: 1000, halfLifeMs: 4000 })
  let bytes = 0
  const step = (perSecond, seconds) => {
    for (let i = 0; i < seconds; i++) {
      c.advance(1000)
      bytes += perSecond
      meter.update(bytes)
    }
  }
  step(1000, 1)
  step(3000, 4)
  assert.ok(Math.abs(meter.speed - 2000) < 1, String(meter.speed))
  // A stall brings the speed down and the time left up, never to a negative.
  step(0, 8)
  assert.ok(meter.speed < 2000 / 3)
  assert.ok(meter.secondsLeft(1000) > 1.5)
})

test('rate: a reset starts afresh, so a pause is not read as a slow link', () => {
  const c = clock()
  const meter = new RateMeter({ now: c.now, sampleMs: 500 })
  c.advance(500)
  meter.update(5000)
  c.advance(60_000)
  meter.reset(5000)
  c.advance(500)
  meter.update(10_000)
  assert.equal(meter.speed, 10_000)
})
