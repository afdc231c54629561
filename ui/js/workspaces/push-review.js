// The push review dialog: one modal per document in which the user picks the remote wiki
// category, sees what a fresh sync preview proposes (create, update, pull, a conflict to
// resolve, a gone article to re-create or unbind, or nothing to do) and confirms it. The dialog
// sends back exactly what it showed: the preview's push record unchanged, or a sync execution
// naming the action the user saw, which the back end recomputes and refuses when it changed.
import { Api } from '../api.js';
import { formatDate, html, t } from '../i18n.js';
import { store } from '../store.js';
import { loadWikiEditor } from '../wiki-editor-loader.js';
import { errorHtml, escapeHtml, formatError, icon, pushOutcomeVerdict } from '../ui.js';

const LOCAL = '__local__';
let openDialog = null;

const same = (a, b) => String(a ?? '').trim().toLowerCase() === String(b ?? '').trim().toLowerCase();
const categoryIdOf = (c) => String(c?.categoryId ?? c?.id ?? '');
const short = (hash) => (hash ? `<span title="${escapeHtml(hash)}">${escapeHtml(String(hash).slice(0, 12))}</span>` : '-');

export function closePushDialog() {
  if (openDialog) {
    const d = openDialog;
    openDialog = null;
    d.close();
  }
  document.getElementById('push-drawer-overlay-root')?.remove();
}
export const closePushDrawer = closePushDialog;

export function openPushDialog(documentId, options = {}) {
  closePushDialog();
  const el = document.createElement('dialog');
  el.id = 'modal-push-dialog';
  el.className = 'modal-card push-dialog';
  document.body.appendChild(el);
  let submitting = false;
  const dialog = {
    el,
    close() {
      if (openDialog === dialog) openDialog = null;
      if (el.open) el.close();
      el.remove();
      options.onClose?.();
    },
  };
  el.addEventListener('cancel', (e) => {
    e.preventDefault();
    if (!submitting) dialog.close();
  });
  el.addEventListener('click', (e) => {
    if (e.target === el && !submitting) dialog.close();
  });
  openDialog = dialog;
  el.showModal();
  renderPushWorkflow(el, documentId, {
    docView: options.docView,
    onClose: () => dialog.close(),
    setSubmitting: (value) => { submitting = value; },
  });
  return dialog;
}
export const openPushDrawer = openPushDialog;

export async function renderPushReview(container) {
  const id = store.get('selectedDocId');
  if (id) {
    await store.navigate('document-reader', { selectedDocId: id });
    openPushDialog(id);
  } else {
    await store.navigate('local-library');
  }
}

// What a category choice stands for.
export function resolveSelection(value, localCategory, categories) {
  const writable = categories.find((c) => c.write !== false) ?? categories[0];
  const record = (c) => ({ id: categoryIdOf(c), name: c.name ?? categoryIdOf(c), isNew: false, write: c.write !== false });
  const fresh = (name) => ({ id: '', name, isNew: true, write: true });
  if (value === LOCAL) {
    const match = categories.find((c) => same(c.name, localCategory));
    return match ? record(match) : fresh(localCategory);
  }
  const chosen = categories.find((c) => categoryIdOf(c) === value);
  if (chosen) return record(chosen);
  if (localCategory) return fresh(localCategory);
  if (writable) return record(writable);
  return { id: '', name: '', isNew: false, write: false };
}

