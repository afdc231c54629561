// The provider dialog: adds or edits one model provider record (chat, embedding, rerank, decision
// and speech services), offers the catalogue's presets, tests the connection of the saved record
// and saves it, activating it on request. A key typed here is sent once and never shown again:
// the field is emptied after every send and on close, and an empty field keeps the stored key.
//
// Entry point for other pages: openProviderDialog(options) with
//   { record }            a stored provider record to edit (the list's record shape), or none to add;
//   { modelType }         the type to add ("embedding" and "rerank" become "chat");
//   { providers }         the stored records (for the activation box and the opencode key hint);
//   { onSaved(result) }   called after a save with { id, record } (record may be null).
import { Api } from '../api.js';
import { attr, getLocale, html, t, text } from '../i18n.js';
import {
  CUSTOM_MODEL_VALUE, CUSTOM_PRESET, LOCAL_MODEL_NAME, LOCAL_PRESET, displayName, entriesOf, getCatalog,
  groupEntries, loadExternalModelCatalog, presetForEndpoint,
} from '../provider-catalog.js';
import { isChinaRegion, isOverseasService } from '../region.js';
import { store } from '../store.js';
import { ensureStyleSheet } from '../style-sheets.js';
import { escapeHtml, formatError, icon } from '../ui.js';

export const MODEL_TYPES = ['chat', 'embedding', 'rerank', 'decision', 'speech'];
const THINKING_LEVELS = ['off', 'on', 'low', 'medium', 'high', 'max'];
const PROTOCOLS = ['auto', 'openai', 'deepseek', 'qwen', 'gemini', 'off'];
const ENDPOINT_EXAMPLES = {
  chat: 'https://api.example.com/v1/chat/completions',
  embedding: 'https://api.example.com/v1/embeddings',
  rerank: 'https://api.example.com/v1/rerank',
  decision: 'https://api.example.com/v1/decide',
  speech: 'https://api.example.com/v1/audio/transcriptions',
};
const THINKING_DELAY_MS = 250;

const listKind = (type) => (type === 'decision' || type === 'speech' ? type : 'chat');

// The type a new record gets: the requested one, else chat; retrieval and rerank records are not
// created here.
export function typeForAdding(requested) {
  const type = MODEL_TYPES.includes(requested) ? requested : 'chat';
  return type === 'embedding' || type === 'rerank' ? 'chat' : type;
}

// The name a record is saved under: the user's own name when editing a record that has one,
// otherwise the brand, " · " and the model (or the model alone).
export function providerName({ ownName = '', brand = '', label = '' }) {
  if (ownName) return ownName;
  return brand ? `${brand} · ${label}` : label;
}

// Whether a stored name was generated from a brand: it begins with one of the entry's names and
// " · ".
export function isGeneratedName(name, entry, localBrand) {
  const brands = [localBrand, ...Object.values(entry?.names ?? {}), entry?.id].filter(Boolean);
  return brands.some((b) => String(name ?? '').startsWith(`${b} · `));
}

// Runs the connection test of a stored record and gives back its verdict as a message to show:
// { passed, tone, message, status }. A test that could not run is { passed: false, tone: 'danger',
// message: the formatted error, error }.
export async function testProviderConnection(providerId) {
  try {
    const report = await Api.modelTestProvider({ providerId });
    const p = report?.message_presentation;
    const message = p && typeof p.message_key === 'string' ? text(p.message_key, p.params ?? {}) : String(report?.message ?? '');
    return { passed: report?.passed === true, tone: report?.passed === true ? 'success' : 'danger', message, status: report?.status_code ?? null };
  } catch (error) {
    return { passed: false, tone: 'danger', message: formatError(error), status: null, error };
  }
}

function optionList(values, selected, labelOf = (v) => v) {
  return values.map((v) => `<option value="${escapeHtml(v)}"${v === selected ? ' selected' : ''}>${escapeHtml(labelOf(v))}</option>`).join('');
}

