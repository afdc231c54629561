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
import { endpointHost, isChinaRegion, isOverseasService } from '../region.js';
import { store } from '../store.js';
import { ensureStyleSheet } from '../style-sheets.js';
import { escapeHtml, formatError, icon } from '../ui.js';

export const MODEL_TYPES = ['chat', 'embedding', 'rerank', 'decision', 'image', 'video', 'speech'];
const MEDIA = ['image', 'video'];
const THINKING_LEVELS = ['off', 'on', 'low', 'medium', 'high', 'max'];
const PROTOCOLS = ['auto', 'openai', 'deepseek', 'qwen', 'gemini', 'off'];
const ENDPOINT_EXAMPLES = {
  chat: 'https://api.example.com/v1/chat/completions',
  embedding: 'https://api.example.com/v1/embeddings',
  rerank: 'https://api.example.com/v1/rerank',
  decision: 'https://api.example.com/v1/decide',
  speech: 'https://api.example.com/v1/audio/transcriptions',
  image: 'https://api.example.com/v1/images/generations',
  video: 'https://api.example.com/v1/videos/generations',
};
const THINKING_DELAY_MS = 250;

const listKind = (type) => (['decision', 'speech', 'image', 'video'].includes(type) ? type : 'chat');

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
        <button id="provider-list-models" class="btn btn-sm" type="button" hidden>${html('gui.model_settings.list_models')}</button>
      </div>
      <div id="provider-image-group" class="form-grid" hidden>
        <div><label class="field-label" for="provider-image-ratio">${html('gui.model_settings.image_ratio')}</label><select id="provider-image-ratio"></select></div>
        <div><label class="field-label" for="provider-image-size">${html('gui.model_settings.image_size')}</label><select id="provider-image-size"></select></div>
      </div>
      <div id="provider-video-group" class="form-grid" hidden>
        <div><label class="field-label" for="provider-video-ratio">${html('gui.model_settings.video_ratio')}</label><select id="provider-video-ratio"></select></div>
        <div><label class="field-label" for="provider-video-resolution">${html('gui.model_settings.video_resolution')}</label><select id="provider-video-resolution"></select></div>
        <div id="provider-video-duration-group"><label class="field-label" for="provider-video-duration">${html('gui.model_settings.video_duration')}</label>
          <input id="provider-video-duration" class="field" type="number" step="1"><select id="provider-video-duration-set" hidden></select></div>
        <label id="provider-video-audio-group" class="provider-check"><input type="checkbox" id="provider-video-audio" checked> ${html('gui.model_settings.video_audio')}</label>
      </div>
      <div id="provider-template-group" class="provider-field" hidden>
        <label id="provider-template-label" class="field-label" for="provider-template"></label>
        <textarea id="provider-template" class="field" rows="4" spellcheck="false"></textarea>
        <p id="provider-template-help" class="field-help"></p>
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
    this.$('provider-list-models').addEventListener('click', () => this.listServerModels());
    this.$('provider-video-ratio').addEventListener('change', () => { this.rememberVideo(); this.fillVideoOptions(); });
    for (const id of ['provider-video-resolution', 'provider-video-duration', 'provider-video-duration-set', 'provider-video-audio']) {
      this.$(id).addEventListener('change', () => this.rememberVideo());
    }
    for (const id of ['provider-image-ratio', 'provider-image-size']) {
      this.$(id).addEventListener('change', () => { this.imageWanted = { ratio: this.$('provider-image-ratio').value, size: this.$('provider-image-size').value }; });
    }
    this.$('provider-model-select').addEventListener('change', () => {
      if (this.type === 'image') this.fillImageOptions();
      if (this.type === 'video') this.fillVideoOptions();
    });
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
    this.media = { image: [], video: [] };
    for (const [kind, call] of [['image', () => Api.modelImageOptions()], ['video', () => Api.modelVideoOptions()]]) {
      try {
        const answer = await call();
        this.media[kind] = Array.isArray(answer?.providers) ? answer.providers.filter((p) => p && typeof p.id === 'string') : [];
      } catch { /* this back end offers no such providers */ }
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

  entries() {
    const kind = listKind(this.type);
    return MEDIA.includes(kind) ? this.mediaEntries(kind) : entriesOf(kind, getCatalog());
  }

  // The back end's media providers, named and placed by the catalogue entry of the same id.
  mediaEntries(kind) {
    return (this.media?.[kind] ?? []).map((p) => {
      const known = getCatalog().providers.find((e) => e.id === p.id);
      return { ...p, names: known?.names ?? {}, labelKey: `gui.provider_catalog.${p.id}`, region: p.region === 'local' ? 'local' : (known?.region ?? p.region) };
    });
  }

  nameOf(entry) {
    if (Object.keys(entry?.names ?? {}).length > 0) return displayName(entry, getLocale());
    const label = entry?.labelKey ? t(entry.labelKey) : '';
    return label && label !== entry.labelKey ? label : (entry?.id ?? '');
  }
  entry() { return this.entries().find((e) => e.id === this.preset) ?? null; }

  buildPresets() {
    const kind = listKind(this.type);
    const group = (key, list) => (list.length === 0 ? '' : `<optgroup label="${escapeHtml(t(key))}">` +
      list.map((e) => `<option value="${escapeHtml(e.id)}">${escapeHtml(this.nameOf(e))}</option>`).join('') + '</optgroup>');
    if (MEDIA.includes(kind)) {
      const all = this.entries();
      const local = all.filter((e) => e.region === 'local');
      const { domestic, overseas } = groupEntries(all.filter((e) => e.region !== 'local'));
      this.$('provider-preset').innerHTML = group('gui.provider_catalog.group_domestic', domestic) +
        group('gui.provider_catalog.group_overseas', overseas) + group('gui.provider_catalog.group_local', local);
      this.listKind = kind;
      return;
    }
    const { domestic, overseas } = groupEntries(this.entries());
    this.$('provider-preset').innerHTML =
      (kind === 'chat' ? `<option value="${LOCAL_PRESET}">${html('gui.model_settings.preset_local')}</option>` : '') +
      group('gui.provider_catalog.group_domestic', domestic) + group('gui.provider_catalog.group_overseas', overseas) +
      `<option value="${CUSTOM_PRESET}">${html('gui.model_settings.preset_custom')}</option>`;
    this.listKind = kind;
  }

  // The first preset on opening or a type change: the first catalogue entry; without a catalogue
  // the custom service, the one choice that still reaches a remote model.
  firstPreset() {
    if (MEDIA.includes(listKind(this.type))) return this.$('provider-preset').options[0]?.value ?? '';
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
    this.$('provider-model-select').hidden = false;
    this.$('provider-list-models').hidden = !(kind === 'image' && entry?.customModel === true);
    if (MEDIA.includes(kind)) {
      this.applyMediaPreset(kind, entry, typed);
    } else if (kind === 'chat') {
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

  applyMediaPreset(kind, p, typed) {
    this.$('provider-kind').value = 'openai_compatible';
    this.$('provider-kind').disabled = true;
    this.$('provider-advanced').hidden = false;
    this.$('provider-advanced').open = !p?.endpoint;
    const others = this.entries().filter((e) => e.id !== p?.id);
    const otherModel = others.some((e) => (e.models ?? []).some((m) => m.name === typed));
    const wanted = this.pendingModel ?? typed;
    if (p?.customModel) {
      this.setModels([], otherModel && !this.pendingModel ? '' : wanted);
      this.$('provider-model-select').hidden = true;
      this.$('provider-model-custom').hidden = false;
      this.$('provider-model-custom').placeholder = t(kind === 'image' ? 'gui.model_settings.image_local_model_placeholder' : 'gui.model_settings.video_custom_model_placeholder');
    } else {
      const names = (p?.models ?? []).map((m) => m.name);
      this.setModels(names, names.includes(wanted) ? wanted : (names[0] ?? ''));
    }
    const template = this.$('provider-template');
    if (p?.templateKind) {
      this.$('provider-template-group').hidden = false;
      const literal = { prompt: '{{prompt}}', width: '{{width}}', height: '{{height}}', seed: '{{seed}}', checkpoint: '{{checkpoint}}', duration: '{{duration}}', aspect_ratio: '{{aspect_ratio}}', resolution: '{{resolution}}' };
      if (kind === 'image') {
        // A kind without its own texts gets the general ones.
        const own = (part, fallback) => {
          const key = `gui.model_settings.image_template_${p.templateKind}_${part}`;
          const value = t(key, literal);
          return value === key ? t(fallback, literal) : value;
        };
        this.$('provider-template-label').textContent = own('label', 'gui.model_settings.image_template_label');
        this.$('provider-template-help').textContent = own('help', 'gui.model_settings.image_template_help');
        template.placeholder = p.templateKind === 'extra' ? '{"steps": 30}' : '{"1": {"class_type": "CLIPTextEncode", "inputs": {"text": "{{prompt}}"}}}';
      } else {
        this.$('provider-template-label').textContent = t('gui.model_settings.video_template_label');
        this.$('provider-template-help').textContent = t('gui.model_settings.video_template_hint', literal);
        template.placeholder = '{"prompt": "{{prompt}}", "duration": "{{duration}}"}';
      }
    } else {
      this.$('provider-template-group').hidden = true;
      template.value = '';
    }
    const endpoint = this.$('provider-endpoint');
    if (p?.endpoint) {
      endpoint.value = p.endpoint;
      endpoint.readOnly = true;
    } else {
      endpoint.readOnly = false;
      const current = endpoint.value.trim();
      if (others.some((e) => e.endpoint && e.endpoint === current)) endpoint.value = '';
    }
    endpoint.placeholder = p?.endpointTemplate || ENDPOINT_EXAMPLES[kind];
    if (kind === 'image') this.fillImageOptions(); else this.fillVideoOptions();
  }

  // Asks a local image server which checkpoints it has; they become the model field's suggestions.
  async listServerModels() {
    const endpoint = this.$('provider-endpoint').value.trim();
    if (endpoint === '') {
      this.$('provider-advanced').open = true;
      this.markInvalid('provider-endpoint');
      return;
    }
    let names;
    try {
      names = await Api.modelImageLocalModels({ providerId: this.preset, endpoint, apiKey: this.$('provider-api-key').value.trim(), storedId: this.id });
    } catch (error) {
      store.toast(error, 'error');
      return;
    }
    const list = (Array.isArray(names) ? names : []).filter((n) => typeof n === 'string' && n !== '');
    if (this.closed) return;
    this.$('provider-model-suggestions').innerHTML = list.map((m) => `<option value="${escapeHtml(m)}"></option>`).join('');
    store.toast(text('gui.model_settings.image_models_found', { count: list.length }), list.length > 0 ? 'success' : 'warning');
  }

  mediaModel() {
    const p = this.entry();
    const name = this.currentModel();
    return (p?.models ?? []).find((m) => m.name === name) ?? (p?.customModel ? (p.models ?? [])[0] : null) ?? null;
  }

  fillSelect(id, values, wanted, fallback) {
    const select = this.$(id);
    select.innerHTML = optionList(values, null);
    select.value = values.includes(wanted) ? wanted : (values.includes(fallback) ? fallback : (values[0] ?? ''));
    return select.value;
  }

  fillImageOptions() {
    const m = this.mediaModel();
    const previous = this.imageWanted ?? {};
    this.fillSelect('provider-image-ratio', m?.ratios?.length ? m.ratios : ['1:1'], previous.ratio, '1:1');
    this.fillSelect('provider-image-size', m?.sizes?.length ? m.sizes : ['1K'], previous.size, '1K');
  }

  // Ratio, resolution, duration and audio of a video model; the remembered choice carries over
  // when the model or the provider changes.
  fillVideoOptions() {
    const m = this.mediaModel();
    const wanted = this.videoWanted ?? {};
    const defaults = m?.defaults ?? {};
    const ratio = this.fillSelect('provider-video-ratio', m?.ratios ?? [], wanted.ratio, defaults.ratio);
    const resolutions = [...new Set((m?.shapes ?? []).filter((x) => x.ratio === ratio).map((x) => x.resolution))];
    this.fillSelect('provider-video-resolution', resolutions, wanted.resolution, defaults.resolution);
    const d = m?.durations ?? { kind: 'none' };
    const number = this.$('provider-video-duration');
    const set = this.$('provider-video-duration-set');
    this.$('provider-video-duration-group').hidden = d.kind !== 'range' && d.kind !== 'set';
    number.hidden = d.kind !== 'range';
    set.hidden = d.kind !== 'set';
    const w = Number(wanted.duration);
    if (d.kind === 'range') {
      number.min = String(d.min);
      number.max = String(d.max);
      const ok = (v) => Number.isInteger(v) && v >= d.min && v <= d.max;
      number.value = String(ok(w) ? w : (ok(Number(defaults.duration)) ? Number(defaults.duration) : d.min));
    } else if (d.kind === 'set') {
      const values = (d.values ?? []).map(String);
      this.fillSelect('provider-video-duration-set', values, String(wanted.duration ?? ''), String(defaults.duration ?? ''));
    }
    this.$('provider-video-audio-group').hidden = m?.audio !== true;
    this.$('provider-video-audio').checked = wanted.audio ?? true;
    this.durationKind = d;
  }

  rememberVideo() {
    const d = this.durationKind ?? { kind: 'none' };
    this.videoWanted = {
      ratio: this.$('provider-video-ratio').value, resolution: this.$('provider-video-resolution').value,
      duration: d.kind === 'range' ? Number(this.$('provider-video-duration').value) : (d.kind === 'set' ? Number(this.$('provider-video-duration-set').value) : null),
      audio: this.$('provider-video-audio').checked,
    };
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
    this.$('provider-image-group').hidden = type !== 'image';
    this.$('provider-video-group').hidden = type !== 'video';
    if (!MEDIA.includes(type)) this.$('provider-template-group').hidden = true;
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
    let matched = presetForEndpoint(r.endpoint ?? '', this.entries());
    let preset = matched ? matched.id : CUSTOM_PRESET;
    if (listKind(type) === 'chat' && r.provider_type === 'local') preset = LOCAL_PRESET;
    if (MEDIA.includes(type)) {
      const own = type === 'image' ? r.imageProvider : r.videoProvider;
      matched = this.entries().find((e) => e.id === own) ??
        this.entries().find((e) => (e.models ?? []).some((m) => m.name === r.model_name)) ?? null;
      preset = matched?.id ?? this.firstPreset();
      this.imageWanted = { ratio: r.imageAspectRatio, size: r.imageSize };
      this.videoWanted = { ratio: r.videoAspectRatio, resolution: r.videoResolution, duration: r.videoDuration, audio: r.videoAudio ?? true };
    }
    this.$('provider-preset').value = preset;
    this.$('provider-endpoint').value = r.endpoint ?? '';
    this.$('provider-thinking-protocol').value = PROTOCOLS.includes(r.thinkingProtocol) ? r.thinkingProtocol : 'auto';
    this.$('provider-dimensions').value = String(r.dimensions ?? 1024);
    this.$('provider-vision').checked = r.supportsVision === true;
    this.pendingModel = r.model_name ?? '';
    this.applyPreset({ keepEndpoint: true });
    if (MEDIA.includes(type)) {
      if (!matched?.endpoint) this.$('provider-endpoint').value = r.endpoint ?? '';
      this.$('provider-template').value = (type === 'image' ? r.imageWorkflow : r.videoTemplate) ?? '';
    }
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
    const brand = this.preset === LOCAL_PRESET ? t('gui.model_settings.preset_local') : (entry ? this.nameOf(entry) : '');
    const type = this.type;
    const media = MEDIA.includes(type);
    // An image server that serves whatever checkpoint is loaded needs no model name.
    const servesLoaded = type === 'image' && entry?.customModel === true && entry?.region === 'local';
    if (!local && endpoint === '') {
      this.$('provider-advanced').hidden = false;
      this.$('provider-advanced').open = true;
      this.markInvalid('provider-endpoint');
    }
    const modelMissing = model === '' && !servesLoaded;
    if (modelMissing) this.markInvalid(this.$('provider-model-select').value === CUSTOM_MODEL_VALUE ? 'provider-model-custom' : 'provider-model-select');
    if (modelMissing || (!local && endpoint === '')) {
      store.toast(text('gui.model_settings.enter_a_provider_name_and_model_identifier_third_party_providers'), 'warning');
      return null;
    }
    if (media && !this.mediaOptionsValid(type)) return null;
    const chatRemote = type === 'chat' && !local;
    const dims = Number.parseInt(this.$('provider-dimensions').value, 10);
    return {
      id: this.id,
      name: providerName({ ownName: this.ownName, brand, label: model || endpointHost(endpoint) }),
      endpoint,
      modelName: model,
      apiKey: local ? '' : this.$('provider-api-key').value.trim(),
      providerType: local ? 'local' : 'openai_compatible',
      activate: media ? this.firstOfItsType(type) : this.$('provider-activate').checked && !local,
      supportsVision: chatRemote ? this.$('provider-vision').checked : false,
      thinkingEffort: chatRemote && this.levels.length > 0 ? this.$('provider-thinking-effort').value : '',
      thinkingProtocol: chatRemote ? this.$('provider-thinking-protocol').value : 'auto',
      modelType: type,
      dimensions: type === 'embedding' ? (Number.isFinite(dims) && dims >= 1 && dims <= 4096 ? dims : 1024) : null,
      imageProvider: type === 'image' ? this.preset : null,
      videoProvider: type === 'video' ? this.preset : null,
    };
  }

  // A new media record is activated when no record of its type is active: a session needs one.
  firstOfItsType(type) {
    if (this.record) return this.record.is_active === true;
    return !this.providers.some((p) => p.modelType === type && p.is_active);
  }

  // The request template must be a JSON object (a video one naming {{prompt}}), and a duration of
  // a range must be a whole number inside it.
  mediaOptionsValid(type) {
    const template = this.$('provider-template').value.trim();
    if (template !== '') {
      let parsed = null;
      try { parsed = JSON.parse(template); } catch { parsed = null; }
      const object = parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed);
      if (!object || (type === 'video' && !template.includes('{{prompt}}'))) {
        this.markInvalid('provider-template');
        store.toast(text(type === 'video' ? 'gui.model_settings.video_template_invalid' : 'gui.model_settings.image_template_invalid'), 'warning');
        return false;
      }
    }
    const d = this.durationKind;
    if (type === 'video' && d?.kind === 'range') {
      const v = Number(this.$('provider-video-duration').value);
      if (!Number.isInteger(v) || v < d.min || v > d.max) {
        this.markInvalid('provider-video-duration');
        store.toast(text('gui.model_settings.video_duration_invalid', { min: d.min, max: d.max }), 'warning');
        return false;
      }
    }
    return true;
  }

  // The generation options of a saved image or video record.
  async saveMediaOptions(id, args) {
    const template = this.$('provider-template').value.trim() || null;
    if (args.modelType === 'image') {
      await Api.modelSetProviderImageOptions({ providerId: id, aspectRatio: this.$('provider-image-ratio').value || '1:1',
        size: this.$('provider-image-size').value || '1K', imageProvider: args.imageProvider, template });
    } else if (args.modelType === 'video') {
      const d = this.durationKind ?? { kind: 'none' };
      const duration = d.kind === 'range' ? Number(this.$('provider-video-duration').value)
        : (d.kind === 'set' ? Number(this.$('provider-video-duration-set').value) : null);
      const m = this.mediaModel();
      await Api.modelSetProviderVideoOptions({ providerId: id, videoProvider: args.videoProvider,
        aspectRatio: this.$('provider-video-ratio').value, resolution: this.$('provider-video-resolution').value,
        duration, audio: m?.audio === true ? this.$('provider-video-audio').checked : true, template });
    }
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
    // The result sits under the form; a long form would leave it out of sight.
    box.scrollIntoView?.({ block: 'nearest' });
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
      await this.saveMediaOptions(id, args);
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
    // Views listing providers (the Models tab under a dialog opened by the first-run guide, for
    // one) redraw from this.
    store.emit('providers-changed', { id });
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
