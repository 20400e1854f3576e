// The page's side of the server's lanes: the HTTP calls that open a lane to
// another page of the same server, move its parts and end it. Every call is
// made under this page's own registration (`base()`: the server's address
// with its key, this page's ID and token, or null while unregistered).
//
//   open(to)             → { lane, part } or { refused: reason or status }
//   putPart(lane, i, fs) seals frames `fs` as part i and resolves once the
//                        receiver took it; throws a LaneError otherwise
//   getPart(lane, i)     → { frames, digests } of part i, opened
//                        (part-fetch.js); asks again while the server says
//                        the part has not come yet
//   end(id)              never throws: the lane ends anyway when either page
//                        leaves the server or it idles
// `lane`: { id, key (hex), cipher } (lane-seal.js).

import { PartWorkers, partRequests } from './part-fetch.js'
import { LanePartRejected } from './lane-seal.js'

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

// The parts' work of the app's pages: in workers (part-fetch.js).
export function workerPartFetch() {
  return new PartWorkers({
    createWorker: () => new Worker(new URL('./part-fetch-worker.js', import.meta.url), { type: 'module' }),
  })
}

export class LaneClient {
  //   base(): the routes' base (laneBase), or null
  //   fetch: the browser's fetch (a test passes a fake)
  //   parts: how parts move (part-fetch.js); by default in the page
  constructor({ base, fetch = (...args) => globalThis.fetch(...args), parts = partRequests(fetch) }) {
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

  async putPart(lane, index, frames, { signal } = {}) {
    checkIndex(index)
    const url = this.url(lane.id, String(index))
    const status = await this.parts.put(url, { lane, index, frames }, { signal }).catch(noAnswer)
    if (status !== 204) throw new LaneError(status)
  }

  // onDelivered(): the server handed the part over (it has moved its window
  // past it), before it is here and opened.
  async getPart(lane, index, { signal, onDelivered } = {}) {
    checkIndex(index)
    const url = this.url(lane.id, String(index))
    for (;;) {
      if (signal && signal.aborted) throw new LaneError(0, 'aborted')
      const { status, frames, digests } = await this.parts.get(url, { lane, index }, { signal, onDelivered }).catch(noAnswer)
      if (status === 204) continue
      if (status !== 200) throw new LaneError(status)
      return { frames, digests }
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

// A request that got no answer, or whose body was lost on the way; a part
// that came but does not open or split is said as it is.
function noAnswer(err) {
  if (err instanceof LanePartRejected || err instanceof RangeError) throw err
  throw new LaneError(0, err && err.message ? err.message : 'network error')
}
