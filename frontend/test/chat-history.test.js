import { test, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { ChatHistory } from '../src/lib/chat-history.js'
import { MAX_AGE_MS, MAX_ENTRIES, applyBounds } from '../src/lib/history-bounds.js'

const DAY = 24 * 60 * 60 * 1000
const NOW = 100 * DAY

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory()
})

const text = (id, at, src = 'recv', delivery) => ({
  id,
  kind: 'text',
  src,
  data: { type: 'text', data: `text ${id}` },
  sender: src === 'send' ? 'me' : 'them',
  at,
  order: at * 1000,
  ...(delivery ? { delivery } : {}),
})

test('bounds: the last entries within the age; an own text not yet delivered is kept whatever its age', () => {
  const old = NOW - MAX_AGE_MS - 1
  const edge = NOW - MAX_AGE_MS
  const cases = [
    ['nothing', [], { max: 3 }, [], []],
    ['within both', [text('a', edge), text('b', NOW)], { max: 3 }, ['a', 'b'], []],
    ['one too old', [text('a', old), text('b', NOW)], { max: 3 }, ['b'], ['a']],
    ['too many: the oldest go', [text('a', 1 + edge), text('b', 2 + edge), text('c', 3 + edge), text('d', NOW)], { max: 3 }, ['b', 'c', 'd'], ['a']],
    [
      'too old and too many',
      [text('a', old), text('b', NOW - 3), text('c', NOW - 2), text('d', NOW - 1), text('e', NOW)],
      { max: 3 },
      ['c', 'd', 'e'],
      ['a', 'b'],
    ],
    [
      'old but undelivered own texts stay; delivered or received ones do not',
      [text('p', old, 'send', 'pending'), text('s', old, 'send', 'sent'), text('d', old, 'send', 'delivered'), text('r', old), text('n', NOW)],
      { max: 3 },
      ['p', 's', 'n'],
      ['d', 'r'],
    ],
    [
      'a file entry ages like any other',
      [{ id: 'f', kind: 'file', src: 'send', file: { name: 'x', size: 1, outcome: 'complete' }, at: old }, text('n', NOW)],
      { max: 3 },
      ['n'],
      ['f'],
    ],
  ]
  for (const [name, entries, limits, kept, dropped] of cases) {
    const result = applyBounds(entries, NOW, limits)
    assert.deepEqual(result.kept.map((e) => e.id), kept, name)
    assert.deepEqual(result.dropped.map((e) => e.id), dropped, name)
  }
  assert.equal(MAX_ENTRIES, 500)
  assert.equal(MAX_AGE_MS, 30 * DAY)
})

test('history: entries and the wish for a connection come back in order, per device, after the page is gone', async () => {
  const first = new ChatHistory({ now: () => NOW, owner: 'Linux-Chrome-0001' })
  first.put('B', text('b1', NOW - 3), { added: true })
  first.put('C', text('c1', NOW - 2), { added: true })
  first.put('B', text('a1', NOW - 1, 'send', 'pending'), { added: true })
  first.put('B', { ...text('a1', NOW - 1, 'send', 'delivered') })
  first.put('B', { id: 'f1', kind: 'file', src: 'recv', file: { name: '报告.pdf', size: 1234, outcome: 'failed', error: 'write' }, sender: 'B', at: NOW, order: NOW * 1000 }, { added: true })
  first.setWanted('B', true)
  await first.setWanted('C', false)

  // Another page of the same browser, after a reload.
  const loaded = await new ChatHistory({ now: () => NOW, owner: 'Linux-Chrome-0001' }).load()
  const byPeer = Object.fromEntries(loaded.map((c) => [c.peer, c]))
  assert.deepEqual(Object.keys(byPeer).sort(), ['B', 'C'])
  assert.equal(byPeer.B.wanted, true)
  assert.equal(byPeer.C.wanted, false)
  assert.deepEqual(byPeer.B.entries.map((e) => e.id), ['b1', 'a1', 'f1'])
  assert.deepEqual(byPeer.B.entries[1], text('a1', NOW - 1, 'send', 'delivered'))
  assert.deepEqual(byPeer.B.entries[2].file, { name: '报告.pdf', size: 1234, outcome: 'failed', error: 'write' })
  assert.deepEqual(byPeer.C.entries.map((e) => e.data.data), ['text c1'])
  // Another tab of the browser, under an ID of its own, has none of them.
  assert.deepEqual(await new ChatHistory({ now: () => NOW, owner: 'Linux-Chrome-0001-2' }).load(), [])
})

