// Browser tests of the document editor (the reader's edit and source modes) against the real back
// end: an edit saved as a new version holds exactly the typed text and every untouched byte;
// switching modes without typing changes nothing; a pasted and a picked image are staged and
// stored with the saved version; a stored draft survives leaving and coming back.
//
// Usage: node editor_page_test.mjs <case>[,<case>...] <path of lorvex_page_test_host>
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { runCases, waitInPage, waitStore } from './page_harness.mjs';
import { BINDING, startFakeWiki } from './fake_wiki.mjs';

const [caseList, hostPath] = process.argv.slice(2);
const SOURCE_DIR = process.env.LORVEX_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
const PNG = readFileSync(path.join(SOURCE_DIR, 'testdata/office/square.png'));

// A body with the dialect's blocks, written the way people write (spacing, "*" bullets, a table
// with padded cells), so an exact round trip is not an accident of formatting.
export const BODY = `#  Harbour notes

First paragraph about the tide.
It continues on a second line.

* one
* two

| Stage   | Time |
|---------|-----:|
| parse   | 12 ms |

Inline $E = mc^2$ and ^sup^ text.

\`\`\`mermaid
graph TD
  A-->B
\`\`\`

Last paragraph.
`;

async function openReader(s, page, id, mode = 'read') {
  await page.evaluate(async ([docId, m]) => (await import('/js/store.js')).store.openDocument(docId, { mode: m }), [id, mode]);
  await page.waitForFunction((docId) => {
    const r = document.querySelector('#document-reader');
    return r?.dataset.docId === docId && r.dataset.rendered === '1';
  }, id);
}

async function enterEdit(page) {
  await page.click('.reader-edit-toggle');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.editorReady === '1' &&
    document.querySelector('.wiki-editor-surface'));
}

async function createDocument(s, host, markdown = BODY) {
  await s.backend('vault_init', { path: path.join(host.home, 'editor.vault') });
  return s.backend('docs_create_from_text', { title: 'Harbour notes', markdown });
}

async function currentMarkdown(s, id) {
  const view = await s.backend('docs_view', { documentId: id });
  return view;
}

const cases = {};

cases.editor_edits_and_saves_a_new_version = async (s, host, shots) => {
  const created = await createDocument(s, host);
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openReader(s, page, created.documentId);
  await enterEdit(page);
  // Opening the editor is no edit.
  assert.equal(await page.getAttribute('.doc-editor', 'data-dirty'), '0');
  assert.equal(await page.isDisabled('[data-editor-act="save"]'), true);
  await page.screenshot({ path: path.join(shots, 'editor-1200.png') });
  // Type at the end of the last paragraph.
  const last = page.locator('.wiki-editor-surface p', { hasText: 'Last paragraph.' });
  await last.click();
  await page.keyboard.press('End');
  await page.keyboard.type(' Typed here.');
  await page.waitForFunction(() => document.querySelector('.doc-editor')?.dataset.dirty === '1');
  assert.equal(await page.isDisabled('[data-editor-act="save"]'), false);
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
  await page.waitForFunction(() => document.querySelector('.doc-editor')?.dataset.dirty === '0');
  const view = await currentMarkdown(s, created.documentId);
  assert.equal(view.current_version_no, 2);
  assert.equal(view.markdown, BODY.replace('Last paragraph.\n', 'Last paragraph. Typed here.\n'));
  // The version select follows the new version.
  assert.equal(await page.inputValue('.reader-version'), '2');
  // A second save without a change makes no version.
  await page.keyboard.press('Control+s');
  assert.equal((await s.backend('docs_view', { documentId: created.documentId })).current_version_no, 2);
  await page.setViewportSize({ width: 960, height: 800 });
  await page.screenshot({ path: path.join(shots, 'editor-960.png') });
};

cases.editor_mode_switch_leaves_the_document_unchanged = async (s, host) => {
  const created = await createDocument(s, host);
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openReader(s, page, created.documentId);
  await enterEdit(page);
  await page.click('[data-editor-act="mode"]');
  await page.waitForSelector('.doc-editor[data-mode="source"]');
  assert.equal(await page.inputValue('.doc-editor-source'), BODY);
  await page.click('[data-editor-act="mode"]');
  await page.waitForSelector('.doc-editor[data-mode="visual"]');
  // Ctrl+\ switches too, and back.
  await page.click('.wiki-editor-surface p');
  await page.keyboard.press('Control+\\');
  await page.waitForSelector('.doc-editor[data-mode="source"]');
  assert.equal(await page.inputValue('.doc-editor-source'), BODY);
  await page.click('.doc-editor-source');
  await page.keyboard.press('Control+\\');
  await page.waitForSelector('.doc-editor[data-mode="visual"]');
  assert.equal(await page.getAttribute('.doc-editor', 'data-dirty'), '0');
  // Leaving edit mode asks nothing and writes nothing.
  await page.click('.reader-edit-toggle');
  await page.waitForFunction(() => !document.querySelector('.doc-editor') && document.querySelector('#reader-doc:not([hidden])'));
  const view = await s.backend('docs_view', { documentId: created.documentId });
  assert.equal(view.current_version_no, 1);
  assert.equal(view.markdown, BODY);
  // An edit in source mode shows in the visual editor and saves as typed.
  await enterEdit(page);
  await page.click('[data-editor-act="mode"]');
  await page.waitForSelector('.doc-editor[data-mode="source"]');
  await page.fill('.doc-editor-source', `${BODY}\nAdded in source.\n`);
  await page.click('[data-editor-act="mode"]');
  await page.waitForSelector('.doc-editor[data-mode="visual"]');
  await page.waitForSelector('.wiki-editor-surface p:has-text("Added in source.")');
  await page.click('[data-editor-act="save"]');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
  assert.equal((await s.backend('docs_view', { documentId: created.documentId })).markdown, `${BODY}\nAdded in source.\n`);
};

cases.editor_stages_images_and_saves_them_with_the_version = async (s, host) => {
  const created = await createDocument(s, host);
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openReader(s, page, created.documentId);
  await enterEdit(page);
  // A pasted picture is staged through the back end and referenced by its name.
  await page.click('.wiki-editor-surface p:has-text("Last paragraph.")');
  await page.keyboard.press('End');
  await page.evaluate(async (bytes) => {
    const file = new File([new Uint8Array(bytes)], 'pasted.png', { type: 'image/png' });
    const dt = new DataTransfer();
    dt.items.add(file);
    document.querySelector('.wiki-editor-surface').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [...PNG]);
  await page.waitForSelector('.wiki-editor-surface img.wiki-image[data-src="pasted.png"]');
  // A picked file goes through the native dialog and is staged from its path.
  const picked = path.join(mkdtempSync(path.join(tmpdir(), 'lorvex-editor-')), 'pasted.png');
  writeFileSync(picked, PNG);
  await s.control('/dialog', { answer: [picked] });
  await page.click('[data-menu-button="insert"]');
  await page.click('[data-handler="insertUpload"]');
  // The second image of the same name is renamed.
  await page.waitForSelector('.wiki-editor-surface img.wiki-image[data-src="pasted-1.png"]');
  await page.waitForFunction(() => document.querySelector('.doc-editor')?.dataset.dirty === '1');
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
  const view = await s.backend('docs_view', { documentId: created.documentId });
  assert.match(view.markdown, /Last paragraph\.!\[pasted\.png\]\(pasted\.png\)!\[pasted-1\.png\]\(pasted-1\.png\)\n$|Last paragraph\..*pasted\.png.*pasted-1\.png/s);
  const assets = await s.backend('docs_assets_data', { documentId: created.documentId, versionNo: null });
  const names = (Array.isArray(assets) ? assets : assets.assets).map((a) => a.name).sort();
  assert.deepEqual(names, ['pasted-1.png', 'pasted.png']);
  const record = await s.control('/record');
  assert.deepEqual(record.dialogs.map((d) => d.title), ['Insert an Image']);
};

cases.editor_keeps_a_draft_and_asks_before_leaving = async (s, host) => {
  const created = await createDocument(s, host);
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openReader(s, page, created.documentId);
  await enterEdit(page);
  await page.click('.wiki-editor-surface p:has-text("Last paragraph.")');
  await page.keyboard.press('End');
  await page.keyboard.type(' Draft words.');
  await page.waitForFunction(() => document.querySelector('.doc-editor')?.dataset.dirty === '1');
  // Leaving asks: cancel stays.
  const leaving = page.evaluate(async () => (await import('/js/store.js')).store.navigate('local-library'));
  await page.waitForSelector('#confirm-modal[open]');
  await page.click('#btn-confirm-cancel');
  assert.equal(await leaving, false);
  assert.ok(await page.$('.doc-editor'));
  // Discard leaves and forgets the draft.
  const discarding = page.evaluate(async () => (await import('/js/store.js')).store.navigate('local-library'));
  await page.waitForSelector('#confirm-modal[open]');
  await page.click('#btn-confirm-alternative');
  assert.notEqual(await discarding, false);
  await s.waitRoute(page, 'local-library');
  assert.equal((await s.backend('docs_view', { documentId: created.documentId })).current_version_no, 1);
  // Saving from the question saves and leaves.
  await openReader(s, page, created.documentId, 'edit');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.editorReady === '1');
  await page.click('.wiki-editor-surface p:has-text("Last paragraph.")');
  await page.keyboard.press('End');
  await page.keyboard.type(' Kept.');
  await page.waitForFunction(() => document.querySelector('.doc-editor')?.dataset.dirty === '1');
  const saving = page.evaluate(async () => (await import('/js/store.js')).store.navigate('local-library'));
  await page.waitForSelector('#confirm-modal[open]');
  await page.click('#btn-confirm-ok');
  await saving;
  await s.waitRoute(page, 'local-library');
  const view = await s.backend('docs_view', { documentId: created.documentId });
  assert.equal(view.current_version_no, 2);
  assert.equal(view.markdown, BODY.replace('Last paragraph.\n', 'Last paragraph. Kept.\n'));
};

