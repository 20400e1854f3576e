// The state of one file's transfer as the page shows it: a plain object with
// every member present from the start, so that a view can observe it as it
// is; the engine changes its members in place and says so with 'update'.
//
// state: 'asking'      the receiver has not answered yet
//        'waiting'     accepted, queued behind other files of the batch
//        'active'      moving
//        'interrupted' the link broke; resumes when the pages reach each other
//        'complete' | 'cancelled' | 'failed' | 'rejected'   final
// speed: bytes per second (smoothed); eta: seconds left, or null if unknown;
// error: a code of messages.js ERROR_CODES (or 'unsupported') once failed.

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
  }
}

// The sha-256 of nothing, the digest of every empty file.
export const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'
