import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  BROWSER_IDENTITY_KEY,
  IdentityClaims,
  TAB_IDENTITY_KEY,
  chooseTabIdentity,
  isVariantOf,
  newToken,
  readIdentity,
} from '../src/lib/tab-identity.js'
import { afterDeliveries, channelHub, countingRandomValues, fakeStorage } from './support/fakes.js'

const BASE = 'Linux-Chrome-0421'

// One browser: its localStorage, its BroadcastChannel hub, and tabs that each
// have a sessionStorage of their own.
function browser() {
  const hub = channelHub()
  const local = fakeStorage()
  const getRandomValues = countingRandomValues()
  return {
    hub,
    local,
    // Opens a tab (optionally with the sessionStorage of an earlier page of
    // the same tab) and resolves to its identity; the tab stays live.
    async openTab({ session = fakeStorage(), channel = hub.open(), baseId = BASE, random } = {}) {
      const claims = new IdentityClaims({ channel, timers: afterDeliveries, random })
      const identity = await chooseTabIdentity({ baseId, local, session, claims, getRandomValues })
      return { identity, session, channel, claims }
    },
  }
}

test('newToken: 32 hex digits; isVariantOf: the ID and its numbered forms only', () => {
  assert.match(newToken(countingRandomValues()), /^[0-9a-f]{32}$/)
  const cases = [
    [BASE, true],
    [`${BASE}-2`, true],
    [`${BASE}-17`, true],
    [`${BASE}-1`, false],
    [`${BASE}-02`, false],
    [`${BASE}-x`, false],
    [`${BASE}2`, false],
    ['Mac-Safari-0421', false],
  ]
  for (const [id, expected] of cases) assert.equal(isVariantOf(BASE, id), expected, id)
})

test('the first tab takes the browser ID with a token it keeps; a reload of it gets both back', async () => {
  const b = browser()
  const first = await b.openTab()
  assert.equal(first.identity.id, BASE)
  assert.equal(first.identity.baseId, BASE)
  assert.deepEqual(readIdentity(b.local, BROWSER_IDENTITY_KEY), { id: BASE, token: first.identity.token })

  // The reloaded page: the old page's channel is gone, its sessionStorage stays.
  first.channel.close()
  const reloaded = await b.openTab({ session: first.session })
  assert.deepEqual(reloaded.identity, first.identity)

  // The browser killed and started again: a new tab, the stored token.
  reloaded.channel.close()
  const afterCrash = await b.openTab()
  assert.equal(afterCrash.identity.token, first.identity.token)
})

test('more tabs of one browser get suffixed IDs with tokens of their own, kept across their reloads', async () => {
  const b = browser()
  const first = await b.openTab()
  const second = await b.openTab()
  const third = await b.openTab()
  assert.deepEqual(
    [first, second, third].map((tab) => tab.identity.id),
    [BASE, `${BASE}-2`, `${BASE}-3`],
  )
  assert.equal(new Set([first, second, third].map((tab) => tab.identity.token)).size, 3)
  assert.equal(readIdentity(b.local, BROWSER_IDENTITY_KEY).token, first.identity.token)

  // The second tab reloads while the first lives: it keeps its own identity.
  second.channel.close()
  const secondAgain = await b.openTab({ session: second.session })
  assert.deepEqual(secondAgain.identity, second.identity)

  // A duplicated tab copies the sessionStorage of a live one: it must not
  // share that tab's identity.
  const copied = fakeStorage(Object.fromEntries(second.session.map))
  const duplicate = await b.openTab({ session: copied })
  assert.equal(duplicate.identity.id, `${BASE}-4`)
  assert.notEqual(duplicate.identity.token, second.identity.token)
})

test('tabs opened at the same moment end with different IDs, whichever claim ranks first', async () => {
  // A tab's claim reaches only the tabs open when it is sent, so the first
  // tab's claim is heard by nobody; the ranks of the claims decide.
  const orders = [
    [0.9, 0.5, 0.1],
    [0.1, 0.5, 0.9],
    [0.5, 0.9, 0.1],
    [0.5, 0.1, 0.9],
  ]
  for (const ranks of orders) {
    const b = browser()
    const tabs = await Promise.all(ranks.map((rank) => b.openTab({ random: () => rank })))
    const ids = tabs.map((tab) => tab.identity.id)
    assert.equal(new Set(ids).size, 3, `${ranks}: ${ids.join(', ')}`)
    assert.ok(ids.includes(BASE), `${ranks}: ${ids.join(', ')}`)
  }
})

