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
import Vpn from './screens/Vpn.vue'
import Bandwidth from './screens/Bandwidth.vue'
import Settings from './screens/Settings.vue'
import Welcome from './screens/Welcome.vue'
import About from './screens/About.vue'

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/', redirect: '/dashboard' },
    { path: '/login', component: Login, meta: { public: true } },
    { path: '/dashboard', component: Dashboard },
    { path: '/welcome', component: Welcome },
    { path: '/portforwards', component: PortForwards },
    { path: '/filtering', component: Filtering },
    { path: '/dns', component: Dns },
    { path: '/dns-activity', redirect: '/dns' },
    { path: '/blocked', component: Blocked },
    { path: '/logs', component: Logs },
    { path: '/connections', component: Connections },
    { path: '/vpn', component: Vpn },
    { path: '/bandwidth', component: Bandwidth },
    { path: '/settings', component: Settings },
    { path: '/about', component: About },
  ],
})

router.beforeEach((to) => {
  if (to.meta.public || session.authed) return true
  return { path: '/login', query: { next: to.fullPath } }
})