// A signed-in account on the fake wiki, bound to the open vault, seen by the page.
async function connectWiki(s, wiki) {
  const bound = await s.control('/setup/account-session', { endpoint: wiki.endpoint, token: 'tok' });
  assert.equal(bound.ok, true, JSON.stringify(bound));
}

cases.editor_ai_polish_streams_into_the_preview_and_is_accepted = async (s, host, shots) => {
  const wiki = await startFakeWiki();
  try {
    const created = await createDocument(s, host);
    await connectWiki(s, wiki);
    wiki.state.pieces = ['Polished ', 'tide ', 'paragraph.'];
    const { page } = await s.openPage({ width: 1200, height: 800 });
    await s.load(page);
    await s.waitRoute(page, 'local-library');
    await waitStore(page, 'vaultStatus', 'the account to be connected', (v) => v?.account_connected === true);
    await openReader(s, page, created.documentId);
    await enterEdit(page);
    // Select the first paragraph's first line and ask for a polish.
    await page.locator('.wiki-editor-surface p', { hasText: 'First paragraph about the tide.' }).click();
    await page.evaluate(() => {
      const p = [...document.querySelectorAll('.wiki-editor-surface p')].find((el) => el.textContent.startsWith('First paragraph'));
      const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
      const node = walker.nextNode();
      const range = document.createRange();
      range.setStart(node, 0);
      range.setEnd(node, 'First paragraph about the tide.'.length);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    });
    await page.waitForFunction(() => window.getSelection().toString() === 'First paragraph about the tide.');
    await page.click('[data-menu-button="ai"]');
    await page.click('[data-handler="aiRun"][data-ai="polish"]');
    // The confirmation names the character count, the credits and where the text goes.
    await page.waitForSelector('.editor-ai-confirm');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('confirm-modal')).opacity === '1');
    const summary = await page.textContent('.editor-ai-confirm');
    assert.match(summary, /31/);
    assert.match(summary, new RegExp(`${wiki.endpoint.replace(/[.:/]/g, '\\$&')}/api/v1/lorvex/wiki/ai/editor/stream`));
    await page.screenshot({ path: path.join(shots, 'editor-ai-confirm-1200.png') });
    await page.click('#btn-confirm-ok');
    await page.waitForSelector('.editor-ai-status[data-ai-status="ready"]');
    assert.equal((await page.textContent('.editor-ai-preview .editor-ai-text')).trim(), 'Polished tide paragraph.');
    await page.screenshot({ path: path.join(shots, 'editor-ai-preview-1200.png') });
    await page.setViewportSize({ width: 960, height: 800 });
    await page.screenshot({ path: path.join(shots, 'editor-ai-preview-960.png') });
    // What went out: the selected text with its surroundings, under the account's binding.
    const sent = wiki.requestsTo('POST', '/api/v1/lorvex/wiki/ai/editor/stream');
    assert.equal(sent.length, 1);
    const params = JSON.parse(sent[0].body);
    assert.equal(params.action, 'polish');
    assert.equal(params.scope, 'selection');
    assert.equal(params.sourceText, 'First paragraph about the tide.');
    assert.equal(sent[0].binding, BINDING);
    assert.match(sent[0].key, /^lorvex-editor-[0-9a-f-]{36}$/);
    // A refinement sends the same snapshot with its prompt and adds a version; the switcher goes back.
    wiki.state.pieces = ['Short ', 'tide.'];
    await page.click('[data-ai-act="chip"][data-chip="concise"]');
    await page.waitForFunction(() => document.querySelector('[data-ai-version]')?.textContent === '2 / 2' &&
      document.querySelector('.editor-ai-status')?.dataset.aiStatus === 'ready');
    assert.equal((await page.textContent('.editor-ai-preview .editor-ai-text')).trim(), 'Short tide.');
    const refined = JSON.parse(wiki.requestsTo('POST', '/api/v1/lorvex/wiki/ai/editor/stream')[1].body);
    assert.equal(refined.userPrompt, 'Make it shorter and more concise.');
    assert.equal(refined.sourceText, 'First paragraph about the tide.');
    await page.click('[data-ai-act="prev"]');
    assert.equal(await page.textContent('[data-ai-version]'), '1 / 2');
    assert.equal((await page.textContent('.editor-ai-preview .editor-ai-text')).trim(), 'Polished tide paragraph.');
    // Accepting replaces the selection; the save holds exactly that change.
    await page.click('[data-ai-act="accept"]');
    await page.waitForFunction(() => !document.querySelector('.editor-ai-preview:not([hidden])'));
    await page.waitForFunction(() => document.querySelector('.doc-editor')?.dataset.dirty === '1');
    await page.click('[data-editor-act="save"]');
    await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
    const view = await s.backend('docs_view', { documentId: created.documentId });
    assert.equal(view.markdown, BODY.replace('First paragraph about the tide.', 'Polished tide paragraph.'));
  } finally {
    await wiki.close();
  }
};

cases.editor_template_creates_documents_for_chosen_records = async (s, host, shots) => {
  const wiki = await startFakeWiki();
  try {
    await s.backend('vault_init', { path: path.join(host.home, 'editor.vault') });
    await s.backend('categories_create', { name: 'Ships' });
    await connectWiki(s, wiki);
    wiki.state.templates = [{ templateId: '5', title: 'Ship report', datasetName: 'Ships', placeholders: ['name'], updatedAt: '2026-01-01',
      markdown: '# Report for {{name}}\n\nFlag {{ flag }} and `{{name}}` in code.\n\n![dock](https://example.invalid/dock.png)\n\nAgain {{name}}.\n',
      fields: [{ placeholder: 'name', label: 'Ship name' }] },
      { templateId: '6', title: 'Harbour memo', datasetName: 'Harbours', placeholders: [], updatedAt: '2026-01-02' }];
    wiki.state.records = [{ recordId: '1', title: 'INV-4471', summary: 'Tanker INV-4471' }, { recordId: '2', title: 'INV-9', summary: 'Ferry INV-9' },
      { recordId: '3', title: 'INV-12', summary: 'Tug INV-12' }];
    wiki.state.rendered = [{ recordId: '1', title: 'INV-4471', markdown: '# INV-4471\n\nTanker, passed at 06:40.\n', errors: [] },
      { recordId: '3', title: 'INV-12', markdown: '# INV-12\n\nTug.\n', errors: [] }];
    const { page, context } = await s.openPage({ width: 1200, height: 800 });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.origin() });
    await s.load(page);
    await s.waitRoute(page, 'local-library');
    await waitStore(page, 'vaultStatus', 'the account to be connected', (v) => v?.account_connected === true);
    await page.click('#lib-new-template');
    await page.waitForSelector('#modal-template-dialog .template-row');
    // The list filters by title and dataset.
    await page.fill('[data-tpl-filter]', 'harbours');
    await page.waitForFunction(() => document.querySelectorAll('#modal-template-dialog .template-row').length === 1);
    await page.fill('[data-tpl-filter]', '');
    await page.waitForFunction(() => document.querySelectorAll('#modal-template-dialog .template-row').length === 2);
    await page.screenshot({ path: path.join(shots, 'template-list-1200.png') });
    await page.click('[data-template="5"]');
    await page.waitForSelector('[data-record="3"]');
    // The preview reads the detail on its first opening only: placeholders become chips named by
    // the detail's fields (an unknown one is marked), code keeps its text, the remote image
    // is not fetched.
    assert.equal(wiki.requestsTo('GET', '/api/v1/lorvex/wiki/templates/5').length, 0);
    assert.ok(await page.$('[data-tpl-preview][hidden]'));
    await page.click('[data-tpl="preview"]');
    await page.waitForSelector('[data-tpl-preview] .template-chip');
    const chips = await page.$$eval('[data-tpl-preview] .template-chip', (els) => els.map((e) => [e.dataset.token, e.querySelector('.template-chip-label').textContent, e.classList.contains('is-unknown'), e.title]));
    assert.deepEqual(chips, [
      ['{{name}}', 'Ship name', false, 'Copy {{name}}'],
      ['{{flag}}', 'flag', true, 'Unknown field {{flag}}'],
      ['{{name}}', 'Ship name', false, 'Copy {{name}}'],
    ]);
    assert.equal(await page.textContent('[data-tpl-preview] code:not(.template-chip code)'), '{{name}}');
    assert.equal(await page.$('[data-tpl-preview] img[src^="http"]'), null);
    assert.equal(await page.textContent('[data-tpl-preview-count]'), '2 fields');
    assert.equal(await page.isDisabled('[data-tpl="zoom"]'), false);
    await page.click('[data-tpl-preview] .template-chip.is-unknown');
    await page.waitForSelector('[data-tpl-preview] .template-chip.is-unknown.is-copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '{{flag}}');
    await page.screenshot({ path: path.join(shots, 'template-preview-1200.png') });
    // The toggle hides and shows the card again without a second read.
    await page.click('[data-tpl="preview"]');
    assert.ok(await page.$('[data-tpl-preview][hidden]'));
    await page.click('[data-tpl="preview"]');
    await page.waitForSelector('[data-tpl-preview]:not([hidden]) .template-chip');
    assert.equal(wiki.requestsTo('GET', '/api/v1/lorvex/wiki/templates/5').length, 1);
    // Enlarge opens a second dialog with the same rendering; it is removed on close.
    await page.click('[data-tpl="zoom"]');
    await page.waitForSelector('#modal-template-preview[open] .template-chip');
    assert.equal(await page.textContent('#modal-template-preview .modal-title'), 'Ship report');
    assert.equal(await page.$$eval('#modal-template-preview .template-chip', (els) => els.length), 3);
    await page.screenshot({ path: path.join(shots, 'template-zoom-1200.png') });
    await page.click('#modal-template-preview [data-zoom-close]');
    await page.waitForFunction(() => !document.getElementById('modal-template-preview'));
    assert.ok(await page.$('#modal-template-dialog[open]'));
    await page.check('[data-record="1"]');
    await page.check('[data-record="3"]');
    await page.selectOption('[data-tpl-category]', 'Ships');
    await page.waitForFunction(() => document.querySelector('[data-tpl-count]')?.textContent.includes('2'));
    await page.screenshot({ path: path.join(shots, 'template-records-1200.png') });
    await page.setViewportSize({ width: 960, height: 800 });
    await page.screenshot({ path: path.join(shots, 'template-records-960.png') });
    await page.click('[data-tpl="generate"]');
    await page.waitForFunction(() => !document.getElementById('modal-template-dialog'));
    // One render request for the chosen records, in the order chosen; the library shows the new documents.
    const renders = wiki.requestsTo('POST', '/api/v1/lorvex/wiki/templates/5/render');
    assert.equal(renders.length, 1);
    assert.deepEqual(JSON.parse(renders[0].body), { recordIds: ['1', '3'] });
    await page.waitForSelector('tr.lib-row:has-text("INV-12")');
    const docs = await s.backend('docs_list');
    const made = docs.filter((d) => d.title.startsWith('INV-')).sort((a, b) => a.title.localeCompare(b.title));
    assert.deepEqual(made.map((d) => [d.title, d.category]), [['INV-12', 'Ships'], ['INV-4471', 'Ships']]);
    const view = await s.backend('docs_view', { documentId: made[1].id });
    assert.equal(view.markdown, '# INV-4471\n\nTanker, passed at 06:40.\n');
  } finally {
    await wiki.close();
  }
};

