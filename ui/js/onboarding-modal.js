// The first-run guide: a sign-in screen (skippable) and the choice of a working mode, privacy
// (local models downloaded and tuned for this machine) or performance (remote models the user
// configures in the provider dialog). The dialog is made on demand and removed when done.
import { Api } from './api.js';
import { downloadChatModel, downloadEnginePackage, downloadRagModel } from './engine-flow.js';
import { attr, html, t, text } from './i18n.js';
import { maybePromptPlatformSetup } from './platform-setup-consent.js';
import { store } from './store.js';
import { ensureStyleSheet } from './style-sheets.js';
import { escapeHtml, formatError, icon } from './ui.js';

export const SKIPS_KEY = 'lorvex.ui.onboarding.skips';
export const LOGIN_DISMISSED_KEY = 'lorvex.ui.onboarding.login_dismissed';
export const DEFAULT_LOCAL_CHAT_MODEL = 'qwen3.5-0.8b-gguf';
const READY_PAUSE_MS = 150;

function storageGet(key) {
  try { return window.localStorage.getItem(key); } catch { return null; }
}
function storageSet(key, value) {
  try { window.localStorage.setItem(key, value); } catch { /* ignored */ }
}

export function storedSkips() {
  const n = Number.parseInt(storageGet(SKIPS_KEY) ?? '', 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}
const loginDismissed = () => storageGet(LOGIN_DISMISSED_KEY) === '1';
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// A step whose command this build does not have yet is skipped; every other failure stands.
export function isNotBuilt(error) {
  const detail = error?.error && typeof error.error === 'object' ? error.error : error;
  return detail?.code === 'COMMAND_NOT_BUILT';
}
async function unlessNotBuilt(call) {
  try {
    return await call();
  } catch (error) {
    if (isNotBuilt(error)) return null;
    throw error;
  }
}

// Progress bands of the privacy set-up, in percent of the whole bar.
export function progressBands(rerank) {
  return rerank ? [[0, 15], [15, 50], [50, 100]] : [[0, 25], null, [25, 100]];
}

// The bar position and stage text of one progress record inside a band.
export function bandProgress(band, record, label) {
  const done = Number(record?.downloaded ?? record?.completed);
  const total = Number(record?.total ?? record?.totalBytes);
  if (!(total > 0) || !Number.isFinite(done)) {
    return { percent: band[0], stage: `${label} · ${t('gui.onboarding.connecting_download')}` };
  }
  const share = Math.min(1, Math.max(0, done / total));
  const percent = Math.min(band[1], band[0] + Math.round(share * (band[1] - band[0])));
  const mb = (v) => (v / 1048576).toFixed(1);
  return { percent, stage: `${record.file || label} · ${mb(done)} MB / ${mb(total)} MB (${Math.round(share * 100)}%)` };
}

export function chatModelFile(id) {
  const s = String(id ?? '');
  if (s.includes('4b')) return 'Qwen3.5-4B-Q4_K_M.gguf';
  if (s.includes('2b')) return 'Qwen3.5-2B-rag-finetune-v2-Q4_K_M.gguf';
  return 'Qwen3.5-0.8B-Q4_K_M.gguf';
}

export function tierSize(mb) {
  const n = Number(mb) || 0;
  return n >= 1000 ? `${(n / 1024).toFixed(1)} GB` : `${n} MB`;
}

// The download routines of the local model gate: each resolves on its download's terminal ready
// event, reports progress records and rejects on the terminal error event.
export const localDownloads = {
  ragModel: (modelId, onProgress) => downloadRagModel(modelId, onProgress, true),
  engine: (id, onProgress) => downloadEnginePackage(id, onProgress),
  chatModel: (modelId, onProgress) => downloadChatModel('llama', onProgress, modelId),
};

class OnboardingModal {
  constructor(options) {
    this.options = options;
    this.state = options.initialState ?? 'select';
    this.step = 1;
    this.percent = 0;
    this.stage = null;
    this.error = null;
    this.profile = null;
    this.tier = null;
    this.cancelRequested = false;
    this.loginError = null;
    this.closed = false;
    this.downloads = options.downloads ?? localDownloads;
    ensureStyleSheet('providers');
    document.getElementById('onboarding-modal')?.remove();
    this.el = document.createElement('dialog');
    this.el.id = 'onboarding-modal';
    this.el.className = 'modal-card onboarding-modal';
    this.el.addEventListener('cancel', (e) => {
      e.preventDefault();
      if (this.options.allowClose) this.close();
    });
    document.body.appendChild(this.el);
    this.el.showModal();
    this.setState(this.state);
  }

  setState(state) {
    this.state = state;
    this.render();
    if (state === 'hardware_fit' && !this.profile) this.loadProfile();
    if (state === 'login') this.mountSignIn();
  }

  // Puts the account page's sign-in form into the sign-in screen when this build has one.
  async mountSignIn() {
    const form = await signInForm();
    const host = this.$('onboarding-login-form');
    if (!form || !host || this.closed || this.state !== 'login') return;
    host.replaceChildren();
    form.mountLoginForm(host, {
      idPrefix: 'onboarding-', openDefaultVault: true,
      onConnected: () => this.signedIn(),
      onError: (error) => { this.loginError = formatError(error); this.render(); this.mountSignIn(); },
    });
  }

  async signedIn() {
    storageSet(LOGIN_DISMISSED_KEY, '1');
    try { store.updateVaultStatus(await Api.vaultGetStatus()); } catch { /* the poll brings it */ }
    if (!this.options.offerModeSelection) this.close(); else this.setState('select');
    store.toast(text('gui.account_collaboration.corvane_account_connected'), 'success');
    if (store.get('vaultStatus')?.open && store.get('currentWorkspace') === 'vault-home') store.navigate('local-library');
  }

  render() {
    if (this.closed) return;
    this.el.dataset.state = this.state;
    const close = this.options.allowClose
      ? `<button id="onboarding-close" class="btn btn-icon btn-ghost onboarding-close" type="button" ${attr('aria-label', 'gui.close')}>${icon('x', 16)}</button>` : '';
    const body = {
      login: () => this.loginMarkup(), select: () => this.selectMarkup(), hardware_fit: () => this.fitMarkup(),
      progress: () => this.progressMarkup(), error: () => this.progressMarkup(), done: () => this.progressMarkup(),
    }[this.state]?.() ?? '';
    this.el.innerHTML = `${close}<div class="onboarding-body">${body}</div>`;
    this.el.querySelector('#onboarding-close')?.addEventListener('click', () => this.close());
    this.wire();
  }

  $(id) { return this.el.querySelector(`#${id}`); }

  // --- Sign-in -----------------------------------------------------------------------------

  loginMarkup() {
    return `<header class="onboarding-header"><h2 class="onboarding-title">${html('gui.onboarding.login_title')}</h2>
        <p class="onboarding-subtitle">${html('gui.onboarding.login_subtitle')}</p></header>
      <div id="onboarding-login-error" class="alert alert-danger"${this.loginError ? '' : ' hidden'}>${this.loginError ? escapeHtml(t(this.loginError.$i18n, this.loginError.params)) : ''}</div>
      <div id="onboarding-login-form" class="onboarding-login-card"><p class="field-help">${html('gui.onboarding.login_form_unavailable')}</p></div>
      <div class="onboarding-skip"><button id="onboarding-login-skip" class="btn btn-ghost" type="button">${html('gui.onboarding.login_skip')}</button>
        <p class="field-help">${html('gui.onboarding.login_skip_hint')}</p></div>`;
  }

  skipLogin() {
    if (this.submitting) return;
    storageSet(LOGIN_DISMISSED_KEY, '1');
    this.loginError = null;
    if (!this.options.offerModeSelection) this.close();
    else this.setState('select');
  }

  // --- Mode cards --------------------------------------------------------------------------

  card(mode, iconName, features) {
    const k = (s) => `gui.onboarding.${mode}_${s}`;
    return `<article class="onboarding-card onboarding-card--${mode}"><div class="onboarding-card-icon">${icon(iconName, 22)}</div>
        <span class="badge badge-info">${html(k('badge'))}</span>
        <h3>${html(k('title'))}</h3><p class="onboarding-card-subtitle">${html(k('subtitle'))}</p>
        <p class="onboarding-card-desc">${html(k('desc'))}</p>
        <ul class="onboarding-features">${features.map((f) => `<li>${icon('check', 14)}${html(k(`feature_${f}`))}</li>`).join('')}</ul>
        <button id="onboarding-${mode}" class="btn ${mode === 'performance' ? 'btn-primary' : ''}" type="button">${html(k('btn'))}</button></article>`;
  }

  selectMarkup() {
    return `<header class="onboarding-header"><h2 class="onboarding-title">${html('gui.onboarding.modal_title')}</h2>
        <p class="onboarding-subtitle">${html('gui.onboarding.modal_subtitle')}</p></header>
      <div class="onboarding-cards">${this.card('privacy', 'shield', ['offline', 'auto', 'perf'])}${this.card('performance', 'zap', ['light', 'smart', 'lowspec'])}</div>
      <div class="onboarding-skip"><button id="onboarding-later" class="btn btn-ghost" type="button">${html('gui.onboarding.skip_hint')}</button>
        <p class="field-help">${html('gui.onboarding.skip_later_hint')}</p></div>`;
  }

  later() {
    storageSet(SKIPS_KEY, String(storedSkips() + 1));
    this.close();
  }

  async selectPerformance() {
    try {
      await unlessNotBuilt(() => Api.settingsPatch({ patch: { ui_onboarding_mode: 'performance' } }));
      // Remote models need no local tuning: the profile goes back to the measured values.
      await unlessNotBuilt(() => Api.ragPerfSaveConfig({ performance: { accelerator: 'cpu', gpuDeviceId: '', indexThreads: 0, chatThreads: 0, chatPrefillChunk: 0, memoryBudgetMb: 0, vectorPrecision: 'auto' } }));
      await unlessNotBuilt(() => Api.ragRerankSetEnabled({ enabled: false }));
    } catch (error) {
      store.toast(error, 'error');
      return;
    }
    this.close();
    store.set('showPerfModeBanner', true);
    store.toast(text('gui.onboarding.mode_performance'), 'info');
    await store.navigate('settings', { tab: 'models' });
    this.options.onModeSelected?.('performance');
    await offerFirstProvider();
  }

  // --- Hardware fit ------------------------------------------------------------------------

  async loadProfile() {
    try {
      const profile = await Api.ragPerfHardwareProfile();
      if (this.closed) return;
      this.profile = profile;
      const tiers = Array.isArray(profile?.tiers) ? profile.tiers : [];
      this.tier = tiers.find((x) => x.tier === profile.recommendedTier) ?? tiers[0] ?? null;
      if (this.state === 'hardware_fit') this.render();
    } catch (error) {
      console.warn('Hardware profile unavailable:', error?.code ?? error);
    }
  }

  fitMarkup() {
    const p = this.profile;
    if (!p) {
      return `<div class="loading-state onboarding-detecting" role="status"><span class="spinner"></span>
        <span>${html('gui.onboarding.detecting_hardware')}<br><small>${html('gui.onboarding.evaluating_tiers')}</small></span></div>
        <div class="onboarding-actions"><button id="onboarding-back" class="btn" type="button">${html('gui.local_library.cancel')}</button></div>`;
    }
    const accel = p.isDiscreteGpu ? ` · ${t(/nvidia/i.test(p.deviceDesc ?? '') ? 'gui.onboarding.matched_cuda_accel' : 'gui.onboarding.matched_gpu_accel')}` : '';
    const tier = this.tier ?? {};
    const tiers = Array.isArray(p.tiers) ? p.tiers : [];
    return `<header class="onboarding-header"><h2 class="onboarding-title">${html('gui.onboarding.hw_fit_title')}</h2>
        <p class="onboarding-subtitle">${html('gui.onboarding.hw_fit_subtitle')}</p></header>
      <div class="onboarding-device">${p.isDiscreteGpu ? '🎮' : '💻'} ${escapeHtml(p.deviceDesc ?? '')}${escapeHtml(accel)}</div>
      <section class="onboarding-tier"><span class="badge badge-success">${html('gui.onboarding.recommended_badge')}</span>
        <strong>${escapeHtml(t(tier.tierLabel ?? ''))}</strong> <span>${html('gui.onboarding.approx_size_label')} ~${escapeHtml(tierSize(tier.estimatedDownloadMb))}</span>
        <div class="onboarding-tier-cols"><span>${escapeHtml(tier.embeddingModelId ?? '')}</span>
          <span>${tier.rerankEnabled ? escapeHtml(tier.rerankModelId ?? '') : html('gui.model_settings.inactive')}</span>
          <span>${escapeHtml(tier.chatModelName ?? '')}</span></div></section>
      <details class="onboarding-tiers"><summary>${html('gui.onboarding.switch_tier_hint')}</summary>
        ${tiers.map((x, i) => `<button class="onboarding-tier-option" type="button" data-tier="${i}">${escapeHtml(t(x.tierLabel ?? ''))}` +
          `${x.tier === p.recommendedTier ? ` <span class="badge badge-success">${html('gui.onboarding.recommended_badge')}</span>` : ''}` +
          ` (${escapeHtml(x.embeddingModelId ?? '')}, ${escapeHtml(x.chatModelName ?? '')}) ${escapeHtml(tierSize(x.estimatedDownloadMb))}</button>`).join('')}</details>
      <div class="onboarding-actions"><button id="onboarding-back" class="btn" type="button">${html('gui.local_library.cancel')}</button>
        <button id="onboarding-confirm-download" class="btn btn-primary" type="button">${html('gui.onboarding.btn_confirm_download')}</button></div>`;
  }

  // --- Privacy set-up ----------------------------------------------------------------------

  progressMarkup() {
    const steps = [
      ['gui.onboarding.step_downloading', 1], ['gui.onboarding.step_benchmarking', 2], ['gui.onboarding.step_done', 3],
    ];
    const done = this.state === 'done';
    const stepHtml = steps.map(([key, n]) => {
      const finished = done || this.step > n;
      let detail = '';
      if (n === 1 && this.step === 1 && !done) {
        detail = `<span class="badge badge-info tabular">${this.percent}%</span><div class="progress"><span style="width:${Math.max(2, this.percent)}%"></span></div>` +
          `<p id="onboarding-stage" class="field-help">${escapeHtml(this.stage ?? t('gui.loading'))}</p>` +
          (this.state === 'progress' ? `<button id="onboarding-cancel-download" class="btn btn-sm" type="button"${this.cancelRequested ? ' disabled' : ''}>${html(this.cancelRequested ? 'gui.onboarding.cancelling' : 'gui.onboarding.btn_cancel_download')}</button>` : '');
      } else if (n === 2) {
        detail = `<p class="field-help">${html(this.step === 2 && !done ? 'gui.rag.perf.measuring' : 'gui.rag.perf_unified.step_rerank')}</p>`;
      } else if (n === 3) {
        detail = `<p class="field-help">${html('gui.rag.perf_unified.status_auto')}</p>`;
      }
      return `<li class="onboarding-step${finished ? ' is-done' : ''}">${finished ? icon('check', 14) : `<span class="onboarding-step-no">${n}</span>`}<div><strong>${html(key)}</strong>${detail}</div></li>`;
    }).join('');
    const error = this.state === 'error'
      ? `<div class="alert alert-danger" role="alert">${html('gui.onboarding.error_download')} ${escapeHtml(t(this.error?.$i18n ?? 'gui.error.operation_incomplete', this.error?.params ?? {}))}</div>
         <div class="onboarding-actions"><button id="onboarding-retry" class="btn" type="button">${html('gui.onboarding.btn_retry')}</button>
         <button id="onboarding-switch-perf" class="btn btn-primary" type="button">${html('gui.onboarding.btn_switch_perf')}</button></div>` : '';
    const start = done ? `<div class="onboarding-actions"><button id="onboarding-start" class="btn btn-primary" type="button">${html('gui.onboarding.btn_start')}</button></div>` : '';
    return `<header class="onboarding-header"><h2 class="onboarding-title">${html('gui.onboarding.privacy_title')}</h2>
        <p class="onboarding-subtitle">${html('gui.onboarding.privacy_desc')}</p></header>
      <ol class="onboarding-steps">${stepHtml}</ol>${error}${start}`;
  }

  progress(part, record, label) {
    const band = progressBands(this.rerank)[part];
    const next = bandProgress(band, record, label);
    this.percent = next.percent;
    this.stage = next.stage;
    if (this.state === 'progress') this.render();
  }

  checkCancelled() {
    if (this.cancelRequested) throw { code: 'CANCELLED', message_key: 'gui.engine.cancelled', retryable: false };
  }

  async cancelDownloads() {
    this.cancelRequested = true;
    this.render();
    for (const call of [() => Api.ragModelCancelDownload(), () => Api.chatModelCancelDownload(), () => Api.engineCancelDownload()]) {
      try { await call(); } catch { /* only the running download answers */ }
    }
  }

  async readyPart(part, id) {
    this.percent = progressBands(this.rerank)[part][1];
    this.stage = `${id} · ${t('gui.onboarding.asset_ready')}`;
    this.render();
    await pause(READY_PAUSE_MS);
  }

  async startPrivacy(tier = this.tier) {
    this.state = 'progress';
    this.step = 1;
    this.percent = 0;
    this.stage = t('gui.onboarding.connecting_download');
    this.cancelRequested = false;
    this.error = null;
    this.render();
    const embedding = tier?.embeddingModelId || 'bge-small-zh-v1.5';
    const rerankId = tier?.rerankModelId || 'gte-multilingual-reranker-base';
    this.rerank = tier ? tier.rerankEnabled !== false : true;
    const chat = tier?.chatModelId || DEFAULT_LOCAL_CHAT_MODEL;
    const gpu = this.profile?.isDiscreteGpu === true;
    try {
      await Api.settingsPatch({ patch: { ui_onboarding_mode: 'privacy' } });
      const soft = (p) => p.catch(() => null);
      const [rag, rerank, chatStatus, engines] = await Promise.all([
        soft(Api.ragStatus()), soft(Api.ragRerankStatus()), soft(Api.chatModelStatus({ engine: 'llama', modelId: chat })),
        soft(Api.engineRequirements({ purpose: 'chat_llama', gpu })),
      ]);
      if (rag?.modelState === 'ready' && rag?.modelId === embedding) await this.readyPart(0, embedding);
      else await this.downloads.ragModel(embedding, (r) => this.progress(0, r, embedding));
      this.checkCancelled();
      if (this.rerank) {
        if (rerank?.state === 'ready' && rerank?.id === rerankId) await this.readyPart(1, rerankId);
        else await this.downloads.ragModel(rerankId, (r) => this.progress(1, r, rerankId));
      }
      this.checkCancelled();
      const missing = Array.isArray(engines?.missing) ? engines.missing : (Array.isArray(engines) ? engines : []);
      for (const engine of missing) {
        const id = typeof engine === 'string' ? engine : engine.id;
        const label = typeof engine === 'string' ? engine : (engine.displayName ?? engine.id);
        await this.downloads.engine(id, (r) => this.progress(2, r, label));
      }
      this.checkCancelled();
      const file = chatModelFile(chat);
      if (chatStatus?.state === 'ready') {
        this.percent = 100;
        this.stage = `${file} · ${t('gui.onboarding.asset_ready')}`;
        this.render();
        await Api.chatLlamaModelSelect({ modelId: chat });
        await Api.chatEngineSelect({ engine: 'llama' });
        await pause(READY_PAUSE_MS);
      } else {
        await this.downloads.chatModel(chat, (r) => this.progress(2, { ...r, file: r.file || file }, file));
        this.checkCancelled();
        await Api.chatLlamaModelSelect({ modelId: chat });
        await Api.chatEngineSelect({ engine: 'llama' });
        this.percent = 100;
      }
      this.step = 2;
      this.render();
      try { await Api.ragModelActivate({ modelId: embedding }); } catch { /* ignored */ }
      if (this.rerank) {
        try { await Api.ragRerankSelectModel({ modelId: rerankId }); } catch { /* ignored */ }
        await Api.ragRerankSetEnabled({ enabled: true });
      } else {
        await Api.ragRerankSetEnabled({ enabled: false });
      }
      if (gpu) {
        try { await Api.ragPerfSaveConfig({ performance: { accelerator: 'gpu' } }); } catch { /* ignored */ }
      }
      await Api.ragPerfApplyRecommended();
      this.step = 3;
      this.state = 'done';
      this.render();
      this.options.onModeSelected?.('privacy');
    } catch (error) {
      if (this.closed) return;
      this.error = formatError(error);
      this.state = 'error';
      this.render();
    }
  }

  finish() {
    this.close();
    store.toast(text('gui.onboarding.step_done'), 'success');
    store.navigate(store.get('vaultStatus')?.open ? 'local-library' : 'vault-home');
  }

  // --- Wiring ------------------------------------------------------------------------------

  wire() {
    const on = (id, fn) => this.$(id)?.addEventListener('click', fn);
    on('onboarding-login-skip', () => this.skipLogin());
    on('onboarding-privacy', () => this.setState('hardware_fit'));
    on('onboarding-performance', () => this.selectPerformance());
    on('onboarding-later', () => this.later());
    on('onboarding-back', () => this.setState('select'));
    on('onboarding-confirm-download', () => this.startPrivacy(this.tier));
    on('onboarding-cancel-download', () => this.cancelDownloads());
    on('onboarding-retry', () => this.startPrivacy(this.tier));
    on('onboarding-switch-perf', () => this.selectPerformance());
    on('onboarding-start', () => this.finish());
    this.el.querySelectorAll('.onboarding-tier-option').forEach((b) => b.addEventListener('click', () => {
      this.tier = this.profile?.tiers?.[Number(b.dataset.tier)] ?? this.tier;
      this.render();
    }));
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    if (this.el.open) this.el.close();
    this.el.remove();
    if (current === this) current = null;
    // Closing always asks the platform-setup consent when an account is connected; the question
    // reads whether one is from the back end's platform session itself.
    maybePromptPlatformSetup();
  }
}

// Performance mode without any remote chat provider goes straight on to adding one. A list that
// cannot be read (no vault open) leaves it to the Models tab.
async function offerFirstProvider() {
  let providers;
  try {
    providers = await Api.modelListProviders({ modelType: null });
  } catch {
    return;
  }
  const list = Array.isArray(providers) ? providers : [];
  if (list.some((p) => (p.modelType ?? 'chat') === 'chat' && p.provider_type !== 'local')) return;
  const { openProviderDialog } = await import('./workspaces/provider-dialog.js');
  await openProviderDialog({ modelType: 'chat', providers: list });
}

let current = null;

export function showOnboardingModal(options = {}) {
  current?.close();
  current = new OnboardingModal(options);
  return current;
}

// The sign-in form of the account page. A build without it has nothing to sign in with, so the
// guide leaves the sign-in question out instead of showing an empty screen.
async function signInForm() {
  try {
    const module = await import('./collab-login-form.js');
    return typeof module.mountLoginForm === 'function' ? module : null;
  } catch {
    return null;
  }
}

// Opens the guide when it is due: a forced open, a mode never chosen (fewer than two skips), or a
// sign-in never made nor dismissed. A failure only logs; it never blocks the page. Resolves with
// the dialog or null.
export async function checkAndShowOnboarding(options = {}) {
  try {
    const settings = await Api.settingsGet();
    const { force, initialState, ...rest } = options;
    if (force) return showOnboardingModal({ ...rest, force, settings, initialState: initialState ?? 'select', offerModeSelection: true });
    const modeNeeded = !settings?.ui_onboarding_mode && storedSkips() < 2;
    const loginNeeded = !store.get('vaultStatus')?.account_connected && !loginDismissed() && !!(await signInForm());
    if (!modeNeeded && !loginNeeded) return null;
    return showOnboardingModal({ ...rest, settings, offerModeSelection: modeNeeded, initialState: loginNeeded ? 'login' : 'select' });
  } catch (error) {
    console.error('Failed to inspect onboarding mode:', error?.code ?? error);
    return null;
  }
}
