// Browser tests of the document reader against the real back end: documents imported from real
// files render under the page's content-security policy without a single request outside the
// page's origin, and the original previews draw a real PDF and a real Word file.
//
// Usage: node reader_page_test.mjs <case>[,<case>...] <path of lorvex_page_test_host>
// (several cases run one after another with one browser, each with a fresh host: runCases)
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { runCases, skip } from './page_harness.mjs';
import { waitFor } from './waits.mjs';

const [caseList, hostPath] = process.argv.slice(2);
const SOURCE_DIR = process.env.LORVEX_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');

const NOTES_MD = `# Field notes

Imported notes with an inline formula $E = mc^2$ and a [link](https://example.org/page).

## Pipeline

\`\`\`mermaid
graph TD
  A[Import] --> B{Parse}
  B --> C[Index]
  B --> D[Warn]
\`\`\`

## Formula

$$
\\int_0^1 x^2 \\, dx = \\frac{1}{3}
$$

| Stage | Time |
|---|---:|
| parse | 12 ms |
| index | 30 ms |

A remote picture stays its alt text: ![remote picture](https://example.org/picture.png)

\`\`\`python
def tide(day):
    return day * 2
\`\`\`

### Closing heading
`;

// Records requests that leave the page's origin and content-security-policy violations.
async function watchPage(page, origin) {
  const outside = [];
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(origin) && !url.startsWith('data:') && !url.startsWith('blob:')) outside.push(url);
  });
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return outside;
}

async function openInReader(page, id) {
  await page.evaluate(async (docId) => (await import('/js/store.js')).store.openDocument(docId), id);
  await page.waitForFunction((docId) => {
    const r = document.querySelector('#document-reader');
    return r?.dataset.docId === docId && r.dataset.rendered === '1';
  }, id, { timeout: 120000 });
}

async function importRealFiles(s, host) {
  // The originals live in a folder of this test beside the host's home (the vault's folder is
  // protected from imports).
  const incoming = path.join(mkdtempSync(path.join(tmpdir(), 'lorvex-reader-')), 'incoming');
  mkdirSync(incoming, { recursive: true });
  writeFileSync(path.join(incoming, 'field-notes.md'), NOTES_MD);
  copyFileSync(path.join(SOURCE_DIR, 'testdata/pdf/real_shared_mime_info.pdf'), path.join(incoming, 'shared-mime-info-spec.pdf'));
  copyFileSync(path.join(SOURCE_DIR, 'testdata/office/notes.docx'), path.join(incoming, 'notes.docx'));
  await s.backend('vault_init', { path: path.join(host.home, 'reader.vault') });
  const run = await s.backend('docs_import', { paths: [incoming], recursive: true, resume: false });
  assert.equal(run.parse_result.succeeded, 3, JSON.stringify(run.parse_result));
  const list = await s.backend('docs_list');
  const byTitle = (re) => list.find((d) => re.test(d.title) || re.test(JSON.stringify(d)))?.id;
  return { md: byTitle(/field-notes|Field notes/i), pdf: byTitle(/shared-mime-info/i), docx: byTitle(/notes\.docx|^notes$/i) };
}

