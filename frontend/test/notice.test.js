import { test } from 'node:test'
import assert from 'node:assert/strict'
import { builtInNotice, fetchNotice, noticeFromAnswer } from '../src/lib/notice.js'
import { HOME_URL } from '../src/lib/operator.js'

test('noticeFromAnswer: a hint of more than two characters replaces the notice', () => {
  for (const answer of [{ hint: 'ab', link_url: 'https://x/', image_url: '/i.jpg' }, { link_url: 'https://x/' }, '', null]) {
    assert.equal(noticeFromAnswer(answer), null, JSON.stringify(answer))
  }
  assert.deepEqual(noticeFromAnswer({ hint: 'abc', link_url: '', image_url: '' }), {
    hint: 'abc',
    link_url: '',
    image_url: '',
  })
  assert.deepEqual(
    noticeFromAnswer({ image_url: '/public/images/x.jpg', hint: '社区活动', link_url: 'https://example.org/a?b=c' }),
    { hint: '社区活动', link_url: 'https://example.org/a?b=c', image_url: '/public/images/x.jpg' },
  )
})

test('noticeFromAnswer: a link that would run script in the page is dropped', () => {
  for (const link of ['javascript:alert(1)', ' JavaScript:alert(1)', 'data:text/html,<b>x</b>', 'vbscript:x']) {
    assert.equal(noticeFromAnswer({ hint: 'abc', link_url: link, image_url: '' }).link_url, '', link)
  }
  for (const link of ['http://a/', 'HTTPS://a/', '/relative', 'page.html', '#/']) {
    assert.equal(noticeFromAnswer({ hint: 'abc', link_url: link, image_url: '' }).link_url, link, link)
  }
})

test('builtInNotice links to the home page', () => {
  assert.deepEqual(builtInNotice('Community', '/static/img/x.jpg'), {
    image_url: '/static/img/x.jpg',
    hint: 'Community',
    link_url: HOME_URL,
  })
})

test('fetchNotice: asks the config route; a failed request or a short hint gives null', async () => {
  const asked = []
  const http = (reply) => ({
    get: (url, options) => {
      asked.push([url, options])
      return reply
    },
  })
  const good = { hint: 'Meet-up', link_url: 'https://example.org/', image_url: '/public/images/a.jpg' }
  assert.deepEqual(await fetchNotice(http(Promise.resolve({ data: good }))), good)
  assert.deepEqual(asked[0], ['/peerjs/config', { headers: { Accept: '*/*' } }])
  assert.equal(await fetchNotice(http(Promise.resolve({ data: { hint: 'ab' } }))), null)
  assert.equal(await fetchNotice(http(Promise.reject(new Error('offline')))), null)
})
