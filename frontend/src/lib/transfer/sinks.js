// Where a receiver puts a file while it arrives. Every sink takes the file's
// pieces in order; `parts` are the Blobs already stored under its name by an
// earlier page (empty for a new file), and `keep(count)` drops those after
// the first `count`. Its operations:
//   write(bytes, digest) → Promise  appends one block (its checked digest
//                              beside it); the sink may keep `bytes` as they are
//   finish(type) → Promise<Blob>  the whole file, for the download (null
//                              when the sink was the download itself)
//   discard()    → Promise     drops what was stored (cancel, failure, or
//                              after the download was handed over)
// `mustOutliveDownload`: the Blob it finishes reads from its store, which
// must stay until the browser has written the download; other stores keep
// what a Blob still needs by themselves, and go at once.
//
// Files above WHOLE_FILE_MAX_BYTES stream straight into their downloads
// where the page's service worker can (streamed-save.js): the browser writes
// them once, and keeps nothing in its storage. Otherwise, and for smaller
// files (which the page may show, so it gets them whole): on secure pages
// (localhost or HTTPS) the file goes to disk as it arrives, in the origin
// private file system; on plain http its batches go to IndexedDB, which
// keeps them on disk too (stored-parts.js); where neither can be opened the
// pieces are kept as Blob parts, which the browser may hold outside the page
// (blob-parts.js). A private window keeps both stores in memory.

import { BlobBatcher, BlobParts } from './blob-parts.js'
import { WHOLE_FILE_MAX_BYTES } from './save.js'
import { GONE_AFTER_MS, StoredParts, canStoreParts, randomName } from './stored-parts.js'
import { STREAM_KIND } from './streamed-save.js'

export function memorySink({ batchBytes } = {}) {
  const parts = new BlobParts({ batchBytes })
  return {
    kind: 'memory',
    parts: [],
    mustOutliveDownload: false,
    async keep() {},
    async write(bytes) {
      parts.add(bytes)
    },
    async finish(type) {
      return parts.finish(type)
    },
    async discard() {
      parts.clear()
    },
  }
}

const INCOMING_DIR = 'vantri-incoming'
const LOCK_PREFIX = 'vantri-incoming-'
// A file goes to disk in pieces of about this size, each gathered whole and
// written with one call while the next one gathers: a page reloaded mid-file
// finds every piece but the one it was writing and the one it was gathering,
// and the next page goes on after them.
export const PIECE_BYTES = 2 * 1024 * 1024

export function canWriteToDisk(scope = globalThis) {
  return !!(
    scope.isSecureContext &&
    scope.navigator &&
    scope.navigator.storage &&
    typeof scope.navigator.storage.getDirectory === 'function' &&
    scope.navigator.locks
  )
}

// Received files in the origin private file system, a folder per group (the
// transfer batch). The page holds a lock named after each folder it writes
// to, so that other pages of the same origin leave it alone; a folder that
// no page holds and that nothing was written to for GONE_AFTER_MS is left
// over from a page that is gone, and the next page removes it. A reload
// comes back well within that and continues the files it finds.
export class IncomingStore {
  constructor(scope = globalThis, { now = Date.now, pieceBytes = PIECE_BYTES } = {}) {
    this.scope = scope
    this.now = now
    this.pieceBytes = pieceBytes
    this.ready = null
    this.groups = new Map() // name → { folder, count, release }
    this.pageGroup = null // for files of no group, named at first use
  }

  root() {
    if (!this.ready) this.ready = this.open()
    return this.ready
  }

  async open() {
    const root = await this.scope.navigator.storage.getDirectory()
    const incoming = await root.getDirectoryHandle(INCOMING_DIR, { create: true })
    this.sweep(incoming).catch(() => {})
    return incoming
  }

  // Removes the folders that no living page holds and that are old.
  async sweep(incoming) {
    const { held = [] } = await this.scope.navigator.locks.query()
    const alive = new Set(held.map((l) => l.name))
    for await (const [name, handle] of incoming.entries()) {
      if (handle.kind !== 'directory' || alive.has(LOCK_PREFIX + name) || this.groups.has(name)) continue
      let newest = 0
      for await (const entry of handle.values()) {
        if (entry.kind === 'file') newest = Math.max(newest, (await entry.getFile()).lastModified)
      }
      if (this.now() - newest < GONE_AFTER_MS) continue
      await incoming.removeEntry(name, { recursive: true }).catch(() => {})
    }
  }