const cases = {
  async reader_renders_imported_real_files(s, host, shots) {
    const ids = await importRealFiles(s, host);
    assert.ok(ids.md && ids.pdf && ids.docx, JSON.stringify(ids));
    const { page } = await s.openPage({ width: 1400, height: 900 });
    const outside = await watchPage(page, s.origin());
    await s.load(page);
    await s.waitRoute(page, 'local-library');

    // Markdown: the viewer draws the diagram and both formulas; the remote image stays text.
    await openInReader(page, ids.md);
    await page.waitForSelector('#reader-doc .wiki-mermaid[data-rendered="ok"] svg, #reader-doc .mermaid-card[data-enhanced="ok"] svg');
    const md = await page.evaluate(() => ({
      renderer: document.querySelector('#reader-doc').dataset.renderer,
      katex: document.querySelectorAll('#reader-doc .katex').length,
      display: document.querySelectorAll('#reader-doc .katex-display').length,
      images: document.querySelectorAll('#reader-doc img').length,
      text: document.querySelector('#reader-doc').textContent,
      headings: [...document.querySelectorAll('#reader-doc h1, #reader-doc h2, #reader-doc h3')].map((h) => h.id),
      outline: [...document.querySelectorAll('.reader-outline .outline-link')].map((b) => b.textContent),
      cells: [...document.querySelectorAll('#reader-doc td')].map((td) => td.textContent.trim()),
      title: document.querySelector('.reader-title').textContent,
    }));
    assert.equal(md.renderer, 'viewer');
    assert.ok(md.katex >= 2, `formulas drawn: ${md.katex}`);
    assert.equal(md.display, 1);
    assert.equal(md.images, 0);
    assert.match(md.text, /remote picture/);
    assert.deepEqual(md.headings, ['field-notes', 'pipeline', 'formula', 'closing-heading']);
    assert.deepEqual(md.outline, ['Field notes', 'Pipeline', 'Formula', 'Closing heading']);
    assert.deepEqual(md.cells, ['parse', '12 ms', 'index', '30 ms']);
    assert.equal(await page.textContent('#reader-doc .code-block-lang'), 'Python');
    assert.equal(await page.textContent('#reader-doc .code-block-copy'), 'Copy');
    await page.screenshot({ path: path.join(shots, 'reader-markdown.png') });
    // Clicking an outline entry scrolls its heading to the top of the reading area.
    await page.setViewportSize({ width: 1400, height: 560 });
    await page.click('.reader-outline .outline-link >> text=Closing heading');
    await page.waitForFunction(() => {
      const scroller = document.querySelector('.reader-scroll');
      const top = document.getElementById('closing-heading').getBoundingClientRect().top - scroller.getBoundingClientRect().top;
      return scroller.scrollTop > 0 && top >= -2 && top < scroller.clientHeight;
    });
    await page.setViewportSize({ width: 1400, height: 900 });

    // PDF and Word documents: their parsed text renders in the reader.
    await openInReader(page, ids.pdf);
    const pdfText = await page.evaluate(() => document.querySelector('#reader-doc').textContent);
    assert.match(pdfText, /Shared MIME-info Database/i);
    await page.screenshot({ path: path.join(shots, 'reader-pdf.png') });
    await openInReader(page, ids.docx);
    const docxText = await page.evaluate(() => document.querySelector('#reader-doc').textContent);
    assert.ok(docxText.trim().length > 0);

    // A body with raw HTML is refused by the viewer and drawn by the plain renderer instead.
    const raw = await s.backend('docs_create_from_text', { title: 'Raw HTML', markdown: '# Raw\n\n<div>box</div>\n\n```mermaid\npie\n"a": 2\n"b": 3\n```\n\nprice $5 and $6\n\n![far away](https://example.org/far.png) and $x^2$\n' });
    await openInReader(page, raw.documentId);
    await page.waitForSelector('#reader-doc .mermaid-card[data-enhanced="ok"] svg');
    const fallback = await page.evaluate(() => ({
      renderer: document.querySelector('#reader-doc').dataset.renderer,
      text: document.querySelector('#reader-doc').textContent,
      images: document.querySelectorAll('#reader-doc img').length,
      katex: document.querySelectorAll('#reader-doc .katex').length,
    }));
    assert.equal(fallback.renderer, 'markdown');
    assert.match(fallback.text, /<div>box<\/div>/);
    assert.match(fallback.text, /price \$5 and \$6/);
    assert.match(fallback.text, /far away/);
    assert.equal(fallback.images, 0);
    assert.equal(fallback.katex, 1);

    // The original previews draw the real files from their bytes: pdf.js with its worker, cmaps
    // and fonts from the page's own files, docx-preview in a shadow root.
    const pdfBytes = readFileSync(path.join(SOURCE_DIR, 'testdata/pdf/real_shared_mime_info.pdf')).toString('base64');
    const docxBytes = readFileSync(path.join(SOURCE_DIR, 'testdata/office/notes.docx')).toString('base64');
    const previews = await page.evaluate(async ([pdfB64, docxB64]) => {
      const m = await import('/js/original-preview.js');
      const pdf = m.pdfPages(() => pdfB64);
      const first = await pdf.page(0, 'thumb');
      const ctx = first.node.getContext('2d');
      const data = ctx.getImageData(0, 0, first.node.width, first.node.height).data;
      let dark = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i] < 128 && data[i + 3] > 0) dark++;
      const docx = m.docxPages(() => docxB64);
      const page = await docx.page(0, 'full');
      document.body.append(page.node);
      const docxText = page.node.shadowRoot.textContent;
      page.node.remove();
      return { count: first.count, width: first.node.width, dark, docxCount: page.count, docxText: docxText.length };
    }, [pdfBytes, docxBytes]);
    assert.ok(previews.count > 1, `pages: ${previews.count}`);
    assert.ok(previews.width >= 480);
    assert.ok(previews.dark > 500, `dark pixels: ${previews.dark}`);
    assert.equal(previews.docxCount, 1);
    assert.ok(previews.docxText > 20);

    const violations = await page.evaluate(() => window.__cspViolations);
    assert.deepEqual(violations, []);
    assert.deepEqual(outside, []);
  },
};

// The reader's "view original" button appears for imported PDF and Word files whose originals the
// vault keeps, and the originals draw from the bytes the back end hands over.
cases.reader_original_button_draws_imported_originals = async (s, host, shots) => {
  const config = path.join(host.home, 'config.toml');
  const before = existsSync(config) ? readFileSync(config, 'utf8') : '';
  assert.ok(!/^\[vault\]/m.test(before), before);
  writeFileSync(config, `${before}\n[vault]\nkeep_originals = true\n`);
  const incoming = path.join(mkdtempSync(path.join(tmpdir(), 'lorvex-originals-')), 'incoming');
  mkdirSync(incoming, { recursive: true });
  const pdfFile = path.join(SOURCE_DIR, 'testdata/pdf/real_shared_mime_info.pdf');
  copyFileSync(pdfFile, path.join(incoming, 'shared-mime-info-spec.pdf'));
  copyFileSync(path.join(SOURCE_DIR, 'testdata/office/notes.docx'), path.join(incoming, 'notes.docx'));
  await s.backend('vault_init', { path: path.join(host.home, 'originals.vault') });
  const run = await s.backend('docs_import', { paths: [incoming], recursive: true, resume: false });
  assert.equal(run.parse_result.succeeded, 2, JSON.stringify(run.parse_result));
  const list = await s.backend('docs_list');
  const pdf = list.find((d) => /shared-mime-info/i.test(d.title))?.id;
  const docx = list.find((d) => /^notes$/i.test(d.title))?.id;
  assert.ok(pdf && docx, JSON.stringify(list.map((d) => d.title)));

  const { page } = await s.openPage({ width: 1400, height: 900 });
  const outside = await watchPage(page, s.origin());
  await s.load(page);
  await s.waitRoute(page, 'local-library');

  // The page receives the original as an ArrayBuffer holding exactly the imported file.
  const received = await page.evaluate(async (docId) => {
    const { Api } = await import('/js/api.js');
    const bytes = await Api.invoke('document_original_bytes', { docId });
    return { isBuffer: bytes instanceof ArrayBuffer, b64: btoa(String.fromCharCode(...new Uint8Array(bytes).subarray(0, 4096))), size: bytes.byteLength };
  }, pdf);
  const file = readFileSync(pdfFile);
  assert.equal(received.isBuffer, true);
  assert.equal(received.size, file.length);
  assert.equal(received.b64, file.subarray(0, 4096).toString('base64'));

  // PDF: the button names the page count; the dialog draws the first page.
  await openInReader(page, pdf);
  await page.waitForSelector('.reader-original:not([hidden])', { timeout: 120000 });
  assert.match(await page.textContent('.reader-original'), /\d/);
  await page.click('.reader-original');
  await page.waitForSelector('dialog.slide-dialog canvas.original-page-pdf', { timeout: 120000 });
  const dark = await page.evaluate(() => {
    const canvas = document.querySelector('dialog.slide-dialog canvas.original-page-pdf');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] < 128 && data[i + 3] > 0) n++;
    return n;
  });
  assert.ok(dark > 500, `dark pixels: ${dark}`);
  await page.screenshot({ path: path.join(shots, 'reader-original-pdf.png') });
  await page.click('dialog.slide-dialog [data-act="close"]');

  // Word: the button appears and the dialog holds the drawn document.
  await openInReader(page, docx);
  await page.waitForSelector('.reader-original:not([hidden])', { timeout: 120000 });
  await page.click('.reader-original');
  await page.waitForSelector('dialog.slide-dialog .original-page-docx', { timeout: 120000 });
  const docxText = await page.evaluate(() => document.querySelector('dialog.slide-dialog .original-page-docx').shadowRoot.textContent.trim().length);
  assert.ok(docxText > 20, `docx text: ${docxText}`);
  await page.screenshot({ path: path.join(shots, 'reader-original-docx.png') });

  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(outside, []);
};

