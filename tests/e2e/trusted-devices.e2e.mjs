// Trusted devices: each browser's key lasts, so two devices show the same
// verification code on every connection and after reloads; a device trusted
// by its key shows a mark on its button and in the header, after a reload
// too; a page that takes its ID (or its name) with another key is warned
// about and gets a question for its files; files from a trusted device come
// without one once the user switches that on, still listed and cancellable;
// "forget" ends the trust; and a key renewed before it expires keeps it.
// The pages are opened on a plain http address, as devices open Vantri on
// a LAN address: no secure context, so no Web Locks and no crypto.subtle.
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
  newPage,
  showingConsoleOf,
  startServer,
  t,
  waitForConversation,
  waitForNoPeerButton,
  waitForPeerButton,
  waitForQuestion,
  waitForRegistered,
} from './support.mjs'
import { openPage } from './harness.mjs'

const MB = 1024 * 1024
// A device key that lives this long: its successor is announced after half
// of it and used after nine tenths (device-certificate.js).
const SHORT_KEY_MS = 16_000

const bin = (name, size) => ({ name, mimeType: 'application/octet-stream', buffer: randomBytes(size) })

async function waitForCode(page, peer) {
  await waitForConversation(page, peer, 'open')
  const code = page.locator('.conversation-header .verification-code')
  await code.waitFor({ timeout: STEP })
  return code.getAttribute('data-code')
}

// The header's standing for the open conversation with `peer` ('trusted',
// 'mismatch', 'untrusted'), once it shows `wanted`.
async function waitForStanding(page, peer, wanted) {
  await page.waitForFunction(
    ([id, standing]) => {
      const header = document.querySelector('.conversation-header')
      return (
        header?.dataset.state === 'open' &&
        header.querySelector('.conn-id')?.textContent === id &&
        header.querySelector('.device-trust')?.dataset.standing === standing &&
        !!header.querySelector('.trusted-mark') === (standing === 'trusted')
      )
    },
    [peer, wanted],
    { timeout: STEP },
  )
}

// The mark on `peer`'s button ('trusted', 'mismatch' or '').
const markOf = (page, peer) => page.locator(`.peer-button[data-peer="${peer}"]`).getAttribute('data-trust')

async function waitForMark(page, peer, wanted) {
  await page.waitForFunction(
    ([id, mark]) => {
      const button = document.querySelector(`.peer-button[data-peer="${id}"]`)
      return !!button && (button.dataset.trust || '') === mark && !!button.closest('.peer').querySelector('.trust-mark') === !!mark
    },
    [peer, wanted],
    { timeout: STEP },
  )
}

// Counts the file questions the page puts, from now on.
async function countQuestions(page) {
  await page.evaluate(() => {
    window.questionsPut = 0
    if (window.questionsSeen) return
    window.questionsSeen = new Set()
    new MutationObserver(() => {
      for (const card of document.querySelectorAll('.file-question')) {
        if (!window.questionsSeen.has(card.dataset.question)) window.questionsPut++
        window.questionsSeen.add(card.dataset.question)
      }
    }).observe(document.body, { childList: true, subtree: true })
  })
}

// Waits until the entry of `name` on the `locale` page shows the state `key`.
async function waitForState(page, locale, name, key) {
  const want = t(locale, `transfers.state.${key}`)
  await page.waitForFunction(
    ([n, w]) =>
      [...document.querySelectorAll('.transfer-entry')].some(
        (e) => e.querySelector('.transfer-line')?.textContent.startsWith(`${n} (`) && e.querySelector('.transfer-state')?.textContent === w,
      ),
    [name, want],
    { timeout: 60_000 },
  )
}

const questionsPut = (page) => page.evaluate(() => window.questionsPut)

async function sendPicked(from, files) {
  await chooseFiles(from, files)
  await from.locator('.send-file-button').click()
}

async function setAutoAccept(page, on) {
  const input = page.locator('.auto-accept-switch input')
  if ((await input.getAttribute('aria-checked')) !== String(on)) await page.locator('.auto-accept-switch label').click()
  await page.waitForFunction((v) => document.querySelector('.auto-accept-switch input')?.getAttribute('aria-checked') === v, String(on), {
    timeout: STEP,
  })
}

// Ends the open conversation from `page`. A page that closes or reloads is
// not always noticed at once by the other (its connection may seem open until
// it times out): the tests end the conversation first where that matters.
async function disconnect(page) {
  await page.locator('.conversation-header .disconnect').click()
  await page.locator('.conversation-header').waitFor({ state: 'detached', timeout: STEP })
}

// The device key a page uses, as its test hooks say.
const keyOf = (page) => page.evaluate(() => window.vantriTest.deviceKey())

