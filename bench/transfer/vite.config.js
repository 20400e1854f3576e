// Builds the bench page from the engine's own modules. Run from frontend/
// (its node_modules hold the libraries): vite build --config ../bench/transfer/vite.config.js
import { fileURLToPath } from 'node:url'

const here = (p) => fileURLToPath(new URL(p, import.meta.url))

export default {
  root: here('./harness'),
  base: './',
  logLevel: 'warn',
  resolve: {
    alias: [{ find: /^peerjs$/, replacement: here('../../frontend/node_modules/peerjs/dist/bundler.mjs') }],
  },
  build: {
    outDir: process.env.HARNESS_OUT || here('../../build/bench-transfer/harness'),
    emptyOutDir: true,
    sourcemap: false,
  },
}
