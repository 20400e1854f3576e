// The lane routes as the page calls them (a fake fetch records the calls),
// the framing of frames into parts, and the two ends of the lane transport
// against the in-memory server.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { LaneClient, LaneError, laneBase } from '../../src/lib/transfer/lane-client.js'
import { packFrames, splitFrames } from '../../src/lib/transfer/lane-parts.js'
import { LaneReader, LaneUplink, laneBlockSize } from '../../src/lib/transfer/lane-transport.js'
import { LanePartRejected, createLaneSealer, newLaneKey } from '../../src/lib/transfer/lane-seal.js'
import { FakeLaneServer } from './fake-lane-server.js'

const LANE = 'ab'.repeat(32)
const BASE = 'https://srv:8443/p/peerjs/A/tok'

// A fetch answering from `answers` in turn (a Response, or an Error to throw).
function scripted(...answers) {
  const calls = []
  const fetch = async (url, init = {}) => {
    calls.push({ url, method: init.method || 'GET', body: init.body })
    const next = answers.shift()
    if (!next) throw new Error('no more answers')
    if (next instanceof Error) throw next
    return next
  }
  return { calls, client: new LaneClient({ base: () => BASE, fetch }) }
}
const json = (status, body) => new Response(JSON.stringify(body), { status })
const empty = (status) => new Response(null, { status })

describe('lane client', () => {
  test('the base is made of the Peer options: scheme, host, port, path, key, id and token', () => {
    const peer = (options, id = 'Swift Fox 12') => ({ id, options: { key: 'peerjs', path: '/', token: 't0k', ...options } })
    assert.equal(laneBase(peer({ host: '10.0.0.5', port: 9000, secure: false })), 'http://10.0.0.5:9000/peerjs/Swift%20Fox%2012/t0k')
    assert.equal(laneBase(peer({ host: 'lan.example', port: 443, secure: true, path: '/vantri/', key: 'k/y' })), 'https://lan.example:443/vantri/k%2Fy/Swift%20Fox%2012/t0k')
    assert.equal(laneBase(peer({ host: 'h', port: 1 }, '')), null, 'no ID yet')
    assert.equal(laneBase(null), null)
  })

  test('open: a lane, or why not', async () => {
    const cases = [
      [json(201, { lane: LANE, part: 1048576 }), { lane: LANE, part: 1048576 }],
      [json(404, { refused: 'receiver-not-here' }), { refused: 'receiver-not-here' }],
      [json(429, { refused: 'too-many-lanes' }), { refused: 'too-many-lanes' }],
      [empty(401), { refused: 401 }],
      [new Response('<html>', { status: 502 }), { refused: 502 }],
      [json(201, { lane: LANE.toUpperCase(), part: 1048576 }), { refused: 'bad answer' }],
      [json(201, { lane: LANE, part: '1048576' }), { refused: 'bad answer' }],
      [new TypeError('Failed to fetch'), { refused: 'Failed to fetch' }],
    ]
    for (const [answer, expected] of cases) {
      const { client, calls } = scripted(answer)
      assert.deepEqual(await client.open('Other Page'), expected)
      assert.deepEqual(calls, [{ url: `${BASE}/lane`, method: 'POST', body: '{"to":"Other Page"}' }])
    }
    const unregistered = new LaneClient({ base: () => null, fetch: () => assert.fail('no request unregistered') })
    assert.equal(typeof (await unregistered.open('B')).refused, 'string')
  })

  test('putPart resolves on 204 only; getPart asks again on 204 and returns the part', async () => {
    const body = new Uint8Array([1, 2, 3])
    const put = scripted(empty(204))
    await put.client.putPart(LANE, 4294967295, body)
    assert.deepEqual(put.calls.map(({ url, method }) => `${method} ${url}`), [`POST ${BASE}/lane/${LANE}/4294967295`])
    assert.deepEqual(new Uint8Array(await new Response(put.calls[0].body).arrayBuffer()), body)
    for (const status of [400, 403, 404, 409, 410, 413, 200]) {
      await assert.rejects(scripted(empty(status)).client.putPart(LANE, 0, body), (e) => e instanceof LaneError && e.status === status)
    }
    await assert.rejects(scripted(new TypeError('reset')).client.putPart(LANE, 0, body), (e) => e instanceof LaneError && e.status === 0)
    for (const bad of [-1, 2 ** 32, 1.5]) await assert.rejects(put.client.putPart(LANE, bad, body), RangeError)

    // A stopped reader asks no more, even where the fetch would not fail.
    const stop = new AbortController()
    let asks = 0
    const slow = new LaneClient({ base: () => BASE, fetch: () => new Promise((r) => setTimeout(() => r(empty(204)), 5, ++asks)) })
    const asked = slow.getPart(LANE, 3, { signal: stop.signal })
    await new Promise((r) => setTimeout(r, 12))
    stop.abort()
    await assert.rejects(asked, LaneError)
    const after = asks
    await new Promise((r) => setTimeout(r, 20))
    assert.ok(after >= 2 && asks === after, `${after} then ${asks}`)

    const get = scripted(empty(204), empty(204), new Response(new Uint8Array([9, 8]), { status: 200 }))
    assert.deepEqual(new Uint8Array(await get.client.getPart(LANE, 7)), new Uint8Array([9, 8]))
    assert.deepEqual(get.calls.map((c) => `${c.method} ${c.url}`), Array(3).fill(`GET ${BASE}/lane/${LANE}/7`))
    for (const status of [403, 404, 409, 410]) {
      await assert.rejects(scripted(empty(status)).client.getPart(LANE, 0), (e) => e.status === status)
    }
  })

  test('end never throws', async () => {
    const { client, calls } = scripted(new TypeError('offline'))
    await client.end(LANE)
    assert.deepEqual(calls.map((c) => `${c.method} ${c.url}`), [`POST ${BASE}/lane/${LANE}/end`])
  })
})

