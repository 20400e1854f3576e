// The receiving side of one batch: waits for the user's answer, then takes
// the block frames in stream order, checks each against its digest, stores it
// (sinks.js) or streams it into the file's download (streamed-save.js),
// checks the whole file's digest against the sender's, and hands the file
// over as a download (or lets its streamed download complete). Survives a
// broken link: when the sender comes back with a new one, it says where it
// stands.
//
// An offer or a resume may bring a server lane (lane-transport.js): taken
// (if this page allows lanes), its frames go where the link's frames go. A
// lane that fails here is ended and the sender told ('direct'); it then
// resumes on the link, as it also does when its own side of the lane fails.
//
// Events: those of Batch (batch.js).

import { Batch } from './batch.js'
import { blockLength, bytesBefore } from './blocks.js'
import { decodeFrame } from './frame.js'
import { controlMessage } from './messages.js'
import { addBlockDigestsOf, sameBytes } from './digest.js'
import { KEEP_UNFINISHED_MS } from './incoming-records.js'
import { LaneReader } from './lane-transport.js'
import { LANE_CIPHER } from './lane-seal.js'
import { resumePoint } from './resume-point.js'
import { toHex } from './sender.js'
import { isFinal, newTransfer } from './transfer-state.js'

export class IncomingBatch extends Batch {
  // offer: the checked offer message. openSink(fileName, group, options) →
  // Promise of a sink (sinks.js sinkFactory); save(blob, name, transfer)
  // hands a finished file over; keepMs(size) says how long a sink that
  // must outlive the download stays after the hand-over.
  // records: IncomingRecords (incoming-records.js) or null.
  // lanes: { client (lane-client.js), allowed() }, or null.
  constructor({ batch, peer, offer, digestBlock, createFileHasher, openSink, save, keepMs, flow, now, timers = globalThis, records = null, lanes = null }) {
    const transfers = offer.files.map(({ name, size, mime }, index) => newTransfer({ batch, index, direction: 'receive', peer, name, size, mime }))
    super({ batch, peer, transfers, blockSize: offer.blockSize, now, timers })
    // The pictures' previews the sender made, for the question only: what a
    // reload keeps (`offered`, in the records) holds none.
    this.previews = offer.files.map((f) => f.preview || null)
    this.offered = offer.files.map(({ preview, ...f }) => f)
    this.records = records
    this.keepTimer = null
    this.digestBlock = digestBlock
    this.createFileHasher = createFileHasher
    this.openSink = openSink
    this.save = save
    this.keepMs = keepMs
    this.flow = flow
    // sink: [file name, group] of its store; kind: the sink's, once opened
    // (a reload opens the same kind again); first: block 0's digest (hex)
    this.slots = offer.files.map((f, file) => ({
      store: null,
      sink: [`${batch}-${file}`, batch],
      kind: null,
      held: 0,
      first: null,
      endSha: null,
      finishing: false,
    }))
    this.restoring = null
    this.answer = null // 'accept' | 'reject'
    this.expect = null // the next frame the stream must bring
    this.queue = [] // frames received, waiting for their digest check and store
    this.draining = null
    this.sinceHave = 0
    // True from a returning sender's new link until the resume has named the
    // position: a 'have' from the store loop meanwhile would name an earlier
    // one, and the sender would start there while this side expects the later.
    this.resuming = false
    this.lanes = lanes
    // The lane the sender's last offer or resume brought, until answered;
    // then the one taken: { id, reader }.
    this.offeredLane = null
    this.lane = null
  }

  get totalSize() {
    return this.transfers.reduce((sum, t) => sum + t.size, 0)
  }

