// What both sides of a batch share: the files' transfer entries and their
// meters, the control messages over the current link, and how files and the
// whole batch end (a cancel, an error of either side, a broken protocol).
// OutgoingBatch (sender.js) and IncomingBatch (receiver.js) add their own
// side of the protocol.
//
// Events: 'update' (transfer), 'finished' (every file reached a final state),
// 'interrupted' (the link broke), 'linked' (a new link was attached).
//
// A side provides:
//   handleControl(m)   a checked control message of this batch
//   onFileEnded(file)  a file ended early, by either side: tidy up after it
//   goOn()             a file ended and others remain: carry on with them
//   dropQueued()       the batch is over: drop what waits to be sent or stored

import { EventEmitter } from 'events'
import { checkPosition, controlMessage, parseControl } from './messages.js'
import { RateMeter } from './rate.js'
import { StreamLayout } from './stream-position.js'
import { applyProgress, applyState, isFinal } from './transfer-state.js'

export class Batch extends EventEmitter {
  constructor({ batch, peer, transfers, blockSize, now, timers }) {
    super()
    this.id = batch
    this.peer = peer
    this.timers = timers
    this.transfers = transfers
    this.meters = transfers.map(() => new RateMeter({ now }))
    this.now = now
    this.finished = false
    this.link = null
    // When the current link last brought anything: a link that says nothing
    // while its device is off the server is a dead one.
    this.heardAt = now()
    this.setBlockSize(blockSize)
  }

  setBlockSize(blockSize) {
    this.blockSize = blockSize
    this.layout = new StreamLayout(
      this.transfers.map((t) => t.size),
      blockSize,
    )
  }

  send(type, body) {
    return !!this.link && this.link.send(controlMessage(type, this.id, body))
  }

  // A control message on `link`: only the current link's, only this batch's,
  // and a file member must name one of its files.
  onControl(link, text) {
    if (link !== this.link || this.finished) return undefined
    this.heardAt = this.now()
    const parsed = parseControl(text)
    if (!parsed.ok || parsed.message.batch !== this.id) return this.protocolError()
    const m = parsed.message
    if (m.file !== undefined && !checkPosition(this.transfers, this.blockSize, m.file)) return this.protocolError()
    return this.handleControl(m)
  }

  setState(t, state, error = null) {
    applyState(t, state, error)
    this.emit('update', t)
  }

  // Bytes of `file` done so far; never backwards.
  progress(file, bytes) {
    const t = this.transfers[file]
    if (isFinal(t) || bytes <= t.bytesDone) return
    applyProgress(t, this.meters[file], bytes)
    this.emit('update', t)
  }

  // --- endings

  cancel() {
    if (this.finished) return
    for (const t of this.transfers) if (!isFinal(t)) this.endFile(t.index, 'cancelled')
    this.send('cancel')
    this.finish({ linger: true })
  }

  cancelFile(file) {
    const t = this.transfers[file]
    if (!t || isFinal(t)) return
    this.endFile(file, 'cancelled', null, true)
    this.afterFileEnded()
  }

  // The other device is gone (departures.js): the link, if it still looks
  // open, is dropped, and the files wait in 'left' for it to come back.
  depart() {
    if (this.finished) return
    const link = this.link
    this.link = null
    this.dropQueued()
    if (link) link.close()
    for (const t of this.transfers) if (!isFinal(t)) this.setState(t, 'left')
  }

  // Ends a batch that cannot go on (the other page is gone).
  abandon(code) {
    if (this.finished) return
    for (const t of this.transfers) if (!isFinal(t)) this.endFile(t.index, 'failed', code)
    this.finish()
  }

  failFile(file, code) {
    if (isFinal(this.transfers[file])) return
    this.endFile(file, 'failed', code, true)
    this.afterFileEnded()
  }

  protocolError() {
    if (this.finished) return
    this.send('error', { code: 'protocol' })
    for (const t of this.transfers) if (!isFinal(t)) this.endFile(t.index, 'failed', 'protocol')
    this.finish({ linger: true })
  }

  // The other side ended a file (with `file`) or the whole batch: 'cancel' or 'error'.
  onEnded(m) {
    const state = m.type === 'cancel' ? 'cancelled' : 'failed'
    const error = m.type === 'error' ? m.code : null
    if (m.file !== undefined) {
      if (isFinal(this.transfers[m.file])) return
      this.endFile(m.file, state, error)
      this.afterFileEnded()
      return
    }
    for (const t of this.transfers) if (!isFinal(t)) this.endFile(t.index, state, error)
    this.finish()
  }

  // Ends a file early; `notify` first tells the other side why.
  endFile(file, state, error = null, notify = false) {
    this.setState(this.transfers[file], state, error)
    if (notify) this.send(state === 'cancelled' ? 'cancel' : 'error', state === 'cancelled' ? { file } : { file, code: error })
    this.onFileEnded(file)
  }

  afterFileEnded() {
    // The last news (a cancel, an error) still has to reach the other side.
    if (this.transfers.every(isFinal)) this.finish({ linger: true })
    else this.goOn()
  }

  finish({ linger = false } = {}) {
    if (this.finished) return
    this.finished = true
    this.dropQueued()
    const link = this.link
    if (link) {
      if (linger) link.linger(this.timers)
      else link.close()
    }
    this.emit('finished')
  }

  // --- what each side adds

  handleControl() {
    return this.protocolError()
  }

  onFileEnded() {}

  goOn() {}

  dropQueued() {}
}
