// The other pages registered at the server, polled while this page is
// registered.

export const PEERS_ROUTE = '/peerjs/peers'
export const PEER_POLL_MS = 1500

// The peer list as the page shows it: IDs in ascending UTF-16 order; null
// for an answer that is not a list.
export function sortPeerIds(list) {
  if (!Array.isArray(list)) return null
  return list.filter((id) => typeof id === 'string').sort()
}

// Fetches the list every `every` ms once started; a failed request leaves
// the last list in place. `state.peerList` holds the last good answer;
// `state.listed` says whether there was one yet: until then an empty list
// means "not known", not "nobody there".
//   http: axios or anything with the same `get`
//   timers: { setInterval, clearInterval }
//   answered(): called after each request the server answered
//   listed(ids): called with each list the server gave
export class PeerListPoller {
  constructor({ http, every = PEER_POLL_MS, timers = globalThis, answered = () => {}, listed = () => {} }) {
    this.http = http
    this.listed = listed
    this.every = every
    this.timers = timers
    this.answered = answered
    this.timer = null
    this.state = { peerList: [], listed: false }
  }

  // Starting again while running keeps the one timer.
  start() {
    if (this.timer !== null) return
    this.timer = this.timers.setInterval(() => this.getPeerList(), this.every)
  }

  stop() {
    if (this.timer === null) return
    this.timers.clearInterval(this.timer)
    this.timer = null
  }

  getPeerList() {
    return this.http
      .get(PEERS_ROUTE, { headers: { Accept: '*/*' } })
      .then((reply) => {
        const list = sortPeerIds(reply.data)
        if (list) {
          this.state.peerList = list
          this.state.listed = true
          this.listed(list)
        }
        this.answered()
      })
      .catch(() => {})
  }
}

// The IDs that get a button: every listed one but the page's own and those
// of the browser's other tabs, which are this same device.
export function otherPeers(peerList, ownId, siblings = []) {
  return peerList.filter((id) => id !== ownId && !siblings.includes(id))
}
