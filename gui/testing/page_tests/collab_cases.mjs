// Browser cases of the platform account and the push review dialog on the real page and back
// end, with the fake platform of fake_platform.mjs on 127.0.0.1 as the configured server: the
// sign-in form (password mode sends the digest, the remembered password comes back into the
// form only), the connected session card with its credits, disconnecting; and the push review of
// a document (the category choice, a create confirmed and pushed, a remote edit offered as a
// pull, a both-sides change offering three resolutions). Each view is looked at in screenshots
// at 1200 and 960 pixels wide. Every wait is on a condition.
import assert from 'node:assert/strict';
import { appendFileSync } from 'node:fs';
import path from 'node:path';
import { startFakePlatform } from './fake_platform.mjs';

export function collabCases(h) {
  const { openPage, load, waitRoute, backend, storeGet } = h;
  const shots = async (page, name) => {
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 820 });
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`) });
    }
    await page.setViewportSize({ width: 1200, height: 820 });
  };
  const waitToast = (page, fragment) => page.waitForFunction((f) =>
    [...document.querySelectorAll('.toast .toast-message')].some((e) => e.textContent.includes(f)), fragment);
  const navigate = (page, route) => page.evaluate(async (r) => (await import('/js/store.js')).store.navigate(r), route);
  const refreshStatus = (page) => page.evaluate(async () => {
    const { store } = await import('/js/store.js');
    const { Api } = await import('/js/api.js');
    store.updateVaultStatus(await Api.vaultGetStatus());
  });

  // A vault and the fake platform configured as the server.
  async function setUp(name) {
    const platform = await startFakePlatform();
    appendFileSync(path.join(h.home(), 'config.toml'), `\n[server]\norigin = "${platform.endpoint}"\n`);
    await backend('vault_init', { path: path.join(h.home(), 'vaults', name) });
    return platform;
  }

  return {
    async account_sign_in_form_connects_and_disconnects() {
      const platform = await setUp('account.vault');
      try {
        const { page } = await openPage({ width: 1200, height: 820 });
        await load(page);
        await navigate(page, 'account-collaboration');
        await waitRoute(page, 'account-collaboration');
        await page.waitForSelector('#collab-connect-form');
        // The API-key mode is the default; the host of the configured server is named.
        assert.equal(await page.inputValue('#conn-mode'), 'hmac');
        assert.match(await page.textContent('.collab-server-hint'), /127\.0\.0\.1/);
        await shots(page, 'account-sign-in');

        // Nothing typed: a warning, no request.
        await page.click('#btn-collab-connect');
        await waitToast(page, await page.evaluate(async () => (await import('/js/i18n.js')).t('gui.account_collaboration.enter_credentials')));
        assert.equal(platform.requests.filter((r) => r.path === '/auth/login').length, 0);

        await page.click('[data-mode="password"]');
        assert.equal(await page.inputValue('#conn-mode'), 'password');
        assert.equal(await page.getAttribute('#conn-key', 'name'), 'username');
        const realDigest = await page.evaluate(async () => (await import('/js/md5.js')).md5('harbour-pass'));
        platform.setLogin('ada', realDigest);
        await page.fill('#conn-key', ' ada ');
        await page.fill('#conn-secret', 'harbour-pass');
        await page.check('#conn-remember');
        await page.press('#conn-secret', 'Enter');
        await page.waitForSelector('.collab-session-card');
        const login = platform.requests.find((r) => r.path === '/auth/login');
        assert.equal(login.body.password, realDigest);  // the digest, never the typed password
        assert.equal(login.body.account, 'ada');
        assert.match(realDigest, /^[0-9a-f]{32}$/);
        const card = await page.textContent('.collab-session-card');
        assert.match(card, /Acme Research/);
        assert.match(card, /Ada Lovelace/);
        assert.match(card, /750/);  // 75,000 units at a scale of 100
        // 300 of 5,000 daily credits left: 6 %, the danger bar.
        assert.equal(await page.locator('.credit-bar.is-danger').count(), 1);
        await shots(page, 'account-connected');

        // The remembered password comes back only into the form, from the credential store.
        const saved = await backend('collab_get_saved_auth');
        assert.equal(saved.passwordSet, true);
        assert.equal((await backend('collab_reveal_saved_auth')).password, 'harbour-pass');

        // Disconnect behind its confirmation: the form again.
        await page.click('#btn-collab-disconnect');
        await page.waitForSelector('#confirm-modal[open]');
        await page.click('#btn-confirm-ok');
        await page.waitForSelector('#collab-connect-form');
        assert.equal((await backend('collab_get_session')).status, 'disconnected');
        // Password mode is remembered; the saved password shows as saved, and revealing it fills
        // the field only.
        assert.equal(await page.inputValue('#conn-mode'), 'password');
        assert.equal(await page.inputValue('#conn-secret'), '');
        await page.click('#btn-toggle-secret');
        await page.waitForFunction(() => document.getElementById('conn-secret').value === 'harbour-pass');
        assert.equal(await page.getAttribute('#conn-secret', 'type'), 'text');
      } finally {
        await platform.close();
      }
    },

    async push_review_dialog_pushes_pulls_and_offers_resolutions() {
      const platform = await setUp('push.vault');
      try {
        await backend('collab_connect', { serverOrigin: platform.endpoint, authMode: 'jwt', keyOrToken: 'aaa.bbb.ccc' });
        await backend('docs_create_from_text', { title: 'Tide table', markdown: '# Tide table\n\nSpring tides at 06:40.\n' });
        const doc = (await backend('docs_list')).find((d) => d.title === 'Tide table');
        const { page } = await openPage({ width: 1200, height: 820 });
        await load(page, '#local-library');
        await waitRoute(page, 'local-library');
        await refreshStatus(page);
        await page.waitForSelector(`tr.lib-row[data-id="${doc.id}"]`);
        await page.click(`tr.lib-row[data-id="${doc.id}"]`, { button: 'right' });
        await page.click('.lib-context-menu [data-menu-action="push"]');
        await page.waitForSelector('#modal-push-dialog[open] .push-intent[data-tone="create"]');
        // The first writable remote category; the read-only one is marked.
        assert.equal(await page.inputValue('#push-category'), 'cat-1');
        assert.match(await page.textContent('#push-category'), /Archive \(/);
        assert.match(await page.textContent('[data-fact="chunks"]'), /\d/);
        assert.equal(await page.isEnabled('#push-submit'), true);
        await shots(page, 'push-review-create');

        // Escape while the push runs does nothing; the push goes out and the dialog closes.
        await page.click('#push-submit');
        await page.keyboard.press('Escape');
        await page.waitForSelector('#modal-push-dialog', { state: 'detached' });
        const pushes = platform.requests.filter((r) => r.path === '/api/v1/lorvex/wiki/articles/push');
        assert.equal(pushes.length, 1);
        assert.equal(pushes[0].body.operation, 'create');
        assert.equal(platform.wiki.articles.size, 1);

        // A remote edit: the dialog offers a pull, and the pull writes a new version.
        const [article] = [...platform.wiki.articles.keys()];
        platform.editArticle(article, '# Tide table\n\nSpring tides at 06:40; neap tides at 12:10.\n');
        await page.evaluate(async (id) => (await import('/js/workspaces/push-review.js')).openPushDialog(id), doc.id);
        await page.waitForSelector('#modal-push-dialog[open] [data-submit-label]:has-text("Pull")');
        const versions = (await backend('docs_versions', { documentId: doc.id })).length;
        await page.click('#push-submit');
        await page.waitForSelector('#modal-push-dialog', { state: 'detached' });
        assert.equal((await backend('docs_versions', { documentId: doc.id })).length, versions + 1);
        assert.match((await backend('docs_view', { documentId: doc.id })).markdown, /neap tides/);

        // Both sides change: three resolutions, no submit; the choice names the action it saw.
        platform.editArticle(article, '# Tide table\n\nRemote wording.\n');
        const latest = (await backend('docs_versions', { documentId: doc.id }))
          .reduce((a, b) => ((b.version_no ?? 0) > (a.version_no ?? 0) ? b : a));
        await backend('docs_save_content', { documentId: doc.id, versionId: latest.id, markdown: '# Tide table\n\nLocal wording.\n' });
        await page.evaluate(async (id) => (await import('/js/workspaces/push-review.js')).openPushDialog(id), doc.id);
        await page.waitForSelector('#modal-push-dialog[open] .push-intent[data-tone="conflict"] [data-resolution]');
        assert.deepEqual(await page.locator('[data-resolution]').evaluateAll((els) => els.map((e) => e.dataset.resolution)),
          ['local', 'remote', 'copy']);
        assert.equal(await page.isEnabled('#push-submit'), false);
        await shots(page, 'push-review-conflict');
        await page.click('[data-resolution="local"]');
        await page.waitForSelector('#modal-push-dialog', { state: 'detached' });
        assert.equal(platform.wiki.articles.get(article).markdown, '# Tide table\n\nLocal wording.\n');
      } finally {
        await platform.close();
      }
    },

    async library_batch_sync_pushes_and_skips_conflicts() {
      const platform = await setUp('batch.vault');
      try {
        await backend('collab_connect', { serverOrigin: platform.endpoint, authMode: 'jwt', keyOrToken: 'aaa.bbb.ccc' });
        const create = async (title, category) => {
          await backend('docs_create_from_text', { title, markdown: `# ${title}\n\n${title} body.\n` });
          const doc = (await backend('docs_list')).find((d) => d.title === title);
          if (category) await backend('docs_assign_category_by_name', { documentIds: [doc.id], name: category });
          return doc;
        };
        // One document already pushed, then changed on both sides: a conflict.
        const tide = await create('Tide table');
        const first = await backend('collab_sync_preview', { documentId: tide.id, targetCategoryId: 'cat-1', targetCategoryName: null });
        await backend('collab_push_execute', { preview: first.push_preview, confirm: true });
        const [article] = [...platform.wiki.articles.keys()];
        platform.editArticle(article, '# Tide table\n\nRemote wording.\n');
        const latest = (await backend('docs_versions', { documentId: tide.id }))
          .reduce((a, b) => ((b.version_no ?? 0) > (a.version_no ?? 0) ? b : a));
        await backend('docs_save_content', { documentId: tide.id, versionId: latest.id, markdown: '# Tide table\n\nLocal wording.\n' });
        // Filed under a name the remote wiki has in another letter case, and under one it lacks.
        const figures = await create('Quarterly figures', 'reports');
        const gulls = await create('Gull survey', 'Field notes');
        const pushesBefore = platform.requests.filter((r) => r.path === '/api/v1/lorvex/wiki/articles/push').length;

        const { page } = await openPage({ width: 1200, height: 820 });
        await load(page, '#local-library');
        await waitRoute(page, 'local-library');
        await refreshStatus(page);
        for (const d of [tide, figures, gulls]) {
          await page.waitForSelector(`tr.lib-row[data-id="${d.id}"]`);
          await page.check(`tr.lib-row[data-id="${d.id}"] .lib-check`);
        }
        await shots(page, 'library-batch-bar');
        await page.click('#lib-batch-sync');
        await page.waitForSelector('#lib-sync-dialog[open]');
        assert.equal(await page.textContent('[data-sync-fact="documents"]'), '3');
        assert.equal(await page.textContent('[data-sync-fact="categories"]'), '2');
        assert.equal(await page.inputValue('#lib-sync-target'), '__auto__');
        assert.deepEqual(await page.locator('#lib-sync-target option').evaluateAll((els) => els.map((e) => e.value)),
          ['__auto__', 'cat-1', 'cat-2', '__new__']);
        assert.equal(await page.isChecked('#lib-sync-skip-conflicts'), true);
        assert.equal(await page.locator('.lib-sync-check:checked').count(), 3);
        await shots(page, 'library-batch-sync');

        // The button counts the checked documents and is off at none.
        for (const d of [tide, figures, gulls]) await page.uncheck(`.lib-sync-check[value="${d.id}"]`);
        assert.equal(await page.isEnabled('#lib-sync-ok'), false);
        assert.match(await page.textContent('#lib-sync-ok'), /\b0\b/);
        for (const d of [tide, figures, gulls]) await page.check(`.lib-sync-check[value="${d.id}"]`);
        assert.match(await page.textContent('#lib-sync-ok'), /\b3\b/);
        // A new category needs a name of at most 64 characters.
        await page.selectOption('#lib-sync-target', '__new__');
        assert.equal(await page.isVisible('#lib-sync-new-name'), true);
        assert.equal(await page.isEnabled('#lib-sync-ok'), false);
        await page.fill('#lib-sync-new-name', 'n'.repeat(70));
        assert.equal((await page.inputValue('#lib-sync-new-name')).length, 64);
        assert.equal(await page.isEnabled('#lib-sync-ok'), true);
        await shots(page, 'library-batch-sync-new');
        await page.selectOption('#lib-sync-target', '__auto__');
        assert.equal(await page.isVisible('#lib-sync-new-name'), false);

        await page.click('#lib-sync-ok');
        await page.waitForSelector('#lib-sync-dialog', { state: 'detached' });
        const done = await page.evaluate(async () => (await import('/js/i18n.js')).t('gui.local_library.batch_sync_done', { succeeded: 2, skipped: 1 }));
        await waitToast(page, done);
        // The conflict was skipped and left as it was on both sides; the other two were created,
        // one in the same-named remote category, one under its local category's name.
        const pushes = platform.requests.filter((r) => r.path === '/api/v1/lorvex/wiki/articles/push').slice(pushesBefore);
        assert.deepEqual(pushes.map((r) => [r.body.documentId, r.body.operation, r.body.categoryId || null, r.body.categoryName || null]).sort(),
          [[figures.id, 'create', 'cat-1', null], [gulls.id, 'create', null, 'Field notes']].sort());
        assert.equal(platform.wiki.articles.get(article).markdown, '# Tide table\n\nRemote wording.\n');
        // The list is read again with the new sync states.
        await page.waitForSelector(`tr.lib-row[data-id="${figures.id}"] .badge-success`);
        const op = (await storeGet(page, 'operations')).find((o) => o.key === 'document-batch-sync');
        assert.equal(op.status, 'completed');
      } finally {
        await platform.close();
      }
    },

    // The editor's Share menu on a document never pushed: it asks to push first, opens the push
    // review, then lists the steps and publishes and shares the article to the channel; a
    // WeChat share that needs a cover stops when none is chosen.
    async editor_share_pushes_first_then_publishes_and_shares() {
      const platform = await setUp('share.vault');
      try {
        await backend('collab_connect', { serverOrigin: platform.endpoint, authMode: 'jwt', keyOrToken: 'aaa.bbb.ccc' });
        await backend('docs_create_from_text', { title: 'Harbour notes', markdown: '# Harbour notes\n\nSpring tides at 06:40.\n' });
        const doc = (await backend('docs_list')).find((d) => d.title === 'Harbour notes');
        const { page } = await openPage({ width: 1200, height: 820 });
        await load(page);
        await refreshStatus(page);
        await page.evaluate(async (id) => (await import('/js/store.js')).store.openDocument(id), doc.id);
        await waitRoute(page, 'document-reader');
        await page.waitForSelector('#reader-doc h1');
        await page.click('.reader-edit-toggle');
        await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.editorReady === '1' && document.querySelector('.wiki-editor-surface'));
        const shareCalls = () => platform.requests.filter((r) => /\/articles\/\d+\/(publish|share\/)/.test(r.path));
        // The menu shows both targets enabled once the options are read.
        await page.click('[data-menu-button="share"]');
        await page.waitForSelector('[data-menu="share"] .editor-menu:not([hidden]) [data-share="weibo"]:not([disabled])');
        await shots(page, 'editor-share-menu');
        await page.click('[data-share="weibo"]');
        // Not pushed yet: asked first, and the push review opens on this document.
        await page.waitForSelector('#confirm-modal[open] #btn-confirm-ok');
        await page.click('#btn-confirm-ok');
        await page.waitForSelector('#modal-push-dialog[open] .push-intent[data-tone="create"]');
        assert.equal(shareCalls().length, 0, 'nothing is shared before the push');
        await page.click('#push-submit');
        await page.waitForSelector('#modal-push-dialog', { state: 'detached' });
        const [article] = [...platform.wiki.articles.keys()];
        // The steps: publish, then deliver to the named channel, which cannot be taken back.
        await page.waitForSelector('#confirm-modal[open] .editor-share-steps li');
        const steps = await page.$$eval('#confirm-modal .editor-share-steps li', (els) => els.map((e) => e.textContent));
        assert.equal(steps.length, 3, steps.join(' / '));
        assert.match(steps[1], /Harbour Weibo/);
        await shots(page, 'editor-share-confirm');
        await page.click('#btn-confirm-ok');
        await waitToast(page, await page.evaluate(async () => (await import('/js/i18n.js')).t('gui.editor.toolbar.share.sent')));
        assert.deepEqual(shareCalls().map((r) => [r.method, r.path, r.body]), [
          ['POST', `/api/v1/lorvex/wiki/articles/${article}/publish`, {}],
          ['POST', `/api/v1/lorvex/wiki/articles/${article}/share/weibo`, { confirmed: true, channelAccountIds: ['9'] }],
        ]);
        // The options were read for this article.
        assert.ok(platform.requests.some((r) => r.path === `/api/v1/lorvex/wiki/share/options?wikiArticleId=${article}`));

        // WeChat asks for a cover; declining to pick one stops before anything is sent.
        platform.wiki.share.wechat.blocker = 'cover_required';
        await page.click('[data-menu-button="share"]');
        await page.click('[data-share="wechat"]');
        await page.waitForSelector('#confirm-modal[open] #btn-confirm-cancel');
        const titleIs = async (key) => assert.equal((await page.textContent('#confirm-modal-title')).trim(), await page.evaluate(async (k) => (await import('/js/i18n.js')).t(k), key));
        await titleIs('gui.editor.toolbar.share.cover_needed_title');
        await page.click('#btn-confirm-cancel');
        await waitToast(page, await page.evaluate(async () => (await import('/js/i18n.js')).t('gui.editor.toolbar.share.cover_cancelled')));
        assert.equal(shareCalls().length, 2);

        // A local edit saved after the push makes the pushed copy stale: asked to push again.
        platform.wiki.share.wechat.blocker = null;
        await page.click('.wiki-editor-surface p');
        await page.keyboard.press('End');
        await page.keyboard.type(' Neap at noon.');
        await page.keyboard.press('Control+s');
        await page.waitForFunction(() => document.querySelector('#document-reader')?.dataset.savedVersion === '2');
        await page.click('[data-menu-button="share"]');
        await page.click('[data-share="wechat"]');
        await page.waitForSelector('#confirm-modal[open] #btn-confirm-cancel');
        await titleIs('gui.editor.toolbar.share.push_first_title');
        await page.click('#btn-confirm-cancel');
        assert.equal(shareCalls().length, 2);
      } finally {
        await platform.close();
      }
    },

    async reader_print_and_push_follow_the_connected_account() {
      const platform = await setUp('reader.vault');
      try {
        await backend('docs_create_from_text', { title: 'Harbour notes', markdown: '# Harbour notes\n\n## Tides\n\nSpring.\n\n## Ships\n\nINV-4471.\n' });
        const doc = (await backend('docs_list')).find((d) => d.title === 'Harbour notes');
        const { page } = await openPage({ width: 1200, height: 820 });
        await load(page);
        const openReader = async () => {
          await page.evaluate(async (id) => (await import('/js/store.js')).store.openDocument(id), doc.id);
          await waitRoute(page, 'document-reader');
          await page.waitForSelector('#reader-doc h2');
        };
        // Without an account: no push button, and printing is refused with its reason.
        await openReader();
        assert.equal(await page.locator('[data-act="push"]').count(), 0);
        await page.click('[data-act="print"]');
        await waitToast(page, await page.evaluate(async () => (await import('/js/i18n.js')).t('gui.document_reader.print_export_forbidden')));
        assert.equal(await page.locator('#reader-print-dialog').count(), 0);

        await backend('collab_connect', { serverOrigin: platform.endpoint, authMode: 'jwt', keyOrToken: 'aaa.bbb.ccc' });
        await refreshStatus(page);
        await navigate(page, 'local-library');
        await openReader();
        await page.keyboard.press('Control+p');
        await page.waitForSelector('#reader-print-dialog[open] .print-sheet-body h2');
        assert.equal(await page.locator('.print-toc').count(), 0);
        await page.check('[name="includeToc"]');
        await page.waitForSelector('.print-toc li:has-text("Ships")');
        await shots(page, 'reader-print');
        // The choice is kept for the next dialog.
        await page.click('#reader-print-dialog [data-close]');
        await page.click('[data-act="print"]');
        await page.waitForSelector('#reader-print-dialog[open] .print-toc');
        await page.click('#reader-print-dialog [data-close]');
        // The push button opens the push review of this document.
        await page.click('[data-act="push"]');
        await page.waitForSelector('#modal-push-dialog[open] .push-intent[data-tone="create"]');
        assert.match(await page.textContent('#modal-push-dialog .push-facts'), /Harbour notes/);
      } finally {
        await platform.close();
      }
    },
  };
}
