import { test, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { openDB } from 'idb'
import { GONE_AFTER_MS, StoredParts } from '../../src/lib/transfer/stored-parts.js'
import { sinkFactory } from '../../src/lib/transfer/sinks.js'

// Interval timers that run only when the test says so.
function manualTimers() {
  const intervals = []
  return {
    intervals,
    setInterval: (fn) => intervals.push(fn),
    clearInterval: () => {},
    setTimeout,
  }
}

const piece = (n, fill) => new Uint8Array(n).fill(fill)

function store({ clock = { ms: 1_000_000 }, batchBytes = 100 } = {}) {
  return new StoredParts({ batchBytes, now: () => clock.ms, timers: manualTimers() })
}

async function recordKeys() {
  const db = await openDB('vantri-incoming')
  const keys = await db.getAllKeys('parts')
  db.close()
  return keys
}

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory()
})

test('stored parts: a file comes back whole and in order, stored batch by batch', async (t) => {
  const cases = [
    { name: 'empty file', pieces: [], records: 0 },
    { name: 'one byte', pieces: [1], records: 1 },
    { name: 'one batch less a byte', pieces: [99], records: 1 },
    { name: 'one batch exactly', pieces: [100], records: 1 },
    { name: 'one batch and a byte', pieces: [100, 1], records: 2 },
    { name: 'pieces across batches', pieces: [60, 50, 0, 30, 70, 45], records: 3 },
  ]
  for (const c of cases) {
    await t.test(c.name, async () => {
      globalThis.indexedDB = new IDBFactory()
      const sink = await store().sink('b1-0')
      assert.equal(sink.kind, 'stored')
      const expected = []
      for (const [i, n] of c.pieces.entries()) {
        await sink.write(piece(n, i + 1))
        expected.push(...piece(n, i + 1))
      }
      const blob = await sink.finish('application/x-test')
      assert.equal(blob.type, 'application/x-test')
      assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), Uint8Array.from(expected))
      assert.equal((await recordKeys()).length, c.records)
    })
  }
})

test('stored parts: a full batch is in the database before the write resolves', async () => {
  const sink = await store().sink('b1-0')
  await sink.write(piece(60, 1))
  assert.equal((await recordKeys()).length, 0)
  await sink.write(piece(60, 2))
  assert.equal((await recordKeys()).length, 1)
})

test('stored parts: discarding a file removes its batches and no one else’s', async () => {
  const parts = store()
  const first = await parts.sink('b1-0')
  const second = await parts.sink('b1-1')
  await first.write(piece(150, 1))
  await second.write(piece(150, 2))
  await first.discard()
  const keys = await recordKeys()
  assert.deepEqual(
    keys.map((k) => k[1]),
    ['b1-1'],
  )
  const blob = await second.finish('')
  assert.equal(blob.size, 150)
})

test('stored parts: a page sweeps the batches of pages gone for long, not of living ones', async () => {
  const clock = { ms: 1_000_000 }
  const gone = store({ clock })
  const living = store({ clock })
  await (await gone.sink('b1-0')).write(piece(100, 1))
  await (await living.sink('b2-0')).write(piece(100, 2))
  clock.ms += GONE_AFTER_MS
  living.timers.intervals.forEach((renew) => renew()) // only the living page renews
  await new Promise((resolve) => setTimeout(resolve, 10))
  const newcomer = store({ clock })
  await newcomer.sink('b3-0')
  const owners = (await recordKeys()).map((k) => k[0])
  assert.deepEqual(owners, [living.owner])
})

test('stored parts: a file whose batches were swept fails instead of coming back short', async () => {
  const clock = { ms: 1_000_000 }
  const sleeper = store({ clock })
  const sink = await sleeper.sink('b1-0')
  await sink.write(piece(100, 1))
  clock.ms += GONE_AFTER_MS + 1 // it slept through its renewals
  await store({ clock }).sink('b2-0')
  await sink.write(piece(50, 2))
  await assert.rejects(sink.finish(''), /missing/)
})

test('sink factory: disk on secure pages, IndexedDB on plain http, memory otherwise', async (t) => {
  const opfs = {
    isSecureContext: true,
    navigator: { storage: { getDirectory: async () => { throw new Error('no room') } }, locks: {} },
  }
  const cases = [
    // The private file system failing falls back to memory, not to IndexedDB.
    { name: 'secure page without room on disk', scope: opfs, kind: 'memory' },
    { name: 'plain http page', scope: globalThis, kind: 'stored' },
    { name: 'no IndexedDB', scope: { isSecureContext: false }, kind: 'memory' },
    { name: 'disk not wanted', scope: globalThis, preferDisk: false, kind: 'memory' },
  ]
  for (const c of cases) {
    await t.test(c.name, async () => {
      const open = sinkFactory({ scope: c.scope, timers: manualTimers(), batchBytes: 100, preferDisk: c.preferDisk })
      const sink = await open('b1-0')
      assert.equal(sink.kind, c.kind)
      await sink.write(piece(3, 7))
      assert.deepEqual(new Uint8Array(await (await sink.finish('')).arrayBuffer()), piece(3, 7))
    })
  }
})

test('sink factory: an IndexedDB that cannot be opened falls back to memory', async () => {
  globalThis.indexedDB = {
    open() {
      throw new DOMException('blocked', 'InvalidStateError')
    },
  }
  const sink = await sinkFactory({ timers: manualTimers(), batchBytes: 100 })('b1-0')
  assert.equal(sink.kind, 'memory')
})

test('stored parts: a reloaded page finds the batches of a group as its parts, keeps a prefix and goes on after it', async () => {
  const clock = { ms: 1_000_000 }
  const first = store({ clock })
  const sink = await first.sink('b1-0', 'b1')
  for (let i = 0; i < 5; i++) await sink.write(piece(50, i + 1)) // two batches stored, one piece pending
  // The page goes; its pending piece with it. The next page, a minute later.
  clock.ms += 60_000
  const again = await store({ clock }).sink('b1-0', 'b1')
  assert.deepEqual(again.parts.map((p) => p.size), [100, 100])
  await again.keep(1)
  assert.deepEqual(again.parts.map((p) => p.size), [100])
  await again.write(piece(30, 9))
  const blob = await again.finish('')
  assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), Uint8Array.from([...piece(50, 1), ...piece(50, 2), ...piece(30, 9)]))
  // Another group of the same file name is another file.
  assert.deepEqual((await store({ clock }).sink('b1-0', 'b2')).parts, [])
})
