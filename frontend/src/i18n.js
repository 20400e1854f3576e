// The page's languages: vue-i18n with a catalogue per language, and the
// switch that puts the whole page (texts, the document's language, the UI
// kit's own texts) into one of them.
import Vue from 'vue'
import VueI18n from 'vue-i18n'
import en from './locales/en.js'
import zh from './locales/zh.js'
import { DEFAULT_LOCALE, htmlLang } from './lib/locale.js'

Vue.use(VueI18n)

export const MESSAGES = Object.freeze({ zh, en })

// The choices of the language switch, each named in its own language.
export const LANGUAGES = Object.freeze([
  { locale: 'zh', name: '中文', lang: htmlLang('zh') },
  { locale: 'en', name: 'English', lang: htmlLang('en') },
])

// The UI kit's name for each locale.
const VUETIFY_LOCALES = { zh: 'zh-Hans', en: 'en' }

export function createI18n(locale) {
  return new VueI18n({ locale, fallbackLocale: DEFAULT_LOCALE, messages: MESSAGES })
}

// `vm`: any component of the page (for $i18n and $vuetify).
export function applyLocale(vm, locale, doc = document) {
  vm.$i18n.locale = locale
  vm.$vuetify.lang.current = VUETIFY_LOCALES[locale]
  doc.documentElement.lang = htmlLang(locale)
}

// localStorage (or sessionStorage), or null where the browser refuses it
// (blocked site data).
export function browserStorage(name = 'localStorage') {
  try {
    return window[name]
  } catch {
    return null
  }
}
