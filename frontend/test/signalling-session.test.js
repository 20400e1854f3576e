import { test } from 'node:test'
import assert from 'node:assert/strict'
import { SignallingSession, Status, peerOptions } from '../src/lib/signalling-session.js'
import { FakeConn, FakePeer } from './support/fakes.js'

test('peerOptions: the page host and port, no ICE servers', () => {
  const cases = [
    [{ protocol: 'http:', hostname: '192.168.1.5', port: '9000' }, { host: '192.168.1.5', port: 9000, secure: false }],
    [{ protocol: 'http:', hostname: 'vantri.lan', port: '' }, { host: 'vantri.lan', port: 80, secure: false }],
    [{ protocol: 'https:', hostname: 'vantri.lan', port: '' }, { host: 'vantri.lan', port: 443, secure: true }],
    [{ protocol: 'https:', hostname: '[::1]', port: '8443' }, { host: '[::1]', port: 8443, secure: true }],
  ]
  for (const [loc, expected] of cases) {
    assert.deepEqual(peerOptions(loc), { ...expected, config: { iceServers: [] } })
  }
})

function started() {
  let peer = null
  const session = new SignallingSession({ createPeer: (id, options) => (peer = new FakePeer(id, options)) })
  const events = []
  for (const name of ['open', 'connection', 'disconnected', 'close', 'peer-error']) {
    session.on(name, (arg) => events.push([name, arg]))
  }
  session.start('Linux-Chrome-0001', { host: 'h', port: 1 })
  return { session, peer, events }
}

test('SignallingSession: registers under the ID and follows the client through its states', () => {
  const { session, peer, events } = started()
  assert.equal(peer.id, 'Linux-Chrome-0001')
  assert.deepEqual(peer.options, { host: 'h', port: 1 })
  assert.deepEqual(session.state, { ownId: '', status: Status.REGISTERING })

  peer.emit('open', 'Linux-Chrome-0001')
  assert.deepEqual(session.state, { ownId: 'Linux-Chrome-0001', status: Status.REGISTERED })

  const conn = new FakeConn('Mac-Safari-0002')
  peer.emit('connection', conn)
  const err = new Error('Lost connection to server.')
  peer.emit('error', err)
  peer.emit('disconnected')
  assert.equal(session.state.status, Status.CUT_OFF)
  peer.emit('close')
  assert.deepEqual(events, [
    ['open', 'Linux-Chrome-0001'],
    ['connection', conn],
    ['peer-error', err],
    ['disconnected', undefined],
    ['close', undefined],
  ])
  assert.throws(() => session.start('again', {}), /already started/)
})

test('SignallingSession.connect: a connection, or null when there is no client or the library refuses', () => {
  const idle = new SignallingSession({ createPeer: () => assert.fail('not started') })
  assert.equal(idle.connect('X', {}), null)
  const { session, peer } = started()
  const conn = session.connect('Mac-Safari-0002', { reliable: true })
  assert.equal(conn.peer, 'Mac-Safari-0002')
  assert.deepEqual(conn.options, { reliable: true })
  peer.canConnect = false
  assert.equal(session.connect('Mac-Safari-0002', { reliable: true }), null)
})
