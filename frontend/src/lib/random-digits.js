// Six decimal digits, 100000 to 999999. The length argument is accepted for
// the callers' sake and has no effect.
// eslint-disable-next-line no-unused-vars
export function randomDigits(length, random = Math.random) {
  return String(100000 + Math.floor(random() * 900000))
}
