import { test } from 'node:test'
import assert from 'node:assert/strict'
import { fetchPageAddresses, isLoopbackHost, pageAddresses, shareUrls } from '../src/lib/share-address.js'
import { fakeHttp } from './support/fakes.js'

test('isLoopbackHost: this machine\'s names only', () => {
  const cases = [
    ['localhost', true],
    ['LOCALHOST', true],
    ['app.localhost', true],
    ['127.0.0.1', true],
    ['127.1.2.3', true],
    ['[::1]', true],
    ['192.168.1.5', false],
    ['[fe80::1]', false],
    ['localhost.example.org', false],
    ['127.0.0.1.nip.io', false],
    ['', false],
  ]
  for (const [host, expected] of cases) assert.equal(isLoopbackHost(host), expected, host)
})

test('pageAddresses: web addresses of a host and port only', () => {
  assert.deepEqual(
    pageAddresses([
      'http://192.168.1.5:9000/',
      'http://[fd00::5]:9000/',
      'https://vantri.lan/',
      'javascript:alert(1)//',
      'http://evil.example/path/',
      'http://a b/',
      7,
    ]),
    ['http://192.168.1.5:9000/', 'http://[fd00::5]:9000/', 'https://vantri.lan/'],
  )
  assert.deepEqual(pageAddresses({ urls: [] }), [])
})

test('shareUrls: the network addresses on a loopback page that has them, else the page\'s own', () => {
  const lan = ['http://192.168.1.5:9000/', 'http://10.0.0.2:9000/']
  assert.deepEqual(shareUrls('http://localhost:9000/#/', 'localhost', lan), [
    'http://192.168.1.5:9000/#/',
    'http://10.0.0.2:9000/#/',
  ])
  assert.deepEqual(shareUrls('http://127.0.0.1:9000/#/', '127.0.0.1', []), ['http://127.0.0.1:9000/#/'])
  assert.deepEqual(shareUrls('http://192.168.1.5:9000/#/', '192.168.1.5', lan), ['http://192.168.1.5:9000/#/'])
})

test('fetchPageAddresses: the answer\'s addresses, [] on failure', async () => {
  assert.deepEqual(await fetchPageAddresses(fakeHttp({ '/peerjs/addresses': ['http://192.168.1.5:9000/'] })), [
    'http://192.168.1.5:9000/',
  ])
  assert.deepEqual(await fetchPageAddresses(fakeHttp({})), [])
})
