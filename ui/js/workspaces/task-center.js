// The task centre: the vault's background tasks (filters by status group and category, pages,
// pipeline and agent cards, retry, resume, cancel and details) and the page's own recent
// operations. Progress events schedule at most one list read per second; every timer,
// subscription and late event registration is released when the route is left.
import { Api, LorvexEvents, validCode } from '../api.js';
import { listenEvent, releaseEvents } from '../events.js';
import { html, label, presentation, renderText, text, formatDate } from '../i18n.js';
import { store } from '../store.js';
import { formatBytes } from '../format.js';
import { errorHtml, escapeHtml, formatError, icon, renderPagination } from '../ui.js';

const GROUPS = {
  active: ['queued', 'running', 'syncing', 'pending', 'processing', 'planning', 'suspended', 'paused', 'verification_pending'],
  done: ['succeeded', 'synced', 'completed'],
  failed: ['failed'],
  cancelled: ['cancelled', 'canceled', 'cancelling'],
};
const STATUS_TABS = [['all', 'gui.tasks.filter_all'], ['active', 'gui.tasks.filter_pending'], ['done', 'gui.tasks.filter_done'],
  ['failed', 'gui.tasks.filter_failed'], ['cancelled', 'gui.tasks.filter_cancelled']];
const CATEGORIES = [['all', 'gui.tasks.cat_all'], ['pipeline', 'gui.tasks.filter_pipeline'], ['indexing', 'gui.tasks.filter_indexing'],
  ['download', 'gui.tasks.filter_download'], ['agent', 'gui.tasks.filter_agent'], ['hardware', 'gui.tasks.filter_hardware']];
const TYPE_ICONS = {
  import: 'download', ocr: 'scan', clean: 'sparkles', push: 'upload', sync: 'refresh', model_download: 'download',
  rag_indexing: 'database', rag_index_failed: 'alert-circle', gpu_probe: 'cpu', perf_profile: 'activity',
};
const INTERNAL_OPS = ['-after-delete', '-providers', '-preflight', '-quote', 'article-status'];
const REFRESH_EVENTS = [LorvexEvents.ragModelProgress, LorvexEvents.gpuProbe, LorvexEvents.perfProfile, LorvexEvents.chatTuneProgress,
  LorvexEvents.agentStatus, LorvexEvents.agentDone, LorvexEvents.agentError];

export const categoryOf = (task) => (task?.category && CATEGORIES.some(([c]) => c === task.category) ? task.category : 'pipeline');
export const groupOf = (status) => Object.keys(GROUPS).find((g) => GROUPS[g].includes(status)) ?? null;

function statusTone(status) {
  if (GROUPS.done.includes(status)) return 'success';
  if (['running', 'syncing', 'pending', 'processing', 'cancelling', 'planning'].includes(status)) return 'info';
  if (status === 'failed') return 'danger';
  if (['queued', 'verification_pending', 'suspended', 'paused'].includes(status)) return 'warning';
  return 'neutral';
}

// The page's label of a status; a status it has no label for shows the back end's own text.
function statusBadge(status, statusText = '') {
  let l = status === 'cancelling' ? text('gui.ux.shell.cancelling') : label('state', status);
  if (l === status && statusText) l = statusText;
  return `<span class="badge badge-${statusTone(status)}">${renderText(l)}</span>`;
}

function blockerBadge(category) {
  if (!category || category === 'none') return '';
  const warn = ['credentials', 'network', 'quality', 'user_confirmation', 'provider'];
  const danger = ['remote_index', 'vault'];
  if (warn.includes(category) || danger.includes(category) || category === 'unknown') {
    const tone = warn.includes(category) ? 'warning' : danger.includes(category) ? 'danger' : 'neutral';
    return `<span class="badge badge-${tone}">${html(`gui.tasks.blocker.${category}`)}</span>`;
  }
  return `<span class="badge badge-neutral">${html('gui.tasks.blocked')}: ${escapeHtml(category)}</span>`;
}

export function friendlyDuration(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  if (total < 60) return text('gui.tasks.duration_seconds', { seconds: Math.max(1, total) });
  if (total >= 3600) return text('gui.tasks.duration_hours', { hours: Math.floor(total / 3600), minutes: Math.floor((total % 3600) / 60) });
  return text('gui.tasks.duration_minutes', { minutes: Math.floor(total / 60), seconds: total % 60 });
}

