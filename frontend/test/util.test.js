import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  announcedName,
  beautifyFileSize,
  buildFriendlyID,
  cookieString,
  fileAnnouncement,
  getCookie,
  getDeviceInfo,
  isFileConnection,
  FILE_CONNECTION_METADATA,
  noticeFromAnswer,
  peerOptions,
  randomDigits,
  sortPeerIds,
  stringToColor,
  transferPercent,
  withoutEmptyChunks,
} from '../src/lib/util.js'

test('stringToColor: known values and 32-bit wrap-around', () => {
  assert.equal(stringToColor('abc'), '#e2f881')
  assert.equal(stringToColor(''), '#808080')
  // A reference with exact integers, for texts long enough to overflow 32 bits.
  const reference = (text) => {
    let h = 0n
    for (const u of Array.from({ length: text.length }, (_, i) => text.charCodeAt(i))) {
      h = (h * 31n + BigInt(u)) % 2n ** 32n
    }
    const byte = (i) => ((Number((h >> BigInt(8 * i)) & 0xffn) ^ 0x80).toString(16).padStart(2, '0'))
    return `#${byte(0)}${byte(1)}${byte(2)}`
  }
  for (const text of ['Windows-Chrome-0421', 'Linux-Firefox-9999', '中文-ID-😀', 'x'.repeat(200)]) {
    assert.equal(stringToColor(text), reference(text), text)
  }
})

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

test('randomDigits: always six digits, whatever length is asked for', () => {
  assert.equal(randomDigits(6, () => 0), '100000')
  assert.equal(randomDigits(6, () => 0.9999999999), '999999')
  for (let i = 0; i < 2000; i++) assert.match(randomDigits(i % 10), /^[1-9][0-9]{5}$/)
})

test('friendly ID: OS, browser and the last four digits', () => {
  assert.equal(buildFriendlyID({ os: 'Windows', browser: 'Chrome' }, '120421'), 'Windows-Chrome-0421')
  assert.match(buildFriendlyID({ os: 'Linux', browser: 'Firefox' }), /^Linux-Firefox-[0-9]{4}$/)
})

const UA = {
  winChrome:
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36',
  winEdge:
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91',
  winEdgeLegacy:
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/70.0.3538.102 Safari/537.36 Edge/18.19582',
  winOpera:
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 OPR/106.0.0.0',
  ie11: 'Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko',
  linuxFirefox: 'Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0',
  linuxHeadless:
    'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.0.0 Safari/537.36',
  crosChrome:
    'Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36',
  macSafari:
    'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15',
  iPadSafari:
    'Mozilla/5.0 (iPad; CPU OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1',
  iPhoneCriOS:
    'Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/120.0.6099.119 Mobile/15E148 Safari/604.1',
  iPhoneFxiOS:
    'Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) FxiOS/121.0 Mobile/15E148 Safari/605.1.15',
  iPodSafari:
    'Mozilla/5.0 (iPod touch; CPU iPhone OS 12_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/12.1.2 Mobile/15E148 Safari/604.1',
  androidChrome:
    'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.144 Mobile Safari/537.36',
  androidEdgA:
    'Mozilla/5.0 (Linux; Android 10; HD1913) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.144 Mobile Safari/537.36 EdgA/120.0.2210.126',
  androidUC:
    'Mozilla/5.0 (Linux; U; Android 10; en-US; RMX1971 Build/QKQ1.200209.002) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/78.0.3904.108 UCBrowser/13.4.0.1306 Mobile Safari/537.36',
  operaPresto: 'Opera/9.80 (Windows NT 6.1; WOW64) Presto/2.12.388 Version/12.18',
}

