// A batch's frames over a lane (lane-client.js) instead of the bulk data
// channel. The sender's side looks like a data channel to the ChannelPump
// (flow.js), so the engine streams exactly as it does over a link; the
// receiver's side hands every frame to the same handling as the channel's.
//
// A part is as many frames as fit (lane-parts.js), sealed as one message
// under the lane's key and its index (lane-seal.js), by the part work
// (part-fetch.js). The server answers an upload once the receiver has taken
// the part, so the uploads in flight are paced by the receiver.

import { FRAME_HEADER_BYTES } from './frame.js'
import { LENGTH_BYTES, framedSize } from './lane-parts.js'
import { LANE_SEAL_OVERHEAD } from './lane-seal.js'
import { MAX_BLOCK_SIZE, MIN_BLOCK_SIZE } from './messages.js'

// The parts under way at once, each way: as many as the server's window
// holds (kPartWindow), each upload waiting there until the receiver takes its
// part. One request at a time each way left the lane waiting on every part's
// round trip.
export const PARTS_IN_FLIGHT = 4
const FRAMES_PER_PART = 4

// The largest part plaintext a lane with parts of `part` bytes carries.
export const partCapacity = (part) => part - LANE_SEAL_OVERHEAD

// A block size whose frames fill a part FRAMES_PER_PART at a time, or null
// when none fits the engine's limits.
export function laneBlockSize(part) {
  const per = Math.floor(partCapacity(part) / FRAMES_PER_PART) - LENGTH_BYTES - FRAME_HEADER_BYTES
  const size = Math.min(MAX_BLOCK_SIZE, Math.floor(per / 1024) * 1024)
  return size >= MIN_BLOCK_SIZE ? size : null
}

// The sending end: send(frame), bufferedAmount, readyState and the
// 'bufferedamountlow' event of a data channel. A frame is gathered into the
// open part; the part goes when full, or when the pump has stopped handing
// frames and an upload slot is free. The frames of a part that goes are
// handed over to the part work, which may leave them detached.
export class LaneUplink extends EventTarget {
  //   lane: { id, part, key, cipher }
  //   onFail(err): an upload failed; the uplink is closed
  constructor({ client, lane, inFlight = PARTS_IN_FLIGHT, onFail = () => {} }) {
    super()
    this.client = client
    this.lane = lane
    this.ref = { id: lane.id, key: lane.key, cipher: lane.cipher }
    this.maxInFlight = inFlight
    this.onFail = onFail
    this.capacity = partCapacity(lane.part)
    this.readyState = 'open'
    this.bufferedAmount = 0
    this.bufferedAmountLowThreshold = 0
    this.gathering = { frames: [], bytes: 0, payload: 0 }
    this.waiting = [] // closed parts, in index order
    this.uploading = [] // { index, payload }, in index order
    this.nextIndex = 0
    this.flushQueued = false
    this.abort = new AbortController()
    this.partsSent = 0
  }

  send(frame) {
    if (this.readyState !== 'open') throw new Error('InvalidStateError: the lane is closed')
    const size = framedSize(frame.byteLength)
    if (size > this.capacity) throw new RangeError('a frame larger than a lane part')
    if (this.gathering.bytes + size > this.capacity) this.closePart()
    this.gathering.frames.push(frame)
    this.gathering.bytes += size
    this.gathering.payload += frame.byteLength
    this.bufferedAmount += frame.byteLength
    this.queueFlush()
  }

  // Runs once the pump's current round is over.
  queueFlush() {
    if (this.flushQueued) return
    this.flushQueued = true
    queueMicrotask(() => {
      this.flushQueued = false
      if (this.readyState !== 'open') return
      if (this.uploading.length + this.waiting.length < this.maxInFlight) this.closePart()
      this.upload()
    })
  }