export function taskDuration(task) {
  const agentSteps = Number(task?.details?.currentStep ?? 0);
  if (categoryOf(task) === 'agent' && GROUPS.cancelled.includes(task.status) && !(agentSteps > 0)) {
    return text('gui.tasks.duration_not_executed');
  }
  const start = Date.parse(task?.created_at);
  if (Number.isNaN(start)) return null;
  const active = GROUPS.active.includes(task.status);
  let end = active ? Date.now() : Date.parse(task?.updated_at);
  if (Number.isNaN(end)) end = Date.now();
  return text(active ? 'gui.tasks.elapsed_running' : 'gui.tasks.elapsed_finished', { duration: friendlyDuration(end - start) });
}

export function importBadge(details = {}) {
  const total = Number(details.total ?? 0);
  const ok = Number(details.succeeded ?? 0);
  const failed = Number(details.failed ?? 0);
  if (failed === 0 && ok > 0 && total === ok) return `<span class="badge badge-success">${html('gui.tasks.import_all_succeeded', { count: ok })}</span>`;
  if (failed > 0) return `<span class="badge badge-danger">${html('gui.tasks.import_mixed_result', { succeeded: ok, failed })}</span>`;
  return `<span class="badge badge-neutral">${html('gui.tasks.import_summary_badge', { total, succeeded: ok })}</span>`;
}

function ragDetail(task) {
  const d = task.details ?? {};
  return text('gui.tasks.rag_indexing_detail', { indexed: d.indexed_chunks ?? 0, total: d.total_chunks ?? 0, pending: d.pending_documents ?? 0 });
}

function progressBlock(task) {
  const p = task.progress ?? {};
  if (!(Number(p.total) > 0)) return '';
  const pct = Math.max(0, Math.min(100, Math.round(Number(p.percent ?? 0))));
  let count = '';
  if (task.task_type === 'gpu_probe') count = `${p.current ?? 0} / ${p.total}`;
  else if (task.task_type !== 'perf_profile') count = `${formatBytes(p.current ?? 0)} / ${formatBytes(p.total)}`;
  return `<div class="task-progress"><div class="progress"><span style="width:${pct}%"></span></div>` +
    `<div class="tabular">${escapeHtml(count)}${count ? ' · ' : ''}${pct}%</div></div>`;
}

function pipelineCard(task) {
  const group = groupOf(task.status);
  const title = presentation(task.subject_title ?? task.id, task.subject_title_presentation ?? task.subject_title ?? task.id);
  const meta = [escapeHtml(task.created_at ? formatDate(task.created_at) : '-')];
  const dur = taskDuration(task);
  if (dur) meta.push(renderText(dur));
  if (task.task_type === 'import') meta.push(importBadge(task.details ?? {}));
  if (task.task_type === 'rag_indexing') meta.push(renderText(ragDetail(task)));
  else if (group === 'active' && task.progress?.stage_key) meta.push(html(task.progress.stage_key));
  if (Number(task.attempts) > 1) meta.push(html('gui.tasks.attempts_tag', { count: task.attempts }));
  const buttons = [];
  if (task.retryable) {
    buttons.push(task.status === 'failed'
      ? `<button class="btn btn-sm" type="button" data-act="retry">${html('gui.tasks.retry_original')}</button>`
      : `<button class="btn btn-sm" type="button" data-act="resume">${html('gui.tasks.resume_verify')}</button>`);
  }
  if (task.cancellable) buttons.push(`<button class="btn btn-sm btn-danger" type="button" data-act="cancel">${html('gui.tasks.cancel')}</button>`);
  buttons.push(`<button class="btn btn-sm btn-ghost" type="button" data-act="details">${html('gui.tasks.details')}</button>`);
  let banner = '';
  const blocked = task.blocker_category && task.blocker_category !== 'none';
  if (group !== 'done' && group !== 'active' && (task.status === 'failed' || blocked)) {
    const explanation = renderText(presentation(task.blocker_explanation ?? '', task.blocker_presentation ?? task.blocker_explanation ?? ''));
    const next = renderText(presentation(task.next_step ?? '', task.next_step_presentation ?? task.next_step ?? ''));
    banner = `<div class="alert${task.status === 'failed' ? '' : ' alert-warning'}">${explanation}${next ? ` · ${next}` : ''}</div>`;
  }
  return `<article class="task-card" data-task-id="${escapeHtml(task.id)}" data-task-type="${escapeHtml(task.task_type)}">
    <div class="task-head">${icon(TYPE_ICONS[task.task_type] ?? 'file', 16)}<span class="task-title">${renderText(title)}</span>
    ${statusBadge(task.status, task.status_text)}${group !== 'done' ? blockerBadge(task.blocker_category) : ''}</div>
    <div class="task-meta">${meta.join('<span>·</span>')}</div>
    ${group === 'active' ? progressBlock(task) : ''}${banner}
    <div class="task-actions">${buttons.join('')}</div></article>`;
}

