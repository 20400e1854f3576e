// Shared by every browser test: the server and a browser per test file
// (harness.mjs, which the transfer bench shares), pages with an explicit
// locale, and the waits and actions the tests repeat. Each *.e2e.mjs file is
// run by run-e2e.sh in a loopback-only namespace.
import { after, before } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { pathToFileURL } from 'node:url'
import {
  FRONTEND_DIR,
  LAUNCH,
  PAGE_CONTEXT,
  STEP,
  chromium,
  launchBrowser,
  openPage,
  ownIdLocator,
  startServer,
  waitForOwnId,
} from './harness.mjs'

export {
  STEP,
  connectPages,
  freePort,
  launchBrowser,
  ownIdLocator,
  startServer,
  trackErrors,
  waitForOwnId,
  waitForPeerButton,
} from './harness.mjs'

// The page's own catalogues, so that tests look texts up by key and a change
// of wording never breaks them by accident.
const CATALOGUES = {}
for (const locale of ['zh', 'en']) {
  const file = path.join(FRONTEND_DIR, 'src', 'locales', `${locale}.js`)
  CATALOGUES[locale] = (await import(pathToFileURL(file).href)).default
}

// The text of `key` ("hint.connectFirst") in `locale` ("zh" or "en"), with
// its {placeholders} filled from `params`.
export function t(locale, key, params = {}) {
  const text = key.split('.').reduce((node, part) => node?.[part], CATALOGUES[locale])
  if (typeof text !== 'string') throw new Error(`no text ${key} in ${locale}`)
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole))
}

export const ARTIFACTS = process.env.E2E_ARTIFACTS || mkdtempSync(path.join(os.tmpdir(), 'vantri-e2e-'))
mkdirSync(ARTIFACTS, { recursive: true })

// Headless Chromium calls itself "HeadlessChrome", which the device table
// reads as Safari; pages get the user agent of a desktop Chrome instead.
export const CHROME_UA =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36'
export const WIDE = { width: 1280, height: 900 }
// A common laptop's window.
export const LAPTOP = { width: 1366, height: 800 }
export const NARROW = { width: 390, height: 844 }
// Any character of the CJK scripts and their punctuation.
export const CJK = /[\u2e80-\u2fdf\u3000-\u303f\u3040-\u30ff\u3100-\u312f\u3190-\u31ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/u

// A browser that a test can kill the way a crash does: every process of it
// at once, so that its pages close no socket cleanly.
export async function launchKillableBrowser() {
  const server = await chromium.launchServer(LAUNCH)
  const browser = await chromium.connect(server.wsEndpoint())
  const pid = server.process().pid
  return {
    browser,
    kill() {
      try {
        process.kill(-pid, 'SIGKILL')
      } catch {
        process.kill(pid, 'SIGKILL')
      }
    },
  }
}

// Registers before/after hooks that start a server and a browser for the
// calling file; the returned object is filled in once they run.
export function useServerAndBrowser() {
  const env = { server: null, browser: null, base: '' }
  before(async () => {
    env.server = await startServer()
    env.base = env.server.base
    env.browser = await launchBrowser()
  })
  after(async () => {
    if (env.browser) await env.browser.close()
    if (env.server) await env.server.stop()
  })
  return env
}

// A throwaway self-signed certificate for 127.0.0.1, as the README makes one.
export function selfSignedCertificate() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vantri-tls-'))
  const cert = path.join(dir, 'vantri.crt')
  const key = path.join(dir, 'vantri.key')
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '1', '-subj', '/CN=vantri', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' })
  return { cert, key }
}

// A page in a browser context of its own. `locale` is required: headless
// Chromium would otherwise say en-US, and every test should state which
// language it expects. `friendlyID` presets the cookie, as a returning
// visitor's browser would hold it. `testing` turns on the page's test hooks
// (window.vantriTest) with those options, e.g. { withholdEngine: true }.
// `ignoreHTTPSErrors` accepts a self-signed certificate, as a person does once.
// `permissions` are granted beside the ones every page has ('notifications',
// 'clipboard-read' …); `hasTouch` makes a phone's touch screen.
export async function newPage(
  browser,
  base,
  { locale, friendlyID, viewport = WIDE, goto = true, testing = null, ignoreHTTPSErrors = false, permissions = [], hasTouch = false } = {},
) {
  if (!locale) throw new Error('newPage: give the context an explicit locale')
  const context = await browser.newContext({
    ...PAGE_CONTEXT,
    permissions: [...PAGE_CONTEXT.permissions, ...permissions],
    locale,
    userAgent: CHROME_UA,
    viewport,
    ignoreHTTPSErrors,
    hasTouch,
  })
  if (friendlyID) await context.addCookies([{ name: 'friendlyPeerID002', value: friendlyID, url: base + '/' }])
  return openPage(context, base, { testing, goto })
}

