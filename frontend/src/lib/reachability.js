// Which devices the page can reach, from the server's peer list: every poll
// names the registered ones; a device that was listed and has been missing
// for LEFT_AFTER_MS has left (a restart of its page or a blip of the server
// list stays shorter than that).

export const LEFT_AFTER_MS = 10_000

export class Reachability {
  constructor({ now = () => Date.now(), leftAfterMs = LEFT_AFTER_MS } = {}) {
    this.now = now
    this.leftAfterMs = leftAfterMs
    // ID → when it was last listed
    this.lastListed = new Map()
  }

  // Takes one answer of the peer list; returns the listed IDs and those that
  // have just been missing long enough to count as gone (each said once).
  listed(ids) {
    const at = this.now()
    const present = new Set(ids)
    for (const id of present) this.lastListed.set(id, at)
    const left = []
    for (const [id, seen] of this.lastListed) {
      if (!present.has(id) && at - seen >= this.leftAfterMs) {
        left.push(id)
        this.lastListed.delete(id)
      }
    }
    return { reachable: [...present], left }
  }
}
