// The Retrieval and performance tab of the settings workspace: a live card that tells whether this
// machine is tuned (performance profile, retrieval status, GPU detection), the chat device, and
// the retrieval, chat and network settings, each saved the moment it changes.
//
// Invariants: one save runs at a time and one asked for meanwhile runs once afterwards; a profile
// read overtaken by a lorvex://perf-profile event while in flight is dropped; the card is redrawn
// only when the profile's text form changed; answers that arrive after the workspace was left are
// dropped. Listeners are registered before the first reads, so nothing that happens from then on
// is missed; leaving the workspace releases them and destroys the GPU detection window.
import { Api, LorvexEvents } from '../api.js';
import { listenEvent, readyEvents, releaseEvents } from '../events.js';
import { html, t, text } from '../i18n.js';
import {
  RAG_DEFAULTS, autoBypassed, buildSavePayload, chatDeviceEntries, indexPercent, initialAccelerator, memoryText, normalizeCompaction,
  pinnedValues, profileState, speedText, windowWarning,
} from '../rag-settings-rules.js';
import { isRunning, retrievalTimeText } from '../gpu-probe-rules.js';
import { store } from '../store.js';
import { escapeHtml, formatError, icon } from '../ui.js';
import { createGpuProbeDialog, formatGpuReason } from './gpu-probe-dialog.js';
import { ensureEnginesAndModel } from '../engine-flow.js';

const SAVE_DELAY_MS = 500;
const BADGE_MS = 2000;
const STATE_BADGES = { none: 'badge-neutral', measuring: 'badge-info', ready: 'badge-success', fallback: 'badge-warning', failed: 'badge-danger' };
const EFFECT_KEYS = { load: 'gui.rag.perf.effect_next_load', restart: 'gui.rag.perf.effect_restart', turn: 'gui.rag.perf.effect_next_turn', now: 'gui.rag.perf.effect_now' };
const API_KEYS = { cuda: 'gui.rag.perf.chat_device_api_cuda', vulkan: 'gui.rag.perf.chat_device_api_vulkan', metal: 'gui.rag.perf.chat_device_api_metal' };
const PIN_KEYS = {
  indexThreads: 'gui.rag.index_threads', memoryBudget: 'gui.rag.memory_budget', vectorPrecision: 'gui.rag.vector_precision',
  accelerator: 'gui.rag.accelerator', rerank: 'gui.rag.perf.rerank_label', chatThreads: 'gui.rag.chat_threads', chatPrefillChunk: 'gui.rag.chat_prefill_chunk',
};
const TUNE_END_STEPS = ['done', 'failed', 'cancelled'];
const GPU_ENGINE_MISSING = 'RAG_GPU_ENGINE_MISSING';
const MODE_KEYS = { privacy: 'gui.onboarding.privacy_title', performance: 'gui.onboarding.performance_title' };

function settingRow(labelKey, helpKey, effect, control, forId = '') {
  return `<div class="settings-row rag-row"><div class="settings-row-label">
      <label class="field-label"${forId ? ` for="${forId}"` : ''}>${html(labelKey)}</label>
      <span class="badge badge-neutral rag-effect" data-effect="${effect}">${html(EFFECT_KEYS[effect])}</span>
      <p class="settings-hint">${html(helpKey)}</p></div>
    <div class="settings-row-control">${control}</div></div>`;
}

const numberInput = (id, min, max, step = 1) =>
  `<input id="${id}" type="number" inputmode="numeric" min="${min}"${max === null ? '' : ` max="${max}"`} step="${step}" class="rag-number">`;
const switchInput = (id, labelKey) =>
  `<label class="settings-switch"><input type="checkbox" id="${id}"><span>${html(labelKey)}</span></label>`;