// What the preview offers: the intent shown and the plan a confirmation would run.
export function previewPlan(preview, selection) {
  const blockers = preview?.blockers ?? [];
  if (blockers.includes('push_needs_retry')) {
    return { tone: 'skip', icon: '↻', title: 'gui.push_review.sync_needs_retry', desc: 'gui.push_review.sync_needs_retry_hint', plan: null };
  }
  if (blockers.includes('push_in_progress') || preview?.state === 'syncing') {
    return { tone: 'skip', icon: '⏳', title: 'gui.push_review.sync_in_progress', desc: 'gui.push_review.checking_status', plan: null };
  }
  const push = preview?.push_preview ?? null;
  const category = selection?.name ?? '';
  switch (preview?.action) {
    case 'needs_category':
      return { tone: 'skip', icon: 'ℹ️', title: 'gui.push_review.select_category_prompt', desc: 'gui.push_review.select_or_enter_category_to_continue', plan: null };
    case 'create':
      return {
        tone: 'create', icon: '✨', title: 'gui.push_review.create_new_article_create',
        desc: selection?.isNew ? 'gui.push_review.first_push_with_new_category' : 'gui.push_review.first_push_to_category',
        params: { category }, plan: push ? { kind: 'push' } : null, submitKey: 'gui.push_review.confirm_and_push_externally',
      };
    case 'push':
      return {
        tone: 'update', icon: '🔄', title: 'gui.push_review.update_existing_article_update', desc: 'gui.push_review.update_existing_desc',
        params: { article: preview?.binding?.target_article_id ?? '-' }, plan: push ? { kind: 'push' } : null,
        submitKey: 'gui.push_review.push_update',
      };
    case 'pull':
      return { tone: 'update', icon: '⬇️', title: 'gui.push_review.sync_pull_title', desc: 'gui.push_review.sync_pull_desc', plan: { kind: 'sync', resolution: 'remote' }, submitKey: 'gui.push_review.sync_pull_action' };
    case 'conflict':
      return {
        tone: 'conflict', icon: '⚠️', title: 'gui.push_review.sync_conflict_title', desc: 'gui.push_review.sync_conflict_desc', plan: null,
        actions: [['local', 'gui.push_review.sync_local_wins', true], ['remote', 'gui.push_review.sync_remote_wins'], ['copy', 'gui.push_review.sync_create_copy']],
      };
    case 'remote_missing':
      return {
        tone: 'conflict', icon: '🗑️', title: 'gui.push_review.sync_remote_missing_title', desc: 'gui.push_review.sync_remote_missing_desc', plan: null,
        actions: [['recreate', 'gui.push_review.sync_recreate', true], ['unbind', 'gui.push_review.sync_unbind']],
      };
    case 'none':
      if (push?.operation === 'skip') {
        return { tone: 'skip', icon: '☕', title: 'gui.push_review.skip_identical_content_skip', desc: 'gui.push_review.sync_already_identical', plan: { kind: 'push' }, submitKey: 'gui.push_review.sync_bind_only' };
      }
      return { tone: 'skip', icon: '☕', title: 'gui.push_review.sync_up_to_date', desc: 'gui.push_review.sync_skipped_done', plan: null };
    default:
      return { tone: 'update', icon: '📝', title: 'gui.push_review.ready_to_push', desc: 'gui.push_review.ready_to_push_desc', plan: null };
  }
}

// The execution record of a resolution, with the remote state the user saw.
export function executionRecord(documentId, resolution, preview, selection) {
  return {
    document_id: documentId,
    resolution,
    expected_action: preview?.action ?? '',
    target_category_id: selection?.id ? selection.id : null,
    target_category_name: selection?.isNew ? selection.name : null,
    expected_remote_hash: preview?.remote?.wiki_content_hash ?? null,
    expected_edit_version: preview?.remote?.edit_version ?? null,
  };
}

const RESULT_MESSAGES = {
  pulled: 'gui.push_review.sync_pulled', unbound: 'gui.push_review.sync_unbound_done',
  created: 'gui.push_review.sync_created', updated: 'gui.push_review.sync_updated',
};

