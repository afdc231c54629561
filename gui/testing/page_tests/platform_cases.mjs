// Browser cases of the platform's models on the real page and the real back end, with a fake of
// the maker's platform on 127.0.0.1 (fake_platform.mjs) that the host's platform session is
// connected to: the platform-setup question after the first-run guide (apply, decline, the
// pending question without a vault) and the platform rows of the Models tab.
import assert from 'node:assert/strict';
import path from 'node:path';
import { startFakePlatform } from './fake_platform.mjs';

export const PLATFORM_CATALOG = Object.freeze({
  items: [
    { catalogId: 'chat-a', operation: 'chat', label: 'Alpha', description: 'A platform chat model.', capabilities: { vision: true, thinking: true, tools: true }, maxOutputTokens: 8192 },
    { catalogId: 'img-1', operation: 'image_generate', label: 'Pics', description: 'Pictures.', imageMaxCount: 4 },
    { catalogId: 'vid-1', operation: 'video_generate', label: 'Film', description: 'Short clips.', videoMaxDurationSeconds: 8 },
    { catalogId: 'asr-1', operation: 'asr', label: 'Ears' },
    { catalogId: 'dec-1', operation: 'decision', label: 'Judge' },
    { catalogId: 'rr-1', operation: 'rerank', label: 'Ranker' },
    { catalogId: 'emb-1', operation: 'embedding', label: 'Embed', modelName: 'embed-m', dimensions: 768 },
    { catalogId: 'ws-1', operation: 'web_search', label: 'Search' },
  ],
});

