// Block arithmetic of a file cut into fixed-size blocks: every block is
// `blockSize` bytes except the last, which holds the rest. An empty file has
// no blocks at all.

// Block indices travel as 32-bit numbers in the bulk frames.
export const MAX_BLOCK_INDEX = 0xffffffff

export function blockCount(size, blockSize) {
  return size === 0 ? 0 : Math.ceil(size / blockSize)
}

// Bytes before block `index`, that is the bytes a receiver holds once it has
// the blocks [0, index).
export function bytesBefore(size, blockSize, index) {
  return Math.min(size, index * blockSize)
}

export function blockLength(size, blockSize, index) {
  if (!Number.isInteger(index) || index < 0 || index >= blockCount(size, blockSize)) {
    throw new RangeError(`block ${index} outside a file of ${size} bytes`)
  }
  return Math.min(blockSize, size - index * blockSize)
}

// The byte range [start, end) of block `index`.
export function blockBounds(size, blockSize, index) {
  const length = blockLength(size, blockSize, index)
  const start = index * blockSize
  return { start, end: start + length }
}

// True when a file of `size` bytes can be cut into blocks whose indices fit
// the frame's 32-bit field.
export function fitsBlockIndex(size, blockSize) {
  return blockCount(size, blockSize) - 1 <= MAX_BLOCK_INDEX
}
