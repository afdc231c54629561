// The embedding and rerank rows of the Models tab: which source computes the vault's embeddings
// (a built-in local model or a stored OpenAI-compatible endpoint) and which model reranks the
// retrieved passages, with the download, cancel and delete of the local models.
//
// Invariants: the back end downloads one model at a time, so every download button is disabled
// while one runs; a local model chosen while absent is downloaded with activation, and the back
// end applies the choice only once the model is in and runs, so a cancel or a failure keeps the
// previous one; every action reads the rows again afterwards, so they show what is really in
// effect; the progress listener is registered before a download starts, so no terminal event
// is missed.
import { Api, LorvexEvents } from './api.js';
import { getLocale, html, t, text } from './i18n.js';
import { store } from './store.js';
import { listenEvent } from './events.js';
import { downloadRagModel, ensureEnginesAndModel, ragEventError } from './engine-flow.js';
import { formatBytes } from './format.js';
import { escapeHtml } from './ui.js';

// Download size in bytes per model and weight precision (published file, tokenizer, settings).
export const MODEL_DOWNLOAD_BYTES = {
  'bge-small-zh-v1.5': { fp32: 95291718, fp16: 47937268, int8: 24343235 },
  'bge-small-en-v1.5': { fp32: 133805569, fp16: 67461291, int8: 34472910 },
  'bge-reranker-base': { fp32: 1129558449, fp16: 573512235, int8: 295924169 },
  'gte-multilingual-reranker-base': { fp32: 1257814850, fp16: 629118152, int8: 340858200 },
  'gte-multilingual-base': { fp32: 1220000000, fp16: 610000000, int8: 310000000 },
};
const MODEL_COPY = {
  'bge-small-zh-v1.5': 'gui.rag.model_desc_zh',
  'bge-small-en-v1.5': 'gui.rag.model_desc_en',
  'gte-multilingual-base': 'gui.rag.model_desc_gte_multilingual',
};
const RERANK_LABELS = {
  'bge-reranker-base': 'gui.rag.rerank_local_option',
  'gte-multilingual-reranker-base': 'gui.rag.rerank_local_gte_option',
};
const STATE_KEYS = {
  absent: 'gui.rag.state_absent', downloading: 'gui.rag.state_downloading',
  verifying: 'gui.rag.state_verifying', ready: 'gui.rag.state_ready', error: 'gui.rag.state_error',
};
export function modelDownloadBytes(modelId, weights = 'int8') {
  return MODEL_DOWNLOAD_BYTES[modelId]?.[weights] ?? null;
}

export function modelSizeText(modelId, weights = 'int8') {
  const bytes = modelDownloadBytes(modelId, weights);
  return bytes == null ? '' : t('gui.rag.model_size', { size: formatBytes(bytes) });
}

// The words of a terminal progress event's code. An engine that fails to start the downloaded
// files is no failed download, and is not called one.
export const eventError = ragEventError;

export function ragModelNeedsDownload(status) {
  return status?.source !== 'external' && ['absent', 'error'].includes(status?.modelState);
}

export { downloadRagModel };

function progressHtml(done, total) {
  const pct = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
  return `<div class="rag-progress" data-progress="${pct}"><div class="progress"><span style="width:${pct}%"></span></div>
    <span class="settings-hint tabular">${html('gui.rag.model_downloading', { done: (done / 1048576).toFixed(1), total: (total / 1048576).toFixed(1) })}</span></div>`;
}

function stateBadge(state) {
  const tone = state === 'ready' ? 'badge-success' : state === 'error' ? 'badge-danger' : 'badge-neutral';
  return `<span class="badge ${tone}" data-model-state="${escapeHtml(state)}">${html(STATE_KEYS[state] ?? STATE_KEYS.absent)}</span>`;
}

