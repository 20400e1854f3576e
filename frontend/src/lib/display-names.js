// Names the devices give themselves. The own name is kept in the browser and
// set at the server after every registration (the server forgets it when the
// registration ends); the names of the others are fetched with the peer list.
// A name is text the other pages show: it is only ever drawn as text.

export const NAMES_ROUTE = '/peerjs/names'
// localStorage: the name this browser's user gave the device.
export const OWN_NAME_KEY = 'vantri.displayName'

// The route that sets the name of the registration `id` holds under `token`.
export function nameRoute(id, token) {
  return `/peerjs/${encodeURIComponent(id)}/${encodeURIComponent(token)}/name`
}

// The map of the names route as the page uses it: IDs to names, strings only;
// null for an answer that is not such a map.
export function readNames(data) {
  if (!data || typeof data !== 'object' || Array.isArray(data)) return null
  const names = {}
  for (const [id, name] of Object.entries(data)) if (typeof name === 'string') names[id] = name
  return names
}

// What the page shows for a device: its name, else its ID.
export function labelOf(names, id) {
  return (names && Object.prototype.hasOwnProperty.call(names, id) && names[id]) || id
}

// What the page shows for each of `ids` that has a name, no two the same:
// devices of one name (two tabs of one browser, or two devices named alike)
// are told apart by a number after it, "Anna's laptop (2)", in the order of
// their IDs.
export function uniqueLabels(ids, names) {
  const groups = new Map()
  for (const id of [...ids].sort()) {
    const label = labelOf(names, id)
    if (!groups.has(label)) groups.set(label, [])
    groups.get(label).push(id)
  }
  const taken = new Set(groups.keys())
  const labels = {}
  for (const [label, group] of groups) {
    let n = 1
    group.forEach((id, i) => {
      let shown = label
      if (i > 0) {
        do shown = `${label} (${++n})`
        while (taken.has(shown))
        taken.add(shown)
      }
      if (shown !== id) labels[id] = shown
    })
  }
  return labels
}

// The server's reasons for refusing a name, with the catalogue text of each.
const REASONS = [
  [/^Name is empty$/, () => ({ key: 'names.error.empty' })],
  [/^Name is longer than (\d+) characters$/, (m) => ({ key: 'names.error.tooLong', params: { max: Number(m[1]) } })],
  [/^Name contains a control character$/, () => ({ key: 'names.error.control' })],
  [/^Name is not valid UTF-8$/, () => ({ key: 'names.error.encoding' })],
]

// Why a request to set a name failed, as { key, params } of the catalogues:
// a reason the page knows in its own words, any other in the server's.
export function nameError(err) {
  const response = err && err.response
  if (!response) return { key: 'names.error.network' }
  if (response.status === 401) return { key: 'names.error.notRegistered' }
  const reason = typeof response.data === 'string' ? response.data.trim() : ''
  for (const [pattern, make] of REASONS) {
    const m = pattern.exec(reason)
    if (m) return make(m)
  }
  return { key: 'names.error.server', params: { reason: reason || `HTTP ${response.status}` } }
}

export class DisplayNames {
  //   http: axios or anything with the same get and post
  //   storage: localStorage, or null where the browser refuses it
  //   identity(): { id, token } of the current registration, or null
  constructor({ http, storage, identity }) {
    this.http = http
    this.storage = storage
    this.identity = identity
    // names: the others' names by ID, from the last good answer.
    // own: this device's name, empty when it has none.
    this.state = { names: {}, own: readStored(storage) }
  }

  // Fetches the others' names; a failed request keeps the last ones.
  refresh() {
    return this.http
      .get(NAMES_ROUTE, { headers: { Accept: '*/*' } })
      .then((reply) => {
        const names = readNames(reply.data)
        if (names) this.state.names = names
      })
      .catch(() => {})
  }

  // After every registration: the server knows the name again.
  announce() {
    if (!this.state.own) return Promise.resolve(null)
    return this.post(this.state.own).then((error) => {
      if (error) console.warn('display name refused:', error)
      return error
    })
  }

  // The user names the device. Resolves to null once the server has it, or
  // to why not ({ key, params }); the name is kept only when the server took it.
  async rename(raw) {
    const name = String(raw).trim()
    const error = await this.post(name)
    if (error) return error
    this.state.own = name
    writeStored(this.storage, name)
    return null
  }

  post(name) {
    const identity = this.identity()
    if (!identity) return Promise.resolve({ key: 'names.error.notRegistered' })
    return this.http.post(nameRoute(identity.id, identity.token), { name }).then(
      () => null,
      (err) => nameError(err),
    )
  }
}

function readStored(storage) {
  try {
    return (storage && storage.getItem(OWN_NAME_KEY)) || ''
  } catch {
    return ''
  }
}

function writeStored(storage, name) {
  try {
    if (storage) storage.setItem(OWN_NAME_KEY, name)
  } catch {
    // Site data blocked: the name lasts as long as the page.
  }
}