function markup() {
  const types = MODEL_TYPES.map((m) => `<option value="${m}">${html(`gui.model_settings.type_${m}`)}</option>`).join('');
  return `<div class="modal-header"><h2 id="provider-dialog-title" class="modal-title"></h2>
      <button id="provider-dialog-close" class="btn btn-icon btn-ghost" type="button" ${attr('aria-label', 'gui.close')}>${icon('x', 16)}</button></div>
    <div class="modal-body provider-dialog-body">
      <div class="form-grid">
        <div><label class="field-label" for="provider-type-select">${html('gui.model_settings.model_type')}</label>
          <select id="provider-type-select">${types}</select></div>
        <div><label class="field-label" for="provider-preset">${html('gui.model_settings.provider')}</label>
          <select id="provider-preset"></select></div>
      </div>
      <div id="provider-proxy-warning" class="alert alert-warning provider-proxy-warning" role="status" hidden>
        <span>${html('gui.model_settings.proxy_warning')}</span>
        <button id="provider-proxy-goto" class="btn btn-sm" type="button">${html('gui.model_settings.proxy_warning_action')}</button>
      </div>
      <div class="provider-field">
        <label class="field-label" for="provider-model-select">${html('gui.model_settings.model')}</label>
        <select id="provider-model-select"></select>
        <input id="provider-model-custom" type="text" list="provider-model-suggestions" autocomplete="off" spellcheck="false" hidden
          ${attr('placeholder', 'gui.model_settings.model_placeholder')}>
        <datalist id="provider-model-suggestions"></datalist>
      </div>
      <div id="provider-dimensions-group" class="provider-field" hidden>
        <label class="field-label" for="provider-dimensions">${html('gui.model_settings.dimensions')}</label>
        <input id="provider-dimensions" class="field" type="number" min="1" max="4096" step="1" value="1024">
      </div>
      <div id="provider-key-group" class="provider-field">
        <label class="field-label" for="provider-api-key">${html('gui.model_settings.api_key')}</label>
        <input id="provider-api-key" class="field" type="password" autocomplete="off" spellcheck="false">
      </div>
      <details id="provider-advanced" class="provider-advanced">
        <summary>${html('gui.model_settings.advanced')}</summary>
        <div class="form-grid">
          <div><label class="field-label" for="provider-kind">${html('gui.model_settings.provider_type')}</label>
            <select id="provider-kind"><option value="openai_compatible">${html('gui.model_settings.provider_type_openai_compatible')}</option>
              <option value="local">${html('gui.model_settings.provider_type_local')}</option></select></div>
          <div id="provider-protocol-group"><label class="field-label" for="provider-thinking-protocol">${html('gui.model_settings.thinking_protocol')}</label>
            <select id="provider-thinking-protocol">${optionList(PROTOCOLS, 'auto', (p) => t(`gui.model_settings.thinking_protocol_${p}`))}</select></div>
        </div>
        <div id="provider-endpoint-group" class="provider-field">
          <label class="field-label" for="provider-endpoint">${html('gui.model_settings.endpoint')}</label>
          <input id="provider-endpoint" class="field" type="url" autocomplete="off" spellcheck="false">
        </div>
      </details>
      <div id="provider-thinking-group" class="provider-field" hidden>
        <label class="field-label" for="provider-thinking-effort">${html('gui.model_settings.thinking_effort')}</label>
        <select id="provider-thinking-effort" hidden></select>
        <p id="provider-thinking-help" class="field-help"></p>
      </div>
      <label id="provider-vision-group" class="provider-check"><input type="checkbox" id="provider-vision"> ${html('gui.model_settings.supports_vision')}</label>
      <label id="provider-activate-group" class="provider-check"><input type="checkbox" id="provider-activate"> ${html('gui.model_settings.activate_after_saving')}</label>
      <div id="provider-test-result" class="alert" role="status" hidden></div>
    </div>
    <div class="modal-footer">
      <button id="provider-cancel" class="btn" type="button">${html('gui.cancel')}</button>
      <button id="provider-test" class="btn" type="button">${html('gui.model_settings.test_connection')}</button>
      <button id="provider-save" class="btn btn-primary" type="button"></button>
    </div>`;
}

