import { test } from 'node:test'
import assert from 'node:assert/strict'
import EventEmitter from 'events'
import { createStore } from '../src/store.js'
import { BROWSER_IDENTITY_KEY, readIdentity } from '../src/lib/tab-identity.js'
import { OWN_NAME_KEY } from '../src/lib/display-names.js'
import { verificationCode } from '../src/lib/verification-code.js'
import { ENGINE_VERSION } from '../src/lib/transfer/negotiation.js'
import { FakeConn, FakePeer, channelHub, fakeHttp, fakeStorage, fakeTimers, settle } from './support/fakes.js'

async function until(predicate) {
  const deadline = Date.now() + 10_000
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error('timed out')
    await new Promise((resolve) => setTimeout(resolve, 5))
  }
}

const CHROME_ON_LINUX = {
  userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36',
  platform: 'Linux x86_64',
  maxTouchPoints: 0,
}
const OWN = 'Linux-Chrome-0001'
const B = 'Mac-Safari-0002'
const C = 'Windows-Edge-0003'

// One page. Pages made with the same `browser` share its cookie jar,
// localStorage and BroadcastChannels, as tabs do.
// `window`: what the page takes from the window beyond the rest (notifications …).
function setup({ cookie = `friendlyPeerID002=${OWN}`, notice = new Error('no notice service'), hostname = '192.168.1.5', browser, window = {} } = {}) {
  const order = []
  const peers = []
  const routes = {
    '/peerjs/config': notice,
    '/peerjs/peers': [B, OWN],
    '/peerjs/addresses': ['http://192.168.1.5:9000/'],
  }
  const http = fakeHttp(routes)
  const get = http.get
  http.get = (url, options) => {
    order.push(`GET ${url}`)
    return get(url, options)
  }
  const timers = fakeTimers()
  const senders = []
  const jar = browser ? browser.jar : { text: cookie, writes: [] }
  const hub = browser ? browser.hub : channelHub()
  const local = browser ? browser.local : fakeStorage()
  const receivers = []
  const deps = {
    createPeer: (id, options) => {
      order.push('new Peer')
      const peer = new FakePeer(id, options)
      peers.push(peer)
      return peer
    },
    http,
    timers,
    PeerSend: () => {
      const sender = new EventEmitter()
      senders.push(sender)
      return sender
    },
    PeerReceive: (conn) => {
      const receiver = Object.assign(new EventEmitter(), { conn, accept() {}, reject() {} })
      receivers.push(receiver)
      return receiver
    },
    saveAs: () => {},
    location: { protocol: 'http:', hostname, port: '9000' },
    navigator: CHROME_ON_LINUX,
    cookies: {
      read: () => jar.text,
      write: (text) => {
        jar.writes.push(text)
        jar.text = text.split(';')[0]
      },
    },
    storage: { local, session: fakeStorage() },
    // Claims end as soon as the other tabs have answered.
    openChannel: () => hub.open(),
    getRandomValues: (array) => crypto.getRandomValues(array),
    ...window,
  }
  const store = createStore(deps)
  const peer = () => peers.at(-1)
  return { store, order, peers, peer, timers, senders, receivers, routes, http, jar, browser: { jar, hub, local } }
}

// Runs the claim's wait (a fake timeout) once the other tabs could answer.
async function started(ctx) {
  const starting = ctx.store.start()
  await settle()
  ctx.timers.advance(1000)
  await starting
  return ctx
}

test('start-up: the notice is asked for first, then the cookie\'s ID registers with a token kept beside it', async () => {
  const ctx = setup()
  assert.deepEqual(ctx.store.state.hint, { visible: true, code: 'welcome', params: {}, timeout: 2000 })
  await started(ctx)
  assert.deepEqual(ctx.order, ['GET /peerjs/config', 'new Peer'])
  assert.equal(ctx.store.state.friendlyID, OWN)
  assert.deepEqual(ctx.jar.writes, [])
  const token = ctx.peer().options.token
  assert.match(token, /^[0-9a-f]{32}$/)
  const { config, ...options } = ctx.peer().options
  assert.deepEqual(options, { host: '192.168.1.5', port: 9000, secure: false, token })
  assert.deepEqual(config.iceServers, [])
  assert.equal(config.certificates, undefined, 'no device key where the browser makes no certificates')
  assert.deepEqual(readIdentity(ctx.browser.local, BROWSER_IDENTITY_KEY), { id: OWN, token })
  assert.equal(ctx.store.state.notice.server, null, 'a failed notice request keeps the built-in notice')
})

