// Flow control of the bulk channel, the way the WebRTC samples do it: send
// while the channel's bufferedAmount is under the high watermark, then wait
// for its `bufferedamountlow` event, which fires when the buffer drains to
// the low watermark. The browser's buffer thus never holds more than about
// `high` plus one message, and never runs dry while frames are ready.

// Chrome closes a data channel whose buffer would pass 16 MiB; stay well under.
export const DEFAULT_LOW_WATERMARK = 1 * 1024 * 1024
export const DEFAULT_HIGH_WATERMARK = 4 * 1024 * 1024

export class ChannelPump {
  // `source.nextFrame()` hands over the next frame to send, or null when none
  // is ready; the source calls `pump()` when one becomes ready.
  constructor(channel, source, { low = DEFAULT_LOW_WATERMARK, high = DEFAULT_HIGH_WATERMARK, onError = () => {} } = {}) {
    if (!(low < high)) throw new RangeError('the low watermark must be under the high one')
    this.channel = channel
    this.source = source
    this.low = low
    this.high = high
    this.onError = onError
    this.running = false
    this.sentBytes = 0
    this.onLow = () => this.pump()
  }

  start() {
    if (this.running) return
    this.running = true
    this.channel.bufferedAmountLowThreshold = this.low
    this.channel.addEventListener('bufferedamountlow', this.onLow)
    this.pump()
  }

  stop() {
    if (!this.running) return
    this.running = false
    this.channel.removeEventListener('bufferedamountlow', this.onLow)
  }

  // True while the channel takes more frames without waiting.
  get hasRoom() {
    return this.running && this.channel.readyState === 'open' && this.channel.bufferedAmount < this.high
  }

  pump() {
    while (this.hasRoom) {
      const frame = this.source.nextFrame()
      if (!frame) return
      try {
        this.channel.send(frame)
      } catch (err) {
        this.stop()
        this.onError(err)
        return
      }
      this.sentBytes += frame.byteLength
    }
  }
}

// The receiver's credit: the sender sends block number n (counted across the
// batch) only while n < acknowledged + windowBlocks, so a receiver whose disk
// or hashing is slower than the link never holds more than the window.
export class SendWindow {
  constructor(windowBlocks) {
    if (!(windowBlocks >= 1)) throw new RangeError('the window holds at least one block')
    this.windowBlocks = windowBlocks
    this.acknowledged = 0
  }

  // Acknowledgements only move forward; a stale one changes nothing.
  acknowledge(sequence) {
    if (sequence > this.acknowledged) this.acknowledged = sequence
  }

  // After a resume the receiver's position is the truth, even if it is lower.
  restart(sequence) {
    this.acknowledged = sequence
  }

  allows(sequence) {
    return sequence < this.acknowledged + this.windowBlocks
  }
}
