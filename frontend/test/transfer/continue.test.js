// Transfers that outlive a page: the receiver reloaded mid-file takes the
// sender's resume where its store stopped, without a new question; a
// receiver whose sender left continues the kept part when the same device
// sends the same file again, and starts over for any other file.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { TransferEngine } from '../../src/lib/transfer/engine.js'
import { IncomingRecords } from '../../src/lib/transfer/incoming-records.js'
import { decodeFrame } from '../../src/lib/transfer/frame.js'
import { BULK_CHANNEL_ID } from '../../src/lib/transfer/link.js'
import { connectionPair } from './fake-rtc.js'

const BLOCK = 16 * 1024
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex')

async function until(what, predicate) {
  const deadline = Date.now() + 20_000
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 5))
  }
}

function memoryStorage() {
  const items = new Map()
  return {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => items.set(k, String(v)),
    removeItem: (k) => items.delete(k),
  }
}

// A store that outlives the page as the private file system does: a file's
// blocks are committed in pieces of `pieceBlocks`, and a reload loses the
// piece being written (and stops the old page's writes).
function diskStore({ pieceBlocks = 3 } = {}) {
  const files = new Map()
  let generation = 0
  const open = async (name, group) => {
    const key = `${group}/${name}`
    if (!files.has(key)) files.set(key, [])
    const committed = files.get(key)
    const mine = generation
    let pending = []
    const sink = {
      kind: 'disk',
      parts: committed.slice(),
      async keep(count) {
        committed.length = Math.min(count, committed.length)
        sink.parts.length = Math.min(count, sink.parts.length)
      },
      async write(bytes) {
        if (mine !== generation) return
        pending.push(bytes.slice())
        if (pending.length >= pieceBlocks) {
          committed.push(new Blob(pending))
          pending = []
        }
      },
      async finish(type) {
        if (pending.length) committed.push(new Blob(pending))
        pending = []
        return new Blob(committed, { type })
      },
      async discard() {
        files.delete(key)
      },
    }
    return sink
  }
  const committedBlocks = () => [...files.values()].flat().reduce((sum, b) => sum + b.size, 0) / BLOCK
  return { open, committedBlocks, reload: () => generation++ }
}

// The timers of one page, all stopped when it goes.
function pageTimers() {
  const live = new Set()
  let stopped = false
  return {
    setTimeout(fn, ms) {
      if (stopped) return null
      const timer = setTimeout(() => {
        live.delete(timer)
        fn()
      }, ms)
      live.add(timer)
      return timer
    },
    clearTimeout(timer) {
      live.delete(timer)
      clearTimeout(timer)
    },
    setInterval,
    clearInterval,
    stop() {
      stopped = true
      for (const timer of live) clearTimeout(timer)
      live.clear()
    },
  }
}

const OPTIONS = {
  blockSize: BLOCK,
  low: 32 * 1024,
  high: 128 * 1024,
  windowBytes: 256 * 1024,
  readAheadBytes: 64 * 1024,
  keepMs: () => 0,
  departureGraceMs: 50,
}

// Pages by name; `page(name)` makes (or remakes, as a reload does) one.
function network({ store = diskStore(), storage = memoryStorage() } = {}) {
  const net = { pages: {}, timers: {}, links: [], saved: [], offers: [], store, storage }
  net.page = (name) => {
    const timers = pageTimers()
    const engine = new TransferEngine({
      ...OPTIONS,
      timers,
      records: new IncomingRecords({ storage }),
      openSink: store.open,
      save: (blob, fileName) => net.saved.push({ blob, name: fileName, by: name }),
      connect: (peer, { metadata }) => {
        // A page that was reloaded away dials nobody.
        if (net.pages[name] !== engine || !net.pages[peer]) return null
        const { a, b } = connectionPair(name, peer, metadata)
        net.links.push({ from: name, a, b })
        net.pages[peer].handleConnection(b)
        return a
      },
    })
    engine.on('offer', (batch) => net.offers.push({ page: name, batch }))
    net.pages[name] = engine
    net.timers[name] = timers
    return engine
  }
  // The page `name` is gone: nothing of it runs any more.
  net.close = (name) => {
    net.pages[name] = null
    net.timers[name].stop()
  }
  net.closeAll = () => Object.keys(net.pages).forEach(net.close)
  return net
}

const blocksOn = (link) =>
  link.a.peerConnection.channels
    .get(BULK_CHANNEL_ID)
    .sent.map(decodeFrame)
    .filter((f) => f.kind === 'block')
    .map((f) => f.block)

const done = (engine) => engine.transfers.length > 0 && engine.transfers.every((t) => ['complete', 'cancelled', 'failed', 'rejected'].includes(t.state))

