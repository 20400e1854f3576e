import { test } from 'node:test'
import assert from 'node:assert/strict'
import EventEmitter from 'events'
import { carriesFiles, dropPeer, filesOf, listenForFiles } from '../src/lib/dropped-files.js'

const a = new File(['a'], 'a.txt')
const b = new File(['bb'], 'b.png', { type: 'image/png' })
const fileItem = (file, entry = { isDirectory: false }) => ({ kind: 'file', getAsFile: () => file, webkitGetAsEntry: () => entry })
const textItem = { kind: 'string', getAsFile: () => null }

test('files of a drop or a paste: files only, folders left out', () => {
  const cases = [
    ['items: files and a text', { items: [fileItem(a), textItem, fileItem(b)] }, [a, b]],
    ['items: a folder', { items: [fileItem(new File([], 'dir'), { isDirectory: true }), fileItem(a)] }, [a]],
    ['items without entries (a paste)', { items: [{ kind: 'file', getAsFile: () => b }] }, [b]],
    ['items: text only', { items: [textItem], files: [] }, []],
    ['files without items', { files: [a, b] }, [a, b]],
    ['nothing', null, []],
  ]
  for (const [what, dataTransfer, files] of cases) assert.deepEqual(filesOf(dataTransfer), files, what)
})

test('a drag carries files when its types say so', () => {
  assert.equal(carriesFiles({ types: ['Files'] }), true)
  assert.equal(carriesFiles({ types: ['text/plain'] }), false)
  assert.equal(carriesFiles({}), false)
  assert.equal(carriesFiles(null), false)
})

test('a drop on a device button names that device', () => {
  const button = { getAttribute: (name) => (name === 'data-peer' ? 'Mac-Safari-0002' : null) }
  const inside = { closest: (selector) => (selector === '[data-peer]' ? button : null) }
  assert.equal(dropPeer(inside), 'Mac-Safari-0002')
  assert.equal(dropPeer({ closest: () => null }), '')
  assert.equal(dropPeer(null), '')
})

// A document as far as the listener needs one.
function fakeDocument() {
  const doc = new EventEmitter()
  doc.addEventListener = (type, fn) => doc.on(type, fn)
  doc.removeEventListener = (type, fn) => doc.off(type, fn)
  doc.fire = (type, props) => {
    const event = { prevented: false, preventDefault: () => (event.prevented = true), ...props }
    doc.emit(type, event)
    return event
  }
  return doc
}

test('drops and pastes with files are taken from the browser; texts are left to it', () => {
  const doc = fakeDocument()
  const got = []
  const stop = listenForFiles(doc, (files, peer) => got.push([files, peer]))
  const onButton = { closest: () => ({ getAttribute: () => 'Win-Edge-0003' }) }
  const page = { closest: () => null }

  const over = doc.fire('dragover', { dataTransfer: { types: ['Files'] } })
  assert.equal(over.prevented, true, 'the page, not the browser, takes the drop')
  assert.equal(doc.fire('dragover', { dataTransfer: { types: ['text/plain'] } }).prevented, false)

  assert.equal(doc.fire('drop', { target: page, dataTransfer: { types: ['Files'], files: [a, b] } }).prevented, true)
  doc.fire('drop', { target: onButton, dataTransfer: { types: ['Files'], items: [fileItem(b)] } })
  assert.equal(doc.fire('drop', { target: page, dataTransfer: { types: ['text/plain'], files: [] } }).prevented, false)

  assert.equal(doc.fire('paste', { clipboardData: { items: [fileItem(a)] } }).prevented, true)
  assert.equal(doc.fire('paste', { clipboardData: { items: [textItem], files: [] } }).prevented, false)

  assert.deepEqual(got, [
    [[a, b], ''],
    [[b], 'Win-Edge-0003'],
    [[a], ''],
  ])
  stop()
  doc.fire('paste', { clipboardData: { files: [a] } })
  assert.equal(got.length, 3)
})
