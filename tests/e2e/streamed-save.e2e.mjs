// Received files streamed straight into their downloads by the page's
// service worker, on a secure page: a large file byte for byte with nothing
// of it in the browser's storage, a small one whole as before; a cancel
// mid-stream, in the page or in the browser's downloads, ends the file on
// both sides and its download. A plain http page has no worker: the
// question says that a large file would be held in memory in a private
// window, where a secure page's question says nothing.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import {
  STEP,
  answerQuestion,
  assertDownloadEquals,
  assertNoScriptErrors,
  chooseFiles,
  collectDownloads,
  connectPages,
  launchBrowser,
  openPages,
  startServer,
  t,
  waitForQuestion,
  waitForTransferState,
} from './support.mjs'

const HOST = process.env.E2E_HTTP_HOST
const MB = 1024 * 1024
// A file the question warns about (LARGE_IN_MEMORY_BYTES of transfer-view.js).
const LARGE_IN_MEMORY = 256 * MB

const bin = (name, buffer) => ({ name, mimeType: 'application/octet-stream', buffer })

// Bytes of received files in the page's origin private file system.
const storedOnDisk = (page) =>
  page.evaluate(async () => {
    const root = await navigator.storage.getDirectory()
    let bytes = 0
    const walk = async (dir) => {
      for await (const entry of dir.values()) {
        if (entry.kind === 'directory') await walk(entry)
        else bytes += (await entry.getFile()).size
      }
    }
    await walk(root)
    return bytes
  })

async function waitForProgress(page, name, percent) {
  await page.waitForFunction(
    ([n, p]) =>
      [...document.querySelectorAll('.transfer-entry')].some(
        (e) => e.querySelector('.transfer-line')?.textContent.startsWith(`${n} (`) && Number(e.querySelector('.transfer-progress')?.getAttribute('aria-valuenow')) >= p,
      ),
    [name, percent],
    { timeout: 60_000 },
  )
}

// Sends `files` from `from`; `to` is asked and answers `accept` once the
// question was read. Resolves with the question's memory notice ('' when
// it says nothing).
async function offer(from, to, files, accept) {
  await chooseFiles(from, files)
  await from.locator('.send-file-button').click()
  await waitForQuestion(to)
  const notice = to.locator('.file-question .file-question-memory')
  const said = (await notice.count()) > 0 ? (await notice.textContent()).trim() : ''
  await answerQuestion(to, accept)
  return said
}

describe('received files streamed into their downloads', { timeout: 300_000 }, () => {
  let server
  let browser

  before(async () => {
    server = await startServer({ host: '0.0.0.0' })
    browser = await launchBrowser()
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
  })

  describe('on a secure page', () => {
    let a
    let b

    before(async () => {
      const page = { locale: 'zh-CN' }
      let ids
      ;[[a, b], ids] = await openPages(browser, `http://127.0.0.1:${server.port}`, [page, page])
      await connectPages(a, ids[0], b, ids[1])
    })

    test('a large file streams into its download byte for byte, kept nowhere else; a small one comes whole', async () => {
      const large = bin('large.bin', randomBytes(40 * MB))
      const small = bin('small.bin', randomBytes(MB))
      const downloads = collectDownloads(b, 2)
      assert.equal(await offer(a, b, [large, small], true), '')
      for (const page of [a, b]) for (const f of [large, small]) await waitForTransferState(page, f.name, 'complete')
      const byName = new Map((await downloads).map((d) => [d.suggestedFilename(), d]))
      await assertDownloadEquals(byName.get(large.name), large.buffer)
      await assertDownloadEquals(byName.get(small.name), small.buffer)
      // The large one was the worker's stream; the small one a Blob, as the page may show it.
      assert.ok(byName.get(large.name).url().startsWith(`http://127.0.0.1:${server.port}/worker/downloads/`), byName.get(large.name).url())
      assert.ok(byName.get(small.name).url().startsWith('blob:'), byName.get(small.name).url())
      // What the private file system holds is the small file, kept while its download reads it.
      assert.ok((await storedOnDisk(b)) <= small.buffer.length, 'nothing of the large file on disk but its download')
    })

    const cancels = [
      { by: 'the receiver cancels it in the page', cancel: (b) => b.locator('.transfer-entry .transfer-cancel').first().click() },
      { by: 'the user cancels its download in the browser', cancel: (b, download) => download.cancel() },
    ]
    for (const c of cancels) {
      test(`a file cancelled mid-stream, as ${c.by}: cancelled on both sides, its download gone`, async () => {
        const file = bin(`cancelled-${cancels.indexOf(c)}.bin`, randomBytes(120 * MB))
        const downloads = collectDownloads(b, 1)
        await offer(a, b, [file], true)
        const [download] = await downloads
        await waitForProgress(b, file.name, 15)
        await c.cancel(b, download)
        for (const page of [a, b]) await waitForTransferState(page, file.name, 'cancelled')
        assert.notEqual(await download.failure(), null, 'the download did not complete')
        // The worker let the stream go: nothing remains open in it.
        assert.equal(await b.evaluate(() => document.querySelectorAll('iframe').length), 0)
      })
    }

    test('a question about a large file says nothing of memory', async () => {
      assert.equal(await offer(a, b, [bin('large-question.bin', Buffer.alloc(LARGE_IN_MEMORY))], false), '')
    })

    test('the secure pages raised no script errors', () => {
      assertNoScriptErrors(a, b)
    })
  })

  describe('on a plain http page', () => {
    test('no worker, and the question about a large file says a private window holds it in memory', async () => {
      assert.ok(HOST, 'E2E_HTTP_HOST names the namespace’s plain http address (run-e2e.sh)')
      const [[a, b], ids] = await openPages(browser, `http://${HOST}:${server.port}`, [{ locale: 'zh-CN' }, { locale: 'en-US' }])
      await connectPages(a, ids[0], b, ids[1])
      assert.deepEqual(await b.evaluate(() => [isSecureContext, !!navigator.serviceWorker]), [false, false])
      const said = await offer(a, b, [bin('large-plain.bin', Buffer.alloc(LARGE_IN_MEMORY))], false)
      assert.equal(said, t('en', 'file.memory.privateWindow'))
      assert.equal(await b.locator('.file-question').count(), 0, 'answered')
      // Below the bound it says nothing.
      assert.equal(await offer(a, b, [bin('small-plain.bin', Buffer.alloc(MB))], false), '')
      await b.waitForFunction(() => document.querySelectorAll('.file-question').length === 0, null, { timeout: STEP })
      assertNoScriptErrors(a, b)
    })
  })
})
