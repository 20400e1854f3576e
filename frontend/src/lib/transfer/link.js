// A link: the two data channels of one batch, laid over the peer connection
// of a PeerJS data connection that both pages have agreed to use for the
// engine (negotiation.js).
//
// Both channels are "negotiated" (each side creates them with the same
// stream id), so no `datachannel` event reaches PeerJS, which would take the
// channel for its own; and they need no new offer or answer, since the
// connection already carries data channels.
//   control: JSON text, one control message per data-channel message
//   bulk:    binary block frames, sent without any packing or re-chunking
// The PeerJS connection owns the peer connection: closing it closes both
// channels, and either channel closing closes the link.

import { EventEmitter } from 'events'

export const CONTROL_CHANNEL_ID = 64
export const BULK_CHANNEL_ID = 65
export const LINK_OPEN_TIMEOUT_MS = 15000
// How long a side that ended a batch keeps the link, so that its last
// message still reaches the other side, which then closes it: LINGER_MS
// after the control channel has handed its last message to the transport,
// and never longer than MAX_LINGER_MS.
export const LINGER_MS = 2000
export const MAX_LINGER_MS = 30000
const LINGER_CHECK_MS = 250

export class Link extends EventEmitter {
  // `conn` is an open PeerJS DataConnection. Emits 'message' (text of a
  // control message), 'frame' (ArrayBuffer) and, once, 'close'.
  constructor(conn) {
    super()
    this.conn = conn
    this.closed = false
    const pc = conn.peerConnection
    if (!pc) throw new Error('the data connection has no peer connection')
    this.control = pc.createDataChannel('vantri-control', { negotiated: true, id: CONTROL_CHANNEL_ID, ordered: true })
    this.bulk = pc.createDataChannel('vantri-bulk', { negotiated: true, id: BULK_CHANNEL_ID, ordered: true })
    this.bulk.binaryType = 'arraybuffer'
    this.control.onmessage = (e) => {
      if (!this.closed) this.emit('message', e.data)
    }
    this.bulk.onmessage = (e) => {
      if (!this.closed) this.emit('frame', e.data)
    }
    const lost = () => this.close()
    this.control.onclose = lost
    this.bulk.onclose = lost
    this.onConnClose = lost
    conn.on('close', this.onConnClose)
    this.onState = () => {
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') lost()
    }
    pc.addEventListener('connectionstatechange', this.onState)
    this.pc = pc
  }

  // Resolves once both channels are open; rejects if the link closes or the
  // channels do not open in time.
  opened(timeoutMs = LINK_OPEN_TIMEOUT_MS) {
    const isOpen = () => this.control.readyState === 'open' && this.bulk.readyState === 'open'
    if (isOpen()) return Promise.resolve(this)
    return new Promise((resolve, reject) => {
      const done = (err) => {
        clearTimeout(timer)
        this.control.removeEventListener('open', check)
        this.bulk.removeEventListener('open', check)
        this.off('close', onClose)
        if (err) reject(err)
        else resolve(this)
      }
      const check = () => isOpen() && done()
      const onClose = () => done(new Error('link closed before it opened'))
      const timer = setTimeout(() => {
        done(new Error('link did not open in time'))
        this.close()
      }, timeoutMs)
      this.control.addEventListener('open', check)
      this.bulk.addEventListener('open', check)
      this.once('close', onClose)
    })
  }

  // Sends a control message (already JSON text). False when the link is gone.
  send(text) {
    if (this.closed || this.control.readyState !== 'open') return false
    try {
      this.control.send(text)
      return true
    } catch {
      this.close()
      return false
    }
  }

  // Closes the link once what it sent last has had time to arrive; the other
  // side, having read it, usually closes it first.
  linger(timers = globalThis) {
    const started = Date.now()
    const check = () => {
      if (this.closed) return
      const waited = Date.now() - started
      if (this.control.bufferedAmount > 0 && waited < MAX_LINGER_MS - LINGER_MS) {
        timers.setTimeout(check, LINGER_CHECK_MS)
        return
      }
      timers.setTimeout(() => this.close(), LINGER_MS)
    }
    check()
  }

  // Closes the channels, and the data connection with them unless
  // `keepConnection` (the legacy flow takes the connection over).
  close({ keepConnection = false } = {}) {
    if (this.closed) return
    this.closed = true
    this.control.onmessage = this.bulk.onmessage = null
    this.control.onclose = this.bulk.onclose = null
    this.conn.off('close', this.onConnClose)
    this.pc.removeEventListener('connectionstatechange', this.onState)
    try {
      this.control.close()
      this.bulk.close()
    } catch {
      // already closed
    }
    if (!keepConnection) this.conn.close()
    this.emit('close')
  }
}