// A PowerPoint deck written by another program (pptxgenjs, testing/pptx-writer) imported with
// its original kept: the reader's original button opens the slide pager, whose pages the back
// end's slide reader draws from the file.
cases.reader_original_draws_a_powerpoint_deck = async (s, host, shots) => {
  const writer = path.join(SOURCE_DIR, 'testing', 'pptx-writer');
  if (!existsSync(path.join(writer, 'node_modules', 'pptxgenjs'))) skip('testing/pptx-writer is not installed (scripts/setup installs it)');
  const config = path.join(host.home, 'config.toml');
  const before = existsSync(config) ? readFileSync(config, 'utf8') : '';
  writeFileSync(config, `${before}\n[vault]\nkeep_originals = true\n`);
  const work = mkdtempSync(path.join(tmpdir(), 'lorvex-deck-original-'));
  const incoming = path.join(work, 'incoming');
  mkdirSync(incoming, { recursive: true });
  const made = spawnSync(process.execPath, [path.join(writer, 'make_decks.mjs'), work], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  copyFileSync(path.join(work, 'mixed.pptx'), path.join(incoming, 'review.pptx'));
  await s.backend('vault_init', { path: path.join(host.home, 'deck.vault') });
  const run = await s.backend('docs_import', { paths: [incoming], recursive: true, resume: false });
  assert.equal(run.parse_result.succeeded, 1, JSON.stringify(run.parse_result));
  const deck = (await s.backend('docs_list')).find((d) => /review/i.test(d.title))?.id;
  assert.ok(deck);
  const first = await s.backend('document_slide', { docId: deck, index: 0 });

  const { page } = await s.openPage({ width: 1200, height: 800 });
  const outside = await watchPage(page, s.origin());
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openInReader(page, deck);
  await page.waitForSelector('.reader-original:not([hidden])', { timeout: 120000 });
  await page.click('.reader-original');
  await page.waitForSelector('dialog.slide-dialog .slide-stage .slide-shape', { timeout: 120000 });
  const drawn = await page.evaluate(() => {
    const d = document.querySelector('dialog.slide-dialog');
    return { text: d.querySelector('.slide-stage').innerText, pos: d.querySelector('.slide-dialog-pos').innerText, shapes: d.querySelectorAll('.slide-shape').length };
  });
  assert.match(drawn.text, /Quarterly review/);
  assert.match(drawn.pos, new RegExp(`1\\D+${first.slideCount}`));
  assert.equal(drawn.shapes, first.shapes.length);
  for (const width of [1200, 960]) {
    await page.setViewportSize({ width, height: 800 });
    await page.screenshot({ path: path.join(shots, `reader-original-pptx-${width}.png`) });
  }
  // The next page is the deck's table slide.
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.querySelector('dialog.slide-dialog .slide-table td'));
  assert.match(await page.innerText('dialog.slide-dialog .slide-stage'), /Region[\s\S]*East/);
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(outside, []);
  rmSync(work, { recursive: true, force: true });
};