// Opens a page for each options object of `list` (as newPage takes them)
// and waits until every one shows its ID, or with `registered` until every
// one is registered. Resolves with [pages, ids], in the order of `list`.
export async function openPages(browser, base, list, { registered = false } = {}) {
  const pages = []
  for (const options of list) pages.push(await newPage(browser, base, options))
  const ids = await Promise.all(pages.map((page) => (registered ? waitForRegistered(page) : waitForOwnId(page))))
  return [pages, ids]
}

// What the pages may log on purpose: refused IDs, unreachable peers, a lost
// server (and the browser's own line for each attempt to reach it), and the
// icon font or notice images a closed network cannot load.
const EXPECTED_ERRORS = /is taken|Could not connect|Lost connection|Cannot connect to new Peer|WebSocket connection to|Failed to load resource/

export function assertNoScriptErrors(...pages) {
  for (const page of pages) {
    assert.deepEqual(
      page.errors.filter((e) => !EXPECTED_ERRORS.test(e)),
      [],
    )
  }
}

export const connIdLocator = (page) => page.locator('.connected .conn-id')
export const hintLocator = (page) => page.locator('.v-snack__content')

// The registration's state as the page shows it: "registered", "away", "taken" …
export const statusOf = (page) => page.locator('.own-id').getAttribute('data-status')

// Resolves once the page says it is registered, with its ID.
export async function waitForRegistered(page, timeout = STEP) {
  await page.waitForFunction(
    () => {
      const el = document.querySelector('.own-id')
      return el?.dataset.status === 'registered' && el.querySelector('.peer-id')?.textContent.trim() !== ''
    },
    null,
    { timeout },
  )
  return (await ownIdLocator(page).textContent()).trim()
}

export async function waitForHint(page, text) {
  await page.waitForFunction((t) => document.querySelector('.v-snack__content')?.textContent.includes(t), text, {
    timeout: STEP,
  })
}

export async function waitForNoPeerButton(page, id, timeout = STEP) {
  await page.locator(`.peer-button[data-peer="${id}"]`).waitFor({ state: 'detached', timeout })
}

// The IDs of the peer row, in order.
export const rowIds = (page) => page.locator('.peer-button').evaluateAll((els) => els.map((e) => e.dataset.peer))

// The state of the open conversation's connection ("open", "closed" …), or
// null while none is open.
export const conversationState = (page) =>
  page.evaluate(() => document.querySelector('.conversation-header')?.dataset.state ?? null)

export async function waitForConversation(page, id, state, timeout = STEP) {
  await page.waitForFunction(
    ([peer, wanted]) => {
      const header = document.querySelector('.conversation-header')
      return header?.dataset.state === wanted && header.querySelector('.conn-id')?.textContent === peer
    },
    [id, state],
    { timeout },
  )
}

export const chatTexts = (page, kind) =>
  page.locator(`.chat-${kind} .chat-text`).evaluateAll((els) => els.map((e) => e.textContent))

export async function waitForChat(page, kind, text) {
  await page.waitForFunction(
    ([k, t]) => [...document.querySelectorAll(`.chat-${k} .chat-text`)].some((e) => e.textContent === t),
    [kind, text],
    { timeout: STEP },
  )
}

export async function typeAndSend(page, text, how = 'enter') {
  await page.locator('.message-field input').fill(text)
  if (how === 'enter') await page.locator('.message-field input').press('Enter')
  else await page.locator('.send-button').click()
}

// Files for the picker are written to disk first: Playwright hands a buffer
// to the page in base64, which takes 20-45 s for 30 MB on a loaded machine,
// and a path in well under one.
const PICKED = mkdtempSync(path.join(os.tmpdir(), 'vantri-picked-'))
process.on('exit', () => rmSync(PICKED, { recursive: true, force: true }))
let pickedCount = 0

// Writes { name, buffer } files to disk, each in a folder of its own so that
// equal names do not clash; returns their paths.
export function filesOnDisk(files) {
  return (Array.isArray(files) ? files : [files]).map((f) => {
    const dir = path.join(PICKED, String(++pickedCount))
    mkdirSync(dir)
    const file = path.join(dir, f.name)
    writeFileSync(file, f.buffer)
    return file
  })
}

// Chooses `files` (one { name, buffer } or a list) in the page's file picker.
export async function chooseFiles(page, files) {
  await page.locator('#file').setInputFiles(filesOnDisk(files))
}

// What the transfers list of `page` shows, one line per entry.
export function transferListText(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('.transfer-entry')].map((e) => e.textContent.trim().replace(/\s+/g, ' ')).join('\n'),
  )
}

// Waits until an entry of `page` for the file `name` shows the state `key`
// (under transfers.state in the Chinese catalogue, with `params`).
export async function waitForTransferState(page, name, key, params = {}, timeout = 60_000) {
  const want = t('zh', `transfers.state.${key}`, params)
  try {
    await page.waitForFunction(
      ([n, w]) =>
        [...document.querySelectorAll('.transfer-entry')].some(
          (e) => e.querySelector('.transfer-line')?.textContent.startsWith(`${n} (`) && e.querySelector('.transfer-state')?.textContent === w,
        ),
      [name, want],
      { timeout },
    )
  } catch (err) {
    throw new Error(`${name} never showed "${want}"; the list shows:\n${await transferListText(page)}`, { cause: err })
  }
}

