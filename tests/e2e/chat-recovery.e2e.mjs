// Nothing said is lost when a device reloads, leaves for a while or opens a
// second tab: the conversation comes back by itself, texts typed meanwhile
// are delivered once and in order with their marks on the sender's side,
// the history is there after a reload until it is cleared, and the tabs of
// one browser are one device.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  STEP,
  artifact,
  assertNoScriptErrors,
  chatTexts,
  connectPages,
  newPage,
  openPages,
  rowIds,
  sendFile,
  showingConsoleOf,
  t,
  trackErrors,
  typeAndSend,
  useServerAndBrowser,
  waitForChat,
  waitForConversation,
  waitForPeerButton,
  waitForRegistered,
} from './support.mjs'

const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)]

// Records every state and heading the conversation header shows from now
// on, each as "state|heading" with the moment it was first seen. Every
// change of the page is looked at as it happens: a state shown for a few
// ms, on a loaded machine, escapes a timer.
async function recordHeader(page) {
  await page.evaluate(() => {
    if (window.__headerObserver) window.__headerObserver.disconnect()
    window.__headerStates = []
    const look = () => {
      const header = document.querySelector('.conversation-header')
      const seen = header ? `${header.dataset.state}|${header.querySelector('h3')?.textContent.trim()}` : 'none|'
      if (window.__headerStates.at(-1)?.seen !== seen) window.__headerStates.push({ seen, at: Date.now() })
    }
    window.__headerObserver = new MutationObserver(look)
    window.__headerObserver.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true })
    look()
  })
}

const headerStates = (page) => page.evaluate(() => window.__headerStates)

// When the header was open again after having been anything else.
function reopenedAt(states) {
  const left = states.findIndex((s) => !s.seen.startsWith('open|'))
  const back = states.findIndex((s, i) => i > left && s.seen.startsWith('open|'))
  return left >= 0 && back > left ? states[back].at : null
}

// The delivery marks of the sender's own texts, as [text, mark].
const marks = (page) =>
  page.locator('.chat-send').evaluateAll((els) =>
    els.map((e) => [e.querySelector('.chat-text').textContent, e.querySelector('.chat-delivery')?.dataset.delivery ?? '']),
  )

async function waitForMarks(page, texts, mark, timeout = STEP) {
  await page.waitForFunction(
    ([wanted, m]) => {
      const shown = [...document.querySelectorAll('.chat-send')].map((e) => [
        e.querySelector('.chat-text').textContent,
        e.querySelector('.chat-delivery')?.dataset.delivery,
      ])
      return wanted.every((text) => shown.some(([t, d]) => t === text && d === m))
    },
    [texts, mark],
    { timeout },
  )
}

