// The page address as a QR code image: the smallest version that holds it,
// error correction H, drawn into a 300 px box with a 2 px white margin.
import qrcode from 'qrcode-generator'

export const QR_BOX = 300
const MARGIN = 2

// { src: data URL, size: px } or null when there is no address to encode.
export function qrImage(url) {
  if (!url) return null
  const code = qrcode(0, 'H')
  code.addData(url)
  code.make()
  const cellSize = QR_BOX / code.getModuleCount()
  return { src: code.createDataURL(cellSize, MARGIN), size: code.getModuleCount() * cellSize + MARGIN * 2 }
}
