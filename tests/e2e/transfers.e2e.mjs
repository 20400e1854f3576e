// Files between pages that both know the transfer engine: a batch of edge
// sizes from the picker, files dropped on the page and on a device's button,
// a pasted file, cancels from either side, a connection closed mid-transfer,
// a damaged block, rapid clicks, and long names on a narrow screen.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import {
  answerQuestion,
  artifact,
  assertDownloadEquals,
  assertNoScriptErrors,
  chooseFiles,
  collectDownloads,
  connectPages,
  NARROW,
  newPage,
  openPages,
  sendFile,
  STEP,
  t,
  useServerAndBrowser,
  waitForHint,
  waitForOwnId,
  waitForPeerButton,
  waitForQuestion,
  waitForTransferState,
} from './support.mjs'

// The engine's block: 256 KiB less its 48-byte frame header.
const BLOCK = 256 * 1024 - 48
const MB = 1024 * 1024
const TESTING = { hooks: true }

const bin = (name, buffer) => ({ name, mimeType: 'application/octet-stream', buffer })

// The entry of the latest transfer named `name` on `page`.
const entry = (page, name) =>
  page.locator('.transfer-entry').filter({ has: page.locator('.transfer-line', { hasText: `${name} (` }) }).first()


// Waits until the transfer `name` on `page` has moved at least `percent`.
async function waitForProgress(page, name, percent) {
  await page.waitForFunction(
    ([n, p]) =>
      [...document.querySelectorAll('.transfer-entry')].some(
        (e) =>
          e.querySelector('.transfer-line')?.textContent.startsWith(`${n} (`) &&
          Number(e.querySelector('.transfer-progress')?.getAttribute('aria-valuenow')) >= p,
      ),
    [name, percent],
    { timeout: 60_000 },
  )
}

// Builds files in the page from base64 and hands them over as a drop on
// `selector` or as a paste: what the browser gives for a real one.
async function dropOrPaste(page, how, selector, files) {
  const payload = files.map((f) => ({ name: f.name, type: f.mimeType, data: f.buffer.toString('base64') }))
  await page.evaluate(
    ([kind, sel, list]) => {
      const dt = new DataTransfer()
      for (const f of list) {
        const bytes = Uint8Array.from(atob(f.data), (c) => c.charCodeAt(0))
        dt.items.add(new File([bytes], f.name, { type: f.type }))
      }
      const target = document.querySelector(sel)
      if (kind === 'paste') {
        target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }))
        return
      }
      for (const type of ['dragenter', 'dragover', 'drop']) {
        target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }))
      }
    },
    [how, selector, payload],
  )
}

async function assertSameFiles(downloads, files) {
  const byName = new Map(files.map((f) => [f.name, f.buffer]))
  assert.deepEqual(downloads.map((d) => d.suggestedFilename()).sort(), [...byName.keys()].sort())
  for (const d of downloads) await assertDownloadEquals(d, byName.get(d.suggestedFilename()))
}

