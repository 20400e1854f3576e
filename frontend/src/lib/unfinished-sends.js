// Files this browser was sending when its page went away (a reload, a
// closed tab): a small record per batch in localStorage, so that the next
// page can list them and offer to pick each file again. The browser cannot
// reopen a picked file by itself; the receiver continues the part it kept.

const KEY = 'vantri.sending'
// The receiver keeps a stopped file's part for about this long.
export const KEEP_MS = 60 * 60_000

export class UnfinishedSends {
  constructor({ storage = null, now = Date.now } = {}) {
    this.storage = storage
    this.now = now
  }

  read() {
    try {
      const map = JSON.parse((this.storage && this.storage.getItem(KEY)) || '{}')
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
      // storage full or denied: nothing to list after a reload
    }
  }

  // Every file of the fresh records: [{ batch, peer, name, size }].
  list() {
    const at = this.now()
    return Object.entries(this.read())
      .filter(([, r]) => r && at - r.at < KEEP_MS && Array.isArray(r.files))
      .flatMap(([batch, r]) => r.files.map((f) => ({ batch, peer: String(r.peer), name: String(f.name), size: Number(f.size) })))
  }

  add(batch, peer, files) {
    const map = this.read()
    map[batch] = { peer, files: files.map(({ name, size }) => ({ name, size })), at: this.now() }
    this.write(this.fresh(map))
  }

  // Drops `batch`'s record, or only its file `name`.
  remove(batch, name) {
    const map = this.read()
    const record = map[batch]
    if (!record) return
    if (name !== undefined) record.files = (record.files || []).filter((f) => f.name !== name)
    if (name === undefined || record.files.length === 0) delete map[batch]
    this.write(map)
  }

  fresh(map) {
    const at = this.now()
    return Object.fromEntries(Object.entries(map).filter(([, r]) => r && at - r.at < KEEP_MS))
  }
}
