// The decision engine of the Models tab: the row of the core card that chooses which engine
// routes a chat turn (off, the local model, the two keyed services, or a decision provider of the
// user's own), the notes under it, and the key dialog of the two keyed services.
//
// Invariants: the select always shows what `decision_get_status` last reported (a refused or
// failed save redraws the stored choice); a key typed in the dialog is sent once and the field
// emptied, and a stored key is only ever shown as dots; every change announces
// `decision-model-changed` on the row so the tab re-renders from the back end's state.
import { Api } from '../api.js';
import { html, setText, t, text } from '../i18n.js';
import { store } from '../store.js';
import { downloadRagModel } from '../engine-flow.js';
import { escapeHtml, formatError, icon } from '../ui.js';

export const LOCAL_DECISION_MODEL = 'DevazUvu-Decision-v1.1-0.8B-Instant';
export const LOCAL_DECISION_IDS = [LOCAL_DECISION_MODEL, 'devazuvu-0.8b', 'devazuvu-local'];
const RERANK_JUDGE = 'gte-multilingual-reranker-base';

export const DECISION_ERROR_KEYS = {
  unauthorized: 'gui.decision.error_unauthorized', rate_limited: 'gui.decision.error_rate_limited',
  http_error: 'gui.decision.error_http_error', request_failed: 'gui.decision.error_request_failed',
  timeout: 'gui.decision.error_timeout', bad_response: 'gui.decision.error_bad_response',
  incomplete: 'gui.decision.error_incomplete', unavailable: 'gui.decision.error_unavailable',
};

// The two keyed services: how their key is stored, what their test names, where a key is had.
export const DECISION_SERVICES = {
  zaz: {
    nameKey: 'gui.decision.option_zaz', hasKey: 'hasZazKey', noKeyNote: 'gui.decision.zaz_no_key',
    save: (key) => Api.decisionSaveZazKey({ key }), target: undefined,
    linkKey: 'gui.settings.decision_get_key', url: 'https://typesafe.ai/',
  },
  'devazuvu-decision-27b': {
    nameKey: 'gui.decision.option_devazuvu', hasKey: 'hasDevazuvuKey', noKeyNote: 'gui.decision.devazuvu_no_key',
    save: (key) => Api.decisionSaveDevazuvuKey({ key }), target: 'devazuvu-decision-27b',
    linkKey: 'gui.settings.devazuvu_get_key', url: 'https://devazuvu.com/',
  },
};

// The service a stored model belongs to ("devazuvu" is the older name of the 27B service).
export function decisionServiceOf(model) {
  if (model === 'zaz') return 'zaz';
  if (model === 'devazuvu-decision-27b' || model === 'devazuvu') return 'devazuvu-decision-27b';
  return null;
}

export function decisionErrorText(code) {
  if (typeof code !== 'string' || code === '') return t('gui.decision.error_unknown');
  return DECISION_ERROR_KEYS[code] ? t(DECISION_ERROR_KEYS[code]) : code;
}

// The model as the select shows it: the "rerank" alias is the judge model, the local aliases the
// local model, the older DevazUvu name the 27B service.
export function shownDecisionModel(model) {
  const m = typeof model === 'string' ? model : '';
  if (m === 'rerank') return RERANK_JUDGE;
  if (LOCAL_DECISION_IDS.includes(m)) return LOCAL_DECISION_MODEL;
  if (m === 'devazuvu') return 'devazuvu-decision-27b';
  return m;
}

// The lines under the select for the chosen value.
export function decisionNotes(value, status, records = []) {
  const notes = [];
  const record = records.find((r) => r.id === value);
  if (value === '') notes.push('gui.decision.desc_off');
  else if (value === LOCAL_DECISION_MODEL) notes.push('gui.decision.desc_local');
  else if (value === RERANK_JUDGE) notes.push('gui.decision.desc_rerank');
  else if (decisionServiceOf(value)) notes.push(value === 'zaz' ? 'gui.decision.desc_zaz' : 'gui.decision.desc_devazuvu');
  else if (record) notes.push('gui.decision.desc_record');
  if (value === LOCAL_DECISION_MODEL && status?.devazuvuLocalAvailable !== true) notes.push('gui.decision.devazuvu_local_unavailable');
  const service = DECISION_SERVICES[decisionServiceOf(value)];
  if (service && status?.[service.hasKey] !== true) notes.push(service.noKeyNote);
  return notes;
}