class ProviderDialog {
  constructor(options) {
    this.options = options;
    this.record = options.record ?? null;
    this.id = this.record?.id ?? null;
    this.providers = Array.isArray(options.providers) ? options.providers : [];
    this.autoModel = null;
    this.thinkingSeq = 0;
    this.thinkingTimer = 0;
    this.thinkingChoice = this.record?.thinkingEffort ?? '';
    this.levels = [];
    this.busy = false;
    this.closed = false;
    this.ownName = '';
    this.proxySet = false;
    ensureStyleSheet('providers');
    this.el = document.createElement('dialog');
    this.el.id = 'provider-dialog';
    this.el.className = 'modal-card provider-dialog';
    this.el.setAttribute('aria-labelledby', 'provider-dialog-title');
    this.el.innerHTML = markup();
    document.body.appendChild(this.el);
    this.wire();
  }

  $(id) { return this.el.querySelector(`#${id}`); }

  get type() { return this.$('provider-type-select').value; }
  get preset() { return this.$('provider-preset').value; }
  get kind() { return this.$('provider-kind').value; }

  wire() {
    this.$('provider-dialog-close').addEventListener('click', () => this.close());
    this.$('provider-cancel').addEventListener('click', () => this.close());
    this.el.addEventListener('cancel', (e) => { e.preventDefault(); this.close(); });
    this.$('provider-type-select').addEventListener('change', () => this.changeType());
    this.$('provider-preset').addEventListener('change', () => this.applyPreset());
    this.$('provider-model-select').addEventListener('change', () => { this.syncCustomModel(); this.scheduleThinking(); });
    this.$('provider-model-custom').addEventListener('input', () => this.scheduleThinking());
    this.$('provider-endpoint').addEventListener('input', () => { this.updateProxyWarning(); this.scheduleThinking(); });
    this.$('provider-thinking-protocol').addEventListener('change', () => this.scheduleThinking());
    this.$('provider-thinking-effort').addEventListener('change', (e) => { this.thinkingChoice = e.target.value; });
    this.$('provider-kind').addEventListener('change', () => this.applyKindRules());
    this.$('provider-proxy-goto').addEventListener('click', () => this.gotoProxySetting());
    this.$('provider-test').addEventListener('click', () => this.test());
    this.$('provider-save').addEventListener('click', () => this.save());
    this.el.addEventListener('input', (e) => {
      e.target.classList?.remove('is-invalid');
      e.target.removeAttribute?.('aria-invalid');
    });
  }

  async open() {
    const editing = !!this.record;
    this.$('provider-dialog-title').innerHTML = html(editing ? 'gui.model_settings.edit_model_provider' : 'gui.model_settings.add_model_provider');
    this.$('provider-save').innerHTML = html(editing ? 'gui.model_settings.update_provider' : 'gui.model_settings.save_provider');
    this.el.showModal();
    if (getCatalog().providers.length === 0) {
      try { await loadExternalModelCatalog(); } catch (error) { console.warn('Model catalogue unavailable:', error?.code ?? error); }
    }
    try {
      const settings = await Api.settingsGet();
      this.proxySet = typeof settings?.network_proxy === 'string' && settings.network_proxy.trim() !== '';
    } catch { /* no stored proxy known */ }
    if (this.closed) return;
    if (editing) this.fillFromRecord(); else this.resetForAdding();
    this.el.dataset.filled = '1';
    this.$('provider-preset').focus();
  }

  // --- Presets -----------------------------------------------------------------------------

