// What the page makes of the keys its connections show: the marks, the
// warning, the device-key messages and the auto-accept decision, each by the
// key the connection proved and never by what a page says its ID is.
import { test, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { openDeviceDatabase } from '../src/lib/device-db.js'
import { DEVICE_KEY_TYPE, DeviceTrust, Standing, TrustBlock, deviceKeyMessage, readDeviceKeyMessage } from '../src/lib/device-trust.js'
import { TrustStore } from '../src/lib/trust-store.js'
import { FakeConn, fakeTimers } from './support/fakes.js'

const key = (n) => `sha-256 ${Array.from({ length: 32 }, (_, i) => ((n * 7 + i) % 256).toString(16).padStart(2, '0').toUpperCase()).join(':')}`
const BOB = key(1)
const BOB_NEXT = key(2)
const MALLORY = key(3)

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory()
})

// An open chat connection from `peer` whose remote description shows `fingerprint`.
function connection(peer, fingerprint) {
  const conn = new FakeConn(peer, { open: true })
  conn.peerConnection = { remoteDescription: { sdp: `v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:${fingerprint}\r\n` } }
  return conn
}

async function setup({ names = {}, ownKey = { lasting: true, keys: [key(9)] } } = {}) {
  const store = new TrustStore({ openDb: () => openDeviceDatabase() })
  await store.load()
  const trust = new DeviceTrust({ key: { state: ownKey }, store, nameOf: (peer) => names[peer] || '' })
  return { store, trust }
}

// The other page says what its key is, as it does on every chat connection.
const announce = (trust, conn, keys, lasting = true) => trust.message(conn.peer, deviceKeyMessage({ lasting, keys }), conn)

test('device-key messages: what is read of them, and nothing of any other', () => {
  const cases = [
    [{ type: DEVICE_KEY_TYPE, lasting: true, keys: [BOB, BOB_NEXT] }, { lasting: true, keys: [BOB, BOB_NEXT] }],
    [{ type: DEVICE_KEY_TYPE, lasting: 'yes', keys: [BOB] }, { lasting: false, keys: [BOB] }],
    [{ type: DEVICE_KEY_TYPE, lasting: true, keys: [BOB, 'junk', 7, BOB_NEXT, MALLORY] }, { lasting: true, keys: [BOB, BOB_NEXT] }],
    [{ type: DEVICE_KEY_TYPE }, { lasting: false, keys: [] }],
    [{ type: 'text', data: 'hi' }, null],
    ['device-key', null],
    [null, null],
  ]
  for (const [data, read] of cases) assert.deepEqual(readDeviceKeyMessage(data), read, JSON.stringify(data))
  assert.deepEqual(deviceKeyMessage({ lasting: true, keys: [BOB, BOB_NEXT, MALLORY] }).keys, [BOB, BOB_NEXT])
})

test('a trusted key shows as trusted under any ID; another key under its ID or name is a mismatch; others untrusted', async () => {
  const { store, trust } = await setup({ names: { 'Bob-0001': 'Bob', 'Other-0003': 'Bob', 'Else-0004': 'Eve' } })
  await store.trust(BOB, { id: 'Bob-0001', name: 'Bob' })
  const cases = [
    ['the trusted key', { fingerprint: BOB, peer: 'Bob-0001' }, Standing.TRUSTED],
    ['the trusted key under a new ID', { fingerprint: BOB, peer: 'Bob-0002' }, Standing.TRUSTED],
    ['another key under the ID', { fingerprint: MALLORY, peer: 'Bob-0001' }, Standing.MISMATCH],
    ['another key under the name', { fingerprint: MALLORY, peer: 'Other-0003' }, Standing.MISMATCH],
    ['another key, another ID and name', { fingerprint: MALLORY, peer: 'Else-0004' }, Standing.UNTRUSTED],
    ['no key known yet', { fingerprint: '', peer: 'Bob-0001' }, Standing.NONE],
  ]
  for (const [name, seen, standing] of cases) assert.equal(trust.view(seen).standing, standing, name)

  // The button marks follow the key of each device's open chat connection.
  const bob = connection('Bob-0001', BOB)
  const impostor = connection('Other-0003', MALLORY)
  await trust.connectionOpened('Bob-0001', bob)
  await trust.connectionOpened('Other-0003', impostor)
  await trust.connectionOpened('Else-0004', connection('Else-0004', MALLORY))
  assert.deepEqual(trust.marks(['Bob-0001', 'Other-0003', 'Else-0004', 'Gone-0005']), { 'Bob-0001': 'trusted', 'Other-0003': 'mismatch' })
  // Once its connection ends, or the ID leaves the server (a page that
  // closed abruptly leaves its connection seemingly open for a while), what
  // was seen of the ID says nothing of whoever has it next.
  bob.close()
  assert.deepEqual(trust.marks(['Bob-0001']), {})
  await trust.connectionOpened('Bob-0001', connection('Bob-0001', BOB))
  trust.peersListed(['Other-0003', 'Else-0004'])
  trust.peersListed(['Bob-0001', 'Other-0003', 'Else-0004'])
  assert.deepEqual(trust.marks(['Bob-0001', 'Other-0003']), { 'Other-0003': 'mismatch' })
})

