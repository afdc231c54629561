// Browser cases of the library workspace against the real back end: filters, search and paging
// over 2,000 documents, and rename, move to category and delete through the page. The runner
// (run_page_test.mjs) hands in its helpers; every wait is on a condition.
import assert from 'node:assert/strict';
import path from 'node:path';
import { waitStore } from './page_harness.mjs';

const LIBRARY_DOCS = 2000;
const LIBRARY_CATEGORIES = 5;

export function libraryCases(h) {
  const { openPage, load, waitRoute, backend, storeGet } = h;

  // Documents "Doc <i>" filed under "Cat <i mod 5>", created through the real command, eight calls
  // at a time.
  async function seedLibrary(count) {
    await backend('vault_init', { path: path.join(h.home(), 'library.vault') });
    let next = 0;
    await Promise.all(Array.from({ length: 8 }, async () => {
      while (next < count) {
        const i = next++;
        await backend('docs_create_from_text', {
          title: `Doc ${i}`, markdown: `# Doc ${i}\n\nBody of document number ${i}.`, category: `Cat ${i % LIBRARY_CATEGORIES}`,
        });
      }
    }));
  }

  const libraryState = (page) => page.evaluate(() => ({
    rows: [...document.querySelectorAll('#lib-table tbody tr.lib-row')].map((tr) => tr.querySelector('.lib-title-link').textContent),
    count: document.getElementById('lib-count')?.textContent ?? '',
    pageInfo: document.querySelector('#lib-pagination .tabular')?.textContent ?? '',
    empty: document.querySelector('#lib-table-wrap .empty-state h2')?.textContent ?? null,
  }));
  // Waits until the count badge reads `count` (the list was drawn for the last action).
  const waitCount = (page, text) => page.waitForFunction((t) => document.getElementById('lib-count')?.textContent === t, text);
  const openLibrary = async (page) => {
    await load(page, '#local-library');
    await waitRoute(page, 'local-library');
    await page.waitForSelector('#lib-count');
  };
  const pickConfirm = async (page) => {
    await page.waitForSelector('#confirm-modal[open]');
    await page.click('#btn-confirm-ok');
    await page.waitForFunction(() => !document.getElementById('confirm-modal').open);
  };
  const waitIdle = (page) => waitStore(page, 'operations', 'no operation to be running',
    (ops) => !ops.some((o) => o.status === 'running'));

  return {
    async library_filters_and_paging_over_2000_documents() {
      await seedLibrary(LIBRARY_DOCS);
      const { page } = await openPage({ width: 1400, height: 900 });
      await openLibrary(page);
      await waitCount(page, '2,000 documents');
      let s = await libraryState(page);
      assert.equal(s.rows.length, 20);
      assert.equal(s.pageInfo, 'Page 1 of 100');
      await page.screenshot({ path: path.join(h.shots, 'library-2000.png') });

      // Paging: next, then a larger page size returns to page 1; the last page is partial-free here.
      await page.click('#lib-pagi-next');
      await page.waitForFunction(() => document.querySelector('#lib-pagination .tabular')?.textContent === 'Page 2 of 100');
      const second = (await libraryState(page)).rows;
      assert.equal(second.length, 20);
      assert.equal(new Set([...s.rows, ...second]).size, 40);
      await page.selectOption('#lib-pagi-size', '50');
      await page.waitForFunction(() => document.querySelector('#lib-pagination .tabular')?.textContent === 'Page 1 of 40');
      assert.equal((await libraryState(page)).rows.length, 50);
      assert.equal(await page.isDisabled('#lib-pagi-prev'), true);

      // Category filter: one fifth of the documents, back to page 1, every row of that category.
      await page.selectOption('#lib-filter-category', 'Cat 3');
      await waitCount(page, '400 documents');
      s = await libraryState(page);
      assert.equal(s.pageInfo, 'Page 1 of 8');
      assert.ok(s.rows.every((t) => Number(t.slice(4)) % 5 === 3), s.rows.join());
      const categories = await page.$$eval('#lib-filter-category option', (o) => o.map((x) => x.value));
      assert.deepEqual(categories, ['', '__none__', 'Cat 0', 'Cat 1', 'Cat 2', 'Cat 3', 'Cat 4']);
      // Sync state is read from the rows: nothing here was ever synced.
      await page.selectOption('#lib-filter-sync', 'synced');
      await page.waitForFunction(() => document.querySelector('#lib-table-wrap .empty-state'));
      s = await libraryState(page);
      assert.equal(s.empty, 'No matching documents');
      assert.equal(s.count, '0 documents');
      await page.selectOption('#lib-filter-sync', 'unsynced');
      await waitCount(page, '400 documents');
      await page.selectOption('#lib-filter-kind', 'pdf');
      await waitCount(page, '0 documents');
      await page.selectOption('#lib-filter-kind', 'document');
      await waitCount(page, '400 documents');
      const statuses = await page.$$eval('#lib-filter-status option', (o) => o.map((x) => [x.value, x.textContent]));
      assert.deepEqual(statuses, [['', 'All statuses'], ['draft', 'Draft']]);

      // Search runs through the back end, then the same filters: "Doc 19" hits Doc 19, 190..199
      // and 1900..1999; of those, the ones in "Cat 3" end in 3 or 8.
      await page.fill('#lib-search-input', '  Doc 19 ');
      await page.press('#lib-search-input', 'Enter');
      const expected = Array.from({ length: LIBRARY_DOCS }, (_, i) => `Doc ${i}`).filter((t, i) => t.includes('Doc 19') && i % 5 === 3);
      await waitCount(page, `${expected.length} documents`);
      s = await libraryState(page);
      assert.deepEqual([...s.rows].sort(), [...expected].sort().slice(0, s.rows.length).sort());
      assert.ok(await page.$eval('#lib-table tbody tr .lib-excerpt', (e) => e.textContent.length > 0));
      // Reset clears the query and every filter.
      await page.click('#lib-reset');
      await waitCount(page, '2,000 documents');
      assert.equal(await page.inputValue('#lib-search-input'), '');
      assert.equal(await page.inputValue('#lib-filter-category'), '');

      // Selection: the header box checks the page; the badge counts the selection.
      await page.click('#lib-check-page');
      await waitCount(page, '2,000 shown, 50 selected');
      assert.equal(await page.isVisible('#lib-batch'), true);
      await page.click('#lib-batch-clear');
      await waitCount(page, '2,000 documents');

      // A category preset from the categories page that no document has is kept and shows an
      // empty result, not every document.
      await page.evaluate(async () => {
        const { store } = await import('/js/store.js');
        store.set('libraryCategoryFilter', 'Nobody files here');
        await store.navigate('task-center');
        await store.navigate('local-library');
      });
      await waitRoute(page, 'local-library');
      await waitCount(page, '0 documents');
      assert.equal(await page.inputValue('#lib-filter-category'), 'Nobody files here');
      assert.equal((await libraryState(page)).empty, 'No matching documents');
      assert.equal(await storeGet(page, 'libraryCategoryFilter'), null);
    },

    async library_rename_move_and_delete() {
      await seedLibrary(4);
      const { page } = await openPage();
      await openLibrary(page);
      await waitCount(page, '4 documents');
      const idOf = async (title) => (await backend('docs_list')).find((d) => d.title === title)?.id;
      const row = (title) => `tr.lib-row:has(.lib-title-link:text-is("${title}"))`;

      // Rename through the row button and the prompt.
      await page.click(`${row('Doc 0')} [data-action="rename"]`);
      await page.waitForSelector('#confirm-modal[open] input');
      await page.fill('#confirm-modal input', '  Harbour log  ');
      await pickConfirm(page);
      await page.waitForSelector(row('Harbour log'));
      assert.ok(await idOf('Harbour log'));
      assert.equal(await idOf('Doc 0'), undefined);

      // Move one document through the context menu to a new category typed in the dialog.
      await page.click(`${row('Doc 1')}`, { button: 'right' });
      await page.waitForSelector('.lib-context-menu');
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.menuAction), 'read');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.menuAction), 'move');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#confirm-modal[open] #lib-move-new');
      const offered = await page.$$eval('#lib-move-select option', (o) => o.map((x) => x.textContent));
      assert.deepEqual(offered, ['Uncategorized', 'Cat 0 (1)', 'Cat 1 (1)', 'Cat 2 (1)', 'Cat 3 (1)']);
      assert.equal(await page.$eval('#lib-move-select', (s) => s.selectedOptions[0].textContent), 'Cat 1 (1)');
      await page.fill('#lib-move-new', 'Projects');
      await pickConfirm(page);
      await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('1 document moved.')));
      await waitIdle(page);
      const moved = (await backend('docs_list')).find((d) => d.title === 'Doc 1');
      assert.equal(moved.category, 'Projects');
      await page.waitForFunction(() => [...document.querySelectorAll('.lib-col-category')].some((c) => c.textContent === 'Projects'));
      // Escape closes the menu and gives the focus back to the row.
      await page.click(row('Doc 2'), { button: 'right' });
      await page.waitForSelector('.lib-context-menu');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.lib-context-menu').count(), 0);

      // Deleting the open document asks the navigation guard first; declining deletes nothing.
      const doc2 = await idOf('Doc 2');
      await page.evaluate(async (id) => {
        const { store } = await import('/js/store.js');
        store.set('selectedDocId', id);
        window.__guardAsked = 0;
        store.requestNavigationGuard(() => { window.__guardAsked += 1; return false; });
      }, doc2);
      await page.click(`${row('Doc 2')} [data-action="more"]`);
      await page.click('.lib-context-menu [data-menu-action="delete"]');
      await pickConfirm(page);
      await page.waitForFunction(() => window.__guardAsked === 1);
      assert.equal((await backend('docs_list')).length, 4);

      // With the guard passing, two checked rows go together through the batch bar.
      await page.evaluate(async () => (await import('/js/store.js')).store.clearNavigationGuard());
      await page.check(`${row('Doc 2')} .lib-check`);
      await page.check(`${row('Doc 3')} .lib-check`);
      await waitCount(page, '4 shown, 2 selected');
      await page.click('#lib-batch-delete');
      await page.waitForSelector('#confirm-modal[open] #lib-delete-remote');
      assert.match(await page.textContent('#confirm-modal-body'), /Delete 2 documents/);
      assert.equal(await page.isChecked('#lib-delete-remote'), false);
      await pickConfirm(page);
      await waitCount(page, '2 documents');
      await waitIdle(page);
      const left = (await backend('docs_list')).map((d) => d.title).sort();
      assert.deepEqual(left, ['Doc 1', 'Harbour log']);
      await page.waitForFunction(() => [...document.querySelectorAll('.toast-success')]
        .some((t) => t.textContent.includes('Deletion finished: 2 deleted locally, 0 remotely, 0 failed.')));
      // The deleted open document is no longer selected.
      assert.notEqual(await storeGet(page, 'selectedDocId'), doc2);

      // Delete with nothing selected only warns.
      await page.evaluate(async () => {
        const { store } = await import('/js/store.js');
        document.querySelectorAll('.toast').forEach((t) => t.remove());
        store.clearToasts();
      });
      await page.focus(row('Doc 1'));
      await page.keyboard.press('Delete');
      await page.waitForFunction(() => document.querySelector('.toast-warning')?.textContent.includes('Select the documents to delete first.'));
      assert.equal((await backend('docs_list')).length, 2);
      await page.screenshot({ path: path.join(h.shots, 'library-after-delete.png') });
    },

    async categories_page_actions() {
      await seedLibrary(4);
      // Two documents without a category.
      for (const title of ['Loose A', 'Loose B']) await backend('docs_create_from_text', { title, markdown: 'x', category: null });
      const { page } = await openPage();
      await openLibrary(page);
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('local-categories'));
      await waitRoute(page, 'local-categories');
      const table = () => page.$$eval('#cat-table tbody tr', (rows) => rows.map((r) => [
        r.querySelector('.cat-name').textContent.replace(/\s+/g, ' ').trim(), r.querySelector('.cat-count').textContent]));
      assert.deepEqual(await table(), [['Uncategorized', '2'], ['Cat 0 Local only', '1'], ['Cat 1 Local only', '1'],
        ['Cat 2 Local only', '1'], ['Cat 3 Local only', '1']]);
      const rowOf = (name) => page.locator('#cat-table tbody tr').filter({ has: page.locator('.cat-name', { hasText: name }) });

      // Renaming "Cat 3" onto " cat 2" (other case and spacing) asks to merge first.
      await rowOf('Cat 3').locator('[data-cat-action="rename"]').click();
      await page.waitForSelector('#confirm-modal[open] input');
      await page.fill('#confirm-modal input', ' cat  2');
      await page.click('#btn-confirm-ok');
      await page.waitForFunction(() => document.getElementById('confirm-modal-body')?.textContent.includes('Merge “Cat 3” into it?'));
      await pickConfirm(page);
      await page.waitForFunction(() => [...document.querySelectorAll('.toast-success')].some((t) => t.textContent.includes('Merged: 1 document moved.')));
      await page.waitForFunction(() => document.querySelectorAll('#cat-table tbody tr').length === 4);
      assert.deepEqual((await backend('categories_list')).categories.map((c) => [c.name, c.document_count]),
        [['Cat 0', 1], ['Cat 1', 1], ['Cat 2', 2]]);

      // Filing the uncategorised documents under a typed name, which wins over the chosen one.
      await page.click(`#cat-table tbody tr.cat-uncategorized [data-cat-action="assign-uncategorized"]`);
      await page.waitForSelector('#confirm-modal[open] #cat-new-name');
      await page.fill('#cat-new-name', 'Inbox');
      await pickConfirm(page);
      await page.waitForFunction(() => [...document.querySelectorAll('.toast-success')].some((t) => t.textContent.includes('2 documents filed under “Inbox”.')));
      await rowOf('Inbox').waitFor();

      // Deleting a category names its document count and leaves the documents uncategorised.
      await rowOf('Cat 0').locator('[data-cat-action="delete"]').click();
      await page.waitForFunction(() => document.getElementById('confirm-modal-body')?.textContent.includes('Its 1 document stays'));
      await pickConfirm(page);
      await page.waitForFunction(() => document.querySelector('#cat-table tbody tr.cat-uncategorized .cat-count')?.textContent === '1');

      // View opens the library filtered by the category.
      await rowOf('Cat 2').locator('[data-cat-action="view"]').click();
      await waitRoute(page, 'local-library');
      await waitCount(page, '2 documents');
      assert.equal(await page.inputValue('#lib-filter-category'), 'Cat 2');
    },

    // The shared page modules that need a real page: the cover menu through the native picker
    // and the cover commands, and position mapping between a source text area and a rendered tree.
    async cover_menu_and_position_mapping() {
      await seedLibrary(1);
      const png = path.join(h.home(), 'cover.png');
      const { writeFileSync } = await import('node:fs');
      // A real one-pixel PNG.
      writeFileSync(png, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64'));
      const { page } = await openPage();
      await openLibrary(page);
      const id = (await backend('docs_list'))[0].id;
      await page.evaluate(async (docId) => {
        const { bindDocumentCoverMenu } = await import('/js/document-cover.js');
        const menu = document.createElement('div');
        menu.id = 'probe-menu';
        menu.setAttribute('popover', '');
        const part = document.createElement('div');
        part.id = 'probe-cover';
        menu.append(part);
        document.body.append(menu);
        window.__coverAbort = new AbortController();
        bindDocumentCoverMenu(part, docId, menu, window.__coverAbort.signal);
        menu.showPopover();
      }, id);
      await page.waitForSelector('#probe-cover .doc-cover-none');
      await h.control('/dialog', { answer: [png] });
      await page.click('#probe-cover [data-cover-action="set"]');
      await page.waitForSelector('#probe-cover img.doc-cover-thumb');
      assert.equal(await page.textContent('#probe-cover .doc-cover-size'), '70 B');
      assert.match(await page.getAttribute('#probe-cover img', 'src'), /^data:image\/png;base64,/);
      await page.waitForFunction(() => [...document.querySelectorAll('.toast-success')].some((t) => t.textContent.includes('Cover saved.')));
      assert.equal((await backend('doc_cover_get', { documentId: id })).name, 'cover.png');
      const rec = await h.control('/record');
      assert.ok(rec.dialogs.length >= 1);
      await page.click('#probe-cover [data-cover-action="clear"]');
      await page.waitForSelector('#probe-cover .doc-cover-none');
      assert.equal(await backend('doc_cover_get', { documentId: id }), null);

      // Two sections with the same heading: a caret in the second stays in the second.
      const out = await page.evaluate(async () => {
        const pos = await import('/js/editor-position.js');
        const body = 'shared words that repeat in both sections of this text';
        const source = `# Intro\nopening **bold** words\n\n## Notes\n${body}\n\n## Notes\n${body} and more\n`;
        const area = document.createElement('textarea');
        area.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:80px;font:14px/20px monospace';
        area.value = source;
        const visual = document.createElement('div');
        visual.style.cssText = 'position:fixed;left:320px;top:0;width:300px;height:120px;overflow:auto';
        visual.innerHTML = `<h1>Intro</h1><p>opening <strong>bold</strong> words</p><h2>Notes</h2><p>${body}</p>` +
          `<span contenteditable="false">widget text repeat</span><h2>Notes</h2><p>${body} and more</p>`;
        document.body.append(area, visual);
        area.focus();
        const caret = source.lastIndexOf('repeat');
        area.setSelectionRange(caret, caret + 'repeat in'.length);
        const anchor = pos.captureSourceAnchor(area);
        pos.restoreVisualAnchor(visual, visual, anchor);
        const sel = document.getSelection();
        const second = visual.querySelectorAll('p')[2];
        const r = {
          inSecond: second.contains(sel.anchorNode), selected: sel.toString(),
          headings: pos.buildVisualSide(visual).headings.map((x) => x.text),
        };
        // And back: a selection in the rendered first section maps into the first source section.
        const first = visual.querySelectorAll('p')[1].firstChild;
        const start = first.nodeValue.indexOf('both');
        const range = document.createRange();
        range.setStart(first, start);
        range.setEnd(first, start + 4);
        sel.removeAllRanges();
        sel.addRange(range);
        const back = pos.captureVisualAnchor(visual, visual);
        pos.restoreSourceAnchor(area, back);
        r.sourceSelected = area.value.slice(area.selectionStart, area.selectionEnd);
        r.sourceInFirst = area.selectionStart < source.indexOf('## Notes', source.indexOf('## Notes') + 1);
        r.tops = pos.measureSourceTops(area, [0, source.indexOf('## Notes')]);
        r.paddingTop = parseFloat(getComputedStyle(area).paddingTop);
        return r;
      });
      assert.equal(out.inSecond, true);
      assert.equal(out.selected, 'repeat in');
      assert.deepEqual(out.headings, ['intro', 'notes', 'notes']);
      assert.equal(out.sourceSelected, 'both');
      assert.equal(out.sourceInFirst, true);
      // Tops are in the text area's scroll coordinates: the first line below the top padding, the
      // fourth line three 20-pixel lines further down.
      assert.deepEqual(out.tops, [out.paddingTop, out.paddingTop + 60]);
    },

    // Not a test (no assertion on time, not registered with CTest): the benchmark of listing
    // 2,000 documents, run by hand against the release build of the host:
    //   node run_page_test.mjs library_list_benchmark build/release/gui/testing/lorvex_page_test_host
    // It prints the median and the range of ten runs of each measure.
    async library_list_benchmark() {
      await seedLibrary(LIBRARY_DOCS);
      const { page } = await openPage({ width: 1400, height: 900 });
      const runs = 10;
      const coldLoads = [];
      for (let i = 0; i < runs; i++) {
        await page.goto('about:blank');
        const t0 = Date.now();
        await openLibrary(page);
        await waitCount(page, '2,000 documents');
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
        coldLoads.push(Date.now() - t0);
      }
      const navigations = [];
      for (let i = 0; i < runs; i++) {
        await page.evaluate(async () => (await import('/js/store.js')).store.navigate('task-center'));
        await waitRoute(page, 'task-center');
        navigations.push(await page.evaluate(async () => {
          const { store } = await import('/js/store.js');
          const t0 = performance.now();
          await store.navigate('local-library');
          await window.__waitFor('the count badge to read 2,000 documents', () => document.getElementById('lib-count')?.textContent,
            { until: (t) => t === '2,000 documents', intervalMs: 0 });
          await new Promise((r) => requestAnimationFrame(() => r()));
          return performance.now() - t0;
        }));
      }
      // The share of the back end: the list command alone, as the page calls it.
      const listCalls = [];
      for (let i = 0; i < runs; i++) {
        listCalls.push(await page.evaluate(async () => {
          const { Api } = await import('/js/api.js');
          const t0 = performance.now();
          await Api.invoke('docs_list');
          return performance.now() - t0;
        }));
      }
      const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;
      console.log(`BENCH page load to rendered list of ${LIBRARY_DOCS} documents: ${fmt(coldLoads)}`);
      console.log(`BENCH navigation to rendered list of ${LIBRARY_DOCS} documents: ${fmt(navigations)}`);
      console.log(`BENCH docs_list of ${LIBRARY_DOCS} documents through the page's command client: ${fmt(listCalls)}`);
    },

    // Real files imported through the real command: Markdown from Debian's documentation, the
    // Office and PDF fixtures of the repository (one of them encrypted). The library shows their
    // kinds, statuses and the failure reason, and the kind filter narrows to the PDFs.
    async library_lists_real_imported_files() {
      const { cpSync, mkdirSync, existsSync } = await import('node:fs');
      const source = process.env.LORVEX_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
      const folder = path.join(h.home(), 'real-files');
      mkdirSync(folder, { recursive: true });
      const files = [
        ...['/usr/share/doc/zstd/TESTING.md', '/usr/share/doc/procps/bugs.md', '/usr/share/doc/python3-yaml/README.md'].filter((f) => existsSync(f)),
        ...['office/notes.docx', 'office/roadmap.pptx', 'office/sales.xlsx', 'pdf/text_three_pages.pdf', 'pdf/cjk_gb1.pdf',
          'pdf/encrypted_password.pdf'].map((f) => path.join(source, 'testdata', f)),
      ];
      files.forEach((f, i) => cpSync(f, path.join(folder, `${i}-${path.basename(f)}`)));
      // And one damaged Word file, which fails with its reason.
      const { writeFileSync } = await import('node:fs');
      writeFileSync(path.join(folder, 'damaged.docx'), 'PK\u0003\u0004 not really a zip');
      files.push('damaged.docx');
      await backend('vault_init', { path: path.join(h.home(), 'vaults', 'real.vault') });
      await backend('docs_import', {
        paths: [folder], recursive: true, resume: false, jobs: null, operationId: 'real-import', autoClassify: false, confirmationId: null,
      });
      const listed = await backend('docs_list');
      assert.equal(listed.length, files.length);
      const { page } = await openPage({ width: 1400, height: 800 });
      await openLibrary(page);
      await waitCount(page, `${files.length} documents`);
      const rows = await page.$$eval('#lib-table tbody tr.lib-row', (trs) => trs.map((tr) => ({
        title: tr.querySelector('.lib-title-link').textContent,
        kind: tr.querySelector('.lib-kind')?.getAttribute('title') ?? '-',
        status: tr.querySelector('.lib-col-status .badge')?.textContent,
        failure: tr.querySelector('.lib-failure')?.textContent ?? '',
      })));
      const byFile = (name) => rows.find((r) => r.title.includes(name)) ?? assert.fail(`${name} not listed: ${JSON.stringify(rows)}`);
      assert.equal(byFile('roadmap').kind, 'Presentation');
      assert.equal(byFile('sales').kind, 'Table');
      assert.equal(byFile('text_three_pages').kind, 'PDF');
      // The encrypted PDF yields no text and waits for OCR; the damaged file failed with a reason.
      assert.equal(byFile('encrypted_password').status, 'Awaiting OCR');
      const failed = byFile('damaged');
      assert.equal(failed.status, 'Processing failed');
      assert.ok(failed.failure.length > 0, 'the failure reason is shown');
      await page.screenshot({ path: path.join(h.shots, 'library-real-files.png') });
      // Everything else parsed.
      assert.deepEqual(rows.filter((r) => r.status === 'Processing failed').map((r) => r.title), [failed.title]);
      const statuses = await page.$$eval('#lib-filter-status option', (o) => o.map((x) => x.value));
      assert.deepEqual(statuses, ['', 'draft', 'pending_ocr', 'failed']);
      await page.selectOption('#lib-filter-kind', 'pdf');
      await waitCount(page, '3 documents');
      await page.selectOption('#lib-filter-status', 'pending_ocr');
      await waitCount(page, '1 document');
    },
  };
}
