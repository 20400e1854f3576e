// The page recovers by itself: a reload keeps its ID and registration, a
// closed page leaves the others' rows, a restarted server is rejoined without
// a reload, and a page whose browser was killed comes back with its stored
// ID and token at once.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  CHROME_UA,
  STEP,
  assertNoScriptErrors,
  connectPages,
  launchBrowser,
  launchKillableBrowser,
  newPage,
  openPages,
  rowIds,
  startServer,
  statusOf,
  t,
  typeAndSend,
  useServerAndBrowser,
  waitForChat,
  waitForConversation,
  waitForHint,
  waitForNoPeerButton,
  waitForPeerButton,
  waitForRegistered,
} from './support.mjs'

// Records, in the page, every state of its peer row until collected.
async function recordRow(page) {
  await page.evaluate(() => {
    window.rowsSeen = []
    const sample = () => window.rowsSeen.push([...document.querySelectorAll('.peer-button')].map((e) => e.dataset.peer))
    window.rowRecorder = new MutationObserver(sample)
    window.rowRecorder.observe(document.querySelector('.peer-row'), { childList: true, subtree: true })
    sample()
  })
}

async function collectRows(page) {
  return page.evaluate(() => {
    window.rowRecorder.disconnect()
    return window.rowsSeen
  })
}

// Makes every document of `target` (a page or a context) note, in its own
// clock (ms since its navigation began), when it opened its signalling
// socket and when it first showed itself registered, so that no polling
// delay of the test counts, and every state it showed.
async function stampRegistration(target) {
  await target.addInitScript(() => {
    window.statusesSeen = []
    const BrowserSocket = window.WebSocket
    window.WebSocket = class extends BrowserSocket {
      constructor(...args) {
        super(...args)
        if (window.socketAt === undefined && String(args[0]).includes('/peerjs')) window.socketAt = performance.now()
      }
    }
    const check = () => {
      const status = document.querySelector('.own-id')?.dataset.status
      if (status && status !== window.statusesSeen.at(-1)) window.statusesSeen.push(status)
      if (window.registeredAt === undefined && status === 'registered') window.registeredAt = performance.now()
    }
    document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver(check).observe(document.body, { subtree: true, childList: true, attributes: true })
    })
  })
}

// When the page showed itself registered: { total } ms after its navigation
// began, and { registering } ms after it opened its signalling socket. The
// first counts the loading of the page, which a loaded machine stretches;
// the second is the registration itself.
function registrationTimes(page, timeout = STEP) {
  return page
    .waitForFunction(() => window.registeredAt && { total: window.registeredAt, registering: window.registeredAt - window.socketAt }, null, {
      timeout,
    })
    .then((handle) => handle.jsonValue())
    .then(({ total, registering }) => ({ total: Math.round(total), registering: Math.round(registering) }))
}

const noTakenMessage = async (page) => {
  assert.ok(!(await page.evaluate(() => window.statusesSeen)).includes('taken'))
  assert.equal(await page.locator('.own-id .taken').count(), 0)
  assert.doesNotMatch((await page.locator('.v-snack__content').textContent()) || '', /is taken|已被另一台设备使用/)
}

