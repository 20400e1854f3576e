// An in-memory server of lanes, answering the page's fetch calls as the
// real one does: a lane per sender and receiver, parts moving within a
// window of PARTS_IN_FLIGHT indexes from the lowest not taken yet, uploads
// and takes of the window in any order, an upload answered once its part
// was taken, a download answered 204 when nothing came within the wait, 410
// once the lane ended. `faults` lets a test cut or damage a lane from outside.
import { randomBytes } from 'node:crypto'
import { PARTS_IN_FLIGHT } from '../../src/lib/transfer/lane-transport.js'

const BASE = 'http://lanes.test/peerjs'

export class FakeLaneServer {
  constructor({ part = 80 * 1024, waitMs = 30 } = {}) {
    this.part = part
    this.waitMs = waitMs
    this.clients = new Map() // id → token
    this.lanes = new Map()
    this.refuseOpen = null // a status to answer every open with
    // (lane, index) → 'gone' (410) | 'network' (a failed fetch) | 'damage'
    // (one byte changed) for a GET; null for none.
    this.getFault = () => null
    // (lane, index) → 'network' for an upload that fails on its way
    this.putFault = () => null
    this.log = [] // 'open', 'put i', 'get i', 'end'
    // Requests of parts under way at once, and the most there were.
    this.under = { put: 0, get: 0 }
    this.most = { put: 0, get: 0 }
  }

  register(id) {
    const token = randomBytes(8).toString('hex')
    this.clients.set(id, token)
    return `${BASE}/${encodeURIComponent(id)}/${token}`
  }

  // The fetch of page `id`.
  fetchOf() {
    return (url, init = {}) => this.handle(new URL(url), init)
  }

  async handle(url, init) {
    const [, key, id, token, route, lane, index, ...rest] = url.pathname.split('/')
    const method = init.method || 'GET'
    if (key !== 'peerjs' || route !== 'lane' || rest.length > 0) return reply(404)
    const from = decodeURIComponent(id)
    if (this.clients.get(from) !== token) return reply(401)
    if (lane === undefined && method === 'POST') return this.open(from, init.body)
    const l = this.lanes.get(lane)
    if (!l) return reply(404)
    if (index === 'end' && method === 'POST') {
      this.log.push('end')
      this.end(l)
      return reply(204)
    }
    if (!/^\d+$/.test(index)) return reply(400)
    const i = Number(index)
    const kind = method === 'POST' ? 'put' : 'get'
    this.under[kind]++
    this.most[kind] = Math.max(this.most[kind], this.under[kind])
    try {
      return await (kind === 'put' ? this.put(l, from, i, init.body) : this.get(l, from, i))
    } finally {
      this.under[kind]--
    }
  }

  open(from, body) {
    this.log.push('open')
    if (this.refuseOpen) return reply(this.refuseOpen, { refused: 'too-many-lanes' })
    let to
    try {
      to = JSON.parse(body).to
    } catch {
      return reply(400)
    }
    if (typeof to !== 'string') return reply(400)
    if (!this.clients.has(to) || to === from) return reply(404, { refused: 'receiver-not-here' })
    const id = randomBytes(32).toString('hex')
    this.lanes.set(id, { id, sender: from, receiver: to, held: new Map(), taken: new Set(), base: 0, ended: false, waiters: new Set(), mostHeld: 0 })
    return reply(201, { lane: id, part: this.part })
  }

  end(l) {
    l.ended = true
    for (const wake of l.waiters) wake()
  }

  wait(l, ms) {
    return new Promise((resolve) => {
      const wake = () => {
        clearTimeout(timer)
        l.waiters.delete(wake)
        resolve()
      }
      const timer = ms === null ? null : setTimeout(wake, ms)
      l.waiters.add(wake)
    })
  }

  wakeAll(l) {
    for (const wake of [...l.waiters]) wake()
  }

  async put(l, from, i, body) {
    if (from !== l.sender) return reply(403)
    if (l.ended) return reply(410)
    const bytes = body instanceof Blob ? new Uint8Array(await body.arrayBuffer()) : new Uint8Array(body)
    if (bytes.byteLength === 0) return reply(400)
    if (bytes.byteLength > this.part) return reply(413)
    if (!inWindow(l, i) || l.held.has(i)) return reply(409)
    if (this.putFault(l, i) === 'network') throw new TypeError('Failed to fetch')
    this.log.push(`put ${i} ${bytes.byteLength}`)
    l.held.set(i, Uint8Array.from(bytes))
    l.mostHeld = Math.max(l.mostHeld, l.held.size)
    this.wakeAll(l)
    while (l.held.has(i) && !l.ended) await this.wait(l, null)
    return reply(l.held.has(i) ? 410 : 204)
  }

  async get(l, from, i) {
    if (from !== l.receiver) return reply(403)
    if (!inWindow(l, i)) return reply(409)
    const until = Date.now() + this.waitMs
    while (!l.held.has(i) && !l.ended && Date.now() < until) await this.wait(l, until - Date.now())
    if (l.ended) return reply(410)
    if (!l.held.has(i)) return reply(204)
    const fault = this.getFault(l, i)
    if (fault === 'gone') {
      this.end(l)
      return reply(410)
    }
    if (fault === 'network') throw new TypeError('Failed to fetch')
    const bytes = l.held.get(i)
    l.held.delete(i)
    l.taken.add(i)
    while (l.taken.delete(l.base)) l.base++
    this.log.push(`get ${i}`)
    this.wakeAll(l)
    if (fault === 'damage') bytes[bytes.length >> 1] ^= 1
    return new Response(bytes, { status: 200, headers: { 'Content-Type': 'application/octet-stream' } })
  }

  openLanes() {
    return [...this.lanes.values()].filter((l) => !l.ended)
  }
}

// An index of the window whose part has not been taken yet.
const inWindow = (l, i) => i >= l.base && i < l.base + PARTS_IN_FLIGHT && !l.taken.has(i)

function reply(status, json) {
  if (json === undefined) return new Response(null, { status })
  return new Response(JSON.stringify(json), { status, headers: { 'Content-Type': 'application/json' } })
}
