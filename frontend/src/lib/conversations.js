// The chat: one conversation per device, each with its entries, its unread
// count and the state of its connection, and the one conversation that is
// open. Texts always go to the open conversation's device and every received
// text is credited to the device whose connection carried it. An incoming
// connection never replaces the conversation the user is in.
//
// A conversation whose connection has once opened wants it back until one
// side ends it with the disconnect button: when the connection drops (the
// other page reloads, a Wi-Fi blip) it is made again by itself once the
// device is listed (reconnect-policy.js), one connection per pair. Texts
// typed meanwhile wait in the conversation and go out in order when it is
// back; the other page acknowledges each by its id and drops one it has had.
// Entries are kept in the browser (chat-history.js).
//
// Events: 'hint' (code), for the texts the page shows the user;
// 'opened' (peer, conn), when a connection to a device has opened; 'text'
// (peer, text), when a new text came from a device; 'message' (peer, data,
// conn), a message that is neither a text nor the chat's own (what the page
// says of its device key).
// `greeting()` gives the message (or null) that goes first on every chat
// connection that opens.
import EventEmitter from 'events'
import { Route } from './connection-router.js'
import { applyBounds } from './history-bounds.js'
import { attemptTimeout, dialsFirst, keptDialler, reconnectDelay } from './reconnect-policy.js'

export const ChatState = Object.freeze({
  NONE: 'none', // no connection
  CONNECTING: 'connecting', // a connection is being set up
  OPEN: 'open', // texts can be sent
  RECONNECTING: 'reconnecting', // the connection dropped; it is being made again
  CLOSED: 'closed', // the connection was open and has ended (the device left)
  FAILED: 'failed', // no connection could be made
})

// A text of the page's own: 'pending' until it went out on an open
// connection, 'sent' then, 'delivered' once the other page acknowledged it.
export const Delivery = Object.freeze({ PENDING: 'pending', SENT: 'sent', DELIVERED: 'delivered' })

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
// The disconnect button says goodbye first, so that the other page does not
// make the connection again; the library would drop a message still queued.
export const BYE_GRACE_MS = 200

// Why a device cannot be reached, when the page knows.
export const Problem = Object.freeze({
  NONE: '',
  // No candidate pair works: other networks, or a Wi-Fi that keeps its
  // clients apart. The library reports it as ICE failing, or not at all.
  NO_PATH: 'noPath',
  // The server could not hand the offer over: the device has left.
  UNREACHABLE: 'unreachable',
})
// A text sent on a connection that stays open and not acknowledged by then
// goes again on it, then after twice as long each time, up to
// RESEND_MAX_MS. Messages sent the moment a connection opens can vanish
// (seen on a loaded machine: every message of the answering side, while the
// dialling side's came through), and the other page drops what it has had.
// Only to a page that acknowledges (it greeted, acknowledged or sent a text
// with an id on this connection): an older page would show each text again.
export const RESEND_AFTER_MS = 1500
export const RESEND_MAX_MS = 30_000
// A JSON message is one data-channel message, and browsers refuse (and the
// library then closes the connection) above 256 KiB; keep well below.
export const MAX_TEXT_BYTES = 64 * 1024

// A text: { type: 'text', data, id }; pages of the older kind send no id.
export function isTextMessage(data) {
  return !!data && typeof data === 'object' && data.type === 'text' && typeof data.data === 'string'
}

const isTextId = (id) => typeof id === 'string' && id.length > 0 && id.length <= 64

// What goes on the connection for one of the page's own texts.
const textMessage = (entry) => ({ type: 'text', data: entry.data.data, id: entry.id })

// The entries the chat box shows: texts and files, oldest first.
export function shownEntries(entries) {
  return entries.filter((entry) => (entry.kind === 'file' ? !!entry.file : isTextMessage(entry.data)))
}

export function textBytes(text) {
  return new TextEncoder().encode(JSON.stringify({ type: 'text', data: text, id: 'f'.repeat(16) })).length
}

