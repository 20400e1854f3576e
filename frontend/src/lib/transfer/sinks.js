// Where a receiver puts a file while it arrives. Every sink takes the file's
// pieces in order and has the same three operations:
//   write(bytes) → Promise     appends; the sink may keep `bytes` as they are
//   finish(type) → Promise<Blob>  the whole file, for the download
//   discard()    → Promise     drops what was stored (cancel, failure, or
//                              after the download was handed over)
//
// On secure pages (localhost or HTTPS) the file goes to disk as it arrives,
// in the origin private file system; on plain http its batches go to
// IndexedDB, which keeps them on disk too (stored-parts.js); where neither
// can be opened the pieces are kept as Blob parts, which the browser may hold
// outside the page (blob-parts.js).

import { BlobParts } from './blob-parts.js'
import { StoredParts, canStoreParts, randomName } from './stored-parts.js'

export function memorySink({ batchBytes } = {}) {
  const parts = new BlobParts({ batchBytes })
  return {
    kind: 'memory',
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

export function canWriteToDisk(scope = globalThis) {
  return !!(
    scope.isSecureContext &&
    scope.navigator &&
    scope.navigator.storage &&
    typeof scope.navigator.storage.getDirectory === 'function' &&
    scope.navigator.locks
  )
}

// This page's folder in the origin private file system. The page holds a
// lock named after the folder for as long as it lives, so that a later page
// of the same origin can tell the folders of pages that are gone (their
// files are left over) from those of pages still open in other tabs.
export class IncomingStore {
  constructor(scope = globalThis) {
    this.scope = scope
    this.ready = null
  }

  folder() {
    if (!this.ready) this.ready = this.open()
    return this.ready
  }

  async open() {
    const { storage, locks } = this.scope.navigator
    const root = await storage.getDirectory()
    const incoming = await root.getDirectoryHandle(INCOMING_DIR, { create: true })
    const name = randomName(this.scope)
    await new Promise((resolve) => {
      locks.request(LOCK_PREFIX + name, () => {
        resolve()
        return new Promise(() => {}) // held until the page goes
      })
    })
    const own = await incoming.getDirectoryHandle(name, { create: true })
    this.sweep(incoming, name).catch(() => {})
    return own
  }

  // Removes the folders that no living page holds.
  async sweep(incoming, ownName) {
    const { held = [] } = await this.scope.navigator.locks.query()
    const alive = new Set(held.map((l) => l.name))
    for await (const [name, handle] of incoming.entries()) {
      if (name === ownName || handle.kind !== 'directory' || alive.has(LOCK_PREFIX + name)) continue
      await incoming.removeEntry(name, { recursive: true }).catch(() => {})
    }
  }

  // A sink writing to a new file of this page's folder. The file is named by
  // the engine, never by the peer.
  async sink(fileName) {
    const dir = await this.folder()
    const handle = await dir.getFileHandle(fileName, { create: true })
    const writable = await handle.createWritable()
    let open = true
    const remove = () => dir.removeEntry(fileName).catch(() => {})
    return {
      kind: 'disk',
      async write(bytes) {
        await writable.write(bytes)
      },
      async finish(type) {
        open = false
        await writable.close()
        const file = await handle.getFile()
        return type && file.type !== type ? new Blob([file], { type }) : file
      },
      async discard() {
        if (open) {
          open = false
          await writable.abort().catch(() => {})
        }
        await remove()
      },
    }
  }
}

// Picks the sink for each incoming file.
export function sinkFactory({ scope = globalThis, timers = globalThis, batchBytes, preferDisk = true } = {}) {
  let store = null
  if (preferDisk && canWriteToDisk(scope)) store = new IncomingStore(scope)
  else if (preferDisk && canStoreParts(scope)) store = new StoredParts({ scope, timers, batchBytes })
  return async (fileName) => {
    if (store) {
      try {
        return await store.sink(fileName)
      } catch {
        // no room or no permission on disk: fall back to memory
      }
    }
    return memorySink({ batchBytes })
  }
}
