import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { connectionCode, fingerprintOf, groupDigits, remoteFingerprint, verificationCode } from '../src/lib/verification-code.js'

// Two certificates' fingerprints, as browsers announce them.
const FP_A = 'sha-256 4F:9A:1C:2B:77:0D:E3:11:5A:6C:8E:90:12:34:56:78:9A:BC:DE:F0:11:22:33:44:55:66:77:88:99:AA:BB:CC'
const FP_B = 'sha-256 D2:00:7E:61:9B:4A:33:C8:10:FE:AB:CD:EF:01:23:45:67:89:01:23:45:67:89:AB:CD:EF:10:32:54:76:98:BA'

const sdp = (fingerprintLine, mediaLevel = false) =>
  [
    'v=0',
    'o=- 4611731400430051336 2 IN IP4 127.0.0.1',
    's=-',
    't=0 0',
    ...(mediaLevel ? [] : [fingerprintLine]),
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel',
    'c=IN IP4 0.0.0.0',
    'a=ice-ufrag:abcd',
    ...(mediaLevel ? [fingerprintLine] : []),
    'a=setup:actpass',
    'a=sctp-port:5000',
    '',
  ].join('\r\n')

test('fingerprintOf: the first fingerprint of a description, session or media level, in one spelling', () => {
  const hex = FP_A.split(' ')[1]
  assert.equal(fingerprintOf(sdp(`a=fingerprint:sha-256 ${hex}`)), FP_A)
  assert.equal(fingerprintOf(sdp(`a=fingerprint:sha-256 ${hex}`, true)), FP_A)
  assert.equal(fingerprintOf(sdp(`a=fingerprint:SHA-256 ${hex.toLowerCase()}`)), FP_A)
  for (const none of [sdp('a=ice-pwd:x'), '', null, undefined]) assert.equal(fingerprintOf(none), null)
})

test('fingerprintOf: the data section\'s own line before the session\'s, and of several the SHA-256 one', () => {
  const [hexA, hexB] = [FP_A, FP_B].map((fp) => fp.split(' ')[1])
  const lines = (...l) => ['v=0', 's=-', ...l, ''].join('\r\n')
  const data = 'm=application 9 UDP/DTLS/SCTP webrtc-datachannel'
  const cases = [
    ['media level overrides session level', lines(`a=fingerprint:sha-256 ${hexB}`, data, `a=fingerprint:sha-256 ${hexA}`), FP_A],
    ['session level stands for a section without its own', lines(`a=fingerprint:sha-256 ${hexA}`, data, 'a=setup:actpass'), FP_A],
    ['SHA-256 among others', lines(data, 'a=fingerprint:sha-1 01:02:03', `a=fingerprint:sha-256 ${hexA}`), FP_A],
    ['another algorithm only', lines(data, 'a=fingerprint:sha-1 01:02:03'), 'sha-1 01:02:03'],
    ['the first data section', lines(data, `a=fingerprint:sha-256 ${hexA}`, data, `a=fingerprint:sha-256 ${hexB}`), FP_A],
    ['another section only', lines('m=audio 9 UDP/TLS/RTP/SAVPF 111', `a=fingerprint:sha-256 ${hexB}`), FP_B],
    ['LF line ends', `v=0\n${data}\na=fingerprint:sha-256 ${hexA}\n`, FP_A],
  ]
  for (const [name, description, expected] of cases) assert.equal(fingerprintOf(description), expected, name)
  const conn = { peerConnection: { remoteDescription: { sdp: sdp(`a=fingerprint:${FP_B}`, true) } } }
  assert.equal(remoteFingerprint(conn), FP_B)
  assert.equal(remoteFingerprint({ peerConnection: { remoteDescription: null } }), null)
  assert.equal(remoteFingerprint({}), null)
})

// The derivation both sides must agree on, written out independently.
function expectedCode(a, b) {
  const digest = createHash('sha256').update([a, b].sort().join('\n')).digest()
  return String(digest.readUInt32BE(0) % 1_000_000).padStart(6, '0')
}

test('verificationCode: six digits, the same from either side, and another certificate gives another code', async () => {
  const code = await verificationCode(FP_A, FP_B)
  assert.match(code, /^\d{6}$/)
  assert.equal(code, expectedCode(FP_A, FP_B))
  assert.equal(await verificationCode(FP_B, FP_A), code, 'order of the two fingerprints does not matter')
  // Someone in the middle presents a certificate of their own to one side.
  const FP_M = FP_B.replace(/BA$/, 'BB')
  assert.notEqual(await verificationCode(FP_A, FP_M), code)
  assert.notEqual(await verificationCode(FP_M, FP_B), code)
  await assert.rejects(verificationCode(FP_A, null))
})

test('verificationCode: WebCrypto and the fallback for plain-http pages agree', async () => {
  const pairs = [
    [FP_A, FP_B],
    ['sha-256 00', 'sha-256 01'],
    ['sha-256 AA:BB', 'sha-1 AA:BB'],
  ]
  for (const [a, b] of pairs) {
    const native = await verificationCode(a, b)
    assert.equal(await verificationCode(a, b, { subtle: null }), native)
    assert.equal(native, expectedCode(a, b))
  }
})

test('connectionCode: both ends of one connection show the same code; none while a description is missing', async () => {
  const a = `a=fingerprint:${FP_A}`
  const b = `a=fingerprint:${FP_B}`
  const here = { localDescription: { sdp: sdp(a) }, remoteDescription: { sdp: sdp(b, true) } }
  const there = { localDescription: { sdp: sdp(b) }, remoteDescription: { sdp: sdp(a) } }
  const code = await connectionCode(here)
  assert.equal(code, await connectionCode(there))
  assert.equal(code, expectedCode(FP_A, FP_B))
  assert.equal(await connectionCode({ localDescription: { sdp: sdp(a) }, remoteDescription: null }), null)
  assert.equal(await connectionCode(null), null)
})

test('groupDigits', () => {
  assert.equal(groupDigits('012345'), '012 345')
  assert.equal(groupDigits('12345'), '12345')
})
