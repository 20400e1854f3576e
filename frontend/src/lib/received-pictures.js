// Pictures received while the page is open, shown in their conversation: a
// thumbnail, and the picture itself to open in a tab of its own or to save
// again. Only JPEG, PNG, GIF and WebP up to SHOWN_PICTURE_MAX_BYTES are
// kept, as what their bytes are (image-preview.js), in memory: a received
// file's stored parts go soon after its download. The pictures kept are
// bounded together too; past that the oldest keep only their thumbnail.
import { looksLikePicture, scaledPicture, sniffPictureType } from './image-preview.js'
import { WHOLE_FILE_MAX_BYTES } from './transfer/save.js'

// The largest received file that is kept to be shown: the transfer engine
// hands the page no larger file whole.
export const SHOWN_PICTURE_MAX_BYTES = WHOLE_FILE_MAX_BYTES
// All pictures kept whole, together.
export const KEPT_PICTURES_MAX_BYTES = 128 * 1024 * 1024
// A thumbnail's bytes at most.
const THUMBNAIL_MAX_BYTES = 64 * 1024

// Whether a received file (a transfer entry) is one to show.
export function isShownPicture(t) {
  return !!t && t.size > 0 && t.size <= SHOWN_PICTURE_MAX_BYTES && looksLikePicture({ name: t.name, type: t.mime })
}

export class ReceivedPictures {
  //   urls: { create(blob), revoke(url) } (URL.createObjectURL and revokeObjectURL)
  //   thumbnail(blob) → Promise of a small picture's Blob, or of null
  constructor({ urls, thumbnail = (blob) => scaledPicture(blob, { maxBytes: THUMBNAIL_MAX_BYTES }), keptMaxBytes = KEPT_PICTURES_MAX_BYTES }) {
    this.urls = urls
    this.thumbnail = thumbnail
    this.keptMaxBytes = keptMaxBytes
    // byId: transfer id → { name, thumb, url }; url null once only the thumbnail is kept.
    this.state = { byId: {} }
    // Ids whose picture is kept whole, oldest first, with its size.
    this.kept = []
  }

  // `blob`, the file of the received transfer `t`: kept if it is a picture
  // to show. Resolves true when it is.
  async take(t, blob) {
    if (!isShownPicture(t) || !blob || blob.size !== t.size) return false
    let bytes
    try {
      bytes = new Uint8Array(await blob.arrayBuffer())
    } catch {
      return false
    }
    const type = sniffPictureType(bytes)
    if (!type) return false
    const picture = new Blob([bytes], { type })
    const url = this.urls.create(picture)
    let thumb = url
    try {
      const small = await this.thumbnail(picture)
      if (small) thumb = this.urls.create(small)
    } catch {
      // The picture itself, drawn small.
    }
    this.state.byId = { ...this.state.byId, [t.id]: { name: t.name, thumb, url } }
    this.kept.push({ id: t.id, size: picture.size })
    this.keepWithinBound()
    return true
  }

  keepWithinBound() {
    let total = this.kept.reduce((sum, k) => sum + k.size, 0)
    while (total > this.keptMaxBytes && this.kept.length > 1) {
      const { id, size } = this.kept.shift()
      total -= size
      const shown = this.state.byId[id]
      this.urls.revoke(shown.url)
      const byId = { ...this.state.byId }
      // A picture with no thumbnail of its own goes altogether.
      if (shown.thumb === shown.url) delete byId[id]
      else byId[id] = { ...shown, url: null }
      this.state.byId = byId
    }
  }
}
