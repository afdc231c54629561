// The Models tab of the settings workspace: which model answers each job of the open vault, for
// seven model types (chat, embedding, rerank, decision, image, video, speech). It shows the core
// card (the chat model in use and the show-thinking switch), type tabs with counts, and a card
// per model: the built-in local models and every provider record of the vault, each stored record
// with its actions (activate, disable, test, edit, delete).
//
// Invariants: cards are sorted once by type, vendor and name, so activating a model never moves
// its card; the chosen type tab survives re-renders; every action re-renders from the back end's
// state afterwards, so a half-done switch shows what is really active; answers that arrive after
// the page was left are dropped. The add / edit dialog is the provider dialog module, loaded on
// first use.
import { Api } from '../api.js';
import { html, t, text } from '../i18n.js';
import { store } from '../store.js';
import { releaseEvents } from '../events.js';
import { MODEL_TABS, isActive, modelTypeOf, sortCards } from '../settings-rules.js';
import { emptyState, escapeHtml, icon } from '../ui.js';
import { needsVideoParameters, platformCatalogCards } from '../platform-model-rules.js';
import {
  activatePlatformItem, openPlatformParamsDialog, platformCatalogCard, recordDescription,
} from './platform-models.js';
import { mountLocalEngineRows } from '../local-engine-rows.js';
import {
  LLAMA_2B_MODEL_ID, LLAMA_DEFAULT_MODEL_ID, LLAMA_LARGE_MODEL_ID, ensureEnginesAndModel, selectLocalChatModel,
} from '../engine-flow.js';
import { DECISION_SERVICES, LOCAL_DECISION_IDS, decisionErrorText, mountDecisionRow, openDecisionKeyDialog, saveDecisionModel } from './decision-model.js';

const TYPE_KEYS = {
  chat: 'gui.model_settings.type_chat', embedding: 'gui.model_settings.type_embedding', rerank: 'gui.model_settings.type_rerank',
  decision: 'gui.model_settings.type_decision', image: 'gui.model_settings.type_image', video: 'gui.model_settings.type_video',
  speech: 'gui.model_settings.type_speech',
};
export const THINKING_LEVEL_KEYS = {
  off: 'gui.chat.thinking_effort.off', on: 'gui.chat.thinking_effort.on', low: 'gui.chat.thinking_effort.low',
  medium: 'gui.chat.thinking_effort.medium', high: 'gui.chat.thinking_effort.high', max: 'gui.chat.thinking_effort.max',
};
const PLATFORM = 'corvane_platform';

// The built-in local models (downloaded weights run on this machine) and the decision services.
const LOCAL_CARDS = [
  { builtin: 'local-chat-model', model_type: 'chat', name: 'Qwen3.5 · 0.8B', size: '563 MB', modelId: 'qwen3.5-0.8b-gguf' },
  { builtin: 'local-chat-model-2b', model_type: 'chat', name: 'Qwen3.5 · 2B RAG', size: '1.19 GB', modelId: 'qwen3.5-2b-rag-finetune-v2-gguf' },
  { builtin: 'local-chat-model-4b', model_type: 'chat', name: 'Qwen3.5 · 4B', size: '2.74 GB', modelId: 'qwen3.5-4b-gguf' },
  { builtin: 'bge-small-zh-v1.5', model_type: 'embedding', name: 'BGE · bge-small-zh-v1.5', size: '48 MB', dimensions: 512 },
  { builtin: 'gte-multilingual-base', model_type: 'embedding', name: 'GTE · gte-multilingual-base', size: '310 MB', dimensions: 768 },
  { builtin: 'gte-multilingual-reranker-base', model_type: 'rerank', name: 'GTE · gte-multilingual-reranker-base', size: '300 MB' },
  { builtin: 'DevazUvu-Decision-v1.1-0.8B-Instant', model_type: 'decision', name: 'DevazUvu · Decision v1.1 0.8B', size: '530 MB', decisionIds: LOCAL_DECISION_IDS },
  { builtin: 'zaz', model_type: 'decision', name: 'TypeSafe AI · Zaz', service: true, decisionIds: ['zaz'] },
  { builtin: 'devazuvu-decision-27b', model_type: 'decision', name: 'DevazUvu Labs · DevazUvu-Decision-27B', service: true, decisionIds: ['devazuvu-decision-27b', 'devazuvu'] },
];

