// What another app shared into the installed page, on the page: the
// service worker (lib/service-worker/shared-items.js) took the share sheet's
// POST and opened the page at `/#/?share=<id>`. The page takes the items
// from the worker at once (the worker then holds nothing, and a stopped
// worker would lose them), offers the devices of the row, and hands the
// items to the one chosen; a cancel lets them go. The page keeps them in
// memory only, and only until then.
export const SHARE_CONCERN = 'share'

// The share named in the page's address (its hash, `#/?share=<id>`), or ''.
export function shareIdOf(hash) {
  const query = String(hash || '').split('?')[1]
  if (!query) return ''
  return new URLSearchParams(query).get('share') || ''
}

// The chat text of a share: its text, and its link unless the text holds it
// already; the title only when there is nothing else (apps send a page's
// title beside its link, which says the same).
export function shareText({ title = '', text = '', url = '' }) {
  const parts = [text.trim()]
  if (url.trim() && !text.includes(url.trim())) parts.push(url.trim())
  const joined = parts.filter(Boolean).join('\n')
  return joined || title.trim()
}

export class SharedIntake {
  //   link: the page's ServiceWorkerLink (page-link.js)
  constructor({ link }) {
    this.link = link
    // status: '' (no share), 'taking' (asking the worker), 'open' (the
    //   picker shows), or why there is nothing to send: 'unavailable' (no
    //   worker took the share), 'unreadable', 'lost' (the worker had it no more)
    // files: [{ name, size }]; text: the chat text
    this.state = { status: '', files: [], text: '' }
    this.items = null // { files: [File], text }
    this.opened = ''
  }

  // The page was opened with share `id`. Resolves once the picker shows or
  // the status says why not.
  async open(id) {
    if (!id || this.opened === id) return
    this.opened = id
    if (id === 'unavailable' || id === 'unreadable') {
      this.state.status = id
      return
    }
    this.state.status = 'taking'
    let taken
    try {
      taken = await this.link.request(SHARE_CONCERN, 'take', { share: id })
    } catch {
      if (this.opened === id) this.state.status = 'lost'
      return
    }
    if (this.opened !== id) return
    const files = Array.isArray(taken.files) ? taken.files : []
    const text = shareText(taken)
    if (files.length === 0 && !text) {
      this.state.status = 'lost'
      return
    }
    this.items = { files, text }
    this.state.files = files.map((f) => ({ name: f.name, size: f.size }))
    this.state.text = text
    this.state.status = 'open'
  }

  // The items, for sending to the chosen device; the page holds them no
  // more. Null when the picker is not open.
  take() {
    if (this.state.status !== 'open') return null
    const items = this.items
    this.close()
    return items
  }

  // The user let the share go, or read why there is none.
  close() {
    this.items = null
    this.state.status = ''
    this.state.files = []
    this.state.text = ''
  }
}
