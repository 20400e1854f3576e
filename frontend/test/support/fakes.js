// Stand-ins for the PeerJS client, its data connections, axios and timers,
// enough to drive the page's modules from Node.
import EventEmitter from 'events'
import { ConnectionRouter } from '../../src/lib/connection-router.js'

export class FakeConn extends EventEmitter {
  constructor(peer, { metadata, open = false } = {}) {
    super()
    this.peer = peer
    this.metadata = metadata
    this.open = open
    this.sent = []
    this.closed = false
  }

  send(msg) {
    this.sent.push(msg)
  }

  // As the library: 'close' only for a connection that was open.
  close() {
    const wasOpen = this.open
    this.closed = true
    this.open = false
    if (wasOpen) this.emit('close')
  }

  // The data channel opens.
  opened() {
    this.open = true
    this.emit('open')
  }

  receive(data) {
    this.emit('data', data)
  }
}

// The library's WebSocket to the server, as far as the page looks at it.
export class FakeWebSocket extends EventEmitter {
  constructor() {
    super()
    this.readyState = 0
  }

  addEventListener(event, fn) {
    this.on(event, fn)
  }

  opened() {
    this.readyState = 1
    this.emit('open')
  }

  close() {
    this.readyState = 3
  }
}

// The PeerJS client, with the states and events of the library's `Peer`.
// The methods after connect() play the server's part.
export class FakePeer extends EventEmitter {
  constructor(id, options) {
    super()
    this.id = id
    this.options = options
    this.connections = []
    // Set to false to make connect() refuse, as the library does once cut off.
    this.canConnect = true
    this.destroyed = false
    this.disconnected = false
    this.lastServerId = null
    this.sockets = []
    this.newSocket()
  }

  get socket() {
    return { _socket: this.ws }
  }

  newSocket() {
    this.ws = new FakeWebSocket()
    this.sockets.push(this.ws)
  }

  connect(id, options = {}) {
    if (!this.canConnect || this.disconnected) return undefined
    const conn = new FakeConn(id, { metadata: options.metadata })
    conn.options = options
    this.connections.push(conn)
    return conn
  }

  reconnect() {
    if (this.destroyed || !this.disconnected) throw new Error('cannot reconnect')
    this.disconnected = false
    this.newSocket()
  }

  disconnect() {
    if (this.disconnected) return
    this.disconnected = true
    this.ws.close()
    this.lastServerId = this.id
    this.emit('disconnected', this.id)
  }

  destroy() {
    if (this.destroyed) return
    this.disconnect()
    this.destroyed = true
    this.emit('close')
  }

  // The server greets a new registration.
  serverOpens() {
    this.ws.opened()
    this.lastServerId = this.id
    this.emit('open', this.id)
  }

  // The server re-attaches the socket to the registration the token names: no OPEN.
  serverReattaches() {
    this.ws.opened()
  }

  // The server refuses: ID-TAKEN ('unavailable-id') or ERROR ('server-error').
  serverRefuses(type, message) {
    this.ws.opened()
    const err = Object.assign(new Error(message), { type })
    this.emit('error', err)
    if (this.lastServerId) this.disconnect()
    else this.destroy()
  }

  // The socket closes: server stopped, network lost, or it never opened.
  socketLost() {
    this.emit('error', Object.assign(new Error('Lost connection to server.'), { type: 'network' }))
    this.disconnect()
  }
}

// A session-like emitter with a fake peer behind it; `connections` routes
// incoming connections as the session's own router does.
export function fakeSession() {
  const session = new EventEmitter()
  session.connections = new ConnectionRouter()
  session.state = { ownId: 'Linux-Chrome-0001', status: 'registered' }
  session.peer = new FakePeer('Linux-Chrome-0001')
  session.connect = (id, options) => session.peer.connect(id, options) || null
  return session
}

