// The document editor's opening benchmark: the real page in headless Chromium against the page
// test host. A 1 MiB Markdown document (headings, paragraphs with inline marks, lists, tables, code
// and formulas, as notes are written) is stored, the reader opened, and the time from the click on
// "Edit" to the editor being ready (mounted and its baseline serialised) measured in the page, for
// several openings; p50 and max. The goal is under 500 ms.
//
// Usage: node bench/editor_page_bench.mjs [path of lorvex_page_test_host] [--runs N] [--kib N]
// (default host: build/release, else build/dev). Needs Debian's chromium and the pinned
// playwright-core (LORVEX_NODE_MODULES, as for the page tests). Prints one JSON line.
import path from 'node:path';
import { existsSync } from 'node:fs';
import { loadPlaywright, startHost, createSession } from '../gui/testing/page_tests/page_harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const hostPath = args.find((a) => !a.startsWith('--') && !/^\d+$/.test(a)) ??
  ['build/release', 'build/dev'].map((b) => path.join(root, b, 'gui/testing/lorvex_page_test_host')).find(existsSync);
const RUNS = option('--runs', 5);
const KIB = option('--kib', 1024);

// Sections of varied blocks until the body reaches the size.
export function benchBody(bytes) {
  const parts = ['# Harbour operations log\n\n'];
  let size = parts[0].length;
  for (let i = 1; size < bytes; i++) {
    const section = `## Shift ${i}\n\nThe keeper logged ship **INV-${4000 + i}** passing at 06:${String(i % 60).padStart(2, '0')} and noted the tide at ` +
      `${(i % 40) / 10 + 1} metres; see *the tide table* and \`gauge-${i}\`.\nThe pilot boarded at the outer mark.\n\n` +
      `- Wind ${i % 9} knots from the west\n- Visibility ${i % 12} km\n- [ ] Check buoy ${i}\n\n` +
      `| Berth | Vessel | Draught |\n|---|---|---:|\n| ${i % 7} | INV-${4000 + i} | ${(i % 90) / 10} m |\n| ${(i + 3) % 7} | Tug ${i} | 2.1 m |\n\n` +
      (i % 5 === 0 ? `\`\`\`text\nlog ${i}: ok\n\`\`\`\n\n` : '') +
      (i % 7 === 0 ? `Load factor $q = ${i}/m^2$ within limits.\n\n` : '');
    parts.push(section);
    size += Buffer.byteLength(section);
  }
  return parts.join('');
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
const round = (x) => Math.round(x * 10) / 10;

const chromium = loadPlaywright();
const host = await startHost(hostPath);
const s = createSession(chromium, host);
let result = null;
try {
  await s.backend('vault_init', { path: path.join(host.home, 'bench.vault') });
  const markdown = benchBody(KIB * 1024);
  const created = await s.backend('docs_create_from_text', { title: 'Harbour operations log', markdown });
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    await page.evaluate(async (id) => (await import('/js/store.js')).store.openDocument(id, { mode: 'read' }), created.documentId);
    await page.waitForFunction((id) => {
      const r = document.querySelector('#document-reader');
      return r?.dataset.docId === id && r.dataset.rendered === '1' && !document.querySelector('.doc-editor');
    }, created.documentId, { timeout: 300000 });
    const ms = await page.evaluate(() => new Promise((resolve) => {
      const reader = document.querySelector('#document-reader');
      const started = performance.now();
      const observer = new MutationObserver(() => {
        if (reader.dataset.editorReady === '1' && document.querySelector('.wiki-editor-surface')) {
          observer.disconnect();
          resolve(performance.now() - started);
        }
      });
      observer.observe(reader, { attributes: true, subtree: true, childList: true });
      delete reader.dataset.editorReady;
      document.querySelector('.reader-edit-toggle').click();
    }));
    times.push(ms);
    await page.click('.reader-edit-toggle');
    await page.waitForFunction(() => !document.querySelector('.doc-editor'), null, { timeout: 300000 });
  }
  const sorted = [...times].sort((a, b) => a - b);
  result = { host: path.relative(root, hostPath), bytes: Buffer.byteLength(markdown), runs: RUNS, openMs: { p50: round(percentile(sorted, 50)), max: round(sorted.at(-1)) }, goalMs: 500 };
  console.log(JSON.stringify(result));
} finally {
  await s.close();
}
process.exit(result ? 0 : 1);
