import Vue from 'vue'
import Vuetify from 'vuetify'
import zhHans from 'vuetify/lib/locale/zh-Hans.js'
import en from 'vuetify/lib/locale/en.js'
import 'vuetify/dist/vuetify.min.css'
// The icon font travels with the page, so icons show on a network without internet.
import '@mdi/font/css/materialdesignicons.css'

Vue.use(Vuetify)

// The page picks the language (see i18n.js); the kit's own texts follow it.
export default new Vuetify({ lang: { locales: { 'zh-Hans': zhHans, en }, current: 'en' } })
