// Control messages of a batch, sent as JSON text on the control channel, so
// that every character of a file name arrives as it was sent. Everything a
// peer sends is checked here before any of it is used: shapes, types and
// limits; positions are checked against the batch by `checkPosition`.
//
//   offer     sender → receiver  batch, blockSize, files: [{ name, size, mime,
//                                first?, preview? }]: first, the sha256 of the file's
//                                first block, lets the receiver continue a file it
//                                kept; preview, a small picture of it (base64 of at
//                                most MAX_PREVIEW_BYTES) for the question;
//                                lane?: { id, key, cipher? } a server lane for the
//                                frames, sealed with `cipher` (ChaCha20-Poly1305
//                                when absent)
//   accept    receiver → sender  batch, from?: per file, the blocks [0, n) the
//                                receiver holds already (of an earlier send);
//                                lane?: true, the frames come over the lane
//   reject    receiver → sender  batch
//   resume    sender → receiver  batch, lane? (on a new link, after the old one
//                                broke; or on the same link, when the lane failed)
//   direct    receiver → sender  batch, lane: the lane (its id) failed here; go on
//                                without it
//   have      receiver → sender  batch, file, block: holds file's blocks [0, block)
//                                and everything of the files before it
//   end       sender → receiver  batch, file, sha256: the whole file's digest
//   complete  receiver → sender  batch, file: verified and handed over
//   cancel    either way         batch, file (absent: the whole batch)
//   error     either way         batch, file (absent: the whole batch), code

import { blockCount, fitsBlockIndex } from './blocks.js'
import { FRAME_HEADER_BYTES } from './frame.js'
import { LANE_CIPHERS } from './lane-seal.js'

export const MIN_BLOCK_SIZE = 16 * 1024
// Chrome's data channels take messages of up to 256 KiB.
export const MAX_BLOCK_SIZE = 256 * 1024 - FRAME_HEADER_BYTES
export const MAX_FILES = 10000
export const MAX_NAME_LENGTH = 1024
export const MAX_MIME_LENGTH = 255
const MAX_MESSAGE_LENGTH = 4 * 1024 * 1024
// A file's preview, and all of an offer's previews together: an offer is one
// message on a data channel, which takes at most 256 KiB.
export const MAX_PREVIEW_BYTES = 64 * 1024
export const MAX_OFFER_PREVIEW_BYTES = 96 * 1024

export const ERROR_CODES = Object.freeze([
  'block-digest', // a block arrived with a digest that does not match its bytes
  'file-digest', // the whole file's digest differs from the sender's
  'read', // the sender could not read the file
  'write', // the receiver could not store the file
  'protocol', // a message the other side should not have sent
  'unknown-batch', // a resumed batch that the receiver no longer has
  'peer-gone', // the other page left
])

const BATCH_ID = /^[0-9a-f]{32}$/
const SHA256_HEX = /^[0-9a-f]{64}$/
// A lane's id (the server's) and its key (256 bits), both in lowercase hex.
const LANE_HEX = /^[0-9a-f]{64}$/

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/

const isIndex = (v) => Number.isSafeInteger(v) && v >= 0

// The bytes a well-formed base64 text decodes to.
export const base64Bytes = (text) => (text.length / 4) * 3 - (text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0)

function fileEntry(f) {
  if (!f || typeof f !== 'object') return null
  const { name, size, mime } = f
  if (typeof name !== 'string' || name.length === 0 || name.length > MAX_NAME_LENGTH) return null
  if (!isIndex(size)) return null
  if (typeof mime !== 'string' || mime.length > MAX_MIME_LENGTH) return null
  const entry = { name, size, mime }
  if (f.first !== undefined) {
    if (typeof f.first !== 'string' || !SHA256_HEX.test(f.first)) return null
    entry.first = f.first
  }
  if (isPreview(f.preview)) entry.preview = f.preview
  return entry
}

// A preview only decorates the question: one that is not well-formed base64
// within its bound is left out, and the files go on without it.
function isPreview(p) {
  return typeof p === 'string' && p.length > 0 && BASE64.test(p) && base64Bytes(p) <= MAX_PREVIEW_BYTES
}

// The offer's previews beyond the bound of them all are left out, in order.
function boundPreviews(files) {
  let left = MAX_OFFER_PREVIEW_BYTES
  for (const f of files) {
    if (f.preview === undefined) continue
    const bytes = base64Bytes(f.preview)
    if (bytes > left) delete f.preview
    else left -= bytes
  }
}

