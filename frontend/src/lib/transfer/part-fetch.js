// The HTTP requests that move a lane's parts (lane-client.js), made in the
// page or in a worker.
//
// A part goes up as a Blob body and comes down read as a Blob: in Chromium
// the other ways cost ten times the CPU (bench/README.md). But a Blob's
// bytes stay in the browser's own process until the garbage collector of
// the page that made the Blob drops it, and it seldom does during a
// transfer: 200 MB sent through a lane grew the sending browser by about
// 200 MiB, nearly all of it Blobs already uploaded. A worker's Blobs go
// with it, so RecycledPartFetch makes the requests in a worker and starts a
// new one every PARTS_PER_WORKER parts, ending the old one once its
// requests are over: the Blobs held are then a few workers' worth.
//
// Either way: put(url, bytes, { signal }) → the answer's status;
// get(url, { signal }) → { status, bytes (ArrayBuffer, for 200) }. A request
// that gets no answer (network, abort) throws.

export const PARTS_PER_WORKER = 8
// A worker left without requests this long ends, and its Blobs with it.
export const IDLE_WORKER_MS = 2000

// Requests made by the page itself with `fetch`.
export function pagePartFetch(fetch = (...args) => globalThis.fetch(...args)) {
  return {
    async put(url, bytes, { signal } = {}) {
      const res = await fetch(url, {
        method: 'POST',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/octet-stream' },
        // A Blob goes to the browser's network side without another copy.
        body: new Blob([bytes]),
        signal,
      })
      return res.status
    },
    async get(url, { signal } = {}) {
      const res = await fetch(url, { method: 'GET', cache: 'no-store', signal })
      if (res.status !== 200) return { status: res.status }
      // Read as a Blob first: the browser fills it off the page's thread.
      return { status: 200, bytes: await (await res.blob()).arrayBuffer() }
    },
  }
}

// The worker's side: answers the page's messages { id, op: 'put' | 'get',
// url, bytes } with { id, status, bytes } or { id, error }, and { id, op:
// 'abort' } by aborting request `id`.
export function servePartRequests(scope, parts = pagePartFetch((...args) => scope.fetch(...args))) {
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
        scope.postMessage({ id, status: await parts.put(data.url, data.bytes, { signal: abort.signal }) })
      } else {
        const { status, bytes } = await parts.get(data.url, { signal: abort.signal })
        scope.postMessage({ id, status, bytes }, bytes ? [bytes] : [])
      }
    } catch (err) {
      scope.postMessage({ id, error: String((err && err.message) || err) })
    } finally {
      running.delete(id)
    }
  }
}

export class RecycledPartFetch {
  //   createWorker(): a new Worker running servePartRequests; where it
  //     throws (no workers), or a worker fails to start, the page makes the
  //     requests itself (`fallback`)
  constructor({ createWorker, partsPerWorker = PARTS_PER_WORKER, idleMs = IDLE_WORKER_MS, fallback = pagePartFetch(), timers = globalThis } = {}) {
    this.createWorker = createWorker
    this.partsPerWorker = partsPerWorker
    this.idleMs = idleMs
    this.timers = timers
    this.fallback = fallback
    this.current = null // { worker, served, pending: Map id → { resolve, reject } }
    this.broken = false
    this.nextId = 0
    this.started = 0 // workers started, for tests
  }

  put(url, bytes, options = {}) {
    return this.request({ op: 'put', url, bytes }, options).then(
      (answer) => answer.status,
      (err) => (err === NO_WORKER ? this.fallback.put(url, bytes, options) : Promise.reject(err)),
    )
  }

  get(url, options = {}) {
    return this.request({ op: 'get', url }, options).then(
      (answer) => answer,
      (err) => (err === NO_WORKER ? this.fallback.get(url, options) : Promise.reject(err)),
    )
  }

  request(message, { signal } = {}) {
    const entry = this.worker()
    if (!entry) return Promise.reject(NO_WORKER)
    if (signal && signal.aborted) return Promise.reject(new Error('aborted'))
    const id = ++this.nextId
    entry.served++
    this.timers.clearTimeout(entry.idle)
    return new Promise((resolve, reject) => {
      const onAbort = () => entry.worker.postMessage({ id, op: 'abort' })
      if (signal) signal.addEventListener('abort', onAbort, { once: true })
      entry.pending.set(id, {
        resolve,
        reject,
        done: () => signal && signal.removeEventListener('abort', onAbort),
      })
      // The bytes are copied, not moved: an upload refused as early may go again.
      entry.worker.postMessage({ id, ...message })
    })
  }

  // The worker for the next request: a new one once the current one has
  // served its share, the old one ended when its last request is over.
  worker() {
    if (this.broken) return null
    if (this.current && this.current.served < this.partsPerWorker) return this.current
    this.retire(this.current)
    let worker
    try {
      worker = this.createWorker()
    } catch {
      this.broken = true
      return null
    }
    this.started++
    const entry = { worker, served: 0, pending: new Map(), retired: false, idle: null }
    worker.onmessage = ({ data }) => {
      const waiting = entry.pending.get(data.id)
      if (!waiting) return
      entry.pending.delete(data.id)
      waiting.done()
      if (data.error !== undefined) waiting.reject(new Error(data.error))
      else waiting.resolve(data)
      if (entry.pending.size > 0) return
      if (entry.retired) worker.terminate()
      else entry.idle = this.timers.setTimeout(() => entry.pending.size === 0 && this.retire(entry), this.idleMs)
    }
    // A worker that cannot run (its script did not load): its requests are
    // made by the page, and so is every later one.
    worker.onerror = () => {
      this.broken = true
      this.retire(entry)
      for (const waiting of entry.pending.values()) {
        waiting.done()
        waiting.reject(NO_WORKER)
      }
      entry.pending.clear()
      worker.terminate()
    }
    this.current = entry
    return entry
  }

  retire(entry) {
    if (!entry) return
    this.timers.clearTimeout(entry.idle)
    entry.retired = true
    if (this.current === entry) this.current = null
    if (entry.pending.size === 0) entry.worker.terminate()
  }

  // Ends every worker; requests still under way get no answer.
  close() {
    this.retire(this.current)
  }
}

// A request that no worker could take: the page makes it.
const NO_WORKER = new Error('no worker')
