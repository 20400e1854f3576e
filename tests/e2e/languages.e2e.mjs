// The page's languages: Chinese browsers get the Chinese texts, any other
// English with no CJK character anywhere; the switch in the app bar changes
// the page at once, sets <html lang> and survives a reload; the rejection
// note travels in one wording and each page shows it in its own language.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  NARROW,
  STEP,
  WIDE,
  artifact,
  assertNoScriptErrors,
  chatTexts,
  cjkTexts,
  connectPages,
  newPage,
  sendFile,
  t,
  tooltipOf,
  useServerAndBrowser,
  waitForChat,
  waitForHint,
  waitForOwnId,
  waitForPeerButton,
} from './support.mjs'

// The rejection note as it travels between pages.
const REJECTION_NOTE = 'The remote end rejected to receive the file'

const htmlLang = (page) => page.evaluate(() => document.documentElement.lang)
const textOf = async (page, selector) => (await page.locator(selector).first().textContent()).trim()
const labelOf = (page, selector) => textOf(page, `${selector} label`)

// The texts of the screen that do not need a connection, in `locale`.
// A page with another device in its row invites a click on it; a page alone
// says how to bring one instead.
async function assertScreenTexts(page, locale) {
  assert.equal(await textOf(page, '.own-id h3'), t(locale, 'identity.heading'))
  const alone = (await page.locator('.peers-empty').count()) > 0
  const invitation = new RegExp(`${t(locale, 'identity.chooseReceiver')}$`)
  if (alone) assert.doesNotMatch(await textOf(page, '.own-id'), invitation)
  else assert.match(await textOf(page, '.own-id'), invitation)
  assert.equal(await labelOf(page, '.message-field'), t(locale, 'composer.messageLabel'))
  assert.equal(await labelOf(page, '.v-file-input'), t(locale, 'composer.fileLabel'))
  assert.equal(await textOf(page, '.notice-left .ad-label'), t(locale, 'notice.ad'))
  assert.equal(
    await textOf(page, '.powered-by'),
    t(locale, 'appBar.poweredBy', { community: t(locale, 'operator.community') }),
  )
}

async function waitForHeading(page, locale) {
  await page.waitForFunction((text) => document.querySelector('.own-id h3')?.textContent === text, t(locale, 'identity.heading'), {
    timeout: STEP,
  })
}

async function openQrDialog(page) {
  await page.locator('.qr-button').click()
  await page.locator('.qr-box img').waitFor({ timeout: STEP })
}

async function closeQrDialog(page) {
  await page.locator('.qr-close').click()
  await page.locator('.qr-box').waitFor({ state: 'hidden', timeout: STEP })
}

async function chooseLanguage(page, locale) {
  await page.locator('.language-button').click()
  await page.locator(`.language-list .language-${locale}`).click()
}