// A page whose device calls itself `name`, as a user named it on an earlier visit.
async function namedPage(browser, base, name, options) {
  const page = await newPage(browser, base, { ...options, goto: false })
  await page.context().addInitScript((n) => localStorage.setItem('vantri.displayName', n), name)
  await page.goto(base + '/')
  return page
}

describe('trusted devices', { timeout: 300_000 }, () => {
  const env = { server: null, browser: null, base: '' }
  let a
  let b
  let idA
  let idB
  let firstCode
  const pages = () => ({ a, b })

  before(async () => {
    assert.ok(process.env.E2E_HTTP_HOST, 'E2E_HTTP_HOST names the namespace’s plain http address (run-e2e.sh)')
    env.server = await startServer({ host: '0.0.0.0' })
    env.base = `http://${process.env.E2E_HTTP_HOST}:${env.server.port}`
    env.browser = await launchBrowser()
    a = await newPage(env.browser, env.base, { locale: 'en-US' })
    b = await namedPage(env.browser, env.base, 'Bob', { locale: 'zh-CN' })
    ;[idA, idB] = await Promise.all([waitForRegistered(a), waitForRegistered(b)])
    assert.equal(await a.evaluate(() => window.isSecureContext), false)
  })

  after(async () => {
    if (env.browser) await env.browser.close()
    if (env.server) await env.server.stop()
  })

  test(
    'two devices show the same code on every connection and after both pages reload',
    showingConsoleOf(pages, async () => {
      await connectPages(a, idA, b, idB)
      firstCode = await waitForCode(a, idB)
      assert.match(firstCode, /^\d{6}$/)
      assert.equal(await waitForCode(b, idA), firstCode)

      // A second connection, made afresh.
      await disconnect(a)
      await connectPages(a, idA, b, idB)
      assert.equal(await waitForCode(a, idB), firstCode)
      assert.equal(await waitForCode(b, idA), firstCode)

      // New sessions: the conversation reconnects by itself.
      await Promise.all([a.reload(), b.reload()])
      assert.equal(await waitForCode(a, idB), firstCode)
      assert.equal(await waitForCode(b, idA), firstCode)
      assert.equal(await markOf(a, idB), '', 'nobody is trusted before the user says so')
    }),
  )

  test(
    'trusted on both sides: the mark in the header and on the button, in both sessions after a reload',
    showingConsoleOf(pages, async () => {
      await waitForStanding(a, idB, 'untrusted')
      assert.equal((await a.locator('.trust-button').textContent()).trim(), t('en', 'trust.trustButton'))
      assert.equal((await b.locator('.trust-button').textContent()).trim(), t('zh', 'trust.trustButton'))
      await a.locator('.trust-button').click()
      await b.locator('.trust-button').click()
      await waitForStanding(a, idB, 'trusted')
      await waitForStanding(b, idA, 'trusted')
      await waitForMark(a, idB, 'trusted')
      await waitForMark(b, idA, 'trusted')
      assert.equal(await a.locator('.trust-button').count(), 0)
      assert.equal((await a.locator('.trusted-mark').textContent()).trim(), t('en', 'trust.trusted'))
      assert.equal((await b.locator('.trusted-mark').textContent()).trim(), t('zh', 'trust.trusted'))
      assert.match(await a.locator(`.peer-button[data-peer="${idB}"]`).getAttribute('aria-label'), new RegExp(t('en', 'peers.trusted')))

      await Promise.all([a.reload(), b.reload()])
      await waitForStanding(a, idB, 'trusted')
      await waitForStanding(b, idA, 'trusted')
      await waitForMark(a, idB, 'trusted')
      await waitForMark(b, idA, 'trusted')
      assert.equal(await waitForCode(a, idB), firstCode)
      // The mark stays beside the ID, and the button after it on that line.
      for (const page of [a, b]) {
        const [id, disconnect] = await Promise.all(['.conn-id', '.disconnect'].map((s) => page.locator(`.conversation-header ${s}`).boundingBox()))
        assert.ok(Math.abs(id.y + id.height / 2 - (disconnect.y + disconnect.height / 2)) < disconnect.height, JSON.stringify({ id, disconnect }))
      }
      // Off until the user turns it on.
      assert.equal(await a.locator('.auto-accept-switch input').getAttribute('aria-checked'), 'false')
      assert.equal((await a.locator('.auto-accept-switch label').textContent()).trim(), t('en', 'trust.autoAccept'))
      assert.equal((await b.locator('.auto-accept-switch label').textContent()).trim(), t('zh', 'trust.autoAccept'))
    }),
  )

  test(
    'auto-accept: a question until it is switched on; then files come without one, listed and cancellable',
    showingConsoleOf(pages, async () => {
      await countQuestions(a)
      const asked = bin('asked.bin', 100_000)
      let downloads = collectDownloads(a, 1)
      await sendPicked(b, asked)
      await waitForQuestion(a)
      await answerQuestion(a, true)
      await assertDownloadEquals((await downloads)[0], asked.buffer)
      assert.equal(await questionsPut(a), 1)

      await setAutoAccept(a, true)
      const unasked = bin('unasked.bin', 300_000)
      downloads = collectDownloads(a, 1)
      await sendPicked(b, unasked)
      await assertDownloadEquals((await downloads)[0], unasked.buffer)
      await waitForState(a, 'en', 'unasked.bin', 'complete')
      assert.equal(await questionsPut(a), 1, 'no question for the second file')

      // Cancelled from the receiving page's list, with no question before
      // it. Directly, not through the server, so that it takes long enough.
      await b.locator('.settings-button').click()
      await b.locator('.fast-lane-switch label').click()
      await b.keyboard.press('Escape')
      await sendPicked(b, bin('stopped.bin', 40 * MB))
      const cancel = a.locator('.transfer-entry').filter({ hasText: 'stopped.bin (' }).locator('.transfer-cancel')
      await cancel.click({ timeout: STEP })
      await waitForState(a, 'en', 'stopped.bin', 'cancelled')
      await waitForState(b, 'zh', 'stopped.bin', 'cancelled')
      assert.equal(await questionsPut(a), 1)
    }),
  )

  test(
    "a page with the trusted device's ID or name and another key: the warning, and its files are asked about",
    showingConsoleOf(pages, async () => {
      const contextB = b.context()
      await disconnect(a)
      await b.close()
      await waitForNoPeerButton(a, idB)
      // A fresh browser context has an IndexedDB of its own: another key.
      const impostor = await newPage(env.browser, env.base, { locale: 'en-US', friendlyID: idB })
      assert.equal(await waitForRegistered(impostor), idB)
      await waitForPeerButton(a, idB)
      assert.equal(await markOf(a, idB), '', 'no mark before a connection shows the key')
      await a.locator(`.peer-button[data-peer="${idB}"]`).click()
      await waitForStanding(a, idB, 'mismatch')
      await waitForMark(a, idB, 'mismatch')
      assert.notEqual(await waitForCode(a, idB), firstCode)
      assert.equal((await a.locator('.trust-mismatch').textContent()).trim(), t('en', 'trust.mismatch'))
      assert.equal(await a.locator('.trust-mismatch').getAttribute('role'), 'alert')
      assert.equal(await a.locator('.auto-accept-switch').count(), 0)

      await countQuestions(a)
      await sendPicked(impostor, bin('from-impostor.bin', 50_000))
      await waitForQuestion(a)
      await answerQuestion(a, false)
      assert.equal(await questionsPut(a), 1)
      await disconnect(a)
      await impostor.close()
      await waitForNoPeerButton(a, idB)

      // Another ID under the trusted device's name.
      const namesake = await namedPage(env.browser, env.base, 'Bob', { locale: 'en-US' })
      const idN = await waitForRegistered(namesake)
      await connectPages(a, idA, namesake, idN)
      await waitForStanding(a, idN, 'mismatch')
      await disconnect(a)
      await namesake.context().close()
      await impostor.context().close()

      // The trusted device is back, in the browser that trusted A.
      b = await openPage(contextB, env.base)
      assert.equal(await waitForRegistered(b), idB)
      await a.locator(`.peer-button[data-peer="${idB}"]`).click()
      await waitForStanding(a, idB, 'trusted')
      await waitForMark(a, idB, 'trusted')
      assert.equal(await waitForCode(a, idB), firstCode)
    }),
  )

  test(
    'forget: the mark and the auto-accept end, and trust is offered again',
    showingConsoleOf(pages, async () => {
      await a.locator('.settings-button').click()
      await a.locator('.trusted-devices-button').click()
      const entry = a.locator('.trusted-device')
      await entry.first().waitFor({ timeout: STEP })
      assert.equal(await entry.count(), 1)
      assert.equal((await entry.locator('.trusted-label').textContent()).trim(), 'Bob')
      assert.equal(await entry.locator('.trusted-auto-accept input').getAttribute('aria-checked'), 'true')
      assert.equal(await entry.locator('.trusted-forget').getAttribute('aria-label'), t('en', 'trust.forgetDevice', { device: 'Bob' }))
      await entry.locator('.trusted-forget').click()
      await a.locator('.trusted-empty').waitFor({ timeout: STEP })
      await a.locator('.trusted-close').click()

      await waitForStanding(a, idB, 'untrusted')
      await waitForMark(a, idB, '')
      await a.locator('.trust-button').waitFor({ timeout: STEP })
      // B still trusts A: only A forgot. (B's new tab has no conversation open.)
      await waitForPeerButton(b, idA)
      await b.locator(`.peer-button[data-peer="${idA}"]`).click()
      await waitForStanding(b, idA, 'trusted')

      await countQuestions(a)
      await sendPicked(b, bin('after-forget.bin', 50_000))
      await waitForQuestion(a)
      await answerQuestion(a, false)
      assertNoScriptErrors(a, b)
    }),
  )

  test(
    'browsers that cannot keep a key: the page works, and trust is not offered where it would not last',
    showingConsoleOf(pages, async () => {
      const cases = [
        // No IndexedDB (blocked site data): neither a key nor trust is kept.
        ['noIndexedDB', () => Object.defineProperty(window, 'indexedDB', { value: undefined, configurable: true }), 'noStore'],
        // No generateCertificate: the browser makes a certificate per connection.
        ['noCertificates', () => (RTCPeerConnection.generateCertificate = undefined), ''],
      ]
      for (const [name, cripple, ownBlock] of cases) {
        const page = await newPage(env.browser, env.base, { locale: 'en-US', goto: false })
        await page.context().addInitScript(cripple)
        await page.goto(env.base + '/')
        const id = await waitForRegistered(page)
        await connectPages(a, idA, page, id)
        assert.equal(await waitForCode(page, idA), await waitForCode(a, id), name)
        const blocked = a.locator('.trust-blocked[data-block="notLasting"]')
        await blocked.waitFor({ timeout: STEP })
        assert.equal((await blocked.textContent()).trim(), t('en', 'trust.notLasting'), name)
        assert.equal(await a.locator('.trust-button').count(), 0, name)
        if (ownBlock) await page.locator(`.trust-blocked[data-block="${ownBlock}"]`).waitFor({ timeout: STEP })
        else await page.locator('.trust-button').waitFor({ timeout: STEP })
        assertNoScriptErrors(page)
        await disconnect(a)
        await page.context().close()
      }
    }),
  )

  test(
    'a key renewed before it expires keeps the trust and its auto-accept',
    showingConsoleOf(pages, async () => {
      // Two tabs of a new browser start at once: they end with one key. (A
      // returning browser's ID: two first visits at once would race for the
      // ID's cookie too.)
      const testing = { certificateLifetimeMs: SHORT_KEY_MS }
      const d = await newPage(env.browser, env.base, { locale: 'en-US', goto: false, testing, friendlyID: 'Linux-Chrome-Renewing' })
      const sibling = await openPage(d.context(), env.base, { testing, goto: false })
      await Promise.all([d.goto(env.base + '/'), sibling.goto(env.base + '/')])
      const idD = await waitForRegistered(d)
      await waitForRegistered(sibling)
      const firstKey = await keyOf(d)
      assert.equal(firstKey.lasting, true)
      assert.equal((await keyOf(sibling)).fingerprint, firstKey.fingerprint)
      await sibling.close()

      await connectPages(a, idA, d, idD)
      const codeBefore = await waitForCode(a, idD)
      await waitForStanding(a, idD, 'untrusted')
      await a.locator('.trust-button').click()
      await waitForStanding(a, idD, 'trusted')
      await setAutoAccept(a, true)

      // The successor comes after half the key's life and is used after nine tenths.
      await d.waitForFunction((fp) => window.vantriTest.deviceKey().fingerprint !== fp, firstKey.fingerprint, { timeout: SHORT_KEY_MS + STEP })
      await disconnect(a)
      await d.reload()
      assert.equal(await waitForRegistered(d), idD)
      await connectPages(a, idA, d, idD)
      await waitForStanding(a, idD, 'trusted')
      await waitForMark(a, idD, 'trusted')
      assert.notEqual(await waitForCode(a, idD), codeBefore, 'the connection shows the new key')

      await countQuestions(a)
      const file = bin('renewed.bin', 80_000)
      const downloads = collectDownloads(a, 1)
      await sendPicked(d, file)
      await assertDownloadEquals((await downloads)[0], file.buffer)
      assert.equal(await questionsPut(a), 0)

      await a.locator('.settings-button').click()
      await a.locator('.trusted-devices-button').click()
      await a.locator('.trusted-device').first().waitFor({ timeout: STEP })
      assert.equal(await a.locator('.trusted-device').count(), 1, 'one entry for the device, whichever key it holds')
      await a.locator('.trusted-close').click()
      assertNoScriptErrors(a, d)
      await d.context().close()
    }),
  )
})
