// Vite plugin: the web app manifest and its icons, which let browsers that
// allow it (secure contexts) install the page. Both are written into the
// bundle with content hashes like every other asset; the index page links
// the manifest.
import { ICON_BACKGROUND, renderIcon } from './app-icon.js'
import { SHARE_PATH } from '../src/lib/service-worker/shared-items.js'

export const ICON_SIZES = [192, 512]
const hex = (rgb) => '#' + rgb.map((v) => v.toString(16).padStart(2, '0')).join('')
export const THEME_COLOR = hex(ICON_BACKGROUND)
// The page's dark background.
export const BACKGROUND_COLOR = '#121212'

// The manifest, given the final file name of each icon by size.
export function manifestOf(iconFiles) {
  return {
    name: 'Vantri',
    short_name: 'Vantri',
    description: 'Chat and send files between the devices of one network',
    start_url: '/',
    scope: '/',
    display: 'standalone',
    theme_color: THEME_COLOR,
    background_color: BACKGROUND_COLOR,
    icons: ICON_SIZES.map((size) => ({ src: '/' + iconFiles[size], sizes: `${size}x${size}`, type: 'image/png', purpose: 'any' })),
    // The installed app in the share sheet: the page's service worker takes
    // the POST (lib/service-worker/shared-items.js). Only an installed app
    // is offered there, and only a secure page installs, so one manifest
    // serves plain-http pages too.
    share_target: {
      action: SHARE_PATH,
      method: 'POST',
      enctype: 'multipart/form-data',
      params: { title: 'title', text: 'text', url: 'url', files: [{ name: 'files', accept: ['*/*'] }] },
    },
  }
}

export function appManifest() {
  return {
    name: 'vantri-app-manifest',
    // Runs before the index page is written, which looks the manifest up.
    generateBundle() {
      const iconFiles = {}
      for (const size of ICON_SIZES) {
        const ref = this.emitFile({ type: 'asset', name: `icon-${size}.png`, source: renderIcon(size) })
        iconFiles[size] = this.getFileName(ref)
      }
      this.emitFile({
        type: 'asset',
        name: 'manifest.webmanifest',
        source: JSON.stringify(manifestOf(iconFiles), null, 2) + '\n',
      })
    },
  }
}
