// How much of a conversation the browser keeps: the last MAX_ENTRIES entries
// per device, none older than MAX_AGE_MS. An own text the other device has
// not received yet is kept whatever its age, so that nothing typed is lost
// to a device that stays away for long.

export const MAX_ENTRIES = 500
export const MAX_AGE_MS = 30 * 24 * 60 * 60 * 1000

export const isUndelivered = (entry) => entry.kind === 'text' && entry.src === 'send' && entry.delivery !== 'delivered'

// Splits `entries` (oldest first, each with `at` in ms) into those kept and
// those dropped, both in their order.
export function applyBounds(entries, now, { max = MAX_ENTRIES, maxAge = MAX_AGE_MS } = {}) {
  const fresh = []
  const dropped = []
  for (const entry of entries) {
    if (now - entry.at > maxAge && !isUndelivered(entry)) dropped.push(entry)
    else fresh.push(entry)
  }
  const over = Math.max(0, fresh.length - max)
  return { kept: fresh.slice(over), dropped: [...dropped, ...fresh.slice(0, over)] }
}
