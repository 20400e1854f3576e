import { test } from 'node:test'
import assert from 'node:assert/strict'
import { blockBounds, blockCount, blockLength, bytesBefore, fitsBlockIndex } from '../../src/lib/transfer/blocks.js'
import { StreamLayout } from '../../src/lib/transfer/stream-position.js'

const B = 1000

test('blocks: count, last block and byte ranges around the block size', () => {
  // size → [blocks, length of the last block]
  const cases = [
    [0, 0, null],
    [1, 1, 1],
    [B - 1, 1, B - 1],
    [B, 1, B],
    [B + 1, 2, 1],
    [2 * B, 2, B],
    [5 * B + 7, 6, 7],
  ]
  for (const [size, blocks, last] of cases) {
    assert.equal(blockCount(size, B), blocks, `count of ${size}`)
    if (blocks === 0) continue
    assert.equal(blockLength(size, B, blocks - 1), last, `last block of ${size}`)
    // The ranges tile the file exactly.
    let covered = 0
    for (let i = 0; i < blocks; i++) {
      const { start, end } = blockBounds(size, B, i)
      assert.equal(start, covered)
      covered = end
    }
    assert.equal(covered, size)
  }
})

test('blocks: an index outside the file is refused', () => {
  for (const [size, index] of [
    [0, 0],
    [1, 1],
    [B + 1, 2],
    [B, -1],
    [B, 0.5],
    [B, NaN],
  ]) {
    assert.throws(() => blockLength(size, B, index), RangeError, `${index} of ${size}`)
  }
})

test('blocks: bytes held before a block never pass the size', () => {
  assert.equal(bytesBefore(B + 1, B, 0), 0)
  assert.equal(bytesBefore(B + 1, B, 1), B)
  assert.equal(bytesBefore(B + 1, B, 2), B + 1)
  assert.equal(bytesBefore(0, B, 0), 0)
})

test('blocks: 32-bit block indices limit the file size', () => {
  assert.ok(fitsBlockIndex(2 ** 32 * B, B))
  assert.ok(!fitsBlockIndex(2 ** 32 * B + 1, B))
})

test('stream layout: positions skip empty files and move past the last block', () => {
  // files: empty, 2.5 blocks, empty, 1 byte, empty
  const layout = new StreamLayout([0, 2.5 * B, 0, 1, 0], B)
  assert.deepEqual(layout.blocks, [0, 3, 0, 1, 0])
  assert.equal(layout.totalBlocks, 4)
  assert.deepEqual(layout.fileStart(0), { file: 1, block: 0 })
  assert.deepEqual(layout.afterBlock(1, 1), { file: 1, block: 2 })
  assert.deepEqual(layout.afterBlock(1, 2), { file: 3, block: 0 })
  assert.equal(layout.afterBlock(3, 0), null)
  assert.deepEqual(layout.afterSkip(1), { file: 3, block: 0 })
  assert.deepEqual(layout.normalize(1, 3), { file: 3, block: 0 })
  assert.deepEqual(layout.normalize(1, 1), { file: 1, block: 1 })
  assert.equal(layout.sequence({ file: 1, block: 2 }), 2)
  assert.equal(layout.sequence({ file: 3, block: 0 }), 3)
  assert.equal(layout.sequence(null), 4)
  assert.equal(new StreamLayout([0, 0], B).fileStart(0), null)
})
