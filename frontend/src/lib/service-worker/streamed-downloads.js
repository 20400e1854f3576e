// Received files streamed straight into their downloads: the service
// worker's side. A page opens a download for a file, has the browser fetch
// its address (the worker answers with a stream, and the browser writes it
// to the downloads folder as it comes), and hands the worker the file's
// blocks in order as they arrive and pass their check. Nothing is kept but
// what the stream queues until the browser has written it.
//
// The worker, not the page, owns each stream, so that a download outlives a
// reload of its page: the new page claims it and learns how far it got and
// the digests of the blocks it holds (the file's digest is made of those),
// and the transfer goes on from there. Each claim names a new writer; what
// an earlier page still sends is refused.
//
// A download ends whole only when its page says so (`close`, after the
// file's digest was checked); a failed or cancelled file errors its stream,
// and the browser drops what it wrote. A user who cancels the download in
// the browser is told to the pages ('cancelled'). A download no page speaks
// of for ORPHANED_AFTER_MS (its page was closed) fails.
//
// Operations (concerns.js): hello, open, taken, claim, write, close, fail,
// keep. Errors are codes: 'unknown' (no such download), 'stale' (another
// writer claimed it), 'offset' (not the next byte), 'too-long', 'short',
// 'cancelled', 'bad-request'.
import { WORKER_SCOPE } from './concerns.js'

export const DOWNLOADS_PATH = `${WORKER_SCOPE}downloads/`
// What the stream queues before a write waits: the browser writes what it
// takes in large pieces, and each byte queued is memory of the browser's.
export const QUEUE_BYTES = 4 * 1024 * 1024
// A page pings its open downloads much more often (KEEP_ALIVE_MS of
// streamed-save.js), even from a background tab whose timers run once a
// minute.
export const ORPHANED_AFTER_MS = 3 * 60_000
const SWEEP_EVERY_MS = 30_000
// Downloads that ended are remembered by this many keys, so that a write
// already on its way hears why (a user's cancel is no failure).
const ENDED_KEPT = 64
// How long a new download waits for the browser to fetch its address.
export const TAKE_WAIT_MS = 10_000

export class StreamedDownloads {
  //   clients: the worker's Clients (self.clients), told of cancelled downloads
  //   random(bytes): fills a Uint8Array with random bytes
  constructor({
    clients,
    timers = globalThis,
    now = Date.now,
    random = (bytes) => globalThis.crypto.getRandomValues(bytes),
    queueBytes = QUEUE_BYTES,
    orphanedAfterMs = ORPHANED_AFTER_MS,
    takeWaitMs = TAKE_WAIT_MS,
  }) {
    this.name = 'downloads'
    this.paths = [DOWNLOADS_PATH]
    this.clients = clients
    this.timers = timers
    this.now = now
    this.random = random
    this.queueBytes = queueBytes
    this.orphanedAfterMs = orphanedAfterMs
    this.takeWaitMs = takeWaitMs
    this.byKey = new Map()
    this.byId = new Map()
    this.ended = new Map() // key → the code its late writes get
    this.writers = 0
    this.sweeper = null
  }

  handle(op, body) {
    switch (op) {
      case 'hello':
        return { streams: typeof ReadableStream === 'function' && typeof Response === 'function' }
      case 'open':
        return this.open(body)
      case 'taken':
        return this.taken(body)
      case 'claim':
        return this.claim(body)
      case 'write':
        return this.write(body)
      case 'close':
        return this.close(body)
      case 'fail':
        return this.fail(body)
      case 'keep':
        return this.keep(body)
      default:
        throw codeError('bad-request')
    }
  }

  // A new download of `size` bytes under `name` for the page's file `key`
  // (its own name for it); one of the same key before it fails.
  open({ key, name, size }) {
    if (typeof key !== 'string' || typeof name !== 'string' || !Number.isSafeInteger(size) || size < 0) throw codeError('bad-request')
    const before = this.byKey.get(key)
    if (before) this.end(before, 'failed')
    const d = {
      key,
      id: randomHex(this.random, 16),
      name,
      size,
      writer: ++this.writers,
      bytes: 0,
      digests: [],
      controller: null,
      stream: null,
      taken: false,
      onTaken: [],
      waiting: [], // writes waiting for room in the stream
      ended: null,
      heardAt: this.now(),
    }
    d.stream = new ReadableStream(
      {
        start: (controller) => {
          d.controller = controller
        },
        pull: () => this.roomIn(d),
        cancel: () => {
          if (d.ended) return
          this.end(d, 'cancelled')
          this.tell({ event: 'cancelled', key: d.key })
        },
      },
      { highWaterMark: this.queueBytes, size: (chunk) => chunk.byteLength },
    )
    this.byKey.set(key, d)
    this.byId.set(d.id, d)
    this.sweepLater()
    return { url: DOWNLOADS_PATH + d.id, writer: d.writer }
  }

  // Resolves true once the browser fetched the download, false if it has
  // not after `takeWaitMs`.
  taken(body) {
    const d = this.writable(body)
    if (d.taken) return true
    return new Promise((resolve) => {
      const timer = this.timers.setTimeout(() => resolve(false), this.takeWaitMs)
      d.onTaken.push(() => {
        this.timers.clearTimeout(timer)
        resolve(true)
      })
    })
  }

