// Several devices at once: texts of every kind arrive intact and credited to
// their sender, each device has its own conversation with unread counts, the
// state of a connection shows on both sides as it changes, and the chat reads
// well on a phone.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  CJK,
  NARROW,
  STEP,
  WIDE,
  artifact,
  assertNoScriptErrors,
  chatTexts,
  chooseFiles,
  connectPages,
  conversationState,
  newPage,
  openPages,
  t,
  typeAndSend,
  useServerAndBrowser,
  waitForChat,
  waitForConversation,
  waitForPeerButton,
  waitForRegistered,
} from './support.mjs'

const badgeOf = (page, id) =>
  page.evaluate((peer) => {
    const badge = document.querySelector(`.peer-button[data-peer="${peer}"]`)?.closest('.v-badge')?.querySelector('.v-badge__badge')
    return badge && getComputedStyle(badge).display !== 'none' ? badge.textContent.trim() : ''
  }, id)

async function waitForBadge(page, id, text) {
  await page.waitForFunction(
    ([peer, wanted]) => {
      const badge = document.querySelector(`.peer-button[data-peer="${peer}"]`)?.closest('.v-badge')?.querySelector('.v-badge__badge')
      return !!badge && getComputedStyle(badge).display !== 'none' && badge.textContent.trim() === wanted
    },
    [id, text],
    { timeout: STEP },
  )
}

const avatarsOf = (page, kind) => page.locator(`.chat-${kind} .avatar-id`).evaluateAll((els) => els.map((e) => e.textContent))

async function click(page, id) {
  await waitForPeerButton(page, id)
  await page.locator(`.peer-button[data-peer="${id}"]`).click()
}