  closePart() {
    if (this.gathering.frames.length === 0) return
    this.waiting.push({ index: this.nextIndex++, ...this.gathering })
    this.gathering = { frames: [], bytes: 0, payload: 0 }
  }

  // A part goes up while it stays within the server's window: the lowest
  // part not taken yet (the oldest upload unanswered) and the next ones.
  get mayUpload() {
    if (this.waiting.length === 0) return false
    const lowest = this.uploading.length > 0 ? this.uploading[0].index : this.waiting[0].index
    return this.waiting[0].index < lowest + this.maxInFlight
  }

  upload() {
    while (this.readyState === 'open' && this.mayUpload) {
      const part = this.waiting.shift()
      const entry = { index: part.index, payload: part.payload }
      this.uploading.push(entry)
      this.client.putPart(this.ref, part.index, part.frames, { signal: this.abort.signal }).then(
        () => this.uploaded(entry),
        (err) => this.fail(err),
      )
    }
  }

  uploaded(entry) {
    if (this.readyState !== 'open') return
    // Answers may come in any order; `uploading` stays in index order.
    this.uploading.splice(this.uploading.indexOf(entry), 1)
    this.bufferedAmount -= entry.payload
    this.partsSent++
    this.upload()
    this.queueFlush()
    this.dispatchEvent(new Event('bufferedamountlow'))
  }

  fail(err) {
    if (this.readyState !== 'open') return
    this.close()
    this.onFail(err)
  }

  close() {
    if (this.readyState === 'closed') return
    this.readyState = 'closed'
    this.abort.abort()
    this.waiting = []
    this.uploading = []
    this.gathering = { frames: [], bytes: 0, payload: 0 }
  }
}

// The receiving end: takes parts 0, 1, 2 … and hands their frames over in
// order, asking for the next ones while earlier ones come down and are
// opened: up to `inFlight` parts from the lowest one the server has not
// handed over yet, as its window allows. Any failure (an answer other than
// a part, a part that does not open or split) stops it and is reported once.
export class LaneReader {
  //   lane: { id, key, cipher }
  //   onFrames(frames, digests): ArrayBuffers in stream order, and each block
  //     frame's payload digest (part-fetch.js)
  //   onFail(err)
  constructor({ client, lane, onFrames, onFail = () => {}, inFlight = PARTS_IN_FLIGHT }) {
    this.client = client
    this.lane = { id: lane.id, key: lane.key, cipher: lane.cipher }
    this.onFrames = onFrames
    this.onFail = onFail
    this.inFlight = inFlight
    this.stopped = false
    this.abort = new AbortController()
    this.partsTaken = 0
  }

  async start() {
    this.coming = new Map() // index → its request
    this.asked = 0
    this.delivered = new Set() // handed over, above the lowest not handed over
    this.lowestUndelivered = 0
    this.askMore()
    const coming = this.coming
    for (let index = 0; !this.stopped; index++) {
      let part
      try {
        part = await coming.get(index)
      } catch (err) {
        if (this.stopped) return
        this.stop()
        this.onFail(err)
        return
      }
      coming.delete(index)
      if (this.stopped) return
      this.partsTaken++
      this.onFrames(part.frames, part.digests)
    }
  }

  askMore() {
    for (; this.asked < this.lowestUndelivered + this.inFlight; this.asked++) this.coming.set(this.asked, this.take(this.asked))
  }

  // Part `index` left the server: the window moves on, and so do the asks.
  onDelivered(index) {
    if (this.stopped) return
    this.delivered.add(index)
    while (this.delivered.delete(this.lowestUndelivered)) this.lowestUndelivered++
    this.askMore()
  }

  take(index) {
    const taking = this.client.getPart(this.lane, index, { signal: this.abort.signal, onDelivered: () => this.onDelivered(index) })
    // Awaited in turn; a failure after the reader stopped concerns no one.
    taking.catch(() => {})
    return taking
  }

  stop() {
    this.stopped = true
    this.abort.abort()
  }
}