// The embedding source row.
export async function mountRagModelRow(host, initialStatus, bucket) {
  const view = { status: initialStatus ?? {}, sources: [], providers: [], picked: null, progress: null, busy: false };
  const read = async () => {
    const [status, sources, providers] = await Promise.all([
      Api.ragStatus().catch(() => view.status),
      Api.ragSourceOptions().catch(() => []),
      Api.modelListProviders({ modelType: 'embedding' }).catch(() => []),
    ]);
    Object.assign(view, { status: status ?? {}, sources: Array.isArray(sources) ? sources : [], providers: Array.isArray(providers) ? providers : [] });
  };
  const valueOf = (s) => (s.kind === 'external' ? `ext:${s.id}` : s.id);
  const active = () => view.sources.find((s) => s.isActive) ?? null;
  const downloadingId = () => view.sources.find((s) => s.state === 'downloading')?.id ?? view.status.downloadingModelId ?? '';
  const draw = () => {
    if (!host.isConnected) return;
    const zh = String(getLocale() ?? '').startsWith('zh');
    const current = active();
    const viewed = view.sources.find((s) => valueOf(s) === view.picked) ?? current;
    const hidden = (s) => s.kind === 'local' && s !== current && (zh ? s.id.includes('-en') : s.id.includes('-zh'));
    const locals = view.sources.filter((s) => s.kind === 'local' && !hidden(s));
    const externals = view.sources.filter((s) => s.kind === 'external');
    const option = (s) => `<option value="${escapeHtml(valueOf(s))}"${s === viewed ? ' selected' : ''}>${escapeHtml(s.name)}${s.isActive ? escapeHtml(t('gui.rag.model_badge_active')) : ''}</option>`;
    const downloading = downloadingId();
    let card = '';
    if (viewed?.kind === 'external') {
      const p = view.providers.find((r) => r.id === viewed.id);
      card = `<div class="rag-source-card" data-source="${escapeHtml(viewed.id)}"><span class="settings-hint">${escapeHtml(p?.endpoint ?? '')}</span>
        <span class="settings-hint">${escapeHtml(viewed.modelName)} · ${escapeHtml(t('gui.rag.dimensions', { count: viewed.dimensions || 1024 }))}</span></div>`;
    } else if (viewed) {
      const weights = view.status.weights ?? 'int8';
      let action = '';
      if (viewed.state === 'downloading') action = `<button type="button" class="btn btn-secondary btn-sm" data-rag-act="cancel">${html('gui.rag.model_cancel')}</button>`;
      else if (viewed.state === 'ready') action = viewed.isActive ? '' : `<button type="button" class="btn btn-ghost btn-sm" data-rag-act="delete">${html('gui.rag.model_delete')}</button>`;
      else if (viewed.state !== 'verifying') action = `<button type="button" class="btn btn-primary btn-sm" data-rag-act="download"${downloading ? ' disabled' : ''}>${html('gui.rag.model_download')}</button>`;
      const progress = viewed.state === 'downloading'
        ? progressHtml(view.progress?.downloaded ?? view.status.downloadedBytes ?? 0, view.progress?.total ?? view.status.totalBytes ?? 0) : '';
      card = `<div class="rag-source-card" data-source="${escapeHtml(viewed.id)}">
        ${MODEL_COPY[viewed.id] ? `<p class="settings-hint">${html(MODEL_COPY[viewed.id])}</p>` : ''}
        <div class="rag-source-line"><span class="rag-source-name">${escapeHtml(viewed.name)}</span>${stateBadge(viewed.state)}
          ${viewed.state === 'absent' ? `<span class="settings-hint">${escapeHtml(modelSizeText(viewed.id, weights))}</span>` : ''}${action}</div>
        ${viewed.state === 'error' && viewed.error ? `<p class="settings-hint text-danger">${escapeHtml(viewed.error)}</p>` : ''}${progress}</div>`;
    }
    const badge = current ? escapeHtml(current.name) : html('gui.model_settings.not_checked');
    host.innerHTML = `<div class="settings-row rag-model-row" id="rag-embedding-row">
      <div class="settings-row-label"><label class="field-label" for="rag-embedding-select">${html('gui.model_settings.embedding_row')}</label>
        <span class="badge ${current ? 'badge-success' : 'badge-neutral'}" id="rag-embedding-badge">${badge}</span></div>
      <div class="settings-row-control"><select id="rag-embedding-select"${view.busy ? ' disabled' : ''}>
        <optgroup label="${escapeHtml(t('gui.rag.model_local_group'))}">${locals.map(option).join('')}</optgroup>
        ${externals.length ? `<optgroup label="${escapeHtml(t('gui.rag.model_ext_group'))}">${externals.map(option).join('')}</optgroup>` : ''}
      </select>${card}</div></div>`;
  };
  const refresh = async () => { await read(); draw(); };
  // The need of a local model for the gate: its download (with activation when chosen as the
  // source) shows its progress in the row.
  const modelNeed = (source, activate) => ({
    name: source.name || source.id,
    bytes: modelDownloadBytes(source.id, view.status.weights ?? 'int8') ?? 0,
    needsDownload: source.state === 'absent' || source.state === 'error',
    download: (onProgress) => {
      view.progress = { downloaded: 0, total: 0 };
      return downloadRagModel(source.id, (p) => {
        onProgress?.(p);
        view.progress = p;
        const bar = host.querySelector('.rag-progress');
        if (bar) bar.outerHTML = progressHtml(p.downloaded ?? 0, p.total ?? 0);
        else draw();
      }, activate).finally(() => { view.progress = null; });
    },
  });
  const gate = (need, apply) => ensureEnginesAndModel('embedding', false, 'gui.rag.download_then_switch_title', null, need, apply);
  const reindexOk = async (source) => {
    const total = Number(view.status.totalChunks ?? source.totalChunks ?? 0);
    if (!(total > Number(source.indexedChunks ?? 0))) return true;
    const ok = await store.confirm({ titleKey: 'gui.rag.switch_model_title', bodyHtml: { $i18n: 'gui.rag.switch_model_body', params: { count: total } },
      okTextKey: 'gui.rag.confirm_switch_reindex' });
    if (ok) store.toast(text('gui.rag.switch_model_started'), 'info');
    return ok;
  };
  host.addEventListener('change', async (e) => {
    if (e.target.id !== 'rag-embedding-select') return;
    const source = view.sources.find((s) => valueOf(s) === e.target.value);
    view.picked = e.target.value;
    if (!source || source.isActive) { view.picked = null; draw(); return; }
    view.busy = true;
    draw();
    try {
      if (source.kind === 'local' && (source.state === 'absent' || source.state === 'error')) {
        // Downloaded with activation: the back end switches once the model is in and runs.
        if (await reindexOk(source)) await gate(modelNeed(source, true), null);
      } else if (source.state !== 'ready') {
        store.toast(text('gui.rag.source_not_ready'), 'warning');
      } else if (await reindexOk(source)) {
        // A ready local model still needs its engine, which may have been removed.
        if (source.kind === 'local') await gate(null, () => Api.ragModelActivate({ modelId: source.id }));
        else await Api.modelActivateProvider({ providerId: source.id });
      }
    } catch (error) {
      store.toast(error, 'error');
    }
    view.busy = false;
    view.picked = null;
    await refresh();
  });
  host.addEventListener('click', async (e) => {
    const act = e.target.closest('[data-rag-act]')?.dataset.ragAct;
    if (!act) return;
    const source = view.sources.find((s) => valueOf(s) === (view.picked ?? valueOf(active() ?? {}))) ?? view.sources.find((s) => s.id === host.querySelector('.rag-source-card')?.dataset.source);
    if (!source) return;
    try {
      if (act === 'cancel') await Api.ragModelCancelDownload();
      if (act === 'download') {
        await gate(modelNeed(source, false), null);
        await refresh();
      }
      if (act === 'delete') {
        const ok = await store.confirm({ titleKey: 'gui.rag.model_delete', bodyHtml: { $i18n: 'gui.rag.model_delete_body', params: { id: source.id } }, okDanger: true });
        if (!ok) return;
        await Api.ragModelDelete({ modelId: source.id });
        await refresh();
      }
    } catch (error) {
      store.toast(error, 'error');
      await refresh();
    }
  });
  listenEvent(LorvexEvents.ragStatus, (status) => {
    if (!host.isConnected) return;
    const before = view.status;
    view.status = status ?? {};
    const shown = (s) => [s.source, s.modelId, s.modelState, s.modelError, s.downloadingModelId, s.weights].join('|');
    if (before.source !== view.status.source || before.modelId !== view.status.modelId || before.downloadingModelId !== view.status.downloadingModelId) refresh();
    else if (shown(before) !== shown(view.status)) draw();
  }, bucket);
  await refresh();
  return null;
}

