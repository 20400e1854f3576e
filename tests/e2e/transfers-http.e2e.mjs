// Files between pages opened on a plain http address, as devices open Vantri
// on a LAN address: such a page has no private file system nor service
// worker, so the receiving engine puts the file's batches into IndexedDB as
// they arrive (where the browser keeps them on disk), builds the download
// from them and lets them go.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import {
  STEP,
  assertDownloadEquals,
  assertNoScriptErrors,
  connectPages,
  launchBrowser,
  openPages,
  sendFile,
  startServer,
  t,
  typeAndSend,
  waitForChat,
  waitForHint,
  waitForTransferState,
} from './support.mjs'

const HOST = process.env.E2E_HTTP_HOST
const MB = 1024 * 1024

const bin = (name, buffer) => ({ name, mimeType: 'application/octet-stream', buffer })

// Bytes per file name in the receiving page's IndexedDB store of batches.
function storedBytes(page) {
  return page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('vantri-incoming')
        open.onerror = () => reject(open.error)
        open.onsuccess = () => {
          const request = open.result.transaction('parts').objectStore('parts').openCursor()
          const bytes = {}
          request.onerror = () => reject(request.error)
          request.onsuccess = () => {
            const cursor = request.result
            if (!cursor) return resolve(Object.values(bytes).sort((x, y) => x - y))
            const [, file] = cursor.key
            bytes[file] = (bytes[file] || 0) + cursor.value.size
            cursor.continue()
          }
        }
      }),
  )
}

describe('transfers between pages on a plain http address', { timeout: 240_000 }, () => {
  let server
  let browser
  let a
  let b

  before(async () => {
    assert.ok(HOST, 'E2E_HTTP_HOST names the namespace’s plain http address (run-e2e.sh)')
    server = await startServer({ host: '0.0.0.0' })
    browser = await launchBrowser()
    const page = { locale: 'zh-CN' } // the language the transfer-state helper reads
    let ids
    ;[[a, b], ids] = await openPages(browser, `http://${HOST}:${server.port}`, [page, page])
    await connectPages(a, ids[0], b, ids[1])
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
  })

  test('the pages are plain http pages, without the private file system', async () => {
    for (const page of [a, b]) {
      assert.deepEqual(await page.evaluate(() => [isSecureContext, !!navigator.storage?.getDirectory]), [false, false])
    }
  })

  test('a batch arrives byte for byte, its files stored in IndexedDB on the way', async () => {
    const files = [bin('twelve.bin', randomBytes(12 * MB)), bin('one.bin', randomBytes(1)), bin('empty.bin', Buffer.alloc(0))]
    const { downloads } = await sendFile(a, b, files, true)
    for (const page of [a, b]) for (const f of files) await waitForTransferState(page, f.name, 'complete')
    const byName = new Map(files.map((f) => [f.name, f.buffer]))
    for (const d of downloads) await assertDownloadEquals(d, byName.get(d.suggestedFilename()))
    // Gone at the hand-over: the browser keeps what the download still reads.
    const until = Date.now() + STEP
    while ((await storedBytes(b)).length > 0 && Date.now() < until) await b.waitForTimeout(50)
    assert.deepEqual(await storedBytes(b), [])
  })

  test('a plain page copies a text the older way, and says why it has no notifications', async () => {
    await typeAndSend(a, 'copied on a plain page')
    await waitForChat(b, 'recv', 'copied on a plain page')
    await b.locator('.chat-recv .chat-copy').first().click()
    await waitForHint(b, t('zh', 'hint.copied'))
    await b.locator('.settings-button').click()
    await b.locator('.settings-card').waitFor({ timeout: STEP })
    assert.equal((await b.locator('.notify-note').textContent()).trim(), t('zh', 'appBar.notificationsInsecure'))
    assert.equal(await b.locator('.notify-switch input').isDisabled(), true)
    await b.keyboard.press('Escape')
  })

  test('the pages raised no script errors', () => {
    assertNoScriptErrors(a, b)
  })
})