cases.editor_cover_chosen_in_the_reader_is_stored = async (s, host, shots) => {
  const created = await createDocument(s, host);
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openReader(s, page, created.documentId);
  await page.click('[data-act="more"]');
  await page.waitForSelector('.reader-more-pop [data-cover-action="set"]');
  const picked = path.join(mkdtempSync(path.join(tmpdir(), 'lorvex-cover-')), 'harbour.png');
  writeFileSync(picked, PNG);
  await s.control('/dialog', { answer: [picked] });
  await page.click('.reader-more-pop [data-cover-action="set"]');
  await page.waitForSelector('.reader-more-pop .doc-cover-thumb');
  assert.equal(await page.textContent('.reader-more-pop .doc-cover-name'), 'harbour.png');
  await page.screenshot({ path: path.join(shots, 'cover-1200.png') });
  const cover = await s.backend('doc_cover_get', { documentId: created.documentId });
  assert.equal(cover.name, 'harbour.png');
  assert.equal(Buffer.from(cover.dataUrl.split(',')[1], 'base64').equals(PNG), true);
  // Removing it leaves the document without a cover.
  await page.click('.reader-more-pop [data-cover-action="clear"]');
  await page.waitForSelector('.reader-more-pop .doc-cover-none');
  const none = await s.backend('doc_cover_get', { documentId: created.documentId });
  assert.ok(!none || !none.dataUrl);
};

