// Which language the page speaks: the one the user chose on this browser, or
// else the first of the browser's preferred languages that the page has, or
// else English.

export const LOCALES = Object.freeze(['zh', 'en'])
export const DEFAULT_LOCALE = 'en'
export const LOCALE_STORAGE_KEY = 'vantri.locale'

// The page's locale for a BCP 47 tag ("zh-TW" -> "zh", "en-GB" -> "en"), or
// null for a language the page does not have.
export function localeOfTag(tag) {
  if (typeof tag !== 'string') return null
  const language = tag.trim().split(/[-_]/)[0].toLowerCase()
  return LOCALES.includes(language) ? language : null
}

// navigator.languages in order of preference, then navigator.language.
export function preferredLocale(languages, language) {
  const tags = Array.isArray(languages) && languages.length > 0 ? languages : [language]
  for (const tag of tags) {
    const locale = localeOfTag(tag)
    if (locale) return locale
  }
  return DEFAULT_LOCALE
}

export function chooseLocale({ stored, languages, language }) {
  return LOCALES.includes(stored) ? stored : preferredLocale(languages, language)
}

// The document's language attribute for a locale; the Chinese texts are
// simplified Chinese as written in mainland China.
export function htmlLang(locale) {
  return locale === 'zh' ? 'zh-CN' : 'en'
}

// The user's own choice, kept across reloads. Storage may be missing or
// refuse access (private windows, blocked site data): the choice then lasts
// only for the page.
export function readStoredLocale(storage) {
  try {
    const value = storage && storage.getItem(LOCALE_STORAGE_KEY)
    return LOCALES.includes(value) ? value : null
  } catch {
    return null
  }
}

export function storeLocale(storage, locale) {
  if (!storage) return false
  try {
    storage.setItem(LOCALE_STORAGE_KEY, locale)
    return true
  } catch {
    return false
  }
}
