// The on-device rows of the Models tab: the local chat models (llama.cpp, GGUF) and the inference
// engine packages, each with its state, download with progress, cancel, and delete or remove.
//
// Invariants: the back end runs one download at a time, so every download button is disabled
// while any row downloads; rows follow the back end's events (lorvex://chat-model-status and
// -progress, lorvex://engine-progress) and re-read their state when a download ends, so a row
// never shows a state the back end does not have. Listeners are let go once the host has left
// the document.
import { Api, LorvexEvents } from './api.js';
import { formatBytes } from './format.js';
import { html, t, text } from './i18n.js';
import { listenEvent, releaseEvents } from './events.js';
import { store } from './store.js';
import { escapeHtml, icon } from './ui.js';
import {
  LLAMA_2B_MODEL_ID, LLAMA_DEFAULT_MODEL_ID, LLAMA_LARGE_MODEL_ID, chatModelNeed, downloadEnginePackage, engineLabelKey,
  ensureEnginesAndModel, eventError,
} from './engine-flow.js';

export { LLAMA_2B_MODEL_ID, LLAMA_DEFAULT_MODEL_ID, LLAMA_LARGE_MODEL_ID, engineLabelKey };
const CHAT_MODEL_IDS = [LLAMA_DEFAULT_MODEL_ID, LLAMA_2B_MODEL_ID, LLAMA_LARGE_MODEL_ID];

// The message key of a download's terminal error code.
export const eventErrorKey = eventError;

const STATE_BADGES = {
  absent: 'badge-neutral', downloading: 'badge-info', verifying: 'badge-info', ready: 'badge-success', error: 'badge-danger',
};

function stateBadge(state) {
  const word = STATE_BADGES[state] ? state : 'absent';
  return `<span class="badge ${STATE_BADGES[word]}" data-state="${word}">${html(`gui.local_engine.state_${word}`)}</span>`;
}

function progressBar(progress) {
  if (!progress) return '';
  const total = Number(progress.total) || 0;
  const done = Math.min(Number(progress.downloaded) || 0, total || Infinity);
  const percent = total > 0 ? Math.floor((done * 100) / total) : 0;
  return `<span class="local-engine-progress" data-progress="${percent}"><progress max="100" value="${percent}"></progress>
    <span class="settings-hint tabular">${html('gui.local_engine.progress', { done: formatBytes(done), total: formatBytes(total) })}</span></span>`;
}

function actionButton(act, id, labelKey, iconName, { disabled = false } = {}) {
  return `<button type="button" class="btn btn-sm" data-act="${act}" data-id="${escapeHtml(id)}"${disabled ? ' disabled' : ''}>${icon(iconName, 13)}${html(labelKey)}</button>`;
}

function rowHtml(kind, id, name, detail, state, progress, actions) {
  return `<div class="settings-row local-engine-row" data-${kind}="${escapeHtml(id)}">
    <div class="settings-row-label"><span class="field-label">${escapeHtml(name)}</span><span class="settings-hint">${escapeHtml(detail)}</span></div>
    <div class="settings-row-control local-engine-control">${stateBadge(state)}${progressBar(progress)}${actions}</div></div>`;
}

