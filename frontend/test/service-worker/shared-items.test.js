// The share sheet's POST in the service worker: read with the platform's
// Request and FormData, answered with a redirect naming the share, handed
// to one page once, and nothing kept after it or after the hold time.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { HOLD_MS, MAX_HELD, SHARE_PATH, SharedItems, itemsOf } from '../../src/lib/service-worker/shared-items.js'

function manualTimers() {
  let next = 1
  const timeouts = new Map()
  return {
    setTimeout: (fn, ms) => (timeouts.set(next, { fn, ms }), next++),
    clearTimeout: (id) => timeouts.delete(id),
    fireTimeouts() {
      const due = [...timeouts.values()]
      timeouts.clear()
      due.forEach(({ fn }) => fn())
    },
    timeouts,
  }
}

const ORIGIN = 'https://host:9000'

function worker() {
  const timers = manualTimers()
  let n = 0
  const shares = new SharedItems({ origin: ORIGIN, timers, random: (bytes) => bytes.fill(++n) })
  return { shares, timers }
}

// A share sheet's POST, as the browser makes it from the manifest's params.
function sharePost(fields, { path = SHARE_PATH, method = 'POST' } = {}) {
  const form = new FormData()
  for (const [name, value] of fields) {
    if (Array.isArray(value)) form.append(name, new Blob([value[1]]), value[0])
    else form.append(name, value)
  }
  return new Request(new URL(path, ORIGIN), { method, body: method === 'POST' ? form : undefined })
}

// The worker's answer to `request` as a FetchEvent's, or null when it lets
// the request through.
async function fetchThrough(shares, request) {
  let reply = null
  shares.fetch({ request, respondWith: (r) => (reply = r) }, new URL(request.url))
  return reply && (await reply)
}

const shareIdOf = (response) => new URL(response.headers.get('location')).hash.match(/share=([^&]*)/)[1]
const codeOf = (fn) =>
  Promise.resolve()
    .then(fn)
    .then(
      () => 'ok',
      (err) => err.code,
    )

describe('shared items in the service worker', () => {
  test('a POST to the share route is answered with a 303 to the page naming the share, and handed over once', async () => {
    const { shares } = worker()
    const reply = await fetchThrough(
      shares,
      sharePost([
        ['title', 'A page'],
        ['text', 'Look at this'],
        ['url', 'https://example.org/a'],
        ['files', ['a.txt', 'first file']],
        ['files', ['b.bin', new Uint8Array([0, 255, 7])]],
      ]),
    )
    assert.equal(reply.status, 303)
    const location = new URL(reply.headers.get('location'))
    assert.equal(location.origin, ORIGIN)
    assert.equal(location.pathname, '/')
    const id = shareIdOf(reply)
    assert.match(id, /^[0-9a-f]{24}$/)
    assert.deepEqual(shares.handle('held', {}), [id])

    const items = shares.handle('take', { share: id })
    assert.deepEqual({ title: items.title, text: items.text, url: items.url }, { title: 'A page', text: 'Look at this', url: 'https://example.org/a' })
    assert.deepEqual(
      items.files.map((f) => f.name),
      ['a.txt', 'b.bin'],
    )
    assert.equal(await items.files[0].text(), 'first file')
    assert.deepEqual([...new Uint8Array(await items.files[1].arrayBuffer())], [0, 255, 7])

    // Taken: the worker holds nothing of it, and a second page gets nothing.
    assert.deepEqual(shares.handle('held', {}), [])
    assert.equal(shares.held.size, 0)
    assert.equal(await codeOf(() => shares.handle('take', { share: id })), 'unknown')
  })

  test('other requests under the path and other methods are not the worker’s', async () => {
    const { shares } = worker()
    assert.equal(await fetchThrough(shares, sharePost([], { method: 'GET' })), null)
    assert.equal(await fetchThrough(shares, sharePost([['text', 'x']], { path: '/shared' })), null)
    assert.equal(await fetchThrough(shares, sharePost([['text', 'x']], { path: '/share/x' })), null)
    assert.equal(shares.held.size, 0)
  })

  test('a body that is not a form redirects to the page saying so, and holds nothing', async () => {
    const { shares } = worker()
    const request = new Request(new URL(SHARE_PATH, ORIGIN), { method: 'POST', body: 'not a form', headers: { 'content-type': 'multipart/form-data; boundary=x' } })
    const reply = await fetchThrough(shares, request)
    assert.equal(reply.status, 303)
    assert.equal(shareIdOf(reply), 'unreadable')
    assert.equal(shares.held.size, 0)
  })

  test('a share no page takes is dropped after the hold time, and one dropped by its page at once', async () => {
    const { shares, timers } = worker()
    const first = shareIdOf(await fetchThrough(shares, sharePost([['text', 'one']])))
    const second = shareIdOf(await fetchThrough(shares, sharePost([['text', 'two']])))
    assert.deepEqual([...timers.timeouts.values()].map((t) => t.ms), [HOLD_MS, HOLD_MS])
    shares.handle('drop', { share: second })
    assert.deepEqual(shares.handle('held', {}), [first])
    timers.fireTimeouts()
    assert.deepEqual(shares.handle('held', {}), [])
    assert.equal(await codeOf(() => shares.handle('take', { share: first })), 'unknown')
    assert.equal(timers.timeouts.size, 0)
  })

  test('at most MAX_HELD shares wait; the oldest goes first', async () => {
    const { shares, timers } = worker()
    const ids = []
    for (let i = 0; i <= MAX_HELD; i++) ids.push(shareIdOf(await fetchThrough(shares, sharePost([['text', `t${i}`]]))))
    assert.deepEqual(shares.handle('held', {}), ids.slice(1))
    assert.equal(timers.timeouts.size, MAX_HELD)
    assert.equal(shares.handle('take', { share: ids[MAX_HELD] }).text, `t${MAX_HELD}`)
  })

  test('unknown operations are refused', async () => {
    assert.equal(await codeOf(() => worker().shares.handle('keep', {})), 'bad-request')
  })
})

describe('the items of a share form', () => {
  const form = (entries) => {
    const f = new FormData()
    for (const [name, value, fileName] of entries) {
      if (typeof value === 'string') f.append(name, value)
      else f.append(name, value, fileName)
    }
    return f
  }
  const cases = [
    { name: 'every field left out', entries: [], items: { title: '', text: '', url: '', files: [] } },
    { name: 'text only', entries: [['text', 'hello']], items: { title: '', text: 'hello', url: '', files: [] } },
    { name: 'a file given for a text field is no text', entries: [['text', new Blob(['x']), 'x.txt']], items: { title: '', text: '', url: '', files: [] } },
    { name: 'an empty file input is no file', entries: [['files', new Blob([]), '']], items: { title: '', text: '', url: '', files: [] } },
    { name: 'an empty file with a name is a file', entries: [['files', new Blob([]), 'empty.txt']], items: { title: '', text: '', url: '', files: ['empty.txt'] } },
    { name: 'a string under files is no file', entries: [['files', 'name.txt']], items: { title: '', text: '', url: '', files: [] } },
  ]
  for (const c of cases) {
    test(c.name, () => {
      const items = itemsOf(form(c.entries))
      assert.deepEqual({ ...items, files: items.files.map((f) => f.name) }, c.items)
    })
  }
})
