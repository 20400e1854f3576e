// The service worker's wiring (concerns.js) and the page's link to it
// (page-link.js), against each other: requests reach their concern and the
// replies their request; a request answered with a code, a worker that is
// not there or does not answer, events of a concern; requests by path.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { EventEmitter } from 'node:events'
import { routesOf, serveConcerns } from '../../src/lib/service-worker/concerns.js'
import { ServiceWorkerLink } from '../../src/lib/service-worker/page-link.js'

// A worker's global scope, enough for serveConcerns.
function workerScope() {
  const scope = new EventEmitter()
  scope.addEventListener = (type, fn) => scope.on(type, fn)
  scope.location = new URL('https://host/static/js/service-worker.0123abcd.js')
  scope.skipWaiting = async () => {}
  scope.setTimeout = setTimeout
  scope.URLPattern = class {
    constructor(init) {
      this.init = init
    }
  }
  return scope
}

// navigator.serviceWorker of a page whose worker runs `scope`; messages
// are copied as postMessage copies them.
function container(scope, { answers = true } = {}) {
  const page = new EventEmitter()
  page.addEventListener = (type, fn) => page.on(type, fn)
  page.registered = []
  const source = { postMessage: (m) => setTimeout(() => page.emit('message', { data: structuredClone(m) }), 0) }
  const active = {
    postMessage(m, transfer) {
      if (!answers) return
      const data = structuredClone(m, { transfer })
      setTimeout(() => scope.emit('message', { data, source, waitUntil() {} }), 0)
    },
  }
  page.register = async (url, options) => {
    page.registered.push({ url, options })
    return { active }
  }
  page.source = source
  return page
}

const echo = {
  name: 'echo',
  paths: ['/echo/'],
  handle(op, body) {
    if (op === 'twice') return { twice: body.n * 2 }
    if (op === 'later') return new Promise((resolve) => setTimeout(() => resolve(body.n), 5))
    const err = new Error('no')
    err.code = 'refused'
    throw err
  },
  fetch(event, url) {
    event.respondWith(`echo ${url.pathname}`)
  },
}

function linked({ answers = true, timers = globalThis, replyTimeoutMs } = {}) {
  const scope = workerScope()
  serveConcerns(scope, [echo])
  const page = container(scope, { answers })
  const link = new ServiceWorkerLink({ container: page, url: '/static/js/service-worker.0123abcd.js', secure: true, timers, replyTimeoutMs })
  return { scope, page, link }
}

const codeOf = (promise) =>
  promise.then(
    (value) => ({ value }),
    (err) => err.code,
  )

describe('the service worker’s concerns and the page’s link to them', () => {
  test('requests reach their concern; each reply its own request, or the concern’s code', async () => {
    const { link, page } = linked()
    const replies = await Promise.all([
      codeOf(link.request('echo', 'later', { n: 1 })),
      codeOf(link.request('echo', 'twice', { n: 21 })),
      codeOf(link.request('echo', 'nothing')),
    ])
    assert.deepEqual(replies, [{ value: 1 }, { value: { twice: 42 } }, 'refused'])
    assert.deepEqual(page.registered, [{ url: '/static/js/service-worker.0123abcd.js', options: { scope: '/worker/' } }])
  })

  test('a message of no known concern, or not a request, is left alone', async () => {
    const { scope, page } = linked()
    const replies = []
    page.source.postMessage = (m) => replies.push(m)
    for (const data of [{ concern: 'other', id: 1, op: 'x' }, { concern: 'echo', op: 'twice' }, { concern: 'echo', id: 1 }, null, 'text']) {
      scope.emit('message', { data, source: page.source, waitUntil() {} })
    }
    await new Promise((resolve) => setTimeout(resolve, 10))
    assert.deepEqual(replies, [])
  })

  test('no worker on a plain http page, nor where the browser has none; a worker that never answers times out', async () => {
    const plain = new ServiceWorkerLink({ container: container(workerScope()), url: '/w.js', secure: false })
    assert.equal(await plain.start(), null)
    assert.equal(await codeOf(plain.request('echo', 'twice', { n: 1 })), 'no-worker')
    const none = new ServiceWorkerLink({ container: null, url: '/w.js', secure: true })
    assert.equal(await codeOf(none.request('echo', 'twice', { n: 1 })), 'no-worker')
    const { link } = linked({ answers: false, replyTimeoutMs: 20 })
    assert.equal(await codeOf(link.request('echo', 'twice', { n: 1 })), 'timeout')
  })

  test('a first registration is taken once its worker is activated, or given up when it turns redundant', async () => {
    for (const [states, expected] of [
      [['installed', 'activating', 'activated'], 'active'],
      [['installed', 'redundant'], null],
    ]) {
      const worker = Object.assign(new EventTarget(), { state: 'installing' })
      const registration = { active: null, installing: worker }
      const page = container(workerScope())
      page.register = async () => registration
      const link = new ServiceWorkerLink({ container: page, url: '/w.js', secure: true })
      const started = link.start()
      for (const state of states) {
        await new Promise((resolve) => setTimeout(resolve, 1))
        worker.state = state
        worker.dispatchEvent(new Event('statechange'))
      }
      assert.equal(await started, expected && registration, states.join(' → '))
    }
  })

  test('a concern’s events reach the page’s handlers of that concern only', async () => {
    const { link, page } = linked()
    await link.start()
    const heard = []
    link.on('echo', (m) => heard.push(m))
    link.on('other', () => heard.push('wrong'))
    page.source.postMessage({ concern: 'echo', event: 'cancelled', key: 'k' })
    // A late reply of a request that timed out is no event.
    page.source.postMessage({ concern: 'echo', reply: 99, ok: true, value: 1 })
    await new Promise((resolve) => setTimeout(resolve, 10))
    assert.deepEqual(heard, [{ concern: 'echo', event: 'cancelled', key: 'k' }])
  })

  test('requests under a concern’s paths of the site reach it; others, and other sites’, the network', () => {
    const scope = workerScope()
    serveConcerns(scope, [echo])
    const answered = []
    for (const url of ['https://host/echo/a', 'https://host/', 'https://host/static/echo/a', 'https://other/echo/a']) {
      scope.emit('fetch', { request: { url }, respondWith: (r) => answered.push(r) })
    }
    assert.deepEqual(answered, ['echo /echo/a'])
    // Where the browser routes by path, only the concerns’ paths come to the worker.
    const routes = routesOf(scope, [echo])
    assert.deepEqual(
      routes.map((r) => [r.condition.urlPattern.init.pathname, r.source]),
      [
        ['/echo/*', 'fetch-event'],
        ['/*', 'network'],
      ],
    )
    let added = null
    let waited = null
    scope.emit('install', { addRoutes: (r) => (added = r), waitUntil: (p) => (waited = p) })
    assert.equal(added.length, 2)
    assert.ok(waited instanceof Promise)
    assert.deepEqual(routesOf({}, [echo]), [], 'no routes without URLPattern')
  })
})