  accept() {
    if (this.answer || this.finished) return
    this.answer = 'accept'
    this.transfers.forEach((t) => isFinal(t) || this.setState(t, 'waiting'))
    // Files continued from an earlier send start after what is kept of them.
    const from = this.slots.map((slot) => slot.held)
    const continued = from.some((held) => held > 0)
    if (continued) this.layout.startAt(from)
    from.forEach((held, file) => this.progress(file, bytesBefore(this.transfers[file].size, this.blockSize, held)))
    this.expect = this.layout.fileStart(0)
    this.remember({ peer: this.peer, blockSize: this.blockSize, files: this.offered })
    const lane = this.takeLane() ? { lane: true } : {}
    this.send('accept', continued ? { from, ...lane } : lane)
  }

  // --- lanes

  // Answers the lane offered last: true when the frames are to come over it.
  takeLane() {
    const offered = this.offeredLane
    this.offeredLane = null
    const take = !!offered && !!this.lanes && this.lanes.allowed()
    this.setPath(take ? 'lane' : 'direct')
    if (take) this.startReader(offered)
    return take
  }

  startReader(offered) {
    const lane = { id: offered.id, reader: null }
    this.lane = lane
    lane.reader = new LaneReader({
      client: this.lanes.client,
      lane: { id: offered.id, key: offered.key, cipher: offered.cipher || LANE_CIPHER },
      onFrames: (frames, digests) => this.onLaneFrames(lane, frames, digests),
      onFail: () => this.laneBroke(lane),
    })
    lane.reader.start()
  }

  // The part work hashed the blocks as it opened the part: their digests
  // come with them.
  onLaneFrames(lane, frames, digests) {
    frames.forEach((frame, i) => {
      if (this.lane !== lane || !this.link) return
      this.onFrame(this.link, frame, digests[i])
    })
  }

  laneBroke(lane) {
    if (this.lane !== lane) return
    this.dropLane()
    if (!this.finished) this.send('direct', { lane: lane.id })
  }

  dropLane() {
    const lane = this.lane
    this.lane = null
    if (!lane) return
    if (lane.reader) lane.reader.stop()
    this.lanes.client.end(lane.id)
  }

  // The path of the files whose bytes are still to move.
  setPath(path) {
    for (const t of this.transfers) {
      if (isFinal(t) || t.path === path || (t.path && t.bytesDone >= t.size)) continue
      t.path = path
      this.emit('update', t)
    }
  }

  // --- what outlives a reload of this page

  remember(changes) {
    if (this.records) this.records.put(this.id, changes)
  }

  rememberSlots() {
    this.remember({
      sinks: this.slots.map((s) => s.sink),
      kinds: this.slots.map((s) => s.kind),
      first: this.slots.map((s) => s.first),
      ended: this.transfers.map((t) => (isFinal(t) ? t.state : null)),
    })
  }

  setState(t, state, error = null) {
    super.setState(t, state, error)
    if (isFinal(t) && this.answer === 'accept') this.rememberSlots()
  }

  finish(options) {
    if (this.finished) return
    this.timers.clearTimeout(this.keepTimer)
    if (this.records) this.records.remove(this.id)
    super.finish(options)
  }

  // A batch this page accepted before it was reloaded (its record): the files
  // go on after the parts stored then, without a new question.
  restore(record) {
    this.answer = 'accept'
    ;(record.ended || []).forEach((state, file) => {
      if (state && this.transfers[file]) super.setState(this.transfers[file], state)
    })
    this.transfers.forEach((t) => isFinal(t) || super.setState(t, 'waiting'))
    this.restoring = this.reopen(record).catch(() => {})
  }

  async reopen(record) {
    for (const [file, t] of this.transfers.entries()) {
      if (isFinal(t)) continue
      const slot = this.slots[file]
      const sink = record.sinks && record.sinks[file]
      if (Array.isArray(sink) && sink.length === 2) slot.sink = sink.map(String)
      // Records from before kinds were kept name the stores' files.
      const kind = record.kinds ? record.kinds[file] : 'parts'
      slot.kind = typeof kind === 'string' ? kind : null
      const blocks = await this.reopenStore(file)
      slot.held = blocks
      slot.first = blocks > 0 && record.first ? record.first[file] || null : null
      this.progress(file, bytesBefore(t.size, this.blockSize, blocks))
    }
  }