// The rerank row. With a performance profile it also carries the automatic switch-off of
// reranking on a slow machine, and says when that switch-off is in force.
export async function mountRagRerankRow(host, bucket) {
  const view = { status: null, providers: [], progress: null, profile: null, profileText: '' };
  const setProfile = (profile) => {
    view.profile = profile && typeof profile === 'object' ? profile : null;
    view.profileText = view.profile ? JSON.stringify(view.profile) : '';
  };
  const read = async () => {
    const [status, providers, profile] = await Promise.all([
      Api.ragRerankStatus().catch(() => ({ id: 'gte-multilingual-reranker-base', state: 'absent', enabled: false, models: [] })),
      Api.modelListProviders({ modelType: 'rerank' }).catch(() => []),
      Api.ragPerfProfile().catch(() => null),
    ]);
    view.status = status;
    view.providers = Array.isArray(providers) ? providers : [];
    setProfile(profile);
  };
  const externalActive = () => view.providers.find((p) => p.is_active || p.isActive) ?? null;
  const models = () => (view.status.models?.length ? view.status.models : [{ id: view.status.id, state: view.status.state, error: view.status.error, isActive: true }]);
  const valueOf = (id) => (id === 'bge-reranker-base' ? 'local' : `local:${id}`);
  const idOf = (value) => (value === 'local' ? 'bge-reranker-base' : value.slice('local:'.length));
  const draw = () => {
    if (!host.isConnected) return;
    const s = view.status;
    const ext = externalActive();
    const selected = !s.enabled ? 'off' : ext ? `ext:${ext.id}` : valueOf(s.id);
    const item = models().find((m) => m.id === s.id) ?? { id: s.id, state: s.state, error: s.error };
    const badge = !s.enabled ? html('gui.model_settings.inactive') : ext ? escapeHtml(ext.name) : html('gui.model_settings.in_use');
    let action = '';
    if (s.enabled && !ext) {
      if (item.state === 'downloading') action = `<button type="button" class="btn btn-secondary btn-sm" data-rerank-act="cancel">${html('gui.rag.model_cancel')}</button>`;
      else if (item.state === 'absent' || item.state === 'error') action = `<button type="button" class="btn btn-primary btn-sm" data-rerank-act="download">${html('gui.rag.model_download')}</button>`;
    }
    const deletable = models().filter((m) => m.state === 'ready' && !(s.enabled && !ext && m.id === s.id));
    const progress = item.state === 'downloading' && view.progress ? progressHtml(view.progress.downloaded ?? 0, view.progress.total ?? 0) : '';
    const score = s.minScore ?? (Number(s.defaultMinScore) >= 0.4 ? Number(s.defaultMinScore) : 0.45);
    const rerankEffect = view.profile?.effective?.rerank ?? {};
    // The switch-off may act only on a local reranker in use; it is off once the user pinned it.
    const autoBox = s.enabled && !ext && item.state === 'ready' && view.profile
      ? `<label class="settings-switch rag-rerank-auto"><input type="checkbox" id="rag-rerank-auto-disable"${view.profile.overrides?.rerank ? '' : ' checked'}>
          <span>${html('gui.rag.perf.auto_disable_label')}</span></label>` : '';
    const estimated = Number(rerankEffect.estimatedMs);
    const offPerf = !ext && rerankEffect.state === 'offPerformance'
      ? `<div class="rag-rerank-off-perf" id="rag-rerank-off-perf"><p class="settings-hint rag-note-warning">${html('gui.rag.perf.rerank_off_perf')}
          ${Number.isFinite(estimated) && estimated > 0 ? escapeHtml(t('gui.rag.perf.estimated_ms', { ms: Math.round(estimated) })) : ''}</p>
          <button type="button" class="btn btn-secondary btn-sm" data-rerank-act="force-on">${html('gui.rag.perf.force_on')}</button></div>` : '';
    host.innerHTML = `<div class="settings-row rag-model-row" id="rag-rerank-row">
      <div class="settings-row-label"><label class="field-label" for="rag-rerank-select">${html('gui.model_settings.rerank_row')}</label>
        <span class="badge ${s.enabled ? 'badge-success' : 'badge-neutral'}" id="rag-rerank-badge">${badge}</span></div>
      <div class="settings-row-control"><select id="rag-rerank-select">
        <option value="off"${selected === 'off' ? ' selected' : ''}>${html('gui.rag.rerank_disabled_option')}</option>
        ${models().map((m) => `<option value="${escapeHtml(valueOf(m.id))}"${selected === valueOf(m.id) ? ' selected' : ''}>${escapeHtml(RERANK_LABELS[m.id] ? t(RERANK_LABELS[m.id]) : m.id)}</option>`).join('')}
        ${view.providers.map((p) => `<option value="ext:${escapeHtml(p.id)}"${selected === `ext:${p.id}` ? ' selected' : ''}>${escapeHtml(p.name)}</option>`).join('')}
      </select>
      ${s.enabled && !ext ? `<div class="rag-source-line"><span class="rag-source-name">${escapeHtml(item.id)}</span>${stateBadge(item.state)}${action}</div>` : ''}
      ${item.state === 'error' && item.error ? `<p class="settings-hint text-danger">${escapeHtml(item.error)}</p>` : ''}${progress}
      ${offPerf}${autoBox}
      ${s.enabled && !ext && item.state === 'ready' ? `<details class="rag-min-score"><summary>${html('gui.rag.rerank_min_score')}</summary>
        <input type="range" min="0" max="1" step="0.05" id="rag-min-score-range" value="${score}"><input type="number" min="0" max="1" step="0.05" id="rag-min-score" value="${score}">
        ${s.minScore != null ? `<button type="button" class="btn btn-ghost btn-sm" data-rerank-act="reset">${html('gui.rag.rerank_min_score_reset')}</button>` : ''}</details>` : ''}
      ${deletable.map((m) => `<button type="button" class="btn btn-ghost btn-sm" data-rerank-act="delete" data-model="${escapeHtml(m.id)}">${html('gui.rag.rerank_delete', { id: m.id })}</button>`).join('')}
      </div></div>`;
  };
  const refresh = async () => { await read(); draw(); };
  const disableExternal = async () => {
    const ext = externalActive();
    if (ext) await Api.modelDisableProvider({ providerId: ext.id });
  };
  // The gate for a local reranker: its download (when absent or failed) shows in the row, and
  // `apply` runs only once it is in.
  const gate = (id, apply) => {
    const m = models().find((x) => x.id === id) ?? { id, state: 'absent' };
    const need = {
      name: RERANK_LABELS[id] ? t(RERANK_LABELS[id]) : id,
      bytes: modelDownloadBytes(id) ?? 0,
      needsDownload: m.state === 'absent' || m.state === 'error',
      download: (onProgress) => {
        view.progress = { downloaded: 0, total: 0 };
        return downloadRagModel(id, (p) => { onProgress?.(p); view.progress = p; draw(); })
          .finally(() => { view.progress = null; });
      },
    };
    return ensureEnginesAndModel('rerank', false, 'gui.engine.rerank_enable_title', null, need, apply);
  };
  host.addEventListener('change', async (e) => {
    try {
      if (e.target.id === 'rag-rerank-select') {
        const value = e.target.value;
        if (value === 'off') {
          await disableExternal();
          await Api.ragRerankSetEnabled({ enabled: false });
        } else if (value.startsWith('ext:')) {
          await Api.modelActivateProvider({ providerId: value.slice(4) });
          await Api.ragRerankSetEnabled({ enabled: true });
        } else {
          const id = idOf(value);
          await gate(id, async () => {
            await disableExternal();
            await Api.ragRerankSelectModel({ modelId: id });
          });
        }
      } else if (e.target.id === 'rag-rerank-auto-disable') {
        // The answer is the new profile.
        setProfile(await Api.ragRerankSetAutoDisable({ autoDisable: e.target.checked }));
      } else if (e.target.id === 'rag-min-score' || e.target.id === 'rag-min-score-range') {
        const value = Math.min(1, Math.max(0, Number(e.target.value)));
        await Api.ragRerankSetMinScore({ minScore: value });
      } else {
        return;
      }
    } catch (error) {
      store.toast(error, 'error');
    }
    await refresh();
  });
  host.addEventListener('input', (e) => {
    const other = { 'rag-min-score': 'rag-min-score-range', 'rag-min-score-range': 'rag-min-score' }[e.target.id];
    if (other) host.querySelector(`#${other}`).value = e.target.value;
  });
  host.addEventListener('click', async (e) => {
    const button = e.target.closest('[data-rerank-act]');
    if (!button) return;
    const act = button.dataset.rerankAct;
    try {
      if (act === 'cancel') await Api.ragModelCancelDownload();
      if (act === 'download') { await gate(view.status.id, null); await refresh(); }
      if (act === 'reset') { await Api.ragRerankSetMinScore({ minScore: null }); await refresh(); }
      if (act === 'force-on') { await Api.ragRerankSetAutoDisable({ autoDisable: false }); await refresh(); }
      if (act === 'delete') {
        const ok = await store.confirm({ titleKey: 'gui.rag.model_delete', bodyHtml: { $i18n: 'gui.rag.rerank_delete_body', params: { id: button.dataset.model } }, okDanger: true });
        if (!ok) return;
        await Api.ragModelDelete({ modelId: button.dataset.model });
        await refresh();
      }
    } catch (error) {
      store.toast(error, 'error');
      await refresh();
    }
  });
  listenEvent(LorvexEvents.ragModelProgress, (p) => {
    if (!host.isConnected) return;
    if (view.status?.state === 'downloading' && ['download', 'verify', 'extracting'].includes(p?.phase)) {
      view.progress = p;
      draw();
    }
  }, bucket);
  listenEvent(LorvexEvents.perfProfile, (profile) => {
    if (!host.isConnected || !view.status || !profile || JSON.stringify(profile) === view.profileText) return;
    setProfile(profile);
    draw();
  }, bucket);
  await refresh();
  return null;
}

