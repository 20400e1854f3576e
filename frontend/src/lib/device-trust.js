// Which devices the page talks with, as their keys say, and what it trusts
// them with. A device is known by the fingerprint its connection's remote
// description announces (remoteFingerprint), which the browser has checked
// the DTLS handshake against: only the holder of that key can speak on the
// connection. Whatever a device says of itself in messages counts only for
// the key of the connection it came on.
//
// Each page tells the other, on every chat connection that opens, whether
// its key lasts and which keys it holds (its key and an announced
// successor): a trusted device's successor is trusted from then on
// (trust-store.js), and a device whose key does not last is not offered
// trust, since its next visit would present another.
import { isFingerprint } from './trust-store.js'
import { remoteFingerprint, remoteFingerprintSoon } from './verification-code.js'

export const DEVICE_KEY_TYPE = 'device-key'
// Its key and one successor.
export const MAX_ANNOUNCED_KEYS = 2

export function deviceKeyMessage({ lasting, keys }) {
  return { type: DEVICE_KEY_TYPE, lasting: !!lasting, keys: keys.slice(0, MAX_ANNOUNCED_KEYS) }
}

// { lasting, keys } of a device-key message, or null for any other message.
export function readDeviceKeyMessage(data) {
  if (!data || typeof data !== 'object' || data.type !== DEVICE_KEY_TYPE) return null
  const keys = Array.isArray(data.keys) ? data.keys.filter(isFingerprint).slice(0, MAX_ANNOUNCED_KEYS) : []
  return { lasting: data.lasting === true, keys }
}

export const Standing = Object.freeze({
  NONE: '', // no connection shows the device's key
  TRUSTED: 'trusted',
  // Another key under the ID or name of a trusted device: not that device.
  MISMATCH: 'mismatch',
  UNTRUSTED: 'untrusted',
})

// Why the page does not offer to trust a device, if it does not.
export const TrustBlock = Object.freeze({
  NONE: '',
  NO_STORE: 'noStore', // this browser keeps no trust
  NOT_LASTING: 'notLasting', // the other device keeps no key
  UNKNOWN: 'unknown', // the other page said nothing of its key (an older page)
})

// How the device of key `fingerprint`, seen as `peer` with `name`, stands
// with the trust store `store`.
export function standingOf({ fingerprint, peer, name }, store) {
  if (!fingerprint) return Standing.NONE
  if (store.find(fingerprint)) return Standing.TRUSTED
  return store.knownAs(peer, name).length > 0 ? Standing.MISMATCH : Standing.UNTRUSTED
}

export class DeviceTrust {
  //   key: the page's DeviceCertificate (its state: lasting, keys)
  //   store: the TrustStore
  //   nameOf(peer): the name a device gave itself, or ''
  //   timers: { setTimeout, clearTimeout }
  constructor({ key, store, nameOf = () => '', timers = globalThis }) {
    this.key = key
    this.store = store
    this.nameOf = nameOf
    this.timers = timers
    // Per device ID, the connection its fingerprint was read from.
    this.sources = new Map()
    // Per fingerprint, what its device said of its keys.
    this.announcements = new Map()
    // seen: per device ID, the key of its open chat connection;
    // lasting: per fingerprint, whether its device says the key lasts.
    this.state = { seen: {}, lasting: {} }
  }

  // What this page says of its key on each chat connection.
  greeting() {
    return deviceKeyMessage(this.key.state)
  }

  // A chat connection to `peer` opened: its key is the device's, as long as
  // the connection lasts.
  async connectionOpened(peer, conn) {
    let closed = false
    conn.on('close', () => {
      closed = true
      if (this.sources.get(peer) !== conn) return
      this.sources.delete(peer)
      const { [peer]: gone, ...rest } = this.state.seen
      this.state.seen = rest
    })
    const fingerprint = await remoteFingerprintSoon(conn, { timers: this.timers })
    if (!fingerprint || closed) return
    this.sources.set(peer, conn)
    this.state.seen = { ...this.state.seen, [peer]: fingerprint }
    if (this.store.find(fingerprint)) this.store.seen(fingerprint, { id: peer, name: this.nameOf(peer) })
  }

  // The server's list of registered IDs. A device that left it no longer
  // holds its ID, even while its connection seems open (a page that closed
  // abruptly is noticed only when its connection times out): whoever takes
  // the ID next has shown no key yet.
  peersListed(ids) {
    const listed = new Set(ids)
    const gone = Object.keys(this.state.seen).filter((peer) => !listed.has(peer))
    if (gone.length === 0) return
    for (const peer of gone) this.sources.delete(peer)
    this.state.seen = Object.fromEntries(Object.entries(this.state.seen).filter(([peer]) => listed.has(peer)))
  }

  // A message other than a text on a chat connection, which counts for the
  // key that connection proved: a device-key message is taken in.
  async message(peer, data, conn) {
    const announced = readDeviceKeyMessage(data)
    if (!announced) return
    const fingerprint = await remoteFingerprintSoon(conn, { timers: this.timers })
    if (!fingerprint) return
    this.announcements.set(fingerprint, announced)
    this.state.lasting = { ...this.state.lasting, [fingerprint]: announced.lasting }
    if (this.store.find(fingerprint)) await this.store.carryOver(fingerprint, announced.keys)
  }

  // The user compared the code of the connection that shows `fingerprint`
  // for `peer`. What that key announced before is taken as if said now.
  async trust({ fingerprint, peer }) {
    if (!(await this.store.trust(fingerprint, { id: peer, name: this.nameOf(peer) }))) return
    const announced = this.announcements.get(fingerprint)
    if (announced) await this.store.carryOver(fingerprint, announced.keys)
  }

  forget(fingerprint) {
    return this.store.forget(fingerprint)
  }

  setAutoAccept(fingerprint, on) {
    return this.store.setAutoAccept(fingerprint, on)
  }

  // Whether files offered on `conn` are taken without asking: only when the
  // key that connection proved is trusted with it.
  autoAccepts(conn) {
    const device = this.store.find(remoteFingerprint(conn))
    return !!device && device.autoAccept
  }

  // What the page shows of the device `peer` whose connection shows
  // `fingerprint`: { standing, block, autoAccept }.
  view({ fingerprint, peer }) {
    const standing = standingOf({ fingerprint, peer, name: this.nameOf(peer) }, this.store)
    const device = this.store.find(fingerprint)
    let block = TrustBlock.NONE
    if (!this.store.state.available) block = TrustBlock.NO_STORE
    else if (!(fingerprint in this.state.lasting)) block = TrustBlock.UNKNOWN
    else if (!this.state.lasting[fingerprint]) block = TrustBlock.NOT_LASTING
    return { standing, block, autoAccept: !!device && device.autoAccept }
  }

  // The standing of each device of `peers` that a chat connection shows,
  // for the marks on their buttons.
  marks(peers) {
    const marks = {}
    for (const peer of peers) {
      const fingerprint = this.state.seen[peer]
      if (!fingerprint) continue
      const standing = standingOf({ fingerprint, peer, name: this.nameOf(peer) }, this.store)
      if (standing === Standing.TRUSTED || standing === Standing.MISMATCH) marks[peer] = standing
    }
    return marks
  }
}
