// The page's service worker does several jobs, each a concern of its own
// module (streamed downloads today); this wires the worker's events to them.
// A concern is
//   { name,                      the `concern` its pages' messages name
//     paths: ['/prefix/'],       path prefixes of the requests it answers
//     fetch(event, url),         answers a request under one of its paths
//     handle(op, body, source) } a page's message: a value or a Promise of
//                                one for the reply; throwing (or rejecting)
//                                with { code } answers that code
// Pages talk to it through ServiceWorkerLink (page-link.js), with messages
// { concern, id, op, ...body }; replies are { concern, reply: id, ok, value }
// or { concern, reply: id, ok: false, code }.
//
// The worker's scope is WORKER_SCOPE, below which only the concerns' paths
// lie: it never controls a page, which is at the site's root, so none of the
// page's own requests (the lane's part uploads among them) pass through it.
// Measured: a page it controlled held every part it uploaded, a sending
// page grew by as much as the file. What reaches the worker are navigations
// to its paths (a download, a share sheet's POST); where the browser routes
// requests by path, any other path under the scope goes to the network.

const HOLD_REPLY_MS = 60_000

export const WORKER_SCOPE = '/worker/'

export function serveConcerns(scope, concerns) {
  const byName = new Map(concerns.map((c) => [c.name, c]))
  const concernOf = (url) => concerns.find((c) => c.paths.some((p) => url.pathname.startsWith(p)))

  scope.addEventListener('install', (event) => {
    const routed = typeof event.addRoutes === 'function' ? event.addRoutes(routesOf(scope, concerns)) : null
    event.waitUntil(Promise.all([Promise.resolve(routed).catch(() => {}), scope.skipWaiting()]))
  })

  scope.addEventListener('fetch', (event) => {
    const url = new URL(event.request.url)
    if (url.origin !== scope.location.origin) return
    const concern = concernOf(url)
    if (concern) concern.fetch(event, url)
  })

  scope.addEventListener('message', (event) => {
    const m = event.data
    const concern = m && byName.get(m.concern)
    if (!concern || !Number.isInteger(m.id) || typeof m.op !== 'string') return
    const { concern: name, id, op, ...body } = m
    const replied = Promise.resolve()
      .then(() => concern.handle(op, body, event.source))
      .then(
        (value) => ({ concern: name, reply: id, ok: true, value }),
        (err) => ({ concern: name, reply: id, ok: false, code: (err && err.code) || 'failed' }),
      )
      .then((reply) => event.source && event.source.postMessage(reply))
    // A reply that waits (a download not yet taken, a full stream) keeps the
    // worker alive a while; not for ever, since a browser stops a worker
    // whose event lasts minutes (a paused download holds a write that long).
    event.waitUntil(Promise.race([replied.catch(() => {}), new Promise((resolve) => scope.setTimeout(resolve, HOLD_REPLY_MS))]))
  })
}

// The concerns' paths to the fetch handler, everything else straight to the
// network (the browser's static routing of a service worker's requests).
export function routesOf(scope, concerns) {
  const Pattern = scope.URLPattern
  if (typeof Pattern !== 'function') return []
  const pattern = (pathname) => ({ urlPattern: new Pattern({ pathname }) })
  return [
    ...concerns.flatMap((c) => c.paths.map((p) => ({ condition: pattern(`${p}*`), source: 'fetch-event' }))),
    { condition: pattern('/*'), source: 'network' },
  ]
}