// The weight precision of the local embedding and rerank models: switch (a missing precision is
// downloaded first, and the old one stays in effect until it is in) and prune the unused ones.
export async function mountRagWeightsRow(host, bucket, { disabled = false } = {}) {
  const view = { weights: null, rerankEnabled: false, rerankId: '' };
  const read = async () => {
    const [weights, rerank] = await Promise.all([
      Api.ragLocalWeightsGet().catch(() => null),
      Api.ragRerankStatus().catch(() => null),
    ]);
    view.weights = weights;
    view.rerankEnabled = !!rerank?.enabled;
    view.rerankId = rerank?.id ?? '';
  };
  const draw = (chosen) => {
    if (!host.isConnected || !view.weights) return;
    const w = view.weights;
    const recommended = w.recommendedWeights ?? 'int8';
    const pick = chosen ?? w.weights;
    const installed = new Set(w.installedWeights ?? []);
    const option = (v) => `<option value="${escapeHtml(v)}"${v === pick ? ' selected' : ''}>${escapeHtml(v)}${installed.has(v) ? escapeHtml(t('gui.rag.weights_installed_suffix')) : ''}${v === recommended ? escapeHtml(t('gui.rag.weights_recommended_suffix')) : ''}</option>`;
    let note = '';
    if (pick !== w.weights) {
      const bytes = installed.has(pick) ? 0
        : (modelDownloadBytes(w.model || 'bge-small-zh-v1.5', pick) ?? 0) + (view.rerankEnabled ? (modelDownloadBytes(view.rerankId, pick) ?? 0) : 0);
      note = `${bytes > 0 ? `<p class="settings-hint" id="rag-weights-download-note">${html('gui.rag.weights_will_download', { size: formatBytes(bytes) })}</p>` : ''}
        <p class="settings-hint" id="rag-weights-reindex-note">${html('gui.rag.weights_will_reindex')}</p>
        <button type="button" class="btn btn-primary btn-sm" id="rag-weights-apply"${disabled ? ' disabled' : ''}>${html('gui.rag.weights_apply')}</button>`;
    }
    const open = chosen || host.querySelector('#rag-weights-row')?.open;
    host.innerHTML = `<details class="rag-weights" id="rag-weights-row"${open ? ' open' : ''}><summary>${html('gui.model_settings.advanced_precision_title')}
        <span class="badge ${w.weights === recommended ? 'badge-success' : 'badge-neutral'}" id="rag-weights-badge">${escapeHtml(w.weights)}</span></summary>
      <div class="settings-row"><div class="settings-row-label"><label class="field-label" for="rag-weights-select">${html('gui.rag.weights_label')}</label></div>
        <div class="settings-row-control rag-model-row"><select id="rag-weights-select"${disabled ? ' disabled' : ''}>${(w.availableWeights ?? ['fp32', 'fp16', 'int8']).map(option).join('')}</select>${note}
        ${w.hasUnusedWeights ? `<button type="button" class="btn btn-ghost btn-sm" id="rag-weights-prune">${html('gui.rag.weights_prune')}</button>` : ''}</div></div></details>`;
  };
  host.addEventListener('change', (e) => { if (e.target.id === 'rag-weights-select') draw(e.target.value); });
  host.addEventListener('click', async (e) => {
    if (e.target.closest('#rag-weights-apply')) {
      const weights = host.querySelector('#rag-weights-select').value;
      try {
        const status = await store.runOperation('rag-local-weights-save', t('gui.rag.weights_label'), () => Api.ragLocalWeightsSave({ weights }));
        store.toast(text(status?.downloadingModelId ? 'gui.rag.weights_downloading' : 'gui.rag.saved'), 'success');
      } catch (error) {
        store.toast(error, 'error');
      }
      await read();
      draw();
    } else if (e.target.closest('#rag-weights-prune')) {
      try {
        const r = await store.runOperation('rag-weights-prune', t('gui.rag.weights_prune'), () => Api.ragModelPruneWeights());
        store.toast(text('gui.rag.weights_pruned', { size: formatBytes(r?.freedBytes ?? 0) }), 'success');
      } catch (error) {
        store.toast(error, 'error');
      }
      await read();
      draw();
    }
  });
  listenEvent(LorvexEvents.ragStatus, async (status) => {
    if (!host.isConnected || !view.weights || status?.weights === view.weights.weights) return;
    await read();
    draw();
  }, bucket);
  await read();
  draw();
  return null;
}
