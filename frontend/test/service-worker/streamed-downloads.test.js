// The service worker's streamed downloads: a page's blocks go into the
// download's stream in order, with back-pressure; a reload's page claims the
// download and goes on; a cancelled, failed or orphaned download ends, and
// nothing else reaches its stream.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { DOWNLOADS_PATH, StreamedDownloads, contentDisposition } from '../../src/lib/service-worker/streamed-downloads.js'

// Timers a test runs by hand.
function manualTimers() {
  let next = 1
  const timeouts = new Map()
  const intervals = new Map()
  return {
    setTimeout: (fn) => (timeouts.set(next, fn), next++),
    clearTimeout: (id) => timeouts.delete(id),
    setInterval: (fn) => (intervals.set(next, fn), next++),
    clearInterval: (id) => intervals.delete(id),
    fireTimeouts() {
      const due = [...timeouts.values()]
      timeouts.clear()
      due.forEach((fn) => fn())
    },
    tick: () => [...intervals.values()].forEach((fn) => fn()),
    intervals,
  }
}

function worker({ queueBytes = 8, ...options } = {}) {
  const told = []
  const clients = { matchAll: async () => [{ postMessage: (m) => told.push(m) }] }
  const clock = { ms: 0 }
  const timers = manualTimers()
  const downloads = new StreamedDownloads({ clients, timers, now: () => clock.ms, queueBytes, ...options })
  return { downloads, told, clock, timers }
}

const digest = (n) => new Uint8Array(32).fill(n)
const block = (n, length = 4) => new Uint8Array(length).fill(n).buffer

// The browser fetching a download's address: the reply, as a FetchEvent's.
function fetchDownload(downloads, url) {
  let reply = null
  downloads.fetch({ respondWith: (r) => (reply = r) }, new URL(url, 'https://host'))
  return reply
}

async function readAll(response) {
  return new Uint8Array(await response.arrayBuffer())
}

const codeOf = (promiseOrFn) =>
  Promise.resolve()
    .then(typeof promiseOrFn === 'function' ? promiseOrFn : () => promiseOrFn)
    .then(
      () => 'ok',
      (err) => err.code,
    )