describe('languages', { timeout: 240_000 }, () => {
  const env = useServerAndBrowser()

  test('the browser\'s preferred language picks the page\'s language', async () => {
    const cases = [
      // [context locale, page locale, <html lang>]
      ['zh-CN', 'zh', 'zh-CN'],
      ['zh-TW', 'zh', 'zh-CN'],
      ['en-US', 'en', 'en'],
      ['en-GB', 'en', 'en'],
      ['fr-FR', 'en', 'en'],
    ]
    for (const [contextLocale, locale, lang] of cases) {
      const page = await newPage(env.browser, env.base, { locale: contextLocale })
      await waitForHeading(page, locale)
      assert.equal(await htmlLang(page), lang, contextLocale)
      assertNoScriptErrors(page)
      await page.context().close()
    }
  })

  test('a Chinese browser gets the described texts, tooltips and QR dialog included', async () => {
    const page = await newPage(env.browser, env.base, { locale: 'zh-CN' })
    await waitForOwnId(page)
    await waitForHint(page, 'Welcome')
    await assertScreenTexts(page, 'zh')
    // With another device there, the send controls are on and have their tooltips.
    const other = await newPage(env.browser, env.base, { locale: 'zh-CN' })
    await waitForPeerButton(page, await waitForOwnId(other))
    await assertScreenTexts(page, 'zh')
    for (const [selector, key] of [
      ['.qr-button', 'appBar.showQr'],
      ['.home-button', 'appBar.visitHome'],
      ['.community-button', 'appBar.visitCommunity'],
      ['.settings-button', 'appBar.settings'],
      ['.send-button', 'composer.send'],
      ['.send-file-button', 'composer.sendFile'],
    ]) {
      assert.equal(await tooltipOf(page, selector), t('zh', key), selector)
    }
    await openQrDialog(page)
    assert.equal(await textOf(page, '.qr-dialog .v-card__title'), t('zh', 'qr.title'))
    assert.equal(await textOf(page, '.qr-close'), t('zh', 'qr.close'))
    await closeQrDialog(page)
    // The same check that finds nothing on an English page finds these.
    assert.ok((await cjkTexts(page)).length >= 10, 'the CJK check sees the Chinese page')
    assertNoScriptErrors(page, other)
    await page.context().close()
    await other.context().close()
  })

  test('an English browser shows no CJK character anywhere, whatever is opened', async () => {
    const page = await newPage(env.browser, env.base, { locale: 'en-US' })
    const other = await newPage(env.browser, env.base, { locale: 'en-US' })
    await waitForOwnId(page)
    await waitForPeerButton(page, await waitForOwnId(other))
    await assertScreenTexts(page, 'en')
    assert.equal(await htmlLang(page), 'en')
    assert.deepEqual(await cjkTexts(page), [])
    await page.screenshot({ path: artifact('wide-en.png'), fullPage: true })

    for (const [selector, key] of [
      ['.qr-button', 'appBar.showQr'],
      ['.home-button', 'appBar.visitHome'],
      ['.community-button', 'appBar.visitCommunity'],
      ['.settings-button', 'appBar.settings'],
      ['.language-button', 'appBar.language'],
      ['.send-button', 'composer.send'],
      ['.send-file-button', 'composer.sendFile'],
    ]) {
      assert.equal(await tooltipOf(page, selector), t('en', key), selector)
    }
    await tooltipOf(page, '.peer-button')
    await tooltipOf(page, '.notice-left .notice-box a')
    await openQrDialog(page)
    assert.equal(await textOf(page, '.qr-dialog .v-card__title'), t('en', 'qr.title'))
    await page.screenshot({ path: artifact('qr-en.png') })
    assert.deepEqual(await cjkTexts(page), [])
    await closeQrDialog(page)

    // The language menu names Chinese in Chinese, marked as such; nothing else.
    await page.locator('.language-button').click()
    await page.locator('.language-list').waitFor({ timeout: STEP })
    assert.equal(await page.locator('.language-list .language-zh [lang="zh-CN"]').textContent(), '中文')
    await page.screenshot({ path: artifact('language-menu-en.png') })
    assert.deepEqual(await cjkTexts(page), [])
    await page.keyboard.press('Escape')
    await page.locator('.language-list').waitFor({ state: 'hidden', timeout: STEP })

    await page.setViewportSize(NARROW)
    await page.locator('.notice-left').waitFor({ state: 'hidden', timeout: STEP })
    await page.screenshot({ path: artifact('narrow-en.png'), fullPage: true })
    await page.setViewportSize(WIDE)
    assertNoScriptErrors(page, other)
    await page.context().close()
    await other.context().close()
  })

  test('the switch changes the page at once, sets <html lang> and survives a reload', async () => {
    const page = await newPage(env.browser, env.base, { locale: 'en-US' })
    await waitForOwnId(page)
    await assertScreenTexts(page, 'en')

    await chooseLanguage(page, 'zh')
    await waitForHeading(page, 'zh')
    await assertScreenTexts(page, 'zh')
    assert.equal(await htmlLang(page), 'zh-CN')
    assert.equal(await tooltipOf(page, '.qr-button'), t('zh', 'appBar.showQr'))
    await page.screenshot({ path: artifact('switched-zh.png') })

    // The language does not wait for the registration: a reloaded page may
    // find its ID still held by the page it replaces.
    await page.reload()
    await waitForHeading(page, 'zh')
    await assertScreenTexts(page, 'zh')
    assert.equal(await htmlLang(page), 'zh-CN')

    await chooseLanguage(page, 'en')
    await waitForHeading(page, 'en')
    assert.equal(await htmlLang(page), 'en')
    await page.reload()
    await waitForHeading(page, 'en')
    await assertScreenTexts(page, 'en')
    assert.deepEqual(await cjkTexts(page), [])
    assertNoScriptErrors(page)
    await page.context().close()
  })

  test('a rejected file: each page asks and reports in its own language; the note travels unchanged', { timeout: 120_000 }, async () => {
    const en = await newPage(env.browser, env.base, { locale: 'en-US' })
    const zh = await newPage(env.browser, env.base, { locale: 'zh-CN' })
    const idEn = await waitForOwnId(en)
    await connectPages(en, idEn, zh, await waitForOwnId(zh))
    assert.equal(await textOf(en, '.connected h3'), t('en', 'connection.heading'))
    assert.equal(await tooltipOf(en, '.disconnect'), t('en', 'connection.disconnect'))
    assert.equal(await textOf(zh, '.connected h3'), t('zh', 'connection.heading'))

    // English sends, Chinese refuses.
    const toZh = await sendFile(en, zh, { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') }, false)
    assert.equal(toZh.question.message, t('zh', 'file.askReceive', { name: 'a.txt' }))
    assert.equal(toZh.question.message, 'Are you sure to receive a.txt ? ')
    await waitForHint(en, t('en', 'hint.rejected'))
    await waitForChat(en, 'send', t('en', 'hint.rejected'))
    // The Chinese page shows the note exactly as it travelled.
    await waitForChat(zh, 'recv', REJECTION_NOTE)

    // Chinese sends, English refuses.
    const toEn = await sendFile(zh, en, { name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('b') }, false)
    assert.equal(toEn.question.message, t('en', 'file.askReceive', { name: 'b.txt' }))
    await waitForHint(zh, REJECTION_NOTE)
    await waitForChat(zh, 'send', REJECTION_NOTE)
    await waitForChat(en, 'recv', t('en', 'hint.rejected'))

    assert.deepEqual(await chatTexts(en, 'recv'), [t('en', 'hint.rejected')])
    assert.deepEqual(await cjkTexts(en), [])
    await en.screenshot({ path: artifact('chat-en.png'), fullPage: true })
    assertNoScriptErrors(en, zh)
  })
})
