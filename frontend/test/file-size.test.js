import { test } from 'node:test'
import assert from 'node:assert/strict'
import { beautifyFileSize, transferPercent } from '../src/lib/file-size.js'

test('beautifyFileSize', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1024 B'],
    [1025, '1 KB'],
    [1536, '1.5 KB'],
    [1048576, '1024 KB'],
    [1048577, '1 MB'],
    [5000000, '4.77 MB'],
    [1024 ** 3, '1024 MB'],
    [1024 ** 3 + 1, '1 GB'],
    [5.5 * 1024 ** 3, '5.5 GB'],
  ]
  for (const [size, text] of cases) assert.equal(beautifyFileSize(size), text, String(size))
})

test('transferPercent: ceiling of the share; an empty file is complete', () => {
  const cases = [
    [0, 0, 100],
    [0, 5000000, 0],
    [8192, 5000000, 1],
    [4999999, 5000000, 100],
    [2500000, 5000000, 50],
    [5000000, 5000000, 100],
  ]
  for (const [bytes, size, pct] of cases) assert.equal(transferPercent(bytes, size), pct, `${bytes}/${size}`)
})