describe('streamed downloads in the service worker', () => {
  test('blocks go into the download in order; it completes once the page closes it', async () => {
    const { downloads } = worker({ queueBytes: 1024 })
    assert.deepEqual(downloads.handle('hello'), { streams: true })
    const { url, writer } = downloads.handle('open', { key: 'b1/b1-0', name: 'ünï "x".bin', size: 10 })
    assert.ok(url.startsWith(DOWNLOADS_PATH))
    const taken = downloads.handle('taken', { key: 'b1/b1-0', writer })
    const response = fetchDownload(downloads, url)
    assert.equal(await taken, true)
    assert.equal(response.status, 200)
    assert.equal(response.headers.get('Content-Length'), '10')
    assert.equal(response.headers.get('Content-Type'), 'application/octet-stream')
    assert.equal(response.headers.get('Content-Disposition'), contentDisposition('ünï "x".bin'))
    const key = 'b1/b1-0'
    assert.deepEqual(await downloads.handle('write', { key, writer, offset: 0, bytes: block(1), digest: digest(1) }), { bytes: 4 })
    await downloads.handle('write', { key, writer, offset: 4, bytes: block(2), digest: digest(2) })
    await downloads.handle('write', { key, writer, offset: 8, bytes: block(3, 2), digest: digest(3) })
    assert.equal(downloads.handle('close', { key, writer }), true)
    assert.deepEqual([...(await readAll(response))], [1, 1, 1, 1, 2, 2, 2, 2, 3, 3])
    // Its address serves nothing more.
    assert.equal(fetchDownload(downloads, url).status, 404)
  })

  test('a write waits while the stream is full, until the browser reads', async () => {
    const { downloads } = worker({ queueBytes: 8 })
    const key = 'k'
    const { url, writer } = downloads.handle('open', { key, name: 'n', size: 16 })
    const reader = fetchDownload(downloads, url).body.getReader()
    await downloads.handle('write', { key, writer, offset: 0, bytes: block(1), digest: digest(1) })
    let second = false
    const wrote = downloads.handle('write', { key, writer, offset: 4, bytes: block(2), digest: digest(2) }).then(() => (second = true))
    await new Promise((resolve) => setTimeout(resolve, 10))
    assert.equal(second, false, 'the queue holds its 8 bytes')
    assert.deepEqual([...(await reader.read()).value], [1, 1, 1, 1])
    await wrote
    assert.equal(second, true)
  })

  test('what a page may not do', async () => {
    const { downloads } = worker({ queueBytes: 1024 })
    const key = 'k'
    const { url, writer } = downloads.handle('open', { key, name: 'n', size: 8 })
    fetchDownload(downloads, url)
    await downloads.handle('write', { key, writer, offset: 0, bytes: block(1), digest: digest(1) })
    const cases = [
      ['a gap', { key, writer, offset: 8, bytes: block(2), digest: digest(2) }, 'write', 'offset'],
      ['a block again', { key, writer, offset: 0, bytes: block(2), digest: digest(2) }, 'write', 'offset'],
      ['past the size', { key, writer, offset: 4, bytes: block(2, 5), digest: digest(2) }, 'write', 'too-long'],
      ['another writer', { key, writer: writer + 1, offset: 4, bytes: block(2), digest: digest(2) }, 'write', 'stale'],
      ['no such download', { key: 'other', writer, offset: 0, bytes: block(2), digest: digest(2) }, 'write', 'unknown'],
      ['bytes that are not an ArrayBuffer', { key, writer, offset: 4, bytes: [1, 2, 3, 4], digest: digest(2) }, 'write', 'bad-request'],
      ['closing it short', { key, writer }, 'close', 'short'],
      ['an operation there is none of', {}, 'erase', 'bad-request'],
      ['opening without a size', { key: 'x', name: 'n' }, 'open', 'bad-request'],
    ]
    for (const [what, body, op, code] of cases) assert.equal(await codeOf(() => downloads.handle(op, body)), code, what)
    // None of it changed the download: it goes on.
    await downloads.handle('write', { key, writer, offset: 4, bytes: block(2), digest: digest(2) })
    assert.equal(downloads.handle('close', { key, writer }), true)
  })

  test('a reloaded page claims the download: its bytes and digests, and the earlier page may write no more', async () => {
    const { downloads } = worker({ queueBytes: 1024 })
    const key = 'b2/b2-1'
    const first = downloads.handle('open', { key, name: 'n', size: 12 })
    const response = fetchDownload(downloads, first.url)
    await downloads.handle('write', { key, writer: first.writer, offset: 0, bytes: block(1), digest: digest(1) })
    await downloads.handle('write', { key, writer: first.writer, offset: 4, bytes: block(2), digest: digest(2) })
    const claimed = downloads.handle('claim', { key })
    assert.equal(claimed.bytes, 8)
    assert.deepEqual(claimed.digests, [digest(1), digest(2)])
    assert.notEqual(claimed.writer, first.writer)
    // What the earlier page still had on its way is refused.
    assert.equal(await codeOf(() => downloads.handle('write', { key, writer: first.writer, offset: 8, bytes: block(9), digest: digest(9) })), 'stale')
    assert.equal(downloads.handle('fail', { key, writer: first.writer }), false)
    await downloads.handle('write', { key, writer: claimed.writer, offset: 8, bytes: block(3), digest: digest(3) })
    downloads.handle('close', { key, writer: claimed.writer })
    assert.deepEqual([...(await readAll(response))], [1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3])
    assert.equal(downloads.handle('claim', { key }), null, 'a completed download is no one’s')
  })

  test('a download the browser never fetched: taken says false in time, and a claim drops it', async () => {
    const { downloads, timers } = worker()
    const { url, writer } = downloads.handle('open', { key: 'k', name: 'n', size: 4 })
    const taken = downloads.handle('taken', { key: 'k', writer })
    timers.fireTimeouts()
    assert.equal(await taken, false)
    assert.equal(downloads.handle('claim', { key: 'k' }), null)
    assert.equal(fetchDownload(downloads, url).status, 404)
    assert.equal(fetchDownload(downloads, `${DOWNLOADS_PATH}nothing`).status, 404)
  })

  test('a failed file errors the stream, so the browser drops the download', async () => {
    const { downloads } = worker({ queueBytes: 1024 })
    const { url, writer } = downloads.handle('open', { key: 'k', name: 'n', size: 8 })
    const response = fetchDownload(downloads, url)
    await downloads.handle('write', { key: 'k', writer, offset: 0, bytes: block(1), digest: digest(1) })
    assert.equal(downloads.handle('fail', { key: 'k', writer }), true)
    await assert.rejects(readAll(response))
    assert.equal(await codeOf(() => downloads.handle('write', { key: 'k', writer, offset: 4, bytes: block(2), digest: digest(2) })), 'unknown')
  })

  test('a second download of the same file fails the first', async () => {
    const { downloads } = worker({ queueBytes: 1024 })
    const first = downloads.handle('open', { key: 'k', name: 'n', size: 4 })
    const response = fetchDownload(downloads, first.url)
    downloads.handle('open', { key: 'k', name: 'n', size: 4 })
    await assert.rejects(readAll(response))
  })

  test('the user cancels the download: waiting writes and later ones answer cancelled, and the pages are told', async () => {
    const { downloads, told } = worker({ queueBytes: 4 })
    const { url, writer } = downloads.handle('open', { key: 'k', name: 'n', size: 12 })
    const reader = fetchDownload(downloads, url).body.getReader()
    // The first block fills the queue: both writes wait for the browser.
    const waiting = [0, 4].map((offset) => downloads.handle('write', { key: 'k', writer, offset, bytes: block(1), digest: digest(1) }))
    await reader.cancel()
    assert.deepEqual(await Promise.all(waiting.map(codeOf)), ['cancelled', 'cancelled'])
    // A write already on its way when the user cancelled hears it too.
    assert.equal(await codeOf(() => downloads.handle('write', { key: 'k', writer, offset: 8, bytes: block(3), digest: digest(3) })), 'cancelled')
    await new Promise((resolve) => setTimeout(resolve, 0))
    assert.deepEqual(told, [{ concern: 'downloads', event: 'cancelled', key: 'k' }])
  })

  test('a download no page spoke of for a while fails; one its page keeps goes on', async () => {
    const { downloads, clock, timers } = worker({ queueBytes: 1024, orphanedAfterMs: 1000 })
    const kept = downloads.handle('open', { key: 'kept', name: 'n', size: 4 })
    const left = downloads.handle('open', { key: 'left', name: 'n', size: 4 })
    const keptReply = fetchDownload(downloads, kept.url)
    const leftReply = fetchDownload(downloads, left.url)
    clock.ms = 600
    assert.deepEqual(downloads.handle('keep', { keys: ['kept', 'nothing'] }), ['kept'])
    clock.ms = 1000
    timers.tick()
    await assert.rejects(readAll(leftReply))
    await downloads.handle('write', { key: 'kept', writer: kept.writer, offset: 0, bytes: block(1), digest: digest(1) })
    downloads.handle('close', { key: 'kept', writer: kept.writer })
    assert.equal((await readAll(keptReply)).length, 4)
    clock.ms = 5000
    timers.tick()
    assert.equal(timers.intervals.size, 0, 'no sweep once nothing is open')
  })

  test('the download’s name reaches the header whole and harmless', () => {
    const cases = [
      ['plain.bin', `attachment; filename="plain.bin"; filename*=UTF-8''plain.bin`],
      ['a b(1)!.txt', `attachment; filename="a b(1)!.txt"; filename*=UTF-8''a%20b%281%29%21.txt`],
      ['照片 😀.jpg', `attachment; filename="__ __.jpg"; filename*=UTF-8''%E7%85%A7%E7%89%87%20%F0%9F%98%80.jpg`],
      ['x"\\%y\r\nSet-Cookie: a', `attachment; filename="x___y__Set-Cookie: a"; filename*=UTF-8''x%22%5C%25y%0D%0ASet-Cookie%3A%20a`],
      ["it's", `attachment; filename="it's"; filename*=UTF-8''it%27s`],
      ['', `attachment; filename="download"; filename*=UTF-8''`],
    ]
    for (const [name, header] of cases) {
      assert.equal(contentDisposition(name), header, name)
      // A header a fetch Response takes.
      assert.doesNotThrow(() => new Headers({ 'Content-Disposition': contentDisposition(name) }), name)
    }
  })
})
