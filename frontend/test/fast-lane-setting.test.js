import { test } from 'node:test'
import assert from 'node:assert/strict'
import { FAST_LANE_KEY, FastLaneSetting } from '../src/lib/fast-lane-setting.js'

const memory = (init = {}) => {
  const map = new Map(Object.entries(init))
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), map }
}
const refusing = { getItem: () => { throw new Error('denied') }, setItem: () => { throw new Error('denied') } }

test('fast lane setting: on by default, off once turned off, on the next visit too', () => {
  const storage = memory()
  const first = new FastLaneSetting({ storage })
  assert.equal(first.on, true)
  first.set(false)
  assert.equal(first.on, false)
  assert.equal(new FastLaneSetting({ storage }).on, false)
  first.set(true)
  assert.equal(new FastLaneSetting({ storage }).on, true)
  assert.equal(new FastLaneSetting({ storage: memory({ [FAST_LANE_KEY]: 'garbage' }) }).on, true)
  // Without storage the choice holds for the page only.
  for (const none of [null, refusing]) {
    const s = new FastLaneSetting({ storage: none })
    assert.equal(s.on, true)
    s.set(false)
    assert.equal(s.on, false)
  }
})
