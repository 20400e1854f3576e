import { test } from 'node:test'
import assert from 'node:assert/strict'
import { cookieString, getCookie } from '../src/lib/cookies.js'

test('getCookie', () => {
  const cases = [
    ['friendlyPeerID002=Linux-Chrome-0042', 'Linux-Chrome-0042'],
    ['a=1; friendlyPeerID002=Mac-Safari-1234; b=2', 'Mac-Safari-1234'],
    ['a=1;   friendlyPeerID002=spaced', 'spaced'],
    ['xfriendlyPeerID002=1; friendlyPeerID002=real', 'real'],
    ['friendlyPeerID002=first; friendlyPeerID002=second', 'first'],
    ['friendlyPeerID002=a=b', 'a=b'],
    ['friendlyPeerID002=', ''],
    ['friendlyPeerID0023=other', ''],
    ['', ''],
  ]
  for (const [text, value] of cases) assert.equal(getCookie('friendlyPeerID002', text), value, text)
})

test('cookieString: verbatim value, an expiry in days, site-wide, Lax', () => {
  const now = Date.UTC(2024, 0, 1, 12, 0, 0)
  assert.equal(
    cookieString('friendlyPeerID002', 'Windows-Chrome-0421', 365, now),
    'friendlyPeerID002=Windows-Chrome-0421; expires=Tue, 31 Dec 2024 12:00:00 GMT; path=/; SameSite=Lax',
  )
})
