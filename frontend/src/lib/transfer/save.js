// Hands a finished file to the browser as a download. The only place where
// the engine touches the document: a download needs a link to click.

import fileSaver from 'file-saver'

// A received file of at most this size is handed over whole, as a Blob, which
// the page may keep to show (received-pictures.js); larger ones may stream
// straight into their downloads (streamed-save.js).
export const WHOLE_FILE_MAX_BYTES = 16 * 1024 * 1024

export function saveFile(blob, name) {
  fileSaver.saveAs(blob, name)
}

// How long a file in the origin private file system stays after its download
// was handed over: the browser reads it while it writes the download, so it
// must outlive that.
export function keepAfterDownloadMs(size) {
  return 60_000 + Math.ceil(size / (20 * 1024 * 1024)) * 1000
}
