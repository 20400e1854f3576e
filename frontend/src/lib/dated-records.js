// A small map of records in localStorage, each stamped with the time it was
// last written (`at`) and forgotten once older than `keepMs`. Without
// storage, or when it is full or denied, nothing is kept: a record only
// helps a later page, and a page without one starts over.
export class DatedRecords {
  constructor(key, keepMs, { storage = null, now = Date.now } = {}) {
    this.key = key
    this.keepMs = keepMs
    this.storage = storage
    this.now = now
  }

  // Every record as stored, fresh or not.
  all() {
    if (!this.storage) return {}
    try {
      const map = JSON.parse(this.storage.getItem(this.key) || '{}')
      return map && typeof map === 'object' && !Array.isArray(map) ? map : {}
    } catch {
      return {}
    }
  }

  write(map) {
    if (!this.storage) return
    try {
      if (Object.keys(map).length === 0) this.storage.removeItem(this.key)
      else this.storage.setItem(this.key, JSON.stringify(map))
    } catch {
      // storage full or denied: the records cannot outlive the page
    }
  }

  isFresh(record) {
    return Boolean(record) && this.now() - record.at < this.keepMs
  }

  // `map` without the records that are too old.
  fresh(map) {
    return Object.fromEntries(Object.entries(map).filter(([, r]) => this.isFresh(r)))
  }
}
