// The page's side of its service worker (service-worker.js): registers it,
// on secure pages only (browsers have none elsewhere), for WORKER_SCOPE,
// and carries requests to its concerns (concerns.js) and their events back.
// The page never depends on it: without a worker every request fails with
// 'no-worker', and a worker that does not answer fails them with 'timeout'.
//
// The worker need not control the page: it answers the page's messages
// either way, and the requests it serves are the page's navigations (a
// download), which reach it by their address.
import { WORKER_SCOPE } from './concerns.js'

export const REPLY_TIMEOUT_MS = 30_000

// The registration once its worker is active, or null if it never gets
// there. The worker's scope holds no page, so `container.ready` (the worker
// of the page's own scope) would never come.
function activeOf(registration) {
  if (registration.active) return registration
  const worker = registration.installing || registration.waiting
  if (!worker) return null
  return new Promise((resolve) => {
    const check = () => {
      if (worker.state === 'activated') resolve(registration)
      else if (worker.state === 'redundant') resolve(null)
      else return
      worker.removeEventListener('statechange', check)
    }
    worker.addEventListener('statechange', check)
    check()
  })
}

export class ServiceWorkerLink {
  //   container: navigator.serviceWorker, or null
  //   url: the worker's script
  //   secure: whether the page is a secure context
  constructor({ container, url, secure, timers = globalThis, replyTimeoutMs = REPLY_TIMEOUT_MS }) {
    this.container = secure && container && url ? container : null
    this.url = url
    this.timers = timers
    this.replyTimeoutMs = replyTimeoutMs
    this.pending = new Map() // id → { resolve, reject, timer }
    this.listeners = new Map() // concern → [handler(message)]
    this.ids = 0
    this.registration = null
  }

  // Registers the worker; resolves with its registration once it is
  // active, or with null (no worker here, or it failed).
  start() {
    if (!this.registration) {
      const container = this.container
      if (!container) this.registration = Promise.resolve(null)
      else {
        container.addEventListener('message', (event) => this.onMessage(event.data))
        if (typeof container.startMessages === 'function') container.startMessages()
        this.registration = container
          .register(this.url, { scope: WORKER_SCOPE })
          .then(activeOf)
          .catch(() => null)
      }
    }
    return this.registration
  }

  // Resolves with the reply's value; rejects with an Error whose `code` is
  // the worker's or 'no-worker' / 'timeout'.
  async request(concern, op, body = {}, transfer = []) {
    const registration = await this.start()
    const worker = registration && registration.active
    if (!worker) throw codeError('no-worker')
    const id = ++this.ids
    return new Promise((resolve, reject) => {
      const timer = this.timers.setTimeout(() => {
        this.pending.delete(id)
        reject(codeError('timeout'))
      }, this.replyTimeoutMs)
      this.pending.set(id, { resolve, reject, timer })
      try {
        worker.postMessage({ ...body, concern, id, op }, transfer)
      } catch (err) {
        this.timers.clearTimeout(timer)
        this.pending.delete(id)
        reject(codeError('no-worker', err))
      }
    })
  }

  // `handler(message)` hears the events of `concern` (messages of the
  // worker that answer no request).
  on(concern, handler) {
    if (!this.listeners.has(concern)) this.listeners.set(concern, [])
    this.listeners.get(concern).push(handler)
  }

  onMessage(m) {
    if (!m || typeof m !== 'object') return
    if (Number.isInteger(m.reply)) {
      const pending = this.pending.get(m.reply)
      if (!pending) return
      this.pending.delete(m.reply)
      this.timers.clearTimeout(pending.timer)
      if (m.ok) pending.resolve(m.value)
      else pending.reject(codeError(m.code || 'failed'))
      return
    }
    for (const handler of this.listeners.get(m.concern) || []) handler(m)
  }
}

export function codeError(code, cause) {
  const err = new Error(code, cause ? { cause } : undefined)
  err.code = code
  return err
}
