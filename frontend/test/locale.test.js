import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  LOCALE_STORAGE_KEY,
  chooseLocale,
  htmlLang,
  localeOfTag,
  preferredLocale,
  readStoredLocale,
  storeLocale,
} from '../src/lib/locale.js'

test('localeOfTag: Chinese of any region or script is zh; English is en; others are none', () => {
  const cases = [
    ['zh', 'zh'],
    ['zh-CN', 'zh'],
    ['zh-TW', 'zh'],
    ['zh-Hant-HK', 'zh'],
    ['ZH_cn', 'zh'],
    ['en', 'en'],
    ['en-US', 'en'],
    ['en-GB', 'en'],
    ['fr-FR', null],
    ['zhx', null],
    ['', null],
    [undefined, null],
  ]
  for (const [tag, locale] of cases) assert.equal(localeOfTag(tag), locale, String(tag))
})

test('preferredLocale: the first preferred language the page has, else English', () => {
  const cases = [
    // [navigator.languages, navigator.language, locale]
    [['zh-CN', 'zh', 'en'], 'zh-CN', 'zh'],
    [['zh-TW'], 'zh-TW', 'zh'],
    [['en-US', 'zh-CN'], 'en-US', 'en'],
    [['fr-FR', 'zh-CN', 'en'], 'fr-FR', 'zh'],
    [['fr-FR', 'de'], 'fr-FR', 'en'],
    [['ja'], 'ja', 'en'],
    // No list: navigator.language alone.
    [[], 'zh-HK', 'zh'],
    [undefined, 'zh', 'zh'],
    [undefined, 'pt-BR', 'en'],
    [undefined, undefined, 'en'],
  ]
  for (const [languages, language, locale] of cases) {
    assert.equal(preferredLocale(languages, language), locale, JSON.stringify([languages, language]))
  }
})

test('chooseLocale: a stored choice wins over the browser; a foreign stored value is ignored', () => {
  assert.equal(chooseLocale({ stored: 'en', languages: ['zh-CN'], language: 'zh-CN' }), 'en')
  assert.equal(chooseLocale({ stored: 'zh', languages: ['en-US'], language: 'en-US' }), 'zh')
  for (const stored of [null, '', 'fr', 'zh-CN']) {
    assert.equal(chooseLocale({ stored, languages: ['zh-CN'], language: 'zh-CN' }), 'zh', String(stored))
  }
})

test('htmlLang follows the locale', () => {
  assert.equal(htmlLang('zh'), 'zh-CN')
  assert.equal(htmlLang('en'), 'en')
})

// A Storage double; `broken` makes it throw like a browser with blocked site data.
function storage(initial = {}, broken = false) {
  const items = new Map(Object.entries(initial))
  return {
    items,
    getItem(key) {
      if (broken) throw new Error('SecurityError')
      return items.has(key) ? items.get(key) : null
    },
    setItem(key, value) {
      if (broken) throw new Error('QuotaExceededError')
      items.set(key, String(value))
    },
  }
}

test('the stored choice: read back, validated, and never fatal when storage refuses', () => {
  const s = storage()
  assert.equal(readStoredLocale(s), null)
  assert.equal(storeLocale(s, 'zh'), true)
  assert.equal(s.items.get(LOCALE_STORAGE_KEY), 'zh')
  assert.equal(readStoredLocale(s), 'zh')
  assert.equal(readStoredLocale(storage({ [LOCALE_STORAGE_KEY]: 'klingon' })), null)
  assert.equal(readStoredLocale(storage({}, true)), null)
  assert.equal(storeLocale(storage({}, true), 'en'), false)
  assert.equal(readStoredLocale(null), null)
  assert.equal(storeLocale(null, 'en'), false)
})