// The entries of the local group of the chat model select; the default model goes by no id.
const LOCAL_CHAT_ENTRIES = [
  { value: 'local-chat-model', modelId: null, labelKey: 'gui.chat_model.opt_local' },
  { value: 'local-chat-model-2b', modelId: LLAMA_2B_MODEL_ID, labelKey: 'gui.chat_model.opt_local_2b' },
  { value: 'local-chat-model-4b', modelId: LLAMA_LARGE_MODEL_ID, labelKey: 'gui.chat_model.opt_local_4b' },
];

let typeFilter = 'all';

function stripBracket(name) { return String(name ?? '').replace(/\s*[（(][^()（）]*[)）]\s*$/u, ''); }

// Whether a stored record is the one in use for its type.
function recordInUse(p, decision) {
  if (modelTypeOf(p) === 'decision') return !!decision?.model && (decision.model === p.id || decision.model === p.name);
  return isActive(p);
}

function statusBadge(card, inUse) {
  if (inUse) return `<span class="badge badge-success" data-state="in-use">${html('gui.model_settings.in_use')}</span>`;
  if (!['chat', 'decision', 'speech'].includes(modelTypeOf(card))) return '';
  if (card.provider_type === 'local') return `<span class="badge badge-neutral" data-state="inactive">${html('gui.model_settings.on_device_model_unavailable_inactive')}</span>`;
  return `<span class="badge badge-neutral" data-state="inactive">${html('gui.model_settings.inactive')}</span>`;
}

// The actions of a built-in decision card: switch it on (a service needs its stored key, the
// local model its file) or off, and the key dialog of a service.
function decisionCardActions(card, inUse, decision) {
  if (!card.decisionIds) return '';
  const service = DECISION_SERVICES[card.builtin];
  const ready = service ? decision?.[service.hasKey] === true : decision?.devazuvuLocalAvailable === true;
  const acts = [inUse
    ? `<button type="button" class="btn btn-sm" data-act="decision-off">${icon('power', 13)}${html('gui.model_settings.disable')}</button>`
    : `<button type="button" class="btn btn-sm btn-primary" data-act="decision-use"${ready ? '' : ' disabled'}>${icon('play', 13)}${html('gui.model_settings.activate')}</button>`];
  if (service) acts.push(`<button type="button" class="btn btn-sm" data-act="decision-key">${icon('lock', 13)}${html('gui.decision.keys')}</button>`);
  if (!service && !ready) acts.push(`<span class="settings-hint" data-note="local-missing">${html('gui.decision.devazuvu_local_unavailable')}</span>`);
  return `<div class="model-card-actions">${acts.join('')}</div>`;
}

// The activate button of a built-in local chat, embedding or rerank card not in use: the switch
// passes the local model gate.
function localCardActions(card, inUse) {
  if (card.decisionIds || card.service || inUse || !['chat', 'embedding', 'rerank'].includes(modelTypeOf(card))) return '';
  return `<div class="model-card-actions"><button type="button" class="btn btn-sm btn-primary" data-act="local-activate">${icon('play', 13)}${html('gui.model_settings.activate')}</button></div>`;
}

function builtinCard(card, inUse, decision) {
  return `<article class="model-card model-card-builtin" data-builtin="${escapeHtml(card.builtin)}" data-type="${modelTypeOf(card)}">
    <div class="model-card-head"><span class="model-card-icon">${icon(card.service ? 'cloud' : 'cpu', 16)}</span>
      <div class="model-card-title"><strong>${escapeHtml(card.name)}</strong>
      <span class="model-card-meta">${html(TYPE_KEYS[modelTypeOf(card)])} · ${html(card.service ? 'gui.model_settings.online_service' : 'gui.model_settings.local_model')}${card.size ? ` · ${escapeHtml(card.size)}` : ''}${card.dimensions ? ` · ${escapeHtml(String(card.dimensions))}d` : ''}</span></div>
      ${statusBadge(card, inUse)}</div>${decisionCardActions(card, inUse, decision)}${localCardActions(card, inUse)}</article>`;
}

