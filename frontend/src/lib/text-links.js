// A chat text as runs of plain text and http(s) links, so that the chat can
// draw links as links and everything else exactly as it was written: the
// runs are drawn as text, never as markup.

// An address runs over printable ASCII: text in another script that follows
// it without a blank (common in Chinese) is not taken into it.
const CANDIDATE = /\bhttps?:\/\/[!#-;=?-~]+/gi
// Punctuation at an address's end that closes the sentence around it, not
// the address.
const TRAILING = /[.,;:!?'*]$/
const CLOSERS = { ')': '(', ']': '[', '}': '{' }

const count = (text, ch) => text.split(ch).length - 1

// The address without what closes the sentence: a closing bracket stays
// only when the address opened one ("…/Foo_(bar)").
function trimmed(candidate) {
  let url = candidate
  for (;;) {
    const last = url.at(-1)
    if (TRAILING.test(last)) url = url.slice(0, -1)
    else if (CLOSERS[last] && count(url, last) > count(url, CLOSERS[last])) url = url.slice(0, -1)
    else return url
  }
}

// The address if it is one a link may open, else null.
function linkable(url) {
  try {
    const parsed = new URL(url)
    return (parsed.protocol === 'http:' || parsed.protocol === 'https:') && parsed.hostname ? parsed.href : null
  } catch {
    return null
  }
}

// [{ text }, { text, href }, …] in order; joined, the texts give `text` back.
export function splitLinks(text) {
  const runs = []
  let at = 0
  const plain = (until) => {
    if (until > at) runs.push({ text: text.slice(at, until) })
  }
  for (const match of text.matchAll(CANDIDATE)) {
    const url = trimmed(match[0])
    const href = linkable(url)
    if (!href) continue
    plain(match.index)
    runs.push({ text: url, href })
    at = match.index + url.length
  }
  plain(text.length)
  return runs
}
