import { test } from 'node:test'
import assert from 'node:assert/strict'
import { copyText } from '../src/lib/copy-text.js'

// A document as far as the copy through a selection needs one.
function fakeDocument({ copies = true } = {}) {
  const doc = {
    copied: [],
    attached: [],
    body: { appendChild: (el) => doc.attached.push(el) },
    createElement: () => {
      const area = {
        value: '',
        style: {},
        selected: false,
        setAttribute() {},
        select: () => (area.selected = true),
        remove: () => doc.attached.splice(doc.attached.indexOf(area), 1),
      }
      return area
    },
    execCommand(command) {
      const area = doc.attached.find((a) => a.selected)
      if (command !== 'copy' || !copies || !area) return false
      doc.copied.push(area.value)
      return true
    },
  }
  return doc
}

test('the clipboard of a secure page takes the text as it is', async () => {
  const written = []
  const doc = fakeDocument()
  const ok = await copyText('  two\nlines <b>  ', { navigator: { clipboard: { writeText: async (t) => written.push(t) } }, document: doc })
  assert.equal(ok, true)
  assert.deepEqual(written, ['  two\nlines <b>  '])
  assert.deepEqual(doc.copied, [])
})

test('without the clipboard (plain http), or when it refuses, the text is copied from a selection that leaves no trace', async () => {
  for (const navigator of [{}, { clipboard: { writeText: async () => Promise.reject(new Error('denied')) } }]) {
    const doc = fakeDocument()
    assert.equal(await copyText('hello', { navigator, document: doc }), true)
    assert.deepEqual(doc.copied, ['hello'])
    assert.deepEqual(doc.attached, [], 'the text area is gone again')
  }
  const refusing = fakeDocument({ copies: false })
  assert.equal(await copyText('hello', { navigator: {}, document: refusing }), false)
  assert.deepEqual(refusing.attached, [])
  assert.equal(await copyText('hello', { navigator: {}, document: null }), false)
})
