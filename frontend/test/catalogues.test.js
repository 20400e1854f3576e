import { test } from 'node:test'
import assert from 'node:assert/strict'
import en from '../src/locales/en.js'
import zh from '../src/locales/zh.js'
import { LANGUAGES, MESSAGES, createI18n } from '../src/i18n.js'
import { LOCALES } from '../src/lib/locale.js'

// Every leaf of a catalogue as [dotted key, text].
function leaves(catalogue, prefix = '') {
  return Object.entries(catalogue).flatMap(([key, value]) =>
    typeof value === 'object' ? leaves(value, `${prefix}${key}.`) : [[`${prefix}${key}`, value]],
  )
}

const CJK = /[\u2e80-\u2fdf\u3000-\u303f\u3040-\u30ff\u3100-\u312f\u3190-\u31ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/u
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

test('both catalogues have the same keys, texts only, with the same placeholders', () => {
  const zhLeaves = new Map(leaves(zh))
  const enLeaves = new Map(leaves(en))
  assert.deepEqual([...enLeaves.keys()].sort(), [...zhLeaves.keys()].sort())
  for (const [key, text] of zhLeaves) {
    assert.equal(typeof text, 'string', key)
    assert.notEqual(text.trim(), '', key)
    assert.deepEqual(placeholders(enLeaves.get(key)), placeholders(text), key)
  }
  assert.deepEqual(Object.keys(MESSAGES).sort(), [...LOCALES].sort())
  assert.deepEqual(LANGUAGES.map((l) => l.locale).sort(), [...LOCALES].sort())
})

test('the English catalogue holds no CJK character', () => {
  for (const [key, text] of leaves(en)) assert.doesNotMatch(text, CJK, key)
})

test('the Chinese page says exactly what it always said', () => {
  const i18n = createI18n('zh')
  const cases = [
    ['hint.welcome', {}, 'Welcome'],
    ['hint.peerError', { error: 'Error: ID "Linux-Chrome-0001" is taken' }, '连接断开 Error: ID "Linux-Chrome-0001" is taken'],
    ['hint.connectionLost', {}, '连接丢失'],
    ['hint.connectFirst', {}, '请先连接接收方'],
    ['hint.rejected', {}, 'The remote end rejected to receive the file'],
    ['file.askReceive', { name: 'a {b} c.txt' }, 'Are you sure to receive a {b} c.txt ? '],
    ['identity.heading', {}, '本机ID是'],
    ['identity.chooseReceiver', {}, '点击选择接收方ID'],
    ['connection.heading', {}, '当前连接到'],
    ['connection.disconnect', {}, '断开连接'],
    ['appBar.showQr', {}, '显示网址二维码'],
    ['appBar.visitHome', {}, '访问主页'],
    ['appBar.visitCommunity', {}, '访问社区'],
    ['appBar.poweredBy', { community: 'Ostrelle Community' }, 'Powered By Ostrelle Community'],
    ['composer.messageLabel', {}, '输入信息'],
    ['composer.send', {}, '发送信息'],
    ['composer.fileLabel', {}, '选择文件'],
    ['composer.sendFile', {}, '发送文件'],
    ['qr.title', {}, '扫描二维码访问'],
    ['qr.loading', {}, '加载中...'],
    ['qr.emptyUrl', {}, '无法生成二维码，URL为空。'],
    ['qr.close', {}, '关闭'],
    ['notice.ad', {}, '广告'],
  ]
  for (const [key, params, text] of cases) assert.equal(i18n.t(key, params), text, key)
})

test('the English page: a name with braces or markup is inserted as it is', () => {
  const i18n = createI18n('en')
  assert.equal(i18n.t('file.askReceive', { name: '<b>{x}</b>.txt' }), 'Do you want to receive <b>{x}</b>.txt?')
  assert.equal(i18n.t('hint.peerError', { error: 'Error: Lost connection to server.' }), 'Connection broken: Error: Lost connection to server.')
})
