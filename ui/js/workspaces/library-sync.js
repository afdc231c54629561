// Syncing the library's checked documents to the remote wiki (connected account only): a dialog
// names how many documents and local categories go where, offers the target (automatic, one
// remote category or a new one), whether conflicts are skipped, and the documents themselves;
// the run then previews each checked document against its target and pushes what the preview
// proposes, one at a time, and reports how many synced, were skipped and failed.
//
// Exports: syncDocuments(rows, container). It settles once the run has answered (or the user
// stopped); the library then re-reads its list through the `documentschanged` event.
// Invariants: a run stops at a session change; a push sends the preview's push record unchanged.
import { Api } from '../api.js';
import { attr, html, t, text } from '../i18n.js';
import { store } from '../store.js';
import { escapeHtml, icon } from '../ui.js';
import {
  AUTO_TARGET, NEW_CATEGORY_NAME_MAX, NEW_TARGET, categoryIdOf, distinctLocalCategories, newCategoryName,
  remoteCategoryRows, resolveSyncTarget, splitBusyDocuments, syncDecision, syncSummary,
} from './library-sync-rules.js';

const untitled = (row) => (String(row?.title ?? '').trim() || t('gui.account_collaboration.untitled_document'));

// The dialog; resolves to { ids, choice, newName, skipConflicts } or null when the user stops.
function askSyncPlan(documents, categories) {
  const el = document.createElement('dialog');
  el.id = 'lib-sync-dialog';
  el.className = 'modal-card lib-sync-dialog';
  el.setAttribute('aria-labelledby', 'lib-sync-title');
  const options = [`<option value="${AUTO_TARGET}">${escapeHtml(t('gui.local_library.batch_sync_target_auto'))}</option>`];
  for (const c of categories) {
    const ro = c.write === false ? ` (${t('gui.account_collaboration.read_only')})` : '';
    options.push(`<option value="${escapeHtml(categoryIdOf(c))}">${escapeHtml(String(c.name ?? categoryIdOf(c)) + ro)}</option>`);
  }
  options.push(`<option value="${NEW_TARGET}">${escapeHtml(t('gui.local_library.batch_sync_target_new'))}</option>`);
  const rows = documents.map((d) => {
    const category = String(d.category ?? '').trim();
    return `<li><label class="lib-check-label lib-sync-doc"><input type="checkbox" class="lib-sync-check" value="${escapeHtml(d.id)}" checked>
      <span class="lib-sync-doc-title">${escapeHtml(untitled(d))}</span>
      <span class="lib-muted">${category ? escapeHtml(category) : html('gui.local_library.uncategorized')}</span></label></li>`;
  }).join('');
  el.innerHTML = `<div class="modal-header"><h2 id="lib-sync-title" class="modal-title">${icon('upload', 18)}${html('gui.local_library.batch_sync_title')}</h2>
      <button type="button" class="btn btn-icon btn-ghost" data-sync-close ${attr('aria-label', 'gui.close')}>${icon('x', 16)}</button></div>
    <div class="modal-body lib-sync-body">
      <dl class="proc-facts lib-sync-facts">
        <dt>${html('gui.processing.documents')}</dt><dd data-sync-fact="documents">${escapeHtml(String(documents.length))}</dd>
        <dt>${html('gui.local_library.batch_sync_local_categories')}</dt><dd data-sync-fact="categories">${escapeHtml(String(distinctLocalCategories(documents)))}</dd>
        <dt>${html('gui.local_library.batch_sync_goes_to')}</dt><dd data-sync-fact="target"></dd>
      </dl>
      <label class="field-label" for="lib-sync-target">${html('gui.local_library.batch_sync_target')}</label>
      <select id="lib-sync-target">${options.join('')}</select>
      <div class="lib-sync-new" hidden>
        <label class="field-label lib-dialog-gap" for="lib-sync-new-name">${html('gui.local_library.batch_sync_new_name')}</label>
        <input id="lib-sync-new-name" type="text" maxlength="${NEW_CATEGORY_NAME_MAX}" ${attr('placeholder', 'gui.local_library.new_category_placeholder')}>
      </div>
      <label class="lib-check-label"><input type="checkbox" id="lib-sync-skip-conflicts" checked> ${html('gui.local_library.batch_sync_skip_conflicts')}</label>
      <ul class="lib-sync-docs" ${attr('aria-label', 'gui.local_library.batch_sync_documents')}>${rows}</ul>
    </div>
    <div class="modal-footer">
      <button type="button" class="btn" data-sync-cancel>${html('gui.cancel')}</button>
      <button type="button" class="btn btn-primary" id="lib-sync-ok"></button>
    </div>`;
  document.body.appendChild(el);
  const $ = (s) => el.querySelector(s);
  const select = $('#lib-sync-target');
  const nameField = $('#lib-sync-new-name');
  const checked = () => [...el.querySelectorAll('.lib-sync-check:checked')].map((b) => b.value);
  const update = () => {
    const choice = select.value;
    $('.lib-sync-new').hidden = choice !== NEW_TARGET;
    const target = $('[data-sync-fact="target"]');
    if (choice === AUTO_TARGET) target.innerHTML = html('gui.local_library.batch_sync_target_auto_hint');
    else if (choice === NEW_TARGET) target.innerHTML = html('gui.local_library.batch_sync_target_new_named', { name: nameField.value.trim() || '-' });
    else target.textContent = select.selectedOptions[0]?.textContent ?? '';
    const count = checked().length;
    const ok = $('#lib-sync-ok');
    ok.innerHTML = `${icon('upload', 15)}${html('gui.local_library.batch_sync_ok', { count })}`;
    ok.disabled = count === 0 || (choice === NEW_TARGET && newCategoryName(nameField.value) === null);
  };
  select.addEventListener('change', () => {
    update();
    if (select.value === NEW_TARGET) nameField.focus();
  });
  nameField.addEventListener('input', update);
  el.addEventListener('change', (e) => { if (e.target.matches('.lib-sync-check')) update(); });
  update();
  return new Promise((resolve) => {
    const finish = (value) => {
      if (el.open) el.close();
      el.remove();
      resolve(value);
    };
    el.addEventListener('cancel', (e) => { e.preventDefault(); finish(null); });
    $('[data-sync-close]').addEventListener('click', () => finish(null));
    $('[data-sync-cancel]').addEventListener('click', () => finish(null));
    $('#lib-sync-ok').addEventListener('click', () => {
      const ids = checked();
      if (ids.length === 0) return;
      finish({ ids, choice: select.value, newName: nameField.value, skipConflicts: $('#lib-sync-skip-conflicts').checked });
    });
    el.showModal();
  });
}

