// The page's file transfers, both ways: the transfer engine between pages
// that know it, the described peer-file flow with pages that do not, one
// list of every file either way, the questions put to the user, and the
// reachability of devices that interrupted batches wait for.
//
// Events: 'hint' (code); 'rejected' (peer): a device declined files sent
// from here; 'ended' (transfer): a file's transfer reached its outcome;
// 'question' (question): a question was put; 'received' (transfer, blob): a
// file received was handed to the browser's download.
import EventEmitter from 'events'
import { PeerFileTransfers } from './peer-file-flow.js'
import { Reachability } from './reachability.js'
import { UnfinishedSends } from './unfinished-sends.js'
import { TransferEngine, isFinal } from './transfer/index.js'
import { sinkFactory } from './transfer/sinks.js'
import { memoryNotice } from './transfer-view.js'

export class PageTransfers extends EventEmitter {
  //   session: the signalling session ('connection', 'open', connect())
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
    this.session = session
    this.withholdEngine = withholdEngine
    this.autoAccepts = autoAccepts
    // list: every transfer entry, oldest first, kept until the page closes.
    // questions: { id, peer, transfers, previews, memory, accept(), reject() },
    // oldest first; previews: per file, the sender's picture of it (base64) or
    // null; memory: why a large file would be held in memory
    // (transfer-view.js memoryNotice), or null.
    // unfinished: files an earlier page of this browser was sending when it
    // went, { batch, peer, name, size }, to be picked again.
    this.sends = new UnfinishedSends({ storage })
    this.state = { list: [], questions: [], unfinished: this.sends.list() }
    this.questionCount = 0
    // File → peers it is being sent to, from the click on: a second click
    // must not send it again while the first send is under way.
    this.sending = new Map()
    // Entry id → what to do once it ends.
    this.releases = new Map()
    this.rejectedBatches = new Set()
    this.reachability = new Reachability()

