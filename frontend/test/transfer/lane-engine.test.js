// Two engines whose pages share a server of lanes: the frames go through it
// when both sides allow it, the batch goes direct when either does not or
// the server refuses, and a lane that fails mid-way leaves the batch to
// finish on the data channel from where the receiver stands.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { TransferEngine } from '../../src/lib/transfer/engine.js'
import { memorySink } from '../../src/lib/transfer/sinks.js'
import { BULK_CHANNEL_ID } from '../../src/lib/transfer/link.js'
import { LaneClient } from '../../src/lib/transfer/lane-client.js'
import { connectionPair } from './fake-rtc.js'
import { FakeLaneServer } from './fake-lane-server.js'
import { PARTS_IN_FLIGHT } from '../../src/lib/transfer/lane-transport.js'

const STEP_MS = 20_000
const LANE_WINDOW_BYTES = 512 * 1024

async function until(what, predicate, show = () => '') {
  const deadline = Date.now() + STEP_MS
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} ${show()}`)
    await new Promise((resolve) => setTimeout(resolve, 5))
  }
}

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex')
const settled = (engine) => engine.transfers.length > 0 && engine.transfers.every((t) => ['complete', 'cancelled', 'failed', 'rejected'].includes(t.state))

// Page A sends to page B; both registered on `server`.
function twoPages({ senderLanes = true, receiverLanes = true, server = new FakeLaneServer(), onOffer = (batch) => batch.accept(), ...options } = {}) {
  const bases = { A: server.register('A'), B: server.register('B') }
  const lanesOf = (id, allowed) => ({ client: new LaneClient({ base: () => bases[id], fetch: server.fetchOf() }), allowed: () => allowed })
  const common = {
    // Shrinks to fit four frames in a part of the fake server.
    blockSize: 32 * 1024,
    low: 32 * 1024,
    high: 128 * 1024,
    windowBytes: 128 * 1024,
    laneWindowBytes: LANE_WINDOW_BYTES,
    readAheadBytes: 64 * 1024,
    helloTimeoutMs: 5000,
    keepMs: () => 0,
    openSink: async () => memorySink({ batchBytes: 64 * 1024 }),
    ...options,
  }
  const pages = { server, links: [], saved: [] }
  pages.b = new TransferEngine({ ...common, lanes: lanesOf('B', receiverLanes), connect: () => null, save: (blob, name) => pages.saved.push({ blob, name }) })
  pages.a = new TransferEngine({
    ...common,
    lanes: lanesOf('A', senderLanes),
    connect: (peer, { metadata }) => {
      const { a, b } = connectionPair('A', peer, metadata)
      pages.links.push({ a, b })
      pages.b.handleConnection(b)
      return a
    },
    save: () => assert.fail('the sender saves nothing'),
  })
  pages.b.on('offer', onOffer)
  return pages
}

function file(size, name = `f${size}.bin`) {
  const bytes = randomBytes(size)
  return { bytes, file: new File([bytes], name, { type: 'application/octet-stream' }) }
}

async function sendAndCheck(p, files) {
  await p.a.sendFiles('B', files.map((f) => f.file))
  await until('both sides done', () => settled(p.a) && settled(p.b), () => JSON.stringify([...p.a.transfers, ...p.b.transfers].map((t) => t.state)))
  for (const t of [...p.a.transfers, ...p.b.transfers]) assert.equal(t.state, 'complete', `${t.direction} ${t.name}`)
  for (const f of files) {
    const entry = p.saved.find((s) => s.name === f.file.name)
    assert.equal(sha(Buffer.from(await entry.blob.arrayBuffer())), sha(f.bytes), f.file.name)
  }
}

const bulkFrames = (p) => p.links.reduce((n, { a }) => n + (a.peerConnection.channels.get(BULK_CHANNEL_ID)?.sent.length || 0), 0)
const CONTROL = 64
const controlSent = (conn) => conn.peerConnection.channels.get(CONTROL).sent.map((text) => JSON.parse(text))
const paths = (p) => [...p.a.transfers, ...p.b.transfers].map((t) => t.path)

describe('transfers through a lane', () => {
  test('a batch goes through the lane byte for byte, and the lane ends after it', async () => {
    const p = twoPages()
    const files = [file(0), file(1), file(100 * 1024 + 7), file(300 * 1024, 'b😀.bin')]
    await sendAndCheck(p, files)
    assert.deepEqual(new Set(paths(p)), new Set(['lane']))
    assert.equal(bulkFrames(p), 0, 'no frame went over the data channel')
    // The block size shrank so that four whole frames fill a part.
    const sizes = p.server.log.filter((e) => e.startsWith('put')).map((e) => Number(e.split(' ')[2]))
    assert.ok(sizes.length >= 2)
    assert.ok(Math.max(...sizes) <= p.server.part)
    const { blockSize } = controlSent(p.links[0].a).find((m) => m.type === 'offer')
    const fourFrames = (block) => 4 * (4 + 48 + block) + 16
    assert.ok(fourFrames(blockSize) <= p.server.part && fourFrames(blockSize + 1024) > p.server.part, `${blockSize}`)
    await until('the lane ended', () => p.server.openLanes().length === 0)
  })

  // Each page says in its hello which ciphers it runs fast; the sender seals
  // with the best both run fast, and the receiver opens what the offer names.
  const ciphers = [
    ['both pages secure', ['AES-256-GCM', 'ChaCha20-Poly1305'], ['AES-256-GCM', 'ChaCha20-Poly1305'], 'AES-256-GCM'],
    ['the receiver on plain http', ['AES-256-GCM', 'ChaCha20-Poly1305'], ['ChaCha20-Poly1305'], 'ChaCha20-Poly1305'],
    ['the sender on plain http', ['ChaCha20-Poly1305'], ['AES-256-GCM', 'ChaCha20-Poly1305'], 'ChaCha20-Poly1305'],
  ]
  for (const [what, senderCiphers, receiverCiphers, chosen] of ciphers) {
    test(`${what}: the lane is sealed with ${chosen}`, async () => {
      const p = twoPages()
      p.a.laneCiphers = senderCiphers
      p.b.laneCiphers = receiverCiphers
      await sendAndCheck(p, [file(200 * 1024 + 9)])
      assert.deepEqual(new Set(paths(p)), new Set(['lane']))
      assert.equal(controlSent(p.links[0].a).find((m) => m.type === 'offer').lane.cipher, chosen)
    })
  }

  const direct = [
    ['the sender turned lanes off', { senderLanes: false }, 0],
    ['the receiver turned lanes off', { receiverLanes: false }, 1],
    ['the server refuses the lane', { refuse: 429 }, 1],
  ]
  for (const [what, { refuse, ...options }, opens] of direct) {
    test(`the batch goes direct when ${what}`, async () => {
      const p = twoPages(options)
      p.server.refuseOpen = refuse || null
      const files = [file(200 * 1024 + 3)]
      await sendAndCheck(p, files)
      assert.deepEqual(new Set(paths(p)), new Set(['direct']))
      assert.ok(bulkFrames(p) > 0)
      assert.equal(p.server.log.filter((e) => e === 'open').length, opens)
      assert.equal(p.server.log.filter((e) => e.startsWith('put')).length, 0)
      await until('no lane left open', () => p.server.openLanes().length === 0)
    })
  }

  // [what, the cut at part 8, parts the receiver took at least]. Part 8 moves
  // only within the server's window, so parts 0 … 8 - PARTS_IN_FLIGHT were
  // taken by then; how many of the parts beside it were depends on how far
  // behind the receiver is.
  const CUT = 8
  const takenBeforeCut = CUT - PARTS_IN_FLIGHT + 1
  const cuts = [
    ['the server ends the lane under a download', (s) => (s.getFault = (l, i) => (i === CUT ? 'gone' : null)), takenBeforeCut],
    ['a download fails on the network', (s) => (s.getFault = (l, i) => (i === CUT ? 'network' : null)), takenBeforeCut],
    ['a part arrives altered and does not open', (s) => (s.getFault = (l, i) => (i === CUT ? 'damage' : null)), takenBeforeCut + 1],
    ['an upload fails on the network', (s) => (s.putFault = (l, i) => (i === CUT ? 'network' : null)), takenBeforeCut],
  ]
  for (const [what, cut, before] of cuts) {
    test(`when ${what}, the batch finishes on the data channel from where the receiver stands`, async () => {
      const p = twoPages()
      cut(p.server)
      const files = [file(40 * 1024 + 11), file(900 * 1024 + 5)]
      await sendAndCheck(p, files)
      assert.equal(p.links.length, 1, 'the same link carried on')
      // The second file finished direct. The first went through the lane
      // (the parts taken, below) but may be listed direct: with four parts
      // under way its last blocks may not be acknowledged when the lane fails.
      for (const engine of [p.a, p.b]) {
        const [first, second] = engine.transfers.map((t) => t.path)
        assert.ok(['lane', 'direct'].includes(first), first)
        assert.equal(second, 'direct')
      }
      assert.ok(bulkFrames(p) > 0)
      // The parts before the cut went through the lane and were not sent again.
      const total = files.reduce((sum, f) => sum + f.bytes.length, 0)
      const taken = p.server.log.filter((e) => e.startsWith('get')).length
      assert.ok(taken >= before, `${taken} parts taken`)
      // Sent again: at most the blocks the receiver had not acknowledged,
      // which the lane's window bounds, never the batch from its start.
      const { blockSize } = controlSent(p.links[0].a).find((m) => m.type === 'offer')
      const again = p.a.payloadSent() - total
      assert.ok(again <= Math.ceil(LANE_WINDOW_BYTES / blockSize) * blockSize, `${again} bytes sent again`)
      // One lane only: a batch whose lane failed takes no other.
      assert.equal(p.server.log.filter((e) => e === 'open').length, 1)
      await until('no lane left open', () => p.server.openLanes().length === 0)
    })
  }

  test('a link that breaks on a lane resumes on a new lane with a new key', async () => {
    const p = twoPages()
    const files = [file(1024 * 1024 + 3)]
    let cut = false
    p.server.getFault = (l, i) => {
      if (i === 4 && !cut) {
        cut = true
        p.a.closeLinks()
      }
      return null
    }
    await sendAndCheck(p, files)
    assert.equal(p.links.length, 2)
    const [first, second] = p.links.map(({ a }) => controlSent(a).find((m) => m.type === 'offer' || m.type === 'resume'))
    assert.equal(first.type, 'offer')
    assert.equal(second.type, 'resume')
    assert.ok(first.lane && second.lane)
    assert.notEqual(first.lane.id, second.lane.id)
    assert.notEqual(first.lane.key, second.lane.key)
    assert.deepEqual(new Set(paths(p)), new Set(['lane']))
    assert.equal(bulkFrames(p), 0)
    await until('no lane left open', () => p.server.openLanes().length === 0)
  })

  test('a lane offered long before the answer is swapped for a fresh one', async () => {
    let skew = 0
    const p = twoPages({
      now: () => performance.now() + skew,
      onOffer: (batch) => {
        // The user answers after the server's idle time.
        skew += 25_000
        batch.accept()
      },
    })
    await sendAndCheck(p, [file(300 * 1024 + 1)])
    assert.equal(p.links.length, 1)
    const sent = controlSent(p.links[0].a)
    const offer = sent.find((m) => m.type === 'offer')
    const resume = sent.find((m) => m.type === 'resume')
    assert.ok(offer.lane && resume && resume.lane)
    assert.notEqual(resume.lane.id, offer.lane.id)
    assert.notEqual(resume.lane.key, offer.lane.key)
    assert.equal(p.server.log.filter((e) => e === 'open').length, 2)
    const old = p.server.lanes.get(offer.lane.id)
    assert.ok(old.base === 0 && old.held.size === 0, 'nothing went over the old lane')
    assert.deepEqual(new Set(paths(p)), new Set(['lane']))
    assert.equal(bulkFrames(p), 0)
  })
})