cases.reader_versions_switch_compare_and_rollback = async (s, host) => {
  await s.backend('vault_init', { path: path.join(host.home, 'versions.vault') });
  const created = await s.backend('docs_create_from_text', { title: 'Harbour', markdown: '# Harbour\n\nFirst text.' });
  const id = created.documentId;
  let head = created.versionId;
  for (const body of ['# Harbour\n\nSecond text.', '# Harbour\n\nThird text.']) {
    head = (await s.backend('docs_save_content', { documentId: id, versionId: head, markdown: body })).id;
  }
  const { page } = await s.openPage({ width: 1400, height: 900 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await page.evaluate(() => {
    window.__calls = [];
    const post = window.__lorvexPost;
    window.__lorvexPost = (t) => { window.__calls.push(JSON.parse(t).cmd); return post(t); };
  });
  await openInReader(page, id);
  assert.deepEqual(await page.$$eval('.reader-version option', (o) => o.map((x) => x.textContent)), ['v1 (reviewed)', 'v2 (reviewed)', 'v3 (reviewed)']);
  assert.match(await page.textContent('#reader-doc'), /Third text/);

  // Switching the version reopens the reader on that version's body.
  await page.selectOption('.reader-version', '1');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.rendered === '1' && /First text/.test(document.querySelector('#reader-doc').textContent));
  assert.equal(await page.$eval('.reader-version', (el) => el.value), '1');

  // The same version on both sides warns and asks nothing of the back end.
  await page.click('[data-act="compare"]');
  await page.waitForSelector('#reader-compare-dialog');
  await page.evaluate(() => { window.__calls.length = 0; });
  await page.selectOption('.compare-before', '2');
  await page.selectOption('.compare-after', '2');
  await page.click('#reader-compare-dialog [data-act="compare"]');
  await page.waitForSelector('#reader-compare-dialog .compare-warning');
  assert.match(await page.textContent('#reader-compare-dialog .compare-warning'), /two different versions/);
  assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c === 'docs_version_diff')), []);
  // The newest version is not offered as a rollback target; an older one is.
  await page.selectOption('.compare-before', '3');
  assert.equal(await page.$eval('#reader-compare-dialog [data-act="rollback"]', (b) => b.hidden), true);
  await page.selectOption('.compare-before', '1');
  assert.equal(await page.$eval('#reader-compare-dialog [data-act="rollback"]', (b) => b.hidden), false);

  // Rollback: a danger confirmation, a new version with the old body, the reader reopened.
  await page.click('#reader-compare-dialog [data-act="rollback"]');
  await page.waitForSelector('#confirm-modal[open]');
  await page.click('#btn-confirm-ok');
  await page.waitForFunction(() => !document.querySelector('#reader-compare-dialog'));
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.rendered === '1' &&
    document.querySelectorAll('.reader-version option').length === 4 && /First text/.test(document.querySelector('#reader-doc').textContent));
  const versions = await s.backend('docs_versions', { documentId: id });
  assert.equal(versions.length, 4);
  const view = await s.backend('docs_view', { documentId: id, versionNo: null });
  assert.equal(view.markdown.trim(), '# Harbour\n\nFirst text.');
};

cases.slides_pager_and_diagram_cards = async (s, host) => {
  await s.backend('vault_init', { path: path.join(host.home, 'slides.vault') });
  const { page } = await s.openPage({ width: 1200, height: 800 });
  const outside = await watchPage(page, s.origin());
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  const slide = await page.evaluate(async () => {
    const { buildSlide } = await import('/js/slide-view.js');
    const E = 12700;
    const frame = (x, y, cx, cy) => ({ x: x * E, y: y * E, cx: cx * E, cy: cy * E, rot: 0 });
    const node = buildSlide({
      width: 960 * E, height: 540 * E, background: '#fafafa', slideCount: 3, truncated: true, shapes: [
        { kind: 'text', frame: frame(10, 10, 400, 80), insets: [0, 0, 0, 0], anchor: 'ctr', paragraphs: [{ align: 'ctr', bullet: true, level: 1, runs: [{ text: '<b>Title</b>', sizePt: 24, font: 'Arial', bold: true, color: 'red' }] }] },
        { kind: 'chart', frame: frame(10, 100, 300, 200), chart: { kind: 'pie', categories: ['a', 'b'], series: [{ name: 's', values: [0, 0] }] } },
        { kind: 'chart', frame: frame(320, 100, 300, 200), chart: { kind: 'bar', categories: ['a', 'b'], series: [{ name: 's', values: [3, 7] }] } },
        { kind: 'table', frame: frame(10, 320, 300, 100), columns: [150 * E, 150 * E], rows: [{ height: 30 * E, cells: [{ paragraphs: [{ runs: [{ text: 'x' }] }] }, { fill: '#00ff00', paragraphs: [] }] }] },
        { kind: 'mystery', frame: frame(640, 320, 100, 100) },
      ],
    });
    document.body.append(node);
    const charts = node.querySelectorAll('svg.slide-chart');
    const out = {
      text: node.querySelector('.slide-text').textContent,
      bold: node.querySelector('.slide-text span').style.fontWeight,
      color: node.querySelector('.slide-text span').style.color,
      font: node.querySelector('.slide-text span').style.fontFamily,
      pieSlices: charts[0].querySelectorAll('path').length,
      pieLegend: [...charts[0].querySelectorAll('text')].map((t) => t.textContent),
      barLabels: [...charts[1].querySelectorAll('text')].map((t) => t.textContent).slice(0, 5),
      bars: charts[1].querySelectorAll('rect').length,
      cells: node.querySelectorAll('td').length,
      placeholder: node.querySelector('.slide-placeholder').textContent,
      truncated: !!node.querySelector('.slide-truncated'),
      markup: node.querySelectorAll('b').length,
    };
    node.remove();
    return out;
  });
  assert.equal(slide.text, '• <b>Title</b>');
  assert.equal(slide.markup, 0);
  assert.equal(slide.bold, '700');
  assert.equal(slide.color, '');
  assert.match(slide.font, /^Arial, "Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", sans-serif$/);
  assert.equal(slide.pieSlices, 0);
  assert.deepEqual(slide.pieLegend, ['a', 'b']);
  assert.deepEqual(slide.barLabels, ['0', '2', '4', '6', '8']);
  assert.equal(slide.bars, 2 + 1); // two bars and the legend swatch
  assert.equal(slide.cells, 2);
  assert.equal(slide.placeholder, 'Unsupported content');
  assert.equal(slide.truncated, true);

  // The pager: page position, arrow keys, prefetch, a failed page, Escape closes.
  await page.evaluate(async () => {
    const { openSlideDialog } = await import('/js/slide-view.js');
    window.__asked = [];
    const source = {
      page: async (index, size) => {
        window.__asked.push(`${index}:${size}`);
        if (index === 2) throw new Error('broken page');
        const node = document.createElement('div');
        node.className = 'fake-page';
        node.textContent = `page ${index}`;
        return { node, count: 3 };
      },
    };
    openSlideDialog({ title: 'Deck', source });
  });
  await page.waitForSelector('.slide-dialog .fake-page');
  assert.equal(await page.textContent('.slide-dialog-pos'), 'Page 1 of 3');
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.querySelector('.slide-dialog .fake-page')?.textContent === 'page 1');
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector('.slide-dialog .slide-load-failed');
  assert.equal(await page.$eval('.slide-dialog [data-act="next"]', (b) => b.disabled), true);
  assert.ok((await page.evaluate(() => window.__asked)).includes('1:full'));
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.slide-dialog'));

  // Diagram cards of the plain renderer: a drawn card with its actions, a broken one keeps its
  // source under the error, and the lightbox opens and closes.
  await page.evaluate(async () => {
    const { renderMarkdown } = await import('/js/markdown.js');
    const { enhanceDocumentMermaid } = await import('/js/mermaid-card.js');
    const host = document.createElement('div');
    host.id = 'cards';
    host.innerHTML = renderMarkdown('```mermaid\nsequenceDiagram\nA->>B: hi\n```\n\n```mermaid\ngraph TD\nA-->\n```');
    document.body.append(host);
    await enhanceDocumentMermaid(host);
  });
  const cards = await page.$$eval('#cards .mermaid-card', (c) => c.map((x) => ({ state: x.dataset.enhanced, type: x.querySelector('.mermaid-card-type')?.textContent.trim(), svg: !!x.querySelector('svg'), error: x.querySelector('.mermaid-card-error')?.textContent ?? '', source: x.querySelector('.mermaid-card-source')?.textContent ?? '' })));
  assert.equal(cards[0].state, 'ok');
  assert.equal(cards[0].type, 'Sequence diagram');
  assert.equal(cards[0].svg, true);
  assert.equal(cards[1].state, 'error');
  assert.match(cards[1].error, /^The diagram could not be drawn: .{1,150}$/s);
  assert.equal(cards[1].source, 'graph TD\nA-->');
  await page.click('#cards .mermaid-card [data-act="zoom"]');
  await page.waitForSelector('.mermaid-lightbox svg');
  await page.click('.mermaid-lightbox [data-z="in"]');
  assert.match(await page.textContent('.mermaid-lightbox-scale'), /^\d+%$/);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.mermaid-lightbox'));
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(outside, []);
};

