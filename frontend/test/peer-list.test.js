import { test } from 'node:test'
import assert from 'node:assert/strict'
import { PeerListPoller, otherPeers, sortPeerIds } from '../src/lib/peer-list.js'
import { fakeHttp, fakeTimers, settle } from './support/fakes.js'

test('sortPeerIds: ascending UTF-16 order; anything but a list is ignored', () => {
  assert.deepEqual(sortPeerIds(['b', 'B', 'é', 'a', 'A-1', 'A-10', 'A-2']), ['A-1', 'A-10', 'A-2', 'B', 'a', 'b', 'é'])
  assert.deepEqual(sortPeerIds(['b', 7, null, 'a']), ['a', 'b'])
  assert.deepEqual(sortPeerIds([]), [])
  assert.equal(sortPeerIds({ ids: ['a'] }), null)
  assert.equal(sortPeerIds(null), null)
})

test('otherPeers: every listed ID but the own one, in list order', () => {
  assert.deepEqual(otherPeers(['A', 'B', 'C'], 'B'), ['A', 'C'])
  assert.deepEqual(otherPeers(['A'], ''), ['A'])
  // The browser's other tabs are this device too.
  assert.deepEqual(otherPeers(['A', 'A-2', 'A-3', 'B'], 'A-3', ['A', 'A-2']), ['B'])
})

test('PeerListPoller: polls every 1500 ms once started; a failed poll keeps the last list', async () => {
  let answer = ['b', 'a']
  const http = fakeHttp({ '/peerjs/peers': () => answer })
  const timers = fakeTimers()
  const poller = new PeerListPoller({ http, timers })

  assert.equal(timers.intervals.size, 0, 'nothing polls before start')
  poller.start()
  poller.start()
  assert.deepEqual([...timers.intervals.values()].map((t) => t.ms), [1500], 'one timer however often started')
  assert.equal(http.calls.length, 0, 'the first poll waits for the first tick')
  assert.equal(poller.state.listed, false, 'an empty list before any answer is not known to be empty')

  timers.tick()
  await settle()
  assert.deepEqual(poller.state.peerList, ['a', 'b'])
  assert.equal(poller.state.listed, true)
  assert.deepEqual(http.calls[0], { url: '/peerjs/peers', options: { headers: { Accept: '*/*' } } })

  for (answer of [new Error('server gone'), { not: 'a list' }]) {
    timers.tick()
    await settle()
    assert.deepEqual(poller.state.peerList, ['a', 'b'])
  }
  answer = []
  timers.tick()
  await settle()
  assert.deepEqual(poller.state.peerList, [])

  poller.stop()
  assert.equal(timers.intervals.size, 0)
})

test('PeerListPoller: tells when the server answered, and only then', async () => {
  const routes = { '/peerjs/peers': ['a'] }
  const http = fakeHttp(routes)
  const timers = fakeTimers()
  let answers = 0
  const poller = new PeerListPoller({ http, timers, answered: () => answers++ })
  poller.start()
  timers.tick()
  await settle()
  routes['/peerjs/peers'] = new Error('server gone')
  timers.tick()
  await settle()
  assert.equal(answers, 1)
})
