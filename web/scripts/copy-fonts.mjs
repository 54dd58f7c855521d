// Copies the console's five font files out of the @fontsource packages into public/fonts,
// under the names the stylesheet asks for, so the build serves them from the box itself.
import { copyFileSync, mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const out = join(root, 'public', 'fonts')
mkdirSync(out, { recursive: true })
const fonts = [
  ['inter', 'Inter', 400], ['inter', 'Inter', 500], ['inter', 'Inter', 600],
  ['fraunces', 'Fraunces', 500], ['fraunces', 'Fraunces', 600],
]
for (const [pkg, family, weight] of fonts) {
  const src = join(root, 'node_modules', '@fontsource', pkg, 'files', `${pkg}-latin-${weight}-normal.woff2`)
  copyFileSync(src, join(out, `${family}-${weight}.woff2`))
}
