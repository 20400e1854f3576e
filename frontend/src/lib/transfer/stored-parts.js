// Received files kept in the browser's IndexedDB, for pages that cannot write
// to the origin private file system: plain http, which is how most devices
// open Vantri on a LAN address. The pieces are gathered into Blobs of a few
// MiB and each is put into the database, where the browser writes it to its
// own files on disk and lets go of its memory; at the end the batches come
// back as disk-backed Blobs that make up the download without being read.
//
// Batches belong to an owner, one per page. A page renews its owner record
// while it lives, and each page that opens the store removes the batches of
// owners not seen for a while (pages closed or crashed mid-transfer): pages
// on plain http have no Web Locks to tell living pages from gone ones.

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
    await db.put(OWNERS, this.now(), this.owner)
    const renew = this.timers.setInterval(() => {
      db.put(OWNERS, this.now(), this.owner).catch(() => this.timers.clearInterval(renew))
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
      if (owner === this.owner || this.now() - seen[i] < GONE_AFTER_MS) return
      parts.delete(ownerRange(this.scope, owner))
      owners.delete(owner)
    })
    await tx.done
  }

  // A sink (sinks.js) storing a new file under `fileName`, which the engine
  // chooses, never the peer.
  async sink(fileName) {
    const db = await this.database()
    const range = ownerRange(this.scope, this.owner, fileName)
    const batcher = new BlobBatcher({ batchBytes: this.batchBytes })
    let sequence = 0
    let storedBytes = 0
    const put = async (blob) => {
      await db.put(PARTS, blob, [this.owner, fileName, sequence])
      sequence++
      storedBytes += blob.size
    }
    return {
      kind: 'stored',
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
        await db.delete(PARTS, range)
      },
    }
  }
}
