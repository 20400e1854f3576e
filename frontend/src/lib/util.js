// Pure helpers of the page, kept free of Vue and of the browser's globals
// (callers pass what they read from `navigator`, `document` or `location`) so
// that Node can test them.

export const COOKIE_NAME = 'friendlyPeerID002'

// Colour of a peer ID: a 31-multiplier string hash, the three low bytes with
// their top bit flipped so that no colour is too close to black or white.
export function stringToColor(text) {
  let h = 0
  for (let i = 0; i < text.length; i++) {
    h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0
  }
  let color = '#'
  for (let i = 0; i < 3; i++) {
    const b = ((h >>> (i * 8)) & 0xff) ^ 0x80
    color += b.toString(16).padStart(2, '0')
  }
  return color
}

export function beautifyFileSize(size) {
  const units = [
    [1024 ** 3, 'GB'],
    [1024 ** 2, 'MB'],
    [1024, 'KB'],
  ]
  for (const [scale, unit] of units) {
    if (size > scale) return `${Math.round((size / scale) * 100) / 100} ${unit}`
  }
  return `${Math.round(size * 100) / 100} B`
}

// Six decimal digits, 100000 to 999999. The length argument is accepted for
// the callers' sake and has no effect.
// eslint-disable-next-line no-unused-vars
export function randomDigits(length, random = Math.random) {
  return String(100000 + Math.floor(random() * 900000))
}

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

const has = (re, text) => re.test(text)

// Operating system and browser names for the friendly ID, from what the
// browser says of itself: { userAgent, platform, maxTouchPoints, userAgentData }.
export function getDeviceInfo(nav) {
  const ua = (nav && nav.userAgent) || ''
  const platform = (nav && nav.platform) || ''
  const hints = nav && nav.userAgentData
  return { os: detectOS(ua, platform, (nav && nav.maxTouchPoints) || 0, hints), browser: detectBrowser(ua, hints) }
}

function detectOS(ua, platform, touchPoints, hints) {
  if (hints && typeof hints.platform === 'string' && hints.platform !== '') return hints.platform
  if (has(/android/i, ua)) return 'Android'
  if (has(/\b(iphone|ipod)\b/i, ua)) return 'iPhone'
  if (has(/\bipad\b/i, ua)) return 'iPad'
  if (has(/\b(macintosh|mac os x)\b/i, ua)) return touchPoints > 1 ? 'iPad' : 'Mac'
  if (has(/\b(windows nt|win32|win64)\b/i, ua) || has(/win/i, platform)) return 'Windows'
  if (has(/\bcros\b/i, ua)) return 'ChromeOS'
  if (has(/\blinux\b/i, ua)) return 'Linux'
  return 'Unknown'
}

function detectBrowser(ua, hints) {
  if (has(/\b(opr|opera)\b/i, ua)) return 'Opera'
  if (has(/\b(edga|edgios|edg)\b/i, ua) || has(/\bedge\/[a-z0-9]/i, ua)) return 'Edge'
  if (has(/\bfirefox\//i, ua) || has(/\bfxios\b/i, ua)) return 'Firefox'
  if (
    (has(/\bchrome\/[a-z0-9]/i, ua) || has(/\bcrios\b/i, ua) || has(/\bchromium\b/i, ua)) &&
    !has(/\b(opr|edg|edge|ucbrowser)\b/i, ua)
  ) {
    return 'Chrome'
  }
  if (has(/\bsafari\/[a-z0-9]/i, ua) && !has(/\b(chrome|crios|chromium|opr|edg|edge)\b/i, ua)) return 'Safari'
  if (has(/\b(msie|trident)\b/i, ua)) return 'Internet Explorer'
  if (hints && Array.isArray(hints.brands)) {
    const first = hints.brands[0]
    return (first && first.brand) || 'Unknown'
  }
  return 'Unknown'
}

// For example "Windows-Chrome-0421": the last four of six random digits.
export function buildFriendlyID(info, digits = randomDigits(6)) {
  return `${info.os}-${info.browser}-${digits.slice(-4)}`
}

// Options of the signalling client: the page's own server, with the
// library's default key and path. No ICE servers: peers on one network meet
// through their host candidates and no third party is ever contacted.
export function peerOptions(loc) {
  const secure = loc.protocol === 'https:'
  const port = loc.port ? Number(loc.port) : secure ? 443 : 80
  return { host: loc.hostname, port, secure, config: { iceServers: [] } }
}

// The peer list as the page shows it: IDs in ascending UTF-16 order.
export function sortPeerIds(list) {
  if (!Array.isArray(list)) return null
  return list.filter((id) => typeof id === 'string').sort()
}

// Only web links may come from the notice service; anything else (such as a
// "javascript:" address) would run in this page when clicked.
export function safeLink(url) {
  if (typeof url !== 'string') return ''
  const scheme = /^\s*([a-z][a-z0-9+.-]*):/i.exec(url)
  if (scheme && !/^https?$/i.test(scheme[1])) return ''
  return url
}

// The notice of the left panel: the server's answer replaces the built-in one
// when its hint is longer than two characters; null keeps the current one.
export function noticeFromAnswer(answer) {
  if (!answer || typeof answer !== 'object' || typeof answer.hint !== 'string' || answer.hint.length <= 2) {
    return null
  }
  return {
    hint: answer.hint,
    link_url: safeLink(answer.link_url),
    image_url: typeof answer.image_url === 'string' ? answer.image_url : '',
  }
}

// Percentage of the transfer line; an empty file is complete at once.
export function transferPercent(bytes, size) {
  if (!(size > 0)) return 100
  return Math.min(100, Math.ceil((bytes / size) * 100))
}

// Data connections that carry a file say so in their metadata, so that the
// receiving page keeps its chat connection as the current one.
export const FILE_CONNECTION_METADATA = { vantri: 'file' }

export function isFileConnection(conn) {
  const meta = conn && conn.metadata
  return !!meta && typeof meta === 'object' && meta.vantri === 'file'
}

export function fileAnnouncement(id, peer, file) {
  return { type: 'SEND', id, obj: { peer, send_id: id, file: { name: file.name, size: file.size } } }
}

// The file name that a connection's announcement gives, or `fallback`.
export function announcedName(announcement, fallback) {
  const name = announcement && announcement.obj && announcement.obj.file && announcement.obj.file.name
  return typeof name === 'string' && name !== '' ? name : fallback
}

// The connection as peer-file's sender sees it, minus empty chunks: an empty
// file is read as one empty chunk, which BinaryPack refuses to pack ("Invalid
// length"), and the transfer would stop before its end. The receiver builds
// the same (empty) file without it.
export function withoutEmptyChunks(conn) {
  return {
    on: (event, fn) => conn.on(event, fn),
    removeListener: (event, fn) => conn.removeListener(event, fn),
    send: (msg) => {
      const chunk = msg && msg.type === 'file:chunk' ? msg.chunk : null
      if (chunk && (chunk.byteLength ?? chunk.length) === 0) return
      conn.send(msg)
    },
  }
}

export function isTextMessage(data) {
  return !!data && typeof data === 'object' && data.type === 'text'
}
