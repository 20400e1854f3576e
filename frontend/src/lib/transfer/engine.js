// The transfer engine of a page: sends batches of files to other pages and
// takes theirs, over links of their own (negotiation.js, link.js), and keeps
// every transfer's state for the page to show.
//
// The owner supplies `connect(peerId, options)`, which opens a PeerJS data
// connection, and passes `handleConnection` each incoming connection that
// offers the engine (the page's router, connection-router.js). When a peer
// can be reached again (it is back in the peer list, or this page's
// signalling came back) the owner calls `peerReachable(peerId)`; interrupted
// batches to that peer then resume at once instead of at their next retry.
// `peerMissing(peerId)` says the server's list no longer names it; a device
// whose link broke or that went missing and that no new link reached within
// the grace of departures.js has left, and its batches say so ('left');
// `peerLeft(peerId)` says so at once.
//
// `makePreview(file, maxBytes)` gives a picture's preview for the offer (base64,
// or null); the receiving batch holds the previews it was offered.
//
// Two pages of the same server may move a batch's frames through it
// (`lanes`: { client (lane-client.js), allowed() }): the sender opens a lane
// for each new link, the receiver takes it or not, and either way the
// batch's control messages stay on the link (sender.js, receiver.js).
//
// A receiving page remembers the batches it accepted (incoming-records.js)
// with their stored parts, so that after a reload it takes the sender's
// resume where it stopped; and a new offer of a file that a stopped batch
// from the same device holds part of continues that part.
//
// The older pages' flow is an adapter the negotiation turns to (`legacy`,
// legacy-transfers.js): `sendBatch(conn, files, transfers)` takes over a
// batch whose receiving page did not say hello, on the same connection and
// under the same entries; `accept(conn, early)` receives on a connection
// whose sender announced a file the legacy way after all.
//
// Events:
//   'transfer' (transfer)      a new transfer's state, to show
//   'update'   (transfer)      a transfer's state changed
//   'offer'    (IncomingBatch) a page offers files: call accept() or reject()
// All of it runs on the page's event loop.

import { EventEmitter } from 'events'
import { Link } from './link.js'
import { OutgoingBatch, PREVIEWS_TIME_MS, toHex } from './sender.js'
import { IncomingBatch } from './receiver.js'
import { MAX_BLOCK_SIZE, MAX_FILES, MAX_NAME_LENGTH, MIN_BLOCK_SIZE, controlMessage, newBatchId, parseControl } from './messages.js'
import { FRAME_HEADER_BYTES } from './frame.js'
import {
  HELLO_AGAIN_MS,
  HELLO_TIMEOUT_MS,
  engineConnectionMetadata,
  helloLaneCiphers,
  helloMessage,
  isHello,
  isLegacyAnnouncement,
} from './negotiation.js'
import { createBlockDigester, createFileHasher } from './digest.js'
import { DEFAULT_HIGH_WATERMARK, DEFAULT_LOW_WATERMARK } from './flow.js'
import { sinkFactory } from './sinks.js'
import { keepAfterDownloadMs, saveFile } from './save.js'
import { isFinal } from './transfer-state.js'
import { DepartureWatch } from './departures.js'
import { IncomingRecords } from './incoming-records.js'
import { findContinued } from './resume-point.js'
import { chooseLaneCipher, fastLaneCiphers, newLaneKey } from './lane-seal.js'
import { framedSize } from './lane-parts.js'
import { laneBlockSize, partCapacity } from './lane-transport.js'

export const DEFAULT_BLOCK_SIZE = 256 * 1024 - FRAME_HEADER_BYTES
// The receiver's credit: how far the sender may run ahead of what it stored.
// What a receiver holds unstored is lost if its page is reloaded and is sent
// again: the window bounds that too.
export const DEFAULT_WINDOW_BYTES = 8 * 1024 * 1024
export const DEFAULT_READ_AHEAD_BYTES = 2 * 1024 * 1024
// A lane moves parts of about a MiB, a few at a time; its window holds
// several of them, and no more than the channel's, since what a receiver
// holds unstored is sent again after a reload whatever path brought it.
export const DEFAULT_LANE_WINDOW_BYTES = 8 * 1024 * 1024
export const CONNECT_TIMEOUT_MS = 20000
const RECONNECT_DELAYS_MS = [500, 1000, 2000, 5000, 10000, 20000, 30000]

