// The work of a lane's parts done in workers: several serve at once, each
// is replaced after a few parts and ended once its last request is
// answered, frames are moved to a worker only once it runs, aborts reach
// the request they concern, and a page whose workers cannot run does the
// work itself.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { PartWorkers, partRequests, servePartRequests } from '../../src/lib/transfer/part-fetch.js'
import { packFrames, splitFrames } from '../../src/lib/transfer/lane-parts.js'
import { CHACHA20_POLY1305, createLaneSealer } from '../../src/lib/transfer/lane-seal.js'
import { encodeFrame } from '../../src/lib/transfer/frame.js'

const LANE = { id: 'e1'.repeat(32), key: '5a'.repeat(32), cipher: CHACHA20_POLY1305 }
const sealer = () => createLaneSealer(Buffer.from(LANE.key, 'hex'), LANE.id, { cipher: LANE.cipher })
const part = (index, frames = [Uint8Array.of(index, 7).buffer]) => ({ lane: LANE, index, frames })

// A worker running servePartRequests in this process, over clones of the
// messages as postMessage makes them (transferred buffers end detached).
// `starts: false` keeps it from running until the test calls run().
class FakeWorker {
  constructor(fetch, { starts = true } = {}) {
    this.terminated = false
    this.onmessage = null
    this.onerror = null
    this.inbox = []
    this.scope = {
      fetch,
      onmessage: null,
      postMessage: (data, transfer = []) => {
        const copy = structuredClone(data, { transfer })
        setImmediate(() => !this.terminated && this.onmessage && this.onmessage({ data: copy }))
      },
    }
    if (starts) this.run()
  }

  run() {
    servePartRequests(this.scope)
    for (const data of this.inbox.splice(0)) setImmediate(() => this.scope.onmessage({ data }))
  }

  postMessage(data, transfer = []) {
    if (this.terminated) throw new Error('posted to a terminated worker')
    const copy = structuredClone(data, { transfer })
    if (!this.scope.onmessage) this.inbox.push(copy)
    else setImmediate(() => !this.terminated && this.scope.onmessage({ data: copy }))
  }

  terminate() {
    this.terminated = true
  }
}

// A server whose answers the test releases one by one.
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

// The frames that an upload's body opens to, at `index`.
async function uploaded(entry, index) {
  const body = new Uint8Array(await entry.init.body.arrayBuffer())
  return splitFrames(await (await sealer()).open(index, body)).map((f) => [...new Uint8Array(f)])
}

test('part workers: several serve at once, each replaced after its share and ended once its last request is answered', async () => {
  const server = heldServer()
  const workers = []
  const parts = new PartWorkers({
    parallel: 2,
    partsPerWorker: 2,
    createWorker: () => workers[workers.push(new FakeWorker(server.fetch)) - 1],
    fallback: { put: () => assert.fail('the workers run') },
  })
  const puts = [0, 1, 2].map((i) => parts.put(`/p/${i}`, part(i)))
  await until(() => server.held.length === 3)
  assert.deepEqual(
    await Promise.all(server.held.map(async (h) => [h.url, h.init.method, await uploaded(h, Number(h.url.slice(3)))])),
    [0, 1, 2].map((i) => [`/p/${i}`, 'POST', [[i, 7]]]),
  )
  // Two at once from the start; the one that served two was replaced at
  // once by a new one, which starts while the others serve.
  assert.equal(workers.length, 3)
  assert.equal(parts.active.length, 2)
  const full = workers.find((w, i) => i < 2 && parts.active.every((e) => e.worker !== w))
  assert.ok(full && !full.terminated, 'ended only once its requests are over')
  for (const [i, h] of server.held.entries()) h.answer(i === 1 ? 409 : 204)
  assert.deepEqual(await Promise.all(puts), [204, 409, 204])
  await until(() => full.terminated)
  assert.equal(workers.filter((w) => w.terminated).length, 1)
  parts.close()
  await until(() => workers.every((w) => w.terminated))
})

test('part workers: a download comes back opened, with its blocks\' digests, and says when the server handed it over', async () => {
  const server = heldServer()
  const parts = new PartWorkers({ parallel: 1, createWorker: () => new FakeWorker(server.fetch) })
  const payload = randomBytes(3000)
  const frame = encodeFrame(0, 0, createHash('sha256').update(payload).digest(), payload)
  let delivered = 0
  const got = parts.get('/p/5', { lane: LANE, index: 5 }, { onDelivered: () => delivered++ })
  await until(() => server.held.length === 1)
  server.held[0].answer(200, await (await sealer()).seal(5, packFrames([frame])))
  const answer = await got
  assert.equal(answer.status, 200)
  assert.equal(delivered, 1)
  assert.deepEqual(Buffer.from(answer.frames[0]), Buffer.from(frame))
  assert.deepEqual(Buffer.from(answer.digests[0]), createHash('sha256').update(payload).digest())
  // Told to ask again: the status alone, nothing delivered.
  const again = parts.get('/p/6', { lane: LANE, index: 6 }, { onDelivered: () => delivered++ })
  await until(() => server.held.length === 2)
  server.held[1].answer(204)
  assert.deepEqual(await again, { status: 204 })
  assert.equal(delivered, 1)
  parts.close()
})

