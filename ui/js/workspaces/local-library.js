// The local library workspace: the vault's documents read once with docs_list, then filtered,
// searched and paged in the page; opening a document in the reader, renaming, filing under a
// category, deleting (with the failures of remote deletion kept for a local-only retry) and
// creating a blank document. Selection, the row context menu and keyboard use live here too.
// Importing (the dialog the shell asks for and files dropped on the window) is library-import.js.
//
// Invariants: every answer is checked against the session revision and the container it was
// asked for, and a search answer also against the newest search number, so a late answer never
// draws into a newer view; long calls run as store operations whose subjects are the document
// ids; leaving the route closes the menu and removes every window listener.
import { Api } from '../api.js';
import { attr, formatDate, html, label, t, text } from '../i18n.js';
import { store } from '../store.js';
import { emptyState, errorState, escapeHtml, icon, loadingState, localizedPageHeader, renderPagination } from '../ui.js';
import { attachImportCard, importDroppedPaths, openImportDialog } from './library-import.js';
import { classifyDocument, runClean, runOcr } from './library-processing.js';
import { syncDocuments } from './library-sync.js';
import {
  DEFAULT_PAGE_SIZE, DOC_KINDS, PAGE_SIZES, SYNC_STATES, UNCATEGORIZED, applyFilters, categoryOptions,
  kindIcon, mergeSearchHits, pageOf, statusBadge, statusOptions, syncBadge,
} from './library-view.js';

const CATEGORY_NAME_MAX = 64;
let mounted = null;

const msg = (key, params) => text(key, params);
const untitled = (row) => (String(row?.title ?? '').trim() || t('gui.account_collaboration.untitled_document'));

function badge(tone, key, params = {}, title = '') {
  return `<span class="badge badge-${tone}"${title ? ` title="${escapeHtml(title)}"` : ''}>${html(key, params)}</span>`;
}

function statusCell(row) {
  const s = statusBadge(row.status);
  let out = badge(s.tone, s.key);
  const sync = syncBadge(row.sync_state);
  if (sync) {
    const hover = row.sync_checked_at ? t('gui.push_review.sync_checked_at', { time: formatDate(row.sync_checked_at) }) : t(sync.key);
    out += ` ${badge(sync.tone, sync.key, {}, hover)}`;
  }
  return out;
}

function failureMarkup(row) {
  const f = row.failure;
  if (!f) return '';
  const part = (m) => (m && typeof m === 'object' && typeof m.message_key === 'string' ? html(m.message_key, m.params ?? {}) : escapeHtml(m ?? ''));
  return `<div class="lib-failure">${part(f.reason)}${f.advice ? ` <span class="lib-failure-advice">${part(f.advice)}</span>` : ''}</div>`;
}

function rowMarkup(row, checked) {
  const kind = kindIcon(row.doc_kind);
  const kindCell = kind ? `<span class="lib-kind${row.doc_kind === 'table' ? ' lib-kind--table' : ''}" ${attr('title', kind.key)}>${icon(kind.icon, 16)}</span>` : '<span class="lib-kind">-</span>';
  const category = String(row.category ?? '').trim();
  return `<tr class="lib-row${checked ? ' is-selected' : ''}" data-id="${escapeHtml(row.id)}" tabindex="0">
    <td class="lib-col-check"><input type="checkbox" class="lib-check" data-id="${escapeHtml(row.id)}"${checked ? ' checked' : ''} ${attr('aria-label', 'gui.local_library.select_document', { title: untitled(row) })}></td>
    <td class="lib-col-kind">${kindCell}</td>
    <td class="lib-col-title"><button type="button" class="lib-title-link" data-action="read">${escapeHtml(untitled(row))}</button>
      ${row.excerpt ? `<div class="lib-excerpt">${escapeHtml(row.excerpt)}</div>` : ''}${failureMarkup(row)}</td>
    <td class="lib-col-category">${category ? escapeHtml(category) : `<span class="lib-muted">${html('gui.local_library.uncategorized')}</span>`}</td>
    <td class="lib-col-status">${statusCell(row)}</td>
    <td class="lib-col-updated tabular">${escapeHtml(row.updated_at ? formatDate(row.updated_at) : '-')}</td>
    <td class="lib-col-actions">
      <button type="button" class="btn btn-ghost btn-icon" data-action="read" ${attr('title', 'gui.local_library.read')}>${icon('eye', 15)}</button>
      <button type="button" class="btn btn-ghost btn-icon" data-action="edit" ${attr('title', 'gui.local_library.edit')}>${icon('edit', 15)}</button>
      <button type="button" class="btn btn-ghost btn-icon" data-action="rename" ${attr('title', 'gui.local_library.rename')}>${icon('tag', 15)}</button>
      <button type="button" class="btn btn-ghost btn-icon lib-more" data-action="more" aria-haspopup="menu" ${attr('title', 'gui.local_library.more_actions')}>${icon('more', 15)}</button>
    </td></tr>`;
}

function optionMarkup(value, labelMarkup, selected) {
  return `<option value="${escapeHtml(value)}"${value === selected ? ' selected' : ''}>${labelMarkup}</option>`;
}

const plain = (key, params) => escapeHtml(t(key, params));