export async function syncDocuments(rows, container = null) {
  const { ready } = splitBusyDocuments(rows, (id) => store.isSubjectBusy(id));
  if (ready.length === 0) {
    store.toast(text('gui.local_library.batch_sync_none_ready'), 'warning');
    return;
  }
  const listing = await Api.collabCategories({ pageIndex: 1, pageSize: 100 }).catch(() => null);
  if (container && !container.isConnected) return;
  const categories = remoteCategoryRows(listing);
  const plan = await askSyncPlan(ready, categories);
  if (!plan || (container && !container.isConnected)) return;
  const byId = new Map(ready.map((d) => [d.id, d]));
  const chosen = plan.ids.map((id) => byId.get(id)).filter(Boolean);
  const revision = store.sessionRevision;
  const counts = await store.runOperation('document-batch-sync', t('gui.local_library.batch_sync_title'), async () => {
    const bindings = await Api.collabListLocalArticles({});
    const tally = { succeeded: 0, skipped: 0, failed: 0, total: chosen.length };
    for (const doc of chosen) {
      if (store.sessionRevision !== revision) break;
      const target = resolveSyncTarget(plan.choice, plan.newName, doc, Array.isArray(bindings) ? bindings : [], categories);
      try {
        const preview = await Api.collabSyncPreview({ documentId: doc.id, ...target });
        const decision = syncDecision(preview, plan.skipConflicts);
        if (decision === 'push') {
          await Api.collabPushExecute({ preview: preview.push_preview, confirm: true });
          tally.succeeded += 1;
        } else {
          tally[decision] += 1;
        }
      } catch {
        tally.failed += 1;
      }
    }
    return tally;
  }, { subjects: chosen.map((d) => d.id) });
  if (store.sessionRevision !== revision) return;
  const summary = syncSummary(counts);
  store.toast(text(summary.key, summary.params), summary.tone);
  store.emit('documentschanged', { ids: chosen.map((d) => d.id) });
}
