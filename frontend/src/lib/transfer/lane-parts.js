// A lane part's plaintext: engine frames one after another, each preceded by
// its length as a 32-bit big-endian number. The part is sealed as a whole
// (lane-seal.js); its frames go to the same handling as data-channel frames.

export const LENGTH_BYTES = 4

// The bytes a frame of `frameBytes` takes in a part.
export const framedSize = (frameBytes) => LENGTH_BYTES + frameBytes

// frames: ArrayBuffers (or views) → one Uint8Array.
export function packFrames(frames) {
  const total = frames.reduce((sum, f) => sum + framedSize(f.byteLength), 0)
  const out = new Uint8Array(total)
  const view = new DataView(out.buffer)
  let at = 0
  for (const f of frames) {
    view.setUint32(at, f.byteLength)
    out.set(f instanceof ArrayBuffer ? new Uint8Array(f) : new Uint8Array(f.buffer, f.byteOffset, f.byteLength), at + LENGTH_BYTES)
    at += framedSize(f.byteLength)
  }
  return out
}

// The frames of a part's plaintext, as views into it (no copies: a part's
// bytes then cross to the page in one piece). Throws a RangeError for
// anything that is not a whole series of non-empty frames: a part the
// sender did not pack this way is not to be guessed at.
export function splitFrames(bytes) {
  const data = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength)
  const frames = []
  let at = 0
  while (at < data.byteLength) {
    if (data.byteLength - at < LENGTH_BYTES) throw new RangeError('a part ends inside a frame length')
    const length = view.getUint32(at)
    at += LENGTH_BYTES
    if (length === 0) throw new RangeError('an empty frame in a part')
    if (length > data.byteLength - at) throw new RangeError('a part ends inside a frame')
    frames.push(data.subarray(at, at + length))
    at += length
  }
  if (frames.length === 0) throw new RangeError('an empty part')
  return frames
}