  entries() { return entriesOf(listKind(this.type), getCatalog()); }
  entry() { return this.entries().find((e) => e.id === this.preset) ?? null; }

  buildPresets() {
    const kind = listKind(this.type);
    const locale = getLocale();
    const { domestic, overseas } = groupEntries(this.entries());
    const group = (key, list) => (list.length === 0 ? '' : `<optgroup label="${escapeHtml(t(key))}">` +
      list.map((e) => `<option value="${escapeHtml(e.id)}">${escapeHtml(displayName(e, locale))}</option>`).join('') + '</optgroup>');
    this.$('provider-preset').innerHTML =
      (kind === 'chat' ? `<option value="${LOCAL_PRESET}">${html('gui.model_settings.preset_local')}</option>` : '') +
      group('gui.provider_catalog.group_domestic', domestic) + group('gui.provider_catalog.group_overseas', overseas) +
      `<option value="${CUSTOM_PRESET}">${html('gui.model_settings.preset_custom')}</option>`;
    this.listKind = kind;
  }

  // The first preset on opening or a type change: the first catalogue entry; without a catalogue
  // the custom service, the one choice that still reaches a remote model.
  firstPreset() {
    const first = this.entries()[0];
    return first ? first.id : CUSTOM_PRESET;
  }

  setModels(models, wanted) {
    const select = this.$('provider-model-select');
    select.innerHTML = models.map((m) => `<option value="${escapeHtml(m)}">${escapeHtml(m)}</option>`).join('') +
      `<option value="${CUSTOM_MODEL_VALUE}">${html('gui.model_settings.custom_model')}</option>`;
    this.$('provider-model-suggestions').innerHTML = models.map((m) => `<option value="${escapeHtml(m)}"></option>`).join('');
    if (wanted && models.includes(wanted)) {
      select.value = wanted;
      this.$('provider-model-custom').value = '';
    } else if (wanted) {
      select.value = CUSTOM_MODEL_VALUE;
      this.$('provider-model-custom').value = wanted;
    } else if (models.length > 0) {
      const auto = this.defaultModelOf(models);
      select.value = auto;
      this.autoModel = auto;
    } else {
      select.value = CUSTOM_MODEL_VALUE;
    }
    this.syncCustomModel();
  }

  defaultModelOf(models) {
    const entry = this.entry();
    const marked = (entry?.models ?? []).find((m) => typeof m === 'object' && m.default);
    return marked ? marked.name : models[0];
  }

  syncCustomModel() {
    this.$('provider-model-custom').hidden = this.$('provider-model-select').value !== CUSTOM_MODEL_VALUE;
  }

  currentModel() {
    const v = this.$('provider-model-select').value;
    return (v === CUSTOM_MODEL_VALUE ? this.$('provider-model-custom').value : v).trim();
  }

  applyPreset({ keepEndpoint = false } = {}) {
    const kind = listKind(this.type);
    const preset = this.preset;
    const entry = this.entry();
    const typed = this.currentModel();
    const keepTyped = this.$('provider-model-select').value === CUSTOM_MODEL_VALUE && typed !== '';
    const endpoint = this.$('provider-endpoint');
    if (kind === 'chat') {
      this.$('provider-kind').value = preset === LOCAL_PRESET ? 'local' : 'openai_compatible';
      this.$('provider-kind').disabled = preset !== CUSTOM_PRESET;
      if (entry && !keepEndpoint) endpoint.value = entry.endpoint;
      endpoint.readOnly = false;
      const models = preset === LOCAL_PRESET ? [LOCAL_MODEL_NAME] : (entry?.models ?? []);
      const wanted = typed && (models.includes(typed) || keepTyped) ? typed : (this.pendingModel ?? '');
      this.setModels(models, wanted);
      this.$('provider-advanced').hidden = preset === LOCAL_PRESET;
      if (preset === CUSTOM_PRESET) this.$('provider-advanced').open = true;
    } else {
      this.$('provider-kind').value = 'openai_compatible';
      this.$('provider-kind').disabled = true;
      this.$('provider-advanced').hidden = false;
      this.$('provider-advanced').open = preset === CUSTOM_PRESET;
      if (!keepEndpoint) endpoint.value = entry ? entry.endpoint : '';
      endpoint.readOnly = !!entry;
      const models = (entry?.models ?? []).map((m) => m.name);
      const wanted = typed && (models.includes(typed) || keepTyped) ? typed : (this.pendingModel ?? '');
      this.setModels(models, wanted);
      this.updateKeyHint();
    }
    this.pendingModel = null;
    this.applyKindRules();
    this.scheduleThinking();
    this.updateProxyWarning();
  }

