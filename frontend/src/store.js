// The page's shared state and the actions on it. The owners in lib/ hold
// their own plain state; this module composes them, wires their events to
// each other and makes their state reactive for the components.
import { reactive } from 'vue'
import { ChatHistory } from './lib/chat-history.js'
import { ConnectionMonitor } from './lib/connection-path.js'
import { Conversations, shownEntries } from './lib/conversations.js'
import { DisplayNames, uniqueLabels } from './lib/display-names.js'
import { loadFriendlyID, renewFriendlyID } from './lib/friendly-id.js'
import { Hint } from './lib/hint.js'
import { FastLaneSetting } from './lib/fast-lane-setting.js'
import { fetchNotice } from './lib/notice.js'
import { PageTransfers } from './lib/page-transfers.js'
import { REJECTION_NOTE } from './lib/peer-file-flow.js'
import { PeerListPoller, otherPeers } from './lib/peer-list.js'
import { fetchPageAddresses, isLoopbackHost } from './lib/share-address.js'
import { SignallingSession, peerOptions } from './lib/signalling-session.js'
import { CLAIM_CHANNEL, IdentityClaims, chooseTabIdentity } from './lib/tab-identity.js'
import { LaneClient, workerPartFetch } from './lib/transfer/lane-client.js'

// sessionStorage: the conversation open in this tab, for its reload.
export const OPEN_CONVERSATION_KEY = 'vantri.openConversation'

// One value of `storage` (or of none, where the browser refuses it).
function sessionValue(storage, key) {
  return {
    read() {
      try {
        return (storage && storage.getItem(key)) || ''
      } catch {
        return ''
      }
    },
    write(value) {
      try {
        if (storage) storage.setItem(key, value)
      } catch {
        // The open conversation is not kept across a reload.
      }
    },
  }
}

