// The page can be installed: its manifest is linked from the index page,
// served with its own type, read by Chromium without complaint, and its
// icons are PNGs of the sizes it names.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { newPage, useServerAndBrowser } from './support.mjs'

function pngSize(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
  return `${bytes.readUInt32BE(16)}x${bytes.readUInt32BE(20)}`
}

describe('installable page', { timeout: 120_000 }, () => {
  const env = useServerAndBrowser()

  test('the manifest is linked, served as application/manifest+json, and its icons are there', async () => {
    const page = await newPage(env.browser, env.base, { locale: 'en-US' })
    const href = await page.locator('link[rel="manifest"]').getAttribute('href')
    assert.match(href, /^\/static\/manifest\.[0-9a-f]{8}\.webmanifest$/)
    const reply = await page.request.get(env.base + href)
    assert.equal(reply.status(), 200)
    assert.equal(reply.headers()['content-type'], 'application/manifest+json')
    const manifest = await reply.json()
    assert.equal(manifest.display, 'standalone')
    assert.equal(manifest.start_url, '/')
    // The installed app takes shared files and texts at the worker's share route.
    assert.equal(manifest.share_target.action, '/worker/share')
    assert.equal(await page.locator('meta[name="theme-color"]').getAttribute('content'), manifest.theme_color)

    const sizes = []
    for (const icon of manifest.icons) {
      const image = await page.request.get(new URL(icon.src, env.base).href)
      assert.equal(image.status(), 200, icon.src)
      assert.equal(image.headers()['content-type'], 'image/png', icon.src)
      assert.equal(pngSize(await image.body()), icon.sizes, icon.src)
      sizes.push(icon.sizes)
    }
    assert.deepEqual(sizes.sort(), ['192x192', '512x512'])

    // Chromium's own reading of it: no errors, and the values as written.
    const cdp = await page.context().newCDPSession(page)
    const { url, errors, parsed } = await cdp.send('Page.getAppManifest')
    assert.equal(url, env.base + href)
    assert.deepEqual(errors, [])
    assert.ok(parsed, 'Chromium parsed the manifest')
    // What keeps Chromium from offering to install it: nothing but the
    // test's off-the-record context (127.0.0.1 is a secure context).
    const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors')
    assert.deepEqual(
      installabilityErrors.map((e) => e.errorId).filter((id) => id !== 'in-incognito'),
      [],
    )
  })
})
