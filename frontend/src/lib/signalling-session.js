// The page's registration at the server. This module alone owns the PeerJS
// `Peer`: it creates it, listens to it and hands out data connections;
// everything else subscribes to its events and reads `state`.
//
// Events: 'open' (own ID), 'connection' (incoming data connection),
// 'disconnected', 'close', 'peer-error' (the library's error object).
import EventEmitter from 'events'

// Where the page's state stands with the server.
export const Status = Object.freeze({
  IDLE: 'idle', // not started
  REGISTERING: 'registering', // waiting for the server's OPEN
  REGISTERED: 'registered', // own ID confirmed; connections can be opened and accepted
  CUT_OFF: 'cut-off', // signalling socket lost or client destroyed
})

// Options of the signalling client: the page's own server, with the
// library's default key and path. No ICE servers: peers on one network meet
// through their host candidates and no third party is ever contacted.
export function peerOptions(loc) {
  const secure = loc.protocol === 'https:'
  const port = loc.port ? Number(loc.port) : secure ? 443 : 80
  return { host: loc.hostname, port, secure, config: { iceServers: [] } }
}

export class SignallingSession extends EventEmitter {
  // createPeer(id, options): a PeerJS `Peer` (a test passes a fake).
  constructor({ createPeer }) {
    super()
    this.createPeer = createPeer
    this.peer = null
    this.state = { ownId: '', status: Status.IDLE }
  }

  // Registers under `id` with the connection `options` of peerOptions().
  start(id, options) {
    if (this.peer) throw new Error('signalling session already started')
    this.state.status = Status.REGISTERING
    this.peer = this.createPeer(id, options)
    this.attach(this.peer)
  }

  attach(peer) {
    peer.on('open', (id) => {
      this.state.ownId = id
      this.state.status = Status.REGISTERED
      this.emit('open', id)
    })
    peer.on('connection', (conn) => this.emit('connection', conn))
    peer.on('disconnected', () => {
      this.state.status = Status.CUT_OFF
      this.emit('disconnected')
    })
    peer.on('close', () => {
      this.state.status = Status.CUT_OFF
      this.emit('close')
    })
    peer.on('error', (err) => this.emit('peer-error', err))
  }

  // A new data connection to `id`, or null when there is no client or the
  // library refuses (it then reports why through 'peer-error').
  connect(id, options) {
    if (!this.peer) return null
    return this.peer.connect(id, options) || null
  }
}