test('getDeviceInfo: operating system and browser from real user agents', () => {
  const cases = [
    // [user agent, extra navigator fields, os, browser]
    [UA.winChrome, {}, 'Windows', 'Chrome'],
    [UA.winEdge, {}, 'Windows', 'Edge'],
    [UA.winEdgeLegacy, {}, 'Windows', 'Edge'],
    [UA.winOpera, {}, 'Windows', 'Opera'],
    [UA.operaPresto, {}, 'Windows', 'Opera'],
    [UA.ie11, {}, 'Windows', 'Internet Explorer'],
    [UA.linuxFirefox, {}, 'Linux', 'Firefox'],
    // "HeadlessChrome/" is not "Chrome/" at a word boundary: read as Safari.
    [UA.linuxHeadless, {}, 'Linux', 'Safari'],
    [UA.crosChrome, {}, 'ChromeOS', 'Chrome'],
    [UA.macSafari, {}, 'Mac', 'Safari'],
    // iPadOS asks for the desktop site and says Macintosh; touch points tell.
    [UA.macSafari, { maxTouchPoints: 5 }, 'iPad', 'Safari'],
    [UA.iPadSafari, {}, 'iPad', 'Safari'],
    [UA.iPhoneCriOS, {}, 'iPhone', 'Chrome'],
    [UA.iPhoneFxiOS, {}, 'iPhone', 'Firefox'],
    [UA.iPodSafari, {}, 'iPhone', 'Safari'],
    [UA.androidChrome, {}, 'Android', 'Chrome'],
    [UA.androidEdgA, {}, 'Android', 'Edge'],
    [UA.androidUC, {}, 'Android', 'Unknown'],
    // Client hints name the platform; the user agent still names the browser.
    [UA.linuxHeadless, { userAgentData: { platform: 'Linux', brands: [] } }, 'Linux', 'Safari'],
    [UA.winChrome, { userAgentData: { platform: 'macOS', brands: [] } }, 'macOS', 'Chrome'],
    [UA.winChrome, { userAgentData: { platform: '', brands: [] } }, 'Windows', 'Chrome'],
    // Nothing in the user agent: the navigator's platform, then the brands.
    ['curl/8.4.0', { platform: 'Win32' }, 'Windows', 'Unknown'],
    ['curl/8.4.0', { userAgentData: { platform: '', brands: [{ brand: 'Brave', version: '1' }] } }, 'Unknown', 'Brave'],
    ['curl/8.4.0', { userAgentData: { platform: '', brands: [] } }, 'Unknown', 'Unknown'],
    ['', {}, 'Unknown', 'Unknown'],
  ]
  for (const [userAgent, extra, os, browser] of cases) {
    assert.deepEqual(getDeviceInfo({ userAgent, platform: '', maxTouchPoints: 0, ...extra }), { os, browser }, userAgent)
  }
})

test('getCookie', () => {
  const cases = [
    ['friendlyPeerID002=Linux-Chrome-0042', 'Linux-Chrome-0042'],
    ['a=1; friendlyPeerID002=Mac-Safari-1234; b=2', 'Mac-Safari-1234'],
    ['a=1;   friendlyPeerID002=spaced', 'spaced'],
    ['xfriendlyPeerID002=1; friendlyPeerID002=real', 'real'],
    ['friendlyPeerID002=first; friendlyPeerID002=second', 'first'],
    ['friendlyPeerID002=a=b', 'a=b'],
    ['friendlyPeerID002=', ''],
    ['friendlyPeerID0023=other', ''],
    ['', ''],
  ]
  for (const [text, value] of cases) assert.equal(getCookie('friendlyPeerID002', text), value, text)
})

test('cookieString: verbatim value, 365 days, site-wide, Lax', () => {
  const now = Date.UTC(2024, 0, 1, 12, 0, 0)
  assert.equal(
    cookieString('friendlyPeerID002', 'Windows-Chrome-0421', 365, now),
    'friendlyPeerID002=Windows-Chrome-0421; expires=Tue, 31 Dec 2024 12:00:00 GMT; path=/; SameSite=Lax',
  )
})

test('peerOptions: the page host and port, no ICE servers', () => {
  const cases = [
    [{ protocol: 'http:', hostname: '192.168.1.5', port: '9000' }, { host: '192.168.1.5', port: 9000, secure: false }],
    [{ protocol: 'http:', hostname: 'vantri.lan', port: '' }, { host: 'vantri.lan', port: 80, secure: false }],
    [{ protocol: 'https:', hostname: 'vantri.lan', port: '' }, { host: 'vantri.lan', port: 443, secure: true }],
    [{ protocol: 'https:', hostname: '[::1]', port: '8443' }, { host: '[::1]', port: 8443, secure: true }],
  ]
  for (const [loc, expected] of cases) {
    assert.deepEqual(peerOptions(loc), { ...expected, config: { iceServers: [] } })
  }
})