export class TransferEngine extends EventEmitter {
  constructor({
    connect,
    legacy = null,
    openSink = sinkFactory(),
    blockDigester = createBlockDigester,
    save = saveFile,
    keepMs = keepAfterDownloadMs,
    blockSize = DEFAULT_BLOCK_SIZE,
    low = DEFAULT_LOW_WATERMARK,
    high = DEFAULT_HIGH_WATERMARK,
    windowBytes = DEFAULT_WINDOW_BYTES,
    readAheadBytes = DEFAULT_READ_AHEAD_BYTES,
    laneWindowBytes = DEFAULT_LANE_WINDOW_BYTES,
    lanes = null,
    makePreview = null,
    previewsTimeMs = PREVIEWS_TIME_MS,
    laneCiphers = fastLaneCiphers(),
    helloTimeoutMs = HELLO_TIMEOUT_MS,
    connectTimeoutMs = CONNECT_TIMEOUT_MS,
    now = () => performance.now(),
    timers = globalThis,
    records = new IncomingRecords({ storage: globalThis.localStorage || null }),
    departureGraceMs,
  }) {
    super()
    if (blockSize < MIN_BLOCK_SIZE || blockSize > MAX_BLOCK_SIZE) throw new RangeError(`block size ${blockSize}`)
    this.connect = connect
    this.legacy = legacy
    this.openSink = openSink
    this.blockDigester = blockDigester
    this.save = save
    this.keepMs = keepMs
    this.blockSize = blockSize
    this.flowBytes = { low, high, windowBytes, readAheadBytes, laneWindowBytes }
    this.lanes = lanes
    this.makePreview = makePreview
    this.previewsTimeMs = previewsTimeMs
    // The lane ciphers this page runs fast, the fastest first.
    this.laneCiphers = laneCiphers
    this.helloTimeoutMs = helloTimeoutMs
    this.connectTimeoutMs = connectTimeoutMs
    this.now = now
    this.timers = timers
    this.transfers = []
    // Test hooks (damageNextBlock) only; a page never sets it otherwise.
    this.damageNext = false
    this.outgoing = new Map()
    this.incoming = new Map()
    this.digestBlock = null
    this.records = records
    this.departures = new DepartureWatch({
      timers,
      onDeparted: (peer) => this.departed(peer),
      ...(departureGraceMs ? { graceMs: departureGraceMs } : {}),
    })
    // Dials under way: { peer, abort() }.
    this.dialing = new Set()
    // Block bytes sent by batches that finished (a test measures re-sends).
    this.payloadSentBefore = 0
  }

  flowFor(blockSize) {
    const { low, high, windowBytes, readAheadBytes, laneWindowBytes } = this.flowBytes
    const windowBlocks = Math.max(2, Math.ceil(windowBytes / blockSize))
    return {
      low,
      high,
      windowBlocks,
      laneWindowBlocks: Math.max(windowBlocks, Math.ceil(laneWindowBytes / blockSize)),
      readAhead: Math.max(2, Math.ceil(readAheadBytes / blockSize)),
      haveEveryBlocks: Math.max(1, Math.floor(windowBlocks / 8)),
    }
  }

  async digester() {
    if (!this.digestBlock) this.digestBlock = this.blockDigester()
    return this.digestBlock
  }

  // --- sending

  // Offers `files` (File objects) to `peer` as one batch; the receiving page
  // is asked once for all of them.
  async sendFiles(peer, files) {
    const named = Array.from(files, (f) => (f.name && f.name.length <= MAX_NAME_LENGTH ? f : renamed(f)))
    if (named.length === 0 || named.length > MAX_FILES) throw new RangeError(`a batch holds 1 to ${MAX_FILES} files`)
    const digestBlock = await this.digester()
    const batch = new OutgoingBatch({
      batch: newBatchId(),
      peer,
      files: named,
      blockSize: this.blockSize,
      digestBlock,
      createFileHasher,
      flow: this.flowFor(this.blockSize),
      now: this.now,
      timers: this.timers,
      tamper: () => this.takeDamage(),
      openLane: () => this.openLane(batch),
      makePreview: this.makePreview,
      previewsTimeMs: this.previewsTimeMs,
    })
    batch.linked = false
    batch.dialing = false
    batch.attempts = 0
    batch.retry = null
    this.outgoing.set(batch.id, batch)
    this.track(batch)
    batch.on('interrupted', () => this.scheduleRedial(batch))
    batch.on('finished', () => {
      this.timers.clearTimeout(batch.retry)
      this.outgoing.delete(batch.id)
      this.payloadSentBefore += batch.payloadSent
    })
    this.dial(batch)
    return batch
  }