describe('lane parts', () => {
  const frames = [randomBytes(48), randomBytes(1000), randomBytes(70000)].map((b) => Uint8Array.from(b).buffer)

  test('the frames of a part split back exactly', () => {
    const split = splitFrames(packFrames(frames))
    assert.deepEqual(split.map((f) => Buffer.from(f)), frames.map((f) => Buffer.from(f)))
    assert.ok(split.every((f) => f instanceof ArrayBuffer))
  })

  test('a part that is not whole frames is refused', () => {
    const packed = packFrames(frames)
    const withTail = (extra) => Uint8Array.from([...packed, ...extra])
    const cases = {
      'cut inside a frame': packed.subarray(0, packed.length - 1),
      'cut inside a length': packed.subarray(0, 4 + 48 + 2),
      'trailing garbage': withTail([0xde, 0xad]),
      'a length past the end': withTail([0, 0, 0, 9, 1]),
      'an empty frame': withTail([0, 0, 0, 0]),
      empty: new Uint8Array(0),
    }
    for (const [what, bytes] of Object.entries(cases)) assert.throws(() => splitFrames(bytes), RangeError, what)
  })

  test('the lane block size fills a part with four frames and stays in the engine limits', () => {
    assert.equal(laneBlockSize(1048576, 16), 255 * 1024)
    assert.equal(laneBlockSize(16 * 4 * 1024, 16), null, 'a part too small for four of the smallest blocks')
    assert.equal(laneBlockSize(64 * 1048576, 16), 256 * 1024 - 48)
  })
})

describe('lane transport', () => {
  async function lane(options) {
    const server = new FakeLaneServer(options)
    const a = server.register('A')
    const b = server.register('B')
    const sender = new LaneClient({ base: () => a, fetch: server.fetchOf() })
    const receiver = new LaneClient({ base: () => b, fetch: server.fetchOf() })
    const opened = await sender.open('B')
    const key = newLaneKey()
    return { server, sender, receiver, opened, sealer: await createLaneSealer(key, opened.lane) }
  }

  test('frames sent into the uplink come out of the reader in order, at most two parts at the server', async () => {
    const l = await lane({ part: 8192 })
    const uplink = new LaneUplink({ client: l.sender, lane: { id: l.opened.lane, part: l.opened.part }, sealer: l.sealer })
    const got = []
    let failed = null
    const reader = new LaneReader({ client: l.receiver, lane: { id: l.opened.lane }, sealer: l.sealer, onFrames: (f) => got.push(...f), onFail: (e) => (failed = e) })
    reader.start()
    const sent = Array.from({ length: 60 }, (_, i) => Uint8Array.from(randomBytes(100 + ((i * 977) % 3000))).buffer)
    let held = 0
    const l0 = l.server.lanes.get(l.opened.lane)
    const watch = setInterval(() => (held = Math.max(held, l0.held.size)), 1)
    for (const f of sent) {
      while (uplink.bufferedAmount > 3 * 8192) await new Promise((r) => uplink.addEventListener('bufferedamountlow', r, { once: true }))
      uplink.send(f)
    }
    while (got.length < sent.length && !failed) await new Promise((r) => setTimeout(r, 5))
    clearInterval(watch)
    reader.stop()
    assert.equal(failed, null)
    assert.deepEqual(got.map((f) => Buffer.from(f)), sent.map((f) => Buffer.from(f)))
    assert.ok(held <= 2)
    const puts = l.server.log.filter((e) => e.startsWith('put'))
    assert.ok(puts.every((e) => Number(e.split(' ')[2]) <= 8192))
    assert.ok(puts.length < sent.length, 'frames share parts')
    assert.throws(() => uplink.send(new ArrayBuffer(8192)), RangeError, 'a frame larger than a part')
  })

  test('a part served under another index fails to open, and the reader reports it once', async () => {
    const l = await lane()
    const id = l.opened.lane
    // Part 0 on the wire is what the sender sealed as part 1 (the upload
    // waits for the receiver, which takes it and then ends the lane).
    const upload = l.sender.putPart(id, 0, await l.sealer.seal(1, packFrames([new ArrayBuffer(60)])))
    const failures = []
    const reader = new LaneReader({ client: l.receiver, lane: { id }, sealer: l.sealer, onFrames: () => assert.fail('no frames'), onFail: (e) => failures.push(e) })
    await reader.start()
    await upload
    assert.equal(failures.length, 1)
    assert.ok(failures[0] instanceof LanePartRejected)
  })
})
