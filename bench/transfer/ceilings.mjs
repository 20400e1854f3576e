// Ceilings of the fast lane's pieces in headless Chromium on this machine:
// how fast the browser uploads Blob bodies and downloads bodies of the
// lane's part size to a bare local server, with 1, 2, 4 or 6 requests in
// flight; how fast parts go through vantri's lane routes between two
// browsers with nothing else done to them (no sealing, no hashing, no
// store); and how fast the receiving page's stores (the origin private file
// system on a secure page, IndexedDB on a plain http one) take a file in
// the engine's blocks. Each is a bound that a lane transfer through the
// real page cannot pass.
//
// A small Node server serves a bare page, a worker script, the app's
// modules (frontend/src, frontend/node_modules through an import map), a
// sink for uploads (read and thrown away) and a source of downloads. Run as
// root: the script re-runs itself in a network namespace of its own
// (loopback only, plus the 10.x address for the plain http page), and the
// PID namespace ends every process of the run with it.
//
//   node bench/transfer/ceilings.mjs --vantri BIN [--mb 200] [--runs 3]
//
// Prints one Markdown table: MB/s (1 MB = 10^6 bytes), the median of --runs
// runs with the spread, each of --mb.
import { mkdtempSync, rmSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { serveFrontendFile } from './frontend-files.mjs'
import { reRunInNamespace } from './namespace.mjs'
import { LAUNCH, chromium, startServer } from '../../tests/e2e/harness.mjs'

const PLAIN_HOST = '10.77.0.1'
const PART = 1024 * 1024
const here = fileURLToPath(import.meta.url)

function parseArgs(argv) {
  const args = { runs: 3, mb: 200, inside: false, vantri: null }
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--inside') args.inside = true
    else if (argv[i] === '--runs') args.runs = Number(argv[++i])
    else if (argv[i] === '--mb') args.mb = Number(argv[++i])
    else if (argv[i] === '--vantri') args.vantri = path.resolve(argv[++i])
    else throw new Error(`unknown argument ${argv[i]}`)
  }
  if (!args.vantri) throw new Error('--vantri is required')
  return args
}

// The stores' modules import the page's saving one (file-saver); nothing
// here saves, so an empty module stands for it.
const PAGE = `<!doctype html>
<meta charset="utf-8">
<title>lane ceilings</title>
<script type="importmap">
{ "imports": { "idb": "/node_modules/idb/build/index.js",
    "file-saver": "data:text/javascript,export default { saveAs() {} }" } }
</script>
<script type="module">
  import { sinkFactory } from '/src/lib/transfer/sinks.js'
  window.bench = { sinkFactory }
  window.ready = true
</script>`

// The worker: runs `count` requests of one part and answers the time they
// took. Part i starts only while i < the lowest part not answered yet +
// `inFlight`, as the lane's pages keep to the server's window; a download
// counts as answered once its headers came (the server has handed it over).
// Uploads are Blobs made here, as the lane's part workers make them;
// downloads are read with arrayBuffer().
const WORKER = `
const part = new Uint8Array(${PART})
for (let at = 0; at < part.length; at += 65536) crypto.getRandomValues(part.subarray(at, at + 65536))
onmessage = ({ data: { op, url, count, inFlight } }) => {
  const started = performance.now()
  const answered = new Set()
  let lowest = 0
  let next = 0
  let finished = 0
  const fail = (err) => postMessage({ error: String(err) })
  const start = () => {
    while (next < count && next < lowest + inFlight) one(next++).catch(fail)
  }
  const one = async (i) => {
    const target = url.replace('{i}', i)
    const res = op === 'put' ? await fetch(target, { method: 'POST', body: new Blob([part]) }) : await fetch(target, { cache: 'no-store' })
    if (res.status !== (op === 'put' ? 204 : 200)) throw new Error(op + ' of part ' + i + ' answered ' + res.status)
    answered.add(i)
    while (answered.delete(lowest)) lowest++
    start()
    if (op === 'get' && (await res.arrayBuffer()).byteLength !== part.length) throw new Error('short download')
    if (++finished === count) postMessage({ ms: performance.now() - started })
  }
  start()
}`

// Serves the page, the worker, frontend/src and frontend/node_modules, a
// sink for uploads and a source of downloads; nothing else.
function startPageServer() {
  const source = Buffer.alloc(PART, 7)
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x')
    if (url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html' })
      return res.end(PAGE)
    }
    if (url.pathname === '/worker.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' })
      return res.end(WORKER)
    }
    if (url.pathname.startsWith('/sink/')) {
      req.on('data', () => {})
      req.on('end', () => {
        res.writeHead(204)
        res.end()
      })
      return undefined
    }
    if (url.pathname.startsWith('/source/')) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': PART, 'Cache-Control': 'no-store' })
      return res.end(source)
    }
    return serveFrontendFile(res, url.pathname)
  })
  // Keep-alive sockets open across the measurements, as a browser keeps them.
  server.keepAliveTimeout = 60_000
  return new Promise((resolve) => server.listen(0, '0.0.0.0', () => resolve(server)))
}