test('start-up: a new visitor gets an ID in the cookie; a usable notice replaces the built-in one', async () => {
  const notice = { image_url: '/public/images/a.jpg', hint: 'Meet-up', link_url: 'https://example.org/' }
  const ctx = await started(setup({ cookie: '', notice }))
  assert.match(ctx.store.state.friendlyID, /^Linux-Chrome-[0-9]{4}$/)
  assert.match(ctx.jar.writes[0], new RegExp(`^friendlyPeerID002=${ctx.store.state.friendlyID}; expires=`))
  assert.equal(ctx.peer().id, ctx.store.state.friendlyID)
  assert.deepEqual(ctx.store.state.notice.server, notice)
})

test('a second tab of the browser registers a suffixed ID with its own token; the first keeps its own', async () => {
  const first = await started(setup())
  first.peer().serverOpens()
  const second = await started(setup({ browser: first.browser }))
  assert.equal(second.peer().id, `${OWN}-2`)
  assert.notEqual(second.peer().options.token, first.peer().options.token)
  assert.equal(second.store.state.identity.baseId, OWN)
  assert.equal(first.peers.length, 1)
})

test('registration starts the peer-list poll; the own ID and the other devices land in the state', async () => {
  const ctx = await started(setup())
  assert.equal(ctx.timers.intervals.size, 0)
  ctx.peer().serverOpens()
  assert.equal(ctx.store.state.session.ownId, OWN)
  ctx.timers.tick()
  await settle()
  // Reactive arrays carry Vue's own prototype: compare the items.
  assert.deepEqual([...ctx.store.state.peers.peerList], [OWN, B])
  assert.deepEqual([...ctx.store.otherPeers()], [B])
})

test('the page is alone only once the server\'s list said so, and not while a conversation waits for its device', async () => {
  const ctx = await started(setup())
  ctx.peer().serverOpens()
  assert.equal(ctx.store.alone(), false, 'before the first list nobody is known to be missing')
  ctx.routes['/peerjs/peers'] = [OWN]
  ctx.timers.tick()
  await settle()
  assert.equal(ctx.store.alone(), true)
  ctx.routes['/peerjs/peers'] = [OWN, B]
  ctx.timers.tick()
  await settle()
  assert.equal(ctx.store.alone(), false)
  ctx.store.joinbyClick(B)
  ctx.routes['/peerjs/peers'] = [OWN]
  ctx.timers.tick()
  await settle()
  assert.equal(ctx.store.alone(), false, 'texts to the open conversation wait for its device')
})

test('a lost server: hints when away and back; a poll the server answers brings the next attempt forward', async () => {
  const ctx = await started(setup())
  ctx.peer().serverOpens()
  ctx.peer().socketLost()
  assert.equal(ctx.store.state.hint.code, 'serverLost')
  ctx.timers.advance(1000)
  ctx.peer().socketLost()
  assert.deepEqual(ctx.timers.pendingDelays(), [2000])
  ctx.timers.tick()
  await settle()
  assert.deepEqual(ctx.timers.pendingDelays(), [], 'the waiting attempt ran at once')
  assert.equal(ctx.peer().sockets.length, 3)
  ctx.peer().serverOpens()
  assert.equal(ctx.store.state.hint.code, 'serverBack')
})

test('errors of the client show as a hint with the error text; an ID taken elsewhere gets its own', async (t) => {
  t.mock.method(console, 'error', () => {})
  const ctx = await started(setup())
  ctx.store.hideHint()
  ctx.peer().emit('error', Object.assign(new Error('Could not connect to peer X'), { type: 'peer-unavailable' }))
  assert.deepEqual(ctx.store.state.hint, {
    visible: true,
    code: 'peerError',
    params: { error: 'Error: Could not connect to peer X' },
    timeout: 2000,
  })
  ctx.peer().serverRefuses('unavailable-id', `ID "${OWN}" is taken`)
  assert.deepEqual(ctx.store.state.hint.params, { id: OWN })
  assert.equal(ctx.store.state.hint.code, 'idTaken')
  assert.equal(ctx.store.state.session.takenId, OWN)
})

