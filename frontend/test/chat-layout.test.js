import { test } from 'node:test'
import assert from 'node:assert/strict'
import { CHAT_MAX_HEIGHT, CHAT_MIN_HEIGHT, fittedChatHeight } from '../src/lib/chat-layout.js'

test('the chat box takes what the window leaves above the footer, within its bounds', () => {
  const cases = [
    // [window, box top, footer, height]
    [800, 300, 78, CHAT_MAX_HEIGHT], // room for all of it
    [800, 474, 78, 240], // ten finished transfers above it on a laptop
    [800, 800 - 78 - 8 - CHAT_MIN_HEIGHT, 78, CHAT_MIN_HEIGHT],
    [844, 700, 120, CHAT_MAX_HEIGHT], // too little room (a phone): the page scrolls to it
    [800, 474.6, 78.4, 239],
  ]
  for (const [windowHeight, top, below, height] of cases) {
    assert.equal(fittedChatHeight({ windowHeight, top, below }), height, `${windowHeight} ${top} ${below}`)
  }
})
