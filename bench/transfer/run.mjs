// Transfer bench: two headless Chromium browsers, one page each, on the
// vantri server; measures between those two pages, in one run, the raw data
// channel (bufferedAmount flow control) and the transfer engine, and each
// browser's peak memory growth (the RSS of its whole process tree, sampled
// from /proc). Run by run.sh inside a loopback-only network namespace.
//
//   node run.mjs --vantri BIN --harness DIR --work DIR [--quick] [--tune]
//                [--sizes 50,200,1000] [--pairs disk,memory] [--raw 64,256,peerjs]
//                [--readme FILE]
// --pairs: the page pairs to run (the engine writing to disk; keeping Blob
// parts as on http); --raw: the raw channels to measure beside the engine in
// the disk pair (the memory pair always measures 64 KiB).
import { spawn } from 'node:child_process'
import { createHash, randomFillSync } from 'node:crypto'
import { createReadStream, createWriteStream, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { createRequire } from 'node:module'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const frontend = path.resolve(here, '../../frontend')
const { chromium } = createRequire(path.join(frontend, 'package.json'))('playwright-core')

const MB = 1000 * 1000
const MiB = 1024 * 1024
const KiB = 1024

function parseArgs(argv) {
  const args = { quick: false, tune: false, sizes: null, readme: null }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--quick') args.quick = true
    else if (a === '--tune') args.tune = true
    else if (a.startsWith('--')) args[a.slice(2)] = argv[++i]
  }
  for (const need of ['vantri', 'harness', 'work']) if (!args[need]) throw new Error(`--${need} is required`)
  args.sizes = args.sizes ? args.sizes.split(',').map(Number) : args.quick ? [20] : [50, 200, 1000]
  args.pairs = args.pairs ? args.pairs.split(',') : ['disk', 'memory']
  args.raw = args.raw ? args.raw.split(',') : ['64', '256', 'peerjs']
  return args
}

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

function startVantri(bin, port, cwd) {
  const child = spawn(bin, [], {
    cwd,
    env: { ...process.env, PEER_HOST: '127.0.0.1', PEER_PORT: String(port) },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  let log = ''
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`vantri did not start:\n${log}`)), 15_000)
    child.stderr.on('data', (chunk) => {
      log += chunk
      if (/Server started listening/.test(log)) {
        clearTimeout(timer)
        resolve(child)
      }
    })
    child.once('exit', (code) => reject(new Error(`vantri exited with ${code}:\n${log}`)))
  })
}

// Serves the built bench page.
function serveHarness(dir, port) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm' }
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x')
    const file = path.join(dir, path.normalize(url.pathname === '/' ? '/index.html' : url.pathname))
    if (!file.startsWith(dir)) {
      res.writeHead(403).end()
      return
    }
    try {
      const body = readFileSync(file)
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' })
      res.end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)))
}

// A file of `bytes` random bytes; resolves with its SHA-256.
async function makeFile(target, bytes) {
  const hash = createHash('sha256')
  const out = createWriteStream(target)
  const chunk = Buffer.alloc(4 * MiB)
  for (let done = 0; done < bytes; ) {
    const n = Math.min(chunk.length, bytes - done)
    randomFillSync(chunk, 0, n)
    const piece = Buffer.from(chunk.subarray(0, n))
    hash.update(piece)
    if (!out.write(piece)) await new Promise((resolve) => out.once('drain', resolve))
    done += n
  }
  await new Promise((resolve, reject) => out.end((err) => (err ? reject(err) : resolve())))
  return hash.digest('hex')
}

function fileSha256(file) {
  return new Promise((resolve, reject) => {
    const hash = createHash('sha256')
    createReadStream(file)
      .on('data', (d) => hash.update(d))
      .on('end', () => resolve(hash.digest('hex')))
      .on('error', reject)
  })
}

// --- memory of a browser: the RSS of its process tree

function processTable() {
  const children = new Map()
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (!children.has(ppid)) children.set(ppid, [])
      children.get(ppid).push(Number(name))
    } catch {
      // gone meanwhile
    }
  }
  return children
}

