// The device key: one per browser, kept and shared by its tabs, renewed
// before it expires, and a key for the page where nothing can be kept.
import { test, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { KEYS, openDeviceDatabase } from '../src/lib/device-db.js'
import {
  DeviceCertificate,
  MAX_WAIT_MS,
  Step,
  certificateFingerprint,
  generateDeviceKey,
  keyTimes,
  stepFor,
} from '../src/lib/device-certificate.js'
import { fakeTimers, settle } from './support/fakes.js'

const LIFE = 100_000

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory()
})

// Keys as generateDeviceKey makes them, with a stand-in certificate the
// database can keep (a real RTCCertificate is structured-cloneable too).
function keyMaker(clock, { life = LIFE, certificate = (n) => ({ serial: n }) } = {}) {
  let made = 0
  const make = async () => {
    made++
    const fingerprint = `sha-256 ${String(made).padStart(2, '0')}:AA`
    return { certificate: certificate(made), fingerprint, madeAt: clock.now, expires: clock.now + life }
  }
  return { make, get made() {
    return made
  } }
}

function tab(clock, maker, { openDb = () => openDeviceDatabase(), works = () => true } = {}) {
  const key = new DeviceCertificate({ openDb, generate: maker.make, works, now: () => clock.now, timers: clock })
  const changes = []
  key.on('changed', (state) => changes.push([...state.keys]))
  return { key, changes }
}

// Lets the database work a renewal through.
async function until(predicate) {
  for (let i = 0; i < 200 && !predicate(); i++) await settle()
  assert.ok(predicate(), 'in time')
}

const storedRecord = async () => (await openDeviceDatabase()).get(KEYS, 'device')
const fingerprintOf = (certificates) => (certificates ? `sha-256 ${String(certificates[0].serial).padStart(2, '0')}:AA` : null)

test('stepFor: what a stored record needs as its key ages', () => {
  const key = (madeAt, n = 1) => ({ certificate: { n }, fingerprint: `sha-256 0${n}:AA`, madeAt, expires: madeAt + LIFE })
  const current = key(0)
  const next = key(LIFE / 2, 2)
  const { renewAt, switchAt, lastUse } = keyTimes(current)
  assert.deepEqual([renewAt, switchAt], [LIFE * 0.5, LIFE * 0.9])
  assert.ok(lastUse > switchAt && lastUse < LIFE)
  const cases = [
    ['nothing stored', undefined, 0, Step.MAKE],
    ['a record of another shape', { current: { fingerprint: 1 } }, 0, Step.MAKE],
    ['young', { current, next: null }, renewAt - 1, Step.KEEP],
    ['half its life', { current, next: null }, renewAt, Step.RENEW],
    ['successor made', { current, next }, renewAt + 1, Step.KEEP],
    ['nine tenths', { current, next }, switchAt, Step.SWITCH],
    ['nine tenths, no successor yet', { current, next: null }, switchAt, Step.RENEW],
    // A browser not used for months made the successor late: it is announced for a while first.
    ['nine tenths, successor just made', { current, next: key(switchAt, 2) }, switchAt + 1, Step.KEEP],
    ['the key\'s last moment, successor just made', { current, next: key(switchAt, 2) }, lastUse, Step.SWITCH],
    ['expired, successor kept', { current, next }, LIFE, Step.SWITCH],
    ['expired, none kept', { current, next: null }, LIFE + 1, Step.MAKE],
  ]
  for (const [name, record, now, step] of cases) assert.equal(stepFor(record, now), step, name)
  assert.equal(stepFor({ current, next: null }, 1, () => false), Step.MAKE, 'a key the browser refuses')
})

test('the first page makes the key and keeps it; every later page and tab presents the same', async () => {
  const clock = fakeTimers()
  const maker = keyMaker(clock)
  const first = tab(clock, maker)
  await first.key.load()
  assert.deepEqual({ ...first.key.state }, { lasting: true, fingerprint: 'sha-256 01:AA', keys: ['sha-256 01:AA'] })
  assert.equal(fingerprintOf(first.key.certificates()), 'sha-256 01:AA')
  const later = tab(clock, maker)
  await later.key.load()
  assert.equal(later.key.state.fingerprint, 'sha-256 01:AA')
  assert.equal(maker.made, 1)
})

