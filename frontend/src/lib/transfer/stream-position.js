// Where the bulk stream of a batch stands: the file and block that the next
// block frame carries. Both sides move it the same way, so a receiver can
// refuse any frame that is not the one it expects.

import { blockCount } from './blocks.js'

export class StreamLayout {
  constructor(sizes, blockSize) {
    this.blocks = sizes.map((size) => blockCount(size, blockSize))
    // Number of every file's first block counted across the batch.
    this.firstSequence = []
    let sequence = 0
    for (const count of this.blocks) {
      this.firstSequence.push(sequence)
      sequence += count
    }
    this.totalBlocks = sequence
    // Blocks the receiver held before the stream began, per file.
    this.starts = this.blocks.map(() => 0)
  }

  // The stream carries each file from `starts[file]` on; false when a start
  // lies past its file or the list does not fit the batch.
  startAt(starts) {
    if (starts.length !== this.blocks.length || starts.some((s, f) => s > this.blocks[f])) return false
    this.starts = starts.slice()
    return true
  }

  get files() {
    return this.blocks.length
  }

  // The first block to carry of the first file from `file` on that has any;
  // null at the end of the batch (empty files carry no frames).
  fileStart(file) {
    for (let f = file; f < this.blocks.length; f++) if (this.blocks[f] > this.starts[f]) return { file: f, block: this.starts[f] }
    return null
  }

  // The position itself if it names a block, otherwise the next file's start.
  normalize(file, block) {
    return block < this.blocks[file] ? { file, block } : this.fileStart(file + 1)
  }

  afterBlock(file, block) {
    return this.normalize(file, block + 1)
  }

  afterSkip(file) {
    return this.fileStart(file + 1)
  }

  // The batch-wide number of a position; the end of the batch is totalBlocks.
  sequence(position) {
    return position ? this.firstSequence[position.file] + position.block : this.totalBlocks
  }
}
