import Vue from 'vue'
import VueRouter from 'vue-router'
import Home from '../views/Home.vue'

Vue.use(VueRouter)

const routes = [
  { path: '/', name: 'Home', component: Home },
  // Fetched from a chunk of its own on the first visit.
  { path: '/about', name: 'About', component: () => import('../views/About.vue') },
]

export default new VueRouter({ routes })
