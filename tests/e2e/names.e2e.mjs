// Names the devices give themselves: set by the own ID, shown to the others
// on the peer buttons, in the conversation header and in chat entries, kept
// across a reload, always as text; refusals in the user's language.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import {
  STEP,
  assertNoScriptErrors,
  connectPages,
  openPages,
  t,
  typeAndSend,
  useServerAndBrowser,
  waitForChat,
  waitForPeerButton,
  waitForRegistered,
} from './support.mjs'

// What a peer button writes along its arc.
const arcText = (page, id) => page.locator(`.peer-button[data-peer="${id}"] textPath`).textContent()

async function waitForArcText(page, id, text, timeout = STEP) {
  await page.waitForFunction(
    ([peer, wanted]) => document.querySelector(`.peer-button[data-peer="${peer}"] textPath`)?.textContent === wanted,
    [id, text],
    { timeout },
  )
}

// Opens the rename control, types `name` and saves; resolves once the page
// has the server's answer: null when the form closed, else its error text.
async function rename(page, name) {
  await page.locator('.rename-button').click()
  await page.locator('.rename-field input').fill(name)
  await page.locator('.rename-save').click()
  await page.waitForFunction(
    () => !document.querySelector('.rename-form') || document.querySelector('.rename-form .v-messages__message'),
    null,
    { timeout: STEP },
  )
  const error = page.locator('.rename-form .v-messages__message')
  return (await error.count()) ? (await error.textContent()).trim() : null
}

describe('display names', { timeout: 240_000 }, () => {
  const env = useServerAndBrowser()
  let a
  let b
  let idA
  let idB
  const dialogs = []

  before(async () => {
    ;[[a, b], [idA, idB]] = await openPages(env.browser, env.base, [{ locale: 'zh-CN' }, { locale: 'en-US' }], { registered: true })
    for (const page of [a, b]) page.on('dialog', (d) => (dialogs.push(d.message()), d.dismiss()))
    await waitForPeerButton(b, idA)
    assert.equal(await arcText(b, idA), idA, 'with no name, the ID is written')
  })

  test('a rename shows on the other page within 3 s, with the ID in the tooltip, and survives a reload', async () => {
    assert.equal(await rename(a, '  客厅的电脑 Anna  '), null)
    const name = '客厅的电脑 Anna'
    assert.equal((await a.locator('.own-name').textContent()).trim(), name)
    assert.equal((await a.locator('.own-id .peer-id').textContent()).trim(), idA, 'the own ID stays shown')
    await waitForArcText(b, idA, name, 3_000)

    await b.locator(`.peer-button[data-peer="${idA}"]`).hover()
    const tooltip = b.locator('.v-tooltip__content.menuable__content__active')
    await tooltip.first().waitFor({ timeout: STEP })
    assert.equal((await tooltip.first().textContent()).trim(), idA)
    await b.mouse.move(1, 1)

    await a.reload()
    assert.equal(await waitForRegistered(a), idA)
    await a.locator('.own-name').waitFor({ timeout: STEP })
    assert.equal((await a.locator('.own-name').textContent()).trim(), name)
    // The reload ended the registration and its name; the new one carries it again.
    await waitForArcText(b, idA, name)
  })

  test('the name shows in the conversation header and the chat entries; the connection goes by the ID', async () => {
    await connectPages(b, idB, a, idA)
    assert.equal((await b.locator('.connected .conn-name').textContent()).trim(), '客厅的电脑 Anna')
    await typeAndSend(a, 'hello from A')
    await waitForChat(b, 'recv', 'hello from A')
    const avatar = b.locator('.chat-recv .chat-avatar').last()
    assert.equal((await avatar.locator('.avatar-id').textContent()).trim(), '客厅的电脑 Anna')
    assert.equal(await avatar.getAttribute('title'), idA)
    assert.equal((await a.locator('.chat-send .avatar-id').last().textContent()).trim(), '客厅的电脑 Anna')
    // A device with no name is shown by its ID.
    await typeAndSend(b, 'hello from B')
    await waitForChat(a, 'recv', 'hello from B')
    assert.equal((await a.locator('.chat-recv .avatar-id').last().textContent()).trim(), idB)
  })

  test('a name with markup is shown as text everywhere', async () => {
    const markup = '<b>x</b><img src=x onerror=alert(1)>'
    assert.equal(await rename(b, markup), null)
    await waitForArcText(a, idB, markup, 3_000)
    await a.locator('.conn-name').filter({ hasText: markup }).waitFor({ timeout: STEP })
    await typeAndSend(b, 'marked up')
    await waitForChat(a, 'recv', 'marked up')
    assert.equal((await a.locator('.chat-recv .avatar-id').last().textContent()).trim(), markup)
    assert.equal((await b.locator('.own-name').textContent()).trim(), markup)
    for (const page of [a, b]) {
      assert.equal(await page.locator('#app b, #app img[src="x"]').count(), 0, 'no element made from the name')
    }
    assert.deepEqual(dialogs, [], 'no script of the name ran')
  })

  test('names the server refuses: its reason in the page\'s language, and the old name stays', async () => {
    assert.equal(await rename(a, 'x'.repeat(41)), t('zh', 'names.error.tooLong', { max: 40 }))
    await a.locator('.rename-cancel').click()
    assert.equal((await a.locator('.own-name').textContent()).trim(), '客厅的电脑 Anna')
    assert.equal(await rename(b, '   '), t('en', 'names.error.empty'))
    await b.locator('.rename-cancel').click()
    assert.equal(await arcText(a, idB), '<b>x</b><img src=x onerror=alert(1)>')
    assertNoScriptErrors(a, b)
  })
})
