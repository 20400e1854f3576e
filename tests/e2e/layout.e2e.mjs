// What the screen looks like: notice panels only on wide windows, the QR
// dialog over the page. Screenshots land in the artifact directory.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { pathToFileURL } from 'node:url'
import {
  NARROW,
  STEP,
  WIDE,
  artifact,
  assertNoScriptErrors,
  newPage,
  openPages,
  useServerAndBrowser,
  waitForOwnId,
  waitForPeerButton,
  waitForRegistered,
} from './support.mjs'

const { contrastRatio, toHex } = await import(pathToFileURL(path.join(process.env.FRONTEND_DIR, 'src/lib/contrast.js')).href)

// "rgb(r, g, b)" as "#rrggbb".
const hexOf = (css) => toHex(css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number))

// The colour an element's text is drawn in, and the first opaque
// background behind it.
function colours(page, selector) {
  return page.locator(selector).first().evaluate((el) => {
    let bg = el
    while (bg && /rgba\(.*,\s*0\)|transparent/.test(getComputedStyle(bg).backgroundColor)) bg = bg.parentElement
    return { fg: getComputedStyle(el).color, bg: getComputedStyle(bg || document.body).backgroundColor }
  })
}

describe('layout', { timeout: 180_000 }, () => {
  const env = useServerAndBrowser()
  let a
  let b

  before(async () => {
    let idB
    ;[[a, b], [, idB]] = await openPages(env.browser, env.base, [{ locale: 'zh-CN' }, { locale: 'zh-CN' }])
    await waitForPeerButton(a, idB)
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
      // The title is whole and every button of the bar is within the window.
      const bar = await a.evaluate(() => {
        const title = document.querySelector('.v-app-bar .v-toolbar__title')
        const buttons = [...document.querySelectorAll('.v-app-bar .v-btn')].map((b) => b.getBoundingClientRect().right)
        return { cut: title.scrollWidth > title.clientWidth, text: title.textContent.trim(), right: Math.max(...buttons) }
      })
      assert.deepEqual([bar.cut, bar.text], [false, 'Vantri'], `${viewport.width} px`)
      assert.ok(bar.right <= viewport.width, `${viewport.width} px: the bar's buttons end at ${bar.right}`)
      await a.screenshot({ path: artifact(shot), fullPage: true })
    }
    await a.setViewportSize(WIDE)
    await a.locator('.notice-left').waitFor({ state: 'visible', timeout: STEP })
  })

  test('a menu of the bar, once open, has no tooltip over it', async () => {
    const tooltip = a.locator('.v-tooltip__content.menuable__content__active')
    for (const [button, menu] of [
      ['.settings-button', '.settings-card'],
      ['.language-button', '.language-list'],
    ]) {
      await a.locator(button).hover()
      await tooltip.waitFor({ timeout: STEP })
      await a.locator(button).click()
      await a.locator(menu).waitFor({ timeout: STEP })
      await tooltip.waitFor({ state: 'detached', timeout: STEP })
      // Still none once the pointer has rested on the button a while.
      await a.waitForTimeout(500)
      assert.equal(await tooltip.count(), 0, button)
      await a.keyboard.press('Escape')
      await a.locator(menu).waitFor({ state: 'hidden', timeout: STEP })
      await a.mouse.move(1, 1)
    }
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
    const close = await colours(a, '.qr-close .v-btn__content')
    assert.ok(contrastRatio(hexOf(close.fg), hexOf(close.bg)) >= 4.5, `close button ${close.fg} on ${close.bg}`)
    await a.locator('.qr-close').click()
    await a.locator('.qr-box').waitFor({ state: 'hidden', timeout: STEP })
  })

  test('IDs on the page and on their circles reach 4.5:1', async () => {
    const own = await colours(a, '.own-id .peer-id')
    assert.ok(contrastRatio(hexOf(own.fg), hexOf(own.bg)) >= 4.5, `own ID ${own.fg} on ${own.bg}`)
    const fill = await a.locator('.peer-button').first().evaluate((el) => getComputedStyle(el).backgroundColor)
    assert.ok(contrastRatio('#ffffff', hexOf(fill)) >= 4.5, `white on ${fill}`)
  })

  test('a page opened on the server machine offers the server\'s network addresses in the QR dialog', async () => {
    const port = new URL(env.base).port
    const lan = [`http://192.168.7.9:${port}/`, `http://[fd00::9]:${port}/`]
    const local = await newPage(env.browser, env.base, { locale: 'zh-CN', goto: false })
    // The namespace of the test has no network but loopback: the server's
    // answer is played.
    await local.route('**/peerjs/addresses', (route) => route.fulfill({ json: lan }))
    await local.goto(`http://localhost:${port}/`)
    await waitForRegistered(local)
    await local.locator('.qr-button').click()
    await local.locator('.qr-box img').waitFor({ timeout: STEP })
    assert.equal(await local.locator('.qr-url').textContent(), `${lan[0]}#/`)
    assert.deepEqual(await local.locator('.qr-other').allTextContents(), lan.map((url) => `${url}#/`).slice(1))
    const first = await local.locator('.qr-box img').getAttribute('src')
    await local.locator('.qr-other').click()
    await local.waitForFunction((src) => document.querySelector('.qr-box img')?.getAttribute('src') !== src, first, { timeout: STEP })
    assert.equal(await local.locator('.qr-url').textContent(), `${lan[1]}#/`)
    await local.screenshot({ path: artifact('qr-lan-zh.png') })
    await local.context().close()
  })

  test('an ID too long for its arc is written smaller, whole; a usual one keeps its size', async () => {
    const long = 'ChromeOS-Firefox-8888-Workshop_Room_Wide-12'
    const guest = await newPage(env.browser, env.base, { locale: 'zh-CN', friendlyID: long })
    assert.equal(await waitForRegistered(guest), long)
    await waitForPeerButton(a, long)
    const arcOf = (id) =>
      a.locator(`.peer-button[data-peer="${id}"] .peer-arc`).evaluate((svg) => {
        const text = svg.querySelector('text')
        return {
          text: text.getComputedTextLength(),
          arc: svg.querySelector('path').getTotalLength(),
          size: Number(text.getAttribute('font-size')),
        }
      })
    const fitted = await arcOf(long)
    assert.ok(fitted.size < 20 && fitted.text <= fitted.arc, JSON.stringify(fitted))
    const usual = await arcOf(await waitForOwnId(b))
    assert.equal(usual.size, 20)
    await a.screenshot({ path: artifact('long-id-wide-zh.png') })
    await guest.context().close()
  })

  test('the pages raised no script errors', () => assertNoScriptErrors(a, b))
})
