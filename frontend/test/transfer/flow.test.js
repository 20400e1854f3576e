import { test } from 'node:test'
import assert from 'node:assert/strict'
import { ChannelPump, SendWindow } from '../../src/lib/transfer/flow.js'

// A channel whose buffer drains only when the test says so.
class ManualChannel extends EventTarget {
  constructor() {
    super()
    this.readyState = 'open'
    this.bufferedAmount = 0
    this.bufferedAmountLowThreshold = 0
    this.sent = []
  }
  send(frame) {
    if (this.failNext) throw new Error('OperationError')
    this.sent.push(frame)
    this.bufferedAmount += frame.byteLength
  }
  drain(bytes) {
    const before = this.bufferedAmount
    this.bufferedAmount = Math.max(0, before - bytes)
    if (before > this.bufferedAmountLowThreshold && this.bufferedAmount <= this.bufferedAmountLowThreshold) {
      this.dispatchEvent(new Event('bufferedamountlow'))
    }
  }
}

// Frames of 10 bytes, `count` of them, handed out one by one.
function frames(count) {
  let left = count
  return { nextFrame: () => (left-- > 0 ? new ArrayBuffer(10) : null), left: () => Math.max(left, 0) }
}

test('pump: fills the channel to the high watermark, then waits for the low one', () => {
  const channel = new ManualChannel()
  const source = frames(100)
  const pump = new ChannelPump(channel, source, { low: 20, high: 50 })
  pump.start()
  assert.equal(channel.bufferedAmountLowThreshold, 20)
  assert.equal(channel.bufferedAmount, 50) // five frames, the fifth reaching the mark
  channel.drain(20) // 30: above the low mark, no event, no sending
  assert.equal(channel.sent.length, 5)
  channel.drain(10) // 20: the event fires and the pump tops up
  assert.equal(channel.bufferedAmount, 50)
  assert.equal(channel.sent.length, 8)
  // The buffer never holds more than the high mark plus one frame.
  while (source.left() > 0) {
    assert.ok(channel.bufferedAmount < 50 + 10)
    channel.drain(30)
  }
  assert.equal(pump.sentBytes, 1000)
})

test('pump: sends what becomes ready later, and nothing once stopped or closed', () => {
  const channel = new ManualChannel()
  let ready = []
  const pump = new ChannelPump(channel, { nextFrame: () => ready.shift() || null }, { low: 10, high: 100 })
  pump.start()
  assert.equal(channel.sent.length, 0)
  ready = [new ArrayBuffer(10), new ArrayBuffer(10)]
  pump.pump()
  assert.equal(channel.sent.length, 2)
  pump.stop()
  ready = [new ArrayBuffer(10)]
  channel.drain(100)
  pump.pump()
  assert.equal(channel.sent.length, 2)
  const closed = new ManualChannel()
  closed.readyState = 'closed'
  const other = new ChannelPump(closed, frames(3), { low: 10, high: 100 })
  other.start()
  assert.equal(closed.sent.length, 0)
})

test('pump: a failing send stops it and is reported', () => {
  const channel = new ManualChannel()
  channel.failNext = true
  const errors = []
  const pump = new ChannelPump(channel, frames(3), { low: 10, high: 100, onError: (e) => errors.push(e) })
  pump.start()
  assert.equal(errors.length, 1)
  assert.equal(pump.running, false)
  assert.throws(() => new ChannelPump(channel, frames(1), { low: 10, high: 10 }), RangeError)
})

test('send window: credit moves with acknowledgements, back only on a restart', () => {
  const w = new SendWindow(4)
  assert.ok(w.allows(3))
  assert.ok(!w.allows(4))
  w.acknowledge(2)
  assert.ok(w.allows(5))
  assert.ok(!w.allows(6))
  w.acknowledge(1) // stale
  assert.ok(w.allows(5))
  w.restart(1)
  assert.ok(!w.allows(5))
  assert.throws(() => new SendWindow(0), RangeError)
})