function categorySelect(rows, selected) {
  return categoryOptions(rows, selected).map((v) => {
    if (v === '') return optionMarkup(v, plain('gui.local_library.filter_all_categories'), selected);
    if (v === UNCATEGORIZED) return optionMarkup(v, plain('gui.local_library.uncategorized'), selected);
    return optionMarkup(v, escapeHtml(v), selected);
  }).join('');
}

function statusSelect(rows, selected) {
  return statusOptions(rows, selected).map((v) => {
    if (v === '') return optionMarkup(v, plain('gui.local_library.filter_all_statuses'), selected);
    const b = statusBadge(v);
    const l = b.key === 'gui.value.state.unknown' ? label('state', v) : text(b.key);
    return optionMarkup(v, escapeHtml(typeof l === 'string' ? l : t(l.$i18n, l.params)), selected);
  }).join('');
}

function syncSelect(selected) {
  return ['', ...SYNC_STATES].map((v) => {
    if (v === '') return optionMarkup(v, plain('gui.local_library.filter_all_sync_states'), selected);
    const b = syncBadge(v);
    return optionMarkup(v, plain(b ? b.key : 'gui.local_library.sync_unsynced'), selected);
  }).join('');
}

function kindSelect(selected) {
  return ['', ...DOC_KINDS].map((v) => optionMarkup(v, plain(v ? `gui.local_library.doc_kind_${v}` : 'gui.local_library.filter_all_kinds'), selected)).join('');
}

function skeleton() {
  const actions = `<button id="lib-new-doc" class="btn btn-primary" type="button">${icon('file-plus', 15)}${html('gui.local_library.new_document')}</button>` +
    `<button id="lib-new-template" class="btn" type="button">${icon('layout-grid', 15)}${html('gui.local_library.new_from_template')}</button>` +
    `<button id="lib-refresh" class="btn" type="button">${icon('refresh-cw', 15)}${html('gui.tasks.refresh')}</button>`;
  return `${localizedPageHeader('gui.route_documents', 'gui.local_library.description', actions)}
  <div id="lib-delete-failures"></div>
  <div id="lib-import-card-host" hidden></div>
  <div class="lib-drop-overlay" aria-hidden="true"><div>${icon('upload', 28)}<p>${html('gui.local_library.drop_overlay')}</p></div></div>
  <div class="lib-toolbar">
    <div class="lib-search"><input id="lib-search-input" type="search" ${attr('placeholder', 'gui.local_library.search_placeholder')} ${attr('aria-label', 'gui.local_library.search_placeholder')}>
      <button id="lib-search-btn" class="btn" type="button">${icon('search', 15)}${html('gui.local_library.search')}</button></div>
    <select id="lib-filter-category" class="lib-filter" ${attr('aria-label', 'gui.local_library.filter_category')}></select>
    <select id="lib-filter-sync" class="lib-filter" ${attr('aria-label', 'gui.local_library.filter_sync')}></select>
    <select id="lib-filter-kind" class="lib-filter" ${attr('aria-label', 'gui.local_library.filter_kind')}></select>
    <select id="lib-filter-status" class="lib-filter" ${attr('aria-label', 'gui.local_library.filter_status')}></select>
    <button id="lib-reset" class="btn btn-ghost" type="button">${html('gui.local_library.reset_filters')}</button>
  </div>
  <div class="lib-summary"><span id="lib-count" class="badge badge-neutral"></span>
    <div id="lib-batch" class="lib-batch" hidden>
      <button id="lib-batch-move" class="btn btn-sm" type="button">${icon('folder', 14)}${html('gui.local_library.move_to_category')}</button>
      <button id="lib-batch-ocr" class="btn btn-sm" type="button">${icon('scan', 14)}${html('gui.processing.ocr')}</button>
      <button id="lib-batch-clean" class="btn btn-sm" type="button">${icon('sparkles', 14)}${html('gui.processing.clean')}</button>
      <button id="lib-batch-sync" class="btn btn-sm" type="button" hidden>${icon('upload', 14)}${html('gui.local_library.batch_sync')}</button>
      <button id="lib-batch-delete" class="btn btn-sm btn-danger" type="button">${icon('trash', 14)}${html('gui.local_library.delete_selected_documents')}</button>
      <button id="lib-batch-clear" class="btn btn-sm btn-ghost" type="button">${html('gui.local_library.clear_selection')}</button>
    </div>
    <div class="lib-process-all">
      <button id="lib-ocr-all" class="btn btn-sm" type="button">${icon('scan', 14)}${html('gui.processing.ocr_all')}</button>
      <button id="lib-clean-all" class="btn btn-sm" type="button">${icon('sparkles', 14)}${html('gui.processing.clean_all')}</button>
    </div></div>
  <div class="lib-table-wrap" id="lib-table-wrap"></div>
  <div id="lib-pagination"></div>`;
}

// --- The view ----------------------------------------------------------------------------------

class LibraryView {
  constructor(container) {
    this.container = container;
    this.revision = store.sessionRevision;
    this.docs = [];
    this.shown = [];
    this.isSearchResult = false;
    this.filters = { category: '', sync: '', kind: '', status: '' };
    this.page = 1;
    this.pageSize = DEFAULT_PAGE_SIZE;
    this.selected = new Set();
    this.lastClicked = null;
    this.searchSeq = 0;
    this.syncRunning = false;
    this.menu = null;
    this.cleanups = [];
  }