function processTree(root) {
  const children = processTable()
  const tree = []
  const stack = [root]
  while (stack.length) {
    const pid = stack.pop()
    tree.push(pid)
    stack.push(...(children.get(pid) || []))
  }
  return tree
}

function treeRssBytes(root) {
  let total = 0
  for (const pid of processTree(root)) {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
      if (m) total += Number(m[1]) * KiB
    } catch {
      // gone meanwhile
    }
  }
  return total
}

// CPU time (user + system, ms) of a browser's processes so far. Processes
// that end during a measurement take their time with them, which the pages
// here do not do while they transfer.
const TICK_MS = 10 // USER_HZ is 100 on Linux
function treeCpuMs(root) {
  let total = 0
  for (const pid of processTree(root)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      total += (Number(fields[11]) + Number(fields[12])) * TICK_MS
    } catch {
      // gone meanwhile
    }
  }
  return total
}

// Samples both browsers every 100 ms while `work` runs; peak growth over the
// value just before it.
async function measured(pids, work) {
  const base = pids.map(treeRssBytes)
  const cpuBefore = pids.map(treeCpuMs)
  const peak = [...base]
  const timer = setInterval(() => {
    pids.forEach((pid, i) => {
      peak[i] = Math.max(peak[i], treeRssBytes(pid))
    })
  }, 100)
  try {
    const result = await work()
    pids.forEach((pid, i) => {
      peak[i] = Math.max(peak[i], treeRssBytes(pid))
    })
    const cpu = pids.map((pid, i) => treeCpuMs(pid) - cpuBefore[i])
    return { ...result, growth: peak.map((p, i) => p - base[i]), cpu }
  } finally {
    clearInterval(timer)
  }
}

const FLAGS = [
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

// Launches a browser and finds its process among this process's children.
// A persistent profile, not a fresh context: Chromium keeps the origin
// private file system of an off-the-record context in memory, which would
// make the receiver's writing to disk look like keeping the file in memory.
async function launchBrowser(profile) {
  const before = new Set(processTable().get(process.pid) || [])
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
    permissions: ['camera', 'microphone'],
    acceptDownloads: true,
  })
  // Crash handlers that the browser starts are orphaned to this process (the
  // namespace's first one) too; the browser is the one driven over a pipe.
  const isBrowser = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--remote-debugging-pipe')
    } catch {
      return false
    }
  }
  const mine = (processTable().get(process.pid) || []).filter((pid) => !before.has(pid) && isBrowser(pid))
  if (mine.length !== 1) throw new Error(`cannot tell the browser's process: ${mine}`)
  return { context, pid: mine[0] }
}

async function openPage(context, url) {
  const page = await context.newPage()
  page.on('pageerror', (err) => console.error('page error:', String(err)))
  page.on('console', (msg) => msg.type() === 'error' && console.error('page console:', msg.text()))
  await page.goto(url)
  const info = await page.evaluate(() => window.bench.ready())
  return { page, info }
}

const mbps = (bytes, ms) => bytes / MB / (ms / 1000)
const perMB = (cpuMs, bytes) => cpuMs.map((ms) => ms / (bytes / MB))
const mib = (bytes) => (bytes / MiB).toFixed(0)

