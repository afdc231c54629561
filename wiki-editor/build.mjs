// Builds the editor library into the page's vendor folder: one ES module (wiki-editor.bundle.js)
// and the shortcut table (wiki-shortcuts.js). KaTeX and Mermaid stay outside the bundle: the
// library loads them from vendor/ beside itself on first use.
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const outdir = process.argv[2] ?? path.join(here, '..', 'ui', 'vendor');
const common = { bundle: true, format: 'esm', minify: true, target: 'es2022', legalComments: 'eof', logLevel: 'warning' };
await build({ ...common, entryPoints: [path.join(here, 'src', 'index.js')], outfile: path.join(outdir, 'wiki-editor.bundle.js') });
await build({ ...common, entryPoints: [path.join(here, 'src', 'shortcuts.js')], outfile: path.join(outdir, 'wiki-shortcuts.js') });
