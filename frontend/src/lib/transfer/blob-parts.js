// Received pieces kept as Blob parts: the pieces are gathered into one Blob
// every `batchBytes`, which the browser may keep outside the page's memory
// (and on disk once its blob store fills), instead of one array buffer per
// block in the page until the end.

export const DEFAULT_BATCH_BYTES = 4 * 1024 * 1024

export class BlobParts {
  constructor({ batchBytes = DEFAULT_BATCH_BYTES, BlobClass = Blob } = {}) {
    this.batchBytes = batchBytes
    this.BlobClass = BlobClass
    this.parts = [] // Blobs of about `batchBytes` each
    this.pending = [] // pieces not yet in a Blob
    this.pendingBytes = 0
    this.size = 0
  }

  add(piece) {
    if (piece.byteLength === 0) return
    this.pending.push(piece)
    this.pendingBytes += piece.byteLength
    this.size += piece.byteLength
    if (this.pendingBytes >= this.batchBytes) this.flush()
  }

  flush() {
    if (this.pending.length === 0) return
    this.parts.push(new this.BlobClass(this.pending))
    this.pending = []
    this.pendingBytes = 0
  }

  // The whole content as one Blob; references the parts without copying them.
  finish(type = '') {
    this.flush()
    const blob = new this.BlobClass(this.parts, { type })
    this.parts = []
    return blob
  }

  clear() {
    this.parts = []
    this.pending = []
    this.pendingBytes = 0
    this.size = 0
  }
}