function optionsMarkup(value, records) {
  const option = (v, labelHtml) => `<option value="${escapeHtml(v)}"${v === value ? ' selected' : ''}>${labelHtml}</option>`;
  const known = ['', LOCAL_DECISION_MODEL, 'zaz', 'devazuvu-decision-27b', ...records.map((r) => r.id)];
  const extra = value && !known.includes(value)
    ? option(value, value === RERANK_JUDGE ? html('gui.decision.option_rerank') : escapeHtml(value)) : '';
  return option('', html('gui.decision.option_off'))
    + option(LOCAL_DECISION_MODEL, html('gui.decision.option_local'))
    + option('zaz', html('gui.decision.option_zaz'))
    + option('devazuvu-decision-27b', html('gui.decision.option_devazuvu'))
    + extra
    + (records.length ? `<optgroup label="${escapeHtml(t('gui.decision.records_group'))}">${records.map((r) => option(r.id, escapeHtml(r.name))).join('')}</optgroup>` : '');
}

// Saves a choice with the current threshold; answers the fresh status, or null after a failure
// (already shown).
export async function saveDecisionModel(model, status, fallbackScore = 0) {
  const minScore = typeof status?.minScore === 'number' ? status.minScore : fallbackScore;
  try {
    await Api.decisionSaveConfig({ model, minScore });
  } catch (error) {
    store.toast(error, 'error');
    return null;
  }
  try {
    return await Api.decisionGetStatus();
  } catch {
    return { ...status, model };
  }
}

// Mounts the decision row into `host`. `options.records` are the user's decision providers;
// `options.disabled` greys the select (no vault open).
export function mountDecisionRow(host, options = {}) {
  let status = options.status ?? {};
  const records = (options.records ?? []).filter((r) => r && typeof r.id === 'string');
  const draw = () => {
    const value = shownDecisionModel(status.model);
    const service = decisionServiceOf(value);
    host.innerHTML = `<div class="settings-row" id="decision-row">
      <div class="settings-row-label"><label class="field-label" for="decision-model-select">${html('gui.decision.row_label')}</label></div>
      <div class="settings-row-control"><div class="decision-select-row"><select id="decision-model-select"${options.disabled ? ' disabled' : ''}>${optionsMarkup(value, records)}</select>
        ${service ? `<button type="button" class="btn btn-sm" id="decision-key-button" data-service="${escapeHtml(service)}">${icon('lock', 13)}${html('gui.decision.keys')}</button>` : ''}</div>
        <div class="decision-notes" id="decision-notes">${decisionNotes(value, status, records).map((k) => `<p class="settings-hint" data-note="${escapeHtml(k)}">${html(k)}</p>`).join('')}</div></div>
    </div>`;
    host.querySelector('#decision-model-select').addEventListener('change', (e) => choose(e.target.value));
    host.querySelector('#decision-key-button')?.addEventListener('click', (e) => {
      openDecisionKeyDialog(e.currentTarget.dataset.service, { status, onClosed: changed });
    });
  };
  const changed = async (fresh) => {
    if (fresh) status = fresh;
    else status = await Api.decisionGetStatus().catch(() => status);
    if (!host.isConnected) return;
    draw();
    host.dispatchEvent(new CustomEvent('decision-model-changed', { bubbles: true, detail: { status } }));
  };
  const choose = async (value) => {
    if (value === LOCAL_DECISION_MODEL && status.devazuvuLocalAvailable !== true) {
      const ok = await store.confirm({ titleKey: 'gui.decision.download_devazuvu_prompt_title',
        bodyHtml: text('gui.decision.download_devazuvu_prompt_body'), okTextKey: 'gui.rag.model_download' });
      if (ok !== true) { draw(); return; }
      try {
        // Saved only once the model is in: the download's own terminal event ends the wait.
        await downloadRagModel(LOCAL_DECISION_MODEL, null);
      } catch (error) {
        store.toast(error, 'error');
        draw();
        return;
      }
    }
    const fresh = await saveDecisionModel(value, status, 0);
    if (!fresh) { draw(); return; }
    await changed(fresh);
  };
  draw();
  return { get status() { return status; } };
}

let openDialog = null;

