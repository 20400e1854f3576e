// Received pieces gathered into Blobs of about `batchBytes`, which the browser
// may keep outside the page's memory (and on disk once its blob store fills),
// instead of one array buffer per block in the page until the end.

export const DEFAULT_BATCH_BYTES = 4 * 1024 * 1024

// Turns a stream of pieces into Blobs of about `batchBytes` each.
export class BlobBatcher {
  constructor({ batchBytes = DEFAULT_BATCH_BYTES, BlobClass = Blob } = {}) {
    this.batchBytes = batchBytes
    this.BlobClass = BlobClass
    this.pending = [] // pieces not yet in a Blob
    this.pendingBytes = 0
    this.size = 0
  }

  // Answers the Blob this piece completed, or null.
  add(piece) {
    if (piece.byteLength === 0) return null
    this.pending.push(piece)
    this.pendingBytes += piece.byteLength
    this.size += piece.byteLength
    return this.pendingBytes >= this.batchBytes ? this.flush() : null
  }

  // The pieces still pending as one Blob, or null when there are none.
  flush() {
    if (this.pending.length === 0) return null
    const blob = new this.BlobClass(this.pending)
    this.pending = []
    this.pendingBytes = 0
    return blob
  }

  clear() {
    this.pending = []
    this.pendingBytes = 0
    this.size = 0
  }
}

// The batches kept in the page until the whole content is asked for.
export class BlobParts {
  constructor(options = {}) {
    this.batcher = new BlobBatcher(options)
    this.BlobClass = this.batcher.BlobClass
    this.parts = [] // Blobs of about `batchBytes` each
  }

  get size() {
    return this.batcher.size
  }

  get pending() {
    return this.batcher.pending
  }

  add(piece) {
    const blob = this.batcher.add(piece)
    if (blob) this.parts.push(blob)
  }

  flush() {
    const blob = this.batcher.flush()
    if (blob) this.parts.push(blob)
  }

  // The whole content as one Blob; references the parts without copying them.
  finish(type = '') {
    this.flush()
    const blob = new this.BlobClass(this.parts, { type })
    this.parts = []
    return blob
  }

  clear() {
    this.batcher.clear()
    this.parts = []
  }
}
