import { test } from 'node:test'
import assert from 'node:assert/strict'
import { RecipientChoice } from '../src/lib/recipients.js'

const [B, C, D] = ['Mac-Safari-0002', 'Win-Edge-0003', 'Android-Chrome-0004']

test('the row chooses only while it is choosing; each device once, in the order chosen', () => {
  const s = new RecipientChoice()
  s.toggle(B)
  assert.deepEqual(s.recipients, [], 'outside the mode a click opens a conversation')
  s.start()
  for (const peer of [C, B, D, D]) s.toggle(peer)
  assert.deepEqual(s.recipients, [C, B])
  assert.equal(s.isSelected(B), true)
  assert.equal(s.isSelected(D), false)
  s.stop()
  assert.deepEqual([s.state.on, s.recipients, s.isSelected(B)], [false, [], false])
  s.start()
  assert.deepEqual(s.recipients, [], 'a new choice starts empty')
})

test('all of the row at once, and none again', () => {
  const s = new RecipientChoice()
  s.start()
  s.toggle(C)
  s.toggleAll([B, C, D])
  assert.deepEqual(s.recipients, [B, C, D])
  s.toggleAll([B, C, D])
  assert.deepEqual(s.recipients, [])
})

test('a device that leaves the row leaves the choice; with one device left the choosing ends', () => {
  const s = new RecipientChoice()
  s.start()
  s.toggleAll([B, C, D])
  s.rowChanged([B, D])
  assert.deepEqual(s.recipients, [B, D])
  s.rowChanged([D])
  assert.equal(s.state.on, false)
  assert.deepEqual(s.recipients, [])
})
