// A batch's frames over a lane (lane-client.js) instead of the bulk data
// channel. The sender's side looks like a data channel to the ChannelPump
// (flow.js), so the engine streams exactly as it does over a link; the
// receiver's side hands every frame to the same handling as the channel's.
//
// A part is as many frames as fit (lane-parts.js), sealed as one message
// under the lane's key and its index (lane-seal.js). The server answers an
// upload once the receiver has taken the part, so the two uploads in flight
// are paced by the receiver.

import { FRAME_HEADER_BYTES } from './frame.js'
import { LENGTH_BYTES, framedSize, packFrames, splitFrames } from './lane-parts.js'
import { LaneError } from './lane-client.js'
import { MAX_BLOCK_SIZE, MIN_BLOCK_SIZE } from './messages.js'

export const PARTS_IN_FLIGHT = 2
const FRAMES_PER_PART = 4

// The largest part plaintext a lane with parts of `part` bytes carries.
export const partCapacity = (part, overhead) => part - overhead

// A block size whose frames fill a part FRAMES_PER_PART at a time, or null
// when none fits the engine's limits.
export function laneBlockSize(part, overhead) {
  const per = Math.floor(partCapacity(part, overhead) / FRAMES_PER_PART) - LENGTH_BYTES - FRAME_HEADER_BYTES
  const size = Math.min(MAX_BLOCK_SIZE, Math.floor(per / 1024) * 1024)
  return size >= MIN_BLOCK_SIZE ? size : null
}

// The sending end: send(frame), bufferedAmount, readyState and the
// 'bufferedamountlow' event of a data channel. A frame is gathered into the
// open part; the part goes when full, or when the pump has stopped handing
// frames and an upload slot is free.
export class LaneUplink extends EventTarget {
  //   lane: { id, part }; sealer: { seal(index, bytes), overhead }
  //   onFail(err): an upload failed; the uplink is closed
  constructor({ client, lane, sealer, inFlight = PARTS_IN_FLIGHT, onFail = () => {} }) {
    super()
    this.client = client
    this.lane = lane
    this.sealer = sealer
    this.maxInFlight = inFlight
    this.onFail = onFail
    this.capacity = partCapacity(lane.part, sealer.overhead)
    this.readyState = 'open'
    this.bufferedAmount = 0
    this.bufferedAmountLowThreshold = 0
    this.gathering = { frames: [], bytes: 0, payload: 0 }
    this.waiting = [] // closed parts, in index order
    this.uploading = [] // { index, payload, done }
    this.nextIndex = 0
    this.flushQueued = false
    this.lastStart = Promise.resolve()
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

  upload() {
    while (this.readyState === 'open' && this.uploading.length < this.maxInFlight && this.waiting.length > 0) {
      const part = this.waiting.shift()
      const sealing = this.sealer.seal(part.index, packFrames(part.frames))
      const previous = this.uploading.length > 0 ? this.uploading[this.uploading.length - 1].done : null
      // Uploads start in index order whatever order the sealing ends in.
      const started = this.lastStart.then(() => sealing)
      this.lastStart = started.catch(() => {})
      const entry = { index: part.index, payload: part.payload, done: null }
      entry.done = started.then((sealed) => this.put(part.index, sealed, previous))
      this.uploading.push(entry)
      entry.done.then(
        () => this.uploaded(entry),
        (err) => this.fail(err),
      )
    }
  }

  // Two requests in flight may reach the server out of order: the later one
  // is then refused as not next, and goes again once the earlier one is in.
  async put(index, sealed, previous) {
    const signal = this.abort.signal
    try {
      await this.client.putPart(this.lane.id, index, sealed, { signal })
    } catch (err) {
      if (!(err instanceof LaneError && err.status === 409 && previous)) throw err
      await previous
      await this.client.putPart(this.lane.id, index, sealed, { signal })
    }
  }

  uploaded(entry) {
    if (this.readyState !== 'open') return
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

// The receiving end: takes parts 0, 1, 2 … in order, the next one coming down
// while the one before is opened, and hands their frames over. Any failure (an answer other than a part, a
// part that does not open or split) stops it and is reported once.
export class LaneReader {
  //   onFrames(frames): ArrayBuffers in stream order
  //   onFail(err)
  constructor({ client, lane, sealer, onFrames, onFail = () => {} }) {
    this.client = client
    this.lane = lane
    this.sealer = sealer
    this.onFrames = onFrames
    this.onFail = onFail
    this.stopped = false
    this.abort = new AbortController()
    this.partsTaken = 0
  }

  async start() {
    let coming = this.take(0)
    for (let index = 0; !this.stopped; index++) {
      let frames
      try {
        const sealed = await coming
        if (this.stopped) return
        // The server moves on to the next part as soon as this one is out:
        // asking for it now lets it come down while this one is opened.
        coming = this.take(index + 1)
        const plain = await this.sealer.open(index, new Uint8Array(sealed))
        if (this.stopped) return
        frames = splitFrames(plain)
      } catch (err) {
        if (this.stopped) return
        this.stop()
        this.onFail(err)
        return
      }
      this.partsTaken++
      this.onFrames(frames)
    }
  }

  take(index) {
    const taking = this.client.getPart(this.lane.id, index, { signal: this.abort.signal })
    // Awaited in turn; a failure after the reader stopped concerns no one.
    taking.catch(() => {})
    return taking
  }

  stop() {
    this.stopped = true
    this.abort.abort()
  }
}