test('takeNewId: a new ID in the cookie, registered at once', async () => {
  const ctx = await started(setup())
  ctx.peer().serverRefuses('unavailable-id', `ID "${OWN}" is taken`)
  const taking = ctx.store.takeNewId()
  await settle()
  ctx.timers.advance(1000)
  await taking
  const id = ctx.store.state.friendlyID
  assert.notEqual(id, OWN)
  assert.equal(ctx.peer().id, id)
  assert.match(ctx.jar.writes.at(-1), new RegExp(`^friendlyPeerID002=${id};`))
  ctx.peer().serverOpens()
  assert.equal(ctx.store.state.session.takenId, '')
})

test('texts and files go to the open conversation\'s device; a rejection note to the rejecting one', async () => {
  const ctx = await started(setup())
  ctx.peer().serverOpens()
  ctx.store.joinbyClick(B)
  const [toB] = ctx.peer().connections
  toB.opened()
  const fromC = new FakeConn(C)
  ctx.peer().emit('connection', fromC)
  fromC.opened()
  fromC.receive({ type: 'text', data: 'hi from C' })
  assert.equal(ctx.store.target, B)
  assert.deepEqual(ctx.store.unread(), { [B]: 0, [C]: 1 })

  await ctx.store.sendFiles([new File(['a'], 'a.txt')])
  const fileConn = ctx.peer().connections[1]
  assert.equal(fileConn.peer, B)
  assert.equal(fileConn.metadata.engine, ENGINE_VERSION, 'offered to the engine first')
  ctx.store.joinbyClick(C)
  ctx.store.state.chat.message = 'unsent'
  // B never says hello: the file goes the legacy way, and B declines.
  fileConn.opened()
  ctx.timers.advance(3000)
  await until(() => ctx.senders.length === 1)
  ctx.senders[0].emit('reject')

  assert.equal(ctx.store.state.hint.code, 'rejected')
  const texts = (conn) => conn.sent.filter((m) => m.type === 'text').map(({ type, data }) => ({ type, data }))
  assert.deepEqual(texts(toB), [{ type: 'text', data: 'The remote end rejected to receive the file' }])
  assert.deepEqual(texts(fromC), [])
  assert.equal(ctx.store.state.chat.message, 'unsent')
  assert.deepEqual(ctx.store.shownEntries().map((e) => e.data.data), ['hi from C'])
  assert.deepEqual(
    ctx.store.state.transfers.list.map((t) => [t.name, t.peer, t.state]),
    [['a.txt', B, 'rejected']],
  )
})

test('a page opened on the server machine asks for the server\'s network addresses; others do not', async () => {
  const local = await started(setup({ hostname: 'localhost' }))
  await settle()
  assert.deepEqual([...local.store.state.pageAddresses], ['http://192.168.1.5:9000/'])
  const remote = await started(setup())
  assert.ok(!remote.order.includes('GET /peerjs/addresses'))
  assert.deepEqual([...remote.store.state.pageAddresses], [])
})

test('every registration sets the kept name again; the names are fetched with each answer of the peer list', async () => {
  // A browser where the user named the device on an earlier visit.
  const browser = { jar: { text: `friendlyPeerID002=${OWN}`, writes: [] }, hub: channelHub(), local: fakeStorage({ [OWN_NAME_KEY]: 'Anna' }) }
  const ctx = setup({ browser })
  ctx.routes['/peerjs/names'] = { [B]: 'Bob' }
  await started(ctx)
  const route = `POST /peerjs/${OWN}/${ctx.peer().options.token}/name`
  ctx.routes[route] = ''
  const posts = () => ctx.http.calls.filter((c) => c.method === 'POST').map((c) => [c.url, c.body])
  assert.deepEqual(posts(), [], 'nothing before the server confirmed the registration')
  ctx.peer().serverOpens()
  await settle()
  assert.deepEqual(posts(), [[route.slice(5), { name: 'Anna' }]])

  ctx.timers.tick()
  await settle()
  await settle()
  assert.deepEqual({ ...ctx.store.state.names.names }, { [B]: 'Bob' })
  const gets = ctx.http.calls.filter((c) => !c.method).map((c) => c.url)
  assert.deepEqual(gets.slice(-2), ['/peerjs/peers', '/peerjs/names'])

  // Lost and back: the server forgot the name with the registration.
  ctx.peer().socketLost()
  ctx.timers.advance(1000)
  ctx.peer().serverOpens()
  await settle()
  assert.equal(posts().length, 2)
})

// A data connection whose RTCPeerConnection holds certificates `local` and `remote`.
function withCertificates(conn, connectionId, local, remote) {
  const description = (fp) => ({ sdp: `v=0\r\na=fingerprint:sha-256 ${fp}\r\n` })
  conn.connectionId = connectionId
  conn.peerConnection = {
    localDescription: description(local),
    remoteDescription: description(remote),
    getStats: async () => new Map(),
  }
  return conn
}