// An agent row's status says more than its word (waiting for an answer, interrupted, delivering):
// the back end's text, in the tone of the word.
function agentStatusBadge(task) {
  if (!task.status_text || task.status === 'cancelling') return statusBadge(task.status);
  return `<span class="badge badge-${statusTone(task.status)}">${escapeHtml(task.status_text)}</span>`;
}

function agentCard(task) {
  const d = task.details ?? {};
  const raw = task.progress?.percent ?? d.planProgress ?? 0;
  const pct = Math.max(0, Math.min(100, Math.round(Number(raw) || 0)));
  const session = d.sessionId ?? task.subject_id;
  const active = groupOf(task.status) === 'active';
  const meta = [escapeHtml(task.created_at ? formatDate(task.created_at) : '-')];
  const dur = taskDuration(task);
  if (dur) meta.push(renderText(dur));
  if (active && d.currentStep) {
    meta.push(Number(d.maxSteps) > 0 ? html('gui.tasks.agent_steps', { current: d.currentStep, total: d.maxSteps })
      : html('gui.tasks.agent_steps_unbounded', { current: d.currentStep }));
  }
  const buttons = [];
  if (session) buttons.push(`<button class="btn btn-sm" type="button" data-act="open-session" data-session="${escapeHtml(session)}">${html('gui.tasks.agent_open_session')}</button>`);
  buttons.push(`<button class="btn btn-sm btn-ghost" type="button" data-act="details">${html('gui.tasks.details')}</button>`);
  if (task.cancellable) buttons.push(`<button class="btn btn-sm btn-danger" type="button" data-act="cancel">${html('gui.tasks.cancel')}</button>`);
  return `<article class="task-card task-card--agent" data-task-id="${escapeHtml(task.id)}" data-task-type="${escapeHtml(task.task_type)}">
    <div class="task-head">${icon('zap', 16)}<span class="task-title">${escapeHtml(task.subject_title ?? task.id)}</span>${agentStatusBadge(task)}${groupOf(task.status) !== 'done' ? blockerBadge(task.blocker_category) : ''}</div>
    <div class="task-meta">${meta.join('<span>·</span>')}</div>
    ${active ? `<div class="task-progress"><div class="progress"><span style="width:${pct}%"></span></div><div>${html('gui.tasks.agent_plan_progress', { percent: pct })}</div></div>` : ''}
    <div class="task-actions">${buttons.join('')}</div></article>`;
}

function operationPercent(op) {
  const p = op.progress;
  if (!p) return null;
  if (p.phase === 'extracting') return 100;
  if (!(Number(p.total) > 0)) return null;
  return Math.min(100, Math.round((Number(p.completed ?? 0) / Number(p.total)) * 100));
}

function resultSummary(s) {
  if (!s) return '';
  if (s.messageKey) return html(s.messageKey, s.params ?? {});
  if (s.kind === 'status') return html('gui.ux.shell.summary_status', { count: s.count, mode: text(s.cached ? 'gui.ux.shell.cached' : 'gui.ux.shell.live') });
  if (s.kind === 'push') return html('gui.ux.shell.summary_push', { count: s.count, unconfirmed: s.unconfirmed });
  return '';
}

