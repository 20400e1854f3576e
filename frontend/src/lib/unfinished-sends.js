// Files this browser was sending when its page went away (a reload, a
// closed tab): a small record per batch in localStorage, so that the next
// page can list them and offer to pick each file again. The browser cannot
// reopen a picked file by itself; the receiver continues the part it kept.

import { DatedRecords } from './dated-records.js'

const KEY = 'vantri.sending'
// The receiver keeps a stopped file's part for about this long.
export const KEEP_MS = 60 * 60_000

export class UnfinishedSends extends DatedRecords {
  constructor(options) {
    super(KEY, KEEP_MS, options)
  }

  // Every file of the fresh records: [{ batch, peer, name, size }].
  list() {
    return Object.entries(this.all())
      .filter(([, r]) => this.isFresh(r) && Array.isArray(r.files))
      .flatMap(([batch, r]) => r.files.map((f) => ({ batch, peer: String(r.peer), name: String(f.name), size: Number(f.size) })))
  }

  add(batch, peer, files) {
    const map = this.all()
    map[batch] = { peer, files: files.map(({ name, size }) => ({ name, size })), at: this.now() }
    this.write(this.fresh(map))
  }

  // Drops `batch`'s record, or only its file `name`.
  remove(batch, name) {
    const map = this.all()
    const record = map[batch]
    if (!record) return
    if (name !== undefined) record.files = (record.files || []).filter((f) => f.name !== name)
    if (name === undefined || record.files.length === 0) delete map[batch]
    this.write(map)
  }
}
