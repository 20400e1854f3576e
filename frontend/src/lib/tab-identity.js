// Which ID and token this tab registers with. The browser's ID lives in the
// cookie (friendly-id.js); its token is kept beside it, so that a page that
// comes back after a crash, a killed browser or a lost connection re-attaches
// to its own registration at the server instead of finding its ID taken.
//
// Tabs of one browser share the cookie and the stored token. Were two live
// tabs to register the same ID with the same token, each would take the
// registration from the other, forever. So a tab first asks the browser's
// other tabs whether one of them holds the ID; if so it takes the ID with a
// suffix ("Linux-Chrome-0421-2") and a token of its own. The tab remembers
// its identity for its own lifetime (sessionStorage), so a reload keeps it.

// localStorage: { id, token } of the browser's ID.
export const BROWSER_IDENTITY_KEY = 'vantri.identity'
// sessionStorage: { id, token } this tab registered with.
export const TAB_IDENTITY_KEY = 'vantri.tabIdentity'
export const CLAIM_CHANNEL = 'vantri.identity'
// How long a tab waits for a live tab to say it holds an ID. Tabs answer
// from their event loop within milliseconds; the margin covers a busy one.
export const CLAIM_WAIT_MS = 150
export const MAX_SUFFIX = 99

// 128 random bits in hex: only letters and digits, as the signalling URL
// carries the token unencoded.
export function newToken(getRandomValues) {
  const bytes = getRandomValues(new Uint8Array(16))
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

export function suffixedId(base, n) {
  return n <= 1 ? base : `${base}-${n}`
}

// The ID itself or one of its suffixed forms.
export function isVariantOf(base, id) {
  if (id === base) return true
  if (!id.startsWith(base + '-')) return false
  return /^(?:[2-9]|[1-9][0-9]+)$/.test(id.slice(base.length + 1))
}

function isIdentity(value) {
  return !!value && typeof value.id === 'string' && typeof value.token === 'string' && /^[0-9a-z]+$/i.test(value.token)
}

// Storage may be missing or refuse access (blocked site data); the identity
// then lasts only for the page.
export function readIdentity(storage, key) {
  try {
    const value = storage && JSON.parse(storage.getItem(key) || 'null')
    return isIdentity(value) ? value : null
  } catch {
    return null
  }
}

export function writeIdentity(storage, key, identity) {
  try {
    if (storage) storage.setItem(key, JSON.stringify({ id: identity.id, token: identity.token }))
  } catch {
    // Nothing to do: the page keeps the identity in memory.
  }
}

// Claims one ID among the browser's live tabs over a BroadcastChannel and
// answers for it while the page lives; it also knows the IDs the other live
// tabs hold (`state.siblings`), which are this device and not others.
// Messages:
//   { kind: 'claim', id, nonce }  a tab asks for `id`
//   { kind: 'held', id, nonce }   `id` is taken; `nonce` names the claim answered
//   { kind: 'here', id, reply }   a tab holds `id`; tabs that hear it answer
//                                 with their own, marked as a reply
//   { kind: 'gone', id }          the tab holding `id` is closing
// Two tabs claiming the same ID at once: the smaller nonce wins. A holder
// too busy to answer within the wait answers late; the tab that took the ID
// meanwhile then hears of the conflict (`onConflict`) and gives it up.
export class IdentityClaims {
  //   channel: a BroadcastChannel, or null where the browser has none
  //   timers: { setTimeout, clearTimeout }
  //   onConflict(id): another live tab held the ID this page took
  constructor({ channel, timers = globalThis, random = Math.random, wait = CLAIM_WAIT_MS, onConflict = () => {} }) {
    this.channel = channel
    this.timers = timers
    this.random = random
    this.wait = wait
    this.onConflict = onConflict
    this.held = null
    this.claiming = null
    // The claim that won the ID now held.
    this.won = null
    this.state = { siblings: [] }
    if (channel) channel.onmessage = (event) => this.receive(event.data)
  }

  receive(msg) {
    if (!msg || typeof msg.id !== 'string') return
    if (msg.kind === 'here') {
      if (!this.state.siblings.includes(msg.id)) this.state.siblings = [...this.state.siblings, msg.id]
      if (!msg.reply && this.held) this.channel.postMessage({ kind: 'here', id: this.held, reply: true })
    } else if (msg.kind === 'gone') {
      this.state.siblings = this.state.siblings.filter((id) => id !== msg.id)
    } else if (msg.kind === 'claim') {
      const rival = this.claiming && this.claiming.id === msg.id ? this.claiming : null
      // Either tab may have claimed before the other existed and so be
      // unheard by it: the one that hears the other decides, the same way.
      if (rival && rival.nonce > msg.nonce) rival.lost()
      else if (this.held === msg.id || rival) this.channel.postMessage({ kind: 'held', id: msg.id, nonce: msg.nonce })
    } else if (msg.kind === 'held' && this.claiming && this.claiming.nonce === msg.nonce) {
      this.claiming.lost()
    } else if (msg.kind === 'held' && this.won && this.won.nonce === msg.nonce && this.held === msg.id) {
      this.held = null
      this.won = null
      this.onConflict(msg.id)
    }
  }

  // Resolves to true when no other live tab holds `id`; the page then holds it.
  claim(id) {
    if (!this.channel) {
      this.held = id
      return Promise.resolve(true)
    }
    return new Promise((resolve) => {
      const nonce = this.random()
      const timer = this.timers.setTimeout(() => {
        this.claiming = null
        this.held = id
        this.won = { id, nonce }
        this.channel.postMessage({ kind: 'here', id })
        resolve(true)
      }, this.wait)
      this.claiming = {
        id,
        nonce,
        lost: () => {
          this.timers.clearTimeout(timer)
          this.claiming = null
          resolve(false)
        },
      }
      this.channel.postMessage({ kind: 'claim', id, nonce })
    })
  }

  // The page is closing: its ID is no sibling of the other tabs any more.
  leave() {
    if (this.channel && this.held) this.channel.postMessage({ kind: 'gone', id: this.held })
  }
}

// The identity this tab registers with: { id, token, baseId }; `id` differs
// from `baseId` when another tab holds the browser's ID.
//   baseId: the browser's ID (the cookie's)
//   local, session: localStorage and sessionStorage, or null
export async function chooseTabIdentity({ baseId, local, session, claims, getRandomValues }) {
  const browserIdentity = () => {
    const stored = readIdentity(local, BROWSER_IDENTITY_KEY)
    if (stored && stored.id === baseId) return stored
    const fresh = { id: baseId, token: newToken(getRandomValues) }
    writeIdentity(local, BROWSER_IDENTITY_KEY, fresh)
    return fresh
  }
  const tabIdentity = readIdentity(session, TAB_IDENTITY_KEY)
  const remembered = tabIdentity && isVariantOf(baseId, tabIdentity.id) ? tabIdentity : null

  const candidates = []
  if (remembered && remembered.id !== baseId) candidates.push(remembered)
  candidates.push(browserIdentity())
  for (let n = 2; n <= MAX_SUFFIX; n++) {
    const id = suffixedId(baseId, n)
    if (remembered && remembered.id === id) continue
    candidates.push({ id, token: null })
  }

  for (const candidate of candidates) {
    if (await claims.claim(candidate.id)) {
      const identity = { id: candidate.id, token: candidate.token || newToken(getRandomValues) }
      writeIdentity(session, TAB_IDENTITY_KEY, identity)
      return { ...identity, baseId }
    }
  }
  // Every suffix is held: the browser's ID, which the server may refuse.
  return { ...browserIdentity(), baseId }
}