function renderOperations(card) {
  const ops = (store.get('operations') ?? []).filter((o) => !INTERNAL_OPS.some((m) => String(o.key).includes(m)));
  card.hidden = ops.length === 0;
  if (!ops.length) {
    card.innerHTML = '';
    return;
  }
  const anyRunning = ops.some((o) => o.status === 'running');
  const rows = ops.map((o) => {
    const pct = o.status === 'running' ? operationPercent(o) : null;
    const end = o.status === 'running' ? Date.now() : Date.parse(o.finished_at ?? '') || Date.now();
    const elapsed = friendlyDuration(end - (Date.parse(o.started_at) || Date.now()));
    const tone = o.status === 'running' ? ['info', 'gui.tasks.running'] : o.status === 'failed' ? ['danger', 'gui.tasks.failed'] : ['success', 'gui.tasks.completed'];
    let detail = '';
    if (o.status === 'running' && o.progress) {
      const p = o.progress;
      detail = `<div style="flex-basis:100%"><div class="progress"><span style="width:${pct ?? 0}%"></span></div>` +
        `<div class="task-meta"><span>${escapeHtml(p.stage ?? '')}</span><span class="tabular">${Number(p.total) > 0 ? `${formatBytes(p.completed ?? 0)} / ${formatBytes(p.total)} (${pct ?? 0}%)` : ''}</span></div></div>`;
    }
    return `<div class="op-row"><span>${renderText(o.label)}</span>${pct !== null ? `<span class="badge badge-info">${pct}%</span>` : ''}` +
      `<span class="task-meta">${renderText(elapsed)}</span>${resultSummary(o.resultSummary)}` +
      `${o.error ? `<span class="form-error">${errorHtml(o.errorCode ? { ...o.error, code: o.errorCode } : o.error)}</span>` : ''}` +
      `<span class="badge badge-${tone[0]}">${html(tone[1])}</span>${detail}</div>`;
  }).join('');
  card.innerHTML = `<div class="ops-head"><strong>${html(anyRunning ? 'gui.tasks.session_operations_active' : 'gui.tasks.session_operations')}</strong>` +
    `<button id="btn-clear-operations" class="btn btn-sm btn-ghost" type="button">${html('gui.tasks.clear_operations')}</button></div>${rows}`;
  card.querySelector('#btn-clear-operations').addEventListener('click', () => {
    store.set('operations', (store.get('operations') ?? []).filter((o) => o.status === 'running'));
  });
}

function detailBody(task) {
  const rows = [];
  const add = (k, v) => rows.push(`<dt>${html(k)}</dt><dd>${v}</dd>`);
  add('gui.tasks.detail_type', renderText(label('task', task.task_type)));
  add('gui.tasks.detail_status', statusBadge(task.status));
  add('gui.tasks.detail_started', escapeHtml(task.created_at ? formatDate(task.created_at) : '-'));
  const dur = taskDuration(task);
  if (dur) add('gui.tasks.detail_duration', renderText(dur));
  if (task.updated_at && task.updated_at !== task.created_at) add('gui.tasks.detail_updated', escapeHtml(formatDate(task.updated_at)));
  const d = task.details ?? {};
  if (task.task_type === 'import') {
    add('gui.tasks.detail_total', escapeHtml(d.total ?? 0));
    add('gui.tasks.detail_succeeded', escapeHtml(d.succeeded ?? 0));
    add('gui.tasks.detail_skipped', escapeHtml(d.skipped ?? 0));
    if (Number(d.failed) > 0) add('gui.tasks.detail_failed', escapeHtml(d.failed));
    if (Array.isArray(d.root_paths)) add('gui.tasks.detail_paths', escapeHtml(d.root_paths.join(', ')));
  }
  if (task.task_type === 'rag_indexing') {
    add('gui.tasks.detail_status_text', escapeHtml(task.status_text ?? ''));
    add('gui.tasks.detail_indexing', renderText(ragDetail(task)));
  }
  if (categoryOf(task) === 'agent') {
    const prompt = Number(d.tokenPrompt ?? 0);
    const completion = Number(d.tokenCompletion ?? 0);
    const lang = document.documentElement.lang || undefined;
    const fmt = (n) => new Intl.NumberFormat(lang).format(n);
    let tokens;
    if (prompt + completion > 0) tokens = html('gui.tasks.detail_tokens_desc', { total: fmt(prompt + completion), prompt: fmt(prompt), completion: fmt(completion) });
    else if (GROUPS.cancelled.includes(task.status) && !(Number(d.currentStep) > 0)) tokens = html('gui.tasks.detail_tokens_none_cancelled');
    else tokens = html('gui.tasks.detail_tokens_none_unreported');
    add('gui.tasks.detail_tokens', tokens);
    if (d.currentStep) {
      add('gui.tasks.detail_steps', Number(d.maxSteps) > 0 ? html('gui.tasks.agent_steps', { current: d.currentStep, total: d.maxSteps })
        : html('gui.tasks.agent_steps_unbounded', { current: d.currentStep }));
    }
  }
  if (task.status === 'failed' || (task.blocker_category && task.blocker_category !== 'none')) {
    rows.push(`<dt></dt><dd>${html('gui.tasks.blocker_reason', { reason: presentation(task.blocker_explanation ?? '', task.blocker_presentation ?? task.blocker_explanation ?? '') })}</dd>`);
    rows.push(`<dt></dt><dd>${html('gui.tasks.recommended_action', { action: presentation(task.next_step ?? '', task.next_step_presentation ?? task.next_step ?? '') })}</dd>`);
  }
  const diag = d.error_details ?? task.error_code;
  const diagText = diag === undefined || diag === null ? '' : (typeof diag === 'object' ? JSON.stringify(diag, null, 2) : String(diag));
  return `<dl class="detail-list">${rows.join('')}</dl>` +
    (diagText ? `<details><summary>${html('gui.tasks.detail_diagnostics')}</summary><pre class="diagnostics">${escapeHtml(diagText)}</pre></details>` : '');
}

