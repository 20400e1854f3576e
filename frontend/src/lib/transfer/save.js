// Hands a finished file to the browser as a download. The only place where
// the engine touches the document: a download needs a link to click.

import fileSaver from 'file-saver'

export function saveFile(blob, name) {
  fileSaver.saveAs(blob, name)
}

// How long a file on disk stays after its download was handed over: the
// browser reads it while it writes the download, so it must outlive that.
export function keepAfterDownloadMs(size) {
  return 60_000 + Math.ceil(size / (20 * 1024 * 1024)) * 1000
}
