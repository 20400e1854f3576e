// The devices this browser trusts, each known by the fingerprint of its
// device key (device-certificate.js), never by its ID or name: any page can
// take an ID or a name, none can present another browser's key. The IDs and
// names a trusted device was seen under are kept beside it, so that the page
// can warn when another key comes under one of them.
//
// A device that renews its key says so over a connection its current key
// authenticates; the successor is then trusted with the same settings
// (carryOver), and once a connection presents it, the old key is dropped.
// A device with an announced successor is one device: forgetting it, or
// switching its auto-accept, acts on both keys.
//
// Kept in the browser's device database, shared by its tabs; a change in one
// tab is told to the others over a BroadcastChannel, which read it again.
import { TRUSTED } from './device-db.js'

export const TRUST_CHANNEL = 'vantri.trust'
// The IDs and names kept per device, the latest first.
export const KNOWN_LIMIT = 4

const FINGERPRINT = /^[a-z0-9-]+ [0-9A-F]{2}(:[0-9A-F]{2})+$/

export function isFingerprint(value) {
  return typeof value === 'string' && value.length <= 200 && FINGERPRINT.test(value)
}

const remember = (list, value) => (value ? [value, ...list.filter((v) => v !== value)].slice(0, KNOWN_LIMIT) : list)

// What is stored of a device: plain values only (the page's copy may be reactive).
function toRecord(d) {
  return {
    fingerprint: d.fingerprint,
    id: d.id,
    name: d.name,
    ids: [...d.ids],
    names: [...d.names],
    autoAccept: !!d.autoAccept,
    trustedAt: d.trustedAt,
    renewedFrom: d.renewedFrom || '',
    renewedTo: d.renewedTo || '',
  }
}

export class TrustStore {
  //   openDb(): the device database (device-db.js), or a rejection
  //   channel: a BroadcastChannel to the browser's other tabs, or null
  constructor({ openDb, channel = null, now = Date.now }) {
    this.openDb = openDb
    this.channel = channel
    this.now = now
    this.db = null
    // Writes go one after another, in the order they were made.
    this.queue = Promise.resolve()
    // available: trust can be kept here; devices: every trusted key's
    // record, { fingerprint, id, name, ids, names, autoAccept, trustedAt,
    // renewedFrom, renewedTo }.
    this.state = { available: false, devices: [] }
    if (channel) channel.onmessage = () => this.reload()
  }

  async load() {
    try {
      this.db = await this.openDb()
      this.state.available = true
      await this.reload()
    } catch (err) {
      console.warn('trusted devices not kept:', err)
    }
  }

  async reload() {
    if (!this.db) return
    try {
      this.state.devices = (await this.db.getAll(TRUSTED)).filter((d) => isFingerprint(d.fingerprint))
    } catch (err) {
      console.warn('trusted devices not read:', err)
    }
  }

  find(fingerprint) {
    return (fingerprint && this.state.devices.find((d) => d.fingerprint === fingerprint)) || null
  }

  // The records of one device: `fingerprint`'s and those it renewed from or to.
  chainOf(fingerprint) {
    const chain = []
    const visit = (fp) => {
      const d = this.find(fp)
      if (!d || chain.includes(d)) return
      chain.push(d)
      visit(d.renewedFrom)
      visit(d.renewedTo)
    }
    visit(fingerprint)
    return chain
  }

  // One entry per device, the latest key's, newest trust first.
  shown() {
    return this.state.devices.filter((d) => !d.renewedTo || !this.find(d.renewedTo)).sort((a, b) => b.trustedAt - a.trustedAt)
  }

  // Trusted devices that were seen under `id` or `name`.
  knownAs(id, name) {
    return this.state.devices.filter((d) => (id && d.ids.includes(id)) || (name && d.names.includes(name)))
  }

