// What the browser tests (support.mjs) and the transfer bench
// (bench/transfer/run.mjs) share: the server on a free port, Chromium with
// the flags and permissions that let two pages open data channels on
// loopback, Vantri pages, and connecting two of them. Nothing here depends
// on the test runner.
import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import { mkdtempSync } from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

export const FRONTEND_DIR = process.env.FRONTEND_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../frontend')
export const { chromium } = createRequire(path.join(FRONTEND_DIR, 'package.json'))('playwright-core')

export const STEP = 20_000 // bound of each wait in the page

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
]

export const LAUNCH = { executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS }

// Options every browser context of a page needs: a media permission (the
// page never asks for media; it makes Chromium offer loopback candidates)
// and downloads, which is how received files leave the page.
export const PAGE_CONTEXT = { permissions: ['camera', 'microphone'], acceptDownloads: true }

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer()
    srv.once('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

// Starts the server `bin` on `host` and a free port (or on `port`, to bring
// a stopped server back), in `cwd` or a scratch directory, and resolves once
// it says it listens. `env` adds settings; `scheme` is the one the pages
// open (https with TLSCert).
export async function startServer({
  bin = process.env.VANTRI_BIN,
  host = '127.0.0.1',
  port: wanted,
  cwd,
  env = {},
  scheme = 'http',
} = {}) {
  const port = wanted || (await freePort())
  const child = spawn(bin, [], {
    cwd: cwd || mkdtempSync(path.join(os.tmpdir(), 'vantri-srv-')),
    env: { ...process.env, PEER_HOST: host, PEER_PORT: String(port), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let log = ''
  await new Promise((resolve, reject) => {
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
  return {
    port,
    pid: child.pid,
    base: `${scheme}://127.0.0.1:${port}`,
    log: () => log,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve()
        const timer = setTimeout(() => {
          child.kill('SIGKILL')
          resolve()
        }, 5_000)
        child.once('exit', () => {
          clearTimeout(timer)
          resolve()
        })
        child.kill('SIGINT')
      }),
  }
}

export function launchBrowser() {
  return chromium.launch(LAUNCH)
}

// Collects script errors and console errors of a page in `page.errors`, and
// its latest console lines of any kind in `page.consoleLines`, for a test
// that fails to show.
const CONSOLE_LINES_KEPT = 300
export function trackErrors(page) {
  page.errors = []
  page.consoleLines = []
  page.on('pageerror', (err) => page.errors.push(String(err)))
  page.on('console', (msg) => {
    page.consoleLines.push(`${new Date().toISOString().slice(11, 23)} ${msg.type()} ${msg.text()}`)
    if (page.consoleLines.length > CONSOLE_LINES_KEPT) page.consoleLines.shift()
    if (msg.type() === 'error') page.errors.push(msg.text())
    // E2E_CONSOLE=1 echoes every page's console, for a failing test.
    if (process.env.E2E_CONSOLE) console.error(`[page ${msg.type()}] ${msg.text()}`)
  })
  return page
}

// A new Vantri page in `context`. `testing` turns on the page's test hooks
// (window.vantriTest) with those options, e.g. { withholdEngine: true }.
export async function openPage(context, base, { testing = null, goto = true } = {}) {
  const page = await context.newPage()
  trackErrors(page)
  if (testing) await page.addInitScript((options) => (window.__VANTRI_TEST__ = options), testing)
  if (goto) await page.goto(base + '/')
  return page
}

export const ownIdLocator = (page) => page.locator('.own-id .peer-id')

// (`options` is an object, so that pages.map(waitForOwnId) waits as long.)
export async function waitForOwnId(page, { timeout = STEP } = {}) {
  await page.waitForFunction(() => document.querySelector('.own-id .peer-id')?.textContent.trim() !== '', null, { timeout })
  return (await ownIdLocator(page).textContent()).trim()
}

export async function waitForPeerButton(page, id, timeout = STEP) {
  await page.locator(`.peer-button[data-peer="${id}"]`).waitFor({ timeout })
}

// A clicks B's button and both pages show each other as connected.
export async function connectPages(a, idA, b, idB, timeout = STEP) {
  await waitForPeerButton(a, idB, timeout)
  await a.locator(`.peer-button[data-peer="${idB}"]`).click()
  for (const [page, other] of [
    [a, idB],
    [b, idA],
  ]) {
    await page.waitForFunction((id) => document.querySelector('.connected .conn-id')?.textContent === id, other, { timeout })
  }
}
