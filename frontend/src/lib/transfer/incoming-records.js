// What a receiving page remembers of the batches it accepted, so that the
// same page after a reload can take a returning sender's resume without
// asking again: the offer, which files ended, and each file's first-block
// digest. A small JSON map in localStorage; the bytes themselves stay in the
// sink's store (sinks.js, stored-parts.js).

const KEY = 'vantri.incoming'
// An unfinished batch not touched for this long is forgotten, its stored
// parts with it.
export const KEEP_UNFINISHED_MS = 60 * 60_000

export class IncomingRecords {
  constructor({ storage = null, now = Date.now } = {}) {
    this.storage = storage
    this.now = now
  }

  all() {
    if (!this.storage) return {}
    try {
      const map = JSON.parse(this.storage.getItem(KEY) || '{}')
      return map && typeof map === 'object' && !Array.isArray(map) ? map : {}
    } catch {
      return {}
    }
  }

  write(map) {
    if (!this.storage) return
    try {
      if (Object.keys(map).length === 0) this.storage.removeItem(KEY)
      else this.storage.setItem(KEY, JSON.stringify(map))
    } catch {
      // storage full or denied: the batch just cannot outlive the page
    }
  }

  // The record of `batch` if it is still fresh.
  get(batch) {
    const record = this.all()[batch]
    return record && this.now() - record.at < KEEP_UNFINISHED_MS ? record : null
  }

  // Merges `changes` into the record of `batch` and renews it.
  put(batch, changes) {
    const map = this.all()
    map[batch] = { ...(map[batch] || {}), ...changes, at: this.now() }
    this.write(this.pruned(map))
  }

  remove(batch) {
    const map = this.all()
    if (!(batch in map)) return
    delete map[batch]
    this.write(map)
  }

  pruned(map) {
    const at = this.now()
    return Object.fromEntries(Object.entries(map).filter(([, r]) => r && at - r.at < KEEP_UNFINISHED_MS))
  }
}