// 64 random bits in hex.
export function newEntryId(getRandomValues = (a) => globalThis.crypto.getRandomValues(a)) {
  return Array.from(getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('')
}

// What a history that keeps nothing does.
const NO_HISTORY = { load: async () => [], put() {}, setWanted() {}, clear() {} }

// How connections come and go and which texts (by id) went over which, for
// whoever looks at a page that did not reconnect or a text that did not
// arrive (the browser shows debug lines only when asked to); silent outside
// a page.
const trace = typeof window === 'object' ? (...what) => console.debug('[chat]', ...what) : () => {}

export class Conversations extends EventEmitter {
  //   session: the signalling session
  //   timers: { setTimeout, clearTimeout }
  //   history: a ChatHistory, or none to keep nothing
  //   openMemory: { read(), write(peer) }, the open conversation across a reload
  constructor({
    session,
    timers = globalThis,
    connectTimeout = CONNECT_TIMEOUT_MS,
    noPathAfter = NO_PATH_AFTER_MS,
    history = NO_HISTORY,
    openMemory = null,
    now = Date.now,
    newId = newEntryId,
    greeting = () => null,
  }) {
    super()
    this.session = session
    this.timers = timers
    this.connectTimeout = connectTimeout
    this.noPathAfter = noPathAfter
    this.history = history
    this.openMemory = openMemory
    this.now = now
    this.newId = newId
    this.greeting = greeting
    this.lastOrder = 0
    // Per device, its live chat connections, latest last. Kept out of
    // `state` so that nothing makes the library's objects reactive.
    this.links = new Map()
    // Per device wanting its connection back: { timer, attempts }.
    this.retries = new Map()
    // Per device with texts sent and not acknowledged: the timer that sends
    // them again.
    this.resends = new Map()
    // The IDs of the last peer list; null until the first one.
    this.listed = null
    // openPeer: the device of the open conversation, empty when none is.
    // list: { peer, entries, unread, status, problem, wanted }
    //   entries: { id, kind: 'text', src: 'send' | 'recv', data: { type: 'text', data }, sender, at, order, delivery }
    //         or { id, kind: 'file', src, file: { name, size, outcome, error }, sender, at, order }
    //   problem: why the device cannot be reached (Problem), while that holds
    //   wanted: the connection is to be made again whenever it drops
    // message: the message field.
    this.state = { openPeer: '', list: [], message: '' }

    session.connections.serve(Route.CHAT, this)
    session.on('unreachable', (peer) => this.unreachable(peer))
    // Registered (again): dropped conversations need not wait out their back-off.
    session.on('open', () => {
      for (const c of this.state.list) if (c.wanted) this.reconnectSoon(c.peer)
    })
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
      conversation = { peer, entries: [], unread: 0, status: ChatState.NONE, problem: Problem.NONE, wanted: false }
      this.state.list.push(conversation)
      // The list may have been made reactive: use the element it holds.
      conversation = this.find(peer)
    }
    return conversation
  }

  // The kept conversations come back, and the one that was open in this tab.
  async restore() {
    for (const kept of await this.history.load()) {
      const conversation = this.conversationOf(kept.peer)
      conversation.entries = [...kept.entries, ...conversation.entries]
      conversation.wanted = conversation.wanted || kept.wanted
      for (const entry of kept.entries) this.lastOrder = Math.max(this.lastOrder, entry.order || 0)
      this.refresh(kept.peer)
    }
    const open = this.openMemory ? this.openMemory.read() : ''
    if (open && !this.state.openPeer && this.find(open)) this.state.openPeer = open
  }

  setOpenPeer(peer) {
    this.state.openPeer = peer
    if (this.openMemory) this.openMemory.write(peer)
  }

  // A click on a device: its conversation opens, and a connection to it is
  // made unless one is open or under way.
  open(peer) {
    const conversation = this.conversationOf(peer)
    this.setOpenPeer(peer)
    conversation.unread = 0
    if (!this.hasAttempt(peer)) this.connect(peer)
  }

  // A new connection to `peer`; false when the library refused one. An
  // attempt of the page's own (`auto`, the n-th) gives up sooner than a click's.
  connect(peer, { auto = 0 } = {}) {
    const conversation = this.conversationOf(peer)
    const conn = this.session.connect(peer, { ...CHAT_CONNECTION_OPTIONS })
    if (!conn) {
      // The library has said why (no server).
      if (!auto) conversation.status = ChatState.FAILED
      return false
    }
    this.bind(conn, { outgoing: true, timeout: auto ? attemptTimeout(auto, this.connectTimeout) : this.connectTimeout })
    return true
  }

  // An incoming chat connection of its device (connection-router.js). It
  // opens that device's conversation only when none is open.
  accept(conn) {
    const link = this.bind(conn, { outgoing: false })
    if (!this.state.openPeer) {
      this.setOpenPeer(conn.peer)
      link.openedConversation = true
    }
  }

  // An incoming connection whose first message started an older page's
  // file: that page reads no texts from it, so none may go out over it, and
  // a conversation it was the only connection of is left as it was before
  // it came, not made again as one whose connection dropped.
  release(conn) {
    const links = this.links.get(conn.peer) || []
    const link = links.find((l) => l.conn === conn)
    if (!link) return
    link.released = true
    if (links.length === 1) this.want(conn.peer, link.wantedBefore)
    this.unlink(link, this.conversationOf(conn.peer).status, { quiet: true })
  }

  bind(conn, { outgoing, timeout = this.connectTimeout }) {
    const peer = conn.peer
    const conversation = this.conversationOf(peer)
    // before, wantedBefore: the conversation's state before this connection came.
    // acknowledges: the other page has shown that it acknowledges texts.
    const link = {
      conn,
      outgoing,
      opened: false,
      released: false,
      acknowledges: false,
      timer: null,
      slowTimer: null,
      before: conversation.status,
      wantedBefore: conversation.wanted,
    }
    trace(outgoing ? 'dialled' : 'answering', peer, conn.connectionId, `gives up after ${timeout} ms`)
    const links = this.links.get(peer) || []
    links.push(link)
    this.links.set(peer, links)
    // A new attempt: what held for the last one may not hold any more.
    if (!links.some((l) => l.opened)) conversation.problem = Problem.NONE
    this.refresh(peer)

    link.slowTimer = this.timers.setTimeout(() => {
      const conversation = this.conversationOf(peer)
      if (conversation.status === ChatState.CONNECTING || conversation.status === ChatState.RECONNECTING) {
        conversation.problem = Problem.NO_PATH
      }
    }, this.noPathAfter)
    link.timer = this.timers.setTimeout(() => {
      if (link.opened) return
      this.unlink(link, ChatState.FAILED)
      conn.close()
    }, timeout)
    conn.on('open', () => this.opened(link))
    conn.on('data', (data) => {
      // Nothing of a connection given up is the chat's.
      if (link.released) return
      if (this.showsAcknowledging(data)) link.acknowledges = true
      this.receive(peer, data, conn)
    })
    conn.on('close', () => this.unlink(link, link.opened ? ChatState.CLOSED : ChatState.FAILED))
    conn.on('error', (err) => {
      console.warn(err)
      if (!conn.open) this.unlink(link, link.opened ? ChatState.CLOSED : ChatState.FAILED)
    })
    return link
  }

  opened(link) {
    const peer = link.conn.peer
    const links = this.links.get(peer)
    if (!links || !links.includes(link)) return
    link.opened = true
    trace('open', peer, link.conn.connectionId)
    this.clearTimers(link)
    const conversation = this.conversationOf(peer)
    conversation.problem = Problem.NONE
    this.want(peer, true)
    this.stopRetrying(peer)
    // One connection per pair: the one the smaller ID dialled stays.
    const kept = keptDialler(this.ownId, peer)
    const preferred = (l) => (l.outgoing ? this.ownId : peer) === kept
    if (preferred(link)) {
      for (const other of links.filter((l) => l !== link)) this.drop(other)
    } else if (links.some((l) => l !== link && l.conn.open && preferred(l))) {
      this.drop(link)
      return
    }
    this.refresh(peer)
    this.greet(link.conn)
    this.flush(peer)
    this.emit('opened', peer, link.conn)
  }

  greet(conn) {
    const greeting = this.greeting()
    trace('greeting out', conn.peer, conn.connectionId, greeting ? greeting.type : 'none')
    if (greeting) conn.send(greeting)
  }

  // What the greeting says changed: every open chat connection hears it again.
  greetAll() {
    for (const links of this.links.values()) for (const link of links) if (link.opened && link.conn.open) this.greet(link.conn)
  }

  // Closes a connection of the page's own choosing.
  drop(link) {
    this.unlink(link, ChatState.CLOSED, { quiet: true })
    link.conn.close()
  }

  // Forgets a connection that has ended; `ended` is what the conversation
  // says if it was the device's last one. A quiet one leaves a conversation
  // it was the only connection of as it was before that connection came.
  unlink(link, ended, { quiet = false } = {}) {
    const peer = link.conn.peer
    const links = this.links.get(peer)
    if (!links || !links.includes(link)) return
    trace('ended', peer, link.conn.connectionId, quiet ? 'quietly' : ended)
    this.clearTimers(link)
    links.splice(links.indexOf(link), 1)
    if (links.length === 0) this.links.delete(peer)
    const conversation = this.conversationOf(peer)
    if (links.length === 0) conversation.status = quiet ? link.before : ended
    this.refresh(peer)
    // An attempt that ended without ever opening found no way through,
    // unless the server said the device was gone.
    if (conversation.status === ChatState.FAILED && !conversation.problem) conversation.problem = Problem.NO_PATH
    // Nor does it keep open an empty conversation that it opened.
    if (quiet && link.openedConversation && links.length === 0 && conversation.entries.length === 0) {
      if (this.state.openPeer === peer) this.setOpenPeer('')
    }
    if (!quiet) this.planReconnect(peer)
  }

  clearTimers(link) {
    this.timers.clearTimeout(link.timer)
    this.timers.clearTimeout(link.slowTimer)
  }

  // The state of a device's conversation from its connections: open if one
  // is open; one that wants its connection is reconnecting while the device
  // is listed, and closed while it is away; connecting while an attempt is
  // under way; else as the last one ended.
  refresh(peer) {
    const conversation = this.conversationOf(peer)
    const links = this.links.get(peer) || []
    if (links.some((link) => link.conn.open)) conversation.status = ChatState.OPEN
    else if (conversation.wanted) conversation.status = this.isListed(peer) ? ChatState.RECONNECTING : ChatState.CLOSED
    else if (links.length > 0) conversation.status = ChatState.CONNECTING
    else if (conversation.status === ChatState.RECONNECTING || conversation.status === ChatState.OPEN) conversation.status = ChatState.CLOSED
  }

  isListed(peer) {
    return this.listed === null || this.listed.has(peer)
  }

  want(peer, wanted) {
    const conversation = this.conversationOf(peer)
    if (conversation.wanted === wanted) return
    conversation.wanted = wanted
    this.history.setWanted(peer, wanted)
  }

  // --- making dropped connections again

  // The server's peer list: a device that is back is dialled now, and an
  // attempt made while it was away is not waited for.
  peersListed(ids) {
    const before = this.listed
    this.listed = new Set(ids)
    if (!before || ids.length !== before.size || ids.some((id) => !before.has(id))) trace('listed', ids.join(' '))
    for (const conversation of this.state.list) {
      if (!conversation.wanted) continue
      const peer = conversation.peer
      if (this.listed.has(peer) && before !== null && !before.has(peer)) {
        for (const link of [...(this.links.get(peer) || [])]) if (link.outgoing && !link.conn.open) this.drop(link)
        this.reconnectSoon(peer)
      } else {
        this.planReconnect(peer)
      }
      this.refresh(peer)
    }
  }

  retryOf(peer) {
    if (!this.retries.has(peer)) this.retries.set(peer, { timer: null, attempts: 0 })
    return this.retries.get(peer)
  }

  stopRetrying(peer) {
    const retry = this.retries.get(peer)
    if (!retry) return
    this.timers.clearTimeout(retry.timer)
    this.retries.delete(peer)
  }

  // Starts the back-off afresh.
  reconnectSoon(peer) {
    this.stopRetrying(peer)
    this.planReconnect(peer)
  }

  // Whether the page has a connection to `peer` open or one of its own under
  // way. An incoming one still opening does not count: the server hands a
  // page that comes back the offers made to it while it was away, which
  // may be long dead.
  hasAttempt(peer) {
    return (this.links.get(peer) || []).some((link) => link.outgoing || link.conn.open)
  }

  // The next attempt of a conversation that wants its connection and has
  // none, unless one is planned already or the device is not listed.
  planReconnect(peer) {
    const conversation = this.find(peer)
    if (!conversation || !conversation.wanted || this.hasAttempt(peer) || !this.isListed(peer) || !this.ownId) return
    const retry = this.retryOf(peer)
    if (retry.timer !== null) return
    const delay = reconnectDelay(retry.attempts, dialsFirst(this.ownId, peer))
    trace('dials again in', delay, 'ms', peer)
    retry.timer = this.timers.setTimeout(() => {
      retry.timer = null
      if (!conversation.wanted || this.hasAttempt(peer) || !this.isListed(peer)) return
      retry.attempts++
      const registered = this.session.state.status === 'registered'
      if (!registered || !this.connect(peer, { auto: retry.attempts })) this.planReconnect(peer)
    }, delay)
  }

  // The server could not deliver an offer to `peer`: attempts under way failed.
  unreachable(peer) {
    trace('unreachable', peer)
    for (const link of [...(this.links.get(peer) || [])]) {
      if (link.opened) continue
      this.conversationOf(peer).problem = Problem.UNREACHABLE
      this.unlink(link, ChatState.FAILED)
      link.conn.close()
    }
  }

  // --- entries

  // Appends `entry` to `peer`'s conversation and keeps it; the oldest go
  // beyond the bounds.
  append(peer, entry) {
    const conversation = this.conversationOf(peer)
    entry.at = this.now()
    entry.order = this.lastOrder = Math.max(this.lastOrder + 1, entry.at * 1000)
    conversation.entries.push(entry)
    const { kept, dropped } = applyBounds(conversation.entries, entry.at)
    if (dropped.length > 0) conversation.entries = kept
    this.history.put(peer, entry, { added: true })
    return conversation.entries[conversation.entries.length - 1]
  }

  // What only a page that acknowledges texts sends: an acknowledgement, a
  // text with an id, or the greeting this page sends too.
  showsAcknowledging(data) {
    if (!data || typeof data !== 'object') return false
    if (data.type === 'ack') return true
    if (isTextMessage(data)) return isTextId(data.id)
    const greeting = this.greeting()
    return !!greeting && data.type === greeting.type
  }

  receive(peer, data, conn) {
    const conversation = this.conversationOf(peer)
    if (data && data.type === 'ack') return this.acknowledged(peer, data.id)
    // The other side ended the conversation: its connection is not made again.
    if (data && data.type === 'bye') return this.want(peer, false)
    if (!isTextMessage(data)) {
      trace('message in', peer, conn.connectionId, data && data.type)
      if (data && typeof data === 'object') this.emit('message', peer, data, conn)
      return
    }
    if (isTextId(data.id)) {
      const had = conversation.entries.some((e) => e.src === 'recv' && e.id === data.id)
      trace('text in', peer, conn.connectionId, data.id, had ? 'had already' : '')
      // Acknowledged even when had already: the first acknowledgement may have been lost.
      if (conn.open) conn.send({ type: 'ack', id: data.id })
      if (had) return
    }
    const id = isTextId(data.id) ? data.id : this.newId()
    this.append(peer, { id, kind: 'text', src: 'recv', data: { type: 'text', data: data.data }, sender: peer })
    if (!this.state.openPeer) this.setOpenPeer(peer)
    else if (this.state.openPeer !== peer) conversation.unread++
    this.emit('text', peer, data.data)
  }

  acknowledged(peer, id) {
    const entry = this.conversationOf(peer).entries.find((e) => e.src === 'send' && e.id === id)
    trace('acknowledged', peer, id, entry ? '' : 'not ours')
    if (!entry || entry.delivery === Delivery.DELIVERED) return
    entry.delivery = Delivery.DELIVERED
    this.history.put(peer, entry)
  }

  // Sends every own text the other page has not acknowledged, in order:
  // those sent on a connection that then dropped may not have arrived, and
  // the other page drops what it has had.
  flush(peer) {
    const conn = this.openConnection(peer)
    if (!conn) return
    for (const entry of this.conversationOf(peer).entries) {
      if (entry.kind !== 'text' || entry.src !== 'send' || entry.delivery === Delivery.DELIVERED || !entry.delivery) continue
      this.transmit(peer, conn, entry)
    }
  }

  transmit(peer, conn, entry) {
    trace('text out', peer, conn.connectionId, entry.id)
    conn.send(textMessage(entry))
    if (entry.delivery === Delivery.PENDING) {
      entry.delivery = Delivery.SENT
      this.history.put(peer, entry)
    }
    if (!this.resends.has(peer)) this.planResend(peer, RESEND_AFTER_MS)
  }

  // Own texts sent and not acknowledged yet, oldest first.
  unacknowledged(peer) {
    return this.conversationOf(peer).entries.filter((e) => e.kind === 'text' && e.src === 'send' && e.delivery === Delivery.SENT)
  }

  // In `delay` ms, what is still not acknowledged goes again on the open
  // connection, if its page acknowledges. It stops once all is acknowledged
  // or no connection is open: the next one that opens sends it all anyway.
  planResend(peer, delay) {
    const timer = this.timers.setTimeout(() => {
      this.resends.delete(peer)
      const link = this.openLink(peer)
      const waiting = this.unacknowledged(peer)
      if (!link || waiting.length === 0) return
      if (link.acknowledges) {
        trace('sending again', peer, link.conn.connectionId, waiting.length)
        for (const entry of waiting) link.conn.send(textMessage(entry))
      }
      this.planResend(peer, Math.min(2 * delay, RESEND_MAX_MS))
    }, delay)
    this.resends.set(peer, timer)
  }

  stopResending(peer) {
    if (!this.resends.has(peer)) return
    this.timers.clearTimeout(this.resends.get(peer))
    this.resends.delete(peer)
  }

  // A file sent or received, with its outcome ('complete', 'cancelled',
  // 'rejected', 'failed' with an error code): added once, updated after.
  recordFile(peer, { id, direction, name, size, outcome, error = null }) {
    const src = direction === 'send' ? 'send' : 'recv'
    const file = { name, size, outcome, error }
    const known = this.conversationOf(peer).entries.find((e) => e.kind === 'file' && e.id === id)
    if (known) {
      known.file = file
      this.history.put(peer, known)
      return
    }
    this.append(peer, { id, kind: 'file', src, file, sender: src === 'send' ? this.ownId : peer })
    // As a text does, a file received whole with no conversation open opens
    // its own, connected, so that what came (a picture) is in view.
    if (src === 'recv' && outcome === 'complete' && !this.state.openPeer) this.open(peer)
  }

  // Forgets the open conversation's entries, here and in the browser.
  clear(peer = this.state.openPeer) {
    const conversation = this.find(peer)
    if (!conversation) return
    conversation.entries = []
    conversation.unread = 0
    this.history.clear(peer)
  }

  // The open connection a device's texts go out on: the latest one open.
  openConnection(peer) {
    const link = this.openLink(peer)
    return link ? link.conn : null
  }

  openLink(peer) {
    const links = this.links.get(peer) || []
    for (let i = links.length - 1; i >= 0; i--) if (links[i].conn.open) return links[i]
    return null
  }

  // The open chat connections to a device, in the order they came.
  openConnections(peer) {
    return (this.links.get(peer) || []).filter((link) => link.conn.open).map((link) => link.conn)
  }

  // The disconnect button: the open conversation's connections close after
  // a goodbye, neither side makes them again, and no conversation is open
  // any more. Its entries stay for the next click.
  disconnect() {
    const peer = this.state.openPeer
    if (!peer) return
    const links = this.links.get(peer) || []
    this.links.delete(peer)
    this.stopRetrying(peer)
    this.stopResending(peer)
    this.want(peer, false)
    for (const link of links) {
      this.clearTimers(link)
      if (link.conn.open) {
        link.conn.send({ type: 'bye' })
        this.timers.setTimeout(() => link.conn.close(), BYE_GRACE_MS)
      } else {
        link.conn.close()
      }
    }
    this.conversationOf(peer).status = ChatState.NONE
    this.conversationOf(peer).problem = Problem.NONE
    this.setOpenPeer('')
  }

  // Sends the message field as typed to the open conversation's device; a
  // field of blanks only stays put. With no connection open the text waits
  // in the conversation, and a conversation with none under way makes one.
  send() {
    if (this.sendText(this.state.openPeer, this.state.message)) this.state.message = ''
  }

  // `text` to `peer`, as the message field's would go; true when it went
  // (or waits in the conversation).
  sendText(peer, text) {
    if (!peer) {
      this.emit('hint', 'connectFirst')
      return false
    }
    if (text.trim() === '') return false
    if (textBytes(text) > MAX_TEXT_BYTES) {
      this.emit('hint', 'textTooLong')
      return false
    }
    this.post(peer, text)
    const conversation = this.conversationOf(peer)
    if (!this.openConnection(peer) && !this.links.has(peer) && !conversation.wanted) this.connect(peer)
    return true
  }

  // A text of the page's own (such as a rejection note) to `peer`, if a
  // connection to it is open; the message field is left alone.
  sendNote(peer, text) {
    if (this.openConnection(peer)) this.post(peer, text)
  }

  post(peer, text) {
    const entry = this.append(peer, {
      id: this.newId(),
      kind: 'text',
      src: 'send',
      data: { type: 'text', data: text },
      sender: this.ownId,
      delivery: Delivery.PENDING,
    })
    const conn = this.openConnection(peer)
    if (conn) this.transmit(peer, conn, entry)
  }
}