  updateKeyHint() {
    const key = this.$('provider-api-key');
    if (this.record) {
      key.placeholder = t('gui.model_settings.leave_blank_to_keep_existing_credential');
      return;
    }
    const reusable = this.type === 'decision' && this.preset === 'opencode' && this.providers.some((p) =>
      p.provider_type === 'opencode' || /opencode/i.test(p.name ?? '') || /opencode/i.test(p.endpoint ?? ''));
    key.placeholder = reusable ? t('gui.model_settings.reuse_opencode_key_hint') : t('gui.model_settings.api_key_placeholder');
  }

  // --- Type and provider-type rules --------------------------------------------------------

  changeType() {
    if (listKind(this.type) !== this.listKind) {
      this.buildPresets();
      this.$('provider-preset').value = this.firstPreset();
      this.$('provider-model-custom').value = '';
      this.$('provider-endpoint').value = '';
      this.applyPreset();
    } else {
      this.applyTypeRules();
      this.scheduleThinking();
    }
  }

  applyTypeRules() {
    const type = this.type;
    this.$('provider-dimensions-group').hidden = type !== 'embedding';
    this.$('provider-protocol-group').hidden = type !== 'chat';
    this.$('provider-vision-group').hidden = type !== 'chat' || this.kind === 'local';
    this.$('provider-activate-group').hidden = !['chat', 'decision', 'speech'].includes(type);
    this.$('provider-endpoint').placeholder = ENDPOINT_EXAMPLES[type] ?? ENDPOINT_EXAMPLES.chat;
  }

  applyKindRules() {
    const local = this.kind === 'local';
    this.$('provider-endpoint-group').hidden = local;
    this.$('provider-key-group').hidden = local;
    if (local) {
      this.$('provider-api-key').value = '';
      this.$('provider-vision').checked = false;
      this.$('provider-activate').checked = false;
    }
    this.$('provider-activate').disabled = local;
    // The on-device model has no connection to test.
    this.$('provider-test').hidden = local;
    this.applyTypeRules();
    this.updateProxyWarning();
  }

  // --- Filling -----------------------------------------------------------------------------

  resetForAdding() {
    this.$('provider-type-select').innerHTML = optionList(MODEL_TYPES.filter((m) => m !== 'embedding' && m !== 'rerank'),
      null, (m) => t(`gui.model_settings.type_${m}`));
    this.$('provider-type-select').value = typeForAdding(this.options.modelType);
    for (const id of ['provider-endpoint', 'provider-model-custom', 'provider-api-key']) this.$(id).value = '';
    this.$('provider-dimensions').value = '1024';
    this.$('provider-thinking-protocol').value = 'auto';
    this.thinkingChoice = '';
    this.$('provider-vision').checked = false;
    this.$('provider-activate').checked = false;
    this.buildPresets();
    this.$('provider-preset').value = this.firstPreset();
    this.applyPreset();
    this.updateKeyHint();
  }

