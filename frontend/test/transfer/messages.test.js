import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  MAX_BLOCK_SIZE,
  MAX_FILES,
  MAX_NAME_LENGTH,
  MAX_OFFER_PREVIEW_BYTES,
  MAX_PREVIEW_BYTES,
  MIN_BLOCK_SIZE,
  checkPosition,
  controlMessage,
  newBatchId,
  parseControl,
} from '../../src/lib/transfer/messages.js'

const batch = 'a'.repeat(32)
const file = (over = {}) => ({ name: 'a.bin', size: 10, mime: 'application/octet-stream', ...over })
const offer = (over = {}) => ({ type: 'offer', batch, blockSize: 65536, files: [file()], ...over })
const parse = (m) => parseControl(JSON.stringify(m))
const lane = { id: 'a'.repeat(64), key: '0123456789abcdef'.repeat(4) }

test('messages: what we send is what the other side reads', () => {
  const cases = [
    ['offer', { blockSize: MIN_BLOCK_SIZE, files: [file({ size: 0, mime: '' }), file({ size: 2 ** 40 })] }],
    ['offer', { blockSize: MIN_BLOCK_SIZE, files: [file()], lane }],
    ['offer', { blockSize: MIN_BLOCK_SIZE, files: [file()], lane: { ...lane, cipher: 'AES-256-GCM' } }],
    ['resume', { lane: { ...lane, cipher: 'ChaCha20-Poly1305' } }],
    ['accept', {}],
    ['accept', { lane: true }],
    ['accept', { from: [0, 3], lane: true }],
    ['reject', {}],
    ['resume', {}],
    ['resume', { lane }],
    ['direct', { lane: lane.id }],
    ['have', { file: 2, block: 0 }],
    ['end', { file: 0, sha256: 'f'.repeat(64) }],
    ['complete', { file: 1 }],
    ['cancel', {}],
    ['cancel', { file: 3 }],
    ['error', { code: 'block-digest' }],
    ['error', { file: 0, code: 'write' }],
  ]
  for (const [type, body] of cases) {
    assert.deepEqual(parseControl(controlMessage(type, batch, body)), { ok: true, message: { type, batch, ...body } }, type)
  }
})

test('messages: every character of a file name survives, and unknown members are dropped', () => {
  const name = 'photo😀 表情 \u{1F468}\u200D\u{1F469}.txt'
  const r = parse(offer({ files: [file({ name, extra: 'x' })], also: 1 }))
  assert.equal(r.ok, true)
  assert.equal(r.message.files[0].name, name)
  assert.deepEqual(Object.keys(r.message.files[0]), ['name', 'size', 'mime'])
  assert.equal('also' in r.message, false)
})

test('messages: malformed or out-of-bounds messages from a peer are refused', () => {
  const cases = {
    'not JSON': '{',
    'an array': '[]',
    null: 'null',
    'a number': '7',
    'unknown type': JSON.stringify({ type: 'hello', batch }),
    'inherited type': JSON.stringify({ type: 'toString', batch }),
    'no batch': JSON.stringify({ type: 'accept' }),
    'short batch': JSON.stringify({ type: 'accept', batch: 'abc' }),
    'batch in capitals': JSON.stringify({ type: 'accept', batch: 'A'.repeat(32) }),
    'block size too small': JSON.stringify(offer({ blockSize: MIN_BLOCK_SIZE - 1 })),
    'block size too large': JSON.stringify(offer({ blockSize: MAX_BLOCK_SIZE + 1 })),
    'block size fractional': JSON.stringify(offer({ blockSize: 65536.5 })),
    'block size as text': JSON.stringify(offer({ blockSize: '65536' })),
    'no files': JSON.stringify(offer({ files: [] })),
    'files not a list': JSON.stringify(offer({ files: { 0: file() } })),
    'too many files': JSON.stringify(offer({ files: Array.from({ length: MAX_FILES + 1 }, () => file()) })),
    'negative size': JSON.stringify(offer({ files: [file({ size: -1 })] })),
    'fractional size': JSON.stringify(offer({ files: [file({ size: 1.5 })] })),
    'size beyond exact integers': JSON.stringify(offer({ files: [file({ size: 2 ** 53 })] })),
    'size as text': JSON.stringify(offer({ files: [file({ size: '10' })] })),
    'more blocks than a frame can number': JSON.stringify(offer({ blockSize: MIN_BLOCK_SIZE, files: [file({ size: 2 ** 32 * MIN_BLOCK_SIZE + 1 })] })),
    'empty name': JSON.stringify(offer({ files: [file({ name: '' })] })),
    'name too long': JSON.stringify(offer({ files: [file({ name: 'x'.repeat(MAX_NAME_LENGTH + 1) })] })),
    'name not text': JSON.stringify(offer({ files: [file({ name: 7 })] })),
    'mime missing': JSON.stringify(offer({ files: [{ name: 'a', size: 1 }] })),
    'lane without a key': JSON.stringify(offer({ lane: { id: lane.id } })),
    'lane key too short': JSON.stringify(offer({ lane: { ...lane, key: 'ab'.repeat(31) } })),
    'lane key in base64': JSON.stringify(offer({ lane: { ...lane, key: Buffer.alloc(32).toString('base64') } })),
    'lane id in capitals': JSON.stringify(offer({ lane: { ...lane, id: 'A'.repeat(64) } })),
    'lane of an unknown cipher': JSON.stringify(offer({ lane: { ...lane, cipher: 'AES-128-CBC' } })),
    'lane cipher in lower case': JSON.stringify(offer({ lane: { ...lane, cipher: 'aes-256-gcm' } })),
    'lane cipher as a list': JSON.stringify(offer({ lane: { ...lane, cipher: ['AES-256-GCM'] } })),
    'lane as text': JSON.stringify(offer({ lane: lane.id })),
    'lane as a list': JSON.stringify({ type: 'resume', batch, lane: [lane.id, lane.key] }),
    'lane null': JSON.stringify({ type: 'resume', batch, lane: null }),
    'accept of a lane with a non-true value': JSON.stringify({ type: 'accept', batch, lane: 'yes' }),
    'direct without the lane': JSON.stringify({ type: 'direct', batch }),
    'direct naming a malformed lane': JSON.stringify({ type: 'direct', batch, lane: 'x' }),
    'accept of a lane with false': JSON.stringify({ type: 'accept', batch, lane: false }),
    'have without block': JSON.stringify({ type: 'have', batch, file: 0 }),
    'have with negative block': JSON.stringify({ type: 'have', batch, file: 0, block: -1 }),
    'end with a short digest': JSON.stringify({ type: 'end', batch, file: 0, sha256: 'f'.repeat(63) }),
    'end with a digest in capitals': JSON.stringify({ type: 'end', batch, file: 0, sha256: 'F'.repeat(64) }),
    'complete without file': JSON.stringify({ type: 'complete', batch }),
    'cancel of a fractional file': JSON.stringify({ type: 'cancel', batch, file: 0.5 }),
    'error with an unknown code': JSON.stringify({ type: 'error', batch, code: 'oops' }),
    'error without code': JSON.stringify({ type: 'error', batch, file: 0 }),
  }
  for (const [what, text] of Object.entries(cases)) {
    assert.equal(parseControl(text).ok, false, what)
  }
  assert.equal(parseControl(undefined).ok, false)
  assert.equal(parseControl('"' + 'x'.repeat(5 * 1024 * 1024) + '"').ok, false)
})

