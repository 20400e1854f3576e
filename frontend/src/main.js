import 'core-js/stable'
import Vue from 'vue'
import App from './App.vue'
import router from './router'
import vuetify from './plugins/vuetify'
import { browserStorage, createI18n } from './i18n.js'
import { chooseLocale, readStoredLocale } from './lib/locale.js'
import { util as peerUtil } from 'peerjs'
import PeerFile from 'peer-file'
import { saveAs } from 'file-saver'
import axios from 'axios'

// Shared by every component as its own members.
Vue.prototype.PeerSend = PeerFile.send
Vue.prototype.PeerReceive = PeerFile.receive
Vue.prototype.SaveAs = saveAs
Vue.prototype.$ajax = axios

Vue.config.productionTip = false

// Told that the browser cannot send Blobs, PeerJS turns each packed message
// into an ArrayBuffer, one after another, before it sends it. (The displaced
// chunks this was once set against came from unordered channels, which
// connectionOptions in lib/signalling-session.js now prevents.)
peerUtil.supports.binaryBlob = false

const i18n = createI18n(
  chooseLocale({
    stored: readStoredLocale(browserStorage()),
    languages: navigator.languages,
    language: navigator.language,
  }),
)

new Vue({
  router,
  vuetify,
  i18n,
  render: (h) => h(App),
}).$mount('#app')
