// Browser cases of the Retrieval and performance tab against the real back end: the settings read
// from config.toml, edited and saved as they change (with what the back end refuses toasted and
// nothing stored), the reset, the live card's apply-recommended and restore-automatic, and the
// GPU detection window opened from the card: re-detect, a run followed through its events, and
// cancel. A detection run on a graphics adapter cannot run here, so the run's records reach the
// page as the back end's events carry them (through the host's event sink).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from './waits.mjs';

export function ragSettingsCases(h) {
  const { openPage, load, waitRoute, backend, control } = h;

  const openRagTab = async (page) => {
    await load(page, '#settings');
    await waitRoute(page, 'settings');
    await page.click('#settings-tab-rag');
    await page.waitForSelector('#rag-card .rag-state');
    // The form is filled once the stored values arrived.
    await page.waitForFunction(() => document.getElementById('rag-context').value !== '');
  };
  const stored = () => backend('rag_perf_get_config');
  const waitStored = (what, until) => waitFor(what, stored, { until });
  const toastText = (page) => page.textContent('#toast-container');
  const clearToasts = (page) => page.evaluate(() => { document.getElementById('toast-container').innerHTML = ''; });
  const typeAndLeave = async (page, selector, value) => {
    await page.fill(selector, value);
    await page.press(selector, 'Tab');
  };
  const shoot = async (page, name) => {
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 900 });
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1200, height: 900 });
  };

  return {
    async settings_rag_deck_templates_over_a_vault() {
      // Without a vault the list says where its templates live and nothing can be added.
      let { page } = await openPage({ width: 1200, height: 900 });
      await openRagTab(page);
      assert.match(await page.textContent('#rag-deck-templates'), /Open a vault/);
      assert.equal(await page.isDisabled('#rag-deck-template-pick'), true);
      await page.context().close();

      await backend('vault_init', { path: path.join(h.home(), 'vaults', 'decks.vault') });
      const folder = path.join(h.home(), 'templates');
      mkdirSync(folder, { recursive: true });
      // Templates written by pptxgenjs (testing/pptx-writer, installed by scripts/setup), a writer
      // independent of the program's own.
      const writer = path.join(process.env.LORVEX_SOURCE_DIR, 'testing', 'pptx-writer');
      const made = spawnSync(process.execPath, [path.join(writer, 'make_decks.mjs'), folder], { encoding: 'utf8' });
      assert.equal(made.status, 0, made.stderr);
      for (const name of ['Harbour.pptx', 'Lighthouse.pptx']) copyFileSync(path.join(folder, 'mixed.pptx'), path.join(folder, name));
      ({ page } = await openPage({ width: 1200, height: 900 }));
      await load(page);
      await waitRoute(page, 'local-library');
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('settings', { tab: 'rag' }));
      await waitRoute(page, 'settings');
      await page.click('#settings-tab-rag');
      await page.waitForFunction(() => /No deck template yet/.test(document.getElementById('rag-deck-templates').textContent));
      const names = async () => page.$$eval('#rag-deck-templates .rag-deck-template', (rows) => rows.map((r) =>
        `${r.querySelector('.rag-deck-template-name').textContent}${r.querySelector('.badge') ? ' (active)' : ''}`));
      // A picked file is stored and used at once; the one before it offers "Use".
      for (const [file, shown] of [['Harbour.pptx', 1], ['Lighthouse.pptx', 2]]) {
        await control('/dialog', { answer: [path.join(folder, file)] });
        await page.click('#rag-deck-template-pick');
        await page.waitForFunction((n) => document.querySelectorAll('#rag-deck-templates .rag-deck-template').length === n, shown);
      }
      await page.waitForFunction(() => document.querySelectorAll('#rag-deck-templates [data-deck-act=activate]').length === 1);
      assert.deepEqual((await names()).sort(), ['Harbour', 'Lighthouse (active)']);
      await shoot(page, 'settings-rag-deck-templates');
      await page.click('#rag-deck-templates .rag-deck-template:has-text("Harbour") [data-deck-act=activate]');
      await page.waitForFunction(() => document.querySelector('#rag-deck-templates .rag-deck-template .badge')?.closest('li')?.textContent.includes('Harbour'));
      assert.deepEqual((await backend('deck_template_list')).filter((t) => t.isActive).map((t) => t.name), ['Harbour']);
      await page.click('#rag-deck-templates .rag-deck-template:has-text("Lighthouse") [data-deck-act=delete]');
      await page.waitForFunction(() => document.querySelectorAll('#rag-deck-templates .rag-deck-template').length === 1);
      assert.deepEqual((await backend('deck_template_list')).map((t) => t.name), ['Harbour']);
    },

    async settings_rag_tab_reads_edits_and_saves() {
      await backend('rag_perf_save_config', { performance: { chatThreads: 8 }, chat: { historyTurns: 3, deckMaxImages: 20 } });
      const { page } = await openPage({ width: 1200, height: 900 });
      await openRagTab(page);
      // Read: the stored values, the defaults elsewhere.
      assert.equal(await page.inputValue('#rag-history'), '3');
      assert.equal(await page.inputValue('#rag-deck-images'), '20');
      assert.equal(await page.inputValue('#rag-chat-threads'), '8');
      assert.equal(await page.inputValue('#rag-context'), '8192');
      assert.equal(await page.inputValue('#rag-compaction'), '80');
      assert.equal(await page.isChecked('#rag-output-auto'), true);
      assert.equal(await page.isDisabled('#rag-output'), true);
      // Without a video model the deck video switch is off and says why.
      assert.equal(await page.isDisabled('#rag-deck-video'), true);
      assert.equal(await page.isVisible('#rag-deck-video-unavailable'), true);
      assert.equal(await page.inputValue('#rag-precision'), 'auto');
      await shoot(page, 'settings-rag-tab');

      // A window no larger than the answer budget is warned about before anything is saved.
      await page.uncheck('#rag-output-auto');
      await page.fill('#rag-output', '4096');
      await page.fill('#rag-context', '4096');
      await page.waitForSelector('#rag-window-warning:not([hidden])');
      // ... and the back end refuses it: the error is toasted and nothing changes.
      await page.press('#rag-context', 'Tab');
      await page.waitForFunction(() => /settings are invalid/.test(document.getElementById('toast-container').textContent));
      assert.equal((await stored()).chat.contextTokens, 8192);
      await clearToasts(page);
      await typeAndLeave(page, '#rag-context', '16384');
      await waitStored('the window and the answer saved', (c) => c.chat.contextTokens === 16384 && c.chat.maxOutputTokens === 4096 && c.chat.maxOutputTokensAuto === false);
      assert.equal(await page.isVisible('#rag-window-warning'), false);
      await page.waitForSelector('#rag-saved:not([hidden])');

      // Edit: typing saves after the pause; compaction lands on a multiple of 5.
      await page.fill('#rag-history', '9');
      await waitStored('the history saved after typing', (c) => c.chat.historyTurns === 9);
      await typeAndLeave(page, '#rag-compaction', '83');
      assert.equal(await page.inputValue('#rag-compaction'), '85');
      await waitStored('compaction 85', (c) => c.chat.contextCompactionThreshold === 85);
      await typeAndLeave(page, '#rag-compaction', '100');
      assert.equal(await page.isVisible('#rag-compaction-off'), true);
      await waitStored('compaction 100', (c) => c.chat.contextCompactionThreshold === 100);
      await page.selectOption('#rag-precision', 'sq8');
      await waitStored('the precision saved', (c) => c.performance.vectorPrecision === 'sq8');
      await page.check('#rag-web-toolbar');
      await waitStored('the toolbar button saved', (c) => c.chat.webSearchToolbarVisible === true);

      // Clearing chat threads keeps the pinned 8; typing 0 hands it back to the measurement.
      await page.click('#rag-group-advanced summary');
      await typeAndLeave(page, '#rag-chat-threads', '');
      await typeAndLeave(page, '#rag-history', '10');
      await waitStored('a later save keeps the threads', (c) => c.chat.historyTurns === 10 && c.performance.chatThreads === 8);
      await typeAndLeave(page, '#rag-chat-threads', '0');
      await waitStored('threads back to measured', (c) => c.performance.chatThreads === 0);

      // Attachments: 0 is sent and refused with its error; clearing keeps the stored value.
      await clearToasts(page);
      await typeAndLeave(page, '#rag-attachments', '0');
      await page.waitForFunction(() => /attachment limit/.test(document.getElementById('toast-container').textContent));
      assert.equal((await stored()).chat.maxAttachmentImages, 4);
      await typeAndLeave(page, '#rag-attachments', '');
      await typeAndLeave(page, '#rag-slides', '40');
      await waitStored('slides saved, attachments kept', (c) => c.chat.pptxMaxSlides === 40 && c.chat.maxAttachmentImages === 4);
      await shoot(page, 'settings-rag-tab-edited');

      // A reload shows what was saved.
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
      await openRagTab(page);
      assert.equal(await page.inputValue('#rag-history'), '10');
      assert.equal(await page.inputValue('#rag-compaction'), '100');
      assert.equal(await page.inputValue('#rag-precision'), 'sq8');
      assert.equal(await page.isChecked('#rag-output-auto'), false);

      // Reset: no confirmation, every control back to its default, one save and the toast.
      await clearToasts(page);
      await page.click('#settings-reset');
      await waitStored('the defaults saved', (c) => c.chat.historyTurns === 6 && c.chat.contextTokens === 8192 &&
        c.chat.maxOutputTokensAuto === true && c.chat.contextCompactionThreshold === 80 && c.performance.vectorPrecision === 'auto' &&
        c.chat.pptxMaxSlides === 30 && c.chat.webSearchToolbarVisible === false);
      await page.waitForFunction(() => document.getElementById('toast-container').textContent.length > 0);
      assert.equal(await page.inputValue('#rag-history'), '6');
    },

    // The device choices pass the local model gate before they change anything; the working
    // mode card opens the first-run guide. No GPU runs here, so the device list and the chat
    // devices reach the page as the back end would report a machine with one.
    async settings_rag_device_choices_pass_the_gate() {
      await backend('settings_patch', { patch: { ui_onboarding_mode: 'privacy' } });
      await backend('rag_perf_save_config', { performance: { accelerator: 'gpu', gpuDeviceId: 'gpu0' } });
      const { page } = await openPage({ width: 1200, height: 900 });
      await load(page);
      await waitRoute(page, 'vault-home');
      await page.evaluate(async () => {
        const { Api } = await import('/js/api.js');
        Api.ragGpuDevices = async () => ({ supported: true, selectedId: 'gpu0', devices: [{ id: 'gpu0', name: 'Test GPU', selectable: true }] });
        (await import('/js/store.js')).store.navigate('settings', { tab: 'rag' });
      });
      await waitRoute(page, 'settings');
      await page.click('#settings-tab-rag');
      await page.waitForSelector('#rag-card .rag-state');
      await page.waitForFunction(() => document.getElementById('rag-context').value !== '');
      assert.equal(await page.textContent('#rag-mode-value'), 'Privacy mode');

      // The chosen GPU lacks its engine: the compute line says so and offers the download, which
      // the gate refuses at once because no package is published for this platform.
      const status = await backend('rag_status');
      await control('/emit', { name: 'lorvex://rag-status', payload: { ...status, gpuState: 'disabled', gpuDisabledReason: 'RAG_GPU_ENGINE_MISSING' } });
      await page.click('#rag-card details summary');
      await page.waitForSelector('#rag-gpu-engine-download');
      assert.match(await page.textContent('#rag-compute-line'), /engine package is not installed/);
      await shoot(page, 'settings-rag-gpu-engine-missing');
      await clearToasts(page);
      await page.click('#rag-gpu-engine-download');
      await page.waitForFunction(() => /No inference engine package is published/.test(document.getElementById('toast-container').textContent));
      assert.equal(await page.evaluate(() => document.getElementById('confirm-modal').open), false);

      // CPU saves at once; going back to the GPU passes the gate, which refuses: the select
      // returns to the CPU and nothing more is saved.
      await page.selectOption('#rag-accelerator', 'cpu');
      await waitStored('the processor chosen', (c) => c.performance.accelerator === 'cpu');
      await clearToasts(page);
      await page.selectOption('#rag-accelerator', 'gpu:gpu0');
      await page.waitForFunction(() => /No inference engine package is published/.test(document.getElementById('toast-container').textContent));
      await page.waitForFunction(() => document.getElementById('rag-accelerator').value === 'cpu');
      assert.equal((await stored()).performance.accelerator, 'cpu');

      // A chat device needs the llama.cpp packages: one confirmation lists them; declined, the
      // select returns to the stored choice and the device is not stored.
      const profile = await backend('rag_perf_profile');
      const chat = { ...(profile?.effective?.chat ?? {}), llamaSupported: true, deviceChoiceKey: '', backend: 'cpu',
        devices: [{ key: 'vulkan:0', name: 'Test GPU', api: 'vulkan', decodeTps: 0, prefillTps: 0, verdict: 'usable' },
          { key: 'CUDA0|Other GPU', name: 'Other GPU', api: 'cuda', decodeTps: 31.4, prefillTps: 250, verdict: 'mismatch' }] };
      await control('/emit', { name: 'lorvex://perf-profile', payload: { ...profile, effective: { ...(profile?.effective ?? {}), chat } } });
      await page.waitForSelector('#rag-chat-device option[value="vulkan:0"]', { state: 'attached' });
      // A measured device shows both speeds and its verdict; the automatic choice says it went
      // past the device whose results differ.
      assert.equal(await page.textContent('#rag-chat-device option[value="CUDA0|Other GPU"]'),
        'Other GPU (CUDA) · 31 tokens/s · prefill 250 tokens/s · results differ');
      assert.match(await page.textContent('#rag-chat-notes'), /Automatic passed over Other GPU \(CUDA\)[^.]*, and uses CPU\./);
      await page.selectOption('#rag-chat-device', 'vulkan:0');
      await page.waitForSelector('#confirm-modal[open] #engine-flow-rows');
      const rows = await page.$$eval('#engine-flow-rows li', (list) => list.map((li) => li.textContent));
      assert.ok(rows.some((r) => /^GPU inference engine: /.test(r)), JSON.stringify(rows));
      assert.ok(rows.some((r) => /^Inference engine: /.test(r)), JSON.stringify(rows));
      await shoot(page, 'settings-rag-chat-device-gate');
      await page.click('#btn-confirm-cancel');
      await page.waitForFunction(() => !document.getElementById('confirm-modal').open);
      await page.waitForFunction(() => document.getElementById('rag-chat-device').value === '');
      assert.equal((await backend('rag_perf_profile'))?.effective?.chat?.deviceChoiceKey ?? '', '');

      // The mode card opens the guide, closable.
      await page.click('#rag-mode-change');
      await page.waitForSelector('#onboarding-modal[open][data-state="select"]');
      await page.click('#onboarding-close');
      await page.waitForSelector('#onboarding-modal', { state: 'detached' });
      assert.equal(await page.textContent('#rag-mode-value'), 'Privacy mode');
    },

    async settings_rag_tab_card_and_gpu_detection() {
      const { page } = await openPage({ width: 1200, height: 900 });
      await openRagTab(page);
      // The card shows the profile's state and the index line.
      await page.waitForFunction(() => document.getElementById('rag-headline').textContent.trim().length > 0);
      assert.match(await page.textContent('#rag-index-line'), /chunks indexed/);
      assert.equal(await page.locator('#rag-restore-auto').count(), 0, 'nothing pinned yet');

      // A pinned value shows restore automatic; it puts the value back and says so.
      await backend('rag_perf_save_config', { performance: { indexThreads: 3 } });
      await backend('rag_perf_profile').then((profile) => control('/emit', { name: 'lorvex://perf-profile', payload: profile }));
      await page.waitForSelector('#rag-restore-auto');
      await page.click('#rag-card details summary');
      assert.match(await page.textContent('#rag-origin-line'), /Index threads/);
      await page.click('#rag-restore-auto');
      await waitStored('the index threads automatic again', (c) => c.performance.indexThreads === 0);
      await page.waitForFunction(() => /follows this machine again|follow this machine again/.test(document.getElementById('toast-container').textContent));
      await page.waitForSelector('#rag-restore-auto', { state: 'detached' });
      // The details stay open across the redraw.
      assert.equal(await page.locator('#rag-card details[open]').count(), 1);

      // Apply recommended: the real command answers. When the machine's suite differs from the
      // models in use, the page offers it, and declining leaves the models alone.
      const view = await backend('rag_perf_hardware_profile');
      const tier = view.tiers.find((entry) => entry.tier === view.recommendedTier);
      const status = await backend('rag_status');
      const chatModel = await backend('chat_model_status', { engine: 'llama' });
      const differs = status.modelId !== tier.embeddingModelId || chatModel.modelId !== tier.chatModelId ||
        (tier.rerankEnabled && status.rerankId !== tier.rerankModelId);
      await clearToasts(page);
      await page.click('#rag-apply-recommended');
      await page.waitForFunction(() => /Recommended settings applied/.test(document.getElementById('toast-container').textContent));
      if (differs) {
        await page.waitForSelector('#confirm-modal[open]');
        assert.match(await page.textContent('#confirm-modal-body'), /Retrieval: /);
        await page.click('#btn-confirm-cancel');
        await page.waitForFunction(() => !document.getElementById('confirm-modal').open);
        assert.equal((await backend('rag_status')).modelId, status.modelId);
      }
      await shoot(page, 'settings-rag-card');

      // The hardware test opens the detection window without starting anything.
      await page.click('#rag-hardware-test');
      await page.waitForSelector('#gpu-probe-dialog[open]');
      assert.equal(await backend('rag_gpu_probe_snapshot'), null);
      // Re-detect: without a device to test, start runs the performance measurement only.
      const devices = await backend('rag_gpu_devices');
      if ((devices.devices ?? []).filter((d) => d.selectable).length === 0) {
        await page.click('#gpu-probe-dialog [data-action=start]');
        await page.waitForFunction(() => !document.querySelector('#gpu-probe-dialog [data-action=start]')?.disabled);
        assert.equal(await backend('rag_gpu_probe_snapshot'), null);
      }

      // A run's progress arrives as lorvex://gpu-probe events: the window follows it and the card
      // spins while it goes.
      const run = (state, steps) => ({ runId: 'r9', state, trigger: 'manual', errorCode: '', error: '', deviceIds: [], steps, records: [] });
      await control('/emit', { name: 'lorvex://gpu-probe', payload: run('running', [
        { deviceId: null, model: 'embedding', step: 'prepare', state: 'done', value: null },
        { deviceId: null, model: 'embedding', step: 'cpu_baseline', state: 'running', value: null },
      ]) });
      await page.waitForSelector('.gpu-probe-progress');
      await page.waitForSelector('#rag-card .rag-state[data-state="measuring"]');
      assert.equal(await page.isDisabled('#rag-hardware-test'), true);
      await shoot(page, 'settings-rag-detecting');
      // Cancel goes to the real back end and waits for the run's end.
      await page.click('#gpu-probe-dialog [data-action=cancel]');
      await page.waitForSelector('#gpu-probe-dialog [data-action=cancel]:disabled');
      await control('/emit', { name: 'lorvex://gpu-probe', payload: run('cancelled', []) });
      await page.waitForSelector('.gpu-probe-outcome');
      assert.match(await page.textContent('.gpu-probe-outcome'), /stopped/);
      await page.waitForSelector('#rag-card .rag-state:not([data-state="measuring"])');
      // Leaving the workspace destroys the window.
      await page.click('#gpu-probe-dialog [data-action=close]').catch(() => {});
      await load(page, '#library');
      await page.waitForFunction(() => !document.getElementById('gpu-probe-dialog'));
    },
  };
}
