// What another app shared, on the page: the share named in the address,
// taken from the worker once, the chat text made of it, a cancel; and the
// store sending it to the chosen device as a text and a batch.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { SharedIntake, shareIdOf, shareText } from '../src/lib/shared-intake.js'

// The page's link to a worker holding `held` (id → items); what it was asked.
function fakeLink(held = {}) {
  const asked = []
  return {
    asked,
    async request(concern, op, body) {
      asked.push([concern, op, body.share])
      const items = held[body.share]
      delete held[body.share]
      if (!items) throw Object.assign(new Error('unknown'), { code: 'unknown' })
      return items
    },
  }
}

describe('the share in the page’s address', () => {
  const cases = [
    ['#/?share=0a1b', '0a1b'],
    ['#/?x=1&share=unavailable', 'unavailable'],
    ['#/', ''],
    ['#/about?share=', ''],
    ['', ''],
    [undefined, ''],
  ]
  for (const [hash, id] of cases) test(`${hash} → ${id || 'none'}`, () => assert.equal(shareIdOf(hash), id))
})

describe('the chat text of a share', () => {
  const cases = [
    { name: 'text and a link', items: { title: 'T', text: 'Look', url: 'https://a/' }, text: 'Look\nhttps://a/' },
    { name: 'a link the text holds already', items: { title: 'T', text: 'Look https://a/', url: 'https://a/' }, text: 'Look https://a/' },
    { name: 'a link only', items: { title: 'Page', text: '', url: 'https://a/' }, text: 'https://a/' },
    { name: 'the title when nothing else', items: { title: ' Page ', text: ' ', url: '' }, text: 'Page' },
    { name: 'nothing', items: {}, text: '' },
  ]
  for (const c of cases) test(c.name, () => assert.equal(shareText(c.items), c.text))
})

describe('the page’s share intake', () => {
  const file = new File(['abc'], 'a.txt')

  test('takes the share from the worker once, offers it, and hands the items over once', async () => {
    const link = fakeLink({ s1: { title: '', text: 'hi', url: '', files: [file] } })
    const intake = new SharedIntake({ link })
    const opening = intake.open('s1')
    assert.equal(intake.state.status, 'taking')
    await opening
    assert.deepEqual(link.asked, [['share', 'take', 's1']])
    assert.deepEqual({ ...intake.state, files: [...intake.state.files] }, { status: 'open', files: [{ name: 'a.txt', size: 3 }], text: 'hi' })
    // The same address read again (a second start) asks nothing more.
    await intake.open('s1')
    assert.equal(link.asked.length, 1)
    const items = intake.take()
    assert.deepEqual(items, { files: [file], text: 'hi' })
    assert.equal(intake.items, null)
    assert.equal(intake.state.status, '')
    assert.equal(intake.take(), null)
  })

  test('a cancel lets the items go', async () => {
    const intake = new SharedIntake({ link: fakeLink({ s1: { text: 'hi', files: [] } }) })
    await intake.open('s1')
    intake.close()
    assert.deepEqual([intake.state.status, intake.items, intake.take()], ['', null, null])
  })

  const failures = [
    { name: 'no worker took the share', id: 'unavailable', held: {}, status: 'unavailable', asked: 0 },
    { name: 'the worker could not read it', id: 'unreadable', held: {}, status: 'unreadable', asked: 0 },
    { name: 'the worker holds it no more', id: 's9', held: {}, status: 'lost', asked: 1 },
    { name: 'a share with nothing in it', id: 's2', held: { s2: { title: '', text: '', url: '', files: [] } }, status: 'lost', asked: 1 },
  ]
  for (const c of failures) {
    test(`says why nothing can be sent: ${c.name}`, async () => {
      const link = fakeLink(c.held)
      const intake = new SharedIntake({ link })
      await intake.open(c.id)
      assert.equal(intake.state.status, c.status)
      assert.equal(link.asked.length, c.asked)
      assert.equal(intake.take(), null)
    })
  }
})
