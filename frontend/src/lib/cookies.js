// Reading and writing cookies as text; callers pass `document.cookie` in and
// assign the result back, so Node can test both.

export function getCookie(name, cookieText) {
  const prefix = `${name}=`
  for (const raw of String(cookieText || '').split(';')) {
    const part = raw.replace(/^ +/, '')
    if (part.startsWith(prefix)) return part.slice(prefix.length)
  }
  return ''
}

// The text to assign to `document.cookie`: the value verbatim, an expiry
// `days` from `now`, site-wide, SameSite Lax.
export function cookieString(name, value, days, now = Date.now()) {
  const expires = new Date(now + days * 24 * 60 * 60 * 1000).toUTCString()
  return `${name}=${value}; expires=${expires}; path=/; SameSite=Lax`
}
