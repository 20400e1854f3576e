// Sealing of the parts a page sends through a server lane, so that the server
// relaying them sees nothing but their sizes.
//
// Each part is one AEAD message under the lane's own 256-bit key:
//   nonce            = 4 zero bytes, then the part index as a 64-bit big-endian number
//   associated data  = the UTF-8 of the lane id
//   sealed           = ciphertext followed by the 16-byte tag
// A key belongs to one lane only, so a (key, nonce) pair is never used twice;
// binding the index and the lane id means a part that is replayed, swapped,
// moved to another index or to another lane fails to open.
//
// Two ciphers, both available on every page, so the two sides of a lane
// always agree on the one its offer names:
//   AES-256-GCM: WebCrypto where the page has it (secure pages), the
//     @noble/ciphers library otherwise (the same bytes, far slower);
//   ChaCha20-Poly1305: @noble/ciphers (audited, plain JS).
// Measured in Chromium (bench/transfer/crypto-candidates.mjs), WebCrypto's
// AES-256-GCM is the fastest where it exists (about twice the library's
// ChaCha20-Poly1305 on a CPU with AES instructions), and the library's
// ChaCha20-Poly1305 is the fastest without it (about three times its
// AES-256-GCM). So each page says which ciphers it runs fast
// (fastLaneCiphers) and the sender picks the best that both run fast
// (chooseLaneCipher); an offer that names none means ChaCha20-Poly1305.

import { gcm } from '@noble/ciphers/aes.js'
import { chacha20poly1305 } from '@noble/ciphers/chacha.js'

export const CHACHA20_POLY1305 = 'ChaCha20-Poly1305'
export const AES_256_GCM = 'AES-256-GCM'
// What a lane offer that names no cipher uses, and what createLaneSealer can do.
export const LANE_CIPHER = CHACHA20_POLY1305
export const LANE_CIPHERS = Object.freeze([CHACHA20_POLY1305, AES_256_GCM])

// The ciphers this page seals and opens fast, the fastest first.
export function fastLaneCiphers(subtle = globalThis.crypto && globalThis.crypto.subtle) {
  return subtle ? [AES_256_GCM, CHACHA20_POLY1305] : [CHACHA20_POLY1305]
}

// The sender's pick: the first of its own fast ciphers that the receiver
// runs fast too, else the one every page runs in plain JS.
export function chooseLaneCipher(ours, theirs) {
  return ours.find((c) => theirs.includes(c)) || CHACHA20_POLY1305
}
export const LANE_KEY_BYTES = 32
export const LANE_SEAL_OVERHEAD = 16
const NONCE_BYTES = 12

// Thrown by open() for a part that is not what this lane's sender sealed at
// that index; any other error is a fault of the caller or the page.
export class LanePartRejected extends Error {
  constructor(index) {
    super(`lane part ${index} failed to open`)
    this.name = 'LanePartRejected'
    this.index = index
  }
}

export function newLaneKey() {
  return globalThis.crypto.getRandomValues(new Uint8Array(LANE_KEY_BYTES))
}

export function laneNonce(index) {
  if (!Number.isSafeInteger(index) || index < 0) {
    throw new RangeError(`a lane part index is a safe integer ≥ 0, not ${index}`)
  }
  const nonce = new Uint8Array(NONCE_BYTES)
  const view = new DataView(nonce.buffer)
  view.setUint32(4, Math.floor(index / 2 ** 32))
  view.setUint32(8, index >>> 0)
  return nonce
}

// `subtle` matters to AES-256-GCM only: null makes it use the library.
export async function createLaneSealer(
  key,
  context,
  { cipher: name = LANE_CIPHER, subtle = globalThis.crypto && globalThis.crypto.subtle } = {},
) {
  if (!(key instanceof Uint8Array) || key.byteLength !== LANE_KEY_BYTES) {
    throw new TypeError(`a lane key is ${LANE_KEY_BYTES} bytes`)
  }
  if (typeof context !== 'string') throw new TypeError('a lane is sealed under its id, a string')
  if (!LANE_CIPHERS.includes(name)) throw new TypeError(`no lane cipher ${name}`)
  const aad = new TextEncoder().encode(context)
  let cipher
  if (name === CHACHA20_POLY1305) cipher = libraryCipher(chacha20poly1305, key, aad)
  else cipher = subtle ? await webCryptoCipher(subtle, key, aad) : libraryCipher(gcm, key, aad)
  return {
    overhead: LANE_SEAL_OVERHEAD,
    async seal(index, plaintext) {
      return cipher.encrypt(laneNonce(index), plaintext)
    },
    async open(index, sealed) {
      const nonce = laneNonce(index)
      try {
        return await cipher.decrypt(nonce, sealed)
      } catch {
        throw new LanePartRejected(index)
      }
    },
  }
}

async function webCryptoCipher(subtle, key, aad) {
  const cryptoKey = await subtle.importKey('raw', key, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt'])
  const params = (iv) => ({ name: 'AES-GCM', iv, additionalData: aad, tagLength: LANE_SEAL_OVERHEAD * 8 })
  return {
    encrypt: async (nonce, plaintext) => new Uint8Array(await subtle.encrypt(params(nonce), cryptoKey, plaintext)),
    decrypt: async (nonce, sealed) => new Uint8Array(await subtle.decrypt(params(nonce), cryptoKey, sealed)),
  }
}

function libraryCipher(aead, key, aad) {
  // Our own copy: the caller may reuse or wipe its array.
  const ownKey = Uint8Array.from(key)
  return {
    encrypt: (nonce, plaintext) => aead(ownKey, nonce, aad).encrypt(plaintext),
    decrypt: (nonce, sealed) => aead(ownKey, nonce, aad).decrypt(sealed),
  }
}