  fillFromRecord() {
    const r = this.record;
    const type = MODEL_TYPES.includes(r.modelType) ? r.modelType : 'chat';
    const offered = MODEL_TYPES.filter((m) => (m !== 'embedding' && m !== 'rerank') || m === type);
    this.$('provider-type-select').innerHTML = optionList(offered, type, (m) => t(`gui.model_settings.type_${m}`));
    this.$('provider-type-select').value = type;
    this.buildPresets();
    const matched = presetForEndpoint(r.endpoint ?? '', this.entries());
    let preset = matched ? matched.id : CUSTOM_PRESET;
    if (listKind(type) === 'chat' && r.provider_type === 'local') preset = LOCAL_PRESET;
    this.$('provider-preset').value = preset;
    this.$('provider-endpoint').value = r.endpoint ?? '';
    this.$('provider-thinking-protocol').value = PROTOCOLS.includes(r.thinkingProtocol) ? r.thinkingProtocol : 'auto';
    this.$('provider-dimensions').value = String(r.dimensions ?? 1024);
    this.$('provider-vision').checked = r.supportsVision === true;
    this.pendingModel = r.model_name ?? '';
    this.applyPreset({ keepEndpoint: true });
    if (preset === CUSTOM_PRESET) this.$('provider-kind').value = r.provider_type === 'local' ? 'local' : 'openai_compatible';
    this.applyKindRules();
    this.$('provider-activate').checked = r.is_active === true && r.provider_type !== 'local';
    this.ownName = isGeneratedName(r.name, matched, t('gui.model_settings.preset_local')) ? '' : (r.name ?? '');
    this.$('provider-api-key').value = '';
    this.updateKeyHint();
  }

  // --- Thinking effort ---------------------------------------------------------------------

  scheduleThinking() {
    clearTimeout(this.thinkingTimer);
    const seq = ++this.thinkingSeq;
    this.thinkingTimer = setTimeout(() => this.refreshThinkingOptions(seq), THINKING_DELAY_MS);
  }

  async refreshThinkingOptions(seq) {
    const group = this.$('provider-thinking-group');
    const endpoint = this.$('provider-endpoint').value.trim();
    const model = this.currentModel();
    const shown = this.type === 'chat' && this.kind !== 'local';
    let levels = [];
    let defaultEffort = null;
    if (shown && endpoint !== '' && model !== '') {
      const protocol = this.$('provider-thinking-protocol').value;
      try {
        const answer = await Api.modelThinkingLevels({ endpoint, modelName: model, thinkingProtocol: protocol === 'auto' ? null : protocol });
        levels = (Array.isArray(answer?.levels) ? answer.levels : []).filter((l) => THINKING_LEVELS.includes(l));
        defaultEffort = typeof answer?.defaultEffort === 'string' ? answer.defaultEffort : null;
      } catch { levels = []; }
    }
    if (seq !== this.thinkingSeq || this.closed) return;
    this.levels = levels;
    group.hidden = !shown;
    const select = this.$('provider-thinking-effort');
    select.hidden = levels.length === 0;
    const defaultLabel = t('gui.model_settings.thinking_default_option', { level: defaultEffort ? t(`gui.model_settings.thinking_level_${defaultEffort}`) : '-' });
    select.innerHTML = `<option value="">${escapeHtml(defaultLabel)}</option>` +
      levels.map((l) => `<option value="${l}">${html(`gui.model_settings.thinking_level_${l}`)}</option>`).join('');
    select.value = levels.includes(this.thinkingChoice) ? this.thinkingChoice : '';
    this.$('provider-thinking-help').innerHTML = html(levels.length > 0 ? 'gui.model_settings.thinking_help' : 'gui.model_settings.thinking_unsupported');
    this.el.dataset.thinkingSeq = String(seq);
  }

  // --- Proxy warning -----------------------------------------------------------------------

  proxyInForm() {
    const field = document.getElementById('settings-network-proxy');
    return !!field && typeof field.value === 'string' && field.value.trim() !== '';
  }

  updateProxyWarning() {
    const overseas = this.kind !== 'local' &&
      isOverseasService(this.preset, this.$('provider-endpoint').value, this.entry());
    const show = overseas && !this.proxySet && !this.proxyInForm() && isChinaRegion();
    this.$('provider-proxy-warning').hidden = !show;
  }

