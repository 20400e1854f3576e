import { test } from 'node:test'
import assert from 'node:assert/strict'
import { NOTIFY_KEY, Notifications } from '../src/lib/notifications.js'
import { fakeStorage } from './support/fakes.js'

// The browser's Notification: `answer` is what its permission question gets.
function fakeApi({ permission = 'default', answer = 'granted' } = {}) {
  const api = function (title, options) {
    this.title = title
    this.body = options.body
    this.closed = false
    this.close = () => (this.closed = true)
    api.shown.push(this)
  }
  api.permission = permission
  api.asked = 0
  api.shown = []
  api.requestPermission = async () => {
    api.asked++
    api.permission = answer
    return answer
  }
  return api
}

test('nothing is asked on load, and nothing is shown until the user turns them on', () => {
  const api = fakeApi({ permission: 'granted' })
  const n = new Notifications({ api, secure: true, storage: fakeStorage() })
  assert.deepEqual(n.state, { supported: true, permission: 'granted', on: false })
  assert.equal(n.show('B', 'hello'), null)
  assert.equal(api.asked, 0)
})

test('the control asks the browser once; an answer given holds', async () => {
  const cases = [
    // [permission before, the user's answer, on, asked]
    ['default', 'granted', true, 1],
    ['default', 'denied', false, 1],
    ['default', 'default', false, 1],
    ['granted', 'denied', true, 0],
    ['denied', 'granted', false, 0],
  ]
  for (const [permission, answer, on, asked] of cases) {
    const api = fakeApi({ permission, answer })
    const storage = fakeStorage()
    const n = new Notifications({ api, secure: true, storage })
    assert.equal(await n.enable(), on, `${permission} → ${answer}`)
    assert.deepEqual([n.state.on, n.state.permission, api.asked], [on, api.permission, asked], `${permission} → ${answer}`)
    assert.equal(storage.getItem(NOTIFY_KEY), on ? 'on' : 'off')
  }
})

test('insecure pages have none; the choice is kept for the next visit, and off turns them off', async () => {
  const insecure = new Notifications({ api: fakeApi(), secure: false, storage: fakeStorage() })
  assert.equal(insecure.state.supported, false)
  assert.equal(await insecure.enable(), false)
  assert.equal(new Notifications({ api: null, secure: true }).state.supported, false)

  const storage = fakeStorage()
  await new Notifications({ api: fakeApi(), secure: true, storage }).enable()
  const api = fakeApi({ permission: 'granted' })
  const next = new Notifications({ api, secure: true, storage })
  assert.equal(next.state.on, true, 'the next visit')
  next.disable()
  assert.equal(next.show('B', 'x'), null)
  assert.equal(new Notifications({ api, secure: true, storage }).state.on, false)
  // Permission taken back in the browser's settings since: off.
  await new Notifications({ api, secure: true, storage }).enable()
  api.permission = 'denied'
  assert.equal(new Notifications({ api, secure: true, storage }).state.on, false)
  assert.equal(new Notifications({ api, secure: true, storage: fakeStorage({}, { refuse: true }) }).state.on, false)
})

test('a click on a notification brings the page to the front, runs its action and closes it', async () => {
  const api = fakeApi({ permission: 'granted' })
  const focused = []
  const n = new Notifications({ api, secure: true, storage: fakeStorage(), focus: () => focused.push('focus') })
  await n.enable()
  const clicked = []
  const shown = n.show('Kitchen', 'hello', () => clicked.push('open'))
  assert.deepEqual([shown.title, shown.body], ['Kitchen', 'hello'])
  let prevented = false
  shown.onclick({ preventDefault: () => (prevented = true) })
  assert.deepEqual([focused, clicked, shown.closed, prevented], [['focus'], ['open'], true, true])

  const throwing = function () {
    throw new TypeError('Illegal constructor')
  }
  throwing.permission = 'granted'
  const refusing = new Notifications({ api: throwing, secure: true, storage: fakeStorage() })
  await refusing.enable()
  assert.equal(refusing.show('B', 'x'), null, 'a browser that shows them only from a service worker')
})