function tabMarkup() {
  return `<div class="rag-tab">
    <section class="card settings-group rag-card" id="rag-card" aria-live="polite"></section>
    <section class="card settings-group" id="rag-group-devices">
      <div class="settings-group-head"><h2>${html('gui.rag.group_devices')}</h2>
        <span class="badge badge-success settings-saved" id="rag-saved" hidden>${icon('check', 12)}${html('gui.settings.saved')}</span></div>
      ${settingRow('gui.rag.perf.chat_device', 'gui.rag.perf.chat_device_help', 'load', `<select id="rag-chat-device"></select><div id="rag-chat-notes" class="rag-notes"></div>`, 'rag-chat-device')}
      ${settingRow('gui.rag.accelerator', 'gui.rag.accelerator_help', 'load', '<select id="rag-accelerator"></select>', 'rag-accelerator')}
      ${settingRow('gui.rag.rerank_accelerator', 'gui.rag.rerank_accelerator_help', 'load', '<select id="rag-rerank-device"></select><p class="settings-hint" id="rag-rerank-disabled" hidden></p>', 'rag-rerank-device')}
    </section>
    <section class="card settings-group" id="rag-group-index">
      <div class="settings-group-head"><h2>${html('gui.rag.group_index')}</h2></div>
      ${settingRow('gui.rag.vector_precision', 'gui.rag.vector_precision_help', 'restart', `<select id="rag-precision">
        <option value="auto">${html('gui.rag.precision_auto')}</option><option value="f32">${html('gui.rag.precision_f32')}</option><option value="sq8">${html('gui.rag.precision_sq8')}</option></select>`, 'rag-precision')}
      ${settingRow('gui.rag.memory_budget', 'gui.rag.memory_budget_help', 'restart', numberInput('rag-memory', 0, 65536), 'rag-memory')}
    </section>
    <section class="card settings-group" id="rag-group-chat">
      <div class="settings-group-head"><h2>${html('gui.rag.group_chat')}</h2></div>
      ${settingRow('gui.rag.context_tokens', 'gui.rag.context_tokens_help', 'turn', `${numberInput('rag-context', 512, 1000000)}
        <p class="form-error" id="rag-window-warning" hidden>${html('gui.rag.help.chat_window')}</p>`, 'rag-context')}
      ${settingRow('gui.rag.max_output_tokens', 'gui.rag.max_output_tokens_help', 'turn', `<div class="field-row rag-inline">${numberInput('rag-output', 1, null)}
        ${switchInput('rag-output-auto', 'gui.rag.max_output_auto')}</div>`, 'rag-output')}
      ${settingRow('gui.rag.agent_token_budget', 'gui.rag.agent_token_budget_help', 'turn', numberInput('rag-agent-budget', 0, 10000000, 1000), 'rag-agent-budget')}
      ${settingRow('gui.rag.history_turns', 'gui.rag.history_turns_help', 'turn', numberInput('rag-history', 0, null), 'rag-history')}
      ${settingRow('gui.rag.max_attachment_images', 'gui.rag.max_attachment_images_help', 'turn', numberInput('rag-attachments', 1, null), 'rag-attachments')}
      ${settingRow('gui.rag.web_search_toolbar', 'gui.rag.web_search_toolbar_help', 'turn', switchInput('rag-web-toolbar', 'gui.rag.web_search_toolbar_label'))}
      ${settingRow('gui.rag.auto_failover', 'gui.rag.auto_failover_help', 'turn', switchInput('rag-failover', 'gui.rag.auto_failover_label'))}
      ${settingRow('gui.rag.context_compaction', 'gui.rag.context_compaction_help', 'turn', `<div class="field-row rag-inline">
        <input id="rag-compaction-range" type="range" min="50" max="100" step="5">${numberInput('rag-compaction', 50, 100, 5)}</div>
        <p class="settings-hint" id="rag-compaction-off" hidden>${html('gui.rag.context_compaction_disabled')}</p>`, 'rag-compaction')}
    </section>
    <section class="card settings-group" id="rag-group-decks">
      <div class="settings-group-head"><h2>${html('gui.rag.group_decks')}</h2></div>
      ${settingRow('gui.rag.pptx_max_slides', 'gui.rag.pptx_max_slides_help', 'turn', numberInput('rag-slides', 1, 200), 'rag-slides')}
      ${settingRow('gui.rag.deck_max_images', 'gui.rag.deck_max_images_help', 'turn', numberInput('rag-deck-images', 1, 50), 'rag-deck-images')}
      ${settingRow('gui.rag.deck_video', 'gui.rag.deck_video_help', 'turn', `${switchInput('rag-deck-video', 'gui.rag.deck_video_label')}
        <p class="settings-hint" id="rag-deck-video-unavailable" hidden>${html('gui.rag.deck_video_unavailable')}</p>`)}
      <div class="settings-row rag-row"><div class="settings-row-label">
          <label class="field-label">${html('gui.rag.deck_template_title')}</label>
          <p class="settings-hint">${html('gui.rag.deck_template_desc')}</p></div>
        <div class="settings-row-control rag-deck-templates">
          <ul class="rag-deck-template-list" id="rag-deck-templates"></ul>
          <div><button type="button" class="btn btn-sm" id="rag-deck-template-pick">${icon('upload', 14)}${html('gui.rag.deck_template_pick')}</button></div>
        </div></div>
    </section>
    <details class="card settings-group rag-advanced" id="rag-group-advanced">
      <summary><h2>${html('gui.rag.group_advanced')}</h2></summary>
      ${settingRow('gui.rag.index_threads', 'gui.rag.index_threads_help', 'load', numberInput('rag-index-threads', 0, 256), 'rag-index-threads')}
      ${settingRow('gui.rag.chat_threads', 'gui.rag.chat_threads_help', 'turn', numberInput('rag-chat-threads', 0, 256), 'rag-chat-threads')}
      ${settingRow('gui.rag.chat_prefill_chunk', 'gui.rag.chat_prefill_chunk_help', 'turn', numberInput('rag-prefill', 0, 4096, 32), 'rag-prefill')}
      ${settingRow('gui.rag.connect_timeout', 'gui.rag.connect_timeout_help', 'now', numberInput('rag-timeout', 0, 300), 'rag-timeout')}
    </details>
  </div>`;
}