cases.editor_library_edits_without_fetching = async (s, host) => {
  await s.backend('vault_init', { path: path.join(host.home, 'editor.vault') });
  const { page } = await s.openPage({ width: 1200, height: 800 });
  const outside = await watchPage(page, s.origin());
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  const out = await page.evaluate(async () => {
    const lib = await import('/vendor/wiki-editor.bundle.js');
    const root = document.createElement('div');
    document.body.append(root);
    const changes = [];
    const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
    const editor = await lib.createWikiEditor(root, '# Title\n\n![far](https://example.org/x.png) ![own](media/own.png)\n\nBody text.\r\n',
      (md) => changes.push(md), [{ name: 'own.png', mime: 'image/png', data_url: png }]);
    const result = {
      images: [...root.querySelectorAll('img[src]')].map((i) => i.getAttribute('src').slice(0, 15)),
      alt: root.querySelector('.wiki-image-alt')?.textContent,
      initial: editor.getMarkdown(),
    };
    editor.focus();
    editor.insertText('Typed ');
    await window.__waitFor('the editor to report a change', () => changes.length, { until: (n) => n > 0 });
    result.changed = changes[0];
    let refused = null;
    try { editor.setMarkdown('<div>x</div>'); } catch (e) { refused = e.message; }
    result.refused = refused;
    result.bold = editor.execCommand('bold');
    result.unknown = editor.execCommand('no-such-command');
    editor.setMarkdown('## Other');
    editor.flushMarkdown();
    result.afterFlush = changes[changes.length - 1];
    await editor.destroy();
    let viewerRefused = null;
    try { await lib.createWikiViewer(root, 'x <script>alert(1)</script>', []); } catch (e) { viewerRefused = e.message; }
    result.viewerRefused = viewerRefused;
    return result;
  });
  assert.deepEqual(out.images, ['data:image/png;']);
  assert.equal(out.alt, 'far');
  assert.match(out.initial, /^# Title\n\n!\[far\]\(https:\/\/example\.org\/x\.png\) !\[own\]\(media\/own\.png\)\n\nBody text\.\n$/);
  assert.match(out.changed, /Typed /);
  assert.match(out.changed, /!\[far\]\(https:\/\/example\.org\/x\.png\)/);
  assert.equal(out.refused, 'WIKI_MARKDOWN_UNSAFE');
  assert.equal(out.unknown, false);
  assert.equal(out.afterFlush.trim(), '## Other');
  assert.equal(out.viewerRefused, 'WIKI_MARKDOWN_UNSAFE');
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(outside, []);
};

// Needs the page's diff engine and text statistics (ui/js/diff-engine.js, ui/js/text-stats.js).
cases.reader_compare_shows_the_diff_and_statistics = async (s, host) => {
  await s.backend('vault_init', { path: path.join(host.home, 'compare.vault') });
  const lines = Array.from({ length: 30 }, (_, i) => `line ${i}`).join('\n');
  const created = await s.backend('docs_create_from_text', { title: 'Harbour', markdown: `# Harbour\n\nFirst text.\n\n${lines}\n\n港口的潮汐表` });
  await s.backend('docs_save_content', { documentId: created.documentId, versionId: created.versionId, markdown: `# Harbour\n\nSecond text here.\n\n${lines}\n\n港口的潮流表\n\nnew line` });
  const { page } = await s.openPage({ width: 1400, height: 900 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openInReader(page, created.documentId);
  await page.waitForSelector('.reader-stats:not([hidden])');
  assert.match(await page.textContent('.reader-stats'), /^\d+ words · 100% free$/);
  await page.click('[data-act="compare"]');
  await page.waitForSelector('#reader-compare-dialog .diff-table');
  assert.equal(await page.textContent('.compare-badges'), '+2~2');
  assert.equal(await page.textContent('.compare-pos'), '1 / 2');
  assert.equal(await page.$$eval('.diff-fold', (r) => r.length), 1);
  assert.match(await page.textContent('.diff-fold'), /Show 26 unchanged lines/);
  // The CJK line differs in one character, marked on each side.
  const cjk = await page.$$eval('tr[data-change="2"] td.diff-text', (tds) => tds.map((td) => td.innerHTML));
  assert.ok(cjk.some((h) => h.includes('汐')) && cjk.some((h) => h.includes('流')), JSON.stringify(cjk));
  await page.click('.diff-fold button');
  assert.equal(await page.$$eval('.diff-table tbody tr', (r) => r.length), 38);
  await page.click('#reader-compare-dialog [data-act="next"]');
  assert.equal(await page.textContent('.compare-pos'), '2 / 2');
  assert.equal(await page.$eval('#reader-compare-dialog [data-act="next"]', (b) => b.disabled), true);
  await page.selectOption('.compare-view', 'unified');
  assert.equal(await page.$eval('.diff-table thead', (h) => h.textContent.trim()), 'v1 → v2');
};

// A timing, not a test: a 1 MB Markdown document from navigation to its last heading rendered.
cases.reader_large_document_timing = async (s, host) => {
  await s.backend('vault_init', { path: path.join(host.home, 'big.vault') });
  const sections = [];
  let size = 0;
  for (let i = 0; size < 1024 * 1024; i++) {
    const part = `## Section ${i}\n\nParagraph ${i} with **bold**, *italic*, \`code\` and a formula $a_${i} + b$.\n\n- item one\n- item two\n\n| a | b |\n|---|---|\n| ${i} | ${i * 2} |\n\n${'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(8)}\n\n`;
    sections.push(part);
    size += part.length;
  }
  sections.push('# The last heading\n');
  const created = await s.backend('docs_create_from_text', { title: 'Large', markdown: sections.join('') });
  const id = created.documentId;
  const { page } = await s.openPage({ width: 1400, height: 900 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  const runs = [];
  for (let i = 0; i < 4; i++) {
    if (i > 0) {
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('local-library'));
      await s.waitRoute(page, 'local-library');
    }
    const ms = await page.evaluate(async (docId) => {
      const start = performance.now();
      (await import('/js/store.js')).store.openDocument(docId);
      await window.__waitFor('the last heading to be rendered', () => document.getElementById('the-last-heading'),
        { nextTick: () => new Promise((r) => requestAnimationFrame(r)) });
      return performance.now() - start;
    }, id);
    runs.push(Math.round(ms));
  }
  const read = await page.evaluate(async (docId) => {
    const { Api } = await import('/js/api.js');
    const start = performance.now();
    await Api.invoke('docs_view', { documentId: docId, versionNo: null });
    return Math.round(performance.now() - start);
  }, id);
  console.log(`1 MB document, navigation to the rendered last heading (ms): ${runs.join(', ')} (first run loads the editor library); docs_view alone: ${read} ms`);
};

// Documentation files as people keep them: YAML front matter, HTML comments and reference-style
// links. Imported from files, the guide (no raw HTML) is drawn by the viewer, the real Node.js
// page (comments) by the plain renderer; neither shows its metadata as text.
cases.reader_hides_front_matter_comments_and_link_definitions = async (s, host, shots) => {
  const incoming = path.join(mkdtempSync(path.join(tmpdir(), 'lorvex-reader-docs-')), 'incoming');
  mkdirSync(incoming, { recursive: true });
  writeFileSync(path.join(incoming, 'guide.md'), [
    '---', 'title: Getting started', 'layout: learn', 'authors: lorvex', '---', '',
    '# Getting started', '', 'Read the [tides page][tides] and the [manual][].', '',
    '## Next steps', '', 'More text.', '',
    '[tides]: https://example.org/tides', '[manual]: #next-steps', '',
  ].join('\n'));
  copyFileSync(path.join(SOURCE_DIR, 'testdata/markdown/nodejs-string-decoder.md'), path.join(incoming, 'string_decoder.md'));
  await s.backend('vault_init', { path: path.join(host.home, 'docs.vault') });
  const run = await s.backend('docs_import', { paths: [incoming], recursive: true, resume: false });
  assert.equal(run.parse_result.succeeded, 2, JSON.stringify(run.parse_result));
  const list = await s.backend('docs_list');
  const idOf = (re) => list.find((d) => re.test(JSON.stringify(d)))?.id;
  const guide = idOf(/guide|Getting started/i);
  const node = idOf(/string_decoder|String decoder/i);
  assert.ok(guide && node, JSON.stringify(list));
  const { page } = await s.openPage({ width: 1400, height: 900 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  const shown = () => page.evaluate(() => {
    const doc = document.querySelector('#reader-doc');
    return {
      renderer: doc.dataset.renderer,
      text: doc.innerText,
      rules: doc.querySelectorAll('hr').length,
      front: doc.querySelector('.md-front-matter')?.textContent ?? null,
      headings: [...doc.querySelectorAll('h1, h2, h3, h4, h5, h6')].map((h) => h.textContent.trim()),
      outline: [...document.querySelectorAll('.reader-outline .outline-link')].map((b) => b.textContent.trim()),
      links: [...doc.querySelectorAll('a')].map((a) => [a.textContent.trim(), a.getAttribute('href') ?? a.dataset.href ?? '']),
    };
  });

  await openInReader(page, guide);
  const g = await shown();
  assert.equal(g.renderer, 'viewer');
  assert.equal(g.rules, 0, 'no rule from the front matter');
  assert.match(g.front ?? '', /^title: Getting started\nlayout: learn\nauthors: lorvex/);
  assert.deepEqual(g.headings, ['Getting started', 'Next steps']);
  assert.deepEqual(g.outline, ['Getting started', 'Next steps']);
  assert.doesNotMatch(g.text, /\[tides\]|\[manual\]|\]:/);
  assert.deepEqual(g.links.map(([t]) => t), ['tides page', 'manual']);
  await page.screenshot({ path: path.join(shots, 'reader-front-matter.png') });

  await openInReader(page, node);
  const n = await shown();
  assert.equal(n.renderer, 'markdown');
  assert.equal(n.front, null);
  for (const hidden of ['<!--', '-->', 'introduced_in', 'source_link', 'YAML', 'added: v0.1.99', 'pr-url', '[encoding]:', '[encoding][]']) {
    assert.ok(!n.text.includes(hidden), `"${hidden}" is shown`);
  }
  assert.match(n.text, /The character encoding the StringDecoder will use\./);
  // The outline names the headings with the words the page draws (no code-span backticks).
  assert.deepEqual(n.headings, ['String decoder', 'Class: StringDecoder', 'new StringDecoder([encoding])', 'stringDecoder.end([buffer])', 'stringDecoder.write(buffer)']);
  assert.deepEqual(n.outline, n.headings);
  await page.screenshot({ path: path.join(shots, 'reader-node-doc.png') });
};

// "View original" of a Word file with an embedded HTML part (an alt chunk) that asks for a remote
// style sheet, a remote background and a remote image and carries a script: the part is drawn in
// a frame with no permission at all, under its own policy, and nothing leaves the page's origin.
cases.original_word_alt_chunk_stays_confined = async (s, host, shots) => {
  const { page } = await s.openPage({ width: 1200, height: 900 });
  const outside = await watchPage(page, s.origin());
  // How each request outside the origin ended. A request the policy stopped never reached the
  // network; DevTools still reports some of them, ending as "csp". Anything else went out.
  const ended = new Map();
  page.on('requestfailed', (request) => ended.set(request.url(), request.failure()?.errorText ?? ''));
  page.on('requestfinished', (request) => ended.set(request.url(), 'finished'));
  await s.load(page);
  await s.waitRoute(page, 'vault-home');
  const remote = 'https://receipt.example.org';
  const shown = await page.evaluate(async (remoteBase) => {
    const m = await import('/js/original-preview.js');
    // The page's own JSZip, the copy the Word preview loads.
    await new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = '/vendor/jszip/jszip.min.js';
      script.onload = resolve;
      script.onerror = () => reject(new Error('JSZip did not load'));
      document.head.append(script);
    });
    const xml = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';
    const zip = new globalThis.JSZip();
    zip.file('[Content_Types].xml', `${xml}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
      '<Default Extension="xml" ContentType="application/xml"/><Default Extension="html" ContentType="text/html"/>' +
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>');
    zip.file('_rels/.rels', `${xml}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">` +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>');
    zip.file('word/_rels/document.xml.rels', `${xml}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">` +
      '<Relationship Id="rIdAlt" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/aFChunk" Target="chunk.html"/></Relationships>');
    zip.file('word/document.xml', `${xml}<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" ` +
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>' +
      '<w:p><w:r><w:t>Before the embedded part</w:t></w:r></w:p><w:altChunk r:id="rIdAlt"/>' +
      '<w:p><w:r><w:t>After the embedded part</w:t></w:r></w:p></w:body></w:document>');
    zip.file('word/chunk.html', `<html><head><link rel="stylesheet" href="${remoteBase}/sheet.css"></head><body>` +
      `<p style="background:url(${remoteBase}/background.png)">Embedded part text</p>` +
      `<img src="${remoteBase}/receipt.png" alt="receipt"><script>parent.__altChunkRan = true;</script></body></html>`);
    const bytes = await zip.generateAsync({ type: 'uint8array' });
    const word = m.docxPages(() => bytes);
    const drawn = await word.page(0, 'full');
    document.body.append(drawn.node);
    const frame = drawn.node.shadowRoot.querySelector('iframe');
    if (!frame) return { frame: false };
    // The frame's document loads once; a load that never comes fails the case within the limit.
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the embedded part never loaded')), 20000);
      frame.addEventListener('load', () => { clearTimeout(timer); resolve(); }, { once: true });
    });
    return {
      frame: true,
      sandbox: frame.getAttribute('sandbox'),
      policy: /^<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:;/.test(frame.getAttribute('srcdoc') ?? ''),
      keepsPart: (frame.getAttribute('srcdoc') ?? '').includes('Embedded part text'),
      reachable: frame.contentDocument !== null,
      ran: globalThis.__altChunkRan === true,
      text: drawn.node.shadowRoot.textContent,
    };
  }, remote);
  assert.equal(shown.frame, true, 'docx-preview drew the embedded part in a frame');
  assert.equal(shown.sandbox, '', 'the frame has no permission at all');
  assert.equal(shown.policy, true, 'the part starts with its own policy');
  assert.equal(shown.keepsPart, true);
  assert.equal(shown.reachable, false, 'the frame has an opaque origin');
  assert.equal(shown.ran, false, 'the part ran no script');
  assert.match(shown.text, /Before the embedded part[\s\S]*After the embedded part/);
  await page.screenshot({ path: path.join(shots, 'reader-original-alt-chunk.png') });
  // Every request reported so far has ended, and each was stopped by a policy.
  const endings = await waitFor('the reported requests to end',
    () => outside.map((url) => [url, ended.get(url)]), { until: (list) => list.every(([, how]) => how !== undefined), timeoutMs: 20000 });
  assert.deepEqual(endings.filter(([, how]) => how !== 'csp'), []);
};

// Diagrams whose sources ask for interaction (a sequence diagram's actor links and menus, click
// directives of flowcharts, class diagrams and Gantt charts, links to script addresses) are drawn
// without a single event-handler attribute or script address reaching the page, so the policy
// has nothing to refuse. The editor library's drawing function, which the page's cards and the
// editor's own view both use, cleans whatever Mermaid hands back.
cases.diagram_directives_leave_no_handlers = async (s, host) => {
  await s.backend('vault_init', { path: path.join(host.home, 'diagrams.vault') });
  const { page } = await s.openPage({ width: 1200, height: 900 });
  const outside = await watchPage(page, s.origin());
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  const sources = [
    'sequenceDiagram\nparticipant Alice\nparticipant Bob\nlink Alice: Dashboard @ https://dashboard.example.org/alice\n' +
      'links Bob: {"Repo": "https://repo.example.org/bob", "Script": "javascript:alert(1)"}\nAlice->>Bob: hello\nBob-->>Alice: hi',
    'flowchart TD\nA[Start] --> B[Next]\nclick A callback "Tooltip"\nclick B "javascript:alert(1)" "Script link"\n' +
      'click A call alert(1)\nclick B href "https://example.org/b" _blank',
    'classDiagram\nclass Shape\nclass Circle\nShape <|-- Circle\nclick Shape call alert(1) "tip"\nlink Circle "javascript:alert(2)"\ncallback Shape "alert"',
    'gantt\ndateFormat YYYY-MM-DD\nsection S\nTask one :t1, 2024-01-01, 3d\nclick t1 call alert(1)\nclick t1 href "javascript:alert(2)"',
  ];
  const result = await page.evaluate(async (diagrams) => {
    const { renderMarkdown } = await import('/js/markdown.js');
    const { enhanceDocumentMermaid } = await import('/js/mermaid-card.js');
    const host = document.createElement('div');
    host.id = 'interactive-cards';
    host.innerHTML = renderMarkdown(diagrams.map((d) => '```mermaid\n' + d + '\n```').join('\n\n'));
    document.body.append(host);
    await enhanceDocumentMermaid(host);
    // Everything in the page, shadow roots included.
    const all = [];
    const walk = (root) => {
      for (const el of root.querySelectorAll('*')) {
        all.push(el);
        if (el.shadowRoot) walk(el.shadowRoot);
      }
    };
    walk(document);
    const handlers = [];
    const scripts = [];
    for (const el of all) {
      for (const attr of el.attributes) {
        if (/^on/i.test(attr.name)) handlers.push(`${el.tagName} ${attr.name}`);
        if (/^(?:xlink:)?href$/i.test(attr.name) && /^\s*javascript:/i.test(attr.value)) scripts.push(`${el.tagName} ${attr.value}`);
      }
    }
    const cards = [...host.querySelectorAll('.mermaid-card')].map((c) => ({
      state: c.dataset.enhanced,
      error: c.querySelector('.mermaid-card-error')?.textContent ?? '',
      svg: !!c.querySelector('.mermaid-card-svg svg'),
      text: c.querySelector('.mermaid-card-svg svg')?.textContent ?? '',
    }));
    return { handlers, scripts, cards };
  }, sources);
  assert.deepEqual(result.handlers, []);
  assert.deepEqual(result.scripts, []);
  assert.equal(result.cards.length, sources.length);
  for (const [i, card] of result.cards.entries()) {
    assert.equal(card.state, 'ok', `diagram ${i}: ${card.error}`);
    assert.equal(card.svg, true, `diagram ${i}`);
  }
  assert.match(result.cards[0].text, /Alice[\s\S]*Bob/);
  assert.match(result.cards[1].text, /Start[\s\S]*Next/);

  // The cleaning itself, on drawings Mermaid might hand back.
  const cleaned = await page.evaluate(async () => {
    const lib = await (await import('/js/wiki-editor-loader.js')).loadWikiEditor();
    const ns = 'xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"';
    const drawings = [
      `<svg ${ns} onload="x()"><a href=" java\tscript:alert(1)"><text onclick="y()">label&nbsp;one</text></a></svg>`,
      `<svg ${ns}><a xlink:href="JavaScript:alert(1)"><rect onmouseover="z()"></rect></a><script>alert(1)</script></svg>`,
      `<svg ${ns}><foreignObject><div xmlns="http://www.w3.org/1999/xhtml" onmouseenter="q()">html label</div>` +
        '<iframe xmlns="http://www.w3.org/1999/xhtml" src="https://x.example"></iframe></foreignObject></svg>',
      `<svg ${ns}><image href="data:image/png;base64,AA"></image><a href="https://example.org/">site</a></svg>`,
    ];
    const out = drawings.map((svg) => lib.sanitizeDiagramSvg(svg));
    // A drawing that is not XML is refused, not passed on.
    let refused = false;
    try {
      lib.sanitizeDiagramSvg('<svg><div onclick="x()"><br></div></svg>');
    } catch {
      refused = true;
    }
    return { out, refused };
  });
  for (const svg of cleaned.out) {
    assert.doesNotMatch(svg, /\son[a-z]+=|<script|<iframe|javascript:/i, svg);
  }
  assert.match(cleaned.out[0], /label\u00a0one/);
  assert.match(cleaned.out[2], /html label/);
  assert.match(cleaned.out[3], /href="data:image\/png;base64,AA"/);
  assert.match(cleaned.out[3], /href="https:\/\/example.org\/"/);
  assert.equal(cleaned.refused, true);
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(outside, []);
};

await runCases(cases, (caseList ?? '').split(','), hostPath, (s, host, shots, caseName) => cases[caseName](s, host, shots));
