// Received files streamed straight into their downloads: two engines, and a
// browser whose service worker (the real worker logic) outlives the
// receiving page. A large file streams byte for byte and a small one is
// handed over whole; a reloaded receiver goes on in the same download; a
// cancel on either side, in the page or in the browser's downloads, ends
// the download; a stream that fails, or a file that fails its check, never
// completes its download; without a worker the stores take the file.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { TransferEngine } from '../../src/lib/transfer/engine.js'
import { IncomingRecords } from '../../src/lib/transfer/incoming-records.js'
import { decodeFrame } from '../../src/lib/transfer/frame.js'
import { BULK_CHANNEL_ID, CONTROL_CHANNEL_ID } from '../../src/lib/transfer/link.js'
import { WHOLE_FILE_MAX_BYTES } from '../../src/lib/transfer/save.js'
import { sinkFactory } from '../../src/lib/transfer/sinks.js'
import { StreamedSaves } from '../../src/lib/transfer/streamed-save.js'
import { StreamedDownloads } from '../../src/lib/service-worker/streamed-downloads.js'
import { connectionPair } from './fake-rtc.js'
import { fakeStorage } from '../support/fakes.js'

const BLOCK = 64 * 1024
const LARGE = WHOLE_FILE_MAX_BYTES + 3 * BLOCK + 5
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex')

