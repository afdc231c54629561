// The engines pane of the Components tab: the inference engine packages that are installed or
// downloading, with their size, the download progress, cancel and uninstall. A package the chat
// or the retrieval currently runs on is marked in use and cannot be uninstalled.
import { Api, LorvexEvents } from '../api.js';
import { engineLabelKey } from '../engine-flow.js';
import { listenEvent } from '../events.js';
import { formatBytes } from '../format.js';
import { html, t, text } from '../i18n.js';
import { store } from '../store.js';
import { enginesInUse } from '../remote-rules.js';
import { escapeHtml, icon } from '../ui.js';

export const COMPONENT_META = {
  ort: ['gui.components.tag_runtime', 'gui.components.desc_ort'],
  'ort-directml': ['gui.components.tag_gpu', 'gui.components.desc_ort_directml'],
  llama: ['gui.components.tag_runtime', 'gui.components.desc_llama'],
  'llama-vulkan': ['gui.components.tag_gpu', 'gui.components.desc_llama_vulkan'],
  'llama-cuda12': ['gui.components.tag_nvidia', 'gui.components.desc_llama_cuda12'],
  'llama-cuda13': ['gui.components.tag_nvidia', 'gui.components.desc_llama_cuda13'],
};
const componentMeta = (id) => COMPONENT_META[id] ?? ['gui.components.tag_runtime', 'gui.engine.section_desc'];

