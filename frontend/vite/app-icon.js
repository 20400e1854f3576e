// The page's icon as a PNG of any size, drawn here so that the build needs
// no image tools: two devices joined by a link, white on the app bar's
// indigo. The square is filled to its edges and the drawing keeps to its
// middle, so that a launcher that rounds or circles the icon cuts nothing.
import { deflateSync } from 'node:zlib'

export const ICON_BACKGROUND = [0x30, 0x4f, 0xfe] // Vuetify's "indigo accent-4"
const FOREGROUND = [0xff, 0xff, 0xff]

// In units of the icon's side.
const DEVICES = [
  { x: 0.33, y: 0.62, r: 0.13 },
  { x: 0.67, y: 0.38, r: 0.13 },
]
const LINK_HALF_WIDTH = 0.035

const CRC_TABLE = (() => {
  const table = new Uint32Array(256)
  for (let n = 0; n < 256; n++) {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    table[n] = c >>> 0
  }
  return table
})()

export function crc32(bytes) {
  let c = 0xffffffff
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const head = Buffer.alloc(8)
  head.writeUInt32BE(data.length, 0)
  head.write(type, 4, 'latin1')
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0)
  return Buffer.concat([head, data, crc])
}

// A PNG of `width` × `height` 8-bit RGB pixels, `rgb` (a Uint8Array) holding
// them row by row.
export function encodePng(width, height, rgb) {
  if (rgb.length !== width * height * 3) throw new Error('encodePng: pixel data of the wrong size')
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr[8] = 8 // bits per sample
  ihdr[9] = 2 // colour type: RGB
  // Each row starts with its filter type, 0 (none).
  const raw = Buffer.alloc(height * (1 + width * 3))
  for (let y = 0; y < height; y++) {
    const from = y * width * 3
    raw.set(rgb.subarray(from, from + width * 3), y * (1 + width * 3) + 1)
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

function distanceToSegment(px, py, ax, ay, bx, by) {
  const dx = bx - ax
  const dy = by - ay
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy))
}

// How much of the pixel centred at (px, py), in pixels, the drawing covers:
// 0 to 1, with a one-pixel soft edge.
function coverage(px, py, size) {
  const [a, b] = DEVICES
  let inside = Infinity // signed distance to the drawing's edge, in pixels
  for (const d of DEVICES) inside = Math.min(inside, Math.hypot(px - d.x * size, py - d.y * size) - d.r * size)
  const link = distanceToSegment(px, py, a.x * size, a.y * size, b.x * size, b.y * size) - LINK_HALF_WIDTH * size
  inside = Math.min(inside, link)
  return Math.max(0, Math.min(1, 0.5 - inside))
}

export function renderIcon(size) {
  const rgb = Buffer.alloc(size * size * 3)
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const c = coverage(x + 0.5, y + 0.5, size)
      const at = (y * size + x) * 3
      for (let k = 0; k < 3; k++) rgb[at + k] = Math.round(ICON_BACKGROUND[k] * (1 - c) + FOREGROUND[k] * c)
    }
  }
  return encodePng(size, size, rgb)
}