// A browser of its own, on a profile on disk (an off-the-record one keeps
// the stores in memory), with one page on `origin`.
async function openBrowser(origin) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'vantri-ceilings-'))
  const context = await chromium.launchPersistentContext(profile, LAUNCH)
  const page = context.pages()[0] || (await context.newPage())
  page.on('pageerror', (error) => console.error(`${origin}: ${error}`))
  await page.goto(`${origin}/`)
  await page.waitForFunction(() => window.ready === true)
  return {
    page,
    close: async () => {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

// In the page: `count` requests of the worker, `inFlight` at a time; ms.
function inWorker(page, job) {
  return page.evaluate(
    (job) =>
      new Promise((resolve, reject) => {
        const worker = new Worker('/worker.js')
        worker.onmessage = ({ data }) => {
          worker.terminate()
          if (data.error) reject(new Error(data.error))
          else resolve(data.ms)
        }
        worker.postMessage(job)
      }),
    job,
  )
}

// In the page: a file of `bytes` into the page's own store for received
// files, in the engine's 255 KiB blocks, each write awaited as the
// receiver's store loop awaits it, then finished; ms.
function intoStore(page, bytes) {
  return page.evaluate(async (bytes) => {
    const block = new Uint8Array(255 * 1024)
    crypto.getRandomValues(block.subarray(0, 65536))
    const sink = await window.bench.sinkFactory()(`ceiling-${Math.random()}`, `group-${Math.random()}`)
    const started = performance.now()
    for (let done = 0; done < bytes; done += block.length) await sink.write(block.slice(0, Math.min(block.length, bytes - done)))
    const blob = await sink.finish('')
    const ms = performance.now() - started
    if (blob.size !== bytes) throw new Error(`stored ${blob.size} of ${bytes} bytes`)
    await sink.discard()
    return { ms, kind: sink.kind }
  }, bytes)
}

// In the page, for comparison with the store: the same blocks gathered in
// Blob pieces of `pieceBytes`, each written to a file of the origin private
// file system of its own with one call, `inFlight` pieces at a time (the
// store writes 2 MiB pieces one at a time); ms.
function opfsPieces(page, bytes, { pieceBytes, inFlight }) {
  return page.evaluate(
    async ({ bytes, pieceBytes, inFlight }) => {
      const root = await navigator.storage.getDirectory()
      const name = `ceiling-${Math.random()}`
      const dir = await root.getDirectoryHandle(name, { create: true })
      const block = new Uint8Array(255 * 1024)
      crypto.getRandomValues(block.subarray(0, 65536))
      const started = performance.now()
      const writing = new Set()
      let pending = []
      let pendingBytes = 0
      let pieces = 0
      const write = async (blob, n) => {
        const writable = await (await dir.getFileHandle(`p${n}`, { create: true })).createWritable()
        await writable.write(blob)
        await writable.close()
      }
      const flush = async () => {
        while (writing.size >= inFlight) await Promise.race(writing)
        const done = write(new Blob(pending), pieces++).finally(() => writing.delete(done))
        writing.add(done)
        pending = []
        pendingBytes = 0
      }
      for (let done = 0; done < bytes; done += block.length) {
        pending.push(block.slice(0, Math.min(block.length, bytes - done)))
        pendingBytes += pending[pending.length - 1].length
        if (pendingBytes >= pieceBytes) await flush()
      }
      if (pending.length) await flush()
      await Promise.all(writing)
      const ms = performance.now() - started
      await root.removeEntry(name, { recursive: true })
      return ms
    },
    { bytes, pieceBytes, inFlight },
  )
}

// Parts through vantri's lane routes between two browsers, with `inFlight`
// uploads and as many downloads under way, the parts as they are (no
// sealing, no hashing, no store). Each page registers with a WebSocket of
// its own, as the app's pages do, then its worker moves the parts.
async function throughVantri(sender, receiver, vantri, { count, inFlight }) {
  const register = (page, id) =>
    page.evaluate(
      ([base, id]) =>
        new Promise((resolve, reject) => {
          const socket = new WebSocket(`${base.replace('http', 'ws')}/peerjs?key=peerjs&id=${id}&token=t-${id}`)
          window.keep = socket
          socket.onmessage = ({ data }) => (JSON.parse(data).type === 'OPEN' ? resolve() : reject(new Error(data)))
          socket.onerror = () => reject(new Error('no socket'))
        }),
      [vantri, id],
    )
  const a = `ceiling-a-${Math.random().toString(36).slice(2, 8)}`
  const b = `ceiling-b-${Math.random().toString(36).slice(2, 8)}`
  await register(sender.page, a)
  await register(receiver.page, b)
  const lane = await sender.page.evaluate(
    async ([base, a, b]) => (await (await fetch(`${base}/peerjs/${a}/t-${a}/lane`, { method: 'POST', body: JSON.stringify({ to: b }) })).json()).lane,
    [vantri, a, b],
  )
  const up = inWorker(sender.page, { op: 'put', url: `${vantri}/peerjs/${a}/t-${a}/lane/${lane}/{i}`, count, inFlight })
  const down = inWorker(receiver.page, { op: 'get', url: `${vantri}/peerjs/${b}/t-${b}/lane/${lane}/{i}`, count, inFlight })
  const [, ms] = await Promise.all([up, down])
  for (const page of [sender.page, receiver.page]) await page.evaluate(() => window.keep.close())
  return ms
}

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y)
  const mid = sorted.length >> 1
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2
}
const figure = (values) => `${median(values).toFixed(0)} (${Math.min(...values).toFixed(0)}–${Math.max(...values).toFixed(0)})`