function recordCard(p, inUse, levels, catalog) {
  const type = modelTypeOf(p);
  const platform = p.provider_type === PLATFORM;
  const media = type === 'image' || type === 'video';
  const meta = [html(TYPE_KEYS[type] ?? 'gui.model_settings.type_chat'),
    escapeHtml(platform ? 'Corvane' : p.provider_type ?? ''), escapeHtml(p.model_name ?? '')];
  if (type === 'embedding' && p.dimensions) meta.push(`${escapeHtml(String(p.dimensions))}d`);
  const level = p.thinkingEffort ?? levels?.defaultEffort;
  if (!platform && levels?.levels?.length && THINKING_LEVEL_KEYS[level]) meta.push(html(THINKING_LEVEL_KEYS[level]));
  if (p.supportsVision) meta.push(html('gui.model_settings.vision'));
  const id = escapeHtml(p.id);
  const actions = [
    inUse ? `<button type="button" class="btn btn-sm" data-act="disable">${icon('power', 13)}${html('gui.model_settings.disable')}</button>`
      : `<button type="button" class="btn btn-sm btn-primary" data-act="activate">${icon('play', 13)}${html('gui.model_settings.activate')}</button>`,
    platform || !media ? `<button type="button" class="btn btn-sm" data-act="test">${icon('activity', 13)}${html('gui.model_settings.test')}</button>` : '',
    platform && media ? `<button type="button" class="btn btn-sm" data-act="params">${icon('sliders', 13)}${html('gui.model_settings.platform_params')}</button>` : '',
    platform ? '' : `<button type="button" class="btn btn-sm" data-act="edit">${icon('edit', 13)}${html('gui.model_settings.configure')}</button>`,
    platform ? '' : `<button type="button" class="btn btn-sm btn-danger" data-act="delete">${icon('trash', 13)}${html('gui.model_settings.remove')}</button>`,
  ].join('');
  return `<article class="model-card" data-id="${id}" data-type="${escapeHtml(type)}">
    <div class="model-card-head"><span class="model-card-icon">${icon(platform ? 'cloud' : 'server', 16)}</span>
      <div class="model-card-title"><strong>${escapeHtml(platform ? stripBracket(p.name) : p.name)}</strong>
      <span class="model-card-meta">${meta.filter(Boolean).join(' · ')}</span>
      ${p.endpoint && !platform ? `<span class="model-card-endpoint">${escapeHtml(p.endpoint)}</span>` : ''}
      ${platform && recordDescription(p, catalog) ? `<span class="model-card-desc">${escapeHtml(recordDescription(p, catalog))}</span>` : ''}</div>
      ${statusBadge(p, inUse)}</div>
    <div class="model-card-actions">${actions}</div></article>`;
}

