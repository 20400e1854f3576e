// In-memory stand-ins for the browser's data channels and PeerJS data
// connections: enough of them for the engine to run under Node. A channel
// counts what is sent as buffered until the other side has it, and fires
// `bufferedamountlow` as the browser does.
import { EventEmitter } from 'node:events'

export class FakeChannel extends EventTarget {
  constructor(label) {
    super()
    this.label = label
    this.readyState = 'connecting'
    this.bufferedAmount = 0
    this.bufferedAmountLowThreshold = 0
    this.binaryType = 'blob'
    this.peer = null
    this.onmessage = null
    this.onclose = null
    this.sent = [] // every message, for tests that look at the wire
    this.tamper = null // (data) → data, to damage a message on its way
    this.delivery = Promise.resolve()
  }

  open() {
    if (this.readyState !== 'connecting') return
    this.readyState = 'open'
    this.dispatchEvent(new Event('open'))
  }

  send(data) {
    if (this.readyState !== 'open') throw new Error('InvalidStateError')
    const size = typeof data === 'string' ? Buffer.byteLength(data) : data.byteLength
    this.sent.push(data)
    this.bufferedAmount += size
    const out = this.tamper ? this.tamper(data) : data
    // One message a macrotask, in order, like a link of finite speed.
    this.delivery = this.delivery.then(() => new Promise((resolve) => setImmediate(resolve))).then(() => {
      if (this.readyState !== 'open') return
      const before = this.bufferedAmount
      this.bufferedAmount -= size
      if (before > this.bufferedAmountLowThreshold && this.bufferedAmount <= this.bufferedAmountLowThreshold) {
        this.dispatchEvent(new Event('bufferedamountlow'))
      }
      const peer = this.peer
      if (peer && peer.readyState === 'open' && peer.onmessage) peer.onmessage({ data: out })
    })
  }

  close() {
    for (const ch of [this, this.peer]) {
      if (!ch || ch.readyState === 'closed') continue
      ch.readyState = 'closed'
      if (ch.onclose) ch.onclose()
      ch.dispatchEvent(new Event('close'))
    }
  }
}

// The peer connection behind a fake data connection: negotiated channels
// with the same id on both sides are joined.
class FakePeerConnection extends EventTarget {
  constructor() {
    super()
    this.other = null
    this.channels = new Map()
    this.tampers = {} // channel id → function damaging what this side sends
    this.connectionState = 'connected'
  }

  createDataChannel(label, { negotiated, id }) {
    if (!negotiated) throw new Error('only negotiated channels here')
    const ch = new FakeChannel(label)
    ch.tamper = this.tampers[id] || null
    this.channels.set(id, ch)
    const twin = this.other && this.other.channels.get(id)
    if (twin) {
      ch.peer = twin
      twin.peer = ch
      setImmediate(() => {
        ch.open()
        twin.open()
      })
    }
    return ch
  }

  close() {
    if (this.connectionState === 'closed') return
    for (const pc of [this, this.other]) {
      pc.connectionState = 'closed'
      for (const ch of pc.channels.values()) ch.close()
      pc.dispatchEvent(new Event('connectionstatechange'))
    }
  }
}

// One PeerJS-like data connection end. Messages are structured-cloned, as
// the binary serialization would rebuild them.
export class FakeConnection extends EventEmitter {
  constructor(peer, metadata) {
    super()
    this.peer = peer
    this.metadata = metadata
    this.open = false
    this.other = null
    this.peerConnection = new FakePeerConnection()
    this.received = []
  }

  send(data) {
    if (!this.open) return
    const copy = structuredClone(data)
    setImmediate(() => {
      if (this.other.open) {
        this.other.received.push(copy)
        this.other.emit('data', copy)
      }
    })
  }

  close() {
    if (!this.open && this.closed) return
    this.closed = true
    for (const c of [this, this.other]) {
      c.peerConnection.close()
      if (c.open) {
        c.open = false
        c.emit('close')
      }
    }
  }
}

// A connection from page `from` to page `to`: the two ends, which both
// report 'open' on the next turn. `tampers` damage what `from` sends on the
// channels with those ids.
export function connectionPair(from, to, metadata, tampers = {}) {
  const a = new FakeConnection(to, metadata)
  a.peerConnection.tampers = tampers
  const b = new FakeConnection(from, metadata)
  a.other = b
  b.other = a
  a.peerConnection.other = b.peerConnection
  b.peerConnection.other = a.peerConnection
  setImmediate(() => {
    a.open = b.open = true
    a.emit('open')
    b.emit('open')
  })
  return { a, b }
}
