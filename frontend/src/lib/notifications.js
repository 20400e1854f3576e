// The browser's notifications for this page: only on secure pages (browsers
// offer them nowhere else), only once the user turned them on with the
// page's control, which is the one place that asks the browser's permission
// (never on load). The choice is kept in localStorage for the next visit.

export const NOTIFY_KEY = 'vantri.notify'

export class Notifications {
  //   api: the browser's Notification, or null where it has none
  //   secure: the page is a secure context
  //   storage: localStorage, or null where the browser refuses it
  //   focus(): brings the page's window to the front
  constructor({ api = null, secure = false, storage = null, focus = () => {} }) {
    this.api = api
    this.storage = storage
    this.focus = focus
    let kept = null
    try {
      kept = storage ? storage.getItem(NOTIFY_KEY) : null
    } catch {
      // Off, as for a first visit.
    }
    const supported = !!api && secure
    const permission = supported ? api.permission : 'denied'
    // supported: the control can turn them on; permission: the browser's
    // answer ('default' until asked); on: notifications are shown.
    this.state = { supported, permission, on: supported && kept === 'on' && permission === 'granted' }
  }

  // The user turned them on: the browser asks its question if it has not
  // been answered. Resolves whether they are on.
  async enable() {
    if (!this.state.supported) return false
    if (this.api.permission === 'default') {
      try {
        await this.api.requestPermission()
      } catch {
        // Taken as not granted.
      }
    }
    this.state.permission = this.api.permission
    this.state.on = this.state.permission === 'granted'
    this.keep(this.state.on)
    return this.state.on
  }

  disable() {
    this.state.on = false
    this.keep(false)
  }

  keep(on) {
    try {
      if (this.storage) this.storage.setItem(NOTIFY_KEY, on ? 'on' : 'off')
    } catch {
      // Holds for this page only.
    }
  }

  // Shows a notification, if they are on; a click on it brings the page to
  // the front and runs onClick(). Returns it, or null.
  show(title, body, onClick = () => {}) {
    if (!this.state.on || this.api.permission !== 'granted') return null
    let shown
    try {
      shown = new this.api(title, { body })
    } catch {
      // Some browsers offer notifications only from a service worker.
      return null
    }
    shown.onclick = (event) => {
      if (event && typeof event.preventDefault === 'function') event.preventDefault()
      this.focus()
      onClick()
      shown.close()
    }
    return shown
  }
}
