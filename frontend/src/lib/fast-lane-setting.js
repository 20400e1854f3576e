// The page's choice whether files may go through the server (a lane) when
// both pages are on it: on unless the user turned it off, kept in
// localStorage for the next visit.

export const FAST_LANE_KEY = 'vantri.fastLane'

export class FastLaneSetting {
  //   storage: localStorage, or null where the browser refuses it
  constructor({ storage }) {
    this.storage = storage
    let kept = null
    try {
      kept = storage ? storage.getItem(FAST_LANE_KEY) : null
    } catch {
      // The default holds.
    }
    this.state = { on: kept !== 'off' }
  }

  get on() {
    return this.state.on
  }

  set(on) {
    this.state.on = !!on
    try {
      if (this.storage) this.storage.setItem(FAST_LANE_KEY, on ? 'on' : 'off')
    } catch {
      // Holds for this page only.
    }
  }
}