async function main() {
  const args = parseArgs(process.argv.slice(2))
  if (!args.inside) return reRunInNamespace(here, PLAIN_HOST, process.argv.slice(2))
  const loadBefore = (await readFile('/proc/loadavg', 'utf8')).trim()
  const server = await startPageServer()
  const { port } = server.address()
  const work = mkdtempSync(path.join(os.tmpdir(), 'vantri-ceilings-srv-'))
  const vantri = await startServer({ bin: args.vantri, host: '0.0.0.0', cwd: work })
  const secure = `http://127.0.0.1:${port}`
  const plain = `http://${PLAIN_HOST}:${port}`
  const count = Math.round((args.mb * 1e6) / PART)
  const bytes = count * PART
  const rows = [] // [what, MB/s of each run]
  const measure = async (what, run) => {
    const speeds = []
    for (let i = 0; i < args.runs; i++) speeds.push(bytes / 1e6 / ((await run()) / 1000))
    rows.push([what, speeds])
    console.error(`${what}: ${speeds.map((s) => s.toFixed(0)).join(', ')} MB/s`)
  }
  const one = await openBrowser(secure)
  const other = await openBrowser(secure)
  let version = ''
  try {
    version = one.page.context().browser()?.version() || ''
    for (const inFlight of [1, 2, 4, 6]) {
      await measure(`upload to a bare server, 1 MiB Blob bodies made in a worker, ${inFlight} in flight`, () =>
        inWorker(one.page, { op: 'put', url: `${secure}/sink/{i}`, count, inFlight }),
      )
    }
    for (const inFlight of [1, 2, 4, 6]) {
      await measure(`download from a bare server, 1 MiB bodies read with arrayBuffer() in a worker, ${inFlight} in flight`, () =>
        inWorker(one.page, { op: 'get', url: `${secure}/source/{i}`, count, inFlight }),
      )
    }
    for (const inFlight of [2, 4]) {
      await measure(`through vantri's lane routes between two browsers, 1 MiB parts as they are, ${inFlight} each way`, () =>
        throughVantri(one, other, `http://127.0.0.1:${vantri.port}`, { count, inFlight }),
      )
    }
    let kind = ''
    await measure('the receiving page\'s store on a secure page, 255 KiB blocks', async () => {
      const r = await intoStore(one.page, bytes)
      kind = r.kind
      return r.ms
    })
    rows[rows.length - 1][0] += ` (${kind})`
    for (const [pieceBytes, inFlight] of [[2 * 1024 * 1024, 1], [2 * 1024 * 1024, 4], [8 * 1024 * 1024, 1], [8 * 1024 * 1024, 4]]) {
      await measure(`files of the origin private file system, ${pieceBytes / 1024 / 1024} MiB pieces written ${inFlight} at a time`, () =>
        opfsPieces(one.page, bytes, { pieceBytes, inFlight }),
      )
    }
  } finally {
    await one.close()
    await other.close()
  }
  const onPlain = await openBrowser(plain)
  try {
    let kind = ''
    await measure('the receiving page\'s store on a plain http page, 255 KiB blocks', async () => {
      const r = await intoStore(onPlain.page, bytes)
      kind = r.kind
      return r.ms
    })
    rows[rows.length - 1][0] += ` (${kind})`
  } finally {
    await onPlain.close()
    await vantri.stop()
    server.close()
    rmSync(work, { recursive: true, force: true })
  }

  console.log(`Chromium ${version}, ${args.mb} MB each (${count} parts of 1 MiB), median of ${args.runs} runs (min–max), ${os.cpus().length} cores`)
  console.log(`load average before: ${loadBefore}, after: ${(await readFile('/proc/loadavg', 'utf8')).trim()}\n`)
  console.log('| what | MB/s |')
  console.log('|---|---:|')
  for (const [what, speeds] of rows) console.log(`| ${what} | ${figure(speeds)} |`)
}

main().catch((error) => {
  console.error(error)
  process.exit(1)
})
