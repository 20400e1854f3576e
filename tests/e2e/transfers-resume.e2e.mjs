// Transfers that outlive a page: the receiver reloads at about 40 % of a
// 300 MB file and the file still arrives whole, in the download it streamed
// into before the reload, with little sent twice; the
// sender closes its page and the receiver says so within 10 s; the sender
// reloads, picks the file again, and the receiver goes on from what it kept.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import {
  answerQuestion,
  assertDownloadEquals,
  assertNoScriptErrors,
  chooseFiles,
  collectDownloads,
  connectPages,
  filesOnDisk,
  openPages,
  t,
  useServerAndBrowser,
  waitForQuestion,
  waitForRegistered,
  waitForTransferState,
} from './support.mjs'

const MB = 1024 * 1024
const TESTING = { hooks: true }
const bin = (name, buffer) => ({ name, mimeType: 'application/octet-stream', buffer })

// How far the latest entry of `name` on `page` is, in percent.
const progressOf = (page, name) =>
  page.evaluate((n) => {
    const entry = [...document.querySelectorAll('.transfer-entry')].find((e) => e.querySelector('.transfer-line')?.textContent.startsWith(`${n} (`))
    return entry ? Number(entry.querySelector('.transfer-progress').getAttribute('aria-valuenow')) : -1
  }, name)

async function waitForProgress(page, name, percent, timeout = 120_000) {
  await page.waitForFunction(
    ([n, p]) =>
      [...document.querySelectorAll('.transfer-entry')].some(
        (e) => e.querySelector('.transfer-line')?.textContent.startsWith(`${n} (`) && Number(e.querySelector('.transfer-progress')?.getAttribute('aria-valuenow')) >= p,
      ),
    [name, percent],
    { timeout },
  )
}

// Starts sending `file` from `from` to the open conversation; `to` accepts.
async function startSending(from, to, file) {
  await chooseFiles(from, file)
  await from.locator('.send-file-button').click()
  await waitForQuestion(to)
  await answerQuestion(to, true)
}

describe('transfers that outlive a page', { timeout: 380_000 }, () => {
  const env = useServerAndBrowser()

  test('the receiver reloads at about 40 % of 300 MB: the file completes byte for byte, at most 5 % sent twice', async (ctx) => {
    const page = { locale: 'zh-CN', testing: TESTING }
    const [[a, b], [idA, idB]] = await openPages(env.browser, env.base, [page, page])
    await connectPages(a, idA, b, idB)
    const file = bin('big-300.bin', randomBytes(300 * MB))
    const downloads = collectDownloads(b, 1, 300_000)
    let downloadCount = 0
    b.on('download', () => downloadCount++)
    await startSending(a, b, file)
    await waitForProgress(b, file.name, 40)
    const before = await progressOf(b, file.name)
    const reloadedAt = Date.now()
    await b.reload()
    assert.equal(await waitForRegistered(b), idB)
    // The reloaded page is not asked again and its entry goes on from where it was.
    await waitForProgress(b, file.name, before)
    const continuedMs = Date.now() - reloadedAt
    for (const p of [a, b]) await waitForTransferState(p, file.name, 'complete', {}, 300_000)
    assert.equal(await b.locator('.file-question').count(), 0)
    const [download] = await downloads
    await assertDownloadEquals(download, file.buffer)
    // The page's service worker served it, and the reloaded page went on in it.
    assert.ok(download.url().startsWith(`${env.base}/worker/downloads/`), download.url())
    assert.equal(downloadCount, 1)
    const sent = await a.evaluate(() => window.vantriTest.payloadSent())
    const twice = sent - file.buffer.length
    ctx.diagnostic(`reloaded at ${before} %; going on again ${continuedMs} ms after the reload; sent twice ${twice} bytes (${((100 * twice) / file.buffer.length).toFixed(2)} %)`)
    assert.ok(twice >= 0 && twice <= 0.05 * file.buffer.length, `sent twice: ${twice} bytes`)
    assertNoScriptErrors(a, b)
    await Promise.all([a.context().close(), b.context().close()])
  })

  test('the sender closes its page mid-transfer: the receiver says who left and how much arrived within 10 s', async (ctx) => {
    const page = { locale: 'zh-CN', testing: TESTING }
    const [[a, b], [idA, idB]] = await openPages(env.browser, env.base, [page, page])
    await connectPages(a, idA, b, idB)
    const file = bin('closed.bin', randomBytes(200 * MB))
    await startSending(a, b, file)
    await waitForProgress(b, file.name, 5)
    const closed = Date.now()
    await a.context().close()
    const left = t('zh', 'transfers.state.leftReceive', { peer: idA, done: '§', size: '200 MB' }).split('§')
    await b.waitForFunction(
      ([head, tail]) => [...document.querySelectorAll('.transfer-state')].some((e) => e.textContent.startsWith(head) && e.textContent.endsWith(tail)),
      left,
      { timeout: 15_000 },
    )
    const ms = Date.now() - closed
    const shown = await b.locator('.transfer-state').first().textContent()
    ctx.diagnostic(`"${shown}" ${ms} ms after the close`)
    assert.ok(ms < 10_000, `said so after ${ms} ms`)
    assert.equal(await b.locator('.transfer-speed').count(), 0, 'no speed for a device that left')
    assertNoScriptErrors(b)
    await b.context().close()
  })

  test('the sender reloads and picks the same file again: the receiver goes on from its stored position', async (ctx) => {
    const page = { locale: 'zh-CN', testing: TESTING }
    const [[a, b], [idA, idB]] = await openPages(env.browser, env.base, [page, page])
    await connectPages(a, idA, b, idB)
    const file = bin('again.bin', randomBytes(120 * MB))
    const downloads = collectDownloads(b, 1, 300_000)
    await startSending(a, b, file)
    await waitForProgress(b, file.name, 30)
    await a.reload()
    assert.equal(await waitForRegistered(a), idA)
    // What the receiver holds when the file comes again.
    await b.waitForTimeout(500)
    const kept = await progressOf(b, file.name)
    // The reloaded page lists the unfinished file and offers to pick it again.
    const line = a.locator(`.unfinished-send[data-name="${file.name}"]`)
    assert.equal(
      (await line.locator('.unfinished-text').textContent()).trim(),
      t('zh', 'transfers.unfinished', { name: file.name, size: '120 MB', peer: idB }),
    )
    assert.equal((await line.locator('.unfinished-pick').textContent()).trim(), t('zh', 'transfers.pickAgain'))
    const chooser = a.waitForEvent('filechooser')
    await line.locator('.unfinished-pick').click()
    await (await chooser).setFiles(filesOnDisk(file))
    await line.waitFor({ state: 'detached' })
    for (const p of [a, b]) await waitForTransferState(p, file.name, 'complete', {}, 300_000)
    assert.equal(await b.locator('.file-question').count(), 0, 'not asked again')
    const [download] = await downloads
    await assertDownloadEquals(download, file.buffer)
    const sent = await a.evaluate(() => window.vantriTest.payloadSent())
    ctx.diagnostic(`kept ${kept} %; the reloaded sender sent ${sent} of ${file.buffer.length} bytes`)
    assert.ok(sent <= file.buffer.length * (1 - (kept - 1) / 100), `sent ${sent} bytes after the receiver kept ${kept} %`)
    // One entry of the file on the receiving side: the new send took the old one over.
    assert.equal(await b.locator('.transfer-line', { hasText: `${file.name} (` }).count(), 1)
    assertNoScriptErrors(a, b)
  })
})
