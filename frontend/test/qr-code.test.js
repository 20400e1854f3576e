import { test } from 'node:test'
import assert from 'node:assert/strict'
import { qrImage } from '../src/lib/qr-code.js'

test('qrImage: a 304 px image of the address; nothing for an empty address', () => {
  for (const url of ['http://192.168.1.5:9000/#/', 'http://vantri.lan/#/' + 'x'.repeat(300)]) {
    const image = qrImage(url)
    assert.match(image.src, /^data:image\/gif;base64,/)
    assert.ok(Math.abs(image.size - 304) < 1e-9, `${url}: ${image.size}`)
  }
  // A longer address needs a larger version, hence another image.
  assert.notEqual(qrImage('http://a/#/').src, qrImage('http://a/#/' + 'x'.repeat(100)).src)
  assert.equal(qrImage(''), null)
})