test('two tabs that start at once end with one key', async () => {
  const clock = fakeTimers()
  const maker = keyMaker(clock)
  // Each tab's browser takes its own time to make a certificate: one has
  // kept its key before the slowest one has made its own.
  const slow = (rounds) => ({
    make: async () => {
      for (let i = 0; i < rounds; i++) await settle()
      return maker.make()
    },
  })
  const tabs = [tab(clock, slow(0)), tab(clock, slow(20)), tab(clock, slow(40))]
  await Promise.all(tabs.map((t) => t.key.load()))
  const kept = (await storedRecord()).current.fingerprint
  for (const t of tabs) assert.equal(t.key.state.fingerprint, kept)
  for (const t of tabs) assert.equal(fingerprintOf(t.key.certificates()), kept)
})

test('renewal: a successor from half the life on, announced; used from nine tenths on; in every tab', async () => {
  const clock = fakeTimers()
  const maker = keyMaker(clock)
  const one = tab(clock, maker)
  const two = tab(clock, maker)
  await one.key.load()
  await two.key.load()
  assert.ok(Math.max(...clock.pendingDelays()) <= MAX_WAIT_MS)

  clock.advance(LIFE / 2)
  await until(() => [one, two].every((t) => t.key.state.keys.length === 2))
  for (const t of [one, two]) assert.deepEqual(t.key.state.keys, ['sha-256 01:AA', 'sha-256 02:AA'])
  assert.deepEqual(one.changes.at(-1), ['sha-256 01:AA', 'sha-256 02:AA'])
  assert.equal(fingerprintOf(one.key.certificates()), 'sha-256 01:AA', 'the key stays in use meanwhile')

  clock.advance(LIFE * 0.4)
  await until(() => [one, two].every((t) => t.key.state.keys.length === 1))
  for (const t of [one, two]) assert.deepEqual(t.key.state, { lasting: true, fingerprint: 'sha-256 02:AA', keys: ['sha-256 02:AA'] })
  assert.equal(fingerprintOf(two.key.certificates()), 'sha-256 02:AA')
  assert.equal((await storedRecord()).current.fingerprint, 'sha-256 02:AA')
})

test('a key is never handed out after its last moment, even before the timer fires', async () => {
  const clock = fakeTimers()
  const one = tab(clock, keyMaker(clock))
  await one.key.load()
  one.key.stop()
  clock.advance(LIFE - 1)
  assert.equal(one.key.certificates(), undefined)
})

test('a kept year-long key waits for its renewal one day at a time', async () => {
  const clock = fakeTimers()
  const one = tab(clock, keyMaker(clock, { life: 365 * MAX_WAIT_MS }))
  await one.key.load()
  assert.deepEqual(clock.pendingDelays(), [MAX_WAIT_MS])
  clock.advance(MAX_WAIT_MS)
  await until(() => clock.pendingDelays().length === 1)
  assert.deepEqual(one.key.state.keys, ['sha-256 01:AA'])
  assert.deepEqual(clock.pendingDelays(), [MAX_WAIT_MS])
})

test('a kept key the browser no longer takes is replaced', async (t) => {
  const clock = fakeTimers()
  const maker = keyMaker(clock)
  await tab(clock, maker).key.load()
  const refusing = tab(clock, maker, { works: (certificate) => certificate.serial !== 1 })
  await refusing.key.load()
  assert.deepEqual({ ...refusing.key.state }, { lasting: true, fingerprint: 'sha-256 02:AA', keys: ['sha-256 02:AA'] })
})

test('where nothing can be kept: a key for the page; and none where the browser makes no certificates', async (t) => {
  t.mock.method(console, 'warn', () => {})
  const clock = fakeTimers()
  const cases = [
    ['no IndexedDB', { openDb: () => Promise.reject(new Error('no IndexedDB')) }, keyMaker(clock)],
    // Some browsers cannot store an RTCCertificate (DataCloneError).
    ['a certificate the database cannot store', {}, keyMaker(clock, { certificate: (n) => ({ serial: n, unstorable: () => n }) })],
  ]
  for (const [name, options, maker] of cases) {
    const one = tab(clock, maker, options)
    await one.key.load()
    assert.equal(one.key.state.lasting, false, name)
    assert.equal(one.key.state.keys.length, 1, name)
    assert.ok(one.key.certificates(), name)
  }
  const none = tab(clock, { make: () => generateDeviceKey({ scope: {} }) })
  await none.key.load()
  assert.deepEqual({ ...none.key.state }, { lasting: false, fingerprint: '', keys: [] })
  assert.equal(none.key.certificates(), undefined)
})

test('certificateFingerprint: the SHA-256 one, as a description writes it', () => {
  const certificate = {
    getFingerprints: () => [
      { algorithm: 'sha-1', value: '01:02' },
      { algorithm: 'sha-256', value: 'ab:cd:ef' },
    ],
  }
  assert.equal(certificateFingerprint(certificate), 'sha-256 AB:CD:EF')
})
