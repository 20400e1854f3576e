// Readable ID colours. Each ID keeps the hue of its colour (color.js); only
// the lightness moves, as little as needed, so that an ID written on the page
// and the white label on an ID's circle reach the WCAG contrast of 4.5:1.
import { stringToColor } from './color.js'

export const MIN_CONTRAST = 4.5
// The dark theme's page background, behind the own and the connected ID.
export const PAGE_BACKGROUND = '#121212'
export const WHITE = '#ffffff'

export function parseHex(hex) {
  const n = parseInt(hex.slice(1), 16)
  return [(n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff]
}

export function toHex([r, g, b]) {
  return '#' + [r, g, b].map((c) => Math.round(c).toString(16).padStart(2, '0')).join('')
}

// WCAG 2 relative luminance of an sRGB colour.
export function relativeLuminance(hex) {
  const [r, g, b] = parseHex(hex).map((c) => {
    const s = c / 255
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
  })
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}

export function contrastRatio(a, b) {
  const [hi, lo] = [relativeLuminance(a), relativeLuminance(b)].sort((x, y) => y - x)
  return (hi + 0.05) / (lo + 0.05)
}

export function rgbToHsl([r, g, b]) {
  const [R, G, B] = [r / 255, g / 255, b / 255]
  const max = Math.max(R, G, B)
  const min = Math.min(R, G, B)
  const l = (max + min) / 2
  if (max === min) return [0, 0, l]
  const d = max - min
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min)
  let h
  if (max === R) h = (G - B) / d + (G < B ? 6 : 0)
  else if (max === G) h = (B - R) / d + 2
  else h = (R - G) / d + 4
  return [h * 60, s, l]
}

export function hslToRgb([h, s, l]) {
  const c = (1 - Math.abs(2 * l - 1)) * s
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1))
  const m = l - c / 2
  const [r, g, b] =
    h < 60 ? [c, x, 0] : h < 120 ? [x, c, 0] : h < 180 ? [0, c, x] : h < 240 ? [0, x, c] : h < 300 ? [x, 0, c] : [c, 0, x]
  return [(r + m) * 255, (g + m) * 255, (b + m) * 255]
}

// `hex` with its hue and saturation kept and its lightness moved, as little
// as possible, towards white (on a dark background) or black (on a light
// one) until it reaches `min` against `background`. Luminance grows with
// lightness for a fixed hue and saturation, so a bisection finds the edge;
// the result is checked after rounding to whole channels.
export function readableOn(hex, background, min = MIN_CONTRAST) {
  if (contrastRatio(hex, background) >= min) return hex
  const [h, s, l0] = rgbToHsl(parseHex(hex))
  const lighten = relativeLuminance(background) < 0.18
  const at = (l) => toHex(hslToRgb([h, s, l]))
  const passes = (l) => contrastRatio(at(l), background) >= min
  // `bad` never passes, `good` always does (pure white or black).
  let bad = l0
  let good = lighten ? 1 : 0
  for (let i = 0; i < 24; i++) {
    const mid = (bad + good) / 2
    if (passes(mid)) good = mid
    else bad = mid
  }
  return at(good)
}

// The colour of an ID written as text on the page.
export function idTextColor(id) {
  return readableOn(stringToColor(id), PAGE_BACKGROUND)
}

// The colour of an ID's circle (peer button, chat avatar), which carries
// white text.
export function idFillColor(id) {
  return readableOn(stringToColor(id), WHITE)
}
