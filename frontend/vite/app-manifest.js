// Vite plugin: the web app manifest and its icons, which let browsers that
// allow it (secure contexts) install the page. Both are written into the
// bundle with content hashes like every other asset; the index page links
// the manifest.
import { ICON_BACKGROUND, renderIcon } from './app-icon.js'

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
