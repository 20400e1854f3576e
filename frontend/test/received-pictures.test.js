import { test } from 'node:test'
import assert from 'node:assert/strict'
import { ReceivedPictures, SHOWN_PICTURE_MAX_BYTES, isShownPicture } from '../src/lib/received-pictures.js'

const PNG_HEAD = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]
const png = (size) => {
  const bytes = new Uint8Array(size)
  bytes.set(PNG_HEAD)
  return bytes
}
const entry = (id, name, size, mime = '') => ({ id, name, size, mime })

function setup({ thumbnail = async () => new Blob(['small']), keptMaxBytes } = {}) {
  const made = []
  const revoked = []
  const urls = {
    create: (blob) => {
      made.push(blob)
      return `blob:${made.length}`
    },
    revoke: (url) => revoked.push(url),
  }
  const pictures = new ReceivedPictures({ urls, thumbnail, ...(keptMaxBytes ? { keptMaxBytes } : {}) })
  return { pictures, made, revoked }
}

test('which received files are shown: pictures by type or name, within the bound', () => {
  const cases = [
    [entry('1', 'a.png', 100), true],
    [entry('2', 'photo', 100, 'image/jpeg'), true],
    [entry('3', 'a.PNG', SHOWN_PICTURE_MAX_BYTES), true],
    [entry('4', 'a.png', SHOWN_PICTURE_MAX_BYTES + 1), false],
    [entry('5', 'a.png', 0), false],
    [entry('6', 'a.svg', 100, 'image/svg+xml'), false],
    [entry('7', 'a.pdf', 100, 'application/pdf'), false],
  ]
  for (const [t, shown] of cases) assert.equal(isShownPicture(t), shown, t.name)
})

test('a received picture is kept as what its bytes are, with a thumbnail; anything else is not kept', async () => {
  const { pictures, made } = setup()
  assert.equal(await pictures.take(entry('b:0', 'a.png', 64), new Blob([png(64)], { type: 'text/html' })), true)
  assert.deepEqual(pictures.state.byId['b:0'], { name: 'a.png', thumb: 'blob:2', url: 'blob:1' })
  // The page shows it with the type its bytes say, not the one it came with.
  assert.equal(made[0].type, 'image/png')

  const html = new Blob(['<html><script>alert(1)</script></html>'])
  for (const [t, blob] of [
    [entry('b:1', 'fake.png', html.size, 'image/png'), html],
    [entry('b:2', 'a.png', 64), new Blob([png(20)])],
    [entry('b:3', 'a.txt', 64), new Blob([png(64)])],
  ]) {
    assert.equal(await pictures.take(t, blob), false, t.id)
  }
  assert.deepEqual(Object.keys(pictures.state.byId), ['b:0'])
})

test('a picture without a thumbnail shows itself small', async () => {
  for (const thumbnail of [async () => null, async () => Promise.reject(new Error('cannot decode'))]) {
    const { pictures } = setup({ thumbnail })
    await pictures.take(entry('b:0', 'a.png', 64), new Blob([png(64)]))
    assert.deepEqual(pictures.state.byId['b:0'], { name: 'a.png', thumb: 'blob:1', url: 'blob:1' })
  }
})

test('past the bound of pictures kept whole, the oldest keep only their thumbnail', async () => {
  const { pictures, revoked } = setup({ keptMaxBytes: 250 })
  for (const id of ['1', '2', '3']) await pictures.take(entry(id, `${id}.png`, 100), new Blob([png(100)]))
  assert.deepEqual(revoked, ['blob:1'])
  assert.deepEqual(pictures.state.byId['1'], { name: '1.png', thumb: 'blob:2', url: null })
  assert.equal(pictures.state.byId['3'].url, 'blob:5')

  // One without a thumbnail of its own goes altogether.
  const bare = setup({ keptMaxBytes: 150, thumbnail: async () => null })
  for (const id of ['1', '2']) await bare.pictures.take(entry(id, `${id}.png`, 100), new Blob([png(100)]))
  assert.deepEqual(Object.keys(bare.pictures.state.byId), ['2'])
  assert.deepEqual(bare.revoked, ['blob:1'])
})
