// How two pages agree to use the transfer engine.
//
// The sender opens the file's data connection as the legacy flow does
// (metadata `vantri: 'file'`, the library's default serialization) and adds
// `engine: <version>` to the metadata. A page that knows the engine
// answers on that connection with a hello as soon as it opens; a page that
// does not knows nothing of the extra member and waits for the announcement
// and peer-file's messages. A sender that hears no hello within
// HELLO_TIMEOUT_MS runs the legacy flow on the same connection, so the
// older page sees exactly what it always saw. A receiver that said hello but
// then gets the announcement (its hello came too late) runs the legacy flow
// too.
//
// Versions: a receiver answers only an offer of its own version or a later
// one, and a sender takes only a hello of its own version or a later one.
// Pages of different versions thus never both run the engine: the later one
// stays silent or ignores the hello, and the pair goes the legacy way.
// Version 2: a file's end digest is made over its block digests.
//
// The hello also names the lane ciphers the receiving page runs fast
// (`laneCiphers`, lane-seal.js), so that the sender seals its lane with one
// of them; a hello without it names none.

export const ENGINE_VERSION = 2
export const HELLO_TYPE = 'VANTRI-ENGINE'
export const HELLO_TIMEOUT_MS = 3000
// A receiver that has heard nothing of the batch says hello again after
// each of these (ms from the first): what the answering side sends the
// moment a connection opens can vanish now and then, and a lost hello would
// send the batch the legacy way. The sender takes the first that comes.
export const HELLO_AGAIN_MS = [1000, 2000]

export function engineConnectionMetadata() {
  return { vantri: 'file', engine: ENGINE_VERSION }
}

// The engine version a connection's opener offers, or 0 when it offers none.
export function offeredEngineVersion(conn) {
  const meta = conn && conn.metadata
  if (!meta || typeof meta !== 'object' || meta.vantri !== 'file') return 0
  return Number.isSafeInteger(meta.engine) && meta.engine > 0 ? meta.engine : 0
}

// True when this page answers the connection's offer with a hello.
export function answersEngineOffer(conn) {
  return offeredEngineVersion(conn) >= ENGINE_VERSION
}

// The hello carries only ASCII, which the binary serialization keeps intact.
export function helloMessage({ laneCiphers = [] } = {}) {
  return { type: HELLO_TYPE, version: ENGINE_VERSION, laneCiphers: [...laneCiphers] }
}

// The lane ciphers a hello names, as strings; [] when it names none or
// something else.
export function helloLaneCiphers(data) {
  const named = data && Array.isArray(data.laneCiphers) ? data.laneCiphers : []
  return named.filter((c) => typeof c === 'string').slice(0, 8)
}

export function isHello(data) {
  return (
    !!data &&
    typeof data === 'object' &&
    data.type === HELLO_TYPE &&
    Number.isSafeInteger(data.version) &&
    data.version >= ENGINE_VERSION
  )
}

// The legacy flow's announcement: the first message of a peer-file transfer.
export function isLegacyAnnouncement(data) {
  return !!data && typeof data === 'object' && data.type === 'SEND'
}