  async dial(batch) {
    if (batch.dialing || batch.finished || batch.link) return
    batch.dialing = true
    this.timers.clearTimeout(batch.retry)
    batch.retry = null
    const first = !batch.linked
    let conn = null
    let lane = null
    try {
      conn = this.connect(batch.peer, { reliable: true, metadata: engineConnectionMetadata() })
      if (!conn) throw new Error('no connection')
      const hello = await this.helloOn(conn, batch.peer)
      if (batch.finished) {
        conn.close()
        return
      }
      if (!hello) {
        if (first) {
          this.fallBack(batch, conn)
          return
        }
        throw new Error('no hello')
      }
      batch.laneCiphers = helloLaneCiphers(hello)
      const largest = conn.peerConnection && conn.peerConnection.sctp && conn.peerConnection.sctp.maxMessageSize
      if (largest && batch.blockSize + FRAME_HEADER_BYTES > largest) {
        const size = Math.max(MIN_BLOCK_SIZE, Math.floor((largest - FRAME_HEADER_BYTES) / 1024) * 1024)
        batch.useBlockSize(size, this.flowFor(size))
      }
      lane = await this.openLane(batch)
      await batch.prepareOffer()
      const link = new Link(conn)
      await link.opened()
      if (batch.finished) {
        link.close()
        return
      }
      batch.linked = true
      batch.attempts = 0
      batch.attach(link, lane)
      lane = null
    } catch {
      if (lane) this.lanes.client.end(lane.id)
      if (conn) conn.close()
      if (!batch.finished) {
        for (const t of batch.transfers) if (!['interrupted', 'left'].includes(t.state) && !isFinal(t)) batch.setState(t, 'interrupted')
        this.scheduleRedial(batch)
      }
    } finally {
      batch.dialing = false
    }
  }

  // A new lane to the batch's receiver, sealed under a key of its own, or
  // null (lanes off, refused, or a lane failed this batch before). Before
  // the first offer the block size shrinks so that a part holds whole
  // frames without waste.
  async openLane(batch) {
    if (!this.lanes || batch.laneFailed || !this.lanes.allowed()) return null
    const { client } = this.lanes
    const opened = await client.open(batch.peer)
    if (!opened.lane) return null
    try {
      const key = newLaneKey()
      const cipher = chooseLaneCipher(this.laneCiphers, batch.laneCiphers)
      const lane = { id: opened.lane, part: opened.part, key: toHex(key), cipher, client, taken: false, uplink: null, openedAt: this.now() }
      const size = laneBlockSize(lane.part)
      if (size && size < batch.blockSize) batch.useBlockSize(size, this.flowFor(size))
      if (framedSize(FRAME_HEADER_BYTES + batch.blockSize) > partCapacity(lane.part)) throw new RangeError('lane parts too small')
      return lane
    } catch {
      client.end(opened.lane)
      return null
    }
  }

  // Resolves with the other page's hello on `conn` once it comes, false if
  // it opens but stays silent; rejects if it never opens or closes.
  // `peerUnreachable(peer)` rejects it at once (the server could not hand
  // the offer over).
  helloOn(conn, peer) {
    return new Promise((resolve, reject) => {
      let timer = null
      const pending = { peer, abort: () => done(new Error('unreachable')) }
      this.dialing.add(pending)
      const done = (err, value) => {
        this.dialing.delete(pending)
        this.timers.clearTimeout(timer)
        conn.off('data', onData)
        conn.off('open', onOpen)
        conn.off('close', onClose)
        conn.off('error', onClose)
        if (err) reject(err)
        else resolve(value)
      }
      const onData = (data) => isHello(data) && done(null, data)
      const onOpen = () => {
        this.timers.clearTimeout(timer)
        timer = this.timers.setTimeout(() => done(null, false), this.helloTimeoutMs)
      }
      const onClose = () => done(new Error('connection closed'))
      conn.on('data', onData)
      conn.on('close', onClose)
      conn.on('error', onClose)
      if (conn.open) onOpen()
      else {
        conn.on('open', onOpen)
        timer = this.timers.setTimeout(() => done(new Error('connection did not open')), this.connectTimeoutMs)
      }
    })
  }

