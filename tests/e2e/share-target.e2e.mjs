// Sharing into the installed app on an HTTPS page: a share sheet's POST to
// the share route goes through the page's service worker, the page it opens
// offers the devices of the row, and the chosen one gets the shared file
// byte for byte and the text in its chat; the worker holds nothing after.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import {
  answerQuestion,
  assertDownloadEquals,
  assertNoScriptErrors,
  collectDownloads,
  filesOnDisk,
  newPage,
  selfSignedCertificate,
  showingConsoleOf,
  startServer,
  t,
  waitForChat,
  waitForOwnId,
  waitForQuestion,
} from './support.mjs'
import { LAUNCH, chromium } from './harness.mjs'

// Asks the page's service worker `op` of its share concern; resolves with the value.
const askShareWorker = (page, op) =>
  page.evaluate(async (operation) => {
    const worker = (await navigator.serviceWorker.getRegistration('/worker/')).active
    return new Promise((resolve, reject) => {
      navigator.serviceWorker.addEventListener('message', function heard(event) {
        if (event.data.reply !== 7001) return
        navigator.serviceWorker.removeEventListener('message', heard)
        if (event.data.ok) resolve(event.data.value)
        else reject(new Error(event.data.code))
      })
      worker.postMessage({ concern: 'share', id: 7001, op: operation })
    })
  }, op)

describe('sharing into the app', { timeout: 240_000 }, () => {
  let server
  let browser
  let a
  let b
  let idA
  let idB

  before(async () => {
    const { cert, key } = selfSignedCertificate()
    server = await startServer({ env: { PEER_TLSCERT: cert, PEER_TLSKEY: key }, scheme: 'https' })
    // Chromium runs no service worker for a certificate it does not trust,
    // even one clicked through; nor offers to install such a page. A phone
    // that shares into the app trusts the server's certificate.
    browser = await chromium.launch({ ...LAUNCH, args: [...LAUNCH.args, '--ignore-certificate-errors'] })
    a = await newPage(browser, server.base, { locale: 'en-US', ignoreHTTPSErrors: true })
    b = await newPage(browser, server.base, { locale: 'zh-CN', ignoreHTTPSErrors: true })
    ;[idA, idB] = await Promise.all([a, b].map(waitForOwnId))
  })

  after(async () => {
    if (browser) await browser.close()
    if (server) await server.stop()
  })

  test(
    'a POST to the share route through the worker offers the device picker, and the chosen device gets the file and the text',
    showingConsoleOf(
      () => ({ a, b }),
      async () => {
        // The page registered its worker on its own; once active, it serves
        // navigations to its scope.
        await a.waitForFunction(async () => !!(await navigator.serviceWorker.getRegistration('/worker/'))?.active)

        // What a share sheet does: a multipart POST navigating to the share route.
        const file = { name: 'shared.bin', buffer: randomBytes(300 * 1024 + 3) }
        await a.evaluate(() => {
          const form = document.createElement('form')
          form.id = 'share-sheet'
          form.method = 'post'
          form.enctype = 'multipart/form-data'
          form.action = '/worker/share'
          for (const [name, value] of [
            ['title', 'A page'],
            ['text', 'Have a look'],
            ['url', 'https://example.org/a'],
          ]) {
            const input = document.createElement('input')
            Object.assign(input, { name, value })
            form.append(input)
          }
          const files = Object.assign(document.createElement('input'), { type: 'file', name: 'files', multiple: true })
          form.append(files)
          document.body.append(form)
        })
        await a.locator('#share-sheet input[type=file]').setInputFiles(filesOnDisk(file))
        await a.evaluate(() => document.getElementById('share-sheet').submit())

        const picker = a.locator('.share-picker[data-status="open"]')
        await picker.waitFor()
        // The worker took the POST by its address, and controls no page: the
        // page's own requests (its file parts) never pass through it.
        assert.equal(await a.evaluate(() => navigator.serviceWorker.controller), null, 'no page is under the worker')
        assert.doesNotMatch(await a.evaluate(() => location.hash), /share=/, 'the address names the share no more')
        assert.match(await picker.locator('.share-picker-files').textContent(), /shared\.bin/)
        assert.equal(await picker.locator('.share-picker-text').textContent(), 'Have a look\nhttps://example.org/a')
        // Taken by the page: the worker holds nothing.
        assert.deepEqual(await askShareWorker(a, 'held'), [])

        // The page came back with the same ID; the other device is in the picker.
        assert.equal(await waitForOwnId(a), idA)
        const device = picker.locator(`.share-picker-device[data-peer="${idB}"]`)
        assert.equal(await device.getAttribute('aria-label'), t('en', 'share.sendTo', { name: idB }))
        const downloads = collectDownloads(b, 1)
        await device.click()
        await a.locator('.share-picker').waitFor({ state: 'hidden' })

        const question = await waitForQuestion(b)
        assert.match(question.message, /shared\.bin/)
        await answerQuestion(b, true)
        await assertDownloadEquals((await downloads)[0], file.buffer)
        await waitForChat(b, 'recv', 'Have a look\nhttps://example.org/a')
        await waitForChat(a, 'send', 'Have a look\nhttps://example.org/a')
        assert.deepEqual(await askShareWorker(a, 'held'), [])
      },
    ),
  )

  test('the pages raised no script errors', () => assertNoScriptErrors(a, b))
})