describe('the page recovers by itself', { timeout: 300_000 }, () => {
  const env = useServerAndBrowser()
  let a
  let b
  let idA
  let idB

  before(async () => {
    ;[[a, b], [idA, idB]] = await openPages(env.browser, env.base, [{ locale: 'zh-CN' }, { locale: 'zh-CN' }], { registered: true })
    await waitForPeerButton(b, idA)
  })

  test('a reload keeps the ID, registers again within 2 s with no "taken" message, and shows once in the other row', async (ctx) => {
    await recordRow(b)
    await stampRegistration(a)
    await a.reload()
    const ms = await registrationTimes(a)
    assert.equal(await waitForRegistered(a), idA)
    ctx.diagnostic(`registered ${ms.registering} ms after opening its socket, ${ms.total} ms after the reload's navigation`)
    assert.ok(ms.registering < 2000, `registered ${ms.registering} ms after opening its socket`)
    await noTakenMessage(a)
    // B's row never showed A twice, under its ID or a suffixed one.
    await waitForPeerButton(b, idA)
    const rows = await collectRows(b)
    for (const row of rows) {
      assert.ok(row.filter((id) => id === idA || id.startsWith(idA + '-')).length <= 1, row.join(', '))
    }
    // Still registered a few heartbeats later: no other page fights over the ID.
    await a.waitForTimeout(1500)
    assert.equal(await statusOf(a), 'registered')
  })

  test('a closed page leaves the other page\'s row within 3 s', async (ctx) => {
    const c = await newPage(env.browser, env.base, { locale: 'zh-CN' })
    const idC = await waitForRegistered(c)
    await waitForPeerButton(b, idC)
    const closed = Date.now()
    await c.context().close()
    await waitForNoPeerButton(b, idC, 3000 + 1500)
    const ms = Date.now() - closed
    ctx.diagnostic(`gone from the row ${ms} ms after the close`)
    assert.ok(ms < 3000, `gone from the row after ${ms} ms`)
  })

  test('a server restart: registered again without a reload within 5 s of its return; chats go on', async (ctx) => {
    const c = await newPage(env.browser, env.base, { locale: 'zh-CN' })
    const idC = await waitForRegistered(c)
    await waitForPeerButton(a, idC)
    await connectPages(a, idA, b, idB)

    await env.server.stop()
    for (const page of [a, b]) {
      await page.waitForFunction(() => document.querySelector('.own-id')?.dataset.status === 'away', null, { timeout: STEP })
    }
    await waitForHint(a, t('zh', 'hint.serverLost'))
    assert.equal(
      await a.locator('.own-id .reconnecting').textContent().then((text) => text.trim()),
      t('zh', 'identity.reconnecting'),
    )
    // The data connection does not pass through the server.
    await typeAndSend(a, 'while the server is away')
    await waitForChat(b, 'recv', 'while the server is away')
    // A connection attempt without the server fails, and says so.
    await a.locator(`.peer-button[data-peer="${idC}"]`).click()
    await waitForConversation(a, idC, 'failed')
    assert.equal(await a.locator('.connected').count(), 0)

    // Away long enough for the attempts to back off.
    await a.waitForTimeout(2500)
    env.server = await startServer({ port: env.server.port })
    const back = Date.now()
    for (const page of [a, b, c]) await waitForRegistered(page, 10_000)
    const ms = Date.now() - back
    ctx.diagnostic(`registered again ${ms} ms after the server's return`)
    assert.ok(ms < 5000, `registered again ${ms} ms after the server's return`)
    await waitForHint(a, t('zh', 'hint.serverBack'))
    assert.equal(await a.locator('.own-id .peer-id').textContent(), idA)

    // The poll and the connections work on: the list comes back, the old
    // connection carries texts, and a new one can be made.
    await waitForPeerButton(b, idA)
    await a.locator(`.peer-button[data-peer="${idB}"]`).click()
    await waitForConversation(a, idB, 'open')
    await typeAndSend(b, 'after the restart')
    await waitForChat(a, 'recv', 'after the restart')
    // The failed conversation: a click on its device tries again.
    await a.locator(`.peer-button[data-peer="${idC}"]`).click()
    await waitForConversation(a, idC, 'open')
    await waitForConversation(c, idA, 'open')
    await c.context().close()
  })

  test('a page whose browser was killed comes back with its stored ID and token and registers at once', async (ctx) => {
    const doomed = await launchKillableBrowser()
    const options = { locale: 'zh-CN', userAgent: CHROME_UA, permissions: ['camera', 'microphone'] }
    const context = await doomed.browser.newContext(options)
    const k = await context.newPage()
    await k.goto(env.base + '/')
    const idK = await waitForRegistered(k)
    await waitForPeerButton(b, idK)
    const stored = await context.storageState()
    assert.ok(stored.origins[0].localStorage.some((item) => item.name === 'vantri.identity'))

    // No close frame: the server keeps the registration until it falls silent.
    doomed.kill()
    await b.waitForTimeout(2000)
    assert.ok((await rowIds(b)).includes(idK))

    const again = await launchBrowser()
    try {
      const returning = await again.newContext({ ...options, storageState: stored })
      await stampRegistration(returning)
      const back = await returning.newPage()
      await back.goto(env.base + '/')
      const ms = await registrationTimes(back)
      assert.equal(await waitForRegistered(back), idK)
      ctx.diagnostic(`registered ${ms.registering} ms after opening its socket, ${ms.total} ms after navigation`)
      // At once: the server hands the page its own registration back, where
      // another token would wait out the server's 60 s of patience.
      assert.ok(ms.registering < 2000, `registered ${ms.registering} ms after opening its socket`)
      await noTakenMessage(back)
      // The server routes to the new socket: a connection reaches the page.
      await b.locator(`.peer-button[data-peer="${idK}"]`).click()
      await waitForConversation(back, idB, 'open')
      await typeAndSend(b, 'welcome back')
      await waitForChat(back, 'recv', 'welcome back')
    } finally {
      await again.close()
    }
  })

  test('the pages raised no script errors', () => assertNoScriptErrors(a, b))
})
