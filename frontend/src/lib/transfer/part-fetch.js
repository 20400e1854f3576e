// The work of moving a lane's parts (lane-client.js): packing the frames,
// sealing, the HTTP requests, opening and splitting, and the block digests
// of what came. All of it runs in workers, off the page's thread: on it,
// sealing, opening, hashing and the requests' plumbing kept the page's
// thread busy for most of a lane transfer, and each part waited in its
// queue (bench/README.md). Pages without workers do the same themselves.
//
// A part goes up as a Blob body: in Chromium an ArrayBuffer body costs ten
// times the CPU. But a Blob's bytes stay in the browser's own process until
// the garbage collector of the page that made the Blob drops it, and it
// seldom does during a transfer: 200 MB sent through a lane grew the sending
// browser by about 200 MiB, nearly all of it Blobs already uploaded. A
// worker's Blobs go with it, so PartWorkers starts a new worker every
// PARTS_PER_WORKER parts and ends the old one once its requests are over.
// Several workers take turns, so that parts are sealed or opened on several
// cores at once.
//
// Either way:
//   put(url, { lane, index, frames }, { signal }) → the answer's status.
//     The frames (ArrayBuffers) are packed into the part (lane-parts.js) and
//     sealed under the lane's key and the index (lane-seal.js); a worker
//     that is known to run takes them over (they are left detached).
//   get(url, { lane, index }, { signal, onDelivered }) → { status, frames,
//     digests } for 200: the part's frames in order (Uint8Array views of the
//     opened part), and each block frame's payload digest (SHA-256; null
//     for other frames); the status alone otherwise. onDelivered() says the
//     server answered with the part, before it is read and opened.
//     A part that does not open throws LanePartRejected, one that is not
//     whole frames a RangeError.
//   `lane`: { id, key (hex), cipher }.
// A request that gets no answer (network, abort) throws.

import { createBlockDigester } from './digest.js'
import { decodeFrame } from './frame.js'
import { packFrames, splitFrames } from './lane-parts.js'
import { LanePartRejected, createLaneSealer } from './lane-seal.js'

export const PARTS_PER_WORKER = 8
// Workers serving at once. Two open or seal parts on two cores (on plain
// http a part's opening and hashing take about 6 ms of one core); four
// went no faster and held more Blobs: the sending browser grew 160-180 MiB
// for 1 GB against 120-125. A worker replaced every 4 parts instead of 8
// cost 2-3 ms of CPU per MB (a new worker, the key imported again) and
// 5-10 % of the speed (bench/README.md).
export const PARALLEL_WORKERS = 2
// Workers left without requests this long end, and their Blobs with them.
export const IDLE_WORKER_MS = 2000
// Lanes whose sealers a worker keeps: a page seldom has more under way.
const SEALERS_KEPT = 4

// The requests made where this runs, with `fetch`.
export function partRequests(fetch = (...args) => globalThis.fetch(...args)) {
  const sealers = new Map() // lane id → Promise of its sealer
  let digestBlock = null
  const sealerOf = ({ id, key, cipher }) => {
    let sealer = sealers.get(id)
    if (!sealer) {
      sealer = createLaneSealer(hexBytes(key), id, cipher ? { cipher } : {})
      sealers.set(id, sealer)
      while (sealers.size > SEALERS_KEPT) sealers.delete(sealers.keys().next().value)
    }
    return sealer
  }
  return {
    async put(url, { lane, index, frames }, { signal } = {}) {
      const sealed = await (await sealerOf(lane)).seal(index, packFrames(frames))
      const res = await fetch(url, {
        method: 'POST',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/octet-stream' },
        // A Blob goes to the browser's network side without another copy.
        body: new Blob([sealed]),
        signal,
      })
      return res.status
    },
    async get(url, { lane, index }, { signal, onDelivered = () => {} } = {}) {
      const res = await fetch(url, { method: 'GET', cache: 'no-store', signal })
      if (res.status !== 200) return { status: res.status }
      onDelivered()
      const sealed = new Uint8Array(await res.arrayBuffer())
      const plain = await (await sealerOf(lane)).open(index, sealed)
      const frames = splitFrames(plain)
      if (!digestBlock) digestBlock = createBlockDigester()
      const digest = await digestBlock
      const digests = await Promise.all(
        frames.map((frame) => {
          const decoded = decodeFrame(frame)
          return decoded.ok && decoded.kind === 'block' ? digest(decoded.payload) : null
        }),
      )
      return { status: 200, frames, digests, buffer: plain.buffer }
    },
  }
}

// The worker's side: says { ready: true } once it runs, answers the page's
// messages { id, op: 'put' | 'get', url, part } with { id, status, frames,
// digests } or { id, error, rejected? }, and { id, op: 'abort' } by
// aborting request `id`.
export function servePartRequests(scope, parts = partRequests((...args) => scope.fetch(...args))) {
  const running = new Map() // id → AbortController
  scope.onmessage = async ({ data }) => {
    const { id, op } = data
    if (op === 'abort') {
      const abort = running.get(id)
      if (abort) abort.abort()
      return
    }
    const abort = new AbortController()
    running.set(id, abort)
    try {
      if (op === 'put') {
        const status = await parts.put(data.url, data.part, { signal: abort.signal })
        scope.postMessage({ id, status })
      } else {
        const onDelivered = () => scope.postMessage({ id, delivered: true })
        const { status, frames, digests, buffer } = await parts.get(data.url, data.part, { signal: abort.signal, onDelivered })
        // The frames are views of one buffer, which goes over whole.
        scope.postMessage({ id, status, frames, digests }, buffer ? [buffer] : [])
      }
    } catch (err) {
      scope.postMessage({ id, error: String((err && err.message) || err), rejected: err instanceof LanePartRejected, malformed: err instanceof RangeError })
    } finally {
      running.delete(id)
    }
  }
  scope.postMessage({ ready: true })
}