  // Opens the store of `file` again and feeds its hasher what the store
  // holds: the blocks a streamed download has (their digests came with
  // them), or the stored parts up to the last whole block (read again for
  // their digests). Resolves with the blocks held.
  async reopenStore(file) {
    const t = this.transfers[file]
    const store = await this.storeFor(file)
    const digests = store.sink.blockDigests
    if (digests) {
      if (bytesBefore(t.size, this.blockSize, digests.length) === store.sink.bytes && digests.length <= this.layout.blocks[file]) {
        digests.forEach((digest) => store.hasher.addBlockDigest(digest))
        return digests.length
      }
      // Not whole blocks of this batch: that download cannot go on.
      await store.sink.discard()
      this.slots[file].store = null
      this.slots[file].kind = null
      return this.reopenStore(file)
    }
    const point = resumePoint(
      store.sink.parts.map((part) => part.size),
      this.blockSize,
      t.size,
    )
    await store.sink.keep(point.parts)
    await addBlockDigestsOf(store.hasher, new Blob(store.sink.parts.slice(0, point.parts)), {
      blockSize: this.blockSize,
      blocks: point.block,
      digestBlock: this.digestBlock,
    })
    return point.block
  }

  // Takes over a file of `other` (another batch from the same device, which
  // stopped) that this batch's file `file` continues: its stored part, its
  // digest so far and its position, once the other batch stored what it had
  // in hand. The other batch's entry of it goes.
  async adopt(file, other, otherFile) {
    const theirs = other.slots[otherFile]
    const store = theirs.store
    theirs.store = null // ending the file there must not discard it
    other.transfers[otherFile].superseded = true
    other.endFile(otherFile, 'cancelled', null, true)
    other.afterFileEnded()
    await other.drained()
    Object.assign(this.slots[file], { store, sink: theirs.sink, held: theirs.held, first: theirs.first })
  }

  // Files of this batch that a new offer may continue (resume-point.js).
  keptFiles() {
    if (this.answer !== 'accept' || this.finished) return []
    return this.transfers
      .map((t, file) => ({ t, file, slot: this.slots[file] }))
      .filter(({ t, slot }) => !isFinal(t) && slot.held > 0 && slot.store)
      .map(({ t, file, slot }) => ({ peer: this.peer, name: t.name, size: t.size, blockSize: this.blockSize, first: slot.first, batch: this, file }))
  }

  // The sender is gone: the stored parts wait for it an hour at most.
  depart() {
    super.depart()
    if (this.finished) return
    if (this.answer !== 'accept') {
      this.abandon('peer-gone')
      return
    }
    this.timers.clearTimeout(this.keepTimer)
    this.keepTimer = this.timers.setTimeout(() => this.abandon('peer-gone'), KEEP_UNFINISHED_MS)
  }

  reject() {
    if (this.answer || this.finished) return
    this.answer = 'reject'
    this.transfers.forEach((t) => isFinal(t) || this.setState(t, 'rejected'))
    this.send('reject')
    this.finish({ linger: true })
  }

  // --- links

  // Takes a link whose first control message (`first`: 'offer' again or
  // 'resume') named this batch.
  attach(link, first) {
    if (this.finished) {
      if (first.type === 'resume') link.send(controlMessage('error', this.id, { code: 'unknown-batch' }))
      link.linger(this.timers)
      return
    }
    if (this.link && this.link !== link) {
      const old = this.link
      this.link = null
      old.close()
    }
    this.dropLane()
    this.offeredLane = first.lane || null
    this.link = link
    this.timers.clearTimeout(this.keepTimer)
    this.heardAt = this.now()
    link.on('message', (text) => this.onControl(link, text))
    link.on('frame', (data) => this.onFrame(link, data))
    link.on('close', () => this.onLinkClosed(link))
    this.emit('linked')
    if (this.answer === 'accept') {
      this.resuming = true
      this.resume()
    }
  }

