// Sealing of the parts a page sends through a server lane, so that the server
// relaying them sees nothing but their sizes.
//
// Each part is one AES-256-GCM message under the lane's own key:
//   nonce            = 4 zero bytes, then the part index as a 64-bit big-endian number
//   associated data  = the UTF-8 of the lane id
//   sealed           = ciphertext followed by the 16-byte tag
// A key belongs to one lane only, so a (key, nonce) pair is never used twice;
// binding the index and the lane id means a part that is replayed, swapped,
// moved to another index or to another lane fails to open.
//
// Secure pages use WebCrypto (native, off the page's thread). Plain http pages
// have no crypto.subtle and use @noble/ciphers, an audited JS implementation
// of the same cipher: both give the same bytes, so the two sides of a lane
// need not agree on anything but the cipher's name.

import { gcm } from '@noble/ciphers/aes.js'

export const LANE_CIPHER = 'AES-256-GCM'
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

export async function createLaneSealer(key, context, { subtle = globalThis.crypto && globalThis.crypto.subtle } = {}) {
  if (!(key instanceof Uint8Array) || key.byteLength !== LANE_KEY_BYTES) {
    throw new TypeError(`a lane key is ${LANE_KEY_BYTES} bytes`)
  }
  if (typeof context !== 'string') throw new TypeError('a lane is sealed under its id, a string')
  const aad = new TextEncoder().encode(context)
  const cipher = subtle ? await webCryptoCipher(subtle, key, aad) : libraryCipher(key, aad)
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

function libraryCipher(key, aad) {
  // Our own copy: the caller may reuse or wipe its array.
  const ownKey = Uint8Array.from(key)
  return {
    encrypt: (nonce, plaintext) => gcm(ownKey, nonce, aad).encrypt(plaintext),
    decrypt: (nonce, sealed) => gcm(ownKey, nonce, aad).decrypt(sealed),
  }
}
