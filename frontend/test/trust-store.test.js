// The trust store: devices known by their key's fingerprint only, kept in
// the browser's device database for every tab, forgotten on request, and
// carried over to a renewed key.
import { test, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { TRUSTED, openDeviceDatabase } from '../src/lib/device-db.js'
import { KNOWN_LIMIT, TrustStore, isFingerprint } from '../src/lib/trust-store.js'
import { channelHub, settle } from './support/fakes.js'

const key = (n) => `sha-256 ${Array.from({ length: 32 }, (_, i) => ((n * 31 + i) % 256).toString(16).padStart(2, '0').toUpperCase()).join(':')}`
const K1 = key(1)
const K2 = key(2)
const K3 = key(3)
const K4 = key(4)

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory()
})

async function openStore({ channel = null, now = () => 1000 } = {}) {
  const store = new TrustStore({ openDb: () => openDeviceDatabase(), channel, now })
  await store.load()
  return store
}

const stored = async () => (await openDeviceDatabase()).getAll(TRUSTED)
const fingerprints = (devices) => devices.map((d) => d.fingerprint).sort()

test('fingerprints: the form a session description gives, nothing else', () => {
  for (const good of [K1, 'sha-1 AB:CD', 'sha-512 00:FF:10']) assert.ok(isFingerprint(good), good)
  for (const bad of ['', 'AB:CD', 'sha-256 ab:cd', 'sha-256 AB:CD ', 'sha-256 ABCD', 'Bob', null, 42, `sha-256 ${'AB:'.repeat(80)}AB`]) {
    assert.equal(isFingerprint(bad), false, String(bad))
  }
})

test('keyed by fingerprint: another key under a trusted ID or name is not trusted; the same key under another ID is', async () => {
  const store = await openStore()
  assert.equal(store.state.available, true)
  assert.equal(await store.trust(K1, { id: 'Linux-Chrome-0001', name: 'Bob' }), true)
  assert.equal(store.find(K1).id, 'Linux-Chrome-0001')
  assert.equal(store.find(K2), null, 'the ID and name of a trusted device do not make its key')
  assert.deepEqual(fingerprints(store.knownAs('Linux-Chrome-0001', '')), [K1])
  assert.deepEqual(fingerprints(store.knownAs('Other-0002', 'Bob')), [K1])
  assert.deepEqual(store.knownAs('Other-0002', 'Alice'), [])

  // The device took another ID (its own was taken): still the trusted one.
  await store.seen(K1, { id: 'Linux-Chrome-0009', name: '' })
  assert.equal(store.find(K1).id, 'Linux-Chrome-0009')
  assert.equal(store.find(K1).name, 'Bob', 'a connection that opened before the names came keeps the name')
  assert.deepEqual(fingerprints(store.knownAs('Linux-Chrome-0001', '')), [K1], 'earlier IDs still warn')

  // Trusting the same key again keeps one record.
  await store.trust(K1, { id: 'Linux-Chrome-0009', name: 'Bob' })
  assert.deepEqual(fingerprints(await stored()), [K1])
  assert.equal(await store.trust('not a key', { id: 'x' }), false)
})

test('the IDs and names a device was seen under: the latest few', async () => {
  const store = await openStore()
  await store.trust(K1, { id: 'id-0', name: 'name-0' })
  for (let i = 1; i <= KNOWN_LIMIT; i++) await store.seen(K1, { id: `id-${i}`, name: `name-${i}` })
  assert.deepEqual(store.find(K1).ids, ['id-4', 'id-3', 'id-2', 'id-1'])
  assert.deepEqual(store.find(K1).names, ['name-4', 'name-3', 'name-2', 'name-1'])
  assert.deepEqual(store.knownAs('id-0', 'name-0'), [])
})

test('forget: gone here, from the database and from the other tabs; auto-accept is per device and off at first', async () => {
  const hub = channelHub()
  const tab = await openStore({ channel: hub.open() })
  const other = await openStore({ channel: hub.open() })
  await tab.trust(K1, { id: 'B' })
  await tab.trust(K2, { id: 'C' })
  assert.equal(tab.find(K1).autoAccept, false)
  await tab.setAutoAccept(K1, true)
  await settle()
  assert.deepEqual(fingerprints(other.state.devices), [K1, K2], 'the other tab read the change')
  assert.equal(other.find(K1).autoAccept, true)
  assert.equal(other.find(K2).autoAccept, false)

  await tab.forget(K1)
  await settle()
  assert.equal(tab.find(K1), null)
  assert.deepEqual(fingerprints(await stored()), [K2])
  assert.equal(other.find(K1), null)

  // A new page of the browser reads what is kept.
  const later = await openStore()
  assert.deepEqual(fingerprints(later.shown()), [K2])
})

test('renewal: the successor is trusted with the same settings and shown once; the old key goes once the new one is seen', async () => {
  const store = await openStore()
  await store.trust(K1, { id: 'B', name: 'Bob' })
  await store.setAutoAccept(K1, true)

  // What an untrusted key announces carries nothing over.
  await store.carryOver(K3, [K4])
  assert.equal(store.find(K4), null)

  // The trusted device announces its key and its successor, junk around them.
  await store.carryOver(K1, [K1, K2, 'junk'])
  assert.deepEqual(fingerprints(store.state.devices), [K1, K2])
  assert.deepEqual(
    [store.find(K2).autoAccept, store.find(K2).name, store.find(K2).renewedFrom, store.find(K1).renewedTo],
    [true, 'Bob', K1, K2],
  )
  assert.deepEqual(fingerprints(store.shown()), [K2], 'one device, one entry')
  await store.carryOver(K1, [K1, K2])
  assert.equal(store.state.devices.length, 2, 'said again: nothing new')

  // Auto-accept acts on the device, whichever key it is set through.
  await store.setAutoAccept(K2, false)
  assert.deepEqual([store.find(K1).autoAccept, store.find(K2).autoAccept], [false, false])

  // Until the switch, connections present the old key, which stays trusted.
  await store.seen(K1, { id: 'B' })
  assert.ok(store.find(K1))
  await store.seen(K2, { id: 'B' })
  assert.equal(store.find(K1), null)
  assert.equal(store.find(K2).renewedFrom, '')
  assert.deepEqual(fingerprints(await stored()), [K2])

  // Forgetting a device with an announced successor forgets both keys.
  await store.carryOver(K2, [K3])
  await store.forget(K2)
  assert.deepEqual(store.state.devices, [])
  assert.deepEqual(await stored(), [])
})

test('a browser without IndexedDB keeps no trust', async (t) => {
  t.mock.method(console, 'warn', () => {})
  delete globalThis.indexedDB
  const store = await openStore()
  assert.equal(store.state.available, false)
  assert.equal(await store.trust(K1, { id: 'B' }), false)
  assert.equal(store.find(K1), null)
})
