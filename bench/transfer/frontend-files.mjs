// Answers a bench page's request for a module of frontend/src or
// frontend/node_modules, and nothing outside them.
import { readFile } from 'node:fs/promises'
import path from 'node:path'
import { FRONTEND_DIR } from '../../tests/e2e/harness.mjs'

const TYPES = { '.js': 'text/javascript', '.mjs': 'text/javascript' }

export async function serveFrontendFile(res, pathname) {
  const file = path.normalize(path.join(FRONTEND_DIR, pathname))
  const allowed = ['src', 'node_modules'].some((dir) => file.startsWith(path.join(FRONTEND_DIR, dir) + path.sep))
  try {
    if (!allowed) throw new Error('outside')
    const body = await readFile(file)
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' })
    res.end(body)
  } catch {
    res.writeHead(404)
    res.end()
  }
}
