// Files between pages with peer-file: each file on a data connection of its
// own, announced first, asked about on the receiving page, saved as a
// download once complete. Subscribes to the signalling session for incoming
// connections.
//
// Events: 'hint' (code), 'rejected' (the receiving peer's ID).
import EventEmitter from 'events'
import { randomDigits } from './random-digits.js'
import { transferPercent } from './file-size.js'

// The note a sending page writes into its chat when a file is rejected; it
// travels between pages as it stands.
export const REJECTION_NOTE = 'The remote end rejected to receive the file'

// Data connections that carry a file say so in their metadata, so that the
// receiving page keeps its chat connection as the current one.
export const FILE_CONNECTION_METADATA = { vantri: 'file' }

export function isFileConnection(conn) {
  const meta = conn && conn.metadata
  return !!meta && typeof meta === 'object' && meta.vantri === 'file'
}

export function fileAnnouncement(id, peer, file) {
  return { type: 'SEND', id, obj: { peer, send_id: id, file: { name: file.name, size: file.size } } }
}

// The file name that a connection's announcement gives, or `fallback`.
export function announcedName(announcement, fallback) {
  const name = announcement && announcement.obj && announcement.obj.file && announcement.obj.file.name
  return typeof name === 'string' && name !== '' ? name : fallback
}

// The connection as peer-file's sender sees it, minus empty chunks: an empty
// file is read as one empty chunk, which BinaryPack refuses to pack ("Invalid
// length"), and the transfer would stop before its end. The receiver builds
// the same (empty) file without it.
export function withoutEmptyChunks(conn) {
  return {
    on: (event, fn) => conn.on(event, fn),
    removeListener: (event, fn) => conn.removeListener(event, fn),
    send: (msg) => {
      const chunk = msg && msg.type === 'file:chunk' ? msg.chunk : null
      if (chunk && (chunk.byteLength ?? chunk.length) === 0) return
      conn.send(msg)
    },
  }
}

export class PeerFileTransfers extends EventEmitter {
  //   session: the signalling session
  //   PeerSend(conn, file), PeerReceive(conn): peer-file's two sides
  //   saveAs(blob, name): hands a finished file to the browser
  //   askToReceive(name): true or false, or a promise of it
  constructor({ session, PeerSend, PeerReceive, saveAs, askToReceive, random = Math.random }) {
    super()
    this.session = session
    this.PeerSend = PeerSend
    this.PeerReceive = PeerReceive
    this.saveAs = saveAs
    this.askToReceive = askToReceive
    this.random = random
    // The transfer line: the latest progress of any transfer, either way.
    this.state = { fileTransName: '', fileTransProgress: 0, fileTransTotalSize: 0 }

    session.on('connection', (conn) => this.accept(conn))
  }

  updateTransfer(name, size, bytes) {
    this.state.fileTransName = name
    this.state.fileTransTotalSize = size
    this.state.fileTransProgress = transferPercent(bytes, size)
  }

  // Sends `file` to `target` (the current connection's peer).
  sendFile(file, target) {
    if (!target) {
      this.emit('hint', 'connectFirst')
      return
    }
    if (!file) {
      this.emit('hint', 'chooseFileFirst')
      return
    }
    const conn = this.session.connect(target, { reliable: true, metadata: FILE_CONNECTION_METADATA })
    if (!conn) return
    conn.on('error', (err) => console.error(err))
    conn.on('open', () => {
      const id = randomDigits(6, this.random)
      conn.send(fileAnnouncement(id, target, file))
      const sender = this.PeerSend(withoutEmptyChunks(conn), file)
      sender.on('accept', () => {})
      sender.on('progress', (bytes) => this.updateTransfer(file.name, file.size, bytes))
      sender.on('reject', () => this.emit('rejected', target))
    })
  }

  // Every incoming connection may carry a file: remember its announcement
  // and answer peer-file's offer once it opens.
  accept(conn) {
    let announcement = null
    conn.on('data', (data) => {
      if (data && data.type === 'SEND') announcement = data
    })
    conn.on('open', () => {
      const receiver = this.PeerReceive(conn)
      const nameOf = (file) => announcedName(announcement, file.name)
      receiver.on('incoming', (file) => {
        Promise.resolve(this.askToReceive(nameOf(file))).then((yes) => {
          if (yes) receiver.accept(file)
          else receiver.reject(file)
        })
      })
      receiver.on('progress', (file, bytes) => this.updateTransfer(nameOf(file), file.size, bytes))
      receiver.on('complete', (file) => {
        this.saveAs(new Blob(file.data, { type: file.type }), nameOf(file))
      })
      receiver.on('cancel', () => {})
    })
  }
}