cases.editor_ai_review_marks_findings_and_applies_a_fix = async (s, host, shots) => {
  const wiki = await startFakeWiki();
  try {
    const created = await createDocument(s, host);
    await connectWiki(s, wiki);
    const review = JSON.stringify({
      completeness: 72.4, readability: 'excellent',
      findings: [
        { kind: 'typo', blockIndex: 1, quote: 'about the tide', message: '建议将"about the tide"修改为"about the tides"' },
        { kind: 'structure', blockIndex: 0, quote: '', message: 'The title could name the harbour.' },
        { kind: 'gossip', blockIndex: 1, quote: 'x', message: 'dropped: unknown kind' },
        { kind: 'typo', blockIndex: 99, quote: 'x', message: 'dropped: no such block' },
      ],
    });
    wiki.state.pieces = ['```json\n', review.slice(0, 40), review.slice(40), '\n```'];
    const { page } = await s.openPage({ width: 1200, height: 800 });
    await s.load(page);
    await s.waitRoute(page, 'local-library');
    await waitStore(page, 'vaultStatus', 'the account to be connected', (v) => v?.account_connected === true);
    await openReader(s, page, created.documentId);
    await enterEdit(page);
    await page.click('[data-menu-button="ai"]');
    await page.click('[data-handler="aiReview"]');
    await page.waitForSelector('.editor-ai-confirm');
    await page.click('#btn-confirm-ok');
    await page.waitForSelector('.editor-review-panel [data-review-count]');
    assert.equal(await page.textContent('[data-review-count]'), '2');
    assert.equal(await page.textContent('.editor-review-ring span'), '72');
    // What went out: every block, with the document title.
    const sent = JSON.parse(wiki.requestsTo('POST', '/api/v1/lorvex/wiki/ai/editor/stream')[0].body);
    assert.equal(sent.action, 'review');
    assert.equal(sent.documentTitle, 'Harbour notes');
    assert.equal(sent.blocks[1].text, 'First paragraph about the tide. It continues on a second line.');
    await page.screenshot({ path: path.join(shots, 'editor-review-1200.png') });
    await page.setViewportSize({ width: 960, height: 800 });
    await page.screenshot({ path: path.join(shots, 'editor-review-960.png') });
    // A click on the inline mark opens its card 6 pixels below it: kind, message, quote, locate
    // and fix. Escape, a press outside and a scroll close it.
    const mark = '.wiki-editor-surface .wiki-review-mark[data-review-index="0"]';
    await page.click(mark);
    await page.waitForSelector('.editor-review-card:not([hidden])');
    assert.equal(await page.textContent('.editor-review-card-kind'), 'Typos');
    assert.equal(await page.textContent('.editor-review-card-message'), '建议将"about the tide"修改为"about the tides"');
    assert.equal(await page.textContent('.editor-review-card-quote'), 'about the tide');
    assert.deepEqual(await page.$$eval('.editor-review-card [data-card]', (els) => els.map((e) => e.dataset.card)), ['locate', 'fix']);
    const gap = await page.evaluate((sel) => document.querySelector('.editor-review-card').getBoundingClientRect().top - document.querySelector(sel).getBoundingClientRect().bottom, mark);
    assert.ok(Math.abs(gap - 6) < 1, `card gap ${gap}`);
    await page.screenshot({ path: path.join(shots, 'editor-review-card-960.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.editor-review-card[hidden]', { state: 'attached' });
    assert.ok(await page.$('.editor-review-panel:not([hidden])'), 'Escape on the card leaves the panel open');
    await page.click(mark);
    await page.waitForSelector('.editor-review-card:not([hidden])');
    await page.click('.wiki-editor-surface li:has-text("two")');
    await page.waitForSelector('.editor-review-card[hidden]', { state: 'attached' });
    // The card stays clear of the review panel.
    await page.click(mark);
    const [cardRight, panelLeft] = await page.evaluate(() => [document.querySelector('.editor-review-card').getBoundingClientRect().right, document.querySelector('.editor-review-panel').getBoundingClientRect().left]);
    assert.ok(cardRight <= panelLeft, `card ${cardRight} panel ${panelLeft}`);
    await page.keyboard.press('Escape');
    // A mark without a quote (the title's structure finding) has no fix.
    await page.click('.wiki-editor-surface [data-review-index="1"]');
    await page.waitForSelector('.editor-review-card:not([hidden])');
    assert.equal(await page.textContent('.editor-review-card-message'), 'The title could name the harbour.');
    assert.deepEqual(await page.$$eval('.editor-review-card [data-card]', (els) => els.map((e) => e.dataset.card)), ['locate']);
    assert.equal(await page.$('.editor-review-card-quote'), null);
    await page.keyboard.press('Escape');
    await page.click(mark);
    await page.waitForSelector('.editor-review-card:not([hidden])');
    await page.mouse.wheel(0, 200);
    await page.waitForSelector('.editor-review-card[hidden]', { state: 'attached' });
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.click(mark);
    await page.waitForSelector('.editor-review-card:not([hidden])');
    await page.screenshot({ path: path.join(shots, 'editor-review-card-1200.png') });
    // Locate from the card selects the quote; the card's fix replaces it in place and the save
    // keeps exactly that.
    await page.click('.editor-review-card [data-card="locate"]');
    await page.waitForFunction(() => window.getSelection().toString() === 'about the tide');
    assert.ok(await page.$('.editor-review-card[hidden]'));
    await page.click(mark);
    await page.click('.editor-review-card [data-card="fix"]');
    await page.waitForFunction(() => document.querySelector('.doc-editor')?.dataset.dirty === '1');
    await page.click('[data-review="close"]');
    await page.click('[data-editor-act="save"]');
    await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
    const view = await s.backend('docs_view', { documentId: created.documentId });
    assert.equal(view.markdown, BODY.replace('about the tide.', 'about the tides.'));
  } finally {
    await wiki.close();
  }
};

cases.editor_inserts_a_link_and_a_table_from_the_knowledge_base = async (s, host, shots) => {
  const created = await createDocument(s, host);
  const tideTable = '| Hour | Height |\n|---|---:|\n| 06:00 | 3.2 m |\n| 12:00 | 0.4 m |';
  const table = await s.backend('docs_create_from_text', { title: 'Tide table', markdown: `<!--wlt:large-->\n${tideTable}\n` });
  const plain = await s.backend('docs_create_from_text', { title: 'Plain memo', markdown: '# Plain memo\n\nNo table here.\n' });
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openReader(s, page, created.documentId);
  await enterEdit(page);
  await page.click('.wiki-editor-surface p:has-text("Last paragraph.")');
  await page.keyboard.press('End');
  // A link to a document: the picker lists documents (not tables), filtered by title.
  await page.click('[data-menu-button="insert"]');
  await page.click('[data-handler="insertKbDoc"]');
  await page.waitForSelector('.kb-picker .kb-row');
  assert.deepEqual((await page.locator('.kb-picker .kb-row').allTextContents()).sort(), ['Harbour notes', 'Plain memo']);
  await page.fill('[data-kb-search]', 'memo');
  await page.waitForFunction(() => document.querySelectorAll('.kb-picker .kb-row').length === 1);
  await page.screenshot({ path: path.join(shots, 'editor-kb-picker-1200.png') });
  await page.dblclick('.kb-picker .kb-row');
  await page.waitForFunction(() => !document.querySelector('.kb-picker'));
  // Table mode lists only table documents.
  await page.click('[data-menu-button="insert"]');
  await page.click('[data-handler="insertKbTable"]');
  await page.waitForSelector('.kb-picker .kb-row');
  assert.deepEqual(await page.locator('.kb-picker .kb-row').allTextContents(), ['Tide table']);
  await page.dblclick('.kb-picker .kb-row');
  await page.waitForFunction(() => !document.querySelector('.kb-picker'));
  await page.waitForFunction(() => document.querySelector('.doc-editor')?.dataset.dirty === '1');
  await page.click('[data-editor-act="save"]');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
  const view = await s.backend('docs_view', { documentId: created.documentId });
  // The link at the caret, the table document's body whole after it.
  const head = BODY.replace('Last paragraph.\n', `Last paragraph.[Plain memo](lorvex://docs/${plain.documentId})\n\n\n<!--wlt:large-->\n${tideTable}\n`);
  assert.equal(view.markdown.trimEnd(), head.trimEnd());
  void table;
};

cases.editor_ai_image_is_generated_and_inserted = async (s, host, shots) => {
  const wiki = await startFakeWiki();
  try {
    const created = await createDocument(s, host);
    await connectWiki(s, wiki);
    const { page } = await s.openPage({ width: 1200, height: 800 });
    await s.load(page);
    await s.waitRoute(page, 'local-library');
    await waitStore(page, 'vaultStatus', 'the account to be connected', (v) => v?.account_connected === true);
    await openReader(s, page, created.documentId);
    await enterEdit(page);
    await page.click('.wiki-editor-surface p:has-text("Last paragraph.")');
    await page.keyboard.press('End');
    await page.click('[data-menu-button="ai"]');
    // The menu reads each action's quote once.
    await page.waitForFunction(() => !document.querySelector('[data-ai="image-generate"]').disabled);
    await page.click('[data-handler="aiRun"][data-ai="image-generate"]');
    await page.fill('[data-ai-prompt]', '  a harbour at dawn  ');
    await page.click('[data-ai-dialog="ok"]');
    await page.waitForSelector('.editor-ai-status[data-ai-status="ready"]');
    // The preview shows the platform's picture (the page's policy loads only https pictures, so
    // the fake's http address stays unloaded here).
    assert.equal(await page.getAttribute('.editor-ai-preview img', 'src'), `${wiki.endpoint}/media/harbour.png`);
    await page.screenshot({ path: path.join(shots, 'editor-ai-image-1200.png') });
    const sent = wiki.requestsTo('POST', '/api/v1/lorvex/wiki/ai/editor/image');
    assert.equal(sent.length, 1);
    assert.deepEqual(JSON.parse(sent[0].body), { prompt: 'a harbour at dawn' });
    assert.match(sent[0].key, /^lorvex-editor-/);
    await page.click('[data-ai-act="accept"]');
    await page.waitForFunction(() => document.querySelector('.doc-editor')?.dataset.dirty === '1');
    await page.click('[data-editor-act="save"]');
    await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
    const view = await s.backend('docs_view', { documentId: created.documentId });
    assert.equal(view.markdown, BODY.replace('Last paragraph.\n', `Last paragraph.![harbour at dawn](${wiki.endpoint}/media/harbour.png)\n`));
  } finally {
    await wiki.close();
  }
};

cases.editor_image_toolbar_sets_alignment_and_width = async (s, host, shots) => {
  const created = await createDocument(s, host);
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openReader(s, page, created.documentId);
  await enterEdit(page);
  await page.click('.wiki-editor-surface p:has-text("Last paragraph.")');
  await page.keyboard.press('End');
  await page.evaluate(async (bytes) => {
    const file = new File([new Uint8Array(bytes)], 'pier.png', { type: 'image/png' });
    const dt = new DataTransfer();
    dt.items.add(file);
    document.querySelector('.wiki-editor-surface').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [...PNG]);
  await page.waitForSelector('.wiki-editor-surface img.wiki-image[data-src="pier.png"]');
  await page.click('.wiki-editor-surface img.wiki-image[data-src="pier.png"]');
  await page.waitForSelector('.editor-image-toolbar:not([hidden])');
  await page.click('.editor-image-toolbar [data-align="center"]');
  await page.waitForSelector('.editor-image-toolbar [data-align="center"][aria-checked="true"]');
  const img = '.wiki-editor-surface img.wiki-image[data-src="pier.png"]';
  const liveWidth = () => page.evaluate((sel) => document.querySelector(sel).style.width, img);
  const draftHas = (needle) => waitInPage(page, `the draft holds ${needle}`, async ([docId, text]) =>
    (await import('/js/store.js')).store.getDocumentDraft(docId)?.markdown?.includes(text), [created.documentId, needle]);
  // Centring an image without a stored width keeps the width it is drawn at; the width button
  // shows it.
  const drawn = Math.round(await page.evaluate((sel) => document.querySelector(sel).getBoundingClientRect().width, img));
  await draftHas(`![pier.png|${drawn}|center](pier.png)`);
  assert.equal((await page.textContent('[data-image="width-open"]')).trim(), `${drawn} px`);
  // Choosing the current alignment writes nothing (the arrow keys move the radio and apply).
  await page.focus('.editor-image-toolbar [data-align="center"]');
  await page.keyboard.press('ArrowRight');
  await draftHas(`![pier.png|${drawn}|right](pier.png)`);
  await page.keyboard.press('ArrowLeft');
  await draftHas(`![pier.png|${drawn}|center](pier.png)`);
  // The popover: slider and number within the limits, hanging 6 px off the toolbar away from
  // the image.
  await page.click('[data-image="width-open"]');
  await page.waitForSelector('.editor-image-popover:not([hidden]) [data-width-number]');
  const column = await page.evaluate(() => document.querySelector('.wiki-editor-surface').clientWidth);
  assert.deepEqual(await page.$eval('[data-width-slider]', (el) => [el.min, el.max, el.value]), ['64', String(Math.min(2400, column)), String(drawn)]);
  const gap = await page.evaluate(([sel]) => {
    const bar = document.querySelector('.editor-image-toolbar').getBoundingClientRect();
    const pop = document.querySelector('.editor-image-popover').getBoundingClientRect();
    const image = document.querySelector(sel).getBoundingClientRect();
    return bar.bottom <= image.top ? bar.top - pop.bottom : pop.top - bar.bottom;
  }, [img]);
  assert.ok(Math.abs(gap - 6) < 1, String(gap));
  await page.screenshot({ path: path.join(shots, 'editor-image-toolbar-1200.png') });
  // Typing previews on the live image only; Escape puts the stored width back and writes nothing.
  await page.fill('[data-width-number]', '200');
  assert.equal(await liveWidth(), '200px');
  assert.equal((await page.textContent('[data-image="width-open"]')).trim(), '200 px');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.editor-image-popover[hidden]', { state: 'attached' });
  assert.equal(await liveWidth(), `${drawn}px`);
  assert.ok(await page.$('.editor-image-toolbar:not([hidden])'), 'Escape in the popover keeps the toolbar');
  // The stored width is still the drawn one: the popover opens on it.
  await page.click('[data-image="width-open"]');
  assert.equal(await page.inputValue('[data-width-number]'), String(drawn));
  await draftHas(`![pier.png|${drawn}|center](pier.png)`);
  // Enter stores a typed width at once; an out-of-range one is clamped to the limits.
  await page.fill('[data-width-number]', '220');
  await page.keyboard.press('Enter');
  await draftHas('![pier.png|220|center](pier.png)');
  await page.fill('[data-width-number]', '9');
  await page.keyboard.press('Enter');
  await draftHas('![pier.png|64|center](pier.png)');
  // The slider stores 300 ms after its last change.
  await page.$eval('[data-width-slider]', (el) => { el.value = '150'; el.dispatchEvent(new Event('input', { bubbles: true })); });
  assert.equal(await liveWidth(), '150px');
  await draftHas('![pier.png|150|center](pier.png)');
  // Half of the content column, centred.
  const half = Math.round(column / 2);
  await page.click('.editor-image-popover [data-percent="50"]');
  await draftHas(`![pier.png|${half}|center](pier.png)`);
  assert.equal(await liveWidth(), `${half}px`);
  assert.equal((await page.textContent('[data-image="width-open"]')).trim(), `${half} px`);
  // Reset size clears width and alignment.
  await page.click('.editor-image-popover [data-image="reset"]');
  await draftHas('Last paragraph.![pier.png](pier.png)');
  await page.click('.editor-image-popover [data-percent="50"]');
  await page.click('.editor-image-toolbar [data-align="center"]');
  await draftHas(`![pier.png|${half}|center](pier.png)`);
  await page.setViewportSize({ width: 960, height: 800 });
  // A press on the image leaves the focused number field without writing it (it holds the width
  // in effect) and keeps the toolbar and its popover.
  await page.click(img);
  await page.waitForSelector('.editor-image-toolbar:not([hidden])');
  await page.waitForSelector('.editor-image-popover:not([hidden])');
  assert.equal(await page.inputValue('[data-width-number]'), String(half));
  await page.screenshot({ path: path.join(shots, 'editor-image-toolbar-960.png') });
  await page.setViewportSize({ width: 1200, height: 800 });
  // A press outside the editor closes the toolbar; scrolling the image out of sight too.
  await page.click(img);
  await page.waitForSelector('.editor-image-toolbar:not([hidden])');
  await page.click('.reader-outline');
  await page.waitForSelector('.editor-image-toolbar[hidden]', { state: 'attached' });
  await page.click(img);
  await page.waitForSelector('.editor-image-toolbar:not([hidden])');
  await page.evaluate(() => { document.querySelector('.reader-scroll').scrollTop = 0; });
  await page.waitForSelector('.editor-image-toolbar[hidden]', { state: 'attached' });
  await page.click(img);
  // Escape closes the toolbar for this image.
  await page.waitForSelector('.editor-image-toolbar:not([hidden])');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.editor-image-toolbar[hidden]', { state: 'attached' });
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
  const view = await s.backend('docs_view', { documentId: created.documentId });
  assert.equal(view.markdown, BODY.replace('Last paragraph.\n', `Last paragraph.![pier.png|${half}|center](pier.png)\n`));
};

cases.editor_table_buttons_resize_and_delete_a_table = async (s, host, shots) => {
  const created = await createDocument(s, host);
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openReader(s, page, created.documentId);
  await enterEdit(page);
  await page.hover('.wiki-editor-surface table td');
  await page.waitForSelector('.editor-table-buttons:not([hidden]) [data-table="resize"]');
  assert.equal((await page.textContent('[data-table="resize"]')).trim(), '2×2');
  await page.click('[data-table="resize"]');
  await page.waitForSelector('.editor-table-picker:not([hidden])');
  await page.hover('.editor-table-picker [data-r="3"][data-c="3"]');
  assert.equal(await page.textContent('[data-table-badge]'), '3 × 3');
  // The preview over the table: the four cells stay, five are new, the new header cell marked.
  const preview = () => page.$$eval('.editor-table-preview:not([hidden]) .editor-table-preview-cell', (els) => els.map((e) => e.dataset.kind + (e.classList.contains('is-header') ? 'H' : '')).join(' '));
  assert.equal(await preview(), 'keep keep newH keep keep new new new new');
  const overlay = await page.evaluate(() => {
    const first = document.querySelector('.wiki-editor-surface table tr').getBoundingClientRect();
    const cell = document.querySelector('.editor-table-preview-cell').getBoundingClientRect();
    const head = document.querySelector('.wiki-editor-surface table tr').children[0].getBoundingClientRect();
    return { dx: cell.left - first.left, dy: cell.top - first.top, w: cell.width - head.width };
  });
  assert.deepEqual(overlay, { dx: 0, dy: 0, w: 0 });
  await page.hover('.editor-table-picker [data-r="1"][data-c="1"]');
  assert.ok(await page.$('.editor-table-picker [data-table-hint].is-shown'), 'the protected minimum is shown');
  await page.screenshot({ path: path.join(shots, 'editor-table-picker-1200.png') });
  await page.setViewportSize({ width: 960, height: 800 });
  await page.screenshot({ path: path.join(shots, 'editor-table-picker-960.png') });
  await page.click('.editor-table-picker [data-r="3"][data-c="3"]');
  await page.waitForFunction(() => document.querySelector('.doc-editor')?.dataset.dirty === '1');
  await page.click('[data-editor-act="save"]');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
  let view = await s.backend('docs_view', { documentId: created.documentId });
  const rows = view.markdown.split('\n').filter((l) => l.startsWith('|'));
  // Three rows (header, delimiter, two body rows) of three cells; the old cells keep their text.
  assert.equal(rows.length, 4, view.markdown);
  assert.ok(rows.every((r) => r.split('|').length - 2 === 3), rows.join('\n'));
  assert.match(rows[0], /Stage/);
  assert.match(rows[2], /parse/);
  // Everything outside the table stays byte for byte.
  assert.equal(view.markdown.replace(/\n(\|.*\n)+/, '\n<table>\n'), BODY.replace(/\n(\|.*\n)+/, '\n<table>\n'));
  // Deleting it leaves the rest.
  await page.hover('.wiki-editor-surface table td');
  await page.waitForSelector('.editor-table-buttons:not([hidden]) [data-table="delete"]');
  await page.click('[data-table="delete"]');
  // A danger confirmation names the size; cancelling keeps the table.
  await page.waitForSelector('#confirm-modal[open] #confirm-modal-body');
  assert.match(await page.textContent('#confirm-modal-body'), /3 columns and 3 rows/);
  await page.click('#btn-confirm-cancel');
  assert.ok(await page.$('.wiki-editor-surface table'));
  await page.hover('.wiki-editor-surface table td');
  await page.waitForSelector('.editor-table-buttons:not([hidden]) [data-table="delete"]');
  await page.click('[data-table="delete"]');
  await page.waitForSelector('#confirm-modal[open] #btn-confirm-ok');
  await page.click('#btn-confirm-ok');
  await page.waitForFunction(() => !document.querySelector('.wiki-editor-surface table'));
  await page.click('[data-editor-act="save"]');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '3');
  view = await s.backend('docs_view', { documentId: created.documentId });
  assert.ok(!view.markdown.includes('| Stage'), view.markdown);
  assert.ok(view.markdown.includes('* one\n* two\n') && view.markdown.includes('Inline $E = mc^2$'), view.markdown);
};

async function pasteImage(page, name) {
  await page.evaluate(async ([bytes, fileName]) => {
    const file = new File([new Uint8Array(bytes)], fileName, { type: 'image/png' });
    const dt = new DataTransfer();
    dt.items.add(file);
    document.querySelector('.wiki-editor-surface').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [[...PNG], name]);
  await page.waitForSelector(`.wiki-editor-surface img.wiki-image[data-src="${name}"]`);
}

const menuItems = (page) => page.$$eval('.editor-context-menu:not([hidden]) [data-insert]', (els) => els.map((e) => e.dataset.insert));
const selectedText = (page) => page.evaluate(() => window.getSelection().toString());

cases.editor_context_menu_inserts_and_the_shortcut_panel_lists_the_keys = async (s, host, shots) => {
  const created = await createDocument(s, host);
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openReader(s, page, created.documentId);
  await enterEdit(page);
  // Without a selection the caret moves to the click point and the quote wraps that paragraph.
  await page.click('.wiki-editor-surface p:has-text("Last paragraph.")');
  await page.click('.wiki-editor-surface p:has-text("First paragraph")', { button: 'right' });
  await page.waitForSelector('.editor-context-menu:not([hidden])');
  assert.deepEqual(await menuItems(page), ['quote', 'code-block', 'formula', 'emoji']);
  await page.screenshot({ path: path.join(shots, 'editor-context-menu-1200.png') });
  await page.click('.editor-context-menu [data-insert="quote"]');
  await page.waitForSelector('.wiki-editor-surface blockquote p:has-text("First paragraph")');
  assert.ok(await page.$('.editor-context-menu[hidden]'));
  // With a selection inline code is offered and marks exactly the selected word.
  await page.dblclick('.wiki-editor-surface p:has-text("Last paragraph.")', { position: { x: 8, y: 8 } });
  assert.equal(await selectedText(page), 'Last');
  await page.click('.wiki-editor-surface p:has-text("Last paragraph.")', { button: 'right', position: { x: 8, y: 8 } });
  assert.deepEqual(await menuItems(page), ['quote', 'inline-code', 'code-block', 'formula', 'emoji']);
  await page.click('.editor-context-menu [data-insert="inline-code"]');
  await page.waitForSelector('.wiki-editor-surface p code:text-is("Last")');
  // Escape closes the menu and gives the selection back; a scroll outside closes it too.
  await page.dblclick('.wiki-editor-surface p:has-text("Last paragraph.")', { position: { x: 60, y: 8 } });
  const word = await selectedText(page);
  assert.ok(word.length > 0);
  await page.click('.wiki-editor-surface p:has-text("Last paragraph.")', { button: 'right', position: { x: 60, y: 8 } });
  await page.waitForSelector('.editor-context-menu:not([hidden])');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.editor-context-menu[hidden]', { state: 'attached' });
  assert.equal(await selectedText(page), word);
  assert.ok(await page.$('.doc-editor'), 'Escape on the menu does not leave the editor');
  await page.click('.wiki-editor-surface h1', { button: 'right' });
  await page.waitForSelector('.editor-context-menu:not([hidden])');
  await page.mouse.wheel(0, 300);
  await page.waitForSelector('.editor-context-menu[hidden]', { state: 'attached' });
  // The formula item opens the formula dialog where the caret is.
  await page.click('.wiki-editor-surface h1', { button: 'right' });
  await page.click('.editor-context-menu [data-insert="formula"]');
  await page.waitForSelector('.doc-editor-dialog:not([hidden])');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.doc-editor-dialog[hidden]', { state: 'attached' });
  // A right click on an image opens the image toolbar, not the insert menu.
  await page.click('.wiki-editor-surface blockquote p');
  await page.keyboard.press('End');
  await pasteImage(page, 'buoy.png');
  await page.click('.wiki-editor-surface h1');
  await page.waitForSelector('.editor-image-toolbar[hidden]', { state: 'attached' });
  await page.click('.wiki-editor-surface img.wiki-image[data-src="buoy.png"]', { button: 'right' });
  await page.waitForSelector('.editor-image-toolbar:not([hidden])');
  assert.ok(await page.$('.editor-context-menu[hidden]'));

  // Ctrl+/ inside the editor toggles the shortcut panel: every entry of the editor's table,
  // grouped in the table's group order, with the platform's key names.
  await page.click('.wiki-editor-surface h1');
  await page.keyboard.press('Control+/');
  await page.waitForSelector('.editor-shortcut-panel:not([hidden])');
  const table = await page.evaluate(async () => {
    const lib = await (await import('/js/wiki-editor-loader.js')).loadWikiEditor();
    return { order: lib.wikiShortcutGroupOrder, entries: lib.wikiEditorShortcuts.map((e) => ({ id: e.id, group: e.group, keys: e.keys })) };
  });
  const shown = await page.$$eval('.editor-shortcut-group', (groups) => groups.map((g) => ({
    group: g.dataset.group,
    rows: [...g.querySelectorAll('[data-shortcut]')].map((r) => ({ id: r.dataset.shortcut, keys: r.querySelector('kbd').textContent, label: r.querySelector('dt').textContent })),
  })));
  assert.deepEqual(shown.map((g) => g.group), table.order);
  assert.deepEqual(shown.flatMap((g) => g.rows.map((r) => r.id)), table.order.flatMap((o) => table.entries.filter((e) => e.group === o).map((e) => e.id)));
  const bold = shown.flatMap((g) => g.rows).find((r) => r.id === 'bold');
  assert.deepEqual(bold, { id: 'bold', keys: 'Ctrl+B', label: 'Bold' });
  assert.ok(shown.flatMap((g) => g.rows).every((r) => r.label && !r.label.startsWith('gui.')));
  assert.equal(await page.textContent('.editor-shortcut-group[data-group="marks"] h4'), 'Text style');
  await page.screenshot({ path: path.join(shots, 'editor-shortcuts-1200.png') });
  await page.keyboard.press('Control+/');
  await page.waitForSelector('.editor-shortcut-panel[hidden]', { state: 'attached' });
  // In source mode too; Escape closes it and leaves the editor open.
  await page.keyboard.press('Control+\\');
  await page.waitForSelector('.doc-editor[data-mode="source"]');
  await page.setViewportSize({ width: 960, height: 800 });
  await page.click('.doc-editor-source');
  await page.keyboard.press('Control+/');
  await page.waitForSelector('.editor-shortcut-panel:not([hidden])');
  await page.screenshot({ path: path.join(shots, 'editor-shortcuts-960.png') });
  await page.keyboard.press('Escape');
  await page.waitForSelector('.editor-shortcut-panel[hidden]', { state: 'attached' });
  assert.ok(await page.$('.doc-editor[data-mode="source"]'));
  await page.keyboard.press('Control+\\');
  await page.waitForSelector('.doc-editor[data-mode="visual"]');
  await page.click('.wiki-editor-surface h1', { button: 'right' });
  await page.waitForSelector('.editor-context-menu:not([hidden])');
  await page.screenshot({ path: path.join(shots, 'editor-context-menu-960.png') });
  await page.keyboard.press('Escape');
  // The saved body holds the quote, the inline code and the image, and nothing else changed.
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
  const view = await s.backend('docs_view', { documentId: created.documentId });
  assert.equal(view.markdown, BODY
    .replace('First paragraph about the tide.\nIt continues on a second line.\n', '> First paragraph about the tide.\n> It continues on a second line.![buoy.png](buoy.png)\n')
    .replace('Last paragraph.\n', '`Last` paragraph.\n'));
};

cases.editor_image_resize_handles_and_ctrl_wheel = async (s, host, shots) => {
  const created = await createDocument(s, host);
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openReader(s, page, created.documentId);
  await enterEdit(page);
  await page.click('.wiki-editor-surface p:has-text("Last paragraph.")');
  await page.keyboard.press('End');
  await pasteImage(page, 'pier.png');
  const img = '.wiki-editor-surface img.wiki-image[data-src="pier.png"]';
  // Give the picture a known width first (a preset), then select it.
  await page.click(img);
  await page.waitForSelector('.editor-image-toolbar:not([hidden])');
  const column = await page.evaluate(() => document.querySelector('.wiki-editor-surface').clientWidth);
  await page.click('[data-image="width-open"]');
  await page.click('.editor-image-popover [data-percent="25"]');
  await page.click('[data-image="width-open"]');
  await page.waitForSelector('.editor-image-popover[hidden]', { state: 'attached' });
  const start = Math.round(column / 4);
  await page.waitForFunction(([sel, w]) => document.querySelector(sel).style.width === `${w}px`, [img, start]);
  // A left-aligned image offers the east corners only.
  await page.waitForSelector('.editor-image-resize:not([hidden])');
  assert.deepEqual(await page.$$eval('.editor-image-handle', (els) => els.map((e) => e.dataset.corner)), ['ne', 'se']);
  const dragBy = async (corner, dx, finish = 'up') => {
    const box = await page.locator(`.editor-image-handle[data-corner="${corner}"]`).boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx / 2, y, { steps: 2 });
    await page.mouse.move(x + dx, y, { steps: 2 });
    if (finish === 'escape') await page.keyboard.press('Escape');
    await page.mouse.up();
  };
  // Dragging the south-east corner 60 px right: a badge follows, one write at the end.
  await page.evaluate((sel) => document.querySelector(sel).scrollIntoView({ block: 'center' }), img);
  await page.waitForFunction((sel) => {
    const h = document.querySelector('.editor-image-handle[data-corner="se"]').getBoundingClientRect();
    return document.elementFromPoint(h.x + 5, h.y + 5)?.classList.contains('editor-image-handle');
  }, img);
  const box = await page.locator('.editor-image-handle[data-corner="se"]').boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  await page.mouse.move(box.x + 35, box.y + 5, { steps: 2 });
  await page.mouse.move(box.x + 65, box.y + 5, { steps: 2 });
  await page.waitForSelector('.editor-image-badge:not([hidden])');
  const live = start + 60;
  assert.equal(await page.textContent('.editor-image-badge'), `${live} px · ${Math.round((live / column) * 100)}%`);
  // The toolbar mirrors the live width during the gesture.
  assert.equal((await page.textContent('[data-image="width-open"]')).trim(), `${live} px`);
  await page.screenshot({ path: path.join(shots, 'editor-image-resize-1200.png') });
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelector('.doc-editor')?.dataset.dirty === '1');
  assert.equal(await page.evaluate((sel) => document.querySelector(sel).style.width, img), `${live}px`);
  assert.ok(await page.$('.editor-image-badge[hidden]'));
  // Escape during a drag puts the width back and writes nothing.
  await dragBy('se', 80, 'escape');
  assert.equal(await page.evaluate((sel) => document.querySelector(sel).style.width, img), `${live}px`);
  // Centred: four corners; a west corner dragged left grows it on both sides.
  await page.click('.editor-image-toolbar [data-align="center"]');
  await page.waitForFunction(() => document.querySelectorAll('.editor-image-handle').length === 4);
  await dragBy('nw', -20);
  const centred = live + 40;
  await page.waitForFunction(([sel, w]) => document.querySelector(sel).style.width === `${w}px`, [img, centred]);
  // Ctrl+wheel over the image: 1.1 per 100 units upward, written 300 ms after the last event.
  const ib = await page.locator(img).boundingBox();
  await page.mouse.move(ib.x + ib.width / 2, ib.y + ib.height / 2);
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -50);
  await page.mouse.wheel(0, -50);
  await page.keyboard.up('Control');
  const wheeled = Math.round(centred * 1.1);
  await page.waitForFunction(([sel, w]) => document.querySelector(sel).style.width === `${w}px` && document.querySelector('.editor-image-badge')?.hidden, [img, wheeled]);
  await page.setViewportSize({ width: 960, height: 800 });
  await page.click(img);
  await page.waitForSelector('.editor-image-resize:not([hidden])');
  await page.screenshot({ path: path.join(shots, 'editor-image-resize-960.png') });
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
  const view = await s.backend('docs_view', { documentId: created.documentId });
  assert.equal(view.markdown, BODY.replace('Last paragraph.\n', `Last paragraph.![pier.png|${wheeled}|center](pier.png)\n`));
};


