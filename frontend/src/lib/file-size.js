// Sizes and shares of files as the transfer line writes them.

export function beautifyFileSize(size) {
  const units = [
    [1024 ** 3, 'GB'],
    [1024 ** 2, 'MB'],
    [1024, 'KB'],
  ]
  for (const [scale, unit] of units) {
    if (size > scale) return `${Math.round((size / scale) * 100) / 100} ${unit}`
  }
  return `${Math.round(size * 100) / 100} B`
}

// Percentage of the transfer line; an empty file is complete at once.
export function transferPercent(bytes, size) {
  if (!(size > 0)) return 100
  return Math.min(100, Math.ceil((bytes / size) * 100))
}