// What the page needs from the browser and the libraries:
//   createPeer(id, options), http (axios), PeerSend, PeerReceive, saveAs,
//   location, navigator, cookies { read(), write(text) },
//   storage { local, session }: localStorage and sessionStorage, or nulls,
//   openChannel(name): a BroadcastChannel, or null,
//   getRandomValues(typedArray),
//   timers { setInterval, clearInterval, setTimeout, clearTimeout },
//   testing: null, or { withholdEngine } in browser tests, which also get
//   the store's testHooks
export function createStore(deps) {
  const session = new SignallingSession({ createPeer: deps.createPeer, timers: deps.timers })
  const history = new ChatHistory()
  const chat = new Conversations({
    session,
    timers: deps.timers,
    history,
    openMemory: sessionValue(deps.storage.session, OPEN_CONVERSATION_KEY),
  })
  const testing = deps.testing || null
  const fastLane = new FastLaneSetting({ storage: deps.storage.local })
  const files = new PageTransfers({
    session,
    PeerSend: deps.PeerSend,
    PeerReceive: deps.PeerReceive,
    saveAs: deps.saveAs,
    withholdEngine: !!(testing && testing.withholdEngine),
    timers: deps.timers,
    storage: deps.storage.local,
    lanes: { client: new LaneClient({ base: () => session.laneBase(), parts: workerPartFetch() }), allowed: () => fastLane.on },
  })
  const names = new DisplayNames({
    http: deps.http,
    storage: deps.storage.local,
    identity: () => (session.registered ? session.identity : null),
  })
  const poller = new PeerListPoller({
    http: deps.http,
    timers: deps.timers,
    answered: () => {
      // A server that answers the poll is back: register now, not at the end of the wait.
      session.retryNow()
      // The names come with the list they belong to.
      names.refresh()
    },
    listed: (ids) => {
      files.peersListed(ids)
      chat.peersListed(ids)
    },
  })
  // The open conversation's connection: both sides watch the same one, the
  // first by its ID (two devices that dialled each other at once hold two
  // until the one the smaller ID dialled has opened).
  const monitor = new ConnectionMonitor({
    timers: deps.timers,
    connectionOf: () => {
      const peer = chat.target
      const conns = peer ? chat.openConnections(peer) : []
      if (conns.length === 0) return null
      const conn = conns.reduce((a, b) => (String(b.connectionId) < String(a.connectionId) ? b : a))
      return { peer, conn }
    },
  })
  const hint = new Hint()
  const claims = new IdentityClaims({
    channel: deps.openChannel(CLAIM_CHANNEL),
    timers: deps.timers,
    // A tab that held the ID answered too late: this one takes another.
    onConflict: async () => session.switchIdentity(await tabIdentity(state.friendlyID)),
  })

  const state = reactive({
    friendlyID: '',
    // The browser's ID; the tab's own differs while another tab holds it.
    identity: { baseId: '' },
    session: session.state,
    peers: poller.state,
    // The IDs of the browser's other tabs.
    tabs: claims.state,
    names: names.state,
    // The open conversation's path, round-trip time and verification code.
    path: monitor.state,
    chat: chat.state,
    transfers: files.state,
    // { on }: files may go through the server.
    fastLane: fastLane.state,
    hint: hint.state,
    // The server's notice for the left panel; null while the built-in one shows.
    notice: { server: null },
    // The server's page addresses on the network, for a page opened on the server machine.
    pageAddresses: [],
  })

  session.on('open', () => {
    poller.start()
    monitor.start()
    names.announce()
  })
  chat.on('opened', () => monitor.refresh())
  chat.on('opened', (peer) => files.peerConnected(peer))
  session.on('peer-error', (err) => {
    console.error(err)
    hint.show('peerError', { error: String(err) })
  })
  session.on('away', () => hint.show('serverLost'))
  session.on('back', () => hint.show('serverBack'))
  session.on('taken', (id) => hint.show('idTaken', { id }))
  chat.on('hint', (code) => hint.show(code))
  files.on('hint', (code) => hint.show(code))
  files.on('ended', (t) =>
    chat.recordFile(t.peer, { id: t.id, direction: t.direction, name: t.name, size: t.size, outcome: t.state, error: t.error }),
  )
  // The notice goes to the device that declined, whichever is open now.
  files.on('rejected', (peer) => {
    hint.show('rejected')
    chat.sendNote(peer, REJECTION_NOTE)
  })

  const tabIdentity = (baseId) =>
    chooseTabIdentity({
      baseId,
      local: deps.storage.local,
      session: deps.storage.session,
      claims,
      getRandomValues: deps.getRandomValues,
    })

  return {
    state,

    // Fetches the notice, takes the friendly ID, makes sure no other tab
    // of this browser holds it, and registers it. Resolves once registration
    // has begun.
    async start() {
      fetchNotice(deps.http).then((notice) => {
        if (notice) state.notice.server = notice
      })
      if (isLoopbackHost(deps.location.hostname)) {
        fetchPageAddresses(deps.http).then((urls) => (state.pageAddresses = urls))
      }
      state.friendlyID = loadFriendlyID({ cookies: deps.cookies, navigator: deps.navigator })
      state.identity.baseId = state.friendlyID
      const identity = await tabIdentity(state.friendlyID)
      // The kept conversations of this ID are back before a connection can come in.
      history.owner = identity.id
      await chat.restore()
      session.start(identity, peerOptions(deps.location))
    },

    // Another device holds the ID: this browser takes a new one.
    async takeNewId() {
      state.friendlyID = renewFriendlyID({ cookies: deps.cookies, navigator: deps.navigator })
      state.identity.baseId = state.friendlyID
      session.switchIdentity(await tabIdentity(state.friendlyID))
    },

    // The browser says it is online again.
    retryNow: () => session.retryNow(),
    // The page is going away.
    leave: () => {
      claims.leave()
      session.leave()
    },

    // The device of the open conversation: texts and files go to it.
    get target() {
      return chat.target
    },
    // The open conversation, or null.
    openConversation: () => (chat.target ? chat.find(chat.target) : null),
    shownEntries: () => (chat.target ? shownEntries(chat.find(chat.target).entries) : []),
    otherPeers: () => otherPeers(state.peers.peerList, state.session.ownId, state.tabs.siblings),
    // What each named device is shown as, no two alike.
    peerLabels: () => uniqueLabels(state.peers.peerList, state.names.names),
    // Unread texts per device.
    unread: () => Object.fromEntries(state.chat.list.map((c) => [c.peer, c.unread])),

    // The user names this device: null once the server has the name, or
    // why not ({ key, params } of the catalogues).
    rename: (name) => names.rename(name),

    // A click on a device's button: its conversation opens.
    joinbyClick: (id) => {
      chat.open(id)
      monitor.refresh()
    },
    disconnect: () => {
      chat.disconnect()
      monitor.refresh()
    },
    send: () => chat.send(),
    clearConversation: () => chat.clear(),
    // Files chosen, dropped or pasted; `peer` when dropped on a device's button.
    sendFiles: (list, peer = '') => files.sendFiles(peer || chat.target, list),
    cancelTransfer: (t) => files.cancel(t),
    setFastLane: (on) => fastLane.set(on),
    // A file that an earlier page was sending, picked again.
    resendFile: (item, list) => files.resend(item, list),
    answerQuestion: (id, yes) => files.answer(id, yes),
    hideHint: () => hint.hide(),

    // Faults that browser tests make; absent on a page of a user.
    testHooks: testing
      ? {
          closeLinks: () => files.closeLinks(),
          damageNextBlock: () => files.damageNextBlock(),
          payloadSent: () => files.payloadSent(),
        }
      : null,
  }
}
