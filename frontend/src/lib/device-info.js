// Operating system and browser names for the friendly ID, from what the
// browser says of itself: { userAgent, platform, maxTouchPoints, userAgentData }.

const has = (re, text) => re.test(text)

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
