// Files with a page that does not know the transfer engine (a page with the
// flag that withholds it, as an older page): the legacy flow (peer-file)
// both ways, with emoji names and the in-page question; a rejection notice
// that reaches only the transfer's own device; a question left open for 70 s;
// a file between pages of two browsers, whose chunks must keep their order.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import {
  answerQuestion,
  artifact,
  assertDownloadEquals,
  assertNoScriptErrors,
  chatTexts,
  chooseFiles,
  collectDownloads,
  connectPages,
  launchBrowser,
  newPage,
  openPages,
  sendFile,
  t,
  typeAndSend,
  useServerAndBrowser,
  waitForChat,
  waitForHint,
  waitForOwnId,
  waitForPeerButton,
  waitForQuestion,
  waitForTransferState,
} from './support.mjs'

const OLD_PAGE = { withholdEngine: true }
const REJECTED = 'The remote end rejected to receive the file'


// Answers each question `page` is asked, `count` of them, and returns what
// they said.
async function answerEach(page, count, accept) {
  const messages = []
  for (let i = 0; i < count; i++) {
    messages.push((await waitForQuestion(page)).message)
    await answerQuestion(page, accept)
  }
  return messages
}

describe('files with a page that does not know the engine', { timeout: 380_000 }, () => {
  const env = useServerAndBrowser()
  let a
  let old
  let b
  let c
  let idA
  let idOld
  let idB
  let idC

  before(async () => {
    const zh = { locale: 'zh-CN' }
    ;[[a, old, b, c], [idA, idOld, idB, idC]] = await openPages(env.browser, env.base, [zh, { ...zh, testing: OLD_PAGE }, zh, zh])
  })

  test('to the older page: the legacy flow, each file asked about in the page, emoji names intact', async () => {
    await connectPages(a, idA, old, idOld)
    const files = [
      { name: 'photo😀.txt', mimeType: 'text/plain', buffer: Buffer.from('表情 😀 inside\n') },
      { name: 'random.bin', mimeType: 'application/octet-stream', buffer: randomBytes(5 * 1024 * 1024) },
    ]
    await chooseFiles(a, files)
    const downloads = collectDownloads(old, 2)
    await a.locator('.send-file-button').click()
    const asked = await answerEach(old, 2, true)
    assert.deepEqual(asked.sort(), ['Are you sure to receive photo😀.txt ? ', 'Are you sure to receive random.bin ? '])
    const got = await downloads
    for (const d of got) await assertDownloadEquals(d, files.find((f) => f.name === d.suggestedFilename()).buffer)
    assert.deepEqual(got.map((d) => d.suggestedFilename()).sort(), ['photo😀.txt', 'random.bin'])
    for (const page of [a, old]) for (const f of files) await waitForTransferState(page, f.name, 'complete')
  })

  test('from the older page: the question in the page, the emoji name intact', async () => {
    const file = { name: '表情 😀👍🏽.bin', mimeType: 'application/octet-stream', buffer: randomBytes(50_000) }
    const { question, download } = await sendFile(old, a, file, true)
    assert.equal(question.message, `Are you sure to receive ${file.name} ? `)
    assert.equal(question.from, `${t('zh', 'file.from')} ${idOld}`)
    assert.equal(download.suggestedFilename(), file.name)
    await assertDownloadEquals(download, file.buffer)
    for (const page of [a, old]) await waitForTransferState(page, file.name, 'complete')
  })

  test('a rejection reaches only the device that declined, not the one open now', async () => {
    for (const [receiver, idReceiver, name] of [
      [b, idB, 'declined-by-engine-page.txt'],
      [old, idOld, 'declined-by-older-page.txt'],
    ]) {
      await connectPages(a, idA, receiver, idReceiver)
      await chooseFiles(a, { name, mimeType: 'text/plain', buffer: Buffer.from('no thanks') })
      await a.locator('.send-file-button').click()
      const question = await waitForQuestion(receiver)
      assert.equal(question.message, `Are you sure to receive ${name} ? `)
      // While the receiver is asked, A turns to C.
      await connectPages(a, idA, c, idC)
      await answerQuestion(receiver, false)
      await waitForHint(a, REJECTED)
      await waitForTransferState(a, name, 'rejectedSend')
      await waitForTransferState(receiver, name, 'rejectedReceive')
      // A text after the notice reaches C; the notice would have come before it.
      await typeAndSend(a, `after ${name}`)
      await waitForChat(c, 'recv', `after ${name}`)
      assert.ok(!(await chatTexts(c, 'recv')).includes(REJECTED), 'C got the notice of a transfer it had nothing to do with')
    }
  })

  test('a question left open for 70 s: both pages stay registered and the files then arrive', { timeout: 200_000 }, async () => {
    const toEngine = { name: 'patient.bin', mimeType: 'application/octet-stream', buffer: randomBytes(2 * 1024 * 1024) }
    const toOld = { name: 'patient-old.bin', mimeType: 'application/octet-stream', buffer: randomBytes(2 * 1024 * 1024) }
    await connectPages(a, idA, b, idB)
    await chooseFiles(a, toEngine)
    await a.locator('.send-file-button').click()
    await waitForQuestion(b)
    await waitForPeerButton(a, idOld)
    await connectPages(a, idA, old, idOld)
    await chooseFiles(a, toOld)
    await a.locator('.send-file-button').click()
    await waitForQuestion(old)

    // The page keeps running meanwhile: its clock and its heartbeats.
    const ticks = await b.evaluate(
      () =>
        new Promise((resolve) => {
          let n = 0
          const timer = setInterval(() => n++, 1000)
          setTimeout(() => {
            clearInterval(timer)
            resolve(n)
          }, 70_000)
        }),
    )
    assert.ok(ticks >= 60, `the page ran ${ticks} one-second timers in 70 s`)
    const listed = await (await fetch(`${env.base}/peerjs/peers`)).json()
    assert.ok(listed.includes(idB) && listed.includes(idOld), `the server still lists both: ${listed}`)
    await b.screenshot({ path: artifact('question-after-70s.png') })

    for (const [page, file] of [
      [b, toEngine],
      [old, toOld],
    ]) {
      const downloads = collectDownloads(page, 1)
      await answerQuestion(page, true)
      const [download] = await downloads
      assert.equal(download.suggestedFilename(), file.name)
      await assertDownloadEquals(download, file.buffer)
    }
  })

  test('the pages raised no script errors', () => assertNoScriptErrors(a, old, b, c))
})

