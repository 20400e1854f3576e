import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue2'
import inject from '@rollup/plugin-inject'
import { fileURLToPath } from 'node:url'
import { THEME_COLOR, appManifest } from './vite/app-manifest.js'

// Output layout of the embedded tree: everything under static/, with an
// 8-hex-digit content hash in each name.
const hashed = '[name].[hash]'

function assetFileNames(info) {
  const name = (info.names && info.names[0]) || info.name || ''
  // The entry's own styles are named after the page; call them "app".
  if (/^index\.css$/i.test(name)) return `static/css/app.[hash][extname]`
  if (/\.css$/i.test(name)) return `static/css/${hashed}[extname]`
  if (/\.(png|jpe?g|gif|svg|webp|ico)$/i.test(name)) return `static/img/${hashed}[extname]`
  if (/\.(woff2?|ttf|eot|otf)$/i.test(name)) return `static/fonts/${hashed}[extname]`
  if (/\.webmanifest$/i.test(name)) return `static/${hashed}[extname]`
  return `static/media/${hashed}[extname]`
}

function chunkName(id) {
  if (id.includes('/node_modules/')) return 'chunk-vendors'
  if (/\/src\/views\/About\.vue/.test(id)) return 'about'
  return undefined
}

// The index page is written from the finished bundle, so that its head and
// body carry the hints, styles and scripts in a fixed order.
function indexPage() {
  return {
    name: 'vantri-index-page',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        if (!ctx.bundle) return undefined
        const files = Object.keys(ctx.bundle)
        const find = (re) => {
          const f = files.find((name) => re.test(name))
          if (!f) throw new Error(`build output lacks ${re}`)
          return '/' + f
        }
        const vendorJs = find(/^static\/js\/chunk-vendors\.[0-9a-f]{8}\.js$/)
        const appJs = find(/^static\/js\/app\.[0-9a-f]{8}\.js$/)
        const aboutJs = find(/^static\/js\/about\.[0-9a-f]{8}\.js$/)
        const vendorCss = find(/^static\/css\/chunk-vendors\.[0-9a-f]{8}\.css$/)
        const appCss = find(/^static\/css\/app\.[0-9a-f]{8}\.css$/)
        const manifest = find(/^static\/manifest\.[0-9a-f]{8}\.webmanifest$/)
        return [
          '<!DOCTYPE html>',
          '<html lang="en">',
          '<head>',
          '<meta charset="utf-8">',
          '<meta http-equiv="X-UA-Compatible" content="IE=edge">',
          '<meta name="viewport" content="width=device-width,initial-scale=1">',
          '<link rel="icon" href="/favicon.ico">',
          `<link rel="manifest" href="${manifest}">`,
          `<meta name="theme-color" content="${THEME_COLOR}">`,
          '<title>Ostrelle</title>',
          `<link href="${aboutJs}" rel="prefetch">`,
          `<link href="${appCss}" rel="preload" as="style">`,
          `<link href="${vendorCss}" rel="preload" as="style">`,
          `<link href="${appJs}" rel="modulepreload">`,
          `<link href="${vendorJs}" rel="modulepreload">`,
          `<link href="${vendorCss}" rel="stylesheet">`,
          `<link href="${appCss}" rel="stylesheet">`,
          '</head>',
          '<body>',
          "<noscript><strong>We're sorry but Ostrelle doesn't work properly without JavaScript enabled. Please enable it to continue.</strong></noscript>",
          '<div id="app"></div>',
          `<script type="module" src="${vendorJs}"></script>`,
          `<script type="module" src="${appJs}"></script>`,
          '</body>',
          '</html>',
          '',
        ].join('\n')
      },
    },
  }
}

export default defineConfig({
  base: '/',
  plugins: [vue(), appManifest(), indexPage()],
  resolve: {
    // One Vue for everybody: the UI kit's bundle requires "vue" as CommonJS,
    // which would otherwise load a second copy beside the application's.
    alias: [{ find: /^vue$/, replacement: fileURLToPath(new URL('./node_modules/vue/dist/vue.runtime.esm.js', import.meta.url)) }],
  },
  // Workers (the lane's part requests) are modules, named like the other scripts.
  worker: {
    format: 'es',
    rollupOptions: { output: { hashCharacters: 'hex', entryFileNames: `static/js/${hashed}.js`, chunkFileNames: `static/js/${hashed}.js` } },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
    assetsInlineLimit: 0,
    rollupOptions: {
      // peer-file and its stream reader were written for browserify: give
      // them Node's Buffer the way browserify did.
      plugins: [inject({ include: /node_modules\/(filereader-stream|peer-file)\//, Buffer: ['buffer', 'Buffer'] })],
      output: {
        hashCharacters: 'hex',
        entryFileNames: `static/js/app.[hash].js`,
        chunkFileNames: `static/js/${hashed}.js`,
        assetFileNames,
        manualChunks: chunkName,
      },
    },
  },
})
