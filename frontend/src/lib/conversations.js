// The chat: one conversation per device, each with its texts, its unread
// count and the state of its connection, and the one conversation that is
// open. Texts always go to the open conversation's device and every received
// text is credited to the device whose connection carried it. An incoming
// connection never replaces the conversation the user is in.
//
// Events: 'hint' (code), for the texts the page shows the user;
// 'opened' (peer), when a connection to a device has opened.
import EventEmitter from 'events'
import { isFileConnection } from './peer-file-flow.js'

export const ChatState = Object.freeze({
  NONE: 'none', // no connection
  CONNECTING: 'connecting', // a connection is being set up
  OPEN: 'open', // texts can be sent
  CLOSED: 'closed', // the connection was open and has ended (the device left)
  FAILED: 'failed', // no connection could be made
})

// Chat connections carry JSON, which keeps every Unicode character: the
// library's binary packing breaks characters beyond the BMP (emoji). The
// side that opens a connection chooses its serialization, so texts from
// pages that open binary ones still arrive.
export const CHAT_CONNECTION_OPTIONS = Object.freeze({ reliable: true, serialization: 'json' })
// An attempt that has not opened by then has failed; the library reports
// some failures (a peer that never answers) with no event at all.
export const CONNECT_TIMEOUT_MS = 20_000
// An attempt still not open by then is told to the user as having no path,
// while it goes on until CONNECT_TIMEOUT_MS.
export const NO_PATH_AFTER_MS = 10_000

// Why a device cannot be reached, when the page knows.
export const Problem = Object.freeze({
  NONE: '',
  // No candidate pair works: other networks, or a Wi-Fi that keeps its
  // clients apart. The library reports it as ICE failing, or not at all.
  NO_PATH: 'noPath',
  // The server could not hand the offer over: the device has left.
  UNREACHABLE: 'unreachable',
})
// A JSON message is one data-channel message, and browsers refuse (and the
// library then closes the connection) above 256 KiB; keep well below.
export const MAX_TEXT_BYTES = 64 * 1024

export function isTextMessage(data) {
  return !!data && typeof data === 'object' && data.type === 'text' && typeof data.data === 'string'
}

// The entries the chat box shows: texts only, in arrival order. Entries are
// only ever appended, so an entry's position is its identity.
export function shownEntries(entries) {
  return entries.filter((entry) => isTextMessage(entry.data))
}

export function textBytes(text) {
  return new TextEncoder().encode(JSON.stringify({ type: 'text', data: text })).length
}

// The state of a device's conversation from its connections: open if one is
// open, connecting if one is under way, else how the last one ended.
function stateOf(links, ended) {
  if (links.some((link) => link.conn.open)) return ChatState.OPEN
  if (links.length > 0) return ChatState.CONNECTING
  return ended
}

export class Conversations extends EventEmitter {
  //   session: the signalling session
  //   timers: { setTimeout, clearTimeout }
  constructor({ session, timers = globalThis, connectTimeout = CONNECT_TIMEOUT_MS, noPathAfter = NO_PATH_AFTER_MS }) {
    super()
    this.session = session
    this.timers = timers
    this.connectTimeout = connectTimeout
    this.noPathAfter = noPathAfter
    // Per device, its live chat connections, latest last. Kept out of
    // `state` so that nothing makes the library's objects reactive.
    this.links = new Map()
    // openPeer: the device of the open conversation, empty when none is.
    // list: { peer, entries: [{ src: 'send' | 'recv', data, sender }], unread, status, problem }
    //   problem: why the device cannot be reached (Problem), while that holds
    // message: the message field.
    this.state = { openPeer: '', list: [], message: '' }

    session.on('connection', (conn) => this.accept(conn))
    session.on('unreachable', (peer) => this.unreachable(peer))
  }

  get ownId() {
    return this.session.state.ownId
  }

  // The device that texts and files go to.
  get target() {
    return this.state.openPeer
  }

  find(peer) {
    return this.state.list.find((c) => c.peer === peer) || null
  }

  conversationOf(peer) {
    let conversation = this.find(peer)
    if (!conversation) {
      conversation = { peer, entries: [], unread: 0, status: ChatState.NONE, problem: Problem.NONE }
      this.state.list.push(conversation)
      // The list may have been made reactive: use the element it holds.
      conversation = this.find(peer)
    }
    return conversation
  }

  // A click on a device: its conversation opens, and a connection to it is
  // made unless one is open or under way.
  open(peer) {
    const conversation = this.conversationOf(peer)
    this.state.openPeer = peer
    conversation.unread = 0
    if (conversation.status !== ChatState.OPEN && conversation.status !== ChatState.CONNECTING) this.connect(peer)
  }

  connect(peer) {
    const conversation = this.conversationOf(peer)
    const conn = this.session.connect(peer, { ...CHAT_CONNECTION_OPTIONS })
    if (!conn) {
      // The library has said why (no server).
      conversation.status = ChatState.FAILED
      return
    }
    this.bind(conn)
  }

  // Every incoming connection but a file's is a chat connection of its
  // device. It opens that device's conversation only when none is open.
  accept(conn) {
    if (isFileConnection(conn)) return
    const link = this.bind(conn)
    if (!this.state.openPeer) {
      this.state.openPeer = conn.peer
      link.openedConversation = true
    }
  }