// File → Export with an account: the live Markdown (an unsaved edit included) and a standalone
// page of the rendered body are downloaded under the title's file name; PDF opens the print
// dialog.
cases.editor_file_export_downloads_markdown_and_html = async (s, host, shots) => {
  const wiki = await startFakeWiki();
  try {
    const created = await createDocument(s, host);
    const { page } = await s.openPage({ width: 1200, height: 800 });
    await s.load(page);
    await s.waitRoute(page, 'local-library');
    await openReader(s, page, created.documentId);
    await enterEdit(page);
    // Signed out: the export items are disabled with their reason.
    await page.click('[data-menu-button="file"]');
    assert.equal(await page.isDisabled('[data-handler="fileExport"][data-arg="md"]'), true);
    await page.keyboard.press('Escape');
    await page.click('.reader-edit-toggle');
    await page.waitForFunction(() => !document.querySelector('.doc-editor'));
    await connectWiki(s, wiki);
    await page.evaluate(async () => {
      const { store } = await import('/js/store.js');
      const { Api } = await import('/js/api.js');
      store.updateVaultStatus(await Api.vaultGetStatus());
    });
    await waitStore(page, 'vaultStatus', 'the account to be connected', (v) => v?.account_connected === true);
    await enterEdit(page);
    await page.click('.wiki-editor-surface p:has-text("Last paragraph.")');
    await page.keyboard.press('End');
    await page.keyboard.type(' Not saved yet.');
    const download = async (kind) => {
      await page.click('[data-menu-button="file"]');
      const [file] = await Promise.all([page.waitForEvent('download'), page.click(`[data-handler="fileExport"][data-arg="${kind}"]`)]);
      return { name: file.suggestedFilename(), text: readFileSync(await file.path(), 'utf8') };
    };
    const md = await download('md');
    assert.equal(md.name, 'Harbour notes.md');
    assert.equal(md.text, BODY.replace('Last paragraph.\n', 'Last paragraph. Not saved yet.\n'));
    const page2 = await download('html');
    assert.equal(page2.name, 'Harbour notes.html');
    assert.match(page2.text, /^<!DOCTYPE html>/i);
    assert.match(page2.text, /<title>Harbour notes<\/title>/);
    assert.match(page2.text, /<table[\s\S]*parse[\s\S]*<\/table>/);
    assert.match(page2.text, /Last paragraph\. Not saved yet\./);
    assert.doesNotMatch(page2.text, /<script/i);
    // PDF: the print dialog of the reader.
    await page.click('[data-menu-button="file"]');
    await page.click('[data-handler="fileExport"][data-arg="pdf"]');
    await page.waitForSelector('#reader-print-dialog[open]');
  } finally {
    await wiki.close();
  }
};

