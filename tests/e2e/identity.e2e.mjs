// Who a page is: the friendly ID and its cookie, the peer row, and a second
// tab of the same browser, which gets an ID of its own.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  STEP,
  assertNoScriptErrors,
  newPage,
  ownIdLocator,
  rowIds,
  statusOf,
  t,
  trackErrors,
  typeAndSend,
  useServerAndBrowser,
  waitForChat,
  waitForConversation,
  waitForOwnId,
  waitForPeerButton,
  waitForRegistered,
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

  test('a second tab of the same browser gets a working ID of its own; the first keeps its own', async () => {
    const tab = await a.context().newPage()
    trackErrors(tab)
    await tab.goto(env.base + '/')
    const idTab = await waitForRegistered(tab)
    assert.equal(idTab, `${idA}-2`)
    assert.equal(
      (await tab.locator('.own-id .other-tab').textContent()).trim(),
      t('zh', 'identity.otherTab', { id: idA }),
    )
    // Both tabs are seen by the other device, and each can be talked to;
    // neither lists the other: they are one device.
    await waitForPeerButton(b, idTab)
    await waitForPeerButton(tab, idB)
    await waitForPeerButton(b, idA)
    await tab.waitForTimeout(2000)
    assert.deepEqual(await rowIds(tab), [idB])
    assert.deepEqual(await rowIds(a), [idB])
    for (const [page, id] of [
      [tab, idTab],
      [a, idA],
    ]) {
      await b.locator(`.peer-button[data-peer="${id}"]`).click()
      await waitForConversation(page, idB, 'open')
      await typeAndSend(b, `to ${id}`)
      await waitForChat(page, 'recv', `to ${id}`)
      await typeAndSend(page, `from ${id}`)
      await waitForChat(b, 'recv', `from ${id}`)
    }
    // Neither takes the registration from the other.
    await a.waitForTimeout(2000)
    for (const page of [a, tab]) assert.equal(await statusOf(page), 'registered')
    assert.equal((await ownIdLocator(a).textContent()).trim(), idA)
    // The second tab keeps its ID when reloaded.
    await tab.reload()
    assert.equal(await waitForRegistered(tab), idTab)
    assertNoScriptErrors(tab)
    await tab.close()
  })

  test('an ID another device holds is said plainly, and a new ID is one click away', async () => {
    // Another browser that holds B's ID in its cookie, but not B's token.
    const impostor = await newPage(env.browser, env.base, { locale: 'zh-CN', friendlyID: RETURNING_ID })
    await impostor.locator('.own-id .taken').waitFor({ timeout: STEP })
    assert.equal(await statusOf(impostor), 'taken')
    assert.match(await impostor.locator('.own-id .taken').textContent(), new RegExp(t('zh', 'identity.taken', { id: RETURNING_ID })))
    // B keeps its registration.
    assert.equal(await statusOf(b), 'registered')
    await impostor.locator('.take-new-id').click()
    const fresh = await waitForRegistered(impostor)
    assert.match(fresh, /^Linux-Chrome-[0-9]{4}$/)
    const cookie = (await impostor.context().cookies()).find((c) => c.name === 'friendlyPeerID002')
    assert.equal(cookie.value, fresh)
    await waitForPeerButton(b, fresh)
    await impostor.context().close()
  })

  test('the pages raised no script errors', () => assertNoScriptErrors(a, b))
})