function commandMissing(error) {
  const d = error && typeof error === 'object' && error.error && typeof error.error === 'object' ? error.error : error;
  return !!d && typeof d === 'object' && d.code === 'COMMAND_NOT_BUILT';
}

export async function renderTaskCenter(container) {
  const route = 'task-center';
  const bucket = new Set();
  const unsubs = [];
  let refreshTimer = 0;
  let tick = 0;
  let refreshing = false;
  let again = false;
  const view = { status: 'all', category: 'all', page: 1, pageSize: 20 };

  let listError = null;
  try {
    store.set('tasks', (await Api.tasksList()) ?? []);
  } catch (error) {
    // A build without the task list has no tasks to show; that is not an error for the user.
    if (commandMissing(error)) store.set('tasks', []);
    else listError = error;
  }
  if (!container.isConnected) return;
  container.innerHTML = `<header class="page-header"><div><h1 class="page-title">${html('gui.tasks.title')}</h1></div>
    <div class="page-actions"><button id="btn-tasks-refresh" class="btn" type="button">${icon('refresh', 15)}${html('gui.tasks.refresh')}</button></div></header>
    <section id="task-operations" class="card ops-card" hidden></section>
    ${listError ? `<div class="alert alert-danger" role="alert">${errorHtml(listError)}</div>` : ''}
    <div class="tabs" id="task-status-tabs" role="group"></div>
    <div class="pills" id="task-category-pills" role="group"></div>
    <div id="task-list" class="task-list"></div><div id="task-pagination"></div>`;
  container.querySelector('#btn-tasks-refresh').addEventListener('click', () => store.navigate(route));
  const opsCard = container.querySelector('#task-operations');

  const drawList = () => {
    if (!container.isConnected) return;
    const all = store.get('tasks') ?? [];
    const catCount = (c) => (c === 'all' ? all.length : all.filter((t) => categoryOf(t) === c).length);
    container.querySelector('#task-category-pills').innerHTML = CATEGORIES.map(([c, key]) =>
      `<button class="pill" type="button" data-category="${c}" aria-pressed="${view.category === c}">${html(key)} <span class="tabular">${catCount(c)}</span></button>`).join('');
    const inCat = view.category === 'all' ? all : all.filter((t) => categoryOf(t) === view.category);
    const statusCount = (s) => (s === 'all' ? inCat.length : inCat.filter((t) => groupOf(t.status) === s).length);
    container.querySelector('#task-status-tabs').innerHTML = STATUS_TABS.map(([s, key]) =>
      `<button class="tab" type="button" data-status="${s}" aria-pressed="${view.status === s}">${html(key)} <span class="tabular">${statusCount(s)}</span></button>`).join('');
    const shown = view.status === 'all' ? inCat : inCat.filter((t) => groupOf(t.status) === view.status);
    const pages = Math.max(1, Math.ceil(shown.length / view.pageSize));
    view.page = Math.min(Math.max(1, view.page), pages);
    const slice = shown.slice((view.page - 1) * view.pageSize, view.page * view.pageSize);
    const list = container.querySelector('#task-list');
    if (!slice.length) {
      list.innerHTML = `<section class="empty-state">${icon('check-circle', 28)}<h2>${html('gui.tasks.no_tasks_title')}</h2><p>${html('gui.tasks.no_tasks_description')}</p></section>`;
    } else {
      list.innerHTML = slice.map((t) => (categoryOf(t) === 'agent' ? agentCard(t) : pipelineCard(t))).join('');
    }
    const pag = container.querySelector('#task-pagination');
    pag.innerHTML = renderPagination(view.page, view.pageSize, shown.length, { prefix: 'task-pagi' });
    pag.querySelector('#task-pagi-size').addEventListener('change', (e) => { view.pageSize = Number(e.target.value) || 20; view.page = 1; drawList(); });
    pag.querySelector('#task-pagi-prev').addEventListener('click', () => { view.page -= 1; drawList(); });
    pag.querySelector('#task-pagi-next').addEventListener('click', () => { view.page += 1; drawList(); });
  };

  const refresh = async () => {
    if (refreshing) {
      again = true;
      return;
    }
    refreshing = true;
    try {
      do {
        again = false;
        try { store.set('tasks', (await Api.tasksList()) ?? []); } catch { /* silent; the next manual refresh shows it */ }
      } while (again && container.isConnected);
    } finally {
      refreshing = false;
    }
  };
  const scheduleRefresh = () => {
    if (refreshTimer) return;
    refreshTimer = setTimeout(() => { refreshTimer = 0; refresh(); }, 1000);
  };
  const findTask = (card) => (store.get('tasks') ?? []).find((t) => t.id === card.dataset.taskId && t.task_type === card.dataset.taskType);

  container.addEventListener('click', async (e) => {
    const pill = e.target.closest('[data-category]');
    if (pill) { view.category = pill.dataset.category; view.page = 1; drawList(); return; }
    const tab = e.target.closest('[data-status]');
    if (tab) { view.status = tab.dataset.status; view.page = 1; drawList(); return; }
    const btn = e.target.closest('[data-act]');
    if (!btn) return;
    const card = btn.closest('.task-card');
    const task = card && findTask(card);
    if (!task && btn.dataset.act !== 'open-session') return;
    const act = btn.dataset.act;
    if (act === 'open-session') {
      store.navigate('chat', { selectedSessionId: btn.dataset.session });
    } else if (act === 'retry' || act === 'resume') {
      btn.disabled = true;
      try {
        const resume = act === 'resume';
        const result = await store.runOperation(`task-retry:${task.task_type}:${task.id}`, text(resume ? 'gui.tasks.resume' : 'gui.tasks.retry'),
          () => (resume ? Api.tasksResume({ taskType: task.task_type, taskId: task.id }) : Api.tasksRetry({ taskType: task.task_type, taskId: task.id })),
          { subjects: task.subject_id ? [task.subject_id] : [], resumingTask: { id: task.id, task_type: task.task_type } });
        store.toast(text('gui.tasks.original_task_processed', { status: text(`gui.tasks.status.${result?.status}`) }), 'success');
      } catch (error) {
        store.toast(error, 'error');
      }
      store.navigate(route);
    } else if (act === 'cancel') {
      const download = task.task_type === 'model_download';
      const ok = await store.confirm({
        titleKey: download ? 'gui.tasks.cancel_download_title' : 'gui.tasks.cancel_title',
        bodyHtml: text(download ? 'gui.tasks.cancel_download_body' : 'gui.tasks.cancel_body'),
        okTextKey: download ? 'gui.tasks.cancel_download_ok' : 'gui.tasks.cancel', okDanger: true,
      });
      if (ok !== true) return;
      btn.disabled = true;
      store.set('tasks', (store.get('tasks') ?? []).map((t) => (t === task ? { ...t, status: 'cancelling' } : t)));
      try {
        await store.runOperation(`task-cancel:${task.task_type}:${task.id}`, text('gui.tasks.cancel'), () => Api.tasksCancel({ taskType: task.task_type, taskId: task.id }));
        store.navigate(route);
      } catch (error) {
        try { store.set('tasks', (await Api.tasksList()) ?? []); } catch { /* keep the cancelling mark */ }
        store.toast(error, 'error');
      }
    } else if (act === 'details') {
      let detail = task;
      try {
        detail = await store.runOperation(`task-detail:${task.task_type}:${task.id}`, text('gui.tasks.read_detail'), () => Api.tasksGet({ taskType: task.task_type, taskId: task.id })) ?? task;
      } catch {
        detail = task;
      }
      await store.confirm({ titleKey: 'gui.tasks.detail_title', titleParams: { title: detail.subject_title ?? detail.id }, bodyHtml: detailBody(detail), okTextKey: 'gui.close', hideCancel: true });
    }
  });

  unsubs.push(store.on('tasks', drawList));
  unsubs.push(store.on('operations', () => renderOperations(opsCard)));
  for (const ev of REFRESH_EVENTS) listenEvent(ev, scheduleRefresh, bucket);
  tick = setInterval(() => renderOperations(opsCard), 1000);
  const leave = store.on('workspaceleave', (left) => {
    if (left !== route) return;
    clearTimeout(refreshTimer);
    clearInterval(tick);
    for (const u of unsubs) u();
    releaseEvents(bucket);
    leave();
  });
  renderOperations(opsCard);
  drawList();
}

export { formatError, validCode };