  scheduleRedial(batch) {
    if (batch.finished || batch.retry || batch.dialing) return
    const delay = RECONNECT_DELAYS_MS[Math.min(batch.attempts, RECONNECT_DELAYS_MS.length - 1)]
    batch.attempts++
    batch.retry = this.timers.setTimeout(() => {
      batch.retry = null
      this.dial(batch)
    }, delay)
  }

  fallBack(batch, conn) {
    this.outgoing.delete(batch.id)
    batch.finished = true
    this.transfers = this.transfers.filter((t) => t.batch !== batch.id)
    if (this.legacy) this.legacy.sendBatch(conn, batch.files, batch.transfers)
    else conn.close()
  }

  // --- receiving

  // Takes an incoming data connection whose opener offers the engine.
  handleConnection(conn) {
    let link = null
    let wentLegacy = false
    const helloAgain = []
    const stopHello = () => {
      for (const timer of helloAgain.splice(0)) this.timers.clearTimeout(timer)
    }
    conn.once('close', stopHello)
    const onData = (data) => {
      if (!isLegacyAnnouncement(data)) return
      // The sender gave up waiting for our hello and went the legacy way.
      conn.off('data', onData)
      wentLegacy = true
      stopHello()
      if (link) link.close({ keepConnection: true })
      if (this.legacy) this.legacy.accept(conn, [data])
      else conn.close()
    }
    conn.on('data', onData)
    const start = () => {
      try {
        link = new Link(conn)
      } catch {
        conn.close()
        return
      }
      // Listening before the hello goes out: the offer may come before this
      // side has seen its own channels open.
      link.once('message', (text) => {
        stopHello()
        if (!wentLegacy) this.onFirstMessage(conn, link, text)
      })
      const hello = helloMessage({ laneCiphers: this.laneCiphers })
      conn.send(hello)
      for (const ms of HELLO_AGAIN_MS) helloAgain.push(this.timers.setTimeout(() => conn.open && conn.send(hello), ms))
      link.opened().catch(() => {})
    }
    if (conn.open) start()
    else conn.once('open', start)
  }

  // Runs without a pause up to the batch's attach, so that no message that
  // follows the first is missed.
  onFirstMessage(conn, link, text) {
    const parsed = parseControl(text)
    const refuse = (batchId, code) => {
      if (batchId) link.send(controlMessage('error', batchId, { code }))
      link.linger(this.timers)
    }
    if (!parsed.ok) return refuse(null)
    const m = parsed.message
    const existing = this.incoming.get(m.batch)
    // A batch belongs to the page that offered it; nobody else resumes it.
    if (existing && existing.peer !== conn.peer) return refuse(m.batch, 'unknown-batch')
    if (m.type === 'resume') {
      if (existing) return existing.attach(link, m)
      // This page was reloaded since it accepted the batch.
      const record = this.records && this.records.get(m.batch)
      if (!record || record.peer !== conn.peer) return refuse(m.batch, 'unknown-batch')
      const restored = this.newIncoming(m.batch, conn.peer, record)
      if (!restored) return refuse(m.batch, 'unknown-batch')
      restored.restore(record)
      this.track(restored)
      return restored.attach(link, m)
    }
    if (m.type !== 'offer') return refuse(m.batch, 'protocol')
    if (existing) return existing.attach(link, m)
    const batch = this.newIncoming(m.batch, conn.peer, m)
    this.track(batch)
    batch.attach(link, m)
    this.continueKept(batch)
    return undefined
  }

  // An incoming batch of `offer` (a checked offer, or a record's copy of
  // one); null when a record does not make one.
  newIncoming(id, peer, offer) {
    const parsed = parseControl(controlMessage('offer', id, { blockSize: offer.blockSize, files: offer.files }))
    if (!parsed.ok) return null
    const batch = new IncomingBatch({
      batch: id,
      peer,
      offer: parsed.message,
      digestBlock: (bytes) => this.digester().then((digest) => digest(bytes)),
      createFileHasher,
      openSink: this.openSink,
      save: this.save,
      keepMs: this.keepMs,
      flow: this.flowFor(parsed.message.blockSize),
      now: this.now,
      timers: this.timers,
      records: this.records,
      lanes: this.lanes,
    })
    this.incoming.set(batch.id, batch)
    batch.on('finished', () => this.incoming.delete(batch.id))
    return batch
  }

