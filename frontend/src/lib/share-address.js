// The address the QR dialog offers. A page opened on the server machine
// itself (localhost) has an address no other device can open; the server
// then tells the page its addresses on the network, and those are shown.

export const ADDRESSES_ROUTE = '/peerjs/addresses'

// localhost, 127.0.0.0/8 and ::1, as `location.hostname` gives them.
export function isLoopbackHost(hostname) {
  const host = String(hostname || '').toLowerCase()
  return host === 'localhost' || host.endsWith('.localhost') || /^127(\.\d{1,3}){3}$/.test(host) || host === '[::1]' || host === '::1'
}

// The server's page addresses from its answer: web addresses only, for the
// dialog shows them as links and encodes them.
export function pageAddresses(answer) {
  if (!Array.isArray(answer)) return []
  return answer.filter((url) => typeof url === 'string' && /^https?:\/\/[^\s/?#]+\/$/i.test(url))
}

// The addresses to offer, the first one in the code: the page's own, or on
// a loopback page the server's network addresses (with the page's "#/"),
// when the server knows any.
export function shareUrls(pageUrl, hostname, serverAddresses) {
  if (!isLoopbackHost(hostname) || serverAddresses.length === 0) return [pageUrl]
  const hash = pageUrl.includes('#') ? pageUrl.slice(pageUrl.indexOf('#')) : ''
  return serverAddresses.map((url) => url + hash)
}

// The server's page addresses, or [] when it has none or the request fails.
// `http` is axios or anything with the same `get`.
export function fetchPageAddresses(http) {
  return http
    .get(ADDRESSES_ROUTE, { headers: { Accept: '*/*' } })
    .then((reply) => pageAddresses(reply.data))
    .catch(() => [])
}
