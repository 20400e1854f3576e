// Transfer bench: two headless Chromium browsers open the real Vantri page
// and send files through it as a user does (the picker, the send-file
// button, the question answered in the page). Between the same two pages, in
// one run, it measures the raw data channel (a peer connection of the
// bench's own between the two pages, bufferedAmount flow control), the
// transfer engine (to disk on a secure origin, to IndexedDB on a plain http
// one), directly and through the server (a lane; the page's setting
// switched as a user does) and the peer-file flow (against a page that withholds the engine),
// and each browser's peak memory growth (the RSS of its whole process tree,
// sampled from /proc). Run by run.sh inside its own network namespace.
//
//   node run.mjs --vantri BIN --work DIR --http-host ADDR [--quick]
//                [--sizes 50,200,1000] [--pairs disk,http,fallback,private]
//                [--fallback-sizes 50] [--private-sizes 1000]
//                [--rows raw,direct,lane,nginx] [--repeats 3] [--profile] [--threads]
//                [--readme FILE] [--stores]
// --pairs: the page pairs to run: "disk" (127.0.0.1, a secure origin: the
// engine writes to disk; the raw channel at 64 and 256 KiB), "http" (the
// page on ADDR, a plain http origin: IndexedDB and hash-wasm), "fallback"
// (the receiving page withholds the engine: the peer-file flow, which keeps
// the whole file in the page, so only at --fallback-sizes), "private" (the
// receiving page on 127.0.0.1 in an off-the-record context of a browser of
// its own, as a private window: the page's files through the server, at
// --private-sizes).
// --repeats: each row is measured that many times in turn and shows the
// medians (speed, each memory growth and CPU figure on its own).
// --rows: what is measured for each pair and size (all by default): "raw"
// (the raw channel), "direct" and "lane" (the page's two paths), "nginx"
// (the receiving browser's download of the same file from nginx, secure
// pair only); a ratio needs the row it divides by.
// --stores: the receiving pages keep each file in their stores until it is
// complete, as pages without the service worker do, instead of streaming
// files above 16 MiB into their downloads.
// --profile: for each transfer through the page, the browsers' CPU by
// process and by thread and the pages' busiest JavaScript functions (on
// stderr); --threads: the same without the JavaScript profiler (which
// slows the pages down).
import { createHash, randomFillSync } from 'node:crypto'
import { createReadStream, createWriteStream, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { spawn } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import { LAUNCH, PAGE_CONTEXT, chromium, connectPages, freePort, openPage, startServer, waitForOwnId } from '../../tests/e2e/harness.mjs'

const MB = 1000 * 1000
const MiB = 1024 * 1024
const KiB = 1024

function parseArgs(argv) {
  const args = { quick: false, profile: false, stores: false, readme: null }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--quick') args.quick = true
    else if (a === '--stores') args.stores = true
    else if (a === '--profile') args.profile = true
    else if (a === '--threads') args.threads = true
    else if (a.startsWith('--')) args[a.slice(2)] = argv[++i]
  }
  for (const need of ['vantri', 'work', 'http-host']) if (!args[need]) throw new Error(`--${need} is required`)
  const list = (text, fallback) => (text ? text.split(',') : fallback)
  args.sizes = list(args.sizes, args.quick ? ['20'] : ['50', '200', '1000']).map(Number)
  args.fallbackSizes = list(args['fallback-sizes'], args.quick ? ['20'] : ['50']).map(Number)
  args.privateSizes = list(args['private-sizes'], args.quick ? ['20'] : ['1000']).map(Number)
  args.pairs = list(args.pairs, ['disk', 'http', 'fallback', 'private'])
  args.rows = list(args.rows, ['raw', 'direct', 'lane', 'nginx'])
  args.repeats = Math.max(1, Number(args.repeats || (args.quick ? 1 : 3)))
  return args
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

// How a download that differs from the file differs: of the file's 8 KiB
// pieces (peer-file's chunks), how many stand elsewhere or are missing.
function misplacedChunks(sent, got) {
  const a = readFileSync(sent)
  const b = readFileSync(got)
  const CHUNK = 8 * KiB
  const at = new Map()
  for (let i = 0; i * CHUNK < a.length; i++) at.set(a.subarray(i * CHUNK, (i + 1) * CHUNK).toString('base64'), i)
  let misplaced = 0
  const chunks = Math.ceil(a.length / CHUNK)
  for (let i = 0; i < chunks; i++) if (at.get(b.subarray(i * CHUNK, (i + 1) * CHUNK).toString('base64')) !== i) misplaced++
  return `differs: ${b.length} of ${a.length} bytes, ${misplaced} of ${chunks} 8 KiB chunks out of place`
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

// CPU time (ms) of a browser's processes by kind ("renderer", "gpu-process",
// "utility:network.mojom.NetworkService", "browser"), for --profile.
function treeCpuByKind(root) {
  const byKind = {}
  for (const pid of processTree(root)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8')
      const type = /--type=([a-z-]+)/.exec(cmdline)
      const sub = /--utility-sub-type=([\w.]+)/.exec(cmdline)
      const kind = (type ? type[1] : 'main') + (sub ? `:${sub[1]}` : '')
      byKind[kind] = (byKind[kind] || 0) + (Number(fields[11]) + Number(fields[12])) * TICK_MS
    } catch {
      // gone meanwhile
    }
  }
  return byKind
}

// CPU time (ms) of a browser's threads by process kind and thread name
// ("renderer chromium" is a page's own thread, "main Chrome_IOThread" the
// browser process's IO thread), for --profile and --threads: a thread busy
// for most of a transfer's time is a step that the whole chain waits on.
function treeCpuByThread(root) {
  const byThread = {}
  for (const pid of processTree(root)) {
    let kind
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8')
      const type = /--type=([a-z-]+)/.exec(cmdline)
      const sub = /--utility-sub-type=[\w]+\.mojom\.(\w+)/.exec(cmdline)
      kind = (type ? type[1] : 'main') + (sub ? `:${sub[1]}` : '')
    } catch {
      continue
    }
    let tasks = []
    try {
      tasks = readdirSync(`/proc/${pid}/task`)
    } catch {
      continue
    }
    for (const tid of tasks) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8')
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/\d+$/, '#')
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
        const key = `${kind} ${name}`
        byThread[key] = (byThread[key] || 0) + (Number(fields[11]) + Number(fields[12])) * TICK_MS
      } catch {
        // gone meanwhile
      }
    }
  }
  return byThread
}

