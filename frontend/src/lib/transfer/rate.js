// Transfer speed and time left, smoothed so that the numbers a user reads do
// not jump with every block: an exponentially weighted mean of the speed over
// samples at least `sampleMs` apart, whose weight halves every `halfLifeMs`.

export class RateMeter {
  constructor({ now = () => performance.now(), sampleMs = 500, halfLifeMs = 3000 } = {}) {
    this.now = now
    this.sampleMs = sampleMs
    this.halfLifeMs = halfLifeMs
    this.reset(0)
  }

  // Starts measuring afresh from `bytes` (after a pause or a resume, so that
  // the gap is not read as a slow link).
  reset(bytes) {
    this.lastBytes = bytes
    this.lastAt = this.now()
    this.speed = 0 // bytes per second
    this.sampled = false
  }

  // Feeds the bytes done so far; returns the smoothed speed.
  update(bytes) {
    const at = this.now()
    const dt = at - this.lastAt
    if (dt < this.sampleMs) return this.speed
    const instant = (Math.max(0, bytes - this.lastBytes) * 1000) / dt
    if (!this.sampled) {
      this.speed = instant
      this.sampled = true
    } else {
      const keep = Math.pow(0.5, dt / this.halfLifeMs)
      this.speed = keep * this.speed + (1 - keep) * instant
    }
    this.lastBytes = bytes
    this.lastAt = at
    return this.speed
  }

  // Seconds left for `remaining` bytes at the smoothed speed; null while the
  // speed is unknown or nothing moves.
  secondsLeft(remaining) {
    if (remaining <= 0) return 0
    if (!this.sampled || this.speed <= 0) return null
    return remaining / this.speed
  }
}
