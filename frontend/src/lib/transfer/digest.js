// SHA-256 of blocks and of whole files. Blocks use WebCrypto where the page
// has it (secure contexts: native, off the page's thread) and hash-wasm
// elsewhere (plain http pages have no crypto.subtle); whole files need an
// incremental hash, which WebCrypto lacks, so they always use hash-wasm (it
// only ever sees block digests).

import { createSHA256 } from 'hash-wasm'
import { DIGEST_BYTES } from './frame.js'

export async function createBlockDigester({ subtle = globalThis.crypto && globalThis.crypto.subtle } = {}) {
  if (subtle) {
    return async (bytes) => new Uint8Array(await subtle.digest('SHA-256', bytes))
  }
  const hasher = await createSHA256()
  return async (bytes) => {
    hasher.init()
    hasher.update(bytes)
    return hasher.digest('binary')
  }
}

// A file's digest is the SHA-256 of its blocks' 32-byte digests, in order
// (of nothing for an empty file): both sides hash every block anyway to
// check it, so no byte is hashed twice.
export async function createFileHasher() {
  const hasher = await createSHA256()
  hasher.init()
  return {
    addBlockDigest(digest) {
      if (digest.byteLength !== DIGEST_BYTES) throw new RangeError(`a block digest is ${DIGEST_BYTES} bytes, not ${digest.byteLength}`)
      hasher.update(digest)
    },
    hex: () => hasher.digest('hex'),
  }
}

// Blocks read from storage at a time when their digests are taken again.
const BLOCKS_PER_READ = 16

// Feeds `fileHasher` the digests of the first `blocks` blocks of `blob` (a
// file, or what is stored of one), read a few blocks at a time.
export async function addBlockDigestsOf(fileHasher, blob, { blockSize, blocks, digestBlock }) {
  for (let first = 0; first < blocks; first += BLOCKS_PER_READ) {
    const count = Math.min(BLOCKS_PER_READ, blocks - first)
    const read = blob.slice(first * blockSize, Math.min(blob.size, (first + count) * blockSize))
    const bytes = new Uint8Array(await read.arrayBuffer())
    for (let i = 0; i < count; i++) {
      fileHasher.addBlockDigest(await digestBlock(bytes.subarray(i * blockSize, (i + 1) * blockSize)))
    }
  }
}

export function sameBytes(a, b) {
  if (a.byteLength !== b.byteLength) return false
  for (let i = 0; i < a.byteLength; i++) if (a[i] !== b[i]) return false
  return true
}
