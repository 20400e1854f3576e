import { test } from 'node:test'
import assert from 'node:assert/strict'
import EventEmitter from 'events'
import { DRAG_QUIET_MS, carriesFiles, dropDestination, dropPeer, filesOf, listenForFiles } from '../src/lib/dropped-files.js'
import { fakeTimers } from './support/fakes.js'

const [B, C, D] = ['Mac-Safari-0002', 'Win-Edge-0003', 'Android-Chrome-0004']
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

test('while files are dragged over the page it knows which device is under the pointer, until the drag ends however it ends', () => {
  const doc = fakeDocument()
  const timers = fakeTimers()
  const seen = []
  const stop = listenForFiles(doc, () => {}, (drag) => seen.push(drag && drag.over), timers)
  const files = { types: ['Files'] }
  const page = { closest: () => null }
  const onC = { closest: () => ({ getAttribute: () => C }) }

  // Into the page, onto C's button (entered before the page is left), off it, out of the window.
  doc.fire('dragenter', { target: page, dataTransfer: files })
  doc.fire('dragover', { target: page, dataTransfer: files })
  doc.fire('dragenter', { target: onC, dataTransfer: files })
  doc.fire('dragleave', { target: page, dataTransfer: files })
  doc.fire('dragover', { target: onC, dataTransfer: files })
  doc.fire('dragenter', { target: page, dataTransfer: files })
  doc.fire('dragleave', { target: onC, dataTransfer: files })
  doc.fire('dragleave', { target: page, dataTransfer: files })
  assert.deepEqual(seen, ['', C, '', null])

  // A text dragged is none of the page's business.
  doc.fire('dragenter', { target: onC, dataTransfer: { types: ['text/plain'] } })
  assert.equal(seen.length, 4)

  // Ended by a drop, and by a drag that fell silent (its leave never came).
  doc.fire('dragenter', { target: onC, dataTransfer: files })
  doc.fire('drop', { target: onC, dataTransfer: { ...files, files: [a] } })
  doc.fire('dragenter', { target: page, dataTransfer: files })
  timers.advance(DRAG_QUIET_MS - 1)
  doc.fire('dragover', { target: page, dataTransfer: files })
  timers.advance(DRAG_QUIET_MS - 1)
  assert.deepEqual(seen.slice(4), [C, null, ''], 'still dragging while it moves')
  timers.advance(1)
  assert.deepEqual(seen.slice(4), [C, null, '', null])
  stop()
  doc.fire('dragenter', { target: page, dataTransfer: files })
  assert.equal(seen.length, 8)
})

test('a drop goes to the device under the pointer, else to the chosen ones, else to the open conversation', () => {
  const labelOf = (id) => (id === B ? 'Kitchen' : id)
  const cases = [
    [{ over: C, open: B, chosen: [B, D] }, { peers: [C], key: 'toDevice', params: { name: C } }],
    [{ open: B, chosen: [C, D] }, { peers: [C, D], key: 'toSelected', params: { count: 2 } }],
    [{ open: B }, { peers: [B], key: 'toDevice', params: { name: 'Kitchen' } }],
    [{}, { peers: [], key: 'onDevice', params: {} }],
    [{ alone: true }, { peers: [], key: 'nobody', params: {} }],
  ]
  for (const [where, destination] of cases) assert.deepEqual(dropDestination({ ...where, labelOf }), destination, JSON.stringify(where))
})