  // Files of a new batch that continue parts kept from an earlier send of
  // the same device take those over; if that is every file, the earlier
  // answer holds and nobody is asked again.
  async continueKept(batch) {
    const kept = []
    for (const other of this.incoming.values()) if (other !== batch && other.peer === batch.peer) kept.push(...other.keptFiles())
    const matches = []
    batch.offered.forEach((f, file) => {
      const found = findContinued(kept, { peer: batch.peer, name: f.name, size: f.size, blockSize: batch.blockSize, first: f.first })
      if (!found) return
      kept.splice(kept.indexOf(found), 1)
      matches.push(batch.adopt(file, found.batch, found.file))
    })
    if (matches.length === 0) return this.emit('offer', batch)
    await Promise.all(matches)
    if (batch.finished) return undefined
    if (matches.length === batch.transfers.length) return batch.accept()
    return this.emit('offer', batch)
  }

  // --- the owner's seams

  peerReachable(peer) {
    for (const batch of this.outgoing.values()) {
      if (batch.peer === peer && !batch.link && !batch.finished) this.dial(batch)
    }
  }

  batchesWith(peer) {
    return [...this.outgoing.values(), ...this.incoming.values()].filter((b) => b.peer === peer && !b.finished)
  }

  // The server's list does not name `peer`.
  peerMissing(peer) {
    if (this.batchesWith(peer).length > 0) this.departures.missing(peer)
  }

  // The server could not reach `peer`: a dial to it waits no longer.
  peerUnreachable(peer) {
    for (const pending of [...this.dialing]) if (pending.peer === peer) pending.abort()
    this.peerMissing(peer)
  }

  // Long off the server's list: no more grace.
  peerLeft(peer) {
    this.departures.back(peer)
    this.departed(peer)
  }

  // A link that still brings data is alive, whatever the list says (the
  // device may only have lost the server); the other batches say their
  // device left.
  departed(peer) {
    for (const batch of this.batchesWith(peer)) {
      if (!batch.link || this.now() - batch.heardAt >= this.departures.graceMs) batch.depart()
    }
  }

  // Where a received file of `size` bytes would go if it came now
  // (sinks.js): 'download', 'disk', 'stored', 'memory', or null if unknown.
  placeFor(size) {
    return typeof this.openSink.placeFor === 'function' ? this.openSink.placeFor(size) : null
  }

  // Block bytes this page has sent, again-sent ones included.
  payloadSent() {
    let sum = this.payloadSentBefore
    for (const batch of this.outgoing.values()) sum += batch.payloadSent
    return sum
  }

  cancel(transfer) {
    const batch = this.outgoing.get(transfer.batch) || this.incoming.get(transfer.batch)
    if (batch) batch.cancelFile(transfer.index)
  }

  cancelBatch(batchId) {
    const batch = this.outgoing.get(batchId) || this.incoming.get(batchId)
    if (batch) batch.cancel()
  }

  // --- test hooks: faults that a browser test cannot make from outside

  // Closes the data connection of every batch that has one, as a network
  // that drops would; the batches resume on new ones. Returns how many.
  closeLinks() {
    let closed = 0
    for (const batch of [...this.outgoing.values(), ...this.incoming.values()]) {
      if (!batch.link) continue
      batch.link.close()
      closed++
    }
    return closed
  }

  // The next block this page sends leaves with one byte changed after its
  // digest was taken, as a corrupting path would change it.
  damageNextBlock() {
    this.damageNext = true
  }

  takeDamage() {
    const damage = this.damageNext
    this.damageNext = false
    return damage
  }

  track(batch) {
    for (const t of batch.transfers) {
      this.transfers.push(t)
      this.emit('transfer', t)
    }
    batch.on('update', (t) => this.emit('update', t))
    batch.on('interrupted', () => this.departures.missing(batch.peer))
    batch.on('linked', () => this.departures.back(batch.peer))
  }
}

// A file without a usable name (a pasted image may have none) goes out under
// a plain one; its bytes are untouched.
function renamed(file) {
  const name = file.name ? file.name.slice(0, MAX_NAME_LENGTH) : 'file'
  return new File([file], name, { type: file.type })
}
