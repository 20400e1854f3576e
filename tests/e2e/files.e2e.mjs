// Files between two connected pages: confirmed, rejected, text and empty
// files, and chat still working afterwards.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import {
  artifact,
  assertDownloadEquals,
  assertNoScriptErrors,
  connectPages,
  connIdLocator,
  downloadedBytes,
  openPages,
  sendFile,
  STEP,
  typeAndSend,
  useServerAndBrowser,
  waitForChat,
  waitForHint,
} from './support.mjs'

const REJECTED = 'The remote end rejected to receive the file'

describe('files between two browsers', { timeout: 240_000 }, () => {
  const env = useServerAndBrowser()
  let a
  let b
  let idA

  before(async () => {
    let idB
    ;[[a, b], [idA, idB]] = await openPages(env.browser, env.base, [{ locale: 'zh-CN' }, { locale: 'zh-CN' }])
    await connectPages(a, idA, b, idB)
  })

  test('the send-file button with no file chosen asks for one', async () => {
    await a.locator('#file').setInputFiles([])
    await a.locator('.send-file-button').click()
    await waitForHint(a, '请先选择文件')
  })

  test('a 5 MB file is confirmed, downloaded and equal byte for byte', { timeout: 120_000 }, async () => {
    const buffer = randomBytes(5 * 1024 * 1024)
    const { question, download } = await sendFile(a, b, { name: 'random.bin', mimeType: 'application/octet-stream', buffer }, true)
    assert.equal(question.message, 'Are you sure to receive random.bin ? ')
    assert.equal(question.from, `发送方： ${idA}`)
    assert.equal(question.size, '大小：5 MB')
    assert.equal(download.suggestedFilename(), 'random.bin')
    await assertDownloadEquals(download, buffer)
    for (const page of [a, b]) {
      await page.waitForFunction(
        () => document.querySelector('.transfer-progress')?.getAttribute('aria-valuenow') === '100',
        null,
        { timeout: STEP },
      )
      assert.equal((await page.locator('.transfer-line').first().textContent()).trim(), 'random.bin (5 MB)')
    }
  })

  test('after a file, texts still reach the other chat', async () => {
    await typeAndSend(b, 'after the file, from B')
    await waitForChat(a, 'recv', 'after the file, from B')
    await typeAndSend(a, 'after the file, from A')
    await waitForChat(b, 'recv', 'after the file, from A')
    assert.equal(await connIdLocator(b).textContent(), idA)
    await b.screenshot({ path: artifact('chat-zh.png'), fullPage: true })
  })

  test('a rejected file is reported to the sender', async () => {
    const { question } = await sendFile(b, a, { name: 'nope.txt', mimeType: 'text/plain', buffer: Buffer.from('no thanks') }, false)
    assert.equal(question.message, 'Are you sure to receive nope.txt ? ')
    await waitForHint(b, REJECTED)
    await waitForChat(b, 'send', REJECTED)
    await waitForChat(a, 'recv', REJECTED)
  })

  test('text files and empty files are saved too', async () => {
    const notes = Buffer.from('plain text\nsecond line\n')
    const sent = await sendFile(a, b, { name: 'notes.txt', mimeType: 'text/plain', buffer: notes }, true)
    await assertDownloadEquals(sent.download, notes)

    const empty = await sendFile(a, b, { name: 'empty.dat', mimeType: 'application/octet-stream', buffer: Buffer.alloc(0) }, true)
    assert.equal((await downloadedBytes(empty.download)).length, 0)
    await b.waitForFunction(
      () =>
        document.querySelector('.transfer-line')?.textContent.trim() === 'empty.dat (0 B)' &&
        document.querySelector('.transfer-progress')?.getAttribute('aria-valuenow') === '100',
      null,
      { timeout: STEP },
    )
  })

  test('the pages raised no script errors', () => assertNoScriptErrors(a, b))
})
