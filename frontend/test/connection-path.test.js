import { test } from 'node:test'
import assert from 'node:assert/strict'
import { ConnectionMonitor, PATH_EVERY_MS, PathKind, describePath, isLocalNetworkAddress } from '../src/lib/connection-path.js'
import { verificationCode } from '../src/lib/verification-code.js'
import { fakeTimers, settle } from './support/fakes.js'

test('isLocalNetworkAddress', () => {
  const local = ['10.0.0.7', '172.16.0.1', '172.31.255.254', '192.168.1.20', '169.254.3.4', '127.0.0.1', '::1', 'fe80::1c2a:3bff:fe4d:5e6f', '[fe80::1]', 'fd12:3456:789a::1', 'fc00::5', '::ffff:192.168.0.9', 'b3c1f2e0-8d9a-4c57-9a55-1f0e2d3c4b5a.local']
  const other = ['8.8.8.8', '172.15.0.1', '172.32.0.1', '192.169.1.1', '100.64.0.1', '2001:db8::1', 'fe7f::1', 'fec0::1', 'fe8::1', 'example.org', '', null, undefined]
  for (const a of local) assert.equal(isLocalNetworkAddress(a), true, a)
  for (const a of other) assert.equal(isLocalNetworkAddress(a), false, String(a))
})

// The stats of a connection whose selected pair joins `local` and `remote`
// candidates ([type, address]), the way Chromium reports them.
function stats(local, remote, { rtt = 0.004, viaTransport = true, extra = [] } = {}) {
  const pair = {
    id: 'CP1',
    type: 'candidate-pair',
    localCandidateId: 'L1',
    remoteCandidateId: 'R1',
    state: 'succeeded',
    nominated: true,
    currentRoundTripTime: rtt,
  }
  return [
    ...(viaTransport ? [{ id: 'T1', type: 'transport', selectedCandidatePairId: 'CP1' }] : []),
    // A pair that failed, listed first, is never the one in use.
    { id: 'CP0', type: 'candidate-pair', localCandidateId: 'L0', remoteCandidateId: 'R1', state: 'failed', nominated: false },
    { id: 'L0', type: 'local-candidate', candidateType: 'relay', address: '203.0.113.9' },
    pair,
    { id: 'L1', type: 'local-candidate', candidateType: local[0], address: local[1] },
    { id: 'R1', type: 'remote-candidate', candidateType: remote[0], address: remote[1] },
    ...extra,
  ]
}

test('describePath: local network, across networks, relayed; with the round trip in ms', () => {
  const cases = [
    ['two hosts of one Wi-Fi', ['host', '192.168.1.20'], ['host', '192.168.1.31'], PathKind.LOCAL],
    ['two pages of one machine', ['host', '127.0.0.1'], ['host', '127.0.0.1'], PathKind.LOCAL],
    ['a host learned from its checks', ['host', '10.0.0.2'], ['prflx', '10.0.0.3'], PathKind.LOCAL],
    ['a host with a public address', ['host', '198.51.100.4'], ['host', '192.168.1.31'], PathKind.DIRECT],
    ['through NATs', ['srflx', '198.51.100.4'], ['srflx', '203.0.113.7'], PathKind.DIRECT],
    ['through a relay', ['relay', '203.0.113.9'], ['host', '192.168.1.31'], PathKind.RELAY],
  ]
  for (const [name, local, remote, kind] of cases) {
    assert.deepEqual(describePath(stats(local, remote)), { kind, rttMs: 4 }, name)
  }
  // Firefox names no selected pair on a transport but flags the pair itself.
  const flagged = stats(['host', '10.0.0.2'], ['host', '10.0.0.3'], { viaTransport: false })
  assert.deepEqual(describePath(flagged), { kind: PathKind.LOCAL, rttMs: 4 })
  assert.deepEqual(describePath(stats(['host', '10.0.0.2'], ['host', '10.0.0.3'], { rtt: null })), {
    kind: PathKind.LOCAL,
    rttMs: null,
  })
  // Still checking: no pair succeeded.
  const checking = stats(['host', '10.0.0.2'], ['host', '10.0.0.3'], { viaTransport: false }).map((e) =>
    e.type === 'candidate-pair' ? { ...e, state: 'in-progress', nominated: false } : e,
  )
  assert.equal(describePath(checking), null)
  assert.equal(describePath([]), null)
})

const FP = (n) => `sha-256 ${String(n).padStart(2, '0')}:AA`
const description = (n) => ({ sdp: `v=0\r\na=fingerprint:${FP(n)}\r\n` })

// A data connection whose RTCPeerConnection answers getStats from `entries`.
function fakeConnection(local, remote, entries) {
  const pc = {
    localDescription: description(local),
    remoteDescription: description(remote),
    entries,
    getStats: async () => new Map(pc.entries.map((e) => [e.id, e])),
  }
  return { peerConnection: pc }
}

test('ConnectionMonitor: code, the other key, path and round trip of the watched connection, refreshed on every tick', async () => {
  const timers = fakeTimers()
  let target = null
  const monitor = new ConnectionMonitor({ timers, connectionOf: () => target })
  monitor.start()
  monitor.start()
  assert.deepEqual([...timers.intervals.values()].map((t) => t.ms), [PATH_EVERY_MS])

  const conn = fakeConnection(1, 2, stats(['host', '10.0.0.2'], ['host', '10.0.0.3']))
  target = { peer: 'B', conn }
  await monitor.refresh()
  await settle()
  assert.deepEqual({ ...monitor.state }, { peer: 'B', code: await verificationCode(FP(1), FP(2)), fingerprint: FP(2), path: 'local', rttMs: 4 })

  conn.peerConnection.entries = stats(['relay', '203.0.113.9'], ['host', '10.0.0.3'], { rtt: 0.12 })
  timers.tick()
  await settle()
  assert.deepEqual([monitor.state.path, monitor.state.rttMs], ['relay', 120])

  // Another conversation: nothing of the first one shows for it.
  const other = fakeConnection(3, 4, [])
  target = { peer: 'C', conn: other }
  await monitor.refresh()
  await settle()
  assert.deepEqual({ ...monitor.state }, { peer: 'C', code: await verificationCode(FP(3), FP(4)), fingerprint: FP(4), path: '', rttMs: null })

  target = null
  await monitor.refresh()
  assert.deepEqual({ ...monitor.state }, { peer: '', code: '', fingerprint: '', path: '', rttMs: null })
  monitor.stop()
  assert.equal(timers.intervals.size, 0)
})

test('ConnectionMonitor: statistics that arrive after the conversation changed are dropped', async () => {
  let release
  const slow = fakeConnection(1, 2, stats(['host', '10.0.0.2'], ['host', '10.0.0.3']))
  slow.peerConnection.getStats = () => new Promise((resolve) => (release = () => resolve(new Map())))
  let target = { peer: 'B', conn: slow }
  const monitor = new ConnectionMonitor({ timers: fakeTimers(), connectionOf: () => target })
  const first = monitor.refresh()
  target = { peer: 'C', conn: fakeConnection(3, 4, stats(['srflx', '198.51.100.4'], ['srflx', '203.0.113.7'])) }
  await monitor.refresh()
  release()
  await first
  await settle()
  assert.deepEqual([monitor.state.peer, monitor.state.path], ['C', 'direct'])
  assert.equal(monitor.state.code, await verificationCode(FP(3), FP(4)))
})