async function until(what, predicate, show = () => '') {
  const deadline = Date.now() + 30_000
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} ${show()}`)
    await new Promise((resolve) => setTimeout(resolve, 5))
  }
}

// The receiving browser: its service worker, which outlives the page, and
// the downloads it writes. `link(page)` is a page's link to the worker
// (page-link.js's interface): messages are copied (buffers transferred) as
// postMessage does, and a page that is gone hears nothing more.
function browser({ worker = true, fetches = true, takeWaitMs = 100 } = {}) {
  const pages = new Set()
  const clients = { matchAll: async () => [...pages].map((page) => ({ postMessage: (m) => page.hear(m) })) }
  // Its sweep of downloads no page speaks of does not hold the test's process.
  const timers = { setTimeout, clearTimeout, setInterval: (fn, ms) => setInterval(fn, ms).unref(), clearInterval }
  const downloads = new StreamedDownloads({ clients, takeWaitMs, timers })
  const b = { downloads, files: [], broken: false }
  b.link = () => {
    const listeners = []
    const page = { alive: true, hear: (m) => page.alive && listeners.forEach((fn) => fn(structuredClone(m))) }
    pages.add(page)
    return {
      page,
      start: async () => (worker ? { active: {} } : null),
      on: (concern, fn) => listeners.push(fn),
      request(concern, op, body = {}, transfer = []) {
        if (!worker) return Promise.reject(Object.assign(new Error('no-worker'), { code: 'no-worker' }))
        const message = structuredClone(body, { transfer })
        return new Promise((resolve, reject) => {
          setImmediate(() => {
            // A worker that stopped answering: the page's requests time out.
            if (b.broken) return reject(Object.assign(new Error('timeout'), { code: 'timeout' }))
            Promise.resolve()
              .then(() => downloads.handle(op, message))
              .then(
                (value) => page.alive && resolve(structuredClone(value)),
                (err) => page.alive && reject(Object.assign(new Error(err.code), { code: err.code })),
              )
          })
        })
      },
      close() {
        page.alive = false
        pages.delete(page)
      },
    }
  }
  // The browser navigates the page's hidden frame: the worker answers, and
  // the download takes what its stream brings.
  b.begin = (url) => {
    if (fetches) {
      setImmediate(() => {
        let reply = null
        downloads.fetch({ respondWith: (r) => (reply = r) }, new URL(url, 'https://host'))
        if (reply.status !== 200) return
        const file = { url, name: reply.headers.get('Content-Disposition'), chunks: [], state: 'writing', reader: reply.body.getReader() }
        b.files.push(file)
        const read = () =>
          file.reader.read().then(({ done, value }) => {
            if (done) file.state = file.state === 'writing' ? 'complete' : file.state
            else {
              file.chunks.push(Buffer.from(value))
              read()
            }
          }, () => (file.state = 'failed'))
        read()
        file.cancel = () => {
          file.state = 'cancelled'
          file.reader.cancel()
        }
        file.bytes = () => Buffer.concat(file.chunks)
      })
    }
    return () => {}
  }
  return b
}

// The timers of one page, all stopped when it goes.
function pageTimers() {
  const live = new Set()
  let stopped = false
  const track = (set, clear) => (fn, ms) => {
    if (stopped) return null
    const timer = set(() => {
      if (set === setTimeout) live.delete(timer)
      fn()
    }, ms)
    live.add([timer, clear])
    return timer
  }
  return {
    setTimeout: track(setTimeout, clearTimeout),
    clearTimeout,
    setInterval: track(setInterval, clearInterval),
    clearInterval,
    stop() {
      stopped = true
      for (const [timer, clear] of live) clear(timer)
      live.clear()
    },
  }
}

const OPTIONS = { blockSize: BLOCK, low: 128 * 1024, high: 512 * 1024, windowBytes: 1024 * 1024, readAheadBytes: 256 * 1024, keepMs: () => 0, departureGraceMs: 50 }

// Page A sends to page B in `b` (the browser); `page('B')` reloads B.
function network(b, { tampers = {} } = {}) {
  const storage = fakeStorage()
  const net = { pages: {}, links: [], saved: [], offers: [] }
  const live = {}
  net.page = (name) => {
    const timers = pageTimers()
    const link = name === 'B' ? b.link() : null
    const downloads = link ? new StreamedSaves({ link, begin: b.begin, timers }) : null
    const engine = new TransferEngine({
      ...OPTIONS,
      timers,
      records: new IncomingRecords({ storage }),
      // No store of the browser's: what does not stream is kept as Blob parts.
      openSink: sinkFactory({ scope: {}, timers, downloads }),
      save: (blob, fileName) => net.saved.push({ blob, name: fileName }),
      connect: (peer, { metadata }) => {
        if (net.pages[name] !== engine || !net.pages[peer]) return null
        const { a, b: other } = connectionPair(name, peer, metadata, net.links.length === 0 ? tampers : {})
        net.links.push({ a, b: other })
        net.pages[peer].handleConnection(other)
        return a
      },
    })
    engine.on('offer', (batch) => net.offers.push(batch) && batch.accept())
    net.pages[name] = engine
    live[name] = { timers, link }
    return engine
  }
  // The page `name` is gone, as a reload takes it: its links close.
  net.close = (name) => {
    net.pages[name] = null
    live[name].timers.stop()
    if (live[name].link) live[name].link.close()
    for (const { a, b: other } of net.links) [a, other].forEach((c) => c.open && c.close())
  }
  net.closeAll = () => Object.keys(live).forEach((name) => net.pages[name] && net.close(name))
  return net
}

const settled = (engine) => !!engine && engine.transfers.length > 0 && engine.transfers.every((t) => ['complete', 'cancelled', 'failed', 'rejected'].includes(t.state))
const states = (engine) => engine.transfers.map((t) => [t.state, t.error])
const blocksOn = (link) =>
  link.a.peerConnection.channels
    .get(BULK_CHANNEL_ID)
    .sent.map(decodeFrame)
    .filter((f) => f.kind === 'block')
    .map((f) => f.block)

describe('received files streamed into their downloads', () => {
  test('a large file streams into its download byte for byte; a small one is handed over whole', async () => {
    const b = browser()
    const net = network(b)
    const sender = net.page('A')
    const receiver = net.page('B')
    const large = randomBytes(LARGE)
    const small = randomBytes(1000)
    assert.equal(receiver.placeFor(LARGE), 'memory', 'before the worker answered')
    await sender.sendFiles('B', [new File([large], 'large.bin'), new File([small], 'small.bin')])
    await until('both done', () => settled(sender) && settled(receiver))
    assert.deepEqual(states(receiver), [
      ['complete', null],
      ['complete', null],
    ])
    assert.equal(receiver.placeFor(LARGE), 'download')
    assert.equal(receiver.placeFor(WHOLE_FILE_MAX_BYTES), 'memory', 'a file the page may show comes whole')
    assert.equal(b.files.length, 1)
    await until('the download written', () => b.files[0].state !== 'writing')
    assert.equal(b.files[0].state, 'complete')
    assert.match(b.files[0].name, /filename\*=UTF-8''large\.bin$/)
    assert.equal(sha(b.files[0].bytes()), sha(large))
    assert.deepEqual(
      net.saved.map((s) => s.name),
      ['small.bin'],
    )
    assert.equal(sha(Buffer.from(await net.saved[0].blob.arrayBuffer())), sha(small))
    net.closeAll()
  })

  test('a receiver reloaded mid-file goes on in the same download, from the blocks it holds', async () => {
    const b = browser()
    const net = network(b)
    const sender = net.page('A')
    let receiver = net.page('B')
    const bytes = randomBytes(LARGE)
    let heldAtReload = null
    receiver.on('update', (t) => {
      if (heldAtReload !== null || t.bytesDone < LARGE / 3) return
      heldAtReload = -1
      net.close('B')
      setTimeout(() => {
        // What the download holds when the new page comes.
        heldAtReload = b.downloads.byKey.values().next().value.digests.length
        receiver = net.page('B')
        sender.peerReachable('B')
      }, 20)
    })
    await sender.sendFiles('B', [new File([bytes], 'big.bin')])
    await until('both done', () => settled(sender) && settled(net.pages.B), () => JSON.stringify(states(sender)))
    assert.deepEqual(states(receiver), [['complete', null]])
    assert.equal(net.offers.length, 1, 'the reloaded page asks nothing')
    assert.equal(b.files.length, 1, 'one download, continued')
    await until('the download written', () => b.files[0].state !== 'writing')
    assert.equal(b.files[0].state, 'complete')
    assert.equal(sha(b.files[0].bytes()), sha(bytes))
    const resumed = blocksOn(net.links.at(-1))
    assert.ok(heldAtReload > 0)
    assert.equal(resumed[0], heldAtReload, 'the sender goes on after the blocks the download holds')
    assert.equal(net.saved.length, 0)
    net.closeAll()
  })

  const cancels = [
    { name: 'the receiver cancels the file in the page', cancel: (net, b) => net.pages.B.cancel(net.pages.B.transfers[0]) },
    { name: 'the user cancels the download in the browser', cancel: (net, b) => b.files[0].cancel() },
  ]
  for (const c of cancels) {
    test(`${c.name} mid-stream: the file is cancelled on both sides and its download goes`, async () => {
      const b = browser()
      const net = network(b)
      const sender = net.page('A')
      const receiver = net.page('B')
      let cancelled = false
      receiver.on('update', (t) => {
        if (cancelled || t.bytesDone < LARGE / 4 || b.files.length === 0) return
        cancelled = true
        c.cancel(net, b)
      })
      await sender.sendFiles('B', [new File([randomBytes(LARGE)], 'cancelled.bin')])
      await until('both done', () => settled(sender) && settled(receiver))
      assert.deepEqual(states(sender), [['cancelled', null]])
      assert.deepEqual(states(receiver), [['cancelled', null]])
      await until('the download ended', () => b.files[0].state !== 'writing')
      assert.notEqual(b.files[0].state, 'complete')
      assert.equal(b.downloads.byKey.size, 0, 'the worker holds nothing of it')
      net.closeAll()
    })
  }

  test('a stream that stops mid-file fails the file on both sides', async () => {
    const b = browser()
    const net = network(b)
    const sender = net.page('A')
    const receiver = net.page('B')
    receiver.on('update', (t) => {
      if (t.bytesDone >= LARGE / 4) b.broken = true
    })
    await sender.sendFiles('B', [new File([randomBytes(LARGE)], 'broken.bin')])
    await until('both done', () => settled(sender) && settled(receiver))
    assert.deepEqual(states(receiver), [['failed', 'write']])
    assert.deepEqual(states(sender), [['failed', 'write']])
    assert.equal(b.files[0].state, 'writing', 'never completed (the worker that stopped takes it with it)')
    net.closeAll()
  })

  test('a file whose whole digest differs from the sender’s fails, and its download never completes', async () => {
    const otherDigest = (text) => text.replace(/"sha256":"(.)/, (_, ch) => `"sha256":"${ch === '0' ? '1' : '0'}`)
    const b = browser()
    const net = network(b, { tampers: { [CONTROL_CHANNEL_ID]: otherDigest } })
    const sender = net.page('A')
    const receiver = net.page('B')
    await sender.sendFiles('B', [new File([randomBytes(LARGE)], 'altered.bin')])
    await until('both done', () => settled(sender) && settled(receiver))
    assert.deepEqual(states(receiver), [['failed', 'file-digest']])
    await until('the download ended', () => b.files[0].state !== 'writing')
    assert.equal(b.files[0].state, 'failed')
    net.closeAll()
  })

  const noStreams = [
    { name: 'no service worker', options: { worker: false }, place: 'memory' },
    // The worker is there, so the page expected the file to stream.
    { name: 'a download the browser never takes', options: { fetches: false }, place: 'download' },
  ]
  for (const c of noStreams) {
    test(`${c.name}: the large file goes to the store and is handed over whole`, async () => {
      const b = browser(c.options)
      const net = network(b)
      const sender = net.page('A')
      const receiver = net.page('B')
      const bytes = randomBytes(LARGE)
      await sender.sendFiles('B', [new File([bytes], 'kept.bin')])
      await until('both done', () => settled(sender) && settled(receiver))
      assert.deepEqual(states(receiver), [['complete', null]])
      assert.equal(b.files.length, 0)
      assert.equal(sha(Buffer.from(await net.saved[0].blob.arrayBuffer())), sha(bytes))
      assert.equal(receiver.placeFor(LARGE), c.place)
      net.closeAll()
    })
  }
})
