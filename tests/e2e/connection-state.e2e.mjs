// What the conversation header says about a connection: how the devices are
// connected and the round trip, the verification code both sides compare,
// and, when no connection can be made, why.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  STEP,
  assertNoScriptErrors,
  connectPages,
  newPage,
  openPages,
  t,
  useServerAndBrowser,
  waitForPeerButton,
  waitForRegistered,
} from './support.mjs'

const codeOf = (page) => page.locator('.verification-code').getAttribute('data-code')

describe('connection state and verification code', { timeout: 240_000 }, () => {
  const env = useServerAndBrowser()
  let a
  let b
  let idA
  let idB

  before(async () => {
    ;[[a, b], [idA, idB]] = await openPages(env.browser, env.base, [{ locale: 'zh-CN' }, { locale: 'en-US' }], { registered: true })
  })

  test('both pages show the same verification code, the local path and the round trip', async () => {
    await connectPages(a, idA, b, idB)
    for (const page of [a, b]) await page.locator('.verification-code').waitFor({ timeout: STEP })
    const code = await codeOf(a)
    assert.match(code, /^\d{6}$/)
    assert.equal(await codeOf(b), code)
    assert.equal((await a.locator('.verification-code').textContent()).trim(), `${code.slice(0, 3)} ${code.slice(3)}`)
    assert.equal((await a.locator('.verification-hint').textContent()).trim(), t('zh', 'trust.compare'))
    assert.equal((await b.locator('.verification-hint').textContent()).trim(), t('en', 'trust.compare'))

    // Two pages on one machine meet over loopback: the local network.
    for (const [page, locale] of [
      [a, 'zh'],
      [b, 'en'],
    ]) {
      await page.locator('.conn-path[data-path="local"]').waitFor({ timeout: STEP })
      const [path, rtt] = (await page.locator('.conn-path').textContent()).trim().split(' · ')
      assert.equal(path, t(locale, 'connection.pathLocal'))
      const roundTrip = new RegExp(`^${t(locale, 'connection.roundTrip', { ms: '\\d+' })}$`)
      assert.ok(rtt === t(locale, 'connection.roundTripUnder1') || roundTrip.test(rtt), rtt)
    }
  })

  test('a new connection between the same devices shows the same code on both sides: each browser keeps its key', async () => {
    const before = await codeOf(a)
    await a.locator('.disconnect').click()
    await b.waitForFunction(() => document.querySelector('.conversation-header')?.dataset.state === 'closed', null, {
      timeout: STEP,
    })
    await connectPages(a, idA, b, idB)
    for (const page of [a, b]) {
      await page.waitForFunction((wanted) => document.querySelector('.verification-code')?.dataset.code === wanted, before, { timeout: STEP })
    }
  })

  test('a device with no network path to this one: both sides say why instead of nothing', async () => {
    // C's connections may use relayed candidates only, and there is no relay:
    // no candidate pair between C and A can work, as between devices behind
    // a Wi-Fi that keeps its clients apart.
    const c = await newPage(env.browser, env.base, { locale: 'en-US', goto: false })
    await c.addInitScript(() => {
      const Native = window.RTCPeerConnection
      window.RTCPeerConnection = class extends Native {
        constructor(config = {}, ...rest) {
          super({ ...config, iceTransportPolicy: 'relay' }, ...rest)
        }
      }
    })
    await c.goto(env.base + '/')
    const idC = await waitForRegistered(c)
    await waitForPeerButton(a, idC)
    await a.locator(`.peer-button[data-peer="${idC}"]`).click()
    for (const [page, locale] of [
      [a, 'zh'],
      [c, 'en'],
    ]) {
      const problem = page.locator('.conn-problem[data-problem="noPath"]')
      await problem.waitFor({ timeout: 45_000 })
      assert.equal((await problem.textContent()).trim(), t(locale, 'connection.noPath'))
    }
    assert.equal(await a.locator('.verification-code').count(), 0)
    assertNoScriptErrors(a, b)
  })
})
