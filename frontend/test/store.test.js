import { test } from 'node:test'
import assert from 'node:assert/strict'
import EventEmitter from 'events'
import { createStore } from '../src/store.js'
import { FakePeer, fakeHttp, fakeTimers, settle } from './support/fakes.js'

const CHROME_ON_LINUX = {
  userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36',
  platform: 'Linux x86_64',
  maxTouchPoints: 0,
}

function setup({ cookie = '', notice = new Error('no notice service') } = {}) {
  const order = []
  const peers = []
  const http = fakeHttp({ '/peerjs/config': notice, '/peerjs/peers': ['Mac-Safari-0002', 'Linux-Chrome-0001'] })
  const get = http.get
  http.get = (url, options) => {
    order.push(`GET ${url}`)
    return get(url, options)
  }
  const timers = fakeTimers()
  const senders = []
  const cookieWrites = []
  const store = createStore({
    createPeer: (id, options) => {
      order.push('new Peer')
      const peer = new FakePeer(id, options)
      peers.push(peer)
      return peer
    },
    http,
    timers,
    PeerSend: (conn, file) => {
      const sender = new EventEmitter()
      senders.push(sender)
      return sender
    },
    PeerReceive: () => new EventEmitter(),
    saveAs: () => {},
    askToReceive: () => true,
    location: { protocol: 'http:', hostname: '192.168.1.5', port: '9000' },
    navigator: CHROME_ON_LINUX,
    cookies: { read: () => cookie, write: (text) => cookieWrites.push(text) },
  })
  return { store, order, peers, timers, senders, cookieWrites }
}

test('start-up: the notice is asked for before the client registers the cookie\'s ID', async () => {
  const { store, order, peers, cookieWrites } = setup({ cookie: 'friendlyPeerID002=Linux-Chrome-0001' })
  assert.deepEqual(store.state.hint, { visible: true, code: 'welcome', params: {}, timeout: 2000 })
  store.start()
  assert.deepEqual(order, ['GET /peerjs/config', 'new Peer'])
  assert.equal(store.state.friendlyID, 'Linux-Chrome-0001')
  assert.deepEqual(cookieWrites, [])
  assert.equal(peers[0].id, 'Linux-Chrome-0001')
  assert.deepEqual(peers[0].options, { host: '192.168.1.5', port: 9000, secure: false, config: { iceServers: [] } })
  await settle()
  assert.equal(store.state.notice.server, null, 'a failed notice request keeps the built-in notice')
})

test('start-up: a new visitor gets an ID in the cookie; a usable notice replaces the built-in one', async () => {
  const notice = { image_url: '/public/images/a.jpg', hint: 'Meet-up', link_url: 'https://example.org/' }
  const { store, cookieWrites } = setup({ notice })
  store.start()
  assert.match(store.state.friendlyID, /^Linux-Chrome-[0-9]{4}$/)
  assert.match(cookieWrites[0], new RegExp(`^friendlyPeerID002=${store.state.friendlyID}; expires=`))
  await settle()
  assert.deepEqual(store.state.notice.server, notice)
})

test('registration starts the peer-list poll; the own ID and the list land in the state', async () => {
  const { store, peers, timers } = setup({ cookie: 'friendlyPeerID002=Linux-Chrome-0001' })
  store.start()
  assert.equal(timers.intervals.size, 0)
  peers[0].emit('open', 'Linux-Chrome-0001')
  assert.equal(store.state.session.ownId, 'Linux-Chrome-0001')
  timers.tick()
  await settle()
  // Reactive arrays carry Vue's own prototype: compare the items.
  assert.deepEqual([...store.state.peers.peerList], ['Linux-Chrome-0001', 'Mac-Safari-0002'])
})

test('errors of the client show as a hint with the error text', (t) => {
  t.mock.method(console, 'error', () => {})
  const { store, peers } = setup()
  store.start()
  store.hideHint()
  peers[0].emit('error', new Error('ID "Linux-Chrome-0001" is taken'))
  assert.deepEqual(store.state.hint, {
    visible: true,
    code: 'peerError',
    params: { error: 'Error: ID "Linux-Chrome-0001" is taken' },
    timeout: 2000,
  })
})

test('a rejected file: a hint, and a note in the chat over the current connection', () => {
  const { store, peers, senders } = setup()
  store.start()
  peers[0].emit('open', 'Linux-Chrome-0001')
  store.joinbyClick('Mac-Safari-0002')
  const [chatConn] = peers[0].connections
  chatConn.opened()
  store.state.chat.message = 'unsent'

  store.sendFile({ name: 'a.txt', size: 1 })
  const fileConn = peers[0].connections[1]
  assert.equal(fileConn.peer, 'Mac-Safari-0002', 'a file goes to the current connection\'s peer')
  fileConn.opened()
  senders[0].emit('reject')

  assert.equal(store.state.hint.code, 'rejected')
  assert.deepEqual(chatConn.sent, [{ type: 'text', data: 'The remote end rejected to receive the file' }])
  assert.deepEqual(store.state.chat.que.at(-1), {
    src: 'send',
    data: { type: 'text', data: 'The remote end rejected to receive the file' },
    sender: 'Linux-Chrome-0001',
  })
  assert.equal(store.state.chat.message, 'unsent')
})
