// Colour of a peer ID: a 31-multiplier string hash, the three low bytes with
// their top bit flipped so that no colour is too close to black or white.
export function stringToColor(text) {
  let h = 0
  for (let i = 0; i < text.length; i++) {
    h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0
  }
  let color = '#'
  for (let i = 0; i < 3; i++) {
    const b = ((h >>> (i * 8)) & 0xff) ^ 0x80
    color += b.toString(16).padStart(2, '0')
  }
  return color
}
