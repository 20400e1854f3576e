import { test } from 'node:test'
import assert from 'node:assert/strict'
import { stringToColor } from '../src/lib/color.js'

test('stringToColor: known values and 32-bit wrap-around', () => {
  assert.equal(stringToColor('abc'), '#e2f881')
  assert.equal(stringToColor(''), '#808080')
  // A reference with exact integers, for texts long enough to overflow 32 bits.
  const reference = (text) => {
    let h = 0n
    for (const u of Array.from({ length: text.length }, (_, i) => text.charCodeAt(i))) {
      h = (h * 31n + BigInt(u)) % 2n ** 32n
    }
    const byte = (i) => (Number((h >> BigInt(8 * i)) & 0xffn) ^ 0x80).toString(16).padStart(2, '0')
    return `#${byte(0)}${byte(1)}${byte(2)}`
  }
  for (const text of ['Windows-Chrome-0421', 'Linux-Firefox-9999', '中文-ID-😀', 'x'.repeat(200)]) {
    assert.equal(stringToColor(text), reference(text), text)
  }
})
