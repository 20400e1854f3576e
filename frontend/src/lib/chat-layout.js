// How tall the chat box is drawn: at most 300 px, and no taller than the
// window leaves between its top and the footer, so that its last texts are
// in view without scrolling the page, whatever stands above it (transfers,
// the header). Where the window leaves too little for a useful box, it
// keeps its full height and the page scrolls.

export const CHAT_MAX_HEIGHT = 300
export const CHAT_MIN_HEIGHT = 160
// Room kept between the box and the footer.
const GAP = 8

// `top`: the box's top in the document; `below`: what the window's bottom
// covers (the footer); all in px.
export function fittedChatHeight({ windowHeight, top, below = 0, max = CHAT_MAX_HEIGHT, min = CHAT_MIN_HEIGHT }) {
  const room = Math.floor(windowHeight - below - top - GAP)
  return room >= min ? Math.min(max, room) : max
}
