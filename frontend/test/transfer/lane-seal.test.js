import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createCipheriv } from 'node:crypto'
import {
  AES_256_GCM,
  CHACHA20_POLY1305,
  createLaneSealer,
  LANE_CIPHER,
  LANE_CIPHERS,
  LanePartRejected,
  laneNonce,
  LANE_SEAL_OVERHEAD,
  chooseLaneCipher,
  fastLaneCiphers,
  newLaneKey,
} from '../../src/lib/transfer/lane-seal.js'

const LANE = 'a3'.repeat(32)
const OTHER_LANE = 'b4'.repeat(32)
const key = Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 1)
const bytes = (length, seed = 1) => Uint8Array.from({ length }, (_, i) => (i * 31 + seed) & 0xff)

// Each cipher and way to run it: [name, options, OpenSSL's name of the cipher].
// The page's default, on a secure page and on a plain one; AES-256-GCM with
// WebCrypto and with the JS library.
const paths = [
  ['default, secure page', {}, 'chacha20-poly1305'],
  ['default, plain page', { subtle: null }, 'chacha20-poly1305'],
  ['AES-256-GCM, WebCrypto', { cipher: AES_256_GCM }, 'aes-256-gcm'],
  ['AES-256-GCM, library', { cipher: AES_256_GCM, subtle: null }, 'aes-256-gcm'],
]

// The AEAD computed by Node's own OpenSSL binding, with the nonce and
// associated data written out by hand: what the other side of a lane expects.
function reference(algorithm, index, plaintext) {
  const nonce = Buffer.alloc(12)
  nonce.writeBigUInt64BE(BigInt(index), 4)
  const cipher = createCipheriv(algorithm, key, nonce, { authTagLength: 16 })
  cipher.setAAD(Buffer.from(LANE, 'utf8'))
  return new Uint8Array(Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]))
}

test('lane nonce: four zero bytes, then the index as 64-bit big-endian', () => {
  const hex = (index) => Buffer.from(laneNonce(index)).toString('hex')
  assert.equal(hex(0), '000000000000000000000000')
  assert.equal(hex(0x01020304), '000000000000000001020304')
  assert.equal(hex(2 ** 32 + 5), '000000000000000100000005')
  assert.equal(hex(Number.MAX_SAFE_INTEGER), '00000000001fffffffffffff')
})

test('lane cipher: WebCrypto\'s AES-256-GCM where both pages have it, ChaCha20-Poly1305 otherwise and when a lane names none', () => {
  assert.equal(LANE_CIPHER, CHACHA20_POLY1305)
  assert.deepEqual([...LANE_CIPHERS].sort(), [AES_256_GCM, CHACHA20_POLY1305].sort())
  const secure = fastLaneCiphers(globalThis.crypto.subtle)
  const plain = fastLaneCiphers(null)
  assert.deepEqual(secure, [AES_256_GCM, CHACHA20_POLY1305])
  assert.deepEqual(plain, [CHACHA20_POLY1305])
  for (const [ours, theirs, chosen] of [
    [secure, secure, AES_256_GCM],
    [secure, plain, CHACHA20_POLY1305],
    [plain, secure, CHACHA20_POLY1305],
    [plain, plain, CHACHA20_POLY1305],
    // An older page's hello names none; an unknown name is not taken.
    [secure, [], CHACHA20_POLY1305],
    [secure, ['AES-128-CBC'], CHACHA20_POLY1305],
  ]) {
    assert.equal(chooseLaneCipher(ours, theirs), chosen, `${ours} / ${theirs}`)
  }
})