// Insert → Table opens the size picker: 3 × 3 at first, a live preview at the caret while the
// size changes, Escape and an outside press cancel, a click inserts that size.
cases.editor_table_picker_inserts_with_a_live_preview = async (s, host, shots) => {
  const created = await createDocument(s, host);
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openReader(s, page, created.documentId);
  await enterEdit(page);
  const previewSize = () => page.evaluate(() => {
    const t = document.querySelector('.wiki-editor-surface table.wiki-table-preview');
    return t ? `${t.rows[0].cells.length}x${t.rows.length}` : null;
  });
  const openPicker = async () => {
    await page.click('[data-menu-button="insert"]');
    await page.click('[data-handler="insertTable"]');
    await page.waitForSelector('.editor-table-picker[data-mode="insert"]:not([hidden])');
  };
  await page.click('.wiki-editor-surface p:has-text("Last paragraph.")');
  await page.keyboard.press('End');
  await openPicker();
  assert.equal(await page.textContent('[data-table-badge]'), '3 × 3');
  await page.waitForFunction(() => document.querySelector('.wiki-editor-surface table.wiki-table-preview'));
  assert.equal(await previewSize(), '3x3');
  // Hovering sizes the preview; the arrow keys move the size, down to 1 × 1.
  await page.hover('.editor-table-picker [data-r="2"][data-c="4"]');
  assert.equal(await page.textContent('[data-table-badge]'), '4 × 2');
  await page.waitForFunction(() => document.querySelector('.wiki-editor-surface table.wiki-table-preview')?.rows.length === 2);
  assert.equal(await previewSize(), '4x2');
  await page.screenshot({ path: path.join(shots, 'editor-table-insert-1200.png') });
  for (let i = 0; i < 5; i += 1) await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.textContent('[data-table-badge]'), '1 × 1');
  // Escape cancels: no picker, no preview, nothing inserted.
  await page.keyboard.press('Escape');
  await page.waitForSelector('.editor-table-picker[hidden]', { state: 'attached' });
  assert.equal(await previewSize(), null);
  // A press outside cancels too.
  await openPicker();
  await page.waitForSelector('.editor-table-picker[data-armed="1"]');
  await page.mouse.click(1150, 700);
  await page.waitForSelector('.editor-table-picker[hidden]', { state: 'attached' });
  assert.equal(await previewSize(), null);
  assert.equal(await page.getAttribute('.doc-editor', 'data-dirty'), '0');
  // A click inserts the size chosen: a header row and one body row of two columns.
  await page.click('.wiki-editor-surface p:has-text("Last paragraph.")');
  await page.keyboard.press('End');
  await page.setViewportSize({ width: 960, height: 800 });
  await openPicker();
  await page.hover('.editor-table-picker [data-r="2"][data-c="2"]');
  await page.screenshot({ path: path.join(shots, 'editor-table-insert-960.png') });
  await page.click('.editor-table-picker [data-r="2"][data-c="2"]');
  await page.waitForFunction(() => document.querySelectorAll('.wiki-editor-surface table:not(.wiki-table-preview)').length === 2);
  assert.equal(await previewSize(), null);
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
  const view = await s.backend('docs_view', { documentId: created.documentId });
  const added = view.markdown.split('\n').filter((l) => l.startsWith('|')).slice(3);
  assert.equal(added.length, 3, view.markdown);
  assert.match(added[0], /^\| Column 1 \| Column 2 \|$/);
};