  gotoProxySetting() {
    this.close();
    navigateToProxySetting();
  }

  // --- Saving and testing ------------------------------------------------------------------

  markInvalid(id) {
    this.$(id).classList.add('is-invalid');
    this.$(id).setAttribute('aria-invalid', 'true');
  }

  clearInvalid() {
    this.el.querySelectorAll('.is-invalid').forEach((el) => { el.classList.remove('is-invalid'); el.removeAttribute('aria-invalid'); });
  }

  // The arguments of model_configure_provider, or null after marking what is missing.
  collect() {
    this.clearInvalid();
    const local = this.kind === 'local';
    const model = this.currentModel();
    const endpoint = local ? '' : this.$('provider-endpoint').value.trim();
    const entry = this.entry();
    const brand = this.preset === LOCAL_PRESET ? t('gui.model_settings.preset_local') : (entry ? displayName(entry, getLocale()) : '');
    if (!local && endpoint === '') {
      this.$('provider-advanced').hidden = false;
      this.$('provider-advanced').open = true;
      this.markInvalid('provider-endpoint');
    }
    if (model === '') this.markInvalid(this.$('provider-model-select').value === CUSTOM_MODEL_VALUE ? 'provider-model-custom' : 'provider-model-select');
    if (model === '' || (!local && endpoint === '')) {
      store.toast(text('gui.model_settings.enter_a_provider_name_and_model_identifier_third_party_providers'), 'warning');
      return null;
    }
    const type = this.type;
    const chatRemote = type === 'chat' && !local;
    const dims = Number.parseInt(this.$('provider-dimensions').value, 10);
    return {
      id: this.id,
      name: providerName({ ownName: this.ownName, brand, label: model }),
      endpoint,
      modelName: model,
      apiKey: local ? '' : this.$('provider-api-key').value.trim(),
      providerType: local ? 'local' : 'openai_compatible',
      activate: this.$('provider-activate').checked && !local,
      supportsVision: chatRemote ? this.$('provider-vision').checked : false,
      thinkingEffort: chatRemote && this.levels.length > 0 ? this.$('provider-thinking-effort').value : '',
      thinkingProtocol: chatRemote ? this.$('provider-thinking-protocol').value : 'auto',
      modelType: type,
      dimensions: type === 'embedding' ? (Number.isFinite(dims) && dims >= 1 && dims <= 4096 ? dims : 1024) : null,
      imageProvider: null,
      videoProvider: null,
    };
  }

  // Sends the record; the key field is emptied whatever the answer, so the key never lingers.
  async configure(args) {
    try {
      const id = await store.runOperation('provider-configure', text('gui.model_settings.save_provider'),
        () => Api.modelConfigureProvider(args));
      this.id = typeof id === 'string' && id !== '' ? id : this.id;
      return this.id;
    } finally {
      this.$('provider-api-key').value = '';
      if (this.id) this.$('provider-api-key').placeholder = t('gui.model_settings.leave_blank_to_keep_existing_credential');
    }
  }

  setBusy(busy) {
    this.busy = busy;
    this.$('provider-save').disabled = busy;
    this.$('provider-test').disabled = busy;
  }

  showTestResult(result) {
    const box = this.$('provider-test-result');
    box.className = `alert alert-${result.tone}`;
    box.dataset.passed = String(result.passed);
    box.replaceChildren();
    const message = typeof result.message === 'string' ? result.message : t(result.message.$i18n, result.message.params);
    box.textContent = message;
    box.hidden = false;
  }