// Mounts the rows into `host`; resolves once the first state is shown.
export async function mountLocalEngineRows(host, { disabled = false } = {}) {
  const bucket = new Set();
  const chat = new Map();
  const chatProgress = new Map();
  const engineProgress = new Map();
  let engines = [];
  const alive = () => {
    if (host.isConnected) return true;
    releaseEvents(bucket);
    return false;
  };
  const busy = () => [...chat.values()].some((s) => s.state === 'downloading')
    || engines.some((e) => e.state === 'downloading');

  const draw = () => {
    if (!alive()) return;
    const anyBusy = busy();
    const chatRows = CHAT_MODEL_IDS.filter((id) => chat.has(id)).map((id) => {
      const s = chat.get(id);
      const state = s.state;
      let acts = '';
      if (state === 'downloading') acts = actionButton('chat-cancel', id, 'gui.local_engine.cancel', 'x');
      else if (state === 'ready') acts = actionButton('chat-delete', id, 'gui.local_engine.delete', 'trash', { disabled });
      else if (state !== 'verifying') acts = actionButton('chat-download', id, 'gui.local_engine.download', 'download', { disabled: disabled || anyBusy });
      const detail = state === 'error' && s.error ? s.error : formatBytes(s.estimatedSize);
      return rowHtml('chat-model', id, s.label || id, detail, state, state === 'downloading' ? chatProgress.get(id) ?? { downloaded: s.downloadedBytes, total: s.totalBytes } : null, acts);
    }).join('');
    const engineRows = engines.filter((e) => e.published).map((e) => {
      let acts = '';
      if (e.state === 'downloading') acts = actionButton('engine-cancel', e.id, 'gui.local_engine.cancel', 'x');
      else if (e.state === 'ready') acts = actionButton('engine-remove', e.id, 'gui.local_engine.remove', 'trash', { disabled: disabled || anyBusy });
      else acts = actionButton('engine-download', e.id, 'gui.local_engine.download', 'download', { disabled: disabled || anyBusy });
      const size = Number(e.downloadBytes) || Number(e.totalBytes) || 0;
      return rowHtml('engine', e.id, t(engineLabelKey(e.id)), `${e.version ?? ''} · ${formatBytes(size)}`, e.state,
        e.state === 'downloading' ? engineProgress.get(e.id) : null, acts);
    }).join('');
    host.innerHTML = `<div class="local-engine-rows" id="local-engine-rows">
      <div class="settings-group-head"><h3>${html('gui.local_engine.chat_models')}</h3></div>
      <div class="local-engine-list" id="local-chat-model-rows">${chatRows || `<p class="settings-hint">${html('gui.local_engine.none')}</p>`}</div>
      <div class="settings-group-head"><h3>${html('gui.local_engine.engines')}</h3></div>
      <div class="local-engine-list" id="local-engine-package-rows">${engineRows || `<p class="settings-hint">${html('gui.local_engine.none')}</p>`}</div></div>`;
  };

  const readChat = async (id) => {
    try {
      const s = await Api.chatModelStatus({ engine: 'llama', modelId: id });
      if (s?.modelId) chat.set(s.modelId, s);
    } catch { /* a model the catalogue does not hold has no row */ }
  };
  const readEngines = async () => {
    try {
      const list = await Api.engineStatus();
      engines = Array.isArray(list) ? list : [];
    } catch (error) {
      store.toast(error, 'error');
    }
  };
  // Models whose download a gate of this row drives: the gate tells how it (and the engine
  // download before it) ended.
  const gated = new Set();
  const terminal = (phase, code) => {
    if (phase !== 'error' || gated.size > 0) return;
    const key = eventErrorKey(code);
    store.toast(text(key), key === 'gui.engine.cancelled' ? 'info' : 'error');
  };

  listenEvent(LorvexEvents.chatModelStatus, (s) => {
    if (!s?.modelId || !CHAT_MODEL_IDS.includes(s.modelId)) return;
    chat.set(s.modelId, s);
    if (s.state !== 'downloading') chatProgress.delete(s.modelId);
    draw();
  }, bucket);
  listenEvent(LorvexEvents.chatModelProgress, async (p) => {
    if (!p || p.engineKind !== 'llama' || !CHAT_MODEL_IDS.includes(p.modelId)) return;
    if (p.phase === 'download' || p.phase === 'verify') {
      chatProgress.set(p.modelId, p);
      const s = chat.get(p.modelId);
      if (s && s.state !== 'downloading') chat.set(p.modelId, { ...s, state: 'downloading' });
      draw();
      return;
    }
    chatProgress.delete(p.modelId);
    terminal(p.phase, p.code);
    await readChat(p.modelId);
    draw();
  }, bucket);
  listenEvent(LorvexEvents.engineProgress, async (p) => {
    if (!p?.id) return;
    if (p.phase === 'download' || p.phase === 'extracting' || p.phase === 'verify') {
      engineProgress.set(p.id, p);
      engines = engines.map((e) => (e.id === p.id && e.state !== 'downloading' ? { ...e, state: 'downloading' } : e));
      draw();
      return;
    }
    engineProgress.delete(p.id);
    terminal(p.phase, p.code);
    await readEngines();
    draw();
  }, bucket);

  host.addEventListener('click', async (event) => {
    const button = event.target.closest('button[data-act]');
    if (!button || !host.contains(button)) return;
    const { act, id } = button.dataset;
    button.disabled = true;
    try {
      if (act === 'chat-download') {
        // Engine and weights under one confirmation; the model and the engine are selected only
        // once both are in.
        const status = await Api.chatModelStatus({ engine: 'llama', modelId: id });
        gated.add(id);
        try {
          await ensureEnginesAndModel('chat_llama', false, 'gui.chat_model.download_confirm_title', null,
            chatModelNeed(status, 'llama'), async () => {
              await Api.chatLlamaModelSelect({ modelId: id === LLAMA_DEFAULT_MODEL_ID ? '' : id });
              await Api.chatEngineSelect({ engine: 'llama' });
            });
        } finally {
          gated.delete(id);
        }
        await Promise.all([readChat(id), readEngines()]);
      } else if (act === 'chat-cancel') {
        await Api.chatModelCancelDownload();
      } else if (act === 'chat-delete') {
        const name = chat.get(id)?.label || id;
        const ok = await store.confirm({ titleKey: 'gui.local_engine.delete_title', titleParams: { name },
          bodyHtml: html('gui.local_engine.delete_body'), okTextKey: 'gui.local_engine.delete', okDanger: true });
        if (!ok) { draw(); return; }
        await Api.chatModelDelete({ engine: 'llama', modelId: id });
      } else if (act === 'engine-download') {
        // The row follows the package's events and tells how the download ended.
        await downloadEnginePackage(id, null, () => readEngines().then(draw))
          .catch((error) => { if (!error?.fromEvent) throw error; });
        await readEngines();
      } else if (act === 'engine-cancel') {
        await Api.engineCancelDownload();
      } else if (act === 'engine-remove') {
        const name = t(engineLabelKey(id));
        const ok = await store.confirm({ titleKey: 'gui.local_engine.remove_title', titleParams: { name },
          bodyHtml: html('gui.local_engine.remove_body'), okTextKey: 'gui.local_engine.remove', okDanger: true });
        if (!ok) { draw(); return; }
        await Api.engineRemove({ id });
        await readEngines();
      }
    } catch (error) {
      store.toast(error, 'error');
      if (act.startsWith('chat-')) await readChat(id);
      else await readEngines();
    }
    draw();
  });

  await Promise.all([...CHAT_MODEL_IDS.map(readChat), readEngines()]);
  draw();
}
