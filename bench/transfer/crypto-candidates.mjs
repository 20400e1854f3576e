// Crypto candidates for the lane: how fast headless Chromium seals, opens and
// hashes 4 MiB blocks, on a secure page (127.0.0.1) and on a plain http page
// (an address of the 10.x range, where the page has no crypto.subtle).
//
// A small Node server serves a bare page and the modules it imports straight
// from frontend/node_modules (an import map resolves the bare names), so the
// page measures the libraries the app bundles and the app's own lane sealing
// module, without a build. Run as root: the script re-runs itself in a
// network namespace of its own (loopback only, plus the 10.x address), and the
// PID namespace ends every process of the run with it.
//
//   node bench/transfer/crypto-candidates.mjs [--runs 9] [--mib 4]
//
// Prints one Markdown table: the median MB/s (1 MB = 10^6 bytes) of each
// candidate over --runs runs after one warm-up, with the spread, and the
// median time of one 1 MiB part (the lane's part size) for the JS ciphers,
// which run on the page's own thread.
import { readFile } from 'node:fs/promises'
import http from 'node:http'
import { fileURLToPath } from 'node:url'
import { serveFrontendFile } from './frontend-files.mjs'
import { reRunInNamespace } from './namespace.mjs'
import { LAUNCH, chromium } from '../../tests/e2e/harness.mjs'

const PLAIN_HOST = '10.77.0.1'
const here = fileURLToPath(import.meta.url)

function parseArgs(argv) {
  const args = { runs: 9, mib: 4, inside: false }
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--inside') args.inside = true
    else if (argv[i] === '--runs') args.runs = Number(argv[++i])
    else if (argv[i] === '--mib') args.mib = Number(argv[++i])
    else throw new Error(`unknown argument ${argv[i]}`)
  }
  return args
}

const PAGE = `<!doctype html>
<meta charset="utf-8">
<title>crypto candidates</title>
<script type="importmap">
{ "imports": {
    "@noble/ciphers/": "/node_modules/@noble/ciphers/",
    "hash-wasm": "/node_modules/hash-wasm/dist/index.esm.js" } }
</script>
<script type="module">
  import { createSHA256 } from 'hash-wasm'
  import * as laneSeal from '/src/lib/transfer/lane-seal.js'
  window.candidates = { ...laneSeal, createSHA256 }
  window.ready = true
</script>`

// Serves the page, frontend/src and frontend/node_modules; nothing else.
function startPageServer() {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x')
    if (url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html' })
      return res.end(PAGE)
    }
    return serveFrontendFile(res, url.pathname)
  })
  return new Promise((resolve) => server.listen(0, '0.0.0.0', () => resolve(server)))
}

// Runs in the page: every candidate the page has, timed with
// performance.now(), the candidates taking turns within each run so that the
// machine's other work weighs on all of them alike. Returns
// { name: [MB/s of each run] } and the times of one 1 MiB seal by the JS
// ciphers, which run on the page's own thread.
async function measureInPage({ runs, mib }) {
  const { AES_256_GCM, CHACHA20_POLY1305, createLaneSealer, createSHA256, newLaneKey } = window.candidates
  const bytes = mib * 1024 * 1024
  const data = new Uint8Array(bytes)
  for (let at = 0; at < bytes; at += 65536) crypto.getRandomValues(data.subarray(at, at + 65536))
  const part = data.subarray(0, 1024 * 1024)
  const key = newLaneKey()
  const lane = 'ab'.repeat(32)
  const subtle = globalThis.crypto.subtle

  const sealers = []
  if (subtle) sealers.push(['WebCrypto AES-256-GCM', await createLaneSealer(key, lane, { cipher: AES_256_GCM })])
  sealers.push(['@noble/ciphers gcm', await createLaneSealer(key, lane, { cipher: AES_256_GCM, subtle: null })])
  sealers.push(['@noble/ciphers chacha20poly1305', await createLaneSealer(key, lane, { cipher: CHACHA20_POLY1305 })])

  // [name, unit ('MB/s' of the block, or 'ms' of one part), run]
  const candidates = []
  let index = 0
  for (const [name, sealer] of sealers) {
    let sealed = null
    candidates.push([`${name} seal`, 'MB/s', async () => {
      sealed = await sealer.seal(++index, data)
    }])
    candidates.push([`${name} open`, 'MB/s', async () => {
      const opened = await sealer.open(index, sealed)
      if (opened.byteLength !== bytes) throw new Error(`${name}: opened ${opened.byteLength} bytes`)
    }])
    if (name.startsWith('@noble')) candidates.push([`${name}: seal of one 1 MiB part`, 'ms', () => sealer.seal(++index, part)])
  }
  const hasher = await createSHA256()
  candidates.push(['hash-wasm SHA-256', 'MB/s', async () => {
    hasher.init()
    hasher.update(data)
    hasher.digest('binary')
  }])
  if (subtle) candidates.push(['WebCrypto SHA-256', 'MB/s', () => subtle.digest('SHA-256', data)])

  const rates = {}
  const partMs = {}
  for (const [, , run] of candidates) await run() // warm-up: JIT, key import, wasm
  for (let i = 0; i < runs; i++) {
    for (const [name, unit, run] of candidates) {
      const started = performance.now()
      await run()
      const ms = performance.now() - started
      if (unit === 'ms') (partMs[name] ||= []).push(ms)
      else (rates[name] ||= []).push(bytes / 1e6 / (ms / 1000))
    }
  }
  return { rates, partMs, secure: window.isSecureContext }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  const mid = sorted.length >> 1
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2
}
const figure = (values, digits) =>
  `${median(values).toFixed(digits)} (${Math.min(...values).toFixed(digits)}–${Math.max(...values).toFixed(digits)})`