test('part workers: frames move to a worker that runs, and are copied to one that has not said so yet', async () => {
  const server = heldServer()
  const workers = []
  const parts = new PartWorkers({ parallel: 1, createWorker: () => workers[workers.push(new FakeWorker(server.fetch, { starts: false })) - 1] })
  const early = part(0)
  const first = parts.put('/p/0', early)
  await new Promise((resolve) => setImmediate(resolve))
  assert.equal(early.frames[0].byteLength, 2, 'still the page\'s')
  workers[0].run()
  await until(() => server.held.length === 1)
  const late = part(1)
  const second = parts.put('/p/1', late)
  assert.equal(late.frames[0].byteLength, 0, 'moved to the worker')
  await until(() => server.held.length === 2)
  assert.deepEqual(await uploaded(server.held[1], 1), [[1, 7]])
  server.held.forEach((h) => h.answer(204))
  assert.deepEqual(await Promise.all([first, second]), [204, 204])
  parts.close()
})

test('part workers: workers left idle end, and the next request starts others', async () => {
  const server = heldServer()
  const workers = []
  const timers = { pending: [], setTimeout: (fn) => timers.pending.push(fn) && timers.pending.length, clearTimeout: () => {} }
  const parts = new PartWorkers({ parallel: 2, timers, createWorker: () => workers[workers.push(new FakeWorker(server.fetch)) - 1] })
  const put = parts.put('/p/0', part(0))
  await until(() => server.held.length === 1)
  assert.equal(timers.pending.length, 0, 'no idle time while a request is under way')
  server.held[0].answer(204)
  await put
  await until(() => timers.pending.length === 1)
  // A request made before the idle time ran out keeps the workers.
  const again = parts.put('/p/1', part(1))
  timers.pending.shift()()
  assert.ok(workers.every((w) => !w.terminated))
  await until(() => server.held.length === 2)
  server.held[1].answer(204)
  await again
  await until(() => timers.pending.length === 1)
  timers.pending.shift()()
  assert.ok(workers.every((w) => w.terminated))
  const later = parts.put('/p/2', part(2))
  await until(() => server.held.length === 3)
  assert.equal(workers.length, 4)
  server.held[2].answer(204)
  assert.equal(await later, 204)
})

test('part workers: an abort reaches the request it concerns, a lost request throws', async () => {
  const server = heldServer()
  const parts = new PartWorkers({ parallel: 1, createWorker: () => new FakeWorker(server.fetch) })
  const stop = new AbortController()
  const aborted = parts.get('/p/0', { lane: LANE, index: 0 }, { signal: stop.signal })
  const other = parts.get('/p/1', { lane: LANE, index: 1 })
  await until(() => server.held.length === 2)
  stop.abort()
  await assert.rejects(aborted, /aborted/)
  assert.equal(server.held[1].init.signal.aborted, false)
  server.held[1].answer(204)
  assert.equal((await other).status, 204)
  await assert.rejects(parts.put('/p/2', part(2), { signal: stop.signal }), /aborted/)

  const failing = new PartWorkers({ createWorker: () => new FakeWorker(async () => Promise.reject(new TypeError('Failed to fetch'))) })
  await assert.rejects(failing.put('/p/0', part(0)), /Failed to fetch/)
  failing.close()
})

test('part workers: without workers, or when one cannot run, the page does the work', async () => {
  const made = []
  const fallback = partRequests(async (url, init) => {
    made.push([url, init.method])
    return new Response(null, { status: 204 })
  })
  const none = new PartWorkers({ fallback, createWorker: () => { throw new ReferenceError('Worker is not defined') } })
  assert.equal(await none.put('/p/0', part(0)), 204)
  assert.equal((await none.get('/p/1', { lane: LANE, index: 1 })).status, 204)

  // A worker whose script fails before it runs: what it held, and everything
  // after, goes through the page, its frames whole.
  const server = heldServer()
  let broken = null
  const failing = new PartWorkers({ fallback, parallel: 1, createWorker: () => (broken = new FakeWorker(server.fetch, { starts: false })) })
  const held = part(2)
  const put = failing.put('/p/2', held)
  await new Promise((resolve) => setImmediate(resolve))
  broken.onerror(new Event('error'))
  assert.equal(await put, 204)
  assert.equal(await failing.put('/p/3', part(3)), 204)
  assert.equal(broken.terminated, true)
  assert.deepEqual(made.slice(2), [['/p/2', 'POST'], ['/p/3', 'POST']])

  // One that fails after it took frames over: those parts fail, the rest
  // goes through the page.
  const taken = heldServer()
  let dying = null
  const late = new PartWorkers({ fallback, parallel: 1, createWorker: () => (dying = new FakeWorker(taken.fetch)) })
  const first = late.put('/p/4', part(4))
  await until(() => taken.held.length === 1)
  taken.held[0].answer(204)
  assert.equal(await first, 204)
  const lost = late.put('/p/5', part(5))
  await until(() => taken.held.length === 2)
  dying.onerror(new Event('error'))
  await assert.rejects(lost, /worker failed/)
  assert.equal(await late.put('/p/6', part(6)), 204)
})
