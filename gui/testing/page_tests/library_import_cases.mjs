// Browser cases of importing into the library against the real back end: the import dialog that
// the shell's import key opens (files and a folder chosen through the native file dialogs, which
// the host answers), its progress view fed by the back end's progress events, and files dropped
// on the window (the window's drag-and-drop events, as the desktop window sends them) imported one
// drop after another. The runner (run_page_test.mjs) hands in its helpers; every wait is on a
// condition.
import assert from 'node:assert/strict';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { waitStore } from './page_harness.mjs';
import { waitFor } from './waits.mjs';

const DRAG_DROP = 'lorvex-window://drag-drop';

export function libraryImportCases(h) {
  const { openPage, load, waitRoute, backend, control, storeGet } = h;
  const emit = (name, payload) => control('/emit', { name, payload });

  // Markdown and text files in English and Chinese, one in a subfolder, and a file the import
  // does not read.
  function writeMaterial(root) {
    const files = {
      'harbour.md': '# Harbour log\n\nThe lighthouse keeper records every passing ship in the harbour log.\n',
      '会议纪要.md': '# 会议纪要\n\n本次会议讨论了灯塔维护计划和港口安全检查。\n',
      'nested/tides.txt': 'Tide tables for the northern bay, spring and neap tides.\n',
      'setup.exe': 'MZ not a document',
    };
    for (const [name, body] of Object.entries(files)) {
      const file = path.join(root, name);
      mkdirSync(path.dirname(file), { recursive: true });
      writeFileSync(file, body);
    }
    return (name) => path.join(root, name);
  }

  const waitCount = (page, text) => page.waitForFunction((t) => document.getElementById('lib-count')?.textContent === t, text);
  const titles = async () => (await backend('docs_list')).map((d) => d.title).sort();
  const openLibrary = async (page) => {
    await load(page, '#local-library');
    await waitRoute(page, 'local-library');
    await page.waitForSelector('#lib-count');
  };
  const toastTexts = (page) => page.$$eval('.toast .toast-message', (els) => els.map((e) => e.textContent));
  const waitToast = (page, fragment) => page.waitForFunction((f) =>
    [...document.querySelectorAll('.toast .toast-message')].some((e) => e.textContent.includes(f)), fragment);
  const dialogsAsked = async () => (await control('/record')).dialogs;
  const drag = (type, paths, x = 600, y = 400) => emit(DRAG_DROP, type === 'leave' ? { type, position: { x, y } } : { type, paths, position: { x, y } });

  return {
    async library_import_dialog_imports_files_and_a_folder() {
      await backend('vault_init', { path: path.join(h.home(), 'vaults', 'import.vault') });
      const file = writeMaterial(path.join(h.home(), 'material'));
      const { page } = await openPage({ width: 1400, height: 900 });
      await openLibrary(page);
      await waitCount(page, '0 documents');

      // Ctrl+O is the shell's import key: the library opens the dialog and consumes the request.
      await page.keyboard.press('Control+o');
      await page.waitForSelector('#lib-import-dialog[open]');
      assert.equal(await storeGet(page, 'importRequested'), false);
      // Nothing chosen: the submit only warns.
      await page.click('#lib-import-submit');
      await waitToast(page, 'Choose files or a folder to import first.');
      assert.equal(await page.isVisible('#lib-import-form'), true);

      // Files: the field shows the count and the paths, the recursive option is off and disabled.
      const before = (await dialogsAsked()).length;
      await control('/dialog', { answer: [file('harbour.md'), file('会议纪要.md')] });
      await page.click('#lib-import-pick-files');
      await page.waitForFunction(() => document.getElementById('lib-import-scope').value.startsWith('2 paths'));
      assert.equal(await page.inputValue('#lib-import-scope'), `2 paths: ${file('harbour.md')}, ${file('会议纪要.md')}`);
      assert.deepEqual(await page.$$eval('#lib-import-path-list li', (li) => li.map((e) => e.textContent)), [file('harbour.md'), file('会议纪要.md')]);
      assert.equal(await page.isChecked('#lib-import-recursive'), false);
      assert.equal(await page.isDisabled('#lib-import-recursive'), true);
      // A folder: one path, the recursive option back on.
      await control('/dialog', { answer: [file('')] });
      await page.click('#lib-import-pick-folder');
      await page.waitForFunction((p) => document.getElementById('lib-import-scope').value === p, file(''));
      assert.equal(await page.isChecked('#lib-import-recursive'), true);
      assert.equal(await page.isDisabled('#lib-import-recursive'), false);
      assert.equal(await page.isVisible('#lib-import-path-list'), false);
      const asked = (await dialogsAsked()).slice(before);
      assert.equal(asked.length, 2);
      assert.notEqual(asked[0].kind, asked[1].kind, 'files and a folder are asked with different choosers');

      // The import: its reply is held after it ran, so the progress its events drew stays shown.
      await control('/hold', { cmd: 'docs_import' });
      await page.click('#lib-import-submit');
      await page.waitForSelector('#lib-import-progress:not([hidden])');
      await waitFor('the import to run', () => control('/held'), { until: (x) => x.waiting === 1 });
      await page.waitForFunction(() => document.getElementById('lib-import-percent').textContent === '100%');
      assert.equal(await page.textContent('#lib-import-stage'), 'Import finished');
      // Progress of another import moves nothing.
      await emit('lorvex://import-progress', { operation_id: 'someone-else', stage: 'parsing', completed: 1, total: 3 });
      await emit('lorvex://import-progress', { operation_id: 'someone-else', stage: 'completed', completed: 3, total: 3 });
      const running = (await storeGet(page, 'operations')).find((o) => o.key === 'source-import');
      assert.equal(running.status, 'running');
      assert.equal(running.progress.stage, 'completed', 'the task centre follows the same events');
      assert.equal(await page.textContent('#lib-import-percent'), '100%');
      await page.screenshot({ path: path.join(h.shots, 'import-dialog-progress.png') });
      await control('/release', { cmd: 'docs_import' });

      // Done: the dialog closes, the summary is kept, the list shows the three documents.
      await page.waitForSelector('#lib-import-dialog', { state: 'detached' });
      await waitCount(page, '3 documents');
      await waitToast(page, '3 imported, 0 failed, 1 issues');
      // No embedding model is installed: the check after the import says so once; declined here.
      await page.waitForSelector('#confirm-modal[open]');
      assert.equal(await page.textContent('#confirm-modal-title'), 'The local embedding model is missing');
      await page.click('#btn-confirm-cancel');
      await page.waitForFunction(() => !document.getElementById('confirm-modal').open);
      // The same check follows every later import of this case; it is declined as it opens.
      await page.evaluate(() => {
        const modal = document.getElementById('confirm-modal');
        new MutationObserver(() => {
          if (modal.open && document.getElementById('confirm-modal-title').textContent === 'The local embedding model is missing') {
            document.getElementById('btn-confirm-cancel').click();
          }
        }).observe(modal, { attributes: true, attributeFilter: ['open'], subtree: true, childList: true, characterData: true });
      });
      const summary = await storeGet(page, 'importResultSummary');
      assert.deepEqual(summary, { $i18n: 'gui.ux.docs.import_result_summary', params: { succeeded: 3, failed: 0, issues: 1 } });
      const done = (await storeGet(page, 'operations')).find((o) => o.key === 'source-import');
      assert.equal(done.status, 'completed');
      assert.deepEqual(done.resultSummary, { messageKey: 'gui.ux.docs.import_result_summary', params: summary.params });
      assert.deepEqual(await titles(), ['harbour', 'tides', '会议纪要'].sort());
      // The imported text is searchable, in both languages.
      await page.fill('#lib-search-input', '灯塔维护');
      await page.press('#lib-search-input', 'Enter');
      await waitCount(page, '1 document');
      assert.equal(await page.textContent('#lib-table tbody tr .lib-title-link'), '会议纪要');
      await page.fill('#lib-search-input', 'lighthouse keeper');
      await page.press('#lib-search-input', 'Enter');
      await page.waitForFunction(() => document.querySelector('#lib-table tbody tr .lib-title-link')?.textContent === 'harbour');
      await page.screenshot({ path: path.join(h.shots, 'import-dialog-done.png') });

      // Importing the same folder again stores nothing new; closing the dialog while an import
      // runs sends it to the background, and its summary still arrives.
      await page.click('#btn-import');
      await page.waitForSelector('#lib-import-dialog[open]');
      await control('/dialog', { answer: [file('')] });
      await page.click('#lib-import-pick-folder');
      await page.waitForFunction((p) => document.getElementById('lib-import-scope').value === p, file(''));
      await control('/hold', { cmd: 'docs_import' });
      await page.click('#lib-import-submit');
      await waitFor('the second import to run', () => control('/held'), { until: (x) => x.waiting === 1 });
      await page.click('#lib-import-cancel');
      await page.waitForSelector('#lib-import-dialog', { state: 'detached' });
      await waitToast(page, 'The import goes on in the background');
      await control('/release', { cmd: 'docs_import' });
      await waitStore(page, 'operations', 'two completed imports',
        (ops) => ops.filter((o) => o.key === 'source-import' && o.status === 'completed').length === 2);
      await waitToast(page, '0 imported, 0 failed, 1 issues');
      assert.equal((await backend('docs_list')).length, 3);

      // A refused import shows the back end's message in the dialog, which offers to choose again.
      const linked = path.join(h.home(), 'linked-material');
      symlinkSync(file(''), linked);
      await page.click('#btn-import');
      await page.waitForSelector('#lib-import-dialog[open]');
      await control('/dialog', { answer: [linked] });
      await page.click('#lib-import-pick-folder');
      await page.waitForFunction((p) => document.getElementById('lib-import-scope').value === p, linked);
      await page.click('#lib-import-submit');
      await page.waitForSelector('#lib-import-error:not([hidden])');
      const message = await page.textContent('#lib-import-error');
      assert.match(message, /real directory/, message);
      assert.doesNotMatch(message, /object Object/);
      await page.screenshot({ path: path.join(h.shots, 'import-dialog-failed.png') });
      await page.click('#lib-import-reconfigure');
      await page.waitForSelector('#lib-import-form:not([hidden])');
      assert.equal(await page.inputValue('#lib-import-scope'), linked);
      assert.equal(await page.isVisible('#lib-import-submit'), true);
      assert.equal((await backend('docs_list')).length, 3);
    },

    async library_drop_imports_queued_drops_in_order() {
      await backend('vault_init', { path: path.join(h.home(), 'vaults', 'drop.vault') });
      const file = writeMaterial(path.join(h.home(), 'dropped'));
      const { page } = await openPage({ width: 1400, height: 900 });
      await openLibrary(page);
      await waitCount(page, '0 documents');

      // A drag over the library shows the drop overlay; leaving hides it, and so does Escape.
      await drag('enter', [file('harbour.md')]);
      await page.waitForSelector('.lib-drop-hover .lib-drop-overlay', { state: 'visible' });
      await drag('leave');
      await page.waitForSelector('.lib-drop-overlay', { state: 'hidden' });
      await drag('over', [file('harbour.md')]);
      await page.waitForSelector('.lib-drop-hover .lib-drop-overlay', { state: 'visible' });
      await page.keyboard.press('Escape');
      await page.waitForSelector('.lib-drop-overlay', { state: 'hidden' });

      // Nothing importable in a drop: a warning, no import.
      await drag('drop', [file('setup.exe')]);
      await waitToast(page, 'No supported documents were found to import.');
      assert.equal((await storeGet(page, 'operations')).filter((o) => o.key === 'source-import').length, 0);

      // The first drop runs (its reply held); a second drop waits in the queue, then runs.
      await control('/hold', { cmd: 'docs_import' });
      await drag('drop', [file('harbour.md'), file('setup.exe')]);
      await waitFor('the first dropped import to run', () => control('/held'), { until: (x) => x.waiting === 1 });
      await page.waitForSelector('#lib-import-card-host .lib-import-card');
      await drag('drop', [file('nested')]);
      await page.waitForFunction(() => document.getElementById('lib-import-queue')?.textContent === '1 waiting');
      await page.screenshot({ path: path.join(h.shots, 'import-drop-queue.png') });
      assert.deepEqual(await titles(), ['harbour']);
      await control('/release', { cmd: 'docs_import' });
      await waitToast(page, '1 imported, 1 unsupported');
      await waitToast(page, '1 imported');
      await waitStore(page, 'operations', 'two completed imports',
        (ops) => ops.filter((o) => o.key === 'source-import' && o.status === 'completed').length === 2);
      await waitFor('both drops to be stored', titles, { until: (t) => t.join() === 'harbour,tides' });
      // The list is read again with the search cleared; the card goes once the queue is empty.
      await waitCount(page, '2 documents');
      await page.waitForSelector('#lib-import-card-host', { state: 'hidden' });
      // The order held: the second drop's import started after the first one ended.
      const ops = (await storeGet(page, 'operations')).filter((o) => o.key === 'source-import');
      assert.ok(ops[0].finished_at <= ops[1].started_at, JSON.stringify(ops));

      // A drop elsewhere than the library is not imported there. The page counts the window's
      // drag events it received, so the route changes back only after both arrived.
      await page.evaluate(() => {
        window.__dragEvents = 0;
        window.__LORVEX__.event.listen('lorvex-window://drag-drop', () => { window.__dragEvents += 1; });
      });
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('task-center'));
      await waitRoute(page, 'task-center');
      await drag('enter', [file('会议纪要.md')]);
      await drag('drop', [file('会议纪要.md')]);
      await page.waitForFunction(() => window.__dragEvents === 2);
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('local-library'));
      await waitRoute(page, 'local-library');
      await waitCount(page, '2 documents');
      assert.equal((await storeGet(page, 'operations')).filter((o) => o.key === 'source-import').length, 2);
      assert.equal(await page.isVisible('.lib-drop-overlay'), false);

      // Leaving the library stops its following of a running drop import, which goes on.
      const unlistens = async () => (await control('/record')).window
        .filter((o) => o.op === 'plugin:event|unlisten' && o.args?.event === 'lorvex://import-progress').length;
      await control('/hold', { cmd: 'docs_import' });
      await drag('drop', [file('会议纪要.md')]);
      await waitFor('the dropped import to run', () => control('/held'), { until: (x) => x.waiting === 1 });
      const before = await unlistens();
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('task-center'));
      await waitRoute(page, 'task-center');
      await waitFor('the library to stop listening', unlistens, { until: (n) => n === before + 1 });
      await control('/release', { cmd: 'docs_import' });
      await waitFor('the import to finish in the background', titles, { until: (t) => t.join() === 'harbour,tides,会议纪要' });
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('local-library'));
      await waitRoute(page, 'local-library');
      await waitCount(page, '3 documents');

      // A vault change forgets the drops still waiting: none of them lands in the next vault.
      await control('/hold', { cmd: 'docs_import' });
      await drag('drop', [file('会议纪要.md')]);
      await waitFor('the third dropped import to run', () => control('/held'), { until: (x) => x.waiting === 1 });
      await drag('drop', [file('harbour.md')]);
      await page.waitForFunction(() => document.getElementById('lib-import-queue')?.textContent === '1 waiting');
      await backend('vault_init', { path: path.join(h.home(), 'vaults', 'next.vault') });
      await page.evaluate(async () => {
        const { store } = await import('/js/store.js');
        const { Api } = await import('/js/api.js');
        store.updateVaultStatus(await Api.vaultGetStatus());
      });
      await control('/release', { cmd: 'docs_import' });
      await waitStore(page, 'operations', 'no import to be running',
        (ops) => !ops.some((o) => o.key === 'source-import' && o.status === 'running'));
      await page.waitForSelector('#lib-import-card-host .lib-import-card', { state: 'detached' });
      // The card leaves only once the queue ran dry, so a waiting drop would have run by now.
      assert.deepEqual(await titles(), [], 'the waiting drop was not imported into the next vault');
    },
  };
}
