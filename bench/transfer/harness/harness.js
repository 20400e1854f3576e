// The bench's page: a PeerJS client on the vantri server, the transfer
// engine, and the raw data channel to compare it with. run.mjs drives two of
// these pages (one per browser) through `window.bench`.
//
// Query: id, host, port (the signalling server); engine options sink
// ('memory' forces Blob parts even where the page could write to disk) and
// digest ('wasm' forces hash-wasm for blocks, as on a plain http page).
import Peer from 'peerjs'
import { TransferEngine } from '../../../frontend/src/lib/transfer/engine.js'
import { memorySink, sinkFactory, canWriteToDisk } from '../../../frontend/src/lib/transfer/sinks.js'
import { createBlockDigester } from '../../../frontend/src/lib/transfer/digest.js'
import { Link } from '../../../frontend/src/lib/transfer/link.js'

const params = new URLSearchParams(location.search)
const peer = new Peer(params.get('id'), {
  host: params.get('host'),
  port: Number(params.get('port')),
  secure: false,
  config: { iceServers: [] },
})
const opened = new Promise((resolve, reject) => {
  peer.on('open', resolve)
  peer.on('error', reject)
})

let engine = null

function newEngine(options) {
  const forceMemory = options.sink === 'memory'
  const e = new TransferEngine({
    connect: (id, opts) => peer.connect(id, opts),
    openSink: forceMemory ? async () => memorySink() : sinkFactory(),
    blockDigester: options.digest === 'wasm' ? () => createBlockDigester({ subtle: null }) : undefined,
    ...(options.blockSize ? { blockSize: options.blockSize } : {}),
    ...(options.low ? { low: options.low } : {}),
    ...(options.high ? { high: options.high } : {}),
    ...(options.windowBytes ? { windowBytes: options.windowBytes } : {}),
  })
  e.on('offer', (batch) => batch.accept())
  return e
}

// Raw channel, the receiving end: counts bytes, says "done" once all came.
function receiveRaw(conn) {
  const want = conn.metadata.bytes
  let got = 0
  if (conn.metadata.mode === 'peerjs-raw') {
    conn.on('data', (data) => {
      got += data.byteLength
      if (got >= want) conn.send(new TextEncoder().encode('done').buffer)
    })
    return
  }
  conn.on('open', () => {
    // The channels exist here before the sender hears "ready", as the
    // engine's hello makes sure of; a message on a channel that one side has
    // not made yet would be lost.
    const link = new Link(conn)
    link.on('frame', (data) => {
      got += data.byteLength
      if (got >= want) link.send('done')
    })
    conn.send('ready')
  })
}

peer.on('connection', (conn) => {
  if (conn.metadata && conn.metadata.bench === 'raw') return receiveRaw(conn)
  if (!engine || !engine.handleConnection(conn)) conn.close()
  return undefined
})

// Sends `bytes` in messages of `messageSize`, keeping bufferedAmount between
// `low` and `high` with the bufferedamountlow event; resolves with the time
// from the first message to the receiver's "done".
async function sendRaw(to, { bytes, messageSize, low, high, mode }) {
  const serialization = mode === 'peerjs-raw' ? 'raw' : 'binary'
  const conn = peer.connect(to, { reliable: true, serialization, metadata: { bench: 'raw', bytes, mode } })
  const ready = new Promise((resolve) => conn.on('data', resolve))
  await new Promise((resolve, reject) => {
    conn.on('open', resolve)
    conn.on('error', reject)
  })
  let channel
  let done
  if (mode === 'peerjs-raw') {
    channel = conn.dataChannel
    done = new Promise((resolve) => conn.on('data', resolve))
  } else {
    await ready
    const link = new Link(conn)
    await link.opened()
    channel = link.bulk
    done = new Promise((resolve) => link.on('message', resolve))
  }
  const message = new Uint8Array(messageSize)
  for (let i = 0; i < messageSize; i++) message[i] = i * 7
  const started = performance.now()
  let sent = 0
  await new Promise((resolve) => {
    channel.bufferedAmountLowThreshold = low
    const pump = () => {
      while (sent < bytes && channel.bufferedAmount < high) {
        const n = Math.min(messageSize, bytes - sent)
        channel.send(n === messageSize ? message : message.subarray(0, n))
        sent += n
      }
      if (sent >= bytes) {
        channel.removeEventListener('bufferedamountlow', pump)
        resolve()
      }
    }
    channel.addEventListener('bufferedamountlow', pump)
    pump()
  })
  await done
  const ms = performance.now() - started
  const path = await selectedPath(conn.peerConnection)
  conn.close()
  return { ms, path }
}

// The transport of the candidate pair in use ("udp 127.0.0.1"), to show
// that the bench measures what it means to.
async function selectedPath(pc) {
  const stats = await pc.getStats()
  for (const s of stats.values()) {
    if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') {
      const local = stats.get(s.localCandidateId)
      return local ? `${local.protocol} ${local.address}` : 'unknown'
    }
  }
  return 'unknown'
}

async function engineSend(to) {
  const files = [...document.getElementById('file').files]
  const started = performance.now()
  const batch = await engine.sendFiles(to, files)
  await new Promise((resolve) => {
    if (batch.finished) resolve()
    else batch.once('finished', resolve)
  })
  return {
    ms: performance.now() - started,
    states: batch.transfers.map((t) => [t.state, t.error]),
    blockSize: batch.blockSize,
  }
}

window.bench = {
  ready: async () => {
    await opened
    return { id: peer.id, disk: canWriteToDisk(), secure: isSecureContext }
  },
  configure: (options) => {
    engine = newEngine(options)
    return true
  },
  sendRaw,
  engineSend,
  // The receiver's view of the last transfer, to tell how it ended.
  received: () => (engine ? engine.transfers.map((t) => [t.name, t.state, t.error, t.bytesDone]) : []),
}
