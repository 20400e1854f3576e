import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { addBlockDigestsOf, createBlockDigester, createFileHasher } from '../../src/lib/transfer/digest.js'

const B = 1000
const sha = (bytes) => createHash('sha256').update(bytes).digest()

// The digest of a file's first `blocks` blocks, computed here from scratch.
function expected(bytes, blocks) {
  const digests = []
  for (let i = 0; i < blocks; i++) digests.push(sha(bytes.subarray(i * B, (i + 1) * B)))
  return sha(Buffer.concat(digests)).toString('hex')
}

test('file digest: block digests taken again from a file or from stored parts, whatever the parts', async () => {
  const bytes = randomBytes(40 * B + 7) // 41 blocks, the last one of 7 bytes
  const cases = [
    ['no block', [bytes], 0],
    ['one block', [bytes], 1],
    ['more blocks than one read takes', [bytes], 33],
    ['every block, the short last one too', [bytes], 41],
    // A receiver's kept parts: pieces of several blocks each.
    ['parts of three blocks', [0, 1, 2, 3, 4, 5, 6].map((p) => bytes.subarray(p * 3 * B, (p + 1) * 3 * B)), 21],
    ['parts that cut through blocks', [bytes.subarray(0, 1500), bytes.subarray(1500, 17_250), bytes.subarray(17_250)], 41],
  ]
  for (const [name, options] of [
    ['WebCrypto', {}],
    ['hash-wasm', { subtle: null }],
  ]) {
    const digestBlock = await createBlockDigester(options)
    for (const [what, parts, blocks] of cases) {
      const hasher = await createFileHasher()
      await addBlockDigestsOf(hasher, new Blob(parts), { blockSize: B, blocks, digestBlock })
      assert.equal(hasher.hex(), expected(bytes, blocks), `${name}: ${what}`)
    }
  }
})

test('file digest: fed anything but a 32-byte block digest, it throws', async () => {
  const hasher = await createFileHasher()
  for (const wrong of [new Uint8Array(0), new Uint8Array(31), new Uint8Array(33), new Uint8Array(B)]) {
    assert.throws(() => hasher.addBlockDigest(wrong), RangeError)
  }
  hasher.addBlockDigest(sha(Buffer.from('a')))
  assert.equal(hasher.hex(), sha(sha(Buffer.from('a'))).toString('hex'))
})
