// The questions about offered files: put and told in order, answered once,
// dropped when their files end first, and skipped for a trusted connection.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { FileQuestions } from '../src/lib/file-questions.js'
import { newTransfer } from '../src/lib/transfer/transfer-state.js'

const B = 'Mac-Safari-0002'
const C = 'Win-Edge-0003'

function setup({ autoAccepts } = {}) {
  const state = {}
  const questions = new FileQuestions({ state, autoAccepts })
  const told = []
  const answers = []
  questions.on('question', (q) => told.push(q))
  // A question about `names` from `peer`, recording its answers.
  const ask = (peer, names, extra = {}) => {
    const transfers = names.map((name, index) => newTransfer({ batch: names.join(), index, direction: 'receive', peer, name, size: 1, mime: '' }))
    questions.ask({ peer, transfers, accept: () => answers.push(`accept ${names}`), reject: () => answers.push(`reject ${names}`), ...extra })
    return transfers
  }
  return { state, questions, told, answers, ask }
}

test('questions: put in order with the previews they bring, each told, answered once', () => {
  const { state, questions, told, answers, ask } = setup()
  ask(C, ['a.png', 'b.txt'], { previews: ['iVBORw0KGgo=', null] })
  ask(B, ['c.bin'])
  assert.deepEqual(
    state.questions.map((q) => [q.id, q.peer, q.transfers.map((t) => t.name), q.previews]),
    [
      [1, C, ['a.png', 'b.txt'], ['iVBORw0KGgo=', null]],
      [2, B, ['c.bin'], []],
    ],
  )
  assert.deepEqual(told, state.questions)
  questions.answer(1, false)
  questions.answer(1, true)
  questions.answer(99, true)
  questions.answer(2, true)
  assert.deepEqual(answers, ['reject a.png,b.txt', 'accept c.bin'])
  assert.deepEqual(state.questions, [])
})

test('a question whose files all ended is dropped; one with a file still offered stays', () => {
  const { state, questions, answers, ask } = setup()
  const [one] = ask(B, ['one.bin'])
  const [two, three] = ask(B, ['two.bin', 'three.bin'])
  one.state = 'cancelled'
  two.state = 'failed'
  questions.drop()
  assert.deepEqual(
    state.questions.map((q) => q.transfers.length),
    [2],
  )
  three.state = 'cancelled'
  // The next question drops it too.
  ask(C, ['four.bin'])
  assert.deepEqual(
    state.questions.map((q) => q.peer),
    [C],
  )
  questions.answer(1, true)
  assert.deepEqual(answers, [], 'a dropped question takes no answer')
})

test('files offered on a connection trusted with them are taken without a question; the connection stays out of the state', () => {
  const trusted = { peer: B }
  const { state, told, answers, ask } = setup({ autoAccepts: (conn) => conn === trusted })
  ask(B, ['x'], { conn: trusted })
  ask(B, ['y'], { conn: { peer: B } })
  ask(B, ['z'], { conn: null })
  assert.deepEqual(answers, ['accept x'])
  assert.deepEqual(
    told.map((q) => q.transfers[0].name),
    ['y', 'z'],
  )
  assert.ok(state.questions.every((q) => !('conn' in q)), 'no connection in the reactive state')
})
