// Files that reach the page by drag and drop or from the clipboard, and the
// device a drop names: a drop on a device's button sends to that device, a
// drop anywhere else (and a paste) to the open conversation's.

// True while a drag carries files (and not, say, a selected text).
export function carriesFiles(dataTransfer) {
  const types = dataTransfer && dataTransfer.types
  return !!types && Array.from(types).includes('Files')
}

// The files of a DataTransfer (a drop or a paste event's data), folders left
// out: a browser hands a dropped folder over as an unreadable empty file.
export function filesOf(dataTransfer) {
  if (!dataTransfer) return []
  const items = dataTransfer.items ? Array.from(dataTransfer.items) : []
  if (items.length > 0) {
    const files = []
    for (const item of items) {
      if (item.kind !== 'file') continue
      const entry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null
      if (entry && entry.isDirectory) continue
      const file = item.getAsFile()
      if (file) files.push(file)
    }
    return files
  }
  return dataTransfer.files ? Array.from(dataTransfer.files) : []
}

// The device whose button (an element with data-peer) holds `target`, or ''.
export function dropPeer(target) {
  const button = target && typeof target.closest === 'function' ? target.closest('[data-peer]') : null
  return (button && button.getAttribute('data-peer')) || ''
}

// Listens on `doc` for files dropped or pasted anywhere on the page and
// hands them to onFiles(files, peer), peer '' meaning the open
// conversation's device. Returns a function that stops listening.
export function listenForFiles(doc, onFiles) {
  const over = (e) => {
    if (!carriesFiles(e.dataTransfer)) return
    // Without this the browser would open the file in place of the page.
    e.preventDefault()
    e.dataTransfer.dropEffect = 'copy'
  }
  const drop = (e) => {
    if (!carriesFiles(e.dataTransfer)) return
    e.preventDefault()
    const files = filesOf(e.dataTransfer)
    if (files.length > 0) onFiles(files, dropPeer(e.target))
  }
  const paste = (e) => {
    const files = filesOf(e.clipboardData)
    if (files.length === 0) return // a text goes where it is pasted
    e.preventDefault()
    onFiles(files, '')
  }
  doc.addEventListener('dragover', over)
  doc.addEventListener('drop', drop)
  doc.addEventListener('paste', paste)
  return () => {
    doc.removeEventListener('dragover', over)
    doc.removeEventListener('drop', drop)
    doc.removeEventListener('paste', paste)
  }
}