test('messages: previews travel within their bounds; one out of them is left out, never the files', () => {
  const b64 = (bytes) => Buffer.alloc(bytes, 7).toString('base64')
  const previewsOf = (files) => parse(offer({ files })).message.files.map((f) => (f.preview ? Buffer.from(f.preview, 'base64').length : null))
  const cases = [
    ['one at the bound', [file({ preview: b64(MAX_PREVIEW_BYTES) })], [MAX_PREVIEW_BYTES]],
    ['one a byte over', [file({ preview: b64(MAX_PREVIEW_BYTES + 1) })], [null]],
    ['each with padding', [file({ preview: b64(1) }), file({ preview: b64(2) }), file({ preview: b64(3) })], [1, 2, 3]],
    ['not base64', [file({ preview: '<img src=x onerror=alert(1)>' }), file({ preview: 'abc' }), file({ preview: 'ab==cd==' })], [null, null, null]],
    ['not text', [file({ preview: 7 }), file({ preview: { data: 'AAAA' } }), file({ preview: '' })], [null, null, null]],
    // Together at most MAX_OFFER_PREVIEW_BYTES, first come first kept.
    [
      'beyond the offer\'s bound',
      [file({ preview: b64(MAX_PREVIEW_BYTES) }), file({ preview: b64(MAX_PREVIEW_BYTES) }), file({ preview: b64(MAX_OFFER_PREVIEW_BYTES - MAX_PREVIEW_BYTES) })],
      [MAX_PREVIEW_BYTES, null, MAX_OFFER_PREVIEW_BYTES - MAX_PREVIEW_BYTES],
    ],
  ]
  for (const [what, files, sizes] of cases) assert.deepEqual(previewsOf(files), sizes, what)
  assert.equal(parse(offer({ files: [file({ preview: 'AAAA' })] })).message.files[0].preview, 'AAAA')
})

test('messages: a position must lie in the batch', () => {
  const files = [{ size: 0 }, { size: 65536 * 2 + 1 }]
  const cases = [
    [0, 0, true], // an empty file is "all held" at block 0
    [0, 1, false],
    [1, 0, true],
    [1, 3, true], // all of it
    [1, 4, false],
    [2, 0, false],
    [-1, 0, false],
    [1, 1.5, false],
  ]
  for (const [file, block, ok] of cases) assert.equal(checkPosition(files, 65536, file, block), ok, `${file}/${block}`)
  assert.equal(checkPosition(files, 65536, 1), true)
  assert.equal(checkPosition(files, 65536, 2), false)
})

test('messages: batch ids are 128 random bits in hex', () => {
  assert.equal(newBatchId(() => new Uint8Array(16).fill(0xab)), 'ab'.repeat(16))
  const ids = new Set(Array.from({ length: 100 }, () => newBatchId()))
  assert.equal(ids.size, 100)
  for (const id of ids) assert.match(id, /^[0-9a-f]{32}$/)
})