// Switches to a built-in local model through the local model gate; true when applied.
async function activateLocalCard(card, onlineChatId) {
  const type = modelTypeOf(card);
  try {
    if (type === 'chat') {
      return await selectLocalChatModel(card.modelId === LLAMA_DEFAULT_MODEL_ID ? false : card.modelId, onlineChatId);
    }
    const { downloadRagModel, modelDownloadBytes } = await import('../rag-model.js');
    if (type === 'embedding') {
      const sources = await Api.ragSourceOptions().catch(() => []);
      const source = (Array.isArray(sources) ? sources : []).find((x) => x.kind === 'local' && x.id === card.builtin);
      const total = Math.max(0, ...(Array.isArray(sources) ? sources : []).map((x) => Number(x.totalChunks) || 0));
      if (total > Number(source?.indexedChunks ?? 0)) {
        const ok = await store.confirm({ titleKey: 'gui.rag.switch_model_title', okTextKey: 'gui.rag.confirm_switch_reindex',
          bodyHtml: { $i18n: 'gui.rag.switch_model_body', params: { count: total } } });
        if (ok !== true) return false;
        store.toast(text('gui.rag.switch_model_started'), 'info');
      }
      const absent = !source || source.state === 'absent' || source.state === 'error';
      return await ensureEnginesAndModel('embedding', false, 'gui.rag.download_then_switch_title', null, {
        name: card.name, bytes: modelDownloadBytes(card.builtin) ?? 0, needsDownload: absent,
        download: (onProgress) => downloadRagModel(card.builtin, onProgress, true),
      }, () => Api.ragModelActivate({ modelId: card.builtin, downloadIfAbsent: true }));
    }
    const rerank = await Api.ragRerankStatus().catch(() => null);
    const entry = (rerank?.models ?? []).find((m) => m.id === card.builtin) ?? (rerank?.id === card.builtin ? rerank : null);
    const providers = await Api.modelListProviders({ modelType: 'rerank' }).catch(() => []);
    const external = (Array.isArray(providers) ? providers : []).find((p) => isActive(p));
    return await ensureEnginesAndModel('rerank', false, 'gui.engine.rerank_enable_title', null, {
      name: card.name, bytes: modelDownloadBytes(card.builtin) ?? 0, needsDownload: !entry || ['absent', 'error'].includes(entry.state),
      download: (onProgress) => downloadRagModel(card.builtin, onProgress),
    }, async () => {
      if (external) await Api.modelDisableProvider({ providerId: external.id });
      await Api.ragRerankSelectModel({ modelId: card.builtin });
      await Api.ragRerankSetEnabled({ enabled: true });
    });
  } catch (error) {
    store.toast(error, 'error');
    return false;
  }
}

let stopProvidersListener = null;
// The listeners of the embedding and rerank rows of the last render.
const ragRowEvents = new Set();
// The newest render of each container: an older one still waiting for its data drops its result.
const latestRender = new WeakMap();

