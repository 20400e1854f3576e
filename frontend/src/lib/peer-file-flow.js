// Files between pages with peer-file, for pages that do not know the
// transfer engine: each file on a data connection of its own, announced
// first, asked about on the receiving page, saved as a download once
// complete. Every file gets a transfer entry of the same shape as the
// engine's (transfer-state.js), so the page lists both kinds alike.
//
// Events: 'transfer' (entry) a new entry; 'update' (entry) it changed;
// 'hint' (code); 'rejected' (the receiving peer's ID).
import EventEmitter from 'events'
import { randomDigits } from './random-digits.js'
import { RateMeter } from './transfer/rate.js'
import { applyProgress, applyState, isFinal, newTransfer } from './transfer/transfer-state.js'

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

const SURROGATE_PAIR_OR_LONE = /[\uD800-\uDBFF][\uDC00-\uDFFF]|[\uD800-\uDFFF]/g
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g

// The library's binary packing miscounts characters beyond the Basic
// Multilingual Plane (emoji), and the whole message then unpacks as garbage.
// A name goes into packed messages with each of them as U+FFFD, which older
// pages show as it is; the exact name travels beside it, URI-encoded (ASCII).
export function packableName(name) {
  return name.replace(SURROGATE_PAIR_OR_LONE, '\uFFFD')
}

export function fileAnnouncement(id, peer, file) {
  const packable = packableName(file.name)
  const described = { name: packable, size: file.size }
  if (packable !== file.name) described.nameURI = encodeURIComponent(file.name.replace(LONE_SURROGATE, '\uFFFD'))
  return { type: 'SEND', id, obj: { peer, send_id: id, file: described } }
}

// The file name that a connection's announcement gives, or `fallback`.
export function announcedName(announcement, fallback) {
  const file = announcement && announcement.obj && announcement.obj.file
  if (!file || typeof file !== 'object') return fallback
  if (typeof file.nameURI === 'string') {
    try {
      const exact = decodeURIComponent(file.nameURI)
      if (exact !== '') return exact
    } catch {
      // not ours: take the plain name
    }
  }
  return typeof file.name === 'string' && file.name !== '' ? file.name : fallback
}