test('two devices that connected to each other at once show the code of the same connection', async () => {
  const ctx = await started(setup())
  ctx.peer().serverOpens()
  ctx.store.joinbyClick(B)
  const mine = withCertificates(ctx.peer().connections[0], 'dc_aa', '01', '02')
  const theirs = withCertificates(new FakeConn(B), 'dc_zz', '03', '04')
  ctx.peer().emit('connection', theirs)
  theirs.opened()
  mine.opened()
  // The digest runs off the main thread: on a busy machine it may take a while.
  const deadline = Date.now() + 5000
  while (ctx.store.state.path.code === '' && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 10))
  }
  // Not the latest one, which texts go out on: B's latest is the other.
  // Both pick the first by ID.
  assert.equal(ctx.store.state.path.peer, B)
  assert.equal(ctx.store.state.path.code, await verificationCode('sha-256 01', 'sha-256 02'))
  ctx.store.disconnect()
  await settle()
  assert.deepEqual([ctx.store.state.path.peer, ctx.store.state.path.code], ['', ''])
})

test('a device\'s own action opens its conversation and sends there; chosen devices get a batch each; a drop goes where it says', async () => {
  const ctx = setup()
  ctx.routes['/peerjs/peers'] = [B, C, OWN]
  await started(ctx)
  ctx.peer().serverOpens()
  ctx.timers.tick()
  await settle()
  const fileConns = () => ctx.peer().connections.filter((c) => c.metadata && c.metadata.vantri === 'file').map((c) => c.peer)
  const file = (name) => new File(['x'], name)

  assert.equal(await ctx.store.sendFilesTo(C, [file('to-c.txt')]), true)
  assert.equal(ctx.store.target, C, 'the device\'s conversation opened')
  assert.deepEqual(fileConns(), [C])

  ctx.store.startChoosing()
  assert.equal(await ctx.store.sendToChosen([file('none.txt')]), false)
  assert.equal(ctx.store.state.hint.code, 'chooseDevicesFirst')
  ctx.store.toggleAllChosen()
  assert.deepEqual([...ctx.store.state.choice.peers], [B, C])
  assert.deepEqual(ctx.store.dropWords(), ['toSelected', { count: 2 }])
  assert.deepEqual(ctx.store.dropWords(B), ['toDevice', { name: B }])
  const both = file('both.txt')
  assert.equal(await ctx.store.sendDropped([both]), true)
  assert.deepEqual(fileConns(), [C, B, C])
  assert.deepEqual(
    ctx.store.state.transfers.list.filter((t) => t.name === 'both.txt').map((t) => t.peer),
    [B, C],
    'an entry for each device',
  )
  assert.equal(ctx.store.state.choice.on, false, 'sent: the choice ends')
  assert.equal(ctx.store.target, C, 'sending to several opens no conversation')

  // Outside the choice a drop goes to the open conversation, or to the button it fell on.
  await ctx.store.sendDropped([file('open.txt')])
  await ctx.store.sendDropped([file('on-b.txt')], B)
  assert.deepEqual(fileConns().slice(3), [C, B])

  // A chosen device that leaves the row leaves the choice.
  ctx.store.startChoosing()
  ctx.store.toggleAllChosen()
  ctx.routes['/peerjs/peers'] = [B, C, 'Linux-Firefox-0009', OWN]
  ctx.timers.tick()
  await settle()
  ctx.routes['/peerjs/peers'] = [C, 'Linux-Firefox-0009', OWN]
  ctx.timers.tick()
  await settle()
  assert.deepEqual([...ctx.store.state.choice.peers], [C])
})

