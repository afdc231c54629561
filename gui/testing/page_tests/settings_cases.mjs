// Browser cases of the settings workspace against the real back end: the tab bar and each tab's
// frame, the General tab saving itself and reading back after a reload, the Data & Backup tab
// over a real vault, and the Models tab listing, switching, testing and removing providers. The
// provider commands of the Models tab are answered in the page by a recorded fake that keeps the
// provider rows and answers as the command contract states (the runner's helpers come in `h`).
import assert from 'node:assert/strict';
import path from 'node:path';
import { waitFor } from './waits.mjs';

const TAB_IDS = ['general', 'models', 'rag', 'backup', 'components', 'storage', 'mobile'];

export function settingsCases(h) {
  const { openPage, load, waitRoute, backend } = h;

  const openSettings = async (page, hash = '#settings') => {
    await load(page, hash);
    await waitRoute(page, 'settings');
    await page.waitForSelector('#settings-general-panel');
  };
  const selectedTab = (page) => page.$eval('.settings-tabs [aria-selected="true"]', (b) => b.dataset.tab);
  const visiblePanels = (page) => page.$$eval('.settings-panel', (list) => list.filter((p) => !p.hidden).map((p) => p.id));
  const clearToasts = (page) => page.evaluate(() => { document.getElementById('toast-container').innerHTML = ''; });
  const waitSaved = (what, until) => waitFor(what, () => backend('settings_get'), { until });
  const shoot = async (page, name) => {
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 820 });
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`) });
    }
    await page.setViewportSize({ width: 1200, height: 820 });
  };

  return {
    async settings_tabs_and_general_tab_save_and_reload() {
      const { page } = await openPage({ width: 1200, height: 820 });
      await openSettings(page);
      // Seven tabs in order; the active one alone is in the tab order and its panel alone shows.
      const tabs = await page.$$eval('.settings-tabs [role="tab"]', (list) => list.map((b) => [b.id, b.getAttribute('aria-controls'), b.tabIndex]));
      assert.deepEqual(tabs.map((t) => t[0]), TAB_IDS.map((id) => `settings-tab-${id}`));
      assert.deepEqual(tabs.map((t) => t[1]), TAB_IDS.map((id) => `settings-${id}-panel`));
      assert.deepEqual(tabs.map((t) => t[2]), TAB_IDS.map((id) => (id === 'general' ? 0 : -1)));
      assert.deepEqual(await visiblePanels(page), ['settings-general-panel']);
      // Keyboard: right, left with wrap-around, End and Home.
      await page.focus('#settings-tab-general');
      await page.keyboard.press('ArrowRight');
      assert.equal(await selectedTab(page), 'models');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await selectedTab(page), 'mobile');
      await page.keyboard.press('Home');
      assert.equal(await selectedTab(page), 'general');
      await page.keyboard.press('End');
      assert.equal(await selectedTab(page), 'mobile');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-tab-mobile');
      // The Storage tab holds the profile card and the Mobile tab its devices; the reset button
      // shows only on General (and retrieval), the anchor bar only on General.
      for (const id of ['storage', 'mobile']) {
        await page.click(`#settings-tab-${id}`);
        assert.deepEqual(await visiblePanels(page), [`settings-${id}-panel`]);
        if (id === 'storage') await page.waitForSelector('#storage-profiles-card');
        else await page.waitForSelector('#settings-mobile-panel #mobile-sync-devices');
        assert.equal(await page.isVisible('#settings-anchors'), false);
        assert.equal(await page.isVisible('#settings-reset'), false);
      }
      // The retrieval tab has its own settings and keeps the reset button.
      await page.click('#settings-tab-rag');
      assert.deepEqual(await visiblePanels(page), ['settings-rag-panel']);
      await page.waitForSelector('#rag-context');
      assert.doesNotMatch(await page.textContent('#settings-rag-panel'), /later version/);
      assert.equal(await page.isVisible('#settings-reset'), true);
      await shoot(page, 'settings-later-tab');
      await page.click('#settings-tab-general');
      assert.equal(await page.isVisible('#settings-anchors'), true);
      assert.equal(await page.isVisible('#settings-reset'), true);

      // Theme and language choices save at once; the page's texts follow the language.
      await page.selectOption('#set-theme', 'dark');
      await waitSaved('the dark theme saved', (s) => s.ui_theme === 'dark');
      await page.selectOption('#set-language', 'zh-CN');
      await waitSaved('the language saved', (s) => s.ui_language === 'zh-CN');
      await page.waitForFunction(() => document.getElementById('settings-tab-general').textContent.trim() === '通用');
      await shoot(page, 'settings-general-zh');
      await page.selectOption('#set-language', 'en-US');
      await waitSaved('English saved', (s) => s.ui_language === 'en-US');
      await page.waitForFunction(() => document.getElementById('settings-tab-general').textContent.trim() === 'General');
      // A proxy with credentials, or with a query, is refused on the page and never saved.
      for (const bad of ['http://me:secret@proxy.test:8080', 'http://proxy.test:8080/?a=1', 'ftp://proxy.test']) {
        await page.fill('#set-proxy', bad);
        await page.press('#set-proxy', 'Tab');
        assert.equal(await page.getAttribute('#set-proxy', 'aria-invalid'), 'true', bad);
        assert.equal(await page.isVisible('#set-proxy-error'), true, bad);
      }
      assert.equal((await backend('settings_get')).network_proxy, null);
      // A valid one is saved after the typing pause, trimmed.
      await page.fill('#set-proxy', ' socks5://127.0.0.1:1080 ');
      await waitSaved('the proxy saved', (s) => s.network_proxy === 'socks5://127.0.0.1:1080');
      assert.equal(await page.getAttribute('#set-proxy', 'aria-invalid'), 'false');
      await page.waitForSelector('[data-saved="network"]:not([hidden])');
      // Workers: 0 shows 4, 300 shows 256; the buttons stop at the ends.
      for (const [typed, shown] of [['0', '4'], ['300', '256'], ['abc', '4']]) {
        await page.fill('#set-jobs', typed);
        await page.press('#set-jobs', 'Tab');
        assert.equal(await page.inputValue('#set-jobs'), shown, typed);
      }
      await page.fill('#set-jobs', '2');
      await page.press('#set-jobs', 'Tab');
      await page.click('#set-jobs-minus');
      assert.equal(await page.inputValue('#set-jobs'), '1');
      assert.equal(await page.isDisabled('#set-jobs-minus'), true);
      await waitSaved('one worker saved', (s) => s.process_jobs === 1);
      await page.fill('#set-jobs', '256');
      await page.press('#set-jobs', 'Tab');
      assert.equal(await page.isDisabled('#set-jobs-plus'), true);
      await waitSaved('256 workers saved', (s) => s.process_jobs === 256);
      // A custom service address must be a URL; an empty one saves nothing.
      await page.selectOption('#set-server-mode', 'custom');
      assert.equal(await page.getAttribute('#set-server-origin', 'aria-invalid'), 'true');
      await page.fill('#set-server-origin', 'https://collab.example.test');
      await page.press('#set-server-origin', 'Tab');
      await waitSaved('the custom address saved', (s) => s.server_origin === 'https://collab.example.test');
      await page.selectOption('#set-server-mode', 'default');
      await waitSaved('the default address saved as null', (s) => s.server_origin === null);
      // The vault path is saved trimmed; keep originals is patched on its own.
      await page.fill('#set-vault-path', '  /data/work.vault ');
      await page.press('#set-vault-path', 'Tab');
      await waitSaved('the vault path saved', (s) => s.vault_default_path === '/data/work.vault');
      await clearToasts(page);
      await page.check('#set-keep-originals');
      await waitSaved('keep originals saved', (s) => s.vault_keep_originals === true);
      await page.waitForFunction(() => /kept after parsing/.test(document.getElementById('toast-container').textContent));
      await shoot(page, 'settings-general');

      // A reload shows what was saved.
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
      await waitRoute(page, 'settings');
      await page.waitForSelector('#set-proxy');
      assert.equal(await page.inputValue('#set-theme'), 'dark');
      assert.equal(await page.inputValue('#set-proxy'), 'socks5://127.0.0.1:1080');
      assert.equal(await page.inputValue('#set-jobs'), '256');
      assert.equal(await page.inputValue('#set-vault-path'), '/data/work.vault');
      assert.equal(await page.inputValue('#set-server-mode'), 'default');
      assert.equal(await page.isChecked('#set-keep-originals'), true);
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');

      // Reset: after the confirmation, the workspace and network fields return to their defaults.
      await page.click('#settings-reset');
      await page.waitForSelector('#confirm-modal[open]');
      await page.click('#btn-confirm-ok');
      await waitSaved('the reset saved', (s) => s.network_proxy === null && s.process_jobs === 4 && s.vault_keep_originals === false);
      assert.equal(await page.inputValue('#set-proxy'), '');
      // The emptied vault path shows the vault remembered as the last one.
      await page.waitForFunction(() => document.getElementById('set-vault-path').value === '/data/work.vault');
      assert.equal((await backend('settings_get')).ui_theme, 'dark');
    },

    async settings_backup_tab_over_a_real_vault() {
      const { page } = await openPage({ width: 1200, height: 820 });
      await backend('vault_init', { path: path.join(h.home(), 'backup.vault') });
      await load(page);
      await waitRoute(page, 'local-library');
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('vault-recovery'));
      await page.waitForSelector('#settings-tab-backup[aria-selected="true"]');
      assert.deepEqual(await visiblePanels(page), ['settings-backup-panel']);
      await page.waitForFunction(() => / MB$/.test(document.getElementById('vs-size')?.textContent ?? ''));
      assert.equal(await page.isDisabled('#vs-compact'), false);
      // Compacting reports the sizes; a prune plan without versions only informs.
      await clearToasts(page);
      await page.click('#vs-compact');
      await page.waitForFunction(() => /Compacted:/.test(document.getElementById('toast-container').textContent));
      await clearToasts(page);
      await page.click('#vs-prune');
      await page.waitForFunction(() => /no old versions/.test(document.getElementById('toast-container').textContent));
      assert.equal(await page.evaluate(() => document.getElementById('confirm-modal').open), false);
      await clearToasts(page);
      await page.click('#vs-release');
      await page.waitForFunction(() => /no original files to release/.test(document.getElementById('toast-container').textContent));
      assert.equal(await page.evaluate(() => document.getElementById('confirm-modal').open), false);
      // Backup and restore want a path first.
      await clearToasts(page);
      await page.click('#bk-create');
      await page.waitForFunction(() => /path of the backup file/.test(document.getElementById('toast-container').textContent));
      await page.click('#bk-restore');
      await page.waitForFunction(() => /Choose a backup package/.test(document.getElementById('toast-container').textContent));
      // A keep count of 100 is refused and the field returns to the stored value.
      await page.fill('#bk-keep', '100');
      await page.press('#bk-keep', 'Tab');
      await page.waitForFunction(() => /from 1 to 99/.test(document.getElementById('toast-container').textContent));
      assert.equal(await page.inputValue('#bk-keep'), '5');
      await shoot(page, 'settings-backup');
      // Closing the vault disables the actions and hides the size.
      await backend('vault_close');
      await page.evaluate(async () => {
        const { Api } = await import('/js/api.js');
        (await import('/js/store.js')).store.updateVaultStatus(await Api.vaultGetStatus());
      });
      await page.waitForFunction(() => document.getElementById('vs-size')?.textContent === '—');
      assert.equal(await page.isDisabled('#vs-compact'), true);
      assert.match(await page.textContent('#vs-note'), /Open a vault/);
    },

    async settings_models_tab_lists_switches_tests_and_removes() {
      const { page } = await openPage({ width: 1200, height: 820 });
      await backend('vault_init', { path: path.join(h.home(), 'models.vault') });
      // The provider rows and answers of the provider commands, kept in the page.
      await page.addInitScript(() => {
        const row = (id, name, type, modelType, extra = {}) => ({
          id, name, provider_type: type, endpoint: type === 'corvane_platform' ? null : `http://127.0.0.1:9/${id}`,
          model_name: `${id}-model`, is_active: false, supportsVision: false, thinkingEffort: null, thinkingProtocol: 'auto',
          modelType, dimensions: null, created_at: '2026-01-01T00:00:00Z', updated_at: '2026-01-01T00:00:00Z', ...extra,
        });
        const state = {
          calls: [],
          // While `hold` is set, the thinking-level reads of a redraw wait for `release()`.
          hold: false,
          held: 0,
          waiters: [],
          release() {
            state.hold = false;
            for (const go of state.waiters.splice(0)) go();
          },
          rows: [
            row('p-alpha', 'Acme · Alpha', 'openai_compatible', 'chat', { is_active: true }),
            row('p-beta', 'Acme · Beta', 'openai_compatible', 'chat'),
            row('p-embed', 'Acme · Embed', 'openai_compatible', 'embedding', { dimensions: 1024 }),
            row('p-image', 'Pixel · Painter', 'openai_compatible', 'image'),
            row('p-cloud', 'Corvane · Cloud chat (p)', 'corvane_platform', 'chat'),
          ],
        };
        window.__models = state;
        const ok = (value) => JSON.stringify({ ok: true, value });
        const fail = (code, message) => JSON.stringify({ ok: false, error: { code, message, message_key: '', next_step: '', next_step_key: '', retryable: false, params: {} } });
        const answer = ({ cmd, args }) => {
          const find = (id) => state.rows.find((r) => r.id === id);
          switch (cmd) {
            case 'model_list_providers': return ok(state.rows.map((r) => ({ ...r })));
            case 'model_activate_provider': {
              const r = find(args.providerId);
              if (!r) return fail('PROVIDER_NOT_FOUND', 'The provider does not exist');
              for (const o of state.rows) if (o.modelType === r.modelType) o.is_active = false;
              r.is_active = true;
              return ok({ ...r });
            }
            case 'model_disable_provider': {
              const r = find(args.providerId);
              for (const o of state.rows) if (o.modelType === (r?.modelType ?? 'chat')) o.is_active = false;
              return ok(null);
            }
            case 'model_delete_provider': {
              const r = find(args.providerId);
              if (!r) return fail('PROVIDER_NOT_FOUND', 'The provider does not exist');
              if (r.is_active) return fail('PROVIDER_IN_USE', 'The provider is in use');
              state.rows = state.rows.filter((o) => o !== r);
              return ok(null);
            }
            case 'model_test_provider': {
              const r = find(args.providerId);
              const passed = r.id !== 'p-beta';
              return ok({
                provider_id: r.id, provider_name: r.name, status_code: passed ? 200 : 401, passed,
                message: passed ? 'Connection succeeded (HTTP 200)' : 'The API key was refused (HTTP 401)',
                message_presentation: { message_key: passed ? 'backend.provider.test_success' : 'backend.provider.test_unauthorized', params: {} },
              });
            }
            default: return null;
          }
        };
        const wrap = () => {
          const real = window.__lorvexPost;
          if (!real || real.__models) return;
          const wrapped = (text) => {
            const message = JSON.parse(text);
            if (message.cmd === 'model_thinking_levels' && state.hold) {
              state.held += 1;
              return new Promise((resolve) => state.waiters.push(() => resolve(real(text))));
            }
            const faked = answer(message);
            if (faked === null) return real(text);
            state.calls.push([message.cmd, message.args]);
            return Promise.resolve(faked);
          };
          wrapped.__models = true;
          window.__lorvexPost = wrapped;
        };
        wrap();
        document.addEventListener('DOMContentLoaded', wrap);
      });
      await load(page);
      await waitRoute(page, 'local-library');
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('settings', { tab: 'models' }));
      await page.waitForSelector('#settings-models-panel .model-card[data-id="p-alpha"]');
      const cards = () => page.$$eval('#model-cards .model-card', (list) => list.map((c) => ({
        id: c.dataset.id ?? c.dataset.builtin, type: c.dataset.type, state: c.querySelector('[data-state]')?.dataset.state ?? null,
        acts: [...c.querySelectorAll('[data-act]')].map((b) => b.dataset.act),
      })));
      const counts = () => page.$$eval('[data-type-tab]', (list) => Object.fromEntries(list.map((b) => [b.dataset.typeTab, Number(b.querySelector('.tab-count').textContent)])));
      const calls = () => page.evaluate(() => window.__models.calls.map((c) => c[0]));

      // Seven type tabs plus all, with counts of the cards each shows.
      const c0 = await counts();
      assert.deepEqual(Object.keys(c0), ['all', 'chat', 'embedding', 'rerank', 'decision', 'image', 'video', 'speech']);
      const all = await cards();
      assert.equal(c0.all, all.length);
      for (const type of Object.keys(c0).filter((t) => t !== 'all')) {
        assert.equal(c0[type], all.filter((c) => c.type === type).length, type);
      }
      assert.equal(c0.chat, 3 + 3, 'three local chat models and three chat records');
      // Sorted by type, then vendor, then name: the records of one vendor stay together.
      const typeOrder = all.map((c) => ['chat', 'embedding', 'rerank', 'decision', 'image', 'video', 'speech'].indexOf(c.type));
      assert.deepEqual(typeOrder, [...typeOrder].sort((a, b) => a - b));
      const chatIds = all.filter((c) => c.type === 'chat' && !c.id.startsWith('local-')).map((c) => c.id);
      assert.deepEqual(chatIds, ['p-alpha', 'p-beta', 'p-cloud']);
      const byId = Object.fromEntries(all.map((c) => [c.id, c]));
      assert.equal(byId['p-alpha'].state, 'in-use');
      assert.deepEqual(byId['p-alpha'].acts, ['disable', 'test', 'edit', 'delete']);
      assert.deepEqual(byId['p-beta'].acts, ['activate', 'test', 'edit', 'delete']);
      // A platform record is neither edited nor removed here; an own image record has no test.
      assert.deepEqual(byId['p-cloud'].acts, ['activate', 'test']);
      assert.deepEqual(byId['p-image'].acts, ['activate', 'edit', 'delete']);
      assert.equal(await page.textContent('#model-chat-badge'), 'Acme · Alpha');
      await shoot(page, 'settings-models');

      // Test: a passing and a refused report are shown as they come.
      await clearToasts(page);
      await page.click('.model-card[data-id="p-alpha"] [data-act="test"]');
      await page.waitForFunction(() => /Connection succeeded/.test(document.getElementById('toast-container').textContent));
      assert.equal(await page.locator('#toast-container .toast-success').count(), 1);
      await page.click('.model-card[data-id="p-beta"] [data-act="test"]');
      await page.waitForFunction(() => /API key was refused/.test(document.getElementById('toast-container').textContent));
      assert.equal(await page.locator('#toast-container .toast-error').count(), 1);

      // Edit opens the provider dialog on the card's record; closing it leaves the list as it was.
      await page.click('.model-card[data-id="p-beta"] [data-act="edit"]');
      await page.waitForSelector('#provider-dialog[open][data-filled="1"]');
      assert.match(await page.textContent('#provider-dialog-title'), /Edit model provider/);
      assert.equal(await page.inputValue('#provider-api-key'), '', 'a stored key is never shown');
      await page.click('#provider-dialog-close');
      await page.waitForSelector('#provider-dialog', { state: 'detached' });
      await page.waitForSelector('.model-card[data-id="p-beta"]');

      // Switch: Beta becomes the chat model in use; no card moves.
      const before = (await cards()).map((c) => c.id);
      await page.click('.model-card[data-id="p-beta"] [data-act="activate"]');
      await page.waitForSelector('.model-card[data-id="p-beta"] [data-state="in-use"]');
      assert.deepEqual((await cards()).map((c) => c.id), before);
      assert.equal((await cards()).find((c) => c.id === 'p-alpha').state, 'inactive');
      assert.equal(await page.textContent('#model-chat-badge'), 'Acme · Beta');

      // Remove Alpha after the confirmation; declining first keeps it.
      await page.click('.model-card[data-id="p-alpha"] [data-act="delete"]');
      await page.waitForSelector('#confirm-modal[open]');
      await page.click('#btn-confirm-cancel');
      await page.waitForFunction(() => !document.getElementById('confirm-modal').open);
      assert.equal((await calls()).includes('model_delete_provider'), false);
      await page.click('.model-card[data-id="p-alpha"] [data-act="delete"]');
      await page.waitForSelector('#confirm-modal[open]');
      await page.click('#btn-confirm-ok');
      await page.waitForFunction(() => !document.querySelector('.model-card[data-id="p-alpha"]'));
      // Removing the model in use is refused by the back end and the error is shown.
      await clearToasts(page);
      await page.click('.model-card[data-id="p-beta"] [data-act="delete"]');
      await page.waitForSelector('#confirm-modal[open]');
      await page.click('#btn-confirm-ok');
      await page.waitForFunction(() => document.querySelector('#toast-container .toast-error'));
      assert.ok(await page.$('.model-card[data-id="p-beta"]'));

      // Turn off: no chat record is in use and the local model answers.
      await page.click('.model-card[data-id="p-beta"] [data-act="disable"]');
      await page.waitForSelector('.model-card[data-id="p-beta"] [data-act="activate"]');
      assert.equal(await page.textContent('#model-chat-badge'), 'Local model on this computer');
      assert.equal((await cards()).find((c) => c.id === 'local-chat-model').state, 'in-use');

      // The type filter survives re-rendering.
      await page.click('[data-type-tab="embedding"]');
      await page.waitForFunction(() => document.querySelector('[data-type-tab="embedding"]').getAttribute('aria-selected') === 'true');
      const embedding = await cards();
      assert.ok(embedding.length > 0 && embedding.every((c) => c.type === 'embedding'));
      await page.click('.model-card[data-id="p-embed"] [data-act="activate"]');
      await page.waitForSelector('.model-card[data-id="p-embed"] [data-state="in-use"]');
      assert.ok((await cards()).every((c) => c.type === 'embedding'));
      // Each record action reached its command with the record's id.
      const recorded = await page.evaluate(() => window.__models.calls.filter((c) => c[0] !== 'model_list_providers'));
      assert.deepEqual(recorded, [
        ['model_test_provider', { providerId: 'p-alpha' }], ['model_test_provider', { providerId: 'p-beta' }],
        ['model_activate_provider', { providerId: 'p-beta' }], ['model_delete_provider', { providerId: 'p-alpha' }],
        ['model_delete_provider', { providerId: 'p-beta' }], ['model_disable_provider', { providerId: 'p-beta' }],
        ['model_activate_provider', { providerId: 'p-embed' }],
      ]);
      // An action taken while a redraw is still reading shows its own result: the redraw that
      // read the list before the action must not be the last one drawn.
      await page.evaluate(() => { window.__models.hold = true; });
      await page.click('[data-type-tab="embedding"]');
      await page.waitForFunction(() => window.__models.held > 0);
      await page.click('.model-card[data-id="p-embed"] [data-act="disable"]');
      await page.waitForFunction(() => window.__models.calls.some((c) => c[0] === 'model_disable_provider' && c[1].providerId === 'p-embed'));
      await page.evaluate(() => window.__models.release());
      await page.waitForSelector('.model-card[data-id="p-embed"] [data-act="activate"]', { timeout: 15000 });
      // Show-thinking is saved through the real back end.
      await page.check('#model-show-thinking');
      await waitFor('show thinking saved', () => backend('settings_get'), { until: (s) => s.chat_show_thinking === true });
      await shoot(page, 'settings-models-embedding');
    },

    async settings_models_tab_without_a_vault() {
      const { page } = await openPage({ width: 1200, height: 820 });
      await load(page, '#settings');
      await waitRoute(page, 'settings');
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('model-settings'));
      await page.waitForSelector('#settings-tab-models[aria-selected="true"]');
      await page.waitForSelector('#model-locked');
      assert.equal(await page.isDisabled('#model-chat-select'), true);
      assert.equal(await page.isDisabled('#model-add'), true);
      // Only the built-in models are listed.
      const ids = await page.$$eval('#model-cards .model-card', (list) => list.map((c) => c.dataset.builtin ?? null));
      assert.ok(ids.length > 0 && ids.every((id) => id !== null));
    },
  };
}
