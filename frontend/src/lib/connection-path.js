// How the open conversation's connection travels: directly on the local
// network, directly across networks, or through a relay; how long a round
// trip takes; and the verification code of its certificates. Read from the
// browser's statistics of the connection's RTCPeerConnection, every few
// seconds while the conversation is open.
import { connectionCode, remoteFingerprint } from './verification-code.js'

export const PATH_EVERY_MS = 3000

export const PathKind = Object.freeze({
  LOCAL: 'local', // host to host on private, link-local or loopback addresses
  DIRECT: 'direct', // peer to peer, but across a router that translates addresses
  RELAY: 'relay', // through a TURN server
})

function ipv4(address) {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(address)
  return m ? m.slice(1, 5).map(Number) : null
}

// An address that only means something on the local network: RFC 1918,
// link-local and loopback ones, IPv6 unique-local and link-local ones, and
// the mDNS names browsers announce in place of their host addresses.
export function isLocalNetworkAddress(address) {
  if (typeof address !== 'string' || address === '') return false
  const a = address.toLowerCase().replace(/^\[|\]$/g, '')
  if (a.endsWith('.local')) return true
  const v4 = ipv4(a.startsWith('::ffff:') ? a.slice(7) : a)
  if (v4) {
    const [x, y] = v4
    return x === 10 || x === 127 || (x === 172 && y >= 16 && y <= 31) || (x === 192 && y === 168) || (x === 169 && y === 254)
  }
  if (!a.includes(':')) return false
  return a === '::1' || /^fe[89ab][0-9a-f]:/.test(a) || /^f[cd][0-9a-f]{2}:/.test(a)
}

// The candidate pair the connection uses, from a list of stats entries: the
// one its transport selected, or (browsers without that field) the one
// flagged selected, or a nominated pair that succeeded.
export function selectedPair(entries) {
  const byId = new Map(entries.map((e) => [e.id, e]))
  for (const e of entries) {
    if (e.type === 'transport' && e.selectedCandidatePairId && byId.has(e.selectedCandidatePairId)) {
      return byId.get(e.selectedCandidatePairId)
    }
  }
  const pairs = entries.filter((e) => e.type === 'candidate-pair')
  return pairs.find((p) => p.selected) || pairs.find((p) => p.nominated && p.state === 'succeeded') || null
}

const candidateAddress = (c) => (c && (c.address || c.ip)) || ''

// { kind, rttMs } of a connection's statistics, or null while no candidate
// pair is in use.
export function describePath(entries) {
  const pair = selectedPair(entries)
  if (!pair) return null
  const byId = new Map(entries.map((e) => [e.id, e]))
  const local = byId.get(pair.localCandidateId)
  const remote = byId.get(pair.remoteCandidateId)
  if (!local || !remote) return null
  const types = [local.candidateType, remote.candidateType]
  let kind = PathKind.DIRECT
  if (types.includes('relay')) kind = PathKind.RELAY
  // A peer-reflexive candidate is a host the other side learned from its
  // checks, which happens when the host was announced by its mDNS name.
  else if (
    types.every((t) => t === 'host' || t === 'prflx') &&
    isLocalNetworkAddress(candidateAddress(local)) &&
    isLocalNetworkAddress(candidateAddress(remote))
  ) {
    kind = PathKind.LOCAL
  }
  const rtt = pair.currentRoundTripTime
  return { kind, rttMs: typeof rtt === 'number' && Number.isFinite(rtt) ? rtt * 1000 : null }
}

// Watches the connection `connectionOf()` names ({ peer, conn } of a PeerJS
// data connection, or null) while started. Its RTCPeerConnection's
// descriptions give the verification code once; its statistics give the path
// and the round-trip time on every refresh.
//   timers: { setInterval, clearInterval }
export class ConnectionMonitor {
  constructor({ connectionOf, timers = globalThis, every = PATH_EVERY_MS, codeOptions = {} }) {
    this.connectionOf = connectionOf
    this.timers = timers
    this.every = every
    this.codeOptions = codeOptions
    this.timer = null
    this.watched = null
    // peer: whose connection this describes; code: its six digits, empty
    // until known; fingerprint: the other device's key, as its description
    // shows it, empty until known; path: a PathKind, empty until known;
    // rttMs: null until known.
    this.state = { peer: '', code: '', fingerprint: '', path: '', rttMs: null }
  }

  start() {
    if (this.timer !== null) return
    this.timer = this.timers.setInterval(() => this.refresh(), this.every)
  }

  stop() {
    if (this.timer !== null) this.timers.clearInterval(this.timer)
    this.timer = null
  }

  // Reads the current connection now: after it opened or another
  // conversation was opened, and on every tick.
  async refresh() {
    const target = this.connectionOf()
    const conn = target ? target.conn : null
    const pc = conn ? conn.peerConnection : null
    if (!pc) {
      this.watch(null, '')
      return
    }
    this.watch(conn, target.peer)
    await Promise.all([this.readPath(conn, pc), this.state.code ? null : this.readCode(conn, pc)])
  }

  async readPath(conn, pc) {
    let entries
    try {
      entries = Array.from((await pc.getStats()).values())
    } catch {
      return // closed meanwhile
    }
    if (this.watched !== conn) return
    const path = describePath(entries)
    this.state.path = path ? path.kind : ''
    this.state.rttMs = path ? path.rttMs : null
  }

  watch(conn, peer) {
    if (this.watched === conn) return
    this.watched = conn
    Object.assign(this.state, { peer, code: '', fingerprint: '', path: '', rttMs: null })
  }

  async readCode(conn, pc) {
    try {
      const code = await connectionCode(pc, this.codeOptions)
      if (this.watched !== conn || !code) return
      this.state.fingerprint = remoteFingerprint(conn) || ''
      this.state.code = code
    } catch (err) {
      console.warn('verification code:', err)
    }
  }
}