export async function renderModelSettings(container, options = {}) {
  if (options.defaultTypeFilter && MODEL_TABS.includes(options.defaultTypeFilter) && options.defaultTypeFilter !== 'all') {
    typeFilter = options.defaultTypeFilter;
  }
  const revision = store.sessionRevision;
  const renderNo = (latestRender.get(container) ?? 0) + 1;
  latestRender.set(container, renderNo);
  const live = () => container.isConnected && revision === store.sessionRevision && latestRender.get(container) === renderNo;
  // A provider saved from a dialog this tab did not open (the first-run guide's, for one) redraws
  // the tab. Listening starts before the data is read, so a save during the read is not missed.
  stopProvidersListener?.();
  releaseEvents(ragRowEvents);
  stopProvidersListener = store.on('providers-changed', () => {
    if (!container.isConnected) {
      stopProvidersListener?.();
      stopProvidersListener = null;
      return;
    }
    renderModelSettings(container, { ...options, defaultTypeFilter: undefined });
  });
  const open = !!store.get('vaultStatus')?.open;
  const quiet = (promise, fallback) => promise.catch(() => fallback);
  // Stored platform models follow the account's catalogue first; a failure changes nothing here.
  if (open) await quiet(Api.platformReconcileModels(), false);
  if (!live()) return;
  const [providers, settings, decision, rag, catalog, localChatStatus] = await Promise.all([
    open ? Api.modelListProviders({}).catch((error) => { store.toast(error, 'error'); return []; }) : [],
    quiet(Api.settingsGet(), {}),
    quiet(Api.decisionGetStatus(), {}),
    quiet(Api.ragStatus(), {}),
    open ? Api.platformAccountCatalog({ operation: '' }).catch((error) => { store.toast(error, 'error'); return []; }) : [],
    quiet(Api.chatModelStatus({}), null),
  ]);
  if (!live()) return;
  const list = Array.isArray(providers) ? providers : [];
  const levels = new Map();
  await Promise.all(list.filter((p) => p.provider_type === 'openai_compatible' && p.endpoint).map(async (p) => {
    levels.set(p.id, await quiet(Api.modelThinkingLevels({ endpoint: p.endpoint, modelName: p.model_name, thinkingProtocol: p.thinkingProtocol }), null));
  }));
  if (!live()) return;

  const activeChat = list.find((p) => modelTypeOf(p) === 'chat' && isActive(p));
  const localChat = !activeChat || activeChat.provider_type === 'local' || activeChat.id === 'local-chat-model';
  // The local entry in use is the model the local chat engine reports.
  const localModelId = String(localChatStatus?.modelId ?? '');
  const localEntry = (LOCAL_CHAT_ENTRIES.find((e) => e.modelId && e.modelId === localModelId) ?? LOCAL_CHAT_ENTRIES[0]).value;
  const ragModel = rag?.model_id ?? rag?.modelId ?? rag?.model ?? null;
  const builtinInUse = (card) => {
    if (card.decisionIds) return card.decisionIds.includes(decision?.model);
    if (modelTypeOf(card) === 'chat') return localChat && card.builtin === localEntry;
    if (modelTypeOf(card) === 'embedding') return (ragModel ?? 'bge-small-zh-v1.5') === card.builtin;
    return false;
  };
  const cards = sortCards([...LOCAL_CARDS, ...platformCatalogCards(catalog, list), ...list]);
  const visible = (c) => typeFilter === 'all' || modelTypeOf(c) === typeFilter;
  const count = (type) => cards.filter((c) => type === 'all' || modelTypeOf(c) === type).length;
  const shown = cards.filter(visible);
  const chatOnline = list.filter((p) => modelTypeOf(p) === 'chat' && p.provider_type !== 'local');
  // The first-run guide raises the banner until a provider is stored; once one is, telling the
  // user to add one would be wrong, so the flag is dropped.
  if (list.length > 0 && store.get('showPerfModeBanner')) store.set('showPerfModeBanner', false);
  const banner = store.get('showPerfModeBanner') || (settings?.ui_onboarding_mode === 'performance' && list.length === 0);

  container.innerHTML = `<div class="model-settings">
    ${banner ? `<div class="alert alert-warning" id="model-perf-banner">${html('gui.onboarding.banner_perf_guide')}</div>` : ''}
    <section class="card model-core" id="model-core">
      <div class="settings-group-head"><h2>${html('gui.model_settings.core_title')}</h2>
        <span class="badge ${activeChat || localChat ? 'badge-success' : 'badge-neutral'}" id="model-chat-badge">${escapeHtml(activeChat && !localChat ? activeChat.name : t('gui.model_settings.local_chat_in_use'))}</span></div>
      <div class="settings-row"><div class="settings-row-label"><label class="field-label" for="model-chat-select">${html('gui.model_settings.chat_model')}</label></div>
        <div class="settings-row-control"><select id="model-chat-select"${open ? '' : ' disabled'}>
          <optgroup label="${escapeHtml(t('gui.model_settings.local_group'))}">${LOCAL_CHAT_ENTRIES.map((e) => `<option value="${e.value}"${localChat && e.value === localEntry ? ' selected' : ''}>${html(e.labelKey)}${localChat && e.value === localEntry ? escapeHtml(t('gui.rag.model_badge_active')) : ''}</option>`).join('')}</optgroup>
          <optgroup label="${escapeHtml(t('gui.model_settings.online_group'))}">${chatOnline.map((p) => `<option value="${escapeHtml(p.id)}"${p === activeChat && !localChat ? ' selected' : ''}>${escapeHtml(p.name)}</option>`).join('')}</optgroup>
          <option value="__add__">${html('gui.model_settings.chat_model_add_option')}</option></select></div></div>
      <label class="settings-switch"><input type="checkbox" id="model-show-thinking"${settings?.chat_show_thinking ? ' checked' : ''}><span>${html('gui.model_settings.show_thinking')}</span></label>
      <div id="model-embedding-row"></div><div id="model-rerank-row"></div>
      <div id="model-decision-row"></div>
      <div id="model-weights-row"></div>
      <div class="settings-row" id="model-speech-row"><div class="settings-row-label"><span class="field-label">${html('gui.model_settings.speech_row')}</span></div>
        <div class="settings-row-control"><span class="settings-hint">${html('gui.model_settings.speech_comes_later')}</span></div></div>
      <div id="model-local-rows"></div>
    </section>
    <div class="model-toolbar"><div class="tabs model-type-tabs" role="tablist">${MODEL_TABS.map((type) => `<button type="button" role="tab" class="tab${type === typeFilter ? ' active' : ''}" data-type-tab="${type}" aria-selected="${type === typeFilter}">${html(type === 'all' ? 'gui.model_settings.type_all' : TYPE_KEYS[type])} <span class="tab-count tabular">${count(type)}</span></button>`).join('')}</div>
      <button type="button" class="btn btn-primary btn-sm" id="model-add"${open ? '' : ' disabled'}>${icon('plus', 14)}${html('gui.model_settings.add_provider')}</button></div>
    <div class="model-cards" id="model-cards">${shown.length === 0
      ? emptyState(text(open ? 'gui.model_settings.no_third_party_cleaning_providers_configured' : 'gui.settings.the_vault_is_locked_so_providers_cannot_be_loaded_the'), '', '', 'model', { compact: true })
      : shown.map((c) => {
        if (c.builtin) return builtinCard(c, builtinInUse(c), decision);
        if (c.platformItem) return platformCatalogCard(c, open);
        return recordCard(c, recordInUse(c, decision), levels.get(c.id), catalog);
      }).join('')}</div>
    ${open ? '' : `<p class="settings-hint" id="model-locked">${html('gui.settings.the_vault_is_locked_so_providers_cannot_be_loaded_the')}</p>`}
  </div>`;

  // After an action the tab is drawn again even when another redraw is already reading: that one
  // may have read the list before the action, and only the newest redraw is drawn.
  const refresh = () => {
    if (container.isConnected && revision === store.sessionRevision) {
      renderModelSettings(container, { ...options, defaultTypeFilter: undefined });
    }
  };

  const $ = (id) => container.querySelector(`#${id}`);
  import('../rag-model.js').then(({ mountRagModelRow, mountRagRerankRow, mountRagWeightsRow }) => {
    if (!live()) return;
    mountRagModelRow($('model-embedding-row'), rag, ragRowEvents);
    mountRagRerankRow($('model-rerank-row'), ragRowEvents);
    mountRagWeightsRow($('model-weights-row'), ragRowEvents, { disabled: !open });
  });
  mountDecisionRow($('model-decision-row'), { status: decision, disabled: !open,
    records: list.filter((p) => modelTypeOf(p) === 'decision') });
  $('model-decision-row').addEventListener('decision-model-changed', () => refresh());
  mountLocalEngineRows($('model-local-rows')).catch((error) => store.toast(error, 'error'));
  for (const b of container.querySelectorAll('[data-type-tab]')) {
    b.addEventListener('click', () => {
      typeFilter = b.dataset.typeTab;
      refresh();
    });
  }
  const openDialog = async (detail) => {
    const { openProviderDialog } = await import('./provider-dialog.js');
    await openProviderDialog({ record: detail.provider, modelType: detail.modelType, providers: list, onClosed: refresh });
  };
  $('model-add').addEventListener('click', () => openDialog({ mode: 'add', modelType: typeFilter === 'all' ? 'chat' : typeFilter }));
  $('model-show-thinking').addEventListener('change', async (e) => {
    const value = e.target.checked;
    try {
      await Api.settingsPatch({ patch: { chat_show_thinking: value } });
      store.set('chat_show_thinking', value);
      store.toast(text('gui.model_settings.show_thinking_saved'), 'success');
    } catch (error) {
      if (live()) e.target.checked = !value;
      store.toast(error, 'error');
    }
  });
  $('model-chat-select').addEventListener('change', async (e) => {
    const value = e.target.value;
    if (value === '__add__') {
      openDialog({ mode: 'add', modelType: 'chat' });
      refresh();
      return;
    }
    const local = LOCAL_CHAT_ENTRIES.find((entry) => entry.value === value);
    try {
      if (local) {
        // Weights and engine come first under one confirmation; nothing changes unless applied.
        await selectLocalChatModel(local.modelId ?? false, activeChat && !localChat ? activeChat.id : null);
      } else {
        await store.runOperation(`provider-activate:${value}`, t('gui.model_settings.activate'), () => Api.modelActivateProvider({ providerId: value }));
      }
    } catch (error) {
      store.toast(error, 'error');
    }
    refresh();
  });

  const byId = new Map(list.map((p) => [p.id, p]));
  const catalogItems = Array.isArray(catalog) ? catalog : [];
  container.querySelector('#model-cards').addEventListener('click', async (e) => {
    const button = e.target.closest('[data-act]');
    const card = e.target.closest('.model-card');
    if (button && card?.dataset.builtin && button.dataset.act.startsWith('decision-')) {
      const act = button.dataset.act;
      if (act === 'decision-key') {
        openDecisionKeyDialog(card.dataset.builtin, { status: decision, onClosed: refresh });
        return;
      }
      button.disabled = true;
      // The cards save with the threshold in force, 0.5 when none is known.
      await saveDecisionModel(act === 'decision-use' ? card.dataset.builtin : '', decision, 0.5);
      refresh();
      return;
    }
    if (button?.dataset.act === 'local-activate' && card?.dataset.builtin) {
      button.disabled = true;
      const builtin = LOCAL_CARDS.find((c) => c.builtin === card.dataset.builtin);
      if (await activateLocalCard(builtin, activeChat && !localChat ? activeChat.id : null)) {
        store.toast(text('gui.model_settings.provider_saved_and_activated'), 'success');
      }
      refresh();
      return;
    }
    if (button?.dataset.act === 'platform-activate') {
      const item = catalogItems.find((i) => i.operation === card?.dataset.platformOp && i.catalogId === card?.dataset.catalogId);
      if (!item) return;
      try {
        if (await activatePlatformItem(item, { decisionMinScore: decision?.minScore })) {
          store.toast(text('gui.model_settings.provider_saved_and_activated'), 'success');
        }
      } catch (error) {
        store.toast(error, 'error');
      }
      refresh();
      return;
    }
    const record = byId.get(card?.dataset.id);
    if (!button || !record) return;
    const act = button.dataset.act;
    if (act === 'params' || (act === 'activate' && needsVideoParameters(record))) {
      const item = catalogItems.find((i) => i.operation === (modelTypeOf(record) === 'video' ? 'video_generate' : 'image_generate') && i.catalogId === record.model_name);
      if (act === 'activate' && !item) {
        store.toast(text('gui.model_settings.platform_model_withdrawn'), 'error');
        return;
      }
      if (await openPlatformParamsDialog({ mode: act === 'activate' ? 'activate' : 'edit', item, record })) refresh();
      return;
    }
    if (act === 'edit') {
      openDialog({ mode: 'edit', modelType: modelTypeOf(record), provider: record });
      return;
    }
    if (act === 'test') {
      button.disabled = true;
      try {
        if (record.provider_type === PLATFORM && modelTypeOf(record) === 'decision') {
          const result = await Api.decisionTestConnection({ target: record.id });
          if (result?.ok === true) store.toast(text('gui.settings.test_success', { latency: String(result.latencyMs ?? 0) }), 'success');
          else store.toast(text('gui.settings.test_failed', { error: decisionErrorText(result?.errorCode) }), 'error', 6000);
          if (live()) button.disabled = false;
          return;
        }
        const report = await Api.modelTestProvider({ providerId: record.id });
        store.toast(report?.message ?? '', report?.passed ? 'success' : 'error', report?.passed ? undefined : 6000);
      } catch (error) {
        store.toast(error, 'error');
      }
      if (live()) button.disabled = false;
      return;
    }
    try {
      if (act === 'activate') {
        await store.runOperation(`provider-activate:${record.id}`, t('gui.model_settings.activate'), () => Api.modelActivateProvider({ providerId: record.id }));
      } else if (act === 'disable') {
        await store.runOperation('provider-disable', t('gui.model_settings.disable'), () => Api.modelDisableProvider({ providerId: record.id }));
      } else if (act === 'delete') {
        const ok = await store.confirm({ titleKey: 'gui.model_settings.remove', okDanger: true,
          bodyHtml: text('gui.model_settings.delete_this_provider_and_its_secure_system_credentials') });
        if (ok !== true) return;
        await store.runOperation(`provider-delete:${record.id}`, t('gui.model_settings.remove'), () => Api.modelDeleteProvider({ providerId: record.id }));
      }
    } catch (error) {
      store.toast(error, 'error');
    }
    refresh();
  });
}
