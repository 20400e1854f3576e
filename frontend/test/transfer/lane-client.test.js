// The lane routes as the page calls them (a fake fetch records the calls),
// the framing of frames into parts, and the two ends of the lane transport
// against the in-memory server.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { LaneClient, LaneError, laneBase } from '../../src/lib/transfer/lane-client.js'
import { packFrames, splitFrames } from '../../src/lib/transfer/lane-parts.js'
import { LaneReader, LaneUplink, PARTS_IN_FLIGHT, laneBlockSize } from '../../src/lib/transfer/lane-transport.js'
import { CHACHA20_POLY1305, LanePartRejected, createLaneSealer } from '../../src/lib/transfer/lane-seal.js'
import { encodeFrame, encodeSkip } from '../../src/lib/transfer/frame.js'
import { FakeLaneServer } from './fake-lane-server.js'

const LANE = 'ab'.repeat(32)
const BASE = 'https://srv:8443/p/peerjs/A/tok'
// What a page knows of a lane to seal and open its parts.
const REF = { id: LANE, key: 'c4'.repeat(32), cipher: CHACHA20_POLY1305 }
const sealerOf = (ref) => createLaneSealer(Buffer.from(ref.key, 'hex'), ref.id, { cipher: ref.cipher })
const sha = (bytes) => createHash('sha256').update(bytes).digest()
const copies = (frames) => frames.map((f) => f.slice(0))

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

  test('putPart seals the frames as part i and resolves on 204 only', async () => {
    const frames = [encodeFrame(0, 3, sha(Buffer.from('abc')), Buffer.from('abc')), encodeSkip(1)]
    const put = scripted(empty(204))
    await put.client.putPart(REF, 4294967295, copies(frames))
    assert.deepEqual(put.calls.map(({ url, method }) => `${method} ${url}`), [`POST ${BASE}/lane/${LANE}/4294967295`])
    // What goes up opens under the lane's key at that index, and only there.
    const sealed = new Uint8Array(await new Response(put.calls[0].body).arrayBuffer())
    const sealer = await sealerOf(REF)
    assert.deepEqual(splitFrames(await sealer.open(4294967295, sealed)).map((f) => Buffer.from(f)), frames.map((f) => Buffer.from(f)))
    await assert.rejects(sealer.open(4294967294, sealed), LanePartRejected)
    for (const status of [400, 403, 404, 409, 410, 413, 200]) {
      await assert.rejects(scripted(empty(status)).client.putPart(REF, 0, copies(frames)), (e) => e instanceof LaneError && e.status === status)
    }
    await assert.rejects(scripted(new TypeError('reset')).client.putPart(REF, 0, copies(frames)), (e) => e instanceof LaneError && e.status === 0)
    for (const bad of [-1, 2 ** 32, 1.5]) await assert.rejects(put.client.putPart(REF, bad, copies(frames)), RangeError)
  })

  test('getPart asks again on 204 and returns the part opened, with its blocks\' digests', async () => {
    const payload = randomBytes(5000)
    const frames = [encodeFrame(2, 9, sha(payload), payload), encodeSkip(2)]
    const sealed = async (index, plain = packFrames(frames)) => (await sealerOf(REF)).seal(index, plain)
    const get = scripted(empty(204), empty(204), new Response(await sealed(7), { status: 200 }))
    let delivered = 0
    const part = await get.client.getPart(REF, 7, { onDelivered: () => delivered++ })
    assert.deepEqual(part.frames.map((f) => Buffer.from(f)), frames.map((f) => Buffer.from(f)))
    assert.deepEqual(part.digests.map((d) => d && Buffer.from(d)), [sha(payload), null], 'a block frame has its digest, a skip none')
    assert.equal(delivered, 1, 'said once the server handed the part over')
    assert.deepEqual(get.calls.map((c) => `${c.method} ${c.url}`), Array(3).fill(`GET ${BASE}/lane/${LANE}/7`))
    for (const status of [403, 404, 409, 410]) {
      await assert.rejects(scripted(empty(status)).client.getPart(REF, 0), (e) => e.status === status)
    }
    // A part sealed for another index, or that is not whole frames, is said as such.
    await assert.rejects(scripted(new Response(await sealed(8), { status: 200 })).client.getPart(REF, 7), LanePartRejected)
    await assert.rejects(scripted(new Response(await sealed(7, new Uint8Array([0, 0, 0, 9, 1])), { status: 200 })).client.getPart(REF, 7), RangeError)

    // A stopped reader asks no more, even where the fetch would not fail.
    const stop = new AbortController()
    let asks = 0
    const slow = new LaneClient({ base: () => BASE, fetch: () => new Promise((r) => setTimeout(() => r(empty(204)), 5, ++asks)) })
    const asked = slow.getPart(REF, 3, { signal: stop.signal })
    await new Promise((r) => setTimeout(r, 12))
    stop.abort()
    await assert.rejects(asked, LaneError)
    const after = asks
    await new Promise((r) => setTimeout(r, 20))
    assert.ok(after >= 2 && asks === after, `${after} then ${asks}`)
  })

  test('end never throws', async () => {
    const { client, calls } = scripted(new TypeError('offline'))
    await client.end(LANE)
    assert.deepEqual(calls.map((c) => `${c.method} ${c.url}`), [`POST ${BASE}/lane/${LANE}/end`])
  })
})