export async function renderPushWorkflow(container, documentId, options = {}) {
  const close = () => (options.onClose ? options.onClose() : store.navigate('local-library'));
  const header = `<div class="modal-header"><h2 class="modal-title">🚀 ${html('gui.push_review.enterprise_knowledge_base_publishing')}</h2>
    <button type="button" class="btn btn-icon btn-ghost" data-push-close aria-label="${escapeHtml(t('gui.close'))}">${icon('x', 16)}</button></div>`;
  if (!documentId) {
    container.innerHTML = `${header}<div class="modal-body"><p>${html('gui.push_review.select_a_document_from_the_library_to_open_the_push')}</p></div>`;
    container.querySelector('[data-push-close]').addEventListener('click', close);
    return;
  }
  const [listing, bindings, view, docs] = await Promise.all([
    Api.collabCategories({ pageIndex: 1, pageSize: 100 }).catch(() => null),
    Api.collabListLocalArticles({}).catch(() => []),
    options.docView ? Promise.resolve(options.docView) : Api.docsView({ documentId }).catch(() => null),
    Api.docsList().catch(() => []),
  ]);
  const categories = Array.isArray(listing?.rows) ? listing.rows : Array.isArray(listing) ? listing : [];
  const binding = (bindings ?? []).find((b) => b.document_id === documentId && b.binding_status === 'active');
  const list = Array.isArray(docs) ? docs : (docs?.documents ?? docs?.items ?? []);
  const summary = list.find((d) => d.id === documentId) ?? {};
  const doc = view?.document ?? view ?? {};
  const localCategory = String(summary.category ?? summary.category_name ?? doc.category ?? doc.category_name ?? '').trim();
  const title = doc.title ?? summary.title ?? '';
  const versionNo = doc.current_version_no ?? view?.current_version_no ?? summary.current_version_no ?? 1;
  const assets = doc.assets ?? view?.assets ?? [];
  const markdown = view?.markdown ?? doc.markdown ?? '';

  let initial;
  if (binding && categories.some((c) => categoryIdOf(c) === binding.target_category_id)) initial = binding.target_category_id;
  else if (localCategory) initial = LOCAL;
  else initial = categoryIdOf(categories.find((c) => c.write !== false) ?? categories[0] ?? {});

  const optionsHtml = [];
  if (localCategory) {
    const matched = categories.some((c) => same(c.name, localCategory));
    optionsHtml.push(`<option value="${LOCAL}">${escapeHtml(t(matched ? 'gui.push_review.use_local_category_option' : 'gui.push_review.use_local_category_will_create', { category: localCategory }))}</option>`);
  }
  for (const c of categories) {
    const name = c.name ?? categoryIdOf(c);
    const ro = c.write === false ? ` (${t('gui.account_collaboration.read_only')})` : '';
    optionsHtml.push(`<option value="${escapeHtml(categoryIdOf(c))}">${escapeHtml(name + ro)}</option>`);
  }
  if (!optionsHtml.length) optionsHtml.push(`<option value="" disabled selected>${html('gui.push_review.no_categories_available')}</option>`);

  const fact = (key, value, attrName, params = {}) => `<div class="push-fact"><span class="push-fact-label">${html(key, params)}</span><span class="push-fact-value"${attrName ? ` data-fact="${attrName}"` : ''}>${value}</span></div>`;
  container.innerHTML = `${header}<div class="modal-body push-body">
    <section class="push-section">
      <div class="push-section-head"><h3>${html('gui.push_review.target_wiki_category_space')}</h3><span class="badge" data-push-pill></span></div>
      <select class="select" id="push-category">${optionsHtml.join('')}</select>
      <p class="push-hint" data-push-hint></p>
    </section>
    <section class="push-intent" data-tone="skip">
      <span class="push-intent-icon" data-intent-icon></span>
      <div><h3 data-intent-title></h3><p data-intent-desc></p><div class="push-actions" data-intent-actions hidden></div></div>
    </section>
    <section class="push-section">
      <h3>${html('gui.push_review.2_preview_chunks_and_data_boundaries')}</h3>
      <div class="push-facts">
        ${fact('gui.push_review.document_title', title ? escapeHtml(title) : html('gui.push_review.untitled_doc'))}
        ${fact('gui.push_review.document_version', `v${escapeHtml(versionNo)}`)}
        ${fact('gui.push_review.total_chunks', '-', 'chunks')}
        ${fact('gui.push_review.related_assets', `${escapeHtml(assets.length ?? 0)} ${html('gui.push_review.assets_count_unit')}`)}
        ${fact('gui.push_review.sync_hash_local', '-', 'local')}
        ${fact('gui.push_review.sync_hash_remote', '-', 'remote')}
        ${fact('gui.push_review.sync_remote_version', '-', 'version')}
        ${fact('gui.push_review.sync_checked_at', '-', 'checked', { time: '-' })}
      </div>
    </section></div>
    <div class="modal-footer">
      <button type="button" class="btn" data-push-cancel>${html('gui.cancel')}</button>
      <button type="button" class="btn btn-primary" id="push-submit" disabled>🚀 <span data-submit-label>${html('gui.push_review.confirm_and_push_externally')}</span></button>
    </div>`;
  const $ = (s) => container.querySelector(s);
  const select = $('#push-category');
  if (initial && [...select.options].some((o) => o.value === initial)) select.value = initial;
  let preview = null;
  let plan = null;
  let submitting = false;
  let serial = 0;

  const setSubmitting = (value) => {
    submitting = value;
    options.setSubmitting?.(value);
    $('[data-push-cancel]').disabled = value;
    $('[data-push-close]').disabled = value;
    for (const b of container.querySelectorAll('[data-intent-actions] button')) b.disabled = value;
  };
  const intent = (tone, iconText, titleKey, desc, params = {}) => {
    $('.push-intent').dataset.tone = tone;
    $('[data-intent-icon]').textContent = iconText;
    $('[data-intent-title]').innerHTML = html(titleKey, params);
    $('[data-intent-desc]').innerHTML = desc;
    const row = $('[data-intent-actions]');
    row.hidden = true;
    row.innerHTML = '';
  };
  const setPlan = (next, submitKey) => {
    plan = next;
    $('#push-submit').disabled = !next;
    $('[data-submit-label]').innerHTML = html(submitKey ?? 'gui.push_review.confirm_and_push_externally');
  };
  const selection = () => resolveSelection(select.value, localCategory, categories);
  const drawPill = () => {
    const s = selection();
    const pill = $('[data-push-pill]');
    if (!s.name) {
      pill.className = 'badge badge-warning';
      pill.innerHTML = html('gui.push_review.select_category_prompt');
    } else if (s.isNew) {
      pill.className = 'badge badge-info';
      pill.innerHTML = `+ ${html('gui.push_review.will_create_in_cloud')}`;
    } else {
      pill.className = 'badge badge-success';
      pill.innerHTML = `✓ ${html('gui.push_review.cloud_category_matched')}`;
    }
    const hint = $('[data-push-hint]');
    if (select.value === LOCAL || (!select.value && localCategory)) hint.innerHTML = html('gui.push_review.default_local_category_hint', { category: localCategory });
    else if (!localCategory) hint.innerHTML = s.name ? html('gui.push_review.no_local_category_hint', { category: s.name }) : html('gui.push_review.select_category_prompt');
    else hint.innerHTML = html('gui.push_review.selected_category_hint', { category: s.name });
  };
  const showPreview = (p) => {
    const s = selection();
    $('[data-fact="local"]').innerHTML = short(p?.local?.wiki_content_hash);
    $('[data-fact="remote"]').innerHTML = short(p?.remote?.wiki_content_hash);
    $('[data-fact="version"]').textContent = p?.remote?.edit_version ?? '-';
    $('[data-fact="checked"]').textContent = p?.remote?.checked_at ? formatDate(p.remote.checked_at) : '-';
    $('[data-fact="chunks"]').innerHTML = p?.push_preview ? `${escapeHtml(p.push_preview.chunks_count)} ${html('gui.push_review.chunks')}` : '-';
    setPlan(null);
    const view = previewPlan(p, s);
    intent(view.tone, view.icon, view.title, html(view.desc, view.params ?? {}), view.params ?? {});
    if (view.plan) setPlan(view.plan, view.submitKey);
    if (view.actions) {
      const row = $('[data-intent-actions]');
      row.innerHTML = view.actions.map(([resolution, key, primary]) =>
        `<button type="button" class="btn${primary ? ' btn-primary' : ''}" data-resolution="${resolution}">${html(key)}</button>`).join('');
      row.hidden = false;
      for (const b of row.querySelectorAll('[data-resolution]')) {
        b.addEventListener('click', () => run({ kind: 'sync', resolution: b.dataset.resolution }, true));
      }
    }
  };
  const runPreview = async () => {
    const mine = ++serial;
    const s = selection();
    setPlan(null);
    if (!s.name && !s.id) {
      intent('skip', 'ℹ️', 'gui.push_review.select_category_prompt', html('gui.push_review.select_or_enter_category_to_continue'));
      return;
    }
    intent('skip', '⏳', 'gui.push_review.checking_status', html('gui.push_review.generating_normalized_chunks_and_checking_duplicates'));
    if (markdown.includes('|')) {
      try {
        const editor = await loadWikiEditor();
        editor.assertWithinLimits?.(markdown);
      } catch (error) {
        if (mine !== serial) return;
        if (error?.name === 'TableLimitError') {
          intent('conflict', '⚠️', 'gui.editor.large_table.too_large', '');
        } else {
          intent('conflict', '⚠️', 'gui.push_review.check_failed', errorHtml(error));
        }
        return;
      }
    }
    try {
      const p = await Api.collabSyncPreview({
        documentId,
        targetCategoryId: s.id || null,
        targetCategoryName: s.isNew ? s.name : null,
      });
      if (mine !== serial || !container.isConnected) return;
      preview = p;
      showPreview(p);
    } catch (error) {
      if (mine !== serial || !container.isConnected) return;
      preview = null;
      setPlan(null);
      intent('conflict', '⚠️', 'gui.push_review.check_failed', errorHtml(error));
    }
  };
  const run = async (chosen, fromResolution) => {
    if (submitting || !chosen) return;
    const revision = store.sessionRevision;
    setSubmitting(true);
    const submit = $('#push-submit');
    submit.disabled = true;
    $('[data-submit-label]').innerHTML = html('gui.push_review.syncing');
    try {
      let message;
      let tone;
      if (chosen.kind === 'sync') {
        const outcome = await Api.collabSyncExecute({ execution: executionRecord(documentId, chosen.resolution, preview, selection()) });
        if (store.sessionRevision !== revision) return;
        message = outcome?.message ?? t(RESULT_MESSAGES[outcome?.result] ?? 'gui.push_review.sync_skipped_done');
        tone = outcome?.message ? (outcome.tone ?? 'success') : (fromResolution || ['pulled', 'created', 'updated'].includes(outcome?.result) ? 'success' : 'info');
      } else {
        const outcome = await Api.collabPushExecute({ preview: preview.push_preview, confirm: true });
        if (store.sessionRevision !== revision) return;
        const verdict = pushOutcomeVerdict(outcome);
        message = verdict.message;
        tone = verdict.tone;
      }
      store.toast(message, tone);
      store.emit('documentschanged', { id: documentId });
      setSubmitting(false);
      close();
    } catch (error) {
      if (store.sessionRevision !== revision) return;
      setSubmitting(false);
      const code = error?.code ?? error?.error?.code;
      if (code === 'SYNC_STALE') {
        store.toast(t('gui.push_review.sync_stale'), 'warning');
        runPreview();
      } else if (code === 'SYNC_APPROVAL_PENDING') {
        setPlan(null);
        intent('conflict', '🛑', 'gui.push_review.sync_approval_blocked', errorHtml(error));
      } else if (code === 'SYNC_IN_PROGRESS') {
        setPlan(null);
        intent('skip', '⏳', 'gui.push_review.sync_in_progress', errorHtml(error));
      } else {
        store.toast(formatError(error), 'error');
        runPreview();
      }
    }
  };
  $('[data-push-close]').addEventListener('click', () => { if (!submitting) close(); });
  $('[data-push-cancel]').addEventListener('click', () => { if (!submitting) close(); });
  $('#push-submit').addEventListener('click', () => run(plan, false));
  select.addEventListener('change', () => { drawPill(); runPreview(); });
  drawPill();
  await runPreview();
}
