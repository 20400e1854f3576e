// The conversations kept in the browser's IndexedDB, so that a reload shows
// them again and texts not yet delivered are still sent. Per device: its
// entries (texts with their delivery state, file entries) within the bounds
// of history-bounds.js, and whether the conversation wants its connection
// back. None of it leaves the browser. Each ID the browser registers keeps
// its own: a second tab, which has an ID of its own, must not take up the
// conversations of the first.
//
// A write to IndexedDB takes a while, and a page that reloads meanwhile
// loses it: a text typed just before a reload would be gone. So every change
// is first noted in a journal in localStorage, which is written at once, and
// struck from it when IndexedDB has it; the next page applies what the
// journal still holds before it reads.
import { openDB } from 'idb'
import { applyBounds } from './history-bounds.js'

const DB_PREFIX = 'vantri-chat/'
const DB_VERSION = 1
const ENTRIES = 'entries' // [peer, entry id] → record
const BY_ORDER = 'byOrder' // [peer, order]: a device's entries oldest first
const CONVERSATIONS = 'conversations' // peer → { peer, wanted }
const JOURNAL_PREFIX = 'vantri-chat-journal/'
const MAX_JOURNAL = 1000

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
    // Changes not yet in IndexedDB, oldest first: { op, peer, … }.
    this.journal = []
    this.replayed = null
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
      await this.replayJournal()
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
    return this.change({ op: 'put', peer, record: toRecord(peer, entry), added })
  }

  setWanted(peer, wanted) {
    return this.change({ op: 'wanted', peer, wanted })
  }

  // Forgets `peer`'s entries; whether it wants its connection stays.
  clear(peer) {
    return this.change({ op: 'clear', peer })
  }

  async apply(db, change) {
    if (change.op === 'put') {
      await db.put(ENTRIES, change.record)
      if (change.added) await this.bound(db, change.peer)
    } else if (change.op === 'wanted') {
      await db.put(CONVERSATIONS, { peer: change.peer, wanted: change.wanted })
    } else if (change.op === 'clear') {
      const tx = db.transaction(ENTRIES, 'readwrite')
      const keys = await tx.store.index(BY_ORDER).getAllKeys(peerRange(this.scope, change.peer))
      await Promise.all([...keys.map((key) => tx.store.delete(key)), tx.done])
    }
  }

  // Notes `change` in the journal, then writes it after the writes before
  // it; one that fails stays in the journal for the next page to try.
  change(change) {
    if (!this.scope.indexedDB) return this.queue
    // Taken in before this page's first note replaces the journal.
    const replayed = this.replayJournal()
    this.note(() => this.journal.push(change))
    return this.write(async (db) => {
      await replayed
      await this.apply(db, change)
      this.strike([change])
    })
  }

  // What an earlier page of this owner noted and IndexedDB may not have:
  // applied once, in order, before this page reads or writes anything.
  // Applying a change twice does no harm. Changes that cannot be applied
  // stay in the journal for the next page.
  replayJournal() {
    if (!this.owner) return Promise.resolve()
    if (!this.replayed) {
      const earlier = this.readJournal()
      if (earlier.length === 0) this.replayed = Promise.resolve()
      else {
        this.note(() => (this.journal = [...earlier, ...this.journal]))
        this.replayed = this.database()
          .then(async (db) => {
            for (const change of earlier) await this.apply(db, change)
            this.strike(earlier)
          })
          .catch((err) => console.warn('chat history journal not applied:', err))
      }
    }
    return this.replayed
  }

  journalKey() {
    return JOURNAL_PREFIX + this.owner
  }

  readJournal() {
    try {
      const text = this.owner && this.scope.localStorage ? this.scope.localStorage.getItem(this.journalKey()) : null
      const earlier = text ? JSON.parse(text) : []
      return Array.isArray(earlier) ? earlier : []
    } catch {
      return []
    }
  }

  strike(changes) {
    this.note(() => (this.journal = this.journal.filter((c) => !changes.includes(c))))
  }

  // Changes the journal with `edit` and stores it; a browser that refuses
  // localStorage still writes to IndexedDB, only without this safeguard.
  note(edit) {
    edit()
    // Only while IndexedDB fails for good would it grow; the oldest go first.
    if (this.journal.length > MAX_JOURNAL) this.journal = this.journal.slice(-MAX_JOURNAL)
    if (!this.owner) return
    try {
      const storage = this.scope.localStorage
      if (!storage) return
      if (this.journal.length === 0) storage.removeItem(this.journalKey())
      else storage.setItem(this.journalKey(), JSON.stringify(this.journal))
    } catch {
      // full or refused: IndexedDB alone
    }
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