// The file as peer-file announces it in its own start message, under a name
// the packing keeps; the bytes are the same.
export function packableFile(file) {
  const name = packableName(file.name || '')
  if (name === file.name) return file
  return new File([file], name, { type: file.type })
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

// peer-file's chunk, one queued message each.
const PEER_FILE_CHUNK_BYTES = 8 * 1024
const SENDER_WATCH_MS = 250

// What PeerJS (1.4.7, pinned) still holds for the channel: after a cancel
// the rest of the file must not go out first, and the other side hears of
// the cancel only behind it.
function dropQueue(conn) {
  if (Array.isArray(conn._buffer)) {
    conn._buffer.length = 0
    conn._bufferSize = 0
  }
}

export class PeerFileTransfers extends EventEmitter {
  //   connect(peerId, options): a new data connection, or null
  //   PeerSend(conn, file), PeerReceive(conn): peer-file's two sides
  //   saveAs(blob, name, entry): hands a finished file to the browser
  //   ask(question): puts { peer, transfers, conn, accept(), reject() } to
  //     the user (conn: the file's connection); the page calls one of the
  //     two, or neither if the file ends first
  //   timers: { setInterval, clearInterval }
  constructor({ connect, PeerSend, PeerReceive, saveAs, ask, random = Math.random, now = () => performance.now(), timers = globalThis }) {
    super()
    this.connect = connect
    this.PeerSend = PeerSend
    this.PeerReceive = PeerReceive
    this.saveAs = saveAs
    this.ask = ask
    this.random = random
    this.now = now
    this.timers = timers
    this.count = 0
    // Per entry id: how to cancel it, while it runs.
    this.cancellers = new Map()
    // Every entry this flow runs, ended ones too.
    this.entries = new WeakSet()
  }

  newEntry(direction, peer, name, size, mime = '') {
    const t = newTransfer({ batch: `described-${++this.count}`, index: 0, direction, peer, name, size, mime })
    this.emit('transfer', t)
    return t
  }

  setState(t, state, error = null) {
    if (isFinal(t)) return
    applyState(t, state, error)
    if (isFinal(t)) this.cancellers.delete(t.id)
    this.emit('update', t)
  }

  progress(t, meter, bytes) {
    if (isFinal(t)) return
    applyProgress(t, meter, Math.min(bytes, t.size))
    this.emit('update', t)
  }

  cancel(t) {
    const cancel = this.cancellers.get(t.id)
    if (cancel) cancel()
  }

  owns(t) {
    return this.entries.has(t)
  }

  // Sends `file` to `target` over a new connection; `entry` is the file's
  // transfer entry if it has one already.
  sendFile(file, target, entry = null) {
    const t = entry || this.newEntry('send', target, file.name, file.size, file.type)
    this.entries.add(t)
    const conn = this.connect(target, { reliable: true, metadata: FILE_CONNECTION_METADATA })
    if (!conn) {
      this.setState(t, 'failed', 'connection')
      return t
    }
    this.sendOn(conn, file, target, t)
    return t
  }

  // Runs the described sending of `file` on `conn` (open or opening).
  // peer-file reads the whole file into the connection's queue at once and
  // says "complete" when it has read it; what has left the page is what was
  // read less what still waits in the queue and the channel's buffer.
  sendOn(conn, file, target, t) {
    this.entries.add(t)
    let sender = null
    let read = 0
    let allRead = false
    let timer = null
    const meter = new RateMeter({ now: this.now })
    const stop = () => {
      this.timers.clearInterval(timer)
      timer = null
    }
    const waiting = () => {
      const channel = conn.dataChannel
      return (conn.bufferSize || 0) * PEER_FILE_CHUNK_BYTES + ((channel && channel.bufferedAmount) || 0)
    }
    const watch = () => {
      if (isFinal(t)) return stop()
      const queued = waiting()
      if (allRead && queued === 0) {
        stop()
        this.setState(t, 'complete')
        return undefined
      }
      this.progress(t, meter, Math.max(0, read - queued))
      return undefined
    }
    this.cancellers.set(t.id, () => {
      if (sender) {
        dropQueue(conn)
        sender.cancel()
      } else conn.close()
      stop()
      this.setState(t, 'cancelled')
    })
    const gone = () => {
      stop()
      this.setState(t, 'failed', 'peer-gone')
    }
    conn.on('error', (err) => {
      console.error(err)
      gone()
    })
    conn.on('close', gone)
    const start = () => {
      if (isFinal(t)) return
      conn.send(fileAnnouncement(randomDigits(6, this.random), target, file))
      sender = this.PeerSend(withoutEmptyChunks(conn), packableFile(file))
      sender.on('accept', () => {
        meter.reset(0)
        this.setState(t, 'active')
        timer = this.timers.setInterval(watch, SENDER_WATCH_MS)
      })
      sender.on('progress', (bytes) => {
        read = bytes
      })
      sender.on('complete', () => {
        allRead = true
        watch()
      })
      sender.on('cancel', () => {
        stop()
        this.setState(t, 'cancelled')
      })
      sender.on('reject', () => {
        if (isFinal(t)) return
        this.setState(t, 'rejected')
        this.emit('rejected', target)
      })
    }
    if (conn.open) start()
    else conn.on('open', start)
  }

  // Every incoming connection that the engine does not take may carry a
  // file: remember its announcement and answer peer-file's offer.
  accept(conn) {
    let announcement = null
    const remember = (data) => {
      if (data && data.type === 'SEND') announcement = data
    }
    conn.on('data', remember)
    conn.on('open', () => {
      conn.off('data', remember)
      this.receiveOn(conn, announcement)
    })
  }

  // Runs the described receiving on the open `conn`; `announcement` is the
  // one seen so far, if any.
  receiveOn(conn, announcement) {
    let latest = announcement
    conn.on('data', (data) => {
      if (data && data.type === 'SEND') latest = data
    })
    const receiver = this.PeerReceive(conn)
    const entries = new Map() // peer-file's file id → entry
    receiver.on('incoming', (file) => {
      const t = this.newEntry('receive', conn.peer, announcedName(latest, file.name), file.size, file.type)
      const meter = new RateMeter({ now: this.now })
      entries.set(file.id, { t, meter })
      this.entries.add(t)
      this.cancellers.set(t.id, () => {
        if (t.state === 'asking') receiver.reject(file)
        else receiver.cancel(file)
        this.setState(t, 'cancelled')
      })
      this.ask({
        peer: conn.peer,
        transfers: [t],
        conn,
        accept: () => {
          if (t.state !== 'asking') return
          meter.reset(0)
          this.setState(t, 'active')
          receiver.accept(file)
        },
        reject: () => {
          if (t.state !== 'asking') return
          this.setState(t, 'rejected')
          receiver.reject(file)
        },
      })
    })
    receiver.on('progress', (file, bytes) => {
      const e = entries.get(file.id)
      if (e) this.progress(e.t, e.meter, bytes)
    })
    receiver.on('complete', (file) => {
      const e = entries.get(file.id)
      if (!e || isFinal(e.t)) return
      this.saveAs(new Blob(file.data, { type: file.type }), e.t.name, e.t)
      this.setState(e.t, 'complete')
    })
    receiver.on('cancel', (file) => {
      const e = file && entries.get(file.id)
      if (e) this.setState(e.t, 'cancelled')
    })
    conn.on('close', () => {
      for (const { t } of entries.values()) if (!isFinal(t)) this.setState(t, 'failed', 'peer-gone')
    })
  }
}
