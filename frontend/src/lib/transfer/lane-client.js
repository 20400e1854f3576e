// The page's side of the server's lanes: the HTTP calls that open a lane to
// another page of the same server, move its parts and end it. Every call is
// made under this page's own registration (`base()`: the server's address
// with its key, this page's ID and token, or null while unregistered).
//
//   open(to)            → { lane, part } or { refused: reason or status }
//   putPart(lane, i, b) resolves once the receiver took part i; throws a
//                       LaneError otherwise
//   getPart(lane, i)    → the part's bytes (ArrayBuffer); asks again while
//                       the server says the part has not come yet
//   end(lane)           never throws: the lane ends anyway when either page
//                       leaves the server or it idles

import { RecycledPartFetch, pagePartFetch } from './part-fetch.js'

export const LANE_ID = /^[0-9a-f]{64}$/
const MAX_INDEX = 0xffffffff

export class LaneError extends Error {
  // status: the HTTP status, or 0 when no answer came (network, abort).
  constructor(status, message = `lane request answered ${status}`) {
    super(message)
    this.name = 'LaneError'
    this.status = status
  }
}

// The base of the lane routes for a PeerJS `Peer` (1.4.7 keeps the token in
// its options), or null while it has no ID.
export function laneBase(peer) {
  const o = peer && peer.options
  if (!o || !peer.id || !o.token || !o.host) return null
  const path = o.path || '/'
  const port = o.port ? `:${o.port}` : ''
  const seg = encodeURIComponent
  // PeerJS fills in its default key when the page gives none.
  return `${o.secure ? 'https' : 'http'}://${o.host}${port}${path}${seg(o.key || 'peerjs')}/${seg(peer.id)}/${seg(o.token)}`
}

function checkIndex(index) {
  if (!Number.isInteger(index) || index < 0 || index > MAX_INDEX) throw new RangeError(`part index ${index}`)
}

// The parts' requests of the app's pages: in workers (part-fetch.js).
export function workerPartFetch() {
  return new RecycledPartFetch({
    createWorker: () => new Worker(new URL('./part-fetch-worker.js', import.meta.url), { type: 'module' }),
  })
}

export class LaneClient {
  //   base(): the routes' base (laneBase), or null
  //   fetch: the browser's fetch (a test passes a fake)
  //   parts: how parts move (part-fetch.js); by default the page's fetch
  constructor({ base, fetch = (...args) => globalThis.fetch(...args), parts = pagePartFetch(fetch) }) {
    this.base = base
    this.fetch = fetch
    this.parts = parts
  }

  url(...segments) {
    const base = this.base()
    if (!base) throw new LaneError(0, 'not registered')
    return [base, 'lane', ...segments].join('/')
  }

  async request(url, init) {
    try {
      return await this.fetch(url, { cache: 'no-store', ...init })
    } catch (err) {
      if (err instanceof LaneError) throw err
      throw new LaneError(0, err && err.message ? err.message : 'network error')
    }
  }

  async open(to) {
    let res
    try {
      res = await this.request(this.url(), { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ to }) })
    } catch (err) {
      return { refused: err.message }
    }
    const body = await res.json().catch(() => null)
    if (res.status !== 201) {
      return { refused: body && typeof body.refused === 'string' ? body.refused : res.status }
    }
    if (!body || typeof body.lane !== 'string' || !LANE_ID.test(body.lane) || !Number.isInteger(body.part) || body.part <= 0) {
      return { refused: 'bad answer' }
    }
    return { lane: body.lane, part: body.part }
  }

  async putPart(lane, index, bytes, { signal } = {}) {
    checkIndex(index)
    const url = this.url(lane, String(index))
    const status = await this.parts.put(url, bytes, { signal }).catch(noAnswer)
    if (status !== 204) throw new LaneError(status)
  }

  async getPart(lane, index, { signal } = {}) {
    checkIndex(index)
    const url = this.url(lane, String(index))
    for (;;) {
      if (signal && signal.aborted) throw new LaneError(0, 'aborted')
      const { status, bytes } = await this.parts.get(url, { signal }).catch(noAnswer)
      if (status === 204) continue
      if (status !== 200) throw new LaneError(status)
      return bytes
    }
  }

  async end(lane) {
    try {
      await this.request(this.url(lane, 'end'), { method: 'POST', keepalive: true })
    } catch {
      // Ended anyway once a side leaves or it idles.
    }
  }
}

// A request that got no answer, or whose body was lost on the way.
function noAnswer(err) {
  throw new LaneError(0, err && err.message ? err.message : 'network error')
}
