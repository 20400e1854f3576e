// The sending side of one batch: offers the files, reads each lazily block by
// block as the channel takes them, frames and hashes the blocks, and follows
// the receiver's answers. Survives a broken link: given a new one, it asks
// the receiver where it stands and goes on from there.
//
// A link may come with a server lane (lane-transport.js): if the receiver
// takes it, the frames go over the lane and only the control messages over
// the link. A lane that fails is dropped and the batch resumes on the same
// link's data channel, as after a broken link; it takes no lane again.
//
// Events: those of Batch (batch.js), and 'interrupted' (the link broke; the
// owner finds a new one and calls attach).

import { Batch } from './batch.js'
import { blockBounds, bytesBefore } from './blocks.js'
import { addBlockDigestsOf } from './digest.js'
import { encodeSkip, FRAME_HEADER_BYTES, writeFrameHeader } from './frame.js'
import { MAX_MIME_LENGTH, MAX_OFFER_PREVIEW_BYTES, MAX_PREVIEW_BYTES, base64Bytes, checkPosition } from './messages.js'
import { ChannelPump, SendWindow } from './flow.js'
import { ChunkedFileReader } from './file-chunks.js'
import { LaneUplink, PARTS_IN_FLIGHT, partCapacity } from './lane-transport.js'

// A lane the server may soon end for idling (it does after 30 s without a
// part by default) is not started on: the sender opens a fresh one.
export const LANE_FRESH_MS = 20_000
// Previews wait the offer no longer than this, in all.
export const PREVIEWS_TIME_MS = 3000
// An offer with its previews beyond this length goes without them: a control
// message is one data-channel message, and browsers take 256 KiB at most.
const OFFER_WITH_PREVIEWS_MAX_LENGTH = 200 * 1024
import { EMPTY_SHA256, isFinal, newTransfer } from './transfer-state.js'

// What the receiver needs of a lane: its id, key and cipher.
const laneOffer = (lane) => ({ id: lane.id, key: lane.key, cipher: lane.cipher })

export const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')

export class OutgoingBatch extends Batch {
  // files: File or Blob objects with a name. digestBlock(bytes) → Promise of
  // the 32-byte SHA-256; createFileHasher() → Promise of a whole-file digest
  // fed block digests (digest.js).
  // tamper() → true damages the block being framed (a test hook).
  // openLane() → Promise of a new lane for the current link, or null.
  // makePreview(file, maxBytes) → Promise of a picture's preview (base64 of
  // at most maxBytes) for the offer, or of null.
  constructor({
    batch,
    peer,
    files,
    blockSize,
    digestBlock,
    createFileHasher,
    flow,
    now,
    timers = globalThis,
    tamper = () => false,
    openLane = async () => null,
    makePreview = null,
    previewsTimeMs = PREVIEWS_TIME_MS,
  }) {
    const transfers = files.map((f, index) => {
      const mime = f.type && f.type.length <= MAX_MIME_LENGTH ? f.type : ''
      return newTransfer({ batch, index, direction: 'send', peer, name: f.name, size: f.size, mime })
    })
    super({ batch, peer, transfers, blockSize, now, timers })
    this.files = files
    this.digestBlock = digestBlock
    this.createFileHasher = createFileHasher
    this.flow = flow
    this.tamper = tamper
    // Whole-file digests, fed the block digests in order as frames leave.
    this.hashing = files.map(() => ({ hasher: null, ready: null, hashed: 0, sha256: null }))
    this.endSent = files.map(() => false)
    this.reader = null // { file, blockSize, chunks }
    // Each file's first-block digest, offered so that a receiver that kept
    // part of the same file from an earlier send continues it.
    this.firstDigests = files.map(() => null)
    // Pictures' previews for the question, made once before the first offer.
    this.makePreview = makePreview
    this.previewsTimeMs = previewsTimeMs
    this.previews = files.map(() => null)
    this.previewsMade = false
    this.accepted = false
    this.pump = null
    this.window = new SendWindow(flow.windowBlocks)
    this.run = 0 // bumped whenever the stream restarts; older reads are dropped
    this.cursor = null // next block to read
    this.streamAt = null // next block the receiver expects on the bulk channel
    this.queue = [] // reads in order: { file, block, run, frame }
    // After a resume: 'accept' until the receiver's accept (what it says
    // before, it said before the resume), then 'have' until its position.
    this.awaitingPosition = false
    // The current link's lane: { id, part, key (hex), cipher, client,
    // taken, uplink }, or null.
    this.lane = null
    this.laneFailed = false
    // The lane ciphers the receiving page runs fast (its hello names them).
    this.laneCiphers = []
    this.openLane = openLane
    // Block bytes handed to the channel, those sent again after a resume too.
    this.payloadSent = 0
  }