  // Saves the form without activating it (the record must exist to be tested), then tests it.
  async test() {
    if (this.busy) return;
    const args = this.collect();
    if (!args) return;
    this.setBusy(true);
    this.$('provider-test-result').hidden = true;
    try {
      const id = await this.configure({ ...args, activate: false });
      this.showTestResult(await testProviderConnection(id));
    } catch (error) {
      this.showTestResult({ passed: false, tone: 'danger', message: formatError(error) });
    } finally {
      if (!this.closed) this.setBusy(false);
    }
  }

  // An embedding service must answer vectors of the width entered: asked before saving. A build
  // without the probe saves unchecked.
  async dimensionsMatch(args) {
    if (args.modelType !== 'embedding' || !args.endpoint) return true;
    let probe;
    try {
      probe = await store.runOperation('probe-embedding-dimensions', text('gui.model_settings.probe_embedding_dimensions'),
        () => Api.modelProbeEmbedding({ endpoint: args.endpoint, modelName: args.modelName, dimensions: args.dimensions, apiKey: args.apiKey || null }));
    } catch (error) {
      const detail = error?.error && typeof error.error === 'object' ? error.error : error;
      if (detail?.code === 'COMMAND_NOT_BUILT') return true;
      throw error;
    }
    const actual = Number(probe?.dimensions);
    if (Number.isFinite(actual) && actual !== args.dimensions) {
      this.markInvalid('provider-dimensions');
      store.toast(text('gui.model_settings.dimensions_mismatch', { actual, expected: args.dimensions }), 'warning');
      return false;
    }
    return true;
  }

  async save() {
    if (this.busy) return;
    const args = this.collect();
    if (!args) return;
    const added = !this.record;
    this.setBusy(true);
    let id;
    try {
      if (!(await this.dimensionsMatch(args))) {
        if (!this.closed) this.setBusy(false);
        return;
      }
      id = await this.configure(args);
    } catch (error) {
      store.toast(error, 'error');
      if (!this.closed) this.setBusy(false);
      return;
    }
    this.close();
    let record = null;
    try {
      const list = await Api.modelListProviders({ modelType: null });
      record = (Array.isArray(list) ? list : []).find((p) => p.id === id) ?? null;
      if (!record) store.toast(text('gui.model_settings.provider_saved_but_the_list_did_not_return_its_activation'), 'warning');
      else if (record.is_active) store.toast(text('gui.model_settings.provider_saved_and_activated'), 'success');
      else if (!added) store.toast(text('gui.model_settings.provider_updated'), 'success');
      else {
        const local = record.provider_type === 'local';
        store.toast(text('gui.model_settings.provider_saved_but_not_activated', {
          local: text(local ? 'gui.model_settings.local' : 'gui.model_settings.third_party'),
          reason: text(local ? 'gui.model_settings.the_on_device_model_is_currently_unavailable' : 'gui.model_settings.check_its_status_in_the_list_and_activate_manually_if'),
        }), 'info');
      }
    } catch (error) {
      store.toast(text('gui.model_settings.provider_saved_but_activation_status_could_not_be_refreshed', { error: formatError(error) }), 'warning');
    }
    this.options.onSaved?.({ id, record });
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.thinkingTimer);
    this.$('provider-api-key').value = '';
    this.clearInvalid();
    if (this.el.open) this.el.close();
    this.el.remove();
    if (current === this) current = null;
    this.options.onClosed?.();
  }
}

let current = null;

// Opens the provider dialog (one at a time: a new one replaces an open one). Resolves with the
// dialog once its fields are filled.
export async function openProviderDialog(options = {}) {
  current?.close();
  const dialog = new ProviderDialog(options);
  current = dialog;
  await dialog.open();
  return dialog;
}

export function closeProviderDialog() { current?.close(); }

// Moves to the General tab's proxy field: selects the tab, scrolls the field to the centre and
// focuses it once the settings page has drawn it.
export async function navigateToProxySetting() {
  await store.navigate('settings', { tab: 'general' });
  const field = document.getElementById('settings-network-proxy');
  if (field) {
    field.scrollIntoView({ block: 'center' });
    field.focus();
  }
}
