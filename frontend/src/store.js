// The page's shared state and the actions on it. The owners in lib/ hold
// their own plain state; this module composes them, wires their events to
// each other and makes their state reactive for the components.
import { reactive } from 'vue'
import { Attention, attentionCount, titleWithCount } from './lib/attention.js'
import { ChatHistory } from './lib/chat-history.js'
import { ConnectionMonitor } from './lib/connection-path.js'
import { Conversations, shownEntries } from './lib/conversations.js'
import { CERTIFICATE_LIFETIME_MS, DeviceCertificate, generateDeviceKey } from './lib/device-certificate.js'
import { openDeviceDatabase } from './lib/device-db.js'
import { DeviceTrust } from './lib/device-trust.js'
import { DisplayNames, labelOf as nameOrId, uniqueLabels } from './lib/display-names.js'
import { dropDestination } from './lib/dropped-files.js'
import { loadFriendlyID, renewFriendlyID } from './lib/friendly-id.js'
import { Hint } from './lib/hint.js'
import { FastLaneSetting } from './lib/fast-lane-setting.js'
import { offerPreview } from './lib/image-preview.js'
import { fetchNotice } from './lib/notice.js'
import { Notifications } from './lib/notifications.js'
import { PageTransfers } from './lib/page-transfers.js'
import { REJECTION_NOTE } from './lib/legacy-transfers.js'
import { PeerListPoller, otherPeers } from './lib/peer-list.js'
import { ReceivedPictures } from './lib/received-pictures.js'
import { RecipientChoice } from './lib/recipients.js'
import { fetchPageAddresses, isLoopbackHost } from './lib/share-address.js'
import { SignallingSession, peerOptions } from './lib/signalling-session.js'
import { CLAIM_CHANNEL, IdentityClaims, chooseTabIdentity } from './lib/tab-identity.js'
import { LaneClient, workerPartFetch } from './lib/transfer/lane-client.js'
import { TRUST_CHANNEL, TrustStore } from './lib/trust-store.js'
import { StreamedSaves } from './lib/transfer/streamed-save.js'
import { ServiceWorkerLink } from './lib/service-worker/page-link.js'
import { SharedIntake, shareIdOf } from './lib/shared-intake.js'