  live() { return this.container.isConnected && this.revision === store.sessionRevision && mounted === this; }
  $(id) { return this.container.querySelector(`#${id}`); }

  async mount() {
    this.container.innerHTML = loadingState();
    const preset = store.get('libraryCategoryFilter');
    if (preset !== null && preset !== undefined && preset !== '') {
      this.filters.category = String(preset);
      store.set('libraryCategoryFilter', null);
    }
    let docs;
    try {
      docs = await Api.docsList();
    } catch (error) {
      if (this.live()) {
        this.container.innerHTML = localizedPageHeader('gui.route_documents') +
          errorState(error, { title: text('gui.local_library.could_not_load_documents') });
      }
      return;
    }
    if (!this.live()) return;
    this.docs = Array.isArray(docs) ? docs : [];
    this.container.innerHTML = skeleton();
    this.bind();
    this.renderFilters();
    this.renderFailures();
    attachImportCard(this.$('lib-import-card-host'));
    this.openRequestedImport();
    await this.runSearch();
    this.refreshSyncStates();
  }

  // The shell asks for the import dialog through the store (its import button and Ctrl+O).
  openRequestedImport() {
    if (store.get('importRequested') !== true) return;
    const paths = store.get('importPaths') ?? [];
    store.set('importRequested', false);
    store.set('importPaths', []);
    openImportDialog(Array.isArray(paths) ? paths : []);
  }

  setDropHover(on) {
    this.container.classList.toggle('lib-drop-hover', on);
  }

  // With a connected account, one background check of every listed document's sync state at a
  // time; the table is redrawn only when a state changed, and a failed check keeps the cached ones.
  async refreshSyncStates() {
    if (this.syncRunning || !store.get('vaultStatus')?.account_connected || this.docs.length === 0) return;
    this.syncRunning = true;
    try {
      const entries = await Api.collabSyncRefresh({ documentIds: this.docs.map((d) => d.id) });
      if (!this.live() || !Array.isArray(entries)) return;
      const byId = new Map(this.docs.map((d) => [d.id, d]));
      let changed = false;
      for (const e of entries) {
        const row = byId.get(e?.document_id);
        if (!row || e.error) continue;
        if (row.sync_state !== e.state || row.sync_checked_at !== e.checked_at) {
          row.sync_state = e.state;
          row.sync_checked_at = e.checked_at;
          changed = true;
        }
      }
      if (changed) await this.runSearch({ keepPage: true });
    } catch {
      // The cached states stay.
    } finally {
      this.syncRunning = false;
    }
  }

  renderFilters() {
    this.$('lib-filter-category').innerHTML = categorySelect(this.docs, this.filters.category);
    this.$('lib-filter-sync').innerHTML = syncSelect(this.filters.sync);
    this.$('lib-filter-kind').innerHTML = kindSelect(this.filters.kind);
    this.$('lib-filter-status').innerHTML = statusSelect(this.docs, this.filters.status);
  }

  // Search (or the whole list when the query is blank), then the filters; back to page 1.
  async runSearch({ keepPage = false } = {}) {
    const query = (this.$('lib-search-input')?.value ?? '').trim();
    const seq = ++this.searchSeq;
    let base = this.docs;
    this.isSearchResult = false;
    if (query) {
      let hits;
      try {
        hits = await Api.docsSearch({ query });
      } catch (error) {
        if (this.live() && seq === this.searchSeq) store.toast(error, 'error');
        return;
      }
      if (!this.live() || seq !== this.searchSeq) return;
      base = mergeSearchHits(hits, this.docs);
      this.isSearchResult = true;
    }
    this.shown = applyFilters(base, this.filters);
    if (!keepPage) this.page = 1;
    const visible = new Set(this.shown.map((r) => r.id));
    for (const id of [...this.selected]) if (!visible.has(id)) this.selected.delete(id);
    this.renderTable();
  }

  renderTable() {
    this.closeMenu();
    const paged = pageOf(this.shown, this.page, this.pageSize);
    this.page = paged.page;
    const wrap = this.$('lib-table-wrap');
    if (paged.rows.length === 0) {
      const narrowed = this.isSearchResult || this.shown.length < this.docs.length;
      wrap.innerHTML = narrowed
        ? emptyState(msg('gui.local_library.no_matching_results'), msg('gui.local_library.adjust_your_search_keywords'), '', 'search')
        : emptyState(msg('gui.local_library.no_documents_yet'), msg('gui.local_library.empty_drop_guidance'), '', 'library');
    } else {
      const pageIds = paged.rows.map((r) => r.id);
      const checkedOnPage = pageIds.filter((id) => this.selected.has(id)).length;
      wrap.innerHTML = `<table class="lib-table" id="lib-table"><thead><tr>
        <th class="lib-col-check"><input type="checkbox" id="lib-check-page" ${attr('aria-label', 'gui.local_library.select_page')}${checkedOnPage > 0 && checkedOnPage === pageIds.length ? ' checked' : ''}></th>
        <th class="lib-col-kind"></th><th>${html('gui.local_library.column_title')}</th><th>${html('gui.local_library.column_category')}</th>
        <th>${html('gui.local_library.column_status')}</th><th>${html('gui.local_library.column_updated')}</th><th class="lib-col-actions"></th>
      </tr></thead><tbody>${paged.rows.map((r) => rowMarkup(r, this.selected.has(r.id))).join('')}</tbody></table>`;
      const head = this.$('lib-check-page');
      head.indeterminate = checkedOnPage > 0 && checkedOnPage < pageIds.length;
    }
    this.$('lib-pagination').innerHTML = this.shown.length > 0
      ? renderPagination(paged.page, paged.pageSize, this.shown.length, { prefix: 'lib-pagi', sizes: PAGE_SIZES }) : '';
    this.renderCount();
  }

