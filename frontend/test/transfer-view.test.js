import { test } from 'node:test'
import assert from 'node:assert/strict'
import { LARGE_IN_MEMORY_BYTES, listSections, memoryNotice, progressPercent, questionWords, speedText, stateWords, timeLeft } from '../src/lib/transfer-view.js'

const entry = (over) => ({ direction: 'send', state: 'active', size: 1000, bytesDone: 0, error: null, ...over })

test('progress: rounded up, an empty or finished file full', () => {
  const cases = [
    [entry({ bytesDone: 0 }), 0],
    [entry({ bytesDone: 1 }), 1],
    [entry({ bytesDone: 999 }), 100],
    [entry({ size: 0 }), 100],
    [entry({ state: 'complete', bytesDone: 0 }), 100],
    [entry({ state: 'cancelled', bytesDone: 500 }), 50],
  ]
  for (const [t, percent] of cases) assert.equal(progressPercent(t), percent, JSON.stringify(t))
})

test('speed in the units of the size text; nothing while nothing moves', () => {
  for (const [bps, text] of [
    [0, ''],
    [null, ''],
    [512, '512 B/s'],
    [2.5 * 1024 * 1024, '2.5 MB/s'],
    [1.2 * 1024 ** 3, '1.2 GB/s'],
  ]) {
    assert.equal(speedText(bps), text, String(bps))
  }
})

test('time left: seconds, minutes, hours; unknown says nothing', () => {
  const cases = [
    [null, null],
    [Infinity, null],
    [-1, null],
    [0, ['seconds', { s: 0 }]],
    [0.2, ['seconds', { s: 1 }]],
    [59.5, ['minutes', { m: 1, s: '00' }]],
    [65, ['minutes', { m: 1, s: '05' }]],
    [3599, ['minutes', { m: 59, s: '59' }]],
    [3600, ['hours', { h: 1, m: '00' }]],
    [7384, ['hours', { h: 2, m: '03' }]],
  ]
  for (const [seconds, words] of cases) assert.deepEqual(timeLeft(seconds), words, String(seconds))
})

test('state words: the side matters for a question and a refusal, a failure names its reason', () => {
  const cases = [
    [entry({ state: 'asking' }), ['askingSend', {}]],
    [entry({ state: 'asking', direction: 'receive' }), ['askingReceive', {}]],
    [entry({ state: 'rejected' }), ['rejectedSend', {}]],
    [entry({ state: 'rejected', direction: 'receive' }), ['rejectedReceive', {}]],
    [entry({ state: 'failed', error: 'block-digest' }), ['failed', { reason: 'blockDigest' }]],
    [entry({ state: 'failed', error: 'peer-gone' }), ['failed', { reason: 'peerGone' }]],
    [entry({ state: 'failed', error: 'something new' }), ['failed', { reason: 'unknown' }]],
    [entry({ state: 'interrupted' }), ['interrupted', {}]],
    // Who left, how much arrived, of how much.
    [entry({ state: 'left', peer: 'P-1', bytesDone: 1536, size: 2 * 1024 * 1024 }), ['leftSend', { peer: 'P-1', done: '1.5 KB', size: '2 MB' }]],
    [entry({ state: 'left', direction: 'receive', peer: 'P-1', bytesDone: 0, size: 10 }), ['leftReceive', { peer: 'P-1', done: '0 B', size: '10 B' }]],
    [entry({ state: 'complete' }), ['complete', {}]],
  ]
  for (const [t, words] of cases) assert.deepEqual(stateWords(t), words, `${t.direction} ${t.state}`)
})

test('the question: one file by name, several by count and total size', () => {
  assert.deepEqual(questionWords([{ name: 'a b.txt', size: 1536 }]), {
    key: 'askReceive',
    params: { name: 'a b.txt' },
    size: '1.5 KB',
  })
  assert.deepEqual(questionWords([{ name: 'a', size: 1024 * 1024 }, { name: 'b', size: 0 }, { name: 'c', size: 1024 * 1024 }]), {
    key: 'askReceiveMany',
    params: { count: 3, size: '2 MB' },
    size: '2 MB',
  })
})

test('the list: transfers under way stay out, the finished ones fold, each latest first', () => {
  const states = ['complete', 'active', 'failed', 'waiting', 'asking', 'cancelled', 'interrupted', 'rejected', 'left']
  const list = states.map((state, i) => entry({ id: i, state }))
  const { open, finished } = listSections(list)
  assert.deepEqual(
    open.map((t) => t.state),
    ['left', 'interrupted', 'asking', 'waiting', 'active'],
  )
  assert.deepEqual(
    finished.map((t) => t.state),
    ['rejected', 'cancelled', 'failed', 'complete'],
  )
  assert.deepEqual(listSections([]), { open: [], finished: [] })
})

test('the question says so when a large file would be held in memory, the gravest reason first', () => {
  const large = { size: LARGE_IN_MEMORY_BYTES }
  const small = { size: LARGE_IN_MEMORY_BYTES - 1 }
  const cases = [
    ['streamed into its download', [large], ['download'], null],
    ['in a store (a private window keeps it in memory)', [large], ['stored'], 'privateWindow'],
    ['in the private file system', [large], ['disk'], 'privateWindow'],
    ['no store at all', [large], ['memory'], 'noStore'],
    ['the older flow', [large], ['legacy'], 'olderDevice'],
    ['small files anywhere', [small, small], ['memory', 'stored'], null],
    ['a small file in memory beside a large one streamed', [small, large], ['memory', 'download'], null],
    ['one large in a store, one large in memory', [large, large], ['stored', 'memory'], 'noStore'],
    ['where files go is not known', [large], [null], null],
  ]
  for (const [what, transfers, places, notice] of cases) assert.equal(memoryNotice(transfers, places), notice, what)
})