test('history: a device\'s entries stay within bounds as they are added; clearing one conversation leaves the others', async () => {
  const clock = { ms: NOW }
  const history = new ChatHistory({ now: () => clock.ms, owner: 'Linux-Chrome-0001' })
  history.put('B', text('stale', NOW - MAX_AGE_MS - 1), { added: true })
  for (let i = 0; i < MAX_ENTRIES + 2; i++) history.put('B', text(`n${i}`, NOW + i), { added: true })
  history.put('C', text('c1', NOW + MAX_AGE_MS), { added: true })
  await history.setWanted('B', true)
  let [b] = (await history.load()).filter((c) => c.peer === 'B')
  assert.equal(b.entries.length, MAX_ENTRIES)
  assert.deepEqual([b.entries[0].id, b.entries.at(-1).id], ['n2', `n${MAX_ENTRIES + 1}`])

  // Entries that grew old while nobody added any go at the next load:
  // n2 … n99, written at NOW + 2 … NOW + 99.
  clock.ms = NOW + MAX_AGE_MS + 100
  ;[b] = (await history.load()).filter((c) => c.peer === 'B')
  assert.equal(b.entries.length, MAX_ENTRIES - 98)
  assert.equal(b.entries[0].id, 'n100')

  await history.clear('B')
  const after = await new ChatHistory({ now: () => clock.ms, owner: 'Linux-Chrome-0001' }).load()
  assert.deepEqual(
    after.map((c) => [c.peer, c.wanted, c.entries.length]).sort(),
    [
      ['B', true, 0],
      ['C', false, 1],
    ],
  )
})

test('history: a browser without IndexedDB keeps nothing and fails nothing', async () => {
  const history = new ChatHistory({ scope: {}, owner: 'Linux-Chrome-0001' })
  await history.put('B', text('x', NOW), { added: true })
  await history.setWanted('B', true)
  assert.deepEqual(await history.load(), [])
})

// localStorage as a browser keeps it for an origin: what one page wrote the
// next one reads.
function memoryStorage() {
  const items = new Map()
  return {
    items,
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
    removeItem: (key) => items.delete(key),
  }
}

// An IndexedDB whose database never opens: a page that reloads before its
// writes reached IndexedDB.
const neverOpens = { open: () => new EventTarget() }
const pageScope = (indexedDB, localStorage) => ({ indexedDB, IDBKeyRange: globalThis.IDBKeyRange, localStorage })

test('history: what a page changed just before it went is there on the next page, in the order it was done', async () => {
  const storage = memoryStorage()
  const owner = 'Linux-Chrome-0001'
  const gone = new ChatHistory({ scope: pageScope(neverOpens, storage), now: () => NOW, owner })
  gone.put('B', text('b1', NOW - 3), { added: true })
  gone.put('C', text('c1', NOW - 2), { added: true })
  gone.clear('C')
  gone.put('C', text('c2', NOW - 1, 'send', 'pending'), { added: true })
  gone.setWanted('C', true)
  assert.ok(storage.items.size > 0, 'noted before any IndexedDB write')

  // The next page writes a later state of one of those entries before it loads.
  const next = new ChatHistory({ scope: pageScope(indexedDB, storage), now: () => NOW, owner })
  next.put('C', text('c2', NOW - 1, 'send', 'delivered'))
  const byPeer = Object.fromEntries((await next.load()).map((c) => [c.peer, c]))
  assert.deepEqual(byPeer.B.entries.map((e) => e.id), ['b1'])
  assert.deepEqual(byPeer.C.entries, [text('c2', NOW - 1, 'send', 'delivered')])
  assert.equal(byPeer.C.wanted, true)
  assert.equal(storage.items.size, 0, 'the journal is empty once IndexedDB has it all')

  // A third page finds the same, and no journal to apply again.
  const third = Object.fromEntries((await new ChatHistory({ scope: pageScope(indexedDB, storage), now: () => NOW, owner }).load()).map((c) => [c.peer, c]))
  assert.deepEqual(third.C.entries.map((e) => e.data.data), ['text c2'])
})

test('history: a write IndexedDB refuses stays noted for the next page; the journals of two IDs stay apart', async () => {
  const storage = memoryStorage()
  const failing = new IDBFactory()
  const refusing = new ChatHistory({ scope: pageScope(failing, storage), now: () => NOW, owner: 'Linux-Chrome-0001' })
  const db = await refusing.database()
  db.close()
  // Closed under it: each write now fails.
  refusing.ready = Promise.resolve(db)
  await refusing.put('B', text('kept', NOW), { added: true })
  const other = new ChatHistory({ scope: pageScope(failing, storage), now: () => NOW, owner: 'Linux-Chrome-0001-2' })
  await other.put('B', text('theirs', NOW), { added: true })

  const next = await new ChatHistory({ scope: pageScope(failing, storage), now: () => NOW, owner: 'Linux-Chrome-0001' }).load()
  assert.deepEqual(next.flatMap((c) => c.entries.map((e) => e.id)), ['kept'])
})