  // A page reloaded mid-file takes over its download: how far it got and
  // the digests of its blocks, or null when there is none that the browser
  // is writing (a download never fetched is dropped).
  claim({ key }) {
    const d = this.byKey.get(key)
    if (!d) return null
    if (!d.taken) {
      this.end(d, 'failed')
      return null
    }
    d.writer = ++this.writers
    d.heardAt = this.now()
    return { writer: d.writer, bytes: d.bytes, digests: d.digests.slice() }
  }

  // The next block of the file: `offset` must be the bytes it has, and the
  // reply waits until the stream has room for more.
  write(body) {
    const d = this.writable(body)
    const { offset, bytes, digest } = body
    if (!(bytes instanceof ArrayBuffer) || !(digest instanceof Uint8Array)) throw codeError('bad-request')
    if (offset !== d.bytes) throw codeError('offset')
    if (d.bytes + bytes.byteLength > d.size) throw codeError('too-long')
    d.controller.enqueue(new Uint8Array(bytes))
    d.bytes += bytes.byteLength
    d.digests.push(digest)
    if (d.controller.desiredSize > 0) return { bytes: d.bytes }
    return new Promise((resolve, reject) => d.waiting.push({ resolve: () => resolve({ bytes: d.bytes }), reject }))
  }

  // The file arrived whole and verified: the download completes.
  close(body) {
    const d = this.writable(body)
    if (d.bytes !== d.size) throw codeError('short')
    this.end(d, 'closed')
    return true
  }

  fail(body) {
    const d = this.byKey.get(body.key)
    if (!d || d.writer !== body.writer) return false
    this.end(d, 'failed')
    return true
  }

  // A page still has these downloads open; answers those that still are.
  keep({ keys }) {
    if (!Array.isArray(keys)) throw codeError('bad-request')
    const open = []
    for (const key of keys) {
      const d = this.byKey.get(key)
      if (!d) continue
      d.heardAt = this.now()
      open.push(key)
    }
    return open
  }

  // The browser fetches a download's address: its stream, once.
  fetch(event, url) {
    const d = this.byId.get(url.pathname.slice(DOWNLOADS_PATH.length))
    if (!d || d.taken || d.ended) {
      event.respondWith(new Response('no such download\n', { status: 404, headers: { 'Content-Type': 'text/plain; charset=utf-8' } }))
      return
    }
    d.taken = true
    event.respondWith(
      new Response(d.stream, {
        headers: {
          'Content-Type': 'application/octet-stream',
          'Content-Length': String(d.size),
          'Content-Disposition': contentDisposition(d.name),
          'X-Content-Type-Options': 'nosniff',
        },
      }),
    )
    for (const taken of d.onTaken.splice(0)) taken()
  }

  // --- inside

  writable({ key, writer }) {
    const d = this.byKey.get(key)
    if (!d) throw codeError(this.ended.get(key) || 'unknown')
    if (d.writer !== writer) throw codeError('stale')
    d.heardAt = this.now()
    return d
  }

  roomIn(d) {
    for (const w of d.waiting.splice(0)) w.resolve()
  }

  end(d, how) {
    d.ended = how
    if (this.byKey.get(d.key) === d) {
      this.byKey.delete(d.key)
      this.ended.delete(d.key)
      this.ended.set(d.key, how === 'cancelled' ? 'cancelled' : 'unknown')
      if (this.ended.size > ENDED_KEPT) this.ended.delete(this.ended.keys().next().value)
    }
    this.byId.delete(d.id)
    for (const w of d.waiting.splice(0)) w.reject(codeError(how === 'cancelled' ? 'cancelled' : 'unknown'))
    d.onTaken.length = 0
    if (how === 'closed') d.controller.close()
    else if (how === 'failed') d.controller.error(new Error('the file did not arrive whole'))
    d.digests = []
  }

  tell(message) {
    if (!this.clients) return
    this.clients
      .matchAll({ type: 'window', includeUncontrolled: true })
      .then((list) => list.forEach((c) => c.postMessage({ concern: this.name, ...message })))
      .catch(() => {})
  }

  sweepLater() {
    if (this.sweeper) return
    this.sweeper = this.timers.setInterval(() => this.sweep(), SWEEP_EVERY_MS)
  }

  sweep() {
    for (const d of [...this.byKey.values()]) if (this.now() - d.heardAt >= this.orphanedAfterMs) this.end(d, 'failed')
    if (this.byKey.size === 0) {
      this.timers.clearInterval(this.sweeper)
      this.sweeper = null
    }
  }
}

// The download's name as the peer gave it, for any browser: percent-encoded
// UTF-8, with a plain ASCII fallback that has nothing to break the header.
export function contentDisposition(name) {
  const plain = name.replace(/[^\x20-\x7e]|["\\%]/g, '_') || 'download'
  const encoded = encodeURIComponent(name).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase())
  return `attachment; filename="${plain}"; filename*=UTF-8''${encoded}`
}

function codeError(code) {
  const err = new Error(code)
  err.code = code
  return err
}

function randomHex(random, count) {
  return Array.from(random(new Uint8Array(count)), (b) => b.toString(16).padStart(2, '0')).join('')
}