// The pages' own JavaScript while `work` runs, sampled by the browser's
// profiler: the functions that took the most time, as text.
async function profiled(pages, work) {
  const sessions = []
  for (const page of pages) {
    const cdp = await page.context().newCDPSession(page)
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: 500 })
    await cdp.send('Profiler.start')
    sessions.push(cdp)
  }
  const result = await work()
  const report = []
  for (const [i, cdp] of sessions.entries()) {
    const { profile } = await cdp.send('Profiler.stop')
    await cdp.detach()
    const nodes = new Map(profile.nodes.map((n) => [n.id, n]))
    const self = new Map()
    profile.samples.forEach((id, k) => {
      const { functionName, url, lineNumber } = nodes.get(id).callFrame
      const key = `${functionName || '(anonymous)'} ${url.split('/').pop()}:${lineNumber}`
      self.set(key, (self.get(key) || 0) + profile.timeDeltas[k] / 1000)
    })
    const top = [...self.entries()].sort((x, y) => y[1] - x[1]).slice(0, 15)
    report.push(`  page ${i + 1}'s JavaScript, self time:\n${top.map(([k, ms]) => `    ${ms.toFixed(0).padStart(6)} ms  ${k}`).join('\n')}`)
  }
  return { ...result, profile: report.join('\n') }
}

// RSS (bytes) of a browser's processes by kind, as treeCpuByKind names them.
function treeRssByKind(root) {
  const byKind = {}
  for (const pid of processTree(root)) {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8')
      const type = /--type=([a-z-]+)/.exec(cmdline)
      const kind = type ? type[1] : 'main'
      if (m) byKind[kind] = (byKind[kind] || 0) + Number(m[1]) * KiB
    } catch {
      // gone meanwhile
    }
  }
  return byKind
}

