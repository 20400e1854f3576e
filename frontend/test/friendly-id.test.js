import { test } from 'node:test'
import assert from 'node:assert/strict'
import { buildFriendlyID, loadFriendlyID, renewFriendlyID } from '../src/lib/friendly-id.js'
import { randomDigits } from '../src/lib/random-digits.js'

const LINUX_CHROME = {
  userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36',
  platform: 'Linux x86_64',
  maxTouchPoints: 0,
}

test('randomDigits: always six digits, whatever length is asked for', () => {
  assert.equal(randomDigits(6, () => 0), '100000')
  assert.equal(randomDigits(6, () => 0.9999999999), '999999')
  for (let i = 0; i < 2000; i++) assert.match(randomDigits(i % 10), /^[1-9][0-9]{5}$/)
})

test('friendly ID: OS, browser and the last four digits', () => {
  assert.equal(buildFriendlyID({ os: 'Windows', browser: 'Chrome' }, '120421'), 'Windows-Chrome-0421')
  assert.match(buildFriendlyID({ os: 'Linux', browser: 'Firefox' }), /^Linux-Firefox-[0-9]{4}$/)
})

// A cookie jar that records what the page writes.
function jar(text) {
  const writes = []
  return { writes, read: () => text, write: (t) => writes.push(t) }
}

test('loadFriendlyID: a stored ID is kept and the cookie left alone', () => {
  const cookies = jar('other=1; friendlyPeerID002=Mac-Safari-1234')
  assert.equal(loadFriendlyID({ cookies, navigator: LINUX_CHROME }), 'Mac-Safari-1234')
  assert.deepEqual(cookies.writes, [])
})

test('loadFriendlyID: a missing or empty cookie gives a new ID, stored for 365 days', () => {
  const now = Date.UTC(2024, 0, 1, 12, 0, 0)
  for (const text of ['', 'friendlyPeerID002=', 'a=b']) {
    const cookies = jar(text)
    const id = loadFriendlyID({ cookies, navigator: LINUX_CHROME, now })
    assert.match(id, /^Linux-Chrome-[0-9]{4}$/, text)
    assert.deepEqual(cookies.writes, [
      `friendlyPeerID002=${id}; expires=Tue, 31 Dec 2024 12:00:00 GMT; path=/; SameSite=Lax`,
    ])
  }
})

test('renewFriendlyID: a new ID written over the stored one', () => {
  const now = Date.UTC(2024, 0, 1, 12, 0, 0)
  const cookies = jar('friendlyPeerID002=Linux-Chrome-1234')
  const id = renewFriendlyID({ cookies, navigator: LINUX_CHROME, now, random: () => 0.5 })
  assert.equal(id, 'Linux-Chrome-0000')
  assert.deepEqual(cookies.writes, [`friendlyPeerID002=${id}; expires=Tue, 31 Dec 2024 12:00:00 GMT; path=/; SameSite=Lax`])
})
