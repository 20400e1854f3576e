// Two engines, a sending and a receiving page, over in-memory connections:
// negotiation and the fallback, whole batches byte for byte, damaged data,
// cancels, a broken link that resumes, and a peer that breaks the protocol.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { TransferEngine } from '../../src/lib/transfer/engine.js'
import { memorySink } from '../../src/lib/transfer/sinks.js'
import { decodeFrame, encodeFrame, FRAME_HEADER_BYTES } from '../../src/lib/transfer/frame.js'
import { BULK_CHANNEL_ID, CONTROL_CHANNEL_ID } from '../../src/lib/transfer/link.js'
import { ENGINE_VERSION, HELLO_TYPE } from '../../src/lib/transfer/negotiation.js'
import { IncomingRecords } from '../../src/lib/transfer/incoming-records.js'
import { MAX_OFFER_PREVIEW_BYTES, MAX_PREVIEW_BYTES } from '../../src/lib/transfer/messages.js'
import { connectionPair } from './fake-rtc.js'
import { fakeStorage } from '../support/fakes.js'

const BLOCK = 16 * 1024
const STEP_MS = 20_000

async function until(what, predicate, show = () => '') {
  const deadline = Date.now() + STEP_MS
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} ${show()}`)
    await new Promise((resolve) => setTimeout(resolve, 5))
  }
}

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex')

// Page A sends to page B. `receiver: 'engine'` runs B's engine; 'old' is a
// page that knows nothing of it (it never answers on the connection).
function twoPages({ receiver = 'engine', answer = 'accept', tampers = {}, ...options } = {}) {
  const common = {
    blockSize: BLOCK,
    low: 32 * 1024,
    high: 128 * 1024,
    windowBytes: 256 * 1024,
    readAheadBytes: 64 * 1024,
    // Long enough for a hello on a loaded machine; the tests of the fallback
    // shorten it, since they wait for it to pass.
    helloTimeoutMs: 5000,
    keepMs: () => 0,
    openSink: async () => memorySink({ batchBytes: 64 * 1024 }),
    ...options,
  }
  const pages = { links: [], saved: [], legacy: [], oldEnds: [] }
  pages.b = new TransferEngine({
    ...common,
    connect: () => null,
    save: (blob, name) => pages.saved.push({ blob, name }),
    legacy: { accept: (conn, early) => pages.legacy.push({ conn, early }) },
  })
  pages.a = new TransferEngine({
    ...common,
    connect: (peer, { metadata }) => {
      if (pages.unreachable) return null
      const { a, b } = connectionPair('A', peer, metadata, pages.links.length === 0 ? tampers : {})
      pages.links.push({ a, b })
      if (receiver === 'engine') pages.b.handleConnection(b)
      else pages.oldEnds.push(b)
      return a
    },
    save: () => assert.fail('the sender saves nothing'),
    legacy: { sendBatch: (conn, files) => pages.legacy.push({ conn, files }) },
  })
  pages.b.on('offer', (batch) => {
    pages.offered = batch
    if (answer === 'accept') batch.accept()
    else if (answer === 'reject') batch.reject()
  })
  return pages
}

const channel = (conn, id) => conn.peerConnection.channels.get(id)
const settled = (engine) => engine.transfers.length > 0 && engine.transfers.every((t) => ['complete', 'cancelled', 'failed', 'rejected'].includes(t.state))

function file(size, name = `f${size}.bin`) {
  const bytes = randomBytes(size)
  return { bytes, file: new File([bytes], name, { type: 'application/octet-stream' }) }
}

async function savedBytes(entry) {
  return Buffer.from(await entry.blob.arrayBuffer())
}

describe('transfer engine between two pages', () => {
  test('a batch of edge sizes and an emoji name arrives byte for byte', async () => {
    const p = twoPages()
    const sizes = [0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 5.5 * BLOCK + 3]
    const files = sizes.map((s) => file(s))
    files.push(file(3000, 'photo😀 表情.txt'))
    await p.a.sendFiles('B', files.map((f) => f.file))
    await until('both sides done', () => settled(p.a) && settled(p.b))
    assert.equal(p.offered.transfers.length, files.length)
    for (const t of [...p.a.transfers, ...p.b.transfers]) {
      assert.equal(t.state, 'complete', `${t.direction} ${t.name}`)
      assert.equal(t.bytesDone, t.size)
    }
    assert.equal(p.saved.length, files.length)
    for (const f of files) {
      const entry = p.saved.find((s) => s.name === f.file.name)
      assert.ok(entry, f.file.name)
      assert.equal(sha(await savedBytes(entry)), sha(f.bytes), f.file.name)
    }
    // One connection, negotiated, no fallback.
    assert.equal(p.links.length, 1)
    assert.equal(p.legacy.length, 0)
  })

  test('a page that does not answer the hello gets the legacy flow on the same connection', async () => {
    const p = twoPages({ receiver: 'old', helloTimeoutMs: 300 })
    const { file: f } = file(10)
    await p.a.sendFiles('B', [f])
    await until('the fallback', () => p.legacy.length === 1)
    assert.equal(p.legacy[0].conn, p.links[0].a)
    assert.deepEqual(p.legacy[0].files, [f])
    assert.deepEqual(p.links[0].a.metadata, { vantri: 'file', engine: ENGINE_VERSION })
    // The old page saw nothing on its connection before the legacy flow.
    assert.deepEqual(p.oldEnds[0].received, [])
    assert.equal(p.a.transfers.length, 0)
  })

  test('a receiver whose hello came too late follows the sender into the legacy flow', async () => {
    const p = twoPages({ receiver: 'old', helloTimeoutMs: 300 })
    const { a, b } = connectionPair('A', 'B', { vantri: 'file', engine: ENGINE_VERSION })
    p.b.handleConnection(b)
    await until('open', () => a.open)
    a.send({ type: 'SEND', id: '123456', obj: { peer: 'B', send_id: '123456', file: { name: 'x', size: 1 } } })
    await until('the legacy receiver', () => p.legacy.length === 1)
    assert.equal(p.legacy[0].conn, b)
    assert.deepEqual(p.legacy[0].early.map((m) => m.type), ['SEND'], 'the announcement goes with it')
  })

  // Which offers reach the engine at all is the connection router's rule
  // (connection-router.test.js).
  test('a receiver says hello to an offer of its engine version or a later one, naming the lane ciphers it runs fast', async () => {
    const cases = [
      ['this version', { vantri: 'file', engine: ENGINE_VERSION }],
      ['a later version (its sender decides)', { vantri: 'file', engine: ENGINE_VERSION + 1 }],
    ]
    for (const [what, metadata] of cases) {
      const p = twoPages()
      const { a, b } = connectionPair('A', 'B', metadata)
      p.b.handleConnection(b)
      await until('open', () => a.open)
      // One more turn: the hello is on its way once both ends opened.
      await new Promise((resolve) => setImmediate(resolve))
      await new Promise((resolve) => setImmediate(resolve))
      assert.deepEqual(a.received, [{ type: HELLO_TYPE, version: ENGINE_VERSION, laneCiphers: p.b.laneCiphers }], what)
    }
  })

  test('a hello lost on its way is said again, and the batch goes through the engine, not the legacy way', async () => {
    const p = twoPages()
    const handle = p.b.handleConnection.bind(p.b)
    const hellos = []
    p.b.handleConnection = (conn) => {
      const send = conn.send.bind(conn)
      // The receiver's first message never reaches the sender.
      conn.send = (data) => {
        hellos.push(data.type)
        if (hellos.length > 1) send(data)
      }
      handle(conn)
    }
    const f = file(3 * BLOCK + 5)
    await p.a.sendFiles('B', [f.file])
    await until('both sides done', () => settled(p.a) && settled(p.b))
    assert.equal(p.legacy.length, 0)
    assert.deepEqual(hellos, [HELLO_TYPE, HELLO_TYPE], 'said again once, and no more after the offer came')
    assert.equal(sha(await savedBytes(p.saved[0])), sha(f.bytes))
    await new Promise((resolve) => setTimeout(resolve, 1200))
    assert.equal(hellos.length, 2)
  })

  test('a hello of the previous engine version is not taken: the sender goes the legacy way', async () => {
    const p = twoPages({ receiver: 'old', helloTimeoutMs: 300 })
    const { file: f } = file(10)
    await p.a.sendFiles('B', [f])
    await until('the connection', () => p.oldEnds.length === 1 && p.oldEnds[0].open)
    p.oldEnds[0].send({ type: HELLO_TYPE, version: ENGINE_VERSION - 1 })
    await until('the fallback', () => p.legacy.length === 1)
    assert.equal(p.links[0].a.received.length, 1, 'the hello arrived')
    assert.equal(p.legacy[0].conn, p.links[0].a)
    assert.deepEqual(p.legacy[0].files, [f])
    assert.equal(p.a.transfers.length, 0)
  })

  test('a batch needs at least one file', async () => {
    const p = twoPages()
    await assert.rejects(p.a.sendFiles('B', []), RangeError)
    assert.equal(p.links.length, 0)
  })

  test('a rejected batch ends on both sides and saves nothing', async () => {
    const p = twoPages({ answer: 'reject' })
    await p.a.sendFiles('B', [file(100).file, file(200).file])
    await until('both sides done', () => settled(p.a) && settled(p.b))
    for (const t of [...p.a.transfers, ...p.b.transfers]) assert.equal(t.state, 'rejected')
    assert.equal(p.saved.length, 0)
  })

  test('pictures go with their previews, in order, within the offer\'s bound; the receiver keeps none of them for a reload', async () => {
    const storage = fakeStorage()
    const asked = []
    const preview = Buffer.alloc(40_000, 1).toString('base64')
    const p = twoPages({
      answer: null,
      records: new IncomingRecords({ storage }),
      makePreview: async (f, maxBytes) => {
        asked.push([f.name, maxBytes])
        if (f.name === 'broken.png') throw new Error('cannot decode')
        return f.name.endsWith('.png') ? preview : null
      },
    })
    const names = ['a.png', 'b.txt', 'broken.png', 'c.png', 'd.png']
    await p.a.sendFiles('B', names.map((n) => file(100, n).file))
    await until('the offer', () => p.offered)
    assert.deepEqual(p.offered.previews, [preview, null, null, preview, null])
    const left = MAX_OFFER_PREVIEW_BYTES - 40_000
    assert.deepEqual(asked, [
      ['a.png', MAX_PREVIEW_BYTES],
      ['b.txt', left],
      ['broken.png', left],
      ['c.png', left],
      ['d.png', left - 40_000],
    ])
    p.offered.accept()
    await until('both sides done', () => settled(p.a) && settled(p.b))
    assert.equal(p.saved.length, names.length)
    // What the receiver noted for a reload while the batch ran held the
    // files, not their previews.
    assert.ok(storage.writes.length > 0)
    for (const text of storage.writes) assert.ok(!text.includes(preview.slice(0, 64)), 'a preview went into localStorage')
  })

  test('a preview that never comes holds the offer back no longer than its time', async () => {
    const p = twoPages({ makePreview: () => new Promise(() => {}), previewsTimeMs: 50 })
    await p.a.sendFiles('B', [file(100, 'slow.png').file])
    await until('both sides done', () => settled(p.a) && settled(p.b))
    assert.deepEqual(p.offered.previews, [null])
    assert.equal(p.saved.length, 1)
  })

  test('a damaged block fails its file on both sides; the next file still arrives', async () => {
    const flipByteOfBlock3 = (data) => {
      const frame = decodeFrame(data)
      if (!frame.ok || frame.kind !== 'block' || frame.file !== 0 || frame.block !== 3) return data
      const copy = new Uint8Array(data.slice(0))
      copy[FRAME_HEADER_BYTES + 7] ^= 1
      return copy.buffer
    }
    const p = twoPages({ tampers: { [BULK_CHANNEL_ID]: flipByteOfBlock3 } })
    const first = file(10 * BLOCK)
    const second = file(2 * BLOCK + 5)
    await p.a.sendFiles('B', [first.file, second.file])
    await until('both sides done', () => settled(p.a) && settled(p.b))
    for (const engine of [p.a, p.b]) {
      assert.deepEqual(
        engine.transfers.map((t) => [t.state, t.error]),
        [
          ['failed', 'block-digest'],
          ['complete', null],
        ],
      )
    }
    assert.deepEqual(
      p.saved.map((s) => s.name),
      [second.file.name],
    )
    assert.equal(sha(await savedBytes(p.saved[0])), sha(second.bytes))
  })

  test('a file’s end digest is the SHA-256 of its block digests in order', async () => {
    const ends = []
    const watchEnds = (text) => {
      const m = JSON.parse(text)
      if (m.type === 'end') ends[m.file] = m.sha256
      return text
    }
    const p = twoPages({ tampers: { [CONTROL_CHANNEL_ID]: watchEnds } })
    const files = [0, 1, BLOCK, 3 * BLOCK + 5].map((size) => file(size))
    await p.a.sendFiles(
      'B',
      files.map((f) => f.file),
    )
    await until('both sides done', () => settled(p.a) && settled(p.b))
    for (const t of [...p.a.transfers, ...p.b.transfers]) assert.equal(t.state, 'complete', `${t.direction} ${t.name}`)
    files.forEach(({ bytes }, i) => {
      const blockDigests = []
      for (let at = 0; at < bytes.length; at += BLOCK) blockDigests.push(createHash('sha256').update(bytes.subarray(at, at + BLOCK)).digest())
      assert.equal(ends[i], sha(Buffer.concat(blockDigests)), `file of ${bytes.length} bytes`)
    })
    // An empty file has no blocks: the digest of nothing.
    assert.equal(ends[0], sha(Buffer.alloc(0)))
  })

  test('a whole-file digest that differs from the sender’s fails the file on both sides', async () => {
    const otherDigest = (text) => text.replace(/"sha256":"(.)/, (_, c) => `"sha256":"${c === '0' ? '1' : '0'}`)
    const p = twoPages({ tampers: { [CONTROL_CHANNEL_ID]: otherDigest } })
    await p.a.sendFiles('B', [file(3 * BLOCK).file])
    await until('both sides done', () => settled(p.a) && settled(p.b))
    for (const t of [...p.a.transfers, ...p.b.transfers]) assert.deepEqual([t.state, t.error], ['failed', 'file-digest'])
    assert.equal(p.saved.length, 0)
  })

  test('a received file’s store goes at its hand-over, unless the download reads from that store: then after keepMs', async () => {
    const discarded = []
    const openSink = async (fileName) => {
      const sink = memorySink({ batchBytes: 64 * 1024 })
      // The second file's Blob reads its store, as the private file system's does.
      sink.mustOutliveDownload = fileName.endsWith('-1')
      const discard = sink.discard
      sink.discard = () => (discarded.push(fileName.slice(-1)), discard())
      return sink
    }
    const p = twoPages({ openSink, keepMs: () => 300 })
    await p.a.sendFiles('B', [file(3 * BLOCK).file, file(2 * BLOCK).file])
    await until('both sides done', () => settled(p.a) && settled(p.b))
    assert.equal(p.saved.length, 2)
    assert.deepEqual(discarded, ['0'])
    await until('the second store gone', () => discarded.length === 2)
    assert.deepEqual(discarded, ['0', '1'])
  })

  test('cancelling one file from the receiver skips it; the rest of the batch arrives', async () => {
    const p = twoPages()
    const big = file(40 * BLOCK)
    const small = file(BLOCK + 1)
    p.b.on('update', (t) => {
      if (t.index === 0 && t.bytesDone >= 4 * BLOCK) p.b.cancel(t)
    })
    await p.a.sendFiles('B', [big.file, small.file])
    await until('both sides done', () => settled(p.a) && settled(p.b))
    for (const engine of [p.a, p.b]) {
      assert.deepEqual(
        engine.transfers.map((t) => t.state),
        ['cancelled', 'complete'],
      )
    }
    assert.equal(p.saved.length, 1)
    assert.equal(sha(await savedBytes(p.saved[0])), sha(small.bytes))
  })

  test('a file cancelled while the question is open, before and across a broken link, stays out', async () => {
    const p = twoPages({ answer: 'none' })
    const files = [file(3 * BLOCK), file(BLOCK + 2), file(5)]
    const batch = await p.a.sendFiles(
      'B',
      files.map((f) => f.file),
    )
    await until('the question', () => p.offered)
    p.a.cancel(p.a.transfers[0])
    await until('the cancel on the receiving side', () => p.b.transfers[0].state === 'cancelled')
    // This one ends while there is no link; the next link carries the news.
    p.links[0].b.close()
    await until('interrupted', () => batch.link === null)
    p.a.cancel(p.a.transfers[2])
    p.a.peerReachable('B')
    await until('a new link', () => p.links.length === 2 && batch.link)
    p.offered.accept()
    await until('both sides done', () => settled(p.a) && settled(p.b))
    for (const engine of [p.a, p.b]) {
      assert.deepEqual(
        engine.transfers.map((t) => t.state),
        ['cancelled', 'complete', 'cancelled'],
      )
    }
    assert.deepEqual(
      p.saved.map((s) => s.name),
      [files[1].file.name],
    )
  })

  test('cancelling the batch from the sender ends it on both sides', async () => {
    const p = twoPages()
    p.b.on('update', (t) => {
      if (t.bytesDone >= 2 * BLOCK) p.a.cancelBatch(t.batch)
    })
    await p.a.sendFiles('B', [file(40 * BLOCK).file, file(10).file])
    await until('both sides done', () => settled(p.a) && settled(p.b))
    for (const t of [...p.a.transfers, ...p.b.transfers]) assert.equal(t.state, 'cancelled')
    assert.equal(p.saved.length, 0)
  })

  // The page's cancel button cancels one file; with the batch's only file
  // the batch ends too, and its link must outlive the news.
  for (const side of ['a', 'b']) {
    test(`cancelling a batch's only file from ${side === 'a' ? 'the sender' : 'the receiver'} mid-transfer ends it on both sides`, async () => {
      const p = twoPages()
      let cancelled = false
      p.b.on('update', (t) => {
        if (cancelled || t.bytesDone < 4 * BLOCK) return
        cancelled = true
        p[side].cancel(p[side].transfers[0])
      })
      await p.a.sendFiles('B', [file(60 * BLOCK).file])
      await until('both sides done', () => settled(p.a) && settled(p.b), () => JSON.stringify([p.a.transfers[0].state, p.b.transfers[0]?.state]))
      assert.deepEqual([p.a.transfers[0].state, p.b.transfers[0].state], ['cancelled', 'cancelled'])
      assert.equal(p.saved.length, 0)
    })
  }

  test('a connection closed mid-transfer resumes from the first block the receiver lacks', async () => {
    const p = twoPages()
    const big = file(60 * BLOCK + 123)
    let dropped = false
    let heldAtDrop = 0
    p.b.on('update', (t) => {
      if (!dropped && t.bytesDone >= 20 * BLOCK) {
        dropped = true
        heldAtDrop = t.bytesDone / BLOCK
        p.links[0].b.close()
      }
    })
    const states = []
    p.a.on('update', (t) => states.push(t.state))
    await p.a.sendFiles('B', [big.file])
    await until('both sides done', () => settled(p.a) && settled(p.b))
    assert.ok(states.includes('interrupted'))
    assert.equal(p.links.length, 2)
    assert.equal(p.a.transfers[0].state, 'complete')
    assert.equal(sha(await savedBytes(p.saved[0])), sha(big.bytes))
    // The new link carried only what the receiver lacked (and what it had
    // not stored yet when it answered).
    const resent = channel(p.links[1].a, BULK_CHANNEL_ID)
      .sent.map(decodeFrame)
      .filter((f) => f.kind === 'block')
    assert.ok(resent[0].block >= heldAtDrop, `restarted at ${resent[0].block}, held ${heldAtDrop}`)
    assert.equal(resent.length, 61 - resent[0].block)
  })

  test('a receiver still storing blocks when the sender comes back names one position, once it stored them', async () => {
    // Stores slower than the link: frames wait in the receiver when the link
    // drops, and the sender is back before they are stored.
    const slowSink = async () => {
      const sink = memorySink({ batchBytes: 64 * 1024 })
      const write = sink.write
      sink.write = (bytes) => new Promise((resolve) => setTimeout(resolve, 20)).then(() => write(bytes))
      return sink
    }
    const p = twoPages({ openSink: slowSink })
    const big = file(60 * BLOCK + 7)
    let dropped = false
    p.b.on('update', (t) => {
      if (dropped || t.bytesDone < 10 * BLOCK) return
      dropped = true
      p.links[0].b.close()
      setImmediate(() => p.a.peerReachable('B'))
    })
    await p.a.sendFiles('B', [big.file])
    await until('both sides done', () => settled(p.a) && settled(p.b), () => JSON.stringify([p.a.transfers[0], p.b.transfers[0]]))
    assert.equal(p.links.length, 2)
    assert.deepEqual([p.a.transfers[0].state, p.b.transfers[0].state], ['complete', 'complete'])
    assert.equal(sha(await savedBytes(p.saved[0])), sha(big.bytes))
  })

  test('test hooks: closing the links mid-transfer resumes; a damaged block fails only its file', async () => {
    const p = twoPages()
    const big = file(40 * BLOCK)
    let closed = null
    p.b.on('update', (t) => {
      if (closed === null && t.bytesDone >= 10 * BLOCK) closed = p.b.closeLinks()
    })
    await p.a.sendFiles('B', [big.file])
    await until('both sides done', () => settled(p.a) && settled(p.b))
    assert.equal(closed, 1)
    assert.equal(p.a.closeLinks(), 0, 'nothing left to close')
    assert.equal(p.links.length, 2)
    assert.equal(sha(await savedBytes(p.saved[0])), sha(big.bytes))

    const q = twoPages()
    q.a.damageNextBlock()
    const damaged = file(3 * BLOCK)
    const intact = file(2 * BLOCK)
    await q.a.sendFiles('B', [damaged.file, intact.file])
    await until('both sides done', () => settled(q.a) && settled(q.b))
    for (const side of [q.a, q.b]) {
      assert.deepEqual(
        side.transfers.map((t) => [t.state, t.error]),
        [
          ['failed', 'block-digest'],
          ['complete', null],
        ],
      )
    }
    assert.deepEqual(
      q.saved.map((s) => s.name),
      [intact.file.name],
    )
  })

  test('a resume after a cancel goes on from the next file, and both sides keep the cancel', async () => {
    const p = twoPages()
    const files = [file(20 * BLOCK), file(30 * BLOCK + 9), file(0), file(7)]
    let dropped = false
    p.b.on('update', (t) => {
      if (t.index === 0 && t.bytesDone >= 3 * BLOCK) p.b.cancel(t)
      if (t.index === 1 && t.bytesDone >= 10 * BLOCK && !dropped) {
        dropped = true
        p.links[0].a.close()
      }
    })
    await p.a.sendFiles(
      'B',
      files.map((f) => f.file),
    )
    await until('both sides done', () => settled(p.a) && settled(p.b), () => JSON.stringify([p.a.transfers, p.b.transfers].map((ts) => ts.map((t) => [t.state, t.bytesDone, t.error]))))
    assert.equal(p.links.length, 2)
    for (const engine of [p.a, p.b]) {
      assert.deepEqual(
        engine.transfers.map((t) => t.state),
        ['cancelled', 'complete', 'complete', 'complete'],
      )
    }
    for (const f of files.slice(1)) {
      const entry = p.saved.find((s) => s.name === f.file.name)
      assert.equal(sha(await savedBytes(entry)), sha(f.bytes), f.file.name)
    }
  })

  test('a peer that is reachable again resumes at once; a receiver that forgot the batch fails it', async () => {
    const p = twoPages({ answer: 'none' })
    await p.a.sendFiles('B', [file(4 * BLOCK).file])
    await until('the question', () => p.offered)
    // The question stays open across a broken link, and the answer arrives
    // over the next one.
    p.links[0].b.close()
    await until('interrupted', () => p.a.transfers[0].state === 'interrupted')
    p.a.peerReachable('B')
    await until('a new link', () => p.links.length === 2)
    p.offered.accept()
    await until('both sides done', () => settled(p.a) && settled(p.b))
    assert.equal(p.a.transfers[0].state, 'complete')

    // The receiving page was reloaded: its new engine knows no such batch.
    const q = twoPages()
    q.b.on('update', (t) => {
      if (t.bytesDone >= BLOCK && q.links.length === 1) {
        const old = q.b
        q.b = new TransferEngine({ connect: () => null, openSink: async () => memorySink() })
        q.links[0].b.close()
        // The old page is gone: nothing of it waits for the sender any more.
        old.cancelBatch(t.batch)
      }
    })
    await q.a.sendFiles('B', [file(30 * BLOCK).file])
    await until('the sender gives up', () => settled(q.a))
    assert.deepEqual([q.a.transfers[0].state, q.a.transfers[0].error], ['failed', 'unknown-batch'])
  })

  test('a page that left says so on both sides; the batch goes on when it is back', async () => {
    const p = twoPages({ departureGraceMs: 50 })
    const big = file(30 * BLOCK)
    p.b.on('update', (t) => {
      if (t.bytesDone >= 6 * BLOCK && !p.unreachable) {
        p.unreachable = true
        p.links[0].b.close()
      }
    })
    await p.a.sendFiles('B', [big.file])
    // No link came back within the grace: 'left', with what arrived kept.
    await until('left on both sides', () => [...p.a.transfers, ...p.b.transfers].every((t) => t.state === 'left'))
    // Each side says how much arrived: the receiver what it stored, the
    // sender what the receiver last confirmed.
    assert.ok(p.b.transfers[0].bytesDone >= 6 * BLOCK && p.b.transfers[0].bytesDone < big.bytes.length)
    assert.ok(p.a.transfers[0].bytesDone > 0 && p.a.transfers[0].bytesDone <= p.b.transfers[0].bytesDone)
    assert.equal(p.saved.length, 0)
    p.unreachable = false
    p.a.peerReachable('B')
    await until('both sides done', () => settled(p.a) && settled(p.b))
    assert.deepEqual([p.a.transfers[0].state, p.b.transfers[0].state], ['complete', 'complete'])
    assert.equal(sha(await savedBytes(p.saved[0])), sha(big.bytes))
  })

  test('a device off the server list: a silent link counts as left, one that still brings blocks does not', async () => {
    const p = twoPages({ departureGraceMs: 80, answer: 'none' })
    await p.a.sendFiles('B', [file(4 * BLOCK).file])
    await until('the question', () => p.offered)
    // The question is open and nothing moves: the sender's page is gone.
    p.unreachable = true
    p.b.peerMissing('A')
    await until('the receiver gives up the question', () => p.b.transfers[0].state === 'failed')
    assert.equal(p.b.transfers[0].error, 'peer-gone')
    p.a.cancelBatch(p.a.transfers[0].batch)

    const q = twoPages({ departureGraceMs: 80 })
    const big = file(200 * BLOCK)
    // Blocks trickle in: the link is alive, whatever the list says.
    let missingSaid = false
    q.b.on('update', (t) => {
      if (!missingSaid && t.bytesDone >= BLOCK) {
        missingSaid = true
        q.b.peerMissing('A')
      }
    })
    await q.a.sendFiles('B', [big.file])
    await until('both sides done', () => settled(q.a) && settled(q.b))
    assert.ok(missingSaid)
    assert.deepEqual([q.a.transfers[0].state, q.b.transfers[0].state], ['complete', 'complete'])
  })

  test('a receiver refuses frames out of order, and a sender a position it never sent', async () => {
    const renumberBlock2 = (data) => {
      const frame = decodeFrame(data)
      return frame.ok && frame.block === 2 ? encodeFrame(0, 5, frame.digest, frame.payload) : data
    }
    const p = twoPages({ tampers: { [BULK_CHANNEL_ID]: renumberBlock2 } })
    await p.a.sendFiles('B', [file(10 * BLOCK).file])
    await until('both sides done', () => settled(p.a) && settled(p.b))
    for (const t of [...p.a.transfers, ...p.b.transfers]) assert.deepEqual([t.state, t.error], ['failed', 'protocol'])

    const q = twoPages({ answer: 'none' })
    await q.a.sendFiles('B', [file(10 * BLOCK).file])
    await until('the question', () => q.offered)
    const control = channel(q.links[0].b, CONTROL_CHANNEL_ID)
    const batch = q.offered.id
    control.send(JSON.stringify({ type: 'accept', batch }))
    control.send(JSON.stringify({ type: 'have', batch, file: 0, block: 10 }))
    await until('the sender gives up', () => settled(q.a))
    assert.deepEqual([q.a.transfers[0].state, q.a.transfers[0].error], ['failed', 'protocol'])
  })

  test('the sender keeps bounded: the receiver never holds more than the window unstored', async () => {
    let writes = 0
    let release = null
    const p = twoPages({
      openSink: async () => {
        const sink = memorySink()
        return {
          ...sink,
          async write(bytes) {
            writes++
            // A disk that stalls after four blocks.
            if (writes === 4) await new Promise((resolve) => (release = resolve))
            return sink.write(bytes)
          },
        }
      },
    })
    await p.a.sendFiles('B', [file(100 * BLOCK).file])
    await until('the stall', () => release)
    await new Promise((resolve) => setTimeout(resolve, 200))
    const sent = channel(p.links[0].a, BULK_CHANNEL_ID).sent.length
    assert.ok(sent <= 4 + 256 / 16, `sent ${sent} blocks while the disk stalled`)
    release()
    await until('both sides done', () => settled(p.a) && settled(p.b))
    assert.equal(p.b.transfers[0].state, 'complete')
  })
})