  // Takes a new open link (and a lane opened for it, or null): offers the
  // batch, or asks where the receiver stands.
  attach(link, lane = null) {
    if (this.finished) {
      link.close()
      if (lane) lane.client.end(lane.id)
      return
    }
    this.detach()
    this.link = link
    this.lane = lane
    const offered = lane ? { lane: laneOffer(lane) } : {}
    link.on('message', (text) => this.onControl(link, text))
    link.on('close', () => this.onLinkClosed(link))
    this.heardAt = this.now()
    this.emit('linked')
    if (!this.accepted) {
      this.transfers.forEach((t) => isFinal(t) || t.state === 'asking' || this.setState(t, 'asking'))
      this.send('offer', this.offerBody(offered))
    } else {
      this.awaitingPosition = 'accept'
      this.send('resume', offered)
    }
    // Files that ended here while there was no link, or whose end a broken
    // link may have swallowed.
    this.transfers.forEach((t, file) => {
      if (t.state === 'cancelled') this.send('cancel', { file })
      else if (t.state === 'failed') this.send('error', { file, code: t.error })
    })
  }

  // Takes the first-block digests before the first offer (after the block
  // size is settled).
  async prepareOffer() {
    if (this.accepted) return
    await this.makePreviews()
    for (const [i, t] of this.transfers.entries()) {
      if (this.firstDigests[i] || t.size === 0) continue
      const { start, end } = blockBounds(t.size, this.blockSize, 0)
      const bytes = new Uint8Array(await this.files[i].slice(start, end).arrayBuffer())
      this.firstDigests[i] = toHex(await this.digestBlock(bytes))
    }
  }

  firstDigestOf(file) {
    return this.firstDigests[file] ? { first: this.firstDigests[file] } : {}
  }

  offerBody(offered) {
    const body = (previews) => ({
      blockSize: this.blockSize,
      files: this.transfers.map((t, i) => ({
        name: t.name,
        size: t.size,
        mime: t.mime,
        ...this.firstDigestOf(i),
        ...(previews && this.previews[i] ? { preview: this.previews[i] } : {}),
      })),
      ...offered,
    })
    const withPreviews = body(true)
    return this.previews.some(Boolean) && JSON.stringify(withPreviews).length > OFFER_WITH_PREVIEWS_MAX_LENGTH ? body(false) : withPreviews
  }

  // The files' previews, in order, as long as the offer's bound for them
  // all leaves room and the time for them lasts; a preview that fails is
  // left out.
  async makePreviews() {
    if (this.previewsMade || !this.makePreview) return
    this.previewsMade = true
    let timer = null
    let timedOut = false
    const deadline = new Promise((resolve) => {
      timer = this.timers.setTimeout(() => {
        timedOut = true
        resolve(null)
      }, this.previewsTimeMs)
    })
    let left = MAX_OFFER_PREVIEW_BYTES
    try {
      for (const [i, file] of this.files.entries()) {
        if (timedOut || left <= 0) break
        const bound = Math.min(left, MAX_PREVIEW_BYTES)
        const making = (async () => this.makePreview(file, bound))().catch(() => null)
        const preview = await Promise.race([making, deadline])
        if (typeof preview !== 'string' || preview === '' || base64Bytes(preview) > bound) continue
        this.previews[i] = preview
        left -= base64Bytes(preview)
      }
    } finally {
      this.timers.clearTimeout(timer)
    }
  }

  // Before the offer went out, the block size can still shrink (to what the
  // link's largest message allows).
  useBlockSize(blockSize, flow) {
    if (this.link || this.accepted || blockSize === this.blockSize) return
    this.setBlockSize(blockSize)
    this.flow = flow
    this.window = new SendWindow(flow.windowBlocks)
  }

