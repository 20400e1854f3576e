// The page over HTTPS: with a certificate the server speaks TLS only; the
// pages load as a secure context, register over WSS (a page loaded over
// https may not open ws://), talk and send a file through the engine.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import {
  assertDownloadEquals,
  assertNoScriptErrors,
  connectPages,
  launchBrowser,
  newPage,
  selfSignedCertificate,
  sendFile,
  startServer,
  typeAndSend,
  waitForChat,
  waitForOwnId,
  waitForTransferState,
} from './support.mjs'

describe('the page over HTTPS', { timeout: 240_000 }, () => {
  let server
  let browser
  let a
  let b
  let idA
  let idB

  before(async () => {
    const { cert, key } = selfSignedCertificate()
    server = await startServer({ env: { PEER_TLSCERT: cert, PEER_TLSKEY: key }, scheme: 'https' })
    browser = await launchBrowser()
    a = await newPage(browser, server.base, { locale: 'zh-CN', ignoreHTTPSErrors: true })
    b = await newPage(browser, server.base, { locale: 'zh-CN', ignoreHTTPSErrors: true })
    ;[idA, idB] = await Promise.all([a, b].map(waitForOwnId))
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
  })

  test('the page is a secure context and both pages registered over WSS', async () => {
    for (const page of [a, b]) {
      assert.deepEqual(await page.evaluate(() => [location.protocol, window.isSecureContext]), ['https:', true])
    }
    assert.match(server.log(), /Server started listening\(\d+\)" tls_sha256="[0-9A-F:]{95}"/)
  })

  test('they connect, talk and send a file that arrives byte for byte', async () => {
    await connectPages(a, idA, b, idB)
    await typeAndSend(a, 'over TLS')
    await waitForChat(b, 'recv', 'over TLS')
    const file = { name: 'secure.bin', mimeType: 'application/octet-stream', buffer: randomBytes(3 * 1024 * 1024 + 7) }
    const { download } = await sendFile(a, b, file, true)
    await assertDownloadEquals(download, file.buffer)
    await waitForTransferState(a, file.name, 'complete')
  })

  // Chromium fetches no service worker under a certificate it does not
  // trust, even one the user let the page through with, and says so in the
  // console: such a page keeps received files in its stores.
  test('the pages raised no script errors, and have no service worker', async () => {
    for (const page of [a, b]) {
      assert.equal(await page.evaluate(async () => (await navigator.serviceWorker.getRegistration()) === undefined), true)
      page.errors = page.errors.filter((e) => e !== 'An SSL certificate error occurred when fetching the script.')
    }
    assertNoScriptErrors(a, b)
  })
})