  async group(name) {
    let group = this.groups.get(name)
    if (!group) {
      group = { folder: null, count: 0, release: null }
      this.groups.set(name, group)
      group.folder = (async () => {
        const incoming = await this.root()
        await new Promise((resolve) => {
          this.scope.navigator.locks.request(LOCK_PREFIX + name, () => {
            resolve()
            return new Promise((release) => (group.release = release))
          })
        })
        return incoming.getDirectoryHandle(name, { create: true })
      })()
    }
    group.count++
    return group.folder
  }

  letGo(name) {
    const group = this.groups.get(name)
    if (!group || --group.count > 0) return
    this.groups.delete(name)
    if (group.release) group.release()
  }

  // A sink writing the file `fileName` of the group `groupName`, both named
  // by the engine, never by the peer. The pieces an earlier page wrote under
  // these names are its `parts`, which the next writes follow.
  async sink(fileName, group) {
    if (!group && !this.pageGroup) this.pageGroup = randomName(this.scope)
    const groupName = group || this.pageGroup
    const dir = await this.group(groupName)
    const pieceName = (n) => `${fileName}.${n}`
    const parts = []
    for (;;) {
      const handle = await dir.getFileHandle(pieceName(parts.length)).catch(() => null)
      if (!handle) break
      parts.push(await handle.getFile())
    }
    // A piece is gathered in a Blob and written with one call: each write
    // to a file of this system is a round trip to the browser's process.
    const batcher = new BlobBatcher({ batchBytes: this.pieceBytes })
    let pieces = parts.length
    let writing = Promise.resolve()
    const writePiece = async (blob) => {
      const handle = await dir.getFileHandle(pieceName(pieces), { create: true })
      const writable = await handle.createWritable()
      try {
        await writable.write(blob)
        await writable.close()
      } catch (err) {
        await writable.abort().catch(() => {})
        throw err
      }
      pieces++
    }
    const removeFrom = async (first) => {
      for (let n = first; ; n++) {
        const gone = await dir.removeEntry(pieceName(n)).then(
          () => true,
          () => false,
        )
        if (!gone && n >= pieces) return
      }
    }
    return {
      kind: 'disk',
      parts,
      mustOutliveDownload: true,
      // Keeps only the first `count` stored pieces.
      async keep(count) {
        if (count >= pieces) return
        await removeFrom(count)
        parts.length = count
        pieces = count
      },
      // A piece is written while the next one gathers; a write waits only
      // for the piece before it.
      async write(bytes) {
        const blob = batcher.add(bytes)
        if (!blob) return
        const before = writing
        writing = before.then(() => writePiece(blob))
        await before
      },
      async finish(type) {
        const last = batcher.flush()
        if (last) writing = writing.then(() => writePiece(last))
        await writing
        const files = []
        for (let n = 0; n < pieces; n++) files.push(await (await dir.getFileHandle(pieceName(n))).getFile())
        return new Blob(files, { type })
      },
      discard: async () => {
        batcher.clear()
        await writing.catch(() => {})
        await removeFrom(0)
        this.letGo(groupName)
      },
    }
  }
}

// Picks the sink for each incoming file: openSink(fileName, group, { size,
// name, kind, onCancel }). `kind` is the one an earlier page opened for the
// file ('stream', or a store's), null for a new file; `name` names its
// download. `downloads`: StreamedSaves (streamed-save.js), or null.
// openSink.placeFor(size) says where a file of `size` would go if it came
// now: 'download', 'disk', 'stored' or 'memory'.
export function sinkFactory({ scope = globalThis, timers = globalThis, batchBytes, preferDisk = true, downloads = null } = {}) {
  let store = null
  if (preferDisk && canWriteToDisk(scope)) store = new IncomingStore(scope)
  else if (preferDisk && canStoreParts(scope)) store = new StoredParts({ scope, timers, batchBytes })
  const streams = (size, kind) => !!downloads && (kind === STREAM_KIND || (kind == null && size > WHOLE_FILE_MAX_BYTES))
  const openSink = async (fileName, group, { size = 0, name = fileName, kind = null, onCancel } = {}) => {
    if (streams(size, kind)) {
      const sink = await downloads.sink(fileName, group, { size, name, onCancel }).catch(() => null)
      if (sink) return sink
    }
    if (store) {
      try {
        return await store.sink(fileName, group)
      } catch {
        // no room or no permission on disk: fall back to memory
      }
    }
    return memorySink({ batchBytes })
  }
  openSink.placeFor = (size) => {
    if (streams(size, null) && downloads.streamsNow()) return 'download'
    if (store instanceof IncomingStore) return 'disk'
    return store ? 'stored' : 'memory'
  }
  if (downloads) downloads.check()
  return openSink
}
