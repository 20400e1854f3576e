// Who a page is: the friendly ID and its cookie, the peer row, and a second
// tab of the same browser, which is refused.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  STEP,
  assertNoScriptErrors,
  hintLocator,
  newPage,
  ownIdLocator,
  useServerAndBrowser,
  waitForOwnId,
  waitForPeerButton,
} from './support.mjs'

// An ID that the page itself never draws (its digits are digits), so the two
// pages cannot collide.
const RETURNING_ID = 'Linux-Chrome-back'

describe('identity and the peer row', { timeout: 180_000 }, () => {
  const env = useServerAndBrowser()
  let a
  let b
  let idA
  let idB

  before(async () => {
    a = await newPage(env.browser, env.base, { locale: 'zh-CN' })
    b = await newPage(env.browser, env.base, { locale: 'zh-CN', friendlyID: RETURNING_ID })
  })

  test('a new browser gets a friendly ID in the cookie; a returning one keeps its own', async () => {
    idA = await waitForOwnId(a)
    idB = await waitForOwnId(b)
    assert.match(idA, /^Linux-Chrome-[0-9]{4}$/)
    assert.equal(idB, RETURNING_ID)
    const cookie = (await a.context().cookies()).find((c) => c.name === 'friendlyPeerID002')
    assert.equal(cookie?.value, idA)
    assert.equal(cookie.path, '/')
    assert.equal(cookie.sameSite, 'Lax')
    const days = (cookie.expires * 1000 - Date.now()) / 86_400_000
    assert.ok(days > 364 && days <= 365, `cookie lasts ${days} days`)
    assert.equal(await a.title(), 'Ostrelle')
  })

  test('each page shows the other as a button and never itself', async () => {
    for (const [page, other, own] of [
      [a, idB, idA],
      [b, idA, idB],
    ]) {
      await waitForPeerButton(page, other)
      assert.equal(await page.locator(`.peer-button[data-peer="${own}"]`).count(), 0)
      // The ID is written on the arc over the button.
      assert.equal(await page.locator(`.peer-button[data-peer="${other}"] textPath`).textContent(), other)
    }
  })

  test('a second tab of the same browser is refused: its ID is taken', async () => {
    const tab = await a.context().newPage()
    await tab.goto(env.base + '/')
    await tab.waitForFunction(() => document.querySelector('.v-snack__content')?.textContent.includes('is taken'), null, {
      timeout: STEP,
    })
    assert.equal(await hintLocator(tab).textContent().then((t) => t.trim()), `连接断开 Error: ID "${idA}" is taken`)
    assert.equal((await ownIdLocator(tab).textContent()).trim(), '')
    await tab.close()
    // The first tab keeps its registration.
    assert.equal((await ownIdLocator(a).textContent()).trim(), idA)
    await waitForPeerButton(b, idA)
  })

  test('the pages raised no script errors', () => assertNoScriptErrors(a, b))
})