  renderCount() {
    const count = this.$('lib-count');
    const n = this.selected.size;
    count.innerHTML = n === 0 ? html('gui.ux.docs.total_documents', { count: this.shown.length })
      : html('gui.ux.docs.visible_selected_summary', { visible: this.shown.length, selected: n });
    this.$('lib-batch').hidden = n === 0;
    this.$('lib-batch-sync').hidden = !store.get('vaultStatus')?.account_connected;
  }

  updateSelectionMarks() {
    this.container.querySelectorAll('tr.lib-row').forEach((tr) => {
      const on = this.selected.has(tr.dataset.id);
      tr.classList.toggle('is-selected', on);
      const box = tr.querySelector('.lib-check');
      if (box) box.checked = on;
    });
    const head = this.$('lib-check-page');
    if (head) {
      const ids = [...this.container.querySelectorAll('tr.lib-row')].map((tr) => tr.dataset.id);
      const on = ids.filter((id) => this.selected.has(id)).length;
      head.checked = on > 0 && on === ids.length;
      head.indeterminate = on > 0 && on < ids.length;
    }
    this.renderCount();
  }

  rowById(id) { return this.shown.find((r) => r.id === id) ?? this.docs.find((r) => r.id === id) ?? null; }

  // Re-reads the list, keeps the checked ids still shown and runs the current search again.
  async refresh() {
    let docs;
    try {
      docs = await Api.docsList();
    } catch (error) {
      if (this.live()) store.toast(error, 'error');
      return;
    }
    if (!this.live()) return;
    this.docs = Array.isArray(docs) ? docs : [];
    this.renderFilters();
    await this.runSearch({ keepPage: true });
    this.refreshSyncStates();
  }

  // --- Events ----------------------------------------------------------------------------------

