// The questions put to the user about files other devices offer: one per
// batch of the engine, one per file of the legacy flow, oldest first. Files
// from a device trusted with them are taken without a question; a question
// whose files all ended meanwhile (the sender cancelled, or left) is not
// put any more.
//
// Events: 'question' (question): a question was put.
import EventEmitter from 'events'
import { isFinal } from './transfer/transfer-state.js'

export class FileQuestions extends EventEmitter {
  //   state: the page's transfer state, of which the questions keep
  //     `questions`: { id, peer, transfers, previews, memory, accept(),
  //     reject() }; previews: per file, the sender's picture of it (base64)
  //     or null; memory: why a large file would be held in memory
  //     (transfer-view.js memoryNotice), or null
  //   autoAccepts(conn): whether files offered on that data connection are
  //     taken without asking (the device behind its key is trusted with it)
  constructor({ state, autoAccepts = () => false }) {
    super()
    this.state = state
    this.state.questions = []
    this.autoAccepts = autoAccepts
    this.count = 0
  }

  // `conn`: the data connection that offers the files. Files taken at once
  // are listed (and can be cancelled) like every other. The connection stays
  // out of the state, which the page makes reactive.
  ask({ conn = null, ...question }) {
    if (conn && this.autoAccepts(conn)) {
      question.accept()
      return
    }
    const put = { id: ++this.count, previews: [], memory: null, ...question }
    this.state.questions.push(put)
    this.drop()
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

  // Leaves out the questions whose files all ended.
  drop() {
    const open = this.state.questions.filter((q) => !q.transfers.every(isFinal))
    if (open.length !== this.state.questions.length) this.state.questions = open
  }
}
