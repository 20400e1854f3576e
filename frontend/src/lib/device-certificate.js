// The browser's device key: one WebRTC certificate (ECDSA P-256) that every
// data connection of every tab of the origin presents, opened or answered.
// Its fingerprint is what other devices know this browser by: the
// verification code of two devices stays the same on every connection and
// in every session, until one of them clears its site data.
//
// The key is kept in IndexedDB (an RTCCertificate is structured-cloneable;
// its private key never reaches a script). Certificates expire (browsers cap
// them at a year), so from half its life on a successor is made and
// announced to the other devices over connections the current key
// authenticates (device-trust.js), and from nine tenths on the successor is
// used: trust carries over for every device that connected in between. A
// successor made late (the browser was not used for months) is announced
// as long as the key's life allows before it takes over.
//
// Tabs race to make a key (the first visit, a renewal): each makes one, and
// a compare-and-set on the stored record's version in one IndexedDB
// transaction lets exactly one be kept; the others take it.
//
// A browser that cannot keep a key (no IndexedDB, a refused one, a
// certificate it cannot store) gets one for the page's life: the code then
// stays the same for as long as the page is open, and the page says that
// its key does not last. Without generateCertificate no certificate is
// given at all and the browser makes one per connection.
//
// Events: 'changed' (state): the key in use or its announced successor changed.
import EventEmitter from 'events'
import { KEYS } from './device-db.js'

const DAY_MS = 24 * 60 * 60 * 1000
// Asked for; browsers give at most a year (Chromium clamps to 365 days), and
// the times below follow from what the certificate says.
export const CERTIFICATE_LIFETIME_MS = 365 * DAY_MS
// Shares of a key's life after which its successor is made and announced,
// and after which the successor is the one in use.
export const RENEW_FROM = 0.5
export const SWITCH_FROM = 0.9
// A key is not given to a new connection this close to its expiry: the
// browser refuses an expired one when the connection is made.
export const EXPIRY_MARGIN_MS = 60_000
// Timers cannot wait months (setTimeout overflows past 2^31 ms): a page open
// that long looks again every day.
export const MAX_WAIT_MS = DAY_MS
const RECORD = 'device'
const MAX_ROUNDS = 4

// "sha-256 AB:CD:…", as fingerprintOf (verification-code.js) reads it from a
// session description; of several, the SHA-256 one.
export function certificateFingerprint(certificate) {
  const all = certificate.getFingerprints()
  const chosen = all.find((f) => f.algorithm.toLowerCase() === 'sha-256') || all[0]
  return `${chosen.algorithm.toLowerCase()} ${chosen.value.toUpperCase()}`
}

// A new key: { certificate, fingerprint, madeAt, expires }.
export async function generateDeviceKey({ scope = globalThis, lifetimeMs = CERTIFICATE_LIFETIME_MS, now = Date.now } = {}) {
  const RTC = scope.RTCPeerConnection
  if (!RTC || typeof RTC.generateCertificate !== 'function') throw new Error('this browser makes no certificates')
  const madeAt = now()
  const certificate = await RTC.generateCertificate({ name: 'ECDSA', namedCurve: 'P-256', expires: lifetimeMs })
  return { certificate, fingerprint: certificateFingerprint(certificate), madeAt, expires: certificate.expires }
}

// Whether the browser takes `certificate` for a connection: a stored one may
// not survive a browser update, and an expired one is refused.
export function certificateWorks(certificate, scope = globalThis) {
  try {
    new scope.RTCPeerConnection({ certificates: [certificate] }).close()
    return true
  } catch {
    return false
  }
}

// When a key's successor is made, when it takes over, and the last moment
// the key is given to a new connection.
export function keyTimes(key) {
  const life = Math.max(0, key.expires - key.madeAt)
  return {
    renewAt: key.madeAt + life * RENEW_FROM,
    switchAt: key.madeAt + life * SWITCH_FROM,
    lastUse: key.expires - Math.min(EXPIRY_MARGIN_MS, life / 20),
  }
}

// When `next` takes over from `current`: at nine tenths of the key's life,
// but not before the successor was announced for as long as a successor
// made on time is, unless the key's life ends first.
export function switchTime(current, next) {
  const { renewAt, switchAt, lastUse } = keyTimes(current)
  return Math.min(lastUse, Math.max(switchAt, next.madeAt + (switchAt - renewAt)))
}

export const Step = Object.freeze({
  KEEP: 'keep', // the record holds as it is
  MAKE: 'make', // no usable key: a new one is the key
  RENEW: 'renew', // a successor is made beside the key
  SWITCH: 'switch', // the successor becomes the key
})

const isKey = (key) => !!key && !!key.certificate && typeof key.fingerprint === 'string' && Number.isFinite(key.expires) && Number.isFinite(key.madeAt)

// What the stored `record` ({ current, next }) needs at `now`; `usable(key)`
// says whether the browser takes a key's certificate.
export function stepFor(record, now, usable = () => true) {
  const fit = (key) => isKey(key) && now < keyTimes(key).lastUse && usable(key)
  const current = record && fit(record.current) ? record.current : null
  const next = record && fit(record.next) ? record.next : null
  if (!current) return next ? Step.SWITCH : Step.MAKE
  if (next) return now >= switchTime(current, next) ? Step.SWITCH : Step.KEEP
  return now >= keyTimes(current).renewAt ? Step.RENEW : Step.KEEP
}