// Samples both browsers every 100 ms while `work` runs; peak growth over the
// value just before it, in all and (`byKind`) by kind of process.
async function measured(pids, work, { byKind = false } = {}) {
  const base = pids.map(treeRssBytes)
  const cpuBefore = pids.map(treeCpuMs)
  const peak = [...base]
  const kindBase = byKind ? pids.map(treeRssByKind) : []
  const kindPeak = kindBase.map((kinds) => ({ ...kinds }))
  const sample = () => {
    pids.forEach((pid, i) => {
      peak[i] = Math.max(peak[i], treeRssBytes(pid))
      if (!byKind) return
      for (const [kind, bytes] of Object.entries(treeRssByKind(pid))) kindPeak[i][kind] = Math.max(kindPeak[i][kind] || 0, bytes)
    })
  }
  const timer = setInterval(sample, 100)
  try {
    const result = await work()
    sample()
    const cpu = pids.map((pid, i) => treeCpuMs(pid) - cpuBefore[i])
    const kindGrowth = kindPeak.map((kinds, i) => Object.fromEntries(Object.entries(kinds).map(([kind, bytes]) => [kind, bytes - (kindBase[i][kind] || 0)])))
    return { ...result, growth: peak.map((p, i) => p - base[i]), cpu, kindGrowth }
  } finally {
    clearInterval(timer)
  }
}

// Launches a browser and finds its process among this process's children.
// A persistent profile, not a fresh context: Chromium keeps the origin
// private file system of an off-the-record context in memory, which would
// make the receiver's writing to disk look like keeping the file in memory.
// Without a profile (null), the browser's one context is off the record, as
// a private window is.
async function launchBrowser(profile) {
  const before = new Set(processTable().get(process.pid) || [])
  const options = { ...PAGE_CONTEXT, locale: 'en-US' }
  const context = profile
    ? await chromium.launchPersistentContext(profile, { ...LAUNCH, ...options })
    : await (await chromium.launch(LAUNCH)).newContext(options)
  // The raw channel's set-up waits for all candidates of a side.
  await context.addInitScript(() => {
    window.benchGathered = (pc) =>
      new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') resolve()
        else pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve())
      })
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
  const browser = context.browser()
  return { context, pid: mine[0], close: async () => (profile ? context.close() : browser.close()) }
}

// Opens the Vantri page at `origin` in `context`; `withholdEngine` makes it
// behave as a page that does not know the engine, `storesOnly` as one
// without the service worker's streamed downloads.
async function openSide(context, origin, { withholdEngine = false, storesOnly = false } = {}) {
  // A new device ID for every page: the server may still hold a closed
  // page's registration for a moment.
  await context.clearCookies()
  const testing = withholdEngine || storesOnly ? { withholdEngine, storesOnly } : null
  const page = await openPage(context, origin, { testing })
  const id = await waitForOwnId(page, { timeout: 30_000 })
  const secure = await page.evaluate(() => isSecureContext)
  return { page, id, secure }
}

// The raw data channel between the two pages: an RTCPeerConnection of the
// bench's own in each page, set up by handing the offer and the answer
// across (each side first gathers all its candidates, so nothing trickles),
// and one channel that carries `bytes` in messages of `messageSize`, keeping
// bufferedAmount between `low` and `high` with the bufferedamountlow event.
// The receiver says "done" on the same channel once every byte came. Returns
// the time from the first message to "done" and the transport in use.
async function sendRaw(pair, { bytes, messageSize, low, high }) {
  const offer = await pair.a.page.evaluate(async () => {
    const pc = new RTCPeerConnection()
    window.benchRaw = { pc, channel: pc.createDataChannel('bench-raw', { ordered: true }) }
    await pc.setLocalDescription(await pc.createOffer())
    await window.benchGathered(pc)
    return pc.localDescription.toJSON()
  })
  const answer = await pair.b.page.evaluate(
    async ([description, want]) => {
      const pc = new RTCPeerConnection()
      window.benchRaw = { pc }
      pc.ondatachannel = ({ channel }) => {
        channel.binaryType = 'arraybuffer'
        let got = 0
        channel.onmessage = (e) => {
          got += e.data.byteLength
          if (got === want) channel.send('done')
        }
      }
      await pc.setRemoteDescription(description)
      await pc.setLocalDescription(await pc.createAnswer())
      await window.benchGathered(pc)
      return pc.localDescription.toJSON()
    },
    [offer, bytes],
  )
  const result = await pair.a.page.evaluate(
    async ({ description, bytes, messageSize, low, high }) => {
      const { pc, channel } = window.benchRaw
      await pc.setRemoteDescription(description)
      if (channel.readyState !== 'open') await new Promise((resolve) => (channel.onopen = resolve))
      const done = new Promise((resolve) => (channel.onmessage = resolve))
      const message = new Uint8Array(messageSize)
      for (let i = 0; i < messageSize; i++) message[i] = i * 7
      const started = performance.now()
      let sent = 0
      await new Promise((resolve) => {
        channel.bufferedAmountLowThreshold = low
        const pump = () => {
          while (sent < bytes && channel.bufferedAmount < high) {
            const n = Math.min(messageSize, bytes - sent)
            channel.send(n === messageSize ? message : message.subarray(0, n))
            sent += n
          }
          if (sent >= bytes) {
            channel.removeEventListener('bufferedamountlow', pump)
            resolve()
          }
        }
        channel.addEventListener('bufferedamountlow', pump)
        pump()
      })
      await done
      const ms = performance.now() - started
      let path = 'unknown'
      const stats = await pc.getStats()
      for (const s of stats.values()) {
        if (s.type !== 'candidate-pair' || !s.nominated || s.state !== 'succeeded') continue
        const local = stats.get(s.localCandidateId)
        if (local) path = `${local.protocol} ${local.address}`
      }
      return { ms, path }
    },
    { description: answer, bytes, messageSize, low, high },
  )
  for (const side of [pair.a, pair.b]) await side.page.evaluate(() => window.benchRaw.pc.close())
  return result
}

