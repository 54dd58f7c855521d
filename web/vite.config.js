import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// Relative asset paths: the box serves the tree at its root; templates are compiled here so
// the page runs under a CSP without 'unsafe-eval'.
export default defineConfig({
  base: './',
  plugins: [vue()],
  // The dev server may read the store's column choices beside the console.
  server: { fs: { allow: ['.', '../src/store/choices.json'] } },
  build: { outDir: 'dist', emptyOutDir: true, assetsInlineLimit: 0, sourcemap: false },
})
