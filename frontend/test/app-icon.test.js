import { test } from 'node:test'
import assert from 'node:assert/strict'
import { inflateSync } from 'node:zlib'
import { ICON_BACKGROUND, crc32, encodePng, renderIcon } from '../vite/app-icon.js'
import { ICON_SIZES, manifestOf } from '../vite/app-manifest.js'

// The chunks of a PNG, each checked against its CRC.
function readPng(png) {
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
  const chunks = []
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at)
    const type = png.toString('latin1', at + 4, at + 8)
    const data = png.subarray(at + 8, at + 8 + length)
    assert.equal(png.readUInt32BE(at + 8 + length), crc32(png.subarray(at + 4, at + 8 + length)), `CRC of ${type}`)
    chunks.push({ type, data })
    at += 12 + length
  }
  assert.deepEqual([chunks[0].type, chunks.at(-1).type], ['IHDR', 'IEND'])
  const ihdr = chunks[0].data
  const width = ihdr.readUInt32BE(0)
  const height = ihdr.readUInt32BE(4)
  assert.deepEqual([...ihdr.subarray(8)], [8, 2, 0, 0, 0], '8-bit RGB, no interlace')
  const raw = inflateSync(Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.data)))
  assert.equal(raw.length, height * (1 + width * 3))
  const pixel = (x, y) => {
    const row = y * (1 + width * 3)
    assert.equal(raw[row], 0, 'filter type none')
    return [...raw.subarray(row + 1 + x * 3, row + 4 + x * 3)]
  }
  return { width, height, pixel }
}

test('crc32: the standard check value', () => {
  assert.equal(crc32(Buffer.from('123456789')), 0xcbf43926)
  assert.equal(crc32(Buffer.alloc(0)), 0)
})

test('encodePng: a picture comes back pixel for pixel', () => {
  const rgb = Uint8Array.from({ length: 3 * 2 * 3 }, (_, i) => (i * 37) % 256)
  const png = readPng(encodePng(3, 2, rgb))
  assert.deepEqual([png.width, png.height], [3, 2])
  assert.deepEqual(png.pixel(2, 1), [...rgb.subarray(15, 18)])
  assert.throws(() => encodePng(3, 3, rgb))
})

test('renderIcon: each size of the manifest, the background to the edges and the drawing white', () => {
  for (const size of ICON_SIZES) {
    const png = readPng(renderIcon(size))
    assert.deepEqual([png.width, png.height], [size, size])
    for (const [x, y] of [[0, 0], [size - 1, size - 1], [0, size - 1]]) assert.deepEqual(png.pixel(x, y), ICON_BACKGROUND)
    // The middle of the link between the two devices.
    assert.deepEqual(png.pixel(size / 2, size / 2), [255, 255, 255])
  }
})

test('manifestOf: what a browser needs to offer installing the page', () => {
  const manifest = manifestOf({ 192: 'static/img/icon-192.0123abcd.png', 512: 'static/img/icon-512.89abcdef.png' })
  assert.equal(manifest.display, 'standalone')
  assert.equal(manifest.start_url, '/')
  assert.ok(manifest.name && manifest.short_name)
  assert.match(manifest.theme_color, /^#[0-9a-f]{6}$/)
  assert.deepEqual(
    manifest.icons.map((i) => [i.src, i.sizes, i.type]),
    [
      ['/static/img/icon-192.0123abcd.png', '192x192', 'image/png'],
      ['/static/img/icon-512.89abcdef.png', '512x512', 'image/png'],
    ],
  )
})

// A share sheet posts the fields the manifest names; the worker must read
// exactly those, at the path it serves.
test('manifestOf: the share target is the route and the fields the service worker reads', async () => {
  const { SHARE_PATH, itemsOf } = await import('../src/lib/service-worker/shared-items.js')
  const target = manifestOf({ 192: 'a.png', 512: 'b.png' }).share_target
  assert.equal(target.action, SHARE_PATH)
  assert.equal(target.method, 'POST')
  assert.equal(target.enctype, 'multipart/form-data')
  assert.deepEqual(target.params.files, [{ name: 'files', accept: ['*/*'] }])
  const form = new FormData()
  form.append(target.params.title, 'T')
  form.append(target.params.text, 'X')
  form.append(target.params.url, 'https://u/')
  form.append(target.params.files[0].name, new Blob(['1']), 'f.txt')
  const items = itemsOf(form)
  assert.deepEqual([items.title, items.text, items.url, items.files.map((f) => f.name)], ['T', 'X', 'https://u/', ['f.txt']])
})
