// How the transfers list and the file question put a transfer into words:
// catalogue keys with their parameters, so that the components only look
// them up.
import { beautifyFileSize, transferPercent } from './file-size.js'
import { isFinal } from './transfer/transfer-state.js'

export const progressPercent = (t) => (t.state === 'complete' ? 100 : transferPercent(t.bytesDone, t.size))

// "2.5 MB/s", in the units of the size text; '' while nothing moves.
export function speedText(bytesPerSecond) {
  if (!(bytesPerSecond > 0)) return ''
  return `${beautifyFileSize(bytesPerSecond)}/s`
}

// Time left as [key, params] under transfers.time; null when unknown.
export function timeLeft(seconds) {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return null
  const s = Math.ceil(seconds)
  if (s < 60) return ['seconds', { s }]
  if (s < 3600) return ['minutes', { m: Math.floor(s / 60), s: String(s % 60).padStart(2, '0') }]
  const m = Math.floor(s / 60)
  return ['hours', { h: Math.floor(m / 60), m: String(m % 60).padStart(2, '0') }]
}

// Error codes of both flows, and the key of the words for each.
const REASONS = {
  'block-digest': 'blockDigest',
  'file-digest': 'fileDigest',
  read: 'read',
  write: 'write',
  protocol: 'protocol',
  'unknown-batch': 'unknownBatch',
  'peer-gone': 'peerGone',
  connection: 'connection',
}

// The state of a transfer as [key under transfers.state, params]; `reason`
// is the key under transfers.reason of a failure.
export function stateWords(t) {
  switch (t.state) {
    case 'asking':
      return [t.direction === 'send' ? 'askingSend' : 'askingReceive', {}]
    case 'rejected':
      return [t.direction === 'send' ? 'rejectedSend' : 'rejectedReceive', {}]
    case 'failed':
      return ['failed', { reason: REASONS[t.error] || 'unknown' }]
    case 'left':
      // Who left, how much arrived, and what brings the rest.
      return [
        t.direction === 'send' ? 'leftSend' : 'leftReceive',
        { peer: t.peer, done: beautifyFileSize(t.bytesDone), size: beautifyFileSize(t.size) },
      ]
    default:
      return [t.state, {}]
  }
}

export const canCancel = (t) => !isFinal(t)

// The list as it is drawn, latest first: the transfers under way (asking,
// waiting, moving, interrupted, left) and the finished ones, which fold into
// one line ("5 done · show").
export function listSections(transfers) {
  const open = []
  const finished = []
  for (let i = transfers.length - 1; i >= 0; i--) (isFinal(transfers[i]) ? finished : open).push(transfers[i])
  return { open, finished }
}

// What the question of a batch says: one file by name, several by count;
// both with the total size.
export function questionWords(transfers) {
  const size = beautifyFileSize(transfers.reduce((sum, t) => sum + t.size, 0))
  if (transfers.length === 1) return { key: 'askReceive', params: { name: transfers[0].name }, size }
  return { key: 'askReceiveMany', params: { count: transfers.length, size }, size }
}

// A file of at least this size is a large one to hold in memory.
export const LARGE_IN_MEMORY_BYTES = 256 * 1024 * 1024

// What the question says about a batch of which a large file would be held
// in memory until complete: the key under file.memory, or null. `places`
// are where its files would go (the engine's placeFor), in order.
//   'noStore'        the browser has no storage for received files
//   'privateWindow'  a store, which a private window keeps in memory
//   'olderDevice'    the sender's older page uses the described flow
export function memoryNotice(transfers, places) {
  let notice = null
  transfers.forEach((t, i) => {
    if (t.size < LARGE_IN_MEMORY_BYTES || notice === 'noStore' || notice === 'olderDevice') return
    const place = places[i]
    if (place === 'memory') notice = 'noStore'
    else if (place === 'legacy') notice = 'olderDevice'
    else if (place === 'disk' || place === 'stored') notice = 'privateWindow'
  })
  return notice
}
