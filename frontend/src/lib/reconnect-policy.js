// When a conversation's connection is made again by itself. Of two devices
// the one with the smaller ID dials; the other dials too, later, in case the
// first has forgotten the conversation (its page lost its storage). Both
// dialling at once ends with the connection the smaller ID dialled.

export const MAX_RECONNECT_MS = 30_000
// The side that does not dial first waits this long before it does.
export const SECOND_DIALLER_WAIT_MS = 3000

export function dialsFirst(ownId, peer) {
  return ownId < peer
}

// The ID whose connection is kept when both devices dialled.
export function keptDialler(ownId, peer) {
  return ownId < peer ? ownId : peer
}

// The wait before attempt `n` (0-based) since the connection was lost or the
// device came back: the first dialler at once, then 0.5 s growing by 1.6
// each time; the second 3 s later than that. At most 30 s.
export function reconnectDelay(n, first) {
  const base = n === 0 ? 0 : 500 * 1.6 ** (n - 1)
  return Math.min(MAX_RECONNECT_MS, Math.round(base + (first ? 0 : SECOND_DIALLER_WAIT_MS)))
}
