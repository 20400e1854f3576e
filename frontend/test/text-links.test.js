import { test } from 'node:test'
import assert from 'node:assert/strict'
import { splitLinks } from '../src/lib/text-links.js'

const link = (text, href = text) => ({ text, href })

test('http(s) addresses become links; the sentence around them stays text', () => {
  const cases = [
    ['plain text', [{ text: 'plain text' }]],
    ['https://example.org', [link('https://example.org', 'https://example.org/')]],
    ['see http://a.example/x?y=1#z.', [{ text: 'see ' }, link('http://a.example/x?y=1#z'), { text: '.' }]],
    ['(at https://a.example/p)', [{ text: '(at ' }, link('https://a.example/p'), { text: ')' }]],
    ['https://en.wikipedia.org/wiki/Foo_(bar), ok', [link('https://en.wikipedia.org/wiki/Foo_(bar)'), { text: ', ok' }]],
    ['看这个https://a.example/视频', [{ text: '看这个' }, link('https://a.example/', 'https://a.example/'), { text: '视频' }]],
    ['two: https://a.example/1 and HTTPS://b.example/2!', [
      { text: 'two: ' },
      link('https://a.example/1'),
      { text: ' and ' },
      link('HTTPS://b.example/2', 'https://b.example/2'),
      { text: '!' },
    ]],
  ]
  for (const [text, runs] of cases) assert.deepEqual(splitLinks(text), runs, text)
})

test('nothing else becomes a link: other schemes, markup and broken addresses stay text', () => {
  for (const text of [
    'javascript:alert(1)',
    '<a href="https://evil.example">x</a> is <b>bold</b>',
    'data:text/html,<script>alert(1)</script>',
    'ftp://files.example/a',
    'xhttps://glued.example',
    'https://',
    'http://[::1',
  ]) {
    const runs = splitLinks(text)
    assert.equal(runs.map((r) => r.text).join(''), text, text)
    for (const run of runs.filter((r) => r.href)) assert.match(run.href, /^https?:\/\/[^"<>]+$/, text)
  }
  // Markup around an address: the address is linked, the markup left as text.
  assert.deepEqual(splitLinks('<b>https://a.example/</b>'), [{ text: '<b>' }, link('https://a.example/'), { text: '</b>' }])
  assert.deepEqual(splitLinks('javascript:alert(1)'), [{ text: 'javascript:alert(1)' }])
})