export function platformCases(helpers) {
  const { openPage, load, waitRoute, backend, control, home } = helpers;
  // A screenshot once the page's animations (a dialog fading in) have ended.
  const shot = async (page, name) => {
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await page.screenshot({ path: path.join(helpers.shots, name) });
  };

  // A vault, a fake platform and the host's account signed in to it; the platform is closed by
  // `done`.
  async function connectedVault(name = 'platform.vault') {
    await backend('vault_init', { path: path.join(home(), name) });
    const platform = await startFakePlatform(PLATFORM_CATALOG);
    const signed = await control('/setup/platform', { endpoint: platform.endpoint });
    assert.equal(signed.connected, true);
    return platform;
  }

  return {
    // First start: the guide is put off, and on closing it the platform-setup question comes up
    // (the account is signed in, a vault is open). Applying puts every purpose on the platform.
    async platform_setup_after_the_first_run_guide() {
      const platform = await connectedVault();
      try {
        const { page } = await openPage({ firstRun: true });
        await load(page);
        await page.waitForSelector('#onboarding-modal[open][data-state="select"]');
        // Never asked over the guide.
        assert.equal(await page.locator('#platform-setup-dialog').count(), 0);
        await page.click('#onboarding-later');
        await page.waitForSelector('#onboarding-modal', { state: 'detached' });
        await page.waitForSelector('#platform-setup-dialog[open]');
        const chips = await page.locator('#platform-setup-dialog .badge').allTextContents();
        assert.equal(chips.length, 8);
        assert.ok(chips.some((c) => /chat/i.test(c)), chips.join(' | '));
        // No index holds embeddings yet: nothing to confirm.
        assert.equal(await page.locator('#platform-setup-reindex').count(), 0);
        await shot(page, 'platform-setup-real-1200.png');
        await page.setViewportSize({ width: 960, height: 800 });
        await shot(page, 'platform-setup-real-960.png');
        await page.click('#platform-setup-apply');
        await page.waitForSelector('#platform-setup-dialog', { state: 'detached' });
        await page.waitForSelector('.toast', { hasText: 'platform' });
        assert.equal(await page.locator('.toast-error').count(), 0);

        const status = await backend('platform_setup_status');
        assert.equal(status.setupConsent, 'accepted');
        assert.equal(status.connected, true);
        assert.deepEqual(status.purposes.map((p) => [p.operation, p.currentMode, p.currentCatalogId]), [
          ['chat', 'platform', 'chat-a'], ['image_generate', 'platform', 'img-1'],
          ['video_generate', 'platform', 'vid-1'], ['asr', 'platform', 'asr-1'],
          ['decision', 'platform', 'dec-1'], ['rerank', 'platform', 'rr-1'],
          ['embedding', 'platform', 'emb-1'], ['web_search', 'platform', 'ws-1'],
        ]);
        const rows = await backend('model_list_providers', {});
        assert.equal(rows.length, 7);
        assert.ok(rows.every((r) => r.provider_type === 'corvane_platform' && r.endpoint === platform.endpoint), JSON.stringify(rows));
        assert.deepEqual(rows.filter((r) => r.modelType === 'chat' || r.model_type === 'chat').map((r) => r.name), ['Corvane · Alpha']);
        // Every request went to the platform signed in.
        assert.ok(platform.catalogRequests() >= 2);
        assert.ok(platform.requests.every((r) => r.authorization === 'Bearer tok'));
        // Asked once: a reload with the answer stored asks nothing.
        await load(page);
        await waitRoute(page, 'local-library');
        assert.equal(await page.evaluate(async () => (await import('/js/platform-setup-consent.js')).maybePromptPlatformSetup()), null);
        assert.equal(await page.locator('#platform-setup-dialog').count(), 0);
      } finally {
        await platform.close();
      }
    },

    // The Models tab lists the account's catalogue beside the stored records: activating a chat,
    // video (through its parameters), image and rerank model stores a platform record in its
    // place; a model the platform withdraws disappears on the next render.
    async settings_models_tab_platform_cards() {
      const platform = await connectedVault('models.vault');
      try {
        await backend('platform_setup_consent', { decision: 'dismissed' });
        const { page } = await openPage({ width: 1200, height: 900 });
        await load(page);
        await waitRoute(page, 'local-library');
        await page.evaluate(async () => (await import('/js/store.js')).store.navigate('settings', { tab: 'models' }));
        await page.waitForSelector('#model-cards .model-card-platform[data-catalog-id="chat-a"]');
        const platformCards = () => page.$$eval('#model-cards .model-card-platform', (l) => l.map((c) => c.dataset.catalogId).sort());
        // Web search is not a model of this tab.
        assert.deepEqual(await platformCards(), ['asr-1', 'chat-a', 'dec-1', 'emb-1', 'img-1', 'rr-1', 'vid-1']);
        const chatCard = await page.textContent('.model-card-platform[data-catalog-id="chat-a"]');
        for (const part of ['Corvane · Alpha', 'A platform chat model.', 'Vision', 'Thinking', 'Tools', '8192']) {
          assert.ok(chatCard.includes(part), `${part} in ${chatCard}`);
        }
        assert.match(await page.textContent('.model-card-platform[data-catalog-id="emb-1"]'), /768 dimensions/);
        assert.match(await page.textContent('.model-card-platform[data-catalog-id="rr-1"] strong'), /^Ranker$/);
        await shot(page, 'models-platform-1200.png');
        await page.setViewportSize({ width: 960, height: 900 });
        await shot(page, 'models-platform-960.png');
        await page.setViewportSize({ width: 1200, height: 900 });

        const rows = async () => Object.fromEntries((await backend('model_list_providers', {})).map((r) => [r.modelType, r]));
        // Chat: the catalogue card gives way to the stored record, in use.
        await page.click('.model-card-platform[data-catalog-id="chat-a"] [data-act="platform-activate"]');
        await page.waitForSelector('.model-card-platform[data-catalog-id="chat-a"]', { state: 'detached' });
        let stored = await rows();
        assert.equal(stored.chat.name, 'Corvane · Alpha');
        assert.equal(stored.chat.is_active, true);
        await page.waitForSelector(`.model-card[data-id="${stored.chat.id}"] [data-state="in-use"]`);
        assert.match(await page.textContent(`.model-card[data-id="${stored.chat.id}"]`), /A platform chat model\./);

        // Video: the parameters first; the dialog refuses a duration above the model's 8 seconds.
        await page.click('.model-card-platform[data-catalog-id="vid-1"] [data-act="platform-activate"]');
        await page.waitForSelector('#platform-params-dialog[open]');
        assert.equal(await page.inputValue('#platform-params-ratio'), '16:9');
        assert.equal(await page.inputValue('#platform-params-duration'), '5');
        await page.fill('#platform-params-duration', '9');
        await page.click('#platform-params-apply');
        await page.waitForSelector('#platform-params-error:not([hidden])');
        assert.match(await page.textContent('#platform-params-error'), /1 to 8/);
        await shot(page, 'models-platform-params-1200.png');
        await page.setViewportSize({ width: 960, height: 900 });
        await shot(page, 'models-platform-params-960.png');
        await page.setViewportSize({ width: 1200, height: 900 });
        await page.fill('#platform-params-duration', '6');
        await page.click('#platform-params-apply');
        await page.waitForSelector('#platform-params-dialog', { state: 'detached' });
        await page.waitForSelector('.model-card-platform[data-catalog-id="vid-1"]', { state: 'detached' });
        stored = await rows();
        assert.deepEqual([stored.video.videoAspectRatio, stored.video.videoResolution, stored.video.videoDuration, stored.video.is_active], ['16:9', '720p', 6, true]);

        // Image: a malformed size stays in the dialog; a good one activates.
        await page.click('.model-card-platform[data-catalog-id="img-1"] [data-act="platform-activate"]');
        await page.waitForSelector('#platform-params-dialog[open]');
        await page.fill('#platform-params-size', '64*64');
        await page.click('#platform-params-apply');
        await page.waitForSelector('#platform-params-error:not([hidden])');
        await page.fill('#platform-params-size', '1024*768');
        await page.click('#platform-params-apply');
        await page.waitForSelector('.model-card-platform[data-catalog-id="img-1"]', { state: 'detached' });
        stored = await rows();
        assert.equal(stored.image.imageSize, '1024*768');

        // Rerank: by its label alone.
        await page.click('.model-card-platform[data-catalog-id="rr-1"] [data-act="platform-activate"]');
        await page.waitForSelector('.model-card-platform[data-catalog-id="rr-1"]', { state: 'detached' });
        stored = await rows();
        assert.equal(stored.rerank.name, 'Ranker');
        assert.equal(stored.rerank.is_active, true);
        assert.equal(await page.locator('#toast-container .toast-error').count(), 0);
        // Stored platform media records offer their parameters, never edit or delete.
        const acts = await page.$$eval(`.model-card[data-id="${stored.video.id}"] [data-act]`, (l) => l.map((b) => b.dataset.act));
        assert.deepEqual(acts, ['disable', 'test', 'params']);

        // The platform withdraws the chat model: the next render reconciles it away.
        platform.setCatalog({ items: PLATFORM_CATALOG.items.filter((i) => i.catalogId !== 'chat-a') });
        await page.click('[data-type-tab="chat"]');
        await page.waitForSelector(`.model-card[data-id="${stored.chat.id}"]`, { state: 'detached' });
        assert.equal((await rows()).chat, undefined);
      } finally {
        await platform.close();
      }
    },

    // A returning user declines; without a vault the pending question records "dismissed".
    async platform_setup_declined_and_pending() {
      const platform = await connectedVault();
      try {
        const { page } = await openPage();
        await load(page);
        await page.waitForSelector('#platform-setup-dialog[open]');
        await page.click('#platform-setup-decline');
        await page.waitForSelector('#platform-setup-dialog', { state: 'detached' });
        let status = await backend('platform_setup_status');
        assert.equal(status.setupConsent, 'declined');
        assert.ok(status.purposes.every((p) => p.currentMode === 'custom'));
        assert.deepEqual(await backend('model_list_providers', {}), []);

        await backend('vault_close');
        await page.evaluate(async () => (await import('/js/store.js')).store.navigate('settings'));
        await waitRoute(page, 'settings');
        const shown = await page.evaluate(async () => (await import('/js/platform-setup-consent.js')).maybePromptPlatformSetup({ force: true }));
        assert.equal(shown, 'pending');
        await page.waitForSelector('#platform-setup-pending[open]');
        await shot(page, 'platform-setup-pending-1200.png');
        await page.setViewportSize({ width: 960, height: 800 });
        await shot(page, 'platform-setup-pending-960.png');
        await page.click('#platform-setup-later');
        await page.waitForSelector('#platform-setup-pending', { state: 'detached' });
        status = await backend('platform_setup_status');
        assert.equal(status.setupConsent, 'dismissed');
        assert.equal(status.vaultReady, false);
        // Signed out, the question is not asked at all.
        await control('/setup/platform', { endpoint: null });
        assert.equal(await page.evaluate(async () => (await import('/js/platform-setup-consent.js')).maybePromptPlatformSetup({ force: true })), null);
        assert.equal(await page.locator('#platform-setup-pending, #platform-setup-dialog').count(), 0);
      } finally {
        await platform.close();
      }
    },
  };
}
