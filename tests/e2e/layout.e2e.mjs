// What the screen looks like: notice panels only on wide windows, the QR
// dialog over the page. Screenshots land in the artifact directory.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  NARROW,
  STEP,
  WIDE,
  artifact,
  assertNoScriptErrors,
  newPage,
  useServerAndBrowser,
  waitForOwnId,
  waitForPeerButton,
} from './support.mjs'

describe('layout', { timeout: 180_000 }, () => {
  const env = useServerAndBrowser()
  let a
  let b

  before(async () => {
    a = await newPage(env.browser, env.base, { locale: 'zh-CN' })
    b = await newPage(env.browser, env.base, { locale: 'zh-CN' })
    await waitForOwnId(a)
    await waitForPeerButton(a, await waitForOwnId(b))
  })

  test('wide and narrow layouts: notice panels only on wide windows', async () => {
    await a.screenshot({ path: artifact('wide-zh.png'), fullPage: true })
    assert.equal(await a.locator('.notice-left').isVisible(), true)
    assert.equal(await a.locator('.notice-right').isVisible(), true)
    for (const [viewport, shot] of [
      [{ width: 800, height: 900 }, 'narrow-800-zh.png'],
      [NARROW, 'narrow-zh.png'],
    ]) {
      await a.setViewportSize(viewport)
      await a.locator('.notice-left').waitFor({ state: 'hidden', timeout: STEP })
      assert.equal(await a.locator('.notice-right').isVisible(), false)
      await a.screenshot({ path: artifact(shot), fullPage: true })
    }
    await a.setViewportSize(WIDE)
    await a.locator('.notice-left').waitFor({ state: 'visible', timeout: STEP })
  })

  test('the QR dialog shows the page address ending in "#/"', async () => {
    assert.ok(a.url().endsWith('/#/'), a.url())
    await a.locator('.qr-button').click()
    await a.locator('.qr-box img').waitFor({ timeout: STEP })
    assert.equal(await a.locator('.qr-url').textContent(), `${env.base}/#/`)
    const size = await a.locator('.qr-box img').evaluate((img) => [img.width, img.height])
    assert.deepEqual(size, [304, 304])
    // Once the dialog has finished opening it covers the page, peer buttons included.
    await a.locator('.qr-dialog').evaluate((el) =>
      Promise.all(el.closest('.v-dialog').getAnimations({ subtree: true }).map((anim) => anim.finished)),
    )
    const onTop = await a.evaluate(() => {
      const r = document.querySelector('.peer-button').getBoundingClientRect()
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)
      return !!hit && !hit.closest('.peer')
    })
    assert.ok(onTop, 'a peer button shows through the QR dialog')
    await a.screenshot({ path: artifact('qr-zh.png') })
    await a.locator('.qr-close').click()
    await a.locator('.qr-box').waitFor({ state: 'hidden', timeout: STEP })
  })

  test('the pages raised no script errors', () => assertNoScriptErrors(a, b))
})
