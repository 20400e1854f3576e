// Stand-ins for the PeerJS client, its data connections, axios and timers,
// enough to drive the page's modules from Node.
import EventEmitter from 'events'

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

  close() {
    this.closed = true
    this.open = false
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

export class FakePeer extends EventEmitter {
  constructor(id, options) {
    super()
    this.id = id
    this.options = options
    this.connections = []
    // Set to false to make connect() refuse, as the library does once cut off.
    this.canConnect = true
  }

  connect(id, options = {}) {
    if (!this.canConnect) return undefined
    const conn = new FakeConn(id, { metadata: options.metadata })
    conn.options = options
    this.connections.push(conn)
    return conn
  }
}

// A session-like emitter with a fake peer behind it.
export function fakeSession() {
  const session = new EventEmitter()
  session.state = { ownId: 'Linux-Chrome-0001', status: 'registered' }
  session.peer = new FakePeer('Linux-Chrome-0001')
  session.connect = (id, options) => session.peer.connect(id, options) || null
  return session
}

// axios answering from a table of routes; a route missing from it fails.
export function fakeHttp(routes) {
  const calls = []
  return {
    calls,
    get(url, options) {
      calls.push({ url, options })
      const answer = routes[url]
      if (answer instanceof Error) return Promise.reject(answer)
      if (answer === undefined) return Promise.reject(new Error(`no route ${url}`))
      return Promise.resolve({ data: typeof answer === 'function' ? answer() : answer })
    },
  }
}

// Interval timers that only run when the test says so.
export function fakeTimers() {
  const intervals = new Map()
  let next = 1
  return {
    intervals,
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
  }
}

// Lets pending promise callbacks run.
export const settle = () => new Promise((resolve) => setImmediate(resolve))