  // Tells a sender that came back where to go on. Frames in the queue are
  // stored first, so that the position stays put once it is sent.
  async resume() {
    const link = this.link
    await this.restoring
    await this.drained()
    if (link !== this.link || this.finished) return
    this.resuming = false
    this.send('accept', this.takeLane() ? { lane: true } : {})
    this.transfers.forEach((t, file) => {
      if (t.state === 'complete') this.send('complete', { file })
      else if (t.state === 'cancelled') this.send('cancel', { file })
      else if (t.state === 'failed') this.send('error', { file, code: t.error })
      else {
        this.meters[file].reset(t.bytesDone)
        this.setState(t, 'waiting')
      }
    })
    const { file, block } = this.position()
    this.expect = this.layout.normalize(file, block)
    this.send('have', { file, block })
  }

  // The first block this side lacks: every block before it is stored.
  position() {
    for (let file = 0; file < this.transfers.length; file++) {
      if (isFinal(this.transfers[file])) continue
      const held = this.slots[file].held
      if (held < this.layout.blocks[file]) return { file, block: held }
    }
    const last = this.transfers.length - 1
    return { file: last, block: this.layout.blocks[last] }
  }

  onLinkClosed(link) {
    if (link !== this.link) return
    this.link = null
    this.dropLane()
    if (this.finished) return
    for (const t of this.transfers) if (!isFinal(t) && t.state !== 'asking' && t.state !== 'left') this.setState(t, 'interrupted')
    this.emit('interrupted')
  }

  handleControl(m) {
    switch (m.type) {
      case 'end':
        return this.onEnd(m.file, m.sha256)
      case 'cancel':
      case 'error':
        return this.onEnded(m)
      case 'resume':
        return this.resumeOnLink(m)
      case 'offer':
        return undefined // a repeat on the same link: nothing new
      default:
        return this.protocolError()
    }
  }

  // The sender asks again on the same link where to go on: its lane failed,
  // or it brings a new one. What the old lane brings from now on is dropped.
  resumeOnLink(m) {
    if (this.answer !== 'accept') return undefined
    this.dropLane()
    this.offeredLane = m.lane || null
    // A resume under way answers this one too.
    if (this.resuming) return undefined
    this.resuming = true
    this.resume()
    return undefined
  }

  onEnd(file, sha256) {
    if (this.answer !== 'accept') return this.protocolError()
    const slot = this.slots[file]
    if (slot.endSha !== null && slot.endSha !== sha256) return this.protocolError()
    slot.endSha = sha256
    this.tryFinish(file)
    return undefined
  }

  // --- frames

  // `digest`: the payload's SHA-256, when whoever brought the frame took it.
  onFrame(link, data, digest = null) {
    if (link !== this.link || this.finished) return
    this.heardAt = this.now()
    if (this.answer !== 'accept' || !this.expect) return this.protocolError()
    const frame = decodeFrame(data)
    if (!frame.ok || frame.file !== this.expect.file) return this.protocolError()
    if (frame.kind === 'skip') {
      this.expect = this.layout.afterSkip(frame.file)
      return undefined
    }
    const t = this.transfers[frame.file]
    if (frame.block !== this.expect.block) return this.protocolError()
    if (frame.payload.byteLength !== blockLength(t.size, this.blockSize, frame.block)) return this.protocolError()
    this.expect = this.layout.afterBlock(frame.file, frame.block)
    // Leftovers of a file this side already ended keep the stream in step only.
    if (isFinal(t)) return undefined
    if (t.state === 'waiting') this.setState(t, 'active')
    this.queue.push({ ...frame, check: digest ? Promise.resolve(digest) : this.digestBlock(frame.payload) })
    this.drain()
    return undefined
  }

