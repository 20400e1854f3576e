// Two browsers on the web app, against the real server: registration and the
// peer row, connecting, chat, files (accepted, rejected, empty, text), a
// second tab refused, the QR dialog and the narrow layout.
// Run by run-e2e.sh inside a loopback-only network namespace.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, readFileSync } from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'

const require = createRequire(path.join(process.env.FRONTEND_DIR, 'package.json'))
const { chromium } = require('playwright-core')

const ARTIFACTS = process.env.E2E_ARTIFACTS || mkdtempSync(path.join(os.tmpdir(), 'vantri-e2e-'))
const CHROME_UA =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36'
const STEP = 20_000 // bound of each wait in the page
// An ID that the page itself never draws (its digits are digits), so the two
// pages cannot collide.
const RETURNING_ID = 'Linux-Chrome-back'

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.once('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

// Starts the server in a scratch directory and resolves once it says it listens.
function startServer(port) {
  const cwd = mkdtempSync(path.join(os.tmpdir(), 'vantri-srv-'))
  const child = spawn(process.env.VANTRI_BIN, [], {
    cwd,
    env: { ...process.env, PEER_HOST: '127.0.0.1', PEER_PORT: String(port) },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let log = ''
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${log}`)), 15_000)
    child.stderr.on('data', (chunk) => {
      log += chunk
      if (/Server started listening/.test(log)) {
        clearTimeout(timer)
        resolve()
      }
    })
    child.stdout.on('data', () => {})
    child.once('error', (err) => {
      clearTimeout(timer)
      reject(err)
    })
    child.once('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`server exited with ${code}:\n${log}`))
    })
  })
  return { child, ready, log: () => log }
}

// A page in a browser context of its own; `friendlyID` presets the cookie,
// as a returning visitor's browser would hold it.
async function newPage(browser, base, friendlyID) {
  const context = await browser.newContext({
    userAgent: CHROME_UA,
    permissions: ['camera', 'microphone'],
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
  })
  if (friendlyID) await context.addCookies([{ name: 'friendlyPeerID002', value: friendlyID, url: base + '/' }])
  const page = await context.newPage()
  page.errors = []
  page.on('pageerror', (err) => page.errors.push(String(err)))
  page.on('console', (msg) => {
    if (msg.type() === 'error') page.errors.push(msg.text())
  })
  await page.goto(base + '/')
  return page
}

const ownId = (page) => page.locator('.own-id .peer-id')
const connId = (page) => page.locator('.connected .conn-id')
const hint = (page) => page.locator('.v-snack__content')
const chatTexts = (page, kind) =>
  page.locator(`.chat-${kind} .chat-text`).evaluateAll((els) => els.map((e) => e.textContent))

async function waitForOwnId(page) {
  await page.waitForFunction(() => document.querySelector('.own-id .peer-id')?.textContent.trim() !== '', null, {
    timeout: STEP,
  })
  return (await ownId(page).textContent()).trim()
}

async function waitForChat(page, kind, text) {
  await page.waitForFunction(
    ([k, t]) => [...document.querySelectorAll(`.chat-${k} .chat-text`)].some((e) => e.textContent === t),
    [kind, text],
    { timeout: STEP },
  )
}

async function typeAndSend(page, text, how = 'enter') {
  await page.locator('.message-field input').fill(text)
  if (how === 'enter') await page.locator('.message-field input').press('Enter')
  else await page.locator('.send-button').click()
}

async function chooseFile(page, name, mimeType, buffer) {
  await page.locator('#file').setInputFiles({ name, mimeType, buffer })
}

// Sends a file from `from`; `to` answers the confirmation box with `accept`.
async function sendFile(from, to, file, accept) {
  const asked = new Promise((resolve) => {
    to.once('dialog', async (dialog) => {
      resolve({ type: dialog.type(), message: dialog.message() })
      if (accept) await dialog.accept()
      else await dialog.dismiss()
    })
  })
  await chooseFile(from, file.name, file.mimeType, file.buffer)
  const download = accept ? to.waitForEvent('download', { timeout: 60_000 }) : null
  await from.locator('.send-file-button').click()
  const question = await asked
  return { question, download: download && (await download) }
}

async function downloadedBytes(download) {
  const target = path.join(ARTIFACTS, `download-${Date.now()}-${download.suggestedFilename()}`)
  await download.saveAs(target)
  return readFileSync(target)
}

describe('web app between two browsers', { timeout: 300_000 }, () => {
  let server
  let browser
  let base
  let a
  let b
  let idA
  let idB

  before(async () => {
    const port = await freePort()
    base = `http://127.0.0.1:${port}`
    server = startServer(port)
    await server.ready
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns',
      ],
    })
    a = await newPage(browser, base)
    b = await newPage(browser, base, RETURNING_ID)
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) {
      server.child.kill('SIGINT')
      await new Promise((resolve) => {
        const timer = setTimeout(() => {
          server.child.kill('SIGKILL')
          resolve()
        }, 5_000)
        server.child.once('exit', () => {
          clearTimeout(timer)
          resolve()
        })
      })
    }
  })

  test('a new browser gets a friendly ID in the cookie; a returning one keeps its own', async () => {
    idA = await waitForOwnId(a)
    idB = await waitForOwnId(b)
    assert.match(idA, /^Linux-Chrome-[0-9]{4}$/)
    assert.equal(idB, RETURNING_ID)
    const cookie = (await a.context().cookies()).find((c) => c.name === 'friendlyPeerID002')
    assert.equal(cookie?.value, idA)
    assert.equal(cookie.path, '/')
    assert.equal(cookie.sameSite, 'Lax')
    const days = (cookie.expires * 1000 - Date.now()) / 86_400_000
    assert.ok(days > 364 && days <= 365, `cookie lasts ${days} days`)
    assert.equal(await a.title(), 'Ostrelle')
  })

  test('each page shows the other as a button and never itself', async () => {
    for (const [page, other, own] of [
      [a, idB, idA],
      [b, idA, idB],
    ]) {
      await page.locator(`.peer-button[data-peer="${other}"]`).waitFor({ timeout: STEP })
      assert.equal(await page.locator(`.peer-button[data-peer="${own}"]`).count(), 0)
      // The ID is written on the arc over the button.
      assert.equal(await page.locator(`.peer-button[data-peer="${other}"] textPath`).textContent(), other)
    }
  })

  test('wide and narrow layouts: notice panels only on wide windows', async () => {
    await a.screenshot({ path: path.join(ARTIFACTS, 'wide.png'), fullPage: true })
    assert.equal(await a.locator('.notice-left').isVisible(), true)
    assert.equal(await a.locator('.notice-right').isVisible(), true)
    await a.setViewportSize({ width: 800, height: 900 })
    await a.locator('.notice-left').waitFor({ state: 'hidden', timeout: STEP })
    assert.equal(await a.locator('.notice-right').isVisible(), false)
    await a.screenshot({ path: path.join(ARTIFACTS, 'narrow.png'), fullPage: true })
    await a.setViewportSize({ width: 1280, height: 900 })
    await a.locator('.notice-left').waitFor({ state: 'visible', timeout: STEP })
  })

  test('the QR dialog shows the page address ending in "#/"', async () => {
    assert.ok(a.url().endsWith('/#/'), a.url())
    await a.locator('.qr-button').click()
    await a.locator('.qr-box img').waitFor({ timeout: STEP })
    assert.equal(await a.locator('.qr-url').textContent(), `${base}/#/`)
    const size = await a.locator('.qr-box img').evaluate((img) => [img.width, img.height])
    assert.deepEqual(size, [304, 304])
    // Once the dialog has finished opening it covers the page, peer buttons included.
    await a.locator('.qr-dialog').evaluate((el) =>
      Promise.all(el.closest('.v-dialog').getAnimations({ subtree: true }).map((anim) => anim.finished)),
    )
    const onTop = await a.evaluate(() => {
      const r = document.querySelector('.peer-button').getBoundingClientRect()
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)
      return !!hit && !hit.closest('.peer')
    })
    assert.ok(onTop, 'a peer button shows through the QR dialog')
    await a.screenshot({ path: path.join(ARTIFACTS, 'qr.png') })
    await a.locator('.qr-close').click()
    await a.locator('.qr-box').waitFor({ state: 'hidden', timeout: STEP })
  })

  test('sending before connecting asks to connect first', async () => {
    await chooseFile(a, 'early.txt', 'text/plain', Buffer.from('too early'))
    await a.locator('.send-file-button').click()
    await a.waitForFunction(() => document.querySelector('.v-snack__content')?.textContent.includes('请先连接接收方'), null, {
      timeout: STEP,
    })
    await typeAndSend(a, 'nobody listens')
    assert.match(await hint(a).textContent(), /请先连接接收方/)
    assert.equal(await a.locator('.chat-send').count(), 0)
    assert.equal(await a.locator('.transfer-line').count(), 0)
    await a.locator('.message-field input').fill('')
  })

  test('a click connects both pages', async () => {
    await a.locator(`.peer-button[data-peer="${idB}"]`).click()
    await a.locator('.connected').waitFor({ timeout: STEP })
    assert.match(await a.locator('.connected').textContent(), /当前连接到/)
    await a.waitForFunction((id) => document.querySelector('.connected .conn-id')?.textContent === id, idB, {
      timeout: STEP,
    })
    await b.waitForFunction((id) => document.querySelector('.connected .conn-id')?.textContent === id, idA, {
      timeout: STEP,
    })
    assert.equal(await connId(b).textContent(), idA)
  })

  test('the send-file button with no file chosen asks for one', async () => {
    await a.locator('#file').setInputFiles([])
    await a.locator('.send-file-button').click()
    await a.waitForFunction(() => document.querySelector('.v-snack__content')?.textContent.includes('请先选择文件'), null, {
      timeout: STEP,
    })
  })

  test('texts go both ways, blanks kept; blanks only are not sent', async () => {
    await typeAndSend(a, '  hello B  ')
    await waitForChat(b, 'recv', '  hello B  ')
    assert.deepEqual(await chatTexts(a, 'send'), ['  hello B  '])
    assert.equal(await a.locator('.message-field input').inputValue(), '')

    await typeAndSend(a, '   ')
    assert.equal(await a.locator('.message-field input').inputValue(), '   ')
    await typeAndSend(b, 'reply from B', 'button')
    await waitForChat(a, 'recv', 'reply from B')
    // The blank message never arrived: B still holds exactly one received entry.
    assert.deepEqual(await chatTexts(b, 'recv'), ['  hello B  '])
    assert.deepEqual(await chatTexts(a, 'send'), ['  hello B  '])
    // Avatars carry the sender's ID.
    assert.equal(await b.locator('.chat-recv .avatar-id').first().textContent(), idA)
    await a.locator('.message-field input').fill('')
  })

  test('a 5 MB file is confirmed, downloaded and equal byte for byte', { timeout: 120_000 }, async () => {
    const buffer = randomBytes(5 * 1024 * 1024)
    const { question, download } = await sendFile(a, b, { name: 'random.bin', mimeType: 'application/octet-stream', buffer }, true)
    assert.deepEqual(question, { type: 'confirm', message: 'Are you sure to receive random.bin ? ' })
    assert.equal(download.suggestedFilename(), 'random.bin')
    assert.ok((await downloadedBytes(download)).equals(buffer), 'the received file differs from the one sent')
    for (const page of [a, b]) {
      await page.waitForFunction(
        () => document.querySelector('.transfer-progress')?.getAttribute('aria-valuenow') === '100',
        null,
        { timeout: STEP },
      )
      assert.equal((await page.locator('.transfer-line').textContent()).trim(), 'random.bin (5 MB)')
    }
  })

  test('after a file, texts still reach the other chat', async () => {
    await typeAndSend(b, 'after the file, from B')
    await waitForChat(a, 'recv', 'after the file, from B')
    await typeAndSend(a, 'after the file, from A')
    await waitForChat(b, 'recv', 'after the file, from A')
    assert.equal(await connId(b).textContent(), idA)
    await b.screenshot({ path: path.join(ARTIFACTS, 'chat.png'), fullPage: true })
  })

  test('a rejected file is reported to the sender', async () => {
    const { question } = await sendFile(b, a, { name: 'nope.txt', mimeType: 'text/plain', buffer: Buffer.from('no thanks') }, false)
    assert.equal(question.message, 'Are you sure to receive nope.txt ? ')
    const text = 'The remote end rejected to receive the file'
    await b.waitForFunction((t) => document.querySelector('.v-snack__content')?.textContent.includes(t), text, {
      timeout: STEP,
    })
    await waitForChat(b, 'send', text)
    await waitForChat(a, 'recv', text)
  })

  test('text files and empty files are saved too', async () => {
    const notes = Buffer.from('plain text\nsecond line\n')
    const sent = await sendFile(a, b, { name: 'notes.txt', mimeType: 'text/plain', buffer: notes }, true)
    assert.ok((await downloadedBytes(sent.download)).equals(notes))

    const empty = await sendFile(a, b, { name: 'empty.dat', mimeType: 'application/octet-stream', buffer: Buffer.alloc(0) }, true)
    assert.equal((await downloadedBytes(empty.download)).length, 0)
    await b.waitForFunction(
      () =>
        document.querySelector('.transfer-line')?.textContent.trim() === 'empty.dat (0 B)' &&
        document.querySelector('.transfer-progress')?.getAttribute('aria-valuenow') === '100',
      null,
      { timeout: STEP },
    )
  })

  test('a second tab of the same browser is refused: its ID is taken', async () => {
    const tab = await a.context().newPage()
    await tab.goto(base + '/')
    await tab.waitForFunction(() => document.querySelector('.v-snack__content')?.textContent.includes('is taken'), null, {
      timeout: STEP,
    })
    assert.equal(await hint(tab).textContent().then((t) => t.trim()), `连接断开 Error: ID "${idA}" is taken`)
    assert.equal((await ownId(tab).textContent()).trim(), '')
    await tab.close()
    // The first tab keeps its registration and its chat.
    await typeAndSend(a, 'still registered')
    await waitForChat(b, 'recv', 'still registered')
  })

  test('the disconnect button ends the connection; sending then asks to connect', async () => {
    await a.locator('.disconnect').click()
    await a.locator('.connected').waitFor({ state: 'hidden', timeout: STEP })
    await typeAndSend(a, 'into the void')
    await a.waitForFunction(() => document.querySelector('.v-snack__content')?.textContent.includes('请先连接接收方'), null, {
      timeout: STEP,
    })
  })

  test('the pages raised no script errors', () => {
    const unexpected = (page) => page.errors.filter((e) => !/is taken|Could not connect|Lost connection|Failed to load resource/.test(e))
    assert.deepEqual(unexpected(a), [])
    assert.deepEqual(unexpected(b), [])
  })
})