  // --- control messages

  handleControl(m) {
    switch (m.type) {
      case 'accept':
        if (this.accepted) {
          if (this.awaitingPosition === 'accept') {
            this.awaitingPosition = 'have'
            this.laneAnswer(m)
          }
          return undefined
        }
        if (m.from && !this.layout.startAt(m.from)) return this.protocolError()
        this.accepted = true
        this.transfers.forEach((t) => isFinal(t) || this.setState(t, 'waiting'))
        // The question may have waited long enough for the lane to idle out.
        if (m.lane && !m.from && this.lane && this.now() - this.lane.openedAt > LANE_FRESH_MS) return this.renewLane()
        this.laneAnswer(m)
        return m.from ? this.continueFrom(m.from) : this.startStream(this.layout.fileStart(0))
      case 'reject':
        if (this.accepted) return this.protocolError()
        this.transfers.forEach((t) => isFinal(t) || this.setState(t, 'rejected'))
        return this.finish()
      case 'have':
        if (!this.accepted || !checkPosition(this.transfers, this.blockSize, m.file, m.block)) {
          return this.protocolError()
        }
        return this.onHave(m.file, m.block)
      case 'complete':
        return this.onComplete(m.file)
      case 'direct':
        // About a lane this side has left already: nothing to do.
        return this.lane && m.lane === this.lane.id ? this.laneLost() : undefined
      case 'cancel':
      case 'error':
        return this.onEnded(m)
      default:
        return this.protocolError()
    }
  }

  // The receiver kept the first blocks of some files from an earlier send:
  // this side takes those blocks' digests from the file (the whole-file
  // digest covers them too) and streams the rest.
  async continueFrom(from) {
    const link = this.link
    try {
      for (const [file, blocks] of from.entries()) {
        if (blocks > 0 && !isFinal(this.transfers[file])) await this.hashPrefix(file, blocks)
      }
    } catch {
      return this.transfers.forEach((t, file) => isFinal(t) || from[file] === 0 || this.failFile(file, 'read'))
    }
    if (this.finished || link !== this.link || this.awaitingPosition) return undefined
    from.forEach((blocks, file) => this.progress(file, bytesBefore(this.transfers[file].size, this.blockSize, blocks)))
    this.startStream(this.layout.fileStart(0))
    from.forEach((blocks, file) => blocks > 0 && blocks === this.layout.blocks[file] && this.sendEnd(file))
    return undefined
  }

  async hashPrefix(file, blocks) {
    await this.hasherFor(file)
    const h = this.hashing[file]
    await addBlockDigestsOf(h.hasher, this.files[file], { blockSize: this.blockSize, blocks, digestBlock: this.digestBlock })
    h.hashed = blocks
    if (h.hashed === this.layout.blocks[file]) h.sha256 = h.hasher.hex()
  }

  onComplete(file) {
    const t = this.transfers[file]
    if (isFinal(t)) return
    // Only a file whose every block and digest went out can be complete.
    if (!this.endSent[file]) return this.protocolError()
    this.setState(t, 'complete')
    this.afterFileEnded()
  }

  // The receiver holds every block before (file, block): progress, window
  // credit, and after a resume the place to go on from.
  onHave(file, block) {
    // It cannot hold what never left here.
    for (let f = 0; f <= file; f++) {
      if (isFinal(this.transfers[f])) continue
      const limit = f < file ? this.layout.blocks[f] : block
      if (this.hashing[f].hashed < limit) return this.protocolError()
    }
    for (let f = 0; f < file; f++) this.progress(f, this.transfers[f].size)
    this.progress(file, bytesBefore(this.transfers[file].size, this.blockSize, block))
    const position = this.layout.normalize(file, block)
    if (this.awaitingPosition === 'accept') return undefined
    if (this.awaitingPosition) {
      this.awaitingPosition = false
      this.transfers.forEach((t, f) => {
        if (isFinal(t)) return
        this.meters[f].reset(t.bytesDone)
        this.setState(t, f < file ? 'active' : 'waiting')
        // An end message may have been lost with the old link; a repeated
        // one changes nothing.
        this.endSent[f] = false
        this.sendEnd(f)
      })
      this.startStream(position)
      return undefined
    }
    this.window.acknowledge(this.layout.sequence(position))
    this.fill()
    if (this.pump) this.pump.pump()
    return undefined
  }