export function mountEnginesPane(host, { onCount } = {}) {
  const state = { engines: [], inUse: new Set(), progress: new Map(), bucket: new Set() };
  const live = () => host.isConnected;
  const visible = () => state.engines.filter((e) => e.state === 'ready' || e.state === 'downloading' || state.progress.has(e.id));
  const installed = () => state.engines.filter((e) => e.state === 'ready' && !state.progress.has(e.id));

  const progressBlock = (e) => {
    const p = state.progress.get(e.id);
    if (!p && e.state !== 'downloading') return '';
    if (p?.phase === 'extracting') return `<div class="engine-progress"><span class="settings-hint">${html('gui.engine.extracting')}</span><progress max="100" value="100"></progress></div>`;
    const total = Number(p?.total) || Number(e.downloadBytes) || Number(e.totalBytes) || 0;
    const done = Number(p?.downloaded) || 0;
    const percent = total > 0 ? Math.min(100, Math.round((done * 100) / total)) : 0;
    return `<div class="engine-progress"><span class="settings-hint tabular">${html('gui.engine.downloading', { done: formatBytes(done), total: formatBytes(total) })}</span><progress max="100" value="${percent}"></progress></div>`;
  };
  const card = (e) => {
    const [tag, desc] = componentMeta(e.id);
    const downloading = e.state === 'downloading' || state.progress.has(e.id);
    const used = state.inUse.has(e.id);
    const p = state.progress.get(e.id);
    const size = downloading ? `${formatBytes(Number(p?.downloaded) || 0)} / ${formatBytes(Number(p?.total) || Number(e.downloadBytes) || 0)}` : formatBytes(Number(e.totalBytes) || 0);
    const action = downloading
      ? `<button type="button" class="btn btn-sm" data-engine-action="cancel">${html('gui.tasks.cancel')}</button>`
      : used ? `<button type="button" class="btn btn-sm" disabled title="${escapeHtml(t('gui.components.in_use_tooltip'))}">${html('gui.components.action_uninstall')}</button>`
        : `<button type="button" class="btn btn-sm btn-danger" data-engine-action="uninstall">${icon('trash', 12)}${html('gui.components.action_uninstall')}</button>`;
    return `<article class="card engine-card" data-engine-id="${escapeHtml(e.id)}">
      <div class="engine-card-head"><span class="skill-card-icon">${icon('cpu', 18)}</span>
        <div class="engine-card-title"><strong>${html(engineLabelKey(e.id))}</strong>
          <div class="skill-card-badges"><span class="badge badge-neutral">${html(tag)}</span>
          ${used ? `<span class="badge badge-success" title="${escapeHtml(t('gui.components.in_use_tooltip'))}">${html('gui.components.badge_in_use')}</span>` : ''}
          ${downloading ? `<span class="badge badge-info">${html('gui.engine.state_downloading')}</span>` : ''}</div></div>
        <span class="settings-hint tabular engine-size">${escapeHtml(size)}</span></div>
      <p class="skill-card-desc">${html(desc)}</p>${progressBlock(e)}
      <div class="skill-card-actions">${action}</div></article>`;
  };
  const draw = () => {
    if (!live()) return;
    onCount?.(installed().length);
    const shown = visible();
    if (shown.length === 0) {
      host.innerHTML = `<section class="empty-state" id="engines-empty">${icon('archive', 28)}<h2>${html('gui.components.empty_title')}</h2><p>${html('gui.components.empty_desc')}</p></section>`;
      return;
    }
    const bytes = installed().reduce((sum, e) => sum + (Number(e.totalBytes) || 0), 0);
    host.innerHTML = `<p class="settings-hint" id="engines-summary">${html('gui.components.summary', { count: installed().length, size: (bytes / 1048576).toFixed(1) })}</p>
      <div class="engine-grid">${shown.map(card).join('')}</div>`;
  };

  async function refresh() {
    const quiet = (p, fallback) => p.catch(() => fallback);
    const [engines, chat, rag, rerank, perf, providers] = await Promise.all([
      quiet(Api.engineStatus(), []), quiet(Api.chatModelStatus({}), null), quiet(Api.ragStatus(), null),
      quiet(Api.ragRerankStatus(), null), quiet(Api.ragPerfGetConfig(), {}), quiet(Api.modelListProviders({ modelType: 'chat' }), []),
    ]);
    state.engines = Array.isArray(engines) ? engines : [];
    state.inUse = enginesInUse({ providers: Array.isArray(providers) ? providers : [], chat, rag, rerank, perf, engines: state.engines });
    draw();
  }

  host.addEventListener('click', async (e) => {
    const button = e.target.closest('[data-engine-action]');
    const cardEl = e.target.closest('[data-engine-id]');
    if (!button || !cardEl) return;
    const engine = state.engines.find((x) => x.id === cardEl.dataset.engineId);
    if (!engine) return;
    const name = t(engineLabelKey(engine.id));
    if (button.dataset.engineAction === 'cancel') {
      try { await Api.engineCancelDownload(); } catch (error) { store.toast(error, 'error'); }
      return;
    }
    const size = formatBytes(Number(engine.totalBytes) || 0);
    const ok = await store.confirm({ titleKey: 'gui.components.uninstall_confirm_title', titleParams: { name },
      bodyHtml: text('gui.components.uninstall_confirm_body', { name, size }), okDanger: true });
    if (ok !== true) return;
    try {
      await Api.engineRemove({ id: engine.id });
      store.toast(text('gui.components.uninstall_success', { name, size }), 'success');
    } catch (error) { store.toast(error, 'error'); }
    await refresh();
  });

  listenEvent(LorvexEvents.engineProgress, (p) => {
    if (!p?.id) return;
    if (p.phase === 'ready' || p.phase === 'error') {
      state.progress.delete(p.id);
      refresh();
      return;
    }
    state.progress.set(p.id, { downloaded: p.downloaded, total: p.total, phase: p.phase });
    const existing = host.querySelector(`[data-engine-id="${CSS.escape(p.id)}"] .engine-progress`);
    const engine = state.engines.find((x) => x.id === p.id);
    if (existing && engine) existing.outerHTML = progressBlock(engine);
    else draw();
  }, state.bucket);
  for (const ev of [LorvexEvents.chatModelStatus, LorvexEvents.ragStatus, LorvexEvents.perfProfile]) {
    listenEvent(ev, () => { if (live()) refresh(); }, state.bucket);
  }
  refresh();
  return { refresh, bucket: state.bucket };
}
