import { test } from 'node:test'
import assert from 'node:assert/strict'
import { Attention, NOTIFIED_TEXT_LENGTH, VIBRATION_PATTERN, attentionCount, phoneVibrator, titleWithCount } from '../src/lib/attention.js'

const B = 'Mac-Safari-0002'
const C = 'Win-Edge-0003'

test('the title carries the count only while there is one', () => {
  for (const [count, title] of [
    [0, 'Ostrelle'],
    [2, '(2) Ostrelle'],
    [120, '(120) Ostrelle'],
  ]) {
    assert.equal(titleWithCount('Ostrelle', count), title)
  }
})

test('the count: unread texts of every conversation and open questions, while the page is hidden only', () => {
  const cases = [
    [{ hidden: false, unread: 3, unseen: 1, questions: 2 }, 0],
    [{ hidden: true }, 0],
    [{ hidden: true, unread: 3 }, 3],
    [{ hidden: true, unread: 1, unseen: 2, questions: 1 }, 4],
  ]
  for (const [what, count] of cases) assert.equal(attentionCount(what), count, JSON.stringify(what))
})

function setup() {
  const shown = []
  const opened = []
  const buzzes = []
  const notifications = {
    show: (title, body, onClick) => {
      const n = { title, body, click: onClick }
      shown.push(n)
      return n
    },
  }
  const attention = new Attention({
    notifications,
    vibrate: () => buzzes.push(1),
    words: (key, params) => `${key} ${JSON.stringify(params)}`,
    labelOf: (id) => (id === B ? 'Kitchen' : id),
    openConversation: (peer) => opened.push(peer),
  })
  return { attention, shown, opened, buzzes }
}

test('texts that come while the page is hidden are counted and notified; a click opens their conversation', () => {
  const { attention, shown, opened } = setup()
  attention.textArrived(B, 'seen at once', { open: true })
  assert.deepEqual([attention.state.unseen, shown.length], [0, 0], 'the page is seen: nothing to tell')

  attention.visibility(true)
  attention.textArrived(B, 'one', { open: true })
  attention.textArrived(C, 'x'.repeat(NOTIFIED_TEXT_LENGTH + 50), { open: false })
  // Texts of other conversations count as unread already.
  assert.equal(attention.state.unseen, 1)
  assert.deepEqual(
    shown.map((n) => [n.title, n.body]),
    [
      ['Kitchen', 'one'],
      [C, `${'x'.repeat(NOTIFIED_TEXT_LENGTH)}…`],
    ],
  )
  shown[1].click()
  assert.deepEqual(opened, [C])

  attention.visibility(false)
  assert.equal(attention.state.unseen, 0, 'seen: the count clears')
})

test('a file question vibrates a phone, seen or not, and is notified while the page is hidden', () => {
  const { attention, shown, opened, buzzes } = setup()
  const question = { peer: B, transfers: [{ name: 'a.png', size: 2048 }] }
  attention.questionArrived(question)
  assert.deepEqual([buzzes.length, shown.length], [1, 0])
  attention.visibility(true)
  attention.questionArrived({ peer: C, transfers: [{ name: 'a', size: 1024 }, { name: 'b', size: 1024 }] })
  assert.equal(buzzes.length, 2)
  assert.deepEqual(
    shown.map((n) => [n.title, n.body]),
    [[`notify.files {"name":"${C}"}`, 'file.askReceiveMany {"count":2,"size":"2 KB"}']],
  )
  shown[0].click()
  assert.deepEqual(opened, [C])
})

test('only a phone that the user has touched vibrates', () => {
  const win = ({ coarse = true, vibrate = true, active = true } = {}) => {
    const calls = []
    return {
      calls,
      matchMedia: (query) => ({ matches: query === '(pointer: coarse)' && coarse }),
      navigator: {
        ...(vibrate ? { vibrate: (pattern) => calls.push(pattern) > 0 } : {}),
        userActivation: { hasBeenActive: active },
      },
    }
  }
  const cases = [
    [{}, true],
    [{ coarse: false }, false],
    [{ vibrate: false }, false],
    [{ active: false }, false],
  ]
  for (const [what, buzzed] of cases) {
    const w = win(what)
    phoneVibrator(w)()
    assert.deepEqual(w.calls, buzzed ? [VIBRATION_PATTERN] : [], JSON.stringify(what))
  }
  assert.equal(phoneVibrator({})(), false, 'no navigator at all')
})
