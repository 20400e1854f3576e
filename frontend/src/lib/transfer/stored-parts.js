// Received files kept in the browser's IndexedDB, for pages that cannot write
// to the origin private file system: plain http, which is how most devices
// open Vantri on a LAN address. The pieces are gathered into Blobs of a few
// MiB and each is put into the database, where the browser writes it to its
// own files on disk and lets go of its memory; at the end the batches come
// back as disk-backed Blobs that make up the download without being read.
//
// Batches belong to an owner: the transfer batch they were received for
// (or, without one, the page). A page renews the owners it holds while it
// lives, and each page that opens the store removes the batches of owners not
// seen for a while (pages closed or crashed mid-transfer): pages on plain
// http have no Web Locks to tell living pages from gone ones. A page that is
// reloaded comes back well within that, and continues the files it finds.

import { openDB } from 'idb'
import { BlobBatcher } from './blob-parts.js'

const DB_NAME = 'vantri-incoming'
const DB_VERSION = 1
const PARTS = 'parts' // [owner, file name, sequence] → Blob
const OWNERS = 'owners' // owner → when its page was last seen alive (ms)

// Hidden tabs run timers at most once a minute; an owner is gone only after
// several renewals were missed.
export const ALIVE_EVERY_MS = 60_000
export const GONE_AFTER_MS = 10 * 60_000

export function canStoreParts(scope = globalThis) {
  return !!(scope.indexedDB && scope.IDBKeyRange)
}

// Every key of one owner, or of one of its files.
function ownerRange(scope, owner, fileName) {
  return fileName === undefined
    ? scope.IDBKeyRange.bound([owner], [owner, []])
    : scope.IDBKeyRange.bound([owner, fileName], [owner, fileName, []])
}

// A random folder or owner name: 16 hex digits.
export function randomName(scope) {
  return Array.from(scope.crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('')
}

export class StoredParts {
  constructor({ scope = globalThis, now = Date.now, timers = globalThis, batchBytes } = {}) {
    this.scope = scope
    this.now = now
    this.timers = timers
    this.batchBytes = batchBytes
    this.owner = randomName(scope)
    this.held = new Map() // owner → sinks open under it
    this.ready = null
  }

  database() {
    if (!this.ready) {
      this.ready = this.open()
      this.ready.catch(() => {
        this.ready = null // a later file tries again
      })
    }
    return this.ready
  }

  async open() {
    const db = await openDB(DB_NAME, DB_VERSION, {
      upgrade(upgrading) {
        upgrading.createObjectStore(PARTS)
        upgrading.createObjectStore(OWNERS)
      },
    })
    const renew = this.timers.setInterval(() => {
      Promise.all([...this.held.keys()].map((owner) => db.put(OWNERS, this.now(), owner))).catch(() =>
        this.timers.clearInterval(renew),
      )
    }, ALIVE_EVERY_MS)
    await this.sweep(db).catch(() => {})
    return db
  }

  // Removes the batches of owners whose pages are gone.
  async sweep(db) {
    const tx = db.transaction([OWNERS, PARTS], 'readwrite')
    const owners = tx.objectStore(OWNERS)
    const [names, seen] = await Promise.all([owners.getAllKeys(), owners.getAll()])
    const parts = tx.objectStore(PARTS)
    names.forEach((owner, i) => {
      if (this.held.has(owner) || this.now() - seen[i] < GONE_AFTER_MS) return
      parts.delete(ownerRange(this.scope, owner))
      owners.delete(owner)
    })
    await tx.done
  }

  hold(owner) {
    this.held.set(owner, (this.held.get(owner) || 0) + 1)
  }

  letGo(owner) {
    const count = (this.held.get(owner) || 1) - 1
    if (count > 0) this.held.set(owner, count)
    else this.held.delete(owner)
  }

  // A sink (sinks.js) storing a file under `fileName` of `owner`, both chosen
  // by the engine, never by the peer. What an earlier page stored under the
  // same names is its `parts`, which the next writes follow.
  async sink(fileName, owner = this.owner) {
    const db = await this.database()
    this.hold(owner)
    await db.put(OWNERS, this.now(), owner)
    const scope = this.scope
    const range = ownerRange(scope, owner, fileName)
    const batcher = new BlobBatcher({ batchBytes: this.batchBytes })
    const parts = await db.getAll(PARTS, range)
    let sequence = parts.length
    let storedBytes = parts.reduce((sum, part) => sum + part.size, 0)
    let held = true
    const letGo = () => {
      if (held) this.letGo(owner)
      held = false
    }
    const put = async (blob) => {
      await db.put(PARTS, blob, [owner, fileName, sequence])
      sequence++
      storedBytes += blob.size
    }
    return {
      kind: 'stored',
      parts,
      // The browser keeps a stored Blob that is still read after its record went.
      mustOutliveDownload: false,
      // Keeps only the first `count` stored parts.
      async keep(count) {
        if (count >= sequence) return
        await db.delete(PARTS, scope.IDBKeyRange.bound([owner, fileName, count], [owner, fileName, []]))
        parts.length = count
        sequence = count
        storedBytes = parts.reduce((sum, part) => sum + part.size, 0)
      },
      async write(bytes) {
        const blob = batcher.add(bytes)
        if (blob) await put(blob)
      },
      async finish(type) {
        const last = batcher.flush()
        if (last) await put(last)
        const parts = await db.getAll(PARTS, range)
        // Batches swept away (this page was taken for gone while it slept)
        // must fail the file rather than make a shorter download.
        const size = parts.reduce((sum, part) => sum + part.size, 0)
        if (parts.length !== sequence || size !== storedBytes) throw new Error('stored batches are missing')
        return new Blob(parts, { type })
      },
      async discard() {
        batcher.clear()
        letGo()
        await db.delete(PARTS, range)
      },
    }
  }
}