// The key dialog of a keyed service: a password field (dots when a key is stored), test, save and
// the link to the service's site. `onClosed(status)` runs after a save closed it.
export function openDecisionKeyDialog(serviceId, { status = {}, onClosed } = {}) {
  const service = DECISION_SERVICES[serviceId];
  if (!service) return null;
  openDialog?.close();
  let stored = status[service.hasKey] === true;
  const el = document.createElement('dialog');
  el.id = 'decision-key-dialog';
  el.className = 'modal-card decision-key-dialog';
  el.setAttribute('aria-labelledby', 'decision-key-title');
  el.dataset.service = serviceId;
  el.innerHTML = `<div class="modal-header"><h2 id="decision-key-title" class="modal-title">${html('gui.decision.key_dialog_title', { service: t(service.nameKey) })}</h2>
      <button id="decision-key-close" class="btn btn-icon btn-ghost" type="button" aria-label="${escapeHtml(t('gui.close'))}">${icon('x', 16)}</button></div>
    <div class="modal-body">
      <label class="field-label" for="decision-key-input">${html('gui.decision.key_label')}</label>
      <input id="decision-key-input" class="field" type="password" autocomplete="off" spellcheck="false">
      <p class="settings-hint"><a href="${escapeHtml(service.url)}" id="decision-key-link">${html(service.linkKey)}</a></p>
      <div id="decision-key-result" class="alert" role="status" hidden></div>
    </div>
    <div class="modal-footer">
      <button id="decision-key-cancel" class="btn" type="button">${html('gui.cancel')}</button>
      <button id="decision-key-test" class="btn" type="button">${html('gui.model_settings.test_connection')}</button>
      <button id="decision-key-save" class="btn btn-primary" type="button">${html('gui.save')}</button>
    </div>`;
  document.body.appendChild(el);
  const $ = (id) => el.querySelector(`#${id}`);
  const input = $('decision-key-input');
  const showStored = () => {
    input.placeholder = stored ? '••••••••••••' : t('gui.decision.key_placeholder');
    input.dataset.stored = stored ? '1' : '0';
  };
  showStored();
  const show = (tone, message) => {
    const box = $('decision-key-result');
    box.className = `alert alert-${tone}`;
    setText(box, message);
    box.hidden = false;
  };
  let busy = false;
  const setBusy = (value) => {
    busy = value;
    for (const id of ['decision-key-test', 'decision-key-save']) $(id).disabled = value;
  };
  // Sends a typed key once and empties the field; answers false when the store refused it.
  const storeTyped = async () => {
    const typed = input.value.trim();
    input.value = '';
    if (typed === '') return true;
    try {
      await service.save(typed);
      stored = true;
      showStored();
      return true;
    } catch (error) {
      show('danger', formatError(error));
      return false;
    }
  };
  const close = (fresh) => {
    if (openDialog !== api) return;
    openDialog = null;
    if (el.open) el.close();
    el.remove();
    if (fresh !== undefined) onClosed?.(fresh);
  };
  $('decision-key-close').addEventListener('click', () => close());
  $('decision-key-cancel').addEventListener('click', () => close());
  el.addEventListener('cancel', (e) => { e.preventDefault(); close(); });
  $('decision-key-link').addEventListener('click', (e) => {
    e.preventDefault();
    Api.openExternalUrl({ url: service.url }).catch((error) => store.toast(error, 'error'));
  });
  $('decision-key-test').addEventListener('click', async () => {
    if (busy) return;
    setBusy(true);
    try {
      if (!(await storeTyped())) return;
      const args = service.target ? { target: service.target } : {};
      const result = await Api.decisionTestConnection(args);
      if (result?.ok === true) show('success', t('gui.settings.test_success', { latency: String(result.latencyMs ?? 0) }));
      else show('danger', t('gui.settings.test_failed', { error: decisionErrorText(result?.errorCode) }));
    } catch (error) {
      show('danger', formatError(error));
    } finally {
      if (el.isConnected) setBusy(false);
    }
  });
  $('decision-key-save').addEventListener('click', async () => {
    if (busy) return;
    setBusy(true);
    const typed = input.value.trim() !== '';
    const saved = await storeTyped();
    if (el.isConnected) setBusy(false);
    if (!saved) return;
    if (typed) store.toast(text('gui.rag.saved'), 'success');
    close(await Api.decisionGetStatus().catch(() => null));
  });
  const api = { el, close: () => close() };
  openDialog = api;
  el.showModal();
  input.focus();
  return api;
}
