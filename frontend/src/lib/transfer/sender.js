// The sending side of one batch: offers the files, reads each lazily block by
// block as the channel takes them, frames and hashes the blocks, and follows
// the receiver's answers. Survives a broken link: given a new one, it asks
// the receiver where it stands and goes on from there.
//
// Events: 'update' (transfer), 'interrupted' (the link broke; the owner finds
// a new one and calls attach), 'finished' (every file reached a final state).

import { EventEmitter } from 'events'
import { blockBounds, bytesBefore } from './blocks.js'
import { encodeSkip, FRAME_HEADER_BYTES, writeFrameHeader } from './frame.js'
import { MAX_MIME_LENGTH, checkPosition, controlMessage, parseControl } from './messages.js'
import { ChannelPump, SendWindow } from './flow.js'
import { RateMeter } from './rate.js'
import { StreamLayout } from './stream-position.js'
import { EMPTY_SHA256, isFinal, newTransfer } from './transfer-state.js'

const HEADER_ROOM = new Uint8Array(FRAME_HEADER_BYTES)

export class OutgoingBatch extends EventEmitter {
  // files: File or Blob objects with a name. digestBlock(bytes) → Promise of
  // the 32-byte SHA-256; createFileHasher() → Promise of an incremental one.
  // tamper() → true damages the block being framed (a test hook).
  constructor({ batch, peer, files, blockSize, digestBlock, createFileHasher, flow, now, timers = globalThis, tamper = () => false }) {
    super()
    this.id = batch
    this.peer = peer
    this.files = files
    this.blockSize = blockSize
    this.digestBlock = digestBlock
    this.createFileHasher = createFileHasher
    this.flow = flow
    this.timers = timers
    this.tamper = tamper
    this.layout = new StreamLayout(
      files.map((f) => f.size),
      blockSize,
    )
    this.transfers = files.map((f, index) => {
      const mime = f.type && f.type.length <= MAX_MIME_LENGTH ? f.type : ''
      return newTransfer({ batch, index, direction: 'send', peer, name: f.name, size: f.size, mime })
    })
    this.meters = files.map(() => new RateMeter({ now }))
    // Whole-file digests, fed in block order as frames leave.
    this.hashing = files.map(() => ({ hasher: null, ready: null, hashed: 0, sha256: null }))
    this.endSent = files.map(() => false)
    this.accepted = false
    this.finished = false
    this.link = null
    this.pump = null
    this.window = new SendWindow(flow.windowBlocks)
    this.run = 0 // bumped whenever the stream restarts; older reads are dropped
    this.cursor = null // next block to read
    this.streamAt = null // next block the receiver expects on the bulk channel
    this.queue = [] // reads in order: { file, block, run, frame }
    this.awaitingPosition = false
  }

  // Takes a new open link: offers the batch, or asks where the receiver stands.
  attach(link) {
    if (this.finished) {
      link.close()
      return
    }
    this.detach()
    this.link = link
    link.on('message', (text) => this.onControl(link, text))
    link.on('close', () => this.onLinkClosed(link))
    if (!this.accepted) {
      this.send('offer', {
        blockSize: this.blockSize,
        files: this.transfers.map((t) => ({ name: t.name, size: t.size, mime: t.mime })),
      })
    } else {
      this.awaitingPosition = true
      this.send('resume')
    }
    // Files that ended here while there was no link, or whose end a broken
    // link may have swallowed.
    this.transfers.forEach((t, file) => {
      if (t.state === 'cancelled') this.send('cancel', { file })
      else if (t.state === 'failed') this.send('error', { file, code: t.error })
    })
  }

  // Before the offer went out, the block size can still shrink (to what the
  // link's largest message allows).
  useBlockSize(blockSize, flow) {
    if (this.link || this.accepted || blockSize === this.blockSize) return
    this.blockSize = blockSize
    this.flow = flow
    this.layout = new StreamLayout(
      this.files.map((f) => f.size),
      blockSize,
    )
    this.window = new SendWindow(flow.windowBlocks)
  }

  // Ends a batch that cannot go on (its receiver is gone).
  abandon(code) {
    if (this.finished) return
    for (const t of this.transfers) if (!isFinal(t)) this.setState(t, 'failed', code)
    this.finish()
  }

  cancel() {
    if (this.finished) return
    for (const t of this.transfers) if (!isFinal(t)) this.setState(t, 'cancelled')
    this.send('cancel')
    this.finish({ linger: true })
  }

  cancelFile(file) {
    const t = this.transfers[file]
    if (!t || isFinal(t)) return
    this.setState(t, 'cancelled')
    this.send('cancel', { file })
    this.afterFileEnded()
  }

  // --- link and control messages

  send(type, body) {
    return !!this.link && this.link.send(controlMessage(type, this.id, body))
  }

