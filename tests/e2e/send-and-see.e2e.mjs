// Sending in one step and seeing what arrives, on a laptop and a phone, in
// Chinese and English: a device's own send action, a drag that lights the
// device under it, files to three devices at once with one declining, the
// title and the notifications of a page in the background, copying a text,
// links, a received picture and the sender's preview in the question, and a
// transfer list that keeps the chat in view.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import {
  LAPTOP,
  NARROW,
  STEP,
  answerQuestion,
  artifact,
  assertDownloadEquals,
  assertNoScriptErrors,
  collectDownloads,
  filesOnDisk,
  newPage,
  showingConsoleOf,
  t,
  typeAndSend,
  useServerAndBrowser,
  waitForChat,
  waitForConversation,
  waitForHint,
  waitForPeerButton,
  waitForQuestion,
  waitForRegistered,
  waitForTransferState,
} from './support.mjs'

const bin = (name, buffer) => ({ name, buffer })

// Before the page's own scripts: every notification it makes is kept, so
// that the test can click it as a user would; every vibration is counted.
function watchAttention() {
  const Shown = window.Notification
  window.shownNotifications = []
  window.Notification = class extends Shown {
    constructor(title, options) {
      super(title, options)
      window.shownNotifications.push(this)
    }
  }
  window.vibrations = []
  navigator.vibrate = (pattern) => window.vibrations.push(pattern) > 0
}

async function open(env, options) {
  const page = await newPage(env.browser, env.base, { ...options, goto: false })
  await page.addInitScript(watchAttention)
  await page.goto(env.base + '/')
  return page
}

// Picks `files` in the system picker that a click on `selector` opens.
async function pickWith(page, selector, files, how = 'click') {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: STEP }), page.locator(selector)[how]()])
  assert.equal(chooser.isMultiple(), true)
  await chooser.setFiles(filesOnDisk(files))
}

const sendAction = (id) => `.peer-send-files[data-peer="${id}"]`

// The drag over `over` (a selector) as the browser hands it to the page,
// with a file made in the page; what the page shows while it lasts; and
// its end: the drop, unless `drop` is false (the drag then leaves the
// window). `meanwhile()` runs while the files are over it.
async function dragFiles(page, over, { drop = true, name = 'dragged.bin', meanwhile = async () => {} } = {}) {
  const fire = (types) =>
    page.evaluate(
      async ([selector, kinds, fileName]) => {
        if (!window.draggedFiles) {
          window.draggedFiles = new DataTransfer()
          window.draggedFiles.items.add(new File([new Uint8Array(3000).fill(7)], fileName))
        }
        const target = document.querySelector(selector)
        for (const type of kinds) target.dispatchEvent(new DragEvent(type, { dataTransfer: window.draggedFiles, bubbles: true, cancelable: true }))
        if (kinds.includes('drop') || kinds.includes('dragleave')) window.draggedFiles = null
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
        return {
          overlay: document.querySelector('.drop-overlay .drop-text')?.textContent.trim() ?? null,
          lit: [...document.querySelectorAll('.peer-drop-target .peer-button')].map((b) => b.dataset.peer),
        }
      },
      [over, types, name],
    )
  const seen = await fire(['dragenter', 'dragover'])
  await meanwhile()
  const after = await fire([drop ? 'drop' : 'dragleave'])
  return { ...seen, after: after.overlay !== null || after.lit.length > 0 }
}

// Makes a PNG in `page` (a red picture with a white square), as bytes.
async function pngOf(page, width, height) {
  const b64 = await page.evaluate(
    async ([w, h]) => {
      const canvas = new OffscreenCanvas(w, h)
      const g = canvas.getContext('2d')
      g.fillStyle = '#e53935'
      g.fillRect(0, 0, w, h)
      g.fillStyle = '#ffffff'
      g.fillRect(w / 4, h / 4, w / 2, h / 2)
      const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer())
      let text = ''
      for (const b of bytes) text += String.fromCharCode(b)
      return btoa(text)
    },
    [width, height],
  )
  return Buffer.from(b64, 'base64')
}

// Whether the last entry of the chat is whole between the app bar and the
// footer, on the page as it opens (not scrolled).
const lastTextInView = (page) =>
  page.evaluate(async () => {
    window.scrollTo(0, 0)
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
    const entries = document.querySelectorAll('.chat-entry')
    const last = entries[entries.length - 1].getBoundingClientRect()
    const bar = document.querySelector('.v-app-bar').getBoundingClientRect()
    const footer = document.querySelector('.v-footer').getBoundingClientRect()
    return { inView: last.top >= bar.bottom && last.bottom <= footer.top, last: [last.top, last.bottom], footerTop: footer.top }
  })

