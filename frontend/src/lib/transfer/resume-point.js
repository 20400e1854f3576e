// Where a receiver goes on with a file it partly stored: the stored parts in
// order are kept up to the last one that ends on a block boundary (a part
// cut short by a reload would put the next block at the wrong place), and
// the file continues at the block after them.
export function resumePoint(partSizes, blockSize, fileSize) {
  let bytes = 0
  let parts = 0
  for (const size of partSizes) {
    const end = bytes + size
    if (size <= 0 || end > fileSize || (end % blockSize !== 0 && end !== fileSize)) break
    bytes = end
    parts++
  }
  return { parts, bytes, block: Math.ceil(bytes / blockSize) }
}

// The partly received file that a newly offered one continues: the same
// sending device, name, size and block size, and the same digest of the
// first block (so that a different file of the same name starts over).
// `kept`: [{ peer, name, size, blockSize, first }], `first` a hex digest or
// null while block 0 is not stored.
export function findContinued(kept, { peer, name, size, blockSize, first }) {
  if (!first) return null
  return kept.find((k) => k.first && k.peer === peer && k.name === name && k.size === size && k.blockSize === blockSize && k.first === first) || null
}
