// The page's file transfers, both ways, and how their parts meet: the
// transfer engine between pages that know it and the legacy flow (peer-file)
// with pages that do not, each serving its route of incoming connections
// (connection-router.js); one list of every file either way
// (transfer-list.js); the questions put to the user (file-questions.js); the
// files the user sends (file-sending.js); and what the page learns of the
// devices that batches wait for (reachability.js).
//
// Events: 'hint' (code); 'rejected' (peer): a device declined files sent
// from here; 'ended' (transfer): a file's transfer reached its outcome;
// 'question' (question): a question was put; 'received' (transfer, blob): a
// file received was handed to the browser's download.
import EventEmitter from 'events'
import { Route } from './connection-router.js'
import { FileQuestions } from './file-questions.js'
import { FileSending } from './file-sending.js'
import { LegacyTransfers } from './legacy-transfers.js'
import { DeviceReachability } from './reachability.js'
import { TransferList } from './transfer-list.js'
import { TransferEngine } from './transfer/index.js'
import { sinkFactory } from './transfer/sinks.js'
import { memoryNotice } from './transfer-view.js'

export class PageTransfers extends EventEmitter {
  //   session: the signalling session (its connections, 'open', connect())
  //   PeerSend, PeerReceive, saveAs: the libraries' functions
  //   withholdEngine: behave as a page that does not know the engine (tests)
  //   engine: options for the engine (tests)
  //   storage: localStorage or null, for the sends a reload interrupts
  //   lanes: { client, allowed() } for files through the server, or null
  //   makePreview(file, maxBytes): a picture's preview for the engine's offers
  //   autoAccepts(conn): whether files offered on that data connection are
  //     taken without asking (the device behind its key is trusted with it)
  //   downloads: StreamedSaves (transfer/streamed-save.js), which stream large
  //     received files into their downloads, or null
  constructor({
    session,
    PeerSend,
    PeerReceive,
    saveAs,
    withholdEngine = false,
    engine = {},
    timers = globalThis,
    now,
    storage = null,
    lanes = null,
    makePreview = null,
    autoAccepts = () => false,
    downloads = null,
  }) {
    super()
    // list, questions, unfinished: each kept by its part.
    this.state = { list: [], questions: [], unfinished: [] }
    this.questions = new FileQuestions({ state: this.state, autoAccepts })
    const connect = (id, options) => session.connect(id, options)
    const save = (blob, name, t) => {
      saveAs(blob, name)
      if (t) this.emit('received', t, blob)
    }
    this.legacy = new LegacyTransfers({
      connect,
      PeerSend,
      PeerReceive,
      saveAs: save,
      // The legacy flow holds every piece of the file in the page.
      ask: (q) => this.questions.ask({ ...q, memory: memoryNotice(q.transfers, q.transfers.map(() => 'legacy')) }),
      timers,
      ...(now ? { now } : {}),
    })
    this.engine = new TransferEngine({
      connect,
      save,
      makePreview,
      legacy: this.legacy,
      timers,
      lanes,
      openSink: sinkFactory({ timers, downloads }),
      ...(now ? { now } : {}),
      ...engine,
    })
    this.list = new TransferList({ state: this.state })
    this.list.follow(this.engine)
    this.list.follow(this.legacy)
    this.sending = new FileSending({ state: this.state, engine: this.engine, legacy: this.legacy, list: this.list, storage, withholdEngine })
    this.reachability = new DeviceReachability({ session, engine: this.engine, list: this.list })

    this.engine.on('offer', (batch) =>
      this.questions.ask({
        peer: batch.peer,
        transfers: batch.transfers,
        conn: batch.link ? batch.link.conn : null,
        previews: batch.previews || [],
        memory: memoryNotice(
          batch.transfers,
          batch.transfers.map((t) => this.engine.placeFor(t.size)),
        ),
        accept: () => batch.accept(),
        reject: () => batch.reject(),
      }),
    )
    this.questions.on('question', (question) => this.emit('question', question))
    this.sending.on('hint', (code) => this.emit('hint', code))
    this.rejectedBatches = new Set()
    this.list.on('ended', (t) => {
      this.questions.drop()
      this.emit('ended', t)
      this.refused(t)
    })
    this.legacy.on('rejected', (peer) => this.emit('rejected', peer))

    // An engine offer to a page that withholds the engine gets no hello,
    // and its sender goes the legacy way.
    if (!withholdEngine) session.connections.serve(Route.ENGINE, { accept: (conn) => this.engine.handleConnection(conn) })
    session.connections.serve(Route.LEGACY, this.legacy)
  }

  // The engine ends a whole batch with one answer: one notice for it. The
  // legacy flow tells each file's itself.
  refused(t) {
    if (t.direction !== 'send' || t.state !== 'rejected' || this.rejectedBatches.has(t.batch) || this.legacy.owns(t)) return
    this.rejectedBatches.add(t.batch)
    this.emit('rejected', t.peer)
  }

  sendFiles(peer, files) {
    return this.sending.send(peer, files)
  }

  resend(item, files) {
    return this.sending.resend(item, files)
  }

  cancel(t) {
    if (this.legacy.owns(t)) this.legacy.cancel(t)
    else this.engine.cancel(t)
  }

  clearFinished() {
    this.list.clearFinished()
  }

  answer(id, yes) {
    this.questions.answer(id, yes)
  }

  peersListed(ids) {
    this.reachability.peersListed(ids)
  }

  peerConnected(peer) {
    this.reachability.peerConnected(peer)
  }

  // --- test hooks

  closeLinks() {
    return this.engine.closeLinks()
  }

  damageNextBlock() {
    this.engine.damageNextBlock()
  }

  payloadSent() {
    return this.engine.payloadSent()
  }
}
