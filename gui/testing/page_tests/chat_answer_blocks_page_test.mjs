// Browser tests of a chat answer's blocks on the real page (asset table, content-security policy,
// editor library, catalogue) against the real back end: a recorded answer with diagrams, code,
// Markdown documents, tables, a formula and file cards is drawn by the message list; its blocks
// copy to the clipboard and save through the save dialog into a real vault.
//
// Usage: node chat_answer_blocks_page_test.mjs <case>[,<case>...] <path of lorvex_page_test_host>
import assert from 'node:assert/strict';
import path from 'node:path';
import { runCases, waitInPage } from './page_harness.mjs';

const [caseList, hostPath] = process.argv.slice(2);

const PIE = 'pie title Pets\n  "Dogs" : 1\n  "Cats" : 1\n  "Fish" : 2';
const XY = 'xychart-beta\n  x-axis [Q1, Q2]\n  bar [1, 2]\n  line [3, 4]';
const BROKEN = 'flowchart LR\n  A -->';

const ANSWER = [
  '## Overview', '',
  '```mermaid', PIE, '```', '',
  '```mermaid', XY, '```', '',
  '```mermaid', BROKEN, '```', '',
  '```python', 'print("hi")', '```', '',
  '```md', '# Plan', '', '- step one', '```', '',
  '```md', '   ', '```', '',
  '### Budget', '',
  '| Item | Cost |', '|---|---|', '| a\\|b | 3 |', '',
  'Energy: $$E=mc^2$$', '',
].join('\n');

const BARE_TABLE = 'Here:\n\n| Name | Qty |\n|---|---|\n| x | 1 |\n';

const MESSAGES = [
  { id: 'u1', role: 'user', content: 'How many pets\ndo we have in the household?' },
  {
    id: 'a1', role: 'assistant', status: 'complete', content: ANSWER,
    files: [
      { id: 'f-video', fileName: 'clip.mp4', mime: 'video/mp4', size: 2621440 },
      { id: 'f-zip', fileName: 'data.zip', mime: 'application/zip', size: 1536 },
    ],
  },
  { id: 'u2', role: 'user', content: 'List the stock\nplease, all of it' },
  { id: 'a2', role: 'assistant', status: 'complete', content: BARE_TABLE },
];

async function mountList(page, messages) {
  await page.evaluate(async (initial) => {
    const { createMessageList } = await import('/js/workspaces/chat/messages.js');
    const host = document.createElement('div');
    host.id = 'chat-test-host';
    host.style.cssText = 'position:fixed;inset:0;z-index:900;background:var(--bg-main, #fff);display:flex;flex-direction:column';
    const list = document.createElement('div');
    list.style.cssText = 'flex:1;min-height:0';
    host.append(list);
    document.body.append(host);
    const calls = [];
    let messages = initial;
    const ctx = {
      container: list,
      getSession: () => ({ id: 's1', remoteKb: false, categoryIds: [] }),
      getMessages: () => messages,
      setMessages: (m) => { messages = m; },
      isGrounded: () => false,
      putIntoComposer: (v) => calls.push(['putIntoComposer', v]),
    };
    window.__chat = { list: createMessageList(ctx), calls, ctx };
    window.__chat.list.render();
  }, messages);
}

const within = (page, what, cond, arg) => page.waitForFunction(cond, arg, { timeout: 60000 }).catch((e) => {
  throw new Error(`waiting for ${what}: ${e.message}`);
});

const card = (i) => `.chat-msg-assistant[data-message-id="a1"] .chat-mermaid-card >> nth=${i}`;