// sessionStorage: the conversation open in this tab, for its reload.
export const OPEN_CONVERSATION_KEY = 'vantri.openConversation'
// The page registers once its device key is ready, so that its first
// connections present it; a browser slower than this to open its database
// registers without, and later connections take the key.
export const DEVICE_KEY_WAIT_MS = 3000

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
//   openDeviceDb(): the device database (device-db.js); by default the
//   browser's, where it has one
//   testing: null, or { withholdEngine, certificateLifetimeMs, storesOnly } in
//   browser tests and the transfer bench (storesOnly: no file streams into
//   its download, as on a page without the service worker), which also get
//   the store's testHooks
// and, where the page has them (each may be left out):
//   notifications: { api (window.Notification), secure, focus() }
//   vibrate(): buzzes a phone (attention.js phoneVibrator)
//   translate(key, params): a catalogue text in the page's language
//   urls: { create(blob), revoke(url) }, object URLs for received pictures
//   makePreview(file, maxBytes): pictures' previews for offers
//   serviceWorker: { container (navigator.serviceWorker), url (its script),
//     secure }, which streams large received files into their downloads and
//     takes what other apps share into the installed page
export function createStore(deps) {
  const testing = deps.testing || null
  const session = new SignallingSession({ createPeer: deps.createPeer, timers: deps.timers })
  const history = new ChatHistory()
  const openDeviceDb = deps.openDeviceDb || (() => openDeviceDatabase())
  const lifetimeMs = (testing && testing.certificateLifetimeMs) || CERTIFICATE_LIFETIME_MS
  const deviceKey = new DeviceCertificate({ openDb: openDeviceDb, generate: () => generateDeviceKey({ lifetimeMs }), timers: deps.timers })
  const trustStore = new TrustStore({ openDb: openDeviceDb, channel: deps.openChannel(TRUST_CHANNEL) })
  const trust = new DeviceTrust({ key: deviceKey, store: trustStore, nameOf: (peer) => names.state.names[peer] || '', timers: deps.timers })
  const chat = new Conversations({
    session,
    timers: deps.timers,
    history,
    openMemory: sessionValue(deps.storage.session, OPEN_CONVERSATION_KEY),
    greeting: () => trust.greeting(),
  })
  const worker = deps.serviceWorker ? new ServiceWorkerLink({ ...deps.serviceWorker, timers: deps.timers }) : null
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
    makePreview: deps.makePreview || offerPreview,
    autoAccepts: (conn) => trust.autoAccepts(conn),
    downloads: worker && !(testing && testing.storesOnly) ? new StreamedSaves({ link: worker, timers: deps.timers }) : null,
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
      trust.peersListed(ids)
      choice.rowChanged(otherPeers(ids, state.session.ownId, state.tabs.siblings))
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
  const choice = new RecipientChoice()
  const sharing = new SharedIntake({ link: worker || { request: () => Promise.reject(new Error('no-worker')) } })
  const pictures = deps.urls ? new ReceivedPictures({ urls: deps.urls }) : null
  const notifications = new Notifications({ ...(deps.notifications || {}), storage: deps.storage.local })
  // The other devices of the row.
  const rowPeers = () => otherPeers(state.peers.peerList, state.session.ownId, state.tabs.siblings)
  // No other device in the server's list, and no conversation with one that
  // is away: nothing to send to yet. Not said before the first list came.
  const alone = () => state.peers.listed && rowPeers().length === 0 && !chat.target
  // What the page calls a device: its name (no two alike) or its ID.
  const labelOf = (id) => uniqueLabels(state.peers.peerList, state.names.names)[id] || nameOrId(state.names.names, id)
  const openConversationOf = (peer) => {
    chat.open(peer)
    monitor.refresh()
  }
  // Files to `peer`, whose conversation opens.
  const sendFilesTo = (peer, list) => {
    openConversationOf(peer)
    return files.sendFiles(peer, list)
  }
  const attention = new Attention({
    notifications,
    vibrate: deps.vibrate,
    words: deps.translate,
    labelOf,
    openConversation: openConversationOf,
  })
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
    // The open conversation's path, round-trip time, verification code and
    // the other device's key.
    path: monitor.state,
    // key: this browser's device key; store: the devices it trusts; known:
    // the keys the open chat connections show.
    trust: { key: deviceKey.state, store: trustStore.state, known: trust.state },
    chat: chat.state,
    transfers: files.state,
    // { on }: files may go through the server.
    fastLane: fastLane.state,
    hint: hint.state,
    // { on, peers }: the row's choice of several devices to send to.
    choice: choice.state,
    // Received pictures to show, by transfer id.
    pictures: pictures ? pictures.state : { byId: {} },
    // { hidden, unseen }: what the title counts while the page is not seen.
    attention: attention.state,
    // { supported, permission, on }
    notifications: notifications.state,
    // The server's notice for the left panel; null while the built-in one shows.
    notice: { server: null },
    // The server's page addresses on the network, for a page opened on the server machine.
    pageAddresses: [],
    // { status, files, text }: what another app shared, while the page offers it.
    sharing: sharing.state,
  })

  session.on('open', () => {
    poller.start()
    monitor.start()
    names.announce()
  })
  chat.on('opened', () => monitor.refresh())
  chat.on('opened', (peer) => files.peerConnected(peer))
  chat.on('opened', (peer, conn) => trust.connectionOpened(peer, conn))
  chat.on('message', (peer, data, conn) => trust.message(peer, data, conn))
  // A renewed key: the devices on the line hear of it now.
  deviceKey.on('changed', () => chat.greetAll())
  session.on('peer-error', (err) => {
    console.error(err)
    hint.show('peerError', { error: String(err) })
  })
  session.on('away', () => hint.show('serverLost'))
  session.on('back', () => hint.show('serverBack'))
  session.on('taken', (id) => hint.show('idTaken', { id }))
  chat.on('hint', (code) => hint.show(code))
  files.on('hint', (code) => hint.show(code))
  chat.on('text', (peer, text) => attention.textArrived(peer, text, { open: chat.target === peer }))
  files.on('question', (question) => attention.questionArrived(question))
  if (pictures) files.on('received', (t, blob) => pictures.take(t, blob))
  files.on('ended', (t) =>
    chat.recordFile(t.peer, { id: t.id, direction: t.direction, name: t.name, size: t.size, outcome: t.state, error: t.error }),
  )
  // The notice goes to the device that declined, whichever is open now.
  files.on('rejected', (peer) => {
    hint.show('rejected')
    chat.sendNote(peer, REJECTION_NOTE)
  })

  // Resolves true when the files went to at least one of the chosen devices;
  // the choice ends then.
  async function sendToChosen(list) {
    const peers = choice.recipients
    if (peers.length === 0) {
      hint.show('chooseDevicesFirst')
      return false
    }
    const sent = await Promise.all(peers.map((peer) => files.sendFiles(peer, list)))
    if (!sent.some(Boolean)) return false
    choice.stop()
    return true
  }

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
      const keyReady = Promise.all([deviceKey.load(), trustStore.load()])
      // The page opened by a share sheet: its items, from the worker that took them.
      const shareId = shareIdOf(deps.location.hash)
      if (shareId) sharing.open(shareId)
      // Registered on every secure page, so that the installed app takes shares.
      if (worker) worker.start()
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
      await new Promise((resolve) => {
        const timer = deps.timers.setTimeout(resolve, DEVICE_KEY_WAIT_MS)
        keyReady.then(() => {
          deps.timers.clearTimeout(timer)
          resolve()
        })
      })
      session.start(identity, peerOptions(deps.location, { certificates: () => deviceKey.certificates() }))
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
    otherPeers: rowPeers,
    alone,
    // What each named device is shown as, no two alike.
    peerLabels: () => uniqueLabels(state.peers.peerList, state.names.names),
    // Unread texts per device.
    unread: () => Object.fromEntries(state.chat.list.map((c) => [c.peer, c.unread])),

    // The user names this device: null once the server has the name, or
    // why not ({ key, params } of the catalogues).
    rename: (name) => names.rename(name),

    // A click on a device's button: its conversation opens.
    joinbyClick: (id) => openConversationOf(id),
    disconnect: () => {
      chat.disconnect()
      monitor.refresh()
    },
    send: () => chat.send(),
    clearConversation: () => chat.clear(),
    // Files chosen in the composer or pasted: to the open conversation's device.
    sendFiles: (list) => files.sendFiles(chat.target, list),
    // The send-files action of a device's button: its conversation opens and
    // the files go to it.
    sendFilesTo,
    // Files dropped or pasted: on a device's button (`over`) to that device,
    // elsewhere to the chosen devices, or else to the open conversation's.
    // Resolves true when files went on their way.
    sendDropped(list, over = '') {
      if (!over && choice.recipients.length > 0) return sendToChosen(list)
      return files.sendFiles(over || chat.target, list)
    },
    // What the drop target says while files are dragged: [key under "drop", params].
    dropWords(over = '') {
      const { key, params } = dropDestination({ over, open: chat.target, chosen: choice.recipients, alone: alone(), labelOf })
      return [key, params]
    },

    // Choosing several devices.
    startChoosing: () => choice.start(),
    stopChoosing: () => choice.stop(),
    toggleChosen: (peer) => choice.toggle(peer),
    toggleAllChosen: () => choice.toggleAll(rowPeers()),
    // The same files to each chosen device, a batch each.
    sendToChosen: (list) => sendToChosen(list),

    // What another app shared, to `peer`: the text as a chat text, the files
    // as a batch of their own. Resolves whether anything went.
    async sendShare(peer) {
      const items = sharing.take()
      if (!items) return false
      openConversationOf(peer)
      const texted = items.text ? chat.sendText(peer, items.text) : false
      const sent = items.files.length > 0 ? await sendFilesTo(peer, items.files) : false
      return texted || sent
    },
    // The share is let go, or its failure read.
    closeShare: () => sharing.close(),

    cancelTransfer: (t) => files.cancel(t),
    clearFinished: () => files.clearFinished(),
    setFastLane: (on) => fastLane.set(on),
    // A file that an earlier page was sending, picked again.
    resendFile: (item, list) => files.resend(item, list),
    answerQuestion: (id, yes) => files.answer(id, yes),
    hideHint: () => hint.hide(),
    showHint: (code) => hint.show(code),

    // The page was hidden or shown again.
    pageVisibility: (hidden) => attention.visibility(hidden),
    // The page's title: `base`, with the count of what waits while it is hidden.
    pageTitle(base) {
      const unread = state.chat.list.reduce((sum, c) => sum + c.unread, 0)
      const { hidden, unseen } = attention.state
      return titleWithCount(base, attentionCount({ hidden, unread, unseen, questions: state.transfers.questions.length }))
    },
    // The user's switch for notifications; resolves whether they are on.
    async setNotifications(on) {
      if (on) return notifications.enable()
      notifications.disable()
      return false
    },

    // How the open conversation's device stands: { standing, block, autoAccept }.
    openTrust: () => trust.view({ fingerprint: state.path.peer === chat.target ? state.path.fingerprint : '', peer: chat.target }),
    // 'trusted' or 'mismatch' per listed device whose key a connection shows.
    trustMarks: () => trust.marks(otherPeers(state.peers.peerList, state.session.ownId, state.tabs.siblings)),
    // The trusted devices, one entry each.
    trustedDevices: () => trustStore.shown(),
    // "I compared it": the open conversation's device, by the key its
    // connection shows.
    trustOpenDevice: () => {
      const { peer, fingerprint } = state.path
      if (peer && peer === chat.target && fingerprint) trust.trust({ fingerprint, peer })
    },
    setAutoAccept: (fingerprint, on) => trust.setAutoAccept(fingerprint, on),
    forgetDevice: (fingerprint) => trust.forget(fingerprint),

    // Faults that browser tests make; absent on a page of a user.
    testHooks: testing
      ? {
          closeLinks: () => files.closeLinks(),
          damageNextBlock: () => files.damageNextBlock(),
          payloadSent: () => files.payloadSent(),
          deviceKey: () => ({ ...deviceKey.state, keys: [...deviceKey.state.keys] }),
        }
      : null,
  }
}
