// Received files streamed straight into their downloads, the page's side:
// a sink (sinks.js) whose blocks go to the service worker's stream of the
// file's download (lib/service-worker/streamed-downloads.js), so that the
// browser writes the file once, to its downloads folder, as it arrives, and
// keeps nothing of it in its own storage (which a private window holds in
// memory).
//
// The download outlives a reload of the page: a sink opened again under the
// same names claims it, and says how far it got (`bytes`) and the digests of
// the blocks it holds (`blockDigests`), from which the receiver goes on.
//
// Its operations, beside a sink's:
//   write(block, digest)  one whole block and its checked digest
//   finish()              the file was verified: the download completes; → null
//   discard()             the download fails (unless it completed)

import { codeError } from '../service-worker/page-link.js'

const CONCERN = 'downloads'
// While a page has downloads open it says so this often: the worker fails
// a download no page speaks of (a closed page), and a worker that serves a
// page is not stopped.
export const KEEP_ALIVE_MS = 20_000
// How long the first file waits for a worker that is still starting.
export const READY_WAIT_MS = 3_000

export const STREAM_KIND = 'stream'

export class StreamedSaves {
  //   link: ServiceWorkerLink (page-link.js)
  //   begin(url): has the browser fetch `url` as a download; returns a
  //     function that tidies up once the browser took it
  constructor({ link, begin = hiddenFrameDownload(), timers = globalThis }) {
    this.link = link
    this.begin = begin
    this.timers = timers
    this.usable = null // true / false once the worker answered (or did not)
    this.checking = null
    this.open = new Map() // key → sink
    this.keeper = null
    link.on(CONCERN, (m) => {
      const sink = m.event === 'cancelled' && this.open.get(m.key)
      if (sink) sink.cancelled()
    })
  }

  // Starts the worker; resolves with whether files stream into their
  // downloads (a worker that can), waiting READY_WAIT_MS at most for a
  // worker that is still starting. One that answers later serves the
  // files after.
  check() {
    if (!this.checking) {
      const answered = this.link
        .start()
        .then((registration) => (registration ? this.link.request(CONCERN, 'hello') : null))
        .then((hello) => !!(hello && hello.streams))
        .catch(() => false)
        .then((usable) => (this.usable = usable))
      const late = new Promise((resolve) => this.timers.setTimeout(resolve, READY_WAIT_MS))
      this.checking = Promise.race([answered, late])
    }
    return this.checking.then(() => this.usable === true)
  }

  // A sink streaming the file `fileName` of `group` (the engine's names for
  // it), `size` bytes, into a download named `name`; or null where files do
  // not stream (no worker, or the browser did not take the download).
  // `onCancel()` hears that the user cancelled the download.
  async sink(fileName, group, { size, name, onCancel = () => {} }) {
    if (!(await this.check())) return null
    const key = `${group}/${fileName}`
    const request = (op, body, transfer) => this.link.request(CONCERN, op, { key, ...body }, transfer)
    const claimed = await request('claim').catch(() => null)
    if (claimed) return this.sinkOf(key, request, claimed, onCancel)
    const { url, writer } = await request('open', { name, size })
    // The frame stays while the file arrives: one removed before the
    // browser made its answer a download would end it.
    const tidy = this.begin(url)
    const taken = await request('taken', { writer }).catch(() => false)
    if (!taken) {
      tidy()
      request('fail', { writer }).catch(() => {})
      return null
    }
    return this.sinkOf(key, request, { writer, bytes: 0, digests: [] }, onCancel, tidy)
  }

  sinkOf(key, request, { writer, bytes, digests }, onCancel, tidy = () => {}) {
    let offset = bytes
    let last = Promise.resolve()
    let ended = null // 'closed' | 'failed' | 'cancelled'
    const end = (how) => {
      ended = how
      if (this.open.get(key) === sink) this.open.delete(key)
      this.keepAlive()
      tidy()
    }
    const sink = {
      kind: STREAM_KIND,
      parts: [],
      bytes,
      blockDigests: digests,
      mustOutliveDownload: false,
      async keep() {},
      // A write waits for the one before it, so that the next block is on
      // its way while the worker queues this one.
      async write(block, digest) {
        if (ended) throw codeError(ended === 'cancelled' ? 'cancelled' : 'unknown')
        const copy = block.slice()
        const at = offset
        offset += copy.byteLength
        const sent = request('write', { writer, offset: at, bytes: copy.buffer, digest: digest.slice() }, [copy.buffer])
        sent.catch(() => {})
        const before = last
        last = sent
        await before
      },
      async finish() {
        await last
        await request('close', { writer })
        end('closed')
        return null
      },
      async discard() {
        if (ended === 'closed') return
        const was = ended
        end('failed')
        await last.catch(() => {})
        if (was !== 'cancelled') await request('fail', { writer }).catch(() => {})
      },
      cancelled() {
        if (ended) return
        end('cancelled')
        onCancel()
      },
    }
    this.open.set(key, sink)
    this.keepAlive()
    return sink
  }

  keepAlive() {
    if (this.open.size > 0 && !this.keeper) {
      this.keeper = this.timers.setInterval(() => {
        this.link.request(CONCERN, 'keep', { keys: [...this.open.keys()] }).catch(() => {})
      }, KEEP_ALIVE_MS)
    } else if (this.open.size === 0 && this.keeper) {
      this.timers.clearInterval(this.keeper)
      this.keeper = null
    }
  }

  // Whether a file would stream if it came now (the question asks before
  // any file is opened).
  streamsNow() {
    return this.usable === true
  }
}

// A download started in a hidden frame of the page: the worker answers the
// frame's navigation with the file, which the browser then writes as a
// download (a link with `download` would bypass the worker).
export function hiddenFrameDownload(doc = globalThis.document) {
  return (url) => {
    const frame = doc.createElement('iframe')
    frame.hidden = true
    frame.setAttribute('aria-hidden', 'true')
    frame.tabIndex = -1
    frame.src = url
    doc.body.appendChild(frame)
    return () => frame.remove()
  }
}