  onLinkClosed(link) {
    if (link !== this.link) return
    this.detach()
    if (this.finished) return
    for (const t of this.transfers) if (!isFinal(t)) this.setState(t, 'interrupted')
    this.emit('interrupted')
  }

  detach() {
    this.dropQueued()
    const link = this.link
    this.link = null
    if (link) link.close()
  }

  // --- the block stream

  startStream(position) {
    this.run++
    this.queue = []
    this.cursor = position
    this.streamAt = position
    this.window.restart(this.layout.sequence(position))
    if (this.pump) this.pump.stop()
    const { channel, low, high, lost } = this.streamChannel()
    this.pump = new ChannelPump(channel, this, { low, high, onError: lost })
    this.fill()
    this.pump.start()
    this.sendEmptyEnds()
  }

  // Where the stream goes: the lane the receiver took, if it has not carried
  // frames yet (a lane's part indices start once), else the link's channel.
  // A lane lets more blocks be under way than a channel does.
  streamChannel() {
    const lane = this.lane
    if (lane && lane.taken && !lane.uplink && !this.laneFailed) {
      lane.uplink = new LaneUplink({ client: lane.client, lane, onFail: () => this.laneLost() })
      this.window.windowBlocks = this.flow.laneWindowBlocks
      this.setPath('lane')
      const part = partCapacity(lane.part)
      return { channel: lane.uplink, low: part, high: (PARTS_IN_FLIGHT + 1) * part, lost: () => this.laneLost() }
    }
    this.dropLane()
    this.window.windowBlocks = this.flow.windowBlocks
    this.setPath('direct')
    return { channel: this.link.bulk, low: this.flow.low, high: this.flow.high, lost: () => this.link && this.link.close() }
  }

  // The path of the files whose bytes are still to move.
  setPath(path) {
    for (const t of this.transfers) {
      if (isFinal(t) || t.path === path || (t.path && t.bytesDone >= t.size)) continue
      t.path = path
      this.emit('update', t)
    }
  }

  // The receiver's accept says whether it takes the lane offered with it.
  laneAnswer(m) {
    if (!this.lane) return
    if (m.lane) this.lane.taken = true
    else this.dropLane()
  }

  // The lane failed (an upload here, or the receiver says so): the stream
  // stops and the receiver is asked where it stands, to go on over the
  // link's data channel from there.
  laneLost() {
    if (this.finished || !this.link || !this.lane) return undefined
    this.laneFailed = true
    this.dropQueued()
    this.awaitingPosition = 'accept'
    this.send('resume')
    return undefined
  }

  // Swaps the offered lane for a new one and asks the receiver, which has
  // accepted, to take that (a resume on the same link).
  async renewLane() {
    const link = this.link
    this.dropLane()
    const lane = await this.openLane()
    if (this.finished || link !== this.link) {
      if (lane) lane.client.end(lane.id)
      return
    }
    this.lane = lane
    this.awaitingPosition = 'accept'
    this.send('resume', lane ? { lane: laneOffer(lane) } : {})
  }

  dropLane() {
    const lane = this.lane
    this.lane = null
    if (!lane) return
    if (lane.uplink) lane.uplink.close()
    lane.client.end(lane.id)
  }

  // Starts reads while the read-ahead has room and the receiver's window
  // allows: reading follows what the channel takes.
  fill() {
    while (this.cursor && this.queue.length < this.flow.readAhead) {
      const { file, block } = this.cursor
      if (isFinal(this.transfers[file])) {
        this.cursor = this.layout.afterSkip(file)
        continue
      }
      if (!this.window.allows(this.layout.sequence(this.cursor))) return
      this.read(file, block)
      this.cursor = this.layout.afterBlock(file, block)
    }
    this.sendEmptyEnds()
  }

