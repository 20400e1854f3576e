// The page's registration at the server. This module alone owns the PeerJS
// `Peer`: it creates it, listens to it, hands out data connections, and
// registers again by itself when the signalling socket drops (a Wi-Fi blip, a
// server restart), waiting 1, 2, 4 … 30 s between attempts. Data connections
// that are open stay open meanwhile: they do not pass through the server.
//
// Events:
//   'open' (own ID)        registered, the first time and after every return
//   'away'                 the registration was lost; attempts follow
//   'back'                 registered again after 'away'
//   'taken' (ID)           another device holds the ID (another token)
//   'connection' (conn)    an incoming data connection
//   'unreachable' (ID)     a connection offer to that peer was not collected
//   'peer-error' (error)   errors the user is told about as they are
import EventEmitter from 'events'
import { laneBase } from './transfer/lane-client.js'

export const Status = Object.freeze({
  IDLE: 'idle', // not started
  REGISTERING: 'registering', // first attempt under way
  REGISTERED: 'registered', // own ID confirmed; connections can be opened and accepted
  AWAY: 'away', // registration lost; registering again
  TAKEN: 'taken', // the server refused the ID: another device holds it
  FAILED: 'failed', // the ID or the browser cannot be used; no further attempt
})

export const MAX_RETRY_MS = 30_000
// The server greets a new registration with OPEN, refuses a taken ID with
// ID-TAKEN at once, and says nothing when it re-attaches the socket to the
// registration the token names. A socket still open this long after the
// handshake with no refusal is registered.
export const REATTACH_GRACE_MS = 300

// The wait before attempt `n` (0-based) after a loss: 1, 2, 4 … 30 s.
export function retryDelay(n) {
  return Math.min(MAX_RETRY_MS, 1000 * 2 ** n)
}

// Errors after which no attempt can succeed.
const FATAL_ERRORS = new Set(['invalid-id', 'browser-incompatible', 'ssl-unavailable'])
// Errors the session answers itself, by registering again.
const LOSS_ERRORS = new Set(['network', 'socket-error', 'socket-closed'])

// Options of the signalling client: the page's own server, with the
// library's default key and path. No ICE servers: peers on one network meet
// through their host candidates and no third party is ever contacted.
// `certificates()` gives the device key for each connection: PeerJS hands
// `config` to every RTCPeerConnection it makes, offering or answering, and
// the browser reads the member when the connection is made, so a renewed
// key is taken from then on.
export function peerOptions(loc, { certificates = null } = {}) {
  const secure = loc.protocol === 'https:'
  const port = loc.port ? Number(loc.port) : secure ? 443 : 80
  const config = { iceServers: [] }
  if (certificates) Object.defineProperty(config, 'certificates', { get: certificates, enumerable: true })
  return { host: loc.hostname, port, secure, config }
}

// The peer ID in the library's "Could not connect to peer X".
export function unreachablePeer(err) {
  const m = /^Could not connect to peer (.+)$/.exec((err && err.message) || '')
  return err && err.type === 'peer-unavailable' && m ? m[1] : null
}

// PeerJS 1.4.7 (pinned) opens the data channel of a connection it starts
// with `ordered` taken from its negotiator's start options, which hold only
// { originator: true } unless the private `_payload` option gives them: so
// every channel it opens is unordered, `reliable` or not, and the messages
// that one side sends in a row reach the other displaced now and then (a
// file's chunks, chat texts). Handing it the start options with `reliable`
// makes a reliable connection's channel ordered; the offer it signals and
// the messages it sends stay what they were.
export function connectionOptions(options = {}) {
  if (!options.reliable) return options
  return { ...options, _payload: { originator: true, reliable: true } }
}

// The library's WebSocket to the server. PeerJS 1.4.7 (pinned) keeps it as
// `peer.socket._socket` and reports its opening to nobody; the page needs the
// moment to tell a re-attached registration, which gets no OPEN.
function webSocketOf(peer) {
  return (peer && peer.socket && peer.socket._socket) || null
}

export class SignallingSession extends EventEmitter {
  //   createPeer(id, options): a PeerJS `Peer` (a test passes a fake)
  //   timers: { setTimeout, clearTimeout }
  constructor({ createPeer, timers = globalThis }) {
    super()
    this.createPeer = createPeer
    this.timers = timers
    this.peer = null
    this.identity = null
    this.options = null
    this.failures = 0
    this.retryTimer = null
    this.graceTimer = null
    this.refusal = null
    this.everRegistered = false
    // takenId: the ID the server refused, while it does.
    this.state = { ownId: '', status: Status.IDLE, takenId: '' }
  }

  // Registers `identity` ({ id, token }) with the connection `options` of
  // peerOptions().
  start(identity, options) {
    if (this.identity) throw new Error('signalling session already started')
    this.identity = identity
    this.options = options
    this.state.status = Status.REGISTERING
    this.register()
  }

