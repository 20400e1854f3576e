// The files the user sends: a batch to the engine (each file the legacy way
// on a page that withholds the engine), never the same file to the same
// device twice while its first send runs, and a record of each batch the
// engine carries (unfinished-sends.js), so that a page reloaded before its
// end lists the files to pick again.
//
// Events: 'hint' (code): why files did not go.
import EventEmitter from 'events'
import { UnfinishedSends } from './unfinished-sends.js'
import { isFinal } from './transfer/transfer-state.js'

export class FileSending extends EventEmitter {
  //   state: the page's transfer state, of which the sending keeps
  //     `unfinished`: files an earlier page of this browser was sending when
  //     it went, { batch, peer, name, size }, to be picked again
  //   engine, legacy: the two ways files go
  //   list: the TransferList, which says when an entry ended
  //   storage: localStorage or null, for the sends a reload interrupts
  //   withholdEngine: behave as a page that does not know the engine (tests)
  constructor({ state, engine, legacy, list, storage = null, withholdEngine = false }) {
    super()
    this.engine = engine
    this.legacy = legacy
    this.withholdEngine = withholdEngine
    this.sends = new UnfinishedSends({ storage })
    this.state = state
    this.state.unfinished = this.sends.list()
    // File → peers it is being sent to, from the click on: a second click
    // must not send it again while the first send is under way.
    this.sending = new Map()
    // Entry id → what to do once it ends.
    this.releases = new Map()
    list.on('ended', (t) => this.ended(t))
  }

  // Sends `files` to `peer`. Files already on their way to it from an
  // earlier click are left out. Resolves to true when files went on their
  // way (the picker then lets them go), false when the page said why not.
  async send(peer, files) {
    const refuse = (hint) => {
      this.emit('hint', hint)
      return false
    }
    if (!peer) return refuse('connectFirst')
    const chosen = Array.from(files || [])
    if (chosen.length === 0) return refuse('chooseFileFirst')
    const fresh = chosen.filter((f) => !(this.sending.get(f) || new Set()).has(peer))
    if (fresh.length === 0) return refuse('alreadySending')
    for (const f of fresh) {
      if (!this.sending.has(f)) this.sending.set(f, new Set())
      this.sending.get(f).add(peer)
    }
    const release = (f) => {
      const peers = this.sending.get(f)
      if (!peers) return
      peers.delete(peer)
      if (peers.size === 0) this.sending.delete(f)
    }
    if (this.withholdEngine) {
      fresh.forEach((f) => this.releaseWhenFinal(this.legacy.sendFile(f, peer), () => release(f)))
      return true
    }
    try {
      const batch = await this.engine.sendFiles(peer, fresh)
      batch.transfers.forEach((t, i) => this.releaseWhenFinal(t, () => release(fresh[i])))
      this.sends.add(batch.id, peer, batch.transfers)
      return true
    } catch (err) {
      console.error(err)
      fresh.forEach(release)
      return refuse('sendFailed')
    }
  }

  // A file of an earlier page picked again: it goes to the same device,
  // which continues what it kept of it.
  resend(item, files) {
    this.state.unfinished = this.state.unfinished.filter((u) => u !== item)
    this.sends.remove(item.batch, item.name)
    return this.send(item.peer, files)
  }

  releaseWhenFinal(t, release) {
    if (isFinal(t)) release()
    else this.releases.set(t.id, release)
  }

  // The record goes whichever way the file went: a batch that the engine
  // gave over to the legacy flow keeps its entries.
  ended(t) {
    if (t.direction === 'send') this.sends.remove(t.batch, t.name)
    const release = this.releases.get(t.id)
    this.releases.delete(t.id)
    if (release) release()
  }
}
