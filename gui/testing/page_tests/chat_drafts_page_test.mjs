// Browser tests of the chat's draft bar end to end: the real page against the real back end of
// the page test host, with a fake OpenAI-compatible server (fake_openai.mjs) whose model proposes
// an edit, a new document and a deletion through its tools. Nothing reaches the library until the
// user commits a draft in the bar; each settled draft leaves a record card in the answer.
//
// Usage: node chat_drafts_page_test.mjs <case>[,<case>...] <path of lorvex_page_test_host>
import assert from 'node:assert/strict';
import path from 'node:path';
import { runCases } from './page_harness.mjs';
import { openChat, typeAndSend, waitIdle } from './chat_page_test.mjs';

const [caseList, hostPath] = process.argv.slice(2);

const DOCS = [
  { name: 'tides.md', text: '# Tides\n\nThe tide at Lorvex harbour rises twice a day, pulled by the moon.\n' },
  { name: 'bread.md', text: '# Bread\n\nSourdough bread needs a starter fed with flour and water every day.\n' },
];

let shown = null;

// A turn whose model calls the given tools, then answers.
async function proposeThroughTheModel(page, fake, calls) {
  fake.enqueue(
    { toolCalls: calls.map(([name, args]) => ({ name, arguments: JSON.stringify(args) })) },
    { tokens: ['Proposed; ', 'review the cards below.'] },
  );
  await typeAndSend(page, '请修改 Tides 文档里 tide 的说法，新建 Harbour notes，并删除 Bread 文档');
  await waitIdle(page);
}

const draftItems = (page) => page.evaluate(() => [...document.querySelectorAll('.chat-draft-bar .draft-item')]
  .map((el) => ({ kind: el.dataset.kind, text: el.innerText.replace(/\s+/g, ' ').trim() })));

const waitItems = (page, n) => page.waitForFunction((count) =>
  document.querySelectorAll('.chat-draft-bar .draft-item').length === count &&
  !document.querySelector('.chat-draft-bar [data-draft-act][disabled]'), n);

const item = (kind) => `.chat-draft-bar .draft-item[data-kind="${kind}"]`;

async function titles(s) {
  const list = await s.backend('docs_list');
  const rows = Array.isArray(list) ? list : (list?.documents ?? []);
  return rows.map((d) => d.title).sort();
}

async function confirmDialog(page) {
  await page.waitForSelector('#confirm-modal[open] #btn-confirm-ok');
  await page.click('#btn-confirm-ok');
}