  // The user compared the code: the device of `fingerprint`, now seen as `id`
  // and `name`, is trusted.
  trust(fingerprint, { id = '', name = '' } = {}) {
    if (!this.state.available || !isFingerprint(fingerprint)) return Promise.resolve(false)
    const known = this.find(fingerprint)
    if (known) return this.seen(fingerprint, { id, name }).then(() => true)
    const device = {
      fingerprint,
      id,
      name,
      ids: remember([], id),
      names: remember([], name),
      autoAccept: false,
      trustedAt: this.now(),
      renewedFrom: '',
      renewedTo: '',
    }
    this.state.devices = [...this.state.devices, device]
    return this.write([device], []).then(() => true)
  }

  // Forgets the device of `fingerprint`, every key of it.
  forget(fingerprint) {
    const chain = this.chainOf(fingerprint)
    if (chain.length === 0) return Promise.resolve()
    this.state.devices = this.state.devices.filter((d) => !chain.includes(d))
    return this.write([], chain)
  }

  setAutoAccept(fingerprint, on) {
    const chain = this.chainOf(fingerprint)
    if (chain.length === 0) return Promise.resolve()
    this.replace(chain.map((d) => ({ ...d, autoAccept: !!on })))
    return this.write(chain.map((d) => this.find(d.fingerprint)), [])
  }

  // A trusted device announced over a connection its key `fingerprint`
  // authenticated that it also holds, or will hold, the keys `keys`: they
  // are trusted as it is. Nothing for a key that is not trusted.
  carryOver(fingerprint, keys) {
    const from = this.find(fingerprint)
    if (!from) return Promise.resolve()
    const added = []
    let last = from
    for (const key of keys) {
      if (key === fingerprint || !isFingerprint(key) || this.find(key)) continue
      const successor = { ...toRecord(last), fingerprint: key, renewedFrom: last.fingerprint, renewedTo: '' }
      added.push(successor)
      this.replace([{ ...last, renewedTo: key }])
      last = successor
      this.state.devices = [...this.state.devices, successor]
    }
    if (added.length === 0) return Promise.resolve()
    return this.write([this.find(fingerprint), ...added.map((d) => this.find(d.fingerprint))], [])
  }

  // A connection presented the trusted key `fingerprint` from `id` and
  // `name`: they are remembered, and the keys it renewed from are not
  // needed any more.
  seen(fingerprint, { id = '', name = '' } = {}) {
    const device = this.find(fingerprint)
    if (!device) return Promise.resolve()
    const older = []
    for (let fp = device.renewedFrom; fp; ) {
      const d = this.find(fp)
      if (!d || older.includes(d)) break
      older.push(d)
      fp = d.renewedFrom
    }
    // A page may not have the names yet when a connection opens.
    const updated = {
      ...device,
      id: id || device.id,
      name: name || device.name,
      ids: remember(device.ids, id),
      names: remember(device.names, name),
      renewedFrom: '',
    }
    const unchanged = JSON.stringify(toRecord(updated)) === JSON.stringify(toRecord(device))
    if (unchanged && older.length === 0) return Promise.resolve()
    this.state.devices = this.state.devices.filter((d) => !older.includes(d))
    this.replace([updated])
    return this.write([this.find(fingerprint)], older)
  }

  replace(devices) {
    const byFingerprint = new Map(devices.map((d) => [d.fingerprint, d]))
    this.state.devices = this.state.devices.map((d) => byFingerprint.get(d.fingerprint) || d)
  }

  write(puts, deletes) {
    const puts_ = puts.map(toRecord)
    const deletes_ = deletes.map((d) => d.fingerprint)
    this.queue = this.queue
      .then(async () => {
        if (!this.db) return
        const tx = this.db.transaction(TRUSTED, 'readwrite')
        await Promise.all([...puts_.map((r) => tx.store.put(r)), ...deletes_.map((fp) => tx.store.delete(fp)), tx.done])
        if (this.channel) this.channel.postMessage('changed')
      })
      .catch((err) => console.warn('trusted devices not written:', err))
    return this.queue
  }
}