for (const [name, options, algorithm] of paths) {
  test(`lane seal (${name}): the bytes on the wire are ${algorithm} over the lane's nonce and id`, async () => {
    const sealer = await createLaneSealer(key, LANE, options)
    assert.equal(sealer.overhead, LANE_SEAL_OVERHEAD)
    for (const [index, length] of [
      [0, 0],
      [1, 1],
      [7, 1000],
      [2 ** 32 + 1, 17],
      [Number.MAX_SAFE_INTEGER, 64],
    ]) {
      const plaintext = bytes(length, index)
      const sealed = await sealer.seal(index, plaintext)
      assert.deepEqual(sealed, reference(algorithm, index, plaintext), `part ${index} of ${length} bytes`)
      assert.deepEqual(await sealer.open(index, sealed), plaintext)
    }
  })

  test(`lane seal (${name}): a view into a larger buffer seals only its own bytes`, async () => {
    const sealer = await createLaneSealer(key, LANE, options)
    const whole = bytes(300)
    const view = whole.subarray(100, 200)
    const sealed = await sealer.seal(3, view)
    assert.deepEqual(sealed, reference(algorithm, 3, whole.slice(100, 200)))
    // A sealed part received as a view (e.g. cut out of a larger read) opens too.
    const framed = new Uint8Array(sealed.byteLength + 8)
    framed.set(sealed, 4)
    assert.deepEqual(await sealer.open(3, framed.subarray(4, 4 + sealed.byteLength)), view)
  })

  test(`lane seal (${name}): a part that is not the one sealed at that index on this lane is rejected`, async () => {
    const sealer = await createLaneSealer(key, LANE, options)
    const first = await sealer.seal(0, bytes(64, 1))
    const second = await sealer.seal(1, bytes(64, 2))
    const flipped = (sealed, at) => {
      const copy = Uint8Array.from(sealed)
      copy[at] ^= 0x01
      return copy
    }
    const otherKey = Uint8Array.from(key, (b) => b ^ 0x80)
    const cases = [
      ['swapped with the next part', sealer, 0, second],
      ['moved to a later index', sealer, 1, first],
      ['replayed at a much later index', sealer, 2 ** 32, first],
      ['a flipped ciphertext byte', sealer, 0, flipped(first, 0)],
      ['a flipped tag byte', sealer, 0, flipped(first, first.byteLength - 1)],
      ['cut short by one byte', sealer, 0, first.subarray(0, first.byteLength - 1)],
      ['one byte added', sealer, 0, Uint8Array.from([...first, 0])],
      ['shorter than a tag', sealer, 0, first.subarray(0, LANE_SEAL_OVERHEAD - 1)],
      ['empty', sealer, 0, new Uint8Array(0)],
      ['opened under another lane id', await createLaneSealer(key, OTHER_LANE, options), 0, first],
      ['opened under another key', await createLaneSealer(otherKey, LANE, options), 0, first],
      ['opened with the other cipher', await createLaneSealer(key, LANE, { cipher: algorithm === 'aes-256-gcm' ? CHACHA20_POLY1305 : AES_256_GCM }), 0, first],
    ]
    for (const [what, opener, index, sealed] of cases) {
      await assert.rejects(opener.open(index, sealed), (error) => {
        assert.ok(error instanceof LanePartRejected, `${what}: ${error}`)
        assert.equal(error.index, index)
        return true
      })
    }
    // The rejections left the sealer usable for the genuine parts.
    assert.deepEqual(await sealer.open(1, second), bytes(64, 2))
  })

  test(`lane seal (${name}): indices that are not safe integers ≥ 0 throw in seal and open`, async () => {
    const sealer = await createLaneSealer(key, LANE, options)
    const sealed = await sealer.seal(0, bytes(8))
    for (const index of [-1, 0.5, NaN, Infinity, 2 ** 53, '1', null, undefined, 1n]) {
      await assert.rejects(sealer.seal(index, bytes(8)), RangeError, `seal at ${String(index)}`)
      await assert.rejects(sealer.open(index, sealed), RangeError, `open at ${String(index)}`)
    }
  })

  test(`lane seal (${name}): the sealer keeps the key it was given, whatever the caller does with its array`, async () => {
    const callersKey = Uint8Array.from(key)
    const sealer = await createLaneSealer(callersKey, LANE, options)
    callersKey.fill(0)
    assert.deepEqual(await sealer.seal(5, bytes(40)), reference(algorithm, 5, bytes(40)))
  })
}

test('lane seal: a part sealed on a secure page opens on a plain page and back, with either cipher', async () => {
  for (const cipher of LANE_CIPHERS) {
    const secure = await createLaneSealer(key, LANE, { cipher })
    const plain = await createLaneSealer(key, LANE, { cipher, subtle: null })
    const plaintext = bytes(70000)
    const fromSecure = await secure.seal(9, plaintext)
    const fromPlain = await plain.seal(9, plaintext)
    assert.deepEqual(fromSecure, fromPlain, cipher)
    assert.deepEqual(await plain.open(9, fromSecure), plaintext, cipher)
    assert.deepEqual(await secure.open(9, fromPlain), plaintext, cipher)
  }
})

test('lane seal: keys, lane ids and ciphers of the wrong kind are refused', async () => {
  for (const [laneKey, lane] of [
    [new Uint8Array(16), LANE],
    [new Uint8Array(33), LANE],
    [Array.from(key), LANE],
    [key.buffer, LANE],
    [key, undefined],
    [key, new TextEncoder().encode(LANE)],
  ]) {
    for (const [name, options] of paths) {
      await assert.rejects(createLaneSealer(laneKey, lane, options), TypeError, name)
    }
  }
  for (const cipher of ['aes-256-gcm', 'AES-128-GCM', 'XChaCha20-Poly1305', '', null]) {
    await assert.rejects(createLaneSealer(key, LANE, { cipher }), TypeError, String(cipher))
  }
})

test('lane key: 32 random bytes, fresh each time', () => {
  const a = newLaneKey()
  const b = newLaneKey()
  assert.ok(a instanceof Uint8Array)
  assert.equal(a.byteLength, 32)
  assert.notDeepEqual(a, b)
})