// The file question open on `page`: its texts, as the user reads them.
export async function waitForQuestion(page) {
  const card = page.locator('.file-question')
  await card.waitFor({ timeout: STEP })
  const text = async (selector) => (await card.locator(selector).textContent()).trim().replace(/\s+/g, ' ')
  return {
    id: await card.getAttribute('data-question'),
    message: await card.locator('.file-question-text').textContent(),
    from: await text('.file-question-from'),
    size: await text('.file-question-size'),
  }
}

// Answers the question open on `page`, and waits until it is gone.
export async function answerQuestion(page, accept) {
  const card = page.locator('.file-question')
  const id = await card.getAttribute('data-question')
  await card.locator(accept ? '.file-question-accept' : '.file-question-reject').click()
  await page.waitForFunction((q) => !document.querySelector(`.file-question[data-question="${q}"]`), id, { timeout: STEP })
}

// Sends files from `from` with the picker and the send-file button; `to`
// answers the question with `accept`. `file` is one { name, mimeType,
// buffer } or a list of them. Resolves with the question's texts and, when
// accepted, the downloads in the order they came.
export async function sendFile(from, to, file, accept) {
  const files = Array.isArray(file) ? file : [file]
  await chooseFiles(from, files)
  const downloads = accept ? collectDownloads(to, files.length) : null
  await from.locator('.send-file-button').click()
  const question = await waitForQuestion(to)
  await answerQuestion(to, accept)
  if (!accept) return { question, download: null, downloads: [] }
  const all = await downloads
  return { question, download: all[0], downloads: all }
}

// Resolves with the next `count` downloads of `page`, in the order they came.
export function collectDownloads(page, count, timeout = 120_000) {
  const downloads = []
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      page.off('download', onDownload)
      reject(new Error(`${downloads.length} of ${count} downloads came`))
    }, timeout)
    const onDownload = (d) => {
      downloads.push(d)
      if (downloads.length < count) return
      clearTimeout(timer)
      page.off('download', onDownload)
      resolve(downloads)
    }
    page.on('download', onDownload)
  })
}

export async function downloadedBytes(download) {
  const target = path.join(ARTIFACTS, `download-${Date.now()}-${download.suggestedFilename()}`)
  await download.saveAs(target)
  return readFileSync(target)
}

export const artifact = (name) => path.join(ARTIFACTS, name)

// A test body that, when it fails, prints the latest console lines of the
// pages `pagesOf()` names: how the pages saw it, for a fault seen once.
export function showingConsoleOf(pagesOf, body) {
  return async (ctx) => {
    try {
      await body(ctx)
    } catch (err) {
      for (const [name, page] of Object.entries(pagesOf())) {
        if (page && page.consoleLines) console.error(`--- console of page ${name}:\n${page.consoleLines.join('\n')}`)
      }
      throw err
    }
  }
}

// Fails unless `download` holds exactly `expected`, saying where it departs:
// a short file and a displaced piece call for different fixes.
export async function assertDownloadEquals(download, expected) {
  const got = await downloadedBytes(download)
  if (got.equals(expected)) return
  let at = 0
  while (at < got.length && at < expected.length && got[at] === expected[at]) at++
  assert.fail(
    `${download.suggestedFilename()} differs from the file sent: ${got.length} bytes for ${expected.length}, ` +
      `first difference at byte ${at} (8 KiB piece ${Math.floor(at / 8192)})`,
  )
}

// Hovers an element and returns the text of the tooltip that opens, then
// moves away and waits for it to close.
export async function tooltipOf(page, selector) {
  const active = page.locator('.v-tooltip__content.menuable__content__active')
  await page.locator(selector).first().hover()
  await active.first().waitFor({ timeout: STEP })
  const text = (await active.first().textContent()).trim()
  await page.mouse.move(1, 1)
  await active.first().waitFor({ state: 'detached', timeout: STEP })
  return text
}

// Every CJK-bearing text of the page: the document's title, the text of every
// element (hidden ones too: tooltips and menus once opened stay in the
// document) and the attributes that speak to the user. Elements marked as
// Chinese with a lang attribute (a language named in its own words) are left out.
export function cjkTexts(page) {
  return page.evaluate((source) => {
    const cjk = new RegExp(source, 'u')
    const found = []
    if (cjk.test(document.title)) found.push(`title: ${document.title}`)
    const body = document.body.cloneNode(true)
    for (const el of body.querySelectorAll('[lang^="zh"]')) el.remove()
    for (const el of body.querySelectorAll('*')) {
      for (const attr of ['title', 'aria-label', 'placeholder', 'alt', 'label', 'value']) {
        const value = el.getAttribute(attr)
        if (value && cjk.test(value)) found.push(`${el.tagName.toLowerCase()}[${attr}]: ${value}`)
      }
    }
    const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (cjk.test(node.nodeValue)) found.push(`${node.parentElement?.className || '?'}: ${node.nodeValue.trim()}`)
    }
    return found
  }, CJK.source)
}