describe('conversations between several devices', { timeout: 300_000 }, () => {
  const env = useServerAndBrowser()
  let a
  let b
  let c
  let idA
  let idB
  let idC

  before(async () => {
    ;[[a, b, c], [idA, idB, idC]] = await openPages(env.browser, env.base, [{ locale: 'zh-CN' }, { locale: 'zh-CN' }, { locale: 'en-US' }], {
      registered: true,
    })
  })

  test('texts with emoji and other characters beyond the BMP arrive intact, both ways', async () => {
    await connectPages(a, idA, b, idB)
    const texts = ['😀', '表情 😀', '𝄞 music, 👍🏽 thumbs, 🇨🇳 flag', 'plain ASCII']
    for (const text of texts) await typeAndSend(a, text)
    await waitForChat(b, 'recv', texts.at(-1))
    assert.deepEqual(await chatTexts(b, 'recv'), texts)
    await typeAndSend(b, '回复 🎉')
    await waitForChat(a, 'recv', '回复 🎉')
  })

  test('an incoming connection leaves the open conversation alone; texts are credited to their sender', async () => {
    // A talks to B; C connects to A and writes, and so does B.
    await click(c, idA)
    await waitForConversation(c, idA, 'open')
    await typeAndSend(c, 'msg from C')
    await typeAndSend(b, 'msg from B')
    await waitForChat(a, 'recv', 'msg from B')
    await waitForBadge(a, idC, '1')

    // A's open conversation is still B's: only B's texts, under B's avatar.
    await waitForConversation(a, idB, 'open')
    assert.deepEqual(await chatTexts(a, 'recv'), ['回复 🎉', 'msg from B'])
    assert.deepEqual([...new Set(await avatarsOf(a, 'recv'))], [idB])
    assert.equal(await badgeOf(a, idC), '1')
    assert.equal(await badgeOf(a, idB), '')
    // The row marks B as the open conversation.
    assert.equal(await a.locator(`.peer-button[data-peer="${idB}"]`).getAttribute('aria-pressed'), 'true')
    assert.equal(await a.locator(`.peer-button[data-peer="${idC}"]`).getAttribute('aria-pressed'), 'false')
    assert.match(await a.locator(`.peer-button[data-peer="${idC}"]`).getAttribute('aria-label'), new RegExp(t('zh', 'peers.unread', { count: 1 })))
    await a.screenshot({ path: artifact('unread-badge-wide-zh.png') })

    // Switching is a click: C's text under C's avatar, the badge gone, and
    // what A writes now goes to C only.
    await click(a, idC)
    await waitForConversation(a, idC, 'open')
    assert.deepEqual(await chatTexts(a, 'recv'), ['msg from C'])
    assert.deepEqual(await avatarsOf(a, 'recv'), [idC])
    assert.equal(await badgeOf(a, idC), '')
    await typeAndSend(a, 'to C only')
    await waitForChat(c, 'recv', 'to C only')
    await typeAndSend(b, 'B again')
    await waitForBadge(a, idB, '1')
    assert.deepEqual(await chatTexts(b, 'recv'), ['😀', '表情 😀', '𝄞 music, 👍🏽 thumbs, 🇨🇳 flag', 'plain ASCII'])

    // Back to B: its whole history, the new text included.
    await click(a, idB)
    await waitForChat(a, 'recv', 'B again')
    assert.deepEqual(await chatTexts(a, 'send'), ['😀', '表情 😀', '𝄞 music, 👍🏽 thumbs, 🇨🇳 flag', 'plain ASCII'])
  })

  test('the disconnect button shows on the other side within 3 s; a closed page at once; "Connected to" only while connected', async () => {
    // The disconnect button.
    await waitForConversation(b, idA, 'open')
    const pressed = Date.now()
    await a.locator('.conversation-header .disconnect').click()
    await waitForConversation(b, idA, 'closed', 3000)
    const ms = Date.now() - pressed
    assert.ok(ms < 3000, `B saw the departure after ${ms} ms`)
    assert.equal(await b.locator('.connected').count(), 0)
    assert.equal((await b.locator('.conversation-header h3').textContent()).trim(), t('zh', 'connection.closed'))
    assert.equal(await a.locator('.conversation-header').count(), 0)
    // Neither side makes that connection again by itself.
    await b.waitForTimeout(4000)
    assert.equal(await conversationState(b), 'closed')
    assert.equal(await a.locator('.conversation-header').count(), 0)

    // A closed page.
    const d = await newPage(env.browser, env.base, { locale: 'zh-CN' })
    const idD = await waitForRegistered(d)
    await click(a, idD)
    await waitForConversation(a, idD, 'open')
    await waitForConversation(d, idA, 'open')
    // A page that closes may come back: the conversation waits for it, and
    // says it is disconnected once the device has left the server.
    const closed = Date.now()
    await d.context().close()
    await a.waitForFunction(
      () => ['reconnecting', 'closed'].includes(document.querySelector('.conversation-header')?.dataset.state),
      null,
      { timeout: 3000 },
    )
    assert.ok(Date.now() - closed < 3000)
    assert.equal(await a.locator('.connected').count(), 0)
    await waitForConversation(a, idD, 'closed')
    // Sending into a conversation with nobody there: the text waits in it.
    await typeAndSend(a, 'anyone?')
    await a.locator('.chat-send .chat-delivery[data-delivery="pending"]').waitFor({ timeout: STEP })
    assert.equal(await a.locator('.message-field input').inputValue(), '')
  })

  test('a phone\'s width: the row stays compact and long unbroken text wraps', async () => {
    const phone = await newPage(env.browser, env.base, { locale: 'zh-CN', viewport: NARROW })
    const idPhone = await waitForRegistered(phone)
    for (const id of [idA, idB, idC]) await waitForPeerButton(phone, id)
    // Several devices share a row.
    const tops = await phone.locator('.peer-button').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().top)))
    assert.equal(new Set(tops).size, 1, `button rows at ${tops.join(', ')}`)

    await click(b, idPhone)
    await waitForConversation(phone, idB, 'open')
    const long = 'x'.repeat(300) + '😀'.repeat(40) + 'https://example.org/' + 'a'.repeat(200)
    await typeAndSend(b, long)
    await typeAndSend(phone, 'y'.repeat(250))
    await waitForChat(phone, 'recv', long)
    const overflow = await phone.evaluate(() => ({
      page: document.scrollingElement.scrollWidth,
      width: window.innerWidth,
      texts: [...document.querySelectorAll('.chat-text')].map((e) => e.getBoundingClientRect().right),
    }))
    assert.ok(overflow.page <= overflow.width, `the page scrolls sideways: ${overflow.page} > ${overflow.width}`)
    for (const right of overflow.texts) assert.ok(right <= overflow.width, `a text ends at ${right}`)
    await phone.screenshot({ path: artifact('long-text-narrow-zh.png'), fullPage: true })
    await b.screenshot({ path: artifact('long-text-wide-zh.png'), fullPage: true })
    await phone.context().close()
  })

  test('the chat follows new texts; a reader scrolled up is told more is there', async () => {
    await click(a, idC)
    await waitForConversation(a, idC, 'open')
    for (let i = 1; i <= 12; i++) await typeAndSend(c, `line ${i}`)
    await waitForChat(a, 'recv', 'line 12')
    const atEnd = () => a.locator('.chat-box').evaluate((box) => box.scrollHeight - box.scrollTop - box.clientHeight <= 24)
    await a.waitForFunction(() => {
      const box = document.querySelector('.chat-box')
      return box.scrollHeight > box.clientHeight && box.scrollHeight - box.scrollTop - box.clientHeight <= 24
    }, null, { timeout: STEP })
    assert.equal(await a.locator('.new-messages').count(), 0)

    await a.locator('.chat-box').evaluate((box) => (box.scrollTop = 0))
    await a.locator('.chat-frame.more-below').waitFor({ timeout: STEP })
    await typeAndSend(c, 'one more')
    await waitForChat(a, 'recv', 'one more')
    await a.locator('.new-messages').waitFor({ timeout: STEP })
    assert.equal(await atEnd(), false, 'the reader was left where they were')
    assert.equal((await a.locator('.new-messages').textContent()).trim(), t('zh', 'chat.newMessages'))
    await a.screenshot({ path: artifact('chat-more-below-zh.png') })
    await a.locator('.new-messages').click()
    await a.waitForFunction(() => {
      const box = document.querySelector('.chat-box')
      return box.scrollHeight - box.scrollTop - box.clientHeight <= 24
    }, null, { timeout: STEP })
    await a.locator('.new-messages').waitFor({ state: 'detached', timeout: STEP })
  })

  test('every button and link has an accessible name, and buttons speak the page\'s language', async () => {
    // The accessible tree as assistive technology reads it, with a file
    // chosen so that the picker's clear button is there too.
    for (const [page, locale] of [
      [a, 'zh'],
      [c, 'en'],
    ]) {
      await chooseFiles(page, { name: 'named.txt', buffer: Buffer.from('x') })
      const tree = await page.locator('body').ariaSnapshot()
      const controls = [...tree.matchAll(/^\s*- (button|link)(?: "([^"]*)")?/gm)].map(([, role, name]) => ({ role, name: name || '' }))
      assert.ok(controls.length > 10, tree)
      assert.deepEqual(controls.filter((control) => control.name.trim() === ''), [], tree)
      // The UI kit names the icons of its own controls "prepend icon" and
      // "clear icon" whatever the language; none of those may be left.
      if (locale === 'zh') {
        const untranslated = controls.filter((control) => control.role === 'button' && !CJK.test(control.name))
        assert.deepEqual(untranslated, [], tree)
      }
      for (const [selector, key] of [
        ['.qr-button', 'appBar.showQr'],
        ['.home-button', 'appBar.visitHome'],
        ['.community-button', 'appBar.visitCommunity'],
        ['.send-button', 'composer.send'],
        ['.choose-file-button', 'composer.fileLabel'],
        ['.clear-file-button', 'composer.clearFile'],
        ['.send-file-button', 'composer.sendFile'],
        ['.language-button', 'appBar.language'],
      ]) {
        assert.equal(await page.locator(selector).getAttribute('aria-label'), t(locale, key), `${locale} ${selector}`)
      }
      await page.locator('.clear-file-button').click()
      await page.locator('.clear-file-button').waitFor({ state: 'detached', timeout: STEP })
      assert.equal(await page.locator('#file').evaluate((input) => input.files.length), 0)
    }
  })

  test('the pages raised no script errors', () => assertNoScriptErrors(a, b, c))
})