    const connect = (id, options) => session.connect(id, options)
    const save = (blob, name, t) => {
      saveAs(blob, name)
      if (t) this.emit('received', t, blob)
    }
    this.described = new PeerFileTransfers({
      connect,
      PeerSend,
      PeerReceive,
      saveAs: save,
      // The described flow holds every piece of the file in the page.
      ask: (q) => this.ask({ ...q, memory: memoryNotice(q.transfers, q.transfers.map(() => 'legacy')) }),
      timers,
      ...(now ? { now } : {}),
    })
    this.engine = new TransferEngine({
      connect,
      save,
      makePreview,
      legacySend: (conn, files, transfers) => this.legacySend(conn, files, transfers),
      legacyReceive: (conn, announcement) => this.described.receiveOn(conn, announcement),
      timers,
      lanes,
      openSink: sinkFactory({ timers, downloads }),
      ...(now ? { now } : {}),
      ...engine,
    })
    for (const source of [this.engine, this.described]) {
      source.on('transfer', (t) => this.track(t))
      source.on('update', (t) => this.updated(t))
    }
    this.engine.on('offer', (batch) =>
      this.ask({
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
    this.described.on('rejected', (peer) => this.emit('rejected', peer))

    session.on('connection', (conn) => this.accept(conn))
    // The server could not hand an offer to that device: it is not there.
    session.on('unreachable', (peer) => this.engine.peerUnreachable(peer))
    // Registered again (after the server was lost): interrupted batches
    // need not wait for their next retry.
    session.on('open', () => {
      for (const peer of this.outgoingPeers()) this.engine.peerReachable(peer)
    })
  }

  // --- the list

  track(t) {
    this.state.list.push(t)
  }

  updated(t) {
    if (t.direction === 'send' && isFinal(t) && !this.described.owns(t)) this.sends.remove(t.batch, t.name)
    // A file that a later send from the same device took over shows once.
    if (t.superseded && isFinal(t)) this.state.list = this.state.list.filter((entry) => entry !== t)
    if (isFinal(t)) {
      const release = this.releases.get(t.id)
      this.releases.delete(t.id)
      if (release) release()
      this.dropQuestions()
      this.emit('ended', t)
      if (t.direction === 'send' && t.state === 'rejected' && !this.rejectedBatches.has(t.batch) && !this.described.owns(t)) {
        // The engine ends a whole batch with one answer: one notice for it.
        this.rejectedBatches.add(t.batch)
        this.emit('rejected', t.peer)
      }
    }
  }

  outgoingPeers() {
    return new Set(this.state.list.filter((t) => t.direction === 'send' && !isFinal(t)).map((t) => t.peer))
  }

  cancel(t) {
    if (this.described.owns(t)) this.described.cancel(t)
    else this.engine.cancel(t)
  }

  // Entries that reached their outcome leave the list (their conversations
  // keep them).
  clearFinished() {
    this.state.list = this.state.list.filter((t) => !isFinal(t))
  }

  // --- questions

  // `conn`: the data connection that offers the files. Files from a device
  // trusted with them are taken at once; they are listed (and can be
  // cancelled) like every other. The connection stays out of the state,
  // which the page makes reactive.
  ask({ conn = null, ...question }) {
    if (conn && this.autoAccepts(conn)) {
      question.accept()
      return
    }
    const put = { id: ++this.questionCount, previews: [], memory: null, ...question }
    this.state.questions.push(put)
    this.dropQuestions()
    this.emit('question', put)
  }

  // The user's answer to the question `id`.
  answer(id, yes) {
    const question = this.state.questions.find((q) => q.id === id)
    if (!question) return
    this.state.questions = this.state.questions.filter((q) => q !== question)
    if (yes) question.accept()
    else question.reject()
  }

  // A question whose files all ended meanwhile (the sender cancelled, or
  // left) is not put any more.
  dropQuestions() {
    const open = this.state.questions.filter((q) => !q.transfers.every(isFinal))
    if (open.length !== this.state.questions.length) this.state.questions = open
  }

  // --- sending

  // Sends `files` to `peer`. Files already on their way to it from an
  // earlier click are left out. Resolves to true when files went on their
  // way (the picker then lets them go), false when the page said why not.
  async sendFiles(peer, files) {
    const refuse = (hint) => {
      this.emit('hint', hint)
      return false
    }
    if (!peer) return refuse('connectFirst')
    const chosen = Array.from(files || [])
    if (chosen.length === 0) return refuse('chooseFileFirst')
    const fresh = chosen.filter((f) => !(this.sending.get(f) || new Set()).has(peer))
    if (fresh.length === 0) return refuse('alreadySending')
    for (const f of fresh) {
      if (!this.sending.has(f)) this.sending.set(f, new Set())
      this.sending.get(f).add(peer)
    }
    const release = (f) => {
      const peers = this.sending.get(f)
      if (!peers) return
      peers.delete(peer)
      if (peers.size === 0) this.sending.delete(f)
    }
    if (this.withholdEngine) {
      fresh.forEach((f) => this.releaseWhenFinal(this.described.sendFile(f, peer), () => release(f)))
      return true
    }
    try {
      const batch = await this.engine.sendFiles(peer, fresh)
      batch.transfers.forEach((t, i) => this.releaseWhenFinal(t, () => release(fresh[i])))
      this.sends.add(batch.id, peer, batch.transfers)
      return true
    } catch (err) {
      console.error(err)
      fresh.forEach(release)
      return refuse('sendFailed')
    }
  }

  // A file of an earlier page picked again: it goes to the same device,
  // which continues what it kept of it.
  resend(item, files) {
    this.state.unfinished = this.state.unfinished.filter((u) => u !== item)
    this.sends.remove(item.batch, item.name)
    return this.sendFiles(item.peer, files)
  }

  releaseWhenFinal(t, release) {
    if (isFinal(t)) release()
    else this.releases.set(t.id, release)
  }

  // The engine found a page that does not know it: the batch goes the
  // described way, the first file on the connection already open and each
  // other one on a connection of its own, under the same entries.
  legacySend(conn, files, transfers) {
    files.forEach((file, i) => {
      if (i === 0) this.described.sendOn(conn, file, transfers[i].peer, transfers[i])
      else this.described.sendFile(file, transfers[i].peer, transfers[i])
    })
  }

  // --- receiving

  accept(conn) {
    if (!this.withholdEngine && this.engine.handleConnection(conn)) return
    this.described.accept(conn)
  }

  // --- reachability

  // One answer of the server's peer list.
  peersListed(ids) {
    const { reachable, left } = this.reachability.listed(ids)
    for (const peer of reachable) this.engine.peerReachable(peer)
    const listed = new Set(ids)
    for (const t of this.state.list) if (!isFinal(t) && !listed.has(t.peer)) this.engine.peerMissing(t.peer)
    for (const peer of left) this.engine.peerLeft(peer)
  }

  // A data connection to `peer` opened (a conversation, or a reconnect):
  // transfers that wait for it go on now.
  peerConnected(peer) {
    this.engine.peerReachable(peer)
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