  bind(conn) {
    const peer = conn.peer
    const conversation = this.conversationOf(peer)
    // before: the conversation's state before this connection came.
    const link = { conn, opened: false, timer: null, slowTimer: null, before: conversation.status }
    const links = this.links.get(peer) || []
    links.push(link)
    this.links.set(peer, links)
    conversation.status = stateOf(links, ChatState.NONE)
    // A new attempt: what held for the last one may not hold any more.
    if (!links.some((l) => l.opened)) conversation.problem = Problem.NONE

    link.slowTimer = this.timers.setTimeout(() => {
      const conversation = this.conversationOf(peer)
      if (conversation.status === ChatState.CONNECTING) conversation.problem = Problem.NO_PATH
    }, this.noPathAfter)
    link.timer = this.timers.setTimeout(() => {
      if (link.opened) return
      this.unlink(link, ChatState.FAILED)
      conn.close()
    }, this.connectTimeout)
    conn.on('open', () => {
      link.opened = true
      this.clearTimers(link)
      this.conversationOf(peer).problem = Problem.NONE
      this.update(peer)
      this.emit('opened', peer)
    })
    conn.on('data', (data) => {
      // A page of the older kind sends each file over a connection of its
      // own, which it reads no texts from: texts must not go out over it.
      if (data && data.type === 'SEND') this.unlink(link, this.conversationOf(peer).status, { quiet: true })
      else this.receive(peer, data)
    })
    conn.on('close', () => this.unlink(link, link.opened ? ChatState.CLOSED : ChatState.FAILED))
    conn.on('error', (err) => {
      console.warn(err)
      if (!conn.open) this.unlink(link, link.opened ? ChatState.CLOSED : ChatState.FAILED)
    })
    return link
  }

  // Forgets a connection that has ended; `ended` is what the conversation
  // says if it was the device's last one. A quiet one leaves a conversation
  // it was the only connection of as it was before that connection came.
  unlink(link, ended, { quiet = false } = {}) {
    const peer = link.conn.peer
    const links = this.links.get(peer)
    if (!links || !links.includes(link)) return
    this.clearTimers(link)
    links.splice(links.indexOf(link), 1)
    if (links.length === 0) this.links.delete(peer)
    const conversation = this.conversationOf(peer)
    conversation.status = stateOf(links, quiet && links.length === 0 ? link.before : ended)
    // An attempt that ended without ever opening found no way through,
    // unless the server said the device was gone.
    if (conversation.status === ChatState.FAILED && !conversation.problem) conversation.problem = Problem.NO_PATH
    // Nor does it keep open an empty conversation that it opened.
    if (quiet && link.openedConversation && links.length === 0 && conversation.entries.length === 0) {
      if (this.state.openPeer === peer) this.state.openPeer = ''
    }
  }

  clearTimers(link) {
    this.timers.clearTimeout(link.timer)
    this.timers.clearTimeout(link.slowTimer)
  }

  update(peer) {
    const conversation = this.conversationOf(peer)
    conversation.status = stateOf(this.links.get(peer) || [], conversation.status)
  }

  // The server could not deliver an offer to `peer`: attempts under way failed.
  unreachable(peer) {
    for (const link of [...(this.links.get(peer) || [])]) {
      if (link.opened) continue
      this.conversationOf(peer).problem = Problem.UNREACHABLE
      this.unlink(link, ChatState.FAILED)
      link.conn.close()
    }
  }

  receive(peer, data) {
    if (!isTextMessage(data)) return
    const conversation = this.conversationOf(peer)
    conversation.entries.push({ src: 'recv', data, sender: peer })
    if (!this.state.openPeer) this.state.openPeer = peer
    else if (this.state.openPeer !== peer) conversation.unread++
  }

  // The open connection a device's texts go out on: the latest one open.
  openConnection(peer) {
    const links = this.links.get(peer) || []
    for (let i = links.length - 1; i >= 0; i--) if (links[i].conn.open) return links[i].conn
    return null
  }

  // The open chat connections to a device, in the order they came.
  openConnections(peer) {
    return (this.links.get(peer) || []).filter((link) => link.conn.open).map((link) => link.conn)
  }

  // The disconnect button: the open conversation's connections close and no
  // conversation is open any more. Its texts stay for the next click.
  disconnect() {
    const peer = this.state.openPeer
    if (!peer) return
    const links = this.links.get(peer) || []
    this.links.delete(peer)
    for (const link of links) {
      this.clearTimers(link)
      link.conn.close()
    }
    this.conversationOf(peer).status = ChatState.NONE
    this.conversationOf(peer).problem = Problem.NONE
    this.state.openPeer = ''
  }

  // Sends the message field as typed to the open conversation's device; a
  // field of blanks only stays put, and so does the field when nothing can
  // be sent.
  send() {
    const peer = this.state.openPeer
    const conn = peer ? this.openConnection(peer) : null
    if (!conn) {
      const status = peer ? this.conversationOf(peer).status : ChatState.NONE
      this.emit('hint', !peer ? 'connectFirst' : status === ChatState.CONNECTING ? 'stillConnecting' : 'connectionLost')
      return
    }
    if (this.state.message.trim() === '') return
    if (textBytes(this.state.message) > MAX_TEXT_BYTES) {
      this.emit('hint', 'textTooLong')
      return
    }
    this.post(peer, conn, this.state.message)
    this.state.message = ''
  }

  // A text of the page's own (such as a rejection note) to `peer`, if a
  // connection to it is open; the message field is left alone.
  sendNote(peer, text) {
    const conn = this.openConnection(peer)
    if (conn) this.post(peer, conn, text)
  }

  post(peer, conn, text) {
    const msg = { type: 'text', data: text }
    conn.send(msg)
    this.conversationOf(peer).entries.push({ src: 'send', data: msg, sender: this.ownId })
  }
}