// { lane } when `m` offers a well-formed lane, {} when it offers none, null
// when what it offers is malformed.
function optionalLane(m) {
  if (m.lane === undefined) return {}
  const l = m.lane
  if (!l || typeof l !== 'object' || Array.isArray(l)) return null
  if (typeof l.id !== 'string' || !LANE_HEX.test(l.id) || typeof l.key !== 'string' || !LANE_HEX.test(l.key)) return null
  if (l.cipher === undefined) return { lane: { id: l.id, key: l.key } }
  return LANE_CIPHERS.includes(l.cipher) ? { lane: { id: l.id, key: l.key, cipher: l.cipher } } : null
}

const optionalFile = (m) => (m.file === undefined ? { ok: true } : isIndex(m.file) ? { ok: true, file: m.file } : null)

// One reader per message type: returns the message with only its known
// members, or null when the message is malformed.
const readers = {
  offer(m) {
    const { blockSize } = m
    if (!Number.isInteger(blockSize) || blockSize < MIN_BLOCK_SIZE || blockSize > MAX_BLOCK_SIZE) return null
    if (!Array.isArray(m.files) || m.files.length === 0 || m.files.length > MAX_FILES) return null
    const files = []
    for (const f of m.files) {
      const entry = fileEntry(f)
      if (!entry || !fitsBlockIndex(entry.size, blockSize)) return null
      files.push(entry)
    }
    boundPreviews(files)
    const lane = optionalLane(m)
    return lane && { blockSize, files, ...lane }
  },
  accept(m) {
    if (m.lane !== undefined && m.lane !== true) return null
    const lane = m.lane ? { lane: true } : {}
    if (m.from === undefined) return lane
    if (!Array.isArray(m.from) || m.from.length > MAX_FILES || !m.from.every(isIndex)) return null
    return { from: m.from, ...lane }
  },
  reject: () => ({}),
  resume: (m) => optionalLane(m),
  direct: (m) => (typeof m.lane === 'string' && LANE_HEX.test(m.lane) ? { lane: m.lane } : null),
  have(m) {
    return isIndex(m.file) && isIndex(m.block) ? { file: m.file, block: m.block } : null
  },
  end(m) {
    return isIndex(m.file) && typeof m.sha256 === 'string' && SHA256_HEX.test(m.sha256)
      ? { file: m.file, sha256: m.sha256 }
      : null
  },
  complete(m) {
    return isIndex(m.file) ? { file: m.file } : null
  },
  cancel(m) {
    const f = optionalFile(m)
    return f && ('file' in f ? { file: f.file } : {})
  },
  error(m) {
    const f = optionalFile(m)
    if (!f || !ERROR_CODES.includes(m.code)) return null
    return 'file' in f ? { file: f.file, code: m.code } : { code: m.code }
  },
}

// Parses one control message from a peer: { ok: true, message } or
// { ok: false, error }. Never throws.
export function parseControl(text) {
  if (typeof text !== 'string') return { ok: false, error: 'not text' }
  if (text.length > MAX_MESSAGE_LENGTH) return { ok: false, error: 'too long' }
  let m
  try {
    m = JSON.parse(text)
  } catch {
    return { ok: false, error: 'not JSON' }
  }
  if (!m || typeof m !== 'object' || Array.isArray(m)) return { ok: false, error: 'not an object' }
  const read = Object.hasOwn(readers, m.type) ? readers[m.type] : null
  if (!read) return { ok: false, error: `unknown type` }
  if (typeof m.batch !== 'string' || !BATCH_ID.test(m.batch)) return { ok: false, error: 'bad batch' }
  const body = read(m)
  if (!body) return { ok: false, error: `bad ${m.type}` }
  return { ok: true, message: { type: m.type, batch: m.batch, ...body } }
}

// A message of ours, ready for the control channel.
export function controlMessage(type, batch, body = {}) {
  return JSON.stringify({ type, batch, ...body })
}

// Checks a peer's position (file index, block index) against the batch:
// the file must exist and the block lie within it; `block` may equal the
// file's block count ("all of it").
export function checkPosition(files, blockSize, file, block) {
  if (!isIndex(file) || file >= files.length) return false
  if (block === undefined) return true
  return isIndex(block) && block <= blockCount(files[file].size, blockSize)
}

export function isBatchId(text) {
  return typeof text === 'string' && BATCH_ID.test(text)
}

// 128 random bits in hex; crypto.getRandomValues exists on http pages too.
export function newBatchId(random = (a) => globalThis.crypto.getRandomValues(a)) {
  const bytes = random(new Uint8Array(16))
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}
