import { test } from 'node:test'
import assert from 'node:assert/strict'
import { DisplayNames, OWN_NAME_KEY, labelOf, nameError, nameRoute, readNames, uniqueLabels } from '../src/lib/display-names.js'
import { fakeHttp, fakeStorage, httpError, settle } from './support/fakes.js'

const ID = 'Linux-Chrome-0001'
const TOKEN = '0123abcd'
const ROUTE = `POST /peerjs/${ID}/${TOKEN}/name`

function setup({ routes = {}, stored, registered = true } = {}) {
  const http = fakeHttp({ '/peerjs/names': {}, [ROUTE]: '', ...routes })
  const storage = fakeStorage()
  if (stored !== undefined) storage.setItem(OWN_NAME_KEY, stored)
  const names = new DisplayNames({ http, storage, identity: () => (registered ? { id: ID, token: TOKEN } : null) })
  const posts = () => http.calls.filter((c) => c.method === 'POST').map((c) => [c.url, c.body])
  return { http, storage, names, posts }
}

test('nameRoute: ID and token are one path segment each, whatever they hold', () => {
  assert.equal(nameRoute('A-1', 'ff00'), '/peerjs/A-1/ff00/name')
  assert.equal(nameRoute('a/b c', '?x#'), '/peerjs/a%2Fb%20c/%3Fx%23/name')
})

test('readNames and labelOf: string names by ID; an ID without one shows as itself', () => {
  assert.deepEqual(readNames({ A: 'Anna', B: 7, C: '' }), { A: 'Anna', C: '' })
  for (const bad of [null, 'x', ['A'], 3]) assert.equal(readNames(bad), null)
  const names = { A: 'Anna', C: '' }
  assert.equal(labelOf(names, 'A'), 'Anna')
  assert.equal(labelOf(names, 'B'), 'B')
  assert.equal(labelOf(names, 'C'), 'C')
  // An ID that names a property of every object is still just an ID.
  assert.equal(labelOf(names, 'constructor'), 'constructor')
})

test('nameError: the server\'s known reasons in the page\'s words, any other in the server\'s', () => {
  const cases = [
    [httpError(400, 'Name is empty\n'), { key: 'names.error.empty' }],
    [httpError(400, 'Name is longer than 40 characters\n'), { key: 'names.error.tooLong', params: { max: 40 } }],
    [httpError(400, 'Name contains a control character\n'), { key: 'names.error.control' }],
    [httpError(400, 'Name is not valid UTF-8\n'), { key: 'names.error.encoding' }],
    [httpError(400, 'Name must be a string\n'), { key: 'names.error.server', params: { reason: 'Name must be a string' } }],
    [httpError(500, ''), { key: 'names.error.server', params: { reason: 'HTTP 500' } }],
    [httpError(401, ''), { key: 'names.error.notRegistered' }],
    [new Error('Network Error'), { key: 'names.error.network' }],
  ]
  for (const [err, expected] of cases) assert.deepEqual(nameError(err), expected, err.response?.data ?? err.message)
})

test('rename: trimmed, sent for the current registration, and kept only once the server took it', async () => {
  let reply = ''
  const { names, storage, posts } = setup({ routes: { [ROUTE]: () => reply } })
  assert.equal(await names.rename('  Anna\'s phone \n'), null)
  assert.deepEqual(posts(), [[`/peerjs/${ID}/${TOKEN}/name`, { name: "Anna's phone" }]])
  assert.equal(names.state.own, "Anna's phone")
  assert.equal(storage.getItem(OWN_NAME_KEY), "Anna's phone")

  reply = httpError(400, 'Name is longer than 40 characters')
  assert.deepEqual(await names.rename('x'.repeat(41)), { key: 'names.error.tooLong', params: { max: 40 } })
  assert.equal(names.state.own, "Anna's phone", 'a refused name changes nothing')
  assert.equal(storage.getItem(OWN_NAME_KEY), "Anna's phone")
})

test('rename before the page is registered: nothing is sent, and the user is told', async () => {
  const { names, posts } = setup({ registered: false })
  assert.deepEqual(await names.rename('Anna'), { key: 'names.error.notRegistered' })
  assert.deepEqual(posts(), [])
  assert.equal(names.state.own, '')
})

test('announce: the kept name is set again at the server; with none kept, nothing is sent', async (t) => {
  const warned = t.mock.method(console, 'warn', () => {})
  const kept = setup({ stored: 'Anna' })
  assert.equal(kept.names.state.own, 'Anna')
  assert.equal(await kept.names.announce(), null)
  assert.deepEqual(kept.posts(), [[`/peerjs/${ID}/${TOKEN}/name`, { name: 'Anna' }]])

  const none = setup()
  assert.equal(await none.names.announce(), null)
  assert.deepEqual(none.posts(), [])

  const refused = setup({ stored: 'Anna', routes: { [ROUTE]: httpError(401) } })
  assert.deepEqual(await refused.names.announce(), { key: 'names.error.notRegistered' })
  assert.equal(refused.names.state.own, 'Anna', 'the name stays for the next registration')
  assert.equal(warned.mock.callCount(), 1)
})

test('refresh: the others\' names from the server; a failed request or a strange answer keeps the last', async () => {
  let answer = { B: 'Bob', C: '<b>x</b>' }
  const { names, http } = setup({ routes: { '/peerjs/names': () => answer } })
  await names.refresh()
  assert.deepEqual(names.state.names, { B: 'Bob', C: '<b>x</b>' })
  assert.deepEqual(http.calls[0], { url: '/peerjs/names', options: { headers: { Accept: '*/*' } } })
  for (answer of [new Error('server gone'), ['B']]) {
    await names.refresh()
    await settle()
    assert.deepEqual(names.state.names, { B: 'Bob', C: '<b>x</b>' })
  }
  answer = {}
  await names.refresh()
  assert.deepEqual(names.state.names, {}, 'a device that left has no name any more')
})

test('labels: devices of one name get a number, in the order of their IDs; no two labels the same', () => {
  const cases = [
    ['no names', ['X', 'Y'], {}, {}],
    ['distinct names', ['X', 'Y'], { X: 'Anna', Y: 'Ben' }, { X: 'Anna', Y: 'Ben' }],
    ['a second tab', ['Linux-Chrome-0566-2', 'Linux-Chrome-0566'], { 'Linux-Chrome-0566': "Anna's laptop", 'Linux-Chrome-0566-2': "Anna's laptop" }, {
      'Linux-Chrome-0566': "Anna's laptop",
      'Linux-Chrome-0566-2': "Anna's laptop (2)",
    }],
    ['three alike, one unnamed', ['C', 'A', 'B', 'D'], { A: 'Pad', B: 'Pad', C: 'Pad' }, { A: 'Pad', B: 'Pad (2)', C: 'Pad (3)' }],
    ['a number already taken by a name', ['A', 'B', 'C'], { A: 'Pad', B: 'Pad', C: 'Pad (2)' }, { A: 'Pad', B: 'Pad (3)', C: 'Pad (2)' }],
    ['a name that is another device\'s ID', ['A', 'B'], { A: 'B' }, { A: 'B', B: 'B (2)' }],
  ]
  for (const [name, ids, names, expected] of cases) {
    const labels = uniqueLabels(ids, names)
    assert.deepEqual(labels, expected, name)
    const shown = ids.map((id) => labels[id] || id)
    assert.equal(new Set(shown).size, shown.length, `${name}: ${shown.join(', ')}`)
  }
})
