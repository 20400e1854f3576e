// Bulk frames: one binary data-channel message per block.
//
//   offset  size  field
//        0     1  kind (1 = block, 2 = skip)
//        1     1  format version (1)
//        2     2  zero
//        4     4  file index in the batch (big-endian)
//        8     4  block index in the file (big-endian)
//       12     4  zero
//       16    32  SHA-256 of the payload
//       48     …  payload
//
// The header is fixed so that a block's payload starts at a known offset and
// a receiver can check a frame before it looks at any byte of the payload.
//
// A skip frame (a header with a zero block index and digest, and no payload)
// says that the sender leaves the rest of that file out (it was cancelled or
// failed): it travels in order with the blocks, so the receiver knows which
// file the next block belongs to whatever the control channel says when.

export const FRAME_HEADER_BYTES = 48
export const DIGEST_BYTES = 32
const KIND_BLOCK = 1
const KIND_SKIP = 2
const FORMAT = 1

// Builds a frame around a payload that is copied once into the message.
export function encodeFrame(file, block, digest, payload) {
  const buffer = new ArrayBuffer(FRAME_HEADER_BYTES + payload.byteLength)
  new Uint8Array(buffer).set(payload, FRAME_HEADER_BYTES)
  return writeFrameHeader(buffer, file, block, digest)
}

// Fills in the header of a buffer whose payload is already in place after
// FRAME_HEADER_BYTES bytes of room (a sender reads blocks straight into
// such buffers, sparing a copy and an allocation per block).
export function writeFrameHeader(buffer, file, block, digest) {
  if (digest.byteLength !== DIGEST_BYTES) throw new RangeError('a block digest has 32 bytes')
  const view = new DataView(buffer)
  view.setUint32(0, 0)
  view.setUint8(0, KIND_BLOCK)
  view.setUint8(1, FORMAT)
  view.setUint32(4, file)
  view.setUint32(8, block)
  view.setUint32(12, 0)
  new Uint8Array(buffer).set(digest, 16)
  return buffer
}

export function encodeSkip(file) {
  const buffer = new ArrayBuffer(FRAME_HEADER_BYTES)
  const view = new DataView(buffer)
  view.setUint8(0, KIND_SKIP)
  view.setUint8(1, FORMAT)
  view.setUint32(4, file)
  return buffer
}

// Reads a frame received from a peer: an ArrayBuffer (a data-channel
// message) or a Uint8Array (a frame of a lane part). Answers { ok: false,
// error } for anything that is not a well-formed block or skip frame;
// never throws.
export function decodeFrame(message) {
  if (!(message instanceof ArrayBuffer) && !(message instanceof Uint8Array)) return { ok: false, error: 'not binary' }
  const bytes = message instanceof Uint8Array ? message : new Uint8Array(message)
  if (bytes.byteLength < FRAME_HEADER_BYTES) return { ok: false, error: 'short frame' }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const kind = view.getUint8(0)
  if ((kind !== KIND_BLOCK && kind !== KIND_SKIP) || view.getUint8(1) !== FORMAT) {
    return { ok: false, error: 'unknown frame' }
  }
  if (view.getUint16(2) !== 0 || view.getUint32(12) !== 0) return { ok: false, error: 'unknown frame' }
  if (kind === KIND_SKIP) {
    const blank = bytes.byteLength === FRAME_HEADER_BYTES && view.getUint32(8) === 0
    const digest = bytes.subarray(16, 16 + DIGEST_BYTES)
    if (!blank || digest.some((b) => b !== 0)) return { ok: false, error: 'bad skip frame' }
    return { ok: true, kind: 'skip', file: view.getUint32(4) }
  }
  return {
    ok: true,
    kind: 'block',
    file: view.getUint32(4),
    block: view.getUint32(8),
    digest: bytes.subarray(16, 16 + DIGEST_BYTES),
    payload: bytes.subarray(FRAME_HEADER_BYTES),
  }
}