// axios answering from a table of routes; a route missing from it fails.
// GET routes are keyed by URL, POST ones by "POST " and the URL; a function
// answers with what it returns (given a POST's body), an Error by failing.
export function fakeHttp(routes) {
  const calls = []
  const answer = (key, arg) => {
    const route = routes[key]
    if (route === undefined) return Promise.reject(new Error(`no route ${key}`))
    const value = typeof route === 'function' ? route(arg) : route
    if (value instanceof Error) return Promise.reject(value)
    return Promise.resolve({ data: value })
  }
  return {
    calls,
    get(url, options) {
      calls.push({ url, options })
      return answer(url)
    },
    post(url, body) {
      calls.push({ method: 'POST', url, body })
      return answer(`POST ${url}`, body)
    },
  }
}

// The error axios fails with when the server answers `status` with `text`.
export function httpError(status, text = '') {
  return Object.assign(new Error(`Request failed with status code ${status}`), { response: { status, data: text } })
}

// Timers that only run when the test says so: intervals on tick(), timeouts
// as advance() moves the clock past them.
export function fakeTimers() {
  const intervals = new Map()
  const timeouts = new Map()
  let next = 1
  let now = 0
  return {
    intervals,
    timeouts,
    get now() {
      return now
    },
    setInterval(fn, ms) {
      const id = next++
      intervals.set(id, { fn, ms })
      return id
    },
    clearInterval(id) {
      intervals.delete(id)
    },
    tick() {
      for (const { fn } of intervals.values()) fn()
    },
    setTimeout(fn, ms = 0) {
      const id = next++
      timeouts.set(id, { fn, at: now + ms })
      return id
    },
    clearTimeout(id) {
      timeouts.delete(id)
    },
    // Moves the clock by `ms`, running each timeout that falls due, in order.
    advance(ms) {
      const end = now + ms
      for (;;) {
        const due = [...timeouts.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0]
        if (!due) break
        timeouts.delete(due[0])
        now = due[1].at
        due[1].fn()
      }
      now = end
    },
    // The delay of the one pending timeout (for tests of back-off).
    pendingDelays() {
      return [...timeouts.values()].map((t) => t.at - now).sort((a, b) => a - b)
    },
  }
}

// Lets pending promise callbacks run.
export const settle = () => new Promise((resolve) => setImmediate(resolve))

// BroadcastChannels between the tabs of one browser: a message reaches every
// other open channel of the hub, a moment later.
export function channelHub() {
  const open = new Set()
  return {
    open() {
      const channel = {
        onmessage: null,
        postMessage(data) {
          const copy = structuredClone(data)
          for (const other of open) {
            if (other !== channel) queueMicrotask(() => other.onmessage && other.onmessage({ data: copy }))
          }
        },
        close: () => open.delete(channel),
      }
      open.add(channel)
      return channel
    },
  }
}

// Timeouts that end only once every message in flight has been delivered.
export const afterDeliveries = {
  setTimeout: (fn) => setImmediate(fn),
  clearTimeout: (handle) => clearImmediate(handle),
}

// localStorage or sessionStorage; `refuse` makes it throw like blocked site data.
export function fakeStorage(entries = {}, { refuse = false } = {}) {
  const map = new Map(Object.entries(entries))
  const writes = []
  return {
    map,
    // Every value written, in order.
    writes,
    getItem(key) {
      if (refuse) throw new Error('SecurityError')
      return map.has(key) ? map.get(key) : null
    },
    setItem(key, value) {
      if (refuse) throw new Error('SecurityError')
      map.set(key, String(value))
      writes.push(String(value))
    },
    removeItem(key) {
      if (refuse) throw new Error('SecurityError')
      map.delete(key)
    },
  }
}

// getRandomValues with a fixed sequence.
export function countingRandomValues() {
  let next = 1
  return (array) => {
    for (let i = 0; i < array.length; i++) array[i] = next++ & 0xff
    return array
  }
}
