// The chat: the current data connection, the texts sent and received on it,
// and the message field. Subscribes to the signalling session for incoming
// connections and for the loss of the server.
//
// Events: 'hint' (code), for the texts the page shows the user.
import EventEmitter from 'events'
import { isFileConnection } from './peer-file-flow.js'

export function isTextMessage(data) {
  return !!data && typeof data === 'object' && data.type === 'text'
}

// The entries the chat box shows: texts only, in arrival order. Entries are
// only ever appended, so an entry's position is its identity.
export function shownEntries(que) {
  return que.filter((entry) => isTextMessage(entry.data))
}

export class Chat extends EventEmitter {
  constructor({ session }) {
    super()
    this.session = session
    // The current connection; texts go out over it. Kept out of `state`
    // so that nothing makes the library's object reactive.
    this.conn = null
    // connID: the current connection's peer, empty when there is none.
    // que: every entry { src: 'send' | 'recv', data, sender }, never removed.
    this.state = { connID: '', que: [], message: '' }

    session.on('open', () => {
      this.conn = null
    })
    session.on('connection', (conn) => this.accept(conn))
    session.on('disconnected', () => this.dropCurrent())
    session.on('close', () => this.dropCurrent())
  }

  get ownId() {
    return this.session.state.ownId
  }

  dropCurrent() {
    this.conn = null
    this.state.connID = ''
  }

  // A click on a peer's button: the ID shows as connected at once.
  joinbyClick(id) {
    this.state.connID = id
    this.peerConnect(id)
  }

  peerConnect(id) {
    if (this.conn) {
      this.conn.close()
      this.dropCurrent()
    }
    // None once the page is cut off from the server; the library has then
    // reported why.
    const conn = this.session.connect(id, { reliable: true })
    if (!conn) return
    this.conn = conn
    conn.on('open', () => {
      if (this.conn === conn) this.state.connID = conn.peer
    })
    conn.on('data', (data) => {
      this.state.que.push({ src: 'recv', data, sender: conn.peer })
    })
  }

  // An incoming connection becomes the current one, unless it carries a file.
  accept(conn) {
    const forFile = isFileConnection(conn)
    if (!forFile) {
      this.conn = conn
      this.state.connID = conn.peer
    }
    conn.on('data', (data) => {
      if (isTextMessage(data)) {
        this.state.que.push({ src: 'recv', data, sender: forFile ? conn.peer : this.state.connID })
      }
    })
  }

  disconnect() {
    if (!this.conn) return
    this.conn.close()
    this.dropCurrent()
  }

  // Sends the message field as typed; a field of blanks only stays put.
  send() {
    const conn = this.conn
    if (conn && conn.open) {
      if (this.state.message.trim() === '') return
      this.post(conn, this.state.message)
      this.state.message = ''
      return
    }
    this.emit('hint', this.state.connID ? 'connectionLost' : 'connectFirst')
    this.disconnect()
  }

  // A text of the page's own (such as a rejection note) over the current
  // connection, if there is one; the message field is left alone.
  sendNote(text) {
    if (this.conn) this.post(this.conn, text)
  }

  post(conn, text) {
    const msg = { type: 'text', data: text }
    conn.send(msg)
    this.state.que.push({ src: 'send', data: msg, sender: this.ownId })
  }
}
