// Part requests made in workers that are replaced every few parts: each
// worker serves its share, an old one ends only once its last request is
// answered, aborts reach the request they concern, and a page whose workers
// cannot run makes the requests itself.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { RecycledPartFetch, pagePartFetch, servePartRequests } from '../../src/lib/transfer/part-fetch.js'

// A worker running servePartRequests in this process, over copies of the
// messages as postMessage makes them.
class FakeWorker {
  constructor(fetch) {
    this.terminated = false
    this.onmessage = null
    this.onerror = null
    this.scope = {
      fetch,
      onmessage: null,
      postMessage: (data) => setImmediate(() => !this.terminated && this.onmessage && this.onmessage({ data: structuredClone(data) })),
    }
    servePartRequests(this.scope)
  }

  postMessage(data) {
    if (this.terminated) throw new Error('posted to a terminated worker')
    const copy = structuredClone(data)
    setImmediate(() => !this.terminated && this.scope.onmessage({ data: copy }))
  }

  terminate() {
    this.terminated = true
  }
}

// A server whose answers the test releases one by one: url → pending.
function heldServer() {
  const held = []
  const fetch = (url, init = {}) =>
    new Promise((resolve, reject) => {
      const entry = { url, init, answer: (status, body = null) => resolve(new Response(body, { status })) }
      if (init.signal) init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
      held.push(entry)
    })
  return { held, fetch }
}

const until = async (predicate) => {
  for (let i = 0; i < 1000 && !predicate(); i++) await new Promise((resolve) => setImmediate(resolve))
  assert.ok(predicate(), 'timed out')
}

test('part fetch: a new worker every few parts, the old one ended once its last request is answered', async () => {
  const server = heldServer()
  const workers = []
  const parts = new RecycledPartFetch({
    partsPerWorker: 2,
    createWorker: () => workers[workers.push(new FakeWorker(server.fetch)) - 1],
    fallback: { put: () => assert.fail('the workers run') },
  })
  const puts = [0, 1, 2].map((i) => parts.put(`/p/${i}`, new Uint8Array([i, 7])))
  await until(() => server.held.length === 3)
  assert.equal(workers.length, 2)
  // What the server got: a Blob of the part's bytes, per request.
  assert.deepEqual(
    await Promise.all(server.held.map(async (h) => [h.url, h.init.method, [...new Uint8Array(await h.init.body.arrayBuffer())]])),
    [0, 1, 2].map((i) => [`/p/${i}`, 'POST', [i, 7]]),
  )
  server.held[0].answer(204)
  assert.equal(await puts[0], 204)
  assert.equal(workers[0].terminated, false, 'part 1 is still under way in it')
  server.held[1].answer(409)
  assert.equal(await puts[1], 409)
  await until(() => workers[0].terminated)
  assert.equal(workers[1].terminated, false)
  server.held[2].answer(204)
  assert.equal(await puts[2], 204)

  // A download's bytes come back whole.
  const got = parts.get('/p/3')
  await until(() => server.held.length === 4)
  server.held[3].answer(200, new Uint8Array([1, 2, 3]))
  const answer = await got
  assert.equal(answer.status, 200)
  assert.deepEqual([...new Uint8Array(answer.bytes)], [1, 2, 3])
  // Worker 1 has served its two; the next request starts worker 2 and ends worker 1.
  const waiting = parts.get('/p/4')
  await until(() => server.held.length === 5)
  assert.equal(workers.length, 3)
  assert.equal(workers[1].terminated, true)
  parts.close()
  assert.equal(workers[2].terminated, false, 'a request is under way')
  server.held[4].answer(204)
  assert.equal((await waiting).status, 204)
  await until(() => workers[2].terminated)
})

test('part fetch: a worker left idle ends, and the next request starts another', async () => {
  const server = heldServer()
  const workers = []
  const timers = { pending: [], setTimeout: (fn) => timers.pending.push(fn), clearTimeout: () => {} }
  const parts = new RecycledPartFetch({ timers, createWorker: () => workers[workers.push(new FakeWorker(server.fetch)) - 1] })
  const put = parts.put('/p/0', new Uint8Array(1))
  await until(() => server.held.length === 1)
  assert.equal(timers.pending.length, 0, 'no idle time while a request is under way')
  server.held[0].answer(204)
  await put
  // A request made before the idle time ran out keeps the worker.
  const again = parts.put('/p/1', new Uint8Array(1))
  timers.pending.shift()()
  assert.equal(workers[0].terminated, false)
  await until(() => server.held.length === 2)
  server.held[1].answer(204)
  await again
  timers.pending.shift()()
  assert.equal(workers[0].terminated, true)
  const later = parts.put('/p/2', new Uint8Array(1))
  await until(() => server.held.length === 3)
  assert.equal(workers.length, 2)
  server.held[2].answer(204)
  assert.equal(await later, 204)
})

test('part fetch: an abort reaches the request it concerns, a lost request throws', async () => {
  const server = heldServer()
  const parts = new RecycledPartFetch({ partsPerWorker: 8, createWorker: () => new FakeWorker(server.fetch) })
  const stop = new AbortController()
  const aborted = parts.get('/p/0', { signal: stop.signal })
  const other = parts.get('/p/1')
  await until(() => server.held.length === 2)
  stop.abort()
  await assert.rejects(aborted, /aborted/)
  assert.equal(server.held[1].init.signal.aborted, false)
  server.held[1].answer(204)
  assert.equal((await other).status, 204)
  await assert.rejects(parts.put('/p/2', new Uint8Array(1), { signal: stop.signal }), /aborted/)

  const failing = new RecycledPartFetch({ createWorker: () => new FakeWorker(async () => Promise.reject(new TypeError('Failed to fetch'))) })
  await assert.rejects(failing.put('/p/0', new Uint8Array(1)), /Failed to fetch/)
})

test('part fetch: without workers, or when one cannot run, the page makes the requests', async () => {
  const made = []
  const fallback = pagePartFetch(async (url, init) => {
    made.push([url, init.method])
    return new Response(init.method === 'GET' ? new Uint8Array([5]) : null, { status: init.method === 'GET' ? 200 : 204 })
  })
  const none = new RecycledPartFetch({ fallback, createWorker: () => { throw new ReferenceError('Worker is not defined') } })
  assert.equal(await none.put('/p/0', new Uint8Array(1)), 204)
  assert.deepEqual([...new Uint8Array((await none.get('/p/1')).bytes)], [5])

  // A worker whose script fails: what it held and everything after goes through the page.
  const server = heldServer()
  let broken = null
  const failing = new RecycledPartFetch({ fallback, createWorker: () => (broken = new FakeWorker(server.fetch)) })
  const put = failing.put('/p/2', new Uint8Array(1))
  await until(() => server.held.length === 1)
  broken.onerror(new Event('error'))
  assert.equal(await put, 204)
  assert.equal(await failing.put('/p/3', new Uint8Array(1)), 204)
  assert.equal(broken.terminated, true)
  assert.deepEqual(made.slice(2), [['/p/2', 'POST'], ['/p/3', 'POST']])
})
