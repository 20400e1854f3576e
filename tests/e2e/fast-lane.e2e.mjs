// Files through the server: two pages of one server move a batch's bytes
// over a lane (sealed parts over plain HTTP) instead of the data channel;
// the list says which path carries each file. Either page's setting turns
// it off, a server that refuses the lane leaves the batch on the data
// channel, and a lane cut mid-way hands the rest of the batch to the data
// channel, the file still arriving whole. Secure pages (127.0.0.1) and plain
// http pages (E2E_HTTP_HOST) alike; what the server relays is sealed.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import {
  assertDownloadEquals,
  assertNoScriptErrors,
  connectPages,
  launchBrowser,
  openPages,
  sendFile,
  startServer,
  t,
  waitForTransferState,
} from './support.mjs'

const HTTP_HOST = process.env.E2E_HTTP_HOST
const MB = 1024 * 1024
const bin = (name, buffer) => ({ name, mimeType: 'application/octet-stream', buffer })

// A part's upload or download: /…/lane/<64 hex>/<index>.
const isPartRequest = (url) => /\/lane\/[0-9a-f]{64}\/\d+$/.test(new URL(url).pathname)
const isOpenRequest = (url) => /\/lane$/.test(new URL(url).pathname)

// The path the latest entry of `name` on `page` shows ('lane', 'direct').
async function pathOf(page, name) {
  return page.evaluate((n) => {
    const entry = [...document.querySelectorAll('.transfer-entry')].find((e) => e.querySelector('.transfer-line')?.textContent.startsWith(`${n} (`))
    const path = entry && entry.querySelector('.transfer-path')
    return path ? [path.dataset.path, path.textContent.trim()] : null
  }, name)
}

async function assertPath(pages, name, path) {
  for (const page of pages) {
    assert.deepEqual(await pathOf(page, name), [path, t('zh', `transfers.path.${path}`)], `${name} on ${page === pages[0] ? 'the sender' : 'the receiver'}`)
  }
}

// Sends `files` from `a` to `b`, checks every byte and both lists' states.
async function sendAndVerify(a, b, files) {
  const { downloads } = await sendFile(a, b, files, true)
  for (const page of [a, b]) for (const f of files) await waitForTransferState(page, f.name, 'complete')
  const byName = new Map(files.map((f) => [f.name, f.buffer]))
  for (const d of downloads) await assertDownloadEquals(d, byName.get(d.suggestedFilename()))
}

// Counts the lane requests a page makes, by kind.
function watchLane(page) {
  const seen = { open: 0, parts: 0 }
  page.on('request', (r) => {
    if (isOpenRequest(r.url())) seen.open++
    else if (isPartRequest(r.url())) seen.parts++
  })
  return seen
}

// Passes the parts `page` downloads through the test while `work` runs:
// resolves with their bodies as the server relayed them.
async function relayedTo(page, work) {
  const bodies = []
  const keep = async (route) => {
    if (route.request().method() !== 'GET') return route.continue()
    const response = await route.fetch()
    if (response.status() === 200) bodies.push(await response.body())
    await route.fulfill({ response })
  }
  await page.route(isPartRequest, keep)
  try {
    await work()
  } finally {
    await page.unroute(isPartRequest, keep)
  }
  return bodies
}

// The offset in `haystack` of some run of `run` bytes of `file`, or -1. A run
// of `run` bytes covers a whole piece of the file at a multiple of run / 2, so
// it is enough to look for those pieces, found by their first 4 bytes.
// `file` must be random: its 4-byte values then rarely repeat.
function plaintextRunIn(haystack, file, run = 4096) {
  const step = run / 2
  const starts = new Map()
  for (let at = 0; at + step <= file.length; at += step) starts.set(file.readUInt32LE(at), at)
  for (let i = 0; i + step <= haystack.length; i++) {
    const at = starts.get(haystack.readUInt32LE(i))
    if (at !== undefined && haystack.compare(file, at, at + step, i, i + step) === 0) return i
  }
  return -1
}

// Turns the page's setting on or off with its switch, as a user does.
async function setFastLane(page, on) {
  await page.locator('.settings-button').click()
  const toggle = page.getByRole('switch', { name: t('zh', 'appBar.fastLane') })
  await toggle.waitFor({ state: 'attached' })
  if ((await toggle.getAttribute('aria-checked')) !== String(on)) await page.locator('.fast-lane-switch label').click()
  assert.equal(await toggle.getAttribute('aria-checked'), String(on))
  await page.keyboard.press('Escape')
  assert.equal(await page.evaluate(() => localStorage.getItem('vantri.fastLane')), on ? 'on' : 'off')
}

