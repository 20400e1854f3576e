// Blocks read a chunk at a time: each block's bytes are the file's, after
// the room asked for, whatever chunk it falls in; the file is read once per
// chunk, a failed read is tried again, and only the latest chunks are kept.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { blockBounds, blockCount } from '../../src/lib/transfer/blocks.js'
import { ChunkedFileReader } from '../../src/lib/transfer/file-chunks.js'

// A Blob that counts the slices read from it, and fails the reads asked for.
// `streams`: its slices can be read as byte streams too (into the reader's
// own buffers), as in browsers.
function countedBlob(bytes, { failReads = new Set(), streams = false } = {}) {
  const blob = new Blob([bytes])
  const reads = []
  return {
    size: blob.size,
    reads,
    slice(start, end) {
      const n = reads.push([start, end])
      const part = blob.slice(start, end)
      const failed = () => Promise.reject(new Error('read failed'))
      const slice = { size: part.size, arrayBuffer: () => (failReads.has(n) ? failed() : part.arrayBuffer()) }
      if (streams) {
        slice.stream = () => {
          if (!failReads.has(n)) return part.stream()
          return new ReadableStream({ type: 'bytes', pull: (c) => c.error(new Error('read failed')) })
        }
      }
      return slice
    },
  }
}

describe('ChunkedFileReader', () => {
  for (const streams of [false, true])
  test(`every block is the file's bytes, after the room, for sizes around the chunk edges${streams ? ', read as streams' : ''}`, async () => {
    for (const [size, blockSize, chunkBytes] of [
      [0, 4, 16],
      [1, 4, 16],
      [16, 4, 16],
      [17, 4, 16],
      [50, 4, 14], // 14 is no multiple of 4: chunks of 12
      [50, 7, 5], // a chunk smaller than a block holds one block
      [1000, 64, 256],
      [300_000, 1000, 150_000], // a stream gives a chunk this size in several reads
    ]) {
      const bytes = randomBytes(size)
      const file = countedBlob(bytes, { streams })
      const reader = new ChunkedFileReader(file, blockSize, { chunkBytes })
      const perChunk = Math.max(1, Math.floor(chunkBytes / blockSize))
      for (let block = 0; block < blockCount(size, blockSize); block++) {
        const { start, end } = blockBounds(size, blockSize, block)
        const got = new Uint8Array(await reader.read(start, end, 3))
        assert.deepEqual(got.subarray(0, 3), new Uint8Array(3), `room of block ${block}`)
        assert.deepEqual(Buffer.from(got.subarray(3)), bytes.subarray(start, end), `${size}/${blockSize}/${chunkBytes} block ${block}`)
      }
      // Read in order: once per chunk.
      assert.equal(file.reads.length, Math.ceil(blockCount(size, blockSize) / perChunk), `${size}/${blockSize}/${chunkBytes}`)
    }
  })

  test('reads at once share one read of their chunk, the next chunk is read ahead, and reads out of order read again only what was let go', async () => {
    const bytes = randomBytes(64)
    const file = countedBlob(bytes)
    const reader = new ChunkedFileReader(file, 4, { chunkBytes: 16 })
    await Promise.all([0, 4, 8, 12].map((at) => reader.read(at, at + 4)))
    assert.deepEqual(file.reads, [[0, 16], [16, 32]])
    // The chunk read ahead is there; the one after it is read ahead in turn.
    assert.deepEqual(Buffer.from(await reader.read(16, 20)), bytes.subarray(16, 20))
    assert.deepEqual(file.reads, [[0, 16], [16, 32], [32, 48]])
    // The last chunk has none after it.
    await reader.read(32, 36)
    await reader.read(48, 52)
    assert.deepEqual(file.reads.slice(3), [[48, 64]])
    // Chunk 0 was let go: read again, with chunk 1 after it.
    assert.deepEqual(Buffer.from(await reader.read(0, 4)), bytes.subarray(0, 4))
    assert.deepEqual(file.reads.slice(4), [[0, 16], [16, 32]])
    reader.clear()
    await reader.read(16, 20)
    assert.deepEqual(file.reads.slice(6), [[16, 32], [32, 48]])
  })

  test('chunks read as streams into buffers that take turns give the file\'s bytes, read out of order and many at once', async () => {
    const bytes = randomBytes(4000)
    const file = countedBlob(bytes, { streams: true })
    const reader = new ChunkedFileReader(file, 10, { chunkBytes: 100 })
    // Out of order and many at once: chunks are let go while reads of them wait.
    const starts = Array.from({ length: 400 }, (_, i) => ((i * 37) % 400) * 10)
    for (let i = 0; i < starts.length; i += 8) {
      const batch = starts.slice(i, i + 8)
      const got = await Promise.all(batch.map((at) => reader.read(at, at + 10)))
      batch.forEach((at, k) => assert.deepEqual(Buffer.from(got[k]), bytes.subarray(at, at + 10), `bytes at ${at}`))
    }
    assert.ok(reader.free.length <= 3, `${reader.free.length} buffers kept`)
  })

  for (const streams of [false, true])
  test(`a failed read fails its blocks and the next read tries again${streams ? ', read as streams' : ''}`, async () => {
    const bytes = randomBytes(32)
    const file = countedBlob(bytes, { failReads: new Set([1]), streams })
    const reader = new ChunkedFileReader(file, 4, { chunkBytes: 16 })
    await assert.rejects(reader.read(0, 4), /read failed/)
    assert.deepEqual(Buffer.from(await reader.read(4, 8)), bytes.subarray(4, 8))
    // The failed read, the read ahead of chunk 1, chunk 0 again.
    assert.deepEqual(file.reads, [[0, 16], [16, 32], [0, 16]])
  })

  test('a range across chunks or beyond the file is refused', async () => {
    const reader = new ChunkedFileReader(countedBlob(randomBytes(20)), 4, { chunkBytes: 16 })
    await assert.rejects(reader.read(14, 18), RangeError)
    await assert.rejects(reader.read(16, 24), RangeError)
  })
})
