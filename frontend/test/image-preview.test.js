import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  PREVIEW_SOURCE_MAX_BYTES,
  boundedEncoding,
  fitWithin,
  looksLikePicture,
  offerPreview,
  previewDataUrl,
  sniffPictureType,
} from '../src/lib/image-preview.js'
import { MAX_PREVIEW_BYTES } from '../src/lib/transfer/messages.js'

const bytes = (...parts) => {
  const out = []
  for (const p of parts) out.push(...(typeof p === 'string' ? Array.from(p, (c) => c.charCodeAt(0)) : p))
  while (out.length < 16) out.push(0)
  return Uint8Array.from(out)
}
const PNG = bytes([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
const JPEG = bytes([0xff, 0xd8, 0xff, 0xe0])
const SVG = bytes('<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)">')

test('a picture is what its first bytes say, whatever its name or claimed type', () => {
  const cases = [
    [JPEG, 'image/jpeg'],
    [PNG, 'image/png'],
    [bytes('GIF87a'), 'image/gif'],
    [bytes('GIF89a'), 'image/gif'],
    [bytes('RIFF', [1, 2, 3, 4], 'WEBP'), 'image/webp'],
    [bytes('RIFF', [1, 2, 3, 4], 'WAVE'), ''],
    [SVG, ''],
    [bytes('<html><script>'), ''],
    [PNG.subarray(0, 8), ''],
    [null, ''],
  ]
  for (const [head, type] of cases) assert.equal(sniffPictureType(head), type, String(head && head.slice(0, 8)))
  for (const [file, likely] of [
    [{ name: 'a.JPG', type: '' }, true],
    [{ name: 'noname', type: 'image/webp' }, true],
    [{ name: 'a.svg', type: 'image/svg+xml' }, false],
    [{ name: 'a.png.html', type: 'text/html' }, false],
  ]) {
    assert.equal(looksLikePicture(file), likely, file.name)
  }
})

test('a preview keeps the picture\'s shape within its longest side', () => {
  for (const [w, h, side, fitted] of [
    [4000, 3000, 320, { width: 320, height: 240 }],
    [3000, 4000, 320, { width: 240, height: 320 }],
    [100, 50, 320, { width: 100, height: 50 }],
    [10000, 1, 320, { width: 320, height: 1 }],
  ]) {
    assert.deepEqual(fitWithin(w, h, side), fitted, `${w}x${h}`)
  }
})

test('the preview is the best encoding within 64 KiB, or none', async () => {
  // Size of a fake encoding: grows with the side and the quality.
  const encoder = (sizeOf) => {
    const tried = []
    const encode = async (side, quality) => {
      tried.push([side, quality])
      return { size: sizeOf(side, quality) }
    }
    return { encode, tried }
  }
  const small = encoder(() => 30_000)
  assert.equal((await boundedEncoding(small.encode)).size, 30_000)
  assert.deepEqual(small.tried, [[320, 0.8]], 'the best one fits: nothing else is tried')

  // Fits only at a lower quality, then only at a smaller side.
  const atBound = encoder((side, quality) => (quality <= 0.6 ? MAX_PREVIEW_BYTES : MAX_PREVIEW_BYTES + 1))
  assert.equal((await boundedEncoding(atBound.encode)).size, MAX_PREVIEW_BYTES)
  assert.deepEqual(atBound.tried, [[320, 0.8], [320, 0.6]])
  const smaller = encoder((side) => (side <= 200 ? 50_000 : 200_000))
  await boundedEncoding(smaller.encode)
  assert.deepEqual(smaller.tried.at(-1), [200, 0.8])

  const never = encoder(() => MAX_PREVIEW_BYTES + 1)
  assert.equal(await boundedEncoding(never.encode), null)
  assert.equal(never.tried.length, 9)
  assert.equal(await boundedEncoding(async () => null), null, 'a browser that cannot encode gives none')
  assert.equal(await boundedEncoding(async () => ({ size: 0 })), null)
})

// A window that decodes any picture as 4000 × 3000 and encodes `sizeOf(w, h, quality)` bytes.
function fakeWindow(sizeOf) {
  const drawn = []
  return {
    drawn,
    createImageBitmap: async (blob) => {
      if (!sniffPictureType(new Uint8Array(await blob.slice(0, 16).arrayBuffer()))) throw new Error('cannot decode')
      return { width: 4000, height: 3000, close() {} }
    },
    OffscreenCanvas: class {
      constructor(width, height) {
        Object.assign(this, { width, height })
      }
      getContext() {
        return { fillRect() {}, drawImage: (_, x, y, w, h) => drawn.push([w, h]) }
      }
      async convertToBlob({ type, quality }) {
        return new Blob([new Uint8Array(sizeOf(this.width, this.height, quality))], { type })
      }
    },
  }
}

test('an offer\'s preview: pictures only, small enough to decode, within the bound asked for', async () => {
  const env = fakeWindow((w, h, quality) => Math.round(w * h * quality * 3))
  const png = new File([PNG, new Uint8Array(1000)], 'photo.png', { type: 'image/png' })
  const preview = await offerPreview(png, MAX_PREVIEW_BYTES, env)
  const size = Buffer.from(preview, 'base64').length
  assert.ok(size > 0 && size <= MAX_PREVIEW_BYTES, `${size} bytes`)
  assert.deepEqual(env.drawn.at(-1), [200, 150], 'drawn smaller until it fitted')
  // A smaller bound (what an offer's other previews left) is kept too.
  assert.ok(Buffer.from(await offerPreview(png, 30_000, env), 'base64').length <= 30_000)

  for (const [what, file] of [
    ['a text file', new File(['hello'], 'a.txt', { type: 'text/plain' })],
    ['a text file named as a picture', new File(['hello, this is no picture'], 'fake.png', { type: 'image/png' })],
    ['an SVG', new File([SVG], 'a.svg', { type: 'image/svg+xml' })],
    ['an empty picture', new File([], 'empty.png', { type: 'image/png' })],
  ]) {
    assert.equal(await offerPreview(file, MAX_PREVIEW_BYTES, env), null, what)
  }
  const huge = { name: 'huge.png', type: 'image/png', size: PREVIEW_SOURCE_MAX_BYTES + 1, slice: () => new Blob([PNG]) }
  assert.equal(await offerPreview(huge, MAX_PREVIEW_BYTES, env), null, 'too large to decode for a preview')
  assert.equal(await offerPreview(png, MAX_PREVIEW_BYTES, {}), null, 'a browser without the means')
})

test('a preview that arrives is shown as what its bytes are, or not at all', () => {
  const b64 = (head) => Buffer.concat([Buffer.from(head), Buffer.alloc(32)]).toString('base64')
  assert.match(previewDataUrl(b64(PNG)), /^data:image\/png;base64,iVBORw0KGgo/)
  assert.match(previewDataUrl(b64(JPEG)), /^data:image\/jpeg;base64,/)
  for (const [what, text] of [
    ['an SVG', b64(SVG)],
    ['not base64', '<img src=x onerror=alert(1)>'],
    ['too large', Buffer.concat([Buffer.from(PNG), Buffer.alloc(MAX_PREVIEW_BYTES)]).toString('base64')],
    ['empty', ''],
    ['no text', 7],
  ]) {
    assert.equal(previewDataUrl(text), null, what)
  }
})