describe('transfers that outlive a page', () => {
  test('a receiver reloaded mid-file continues from its first missing block, unasked, byte for byte', async () => {
    const net = network()
    const sender = net.page('A')
    let receiver = net.page('B')
    const bytes = randomBytes(60 * BLOCK + 123)
    receiver.on('offer', (batch) => batch.accept())
    let storedAtReload = null
    receiver.on('update', (t) => {
      if (storedAtReload !== null || t.bytesDone < 24 * BLOCK) return
      // The page goes: what it wrote to disk stays, its memory does not.
      net.store.reload()
      storedAtReload = net.store.committedBlocks()
      net.close('B')
      net.links[0].b.close()
      setTimeout(() => {
        receiver = net.page('B')
        sender.peerReachable('B')
      }, 20)
    })
    await sender.sendFiles('B', [new File([bytes], 'big.bin')])
    await until('both done', () => done(sender) && net.pages.B && done(net.pages.B))
    assert.equal(net.offers.length, 1, 'the reloaded page asks nothing')
    assert.deepEqual([sender.transfers[0].state, receiver.transfers[0].state], ['complete', 'complete'])
    assert.equal(sha(Buffer.from(await net.saved[0].blob.arrayBuffer())), sha(bytes))
    // The resumed link starts at the first block the store kept none of.
    const resumed = blocksOn(net.links.at(-1))
    assert.equal(resumed[0], Math.floor(storedAtReload))
    assert.equal(resumed.length, 61 - resumed[0])
    // Nothing of the finished batch stays on record.
    assert.equal(net.storage.getItem('vantri.incoming'), null)
    net.closeAll()
  })

  test('a receiver reloaded before its answer: the sender offers again and the new page asks', async () => {
    const net = network()
    const sender = net.page('A')
    net.page('B')
    await sender.sendFiles('B', [new File([randomBytes(10 * BLOCK)], 'asked.bin')])
    await until('the question', () => net.offers.length === 1)
    net.links[0].b.close()
    net.page('B') // reloaded before the answer: no record
    sender.peerReachable('B')
    // The sender offers again rather than resuming: the new page asks.
    await until('asked again', () => net.offers.length === 2)
    net.offers[1].batch.accept()
    await until('both done', () => done(sender) && done(net.pages.B))
    assert.equal(sender.transfers[0].state, 'complete')
    net.closeAll()
  })

  const resends = [
    { name: 'the same file from the same device continues, unasked', from: 'A', same: true, continues: true },
    { name: 'the same name and size with another first block starts over, asked', from: 'A', same: false, continues: false },
    { name: 'the same file from another device starts over, asked', from: 'C', same: true, continues: false },
  ]
  for (const c of resends) {
    test(`sender reloaded, file picked again: ${c.name}`, async () => {
      const net = network()
      let sender = net.page('A')
      const receiver = net.page('B')
      receiver.on('offer', (batch) => {
        if (net.offers.length === 1) batch.accept()
      })
      const bytes = randomBytes(50 * BLOCK + 7)
      let heldAtReload = null
      receiver.on('update', (t) => {
        if (heldAtReload !== null || t.bytesDone < 20 * BLOCK) return
        heldAtReload = t.bytesDone / BLOCK
        net.close('A')
        net.links[0].a.close()
      })
      await sender.sendFiles('B', [new File([bytes], 'photo.raw')])
      await until('the receiver says the sender left', () => receiver.transfers[0]?.state === 'left')
      const kept = receiver.transfers[0]
      assert.ok(kept.bytesDone >= heldAtReload * BLOCK)

      sender = net.page(c.from)
      const again = c.same ? bytes : Buffer.concat([randomBytes(BLOCK), bytes.subarray(BLOCK)])
      await sender.sendFiles('B', [new File([again], 'photo.raw')])
      if (!c.continues) {
        await until('the question', () => net.offers.length === 2)
        net.offers[1].batch.accept()
      }
      await until('sent', () => done(sender))
      const latest = receiver.transfers.at(-1)
      await until('received', () => latest.state === 'complete')
      assert.equal(sha(Buffer.from(await net.saved.at(-1).blob.arrayBuffer())), sha(again))
      const blocks = blocksOn(net.links.at(-1))
      if (c.continues) {
        assert.equal(net.offers.length, 1, 'no second question')
        assert.equal(blocks[0], kept.bytesDone / BLOCK)
        // The old entry made way for the one that continues it.
        assert.ok(kept.superseded && kept.state === 'cancelled')
      } else {
        assert.equal(blocks[0], 0)
        assert.equal(kept.state, 'left', 'the kept part waits for its own sender')
      }
      net.closeAll()
    })
  }

  test('a re-sent file that differs after the first block fails its whole-file check instead of mixing', async () => {
    const net = network()
    let sender = net.page('A')
    const receiver = net.page('B')
    receiver.on('offer', (batch) => batch.accept())
    const bytes = randomBytes(30 * BLOCK)
    let cut = false
    receiver.on('update', (t) => {
      if (cut || t.bytesDone < 10 * BLOCK) return
      cut = true
      net.close('A')
      net.links[0].a.close()
    })
    await sender.sendFiles('B', [new File([bytes], 'edited.doc')])
    await until('left', () => receiver.transfers[0]?.state === 'left')
    sender = net.page('A')
    const edited = Buffer.from(bytes)
    edited[5 * BLOCK] ^= 1 // inside the part the receiver kept
    await sender.sendFiles('B', [new File([edited], 'edited.doc')])
    await until('sent', () => done(sender))
    assert.deepEqual([sender.transfers[0].state, sender.transfers[0].error], ['failed', 'file-digest'])
    assert.equal(net.saved.length, 0)
    net.closeAll()
  })
})