function applyStep(record, step, fresh) {
  const version = ((record && record.version) || 0) + 1
  if (step === Step.MAKE) return { version, current: fresh, next: null }
  if (step === Step.RENEW) return { version, current: record.current, next: fresh }
  return { version, current: record.next, next: null }
}

// Where the record lives: IndexedDB, shared by the tabs, or the page's memory.
class StoredRecord {
  constructor(db) {
    this.db = db
  }

  read() {
    return this.db.get(KEYS, RECORD)
  }

  // Writes `replacement` unless another tab wrote since `seen` was read.
  async replace(seen, replacement) {
    const tx = this.db.transaction(KEYS, 'readwrite')
    const stored = await tx.store.get(RECORD)
    if (((stored && stored.version) || 0) === ((seen && seen.version) || 0)) await tx.store.put(replacement, RECORD)
    await tx.done
  }
}

class PageRecord {
  constructor() {
    this.record = null
  }

  async read() {
    return this.record
  }

  async replace(seen, replacement) {
    this.record = replacement
  }
}

export class DeviceCertificate extends EventEmitter {
  //   openDb(): the device database (device-db.js), or a rejection
  //   generate(): a new key, as generateDeviceKey makes it
  //   works(certificate): whether the browser takes it
  //   timers: { setTimeout, clearTimeout }
  constructor({ openDb, generate = () => generateDeviceKey(), works = (c) => certificateWorks(c), now = Date.now, timers = globalThis }) {
    super()
    this.openDb = openDb
    this.generate = generate
    this.works = works
    this.now = now
    this.timers = timers
    this.place = null
    this.record = null
    this.timer = null
    // Fingerprints whose certificates the browser was seen to take.
    this.working = new Set()
    // lasting: the key is kept for the next visit; fingerprint: the key in
    // use, empty while there is none; keys: it and its announced successor.
    this.state = { lasting: false, fingerprint: '', keys: [] }
  }

  // Finds or makes the key. Never rejects: a browser that keeps nothing
  // gets a key for this page, or none.
  async load() {
    try {
      this.place = new StoredRecord(await this.openDb())
      await this.settle()
      this.state.lasting = true
    } catch (err) {
      console.warn('device key not kept:', err)
      this.place = new PageRecord()
      try {
        await this.settle()
      } catch (reason) {
        console.warn('no device key:', reason)
      }
    }
    this.adopt()
    this.plan()
  }

  usable(key) {
    if (this.working.has(key.fingerprint)) return true
    if (!this.works(key.certificate)) return false
    this.working.add(key.fingerprint)
    return true
  }

  // Brings the record to what the time asks for, each step a
  // compare-and-set; a step another tab took first is read back.
  async settle() {
    for (let round = 0; round < MAX_ROUNDS; round++) {
      const record = await this.place.read()
      const step = stepFor(record, this.now(), (key) => this.usable(key))
      if (step === Step.KEEP) {
        this.record = record
        return
      }
      const fresh = step === Step.SWITCH ? null : await this.generate()
      if (fresh) this.working.add(fresh.fingerprint)
      await this.place.replace(record, applyStep(record, step, fresh))
    }
    throw new Error('the device key did not settle')
  }

  adopt() {
    const before = this.state.keys.join(' ')
    const { current, next } = this.record || {}
    this.state.fingerprint = current ? current.fingerprint : ''
    this.state.keys = [current, next].filter(Boolean).map((k) => k.fingerprint)
    if (this.state.keys.join(' ') !== before) this.emit('changed', this.state)
  }

  // Looks again when the next step is due.
  plan() {
    this.timers.clearTimeout(this.timer)
    this.timer = null
    const { current, next } = this.record || {}
    if (!current) return
    const { renewAt, lastUse } = keyTimes(current)
    const now = this.now()
    const due = [next ? switchTime(current, next) : renewAt, lastUse].filter((t) => t > now)
    if (due.length === 0) return
    const wait = Math.min(MAX_WAIT_MS, Math.min(...due) - now)
    this.timer = this.timers.setTimeout(() => this.renew(), wait)
  }

  async renew() {
    this.timer = null
    try {
      await this.settle()
    } catch (err) {
      console.warn('device key not renewed:', err)
    }
    this.adopt()
    this.plan()
  }

  // The certificates for a connection made now: the key, or from its switch
  // time on its successor; none when neither may be used any more (the
  // browser then makes one for the connection).
  certificates() {
    const { current, next } = this.record || {}
    if (!current) return undefined
    const now = this.now()
    const order = next && now >= switchTime(current, next) ? [next, current] : [current, next]
    const key = order.find((k) => k && now < keyTimes(k).lastUse)
    return key ? [key.certificate] : undefined
  }

  stop() {
    this.timers.clearTimeout(this.timer)
    this.timer = null
  }
}
