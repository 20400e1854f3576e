// The short code two users compare to know that their devices talk to each
// other and to nobody in between. Each side of a WebRTC connection proves
// its DTLS certificate by the fingerprint it announced in its session
// description; someone in the middle would have to present certificates of
// their own, and the two sides would then see different pairs of
// fingerprints. The code is made from both fingerprints in a fixed order,
// so both sides compute the same code exactly when they see the same pair.
// Each browser presents the same certificate on every connection (its device
// key, device-certificate.js), so two devices see the same code every time:
// compared once, it can be trusted (trust-store.js).
import { sha256 } from 'hash-wasm'

export const CODE_DIGITS = 6

const FINGERPRINT_LINE = /^a=fingerprint:(\S+)[ \t]+([0-9A-Fa-f:]+)[ \t]*$/

// The fingerprint of the certificate a session description's DTLS transport
// presents, as "sha-256 AB:CD:…" (algorithm in lower case, hex digits in
// upper case), or null when it announces none. A data connection has one
// section, m=application; its own a=fingerprint lines (media level, as
// Chromium writes them) come first, else the session level ones that stand
// for every section (as Firefox writes them). Of several lines, the SHA-256
// one, which is the one a certificate's own fingerprint is compared with.
export function fingerprintOf(sdp) {
  const session = []
  const data = []
  const other = []
  let section = session
  let sawData = false
  for (const line of String(sdp || '').split(/\r?\n/)) {
    if (line.startsWith('m=')) {
      section = !sawData && line.startsWith('m=application') ? data : other
      sawData = sawData || section === data
    }
    const m = FINGERPRINT_LINE.exec(line)
    if (m) section.push(`${m[1].toLowerCase()} ${m[2].toUpperCase()}`)
  }
  const found = [data, session, other].find((list) => list.length > 0)
  if (!found) return null
  return found.find((fp) => fp.startsWith('sha-256 ')) || found[0]
}

// The fingerprint of the key the other end of a PeerJS data connection
// proved in its DTLS handshake: its remote description's, which the browser
// checks the handshake against. Null before the descriptions are set.
export function remoteFingerprint(conn) {
  const pc = conn && conn.peerConnection
  return fingerprintOf(pc && pc.remoteDescription && pc.remoteDescription.sdp)
}

// Resolves to the remote fingerprint of `conn` once the page has its remote
// description: the side that made the offer may see its data channel open
// a moment before the answer it was made from is set. Null if that does
// not happen within `waitMs`.
export const DESCRIPTION_WAIT_MS = 10_000
export function remoteFingerprintSoon(conn, { waitMs = DESCRIPTION_WAIT_MS, timers = globalThis } = {}) {
  const known = remoteFingerprint(conn)
  const pc = conn && conn.peerConnection
  if (known || !pc || typeof pc.addEventListener !== 'function') return Promise.resolve(known)
  return new Promise((resolve) => {
    const done = (fingerprint) => {
      pc.removeEventListener('signalingstatechange', check)
      timers.clearTimeout(timer)
      resolve(fingerprint)
    }
    const check = () => {
      const fingerprint = remoteFingerprint(conn)
      if (fingerprint) done(fingerprint)
    }
    const timer = timers.setTimeout(() => done(null), waitMs)
    pc.addEventListener('signalingstatechange', check)
  })
}

// SHA-256 of `bytes` as a Uint8Array: WebCrypto where the page has it
// (secure contexts), hash-wasm elsewhere (plain http pages lack crypto.subtle).
export async function sha256Bytes(bytes, subtle = globalThis.crypto && globalThis.crypto.subtle) {
  if (subtle) return new Uint8Array(await subtle.digest('SHA-256', bytes))
  const hex = await sha256(bytes)
  return Uint8Array.from(hex.match(/../g), (h) => parseInt(h, 16))
}

// Six decimal digits from the two fingerprints, whichever side is which.
export async function verificationCode(fingerprintA, fingerprintB, { subtle } = {}) {
  if (!fingerprintA || !fingerprintB) throw new Error('verification code needs two fingerprints')
  const [first, second] = [fingerprintA, fingerprintB].sort()
  const digest = await sha256Bytes(new TextEncoder().encode(`${first}\n${second}`), subtle)
  const value = new DataView(digest.buffer, digest.byteOffset, 4).getUint32(0)
  return String(value % 10 ** CODE_DIGITS).padStart(CODE_DIGITS, '0')
}

// The code of an established RTCPeerConnection, or null while either
// description is missing.
export async function connectionCode(pc, options) {
  const local = fingerprintOf(pc && pc.localDescription && pc.localDescription.sdp)
  const remote = fingerprintOf(pc && pc.remoteDescription && pc.remoteDescription.sdp)
  if (!local || !remote) return null
  return verificationCode(local, remote, options)
}

// "123456" as "123 456", easier to read out.
export function groupDigits(code) {
  return code.replace(/^(\d{3})(\d{3})$/, '$1 $2')
}