describe('transfers between two engine pages', { timeout: 380_000 }, () => {
  const env = useServerAndBrowser()
  let a
  let b
  let c
  let idA
  let idB
  let idC

  before(async () => {
    const page = { locale: 'zh-CN', testing: TESTING }
    ;[[a, b, c], [idA, idB, idC]] = await openPages(env.browser, env.base, [page, page, page])
    await connectPages(a, idA, b, idB)
  })

  test('a batch of edge sizes from the picker: one question, every file byte for byte', async () => {
    const files = [
      bin('empty.bin', Buffer.alloc(0)),
      bin('one.bin', randomBytes(1)),
      bin('block-less-one.bin', randomBytes(BLOCK - 1)),
      bin('block.bin', randomBytes(BLOCK)),
      bin('block-and-one.bin', randomBytes(BLOCK + 1)),
      bin('thirty.bin', randomBytes(30 * MB)),
    ]
    const total = files.reduce((sum, f) => sum + f.buffer.length, 0)
    const { question, downloads } = await sendFile(a, b, files, true)
    assert.equal(question.message, t('zh', 'file.askReceiveMany', { count: 6, size: '30.75 MB' }))
    assert.equal(total, 30 * MB + 3 * BLOCK + 1)
    assert.equal(question.from, `${t('zh', 'file.from')} ${idA}`)
    await assertSameFiles(downloads, files)
    for (const page of [a, b]) {
      for (const f of files) await waitForTransferState(page, f.name, 'complete')
      assert.equal(await entry(page, 'thirty.bin').locator('.transfer-progress').getAttribute('aria-valuenow'), '100')
    }
    assert.equal((await entry(b, 'thirty.bin').locator('.transfer-line').textContent()).trim(), 'thirty.bin (30 MB)')
    assert.equal((await entry(b, 'thirty.bin').locator('.transfer-peer').textContent()).trim(), t('zh', 'transfers.from', { peer: idA }))
    assert.equal((await entry(a, 'thirty.bin').locator('.transfer-peer').textContent()).trim(), t('zh', 'transfers.to', { peer: idB }))
    assert.equal(await a.locator('.transfer-cancel').count(), 0, 'finished transfers have nothing to cancel')
  })

  test('one file: the described question, the sender and the size', async () => {
    const file = bin('photo 照片.jpg', randomBytes(1536))
    const { question, download } = await sendFile(b, a, file, true)
    assert.equal(question.message, 'Are you sure to receive photo 照片.jpg ? ')
    assert.equal(question.from, `${t('zh', 'file.from')} ${idB}`)
    assert.equal(question.size, t('zh', 'file.size', { size: '1.5 KB' }))
    await assertSameFiles([download], [file])
  })

  test('files dropped on the page go to the open conversation, on a button to that device, pasted ones too', async () => {
    const dropped = [bin('dropped-1.bin', randomBytes(70_000)), bin('dropped-2.txt', Buffer.from('dropped text\n'))]
    let downloads = collectDownloads(b, 2)
    await dropOrPaste(a, 'drop', '.chat-box', dropped)
    assert.equal((await waitForQuestion(b)).message, t('zh', 'file.askReceiveMany', { count: 2, size: '68.37 KB' }))
    await answerQuestion(b, true)
    await assertSameFiles(await downloads, dropped)

    // On C's button: C is asked, although B's conversation is the open one.
    await waitForPeerButton(a, idC)
    const onButton = bin('on-the-button.bin', randomBytes(4096))
    downloads = collectDownloads(c, 1)
    await dropOrPaste(a, 'drop', `.peer-button[data-peer="${idC}"]`, [onButton])
    assert.equal((await waitForQuestion(c)).message, 'Are you sure to receive on-the-button.bin ? ')
    await answerQuestion(c, true)
    await assertSameFiles(await downloads, [onButton])
    assert.equal(await b.locator('.file-question').count(), 0)

    const pasted = bin('pasted.png', randomBytes(20_000))
    downloads = collectDownloads(b, 1)
    await dropOrPaste(a, 'paste', 'body', [pasted])
    assert.equal((await waitForQuestion(b)).message, 'Are you sure to receive pasted.png ? ')
    await answerQuestion(b, true)
    await assertSameFiles(await downloads, [pasted])
  })

  test('rapid clicks on the send-file button start one transfer', async () => {
    await chooseFiles(a, bin('once.bin', randomBytes(10_000)))
    const downloads = collectDownloads(b, 1)
    // Three clicks within one task, faster than any hand.
    await a.locator('.send-file-button').evaluate((button) => {
      button.click()
      button.click()
      button.click()
    })
    await waitForHint(a, t('zh', 'hint.alreadySending'))
    await waitForQuestion(b)
    await answerQuestion(b, true)
    await downloads
    await waitForTransferState(a, 'once.bin', 'complete')
    assert.equal(await a.locator('.transfer-line', { hasText: 'once.bin (' }).count(), 1)
    assert.equal(await b.locator('.transfer-line', { hasText: 'once.bin (' }).count(), 1)
    assert.equal(await b.locator('.file-question').count(), 0, 'no second question')
    // The file went: the picker let it go, so a later click cannot send it again.
    assert.equal(await a.locator('#file').evaluate((input) => input.files.length), 0)
    assert.equal(await a.locator('.clear-file-button').count(), 0)
  })

  test('cancelled by the sender or by the receiver: both sides say so', async () => {
    for (const [canceller, name] of [
      [a, 'cancelled-by-sender.bin'],
      [b, 'cancelled-by-receiver.bin'],
    ]) {
      await chooseFiles(a, bin(name, randomBytes(30 * MB)))
      await a.locator('.send-file-button').click()
      await waitForQuestion(b)
      await answerQuestion(b, true)
      await waitForProgress(b, name, 1)
      await entry(canceller, name).locator('.transfer-cancel').click()
      for (const page of [a, b]) await waitForTransferState(page, name, 'cancelled')
      assert.equal(await entry(a, name).locator('.transfer-cancel').count(), 0)
    }
  })

  test('a data connection closed mid-transfer resumes where it stopped; the file arrives whole', async () => {
    const file = bin('resumed.bin', randomBytes(30 * MB))
    await chooseFiles(a, file)
    const downloads = collectDownloads(b, 1, 300_000)
    await a.locator('.send-file-button').click()
    await waitForQuestion(b)
    // The receiver's progress, sampled all along: a resume never goes back.
    await b.evaluate(() => {
      window.progressSamples = []
      setInterval(() => {
        const bar = [...document.querySelectorAll('.transfer-entry')].find((e) =>
          e.querySelector('.transfer-line')?.textContent.startsWith('resumed.bin ('),
        )
        if (bar) window.progressSamples.push(Number(bar.querySelector('.transfer-progress').getAttribute('aria-valuenow')))
      }, 50)
    })
    await answerQuestion(b, true)
    await waitForProgress(b, 'resumed.bin', 20)
    assert.equal(await b.evaluate(() => window.vantriTest.closeLinks()), 1)
    // Bounded for a loaded machine, where 30 MB may move at 0.5 MB/s.
    for (const page of [b, a]) await waitForTransferState(page, 'resumed.bin', 'complete', {}, 240_000)
    await assertSameFiles(await downloads, [file])
    const samples = await b.evaluate(() => window.progressSamples)
    const back = samples.findIndex((p, i) => i > 0 && p < samples[i - 1])
    assert.equal(back, -1, `progress went back at sample ${back}: ${samples.slice(Math.max(0, back - 3), back + 3)}`)
    assert.ok(samples.some((p) => p >= 20 && p < 100), 'the progress was sampled mid-transfer')
  })

  test('a block damaged on the way is found and the file fails on both sides', async () => {
    await a.evaluate(() => window.vantriTest.damageNextBlock())
    const downloads = []
    b.on('download', (d) => downloads.push(d))
    await chooseFiles(a, bin('damaged.bin', randomBytes(3 * BLOCK)))
    await a.locator('.send-file-button').click()
    await waitForQuestion(b)
    await answerQuestion(b, true)
    const reason = t('zh', 'transfers.reason.blockDigest')
    for (const page of [a, b]) await waitForTransferState(page, 'damaged.bin', 'failed', { reason })
    assert.deepEqual(downloads, [], 'nothing damaged is saved')
  })

  test('the pages raised no script errors', async () => {
    await a.screenshot({ path: artifact('transfers-sender-wide.png'), fullPage: true })
    await b.screenshot({ path: artifact('transfers-receiver-wide.png'), fullPage: true })
    assertNoScriptErrors(a, b, c)
  })
})

