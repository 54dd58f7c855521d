import { createRouter, createWebHashHistory } from 'vue-router'
import { session } from './lib/client.js'
import Login from './screens/Login.vue'
import Dashboard from './screens/Dashboard.vue'
import PortForwards from './screens/PortForwards.vue'
import Filtering from './screens/Filtering.vue'
import Blocked from './screens/Blocked.vue'
import Connections from './screens/Connections.vue'
import Logs from './screens/Logs.vue'
import Dns from './screens/Dns.vue'
import NotBuilt from './screens/NotBuilt.vue'

const later = (title) => ({ component: NotBuilt, props: { title } })

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/', redirect: '/dashboard' },
    { path: '/login', component: Login, meta: { public: true } },
    { path: '/dashboard', component: Dashboard },
    { path: '/welcome', ...later('Setup guide') },
    { path: '/portforwards', component: PortForwards },
    { path: '/filtering', component: Filtering },
    { path: '/dns', component: Dns },
    { path: '/dns-activity', redirect: '/dns' },
    { path: '/blocked', component: Blocked },
    { path: '/logs', component: Logs },
    { path: '/connections', component: Connections },
    { path: '/vpn', ...later('VPN') },
    { path: '/bandwidth', ...later('Bandwidth') },
    { path: '/settings', ...later('Settings') },
    { path: '/about', ...later('About') },
  ],
})

router.beforeEach((to) => {
  if (to.meta.public || session.authed) return true
  return { path: '/login', query: { next: to.fullPath } }
})
