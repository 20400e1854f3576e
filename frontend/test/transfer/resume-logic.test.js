// The pure parts of transfers that outlive a page: where a kept file goes
// on, which kept file a new offer continues, when a device counts as gone,
// what the pages remember and for how long, and the messages that carry it.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { resumePoint, findContinued } from '../../src/lib/transfer/resume-point.js'
import { DepartureWatch } from '../../src/lib/transfer/departures.js'
import { IncomingRecords, KEEP_UNFINISHED_MS } from '../../src/lib/transfer/incoming-records.js'
import { StreamLayout } from '../../src/lib/transfer/stream-position.js'
import { parseControl } from '../../src/lib/transfer/messages.js'
import { UnfinishedSends, KEEP_MS } from '../../src/lib/unfinished-sends.js'

const B = 100 // block size of the cases

test('resumePoint: whole-block parts are kept in order; the first part off a block boundary and all after it go', () => {
  const cases = [
    { name: 'nothing stored', parts: [], size: 1000, want: { parts: 0, bytes: 0, block: 0 } },
    { name: 'pieces of whole blocks', parts: [300, 300], size: 1000, want: { parts: 2, bytes: 600, block: 6 } },
    { name: 'a piece cut short by the reload', parts: [300, 150, 300], size: 1000, want: { parts: 1, bytes: 300, block: 3 } },
    { name: 'an empty piece, the one being written', parts: [300, 0, 300], size: 1000, want: { parts: 1, bytes: 300, block: 3 } },
    { name: 'the whole file, its last block short', parts: [300, 300, 350], size: 950, want: { parts: 3, bytes: 950, block: 10 } },
    { name: 'more than the file holds', parts: [600, 600], size: 1000, want: { parts: 1, bytes: 600, block: 6 } },
  ]
  for (const c of cases) assert.deepEqual(resumePoint(c.parts, B, c.size), c.want, c.name)
})

test('findContinued: the same device, name, size, block size and first-block digest, nothing less', () => {
  const first = 'a'.repeat(64)
  const kept = [{ peer: 'A', name: 'f.bin', size: 5000, blockSize: B, first, id: 1 }]
  const offer = { peer: 'A', name: 'f.bin', size: 5000, blockSize: B, first }
  assert.equal(findContinued(kept, offer)?.id, 1)
  for (const [what, change] of [
    ['another device', { peer: 'C' }],
    ['another name', { name: 'g.bin' }],
    ['another size', { size: 5001 }],
    ['another block size', { blockSize: 2 * B }],
    ['another first block', { first: 'b'.repeat(64) }],
    ['no digest offered', { first: undefined }],
  ]) {
    assert.equal(findContinued(kept, { ...offer, ...change }), null, what)
  }
  assert.equal(findContinued([{ ...kept[0], first: null }], offer), null, 'a kept file without block 0')
})

test('DepartureWatch: gone after the grace unless a connection came back; one call per absence', () => {
  const pending = new Map()
  let next = 0
  const timers = {
    setTimeout: (fn) => pending.set(++next, fn) && next,
    clearTimeout: (id) => pending.delete(id),
  }
  const gone = []
  const watch = new DepartureWatch({ onDeparted: (p) => gone.push(p), graceMs: 4000, timers })
  const fire = () =>
    [...pending.entries()].forEach(([id, fn]) => {
      pending.delete(id)
      fn()
    })
  watch.missing('A')
  watch.missing('A') // a second sign does not restart the grace
  watch.missing('B')
  assert.equal(pending.size, 2)
  watch.back('B')
  fire()
  assert.deepEqual(gone, ['A'])
  assert.equal(watch.isPending('A'), false)
  watch.missing('A')
  fire()
  assert.deepEqual(gone, ['A', 'A'])
})

test('IncomingRecords: merged per batch, renewed on change, forgotten after an hour or when removed', () => {
  const items = new Map()
  const storage = { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v), removeItem: (k) => items.delete(k) }
  const clock = { ms: 1_000 }
  const records = new IncomingRecords({ storage, now: () => clock.ms })
  records.put('b1', { peer: 'A', files: [{ name: 'x', size: 1, mime: '' }] })
  records.put('b1', { ended: ['complete'] })
  assert.deepEqual(records.get('b1'), { peer: 'A', files: [{ name: 'x', size: 1, mime: '' }], ended: ['complete'], at: 1_000 })
  clock.ms += KEEP_UNFINISHED_MS
  assert.equal(records.get('b1'), null, 'too old')
  records.put('b2', { peer: 'A' }) // an old one is pruned on the next write
  assert.deepEqual(Object.keys(records.all()), ['b2'])
  records.remove('b2')
  assert.equal(items.size, 0)
  // Damaged storage reads as nothing; no storage at all works too.
  items.set('vantri.incoming', '[1,2')
  assert.deepEqual(records.all(), {})
  assert.equal(new IncomingRecords().get('b1'), null)
})

test('UnfinishedSends: the files of an earlier page, per file, for an hour', () => {
  const items = new Map()
  const storage = { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v), removeItem: (k) => items.delete(k) }
  const clock = { ms: 0 }
  const sends = new UnfinishedSends({ storage, now: () => clock.ms })
  sends.add('b1', 'B', [{ name: 'one', size: 1 }, { name: 'two', size: 2 }])
  sends.remove('b1', 'one') // finished
  assert.deepEqual(sends.list(), [{ batch: 'b1', peer: 'B', name: 'two', size: 2 }])
  sends.remove('b1', 'two')
  assert.deepEqual(sends.list(), [])
  assert.equal(items.size, 0)
  sends.add('b2', 'B', [{ name: 'three', size: 3 }])
  clock.ms = KEEP_MS
  assert.deepEqual(sends.list(), [], 'the receiver no longer keeps it')
})

test('StreamLayout.startAt: files go on after their kept blocks; a start past a file is refused', () => {
  const layout = new StreamLayout([500, 300, 0, 200], B)
  assert.equal(layout.startAt([5, 1, 0]), false, 'one start per file')
  assert.equal(layout.startAt([6, 0, 0, 0]), false, 'past the first file')
  assert.ok(layout.startAt([5, 1, 0, 0]))
  assert.deepEqual(layout.fileStart(0), { file: 1, block: 1 }, 'the first file is all there')
  assert.deepEqual(layout.afterBlock(1, 2), { file: 3, block: 0 }, 'the empty file carries nothing')
})

test('messages: an offer may carry first-block digests, an accept the kept blocks; malformed ones are refused', () => {
  const batch = 'c'.repeat(32)
  const file = { name: 'f', size: 10, mime: '' }
  const offer = (f) => parseControl(JSON.stringify({ type: 'offer', batch, blockSize: 16384, files: [f] }))
  assert.equal(offer({ ...file, first: 'd'.repeat(64) }).message.files[0].first, 'd'.repeat(64))
  assert.equal(offer({ ...file, first: 'xyz' }).ok, false)
  const accept = (body) => parseControl(JSON.stringify({ type: 'accept', batch, ...body }))
  assert.deepEqual(accept({}).message, { type: 'accept', batch })
  assert.deepEqual(accept({ from: [3, 0] }).message.from, [3, 0])
  for (const from of [[-1], [1.5], 'x', [null]]) assert.equal(accept({ from }).ok, false, JSON.stringify(from))
})
