import { test } from 'node:test'
import assert from 'node:assert/strict'
import { decodeFrame, encodeFrame, encodeSkip, FRAME_HEADER_BYTES } from '../../src/lib/transfer/frame.js'

const digest = Uint8Array.from({ length: 32 }, (_, i) => i + 1)

test('frame: a block frame reads back as written, the largest indices too', () => {
  for (const [file, block, size] of [
    [0, 0, 0],
    [3, 7, 1],
    [0xffffffff, 0xffffffff, 1000],
  ]) {
    const payload = Uint8Array.from({ length: size }, (_, i) => (i * 31) & 0xff)
    const frame = decodeFrame(encodeFrame(file, block, digest, payload))
    assert.equal(frame.ok, true)
    assert.equal(frame.kind, 'block')
    assert.equal(frame.file, file)
    assert.equal(frame.block, block)
    assert.deepEqual([...frame.digest], [...digest])
    assert.deepEqual([...frame.payload], [...payload])
  }
})

test('frame: a skip frame names its file only', () => {
  assert.deepEqual(decodeFrame(encodeSkip(9)), { ok: true, kind: 'skip', file: 9 })
})

test('frame: a frame inside a larger buffer (a lane part) reads as the frame alone', () => {
  const payload = Uint8Array.from({ length: 300 }, (_, i) => i & 0xff)
  const frames = [encodeFrame(4, 5, digest, payload), encodeSkip(6)]
  const part = new Uint8Array(7 + frames[0].byteLength + frames[1].byteLength + 3).fill(0xee)
  part.set(new Uint8Array(frames[0]), 7)
  part.set(new Uint8Array(frames[1]), 7 + frames[0].byteLength)
  const block = decodeFrame(part.subarray(7, 7 + frames[0].byteLength))
  assert.equal(block.ok, true)
  assert.deepEqual([block.file, block.block, [...block.digest], [...block.payload]], [4, 5, [...digest], [...payload]])
  const skip = part.subarray(7 + frames[0].byteLength, 7 + frames[0].byteLength + frames[1].byteLength)
  assert.deepEqual(decodeFrame(skip), { ok: true, kind: 'skip', file: 6 })
  // What follows a skip in the part is not a payload of it.
  assert.equal(decodeFrame(part.subarray(7 + frames[0].byteLength)).ok, false)
})

test('frame: anything else is refused, never thrown', () => {
  const good = () => new Uint8Array(encodeFrame(1, 2, digest, new Uint8Array(4)))
  const damaged = (at, value) => {
    const bytes = good()
    bytes[at] = value
    return bytes.buffer
  }
  const skipWith = (at, value) => {
    const bytes = new Uint8Array(encodeSkip(1))
    bytes[at] = value
    return bytes.buffer
  }
  const skipWithPayload = new Uint8Array(FRAME_HEADER_BYTES + 1)
  skipWithPayload.set(new Uint8Array(encodeSkip(1)))
  const cases = {
    text: 'hello',
    'another kind of typed array': new Uint16Array(good().buffer),
    'a data view': new DataView(good().buffer),
    empty: new ArrayBuffer(0),
    'short header': new ArrayBuffer(FRAME_HEADER_BYTES - 1),
    'unknown kind': damaged(0, 3),
    'unknown format': damaged(1, 2),
    'reserved bytes set': damaged(2, 1),
    'reserved word set': damaged(13, 1),
    'skip with a block index': skipWith(11, 1),
    'skip with a digest': skipWith(20, 1),
    'skip with a payload': skipWithPayload.buffer,
  }
  for (const [what, data] of Object.entries(cases)) {
    assert.equal(decodeFrame(data).ok, false, what)
  }
  assert.throws(() => encodeFrame(0, 0, new Uint8Array(31), new Uint8Array(1)), RangeError)
})
