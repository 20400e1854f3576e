// The browser's own IndexedDB database of its device key and the devices it
// trusts, shared by every tab of the origin. Trust is kept where the key is
// kept: a browser that cannot keep one cannot keep the other either.
import { openDB } from 'idb'

export const DEVICE_DB = 'vantri-device'
const DB_VERSION = 1
// 'device' → { version, current: key entry, next: key entry | null }
export const KEYS = 'keys'
// fingerprint → a trusted device's record (trust-store.js)
export const TRUSTED = 'trusted'

// Resolves to the database, or rejects where the browser has no IndexedDB or
// refuses it (blocked site data, some private windows).
export function openDeviceDatabase(scope = globalThis) {
  if (!scope.indexedDB) return Promise.reject(new Error('no IndexedDB'))
  return openDB(DEVICE_DB, DB_VERSION, {
    upgrade(db) {
      db.createObjectStore(KEYS)
      db.createObjectStore(TRUSTED, { keyPath: 'fingerprint' })
    },
  })
}