// Sends `file` with the picker and the send-file button; the receiver
// answers the question in its page. The time runs from the click on
// "receive" to the receiver's entry saying it is complete (verified and
// handed over), both read on the receiver's clock.
async function sendThroughPage(sender, receiver, file, name) {
  await sender.page.locator('#file').setInputFiles(file)
  const download = receiver.page.waitForEvent('download', { timeout: 60 * 60_000 })
  // A transfer that fails has no download: its wait ends with the page.
  download.catch(() => {})
  await sender.page.locator('.send-file-button').click()
  await receiver.page.locator('.file-question-accept').waitFor({ timeout: 60_000 })
  const ms = await receiver.page.evaluate(
    (n) =>
      new Promise((resolve, reject) => {
        const started = performance.now()
        const entryOf = () =>
          [...document.querySelectorAll('.transfer-entry')].find((e) => e.querySelector('.transfer-line')?.textContent.startsWith(`${n} (`))
        const observer = new MutationObserver(() => {
          const entry = entryOf()
          if (!entry) return
          if (entry.classList.contains('transfer-complete')) {
            observer.disconnect()
            resolve(performance.now() - started)
          } else if (/transfer-(failed|cancelled|rejected)/.test(entry.className)) {
            observer.disconnect()
            reject(new Error(`the transfer ended: ${entry.textContent}`))
          }
        })
        observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] })
        document.querySelector('.file-question-accept').click()
      }),
    name,
  )
  return { ms, download: await download }
}

// Turns the page's "through the server" setting on or off with its switch.
async function setFastLane(page, on) {
  await page.locator('.settings-button').click()
  const toggle = page.locator('.fast-lane-switch input')
  await toggle.waitFor({ state: 'attached' })
  if ((await toggle.getAttribute('aria-checked')) !== String(on)) await page.locator('.fast-lane-switch label').click()
  await page.keyboard.press('Escape')
}