describe('long file names on a narrow and a wide screen', { timeout: 200_000 }, () => {
  const env = useServerAndBrowser()

  test('a long unbroken name wraps in the list and in the question', async () => {
    const name = `${'very-long-file-name-without-any-blank-'.repeat(6)}end.bin`
    const wideName = `${'wide-long-name-'.repeat(12)}end.bin`
    for (const [viewport, fileName, tag] of [
      [NARROW, name, 'narrow'],
      [{ width: 1280, height: 900 }, wideName, 'wide'],
    ]) {
      const a = await newPage(env.browser, env.base, { locale: 'zh-CN', viewport })
      const b = await newPage(env.browser, env.base, { locale: 'en-US', viewport })
      const [idA, idB] = await Promise.all([a, b].map(waitForOwnId))
      await connectPages(a, idA, b, idB)
      await chooseFiles(a, bin(fileName, randomBytes(2048)))
      const downloads = collectDownloads(b, 1)
      await a.locator('.send-file-button').click()
      await waitForQuestion(b)
      const questionBox = await b.locator('.file-question-text').boundingBox()
      assert.ok(questionBox.x + questionBox.width <= viewport.width, `${tag}: the question runs off the screen`)
      await b.screenshot({ path: artifact(`long-name-question-${tag}.png`) })
      await answerQuestion(b, true)
      await downloads
      for (const [page, who] of [
        [a, 'sender'],
        [b, 'receiver'],
      ]) {
        // Finished, the entry is folded away until shown.
        await page.locator('.transfer-toggle-done').click()
        await page.locator('.transfer-entry').first().waitFor({ timeout: STEP })
        const fits = await page.evaluate(() => {
          const line = document.querySelector('.transfer-line').getBoundingClientRect()
          const notice = document.querySelector('.notice-right')
          const noticeLeft = notice && notice.offsetParent ? notice.getBoundingClientRect().left : Infinity
          return {
            pageFits: document.documentElement.scrollWidth <= window.innerWidth,
            lineRight: line.right,
            limit: Math.min(window.innerWidth, noticeLeft),
            lines: Math.round(line.height / parseFloat(getComputedStyle(document.querySelector('.transfer-line')).lineHeight)),
          }
        })
        assert.ok(fits.pageFits, `${tag} ${who}: the page scrolls sideways`)
        assert.ok(fits.lineRight <= fits.limit + 0.5, `${tag} ${who}: the name runs to ${fits.lineRight} past ${fits.limit}`)
        assert.ok(fits.lines >= 2, `${tag} ${who}: the name did not wrap (${fits.lines} line)`)
        await page.screenshot({ path: artifact(`long-name-${tag}-${who}.png`), fullPage: true })
      }
      assertNoScriptErrors(a, b)
      await a.context().close()
      await b.context().close()
    }
  })
})