const cases = {
  // The model proposes all three kinds; the bar lists them and the library is untouched; each is
  // committed or discarded from the bar and leaves its record card.
  async chat_draft_bar_commits_and_discards_each_kind(s, host, shots) {
    const { page, fake } = await openChat(s, host, { documents: DOCS });
    shown = { page, fake };
    const before = await titles(s);
    await proposeThroughTheModel(page, fake, [
      ['kb_edit', { document: 'tides', edits: [{ old_text: 'twice a day', new_text: 'two times a day' }] }],
      ['kb_create', { title: 'Harbour notes', markdown: '# Harbour notes\n\nBoats leave at dawn.\n' }],
      ['kb_delete', { document: 'bread', reason: 'an outdated recipe' }],
    ]);
    await waitItems(page, 3);
    const listed = await draftItems(page);
    assert.deepEqual(listed.map((d) => d.kind).sort(), ['create', 'delete', 'edit']);
    assert.match(listed.find((d) => d.kind === 'delete').text, /an outdated recipe/);
    assert.deepEqual(await titles(s), before, 'nothing reaches the library before a commit');
    // The pane shows the new document the turn drafted last; the bar stays usable beside it.
    await page.waitForSelector('.chat-fill-pane:not([hidden]) [data-tw="save"]');
    await page.mouse.move(0, 400);
    await page.evaluate(() => document.activeElement?.blur());
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 800 });
      await page.locator('.chat-draft-bar').scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(shots, `chat-draft-bar-${width}.png`) });
      const overflow = await page.evaluate(() => {
        const bar = document.querySelector('.chat-draft-bar');
        return bar.scrollWidth - bar.clientWidth;
      });
      assert.ok(overflow <= 1, `the bar fits at ${width} px (overflow ${overflow})`);
    }

    // The edit's difference, then its commit: a new version, a record card with the counts.
    await page.click(`${item('edit')} [data-draft-act="diff"]`);
    await page.waitForSelector(`${item('edit')} .draft-diff .diff-add`);
    assert.match(await page.innerText(`${item('edit')} .draft-diff`), /two times a day/);
    await page.screenshot({ path: path.join(shots, 'chat-draft-diff.png') });
    await page.click(`${item('edit')} [data-draft-act="commit"]`);
    await page.waitForSelector('.chat-op-record .op-record-head');
    await waitItems(page, 2);
    const record = await page.innerText('.chat-op-record');
    assert.match(record, /tides/);
    assert.match(record, /\+1/);
    const tides = (await s.backend('docs_list')).find?.((d) => d.title === 'tides') ??
      (await s.backend('docs_list')).documents.find((d) => d.title === 'tides');
    const versions = await s.backend('docs_versions', { documentId: tides.id });
    assert.equal((Array.isArray(versions) ? versions : versions.versions).length, 2);

    // A new document without a title is refused; with one, Enter creates it.
    await page.fill(`${item('create')} .draft-title-input`, '   ');
    await page.click(`${item('create')} [data-draft-act="commit"]`);
    await page.waitForFunction(() => /title/i.test(document.getElementById('toast-container')?.innerText ?? ''));
    await waitItems(page, 2);
    await page.fill(`${item('create')} .draft-title-input`, 'Harbour log');
    await page.press(`${item('create')} .draft-title-input`, 'Enter');
    await waitItems(page, 1);
    assert.ok((await titles(s)).includes('Harbour log'));
    // The pane that showed the new document's draft goes with it.
    await page.waitForFunction(() => document.querySelector('.chat-fill-pane')?.hidden === true);

    // The deletion is kept: no dialog, the document stays, the bar goes with its last draft.
    await page.click(`${item('delete')} [data-draft-act="discard"]`);
    await page.waitForFunction(() => !document.querySelector('.chat-draft-bar'));
    assert.ok((await titles(s)).includes('bread'));
    await page.waitForFunction(() => document.querySelectorAll('.chat-op-record .op-record-head').length === 3);
    // The committed record shows the difference between the two versions it names.
    await page.click('.chat-op-record [data-op-act="diff"]');
    await page.waitForSelector('.chat-op-record .op-record-diff:not([hidden]) .diff-add');
    assert.match(await page.innerText('.chat-op-record .op-record-diff'), /two times a day/);
    await page.screenshot({ path: path.join(shots, 'chat-draft-records.png') });
  },

  // A version written after the draft was shown makes its commit refuse; the replay brings the
  // draft onto the new version and the commit then goes through.
  async chat_draft_bar_refuses_a_stale_edit_until_replayed(s, host) {
    const { page, fake } = await openChat(s, host, { documents: DOCS });
    shown = { page, fake };
    await proposeThroughTheModel(page, fake, [
      ['kb_edit', { document: 'tides', edits: [{ old_text: 'pulled by the moon', new_text: 'pulled by the Moon' }] }],
      ['kb_delete', { document: 'bread' }],
    ]);
    await waitItems(page, 2);
    const list = await s.backend('docs_list');
    const tides = (Array.isArray(list) ? list : list.documents).find((d) => d.title === 'tides');
    const versions = await s.backend('docs_versions', { documentId: tides.id });
    const head = (Array.isArray(versions) ? versions : versions.versions).at(-1);
    await s.backend('docs_save_content', {
      documentId: tides.id, versionId: head.id,
      markdown: '# Tides\n\nNote: tables at the office.\n\nThe tide at Lorvex harbour rises twice a day, pulled by the moon.\n',
    });
    // The bar still shows the draft fresh: its commit is refused and writes nothing.
    await page.click(`${item('edit')} [data-draft-act="commit"]`);
    await page.waitForSelector(`${item('edit')}.is-stale [data-draft-act="replay"]`);
    const after = await s.backend('docs_versions', { documentId: tides.id });
    assert.equal((Array.isArray(after) ? after : after.versions).length, 2);
    await page.click(`${item('edit')} [data-draft-act="replay"]`);
    await page.waitForSelector(`${item('edit')}:not(.is-stale) [data-draft-act="commit"]:not([disabled])`);
    await page.click(`${item('edit')} [data-draft-act="commit"]`);
    await waitItems(page, 1);
    const final = await s.backend('docs_versions', { documentId: tides.id });
    assert.equal((Array.isArray(final) ? final : final.versions).length, 3);
    const text = await s.backend('docs_view', { documentId: tides.id });
    assert.match(JSON.stringify(text), /Note: tables at the office\.[\s\S]*pulled by the Moon/);

    // The deletion asks first, then deletes.
    await page.click(`${item('delete')} [data-draft-act="commit"]`);
    await confirmDialog(page);
    await page.waitForFunction(() => !document.querySelector('.chat-draft-bar'));
    assert.ok(!(await titles(s)).includes('bread'));
  },
};

