// What another app shares into the installed page: the service worker's
// side. The phone's share sheet opens the app with a POST of the shared
// title, text, link and files to SHARE_PATH (the manifest's share_target);
// the worker takes it, answers with a redirect to the page that names the
// share (`/#/?share=<id>`), and holds the items in its memory until that
// page takes them, once. Nothing is written anywhere: a share no page takes
// within HOLD_MS is dropped, and a worker the browser stops loses what it
// held (the page then says the share is gone).
//
// Operations (concerns.js): take { share } → { title, text, url, files },
// after which the worker holds nothing of it; drop { share }; held → the
// ids of the shares still held. Errors are codes: 'unknown' (no such share, or taken).
import { WORKER_SCOPE } from './concerns.js'

export const SHARE_PATH = `${WORKER_SCOPE}share`
// The page named in the redirect takes its share as soon as it starts.
export const HOLD_MS = 60_000
// Shares held at once; the oldest goes first.
export const MAX_HELD = 4

// The page's address that hands over share `id` ('unreadable' when the
// POST could not be read).
export const sharePageUrl = (origin, id) => new URL(`/#/?share=${encodeURIComponent(id)}`, origin).href

export class SharedItems {
  //   origin: the worker's origin (self.location.origin)
  //   random(bytes): fills a Uint8Array with random bytes
  constructor({ origin, timers = globalThis, random = (bytes) => globalThis.crypto.getRandomValues(bytes), holdMs = HOLD_MS }) {
    this.name = 'share'
    this.paths = [SHARE_PATH]
    this.origin = origin
    this.timers = timers
    this.random = random
    this.holdMs = holdMs
    this.held = new Map() // id → { items, timer }
  }

  fetch(event, url) {
    // Anything else under the path goes to the server as it would unserved.
    if (url.pathname !== SHARE_PATH || event.request.method !== 'POST') return
    event.respondWith(this.receive(event.request))
  }

  // Resolves with the redirect that answers the share sheet's POST.
  async receive(request) {
    let items
    try {
      items = itemsOf(await request.formData())
    } catch {
      return Response.redirect(sharePageUrl(this.origin, 'unreadable'), 303)
    }
    const id = this.newId()
    while (this.held.size >= MAX_HELD) this.forget(this.held.keys().next().value)
    const timer = this.timers.setTimeout(() => this.forget(id), this.holdMs)
    this.held.set(id, { items, timer })
    return Response.redirect(sharePageUrl(this.origin, id), 303)
  }

  handle(op, body) {
    switch (op) {
      case 'take': {
        const share = this.held.get(body.share)
        if (!share) throw codeError('unknown')
        this.forget(body.share)
        return share.items
      }
      case 'drop':
        this.forget(body.share)
        return null
      case 'held':
        return [...this.held.keys()]
      default:
        throw codeError('bad-request')
    }
  }

  forget(id) {
    const share = this.held.get(id)
    if (!share) return
    this.timers.clearTimeout(share.timer)
    this.held.delete(id)
  }

  newId() {
    const bytes = new Uint8Array(12)
    this.random(bytes)
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
  }
}

// The manifest's params: title, text and url are strings, files any number
// of files. A field left out reads as empty, and a file input the sharing
// app left empty (no name, no bytes) is no file.
export function itemsOf(form) {
  const field = (name) => {
    const value = form.get(name)
    return typeof value === 'string' ? value : ''
  }
  const files = form.getAll('files').filter((f) => typeof f === 'object' && f !== null && (f.name !== '' || f.size > 0))
  return { title: field('title'), text: field('text'), url: field('url'), files }
}

function codeError(code) {
  const err = new Error(code)
  err.code = code
  return err
}
