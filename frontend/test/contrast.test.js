import { test } from 'node:test'
import assert from 'node:assert/strict'
import { stringToColor } from '../src/lib/color.js'
import {
  MIN_CONTRAST,
  PAGE_BACKGROUND,
  WHITE,
  contrastRatio,
  idFillColor,
  idTextColor,
  parseHex,
  readableOn,
  relativeLuminance,
  rgbToHsl,
} from '../src/lib/contrast.js'
import { buildFriendlyID } from '../src/lib/friendly-id.js'

// IDs as the page builds them: every system and browser the device table
// names, with digits from a fixed sequence so that a failure repeats.
function generatedIds(count) {
  const systems = ['Windows', 'Mac', 'Linux', 'Android', 'iPhone', 'iPad', 'ChromeOS', 'Unknown']
  const browsers = ['Chrome', 'Firefox', 'Safari', 'Edge', 'Opera', 'Internet Explorer', 'Unknown']
  const ids = []
  let seed = 12345
  for (let i = 0; i < count; i++) {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0
    const digits = String(100000 + (seed % 900000))
    ids.push(buildFriendlyID({ os: systems[i % systems.length], browser: browsers[(i >> 3) % browsers.length] }, digits))
  }
  // Suffixed IDs of second tabs, and the text that gives grey.
  return [...ids, 'Linux-Chrome-6621', 'Linux-Chrome-6621-2', '']
}

const hueDistance = (a, b) => {
  const d = Math.abs(rgbToHsl(parseHex(a))[0] - rgbToHsl(parseHex(b))[0])
  return Math.min(d, 360 - d)
}

test('contrastRatio: the WCAG figures of known pairs', () => {
  const cases = [
    ['#000000', '#ffffff', 21],
    ['#ffffff', '#ffffff', 1],
    ['#777777', '#ffffff', 4.48],
    ['#5924cc', PAGE_BACKGROUND, 2.27],
  ]
  for (const [a, b, ratio] of cases) {
    assert.ok(Math.abs(contrastRatio(a, b) - ratio) < 0.01, `${a} on ${b}: ${contrastRatio(a, b)}`)
    assert.equal(contrastRatio(a, b), contrastRatio(b, a))
  }
})

test('every generated ID is readable on the page and on its circle, with its hue kept', () => {
  const ids = generatedIds(400)
  let adjusted = 0
  for (const id of ids) {
    const original = stringToColor(id)
    const text = idTextColor(id)
    const fill = idFillColor(id)
    assert.ok(contrastRatio(text, PAGE_BACKGROUND) >= MIN_CONTRAST, `${id}: text ${text}`)
    assert.ok(contrastRatio(WHITE, fill) >= MIN_CONTRAST, `${id}: label on ${fill}`)
    // Only lightness moves: the text only gets lighter, the circle only darker.
    assert.ok(relativeLuminance(text) >= relativeLuminance(original), id)
    assert.ok(relativeLuminance(fill) <= relativeLuminance(original), id)
    if (rgbToHsl(parseHex(original))[1] > 0.05) {
      assert.ok(hueDistance(original, text) < 4, `${id}: hue of ${original} -> ${text}`)
      assert.ok(hueDistance(original, fill) < 4, `${id}: hue of ${original} -> ${fill}`)
    }
    if (text !== original || fill !== original) adjusted++
  }
  // The ID colours are many and varied: most need one of the two adjusted.
  assert.ok(adjusted > ids.length / 2, `${adjusted} of ${ids.length} adjusted`)
})

test('readableOn: a colour that passes stays as it is; one that fails moves just past the mark', () => {
  assert.equal(readableOn('#ffd54f', PAGE_BACKGROUND), '#ffd54f')
  assert.equal(readableOn('#1a237e', WHITE), '#1a237e')
  // "Linux-Chrome-6621" is #5924cc, 2.27:1 on the page.
  const lifted = idTextColor('Linux-Chrome-6621')
  assert.ok(contrastRatio(lifted, PAGE_BACKGROUND) >= MIN_CONTRAST)
  assert.ok(contrastRatio(lifted, PAGE_BACKGROUND) < MIN_CONTRAST + 0.2, `${lifted} went further than needed`)
})