const paneBadge = (page) => page.evaluate(() => document.querySelector('.chat-fill-pane .tw-badge')?.innerText ?? '');
const waitPaneSettled = (page) => page.waitForFunction(() => {
  const pane = document.querySelector('.chat-fill-pane');
  return pane && !pane.hidden && pane.querySelector('[data-tw="save"]:not([disabled])');
});

// The fill pane: a new document the model drafted is revealed line by line and settles; skip
// shows it at once, replay plays it again; a template's blanks are typed one by one; the bar's
// preview opens a draft settled; saving an edit from the pane writes a new version of that
// document (not a new document), saving a new one creates it, discarding drops the draft; the
// typing sound is remembered.
cases.chat_fill_pane_plays_saves_and_discards_drafts = async (s, host, shots) => {
  const form = { name: 'form.md', text: '# Lease form\n\nTenant: {{tenant}}\n\nRent: ______ per month\n\nSigned on 【 】.\n' };
  const { page, fake } = await openChat(s, host, { documents: [...DOCS, form] });
  shown = { page, fake };
  const before = await titles(s);
  // A long new document: the reveal takes long enough to be seen typing, then skipped.
  const body = ['# Harbour notes', '', ...Array.from({ length: 40 }, (_, i) => `Line ${i + 1}: boats leave at dawn and come back at dusk.`)].join('\n');
  fake.enqueue(
    { toolCalls: [{ name: 'kb_create', arguments: JSON.stringify({ title: 'Harbour notes', markdown: body }) }] },
    { tokens: ['Drafted; ', 'see the pane.'] },
  );
  await typeAndSend(page, '新建一篇 Harbour notes 文档');
  await page.waitForFunction(() => {
    const pane = document.querySelector('.chat-fill-pane');
    return pane && !pane.hidden && pane.querySelector('[data-tw="skip"]') && /Line 1:/.test(pane.querySelector('.tw-body')?.innerText ?? '');
  });
  assert.match(await page.innerText('.chat-fill-pane .tw-title'), /Harbour notes/);
  await page.click('.chat-fill-pane [data-tw="skip"]');
  await waitPaneSettled(page);
  assert.match(await page.innerText('.chat-fill-pane .tw-body'), /Line 40: boats leave/);
  assert.match(await paneBadge(page), /Draft ready/);
  await waitIdle(page);
  await page.mouse.move(0, 400);
  await page.evaluate(() => document.activeElement?.blur());
  for (const width of [1200, 960]) {
    await page.setViewportSize({ width, height: 800 });
    await page.screenshot({ path: path.join(shots, `chat-fill-pane-${width}.png`) });
    const box = await page.evaluate(() => {
      const r = document.querySelector('.chat-fill-pane').getBoundingClientRect();
      return { left: r.left, right: r.right, width: r.width, view: window.innerWidth };
    });
    assert.ok(box.right <= box.view + 1 && box.width >= 280, `the pane fits at ${width} px: ${JSON.stringify(box)}`);
  }
  // Replay plays it again (the skip button is back while it types), the sound switch is kept.
  await page.click('.chat-fill-pane [data-tw="replay"]');
  await page.waitForSelector('.chat-fill-pane [data-tw="skip"]');
  await page.click('.chat-fill-pane [data-tw="skip"]');
  await waitPaneSettled(page);
  await page.click('.chat-fill-pane [data-tw="sound"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('lorvex_typewriter_sound')), 'true');
  await page.click('.chat-fill-pane [data-tw="sound"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('lorvex_typewriter_sound')), 'false');
  // Its difference is the whole text added; saving creates the document and closes the pane.
  await page.click('.chat-fill-pane [data-tw="view-diff"]');
  await page.waitForSelector('.chat-fill-pane .tw-diff .diff-add');
  await page.click('.chat-fill-pane [data-tw="save"]');
  await page.waitForFunction(() => document.querySelector('.chat-fill-pane')?.hidden === true);
  await page.waitForFunction(() => !document.querySelector('.chat-draft-bar'));
  assert.deepEqual(await titles(s), [...before, 'Harbour notes'].sort());

  // An edit of the form: its blanks are typed one by one before the edited text shows.
  fake.enqueue(
    { toolCalls: [{ name: 'kb_edit', arguments: JSON.stringify({ document: 'form', edits: [{ old_text: '{{tenant}}', new_text: 'Orla Brennan' }] }) }] },
    { tokens: ['Edited.'] },
  );
  await typeAndSend(page, '请修改 form 文档，把租户填成 Orla Brennan');
  await page.waitForFunction(() => /Filling/.test(document.querySelector('.chat-fill-pane .tw-badge')?.innerText ?? ''));
  assert.equal(await page.locator('.chat-fill-pane .tw-blank').count(), 3);
  await waitPaneSettled(page);
  assert.match(await page.innerText('.chat-fill-pane .tw-body'), /Tenant: Orla Brennan/);
  assert.match(await paneBadge(page), /3 filled, 0 left open/);
  await waitIdle(page);
  await page.evaluate(() => document.activeElement?.blur());
  await page.screenshot({ path: path.join(shots, 'chat-fill-pane-edit.png') });
  // Closed, then opened again settled from the bar's preview, in its difference view on request.
  await page.click('.chat-fill-pane [data-tw="close"]');
  await page.waitForFunction(() => document.querySelector('.chat-fill-pane')?.hidden === true);
  await waitItems(page, 1);
  await page.click(`${item('edit')} [data-draft-act="preview"]`);
  await waitPaneSettled(page);
  assert.equal(await page.locator('.chat-fill-pane [data-tw="skip"]').count(), 0);
  await page.click('.chat-fill-pane [data-tw="view-diff"]');
  await page.waitForSelector('.chat-fill-pane .tw-diff .diff-add');
  assert.match(await page.innerText('.chat-fill-pane .tw-diff'), /Orla Brennan/);
  // Saving the edit from the pane writes the form's second version, no new document.
  const list = await s.backend('docs_list');
  const formDoc = (Array.isArray(list) ? list : list.documents).find((d) => d.title === 'form');
  await page.click('.chat-fill-pane [data-tw="save"]');
  await page.waitForFunction(() => document.querySelector('.chat-fill-pane')?.hidden === true);
  await page.waitForFunction(() => !document.querySelector('.chat-draft-bar'));
  const versions = await s.backend('docs_versions', { documentId: formDoc.id });
  assert.equal((Array.isArray(versions) ? versions : versions.versions).length, 2);
  assert.deepEqual(await titles(s), [...before, 'Harbour notes'].sort());

  // Discarding from the pane drops the draft and leaves the document as it is.
  fake.enqueue(
    { toolCalls: [{ name: 'kb_edit', arguments: JSON.stringify({ document: 'tides', edits: [{ old_text: 'twice a day', new_text: 'daily' }] }) }] },
    { tokens: ['Edited.'] },
  );
  await typeAndSend(page, '请修改 Tides 文档');
  await waitPaneSettled(page);
  await waitIdle(page);
  await page.click('.chat-fill-pane [data-tw="discard"]');
  await page.waitForFunction(() => document.querySelector('.chat-fill-pane')?.hidden === true);
  await page.waitForFunction(() => !document.querySelector('.chat-draft-bar'));
  const tidesDoc = (await s.backend('docs_list')).find?.((d) => d.title === 'tides') ??
    (await s.backend('docs_list')).documents.find((d) => d.title === 'tides');
  const tidesVersions = await s.backend('docs_versions', { documentId: tidesDoc.id });
  assert.equal((Array.isArray(tidesVersions) ? tidesVersions : tidesVersions.versions).length, 1);
};

async function runWithDiagnosis(s, host, shots, caseName) {
  shown = null;
  try {
    await cases[caseName](s, host, shots);
  } catch (error) {
    if (shown) {
      await shown.page.screenshot({ path: path.join(shots, `${caseName}-failed.png`) }).catch(() => {});
      const state = await shown.page.evaluate(() => ({
        messages: document.querySelector('#chat-messages')?.innerText,
        toasts: document.getElementById('toast-container')?.innerText,
        calls: (window.__calls ?? []).filter((c) => /draft|categor/.test(c.cmd)).map((c) => JSON.stringify(c).slice(0, 200)),
      })).catch((e) => String(e));
      console.error('page at the failure:', JSON.stringify(state), 'model requests:', shown.fake.requests.length);
      const last = shown.fake.requests.at(-1)?.body?.messages ?? [];
      console.error('last request tail:', JSON.stringify(last.slice(-3)).slice(0, 3000));
      console.error('documents:', JSON.stringify(await titles(s).catch((e) => String(e))));
    }
    throw error;
  } finally {
    if (shown) await shown.fake.close().catch(() => {});
    shown = null;
  }
}

await runCases(cases, (caseList ?? '').split(','), hostPath, runWithDiagnosis);
