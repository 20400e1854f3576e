// The state of one file's transfer as the page shows it: a plain object with
// every member present from the start, so that a view can observe it as it
// is; the engine changes its members in place and says so with 'update'.
//
// state: 'asking'      the receiver has not answered yet
//        'waiting'     accepted, queued behind other files of the batch
//        'active'      moving
//        'interrupted' the link broke; resumes when the pages reach each other
//        'left'        the other device is gone (departures.js); resumes if
//                      it comes back, or sends the file again
//        'complete' | 'cancelled' | 'failed' | 'rejected'   final
// speed: bytes per second (smoothed); eta: seconds left, or null if unknown;
// error: a code of messages.js ERROR_CODES (or 'unsupported') once failed.
// path: what carries the bytes: 'lane' (through the server), 'direct' (the
// data channel), or null before they move.

export const FINAL_STATES = Object.freeze(['complete', 'cancelled', 'failed', 'rejected'])

export const isFinal = (transfer) => FINAL_STATES.includes(transfer.state)

export function newTransfer({ batch, index, direction, peer, name, size, mime }) {
  return {
    id: `${batch}:${index}`,
    batch,
    index,
    direction, // 'send' | 'receive'
    peer,
    name,
    size,
    mime,
    state: 'asking',
    bytesDone: 0,
    speed: 0,
    eta: null,
    error: null,
    path: null,
  }
}

// Moves `t` to `state`: out of 'active' nothing moves, and a complete file is
// all there with no time left.
export function applyState(t, state, error = null) {
  t.state = state
  if (error) t.error = error
  if (state !== 'active') {
    t.speed = 0
    t.eta = state === 'complete' ? 0 : null
  }
  if (state === 'complete') t.bytesDone = t.size
}

// `bytes` of `t` done so far, with the speed and time left that `meter`
// (rate.js) makes of them.
export function applyProgress(t, meter, bytes) {
  t.bytesDone = bytes
  t.speed = meter.update(bytes)
  t.eta = meter.secondsLeft(t.size - bytes)
}

// The sha-256 of nothing, the digest of every empty file.
export const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'