export class PartWorkers {
  //   createWorker(): a new Worker running servePartRequests; where it
  //     throws (no workers), or a worker fails to start, the page does the
  //     work itself (`fallback`)
  constructor({
    createWorker,
    parallel = PARALLEL_WORKERS,
    partsPerWorker = PARTS_PER_WORKER,
    idleMs = IDLE_WORKER_MS,
    fallback = partRequests(),
    timers = globalThis,
  } = {}) {
    this.createWorker = createWorker
    this.parallel = parallel
    this.partsPerWorker = partsPerWorker
    this.idleMs = idleMs
    this.timers = timers
    this.fallback = fallback
    this.active = [] // { worker, ready, served, pending: Map id → { resolve, reject, done } }
    // Workers replaced or let go whose last requests are still under way:
    // held here, so that nothing collects a worker that owes an answer.
    this.retiring = new Set()
    this.idle = null
    this.broken = false
    this.nextId = 0
    this.started = 0 // workers started, for tests
  }

  put(url, part, options = {}) {
    return this.request('put', url, part, options).then(
      (answer) => answer.status,
      (err) => (err === NO_WORKER ? this.fallback.put(url, part, options) : Promise.reject(err)),
    )
  }

  get(url, part, options = {}) {
    return this.request('get', url, part, options).then(
      ({ status, frames, digests }) => (status === 200 ? { status, frames, digests } : { status }),
      (err) => (err === NO_WORKER ? this.fallback.get(url, part, options) : Promise.reject(err)),
    )
  }

  request(op, url, part, { signal, onDelivered = () => {} } = {}) {
    const entry = this.worker()
    if (!entry) return Promise.reject(NO_WORKER)
    if (signal && signal.aborted) return Promise.reject(new Error('aborted'))
    const id = ++this.nextId
    entry.served++
    this.timers.clearTimeout(this.idle)
    this.idle = null
    const promise = new Promise((resolve, reject) => {
      const onAbort = () => entry.worker.postMessage({ id, op: 'abort' })
      if (signal) signal.addEventListener('abort', onAbort, { once: true })
      entry.pending.set(id, { op, index: part.index, onDelivered, resolve, reject, done: () => signal && signal.removeEventListener('abort', onAbort) })
      // A worker that runs takes the frames over; one that has not said so
      // yet gets copies, so the page still has them if it never starts.
      const moved = op === 'put' && entry.ready ? part.frames : []
      entry.worker.postMessage({ id, op, url, part }, moved)
    })
    if (entry.served >= this.partsPerWorker) this.replace(entry)
    return promise
  }

  // The worker for the next request: of those serving, one that runs with
  // the fewest requests under way; new ones fill the places left.
  worker() {
    if (this.broken) return null
    while (this.active.length < this.parallel) {
      const entry = this.start()
      if (!entry) return null
      this.active.push(entry)
    }
    const load = (e) => e.pending.size + (e.ready ? 0 : this.parallel)
    return this.active.reduce((best, e) => (load(e) < load(best) ? e : best))
  }

  start() {
    let worker
    try {
      worker = this.createWorker()
    } catch {
      this.broken = true
      return null
    }
    this.started++
    const entry = { worker, ready: false, served: 0, pending: new Map(), retired: false }
    worker.onmessage = ({ data }) => {
      if (data.ready) {
        entry.ready = true
        return
      }
      const waiting = entry.pending.get(data.id)
      if (!waiting) return
      if (data.delivered) {
        waiting.onDelivered()
        return
      }
      entry.pending.delete(data.id)
      waiting.done()
      if (data.error === undefined) waiting.resolve(data)
      else waiting.reject(data.rejected ? new LanePartRejected(waiting.index) : data.malformed ? new RangeError(data.error) : new Error(data.error))
      if (entry.pending.size > 0) return
      if (entry.retired) this.end(entry)
      else this.armIdle()
    }
    // A worker that cannot run (its script did not load): its requests are
    // done by the page, and so is every later one.
    worker.onerror = () => {
      this.broken = true
      for (const e of this.active) this.retire(e)
      this.active = []
      for (const waiting of entry.pending.values()) {
        waiting.done()
        // Frames it took over are gone with it: those parts fail.
        waiting.reject(entry.ready ? new Error('the part worker failed') : NO_WORKER)
      }
      entry.pending.clear()
      this.end(entry)
    }
    return entry
  }

  // `entry` has served its share: a new worker takes its place and starts
  // at once, so that it runs by the time it is needed.
  replace(entry) {
    const at = this.active.indexOf(entry)
    if (at < 0) return
    this.retire(entry)
    const fresh = this.start()
    if (fresh) this.active[at] = fresh
    else this.active.splice(at, 1)
  }

  armIdle() {
    if (this.idle !== null || this.active.some((e) => e.pending.size > 0)) return
    this.idle = this.timers.setTimeout(() => {
      this.idle = null
      if (this.active.every((e) => e.pending.size === 0)) this.close()
    }, this.idleMs)
  }

  retire(entry) {
    entry.retired = true
    if (entry.pending.size === 0) this.end(entry)
    else this.retiring.add(entry)
  }

  end(entry) {
    this.retiring.delete(entry)
    entry.worker.terminate()
  }

  // Ends every worker once its requests are over.
  close() {
    this.timers.clearTimeout(this.idle)
    this.idle = null
    for (const e of this.active) this.retire(e)
    this.active = []
  }
}

// A request that no worker could take: the page does it.
const NO_WORKER = new Error('no worker')

function hexBytes(hex) {
  return Uint8Array.from(hex.match(/../g), (pair) => parseInt(pair, 16))
}
