// Browser cases of the library's processing flows against the real back end and a fake
// OpenAI-compatible provider on 127.0.0.1: AI classification of one document behind its
// data-boundary confirmation (a declined outbound confirmation sends nothing), AI cleaning with
// its preview and confirmation, and text recognition of every waiting document over exactly the
// ids the preview named. Each confirmation dialog is looked at in screenshots at 1200 and 960
// pixels wide. Every wait is on a condition.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startFakeOpenAI } from './fake_openai.mjs';

export function libraryProcessingCases(h) {
  const { openPage, load, waitRoute, backend, control } = h;
  const TEXT = '# Harbour log 2024-05-17\n\nThe keeper logged ship INV-4471 passing at 06:40 and the tide at 3.2 metres.\n';

  const openLibrary = async (page) => {
    await load(page, '#local-library');
    await waitRoute(page, 'local-library');
    await page.waitForSelector('#lib-count');
  };
  const row = (title) => `tr.lib-row:has(.lib-title-link:text-is("${title}"))`;
  const menu = async (page, title, action) => {
    await page.click(row(title), { button: 'right' });
    await page.waitForSelector('.lib-context-menu');
    await page.click(`.lib-context-menu [data-menu-action="${action}"]`);
  };
  const waitToast = (page, fragment) => page.waitForFunction((f) =>
    [...document.querySelectorAll('.toast .toast-message')].some((e) => e.textContent.includes(f)), fragment);
  const dialogShots = async (page, name) => {
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 820 });
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`) });
    }
  };
  const closed = (page) => page.waitForFunction(() => !document.getElementById('confirm-modal').open);

  return {
    async library_processing_flows_confirm_before_sending() {
      const fake = await startFakeOpenAI();
      try {
        await backend('vault_init', { path: path.join(h.home(), 'vaults', 'processing.vault') });
        await backend('model_configure_provider', {
          name: 'Harbour model', endpoint: fake.endpoint, modelName: 'fake-model', apiKey: '',
          activate: true, supportsVision: true,
        });
        await backend('docs_create_from_text', { title: 'Harbour log', markdown: TEXT });
        const { page } = await openPage({ width: 1200, height: 820 });
        await openLibrary(page);
        await page.waitForSelector(row('Harbour log'));
        const doc = (await backend('docs_list')).find((d) => d.title === 'Harbour log');
        await dialogShots(page, 'processing-library');
        await page.setViewportSize({ width: 1200, height: 820 });

        // Classify: the model on this machine's network needs no danger confirmation.
        fake.enqueue({ tokens: [JSON.stringify({ results: [{ ref: doc.id, category: 'Harbour records' }] })] });
        await menu(page, 'Harbour log', 'classify');
        await page.waitForSelector('#confirm-modal[open] #proc-classify-dialog');
        const body = await page.textContent('#confirm-modal-body');
        assert.match(body, /Your local network/);
        assert.match(body, /document outline/);
        assert.equal(await page.getAttribute('#btn-confirm-ok', 'class'), 'btn btn-primary');
        await dialogShots(page, 'processing-classify');
        await page.setViewportSize({ width: 1200, height: 820 });
        await page.click('#btn-confirm-ok');
        await waitToast(page, 'Filed under “Harbour records”');
        await page.waitForFunction(() => [...document.querySelectorAll('.lib-col-category')].some((c) => c.textContent.includes('Harbour records')));

        // Clean: options, then the preview's confirmation, then the run.
        fake.enqueue({ tokens: [TEXT] });
        await menu(page, 'Harbour log', 'clean');
        await page.waitForSelector('#confirm-modal[open] #proc-clean-options');
        await page.click('#btn-confirm-ok');
        await page.waitForSelector('#confirm-modal[open] #proc-clean-confirm');
        const cleanBody = await page.textContent('#confirm-modal-body');
        assert.match(cleanBody, /Harbour model/);
        assert.match(cleanBody, /estimate covers the body text/);
        await dialogShots(page, 'processing-clean');
        await page.setViewportSize({ width: 1200, height: 820 });
        await page.click('#btn-confirm-ok');
        await waitToast(page, 'stored as a new version');
        const view = await backend('docs_view', { documentId: doc.id });
        assert.ok(view.versions.some((v) => v.kind === 'ai_cleaned'));

        // OCR of every waiting document: an imported picture waits for text recognition.
        const scans = path.join(h.home(), 'scans');
        mkdirSync(scans, { recursive: true });
        copyFileSync(path.join(process.env.LORVEX_SOURCE_DIR, 'testdata/office/square.png'), path.join(scans, 'page.png'));
        await backend('docs_import', { paths: [scans], recursive: true, resume: false, jobs: null, operationId: 'scan-import' });
        await page.click('#lib-refresh');
        const waiting = (await backend('docs_list')).filter((d) => d.status === 'pending_ocr');
        assert.equal(waiting.length, 1);
        fake.enqueue({ tokens: ['Recognised square page'] });
        const before = fake.requests.length;
        await page.click('#lib-ocr-all');
        await page.waitForSelector('#confirm-modal[open] #proc-ocr-options');
        await page.click('#btn-confirm-ok');
        await page.waitForSelector('#confirm-modal[open] #proc-ocr-confirm');
        assert.match(await page.textContent('#confirm-modal-body'), /Image pages1/);
        await dialogShots(page, 'processing-ocr');
        await page.setViewportSize({ width: 1200, height: 820 });
        await page.click('#btn-confirm-ok');
        await waitToast(page, '1 of 1 done');
        assert.equal(fake.requests.length, before + 1);
        assert.equal((await backend('docs_list')).find((d) => d.id === waiting[0].id).status, 'draft');

        // An outside provider: the confirmation is a danger button, and declining sends nothing.
        await backend('model_configure_provider', {
          name: 'Outside model', endpoint: 'https://api.example.com/v1/chat/completions', modelName: 'm',
          apiKey: 'sk-outside', activate: true,
        });
        await menu(page, 'Harbour log', 'classify');
        await page.waitForSelector('#confirm-modal[open] #proc-classify-dialog');
        assert.match(await page.textContent('#confirm-modal-body'), /leaves this computer/);
        assert.equal(await page.getAttribute('#btn-confirm-ok', 'class'), 'btn btn-danger');
        await dialogShots(page, 'processing-classify-outbound');
        const sent = fake.requests.length;
        await page.click('#btn-confirm-cancel');
        await closed(page);
        assert.equal(fake.requests.length, sent);
        assert.equal((await backend('docs_list')).find((d) => d.id === doc.id).category, 'Harbour records');
      } finally {
        await fake.close();
      }
    },

    async library_import_classifies_after_its_confirmation() {
      const fake = await startFakeOpenAI();
      try {
        await backend('vault_init', { path: path.join(h.home(), 'vaults', 'import-classify.vault') });
        const folder = path.join(h.home(), 'notes');
        mkdirSync(folder, { recursive: true });
        const write = (name, body) => {
          const file = path.join(folder, name);
          writeFileSync(file, body);
          return file;
        };
        const tides = write('tides.md', '# Tides\n\nSpring and neap tides of the northern bay.\n');
        const ships = write('ships.md', '# Ships\n\nThe ships that passed the lighthouse in May.\n');
        const { page } = await openPage({ width: 1200, height: 820 });
        await openLibrary(page);
        const openDialog = async (file) => {
          await page.keyboard.press('Control+o');
          await page.waitForSelector('#lib-import-dialog[open]');
          await control('/dialog', { answer: [file] });
          await page.click('#lib-import-pick-files');
          await page.waitForFunction((p) => document.getElementById('lib-import-scope').value === p, file);
        };
        const declineEmbeddingCheck = async () => {
          await page.waitForSelector('#confirm-modal[open]');
          await page.click('#btn-confirm-cancel');
          await closed(page);
        };

        // Nowhere to classify: the option turns itself off and says why.
        await openDialog(tides);
        await page.click('#lib-import-classify');
        await waitToast(page, 'Configure and activate a chat provider first.');
        assert.equal(await page.isChecked('#lib-import-classify'), false);
        await page.click('#lib-import-close');

        // A provider on this machine: no confirmation, the new document is classified.
        await backend('model_configure_provider', {
          name: 'Harbour model', endpoint: fake.endpoint, modelName: 'fake-model', apiKey: '', activate: true,
        });
        fake.setResponder((request) => {
          const user = request.body?.messages?.[1]?.content ?? '';
          const ref = /ref: "([^"]+)"/.exec(user)?.[1] ?? '';
          return { tokens: [JSON.stringify({ results: [{ ref, category: 'Tides' }] })] };
        });
        await openDialog(tides);
        await page.check('#lib-import-classify');
        await page.click('#lib-import-submit');
        await waitToast(page, 'Classification: 1 filed, 0 skipped, 0 failed.');
        await declineEmbeddingCheck();
        const listed = await backend('docs_list');
        assert.equal(listed.length, 1);
        assert.equal(listed[0].category, 'Tides');

        // A provider outside: the confirmation is asked first; declined, nothing is sent and the
        // import goes on without classification.
        await backend('model_configure_provider', {
          name: 'Outside model', endpoint: 'https://api.example.com/v1/chat/completions', modelName: 'm',
          apiKey: 'sk-outside', activate: true,
        });
        const sent = fake.requests.length;
        await openDialog(ships);
        await page.check('#lib-import-classify');
        await page.click('#lib-import-submit');
        await page.waitForSelector('#confirm-modal[open] #lib-import-classify-confirm');
        assert.equal(await page.getAttribute('#btn-confirm-ok', 'class'), 'btn btn-danger');
        assert.match(await page.textContent('#confirm-modal-body'), /Outside model/);
        await dialogShots(page, 'processing-import-classify');
        await page.setViewportSize({ width: 1200, height: 820 });
        await page.click('#btn-confirm-cancel');
        await closed(page);
        await declineEmbeddingCheck();
        const after = await backend('docs_list');
        assert.equal(after.length, 2);
        const imported = after.find((d) => d.id !== listed[0].id);
        assert.ok(!imported.category);
        assert.equal(fake.requests.length, sent);
      } finally {
        await fake.close();
      }
    },
  };
}