// Records every data channel a page creates or is offered, with its
// `ordered` flag, in window.dataChannels.
function recordDataChannels() {
  window.dataChannels = []
  const create = RTCPeerConnection.prototype.createDataChannel
  RTCPeerConnection.prototype.createDataChannel = function (label, options) {
    const channel = create.call(this, label, options)
    window.dataChannels.push({ label, ordered: channel.ordered, side: 'opened' })
    return channel
  }
  const NativePeerConnection = RTCPeerConnection
  window.RTCPeerConnection = function (...args) {
    const pc = new NativePeerConnection(...args)
    pc.addEventListener('datachannel', ({ channel }) =>
      window.dataChannels.push({ label: channel.label, ordered: channel.ordered, side: 'offered' }),
    )
    return pc
  }
  window.RTCPeerConnection.prototype = NativePeerConnection.prototype
}

// Pages of one browser share its network thread and their messages keep
// their order even on an unordered channel; between two browsers they come
// displaced now and then, so a file's chunks land in the wrong place unless
// the channel is ordered.
describe('the legacy flow between two browsers', { timeout: 200_000 }, () => {
  const env = useServerAndBrowser()

  test('every channel is ordered and a 10 MB file arrives byte for byte', async () => {
    const other = await launchBrowser()
    try {
      const a = await newPage(env.browser, env.base, { locale: 'zh-CN', goto: false })
      const old = await newPage(other, env.base, { locale: 'zh-CN', testing: OLD_PAGE, goto: false })
      for (const page of [a, old]) {
        await page.addInitScript(recordDataChannels)
        await page.goto(env.base + '/')
      }
      const [idA, idOld] = await Promise.all([a, old].map(waitForOwnId))
      await connectPages(a, idA, old, idOld)
      const file = { name: 'in-order.bin', mimeType: 'application/octet-stream', buffer: randomBytes(10 * 1024 * 1024) }
      const { download } = await sendFile(a, old, file, true)
      await assertDownloadEquals(download, file.buffer)
      for (const page of [a, old]) {
        const channels = await page.evaluate(() => window.dataChannels)
        // The chat's and the file's connections, each seen from both sides.
        assert.ok(channels.filter((c) => c.label.startsWith('dc_')).length >= 2, JSON.stringify(channels))
        assert.deepEqual(
          channels.filter((c) => !c.ordered),
          [],
          'unordered data channels',
        )
      }
      assertNoScriptErrors(a, old)
    } finally {
      await other.close()
    }
  })
})