  onControl(link, text) {
    if (link !== this.link || this.finished) return
    const parsed = parseControl(text)
    if (!parsed.ok || parsed.message.batch !== this.id) return this.protocolError()
    const m = parsed.message
    const fileOk = m.file === undefined || checkPosition(this.transfers, this.blockSize, m.file)
    if (!fileOk) return this.protocolError()
    switch (m.type) {
      case 'accept':
        if (this.accepted) return undefined
        this.accepted = true
        this.transfers.forEach((t) => isFinal(t) || this.setState(t, 'waiting'))
        return this.startStream(this.layout.fileStart(0))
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
      case 'cancel':
      case 'error':
        return this.onEnded(m)
      default:
        return this.protocolError()
    }
  }

  onEnded(m) {
    const state = m.type === 'cancel' ? 'cancelled' : 'failed'
    const error = m.type === 'error' ? m.code : null
    if (m.file !== undefined) {
      const t = this.transfers[m.file]
      if (isFinal(t)) return
      this.setState(t, state, error)
      this.afterFileEnded()
      return
    }
    for (const t of this.transfers) if (!isFinal(t)) this.setState(t, state, error)
    this.finish()
  }

  onComplete(file) {
    const t = this.transfers[file]
    if (isFinal(t)) return
    // Only a file whose every block and digest went out can be complete.
    if (!this.endSent[file]) return this.protocolError()
    t.bytesDone = t.size
    t.eta = 0
    t.speed = 0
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

  progress(file, bytes) {
    const t = this.transfers[file]
    if (isFinal(t) || bytes <= t.bytesDone) return
    t.bytesDone = bytes
    t.speed = this.meters[file].update(bytes)
    t.eta = this.meters[file].secondsLeft(t.size - bytes)
    this.emit('update', t)
  }

  protocolError() {
    if (this.finished) return
    this.send('error', { code: 'protocol' })
    for (const t of this.transfers) if (!isFinal(t)) this.setState(t, 'failed', 'protocol')
    this.finish({ linger: true })
  }

  onLinkClosed(link) {
    if (link !== this.link) return
    this.detach()
    if (this.finished) return
    for (const t of this.transfers) if (!isFinal(t)) this.setState(t, 'interrupted')
    this.emit('interrupted')
  }

  detach() {
    if (this.pump) this.pump.stop()
    this.pump = null
    this.run++
    this.queue = []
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
    this.pump = new ChannelPump(this.link.bulk, this, {
      low: this.flow.low,
      high: this.flow.high,
      onError: () => this.link && this.link.close(),
    })
    this.fill()
    this.pump.start()
    this.sendEmptyEnds()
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
    const entry = { file, block, run: this.run, frame: null }
    this.queue.push(entry)
    const t = this.transfers[file]
    if (t.state === 'waiting') this.setState(t, 'active')
    const { start, end } = blockBounds(t.size, this.blockSize, block)
    const work = async () => {
      // One read gives the whole frame: header room, then the block.
      const buffer = await new Blob([HEADER_ROOM, this.files[file].slice(start, end)]).arrayBuffer()
      const digest = await this.digestBlock(new Uint8Array(buffer, FRAME_HEADER_BYTES))
      await this.hasherFor(file)
      const frame = writeFrameHeader(buffer, file, block, digest)
      if (buffer.byteLength > FRAME_HEADER_BYTES && this.tamper()) new Uint8Array(buffer)[FRAME_HEADER_BYTES] ^= 0xff
      return frame
    }
    work().then(
      (frame) => {
        if (entry.run !== this.run) return
        entry.frame = frame
        if (this.queue[0] === entry && this.pump) this.pump.pump()
      },
      () => {
        if (entry.run !== this.run) return
        this.failFile(file, 'read')
      },
    )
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
      this.streamAt = this.layout.afterBlock(head.file, head.block)
      this.hashInOrder(head)
      if (head.block === this.layout.blocks[head.file] - 1) this.sendEnd(head.file)
      this.fill()
      return head.frame
    }
  }

  hashInOrder({ file, block, frame }) {
    const h = this.hashing[file]
    if (block !== h.hashed) return // sent before the link broke: hashed then
    h.hasher.update(new Uint8Array(frame, FRAME_HEADER_BYTES))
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

  failFile(file, code) {
    const t = this.transfers[file]
    if (isFinal(t)) return
    this.setState(t, 'failed', code)
    this.send('error', { file, code })
    this.afterFileEnded()
  }

  // A file ended early: the stream moves on (nextFrame closes it with a skip).
  afterFileEnded() {
    if (this.transfers.every(isFinal)) {
      // The last news (a cancel, an error) still has to reach the receiver.
      this.finish({ linger: true })
      return
    }
    this.fill()
    if (this.pump) this.pump.pump()
  }

  setState(t, state, error = null) {
    t.state = state
    if (error) t.error = error
    if (state !== 'active') {
      t.speed = 0
      if (state !== 'complete') t.eta = null
    }
    this.emit('update', t)
  }

  finish({ linger = false } = {}) {
    if (this.finished) return
    this.finished = true
    if (this.pump) this.pump.stop()
    this.pump = null
    this.run++
    this.queue = []
    const link = this.link
    if (link) {
      if (linger) link.linger(this.timers)
      else link.close()
    }
    this.emit('finished')
  }
}
