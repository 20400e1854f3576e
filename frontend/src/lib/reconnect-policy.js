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
// device came back: the first dialler 0.5 s, growing by 1.6 each time (the
// server may still hold the registration of a page that is reloading, and
// hand it the offer); the second 3 s later than that. At most 30 s.
export function reconnectDelay(n, first) {
  const base = 500 * 1.6 ** n
  return Math.min(MAX_RECONNECT_MS, Math.round(base + (first ? 0 : SECOND_DIALLER_WAIT_MS)))
}

// How long attempt `n` (1-based) may take to open before the next one: an
// offer relayed to a registration that was just ending is never answered.
// Short at first, as long as a click's attempt from the fourth on.
export function attemptTimeout(n, longest) {
  return Math.min(longest, 4000 * 2 ** (n - 1))
}