describe('lane parts', () => {
  const frames = [randomBytes(48), randomBytes(1000), randomBytes(70000)].map((b) => Uint8Array.from(b).buffer)

  test('the frames of a part split back exactly, as views of it', () => {
    const packed = packFrames(frames)
    const split = splitFrames(packed)
    assert.deepEqual(split.map((f) => Buffer.from(f)), frames.map((f) => Buffer.from(f)))
    assert.ok(split.every((f) => f instanceof Uint8Array && f.buffer === packed.buffer))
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
    assert.equal(laneBlockSize(1048576), 255 * 1024)
    assert.equal(laneBlockSize(16 * 4 * 1024), null, 'a part too small for four of the smallest blocks')
    assert.equal(laneBlockSize(64 * 1048576), 256 * 1024 - 48)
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
    const ref = { id: opened.lane, key: randomBytes(32).toString('hex'), cipher: CHACHA20_POLY1305 }
    return { server, sender, receiver, opened, ref, lane: server.lanes.get(opened.lane) }
  }

  test('frames sent into the uplink come out of the reader in order, with as many parts under way each way as the window holds', async () => {
    const l = await lane({ part: 8192 })
    const uplink = new LaneUplink({ client: l.sender, lane: { ...l.ref, part: l.opened.part } })
    const got = []
    let failed = null
    const reader = new LaneReader({ client: l.receiver, lane: l.ref, onFrames: (f) => got.push(...f), onFail: (e) => (failed = e) })
    reader.start()
    const sent = Array.from({ length: 120 }, (_, i) => Uint8Array.from(randomBytes(100 + ((i * 977) % 3000))).buffer)
    const kept = copies(sent)
    for (const f of sent) {
      while (uplink.bufferedAmount > 5 * 8192) await new Promise((r) => uplink.addEventListener('bufferedamountlow', r, { once: true }))
      uplink.send(f)
    }
    while (got.length < sent.length && !failed) await new Promise((r) => setTimeout(r, 5))
    reader.stop()
    assert.equal(failed, null)
    assert.deepEqual(got.map((f) => Buffer.from(f)), kept.map((f) => Buffer.from(f)))
    assert.ok(l.lane.mostHeld <= PARTS_IN_FLIGHT, `${l.lane.mostHeld} parts held`)
    // The reader keeps asking ahead; the sender keeps uploads going.
    assert.equal(l.server.most.get, PARTS_IN_FLIGHT)
    assert.ok(l.server.most.put > 1, `${l.server.most.put} uploads at once`)
    const puts = l.server.log.filter((e) => e.startsWith('put'))
    assert.ok(puts.every((e) => Number(e.split(' ')[2]) <= 8192))
    assert.ok(puts.length < sent.length, 'frames share parts')
    assert.throws(() => uplink.send(new ArrayBuffer(8192)), RangeError, 'a frame larger than a part')
  })

  // A client whose calls the test answers, in any order: i → { resolve, reject }.
  function heldClient() {
    const puts = new Map()
    const gets = new Map()
    const hold = (map, i, extra = {}) => new Promise((resolve, reject) => map.set(i, { resolve, reject, ...extra }))
    return {
      puts,
      gets,
      putPart: (lane, i) => hold(puts, i),
      getPart: (lane, i, { onDelivered }) => hold(gets, i, { onDelivered }),
    }
  }
  const settle = () => new Promise((r) => setImmediate(r))

  test('uploads stay within the window from the oldest part unanswered, whatever order the answers come in', async () => {
    const client = heldClient()
    const uplink = new LaneUplink({ client, lane: { ...REF, part: 1100 }, inFlight: 2 })
    // Five parts of one frame each.
    for (let i = 0; i < 5; i++) uplink.send(new ArrayBuffer(1000))
    await settle()
    assert.deepEqual([...client.puts.keys()], [0, 1])
    client.puts.get(1).resolve()
    await settle()
    assert.deepEqual([...client.puts.keys()], [0, 1], 'part 2 waits while part 0 is not taken')
    client.puts.get(0).resolve()
    await settle()
    assert.deepEqual([...client.puts.keys()], [0, 1, 2, 3])
    assert.equal(uplink.bufferedAmount, 3000)
  })

  test('the reader asks for parts within the window from the lowest one not handed over, and hands frames over in order', async () => {
    const client = heldClient()
    const got = []
    const reader = new LaneReader({ client, lane: REF, inFlight: 3, onFrames: (frames, digests) => got.push(...frames.map((f, k) => [new Uint8Array(f)[0], digests[k]])) })
    reader.start()
    await settle()
    assert.deepEqual([...client.gets.keys()], [0, 1, 2])
    const part = (n) => ({ frames: [Uint8Array.of(n).buffer], digests: [`d${n}`] })
    client.gets.get(2).onDelivered()
    client.gets.get(2).resolve(part(2))
    await settle()
    assert.deepEqual([...client.gets.keys()], [0, 1, 2], 'part 0 is still on the server')
    client.gets.get(0).onDelivered()
    await settle()
    assert.deepEqual([...client.gets.keys()], [0, 1, 2, 3], 'handed over, before it is here')
    assert.deepEqual(got, [])
    client.gets.get(0).resolve(part(0))
    client.gets.get(1).onDelivered()
    client.gets.get(1).resolve(part(1))
    await settle()
    assert.deepEqual([...client.gets.keys()], [0, 1, 2, 3, 4, 5])
    assert.deepEqual(got, [[0, 'd0'], [1, 'd1'], [2, 'd2']])
    reader.stop()
  })

  test('a part served under another index fails to open, and the reader reports it once', async () => {
    const l = await lane()
    // Part 0 on the wire is what the sender sealed as part 1 (the upload
    // waits for the receiver, which takes it and then ends the lane).
    const sealed = await (await sealerOf(l.ref)).seal(1, packFrames([new ArrayBuffer(60)]))
    const forged = l.server.put(l.lane, 'A', 0, sealed)
    const failures = []
    const reader = new LaneReader({ client: l.receiver, lane: l.ref, onFrames: () => assert.fail('no frames'), onFail: (e) => failures.push(e) })
    await reader.start()
    await forged
    assert.equal(failures.length, 1)
    assert.ok(failures[0] instanceof LanePartRejected)
  })
})
