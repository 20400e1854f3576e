// When a device counts as gone: its data connection ended, or the server's
// peer list stopped naming it, and no new connection to it opened within
// GRACE_MS. A reload comes back well within that; a closed page or a device
// that lost the network does not, and the transfers with it say so.

export const DEPARTURE_GRACE_MS = 4000

export class DepartureWatch {
  // onDeparted(peer) is called once per absence that lasted the grace.
  constructor({ onDeparted, graceMs = DEPARTURE_GRACE_MS, timers = globalThis }) {
    this.onDeparted = onDeparted
    this.graceMs = graceMs
    this.timers = timers
    this.pending = new Map() // peer → timer
  }

  // A sign that `peer` is away; the first one starts its grace.
  missing(peer) {
    if (this.pending.has(peer)) return
    this.pending.set(
      peer,
      this.timers.setTimeout(() => {
        this.pending.delete(peer)
        this.onDeparted(peer)
      }, this.graceMs),
    )
  }

  // A connection to `peer` opened again.
  back(peer) {
    const timer = this.pending.get(peer)
    if (timer === undefined) return
    this.timers.clearTimeout(timer)
    this.pending.delete(peer)
  }

  isPending(peer) {
    return this.pending.has(peer)
  }
}
