// Small pictures of picture files: the preview a sender puts in its offer
// (at most MAX_PREVIEW_BYTES, as base64) for the receiver's question, and
// the thumbnail of a picture received. Only JPEG, PNG, GIF and WebP are
// drawn, and only as what their first bytes say they are: the browser shows
// those as pictures whatever else they hold, which it would not do for a
// scripted kind (SVG, HTML) or for a type a sender merely claims.
import { MAX_PREVIEW_BYTES, base64Bytes } from './transfer/messages.js'

export const PICTURE_TYPES = Object.freeze(['image/jpeg', 'image/png', 'image/gif', 'image/webp'])
const PICTURE_NAME = /\.(jpe?g|png|gif|webp)$/i
// The longest side of a preview or a thumbnail, in pixels: twice what the
// page draws, for screens with two pixels to a point.
export const PREVIEW_SIDE = 320
// Larger files are not decoded for a preview: decoding them would cost the
// sender more than the preview is worth.
export const PREVIEW_SOURCE_MAX_BYTES = 32 * 1024 * 1024
// What is tried, best first, until a picture fits its bound.
const SIDES = [PREVIEW_SIDE, 200, 120]
const QUALITIES = [0.8, 0.6, 0.4]

const startsWith = (bytes, at, signature) => signature.every((b, i) => bytes[at + i] === b)
const ascii = (text) => Array.from(text, (c) => c.charCodeAt(0))

// The picture type of a file's first bytes (at least 12), or '' when they
// are none of the four.
export function sniffPictureType(bytes) {
  if (!bytes || bytes.length < 12) return ''
  if (startsWith(bytes, 0, [0xff, 0xd8, 0xff])) return 'image/jpeg'
  if (startsWith(bytes, 0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return 'image/png'
  if (startsWith(bytes, 0, ascii('GIF87a')) || startsWith(bytes, 0, ascii('GIF89a'))) return 'image/gif'
  if (startsWith(bytes, 0, ascii('RIFF')) && startsWith(bytes, 8, ascii('WEBP'))) return 'image/webp'
  return ''
}

// Whether a file says it is a picture, by its type or its name; its bytes
// have the last word (sniffPictureType).
export function looksLikePicture({ name = '', type = '' }) {
  return PICTURE_TYPES.includes(String(type).toLowerCase()) || PICTURE_NAME.test(name)
}

// The size of a `width` × `height` picture whose longest side is at most `side`.
export function fitWithin(width, height, side) {
  const scale = Math.min(1, side / Math.max(width, height))
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) }
}

// The first encoding of encode(side, quality) (a Promise of a Blob, or of
// null) within `maxBytes`, trying smaller qualities and then smaller sides;
// null when none fits.
export async function boundedEncoding(encode, { maxBytes = MAX_PREVIEW_BYTES, sides = SIDES, qualities = QUALITIES } = {}) {
  for (const side of sides) {
    for (const quality of qualities) {
      const blob = await encode(side, quality)
      if (blob && blob.size > 0 && blob.size <= maxBytes) return blob
    }
  }
  return null
}

// A small JPEG of the picture `blob`, within `maxBytes`, or null where the
// browser cannot decode or draw it. `env`: the window (createImageBitmap,
// OffscreenCanvas).
export async function scaledPicture(blob, { maxBytes = MAX_PREVIEW_BYTES, env = globalThis } = {}) {
  if (typeof env.createImageBitmap !== 'function' || typeof env.OffscreenCanvas !== 'function') return null
  let bitmap
  try {
    bitmap = await env.createImageBitmap(blob)
  } catch {
    return null
  }
  try {
    return await boundedEncoding(
      async (side, quality) => {
        const { width, height } = fitWithin(bitmap.width, bitmap.height, side)
        const canvas = new env.OffscreenCanvas(width, height)
        const context = canvas.getContext('2d')
        // JPEG has no transparency: a transparent picture shows on the page's dark grey.
        context.fillStyle = '#424242'
        context.fillRect(0, 0, width, height)
        context.imageSmoothingQuality = 'high'
        context.drawImage(bitmap, 0, 0, width, height)
        return canvas.convertToBlob({ type: 'image/jpeg', quality })
      },
      { maxBytes },
    )
  } catch {
    return null
  } finally {
    bitmap.close()
  }
}

export function toBase64(bytes) {
  let binary = ''
  // In pieces: one call with every byte as an argument overflows the stack.
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(binary)
}

function fromBase64(text) {
  try {
    return Uint8Array.from(atob(text), (c) => c.charCodeAt(0))
  } catch {
    return null
  }
}

// The preview of `file` for an offer, base64 of at most `maxBytes`, or null
// for a file that is no picture, too large to decode, or not drawable.
export async function offerPreview(file, maxBytes = MAX_PREVIEW_BYTES, env = globalThis) {
  if (!file || !looksLikePicture(file) || !(file.size > 0) || file.size > PREVIEW_SOURCE_MAX_BYTES) return null
  const sniffed = sniffPictureType(new Uint8Array(await file.slice(0, 16).arrayBuffer()))
  if (!sniffed) return null
  const small = await scaledPicture(file, { maxBytes: Math.min(maxBytes, MAX_PREVIEW_BYTES), env })
  return small ? toBase64(new Uint8Array(await small.arrayBuffer())) : null
}

// An offer's preview as an address an <img> may show: a data: address of
// the type its bytes say, or null when they are no picture of the four.
export function previewDataUrl(base64) {
  if (typeof base64 !== 'string' || base64.length === 0 || base64.length % 4 !== 0) return null
  if (base64Bytes(base64) > MAX_PREVIEW_BYTES) return null
  const head = fromBase64(base64.slice(0, 16))
  const type = head && sniffPictureType(head)
  return type ? `data:${type};base64,${base64}` : null
}