  // Gives up the current registration and registers `identity` instead.
  switchIdentity(identity) {
    this.cancelTimers()
    this.identity = identity
    this.failures = 0
    this.everRegistered = false
    this.state.takenId = ''
    this.state.ownId = ''
    this.state.status = Status.REGISTERING
    this.dropPeer()
    this.register()
  }

  // The page goes away (closed, reloaded, navigated): end the registration
  // and every data connection now, so that the server and the other
  // devices learn it at once rather than when the page falls silent.
  leave() {
    this.cancelTimers()
    this.dropPeer()
    this.state.status = Status.IDLE
  }

  // Tries at once instead of at the end of the wait: the server answered
  // another request, or the browser is online again.
  retryNow() {
    if (this.retryTimer === null || this.state.status !== Status.AWAY) return
    this.cancelTimers()
    this.register()
  }

  get registered() {
    return this.state.status === Status.REGISTERED
  }

  register() {
    this.refusal = null
    const peer = this.peer
    if (peer && !peer.destroyed && peer.disconnected) {
      peer.reconnect()
    } else {
      this.dropPeer()
      this.peer = this.createPeer(this.identity.id, { ...this.options, token: this.identity.token })
      this.attach(this.peer)
    }
    this.watchHandshake(this.peer)
  }

  dropPeer() {
    if (!this.peer) return
    this.peer.removeAllListeners()
    if (!this.peer.destroyed) this.peer.destroy()
    this.peer = null
  }

  watchHandshake(peer) {
    const ws = webSocketOf(peer)
    if (!ws) return
    ws.addEventListener('open', () => {
      this.timers.clearTimeout(this.graceTimer)
      this.graceTimer = this.timers.setTimeout(() => {
        this.graceTimer = null
        if (this.peer === peer && !this.refusal && webSocketOf(peer) === ws && ws.readyState === 1) {
          this.registered_(this.identity.id)
        }
      }, REATTACH_GRACE_MS)
    })
  }

  attach(peer) {
    peer.on('open', (id) => this.registered_(id))
    peer.on('connection', (conn) => this.emit('connection', conn))
    peer.on('error', (err) => this.failed(err))
    // 'disconnected': the socket is gone, the client and its connections
    // live on; 'close': the client was destroyed (a first attempt refused).
    peer.on('disconnected', () => this.lost())
    peer.on('close', () => this.lost())
  }

  registered_(id) {
    if (this.state.status === Status.REGISTERED) return
    const back = this.everRegistered
    this.everRegistered = true
    this.cancelTimers()
    this.failures = 0
    this.state.ownId = id
    this.state.takenId = ''
    this.state.status = Status.REGISTERED
    this.emit('open', id)
    if (back) this.emit('back')
  }

  failed(err) {
    const type = err && err.type
    if (type === 'unavailable-id') {
      this.refusal = 'taken'
    } else if (FATAL_ERRORS.has(type)) {
      this.refusal = 'fatal'
      this.emit('peer-error', err)
    } else if (LOSS_ERRORS.has(type)) {
      // Said by 'away' and the state.
    } else {
      if (type === 'server-error') this.refusal = 'server'
      const peerId = unreachablePeer(err)
      if (peerId) this.emit('unreachable', peerId)
      this.emit('peer-error', err)
    }
  }

  // The socket closed or the client was destroyed: register again later.
  lost() {
    if (this.retryTimer !== null || this.state.status === Status.FAILED) return
    this.timers.clearTimeout(this.graceTimer)
    this.graceTimer = null
    if (this.refusal === 'fatal') {
      this.state.status = Status.FAILED
      return
    }
    if (this.refusal === 'taken') {
      if (this.state.status !== Status.TAKEN) {
        this.state.status = Status.TAKEN
        this.state.takenId = this.identity.id
        this.emit('taken', this.identity.id)
      }
    } else if (this.state.status === Status.REGISTERED) {
      this.state.status = Status.AWAY
      this.emit('away')
    } else if (this.state.status === Status.REGISTERING) {
      // The first attempt failed (the server is down): keep trying, quietly.
      this.state.status = Status.AWAY
    }
    this.retryTimer = this.timers.setTimeout(() => {
      this.retryTimer = null
      this.register()
    }, retryDelay(this.failures++))
  }

  cancelTimers() {
    this.timers.clearTimeout(this.retryTimer)
    this.timers.clearTimeout(this.graceTimer)
    this.retryTimer = null
    this.graceTimer = null
  }

  // The base of the server's lane routes under this page's registration,
  // or null while it is not registered.
  laneBase() {
    return this.registered ? laneBase(this.peer) : null
  }

  // A new data connection to `id`, or null when there is no client or the
  // library refuses (it then reports why through 'peer-error').
  connect(id, options) {
    if (!this.peer) return null
    return this.peer.connect(id, connectionOptions(options)) || null
  }
}