function pagesOn(host) {
  const env = { server: null, browser: null, a: null, b: null, lanes: null }
  before(async () => {
    env.server = await startServer({ host: '0.0.0.0' })
    env.browser = await launchBrowser()
    const page = { locale: 'zh-CN' }
    let ids
    ;[[env.a, env.b], ids] = await openPages(env.browser, `http://${host}:${env.server.port}`, [page, page], { registered: true })
    await connectPages(env.a, ids[0], env.b, ids[1])
    env.lanes = { a: watchLane(env.a), b: watchLane(env.b) }
  })
  after(async () => {
    if (env.browser) await env.browser.close()
    if (env.server) await env.server.stop()
  })
  return env
}

describe('files through the server, secure pages', { timeout: 380_000 }, () => {
  const env = pagesOn('127.0.0.1')

  test('a batch goes through the server byte for byte, and both lists say so', async () => {
    const { a, b, lanes } = env
    assert.deepEqual(await a.evaluate(() => isSecureContext), true)
    const files = [bin('lane-big.bin', randomBytes(24 * MB + 5)), bin('lane-one.bin', randomBytes(1)), bin('lane-empty.bin', Buffer.alloc(0))]
    const relayed = await relayedTo(b, () => sendAndVerify(a, b, files))
    await assertPath([a, b], 'lane-big.bin', 'lane')
    assert.equal(lanes.a.open, 1)
    // At least one upload and one download per MiB part.
    assert.ok(lanes.a.parts >= 24 && lanes.b.parts >= 24, JSON.stringify({ a: lanes.a.parts, b: lanes.b.parts }))
    // The server saw no 4 KiB of the file: every part it relayed is sealed.
    const big = files[0].buffer
    const bytes = relayed.reduce((sum, body) => sum + body.length, 0)
    assert.ok(bytes >= big.length, `relayed ${bytes} bytes for a file of ${big.length}`)
    for (const body of relayed) assert.equal(plaintextRunIn(body, big), -1)
    // The same search finds a run that is there, at any offset.
    const planted = Buffer.concat([randomBytes(777), big.subarray(5000, 5000 + 4096), randomBytes(99)])
    // The first whole piece in it is the file's bytes from 6144 (3 × 2048) on.
    assert.equal(plaintextRunIn(planted, big), 777 + (6144 - 5000))
  })

  test('either page turning it off sends the batch directly', async () => {
    const { a, b, lanes } = env
    for (const [off, name] of [
      [a, 'off-at-sender.bin'],
      [b, 'off-at-receiver.bin'],
    ]) {
      await setFastLane(off, false)
      const before = { ...lanes.b }
      await sendAndVerify(a, b, [bin(name, randomBytes(3 * MB + 1))])
      await assertPath([a, b], name, 'direct')
      assert.equal(lanes.b.parts, before.parts, 'the receiver downloaded no part')
      await setFastLane(off, true)
    }
  })

  test('a lane the server refuses leaves the batch on the data channel', async () => {
    const { a, b } = env
    const refuse = (route) => route.fulfill({ status: 429, contentType: 'application/json', body: '{"refused":"too-many-lanes"}' })
    await a.route(isOpenRequest, refuse)
    try {
      await sendAndVerify(a, b, [bin('refused.bin', randomBytes(3 * MB + 7))])
    } finally {
      await a.unroute(isOpenRequest, refuse)
    }
    await assertPath([a, b], 'refused.bin', 'direct')
  })

  test('a lane cut mid-way: the rest goes over the data channel and the file arrives whole', async () => {
    const { a, b } = env
    let downloads = 0
    const cut = (route) => (++downloads <= 3 ? route.continue() : route.abort('connectionreset'))
    const isDownload = (url) => isPartRequest(url)
    await b.route(isDownload, cut)
    try {
      await sendAndVerify(a, b, [bin('cut.bin', randomBytes(20 * MB + 3))])
    } finally {
      await b.unroute(isDownload, cut)
    }
    assert.ok(downloads > 3, `${downloads} part requests`)
    await assertPath([a, b], 'cut.bin', 'direct')
    // The next batch takes a lane again.
    await sendAndVerify(a, b, [bin('after-cut.bin', randomBytes(2 * MB))])
    await assertPath([a, b], 'after-cut.bin', 'lane')
  })

  test('the pages raised no script errors', () => {
    assertNoScriptErrors(env.a, env.b)
  })
})

describe('files through the server, plain http pages', { timeout: 240_000 }, () => {
  assert.ok(HTTP_HOST, 'E2E_HTTP_HOST names the namespace’s plain http address (run-e2e.sh)')
  const env = pagesOn(HTTP_HOST)

  test('a batch goes through the server byte for byte', async () => {
    const { a, b, lanes } = env
    assert.deepEqual(await a.evaluate(() => [isSecureContext, !!globalThis.crypto?.subtle]), [false, false])
    const files = [bin('http-lane.bin', randomBytes(12 * MB + 9)), bin('http-one.bin', randomBytes(1))]
    await sendAndVerify(a, b, files)
    await assertPath([a, b], 'http-lane.bin', 'lane')
    assert.ok(lanes.b.parts >= 12, JSON.stringify(lanes))
  })

  test('the pages raised no script errors', () => {
    assertNoScriptErrors(env.a, env.b)
  })
})
