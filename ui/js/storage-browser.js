// The file browser of a storage profile's bucket, used by the storage page (mode `manage`) and by
// the pick-from-storage dialog (mode `pick`): one folder level at a time, page by page, with a
// breadcrumb and a parent row. Manage mode adds the filter, sorting, row selection with batch
// deletion, upload, new folder, previews of pictures and videos, download, public links and
// deletion; pick mode shows a pick button per file and nothing that changes the bucket.
//
// Invariants: an answer that arrives after a newer request is dropped; going to a folder clears
// the selection and the filter; while an upload or batch deletion runs the browser is busy and
// ignores further actions; the filter box is never redrawn, so its focus and caret survive.
import { Api } from './api.js';
import { attr, formatDate, getLocale, html, t, text } from './i18n.js';
import { store } from './store.js';
import { openDialog } from './storage-dialog.js';
import {
  copyLink, defaultStorageProfile, refreshStorageProfiles, storageProfiles, subscribeStorageProfiles,
} from './storage-profiles.js';
import {
  PREVIEW_LIMIT_BYTES, batchGroups, formatStorageSize, listingEntries, nextSort, normalizeStorageDirectory,
  storageMediaKind, storageMediaMime, visibleEntries,
} from './storage-rules.js';
import { ensureStyleSheet } from './style-sheets.js';
import { escapeHtml, formatError, icon } from './ui.js';

const SHOWN_NAMES = 5;

function dataUrlOf(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

// A failure's own words for a toast parameter: the rendered message of a command error.
function errorWords(error) {
  if (typeof error === 'string') return error;
  return String(error?.message ?? error?.code ?? '');
}

// The bytes of storage_object_read: an ArrayBuffer, a typed array or an array of numbers.
function asBytes(value) {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value);
  return new Uint8Array();
}