// Mounts the tab into `root`; `page` is the settings workspace's record (live(), releases).
// Returns { onShow(), reset() }.
export function mountRagTab(page, root) {
  root.innerHTML = tabMarkup();
  const $ = (id) => root.querySelector(`#${id}`);
  const state = {
    config: null, status: null, profile: null, devices: null, tune: null, snapshot: null,
    profileText: '', profileEpoch: 0, cardOpen: false, measuringBefore: false, gpuStateBefore: null, mode: null, choosing: 0,
  };
  const buckets = new Set();
  let saving = null;
  let again = false;
  let timer = null;
  let badgeTimer = null;

  const dialog = createGpuProbeDialog({
    devices: () => state.devices,
    status: () => state.status,
    profile: () => state.profile,
    onSettled: () => { refreshDevices(); refreshStatus(); },
    onOptimized: (result) => applyRecommendedResult(result, false),
    onProfileUpdated: (profile) => applyPerf(profile),
  });

  // --- Reading ------------------------------------------------------------------------------

  async function refreshStatus() {
    try {
      const status = await Api.ragStatus();
      if (page.live()) applyStatus(status);
    } catch { /* the next event brings it */ }
  }
  async function refreshDevices() {
    try {
      const devices = await Api.ragGpuDevices();
      if (!page.live()) return;
      state.devices = devices;
      fillAcceleratorSelects();
      dialog.refresh();
    } catch { /* the selects keep what they show */ }
  }
  async function refreshProfile() {
    const epoch = state.profileEpoch;
    try {
      const profile = await Api.ragPerfProfile();
      // An event that arrived meanwhile is newer than this answer.
      if (page.live() && epoch === state.profileEpoch) applyPerf(profile);
    } catch { /* the card keeps the last profile */ }
  }

  function applyStatus(status) {
    if (!status) return;
    const before = state.status?.gpuState;
    state.status = status;
    if (before === 'testing' && status.gpuState !== 'testing' && !dialog.isOpen()) {
      if (status.gpuState === 'enabled') store.toast(text('gui.rag.gpu_retest_success'), 'success');
      else if (status.gpuState === 'disabled') store.toast(text('gui.rag.gpu_retest_disabled', { reason: formatGpuReason(status.gpuDisabledReason) }), 'warning');
    }
    drawCard();
    dialog.refresh();
  }

  function applyPerf(profile) {
    if (!profile) return;
    state.profileEpoch += 1;
    const before = profileState(state.profile);
    const textForm = JSON.stringify(profile);
    state.profile = profile;
    const now = profileState(profile);
    if (before === 'measuring' && (now === 'ready' || now === 'fallback')) {
      const rerank = profile.effective?.rerank ?? {};
      if (rerank.state === 'offPerformance') store.toast(text('gui.rag.perf.rerank_off_toast'), 'info');
      else store.toast(text('gui.rag.perf.done_toast', { candidates: rerank.fusedTop ?? 0, precision: precisionLabel(profile) }), 'success');
    }
    if (textForm === state.profileText) return;
    state.profileText = textForm;
    drawCard();
    drawChatDevice();
    dialog.refresh();
  }

  function onSnapshot(snapshot) {
    if (!snapshot) return;
    state.snapshot = snapshot;
    dialog.update(snapshot);
    drawCard();
  }

  // --- Live card ----------------------------------------------------------------------------

  const measuring = () => profileState(state.profile) === 'measuring' || state.status?.gpuState === 'testing' ||
    isRunning(state.snapshot);

  function precisionLabel(profile) {
    const p = profile?.effective?.vectorPrecision;
    if (p === 'sq8' || p === 'f32') return p.toUpperCase();
    return profile?.effective?.sq8Preferred ? t('gui.rag.perf.precision_auto_sq8') : t('gui.rag.precision_auto');
  }

  // The compute line: { text, engineMissing }, the latter when the GPU is chosen but its engine
  // package is not installed.
  function computeLine() {
    const s = state.status ?? {};
    const gpuChosen = state.config?.performance?.accelerator === 'gpu';
    if (gpuChosen && (s.gpuDisabledReason === GPU_ENGINE_MISSING || state.snapshot?.errorCode === GPU_ENGINE_MISSING)) {
      return { text: t('gui.rag.perf.compute_gpu_engine_missing'), engineMissing: true };
    }
    const line = (key, params) => ({ text: t(key, params), engineMissing: false });
    const cpuOnly = s.device === 'cpu' && (s.gpuState === 'disabled' || !s.gpuSupported);
    if (cpuOnly || state.config?.performance?.accelerator === 'cpu') return line('gui.rag.perf.compute_cpu');
    if (s.gpuState === 'enabled') {
      const device = (state.devices?.devices ?? []).find((d) => d.id === (s.gpuDeviceId || state.devices?.selectedId));
      return line('gui.rag.perf.compute_gpu', { name: device?.name || 'GPU' });
    }
    if (s.gpuState === 'disabled') return line('gui.rag.perf.compute_gpu_disabled', { reason: formatGpuReason(s.gpuDisabledReason) });
    if (s.gpuState === 'untested') return line('gui.rag.perf.compute_untested');
    return line('gui.rag.perf.compute_gpu', { name: 'GPU' });
  }

  function modeCard() {
    const key = MODE_KEYS[state.mode];
    return `<div class="rag-mode-card" id="rag-mode-card" data-mode="${escapeHtml(state.mode ?? '')}">
        <span class="settings-hint">${html('gui.rag.perf.mode_label')}</span>
        <strong id="rag-mode-value">${html(key ?? 'gui.rag.perf.mode_unset')}</strong>
        <button type="button" class="btn btn-sm" id="rag-mode-change">${html('gui.rag.perf.mode_change')}</button></div>`;
  }

  function drawCard() {
    const card = $('rag-card');
    if (!card) return;
    const openDetails = card.querySelector('details')?.open ?? state.cardOpen;
    state.cardOpen = openDetails;
    const profile = state.profile;
    const s = state.status ?? {};
    const word = profileState(profile);
    const busy = measuring();
    const badgeWord = busy ? 'measuring' : word;
    const eff = profile?.effective ?? {};
    const retrieval = retrievalTimeText(eff.rerank?.estimatedMs);
    const chatReady = !!eff.chat?.modelReady;
    let headline;
    if (busy) headline = t('gui.rag.perf.state_measuring');
    else if (word === 'ready' || word === 'fallback') {
      headline = [t('gui.rag.perf.headline_ready'), retrieval && t('gui.rag.perf.headline_retrieval', { time: retrieval }),
        chatReady && eff.chat?.decodeTps > 0 && t('gui.rag.perf.headline_chat', { tps: speedText(eff.chat.decodeTps) })].filter(Boolean).join(' · ');
    } else if (word === 'none') headline = t('gui.rag.perf.headline_none');
    else headline = t(`gui.rag.perf.state_${word}`);
    const percent = indexPercent(s);
    const pinned = pinnedValues(profile);
    const failed = Number(s.failedDocuments ?? 0) > 0 || !!s.indexError;
    const value = (v, pinnedKey) => {
      const shown = v === undefined || v === null || v === 0 ? escapeHtml(t('gui.rag.perf.value_auto')) : escapeHtml(String(v));
      return pinnedKey && pinned.includes(pinnedKey) ? `${shown} <span class="badge badge-warning">${html('gui.rag.perf.overridden')}</span>` : shown;
    };
    const compute = computeLine();
    card.innerHTML = `${modeCard()}<div class="rag-card-head">
        <span class="badge ${STATE_BADGES[badgeWord]} rag-state" data-state="${badgeWord}">${busy ? '<span class="spinner rag-spinner"></span>' : ''}${html(`gui.rag.perf.state_${badgeWord}`)}</span>
        <strong class="rag-headline" id="rag-headline">${escapeHtml(headline)}</strong></div>
      <p class="settings-hint rag-index-line" id="rag-index-line">${html('gui.rag.index_summary', {
        pending: s.pendingDocuments ?? 0, failed: s.failedDocuments ?? 0, indexed: s.indexedChunks ?? 0, total: s.totalChunks ?? 0,
        memory: memoryText(s), budget: s.budgetMb ?? 0 })}</p>
      ${percent === null ? '' : `<div class="rag-tab-progress"><div class="rag-tab-progress-bar" style="width:${percent}%"></div></div>
        <p class="settings-hint">${html('gui.rag.index_progress', { percent })}</p>`}
      ${s.indexError ? `<p class="form-error">${escapeHtml(s.indexError)}</p>` : ''}
      <div class="page-actions rag-card-actions">
        <button type="button" class="btn btn-sm" id="rag-hardware-test"${busy ? ' disabled' : ''}>${icon('cpu', 14)}${html(busy ? 'gui.rag.perf.measuring' : 'gui.rag.perf.hardware_test')}</button>
        <button type="button" class="btn btn-sm btn-primary" id="rag-apply-recommended"${busy ? ' disabled' : ''}>${icon('sparkles', 14)}${html('gui.rag.perf.apply_recommended')}</button>
        ${pinned.length ? `<button type="button" class="btn btn-sm" id="rag-restore-auto">${icon('refresh', 14)}${html('gui.rag.perf.restore_auto')}</button>` : ''}
        ${failed ? `<button type="button" class="btn btn-sm" id="rag-retry-failed">${icon('refresh', 14)}${html('gui.rag.retry_failed')}</button>` : ''}
      </div>
      <details class="rag-details"${openDetails ? ' open' : ''}><summary>${html('gui.rag.perf.details')}</summary>
        <ul class="rag-detail-lines">
          <li id="rag-compute-line"${compute.engineMissing ? ' class="rag-note-warning"' : ''}>${escapeHtml(compute.text)}${compute.engineMissing
            ? ` <button type="button" class="btn btn-sm btn-primary" id="rag-gpu-engine-download">${html('gui.rag.perf.download_gpu_engine')}</button>` : ''}</li>
          <li>${escapeHtml(t('gui.rag.perf.retrieval_line', {
            time: retrieval ?? (profile?.facts?.hasAvx2 ? 'AVX2' : t('gui.rag.perf.isa_basic')),
            rerank: t(eff.rerank?.state === 'on' ? 'gui.rag.perf.rerank_on' : 'gui.rag.perf.rerank_off'),
            precision: precisionLabel(profile) }))}</li>
          <li>${escapeHtml(chatReady ? t('gui.rag.perf.chat_line', { decode: speedText(eff.chat?.decodeTps), prefill: speedText(eff.chat?.prefillTps) }) : t('gui.rag.perf.chat_not_ready'))}</li>
          <li id="rag-origin-line">${escapeHtml(pinned.length ? t('gui.rag.perf.origin_pinned', { list: pinned.map((k) => t(PIN_KEYS[k])).join('、') }) : t('gui.rag.perf_unified.status_auto'))}</li>
        </ul>
        <dl class="rag-values">
          <dt>${html('gui.rag.index_threads')}</dt><dd>${value(eff.indexThreads, 'indexThreads')}</dd>
          <dt>${html('gui.rag.perf.rerank_threads')}</dt><dd>${value(eff.rerankThreads)}</dd>
          <dt>${html('gui.rag.perf.query_threads')}</dt><dd>${value(eff.queryThreads)}</dd>
          <dt>${html('gui.rag.chat_threads')}</dt><dd>${value(eff.chat?.threads, 'chatThreads')}</dd>
          <dt>${html('gui.rag.chat_prefill_chunk')}</dt><dd>${value(eff.chat?.prefillChunk, 'chatPrefillChunk')}</dd>
          <dt>${html('gui.rag.perf.budget_label')}</dt><dd>${value(eff.budgetMb ? `${eff.budgetMb} MB` : 0, 'memoryBudget')}</dd>
          <dt>${html('gui.rag.vector_precision')}</dt><dd>${value(precisionLabel(profile), 'vectorPrecision')}</dd>
          <dt>${html('gui.rag.perf.candidates_label')}</dt><dd>${value(eff.rerank?.fusedTop)}</dd>
        </dl></details>`;
    card.querySelector('details').addEventListener('toggle', (e) => { state.cardOpen = e.target.open; });
  }

  // --- Chat device --------------------------------------------------------------------------

  function drawChatDevice() {
    const select = $('rag-chat-device');
    const chat = state.profile?.effective?.chat ?? {};
    const entries = chatDeviceEntries(chat);
    select.innerHTML = entries.map((e) => {
      let label;
      if (e.kind === 'auto') label = t('gui.rag.perf.chat_device_auto');
      else if (e.kind === 'cpu') label = t('gui.rag.perf.chat_device_cpu');
      else {
        const base = API_KEYS[e.api] ? t(API_KEYS[e.api], { name: e.name }) : e.name;
        if (e.decodeTps > 0 && e.prefillTps > 0) {
          label = t('gui.rag.perf.chat_device_option_speed_detail', { label: base, decode: speedText(e.decodeTps), prefill: speedText(e.prefillTps) });
        } else {
          label = e.decodeTps > 0 ? t('gui.rag.perf.chat_device_option_speed', { label: base, decode: speedText(e.decodeTps) }) : base;
        }
        if (e.verdict === 'mismatch' || e.verdict === 'slower') label += ` · ${t(`gui.rag.perf.chat_device_verdict_${e.verdict}`)}`;
      }
      return `<option value="${escapeHtml(e.value)}">${escapeHtml(label)}</option>`;
    }).join('');
    const choice = chat.deviceChoiceKey ?? chat.deviceChoice ?? '';
    select.value = entries.some((e) => e.value === choice) ? choice : '';
    const notes = [];
    if (chat.deviceChoiceMissing) notes.push(['warning', t('gui.rag.perf.chat_device_choice_missing')]);
    const bypassed = autoBypassed(chat);
    if (bypassed) {
      const named = (d) => (API_KEYS[d.api] ? t(API_KEYS[d.api], { name: d.name }) : d.name);
      notes.push(['info', t('gui.rag.perf.chat_device_auto_bypassed', {
        skipped: named(bypassed.skipped), inUse: bypassed.inUse ?? t('gui.rag.perf.chat_device_cpu') })]);
    }
    const chosen = entries.find((e) => e.value === choice && e.kind === 'device');
    if (chosen && (chosen.verdict === 'slower' || chosen.verdict === 'mismatch')) notes.push(['warning', t('gui.rag.perf.chat_device_verdict_warning')]);
    if (chosen && !(chosen.decodeTps > 0)) notes.push(['info', t('gui.rag.perf.chat_device_untested')]);
    if (chat.llamaSupported && chat.llamaAvailable === false) notes.push(['info', t('gui.rag.perf.chat_engine_unavailable')]);
    if (chat.llamaSupported && chat.llamaGpuAvailable === false) notes.push(['info', t('gui.rag.perf.gpu_backend_missing')]);
    if (chat.modelReady && chat.source === 'default' && !(chat.decodeTps > 0)) notes.push(['info', t('gui.rag.perf.chat_untested_warning')]);
    const tune = state.tune;
    if (tune && !TUNE_END_STEPS.includes(tune.step)) {
      const line = tune.step === 'device' ? t('gui.rag.perf.chat_tune_step_device', { device: tune.device ?? '', index: tune.index ?? 0, total: tune.total ?? 0 }) : t('gui.rag.perf.chat_tune_running');
      notes.push(['tuning', line]);
    }
    $('rag-chat-notes').innerHTML = notes.map(([kind, line]) => `<p class="settings-hint rag-note rag-note-${kind}">${kind === 'tuning' ? '<span class="spinner rag-spinner"></span>' : ''}${escapeHtml(line)}</p>`).join('');
  }

  // A chat device passes the gate first (with the GPU package for a device entry); its apply step
  // stores the choice. When nothing was applied the select returns to the stored choice.
  $('rag-chat-device').addEventListener('change', async () => {
    const device = $('rag-chat-device').value;
    const gpu = device !== '' && device !== 'cpu';
    const applied = await ensureEnginesAndModel('chat_llama', gpu, 'gui.rag.perf.chat_device', null, null, async () => {
      const profile = await store.runOperation('chat-gpu-device-select', t('gui.rag.perf.chat_device'), () => Api.chatGpuDeviceSelect({ device }));
      if (page.live()) applyPerf(profile);
    });
    if (!applied && page.live()) drawChatDevice();
  });

  function onTuneProgress(progress) {
    if (!progress) return;
    state.tune = progress;
    drawChatDevice();
    if (progress.step === 'done' && progress.engine !== 'ort') {
      store.toast(text('gui.rag.perf.chat_tune_done_toast', { device: progress.device || t('gui.rag.perf.chat_device_cpu'), decode: speedText(progress.decodeTps) }), 'success');
    } else if (progress.step === 'cancelled') {
      store.toast(text('gui.rag.perf.chat_tune_cancelled_toast'), 'info');
    }
    if (TUNE_END_STEPS.includes(progress.step)) refreshProfile();
  }

  // --- Accelerators -------------------------------------------------------------------------

  function acceleratorOptions() {
    const supported = state.devices?.supported !== false;
    const devices = supported ? (state.devices?.devices ?? []).filter((d) => d.selectable) : [];
    return { supported, devices };
  }

  function fillAcceleratorSelects() {
    const { supported, devices } = acceleratorOptions();
    const acc = $('rag-accelerator');
    const current = acc.value || initialAccelerator(state.config?.performance, state.devices);
    acc.innerHTML = `<option value="cpu">${escapeHtml(t('gui.rag.accelerator_cpu'))}</option>` +
      devices.map((d) => `<option value="gpu:${escapeHtml(d.id)}">${escapeHtml(d.name || d.id)}</option>`).join('');
    acc.value = [...acc.options].some((o) => o.value === current) ? current : 'cpu';
    acc.disabled = !supported || devices.length === 0;
    const rerank = $('rag-rerank-device');
    // The stored choice on the first fill, what the select shows afterwards.
    const stored = rerank.options.length ? rerank.value : state.config?.performance?.rerankDevice ?? '';
    const sameName = acc.value === 'cpu' ? t('gui.rag.accelerator_cpu') : acc.selectedOptions[0]?.textContent ?? 'GPU';
    rerank.innerHTML = `<option value="">${escapeHtml(t('gui.rag.rerank_same_as', { device: sameName }))}</option>
      <option value="cpu">${escapeHtml(t('gui.rag.accelerator_cpu'))}</option>` +
      devices.map((d) => `<option value="gpu:${escapeHtml(d.id)}">${escapeHtml(d.name || d.id)}</option>`).join('');
    rerank.value = [...rerank.options].some((o) => o.value === stored) ? stored : '';
    const rerankOff = state.profile?.effective?.rerank?.state === 'offUser';
    rerank.disabled = rerankOff;
    $('rag-rerank-disabled').hidden = !rerankOff;
    if (rerankOff) $('rag-rerank-disabled').innerHTML = html('gui.rag.rerank_device_disabled_hint');
    // The choice in force, which a refused gate returns to; not moved while a gate is open.
    if (!state.choosing) {
      acc.dataset.previous = acc.value;
      rerank.dataset.previous = rerank.value;
    }
  }

  // A GPU accelerator first passes the gate with its GPU package; when the gate answers false
  // the select returns to the previous choice and nothing is saved. The CPU, the same-as option
  // and an unchanged value save at once.
  async function chooseAccelerator(select, purpose, titleKey) {
    const value = select.value;
    const previous = select.dataset.previous ?? '';
    if (value.startsWith('gpu:') && value !== previous) {
      state.choosing += 1;
      let passed;
      try {
        passed = await ensureEnginesAndModel(purpose, true, titleKey, null, null, null);
      } finally {
        state.choosing -= 1;
      }
      if (!page.live()) return;
      if (!passed) {
        select.value = previous;
        fillAcceleratorSelects();
        return;
      }
    }
    fillAcceleratorSelects();
    saveNow();
  }
  $('rag-accelerator').addEventListener('change', () => chooseAccelerator($('rag-accelerator'), 'embedding', 'gui.rag.accelerator'));
  $('rag-rerank-device').addEventListener('change', () => chooseAccelerator($('rag-rerank-device'), 'rerank', 'gui.rag.rerank_accelerator'));

  // --- Settings form ------------------------------------------------------------------------

  function fillForm(config) {
    const p = config?.performance ?? {};
    const c = config?.chat ?? {};
    const set = (id, v) => { $(id).value = v === undefined || v === null ? '' : String(v); };
    set('rag-precision', p.vectorPrecision ?? 'auto');
    set('rag-memory', p.memoryBudgetMb ?? 0);
    set('rag-context', c.contextTokens ?? RAG_DEFAULTS.contextTokens);
    set('rag-output', c.maxOutputTokens ?? RAG_DEFAULTS.maxOutputTokens);
    $('rag-output-auto').checked = c.maxOutputTokensAuto !== false;
    $('rag-output').disabled = $('rag-output-auto').checked;
    set('rag-agent-budget', c.agentTokenBudget ?? 0);
    set('rag-history', c.historyTurns ?? RAG_DEFAULTS.historyTurns);
    set('rag-slides', c.pptxMaxSlides ?? RAG_DEFAULTS.pptxMaxSlides);
    set('rag-deck-images', c.deckMaxImages ?? RAG_DEFAULTS.deckMaxImages);
    $('rag-deck-video').checked = !!c.deckVideoEnabled;
    $('rag-deck-video').disabled = !c.deckVideoAvailable;
    $('rag-deck-video-unavailable').hidden = !!c.deckVideoAvailable;
    set('rag-attachments', c.maxAttachmentImages ?? RAG_DEFAULTS.maxAttachmentImages);
    $('rag-web-toolbar').checked = !!c.webSearchToolbarVisible;
    $('rag-failover').checked = c.autoFailover !== false;
    syncCompaction(c.contextCompactionThreshold ?? RAG_DEFAULTS.contextCompactionThreshold);
    set('rag-index-threads', p.indexThreads ?? 0);
    set('rag-chat-threads', p.chatThreads ?? 0);
    set('rag-prefill', p.chatPrefillChunk ?? 0);
    set('rag-timeout', config?.network?.connectTimeoutSecs ?? 0);
    updateWindowWarning();
  }

  function syncCompaction(raw) {
    const v = normalizeCompaction(raw);
    $('rag-compaction').value = String(v);
    $('rag-compaction-range').value = String(v);
    $('rag-compaction-off').hidden = v !== 100;
  }

  function updateWindowWarning() {
    const output = $('rag-output-auto').checked ? '' : $('rag-output').value;
    $('rag-window-warning').hidden = !windowWarning($('rag-context').value, output);
  }

  function formFields() {
    return {
      accelerator: $('rag-accelerator').value,
      rerankDevice: $('rag-rerank-device').value,
      indexThreads: $('rag-index-threads').value,
      chatThreads: $('rag-chat-threads').value,
      chatPrefillChunk: $('rag-prefill').value,
      memoryBudgetMb: $('rag-memory').value,
      vectorPrecision: $('rag-precision').value,
      contextTokens: $('rag-context').value,
      maxOutputTokens: $('rag-output').value,
      maxOutputTokensAuto: $('rag-output-auto').checked,
      agentTokenBudget: $('rag-agent-budget').value,
      historyTurns: $('rag-history').value,
      pptxMaxSlides: $('rag-slides').value,
      deckMaxImages: $('rag-deck-images').value,
      deckVideoEnabled: $('rag-deck-video').checked,
      deckVideoDisabled: $('rag-deck-video').disabled,
      maxAttachmentImages: $('rag-attachments').value,
      webSearchToolbarVisible: $('rag-web-toolbar').checked,
      autoFailover: $('rag-failover').checked,
      contextCompactionThreshold: $('rag-compaction').value,
      connectTimeoutSecs: $('rag-timeout').value,
    };
  }

  async function performAutoSave() {
    clearTimeout(timer);
    timer = null;
    if (saving) {
      again = true;
      return saving;
    }
    saving = (async () => {
      try {
        const status = await Api.ragPerfSaveConfig(buildSavePayload(formFields(), state.config));
        if (!page.live()) return;
        if (status) applyStatus(status);
        const badge = $('rag-saved');
        badge.hidden = false;
        clearTimeout(badgeTimer);
        badgeTimer = setTimeout(() => { badge.hidden = true; }, BADGE_MS);
        try {
          const config = await Api.ragPerfGetConfig();
          if (page.live()) state.config = config;
        } catch { /* the loaded copy stays */ }
        refreshDevices();
        refreshProfile();
      } catch (error) {
        if (page.live()) store.toast(error, 'error');
      }
    })();
    await saving;
    saving = null;
    if (again) {
      again = false;
      await performAutoSave();
    }
    return undefined;
  }
  const schedule = () => {
    clearTimeout(timer);
    timer = setTimeout(() => performAutoSave(), SAVE_DELAY_MS);
  };
  const saveNow = () => performAutoSave();

  for (const id of ['rag-memory', 'rag-context', 'rag-output', 'rag-agent-budget', 'rag-history', 'rag-slides', 'rag-deck-images',
    'rag-attachments', 'rag-index-threads', 'rag-chat-threads', 'rag-prefill', 'rag-timeout']) {
    const input = $(id);
    input.addEventListener('input', () => { updateWindowWarning(); schedule(); });
    input.addEventListener('change', () => { updateWindowWarning(); saveNow(); });
  }
  $('rag-compaction').addEventListener('input', () => schedule());
  $('rag-compaction').addEventListener('change', () => { syncCompaction($('rag-compaction').value); saveNow(); });
  $('rag-compaction-range').addEventListener('input', () => syncCompaction($('rag-compaction-range').value));
  $('rag-compaction-range').addEventListener('change', () => { syncCompaction($('rag-compaction-range').value); saveNow(); });
  $('rag-precision').addEventListener('change', () => saveNow());
  $('rag-output-auto').addEventListener('change', () => {
    $('rag-output').disabled = $('rag-output-auto').checked;
    updateWindowWarning();
    saveNow();
  });
  for (const id of ['rag-deck-video', 'rag-web-toolbar', 'rag-failover']) $(id).addEventListener('change', () => saveNow());

  // --- Card actions -------------------------------------------------------------------------

  async function applyRecommendedResult(result, fromCard) {
    if (!result || !page.live()) return;
    if (result.outcome && result.outcome !== 'untested') {
      $('rag-accelerator').value = result.outcome === 'gpu' && result.deviceId ? `gpu:${result.deviceId}` : 'cpu';
    }
    if (result.status) applyStatus(result.status);
    if (result.profile) applyPerf(result.profile);
    await refreshDevices();
    if (fromCard) store.toast(text('gui.rag.perf_unified.apply_success_detail', { chatDevice: result.chatDevice || 'CPU' }), 'success');
    await suggestTier(result.hardwareProfile);
  }

  // The recommended model suite, when it differs from what runs: asked once, applied in order.
  async function suggestTier(view) {
    const tier = (view?.tiers ?? []).find((entry) => entry.tier === view?.recommendedTier);
    if (!tier) return;
    let chatModel = null;
    try { chatModel = await Api.chatModelStatus({ engine: 'llama' }); } catch { /* unknown counts as different */ }
    const s = state.status ?? {};
    const embeddingChanges = !!tier.embeddingModelId && s.modelId !== tier.embeddingModelId;
    const chatDiffers = !!tier.chatModelId && chatModel?.modelId !== tier.chatModelId;
    const rerankDiffers = tier.rerankEnabled ? s.rerankId !== tier.rerankModelId : false;
    if (!embeddingChanges && !chatDiffers && !rerankDiffers) return;
    const body = `<p>${escapeHtml(t('gui.rag.perf_unified.hw_suggestion_body', { device: view.deviceDesc ?? '', tier: t(tier.tierLabel) }))}</p>
      <ul><li>${escapeHtml(t('gui.rag.perf_unified.hw_suggestion_embedding', { model: tier.embeddingModelId }))}</li>
      <li>${escapeHtml(tier.rerankEnabled ? t('gui.rag.perf_unified.hw_suggestion_rerank', { model: tier.rerankModelId }) : t('gui.rag.perf_unified.hw_suggestion_rerank_off'))}</li>
      <li>${escapeHtml(t('gui.rag.perf_unified.hw_suggestion_chat', { model: tier.chatModelName }))}</li></ul>
      ${embeddingChanges ? `<p class="form-error">${escapeHtml(t('gui.rag.perf_unified.hw_suggestion_reindex'))}</p>` : ''}`;
    const ok = await store.confirm({ titleKey: 'gui.rag.perf_unified.hw_suggestion_title', bodyHtml: body });
    if (ok !== true || !page.live()) return;
    try {
      if (tier.chatModelId) {
        await Api.chatLlamaModelSelect({ modelId: tier.chatModelId });
        await Api.chatEngineSelect({ engine: 'llama' });
      }
      if (tier.rerankEnabled) {
        await Api.ragRerankSelectModel({ modelId: tier.rerankModelId });
        await Api.ragRerankSetEnabled({ enabled: true });
      } else {
        await Api.ragRerankSetEnabled({ enabled: false });
      }
      if (embeddingChanges) await Api.ragModelActivate({ modelId: tier.embeddingModelId });
      store.toast(text('gui.rag.perf_unified.hw_suggestion_applied'), 'success');
    } catch (error) {
      store.toast(error, 'error');
    }
    refreshStatus();
    refreshProfile();
  }

  root.addEventListener('click', async (e) => {
    const button = e.target.closest('button');
    if (!button || !root.contains(button)) return;
    if (button.id === 'rag-hardware-test') {
      dialog.open();
    } else if (button.id === 'rag-gpu-engine-download') {
      await ensureEnginesAndModel('embedding', true, 'gui.rag.accelerator', null, null, null);
      refreshStatus();
    } else if (button.id === 'rag-mode-change') {
      const { checkAndShowOnboarding } = await import('../onboarding-modal.js');
      await checkAndShowOnboarding({ force: true, allowClose: true, onModeSelected: (mode) => {
        if (!page.live()) return;
        state.mode = mode;
        drawCard();
      } });
    } else if (button.id === 'rag-apply-recommended') {
      try {
        const result = await store.runOperation('rag-perf-apply-recommended', t('gui.rag.perf.apply_recommended'), () => Api.ragPerfApplyRecommended());
        await applyRecommendedResult(result, true);
      } catch (error) {
        store.toast(error, 'error');
      }
    } else if (button.id === 'rag-restore-auto') {
      try {
        const profile = await store.runOperation('rag-perf-restore-auto', t('gui.rag.perf.restore_auto'), () => Api.ragPerfRestoreAuto());
        if (!page.live()) return;
        applyPerf(profile);
        const config = await Api.ragPerfGetConfig();
        if (!page.live()) return;
        state.config = config;
        fillForm(config);
        store.toast(text('gui.rag.perf.restore_done'), 'success');
      } catch (error) {
        store.toast(error, 'error');
      }
    } else if (button.id === 'rag-retry-failed') {
      try {
        const answer = await Api.ragReindexFailed();
        store.toast(text('gui.rag.requeued', { count: answer?.requeued ?? 0 }), 'success');
        refreshStatus();
      } catch (error) {
        store.toast(error, 'error');
      }
    }
  });

  // --- Deck templates (kept in the vault, outside the automatic save) ------------------------

  async function refreshDeckTemplates() {
    const list = $('rag-deck-templates');
    const pick = $('rag-deck-template-pick');
    if (!store.get('vaultStatus')?.open) {
      pick.disabled = true;
      list.innerHTML = `<li class="settings-hint">${html('gui.vault_storage.unlock_to_view')}</li>`;
      return;
    }
    let templates;
    try {
      templates = await Api.deckTemplateList();
    } catch (error) {
      if (!page.live()) return;
      list.innerHTML = `<li class="form-error">${escapeHtml(formatError(error))}</li>`;
      return;
    }
    if (!page.live()) return;
    pick.disabled = false;
    const rows = Array.isArray(templates) ? templates : [];
    list.innerHTML = rows.length === 0
      ? `<li class="settings-hint">${html('gui.rag.deck_template_empty')}</li>`
      : rows.map((tpl) => `<li class="rag-deck-template" data-id="${escapeHtml(tpl.id)}">
          ${icon('layout-grid', 14)}<span class="rag-deck-template-name">${escapeHtml(tpl.name)}</span>
          ${tpl.isActive ? `<span class="badge badge-success">${html('gui.rag.deck_template_active')}</span>`
            : `<button type="button" class="btn btn-sm" data-deck-act="activate">${html('gui.rag.deck_template_apply')}</button>`}
          <button type="button" class="btn btn-sm btn-ghost" data-deck-act="delete">${icon('trash', 14)}${html('gui.rag.deck_template_delete')}</button></li>`).join('');
  }

  async function deckTemplateAction(run) {
    try {
      await run();
    } catch (error) {
      if (page.live()) store.toast(error, 'error');
    }
    if (page.live()) await refreshDeckTemplates();
  }

  $('rag-deck-templates').addEventListener('click', (event) => {
    const button = event.target.closest('[data-deck-act]');
    const id = button?.closest('[data-id]')?.dataset.id;
    if (!button || !id) return;
    button.disabled = true;
    const act = button.dataset.deckAct;
    deckTemplateAction(() => (act === 'activate' ? Api.deckTemplateActivate({ id }) : Api.deckTemplateDelete({ id })));
  });
  $('rag-deck-template-pick').addEventListener('click', async () => {
    let path;
    try {
      path = await Api.pickPath({ purpose: 'deck_template' });
    } catch (error) {
      store.toast(error, 'error');
      return;
    }
    if (!path || !page.live()) return;
    await deckTemplateAction(() => Api.deckTemplateSave({ path, activate: true }));
  });

  // --- Start --------------------------------------------------------------------------------

  const start = (async () => {
    const slots = [
      listenEvent(LorvexEvents.ragStatus, (status) => applyStatus(status), buckets),
      listenEvent(LorvexEvents.gpuProbe, (snapshot) => onSnapshot(snapshot), buckets),
      listenEvent(LorvexEvents.perfProfile, (profile) => applyPerf(profile), buckets),
      listenEvent(LorvexEvents.chatTuneProgress, (progress) => onTuneProgress(progress), buckets),
      listenEvent(LorvexEvents.chatModelProgress, (progress) => {
        if (progress?.phase === 'ready' || progress?.phase === 'error') refreshProfile();
      }, buckets),
    ];
    const failed = await readyEvents(slots);
    if (failed) store.toast(failed, 'error');
    const [config, devices, snapshot, status, settings] = await Promise.all([
      Api.ragPerfGetConfig().catch((error) => ({ error })),
      Api.ragGpuDevices().catch(() => null),
      Api.ragGpuProbeSnapshot().catch(() => null),
      Api.ragStatus().catch(() => null),
      Api.settingsGet().catch(() => null),
    ]);
    if (!page.live()) return;
    state.mode = settings?.ui_onboarding_mode || null;
    if (config?.error) {
      $('rag-card').innerHTML = `<p class="form-error">${escapeHtml(formatError(config.error))}</p>`;
      return;
    }
    state.config = config;
    state.devices = devices;
    fillForm(config);
    fillAcceleratorSelects();
    if (status) applyStatus(status);
    else drawCard();
    drawChatDevice();
    if (snapshot) onSnapshot(snapshot);
    await Promise.all([refreshProfile(), refreshDeckTemplates()]);
  })();

  page.releases.push(() => {
    clearTimeout(timer);
    clearTimeout(badgeTimer);
    releaseEvents(buckets);
    dialog.destroy();
  });

  return {
    ready: start,
    onShow() { refreshStatus(); },
    async reset() {
      const { devices } = acceleratorOptions();
      if (!$('rag-accelerator').disabled) $('rag-accelerator').value = devices[0] ? `gpu:${devices[0].id}` : 'cpu';
      if (!$('rag-rerank-device').disabled) $('rag-rerank-device').value = '';
      const d = RAG_DEFAULTS;
      $('rag-memory').value = String(d.memoryBudgetMb);
      $('rag-precision').value = d.vectorPrecision;
      $('rag-context').value = String(d.contextTokens);
      $('rag-output').value = String(d.maxOutputTokens);
      $('rag-output-auto').checked = true;
      $('rag-output').disabled = true;
      $('rag-agent-budget').value = String(d.agentTokenBudget);
      $('rag-history').value = String(d.historyTurns);
      $('rag-slides').value = String(d.pptxMaxSlides);
      $('rag-deck-images').value = String(d.deckMaxImages);
      if (!$('rag-deck-video').disabled) $('rag-deck-video').checked = false;
      $('rag-attachments').value = String(d.maxAttachmentImages);
      $('rag-web-toolbar').checked = d.webSearchToolbarVisible;
      $('rag-failover').checked = d.autoFailover;
      syncCompaction(d.contextCompactionThreshold);
      for (const id of ['rag-index-threads', 'rag-chat-threads', 'rag-prefill', 'rag-timeout']) $(id).value = '0';
      fillAcceleratorSelects();
      updateWindowWarning();
      await saveNow();
      store.toast(text('gui.rag.reset_defaults_hint'), 'success');
    },
  };
}