async function main() {
  const args = parseArgs(process.argv.slice(2))
  if (!args.inside) return reRunInNamespace(here, PLAIN_HOST, process.argv.slice(2))
  const loadBefore = (await readFile('/proc/loadavg', 'utf8')).trim()
  const server = await startPageServer()
  const { port } = server.address()
  const browser = await chromium.launch(LAUNCH)
  const version = browser.version()
  const results = {}
  try {
    for (const [origin, host] of [
      ['secure (127.0.0.1)', '127.0.0.1'],
      [`plain http (${PLAIN_HOST})`, PLAIN_HOST],
    ]) {
      const page = await browser.newPage()
      page.on('pageerror', (error) => console.error(`${origin}: ${error}`))
      await page.goto(`http://${host}:${port}/`)
      await page.waitForFunction(() => window.ready === true)
      results[origin] = await page.evaluate(measureInPage, { runs: args.runs, mib: args.mib })
      if (results[origin].secure !== host.startsWith('127.')) throw new Error(`${origin}: isSecureContext is ${results[origin].secure}`)
      await page.close()
    }
  } finally {
    await browser.close()
    server.close()
  }

  const origins = Object.keys(results)
  const names = [...new Set(origins.flatMap((o) => Object.keys(results[o].rates)))]
  console.log(`Chromium ${version}, ${args.mib} MiB blocks, median of ${args.runs} runs (min–max)`)
  console.log(`load average before: ${loadBefore}, after: ${(await readFile('/proc/loadavg', 'utf8')).trim()}\n`)
  console.log(`| candidate | ${origins.map((o) => `${o} MB/s`).join(' | ')} |`)
  console.log(`|---|${origins.map(() => '---').join('|')}|`)
  for (const name of names) {
    const cells = origins.map((o) => (results[o].rates[name] ? figure(results[o].rates[name], 0) : 'n/a (no crypto.subtle)'))
    console.log(`| ${name} | ${cells.join(' | ')} |`)
  }
  const parts = [...new Set(origins.flatMap((o) => Object.keys(results[o].partMs)))]
  for (const name of parts) {
    const cells = origins.map((o) => `${figure(results[o].partMs[name], 1)} ms`)
    console.log(`| ${name} | ${cells.join(' | ')} |`)
  }
  // Seal plus open of one block, ChaCha20-Poly1305 against each AES-256-GCM,
  // run by run (they took turns, so each ratio saw the same machine).
  const both = (rates, name, i) => 1 / rates[`${name} seal`][i] + 1 / rates[`${name} open`][i]
  for (const aes of ['@noble/ciphers gcm', 'WebCrypto AES-256-GCM']) {
    const cells = origins.map((o) => {
      const { rates } = results[o]
      if (!rates[`${aes} seal`]) return 'n/a'
      const ratios = rates[`${aes} seal`].map((_, i) => both(rates, aes, i) / both(rates, '@noble/ciphers chacha20poly1305', i))
      return `${figure(ratios, 2)} ×`
    })
    console.log(`| @noble/ciphers chacha20poly1305 seal+open speed ÷ ${aes} | ${cells.join(' | ')} |`)
  }
}

main().catch((error) => {
  console.error(error)
  process.exit(1)
})
