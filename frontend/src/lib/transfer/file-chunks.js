// Reads a file's blocks a chunk of several blocks at a time. Every read of a
// File is a round trip to the browser's process, which costs more than the
// bytes it brings (measured: slicing and reading a 255 KiB block at a time
// took a third of the sending page's time); a block is then copied out of
// its chunk into a frame of its own. The chunk after the one being read is
// read ahead, so the stream does not wait for the browser at each chunk's
// start.

export const CHUNK_BYTES = 4 * 1024 * 1024
// Chunks kept at once: the one being framed and the one read ahead. Reads
// go mostly in order; a restart elsewhere just reads again.
const CHUNKS_KEPT = 2

export class ChunkedFileReader {
  //   file: a Blob (a File)
  //   blockSize: the batch's block size; a chunk holds whole blocks
  constructor(file, blockSize, { chunkBytes = CHUNK_BYTES } = {}) {
    this.file = file
    this.chunkBytes = Math.max(1, Math.floor(chunkBytes / blockSize)) * blockSize
    this.chunks = new Map() // chunk index → Promise of its ArrayBuffer
  }

  // The bytes [start, end) of the file, which lie within one block, into a
  // new ArrayBuffer after `room` bytes left free for a header.
  async read(start, end, room = 0) {
    const index = Math.floor(start / this.chunkBytes)
    const chunkStart = index * this.chunkBytes
    if (end - chunkStart > this.chunkBytes) throw new RangeError(`bytes ${start}–${end} cross a chunk`)
    const coming = this.chunk(index)
    // The next chunk is read while this one is framed.
    if ((index + 1) * this.chunkBytes < this.file.size) this.chunk(index + 1)
    const data = await coming
    if (end - chunkStart > data.byteLength) throw new RangeError(`bytes ${start}–${end} beyond the file`)
    const out = new ArrayBuffer(room + end - start)
    new Uint8Array(out, room).set(new Uint8Array(data, start - chunkStart, end - start))
    return out
  }

  chunk(index) {
    let chunk = this.chunks.get(index)
    if (!chunk) {
      const start = index * this.chunkBytes
      chunk = this.file.slice(start, Math.min(this.file.size, start + this.chunkBytes)).arrayBuffer()
      // A failed read is tried again by the next one.
      chunk.catch(() => this.chunks.get(index) === chunk && this.chunks.delete(index))
      this.chunks.set(index, chunk)
      while (this.chunks.size > CHUNKS_KEPT) this.chunks.delete(this.chunks.keys().next().value)
    }
    return chunk
  }

  // Lets the kept chunks go.
  clear() {
    this.chunks.clear()
  }
}
