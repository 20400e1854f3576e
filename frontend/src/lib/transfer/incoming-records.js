// What a receiving page remembers of the batches it accepted, so that the
// same page after a reload can take a returning sender's resume without
// asking again: the offer, which files ended, and each file's first-block
// digest. A small JSON map in localStorage; the bytes themselves stay in the
// sink's store (sinks.js, stored-parts.js).

import { DatedRecords } from '../dated-records.js'

const KEY = 'vantri.incoming'
// An unfinished batch not touched for this long is forgotten, its stored
// parts with it.
export const KEEP_UNFINISHED_MS = 60 * 60_000

export class IncomingRecords extends DatedRecords {
  constructor(options) {
    super(KEY, KEEP_UNFINISHED_MS, options)
  }

  // The record of `batch` if it is still fresh.
  get(batch) {
    const record = this.all()[batch]
    return this.isFresh(record) ? record : null
  }

  // Merges `changes` into the record of `batch` and renews it.
  put(batch, changes) {
    const map = this.all()
    map[batch] = { ...(map[batch] || {}), ...changes, at: this.now() }
    this.write(this.fresh(map))
  }

  remove(batch) {
    const map = this.all()
    if (!(batch in map)) return
    delete map[batch]
    this.write(map)
  }
}
