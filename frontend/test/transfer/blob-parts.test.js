import { test } from 'node:test'
import assert from 'node:assert/strict'
import { BlobParts } from '../../src/lib/transfer/blob-parts.js'

const piece = (n, fill) => new Uint8Array(n).fill(fill)

test('blob parts: pieces are gathered into a Blob every batch, in order', async () => {
  const made = []
  class CountingBlob extends Blob {
    constructor(parts, options) {
      super(parts, options)
      made.push(parts.length)
    }
  }
  const parts = new BlobParts({ batchBytes: 100, BlobClass: CountingBlob })
  parts.add(piece(60, 1))
  assert.equal(parts.parts.length, 0)
  parts.add(piece(50, 2)) // 110: one Blob of two pieces
  assert.deepEqual(made, [2])
  assert.equal(parts.pending.length, 0)
  parts.add(piece(0, 9)) // empty pieces are not kept
  parts.add(piece(30, 3))
  assert.equal(parts.size, 140)
  const blob = parts.finish('application/x-test')
  assert.equal(blob.type, 'application/x-test')
  const bytes = new Uint8Array(await blob.arrayBuffer())
  assert.equal(bytes.length, 140)
  assert.deepEqual([bytes[0], bytes[59], bytes[60], bytes[109], bytes[110], bytes[139]], [1, 1, 2, 2, 3, 3])
})

test('blob parts: an empty file is an empty Blob', async () => {
  const parts = new BlobParts({ batchBytes: 100 })
  const blob = parts.finish('')
  assert.equal(blob.size, 0)
})
