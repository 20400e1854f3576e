// Files that reach the page by drag and drop or from the clipboard, and the
// devices a drop names: a drop on a device's button sends to that device, a
// drop anywhere else (and a paste) to the devices chosen in the row, or else
// to the open conversation's. While files are dragged over the page it says
// where they would go.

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

// A drag over the page ends without a drop when it leaves the window or is
// given up; the browser's events for it are not always paired, so a drag
// that has said nothing for this long is taken as over.
export const DRAG_QUIET_MS = 1500

// Listens on `doc` for files dropped or pasted anywhere on the page and
// hands them to onFiles(files, peer), peer '' meaning no device's button.
// While files are dragged over the page, onDrag({ over }) says which
// device's button is under the pointer ('' for none), and onDrag(null) that
// the drag is over. Returns a function that stops listening.
export function listenForFiles(doc, onFiles, onDrag = () => {}, timers = globalThis) {
  // Elements the drag is in: each one entered counts until it is left.
  let depth = 0
  let over = null
  let quiet = null
  const report = (now) => {
    timers.clearTimeout(quiet)
    quiet = now === null ? null : timers.setTimeout(() => report(null), DRAG_QUIET_MS)
    if (now === null) depth = 0
    if (now === over) return
    over = now
    onDrag(now === null ? null : { over: now })
  }
  const enter = (e) => {
    if (!carriesFiles(e.dataTransfer)) return
    depth++
    report(dropPeer(e.target))
  }
  const leave = (e) => {
    if (!carriesFiles(e.dataTransfer) || over === null) return
    depth = Math.max(0, depth - 1)
    if (depth === 0) report(null)
  }
  const dragOver = (e) => {
    if (!carriesFiles(e.dataTransfer)) return
    // Without this the browser would open the file in place of the page.
    e.preventDefault()
    e.dataTransfer.dropEffect = 'copy'
    report(dropPeer(e.target))
  }
  const drop = (e) => {
    if (!carriesFiles(e.dataTransfer)) return
    e.preventDefault()
    report(null)
    const files = filesOf(e.dataTransfer)
    if (files.length > 0) onFiles(files, dropPeer(e.target))
  }
  const paste = (e) => {
    const files = filesOf(e.clipboardData)
    if (files.length === 0) return // a text goes where it is pasted
    e.preventDefault()
    onFiles(files, '')
  }
  const ended = () => report(null)
  const listeners = [
    ['dragenter', enter],
    ['dragleave', leave],
    ['dragover', dragOver],
    ['drop', drop],
    ['dragend', ended],
    ['paste', paste],
  ]
  for (const [type, fn] of listeners) doc.addEventListener(type, fn)
  return () => {
    timers.clearTimeout(quiet)
    for (const [type, fn] of listeners) doc.removeEventListener(type, fn)
  }
}

// Where files dropped on the page go, and how the overlay says it:
// { peers, key, params } with a catalogue key under "drop". `over`: the
// device whose button is under the pointer, or ''; `open`: the open
// conversation's device, or ''; `chosen`: the devices chosen in the row;
// `alone`: no other device is there.
export function dropDestination({ over = '', open = '', chosen = [], alone = false, labelOf = (id) => id }) {
  if (over) return { peers: [over], key: 'toDevice', params: { name: labelOf(over) } }
  if (chosen.length > 0) return { peers: [...chosen], key: 'toSelected', params: { count: chosen.length } }
  if (open) return { peers: [open], key: 'toDevice', params: { name: labelOf(open) } }
  return { peers: [], key: alone ? 'nobody' : 'onDevice', params: {} }
}
