// SHA-256 of blocks and of whole files. Blocks use WebCrypto where the page
// has it (secure contexts: native, off the page's thread) and hash-wasm
// elsewhere (plain http pages have no crypto.subtle); whole files need an
// incremental hash, which WebCrypto lacks, so they always use hash-wasm.

import { createSHA256 } from 'hash-wasm'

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

// An incremental SHA-256 fed in file order.
export async function createFileHasher() {
  const hasher = await createSHA256()
  hasher.init()
  return {
    update: (bytes) => hasher.update(bytes),
    hex: () => hasher.digest('hex'),
  }
}

export function sameBytes(a, b) {
  if (a.byteLength !== b.byteLength) return false
  for (let i = 0; i < a.byteLength; i++) if (a[i] !== b[i]) return false
  return true
}
