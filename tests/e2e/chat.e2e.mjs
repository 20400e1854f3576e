// Connecting two pages and chatting: a click connects both, texts go both
// ways with their blanks, and the hints when there is nobody to talk to.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  STEP,
  assertNoScriptErrors,
  chatTexts,
  chooseFiles,
  connIdLocator,
  hintLocator,
  openPages,
  typeAndSend,
  useServerAndBrowser,
  waitForChat,
  waitForHint,
  waitForPeerButton,
} from './support.mjs'

describe('chat between two browsers', { timeout: 180_000 }, () => {
  const env = useServerAndBrowser()
  let a
  let b
  let idA
  let idB

  before(async () => {
    ;[[a, b], [idA, idB]] = await openPages(env.browser, env.base, [{ locale: 'zh-CN' }, { locale: 'zh-CN' }])
  })

  test('sending before connecting asks to connect first', async () => {
    await chooseFiles(a, { name: 'early.txt', buffer: Buffer.from('too early') })
    await a.locator('.send-file-button').click()
    await waitForHint(a, '请先连接接收方')
    // Not sent: the picker keeps the file for the next click.
    assert.equal(await a.locator('#file').evaluate((input) => input.files[0]?.name), 'early.txt')
    await typeAndSend(a, 'nobody listens')
    assert.match(await hintLocator(a).textContent(), /请先连接接收方/)
    assert.equal(await a.locator('.chat-send').count(), 0)
    assert.equal(await a.locator('.transfer-line').count(), 0)
    await a.locator('.message-field input').fill('')
  })

  test('a click connects both pages', async () => {
    await waitForPeerButton(a, idB)
    await a.locator(`.peer-button[data-peer="${idB}"]`).click()
    await a.locator('.connected').waitFor({ timeout: STEP })
    assert.match(await a.locator('.connected').textContent(), /当前连接到/)
    await a.waitForFunction((id) => document.querySelector('.connected .conn-id')?.textContent === id, idB, {
      timeout: STEP,
    })
    await b.waitForFunction((id) => document.querySelector('.connected .conn-id')?.textContent === id, idA, {
      timeout: STEP,
    })
    assert.equal(await connIdLocator(b).textContent(), idA)
  })

  test('texts go both ways, blanks kept; blanks only are not sent', async () => {
    await typeAndSend(a, '  hello B  ')
    await waitForChat(b, 'recv', '  hello B  ')
    assert.deepEqual(await chatTexts(a, 'send'), ['  hello B  '])
    assert.equal(await a.locator('.message-field input').inputValue(), '')

    await typeAndSend(a, '   ')
    assert.equal(await a.locator('.message-field input').inputValue(), '   ')
    await typeAndSend(b, 'reply from B', 'button')
    await waitForChat(a, 'recv', 'reply from B')
    // The blank message never arrived: B still holds exactly one received entry.
    assert.deepEqual(await chatTexts(b, 'recv'), ['  hello B  '])
    assert.deepEqual(await chatTexts(a, 'send'), ['  hello B  '])
    // Avatars carry the sender's ID.
    assert.equal(await b.locator('.chat-recv .avatar-id').first().textContent(), idA)
    assert.equal(await a.locator('.chat-send .avatar-id').first().textContent(), idA)
    await a.locator('.message-field input').fill('')
  })

  test('the disconnect button ends the connection; sending then asks to connect', async () => {
    await a.locator('.disconnect').click()
    await a.locator('.connected').waitFor({ state: 'hidden', timeout: STEP })
    await typeAndSend(a, 'into the void')
    await waitForHint(a, '请先连接接收方')
  })

  test('the pages raised no script errors', () => assertNoScriptErrors(a, b))
})
