// Where a data connection that another page opened to this one goes: to
// exactly one owner, chosen here and nowhere else. The signalling session
// hands every incoming connection to its router; the chat (conversations.js),
// the transfer engine (transfer/engine.js) and the legacy flow of older pages
// (legacy-transfers.js) each serve one route.
//
// What the opener put on the connection decides at once:
//   metadata { vantri: 'file', engine: n }, n a version this page answers
//     → the engine (where the page runs it; else the legacy flow)
//   any other metadata { vantri: 'file' } → the legacy flow
//   anything else → the chat
// Only one kind shows later: an older page sends each file over a connection
// with no metadata, announced first, so it looks like a chat connection
// until its first message. The chat cannot wait for that message (it greets
// when the connection opens, and a chat connection may stay silent), so it
// takes the connection at once; when the first message starts a file the
// legacy way, the chat gives the connection up and the legacy flow takes it,
// with that message. Any other first message settles it as the chat's.
//
// A sender that offered the engine and heard no hello in time announces its
// file on the same connection: the engine itself hands it on to the legacy
// flow (negotiation.js).
import { startsLegacyFile } from './legacy-transfers.js'
import { answersEngineOffer } from './transfer/negotiation.js'

export const Route = Object.freeze({ CHAT: 'chat', ENGINE: 'engine', LEGACY: 'legacy' })

// Data connections that carry files say so in their metadata.
export function isFileConnection(conn) {
  const meta = conn && conn.metadata
  return !!meta && typeof meta === 'object' && meta.vantri === 'file'
}

// The route of `conn` from what it carries before it opens; `engine`: this
// page runs the engine.
export function routeOf(conn, { engine = true } = {}) {
  if (!isFileConnection(conn)) return Route.CHAT
  return engine && answersEngineOffer(conn) ? Route.ENGINE : Route.LEGACY
}

// A route nobody serves: nothing on this page would answer the connection.
const NOBODY = Object.freeze({ accept: (conn) => conn.close(), release() {} })

export class ConnectionRouter {
  constructor() {
    this.owners = new Map()
  }

  // `owner` takes the connections of `route`: accept(conn, early), where
  // `early` holds the messages that came before it was handed over; the
  // chat's also release(conn), which gives one up.
  serve(route, owner) {
    this.owners.set(route, owner)
  }

  ownerOf(route) {
    return this.owners.get(route) || NOBODY
  }

  route(conn) {
    const route = routeOf(conn, { engine: this.owners.has(Route.ENGINE) })
    if (route !== Route.CHAT) {
      this.ownerOf(route).accept(conn, [])
      return
    }
    // Listening before the chat does, so that the chat hears nothing of a
    // connection it gives up.
    const first = (data) => {
      conn.off('data', first)
      if (!startsLegacyFile(data)) return
      this.ownerOf(Route.CHAT).release(conn)
      this.ownerOf(Route.LEGACY).accept(conn, [data])
    }
    conn.on('data', first)
    this.ownerOf(Route.CHAT).accept(conn, [])
  }
}