describe('conversations that survive reloads and departures', { timeout: 380_000 }, () => {
  const env = useServerAndBrowser()
  let a
  let b
  let idA
  let idB

  before(async () => {
    ;[[a, b], [idA, idB]] = await openPages(env.browser, env.base, [{ locale: 'zh-CN' }, { locale: 'en-US' }], { registered: true })
    await connectPages(a, idA, b, idB)
    await typeAndSend(a, 'before any reload')
    await waitForChat(b, 'recv', 'before any reload')
  })

  const logged = (body) => showingConsoleOf(() => ({ a, b }), body)

  test('the other page reloads: "Reconnecting…", then connected again with no click; the next text arrives within 5 s', logged(async (ctx) => {
    const reconnects = []
    const deliveries = []
    let reconnectingShown = 0
    // Each page reloads in turn, so that the page that dials first is once
    // the one that stayed and once the one that came back.
    const rounds = [
      [b, idB, a, idA, 'zh'],
      [a, idA, b, idB, 'en'],
      [b, idB, a, idA, 'zh'],
      [a, idA, b, idB, 'en'],
      [b, idB, a, idA, 'zh'],
    ]
    for (const [n, [reloaded, idReloaded, other, idOther, lang]] of rounds.entries()) {
      await recordHeader(other)
      const start = Date.now()
      await reloaded.reload()
      // Typed as soon as the other page shows again, without any click.
      const text = `round ${n} after the reload of ${idReloaded}`
      await typeAndSend(other, text)
      const sent = Date.now()
      await waitForChat(reloaded, 'recv', text)
      deliveries.push(Date.now() - sent)
      await waitForConversation(other, idReloaded, 'open')
      assert.ok(Date.now() - sent < 5000, `round ${n}: delivered ${Date.now() - sent} ms after it was sent`)
      await waitForMarks(other, [text], 'delivered')
      // The page that came back shows the conversation it had, open again.
      await waitForConversation(reloaded, idOther, 'open')
      assert.ok((await reloaded.locator('.chat-entry').count()) > 0, 'the reloaded page shows its history')

      // Between the drop and the return: "Reconnecting…" while the server
      // lists the device, "Disconnected" while its list, polled meanwhile,
      // does not (the reloading page has left the server for a moment).
      const recorded = await headerStates(other)
      const states = recorded.map((s) => s.seen)
      const between = states.slice(1, -1)
      assert.ok(between.length > 0, states.join(' → '))
      assert.ok(between.every((s) => /^(reconnecting|closed)\|/.test(s)), states.join(' → '))
      assert.equal(states.at(-1).split('|')[0], 'open', states.join(' → '))
      if (between.some((s) => s.startsWith('reconnecting|'))) {
        assert.ok(states.includes(`reconnecting|${t(lang, 'connection.reconnecting')}`), states.join(' → '))
        reconnectingShown++
      }
      reconnects.push(reopenedAt(recorded) - start)
      if (n === 0) await other.screenshot({ path: artifact('reconnected-zh.png') })
    }
    // Most drops come while the device is still listed.
    assert.ok(reconnectingShown >= 3, `"Reconnecting…" in ${reconnectingShown} of ${rounds.length} rounds`)
    ctx.diagnostic(`connected again after the other page's reload began: median ${median(reconnects)} ms (${reconnects.join(', ')})`)
    ctx.diagnostic(`text typed right after the reload delivered in: median ${median(deliveries)} ms (${deliveries.join(', ')})`)
    // Each text once, in order.
    const received = (await chatTexts(a, 'recv')).filter((text) => text.startsWith('round '))
    assert.deepEqual(received, ['round 1', 'round 3'].map((r) => `${r} after the reload of ${idA}`))
  }))

  test('texts typed while the other device is away wait, survive a reload of their page, and arrive once and in order when it is back', logged(async (ctx) => {
    const times = []
    for (let round = 0; round < 3; round++) {
      const texts = [`away ${round}: one`, `away ${round}: two 😀`, `away ${round}: three`]
      await b.goto('about:blank')
      await waitForConversation(a, idB, 'closed', 3000 + 3000)
      await typeAndSend(a, texts[0])
      await waitForMarks(a, texts.slice(0, 1), 'pending')
      if (round === 0) await a.screenshot({ path: artifact('pending-zh.png') })
      // The sender's page reloads meanwhile, the second text typed just
      // before: its texts are still there, waiting.
      await typeAndSend(a, texts[1])
      await a.reload()
      await waitForRegistered(a)
      await waitForMarks(a, texts.slice(0, 2), 'pending')
      await typeAndSend(a, texts[2])
      await waitForMarks(a, texts, 'pending')

      const back = Date.now()
      await b.goto(env.base + '/')
      await waitForMarks(a, texts, 'delivered', 15_000)
      times.push(Date.now() - back)
      const got = (await chatTexts(b, 'recv')).filter((text) => text.startsWith(`away ${round}:`))
      assert.deepEqual(got, texts)
    }
    ctx.diagnostic(`delivered after the other device's return: median ${median(times)} ms (${times.join(', ')})`)
    // Nothing arrives twice later on.
    await b.waitForTimeout(1500)
    const all = (await chatTexts(b, 'recv')).filter((text) => text.startsWith('away '))
    assert.equal(new Set(all).size, all.length, all.join(' | '))
    await b.screenshot({ path: artifact('delivered-en.png') })
    await a.screenshot({ path: artifact('delivered-zh.png') })
  }))

  test('the history is there after a reload, file entries too, and gone after "clear"', async () => {
    await waitForConversation(a, idB, 'open')
    await sendFile(a, b, { name: 'kept.txt', mimeType: 'text/plain', buffer: Buffer.from('kept in the history') }, true)
    await b.locator('.chat-file[data-src="recv"]', { hasText: 'kept.txt' }).waitFor({ timeout: STEP })
    await a.locator('.chat-file[data-src="send"]', { hasText: 'kept.txt' }).waitFor({ timeout: STEP })

    const before = { a: await marks(a), b: await chatTexts(b, 'recv') }
    assert.ok(before.a.length >= 12, JSON.stringify(before.a))
    assert.ok(before.a.every(([, mark]) => mark === 'delivered'), JSON.stringify(before.a))
    await a.reload()
    await waitForRegistered(a)
    await a.locator('.chat-file[data-src="send"]', { hasText: 'kept.txt' }).waitFor({ timeout: STEP })
    assert.deepEqual(await marks(a), before.a)
    assert.match(await a.locator('.chat-file').first().textContent(), new RegExp(t('zh', 'transfers.state.complete')))

    assert.equal((await a.locator('.clear-conversation').textContent()).trim(), t('zh', 'chat.clear'))
    await a.locator('.clear-conversation').click()
    await a.waitForFunction(() => document.querySelectorAll('.chat-entry').length === 0, null, { timeout: STEP })
    await a.reload()
    await waitForRegistered(a)
    await waitForConversation(a, idB, 'open')
    assert.equal(await a.locator('.chat-entry').count(), 0)
    // The other side's history is its own.
    assert.deepEqual(await chatTexts(b, 'recv'), before.b)
    // The conversation goes on.
    await typeAndSend(a, 'after clearing')
    await waitForChat(b, 'recv', 'after clearing')
    await waitForMarks(a, ['after clearing'], 'delivered')
  })

  test('a second tab is not in its sibling\'s row, and other devices tell the two apart', async () => {
    const c = await newPage(env.browser, env.base, { locale: 'en-US' })
    const idC = await waitForRegistered(c)
    await c.locator('.rename-button').click()
    await c.locator('.rename-field input').fill("Anna's laptop")
    await c.locator('.rename-save').click()
    await c.locator('.rename-form').waitFor({ state: 'detached', timeout: STEP })

    // The first tab talks to B.
    await waitForPeerButton(c, idB)
    await c.locator(`.peer-button[data-peer="${idB}"]`).click()
    await waitForConversation(c, idB, 'open')
    await typeAndSend(c, 'from the first tab')
    await waitForMarks(c, ['from the first tab'], 'delivered')

    const tab = trackErrors(await c.context().newPage())
    await tab.goto(env.base + '/')
    const idTab = await waitForRegistered(tab)
    assert.equal(idTab, `${idC}-2`)
    for (const [page, ids] of [
      [c, [idA, idB]],
      [tab, [idA, idB]],
      [b, [idA, idC, idTab]],
    ]) {
      for (const id of ids) await waitForPeerButton(page, id)
    }
    // Long enough for several polls: the sibling never shows.
    await c.waitForTimeout(2000)
    assert.deepEqual((await rowIds(c)).sort(), [idA, idB].sort())
    assert.deepEqual((await rowIds(tab)).sort(), [idA, idB].sort())
    // The second tab has an ID of its own: the first one's conversations are not its.
    assert.equal(await tab.locator('.chat-entry').count(), 0)
    assert.equal(await tab.locator('.conversation-header').count(), 0)

    const arc = (id) => b.locator(`.peer-button[data-peer="${id}"] textPath`).textContent()
    await b.waitForFunction(
      (id) => document.querySelector(`.peer-button[data-peer="${id}"] textPath`)?.textContent === "Anna's laptop (2)",
      idTab,
      { timeout: STEP },
    )
    assert.equal(await arc(idC), "Anna's laptop")
    await b.screenshot({ path: artifact('two-tabs-en.png') })

    // The second tab closes: the first is still no device of its own row, and
    // the other device sees one "Anna's laptop" again.
    await tab.close()
    await b.locator(`.peer-button[data-peer="${idTab}"]`).waitFor({ state: 'detached', timeout: STEP })
    assert.equal(await arc(idC), "Anna's laptop")
    assertNoScriptErrors(c)
    await c.context().close()
  })

  test('the pages raised no script errors', () => assertNoScriptErrors(a, b))
})
