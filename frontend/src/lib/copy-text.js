// Puts a text on the clipboard. Secure pages have the asynchronous
// clipboard; a plain http page on the local network does not, and copies
// through a selected, unseen text area instead (allowed within a click).

// Resolves true once the text is on the clipboard, false when the browser
// refused it. `env`: { navigator, document }.
export async function copyText(text, env = globalThis) {
  const clipboard = env.navigator && env.navigator.clipboard
  if (clipboard && typeof clipboard.writeText === 'function') {
    try {
      await clipboard.writeText(text)
      return true
    } catch {
      // Refused (no permission, page not focused): the older way may still work.
    }
  }
  return copyBySelection(text, env.document)
}

function copyBySelection(text, doc) {
  if (!doc || !doc.body || typeof doc.execCommand !== 'function') return false
  const area = doc.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.opacity = '0'
  doc.body.appendChild(area)
  try {
    area.select()
    return doc.execCommand('copy') === true
  } catch {
    return false
  } finally {
    area.remove()
  }
}
