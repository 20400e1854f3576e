// The notice of the side panels: the server's, when it has a usable one, or
// the built-in one.
import { HOME_URL } from './operator.js'

export const NOTICE_ROUTE = '/peerjs/config'

export function builtInNotice(hint, imageUrl) {
  return { image_url: imageUrl, hint, link_url: HOME_URL }
}

// Only web links may come from the notice service; anything else (such as a
// "javascript:" address) would run in this page when clicked.
export function safeLink(url) {
  if (typeof url !== 'string') return ''
  const scheme = /^\s*([a-z][a-z0-9+.-]*):/i.exec(url)
  if (scheme && !/^https?$/i.test(scheme[1])) return ''
  return url
}

// The server's answer replaces the built-in notice when its hint is longer
// than two characters; null keeps the built-in one.
export function noticeFromAnswer(answer) {
  if (!answer || typeof answer !== 'object' || typeof answer.hint !== 'string' || answer.hint.length <= 2) {
    return null
  }
  return {
    hint: answer.hint,
    link_url: safeLink(answer.link_url),
    image_url: typeof answer.image_url === 'string' ? answer.image_url : '',
  }
}

// The server's notice, or null when the request fails or the answer is not
// usable. `http` is axios or anything with the same `get`.
export function fetchNotice(http) {
  return http
    .get(NOTICE_ROUTE, { headers: { Accept: '*/*' } })
    .then((reply) => noticeFromAnswer(reply.data))
    .catch(() => null)
}
