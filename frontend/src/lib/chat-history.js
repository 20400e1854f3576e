// The conversations kept in the browser's IndexedDB, so that a reload shows
// them again and texts not yet delivered are still sent. Per device: its
// entries (texts with their delivery state, file entries) within the bounds
// of history-bounds.js, and whether the conversation wants its connection
// back. None of it leaves the browser. Each ID the browser registers keeps
// its own: a second tab, which has an ID of its own, must not take up the
// conversations of the first.
import { openDB } from 'idb'
import { applyBounds } from './history-bounds.js'

const DB_PREFIX = 'vantri-chat/'
const DB_VERSION = 1
const ENTRIES = 'entries' // [peer, entry id] → record
const BY_ORDER = 'byOrder' // [peer, order]: a device's entries oldest first
const CONVERSATIONS = 'conversations' // peer → { peer, wanted }

// What is stored of an entry: plain values only, whatever the page made of
// the object (the page's copy may be reactive).
export function toRecord(peer, entry) {
  const record = { peer, id: entry.id, kind: entry.kind, src: entry.src, sender: entry.sender, at: entry.at, order: entry.order }
  if (entry.kind === 'text') {
    record.text = entry.data.data
    if (entry.delivery) record.delivery = entry.delivery
  } else {
    record.file = { name: entry.file.name, size: entry.file.size, outcome: entry.file.outcome, error: entry.file.error || null }
  }
  return record
}

export function fromRecord(record) {
  const { id, kind, src, sender, at, order } = record
  if (kind === 'text') {
    const entry = { id, kind, src, data: { type: 'text', data: record.text }, sender, at, order }
    if (record.delivery) entry.delivery = record.delivery
    return entry
  }
  return { id, kind, src, file: { ...record.file }, sender, at, order }
}

const peerRange = (scope, peer) => scope.IDBKeyRange.bound([peer], [peer, []])

export class ChatHistory {
  //   scope: where indexedDB and IDBKeyRange are (the window)
  //   now(): ms
  //   owner: the page's own ID; set before the first use
  constructor({ scope = globalThis, now = Date.now, owner = '' } = {}) {
    this.scope = scope
    this.now = now
    this.owner = owner
    this.ready = null
    // Writes go one after another, so that a later state of an entry is
    // never overwritten by an earlier one.
    this.queue = Promise.resolve()
  }

  database() {
    if (!this.scope.indexedDB || !this.owner) return Promise.reject(new Error('no IndexedDB or no owner'))
    if (!this.ready) {
      this.ready = openDB(DB_PREFIX + this.owner, DB_VERSION, {
        upgrade(db) {
          db.createObjectStore(ENTRIES, { keyPath: ['peer', 'id'] }).createIndex(BY_ORDER, ['peer', 'order'])
          db.createObjectStore(CONVERSATIONS, { keyPath: 'peer' })
        },
      })
      this.ready.catch(() => (this.ready = null))
    }
    return this.ready
  }

  // Every kept conversation: [{ peer, wanted, entries }], entries oldest
  // first and within bounds. Empty when the browser keeps nothing.
  async load() {
    if (!this.scope.indexedDB) return []
    try {
      const db = await this.database()
      const conversations = new Map()
      for (const c of await db.getAll(CONVERSATIONS)) conversations.set(c.peer, { peer: c.peer, wanted: !!c.wanted, entries: [] })
      const records = await db.getAllFromIndex(ENTRIES, BY_ORDER)
      for (const record of records) {
        if (!conversations.has(record.peer)) conversations.set(record.peer, { peer: record.peer, wanted: false, entries: [] })
        conversations.get(record.peer).entries.push(fromRecord(record))
      }
      for (const c of conversations.values()) c.entries = applyBounds(c.entries, this.now()).kept
      return [...conversations.values()]
    } catch (err) {
      console.warn('chat history unavailable:', err)
      return []
    }
  }

  // Adds or updates `entry` of `peer`'s conversation; a new one may push the
  // oldest out.
  put(peer, entry, { added = false } = {}) {
    const record = toRecord(peer, entry)
    return this.write(async (db) => {
      await db.put(ENTRIES, record)
      if (added) await this.bound(db, peer)
    })
  }

  setWanted(peer, wanted) {
    return this.write((db) => db.put(CONVERSATIONS, { peer, wanted }))
  }

  // Forgets `peer`'s entries; whether it wants its connection stays.
  clear(peer) {
    return this.write(async (db) => {
      const tx = db.transaction(ENTRIES, 'readwrite')
      const keys = await tx.store.index(BY_ORDER).getAllKeys(peerRange(this.scope, peer))
      await Promise.all([...keys.map((key) => tx.store.delete(key)), tx.done])
    })
  }

  async bound(db, peer) {
    const records = await db.getAllFromIndex(ENTRIES, BY_ORDER, peerRange(this.scope, peer))
    const { dropped } = applyBounds(records.map(fromRecord), this.now())
    if (dropped.length === 0) return
    const tx = db.transaction(ENTRIES, 'readwrite')
    await Promise.all([...dropped.map((entry) => tx.store.delete([peer, entry.id])), tx.done])
  }

  write(action) {
    if (!this.scope.indexedDB) return this.queue
    this.queue = this.queue
      .then(() => this.database())
      .then(action)
      .catch((err) => console.warn('chat history not written:', err))
    return this.queue
  }
}