test('a connection that opens before its answer is set: its key and what it says count once the description is there', async () => {
  const timers = fakeTimers()
  const { store } = await setup()
  const trust = new DeviceTrust({ key: { state: { lasting: true, keys: [] } }, store, timers })
  await store.trust(BOB, { id: 'Bob-0001' })
  const early = new FakeConn('Bob-0001', { open: true })
  const pc = Object.assign(new EventTarget(), { remoteDescription: null })
  early.peerConnection = pc
  const opened = trust.connectionOpened('Bob-0001', early)
  const said = announce(trust, early, [BOB, BOB_NEXT])
  pc.dispatchEvent(new Event('signalingstatechange'))
  assert.deepEqual(trust.marks(['Bob-0001']), {}, 'nothing before the description')
  pc.remoteDescription = connection('Bob-0001', BOB).peerConnection.remoteDescription
  pc.dispatchEvent(new Event('signalingstatechange'))
  await Promise.all([opened, said])
  assert.deepEqual(trust.marks(['Bob-0001']), { 'Bob-0001': 'trusted' })
  assert.ok(store.find(BOB_NEXT), 'the successor it announced is trusted')

  // A description that never comes: nothing is taken, and nothing waits on.
  const never = new FakeConn('Eve-0002', { open: true })
  never.peerConnection = Object.assign(new EventTarget(), { remoteDescription: null })
  const waiting = trust.connectionOpened('Eve-0002', never)
  timers.advance(10_000)
  await waiting
  assert.deepEqual(trust.marks(['Eve-0002']), {})
  assert.equal(timers.timeouts.size, 0)
})

test('auto-accept: only files on a connection whose key is trusted with it', async () => {
  const { store, trust } = await setup()
  await store.trust(BOB, { id: 'Bob-0001' })
  assert.equal(trust.autoAccepts(connection('Bob-0001', BOB)), false, 'off until switched on')
  await trust.setAutoAccept(BOB, true)
  assert.equal(trust.autoAccepts(connection('Bob-0001', BOB)), true)
  assert.equal(trust.autoAccepts(connection('Bob-0002', BOB)), true, 'the same device under another ID')
  assert.equal(trust.autoAccepts(connection('Bob-0001', MALLORY)), false, 'another key under its ID')
  assert.equal(trust.autoAccepts(new FakeConn('Bob-0001')), false, 'a connection with no description yet')
  await trust.forget(BOB)
  assert.equal(trust.autoAccepts(connection('Bob-0001', BOB)), false)
})

test('renewal: the successor a trusted key announces is trusted; an untrusted key carries nothing; trust given later takes what was said', async () => {
  const { store, trust } = await setup()
  await store.trust(BOB, { id: 'Bob-0001' })
  await store.setAutoAccept(BOB, true)
  const bob = connection('Bob-0001', BOB)
  await announce(trust, bob, [BOB, BOB_NEXT])
  assert.equal(trust.autoAccepts(connection('Bob-0001', BOB_NEXT)), true)

  // Another page claims the trusted device's ID and announces a key of its own.
  const impostor = connection('Bob-0001', MALLORY)
  await announce(trust, impostor, [BOB, key(5)])
  assert.equal(store.find(key(5)), null)
  assert.equal(trust.view({ fingerprint: MALLORY, peer: 'Bob-0001' }).standing, Standing.MISMATCH)

  // The successor was announced before the user trusted the device.
  const carol = connection('Carol-0006', key(6))
  await announce(trust, carol, [key(6), key(7)])
  await trust.trust({ fingerprint: key(6), peer: 'Carol-0006' })
  assert.ok(store.find(key(7)))
})

test('trust is offered only where it can last', async (t) => {
  const { trust } = await setup()
  const bob = connection('Bob-0001', BOB)
  assert.equal(trust.view({ fingerprint: BOB, peer: 'Bob-0001' }).block, TrustBlock.UNKNOWN, 'nothing said yet')
  await announce(trust, bob, [BOB])
  assert.equal(trust.view({ fingerprint: BOB, peer: 'Bob-0001' }).block, TrustBlock.NONE)
  const forgetful = connection('Guest-0002', MALLORY)
  await announce(trust, forgetful, [MALLORY], false)
  assert.equal(trust.view({ fingerprint: MALLORY, peer: 'Guest-0002' }).block, TrustBlock.NOT_LASTING)

  t.mock.method(console, 'warn', () => {})
  delete globalThis.indexedDB
  const { trust: nowhere } = await setup({ ownKey: { lasting: false, keys: [] } })
  await announce(nowhere, bob, [BOB])
  assert.equal(nowhere.view({ fingerprint: BOB, peer: 'Bob-0001' }).block, TrustBlock.NO_STORE)
  assert.deepEqual(nowhere.greeting(), { type: DEVICE_KEY_TYPE, lasting: false, keys: [] })
})
