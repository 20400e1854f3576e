// What tells a user who is not looking at the page that something arrived:
// while the page is hidden its title starts with the number of unread texts
// and open file questions ("(2) Ostrelle"), and a notification
// (notifications.js) says what came; a click on it opens the conversation.
// A file question also makes a phone vibrate.
import { questionWords } from './transfer-view.js'

// Two short buzzes: something waits for an answer.
export const VIBRATION_PATTERN = Object.freeze([200, 100, 200])
// A notification shows the start of a long text.
export const NOTIFIED_TEXT_LENGTH = 200

export function titleWithCount(base, count) {
  return count > 0 ? `(${count}) ${base}` : base
}

// The number the title carries: nothing while the page is seen; while it
// is hidden, the unread texts of every conversation (`unread`, those of the
// open one included, `unseen`) and the open file questions.
export function attentionCount({ hidden, unread = 0, unseen = 0, questions = 0 }) {
  return hidden ? unread + unseen + questions : 0
}

// A vibration for phones: a device whose main pointer is a finger, with the
// means to vibrate, and only once the user has touched the page (browsers
// refuse it before).
export function phoneVibrator(win = globalThis) {
  return () => {
    const nav = win.navigator
    if (!nav || typeof nav.vibrate !== 'function') return false
    if (typeof win.matchMedia !== 'function' || !win.matchMedia('(pointer: coarse)').matches) return false
    if (nav.userActivation && !nav.userActivation.hasBeenActive) return false
    return nav.vibrate(VIBRATION_PATTERN)
  }
}

export class Attention {
  //   notifications: a Notifications (notifications.js)
  //   vibrate(): buzzes a phone, nothing elsewhere (phoneVibrator)
  //   words(key, params): a text of the catalogues in the page's language
  //   labelOf(peer): what the page calls a device
  //   openConversation(peer): a click on a notification
  constructor({ notifications, vibrate = () => {}, words = (key) => key, labelOf = (id) => id, openConversation = () => {} }) {
    this.notifications = notifications
    this.vibrate = vibrate
    this.words = words
    this.labelOf = labelOf
    this.openConversation = openConversation
    // hidden: the page is not seen; unseen: texts that came into the open
    // conversation since it was hidden (the others count as unread anyway).
    this.state = { hidden: false, unseen: 0 }
  }

  // The page was hidden or shown again.
  visibility(hidden) {
    this.state.hidden = !!hidden
    if (!hidden) this.state.unseen = 0
  }

  // A text came from `peer`; `open`: into the open conversation.
  textArrived(peer, text, { open = false } = {}) {
    if (!this.state.hidden) return
    if (open) this.state.unseen++
    const shown = text.length > NOTIFIED_TEXT_LENGTH ? `${text.slice(0, NOTIFIED_TEXT_LENGTH)}…` : text
    this.notifications.show(this.labelOf(peer), shown, () => this.openConversation(peer))
  }

  // A device asks whether to take its files ({ peer, transfers }).
  questionArrived(question) {
    this.vibrate()
    if (!this.state.hidden) return
    const { key, params } = questionWords(question.transfers)
    this.notifications.show(this.words('notify.files', { name: this.labelOf(question.peer) }), this.words(`file.${key}`, params), () =>
      this.openConversation(question.peer),
    )
  }
}