test('while the page is hidden its title counts unread texts and open questions, and notifies them; a click opens the conversation', async () => {
  const api = function (title, options) {
    Object.assign(this, { title, body: options.body, close() {} })
    api.shown.push(this)
  }
  Object.assign(api, { permission: 'granted', shown: [], requestPermission: async () => 'granted' })
  const focused = []
  const page = setup({
    window: { notifications: { api, secure: true, focus: () => focused.push(1) }, translate: (key, params) => `${key}:${params.name}` },
  })
  const { store } = page
  await started(page)
  page.peer().serverOpens()
  assert.equal(await store.setNotifications(true), true)
  store.joinbyClick(B)
  page.peer().connections[0].opened()
  const fromC = new FakeConn(C)
  page.peer().emit('connection', fromC)
  fromC.opened()

  page.peer().connections[0].receive({ type: 'text', data: 'seen', id: 'a1' })
  assert.equal(store.pageTitle('Ostrelle'), 'Ostrelle')
  store.pageVisibility(true)
  assert.equal(store.pageTitle('Ostrelle'), 'Ostrelle')
  page.peer().connections[0].receive({ type: 'text', data: 'one', id: 'a2' })
  page.peer().connections[0].receive({ type: 'text', data: 'two', id: 'a3' })
  assert.equal(store.pageTitle('Ostrelle'), '(2) Ostrelle')
  fromC.receive({ type: 'text', data: 'from C', id: 'c1' })
  assert.equal(store.pageTitle('Ostrelle'), '(3) Ostrelle')
  assert.deepEqual(api.shown.map((n) => [n.title, n.body]), [[B, 'one'], [B, 'two'], [C, 'from C']])

  // A question from C counts too, and says who asks.
  const offer = new FakeConn(C, { metadata: { vantri: 'file' } })
  page.peer().emit('connection', offer)
  offer.opened()
  page.receivers.at(-1).emit('incoming', { id: 1, name: 'a.png', size: 10, type: 'image/png' })
  assert.equal(store.pageTitle('Ostrelle'), '(4) Ostrelle')
  assert.equal(api.shown.at(-1).title, `notify.files:${C}`)

  api.shown[2].onclick()
  assert.equal(store.target, C, 'the click opened C\'s conversation')
  assert.deepEqual(focused, [1])
  store.pageVisibility(false)
  assert.equal(store.pageTitle('Ostrelle'), 'Ostrelle')
})

// navigator.serviceWorker of a page whose worker holds one share, `id`.
function workerHoldingShare(id, items) {
  const listeners = []
  const asked = []
  const active = {
    postMessage(m) {
      asked.push(m.op)
      const value = m.op === 'take' && m.share === id ? items : null
      if (value) items = null
      const reply = value ? { concern: m.concern, reply: m.id, ok: true, value } : { concern: m.concern, reply: m.id, ok: false, code: 'unknown' }
      setTimeout(() => listeners.forEach((fn) => fn({ data: reply })), 0)
    },
  }
  const container = { addEventListener: (type, fn) => listeners.push(fn), register: async () => ({ active }) }
  return { asked, container }
}

test('a page opened by a share offers it; the chosen device gets the text in its chat and the files as a batch', async () => {
  const shared = new File(['shared bytes'], 'shared.txt')
  const worker = workerHoldingShare('0a1b', { title: 'A page', text: 'Look', url: 'https://example.org/', files: [shared] })
  const ctx = setup({
    window: {
      location: { protocol: 'https:', hostname: '192.168.1.5', port: '9000', hash: '#/?share=0a1b' },
      serviceWorker: { container: worker.container, url: '/static/js/service-worker.0123abcd.js', secure: true },
    },
  })
  ctx.routes['/peerjs/peers'] = [B, C, OWN]
  await started(ctx)
  await until(() => ctx.store.state.sharing.status === 'open')
  assert.equal(worker.asked.filter((op) => op === 'take').length, 1)
  assert.deepEqual([...ctx.store.state.sharing.files], [{ name: 'shared.txt', size: 12 }])
  ctx.peer().serverOpens()
  ctx.timers.tick()
  await settle()

  assert.equal(await ctx.store.sendShare(C), true)
  assert.equal(ctx.store.target, C)
  assert.equal(ctx.store.state.sharing.status, '', 'the picker closed')
  const texts = ctx.store.shownEntries().filter((e) => e.kind === 'text')
  assert.deepEqual(
    texts.map((e) => [e.src, e.data.data]),
    [['send', 'Look\nhttps://example.org/']],
  )
  const fileConns = ctx.peer().connections.filter((c) => c.metadata && c.metadata.vantri === 'file')
  assert.deepEqual(
    fileConns.map((c) => c.peer),
    [C],
  )
  assert.deepEqual(
    ctx.store.state.transfers.list.map((t) => [t.peer, t.name, t.direction]),
    [[C, 'shared.txt', 'send']],
  )
  // Sent once: nothing is left to send again, and the worker was asked once.
  assert.equal(await ctx.store.sendShare(B), false)
  assert.equal(worker.asked.filter((op) => op === 'take').length, 1)
})
