// Choosing several devices to send the same files to. While the row
// chooses, a click on a device's button chooses it or lets it go instead of
// opening its conversation; a device that leaves the row leaves the choice. Each recipient gets a batch of its own (its own
// question and entries), so that one device declining leaves the others'
// transfers running.

export class RecipientChoice {
  constructor() {
    // on: the row chooses; peers: the chosen devices, in the order chosen.
    this.state = { on: false, peers: [] }
  }

  start() {
    this.state.on = true
    this.state.peers = []
  }

  stop() {
    this.state.on = false
    this.state.peers = []
  }

  toggle(peer) {
    if (!this.state.on) return
    const peers = this.state.peers
    this.state.peers = peers.includes(peer) ? peers.filter((p) => p !== peer) : [...peers, peer]
  }

  // Every device of the row, or none once they all are.
  toggleAll(rowPeers) {
    if (!this.state.on) return
    const all = rowPeers.every((p) => this.state.peers.includes(p))
    this.state.peers = all ? [] : [...rowPeers]
  }

  // The row now holds `rowPeers`: devices that left are no longer chosen,
  // and with fewer than two devices there is nothing to choose among.
  rowChanged(rowPeers) {
    if (!this.state.on) return
    if (rowPeers.length < 2) return this.stop()
    const kept = this.state.peers.filter((p) => rowPeers.includes(p))
    if (kept.length !== this.state.peers.length) this.state.peers = kept
    return undefined
  }

  isSelected(peer) {
    return this.state.on && this.state.peers.includes(peer)
  }

  // The devices files go to: the chosen ones while the row chooses.
  get recipients() {
    return this.state.on ? [...this.state.peers] : []
  }
}