export function createStorageBrowser(container, options = {}) {
  ensureStyleSheet('storage');
  const mode = options.mode === 'pick' ? 'pick' : 'manage';
  const manage = mode === 'manage';
  const state = {
    profileId: options.profileId ?? defaultStorageProfile()?.id ?? null,
    prefix: '',
    entries: [],
    token: null,
    status: 'loading',
    error: null,
    filter: '',
    sort: null,
    selected: new Set(),
    busy: false,
    request: 0,
    destroyed: false,
  };

  container.innerHTML = `<div class="storage-browser" data-mode="${mode}">
    <div class="storage-toolbar">
      <label class="storage-profile-field"><span class="visually-hidden">${html('gui.storage.profile')}</span>
        <select class="storage-profile-select" ${attr('aria-label', 'gui.storage.profile')}></select></label>
      ${manage ? `<input type="search" class="storage-filter" ${attr('placeholder', 'gui.storage.filter')} ${attr('aria-label', 'gui.storage.filter')}>` : ''}
      <div class="storage-toolbar-actions">
        ${manage ? `<button type="button" class="btn btn-sm btn-danger" data-browser-act="delete-selected" hidden>${icon('trash', 13)}<span class="storage-delete-selected-label"></span></button>
        <button type="button" class="btn btn-sm" data-browser-act="new-folder">${icon('folder', 13)}${html('gui.storage.new_folder')}</button>
        <button type="button" class="btn btn-sm btn-primary" data-browser-act="upload">${icon('upload', 13)}${html('gui.storage.upload')}</button>` : ''}
        <button type="button" class="btn btn-sm btn-icon" data-browser-act="refresh" ${attr('aria-label', 'gui.refresh')} ${attr('title', 'gui.refresh')}>${icon('refresh', 13)}</button>
      </div>
    </div>
    <nav class="storage-breadcrumb" ${attr('aria-label', 'gui.storage.location')}></nav>
    <div class="storage-table-wrap"><table class="storage-table"><thead></thead><tbody></tbody></table></div>
    <p class="storage-status" role="status"></p>
    <div class="storage-more"><button type="button" class="btn btn-sm" data-browser-act="more" hidden>${html('gui.storage.load_more')}</button></div>
  </div>`;
  const root = container.querySelector('.storage-browser');
  const $ = (selector) => root.querySelector(selector);

  const profile = () => storageProfiles().find((p) => p.id === state.profileId) ?? null;
  const live = () => !state.destroyed && root.isConnected;

  // --- Drawing -----------------------------------------------------------------------------

  function drawProfiles() {
    const select = $('.storage-profile-select');
    select.innerHTML = storageProfiles().map((p) => `<option value="${escapeHtml(p.id)}">${escapeHtml(p.name)}</option>`).join('');
    if (state.profileId) select.value = state.profileId;
    select.disabled = state.busy;
  }

  function drawBreadcrumb() {
    const p = profile();
    const rootLabel = p?.rootPrefix ? escapeHtml(p.rootPrefix) : html('gui.storage.root');
    const segments = state.prefix.split('/').filter(Boolean);
    const parts = [segments.length ? `<a href="#" data-crumb="">${rootLabel}</a>` : `<span class="storage-crumb-current">${rootLabel}</span>`];
    let path = '';
    segments.forEach((segment, i) => {
      path += `${segment}/`;
      parts.push(i === segments.length - 1 ? `<span class="storage-crumb-current">${escapeHtml(segment)}</span>`
        : `<a href="#" data-crumb="${escapeHtml(path)}">${escapeHtml(segment)}</a>`);
    });
    $('.storage-breadcrumb').innerHTML = parts.join('<span class="storage-crumb-sep" aria-hidden="true">/</span>');
  }

  const sortMark = (key) => {
    if (state.sort?.key !== key) return '';
    return icon(state.sort.dir === 'asc' ? 'chevron-up' : 'chevron-down', 12);
  };
  const ariaSort = (key) => (state.sort?.key !== key ? 'none' : state.sort.dir === 'asc' ? 'ascending' : 'descending');

  function shownEntries() {
    return manage ? visibleEntries(state.entries, state.filter, state.sort) : visibleEntries(state.entries);
  }

  function rowActions(entry) {
    const b = (act, iconName, key, extra = '') =>
      `<button type="button" class="btn btn-sm btn-ghost" data-row-act="${act}" ${attr('title', key)} ${attr('aria-label', key)}${extra}>${icon(iconName, 13)}</button>`;
    if (!manage) {
      if (entry.isDir) return '';
      return `<button type="button" class="btn btn-sm btn-primary" data-row-act="pick">${html('gui.storage.pick')}</button>`;
    }
    if (entry.isDir) return b('open', 'folder', 'gui.storage.open') + b('delete', 'trash', 'gui.storage.delete');
    const media = storageMediaKind(entry.name) !== 'other';
    return (media ? b('preview', 'eye', 'gui.storage.preview') : '') + b('download', 'download', 'gui.storage.download') +
      b('link', 'link', 'gui.storage.copy_link') + b('delete', 'trash', 'gui.storage.delete');
  }

  function drawTable() {
    const shown = shownEntries();
    const allSelected = shown.length > 0 && shown.every((e) => state.selected.has(e.key));
    const someSelected = shown.some((e) => state.selected.has(e.key));
    const disabled = state.busy ? ' disabled' : '';
    $('thead').innerHTML = `<tr>
      ${manage ? `<th class="storage-col-check"><input type="checkbox" class="storage-select-all" ${attr('aria-label', 'gui.storage.select_all')}${allSelected ? ' checked' : ''}${disabled}></th>` : ''}
      <th class="storage-col-name" aria-sort="${ariaSort('name')}">${manage ? `<button type="button" class="storage-sort" data-sort="name">${html('gui.storage.column_name')}${sortMark('name')}</button>` : html('gui.storage.column_name')}</th>
      <th class="storage-col-size" aria-sort="${ariaSort('size')}">${manage ? `<button type="button" class="storage-sort" data-sort="size">${html('gui.storage.column_size')}${sortMark('size')}</button>` : html('gui.storage.column_size')}</th>
      <th class="storage-col-modified" aria-sort="${ariaSort('modified')}">${manage ? `<button type="button" class="storage-sort" data-sort="modified">${html('gui.storage.column_modified')}${sortMark('modified')}</button>` : html('gui.storage.column_modified')}</th>
      <th class="storage-col-actions"><span class="visually-hidden">${html('gui.storage.column_actions')}</span></th></tr>`;
    const selectAll = $('.storage-select-all');
    if (selectAll) selectAll.indeterminate = someSelected && !allSelected;
    const rows = [];
    if (state.prefix) {
      rows.push(`<tr class="storage-row-parent" data-parent-row>${manage ? '<td class="storage-col-check"></td>' : ''}` +
        `<td class="storage-col-name"><button type="button" class="storage-name" data-row-act="parent">${icon('arrow-up', 14)}<span>${html('gui.storage.parent_folder')}</span></button></td>` +
        '<td class="storage-col-size"></td><td class="storage-col-modified"></td><td class="storage-col-actions"></td></tr>');
    }
    for (const e of shown) {
      const kind = e.isDir ? 'folder' : storageMediaKind(e.name);
      const iconName = e.isDir ? 'folder' : kind === 'image' ? 'image' : kind === 'video' ? 'video' : 'file';
      rows.push(`<tr data-key="${escapeHtml(e.key)}" data-dir="${e.isDir}">
        ${manage ? `<td class="storage-col-check"><input type="checkbox" class="storage-select" ${attr('aria-label', 'gui.storage.select_entry', { name: e.name })}${state.selected.has(e.key) ? ' checked' : ''}${disabled}></td>` : ''}
        <td class="storage-col-name">${e.isDir
    ? `<button type="button" class="storage-name" data-row-act="open">${icon(iconName, 14)}<span>${escapeHtml(e.name)}</span></button>`
    : `<span class="storage-name">${icon(iconName, 14)}<span>${escapeHtml(e.name)}</span></span>`}</td>
        <td class="storage-col-size tabular">${e.isDir ? '' : escapeHtml(formatStorageSize(e.size, getLocale()))}</td>
        <td class="storage-col-modified">${e.lastModified ? escapeHtml(formatDate(e.lastModified)) : ''}</td>
        <td class="storage-col-actions">${rowActions(e)}</td></tr>`);
    }
    $('tbody').innerHTML = rows.join('');
    const status = $('.storage-status');
    if (state.status === 'loading') status.innerHTML = html('gui.storage.loading');
    else if (state.status === 'error') status.innerHTML = `<span class="storage-status-error">${html(state.error.$i18n, state.error.params)}</span>`;
    else status.innerHTML = shown.length === 0 ? html('gui.storage.empty_folder') : '';
    $('[data-browser-act="more"]').hidden = !state.token || state.status !== 'ready';
    if (manage) {
      const del = $('[data-browser-act="delete-selected"]');
      del.hidden = state.selected.size === 0;
      $('.storage-delete-selected-label').innerHTML = html('gui.storage.delete_selected', { count: state.selected.size });
    }
    for (const b of root.querySelectorAll('.storage-toolbar button, [data-row-act]')) {
      if (b.dataset.browserAct !== 'refresh') b.toggleAttribute('data-busy', state.busy);
    }
  }

  function draw() {
    if (!live()) return;
    drawProfiles();
    drawBreadcrumb();
    drawTable();
  }

  // --- Listing -----------------------------------------------------------------------------

  async function load(first = true) {
    if (!state.profileId) {
      state.status = 'ready';
      state.entries = [];
      draw();
      return;
    }
    const mine = ++state.request;
    if (first) {
      state.entries = [];
      state.token = null;
    }
    state.status = 'loading';
    draw();
    try {
      const listing = await Api.storageList({ profileId: state.profileId, prefix: state.prefix, token: first ? null : state.token });
      if (mine !== state.request || !live()) return;
      state.entries = [...state.entries, ...listingEntries(listing, state.prefix)];
      state.token = listing?.nextToken ?? null;
      state.status = 'ready';
    } catch (error) {
      if (mine !== state.request || !live()) return;
      state.status = 'error';
      state.error = formatError(error);
      state.token = null;
    }
    draw();
  }

  function go(prefix) {
    state.prefix = normalizeStorageDirectory(prefix);
    state.selected.clear();
    state.filter = '';
    const filter = $('.storage-filter');
    if (filter) filter.value = '';
    load(true);
  }

  // --- Actions -----------------------------------------------------------------------------

  const entryOf = (key) => state.entries.find((e) => e.key === key);
  const guarded = (fn) => async (...args) => {
    if (state.busy) return;
    try {
      await fn(...args);
    } catch (error) {
      if (live()) store.toast(error, 'error');
    }
  };
  const setBusy = (busy) => {
    state.busy = busy;
    draw();
  };

  const upload = guarded(async () => {
    const paths = await Api.pickPaths({ purpose: 'storage_upload' });
    if (!Array.isArray(paths) || paths.length === 0 || !live()) return;
    store.toast(text('gui.storage.uploading', { count: paths.length }), 'info');
    setBusy(true);
    try {
      const items = await Api.storageUpload({ profileId: state.profileId, prefix: state.prefix, paths });
      const failed = (items ?? []).filter((i) => i?.error);
      if (failed.length) {
        store.toast(text('gui.storage.upload_partial', { done: (items?.length ?? 0) - failed.length, failed: failed.length, error: failed[0].error }), 'warning', 8000);
      } else {
        store.toast(text('gui.storage.upload_done', { count: items?.length ?? 0 }), 'success');
      }
    } finally {
      setBusy(false);
    }
    load(true);
  });

  const newFolder = guarded(async () => {
    openDialog('gui.storage.new_folder', `<label class="field-label" for="storage-folder-name">${html('gui.storage.folder_name')}</label>
      <input type="text" id="storage-folder-name" class="storage-folder-name" autocomplete="off">`, 'gui.storage.create', 'storage-folder-dialog', async (ctx) => {
      const name = ctx.field('.storage-folder-name').value.trim();
      if (!name || /[/\\]/.test(name)) {
        ctx.fail(text('gui.storage.folder_name_invalid'));
        return;
      }
      ctx.setBusy(true);
      try {
        await Api.storageCreateFolder({ profileId: state.profileId, prefix: state.prefix, name });
        ctx.close();
        load(true);
      } catch (error) {
        ctx.setBusy(false);
        ctx.fail(error);
      }
    });
    document.querySelector('.storage-folder-dialog .storage-folder-name')?.focus();
  });

  const deleteOne = guarded(async (entry) => {
    const ok = await store.confirm({
      titleKey: entry.isDir ? 'gui.storage.delete_folder_title' : 'gui.storage.delete_object_title',
      bodyHtml: text(entry.isDir ? 'gui.storage.delete_folder_body' : 'gui.storage.delete_object_body', { name: entry.name }),
      okTextKey: 'gui.storage.delete', okDanger: true,
    });
    if (ok !== true || !live()) return;
    await Api.storageDelete({ profileId: state.profileId, key: entry.key });
    state.selected.delete(entry.key);
    load(true);
  });

  const deleteSelected = guarded(async () => {
    const chosen = [...state.selected].map((key) => entryOf(key) ?? { key, name: key, isDir: key.endsWith('/') });
    if (!chosen.length) return;
    const folders = chosen.filter((e) => e.isDir).length;
    const names = chosen.slice(0, SHOWN_NAMES).map((e) => `<li>${escapeHtml(e.name)}</li>`).join('');
    const more = chosen.length > SHOWN_NAMES ? `<p>${html('gui.storage.batch_delete_more', { count: chosen.length - SHOWN_NAMES })}</p>` : '';
    const summary = folders ? html('gui.storage.batch_delete_mixed', { folders, files: chosen.length - folders })
      : html('gui.storage.batch_delete_body', { count: chosen.length });
    const ok = await store.confirm({
      titleKey: 'gui.storage.batch_delete_title', okTextKey: 'gui.storage.delete', okDanger: true,
      bodyHtml: `<p>${summary}</p><ul class="storage-delete-names">${names}</ul>${more}`,
    });
    if (ok !== true || !live()) return;
    setBusy(true);
    const failures = [];
    let done = 0;
    try {
      for (const group of batchGroups(chosen.map((e) => e.key))) {
        const results = await Promise.allSettled(group.map((key) => Api.storageDelete({ profileId: state.profileId, key })));
        results.forEach((r, i) => {
          if (r.status === 'fulfilled') {
            done += 1;
            state.selected.delete(group[i]);
          } else {
            failures.push(r.reason);
          }
        });
      }
    } finally {
      setBusy(false);
    }
    if (failures.length) {
      store.toast(text('gui.storage.batch_delete_partial', { done, failed: failures.length, error: errorWords(failures[0]) }), 'warning', 8000);
    } else {
      store.toast(text('gui.storage.batch_delete_done', { count: done }), 'success');
    }
    load(true);
  });

  const preview = guarded(async (entry) => {
    if (entry.size > PREVIEW_LIMIT_BYTES) {
      store.toast(text('gui.storage.preview_too_large', { name: entry.name }), 'warning');
      return;
    }
    const kind = storageMediaKind(entry.name);
    let url = null;
    const body = document.createElement('div');
    body.className = 'storage-preview';
    body.innerHTML = `<p class="storage-preview-loading">${html('gui.storage.loading')}</p>`;
    const ctx = openDialog('gui.storage.preview', body, null, 'storage-preview-dialog', null, () => {
      if (url) URL.revokeObjectURL(url);
      url = null;
    });
    try {
      const bytes = asBytes(await Api.storageObjectRead({ profileId: state.profileId, key: entry.key }));
      if (!ctx.dialog.isConnected) return;
      const blob = new Blob([bytes], { type: storageMediaMime(entry.name) });
      // The page's content policy takes blob addresses for media only; pictures go as data.
      const source = kind === 'video' ? (url = URL.createObjectURL(blob)) : await dataUrlOf(blob);
      if (!ctx.dialog.isConnected) return;
      const media = document.createElement(kind === 'video' ? 'video' : 'img');
      if (kind === 'video') media.controls = true;
      else media.alt = entry.name;
      media.className = 'storage-preview-media';
      media.addEventListener('error', () => ctx.fail(text('gui.storage.preview_failed')), { once: true });
      media.src = source;
      body.replaceChildren(media);
    } catch (error) {
      body.replaceChildren();
      ctx.fail(error);
    }
  });

  const download = guarded(async (entry) => {
    const saved = await Api.storageDownload({ profileId: state.profileId, key: entry.key });
    if (saved?.path) store.toast(text('gui.storage.downloaded', { path: saved.path }), 'success');
  });

  const link = guarded(async (entry) => {
    const url = await Api.storagePublicUrl({ profileId: state.profileId, key: entry.key });
    await copyLink(url);
  });

  // --- Events ------------------------------------------------------------------------------

  root.addEventListener('click', (event) => {
    const crumb = event.target.closest('[data-crumb]');
    if (crumb) {
      event.preventDefault();
      if (!state.busy) go(crumb.dataset.crumb);
      return;
    }
    const sortButton = event.target.closest('[data-sort]');
    if (sortButton) {
      state.sort = nextSort(state.sort, sortButton.dataset.sort);
      drawTable();
      return;
    }
    const act = event.target.closest('[data-browser-act]')?.dataset.browserAct;
    if (act === 'refresh') return void (!state.busy && load(true));
    if (act === 'more') return void (!state.busy && load(false));
    if (act === 'upload') return void upload();
    if (act === 'new-folder') return void newFolder();
    if (act === 'delete-selected') return void deleteSelected();
    const rowAct = event.target.closest('[data-row-act]')?.dataset.rowAct;
    if (!rowAct || state.busy) return;
    if (rowAct === 'parent') {
      const segments = state.prefix.split('/').filter(Boolean);
      segments.pop();
      go(segments.join('/'));
      return;
    }
    const key = event.target.closest('tr[data-key]')?.dataset.key;
    const entry = key === undefined ? null : entryOf(key);
    if (!entry) return;
    if (rowAct === 'open') go(entry.key);
    else if (rowAct === 'delete') deleteOne(entry);
    else if (rowAct === 'preview') preview(entry);
    else if (rowAct === 'download') download(entry);
    else if (rowAct === 'link') link(entry);
    else if (rowAct === 'pick') options.onPick?.({ key: entry.key, name: entry.name, size: entry.size }, state.profileId);
  });
  root.addEventListener('change', (event) => {
    if (event.target.matches('.storage-profile-select')) {
      if (state.busy) return;
      state.profileId = event.target.value;
      go('');
      return;
    }
    if (event.target.matches('.storage-select-all')) {
      for (const e of shownEntries()) {
        if (event.target.checked) state.selected.add(e.key);
        else state.selected.delete(e.key);
      }
      drawTable();
      return;
    }
    if (event.target.matches('.storage-select')) {
      const key = event.target.closest('tr[data-key]')?.dataset.key;
      if (key === undefined) return;
      if (event.target.checked) state.selected.add(key);
      else state.selected.delete(key);
      drawTable();
    }
  });
  $('.storage-filter')?.addEventListener('input', (event) => {
    state.filter = event.target.value;
    drawTable();
  });

  const unsubscribe = subscribeStorageProfiles((profiles) => {
    if (!live()) return;
    if (!profiles.some((p) => p.id === state.profileId)) {
      state.profileId = defaultStorageProfile(profiles)?.id ?? null;
      go('');
      return;
    }
    draw();
  });

  draw();
  (storageProfiles().length ? Promise.resolve() : refreshStorageProfiles()).then(() => {
    if (!live()) return;
    if (!state.profileId || !profile()) state.profileId = defaultStorageProfile()?.id ?? null;
    load(true);
  });

  return {
    get profileId() { return state.profileId; },
    get prefix() { return state.prefix; },
    refresh: () => load(true),
    destroy() {
      state.destroyed = true;
      unsubscribe();
    },
  };
}
