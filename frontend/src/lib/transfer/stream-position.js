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
  }

  get files() {
    return this.blocks.length
  }

  // The first block of the first file from `file` on that has any; null at
  // the end of the batch (empty files carry no frames).
  fileStart(file) {
    for (let f = file; f < this.blocks.length; f++) if (this.blocks[f] > 0) return { file: f, block: 0 }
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