// nginx serving `root` on 127.0.0.1, configured as the relay bench's
// static-file comparison (one worker, sendfile): the reference for how fast
// the same browser downloads the same file over plain HTTP.
async function startNginx(root, work) {
  const prefix = path.join(work, 'nginx')
  rmSync(prefix, { recursive: true, force: true })
  mkdirSync(prefix, { recursive: true })
  const port = await freePort()
  const template = readFileSync(fileURLToPath(new URL('../nginx.conf.in', import.meta.url)), 'utf8')
  const conf = path.join(prefix, 'nginx.conf')
  writeFileSync(conf, template.replaceAll('@PREFIX@', prefix).replaceAll('@PORT@', String(port)).replaceAll('@ROOT@', root))
  const child = spawn('nginx', ['-c', conf, '-p', prefix], { stdio: ['ignore', 'ignore', 'pipe'] })
  let log = ''
  child.stderr.on('data', (d) => (log += d))
  const exited = new Promise((resolve) => child.once('exit', resolve))
  for (let i = 0; ; i++) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/`)
      await res.arrayBuffer()
      break
    } catch {
      if (child.exitCode !== null || i > 100) throw new Error(`nginx did not start:\n${log}`)
      await new Promise((resolve) => setTimeout(resolve, 100))
    }
  }
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: async () => {
      child.kill('SIGTERM')
      await exited
    },
  }
}

// The receiving browser downloads `name` from nginx with fetch, read as a
// Blob, in a page of nginx's own origin.
async function fetchFromNginx(context, nginx, name, bytes) {
  const page = await context.newPage()
  try {
    await page.goto(`${nginx.origin}/`)
    const r = await page.evaluate(async (url) => {
      const started = performance.now()
      const blob = await (await fetch(url, { cache: 'no-store' })).blob()
      return { ms: performance.now() - started, size: blob.size }
    }, `/${name}`)
    if (r.size !== bytes) throw new Error(`nginx gave ${r.size} bytes of ${name}, not ${bytes}`)
    return { ms: r.ms }
  } finally {
    await page.close()
  }
}

const mbps = (bytes, ms) => bytes / MB / (ms / 1000)
const speedText = (v) => (v === null ? '—' : v.toFixed(1))
const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y)
  const mid = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2
}
const perMB = (cpuMs, bytes) => cpuMs.map((ms) => ms / (bytes / MB))
const mib = (bytes) => (bytes / MiB).toFixed(0)

async function main() {
  const args = parseArgs(process.argv.slice(2))
  mkdirSync(args.work, { recursive: true })
  const load = os.loadavg().map((l) => l.toFixed(2)).join(' ')
  // On every address of the namespace: loopback and the http-origin one.
  const vantri = await startServer({ bin: path.resolve(args.vantri), host: '0.0.0.0', cwd: args.work })
  const { port } = vantri
  const origins = { secure: `http://127.0.0.1:${port}`, http: `http://${args['http-host']}:${port}` }
  const profiles = path.join(args.work, 'profiles')
  rmSync(profiles, { recursive: true, force: true })
  const sender = await launchBrowser(path.join(profiles, 'sender'))
  const receiver = await launchBrowser(path.join(profiles, 'receiver'))
  // Memory and CPU of the sending browser, the receiving one and the server.
  let pids = [sender.pid, receiver.pid, vantri.pid]
  const nginx = args.rows.includes('nginx') ? await startNginx(args.work, args.work) : null
  const rows = []
  // Each row as it is measured, so that a long run shows where it is.
  const record = (row) => {
    const cpu = row.cpu.map((ms) => ms.toFixed(0)).join('/')
    const growth = row.growth.map(mib).join('/')
    const runs = row.runs.length > 1 ? ` (runs ${row.runs.map(speedText).join(', ')} MB/s)` : ''
    console.error(`[${new Date().toISOString().slice(11, 19)}] ${row.what}, ${row.size} MB: ${speedText(row.mbps)} MB/s${runs}, CPU ${cpu} ms/MB, growth ${growth} MiB, ${row.arrived}`)
    rows.push(row)
  }
  const paths = new Set()
  let run = 0
  const downloads = path.join(args.work, 'downloads')
  mkdirSync(downloads, { recursive: true })

  async function pagePair(origin, { withholdEngine = false, receiving = receiver } = {}) {
    run++
    const a = await openSide(sender.context, origin)
    const b = await openSide(receiving.context, origin, { withholdEngine, storesOnly: args.stores })
    await connectPages(a.page, a.id, b.page, b.id, 30_000)
    return { a, b, origin }
  }

  async function raw(pair, bytes, messageSize) {
    const r = await measured(pids, () =>
      sendRaw(pair, { bytes, messageSize, low: 1 * MiB, high: 4 * MiB }),
    )
    paths.add(r.path)
    return { ms: r.ms, growth: r.growth, cpu: r.cpu }
  }

  // `mayFail`: a transfer that ends without the file is a finding of the
  // row (the page's words for it), not the end of the run.
  async function throughPage(pair, file, sha, size, { acceptDamage = false, mayFail = false } = {}) {
    const name = path.basename(file)
    const kindsBefore = pids.map(treeCpuByKind)
    const threadsBefore = pids.map(treeCpuByThread)
    const send = async () => {
      let sent
      try {
        sent = await sendThroughPage(pair.a, pair.b, file, name)
      } catch (err) {
        const ended = /the transfer ended: (.*)/.exec(err.message)
        if (!mayFail || !ended) throw err
        return { ms: null, failed: ended[1].replace(/\s+/g, ' ') }
      }
      // The download is written before the window closes: its memory counts.
      await sent.download.path()
      return sent
    }
    const r = await measured(pids, args.profile ? () => profiled([pair.a.page, pair.b.page], send) : send, { byKind: args.profile || args.threads })
    if (args.profile || args.threads) {
      r.kindGrowth.forEach((kinds, i) => {
        const text = Object.entries(kinds).map(([kind, bytes]) => `${kind} ${mib(bytes)}`)
        console.error(`  ${['sender', 'receiver', 'server'][i]} peak growth MiB by process: ${text.join(', ')}`)
      })
      const kinds = pids.map((pid, i) => {
        const after = treeCpuByKind(pid)
        const spent = Object.entries(after).map(([kind, ms]) => `${kind} ${((ms - (kindsBefore[i][kind] || 0)) / size).toFixed(0)}`)
        return `  ${['sender', 'receiver', 'server'][i]} CPU ms/MB by process: ${spent.join(', ')}`
      })
      // The busiest threads, as a share of the transfer's time: one near
      // 100 % is a serial step that holds the whole chain.
      const threads = pids.map((pid, i) => {
        const after = treeCpuByThread(pid)
        const busy = Object.entries(after)
          .map(([thread, ms]) => [thread, ms - (threadsBefore[i][thread] || 0)])
          .filter(([, ms]) => ms > 0)
          .sort((x, y) => y[1] - x[1])
          .slice(0, 12)
          .map(([thread, ms]) => `${thread} ${(ms / size).toFixed(1)} ms/MB ${((100 * ms) / r.ms).toFixed(0)} %`)
        return `  ${['sender', 'receiver', 'server'][i]} busiest threads: ${busy.join(', ')}`
      })
      console.error(`${kinds.join('\n')}\n${threads.join('\n')}${r.profile ? `\n${r.profile}` : ''}`)
    }
    if (r.failed) return { ms: null, growth: r.growth, cpu: r.cpu, arrived: `failed: ${r.failed}` }
    const target = path.join(downloads, `got-${run}-${name}`)
    await r.download.saveAs(target)
    const got = await fileSha256(target)
    await r.download.delete()
    // Streamed into its download by the page's service worker, or a Blob of the page's store.
    const saved = r.download.url().includes('/downloads/') ? 'streamed download' : 'Blob from the store'
    let arrived = `whole, SHA-256 equal, ${saved}`
    if (got !== sha) {
      // The engine's download must be whole: a difference ends the run, and
      // the file stays for a look. The described flow's is measured as it is.
      if (!acceptDamage) throw new Error(`the download of ${size} MB differs from the file sent: ${target}`)
      arrived = `${misplacedChunks(file, target)}, ${saved}`
    }
    rmSync(target, { force: true })
    return { ms: r.ms, growth: r.growth, cpu: r.cpu, arrived }
  }

  async function closePair(pair) {
    for (const side of [pair.a, pair.b]) {
      const errors = side.page.errors.filter((e) => !/Failed to load resource/.test(e))
      if (errors.length) console.error(`page errors:\n${errors.join('\n')}`)
    }
    await pair.a.page.close()
    await pair.b.page.close()
  }

  const files = {}
  for (const size of new Set([...args.sizes, ...args.fallbackSizes, ...args.privateSizes])) {
    const file = path.join(args.work, `file-${size}MB.bin`)
    files[size] = { file, bytes: size * MB, sha: await makeFile(file, size * MB) }
  }

  // A row of the medians of `args.repeats` measurements by `measure()`.
  const row = async (tag, what, measure, bytes) => {
    const rs = []
    for (let i = 0; i < args.repeats; i++) rs.push(await measure())
    const each = (pick) => pick(rs[0]).map((_, k) => median(rs.map((r) => pick(r)[k])))
    const arrived = [...new Set(rs.map((r) => r.arrived || ''))].join('; ')
    // A run that failed has no speed; the row's is the median of the others.
    const runs = rs.map((r) => (r.ms === null ? null : mbps(bytes, r.ms)))
    const speeds = runs.filter((v) => v !== null)
    record({ ...tag, what, mbps: speeds.length ? median(speeds) : null, runs, growth: each((r) => r.growth), cpu: perMB(each((r) => r.cpu), bytes), arrived })
  }
  try {
    for (const kind of args.pairs) {
      // A private window: a browser of its own, its one context off the record.
      const receiving = kind === 'private' ? await launchBrowser(null) : receiver
      pids = [sender.pid, receiving.pid, vantri.pid]
      const pair = await pagePair(kind === 'http' ? origins.http : origins.secure, { withholdEngine: kind === 'fallback', receiving })
      const expectSecure = kind !== 'http'
      if (pair.a.secure !== expectSecure || pair.b.secure !== expectSecure) throw new Error(`the ${kind} pages are not where they should be`)
      const sizes = { fallback: args.fallbackSizes, private: args.privateSizes }[kind] || args.sizes
      for (const size of sizes) {
        const { file, bytes, sha } = files[size]
        const tag = { size, pair: run, kind }
        if (nginx && kind === 'disk') {
          await row(tag, 'raw HTTP download from nginx (fetch, Blob)', () => measured(pids, () => fetchFromNginx(receiver.context, nginx, path.basename(file), bytes)), bytes)
        }
        if (args.rows.includes('raw') && kind !== 'private') {
          await row(tag, 'raw channel, 64 KiB messages', () => raw(pair, bytes, 64 * KiB), bytes)
          if (kind === 'disk') await row(tag, 'raw channel, 256 KiB messages', () => raw(pair, bytes, 256 * KiB), bytes)
        }
        const what = {
          disk: 'page: engine, to disk (OPFS, 127.0.0.1)',
          http: `page: engine, IndexedDB (http://${args['http-host']})`,
          fallback: 'page: peer-file flow (receiver withholds the engine)',
          private: 'page: engine, receiver in a private window (127.0.0.1)',
        }[kind] + (args.stores && kind !== 'fallback' ? ', stores only' : '')
        if (kind === 'fallback') {
          await row(tag, what, () => throughPage(pair, file, sha, size, { acceptDamage: true }), bytes)
          continue
        }
        // A private window's row is the page as it comes: through the server.
        const paths = kind === 'private' ? [true] : [false, true].filter((l) => args.rows.includes(l ? 'lane' : 'direct'))
        for (const lane of paths) {
          await setFastLane(pair.a.page, lane)
          await row(tag, `${what}, ${lane ? 'through the server' : 'direct'}`, () => throughPage(pair, file, sha, size, { mayFail: kind === 'private' }), bytes)
        }
      }
      await closePair(pair)
      if (receiving !== receiver) await receiving.close()
    }
  } finally {
    await sender.close()
    await receiver.close()
    rmSync(profiles, { recursive: true, force: true })
    await vantri.stop()
    if (nginx) await nginx.stop()
  }

  // Ratios to the raw channel between the same two pages at the same size.
  const raw64 = (r) => rows.find((x) => x.pair === r.pair && x.size === r.size && x.what === 'raw channel, 64 KiB messages')
  const raw256 = (r) => rows.find((x) => x.pair === r.pair && x.size === r.size && x.what === 'raw channel, 256 KiB messages')
  // And to the receiving browser's download from nginx at the same size.
  const fromNginx = (r) => rows.find((x) => x.size === r.size && x.what.startsWith('raw HTTP download from nginx'))
  const ratio = (r, base) => (base && base !== r && r.mbps !== null ? (r.mbps / base.mbps).toFixed(2) : '')
  const lines = [
    `Run of ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC, load average before it: ${load}, after it: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, ${os.cpus().length} cores; medians of ${args.repeats} run(s) each; data channels over ${[...paths].join(', ')}.`,
    '',
    '| pages | transfer | size | MB/s | × raw 64 KiB | × raw 256 KiB | × nginx | sender growth MiB | receiver growth MiB | server growth MiB | sender CPU ms/MB | receiver CPU ms/MB | server CPU ms/MB | download |',
    '|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|',
    ...rows.map(
      (r) =>
        `| ${r.pair} | ${r.what} | ${r.size} MB | ${speedText(r.mbps)} | ${ratio(r, raw64(r))} | ${ratio(r, raw256(r))} | ${ratio(r, fromNginx(r))} | ${r.growth.map(mib).join(' | ')} | ${r.cpu.map((ms) => ms.toFixed(0)).join(' | ')} | ${r.arrived} |`,
    ),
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
