// The page's shared state and the actions on it. The owners in lib/ hold
// their own plain state; this module composes them, wires their events to
// each other and makes their state reactive for the components.
import { reactive } from 'vue'
import { Chat } from './lib/chat.js'
import { loadFriendlyID } from './lib/friendly-id.js'
import { Hint } from './lib/hint.js'
import { fetchNotice } from './lib/notice.js'
import { PeerFileTransfers, REJECTION_NOTE } from './lib/peer-file-flow.js'
import { PeerListPoller } from './lib/peer-list.js'
import { SignallingSession, peerOptions } from './lib/signalling-session.js'

// What the page needs from the browser and the libraries:
//   createPeer(id, options), http (axios), PeerSend, PeerReceive, saveAs,
//   askToReceive(name), location, navigator,
//   cookies { read(), write(text) }, timers { setInterval, clearInterval }
export function createStore(deps) {
  const session = new SignallingSession({ createPeer: deps.createPeer })
  const chat = new Chat({ session })
  const files = new PeerFileTransfers({
    session,
    PeerSend: deps.PeerSend,
    PeerReceive: deps.PeerReceive,
    saveAs: deps.saveAs,
    askToReceive: deps.askToReceive,
  })
  const poller = new PeerListPoller({ http: deps.http, timers: deps.timers })
  const hint = new Hint()

  const state = reactive({
    friendlyID: '',
    session: session.state,
    peers: poller.state,
    chat: chat.state,
    transfer: files.state,
    hint: hint.state,
    // The server's notice for the left panel; null while the built-in one shows.
    notice: { server: null },
  })

  session.on('open', () => poller.start())
  session.on('peer-error', (err) => {
    console.error(err)
    hint.show('peerError', { error: String(err) })
  })
  chat.on('hint', (code) => hint.show(code))
  files.on('hint', (code) => hint.show(code))
  files.on('rejected', () => {
    hint.show('rejected')
    chat.sendNote(REJECTION_NOTE)
  })

  return {
    state,

    // Fetches the notice, takes the friendly ID and registers it.
    start() {
      fetchNotice(deps.http).then((notice) => {
        if (notice) state.notice.server = notice
      })
      state.friendlyID = loadFriendlyID({ cookies: deps.cookies, navigator: deps.navigator })
      session.start(state.friendlyID, peerOptions(deps.location))
    },

    joinbyClick: (id) => chat.joinbyClick(id),
    disconnect: () => chat.disconnect(),
    send: () => chat.send(),
    sendFile: (file) => files.sendFile(file, chat.state.connID),
    hideHint: () => hint.hide(),
  }
}