  bind() {
    const c = this.container;
    const search = () => this.runSearch();
    this.$('lib-search-btn').addEventListener('click', search);
    this.$('lib-search-input').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); search(); }
    });
    for (const [id, key] of [['lib-filter-category', 'category'], ['lib-filter-sync', 'sync'], ['lib-filter-kind', 'kind'], ['lib-filter-status', 'status']]) {
      this.$(id).addEventListener('change', (e) => { this.filters[key] = e.target.value; search(); });
    }
    this.$('lib-reset').addEventListener('click', () => {
      this.$('lib-search-input').value = '';
      this.filters = { category: '', sync: '', kind: '', status: '' };
      this.renderFilters();
      search();
    });
    this.$('lib-refresh').addEventListener('click', () => this.refresh());
    this.$('lib-new-doc').addEventListener('click', () => this.guarded(() => this.createBlank()));
    this.$('lib-new-template').addEventListener('click', () => {
      if (!store.get('vaultStatus')?.account_connected) {
        store.toast(text('gui.local_library.template_needs_account'), 'info');
        return;
      }
      import('./template-dialog.js')
        .then((m) => m.openTemplateDialog({ onCreated: () => { if (this.live()) this.refresh(); } }))
        .catch((error) => store.toast(error, 'error'));
    });
    this.$('lib-batch-move').addEventListener('click', () => this.guarded(() => this.moveToCategory([...this.selected])));
    this.$('lib-batch-ocr').addEventListener('click', () => this.guarded(() => this.afterRun(runOcr([...this.selected], false, this.container))));
    this.$('lib-batch-clean').addEventListener('click', () => this.guarded(() =>
      this.afterRun(runClean([...this.selected].map((id) => this.rowById(id)).filter(Boolean), false, this.container))));
    this.$('lib-ocr-all').addEventListener('click', () => this.guarded(() => this.afterRun(runOcr([], true, this.container))));
    this.$('lib-clean-all').addEventListener('click', () => this.guarded(() => this.afterRun(runClean([], true, this.container))));
    this.$('lib-batch-sync').addEventListener('click', () => this.guarded(() =>
      syncDocuments([...this.selected].map((id) => this.rowById(id)).filter(Boolean), this.container)));
    this.$('lib-batch-delete').addEventListener('click', () => this.guarded(() => this.deleteDocuments([...this.selected])));
    this.$('lib-batch-clear').addEventListener('click', () => { this.selected.clear(); this.updateSelectionMarks(); });
    this.$('lib-pagination').addEventListener('click', (e) => {
      if (e.target.closest('#lib-pagi-prev')) { this.page -= 1; this.renderTable(); }
      if (e.target.closest('#lib-pagi-next')) { this.page += 1; this.renderTable(); }
    });
    this.$('lib-pagination').addEventListener('change', (e) => {
      if (e.target.id === 'lib-pagi-size') { this.pageSize = Number(e.target.value) || DEFAULT_PAGE_SIZE; this.page = 1; this.renderTable(); }
    });
    const wrap = this.$('lib-table-wrap');
    wrap.addEventListener('click', (e) => this.onTableClick(e));
    wrap.addEventListener('contextmenu', (e) => {
      const tr = e.target.closest('tr.lib-row');
      if (!tr) return;
      e.preventDefault();
      this.openMenu(tr.dataset.id, { x: e.clientX, y: e.clientY });
    });
    wrap.addEventListener('keydown', (e) => this.onTableKey(e));
    this.$('lib-delete-failures').addEventListener('click', (e) => this.onFailureClick(e));

    const closeOnOutside = (e) => { if (this.menu && !this.menu.el.contains(e.target)) this.closeMenu(); };
    const closeOnScroll = (e) => { if (this.menu && !this.menu.el.contains(e.target)) this.closeMenu(); };
    const close = () => this.closeMenu();
    window.addEventListener('pointerdown', closeOnOutside, true);
    window.addEventListener('scroll', closeOnScroll, true);
    window.addEventListener('resize', close);
    this.cleanups.push(() => {
      window.removeEventListener('pointerdown', closeOnOutside, true);
      window.removeEventListener('scroll', closeOnScroll, true);
      window.removeEventListener('resize', close);
    });
    this.cleanups.push(store.on('documentschanged', () => { if (this.live()) this.refresh(); }));
    // After a dropped import the list is read again with the search and filters cleared.
    this.cleanups.push(store.on('documentsimported', () => {
      if (!this.live()) return;
      this.$('lib-search-input').value = '';
      this.filters = { category: '', sync: '', kind: '', status: '' };
      this.refresh();
    }));
    this.cleanups.push(store.on('importRequested', (on) => { if (on === true && this.live()) this.openRequestedImport(); }));
    const hideOverlay = (e) => { if (e.key === 'Escape') this.setDropHover(false); };
    window.addEventListener('keydown', hideOverlay);
    this.cleanups.push(() => window.removeEventListener('keydown', hideOverlay));
  }

  async guarded(fn) {
    try {
      await fn();
    } catch (error) {
      if (this.live()) store.toast(error, 'error');
    }
  }

  onTableClick(e) {
    const head = e.target.closest('#lib-check-page');
    if (head) {
      const ids = [...this.container.querySelectorAll('tr.lib-row')].map((tr) => tr.dataset.id);
      for (const id of ids) {
        if (head.checked) this.selected.add(id);
        else this.selected.delete(id);
      }
      this.updateSelectionMarks();
      return;
    }
    const tr = e.target.closest('tr.lib-row');
    if (!tr) return;
    const id = tr.dataset.id;
    const box = e.target.closest('.lib-check');
    if (box) {
      const ids = [...this.container.querySelectorAll('tr.lib-row')].map((r) => r.dataset.id);
      if (e.shiftKey && this.lastClicked && ids.includes(this.lastClicked)) {
        const [a, b] = [ids.indexOf(this.lastClicked), ids.indexOf(id)].sort((x, y) => x - y);
        for (const rid of ids.slice(a, b + 1)) {
          if (box.checked) this.selected.add(rid);
          else this.selected.delete(rid);
        }
      } else if (box.checked) {
        this.selected.add(id);
      } else {
        this.selected.delete(id);
      }
      this.lastClicked = id;
      this.updateSelectionMarks();
      return;
    }
    const button = e.target.closest('[data-action]');
    if (!button) {
      if ((e.ctrlKey || e.metaKey) && !e.target.closest('input, select, textarea, a')) {
        if (this.selected.has(id)) this.selected.delete(id);
        else this.selected.add(id);
        this.lastClicked = id;
        this.updateSelectionMarks();
      }
      return;
    }
    const action = button.dataset.action;
    if (action === 'more') {
      if (this.menu?.id === id && this.menu.anchor === button) { this.closeMenu(); return; }
      this.openMenu(id, { anchor: button });
      return;
    }
    this.runRowAction(action, id);
  }

  runRowAction(action, id) {
    const row = this.rowById(id);
    if (!row) return;
    if (action === 'read') store.openDocument(id, { mode: 'read' });
    else if (action === 'edit') store.openDocument(id, { mode: 'edit' });
    else if (action === 'rename') this.guarded(() => this.rename(row));
    else if (action === 'move') this.guarded(() => this.moveToCategory(this.targetsFor(id)));
    else if (action === 'delete') this.guarded(() => this.deleteDocuments(this.targetsFor(id)));
    else if (action === 'classify') this.guarded(() => classifyDocument(row, () => (this.live() ? this.refresh() : null)));
    else if (action === 'ocr') this.guarded(() => this.afterRun(runOcr(this.targetsFor(id), false, this.container)));
    else if (action === 'clean') {
      this.guarded(() => this.afterRun(runClean(this.targetsFor(id).map((d) => this.rowById(d)).filter(Boolean), false, this.container)));
    }
  }

  // The list is read again once a processing run has answered.
  async afterRun(run) {
    await run;
    if (this.live()) await this.refresh();
  }

  // Move and delete act on every checked row when the row is one of several checked rows.
  targetsFor(id) {
    return this.selected.has(id) && this.selected.size > 1 ? [...this.selected] : [id];
  }

  onTableKey(e) {
    if (e.target.matches('input[type="text"], input[type="search"], select, textarea')) return;
    const tr = e.target.closest('tr.lib-row');
    if ((e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'A')) {
      e.preventDefault();
      for (const r of this.shown) this.selected.add(r.id);
      this.updateSelectionMarks();
      return;
    }
    if (e.key === 'Delete') {
      e.preventDefault();
      this.guarded(() => this.deleteDocuments([...this.selected]));
      return;
    }
    if (tr && e.target === tr && (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10'))) {
      e.preventDefault();
      const r = tr.getBoundingClientRect();
      this.openMenu(tr.dataset.id, { x: r.left + 24, y: r.bottom, row: tr });
    } else if (tr && e.target === tr && e.key === 'Enter') {
      store.openDocument(tr.dataset.id, { mode: 'read' });
    }
  }

  // --- Context menu ----------------------------------------------------------------------------

  openMenu(id, { x, y, anchor, row } = {}) {
    this.closeMenu();
    const many = this.selected.has(id) && this.selected.size > 1;
    const connected = !!store.get('vaultStatus')?.account_connected;
    const item = (action, iconName, key, danger = false) =>
      `<button type="button" role="menuitem" class="lib-menu-item${danger ? ' is-danger' : ''}" data-menu-action="${action}" tabindex="-1">${icon(iconName, 14)}${html(key)}</button>`;
    const el = document.createElement('div');
    el.className = 'lib-context-menu';
    el.setAttribute('role', 'menu');
    el.innerHTML = item('read', 'eye', 'gui.local_library.read') + item('rename', 'tag', 'gui.local_library.rename') +
      item('move', 'folder', 'gui.local_library.move_to_category') +
      (many ? '' : item('classify', 'tag', 'gui.processing.classify')) +
      item('ocr', 'scan', 'gui.processing.ocr') + item('clean', 'sparkles', 'gui.processing.clean') +
      (connected ? item('push', 'upload', 'gui.local_library.push') : '') +
      '<div class="lib-menu-divider" role="separator"></div>' +
      item('delete', 'trash', many ? 'gui.local_library.delete_selected_documents' : 'gui.local_library.delete', true);
    document.body.appendChild(el);
    const rowEl = row ?? this.container.querySelector(`tr.lib-row[data-id="${CSS.escape(id)}"]`);
    this.menu = { el, id, anchor: anchor ?? null, row: rowEl };
    this.placeMenu(el, { x, y, anchor });
    el.addEventListener('click', (e) => {
      const b = e.target.closest('[data-menu-action]');
      if (!b) return;
      const action = b.dataset.menuAction;
      this.closeMenu({ focusRow: false });
      if (action === 'push') {
        import('./push-review.js').then((m) => m.openPushDialog(id, { onClose: () => { if (this.live()) this.refresh(); } }));
        return;
      }
      this.runRowAction(action, id);
    });
    el.addEventListener('keydown', (e) => {
      const items = [...el.querySelectorAll('[role="menuitem"]')];
      const at = items.indexOf(document.activeElement);
      if (e.key === 'ArrowDown') { e.preventDefault(); items[(at + 1) % items.length].focus(); }
      else if (e.key === 'ArrowUp') { e.preventDefault(); items[(at - 1 + items.length) % items.length].focus(); }
      else if (e.key === 'Home') { e.preventDefault(); items[0].focus(); }
      else if (e.key === 'End') { e.preventDefault(); items[items.length - 1].focus(); }
      else if (e.key === 'Escape') { e.preventDefault(); this.closeMenu({ focusRow: true }); }
    });
    el.querySelector('[role="menuitem"]')?.focus();
  }

  // At the pointer, or right-aligned under the anchor with a 4-pixel gap; at least 8 pixels inside
  // the window; above the anchor (or pushed up) when it would overflow the bottom.
  placeMenu(el, { x, y, anchor }) {
    const margin = 8;
    const gap = 4;
    const w = el.offsetWidth;
    const h = el.offsetHeight;
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    let left;
    let top;
    if (anchor) {
      const r = anchor.getBoundingClientRect();
      left = r.right - w;
      top = r.bottom + gap;
      if (top + h > vh - margin) top = r.top - gap - h >= margin ? r.top - gap - h : vh - margin - h;
    } else {
      left = x ?? margin;
      top = y ?? margin;
      if (top + h > vh - margin) top = vh - margin - h;
    }
    left = Math.min(Math.max(margin, left), Math.max(margin, vw - margin - w));
    top = Math.max(margin, top);
    el.style.left = `${Math.round(left)}px`;
    el.style.top = `${Math.round(top)}px`;
  }

  closeMenu({ focusRow = false } = {}) {
    if (!this.menu) return;
    const { el, row } = this.menu;
    this.menu = null;
    el.remove();
    if (focusRow && row?.isConnected) row.focus();
  }

  // --- Actions ---------------------------------------------------------------------------------

  async rename(row) {
    const current = String(row.title ?? '').trim();
    const answer = await store.prompt('gui.local_library.rename_title', 'gui.local_library.rename_label', row.title ?? '');
    if (answer === null || !this.live()) return;
    const title = answer.trim();
    if (!title || title === current) return;
    await store.runOperation(`document-rename:${row.id}`, t('gui.local_library.rename'), () =>
      Api.docsUpdateTitle({ documentId: row.id, title }), { subjects: [row.id] });
    if (!this.live()) return;
    store.toast(text('gui.document_reader.title_updated'), 'success');
    const recent = store.get('recentDocuments') ?? [];
    if (recent.some((r) => r.id === row.id)) store.set('recentDocuments', recent.map((r) => (r.id === row.id ? { ...r, title } : r)));
    await this.refresh();
  }

  async moveToCategory(ids) {
    if (ids.length === 0) {
      store.toast(text('gui.local_library.select_documents_first'), 'warning');
      return;
    }
    const listed = await Api.categoriesList();
    if (!this.live()) return;
    const categories = listed?.categories ?? [];
    const currentName = ids.length === 1 ? String(this.rowById(ids[0])?.category ?? '').trim() : '';
    const current = categories.find((c) => c.name === currentName);
    let options = optionMarkup('', plain('gui.local_library.uncategorized'), current ? 'x' : '');
    for (const c of categories) {
      options += optionMarkup(c.id, `${escapeHtml(c.name)} (${escapeHtml(String(c.document_count ?? 0))})`, current?.id ?? '');
    }
    if (currentName && !current) options += `<option value="" data-stale="1" selected>${escapeHtml(currentName)}</option>`;
    const ok = await store.confirm({
      titleKey: 'gui.local_library.move_to_category',
      okTextKey: 'gui.local_library.move',
      bodyHtml: `<p class="lib-dialog-note">${html('gui.local_library.move_count', { count: ids.length })}</p>
        <label class="field-label" for="lib-move-select">${html('gui.local_library.choose_category')}</label>
        <select id="lib-move-select">${options}</select>
        <label class="field-label lib-dialog-gap" for="lib-move-new">${html('gui.local_library.or_new_category')}</label>
        <input id="lib-move-new" type="text" maxlength="${CATEGORY_NAME_MAX}" ${attr('placeholder', 'gui.local_library.new_category_placeholder')}>`,
    });
    const select = document.getElementById('lib-move-select');
    const newName = (document.getElementById('lib-move-new')?.value ?? '').trim();
    const chosen = select?.value ?? '';
    if (ok !== true || !this.live()) return;
    const moved = await store.runOperation('document-move-category', t('gui.local_library.move_to_category'), () => (newName
      ? Api.docsAssignCategoryByName({ documentIds: ids, name: newName })
      : Api.docsAssignCategory({ documentIds: ids, categoryId: chosen || null })), { subjects: ids });
    if (!this.live()) return;
    store.toast(text('gui.categories.moved', { count: Number(moved) || 0 }), 'success');
    await this.refresh();
  }

  async deleteDocuments(ids, { remote = null, localOnly = false } = {}) {
    if (ids.length === 0) {
      store.toast(text('gui.local_library.select_documents_to_delete_first'), 'warning');
      return;
    }
    const busy = ids.filter((id) => store.isSubjectBusy(id));
    if (busy.length > 0) {
      store.toast(text('gui.ux.docs.documents_busy_cannot_delete', { count: busy.length }), 'warning');
      return;
    }
    const single = ids.length === 1 ? this.rowById(ids[0]) : null;
    const body = single ? html('gui.local_library.delete_one_confirm', { title: untitled(single) })
      : html('gui.local_library.delete_many_confirm', { count: ids.length });
    const remoteBox = localOnly ? '' : `<label class="lib-check-label"><input type="checkbox" id="lib-delete-remote"> ${html('gui.local_library.also_delete_bound_remote_wiki_articles')}</label>`;
    const ok = await store.confirm({
      titleKey: localOnly ? 'gui.local_library.delete_failure.local_only' : 'gui.local_library.delete_title',
      okTextKey: 'gui.local_library.delete', okDanger: true,
      bodyHtml: `<p>${body}</p>${localOnly ? `<p class="lib-dialog-note">${html('gui.local_library.delete_local_only_note')}</p>` : remoteBox}`,
    });
    const alsoRemote = remote ?? !!document.getElementById('lib-delete-remote')?.checked;
    if (ok !== true || !this.live()) return;
    const selectedDoc = store.get('selectedDocId');
    if (selectedDoc && ids.includes(selectedDoc) && !(await store.guardNavigation())) return;
    const result = await store.runOperation('document-delete', t('gui.local_library.delete'), () =>
      Api.docsDelete({ documentIds: ids, remote: alsoRemote, confirm: true }), { subjects: ids });
    if (!this.live()) return;
    const failures = Array.isArray(result?.failures) ? result.failures : [];
    store.toast(text('gui.local_library.deletion_completed_local_remote_failures', {
      local: Number(result?.deleted) || 0, remote: Number(result?.remote_deleted) || 0, failures: failures.length,
    }), failures.length > 0 ? 'warning' : 'success');
    // A repeated delete replaces the failures of its own ids and keeps the others.
    const kept = (store.get('documentDeleteFailures') ?? []).filter((f) => !ids.includes(f.document_id));
    store.set('documentDeleteFailures', [...kept, ...failures]);
    this.renderFailures();
    const failed = new Set(failures.map((f) => f.document_id));
    const deleted = ids.filter((id) => !failed.has(id));
    for (const id of deleted) store.setDocumentDraft(id, null);
    store.set('recentDocuments', (store.get('recentDocuments') ?? []).filter((r) => !deleted.includes(r.id)));
    for (const id of deleted) this.selected.delete(id);
    await store.runOperation('document-list-after-delete', t('gui.local_library.refresh_list'), async () => {
      const docs = await Api.docsList();
      if (this.live()) this.docs = Array.isArray(docs) ? docs : [];
    });
    if (!this.live()) return;
    this.renderFilters();
    if (selectedDoc && deleted.includes(selectedDoc)) {
      store.set('selectedDocId', this.docs[0]?.id ?? null);
      store.set('documentMode', 'read');
    }
    await this.runSearch({ keepPage: true });
  }

  renderFailures() {
    const host = this.$('lib-delete-failures');
    if (!host) return;
    const failures = store.get('documentDeleteFailures') ?? [];
    if (failures.length === 0) { host.innerHTML = ''; return; }
    host.innerHTML = `<div class="alert alert-warning lib-failures" role="alert"><div class="lib-failures-head">
      <strong>${html('gui.local_library.delete_failures_title', { count: failures.length })}</strong>
      <button type="button" class="btn btn-sm btn-ghost" data-failure-action="dismiss">${html('gui.close')}</button></div>
      <ul>${failures.map((f) => `<li data-id="${escapeHtml(f.document_id)}"><span>${escapeHtml(f.message ?? f.title ?? '')}</span>${f.can_delete_local_only
        ? ` <button type="button" class="btn btn-sm" data-failure-action="local-only" data-id="${escapeHtml(f.document_id)}">${html('gui.local_library.delete_failure.local_only')}</button>` : ''}</li>`).join('')}</ul></div>`;
  }

  onFailureClick(e) {
    const b = e.target.closest('[data-failure-action]');
    if (!b) return;
    if (b.dataset.failureAction === 'dismiss') {
      store.set('documentDeleteFailures', []);
      this.renderFailures();
      return;
    }
    this.guarded(() => this.deleteDocuments([b.dataset.id], { remote: false, localOnly: true }));
  }

  async createBlank() {
    let categories = [];
    try {
      categories = ((await Api.categoriesList())?.categories ?? []).map((c) => c.name);
    } catch {
      categories = categoryOptions(this.docs).slice(2);
    }
    if (!this.live()) return;
    const ok = await store.confirm({
      titleKey: 'gui.local_library.new_document',
      okTextKey: 'gui.local_library.create',
      bodyHtml: `<label class="field-label" for="lib-new-title">${html('gui.local_library.new_document_title')}</label>
        <input id="lib-new-title" type="text" ${attr('placeholder', 'gui.template.default_doc_title')}>
        <label class="field-label lib-dialog-gap" for="lib-new-category">${html('gui.local_library.column_category')}</label>
        <select id="lib-new-category">${optionMarkup('', plain('gui.local_library.uncategorized'), '')}${categories.map((n) => optionMarkup(n, escapeHtml(n), '')).join('')}</select>`,
    });
    const title = (document.getElementById('lib-new-title')?.value ?? '').trim() || t('gui.template.default_doc_title');
    const category = document.getElementById('lib-new-category')?.value || null;
    if (ok !== true || !this.live()) return;
    const created = await store.runOperation('document-create', t('gui.local_library.new_document'), () =>
      Api.docsCreateFromText({ title, markdown: `# ${title}\n\n`, category }));
    if (!this.live()) return;
    store.toast(text('gui.ux.docs.saved_status'), 'success');
    const id = created?.documentId ?? created?.document_id;
    if (id) await store.openDocument(id, { mode: 'edit' });
  }

  unmount() {
    this.closeMenu();
    this.setDropHover(false);
    attachImportCard(null);
    for (const fn of this.cleanups.splice(0)) {
      try { fn(); } catch { /* ignored */ }
    }
  }
}

store.on('sessionchange', () => store.set('documentDeleteFailures', []));
store.on('workspaceleave', (route) => {
  if (route === 'local-library' && mounted) {
    mounted.unmount();
    mounted = null;
  }
});

export async function renderLocalLibrary(container) {
  mounted?.unmount();
  const view = new LibraryView(container);
  mounted = view;
  await view.mount();
}

// Files dropped on the window while the library shows are imported (library-import.js).
export function acceptLocalLibraryDrop(payload) {
  const view = mounted;
  if (!view || !view.live() || store.get('currentWorkspace') !== 'local-library') return false;
  const paths = payload?.paths;
  if (!Array.isArray(paths) || paths.length === 0) return false;
  view.setDropHover(false);
  importDroppedPaths(paths);
  return true;
}

export function handleLocalLibraryDragEnter() {
  if (mounted?.live()) mounted.setDropHover(true);
}

export function handleLocalLibraryDragLeave() {
  mounted?.setDropHover(false);
}