async function main() {
  const args = parseArgs(process.argv.slice(2))
  mkdirSync(args.work, { recursive: true })
  const load = os.loadavg().map((l) => l.toFixed(2)).join(' ')
  const vantriPort = await freePort()
  const vantri = await startVantri(path.resolve(args.vantri), vantriPort, args.work)
  const harnessPort = await freePort()
  const harness = await serveHarness(path.resolve(args.harness), harnessPort)
  const profiles = path.join(args.work, 'profiles')
  rmSync(profiles, { recursive: true, force: true })
  const sender = await launchBrowser(path.join(profiles, 'sender'))
  const receiver = await launchBrowser(path.join(profiles, 'receiver'))
  const pids = [sender.pid, receiver.pid]
  const rows = []
  // Each row as it is measured, so that a long run shows where it is.
  rows.push = (...items) => {
    for (const r of items) console.error(`[${new Date().toISOString().slice(11, 19)}] ${r.what}, ${r.size} MB: ${r.mbps.toFixed(1)} MB/s`)
    return Array.prototype.push.apply(rows, items)
  }
  const paths = new Set()
  let run = 0
  const downloads = path.join(args.work, 'downloads')
  mkdirSync(downloads, { recursive: true })

  async function pagePair(sinkMode, options) {
    run++
    const q = (id) => `http://127.0.0.1:${harnessPort}/?id=${id}&host=127.0.0.1&port=${vantriPort}`
    const a = await openPage(sender.context, q(`bench-a-${run}`))
    const b = await openPage(receiver.context, q(`bench-b-${run}`))
    const engineOptions = { ...options, ...(sinkMode === 'memory' ? { sink: 'memory', digest: 'wasm' } : {}) }
    await a.page.evaluate((o) => window.bench.configure(o), engineOptions)
    await b.page.evaluate((o) => window.bench.configure(o), engineOptions)
    return { a, b, idB: b.info.id }
  }

  async function raw(pair, bytes, messageSize, mode = 'negotiated') {
    const high = 4 * MiB
    const low = 1 * MiB
    const r = await measured(pids, () =>
      pair.a.page.evaluate((o) => window.bench.sendRaw(o.to, o), { to: pair.idB, bytes, messageSize, low, high, mode }),
    )
    paths.add(r.path)
    return { ms: r.ms, growth: r.growth, cpu: r.cpu }
  }

  async function engine(pair, file, sha) {
    await pair.a.page.locator('#file').setInputFiles(file)
    const download = pair.b.page.waitForEvent('download', { timeout: 30 * 60_000 })
    const r = await measured(pids, () => pair.a.page.evaluate((to) => window.bench.engineSend(to), pair.idB))
    if (r.states.some(([state]) => state !== 'complete')) throw new Error(`engine transfer ended: ${JSON.stringify(r.states)}`)
    const d = await download
    const target = path.join(downloads, `got-${run}-${path.basename(file)}`)
    await d.saveAs(target)
    const got = await fileSha256(target)
    rmSync(target, { force: true })
    await d.delete()
    if (got !== sha) throw new Error(`downloaded file differs from the sent one (${got} != ${sha})`)
    return { ms: r.ms, growth: r.growth, cpu: r.cpu, blockSize: r.blockSize }
  }

  async function closePair(pair) {
    await pair.a.page.close()
    await pair.b.page.close()
  }

  const files = {}
  for (const size of args.sizes) {
    const file = path.join(args.work, `file-${size}MB.bin`)
    files[size] = { file, bytes: size * MB, sha: await makeFile(file, size * MB) }
  }

  try {
    if (args.tune) {
      // Block size and watermarks, at one size, in one run.
      const size = args.sizes[0]
      const { file, bytes, sha } = files[size]
      const variants = []
      for (const block of [64, 128, 192, 256]) variants.push({ blockSize: block * KiB - 48, low: 1 * MiB, high: 4 * MiB })
      for (const [low, high] of [
        [256 * KiB, 1 * MiB],
        [2 * MiB, 8 * MiB],
        [4 * MiB, 12 * MiB],
      ]) {
        variants.push({ blockSize: 256 * KiB - 48, low, high })
      }
      // Each variant between a fresh pair of pages, with the raw channel
      // measured between the same two pages just before.
      for (const v of variants) {
        const p = await pagePair('disk', v)
        const tag = { size, pair: run }
        const r64 = await raw(p, bytes, 64 * KiB)
        rows.push({ ...tag, what: 'raw channel, 64 KiB messages', mbps: mbps(bytes, r64.ms), growth: r64.growth, cpu: perMB(r64.cpu, bytes) })
        const e = await engine(p, file, sha)
        rows.push({
          ...tag,
          what: `engine, block ${(v.blockSize + 48) / KiB} KiB, watermarks ${mib(v.low)}/${mib(v.high)} MiB`,
          mbps: mbps(bytes, e.ms),
          growth: e.growth,
          cpu: perMB(e.cpu, bytes),
        })
        await closePair(p)
      }
    } else {
      for (const sinkMode of args.pairs) {
        const pair = await pagePair(sinkMode, {})
        for (const size of args.sizes) {
          const { file, bytes, sha } = files[size]
          const tag = { size, pair: run }
          const r64 = await raw(pair, bytes, 64 * KiB)
          rows.push({ ...tag, what: 'raw channel, 64 KiB messages', mbps: mbps(bytes, r64.ms), growth: r64.growth, cpu: perMB(r64.cpu, bytes) })
          if (sinkMode === 'disk' && args.raw.includes('256')) {
            const r256 = await raw(pair, bytes, 256 * KiB)
            rows.push({ ...tag, what: 'raw channel, 256 KiB messages', mbps: mbps(bytes, r256.ms), growth: r256.growth, cpu: perMB(r256.cpu, bytes) })
          }
          // PeerJS's own channel with its "raw" serialization, against the
          // negotiated one; once is enough to tell.
          if (sinkMode === 'disk' && args.raw.includes('peerjs') && size === args.sizes[0]) {
            const rp = await raw(pair, bytes, 64 * KiB, 'peerjs-raw')
            rows.push({ ...tag, what: 'PeerJS "raw" connection, 64 KiB', mbps: mbps(bytes, rp.ms), growth: rp.growth, cpu: perMB(rp.cpu, bytes) })
          }
          const e = await engine(pair, file, sha)
          const where = sinkMode === 'disk' ? 'to disk (OPFS)' : 'Blob parts, hash-wasm (as on http)'
          rows.push({ ...tag, what: `engine, ${where}`, mbps: mbps(bytes, e.ms), growth: e.growth, cpu: perMB(e.cpu, bytes) })
        }
        await closePair(pair)
      }
    }
  } finally {
    await sender.context.close()
    await receiver.context.close()
    rmSync(profiles, { recursive: true, force: true })
    harness.close()
    vantri.kill('SIGINT')
  }

  // Ratios to the raw channel between the same two pages at the same size.
  const raw64 = (row) => rows.find((r) => r.pair === row.pair && r.size === row.size && r.what === 'raw channel, 64 KiB messages')
  const lines = [
    `Run of ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC, load average before it: ${load}, ${os.cpus().length} cores; data channels over ${[...paths].join(', ')}.`,
    '',
    '| pages | transfer | size | MB/s | × raw 64 KiB | sender growth MiB | receiver growth MiB | sender CPU ms/MB | receiver CPU ms/MB |',
    '|---:|---|---:|---:|---:|---:|---:|---:|---:|',
    ...rows.map((r) => {
      const base = raw64(r)
      const ratio = base ? (r.mbps / base.mbps).toFixed(2) : ''
      return `| ${r.pair} | ${r.what} | ${r.size} MB | ${r.mbps.toFixed(1)} | ${ratio} | ${mib(r.growth[0])} | ${mib(r.growth[1])} | ${r.cpu[0].toFixed(0)} | ${r.cpu[1].toFixed(0)} |`
    }),
  ]
  const table = lines.join('\n')
  console.log(table)
  writeFileSync(path.join(args.work, 'results.json'), JSON.stringify({ load, rows }, null, 2))
  if (args.readme) {
    const readme = readFileSync(args.readme, 'utf8')
    const begin = '<!-- transfer-results:begin -->'
    const end = '<!-- transfer-results:end -->'
    const at = readme.indexOf(begin)
    const until = readme.indexOf(end)
    if (at < 0 || until < 0) throw new Error(`${args.readme} lacks the transfer results markers`)
    writeFileSync(args.readme, readme.slice(0, at + begin.length) + '\n' + table + '\n' + readme.slice(until))
  }
}

main().catch((err) => {
  console.error(err)
  process.exit(1)
})
