// Reads a file's blocks a chunk of several blocks at a time. Every read of a
// File is a round trip to the browser's process, which costs more than the
// bytes it brings (measured: slicing and reading a 255 KiB block at a time
// took a third of the sending page's time); a block is then copied out of
// its chunk into a frame of its own. The chunk after the one being read is
// read ahead, so the stream does not wait for the browser at each chunk's
// start.
//
// Where the browser can read a Blob into a buffer of the page's own (a
// byte stream's BYOB reader), the chunks take turns in a few buffers kept
// for the purpose: a new 4 MiB buffer per chunk left the page with tens of
// MiB of dead ones between its garbage collections (bench/README.md).

export const CHUNK_BYTES = 4 * 1024 * 1024
// Chunks kept at once: the one being framed and the one read ahead. Reads
// go mostly in order; a restart elsewhere just reads again.
const CHUNKS_KEPT = 2
// Buffers that chunks take turns in: those kept, and one being read into.
const BUFFERS_KEPT = CHUNKS_KEPT + 1

export class ChunkedFileReader {
  //   file: a Blob (a File)
  //   blockSize: the batch's block size; a chunk holds whole blocks
  constructor(file, blockSize, { chunkBytes = CHUNK_BYTES } = {}) {
    this.file = file
    this.chunkBytes = Math.max(1, Math.floor(chunkBytes / blockSize)) * blockSize
    this.chunks = new Map() // chunk index → { bytes: Promise of a Uint8Array, users }
    this.free = [] // buffers no chunk holds
    this.reading = new Set() // the readers of chunks under way
  }

  // The bytes [start, end) of the file, which lie within one block, into a
  // new ArrayBuffer after `room` bytes left free for a header.
  async read(start, end, room = 0) {
    const index = Math.floor(start / this.chunkBytes)
    const chunkStart = index * this.chunkBytes
    if (end - chunkStart > this.chunkBytes) throw new RangeError(`bytes ${start}–${end} cross a chunk`)
    const chunk = this.chunk(index)
    // The next chunk is read while this one is framed.
    if ((index + 1) * this.chunkBytes < this.file.size) this.chunk(index + 1)
    // A chunk let go while this read waits keeps its buffer until the read is done.
    chunk.users++
    try {
      const data = await chunk.bytes
      if (end - chunkStart > data.byteLength) throw new RangeError(`bytes ${start}–${end} beyond the file`)
      const out = new ArrayBuffer(room + end - start)
      new Uint8Array(out, room).set(data.subarray(start - chunkStart, end - chunkStart))
      return out
    } finally {
      chunk.users--
      this.recycle(chunk)
    }
  }

  chunk(index) {
    let chunk = this.chunks.get(index)
    if (!chunk) {
      const start = index * this.chunkBytes
      const blob = this.file.slice(start, Math.min(this.file.size, start + this.chunkBytes))
      chunk = { bytes: null, users: 0, kept: true }
      chunk.bytes = this.readChunk(blob)
      // A failed read is tried again by the next one.
      chunk.bytes.catch(() => this.chunks.get(index) === chunk && this.chunks.delete(index))
      this.chunks.set(index, chunk)
      while (this.chunks.size > CHUNKS_KEPT) {
        const [oldest, gone] = this.chunks.entries().next().value
        this.chunks.delete(oldest)
        gone.kept = false
        this.recycle(gone)
      }
    }
    return chunk
  }

  async readChunk(blob) {
    if (typeof blob.stream !== 'function') return new Uint8Array(await blob.arrayBuffer())
    let reader
    try {
      reader = blob.stream().getReader({ mode: 'byob' })
    } catch {
      return new Uint8Array(await blob.arrayBuffer())
    }
    // Held here while it reads: in Chromium a stream that nothing else holds
    // may be collected with its read under way, which then never ends.
    this.reading.add(reader)
    const reused = this.free.pop()
    let buffer = reused && reused.byteLength >= blob.size ? reused : new ArrayBuffer(this.chunkBytes)
    let at = 0
    while (at < blob.size) {
      // The reader takes the buffer over and gives it back filled further.
      const { value, done } = await reader.read(new Uint8Array(buffer, at, buffer.byteLength - at))
      // Even at the end the buffer comes back, in a view of none of it.
      if (value) buffer = value.buffer
      if (done) break
      at += value.byteLength
    }
    this.reading.delete(reader)
    return new Uint8Array(buffer, 0, at)
  }

  // A chunk neither kept nor read from gives its buffer to the next one.
  recycle(chunk) {
    if (chunk.kept || chunk.users > 0) return
    chunk.bytes.then(
      (data) => {
        if (chunk.users > 0 || chunk.kept || this.free.length >= BUFFERS_KEPT) return
        if (data.byteLength > 0 && !this.free.includes(data.buffer)) this.free.push(data.buffer)
      },
      () => {},
    )
  }

  // Lets the kept chunks go.
  clear() {
    this.chunks.clear()
    this.free = []
  }
}
