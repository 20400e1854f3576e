import { test } from 'node:test'
import assert from 'node:assert/strict'
import { getDeviceInfo } from '../src/lib/device-info.js'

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