test('a tab too busy to answer in time answers late: the tab that took its ID hears of the conflict', async () => {
  const b = browser()
  const first = await b.openTab()
  // The first tab hears nothing until the others have stopped waiting; then
  // it answers everything it was sent.
  const answer = first.channel.onmessage
  const unheard = []
  first.channel.onmessage = (event) => unheard.push(event)

  let conflictOver
  const conflict = new Promise((resolve) => (conflictOver = resolve))
  const claims = new IdentityClaims({ channel: b.hub.open(), timers: afterDeliveries, onConflict: conflictOver })
  const late = await chooseTabIdentity({ baseId: BASE, local: b.local, session: fakeStorage(), claims, getRandomValues: countingRandomValues() })
  assert.equal(late.id, BASE, 'the answer came too late')
  assert.ok(unheard.length > 0, 'the late tab asked nobody')
  for (const event of unheard.splice(0)) answer(event)
  assert.equal(await conflict, BASE)
  assert.equal(claims.held, null)

  // Choosing again now finds the ID held, and takes another.
  first.channel.onmessage = answer
  const again = await chooseTabIdentity({ baseId: BASE, local: b.local, session: fakeStorage(), claims, getRandomValues: countingRandomValues() })
  assert.equal(again.id, `${BASE}-2`)
})

test('a remembered identity of another browser ID, or a stored token of another ID, is not used', async () => {
  const b = browser()
  b.local.setItem(BROWSER_IDENTITY_KEY, JSON.stringify({ id: 'Linux-Chrome-9999', token: 'abc123' }))
  const session = fakeStorage({ [TAB_IDENTITY_KEY]: JSON.stringify({ id: 'Linux-Chrome-9999-2', token: 'def456' }) })
  const tab = await b.openTab({ session })
  assert.equal(tab.identity.id, BASE)
  assert.notEqual(tab.identity.token, 'abc123')
  assert.deepEqual(readIdentity(b.local, BROWSER_IDENTITY_KEY), { id: BASE, token: tab.identity.token })
})

test('without BroadcastChannel or storage the page still gets an identity', async () => {
  const refused = fakeStorage({}, { refuse: true })
  const claims = new IdentityClaims({ channel: null })
  const identity = await chooseTabIdentity({
    baseId: BASE,
    local: refused,
    session: null,
    claims,
    getRandomValues: countingRandomValues(),
  })
  assert.equal(identity.id, BASE)
  assert.match(identity.token, /^[0-9a-f]{32}$/)
  // Garbage in storage is ignored as well.
  const garbage = fakeStorage({ [BROWSER_IDENTITY_KEY]: '{"id":' })
  assert.equal(readIdentity(garbage, BROWSER_IDENTITY_KEY), null)
  const badToken = fakeStorage({ [BROWSER_IDENTITY_KEY]: JSON.stringify({ id: BASE, token: 'a&b=c' }) })
  assert.equal(readIdentity(badToken, BROWSER_IDENTITY_KEY), null)
})

test('each tab knows the IDs its live siblings hold, and forgets one whose page closes', async () => {
  const b = browser()
  const siblings = (tab) => [...tab.claims.state.siblings].sort()
  const first = await b.openTab()
  assert.deepEqual(siblings(first), [])
  const second = await b.openTab()
  const third = await b.openTab()
  await new Promise((resolve) => setImmediate(resolve))
  assert.deepEqual(siblings(first), [`${BASE}-2`, `${BASE}-3`])
  assert.deepEqual(siblings(second), [BASE, `${BASE}-3`])
  assert.deepEqual(siblings(third), [BASE, `${BASE}-2`])

  // The second reloads: gone, then back under its ID.
  second.claims.leave()
  second.channel.close()
  await new Promise((resolve) => setImmediate(resolve))
  assert.deepEqual(siblings(first), [`${BASE}-3`])
  const secondAgain = await b.openTab({ session: second.session })
  await new Promise((resolve) => setImmediate(resolve))
  assert.deepEqual(siblings(first), [`${BASE}-2`, `${BASE}-3`])
  assert.deepEqual(siblings(secondAgain), [BASE, `${BASE}-3`])
})
