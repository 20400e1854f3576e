// The hint snackbar's state: which hint shows and for how long. Hints are
// codes with parameters; the page turns them into text in its language.
export const HINT_TIME = 2000

export class Hint {
  constructor() {
    this.state = { visible: true, code: 'welcome', params: {}, timeout: HINT_TIME }
  }

  show(code, params = {}) {
    this.state.code = code
    this.state.params = params
    this.state.timeout = HINT_TIME
    this.state.visible = true
  }

  hide() {
    this.state.visible = false
  }
}