test('sortPeerIds: ascending UTF-16 order; anything but a list is ignored', () => {
  assert.deepEqual(sortPeerIds(['b', 'B', 'é', 'a', 'A-1', 'A-10', 'A-2']), ['A-1', 'A-10', 'A-2', 'B', 'a', 'b', 'é'])
  assert.deepEqual(sortPeerIds([]), [])
  assert.equal(sortPeerIds({ ids: ['a'] }), null)
  assert.equal(sortPeerIds(null), null)
})

test('noticeFromAnswer: a hint of more than two characters replaces the notice', () => {
  const defaults = null
  assert.equal(noticeFromAnswer({ hint: 'ab', link_url: 'https://x/', image_url: '/i.jpg' }), defaults)
  assert.equal(noticeFromAnswer({ link_url: 'https://x/' }), defaults)
  assert.equal(noticeFromAnswer(''), defaults)
  assert.equal(noticeFromAnswer(null), defaults)
  assert.deepEqual(noticeFromAnswer({ hint: 'abc', link_url: '', image_url: '' }), {
    hint: 'abc',
    link_url: '',
    image_url: '',
  })
  assert.deepEqual(
    noticeFromAnswer({ image_url: '/public/images/x.jpg', hint: '社区活动', link_url: 'https://example.org/a?b=c' }),
    { hint: '社区活动', link_url: 'https://example.org/a?b=c', image_url: '/public/images/x.jpg' },
  )
  // A link that would run script in the page is dropped.
  for (const link of ['javascript:alert(1)', ' JavaScript:alert(1)', 'data:text/html,<b>x</b>', 'vbscript:x']) {
    assert.equal(noticeFromAnswer({ hint: 'abc', link_url: link, image_url: '' }).link_url, '', link)
  }
  for (const link of ['http://a/', 'HTTPS://a/', '/relative', 'page.html', '#/']) {
    assert.equal(noticeFromAnswer({ hint: 'abc', link_url: link, image_url: '' }).link_url, link, link)
  }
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

test('file connections are told apart from chat connections', () => {
  assert.equal(isFileConnection({ metadata: FILE_CONNECTION_METADATA }), true)
  assert.equal(isFileConnection({ metadata: undefined }), false)
  assert.equal(isFileConnection({ metadata: 'file' }), false)
  assert.equal(isFileConnection({}), false)
})

test('file announcement and the name it gives', () => {
  const ann = fileAnnouncement('123456', 'Linux-Chrome-0001', { name: 'a b.txt', size: 7 })
  assert.deepEqual(ann, {
    type: 'SEND',
    id: '123456',
    obj: { peer: 'Linux-Chrome-0001', send_id: '123456', file: { name: 'a b.txt', size: 7 } },
  })
  assert.equal(announcedName(ann, 'fallback'), 'a b.txt')
  assert.equal(announcedName(null, 'fallback'), 'fallback')
  assert.equal(announcedName({ type: 'SEND', obj: { file: { name: 42 } } }, 'fallback'), 'fallback')
})

test('withoutEmptyChunks: drops only empty file chunks', () => {
  const sent = []
  const handlers = []
  const conn = {
    send: (m) => sent.push(m),
    on: (e, fn) => handlers.push(['on', e, fn]),
    removeListener: (e, fn) => handlers.push(['off', e, fn]),
  }
  const wrapped = withoutEmptyChunks(conn)
  const msgs = [
    { type: 'file:start', id: 'x', meta: { size: 0 } },
    { type: 'file:chunk', id: 'x', chunk: new Uint8Array(0) },
    { type: 'file:chunk', id: 'x', chunk: Buffer.alloc(0) },
    { type: 'file:chunk', id: 'x', chunk: new Uint8Array([1, 2]) },
    { type: 'file:end', id: 'x' },
    { type: 'text', data: '' },
  ]
  for (const m of msgs) wrapped.send(m)
  assert.deepEqual(sent, [msgs[0], msgs[3], msgs[4], msgs[5]])
  const fn = () => {}
  wrapped.on('data', fn)
  wrapped.removeListener('data', fn)
  assert.deepEqual(handlers, [
    ['on', 'data', fn],
    ['off', 'data', fn],
  ])
})