// Hides or shows `page` as a switch to another tab does: the document's
// visibility, and the event the page listens for.
function setHidden(page, hidden) {
  return page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { value: h ? 'hidden' : 'visible', configurable: true })
    Object.defineProperty(document, 'hidden', { value: h, configurable: true })
    document.dispatchEvent(new Event('visibilitychange'))
  }, hidden)
}

describe('sending in one step and seeing what arrives', { timeout: 360_000 }, () => {
  const env = useServerAndBrowser()
  // A: a laptop in Chinese that allows notifications and the clipboard;
  // B: a phone in English; C: a laptop in English; D: a phone in Chinese.
  let a, b, c, d
  let idA, idB, idC, idD
  const pages = () => ({ a, b, c, d })

  before(async () => {
    a = await open(env, { locale: 'zh-CN', viewport: LAPTOP, permissions: ['notifications', 'clipboard-read', 'clipboard-write'] })
    b = await open(env, { locale: 'en-US', viewport: NARROW, hasTouch: true })
    c = await open(env, { locale: 'en-US', viewport: LAPTOP })
    d = await open(env, { locale: 'zh-CN', viewport: NARROW, hasTouch: true })
    ;[idA, idB, idC, idD] = await Promise.all([a, b, c, d].map((p) => waitForRegistered(p)))
    for (const id of [idB, idC, idD]) await waitForPeerButton(a, id)
    await waitForPeerButton(b, idA)
  })

  test(
    'a device\'s send action picks files and sends them to it with no other click; on a phone it is there to tap',
    showingConsoleOf(pages, async () => {
      // The laptop: the action on B's button, named in the page's language.
      assert.equal(await a.locator(sendAction(idB)).getAttribute('aria-label'), t('zh', 'peers.sendFiles', { name: idB }))
      const file = bin('one-step.bin', randomBytes(200_000))
      const downloads = collectDownloads(b, 1)
      await pickWith(a, sendAction(idB), [file])
      assert.equal((await waitForQuestion(b)).message, t('en', 'file.askReceive', { name: file.name }))
      await answerQuestion(b, true)
      await assertDownloadEquals((await downloads)[0], file.buffer)
      // The device's conversation opened, with the file in it.
      await waitForConversation(a, idB, 'open')
      await a.locator('.chat-file', { hasText: file.name }).waitFor({ timeout: STEP })
      assert.equal(await c.locator('.file-question').count(), 0)

      // The phone: the action is on screen with no hover, and a tap sends.
      const box = await b.locator(sendAction(idA)).boundingBox()
      assert.ok(box && box.x >= 0 && box.x + box.width <= NARROW.width && box.width >= 24, JSON.stringify(box))
      assert.equal(await b.locator(sendAction(idA)).getAttribute('aria-label'), t('en', 'peers.sendFiles', { name: idA }))
      const back = bin('from-the-phone.txt', Buffer.from('tapped\n'))
      const toA = collectDownloads(a, 1)
      await pickWith(b, sendAction(idA), [back], 'tap')
      await waitForQuestion(a)
      await answerQuestion(a, true)
      await assertDownloadEquals((await toA)[0], back.buffer)
      // The phone's picker let the file go: the same file can be picked again.
      assert.equal(await b.locator(`${sendAction(idA)} ~ .peer-picker`).evaluate((input) => input.value), '')
      await b.screenshot({ path: artifact('send-action-phone-en.png') })
    }),
  )

  test(
    'a drag over a device lights it and says so; elsewhere it names the open conversation; the drop sends to the device under it',
    showingConsoleOf(pages, async () => {
      const onC = await dragFiles(a, `.peer-button[data-peer="${idC}"]`, { drop: false })
      assert.deepEqual(onC, { overlay: t('zh', 'drop.toDevice', { name: idC }), lit: [idC], after: false })
      // Elsewhere on the page: where a drop there would go.
      const onChat = await dragFiles(a, '.chat-box', { drop: false })
      assert.deepEqual(onChat, { overlay: t('zh', 'drop.toDevice', { name: idB }), lit: [], after: false })

      const downloads = collectDownloads(d, 1)
      const dropped = await dragFiles(a, `.peer-button[data-peer="${idD}"]`, {
        name: 'dropped-on-d.bin',
        meanwhile: () => a.screenshot({ path: artifact('drag-over-device-laptop-zh.png') }),
      })
      assert.deepEqual(dropped, { overlay: t('zh', 'drop.toDevice', { name: idD }), lit: [idD], after: false })
      assert.equal((await waitForQuestion(d)).message, t('zh', 'file.askReceive', { name: 'dropped-on-d.bin' }))
      await answerQuestion(d, true)
      await downloads
      assert.equal(await b.locator('.file-question').count(), 0, 'the open conversation\'s device was not asked')
    }),
  )

  test(
    'three devices chosen at once: each gets its own question and entries, and one declining leaves the others going',
    showingConsoleOf(pages, async () => {
      await a.locator('.choose-several').click()
      for (const id of [idB, idC, idD]) await a.locator(`.peer-button[data-peer="${id}"]`).click()
      assert.equal((await a.locator('.chosen-count').textContent()).trim(), t('zh', 'peers.chosenCount', { count: 3 }))
      assert.equal(await a.locator(`.peer-button[data-peer="${idC}"]`).getAttribute('aria-pressed'), 'true')
      await a.screenshot({ path: artifact('three-chosen-laptop-zh.png') })

      const file = bin('to-three.bin', randomBytes(3 * 1024 * 1024))
      const downloads = [b, d].map((p) => collectDownloads(p, 1))
      await pickWith(a, '.send-to-chosen', [file])
      for (const page of [b, c, d]) await waitForQuestion(page)
      assert.equal(await a.locator('.chosen-count').count(), 0, 'sent: the choice is over')

      // C declines first; B's and D's batches are still asking, untouched.
      await answerQuestion(c, false)
      await waitForTransferState(a, file.name, 'rejectedSend')
      const states = await a.evaluate((name) =>
        [...document.querySelectorAll('.transfer-entry')]
          .filter((e) => e.querySelector('.transfer-line').textContent.startsWith(`${name} (`))
          .map((e) => [e.querySelector('.transfer-peer').textContent.trim(), e.className.match(/transfer-(\w+)$/)[1]])
          .sort(),
      file.name)
      assert.deepEqual(
        states,
        [
          [t('zh', 'transfers.to', { peer: idB }), 'asking'],
          [t('zh', 'transfers.to', { peer: idC }), 'rejected'],
          [t('zh', 'transfers.to', { peer: idD }), 'asking'],
        ].sort(),
      )
      await answerQuestion(b, true)
      await answerQuestion(d, true)
      for (const got of downloads) await assertDownloadEquals((await got)[0], file.buffer)
      await a.waitForFunction(
        (name) =>
          [...document.querySelectorAll('.transfer-entry.transfer-complete .transfer-line')].filter((e) => e.textContent.startsWith(`${name} (`))
            .length === 2,
        file.name,
        { timeout: 60_000 },
      )
      await waitForHint(a, t('zh', 'hint.rejected'))
    }),
  )

  test(
    'a hidden page\'s title counts unread texts and questions and clears when seen; the notification opens the conversation',
    showingConsoleOf(pages, async () => {
      // Turned on from the settings: the context granted the permission already.
      await a.locator('.settings-button').click()
      await a.locator('.settings-card').waitFor({ timeout: STEP })
      assert.equal((await a.locator('.notify-switch label').textContent()).trim(), t('zh', 'appBar.notifications'))
      await a.locator('.notify-switch label').click()
      await a.waitForFunction(() => document.querySelector('.notify-switch input')?.getAttribute('aria-checked') === 'true', null, { timeout: STEP })
      await a.waitForTimeout(300) // the switch's own transition, for the picture
      await a.screenshot({ path: artifact('settings-notifications-laptop-zh.png') })
      await a.keyboard.press('Escape')
      assert.equal(await a.title(), 'Ostrelle')

      await waitForConversation(a, idB, 'open')
      await setHidden(a, true)
      await typeAndSend(b, 'are you there?')
      await typeAndSend(b, 'hello again')
      await waitForChat(a, 'recv', 'hello again')
      await a.waitForFunction(() => document.title === '(2) Ostrelle', null, { timeout: STEP })
      // C writes too (its conversation is not the open one), and D asks about a file.
      await c.locator(`.peer-button[data-peer="${idA}"]`).click()
      await waitForConversation(c, idA, 'open')
      await typeAndSend(c, 'from C')
      await a.waitForFunction(() => document.title === '(3) Ostrelle', null, { timeout: STEP })
      const asked = collectDownloads(a, 1)
      await pickWith(d, sendAction(idA), [bin('question.txt', Buffer.from('q'))], 'tap')
      await waitForQuestion(a)
      await a.waitForFunction(() => document.title === '(4) Ostrelle', null, { timeout: STEP })

      const shown = await a.evaluate(() => window.shownNotifications.map((n) => [n.title, n.body]))
      assert.deepEqual(shown, [
        [idB, 'are you there?'],
        [idB, 'hello again'],
        [idC, 'from C'],
        [t('zh', 'notify.files', { name: idD }), t('zh', 'file.askReceive', { name: 'question.txt' })],
      ])
      // The click on C's notification opens C's conversation.
      await a.evaluate(() => window.shownNotifications[2].dispatchEvent(new Event('click')))
      await waitForConversation(a, idC, 'open')
      await answerQuestion(a, true)
      await asked
      await setHidden(a, false)
      await a.waitForFunction(() => document.title === 'Ostrelle', null, { timeout: STEP })
      // Nothing is notified while the page is seen.
      await typeAndSend(b, 'seen now')
      await waitForConversation(a, idC, 'open')
      await a.locator(`.peer-button[data-peer="${idB}"]`).click()
      await waitForChat(a, 'recv', 'seen now')
      assert.equal(await a.evaluate(() => window.shownNotifications.length), 4)
      assert.equal(await a.title(), 'Ostrelle')
      // Only a phone vibrates for a question: the laptop did not.
      assert.equal(await a.evaluate(() => window.vibrations.length), 0)
    }),
  )

  test(
    'copy puts a text on the clipboard; a link is a link that opens apart, and markup stays text',
    showingConsoleOf(pages, async () => {
      const text = 'look: https://example.org/a?b=1&c=2, <b>not bold</b> 中文'
      await typeAndSend(b, text)
      await waitForChat(a, 'recv', text)
      const entry = a.locator('.chat-recv', { has: a.locator('.chat-text', { hasText: 'not bold' }) })
      const link = entry.locator('.chat-text a')
      assert.deepEqual(
        await link.evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute('href'), e.target, e.rel])),
        [['https://example.org/a?b=1&c=2', 'https://example.org/a?b=1&c=2', '_blank', 'noopener noreferrer']],
      )
      assert.equal(await entry.locator('.chat-text b').count(), 0, 'the markup stayed text')
      assert.equal(await entry.locator('.chat-text').textContent(), text)

      const copy = entry.locator('.chat-copy')
      assert.equal(await copy.getAttribute('aria-label'), t('zh', 'chat.copy'))
      await copy.click()
      await waitForHint(a, t('zh', 'hint.copied'))
      assert.equal(await a.evaluate(() => navigator.clipboard.readText()), text)
      // The copy of an English page is named in English.
      await a.locator(`.peer-button[data-peer="${idC}"]`).click()
      await waitForConversation(a, idC, 'open')
      await typeAndSend(a, 'for C')
      await waitForChat(c, 'recv', 'for C')
      assert.equal(await c.locator('.chat-recv .chat-copy').first().getAttribute('aria-label'), t('en', 'chat.copy'))
    }),
  )

  test(
    'a picture: the question shows the sender\'s preview, the conversation the picture, with open beside save; the phone vibrates',
    showingConsoleOf(pages, async () => {
      const png = bin('photo.png', await pngOf(b, 1200, 900))
      const downloads = collectDownloads(a, 1)
      await b.evaluate(() => (window.vibrations = []))
      await pickWith(a, sendAction(idB), [bin('nothing-to-see.bin', randomBytes(10))])
      await waitForQuestion(b)
      assert.deepEqual(await b.evaluate(() => window.vibrations), [[200, 100, 200]], 'the phone asked about a file vibrates')
      await answerQuestion(b, false)

      await pickWith(b, sendAction(idA), [png], 'tap')
      await waitForQuestion(a)
      const preview = a.locator('.file-question .file-question-preview')
      await a.waitForFunction(() => document.querySelector('.file-question-preview')?.naturalWidth > 0, null, { timeout: STEP })
      assert.equal(await preview.getAttribute('alt'), t('zh', 'file.preview', { name: png.name }))
      const shape = await preview.evaluate((img) => [img.naturalWidth, img.naturalHeight, img.src.length])
      assert.deepEqual(shape.slice(0, 2), [320, 240], 'the preview keeps the picture\'s shape, small')
      assert.ok(shape[2] < 64 * 1024 * 1.4, `a preview of ${shape[2]} characters`)
      await a.screenshot({ path: artifact('question-preview-laptop-zh.png') })
      await answerQuestion(a, true)
      await assertDownloadEquals((await downloads)[0], png.buffer)

      const picture = a.locator('.chat-file', { hasText: png.name }).locator('.received-picture')
      await a.waitForFunction(() => document.querySelector('.received-picture .picture-thumbnail')?.naturalWidth > 0, null, { timeout: STEP })
      assert.equal(await picture.locator('.picture-thumbnail').getAttribute('alt'), png.name)
      const open = picture.locator('.picture-open')
      assert.equal((await open.textContent()).trim(), t('zh', 'chat.open'))
      assert.equal(await open.getAttribute('rel'), 'noopener noreferrer')
      assert.equal(await picture.locator('.picture-save').getAttribute('download'), png.name)
      // Saved again, it is the file as it came.
      const again = collectDownloads(a, 1)
      await picture.locator('.picture-save').click()
      await assertDownloadEquals((await again)[0], png.buffer)
      // Opened, it shows in a tab of its own.
      const [tab] = await Promise.all([a.context().waitForEvent('page', { timeout: STEP }), open.click()])
      await tab.waitForLoadState()
      assert.match(tab.url(), /^blob:/)
      assert.equal(await tab.evaluate(() => document.querySelector('img')?.naturalWidth), 1200)
      await tab.close()
      await a.screenshot({ path: artifact('received-picture-laptop-zh.png') })
    }),
  )

  test(
    'ten finished transfers fold into one line and leave the chat\'s last texts in view on a laptop; shown, cleared',
    showingConsoleOf(pages, async () => {
      await a.locator('.transfer-clear-done').click()
      await a.locator('.transfer-summary').waitFor({ state: 'detached', timeout: STEP })
      const ten = Array.from({ length: 10 }, (_, i) => bin(`finished-${i + 1}.bin`, randomBytes(2000 + i)))
      const downloads = collectDownloads(a, 10)
      await pickWith(b, sendAction(idA), ten, 'tap')
      await waitForQuestion(a)
      await answerQuestion(a, true)
      await downloads
      await typeAndSend(b, 'the last text, still in view')
      await waitForChat(a, 'recv', 'the last text, still in view')
      await a.waitForFunction(
        (done) => document.querySelector('.transfer-done-count')?.textContent.trim() === done,
        t('zh', 'transfers.doneCount', { count: 10 }),
        { timeout: STEP },
      )
      assert.equal((await a.locator('.transfer-toggle-done').textContent()).trim(), t('zh', 'transfers.showDone'))
      assert.equal(await a.locator('.transfer-entry').first().isVisible(), false, 'folded')
      const folded = await lastTextInView(a)
      assert.ok(folded.inView, JSON.stringify(folded))
      await a.screenshot({ path: artifact('ten-finished-folded-laptop-zh.png') })

      // Shown on request, in the list's own scrolling frame.
      await a.locator('.transfer-toggle-done').click()
      await a.locator('.transfer-entry').first().waitFor({ timeout: STEP })
      assert.equal((await a.locator('.transfer-toggle-done').textContent()).trim(), t('zh', 'transfers.hideDone'))
      assert.equal(await a.locator('.transfer-finished .transfer-entry').count(), 10)
      await a.screenshot({ path: artifact('ten-finished-shown-laptop-zh.png') })

      // The sending phone, in English, folds its own.
      await b.locator('.transfer-summary').waitFor({ timeout: STEP })
      assert.equal((await b.locator('.transfer-toggle-done').textContent()).trim(), t('en', 'transfers.showDone'))
      await b.screenshot({ path: artifact('finished-folded-phone-en.png') })

      await a.locator('.transfer-clear-done').click()
      await a.locator('.transfer-summary').waitFor({ state: 'detached', timeout: STEP })
      assert.equal(await a.locator('.transfer-entry').count(), 0)
      // The conversation keeps its files.
      assert.ok((await a.locator('.chat-file', { hasText: 'finished-10.bin' }).count()) === 1)
    }),
  )

  test('the pages raised no script errors', async () => {
    await c.screenshot({ path: artifact('end-laptop-en.png') })
    await d.screenshot({ path: artifact('end-phone-zh.png') })
    assertNoScriptErrors(a, b, c, d)
  })
})
