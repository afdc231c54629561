// Browser cases of the first-run guide, the platform-setup question and the provider dialog on
// the real page and the real back end. The provider commands, the local-model commands and the
// platform set-up are not in this build's back end: where a case needs their answers, it gives the
// page a provider store that answers with the records and reports those commands define (records
// of the provider list, the connection-test report, the thinking-levels record), kept in the page,
// with the keys held apart from the records as the secret store holds them. The model catalogue
// it answers is the program's own built-in catalogue file.
import assert from 'node:assert/strict';
import { appendFileSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const CATALOG = readFileSync(fileURLToPath(new URL('../../../infra/catalog/data/models.json', import.meta.url)), 'utf8');

// Installs the provider store into the page's command client. Every call is recorded with its
// arguments in window.__providerCalls.
async function installProviderStore(page) {
  await page.evaluate(async (catalogText) => {
    const { Api } = await import('/js/api.js');
    const records = [];
    const keys = new Map();
    const calls = [];
    window.__providerCalls = calls;
    window.__providerKeys = keys;
    const now = () => new Date().toISOString();
    const record = (r) => ({ ...r });
    const fail = (code, messageKey, nextKey, retryable = false) => Promise.reject({
      code, message_key: messageKey, next_step_key: nextKey, retryable, params: {},
    });
    const log = (name, args) => calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
    Api.modelGetCatalog = async () => { log('model_get_catalog'); return catalogText; };
    Api.modelThinkingLevels = async (args) => {
      log('model_thinking_levels', args);
      const levels = /think/.test(args.modelName) ? ['off', 'low', 'medium', 'high'] : [];
      return { levels, defaultEffort: 'high', managed: false, effectiveEffort: null, reset: false };
    };
    Api.modelConfigureProvider = async (args) => {
      log('model_configure_provider', args);
      const name = args.name.trim();
      if (!name || !args.modelName.trim()) return fail('INVALID_INPUT', 'backend.error.invalid_input.7a59bb18b7', 'error.invalid_input_next_step');
      if ((args.providerType ?? 'openai_compatible') === 'openai_compatible' && !args.endpoint.trim()) {
        return fail('INVALID_INPUT', 'backend.error.invalid_input.272ac90b22', 'error.invalid_input_next_step');
      }
      let row = records.find((r) => r.id === args.id) ?? records.find((r) => r.name === name && r.modelType === (args.modelType ?? 'chat'));
      if (!row) {
        row = { id: crypto.randomUUID(), created_at: now() };
        records.push(row);
      }
      Object.assign(row, {
        name, provider_type: args.providerType ?? 'openai_compatible', endpoint: args.endpoint.trim() || null,
        model_name: args.modelName.trim(), is_active: false, supportsVision: args.supportsVision === true,
        thinkingEffort: args.thinkingEffort || null, thinkingProtocol: args.thinkingProtocol || 'auto',
        modelType: args.modelType ?? 'chat', dimensions: args.dimensions ?? null, updated_at: now(),
      });
      if (args.apiKey.trim()) keys.set(row.id, args.apiKey.trim());
      if (args.activate) {
        for (const r of records) if (r.modelType === row.modelType) r.is_active = false;
        row.is_active = true;
      }
      return row.id;
    };
    Api.modelListProviders = async (args) => {
      log('model_list_providers', args);
      return records.filter((r) => !args?.modelType || r.modelType === args.modelType).map(record);
    };
    Api.modelTestProvider = async (args) => {
      log('model_test_provider', args);
      const row = records.find((r) => r.id === args.providerId || r.name === args.providerId);
      if (!row) return fail('PROVIDER_NOT_FOUND', 'backend.error.provider_not_found.8357aa5e1c', 'backend.next.provider_not_found.1c8218d8e4');
      // A refused connection cannot be tested at all: an error, not a report.
      if (/:1\//.test(row.endpoint ?? '')) {
        return fail('PROVIDER_TEST_FAILED', 'backend.error.provider_test_failed.24faf96138', 'backend.next.provider_test_failed.6ebc52d98e', true);
      }
      const status = keys.get(row.id) === 'sk-good-key-123' ? 200 : 401;
      const key = status === 200 ? 'backend.provider.test_success' : 'backend.provider.test_unauthorized';
      return {
        provider_id: row.id, provider_name: row.name, status_code: status, passed: status === 200,
        message: `HTTP ${status}`, message_presentation: { message_key: key, params: { status: String(status) } },
      };
    };
  }, CATALOG);
}

const calls = (page, name) => page.evaluate((n) => window.__providerCalls.filter((c) => c.name === n).map((c) => c.args), name);

// Every text the page holds: its markup and the values of its fields.
const pageTexts = (page) => page.evaluate(() => document.documentElement.outerHTML +
  [...document.querySelectorAll('input, textarea, select')].map((e) => e.value).join('\n'));

export function providerCases(helpers) {
  const { openPage, load, waitRoute, backend, home } = helpers;
  const shot = (page, name) => page.screenshot({ path: path.join(helpers.shots, name) });

  async function openDialog(page, options = {}) {
    await page.evaluate(async (o) => {
      const { openProviderDialog } = await import('/js/workspaces/provider-dialog.js');
      await openProviderDialog(o);
    }, options);
    await page.waitForSelector('#provider-dialog[open][data-filled="1"]');
  }

  return {
    // First start, nobody signed in, no mode chosen: this build has no sign-in form, so the guide
    // opens on the modes; putting the mode off twice stops the question. The sign-in screen, asked
    // for, is skippable. Performance mode goes on to the provider dialog, skipping the steps this
    // build cannot do yet.
    async first_run_guide_performance_mode() {
      const file = path.join(home(), 'guide.vault');
      await backend('vault_init', { path: file });
      const { page } = await openPage({ firstRun: true });
      await load(page);
      await page.waitForSelector('#onboarding-modal[open][data-state="select"]');
      // Escape does not close the guide.
      await page.keyboard.press('Escape');
      assert.equal(await page.isVisible('#onboarding-modal[open]'), true);
      await shot(page, 'onboarding-modes-1200.png');
      // The sign-in screen: skipping it is remembered and leads to the modes.
      await page.evaluate(async () => (await import('/js/onboarding-modal.js')).checkAndShowOnboarding({ force: true, initialState: 'login' }));
      await page.waitForSelector('#onboarding-modal[open][data-state="login"]');
      assert.equal(await page.locator('#onboarding-modal').count(), 1);
      assert.match(await page.textContent('#onboarding-modal'), /Sign in to LorVEX/);
      await shot(page, 'onboarding-login-1200.png');
      await page.click('#onboarding-login-skip');
      await page.waitForSelector('#onboarding-modal[data-state="select"]');
      assert.equal(await page.evaluate(() => localStorage.getItem('lorvex.ui.onboarding.login_dismissed')), '1');
      await page.setViewportSize({ width: 960, height: 800 });
      await shot(page, 'onboarding-modes-960.png');
      // Later: the count goes up and the guide closes; the next start asks the mode alone.
      await page.click('#onboarding-later');
      await page.waitForSelector('#onboarding-modal', { state: 'detached' });
      assert.equal(await page.evaluate(() => localStorage.getItem('lorvex.ui.onboarding.skips')), '1');
      await load(page);
      await page.waitForSelector('#onboarding-modal[open][data-state="select"]');
      await page.click('#onboarding-later');
      await page.waitForSelector('#onboarding-modal', { state: 'detached' });
      assert.equal(await page.evaluate(() => localStorage.getItem('lorvex.ui.onboarding.skips')), '2');
      // Two skips and a dismissed sign-in: the third start asks nothing.
      await load(page);
      await waitRoute(page, 'local-library');
      const shown = await page.evaluate(async () => (await import('/js/onboarding-modal.js')).checkAndShowOnboarding());
      assert.equal(shown, null);
      assert.equal(await page.locator('#onboarding-modal').count(), 0);
      // The settings page reopens it by force; performance mode, without a remote provider,
      // goes on to the provider dialog.
      await installProviderStore(page);
      await page.evaluate(async () => (await import('/js/onboarding-modal.js')).checkAndShowOnboarding({ force: true, allowClose: true }));
      await page.waitForSelector('#onboarding-modal[open][data-state="select"]');
      await page.click('#onboarding-performance');
      await page.waitForSelector('#provider-dialog[open][data-filled="1"]');
      assert.equal(await page.locator('#onboarding-modal').count(), 0);
      await page.waitForSelector('.toast', { hasText: 'Performance mode' });
      assert.equal(await page.evaluate(async () => (await import('/js/store.js')).store.get('showPerfModeBanner')), true);
      assert.equal(await page.evaluate(async () => (await import('/js/store.js')).store.get('tab')), 'models');
      assert.equal(await page.inputValue('#provider-type-select'), 'chat');
      assert.match(await page.textContent('#provider-dialog-title'), /Add model provider/);
      // The steps this build does not have were skipped, nothing else failed.
      assert.equal(await page.locator('.toast-error').count(), 0);
    },

    // The first-run guide's banner on the Models tab tells the user to add a provider: a
    // provider saved from a dialog the tab did not open (the guide's) redraws the tab, and the
    // banner goes with the flag.
    async perf_banner_leaves_once_a_provider_is_stored() {
      const { page } = await openPage();
      await backend('vault_init', { path: path.join(home(), 'banner.vault') });
      await load(page);
      await waitRoute(page, 'local-library');
      await page.evaluate(async () => {
        const { store } = await import('/js/store.js');
        store.set('showPerfModeBanner', true);
        store.set('tab', 'models');
        store.navigate('settings');
      });
      await waitRoute(page, 'settings');
      await page.waitForSelector('#model-perf-banner');
      await openDialog(page, { modelType: 'chat', providers: [] });
      await page.selectOption('#provider-preset', 'custom');
      await page.fill('#provider-endpoint', 'http://127.0.0.1:8089/v1/chat/completions');
      await page.selectOption('#provider-model-select', '__custom__');
      await page.fill('#provider-model-custom', 'fake-model');
      await page.check('#provider-activate');
      await page.click('#provider-save');
      await page.waitForSelector('#provider-dialog', { state: 'detached' });
      await page.waitForSelector('#model-perf-banner', { state: 'detached' });
      assert.match(await page.textContent('.model-settings'), /fake-model/);
      assert.equal(await page.evaluate(async () => (await import('/js/store.js')).store.get('showPerfModeBanner')), false);
    },

    // Privacy mode: the hardware fit and, with every part already present, a set-up that
    // downloads nothing, selects the local chat engine and ends at 100%. The download step this
    // build cannot do ends in the error state with retry and the switch to performance mode.
    async first_run_guide_privacy_mode() {
      const { page } = await openPage({ firstRun: true });
      await load(page);
      await page.waitForSelector('#onboarding-modal[open][data-state="select"]');
      // The guide reads the hardware profile once, when the fit is first shown: the answers
      // below stand in for the real back end's before that first look.
      // Everything present: answers as the local-model commands define them.
      await page.evaluate(async () => {
        const { Api } = await import('/js/api.js');
        const log = [];
        window.__localCalls = log;
        const tiers = [
          { tier: 'low', tierLabel: 'gui.onboarding.tier_low', estimatedDownloadMb: 900, embeddingModelId: 'bge-small-zh-v1.5', rerankModelId: 'r-low', rerankEnabled: false, chatModelId: 'qwen3.5-0.8b-gguf', chatModelName: 'Qwen3.5 0.8B' },
          { tier: 'medium', tierLabel: 'gui.onboarding.tier_medium', estimatedDownloadMb: 3300, embeddingModelId: 'bge-m3', rerankModelId: 'gte-rerank', rerankEnabled: true, chatModelId: 'qwen3.5-4b-gguf', chatModelName: 'Qwen3.5 4B' },
        ];
        const record = (name, value) => async (args) => { log.push({ name, args }); return value; };
        Object.assign(Api, {
          ragPerfHardwareProfile: record('rag_perf_hardware_profile', { deviceDesc: 'NVIDIA GeForce RTX 4070', isDiscreteGpu: true, recommendedTier: 'medium', tiers }),
          settingsPatch: record('settings_patch', null),
          ragStatus: record('rag_status', { modelState: 'ready', modelId: 'bge-m3' }),
          ragRerankStatus: record('rag_rerank_status', { state: 'ready', id: 'gte-rerank' }),
          chatModelStatus: record('chat_model_status', { state: 'ready' }),
          engineRequirements: record('engine_requirements', { missing: [] }),
          chatLlamaModelSelect: record('chat_llama_model_select', null),
          chatEngineSelect: record('chat_engine_select', null),
          ragModelActivate: record('rag_model_activate', null),
          ragRerankSelectModel: record('rag_rerank_select_model', null),
          ragRerankSetEnabled: record('rag_rerank_set_enabled', null),
          ragPerfSaveConfig: record('rag_perf_save_config', null),
          ragPerfApplyRecommended: record('rag_perf_apply_recommended', null),
          ragModelDownload: record('rag_model_download', null),
          chatModelDownload: record('chat_model_download', null),
          engineDownload: record('engine_download', null),
        });
      });
      await page.click('#onboarding-privacy');
      await page.waitForSelector('#onboarding-modal[data-state="hardware_fit"] #onboarding-confirm-download');
      const fit = await page.textContent('#onboarding-modal');
      assert.match(fit, /NVIDIA GeForce RTX 4070 · CUDA acceleration/);
      assert.match(fit, /~3\.2 GB/);
      assert.match(fit, /Qwen3\.5 4B/);
      await shot(page, 'onboarding-hardware-1200.png');
      await page.click('#onboarding-confirm-download');
      await page.waitForSelector('#onboarding-modal[data-state="done"]');
      const log = await page.evaluate(() => window.__localCalls.map((c) => [c.name, c.args]));
      const names = log.map(([n]) => n);
      for (const download of ['rag_model_download', 'chat_model_download', 'engine_download']) assert.ok(!names.includes(download), download);
      assert.deepEqual(log.find(([n]) => n === 'settings_patch')[1], { patch: { ui_onboarding_mode: 'privacy' } });
      assert.deepEqual(log.find(([n]) => n === 'chat_llama_model_select')[1], { modelId: 'qwen3.5-4b-gguf' });
      assert.deepEqual(log.find(([n]) => n === 'chat_engine_select')[1], { engine: 'llama' });
      assert.deepEqual(log.filter(([n]) => n === 'rag_rerank_set_enabled').at(-1)[1], { enabled: true });
      assert.deepEqual(log.find(([n]) => n === 'rag_perf_save_config')[1], { performance: { accelerator: 'gpu' } });
      assert.equal(names.at(-1), 'rag_perf_apply_recommended');
      await page.click('#onboarding-start');
      await page.waitForSelector('#onboarding-modal', { state: 'detached' });
      await waitRoute(page, 'vault-home');
      // A download this build cannot do: the error state offers retry and the switch.
      await page.evaluate(async () => {
        const { Api } = await import('/js/api.js');
        Api.chatModelStatus = async () => ({ state: 'absent' });
        delete Api.chatModelDownload;
        const { commandMethods } = await import('/js/generated/commands.js');
        Api.chatModelDownload = commandMethods((c, a) => Api.invoke(c, a)).chatModelDownload;
      });
      await page.evaluate(async () => (await import('/js/onboarding-modal.js')).checkAndShowOnboarding({ force: true, initialState: 'hardware_fit' }));
      await page.waitForSelector('#onboarding-modal[data-state="hardware_fit"] #onboarding-confirm-download');
      await page.click('#onboarding-confirm-download');
      await page.waitForSelector('#onboarding-modal[data-state="error"] #onboarding-retry');
      assert.equal(await page.isVisible('#onboarding-switch-perf'), true);
      await shot(page, 'onboarding-error-960.png');
    },

    // The platform-setup question: a back end without the platform set-up asks nothing; a
    // connected account with offers shows the setup dialog, whose Apply waits for the reindex
    // box and sends one choice per purpose.
    async platform_setup_question() {
      const { page } = await openPage();
      await load(page);
      await waitRoute(page, 'vault-home');
      const refused = await page.evaluate(async () => (await import('/js/platform-setup-consent.js')).maybePromptPlatformSetup({ force: true }));
      assert.equal(refused, null);
      assert.equal(await page.locator('.platform-setup-dialog').count(), 0);
      await page.evaluate(async () => {
        const { Api } = await import('/js/api.js');
        window.__setup = [];
        Api.platformSetupStatus = async () => ({
          connected: true, setupConsent: null, vaultReady: true,
          purposes: [
            { operation: 'chat', currentCatalogId: 'c2', items: [{ catalogId: 'c1', requiresReindex: false }, { catalogId: 'c2', requiresReindex: false }] },
            { operation: 'embedding', currentCatalogId: null, items: [{ catalogId: 'e1', requiresReindex: true }] },
            { operation: 'web_search', currentCatalogId: null, items: [] },
          ],
        });
        Api.platformSetupApply = async (args) => { window.__setup.push(['apply', args]); return null; };
        Api.platformSetupConsent = async (args) => { window.__setup.push(['consent', args]); return null; };
      });
      assert.equal(await page.evaluate(async () => (await import('/js/platform-setup-consent.js')).maybePromptPlatformSetup({ force: true })), 'setup');
      await page.waitForSelector('#platform-setup-dialog[open]');
      await shot(page, 'platform-setup-1200.png');
      await page.click('#platform-setup-apply');
      await page.waitForSelector('.platform-setup-error:not([hidden])');
      assert.match(await page.textContent('.platform-setup-error'), /Confirm the index rebuild first/);
      assert.deepEqual(await page.evaluate(() => window.__setup), []);
      await page.check('#platform-setup-reindex');
      await page.click('#platform-setup-apply');
      await page.waitForSelector('#platform-setup-dialog', { state: 'detached' });
      assert.deepEqual(await page.evaluate(() => window.__setup), [['apply', {
        choices: [
          { purpose: 'chat', mode: 'platform', catalogId: 'c2' },
          { purpose: 'embedding', mode: 'platform', catalogId: 'e1' },
          { purpose: 'web_search', mode: 'custom', catalogId: null },
        ],
        embeddingReindexConfirmed: true,
      }]]);
      // Custom: every purpose custom, no reindex needed; a refused answer keeps the dialog.
      await page.evaluate(() => { window.__setup = []; });
      await page.evaluate(async () => (await import('/js/platform-setup-consent.js')).maybePromptPlatformSetup({ force: true }));
      await page.waitForSelector('#platform-setup-dialog[open]');
      await page.check('input[name="platform-setup-mode"][value="custom"]');
      await page.click('#platform-setup-apply');
      await page.waitForSelector('#platform-setup-dialog', { state: 'detached' });
      const custom = await page.evaluate(() => window.__setup[0][1]);
      assert.deepEqual(custom.choices.map((c) => c.mode), ['custom', 'custom', 'custom']);
      assert.equal(custom.embeddingReindexConfirmed, false);
      await page.evaluate(async () => {
        const { Api } = await import('/js/api.js');
        Api.platformSetupConsent = async () => Promise.reject({ code: 'REMOTE_FAILURE', message: 'The platform did not answer' });
      });
      await page.evaluate(async () => (await import('/js/platform-setup-consent.js')).maybePromptPlatformSetup({ force: true }));
      await page.waitForSelector('#platform-setup-dialog[open]');
      await page.click('#platform-setup-decline');
      await page.waitForSelector('.platform-setup-error:not([hidden])');
      assert.equal(await page.textContent('.platform-setup-error'), 'The platform did not answer');
      assert.equal(await page.isVisible('#platform-setup-dialog[open]'), true);
      await page.evaluate(() => document.getElementById('platform-setup-dialog').remove());
      // No vault ready: the pending dialog; opening a vault records "dismissed" and goes home.
      await page.evaluate(async () => {
        const { Api } = await import('/js/api.js');
        window.__setup = [];
        const status = await Api.platformSetupStatus();
        Api.platformSetupStatus = async () => ({ ...status, vaultReady: false });
        Api.platformSetupConsent = async (args) => { window.__setup.push(['consent', args]); return null; };
        (await import('/js/store.js')).store.navigate('settings');
      });
      await waitRoute(page, 'settings');
      assert.equal(await page.evaluate(async () => (await import('/js/platform-setup-consent.js')).maybePromptPlatformSetup({ force: true })), 'pending');
      await page.waitForSelector('#platform-setup-pending[open]');
      await page.click('#platform-setup-open-vault');
      await page.waitForSelector('#platform-setup-pending', { state: 'detached' });
      await waitRoute(page, 'vault-home');
      assert.deepEqual(await page.evaluate(() => window.__setup), [['consent', { decision: 'dismissed' }]]);
      // Asked once per page load unless forced.
      assert.equal(await page.evaluate(async () => (await import('/js/platform-setup-consent.js')).maybePromptPlatformSetup()), null);
    },

    // Add a provider, test it (good key, a refused key, a refused connection), activate it;
    // the key is never shown back, on the page or after a reload.
    async provider_dialog_add_test_activate() {
      const { page } = await openPage();
      await load(page);
      await waitRoute(page, 'vault-home');
      await installProviderStore(page);
      // Opened from the embedding tab it offers a chat record; the first preset is the first
      // catalogue entry with its models.
      await openDialog(page, { modelType: 'embedding' });
      assert.equal(await page.inputValue('#provider-type-select'), 'chat');
      assert.deepEqual(await page.$$eval('#provider-type-select option', (o) => o.map((x) => x.value)), ['chat', 'decision', 'image', 'video', 'speech']);
      assert.equal(await page.inputValue('#provider-preset'), 'deepseek');
      assert.equal(await page.inputValue('#provider-model-select'), 'deepseek-v4-pro');
      assert.equal(await page.inputValue('#provider-endpoint'), 'https://api.deepseek.com/chat/completions');
      assert.equal(await page.getAttribute('#provider-api-key', 'type'), 'password');
      // Missing model and endpoint: both marked, nothing sent.
      await page.selectOption('#provider-preset', 'custom');
      await page.fill('#provider-endpoint', '');
      await page.selectOption('#provider-model-select', '__custom__');
      await page.fill('#provider-model-custom', '');
      await page.click('#provider-save');
      await page.waitForSelector('#provider-endpoint.is-invalid');
      assert.equal(await page.locator('#provider-model-custom.is-invalid').count(), 1);
      assert.deepEqual(await calls(page, 'model_configure_provider'), []);
      // A custom OpenAI-compatible service on this machine.
      await page.fill('#provider-endpoint', 'http://127.0.0.1:8089/v1/chat/completions');
      await page.fill('#provider-model-custom', 'fake-think-model');
      await page.fill('#provider-api-key', 'sk-good-key-123');
      await page.waitForSelector('#provider-thinking-effort:not([hidden])');
      assert.deepEqual(await page.$$eval('#provider-thinking-effort option', (o) => o.map((x) => x.value)), ['', 'off', 'low', 'medium', 'high']);
      assert.match(await page.textContent('#provider-thinking-effort option[value=""]'), /Default \(High\)/);
      await page.selectOption('#provider-thinking-effort', 'low');
      await shot(page, 'provider-dialog-1200.png');
      await page.click('#provider-test');
      await page.waitForSelector('#provider-test-result[data-passed="true"]');
      assert.equal(await page.textContent('#provider-test-result'), 'Test passed: AI provider connected and model responded successfully (HTTP 200).');
      const [first] = await calls(page, 'model_configure_provider');
      assert.equal(first.activate, false);
      assert.equal(first.apiKey, 'sk-good-key-123');
      assert.equal(first.id, null);
      assert.equal(first.name, 'fake-think-model');
      assert.equal(first.thinkingEffort, 'low');
      assert.equal(first.providerType, 'openai_compatible');
      // Sent once, never shown again.
      assert.equal(await page.inputValue('#provider-api-key'), '');
      assert.equal(await page.getAttribute('#provider-api-key', 'placeholder'), 'Leave blank to keep the stored key');
      assert.ok(!(await pageTexts(page)).includes('sk-good-key-123'));
      // A wrong key: the report's 401 shape.
      await page.fill('#provider-api-key', 'sk-wrong-key');
      await page.click('#provider-test');
      await page.waitForSelector('#provider-test-result[data-passed="false"]');
      assert.equal(await page.textContent('#provider-test-result'),
        'Test failed: API Key invalid or unauthorized (HTTP 401). Please check credentials.');
      assert.equal(await page.getAttribute('#provider-test-result', 'class'), 'alert alert-danger');
      // The same record was written again, under the id the first save returned.
      const second = (await calls(page, 'model_configure_provider'))[1];
      const id = await page.evaluate(() => window.__providerCalls.find((c) => c.name === 'model_test_provider').args.providerId);
      assert.equal(second.id, id);
      // A refused connection: the test could not run, its error is shown.
      await page.fill('#provider-endpoint', 'http://127.0.0.1:1/v1/chat/completions');
      await page.fill('#provider-api-key', 'sk-good-key-123');
      await page.click('#provider-test');
      await page.waitForSelector('#provider-test-result:has-text("Provider connectivity test failed")');
      assert.equal(await page.textContent('#provider-test-result'), 'Provider connectivity test failed. Check the network, Endpoint, and credentials');
      // Back to the good service; an empty key keeps the stored one. Save with activation.
      await page.fill('#provider-endpoint', 'http://127.0.0.1:8089/v1/chat/completions');
      await page.click('#provider-test');
      await page.waitForSelector('#provider-test-result[data-passed="true"]');
      await page.check('#provider-activate');
      await page.click('#provider-save');
      await page.waitForSelector('#provider-dialog', { state: 'detached' });
      await page.waitForSelector('.toast-success', { hasText: 'saved and is now in use' });
      const saved = (await calls(page, 'model_configure_provider')).at(-1);
      assert.equal(saved.activate, true);
      assert.equal(saved.apiKey, '');
      assert.equal(saved.id, id);
      const list = await page.evaluate(async () => (await import('/js/api.js')).Api.modelListProviders({ modelType: 'chat' }));
      assert.equal(list.length, 1);
      assert.equal(list[0].is_active, true);
      assert.equal(await page.evaluate((i) => window.__providerKeys.get(i), id), 'sk-good-key-123');
      // Editing the stored record: the key field stays empty with the keep-hint; the user's
      // own name survives, the fields come from the record.
      await openDialog(page, { record: list[0], providers: list });
      assert.match(await page.textContent('#provider-dialog-title'), /Edit model provider/);
      assert.equal(await page.inputValue('#provider-preset'), 'custom');
      assert.equal(await page.inputValue('#provider-model-custom'), 'fake-think-model');
      assert.equal(await page.inputValue('#provider-api-key'), '');
      assert.equal(await page.isChecked('#provider-activate'), true);
      assert.ok(!(await pageTexts(page)).includes('sk-good-key-123'));
      await page.setViewportSize({ width: 960, height: 800 });
      await shot(page, 'provider-dialog-edit-960.png');
      await page.click('#provider-cancel');
      await page.waitForSelector('#provider-dialog', { state: 'detached' });
      // An embedding record whose service answers 768 dimensions where 1024 were entered: the
      // save stops with the mismatch; the matching width saves.
      const embeddingId = await page.evaluate(async () => (await import('/js/api.js')).Api.modelConfigureProvider({
        id: null, name: 'Vectors', endpoint: 'http://127.0.0.1:8089/v1/embeddings', modelName: 'embed-small', apiKey: '',
        providerType: 'openai_compatible', activate: false, modelType: 'embedding', dimensions: 1024,
      }));
      await page.evaluate(async () => {
        const { Api } = await import('/js/api.js');
        window.__probes = [];
        Api.modelProbeEmbedding = async (args) => { window.__probes.push(args); return { dimensions: 768 }; };
      });
      const embeddingRecord = (await page.evaluate(async () => (await import('/js/api.js')).Api.modelListProviders({ modelType: 'embedding' })))[0];
      assert.equal(embeddingRecord.id, embeddingId);
      await openDialog(page, { record: embeddingRecord, providers: [embeddingRecord] });
      assert.deepEqual(await page.$$eval('#provider-type-select option', (o) => o.map((x) => x.value)), ['chat', 'embedding', 'decision', 'image', 'video', 'speech']);
      assert.equal(await page.isVisible('#provider-dimensions'), true);
      assert.equal(await page.isVisible('#provider-activate'), false);
      const before = (await calls(page, 'model_configure_provider')).length;
      await page.click('#provider-save');
      await page.waitForSelector('.toast-warning', { hasText: 'vectors of 768 dimensions, not 1024' });
      assert.equal((await calls(page, 'model_configure_provider')).length, before);
      assert.deepEqual(await page.evaluate(() => window.__probes), [{ endpoint: 'http://127.0.0.1:8089/v1/embeddings', modelName: 'embed-small', dimensions: 1024, apiKey: null }]);
      assert.equal(await page.locator('#provider-dimensions.is-invalid').count(), 1);
      await page.fill('#provider-dimensions', '768');
      await page.click('#provider-save');
      await page.waitForSelector('#provider-dialog', { state: 'detached' });
      const updated = (await calls(page, 'model_configure_provider')).at(-1);
      assert.equal(updated.id, embeddingId);
      assert.equal(updated.dimensions, 768);
      assert.equal(updated.name, 'Vectors');
      // Nothing of the key in the page's own storage, nor after a reload.
      await load(page);
      assert.ok(!(await pageTexts(page)).includes('sk-good-key-123'));
      assert.ok(!(await page.evaluate(() => JSON.stringify({ ...localStorage }))).includes('sk-good-key-123'));
    },

    // Image and video records: the back end's media providers as presets, their fixed endpoints,
    // options, templates and durations, and the options saved after the record.
    async provider_dialog_image_and_video() {
      const { page } = await openPage();
      await load(page);
      await waitRoute(page, 'vault-home');
      await installProviderStore(page);
      await page.evaluate(async () => {
        const { Api } = await import('/js/api.js');
        window.__media = [];
        Api.modelImageOptions = async () => ({ providers: [
          { id: 'openai', region: 'global', endpoint: 'https://api.openai.com/v1/images/generations', endpointTemplate: '', customModel: false, templateKind: null,
            models: [{ name: 'gpt-image-2', ratios: ['1:1', '16:9'], sizes: ['1K', '2K'] }] },
          { id: 'dashscope', region: 'cn', endpoint: 'https://dashscope.aliyuncs.com/api/v1/images', endpointTemplate: '', customModel: false, templateKind: null,
            models: [{ name: 'wan-image', ratios: ['4:3'], sizes: ['1K'] }] },
          { id: 'local_sdwebui', region: 'local', endpoint: '', endpointTemplate: 'http://127.0.0.1:7860', customModel: true, templateKind: 'extra', models: [] },
          { id: 'local_comfyui', region: 'local', endpoint: '', endpointTemplate: 'http://127.0.0.1:8188', customModel: true, templateKind: 'workflow', models: [] },
        ] });
        Api.modelVideoOptions = async () => ({ providers: [
          { id: 'clipmaker', region: 'global', endpoint: 'https://api.clipmaker.example/v1/videos', endpointTemplate: '', customModel: false, templateKind: 'video',
            models: [{ name: 'clip-2', ratios: ['16:9', '9:16'], shapes: [{ ratio: '16:9', resolution: '720p' }, { ratio: '16:9', resolution: '1080p' }, { ratio: '9:16', resolution: '720p' }],
              durations: { kind: 'range', min: 2, max: 10 }, defaults: { ratio: '16:9', resolution: '1080p', duration: 5 }, audio: true }] },
        ] });
        Api.modelSetProviderImageOptions = async (args) => { window.__media.push(['image', args]); return null; };
        Api.modelSetProviderVideoOptions = async (args) => { window.__media.push(['video', args]); return null; };
      });
      await openDialog(page, { modelType: 'image' });
      assert.equal(await page.inputValue('#provider-type-select'), 'image');
      assert.deepEqual(await page.$$eval('#provider-preset optgroup', (g) => g.map((x) => [...x.querySelectorAll('option')].map((o) => o.value))),
        [['dashscope'], ['openai'], ['local_sdwebui', 'local_comfyui']]);
      assert.equal(await page.inputValue('#provider-preset'), 'dashscope');
      assert.equal(await page.inputValue('#provider-endpoint'), 'https://dashscope.aliyuncs.com/api/v1/images');
      assert.equal(await page.getAttribute('#provider-endpoint', 'readonly'), '');
      for (const hidden of ['#provider-dimensions', '#provider-activate', '#provider-vision', '#provider-thinking-protocol']) {
        assert.equal(await page.isVisible(hidden), false, hidden);
      }
      await page.selectOption('#provider-preset', 'openai');
      assert.deepEqual(await page.$$eval('#provider-image-ratio option', (o) => o.map((x) => x.value)), ['1:1', '16:9']);
      // From a fixed endpoint to a local server: the endpoint is cleared; a typed checkpoint
      // survives a switch between two local servers.
      assert.equal(await page.isVisible('#provider-list-models'), false);
      await page.selectOption('#provider-preset', 'local_sdwebui');
      assert.equal(await page.inputValue('#provider-endpoint'), '');
      assert.equal(await page.isVisible('#provider-template'), true);
      // Listing the server's checkpoints needs its address first.
      await page.evaluate(async () => {
        const { Api } = await import('/js/api.js');
        Api.modelImageLocalModels = async (args) => { window.__media.push(['list', args]); return ['dreamshaper_8', 'sdxl_base']; };
      });
      await page.click('#provider-list-models');
      await page.waitForSelector('#provider-endpoint.is-invalid');
      await page.fill('#provider-endpoint', 'http://127.0.0.1:7860');
      await page.click('#provider-list-models');
      await page.waitForSelector('.toast-success', { hasText: 'Models found on the server: 2' });
      assert.deepEqual(await page.$$eval('#provider-model-suggestions option', (o) => o.map((x) => x.value)), ['dreamshaper_8', 'sdxl_base']);
      assert.deepEqual(await page.evaluate(() => window.__media.splice(0)), [['list', { providerId: 'local_sdwebui', endpoint: 'http://127.0.0.1:7860', apiKey: '', storedId: null }]]);
      await page.fill('#provider-model-custom', 'dreamshaper_8');
      await page.selectOption('#provider-preset', 'local_comfyui');
      assert.equal(await page.inputValue('#provider-model-custom'), 'dreamshaper_8');
      assert.equal(await page.inputValue('#provider-endpoint'), 'http://127.0.0.1:7860');
      // A template that is an array is refused; an object saves.
      await page.fill('#provider-template', '[1, 2]');
      await page.click('#provider-save');
      await page.waitForSelector('.toast-warning', { hasText: 'must be a JSON object.' });
      assert.deepEqual(await calls(page, 'model_configure_provider'), []);
      await page.fill('#provider-template', '{"1": {"inputs": {"text": "{{prompt}}"}}}');
      await page.screenshot({ path: path.join(helpers.shots, 'provider-dialog-image-1200.png') });
      await page.click('#provider-save');
      await page.waitForSelector('#provider-dialog', { state: 'detached' });
      const image = (await calls(page, 'model_configure_provider')).at(-1);
      assert.equal(image.modelType, 'image');
      assert.equal(image.imageProvider, 'local_comfyui');
      assert.equal(image.videoProvider, null);
      assert.equal(image.activate, true, 'the first image record is activated');
      assert.equal(image.modelName, 'dreamshaper_8');
      const [imageRecord] = await page.evaluate(async () => (await import('/js/api.js')).Api.modelListProviders({ modelType: 'image' }));
      assert.equal(imageRecord.is_active, true);
      assert.deepEqual(await page.evaluate(() => window.__media), [['image', {
        providerId: imageRecord.id,
        aspectRatio: '1:1', size: '1K', imageProvider: 'local_comfyui', template: '{"1": {"inputs": {"text": "{{prompt}}"}}}',
      }]]);
      // Video: a template without {{prompt}} and a duration outside the range are refused.
      const providers = await page.evaluate(async () => (await import('/js/api.js')).Api.modelListProviders({}));
      await openDialog(page, { modelType: 'video', providers });
      assert.equal(await page.inputValue('#provider-video-ratio'), '16:9');
      assert.deepEqual(await page.$$eval('#provider-video-resolution option', (o) => o.map((x) => x.value)), ['720p', '1080p']);
      assert.equal(await page.inputValue('#provider-video-resolution'), '1080p');
      assert.equal(await page.inputValue('#provider-video-duration'), '5');
      await page.selectOption('#provider-video-ratio', '9:16');
      assert.deepEqual(await page.$$eval('#provider-video-resolution option', (o) => o.map((x) => x.value)), ['720p']);
      await page.fill('#provider-template', '{"text": "x"}');
      await page.click('#provider-save');
      await page.waitForSelector('.toast-warning', { hasText: 'contains {{prompt}}' });
      await page.fill('#provider-template', '{"text": "{{prompt}}"}');
      await page.fill('#provider-video-duration', '12');
      await page.click('#provider-save');
      await page.waitForSelector('.toast-warning', { hasText: 'from 2 to 10' });
      assert.equal((await calls(page, 'model_configure_provider')).filter((c) => c.modelType === 'video').length, 0);
      await page.fill('#provider-video-duration', '8');
      await page.uncheck('#provider-video-audio');
      await page.setViewportSize({ width: 960, height: 800 });
      await page.screenshot({ path: path.join(helpers.shots, 'provider-dialog-video-960.png') });
      await page.click('#provider-save');
      await page.waitForSelector('#provider-dialog', { state: 'detached' });
      const video = (await calls(page, 'model_configure_provider')).at(-1);
      assert.equal(video.videoProvider, 'clipmaker');
      assert.equal(video.name, 'clipmaker · clip-2');
      const [, videoOptions] = (await page.evaluate(() => window.__media)).at(-1);
      assert.deepEqual({ ...videoOptions, providerId: undefined }, {
        providerId: undefined, videoProvider: 'clipmaker', aspectRatio: '9:16', resolution: '720p', duration: 8, audio: false, template: '{"text": "{{prompt}}"}',
      });
    },

    // A name made of brand and model follows a new model; a name the user gave stays.
    async provider_dialog_generated_names() {
      const { page } = await openPage();
      await load(page);
      await waitRoute(page, 'vault-home');
      await installProviderStore(page);
      const cases = [
        ['DeepSeek · deepseek-v4-pro', 'DeepSeek · deepseek-v4-flash'],
        ['深度求索 · deepseek-v4-pro', 'DeepSeek · deepseek-v4-flash'],
        ['My DeepSeek', 'My DeepSeek'],
      ];
      for (const [stored, saved] of cases) {
        const id = await page.evaluate(async (name) => (await import('/js/api.js')).Api.modelConfigureProvider({
          id: null, name, endpoint: 'https://api.deepseek.com/chat/completions', modelName: 'deepseek-v4-pro', apiKey: 'sk-x',
          providerType: 'openai_compatible', activate: false, modelType: 'chat',
        }), stored);
        const record = (await page.evaluate(async () => (await import('/js/api.js')).Api.modelListProviders({}))).find((r) => r.id === id);
        await openDialog(page, { record });
        assert.equal(await page.inputValue('#provider-preset'), 'deepseek', stored);
        assert.equal(await page.inputValue('#provider-model-select'), 'deepseek-v4-pro', stored);
        await page.selectOption('#provider-model-select', 'deepseek-v4-flash');
        await page.click('#provider-save');
        await page.waitForSelector('#provider-dialog', { state: 'detached' });
        const last = (await calls(page, 'model_configure_provider')).at(-1);
        assert.equal(last.id, id, stored);
        assert.equal(last.name, saved, stored);
        assert.equal(last.apiKey, '', stored);
      }
    },

    // The proxy warning: an overseas service chosen in the China region without a proxy.
    async provider_dialog_region_warning() {
      const { page } = await openPage({ timezoneId: 'Asia/Shanghai' });
      await load(page);
      await waitRoute(page, 'vault-home');
      await installProviderStore(page);
      await openDialog(page);
      const warning = () => page.isVisible('#provider-proxy-warning');
      const cases = [
        ['deepseek', null, false],
        ['openai', null, true],
        ['opencode', null, true],
        ['local', null, false],
        ['custom', 'http://127.0.0.1:8080/v1/chat/completions', false],
        ['custom', 'https://api.anthropic.com/v1/chat/completions', true],
        ['custom', 'https://open.bigmodel.cn/api/paas/v4', false],
      ];
      for (const [preset, endpoint, want] of cases) {
        await page.selectOption('#provider-preset', preset);
        if (endpoint !== null) await page.fill('#provider-endpoint', endpoint);
        assert.equal(await warning(), want, `${preset} ${endpoint}`);
      }
      await page.selectOption('#provider-preset', 'openai');
      await shot(page, 'provider-dialog-proxy-1200.png');
      // Its button closes the dialog and goes to the General tab.
      await page.click('#provider-proxy-goto');
      await page.waitForSelector('#provider-dialog', { state: 'detached' });
      await waitRoute(page, 'settings');
      assert.equal(await page.evaluate(async () => (await import('/js/store.js')).store.get('tab')), 'general');
      // A proxy in the stored settings (read through the real settings command): no warning.
      appendFileSync(path.join(home(), 'config.toml'), '\n[network]\nproxy = "http://127.0.0.1:3128"\n');
      await openDialog(page);
      await page.selectOption('#provider-preset', 'openai');
      assert.equal(await warning(), false);
      await page.click('#provider-cancel');
      // Outside the region no warning, whatever the service.
      const { page: berlin } = await openPage({ timezoneId: 'Europe/Berlin' });
      await load(berlin);
      await installProviderStore(berlin);
      await openDialog(berlin);
      await berlin.selectOption('#provider-preset', 'openai');
      assert.equal(await berlin.isVisible('#provider-proxy-warning'), false);
    },
  };
}
