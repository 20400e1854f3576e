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

// What the page learns of the devices that batches go to or come from, told
// to the transfer engine: the server's peer list (listed: reachable again;
// not listed: missing; missing for LEFT_AFTER_MS: left), a chat connection
// that opened, this page's registration coming back, and an offer the
// server could not hand over.
export class DeviceReachability {
  //   session: the signalling session ('open', 'unreachable')
  //   engine: the transfer engine
  //   list: the TransferList, for the devices of the entries that run
  constructor({ session, engine, list, now }) {
    this.engine = engine
    this.list = list
    this.listing = new Reachability(now ? { now } : {})
    // The server could not hand an offer to that device: it is not there.
    session.on('unreachable', (peer) => engine.peerUnreachable(peer))
    // Registered again (after the server was lost): interrupted batches
    // need not wait for their next retry.
    session.on('open', () => {
      for (const peer of list.outgoingPeers()) engine.peerReachable(peer)
    })
  }

  // One answer of the server's peer list.
  peersListed(ids) {
    const { reachable, left } = this.listing.listed(ids)
    for (const peer of reachable) this.engine.peerReachable(peer)
    const listed = new Set(ids)
    for (const t of this.list.running()) if (!listed.has(t.peer)) this.engine.peerMissing(t.peer)
    for (const peer of left) this.engine.peerLeft(peer)
  }

  // A data connection to `peer` opened (a conversation, or a reconnect):
  // transfers that wait for it go on now.
  peerConnected(peer) {
    this.engine.peerReachable(peer)
  }
}