describe('a device alone', { timeout: 120_000 }, () => {
  const env = useServerAndBrowser()

  // The send controls, and whether each is off.
  const controlsOff = (page) =>
    page.evaluate(() =>
      ['.send-button', '.choose-file-button', '.send-file-button', '#file'].map((s) => [s, document.querySelector(s).disabled]),
    )

  test('the row says in one sentence how to bring another device; the send controls are off and say so until one comes', async () => {
    for (const [locale, lang, viewport] of [
      ['zh-CN', 'zh', WIDE],
      ['en-US', 'en', NARROW],
    ]) {
      const page = await newPage(env.browser, env.base, { locale, viewport })
      await waitForRegistered(page)
      await page.locator('.peers-empty').waitFor({ timeout: STEP })
      const sentence = t(lang, 'peers.emptyHint', { address: `${env.base}/#/` })
      const row = await page.locator('.peers-empty').textContent()
      assert.ok(row.includes(t(lang, 'peers.empty')) && row.includes(sentence), row)
      assert.ok(!(await page.locator('.own-id').textContent()).includes(t(lang, 'identity.chooseReceiver')), 'nobody to click yet')
      assert.deepEqual(await controlsOff(page), [
        ['.send-button', true],
        ['.choose-file-button', true],
        ['.send-file-button', true],
        ['#file', true],
      ])
      assert.equal((await page.locator('.no-device-hint').textContent()).trim(), sentence)
      assert.equal(await page.locator('.send-file-button').getAttribute('aria-describedby'), 'no-device-hint')
      await page.screenshot({ path: artifact(`alone-${lang}.png`) })
      await page.locator('.empty-qr-button').click()
      await page.locator('.qr-box img').waitFor({ timeout: STEP })
      assert.equal(await page.locator('.qr-url').first().textContent(), `${env.base}/#/`)
      await page.locator('.qr-close').click()

      // Another device comes: everything is on, and the usual invitation is back.
      const other = await newPage(env.browser, env.base, { locale })
      const otherId = await waitForRegistered(other)
      await waitForPeerButton(page, otherId)
      await page.locator('.no-device-hint').waitFor({ state: 'detached', timeout: STEP })
      assert.equal(await page.locator('.send-file-button').getAttribute('aria-describedby'), null)
      assert.ok((await controlsOff(page)).every(([, off]) => off === false), JSON.stringify(await controlsOff(page)))
      assert.ok((await page.locator('.own-id').textContent()).includes(t(lang, 'identity.chooseReceiver')))
      assert.equal(await page.locator('.peers-empty').count(), 0)

      // Reloaded while the other device is there, the page never says it is
      // alone: before the server's first list it does not know.
      await page.addInitScript(() => {
        window.__saidAlone = false
        new MutationObserver(() => {
          if (document.querySelector('.peers-empty, .no-device-hint')) window.__saidAlone = true
        }).observe(document, { childList: true, subtree: true })
      })
      await page.reload()
      await waitForPeerButton(page, otherId)
      assert.equal(await page.evaluate(() => window.__saidAlone), false)
      await other.context().close()
      await page.context().close()
    }
  })
})