  drain() {
    if (!this.draining) {
      this.draining = this.drainQueue().finally(() => {
        this.draining = null
      })
    }
    return this.draining
  }

  async drained() {
    while (this.draining) await this.draining
  }

  async drainQueue() {
    while (this.queue.length > 0 && !this.finished) {
      const item = this.queue.shift()
      const digest = await item.check.catch(() => null)
      const t = this.transfers[item.file]
      if (isFinal(t)) continue
      if (!digest || !sameBytes(digest, item.digest)) {
        this.failFile(item.file, 'block-digest')
        continue
      }
      const slot = this.slots[item.file]
      try {
        const store = await this.storeFor(item.file)
        await store.sink.write(item.payload, digest)
        store.hasher.addBlockDigest(digest)
      } catch (err) {
        this.storeFailed(item.file, err)
        continue
      }
      // Counted even if the file ended meanwhile: `held` says what the
      // sink holds, which a batch that takes the file over goes on from.
      slot.held++
      if (isFinal(t)) continue
      if (item.block === 0) {
        slot.first = toHex(item.digest)
        this.rememberSlots()
      }
      this.progress(item.file, bytesBefore(t.size, this.blockSize, slot.held))
      if (slot.held === this.layout.blocks[item.file]) {
        this.sendHave()
        this.tryFinish(item.file)
      } else if (++this.sinceHave >= this.flow.haveEveryBlocks) {
        this.sendHave()
      }
    }
  }

  sendHave() {
    this.sinceHave = 0
    if (!this.resuming) this.send('have', this.position())
  }

  storeFor(file) {
    const slot = this.slots[file]
    if (!slot.store) {
      const t = this.transfers[file]
      const [fileName, group] = slot.sink
      // A user who cancels the file's download in the browser cancels the file.
      const options = { size: t.size, name: t.name, kind: slot.kind, onCancel: () => this.cancelFile(file) }
      slot.store = Promise.all([this.openSink(fileName, group, options), this.createFileHasher()]).then(([sink, hasher]) => {
        slot.kind = sink.kind || null
        return { sink, hasher }
      })
    }
    return slot.store
  }

  // A store that refused a block or the end: the file fails, or is
  // cancelled when the user cancelled its download.
  storeFailed(file, err) {
    if (err && err.code === 'cancelled') this.cancelFile(file)
    else this.failFile(file, 'write')
  }

  async tryFinish(file) {
    const t = this.transfers[file]
    const slot = this.slots[file]
    if (slot.finishing || isFinal(t) || slot.endSha === null || slot.held < this.layout.blocks[file]) return
    slot.finishing = true
    let blob
    let store
    try {
      store = await this.storeFor(file)
      if (isFinal(t)) return
      if (store.hasher.hex() !== slot.endSha) {
        this.failFile(file, 'file-digest')
        return
      }
      blob = await store.sink.finish(t.mime)
    } catch (err) {
      this.storeFailed(file, err)
      return
    }
    if (isFinal(t)) return
    this.setState(t, 'complete')
    this.send('complete', { file })
    // A streamed file is in its download already.
    if (blob) {
      this.save(blob, t.name, t)
      const discard = () => store.sink.discard().catch(() => {})
      if (store.sink.mustOutliveDownload) this.timers.setTimeout(discard, this.keepMs(t.size))
      else discard()
    }
    this.afterFileEnded()
  }

  // --- endings

  // What this side stored of a file that ended early goes; the position
  // moves past the file, and the sender's window with it (the sender hears
  // of the file's end before it hears the new position).
  onFileEnded(file) {
    const slot = this.slots[file]
    if (slot.store) slot.store.then(({ sink }) => sink.discard()).catch(() => {})
    if (this.answer === 'accept' && !this.finished) this.sendHave()
  }

  dropQueued() {
    this.queue = []
    this.dropLane()
  }
}

