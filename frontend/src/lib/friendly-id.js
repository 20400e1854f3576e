// The page's readable peer ID, such as "Windows-Chrome-0421", kept in a
// cookie so that a reload asks the server for the same ID.
import { cookieString, getCookie } from './cookies.js'
import { getDeviceInfo } from './device-info.js'
import { randomDigits } from './random-digits.js'

export const FRIENDLY_ID_COOKIE = 'friendlyPeerID002'
const COOKIE_DAYS = 365

// The operating system, the browser and the last four of six random digits.
export function buildFriendlyID(info, digits = randomDigits(6)) {
  return `${info.os}-${info.browser}-${digits.slice(-4)}`
}

// The stored ID, or a new one written to the cookie. The cookie is written
// only when it held nothing usable, so later visits do not renew its expiry.
//   cookies: { read() -> document.cookie text, write(text) }
export function loadFriendlyID({ cookies, navigator, now = Date.now() }) {
  const stored = getCookie(FRIENDLY_ID_COOKIE, cookies.read())
  if (stored) return stored
  const id = buildFriendlyID(getDeviceInfo(navigator))
  cookies.write(cookieString(FRIENDLY_ID_COOKIE, id, COOKIE_DAYS, now))
  return id
}

// A new ID in place of the stored one, for a browser whose ID another device
// holds. Unlike loadFriendlyID it writes the cookie whatever it held.
export function renewFriendlyID({ cookies, navigator, now = Date.now(), random = Math.random }) {
  const id = buildFriendlyID(getDeviceInfo(navigator), randomDigits(6, random))
  cookies.write(cookieString(FRIENDLY_ID_COOKIE, id, COOKIE_DAYS, now))
  return id
}