// The review reads a large table's cells, and a finding quoting one marks that cell of the grid;
// a click on the cell opens the finding's card.
cases.editor_review_card_opens_from_a_large_table_cell = async (s, host, shots) => {
  const wiki = await startFakeWiki();
  try {
    const rows = Array.from({ length: 999 }, (_, i) => `| Port ${i} | crates |`);
    const body = `# Ledger\n\n| Port | Cargo |\n| --- | --- |\n| Riga | amber |\n${rows.join('\n')}\n\nClosing words.\n`;
    const created = await createDocument(s, host, body);
    await connectWiki(s, wiki);
    const review = JSON.stringify({
      completeness: 80, readability: 'good',
      findings: [{ kind: 'typo', blockIndex: 1, quote: 'amber', message: 'Write "Amber" with a capital.' }],
    });
    wiki.state.pieces = [review];
    const { page } = await s.openPage({ width: 1200, height: 800 });
    await s.load(page);
    await s.waitRoute(page, 'local-library');
    await waitStore(page, 'vaultStatus', 'the account to be connected', (v) => v?.account_connected === true);
    await openReader(s, page, created.documentId);
    await enterEdit(page);
    await page.waitForSelector('.wiki-large-table td[data-row="0"]');
    await page.click('[data-menu-button="ai"]');
    await page.click('[data-handler="aiReview"]');
    await page.waitForSelector('.editor-ai-confirm');
    await page.click('#btn-confirm-ok');
    await page.waitForSelector('.editor-review-panel [data-review-count]');
    assert.equal(await page.textContent('[data-review-count]'), '1');
    // The table's cells went out as its block's text.
    const sent = JSON.parse(wiki.requestsTo('POST', '/api/v1/lorvex/wiki/ai/editor/stream')[0].body);
    assert.equal(sent.blocks[1].type, 'table');
    assert.ok(sent.blocks[1].text.startsWith('Port\tCargo\nRiga\tamber\nPort 0\tcrates'), sent.blocks[1].text.slice(0, 60));
    // The quoted cell is marked (and only it); a click opens the card 6 px below it.
    const cell = '.wiki-large-table td.wiki-review-mark[data-review-index="0"]';
    await page.waitForSelector(cell);
    assert.deepEqual(await page.$$eval('.wiki-large-table td.wiki-review-mark', (els) => els.map((e) => `${e.dataset.row}:${e.dataset.col}:${e.textContent}`)), ['0:1:amber']);
    assert.equal(await page.$('.wiki-large-table.wiki-review-mark'), null, 'the grid itself carries no mark');
    await page.click(cell);
    await page.waitForSelector('.editor-review-card:not([hidden])');
    assert.equal(await page.textContent('.editor-review-card-message'), 'Write "Amber" with a capital.');
    assert.equal(await page.textContent('.editor-review-card-quote'), 'amber');
    const gap = await page.evaluate((sel) => document.querySelector('.editor-review-card').getBoundingClientRect().top - document.querySelector(sel).getBoundingClientRect().bottom, cell);
    assert.ok(Math.abs(gap - 6) < 1, `card gap ${gap}`);
    await page.screenshot({ path: path.join(shots, 'editor-review-grid-card-1200.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.editor-review-card[hidden]', { state: 'attached' });
    await page.setViewportSize({ width: 960, height: 800 });
    await page.click(cell);
    await page.waitForSelector('.editor-review-card:not([hidden])');
    await page.screenshot({ path: path.join(shots, 'editor-review-grid-card-960.png') });
    await page.keyboard.press('Escape');
    // Closing the review clears the cell's mark.
    await page.click('.editor-review-panel [data-review="close"]');
    await page.waitForFunction(() => !document.querySelector('.wiki-large-table td.wiki-review-mark'));
  } finally {
    await wiki.close();
  }
};

// Two tables with the same header (their widths must stay apart) and a tall one for the frozen
// header.
const TABLES_BODY = `# Tide tables

| Port | Height |
|------|--------|
| Kiel | 1.2 m |

Between the tables.

| Port | Height |
|------|--------|
| Riga | 0.8 m |

| Station name | Reading | Note |
|---|---|---|
${Array.from({ length: 40 }, (_, i) => `| Buoy ${i + 1} | ${(i * 0.37).toFixed(2)} | steady |`).join('\n')}

Tail paragraph.
`;

cases.editor_table_columns_resize_fit_menu_and_frozen_header = async (s, host, shots) => {
  const created = await createDocument(s, host, TABLES_BODY);
  const docId = created.documentId;
  const storageKey = `lorvex.ui.table-columns.${docId}`;
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await openReader(s, page, docId);
  await enterEdit(page);
  const stored = () => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? 'null'), storageKey);
  const headWidth = (t, c) => page.evaluate(([ti, ci]) => Math.round(document.querySelectorAll('.wiki-editor-surface table')[ti].querySelector('tr').children[ci].getBoundingClientRect().width), [t, c]);
  const tableCell = (t, text) => page.locator('.wiki-editor-surface table').nth(t).locator('td', { hasText: text });
  // Hovering a table puts one handle on each column's right boundary.
  await tableCell(0, 'Kiel').hover();
  await page.waitForSelector('.editor-column-handles:not([hidden]) [data-col="1"]');
  assert.equal(await page.locator('.editor-column-handle').count(), 2);
  const boundary = await page.evaluate(() => {
    const h = document.querySelector('.editor-column-handle[data-col="0"]').getBoundingClientRect();
    const cell = document.querySelector('.wiki-editor-surface table tr').children[0].getBoundingClientRect();
    return { centre: h.left + h.width / 2 - cell.right, width: h.width };
  });
  assert.ok(Math.abs(boundary.centre) <= 1, JSON.stringify(boundary));
  assert.equal(boundary.width, 3);
  // Dragging the first boundary 80 px right widens that column live and stores it on release;
  // the document does not change.
  const before = await headWidth(0, 0);
  const handle = await page.locator('.editor-column-handle[data-col="0"]').boundingBox();
  const hx = handle.x + handle.width / 2;
  const hy = handle.y + 8;
  await page.mouse.move(hx, hy);
  await page.mouse.down();
  await page.mouse.move(hx + 40, hy, { steps: 3 });
  await page.mouse.move(hx + 80, hy, { steps: 3 });
  await page.waitForFunction(([w]) => Math.round(document.querySelector('.wiki-editor-surface table tr').children[0].getBoundingClientRect().width) === w, [before + 80]);
  assert.equal(await stored(), null, 'nothing is stored before the release');
  await page.mouse.up();
  assert.deepEqual(await stored(), { '0#Port|Height': [before + 80, null] });
  assert.equal(await page.getAttribute('.doc-editor', 'data-dirty'), '0');
  // The second table with the same header keeps its own width.
  assert.notEqual(await headWidth(1, 0), before + 80);
  await page.screenshot({ path: path.join(shots, 'editor-table-columns-1200.png') });
  // A press without movement is a click; the double-click after it fits the column to its
  // content ("Port" and "Kiel" are short: far narrower than the dragged width).
  const h0 = await page.locator('.editor-column-handle[data-col="0"]').boundingBox();
  await page.mouse.click(h0.x + 1, h0.y + 8);
  assert.equal((await stored())['0#Port|Height'][0], before + 80, 'a click changes nothing');
  await page.mouse.dblclick(h0.x + 1, h0.y + 8);
  await waitInPage(page, 'the column fitted', ([k, w]) => {
    const v = JSON.parse(localStorage.getItem(k) ?? '{}')['0#Port|Height'];
    return v && v[0] < w && v[0] >= 48;
  }, [storageKey, before + 80]);
  const fitted = (await stored())['0#Port|Height'][0];
  assert.equal(await headWidth(0, 0), fitted);

  // The column menu opens on a right click on a cell, not the insert menu.
  await tableCell(1, 'Riga').click({ button: 'right' });
  await page.waitForSelector('.editor-column-menu:not([hidden])');
  assert.ok(await page.$('.editor-context-menu[hidden]'));
  await page.screenshot({ path: path.join(shots, 'editor-column-menu-1200.png') });
  // Alignment right is a document edit of the whole column.
  await page.click('.editor-column-menu [data-align="right"]');
  await page.waitForFunction(() => document.querySelector('.doc-editor')?.dataset.dirty === '1');
  // Typing a width previews it; Enter stores it for this table only.
  await tableCell(1, 'Riga').click({ button: 'right' });
  await page.fill('.editor-column-menu [data-column-number]', '260');
  await page.waitForFunction(() => Math.round(document.querySelectorAll('.wiki-editor-surface table')[1].querySelector('tr').children[0].getBoundingClientRect().width) === 260);
  assert.equal((await stored())['1#Port|Height'], undefined, 'a preview is not stored');
  await page.press('.editor-column-menu [data-column-number]', 'Enter');
  assert.equal((await stored())['1#Port|Height'][0], 260);
  // An invalid value reverts to the width in effect.
  await page.fill('.editor-column-menu [data-column-number]', '');
  await page.press('.editor-column-menu [data-column-number]', 'Enter');
  assert.equal(await page.inputValue('.editor-column-menu [data-column-number]'), '260');
  // The slider clamps to 48..1600 and stores on release.
  assert.deepEqual(await page.$eval('.editor-column-menu [data-column-slider]', (el) => [el.min, el.max]), ['48', '1600']);
  await page.$eval('.editor-column-menu [data-column-slider]', (el) => {
    el.value = '180';
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  });
  assert.equal((await stored())['1#Port|Height'][0], 180);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.editor-column-menu[hidden]', { state: 'attached' });
  // Reset width clears that column.
  await tableCell(1, 'Riga').click({ button: 'right' });
  await page.click('.editor-column-menu [data-column="reset"]');
  assert.equal((await stored())['1#Port|Height'], undefined);
  // Inserting a column forgets the table's stored widths; the table draws at natural widths.
  await tableCell(0, 'Kiel').click({ button: 'right' });
  await page.click('.editor-column-menu [data-column="insert-after"]');
  await page.waitForFunction(() => document.querySelectorAll('.wiki-editor-surface table')[0].querySelector('tr').children.length === 3);
  assert.equal(await stored(), null);
  assert.notEqual(await headWidth(0, 0), fitted);
  // Deleting it again; a one-column table refuses the last delete.
  await tableCell(0, 'Kiel').click({ button: 'right' });
  await page.locator('.wiki-editor-surface table').nth(0).locator('td').nth(1).click({ button: 'right' });
  await page.click('.editor-column-menu [data-column="delete"]');
  await page.waitForFunction(() => document.querySelectorAll('.wiki-editor-surface table')[0].querySelector('tr').children.length === 2);

  // The frozen header: the tall table's header row pinned at the visible top while its body
  // scrolls under it, with the cells' widths.
  await page.evaluate(() => {
    document.querySelectorAll('.wiki-editor-surface table')[2].scrollIntoView({ block: 'start' });
    document.querySelector('.reader-scroll').scrollBy(0, -150);
  });
  await tableCell(2, 'Buoy 1').first().hover();
  await page.waitForSelector('.editor-column-handles:not([hidden]) [data-col="2"]');
  const h2 = await page.locator('.editor-column-handle[data-col="0"]').boundingBox();
  // Below the table's hover buttons, which sit over the top of the boundaries.
  await page.mouse.move(h2.x + 1, h2.y + 60);
  await page.mouse.down();
  await page.mouse.move(h2.x + 61, h2.y + 60, { steps: 4 });
  await page.mouse.up();
  const tall = await stored();
  assert.ok(tall['2#Station name|Reading|Note'], JSON.stringify(tall));
  await page.evaluate(() => {
    const row = [...document.querySelectorAll('.wiki-editor-surface table')[2].querySelectorAll('tr')][20];
    row.scrollIntoView({ block: 'center' });
  });
  await page.waitForFunction(() => {
    const pin = document.querySelector('.editor-frozen-header:not([hidden])');
    return pin?.querySelector('th') && Math.round(pin.getBoundingClientRect().top) === Math.round(document.querySelector('.doc-editor-bar').getBoundingClientRect().bottom);
  });
  const frozen = await page.evaluate(() => {
    const pin = document.querySelector('.editor-frozen-header');
    const bar = document.querySelector('.doc-editor-bar').getBoundingClientRect();
    const head = document.querySelectorAll('.wiki-editor-surface table')[2].querySelector('tr');
    return {
      top: Math.round(pin.getBoundingClientRect().top - bar.bottom),
      cells: [...pin.querySelectorAll('th')].map((c) => [c.textContent.trim(), Math.round(c.getBoundingClientRect().width)]),
      widths: [...head.children].map((c) => [c.textContent.trim(), Math.round(c.getBoundingClientRect().width)]),
      headAbove: head.getBoundingClientRect().bottom < bar.bottom,
    };
  });
  assert.equal(frozen.top, 0);
  assert.ok(frozen.headAbove);
  assert.deepEqual(frozen.cells, frozen.widths);
  assert.equal(frozen.cells[0][1], tall['2#Station name|Reading|Note'][0]);
  await page.screenshot({ path: path.join(shots, 'editor-frozen-header-1200.png') });
  await page.setViewportSize({ width: 960, height: 800 });
  await page.waitForSelector('.editor-frozen-header:not([hidden]) th');
  await page.screenshot({ path: path.join(shots, 'editor-frozen-header-960.png') });
  // With the header row back in view the copy goes.
  await page.evaluate(() => { document.querySelector('.reader-scroll').scrollTop = 0; });
  await page.waitForSelector('.editor-frozen-header[hidden]', { state: 'attached' });
  await tableCell(1, 'Riga').click({ button: 'right' });
  await page.waitForSelector('.editor-column-menu:not([hidden])');
  await page.screenshot({ path: path.join(shots, 'editor-column-menu-960.png') });
  await page.keyboard.press('Escape');
  await page.setViewportSize({ width: 1200, height: 800 });

  // The saved body: the alignment and nothing else (widths are not document content).
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
  const view = await s.backend('docs_view', { documentId: docId });
  const second = view.markdown.split('\n').filter((l) => l.startsWith('|')).slice(3, 6);
  assert.match(second[1], /^\| *-+: *\| *-+ *\|$/, view.markdown);
  assert.ok(view.markdown.includes('Tail paragraph.') && !view.markdown.includes('260'), view.markdown);

  // Read mode applies the stored widths to the rendered tables by the same key.
  await page.click('.reader-edit-toggle');
  await page.waitForFunction(() => !document.querySelector('.doc-editor') && document.querySelector('#reader-doc:not([hidden]) table'));
  await page.waitForFunction(([w]) => {
    const tables = [...document.querySelectorAll('#reader-doc table')];
    return tables.length === 3 && Math.round(tables[2].querySelector('tr').children[0].getBoundingClientRect().width) === w;
  }, [tall['2#Station name|Reading|Note'][0]]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#reader-doc table')[0].querySelector('tr').children[0].style.width), '');
};

await runCases(cases, (caseList ?? '').split(','), hostPath, (s, host, shots, caseName) => cases[caseName](s, host, shots));