const cases = {
  async chat_answer_blocks_render_copy_and_save(session, host, shots) {
    await session.backend('vault_init', { path: path.join(host.home, 'blocks.vault') });
    await session.backend('categories_create', { name: 'Notes' });
    const { page, context } = await session.openPage({ width: 1200, height: 900 });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.origin() });
    await session.load(page);
    await mountList(page, MESSAGES);
    await within(page, 'the three diagrams drawn or refused', () => {
      const cards = [...document.querySelectorAll('.chat-msg-assistant[data-message-id="a1"] .chat-mermaid-card')];
      return cards.length === 3 && cards.every((c) => c.dataset.rendered);
    });
    const diagrams = await page.evaluate(() => [...document.querySelectorAll('.chat-msg-assistant[data-message-id="a1"] .chat-mermaid-card')].map((c) => ({
      rendered: c.dataset.rendered, view: c.dataset.view, title: c.querySelector('.chat-diagram-title').textContent,
      table: !!c.querySelector('[data-diagram-act="table"]'), svg: !!c.querySelector('.chat-diagram-svg svg'),
      error: !c.querySelector('.chat-diagram-error').hidden,
    })));
    const [typeChart, typeFlow, failedText] = await page.evaluate(async () => {
      const { t } = await import('/js/i18n.js');
      return [t('gui.chat.mermaid.type_chart'), t('gui.chat.mermaid.type_flowchart'), t('gui.chat.mermaid.render_failed')];
    });
    assert.deepEqual(diagrams, [
      { rendered: 'ok', view: 'chart', title: 'Pets', table: true, svg: true, error: false },
      { rendered: 'ok', view: 'chart', title: typeChart, table: true, svg: true, error: false },
      { rendered: 'failed', view: 'source', title: typeFlow, table: false, svg: false, error: true },
    ]);
    assert.equal(await page.textContent(`${card(2)} >> .chat-diagram-error`), failedText);

    // The pie's data table: shares of 1, 1 and 2; the button toggles back to the chart.
    await page.click(`${card(0)} >> [data-diagram-act="table"]`);
    const pie = await page.evaluate(() => {
      const c = document.querySelectorAll('.chat-msg-assistant[data-message-id="a1"] .chat-mermaid-card')[0];
      const view = c.querySelector('[data-view="table"]');
      return { hidden: view.hidden, chartHidden: c.querySelector('[data-view="chart"]').hidden, rows: [...view.querySelectorAll('tbody tr')].map((r) => [...r.cells].map((x) => x.textContent)) };
    });
    assert.deepEqual(pie, { hidden: false, chartHidden: true, rows: [['Dogs', '1', '25.0%'], ['Cats', '1', '25.0%'], ['Fish', '2', '50.0%']] });
    await page.click(`${card(0)} >> [data-diagram-act="table"]`);
    assert.equal(await page.getAttribute(card(0), 'data-view'), 'chart');
    // Two series without a y title: numbered value columns.
    await page.click(`${card(1)} >> [data-diagram-act="table"]`);
    const xyHead = await page.evaluate(() => [...document.querySelectorAll('.chat-msg-assistant[data-message-id="a1"] .chat-mermaid-card')[1].querySelectorAll('[data-view="table"] th')].map((x) => x.textContent));
    assert.deepEqual(xyHead, ['#', 'Category', 'Value (1)', 'Value (2)']);
    // Copying the source marks the button and puts the source on the clipboard.
    await page.click(`${card(0)} >> [data-diagram-act="copy"]`);
    await within(page, 'the copy mark', () => !!document.querySelector('.chat-mermaid-card [data-diagram-act="copy"].is-copied'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), PIE);

    // Code blocks: the library's bar with a wrap toggle; Markdown documents preview and save; a
    // blank one gets neither.
    await within(page, 'the code bars', () => document.querySelectorAll('.chat-msg-assistant[data-message-id="a1"] .code-block-bar').length >= 3);
    const code = await page.evaluate(() => {
      const root = document.querySelector('.chat-msg-assistant[data-message-id="a1"] .chat-answer-text');
      const pres = [...root.querySelectorAll('pre.md-code')];
      return pres.map((pre) => ({
        language: pre.dataset.language, wrap: !!pre.previousElementSibling?.querySelector('.code-block-wrap'),
        preview: !!pre.previousElementSibling?.querySelector('.chat-md-preview'), save: !!pre.previousElementSibling?.querySelector('.chat-md-save'),
      }));
    });
    assert.deepEqual(code, [
      { language: 'python', wrap: true, preview: false, save: false },
      { language: 'md', wrap: true, preview: true, save: true },
      { language: 'md', wrap: true, preview: false, save: false },
    ]);
    await page.click('pre.md-code[data-language="python"] >> xpath=preceding-sibling::div[1] >> .code-block-wrap');
    assert.ok(await page.evaluate(() => document.querySelector('pre.md-code[data-language="python"]').classList.contains('is-wrapped')));
    await page.click('.chat-md-preview');
    await within(page, 'the rendered document', () => document.querySelector('.chat-md-rendered:not([hidden]) h1')?.textContent === 'Plan');
    assert.ok(await page.evaluate(() => document.querySelectorAll('pre.md-code[data-language="md"]')[0].hidden));

    // Tables: copy the stored source, and a rebuilt one escapes the pipe; the heading's table
    // saves with the heading.
    const tableBar = '.chat-msg-assistant[data-message-id="a1"] .chat-table-bar';
    await page.click(`${tableBar} [data-table-act="copy"]`);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '| Item | Cost |\n|---|---|\n| a\\|b | 3 |');
    await within(page, 'the table copy mark', () => !!document.querySelector('.chat-table-bar [data-table-act="copy"].is-copied'));
    const rebuilt = await page.evaluate(async () => {
      const { tableMarkdown } = await import('/js/workspaces/chat/answer-blocks.js');
      const wrap = document.querySelector('.chat-msg-assistant[data-message-id="a1"] .md-table-wrap');
      const copy = wrap.cloneNode(true);
      delete copy.dataset.raw;
      return tableMarkdown(copy);
    });
    assert.equal(rebuilt, '| Item | Cost |\n| --- | --- |\n| a\\|b | 3 |');
    // The formula is typeset.
    await within(page, 'the formula', () => !!document.querySelector('.chat-msg-assistant[data-message-id="a1"] [data-formula] .katex'));

    await page.click(`${tableBar} [data-table-act="save"]`);
    await within(page, 'the save dialog, prepared', () => {
      const d = document.querySelector('dialog.chat-save-dialog[open]');
      return d && !d.querySelector('.chat-save-submit').disabled;
    });
    const dialog = await page.evaluate(() => {
      const d = document.querySelector('dialog.chat-save-dialog');
      return {
        title: d.querySelector('.chat-save-title').value, focused: document.activeElement === d.querySelector('.chat-save-title'),
        remote: d.querySelector('[data-target="remote"]').hidden, storage: d.querySelector('[data-target="storage"]').disabled,
        hint: !d.querySelector('.chat-save-storage-hint').hidden, active: d.querySelector('.chat-save-targets .is-active')?.dataset.target,
        categories: [...d.querySelectorAll('.chat-save-category option')].map((o) => o.value),
      };
    });
    assert.deepEqual(dialog, {
      title: 'Budget', focused: true, remote: true, storage: true, hint: true, active: 'local',
      categories: ['', 'Notes', '__new__'],
    });
    await page.selectOption('dialog.chat-save-dialog .chat-save-category', 'Notes');
    await page.keyboard.press('Enter');
    await within(page, 'the dialog closed', () => !document.querySelector('dialog.chat-save-dialog[open]'));
    await within(page, 'the table save marked', () => document.querySelector('.chat-table-bar [data-table-act="save"]').disabled);
    const docs = await session.backend('docs_list');
    const budget = docs.find((d) => d.title === 'Budget');
    assert.ok(budget, JSON.stringify(docs));
    const view = await session.backend('docs_view', { documentId: budget.id, versionNo: null });
    assert.equal(view.markdown.trim(), '### Budget\n\n| Item | Cost |\n|---|---|\n| a\\|b | 3 |');

    // A table without a heading is titled with its question's first 30 characters.
    await page.click('.chat-msg-assistant[data-message-id="a2"] [data-table-act="save"]');
    await within(page, 'the second save dialog', () => document.querySelector('dialog.chat-save-dialog[open] .chat-save-title')?.value);
    assert.equal(await page.inputValue('dialog.chat-save-dialog .chat-save-title'), 'List the stock please, all of ');
    await page.click('dialog.chat-save-dialog [data-act="cancel"]');

    // The answer's own save: titled by its first heading, into a new category.
    await page.click('.chat-msg-assistant[data-message-id="a1"] [data-act="save-kb"]');
    await within(page, 'the answer save dialog', () => {
      const d = document.querySelector('dialog.chat-save-dialog[open]');
      return d && !d.querySelector('.chat-save-submit').disabled;
    });
    assert.equal(await page.inputValue('dialog.chat-save-dialog .chat-save-title'), 'Overview');
    await page.selectOption('dialog.chat-save-dialog .chat-save-category', '__new__');
    assert.equal(await page.isVisible('dialog.chat-save-dialog .chat-save-new-category'), true);
    // Without a name the field takes the focus and nothing is saved.
    await page.click('dialog.chat-save-dialog .chat-save-submit');
    await within(page, 'the name field focused', () => document.activeElement?.classList.contains('chat-save-new-category-name'));
    // A category that exists already is refused: the failure is toasted, the dialog stays open.
    // (Waited for by its text: a count of toasts races with earlier toasts running out.)
    await page.fill('dialog.chat-save-dialog .chat-save-new-category-name', 'Notes');
    await page.click('dialog.chat-save-dialog .chat-save-submit');
    await within(page, 'the refusal toasted', () => [...document.querySelectorAll('.toast')].some((x) => /already exists/.test(x.textContent)) &&
      !document.querySelector('dialog.chat-save-dialog .chat-save-submit').disabled);
    assert.equal(await page.isVisible('dialog.chat-save-dialog[open]'), true);
    assert.equal((await session.backend('docs_list')).some((d) => d.title === 'Overview'), false);
    await page.fill('dialog.chat-save-dialog .chat-save-new-category-name', 'Fresh');
    await page.screenshot({ path: path.join(shots, 'chat-save-dialog-1200.png') });
    await page.click('dialog.chat-save-dialog .chat-save-submit');
    await within(page, 'the answer marked saved', () => document.querySelector('.chat-msg-assistant[data-message-id="a1"] [data-act="save-kb"]')?.disabled);
    const categories = (await session.backend('categories_list')).categories;
    assert.equal(categories.find((c) => c.name === 'Fresh')?.document_count, 1, JSON.stringify(categories));
    const overview = (await session.backend('docs_list')).find((d) => d.title === 'Overview');
    const saved = await session.backend('docs_view', { documentId: overview.id, versionNo: null });
    assert.ok(saved.markdown.includes('```mermaid') && saved.markdown.includes('### Budget'), saved.markdown);

    // File cards: the video cannot be read here, the archive is a compact card with its size.
    await within(page, 'the video failure', () => !document.querySelector('.chat-file-card.is-video .chat-file-video-error').hidden);
    const files = await page.evaluate(() => [...document.querySelectorAll('.chat-file-card')].map((c) => ({
      kind: c.classList.contains('is-video') ? 'video' : (c.classList.contains('is-compact') ? 'compact' : 'other'),
      size: c.querySelector('.chat-file-size').textContent, download: !!c.querySelector('[data-act="file-download"]'),
    })));
    assert.deepEqual(files, [{ kind: 'video', size: '2.5 MB', download: true }, { kind: 'compact', size: '1.5 kB', download: true }]);

    await page.evaluate(() => { document.getElementById('toast-container').innerHTML = ''; });
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 900 });
      await page.evaluate(() => document.querySelector('.chat-msg-assistant[data-message-id="a1"]').scrollIntoView());
      await page.screenshot({ path: path.join(shots, `chat-answer-blocks-${width}.png`) });
      await page.evaluate(() => document.querySelectorAll('.chat-mermaid-card')[2].scrollIntoView());
      await page.screenshot({ path: path.join(shots, `chat-answer-blocks-code-${width}.png`) });
    }
  },

  async chat_save_dialog_stores_an_answer_in_storage(session, host, shots) {
    const bucket = await session.control('/setup/storage', {});
    assert.equal(bucket.ready, true);
    await session.backend('vault_init', { path: path.join(host.home, 'save.vault') });
    const profiles = await session.backend('storage_profile_save', {
      profile: { id: null, name: 'Media', provider: 'aws_s3', endpoint: '', region: bucket.region, bucket: bucket.bucket, accessKeyId: bucket.accessKeyId },
      secret: bucket.secret,
    });
    const profileId = profiles[0].id;
    const { page } = await session.openPage({ width: 1200, height: 900 });
    await session.load(page);
    await mountList(page, [{ id: 'u1', role: 'user', content: 'q' }, { id: 'a1', role: 'assistant', status: 'complete', content: '## Stored answer\n\n汉字 and text' }]);
    await page.click('.chat-msg-assistant[data-message-id="a1"] [data-act="save-kb"]');
    await within(page, 'the save dialog, prepared', () => {
      const d = document.querySelector('dialog.chat-save-dialog[open]');
      return d && !d.querySelector('.chat-save-submit').disabled && !d.querySelector('[data-target="storage"]').disabled;
    });
    await page.click('dialog.chat-save-dialog [data-target="storage"]');
    await within(page, 'the storage fields', () => !document.querySelector('dialog.chat-save-dialog .chat-save-storage-group').hidden &&
      !document.querySelector('dialog.chat-save-dialog .chat-save-submit').disabled);
    assert.equal(await page.inputValue('dialog.chat-save-dialog .chat-save-profile'), profileId);
    await page.fill('dialog.chat-save-dialog .chat-save-directory', ' /notes//2026 ');
    await page.screenshot({ path: path.join(shots, 'chat-save-storage-1200.png') });
    await page.click('dialog.chat-save-dialog .chat-save-submit');
    await within(page, 'the dialog closed', () => !document.querySelector('dialog.chat-save-dialog[open]'));
    const listed = await session.backend('storage_list', { profileId, prefix: 'notes/2026' });
    assert.deepEqual(listed.objects.map((o) => o.key), ['notes/2026/Stored answer.md']);
    const bytes = await page.evaluate(async (id) => {
      const { Api } = await import('/js/api.js');
      return new TextDecoder().decode(await Api.storageObjectRead({ profileId: id, key: 'notes/2026/Stored answer.md' }));
    }, profileId);
    assert.equal(bytes, '## Stored answer\n\n汉字 and text');
  },

  async chat_answer_blocks_redraw_once_per_theme_change(session) {
    const { page } = await session.openPage({ width: 960, height: 800 });
    await session.load(page);
    await mountList(page, [{ id: 'u1', role: 'user', content: 'q' }, {
      id: 'a1', role: 'assistant', status: 'complete', content: `\`\`\`mermaid\n${PIE}\n\`\`\`\n\n\`\`\`mermaid\n${XY}\n\`\`\``,
    }]);
    await within(page, 'both diagrams drawn', () => [...document.querySelectorAll('.chat-mermaid-card')].filter((c) => c.dataset.rendered === 'ok').length === 2);
    const first = await page.evaluate(() => {
      window.__draws = 0;
      const observer = new MutationObserver((records) => { window.__draws += records.filter((r) => r.addedNodes.length).length; });
      for (const svg of document.querySelectorAll('.chat-diagram-svg')) observer.observe(svg, { childList: true });
      return [...document.querySelectorAll('.chat-mermaid-card')].map((c) => c.dataset.renderedTheme);
    });
    const light = first[0];
    const dark = light === 'dark' ? 'light' : 'dark';
    // The same theme set again is no change; a new theme draws each card once.
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), light);
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), dark);
    await within(page, 'both cards in the new theme', (t) => [...document.querySelectorAll('.chat-mermaid-card')].every((c) => c.dataset.renderedTheme === t), dark);
    assert.equal(await page.evaluate(() => window.__draws), 2);
    assert.deepEqual(first, [light, light]);
  },

  async chat_image_viewer_steps_through_a_group(session) {
    const { page } = await session.openPage({ width: 1200, height: 800 });
    await session.load(page);
    const pixel = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
    await mountList(page, [{ id: 'u1', role: 'user', content: 'look', attachments: [] }, {
      id: 'a1', role: 'assistant', status: 'complete', content: 'Pictures',
      attachments: ['i1', 'i2', 'i3'].map((id) => ({ id, thumbnailDataUrl: pixel })),
    }]);
    await page.click('.chat-answer-images img.chat-thumb >> nth=1');
    await within(page, 'the viewer', () => !!document.querySelector('dialog.chat-image-viewer[open]'));
    const state = () => page.evaluate(() => {
      const d = document.querySelector('dialog.chat-image-viewer');
      return d ? { count: d.querySelector('.chat-image-viewer-count').textContent, prev: d.querySelector('[data-viewer="prev"]').disabled, next: d.querySelector('[data-viewer="next"]').disabled } : null;
    });
    assert.deepEqual(await state(), { count: '2 / 3', prev: false, next: false });
    // The pictures cannot be read in this build: each read failure says so.
    await waitInPage(page, 'the load failure toast', async () => {
      const { t } = await import('/js/i18n.js');
      return [...document.querySelectorAll('.toast')].some((x) => x.textContent.includes(t('gui.chat.image_load_failed')));
    });
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await state(), { count: '3 / 3', prev: false, next: true });
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await state(), { count: '3 / 3', prev: false, next: true });
    await page.click('dialog.chat-image-viewer [data-viewer="prev"]');
    await page.click('dialog.chat-image-viewer [data-viewer="prev"]');
    assert.deepEqual(await state(), { count: '1 / 3', prev: true, next: false });
    await page.click('dialog.chat-image-viewer [data-viewer="close"]');
    assert.equal(await state(), null);
  },

  async chat_qr_card_asks_the_back_end_and_draws_codes(session, host, shots) {
    await session.backend('vault_init', { path: path.join(host.home, 'qr.vault') });
    const { page } = await session.openPage({ width: 1200, height: 800 });
    await session.load(page);
    // An answer with a QR scan step whose question is not stored: the back end's card is empty,
    // and dismissing fails because no such message exists; the button comes back.
    const got = await page.evaluate(async () => {
      const { createQrCards } = await import('/js/workspaces/chat/qr-card.js');
      const { ensureStyleSheet } = await import('/js/style-sheets.js');
      ensureStyleSheet('chat');
      const host = document.createElement('div');
      host.style.cssText = 'position:fixed;inset:0;z-index:900;background:var(--bg-main, #fff);padding:24px;overflow:auto';
      host.innerHTML = '<div class="chat-msg" data-message-id="missing-answer"><div class="chat-qr-slot"></div></div>' +
        '<div class="chat-msg" data-message-id="sample"><div class="chat-qr-slot"></div></div>';
      document.body.append(host);
      const cards = createQrCards({ isDisposed: () => false });
      host.addEventListener('click', (e) => { cards.handleClick(e); });
      window.__qr = { host, cards };
      cards.mountAnswer(host.children[0], { id: 'missing-answer', toolSteps: [{ tool: 'qr_scan', status: 'ok' }] });
      cards.mountAnswer(host.children[1], { id: 'sample', toolSteps: [{ tool: 'qr_scan', status: 'failed' }] });
      await window.__waitFor('the card', () => host.querySelector('.chat-qr-slot').dataset.qr === 'ready', { timeoutMs: 20000 });
      return { head: host.querySelector('.chat-qr-head > span').textContent, skip: !!host.querySelector('[data-qr="skip"]'), other: host.children[1].querySelector('.chat-qr-slot').innerHTML };
    });
    const heading = await page.evaluate(async () => (await import('/js/i18n.js')).t('gui.chat.qr.heading', { count: 0 }));
    assert.deepEqual(got, { head: heading, skip: true, other: '' });
    await page.click('[data-message-id="missing-answer"] [data-qr="skip"]');
    await within(page, 'the failure toast and the button back', () => document.querySelectorAll('.toast').length > 0 &&
      !document.querySelector('[data-message-id="missing-answer"] [data-qr="skip"]').disabled);

    // The drawing of a card with read and unread codes over the picture.
    await page.evaluate(async () => {
      const { qrCardHtml } = await import('/js/workspaces/chat/qr-card.js');
      const code = (n, x, extra = {}) => ({ code: n, readable: true, bounds: [[x, 0.2], [x + 0.3, 0.2], [x + 0.3, 0.6], [x, 0.6]], content: null, ...extra });
      window.__qr.host.children[1].querySelector('.chat-qr-slot').innerHTML = qrCardHtml({ skipped: false, images: [
        { image: 1, attachmentId: 'p1', codes: [
          code(1, 0.05, { content: { kind: 'web', url: 'https://www.example.org/menu', host: 'www.example.org', trusted: false } }),
          code(2, 0.4, { content: { kind: 'wifi', ssid: 'Cafe', auth: 'WPA', password: 'pw1', hidden: false } }),
          code(3, 0.7, { readable: false })] },
        { image: 2, attachmentId: 'p2', codes: [code(1, 0.3)] }] });
    });
    const drawn = await page.evaluate(() => ({
      polygons: document.querySelectorAll('[data-message-id="sample"] polygon').length,
      read: document.querySelectorAll('[data-message-id="sample"] polygon.is-read').length,
      buttons: [...document.querySelectorAll('[data-message-id="sample"] [data-qr]')].map((b) => b.dataset.qr),
    }));
    assert.deepEqual(drawn, { polygons: 4, read: 2, buttons: ['open', 'copy', 'copy', 'read'] });
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 800 });
      await page.screenshot({ path: path.join(shots, `chat-qr-card-${width}.png`) });
    }
  },
};

await runCases(cases, (caseList ?? '').split(','), hostPath, (s, host, shots, caseName) => cases[caseName](s, host, shots));
