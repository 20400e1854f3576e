// Every file the page sends or receives, whichever way it goes (the engine
// or the legacy flow), in one list, oldest first, kept until the page closes
// or the user clears the ones that reached their outcome (their
// conversations keep them).
//
// Events: 'ended' (entry): an entry that has reached its outcome changed
// (the first time it does so, and any time after).
import EventEmitter from 'events'
import { isFinal } from './transfer/transfer-state.js'

export class TransferList extends EventEmitter {
  //   state: the page's transfer state, of which the list keeps `list`
  constructor({ state }) {
    super()
    this.state = state
    this.state.list = []
  }

  // Lists the entries of `source` (the engine, the legacy flow): 'transfer'
  // (entry) a new one, 'update' (entry) it changed.
  follow(source) {
    source.on('transfer', (t) => this.state.list.push(t))
    source.on('update', (t) => this.changed(t))
  }

  changed(t) {
    if (!isFinal(t)) return
    // A file that a later send from the same device took over shows once.
    if (t.superseded) this.state.list = this.state.list.filter((entry) => entry !== t)
    this.emit('ended', t)
  }

  // The devices that files still go to.
  outgoingPeers() {
    return new Set(this.running('send').map((t) => t.peer))
  }

  // The entries that have not reached their outcome, of `direction` or both.
  running(direction = null) {
    return this.state.list.filter((t) => !isFinal(t) && (!direction || t.direction === direction))
  }

  clearFinished() {
    this.state.list = this.state.list.filter((t) => !isFinal(t))
  }
}