  read(file, block) {
    const entry = { file, block, run: this.run, frame: null, digest: null }
    this.queue.push(entry)
    const t = this.transfers[file]
    if (t.state === 'waiting') this.setState(t, 'active')
    const { start, end } = blockBounds(t.size, this.blockSize, block)
    const work = async () => {
      // The whole frame: header room, then the block.
      const buffer = await this.readerOf(file).read(start, end, FRAME_HEADER_BYTES)
      const digest = await this.digestBlock(new Uint8Array(buffer, FRAME_HEADER_BYTES))
      await this.hasherFor(file)
      const frame = writeFrameHeader(buffer, file, block, digest)
      if (buffer.byteLength > FRAME_HEADER_BYTES && this.tamper()) new Uint8Array(buffer)[FRAME_HEADER_BYTES] ^= 0xff
      return { frame, digest }
    }
    work().then(
      ({ frame, digest }) => {
        if (entry.run !== this.run) return
        entry.frame = frame
        entry.digest = digest
        if (this.queue[0] === entry && this.pump) this.pump.pump()
      },
      () => {
        if (entry.run !== this.run) return
        this.failFile(file, 'read')
      },
    )
  }

  // Files are read one after another: the reader of the file being read,
  // and the chunks it keeps, are dropped when the next file begins.
  readerOf(file) {
    const current = this.reader
    if (!current || current.file !== file || current.blockSize !== this.blockSize) {
      this.reader = { file, blockSize: this.blockSize, chunks: new ChunkedFileReader(this.files[file], this.blockSize) }
    }
    return this.reader.chunks
  }

  hasherFor(file) {
    const h = this.hashing[file]
    if (!h.ready) {
      h.ready = this.createFileHasher().then((hasher) => {
        h.hasher = hasher
      })
    }
    return h.ready
  }

  // The pump's source: the next frame in stream order, or null.
  nextFrame() {
    for (;;) {
      const head = this.queue[0]
      if (!head || !head.frame) return null
      if (isFinal(this.transfers[head.file])) {
        this.queue.shift()
        continue
      }
      // A file left before its end is closed in the stream by a skip frame.
      if (this.streamAt && this.streamAt.file !== head.file) {
        const left = this.streamAt.file
        this.streamAt = this.layout.afterSkip(left)
        return encodeSkip(left)
      }
      this.queue.shift()
      this.payloadSent += head.frame.byteLength - FRAME_HEADER_BYTES
      this.streamAt = this.layout.afterBlock(head.file, head.block)
      this.hashInOrder(head)
      if (head.block === this.layout.blocks[head.file] - 1) this.sendEnd(head.file)
      this.fill()
      return head.frame
    }
  }

  hashInOrder({ file, block, digest }) {
    const h = this.hashing[file]
    if (block !== h.hashed) return // sent before the link broke: hashed then
    h.hasher.addBlockDigest(digest)
    h.hashed++
    if (h.hashed === this.layout.blocks[file]) h.sha256 = h.hasher.hex()
  }

  sendEnd(file) {
    const sha256 = this.hashing[file].sha256
    if (sha256 === null) return
    this.endSent[file] = true
    this.send('end', { file, sha256 })
  }

  // Empty files have no frames; their end goes out as soon as they are reached.
  sendEmptyEnds() {
    if (!this.accepted || !this.link) return
    this.transfers.forEach((t, file) => {
      if (t.size !== 0 || isFinal(t) || this.endSent[file]) return
      this.hashing[file].sha256 = EMPTY_SHA256
      if (t.state === 'waiting') this.setState(t, 'active')
      this.sendEnd(file)
    })
  }

  // A file ended early and others remain: the stream moves on (nextFrame
  // closes the file with a skip).
  goOn() {
    // Reads of a file that ended hold read-ahead room the next file needs;
    // left for the pump to drop, they could stay for ever, since the pump
    // only runs while it has frames to send.
    this.queue = this.queue.filter((entry) => !isFinal(this.transfers[entry.file]))
    this.fill()
    if (this.pump) this.pump.pump()
  }

  // Stops the stream and ends its lane; reads under way are dropped when
  // they come.
  dropQueued() {
    if (this.pump) this.pump.stop()
    this.pump = null
    this.run++
    this.queue = []
    this.reader = null
    this.dropLane()
  }
}
