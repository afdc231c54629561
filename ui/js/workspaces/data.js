// The Data workspace: the records of the account's remote datasets on the platform, browsed page
// by page with a keyword, and created, edited and deleted in an editor dialog whose controls
// follow each field's type (upload fields send the chosen file with `data_file_upload`).
//
// Invariants: record reads carry a sequence number and only the newest answer is drawn; a
// dataset that disappeared (DATA_DATASET_NOT_FOUND) starts the page over.
import { Api } from '../api.js';
import { html, t, text } from '../i18n.js';
import { store } from '../store.js';
import { emptyState, errorState, escapeHtml, formatError, icon, loadingState, localizedPageHeader } from '../ui.js';
import { openUrlImagePreview } from '../image-preview.js';
import { isImageUpload, localDateTimeValue, multiChoiceParts, uploadUrl, uploadValue } from '../remote-rules.js';
import { openSkillModal } from './skill-modal.js';

function readonlyText(value) {
  if (value == null) return '';
  if (Array.isArray(value)) return value.map(readonlyText).join(', ');
  if (typeof value === 'object') return String(value.original ?? value.label ?? value.name ?? value.id ?? '');
  return String(value);
}

function uploadChip(u) {
  if (!u?.name) return '';
  if (isImageUpload(u)) {
    return `<img class="data-thumb" src="${escapeHtml(uploadUrl(u, { thumbnail: true }))}" data-full="${escapeHtml(uploadUrl(u))}" alt="${escapeHtml(u.original ?? u.name)}" width="32" height="32">`;
  }
  return `<span class="data-file-chip">${icon('file', 12)}${escapeHtml(u.original ?? u.name)}</span>`;
}

function fieldControl(f, value) {
  const id = `data-field-${f.code}`;
  if (!f.editable) {
    if (f.type === 'upload') return `<div class="data-readonly" title="${escapeHtml(t('gui.data.readonly_field'))}">${uploadChip(uploadValue(value))}</div>`;
    return `<div class="data-readonly" title="${escapeHtml(t('gui.data.readonly_field'))}">${escapeHtml(readonlyText(value))}</div>`;
  }
  const v = value ?? '';
  switch (f.type) {
    case 'long_text': return `<textarea id="${id}" rows="3">${escapeHtml(String(v))}</textarea>`;
    case 'integer': return `<input id="${id}" type="number" step="1" value="${escapeHtml(String(v))}">`;
    case 'decimal': return `<input id="${id}" type="number" step="any" value="${escapeHtml(String(v))}">`;
    case 'boolean': return `<input id="${id}" type="checkbox"${v === true || v === 'true' ? ' checked' : ''}>`;
    case 'date': return `<input id="${id}" type="date" value="${escapeHtml(String(v).slice(0, 10))}">`;
    case 'datetime': return `<input id="${id}" type="datetime-local" value="${escapeHtml(localDateTimeValue(v))}">`;
    case 'select': return `<select id="${id}"><option value=""></option>${f.choices.map((c) => `<option value="${escapeHtml(c.value)}"${String(v) === c.value ? ' selected' : ''}>${escapeHtml(c.label)}</option>`).join('')}</select>`;
    case 'multi_select': {
      const parts = multiChoiceParts(v);
      return `<div id="${id}" class="data-multi">${f.choices.map((c) => `<label><input type="checkbox" value="${escapeHtml(c.value)}"${parts.includes(c.value) || parts.includes(c.label) ? ' checked' : ''}>${escapeHtml(c.label)}</label>`).join('')}</div>`;
    }
    case 'upload': return `<div id="${id}" class="data-upload"><span class="data-upload-view"></span>
      <input type="file" hidden><button type="button" class="btn btn-sm" data-upload-choose>${icon('upload', 12)}${html('gui.data.upload_choose')}</button>
      <button type="button" class="btn btn-sm" data-upload-clear>${html('gui.data.upload_clear')}</button></div>`;
    default: return `<input id="${id}" type="text" value="${escapeHtml(String(v))}">`;
  }
}

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

export async function renderData(container) {
  const state = { datasets: [], dataset: null, schema: null, page: 1, keyword: '', records: null, seq: 0 };
  const live = () => container.isConnected;
  container.innerHTML = localizedPageHeader('gui.route.data', 'gui.data.page_desc') + loadingState();
  try {
    state.datasets = await Api.dataDatasets();
  } catch (error) {
    if (live()) container.innerHTML = localizedPageHeader('gui.route.data', 'gui.data.page_desc') + errorState(error);
    return;
  }
  if (!live()) return;
  if (state.datasets.length === 0) {
    container.innerHTML = localizedPageHeader('gui.route.data', 'gui.data.page_desc') +
      emptyState(text('gui.data.none_title'), text('gui.data.none_desc'), '', 'table');
    store.emit?.('dataentrychanged', null);
    return;
  }

  const newButton = () => {
    const blocker = state.schema?.createBlocker;
    const disabled = !state.schema || !!blocker;
    return `<button type="button" class="btn btn-primary" id="data-new"${disabled ? ' disabled' : ''}${blocker ? ` title="${escapeHtml(t('gui.data.create_blocked', { name: blocker }))}"` : ''}>${icon('plus', 14)}${html('gui.data.new_record')}</button>`;
  };
  const drawShell = () => {
    container.innerHTML = `<div class="data-page">${localizedPageHeader('gui.route.data', 'gui.data.page_desc', `<span id="data-new-slot">${newButton()}</span>`)}
      <div class="data-toolbar"><select id="data-dataset">${state.datasets.map((d) => `<option value="${escapeHtml(d.id)}"${d.id === state.dataset ? ' selected' : ''}>${escapeHtml(d.name || d.code)}</option>`).join('')}</select>
        <input id="data-search" type="search" placeholder="${escapeHtml(t('gui.data.search_placeholder'))}" value="${escapeHtml(state.keyword)}"></div>
      <div id="data-records">${loadingState()}</div></div>`;
  };
  const drawNew = () => { container.querySelector('#data-new-slot').innerHTML = newButton(); };

  const drawRecords = () => {
    const host = container.querySelector('#data-records');
    const r = state.records;
    if (!r) { host.innerHTML = loadingState(); return; }
    if (r.error) { host.innerHTML = errorState(r.error); return; }
    if (r.rows.length === 0) {
      host.innerHTML = emptyState(text(state.keyword ? 'gui.data.no_match' : 'gui.data.no_records'), '', '', 'table');
      return;
    }
    const fields = new Map((state.schema?.fields ?? []).map((f) => [f.code, f]));
    const cell = (row, col) => {
      if (fields.get(col.code)?.type === 'upload') return uploadChip(uploadValue(row.cells[col.code]));
      const value = row.cells[col.code] ?? '';
      return `<span title="${escapeHtml(value)}">${escapeHtml(value)}</span>`;
    };
    const totalPages = Math.max(1, Math.ceil(r.total / Math.max(1, r.pageSize)));
    host.innerHTML = `<div class="data-table-wrap"><table class="data-table"><thead><tr>${r.columns.map((c) => `<th>${escapeHtml(c.name)}</th>`).join('')}<th>${html('gui.data.updated_at')}</th><th></th></tr></thead>
      <tbody>${r.rows.map((row) => `<tr data-record-id="${escapeHtml(row.id)}">${r.columns.map((c) => `<td>${cell(row, c)}</td>`).join('')}
        <td class="tabular">${row.updatedAt ? escapeHtml(new Date(row.updatedAt).toLocaleString()) : ''}</td>
        <td><div class="data-row-actions"><button type="button" class="btn btn-sm" data-action="edit">${icon('edit', 12)}${html('gui.data.edit')}</button>
        <button type="button" class="btn btn-sm btn-danger" data-action="delete">${icon('trash', 12)}${html('gui.data.delete')}</button></div></td></tr>`).join('')}</tbody></table></div>
      <div class="pagination"><span>${html('gui.pagination.total', { total: r.total })}</span>
        <button id="data-prev" class="btn btn-sm" type="button"${r.pageIndex <= 1 ? ' disabled' : ''}>${icon('chevron-left', 14)}</button>
        <span class="tabular">${html('gui.pagination.page_info', { page: r.pageIndex, totalPages })}</span>
        <button id="data-next" class="btn btn-sm" type="button"${r.pageIndex >= totalPages ? ' disabled' : ''}>${icon('chevron-right', 14)}</button></div>`;
    for (const img of host.querySelectorAll('img.data-thumb')) {
      img.addEventListener('error', () => {
        if (img.dataset.retried) { img.replaceWith(Object.assign(document.createElement('span'), { className: 'data-file-chip', textContent: img.alt })); return; }
        img.dataset.retried = '1';
        img.src = img.dataset.full;
      });
    }
  };

  const startOver = () => { store.emit?.('dataentrychanged', null); renderData(container); };

  async function readRecords() {
    const seq = ++state.seq;
    state.records = null;
    drawRecords();
    try {
      const answer = await Api.dataRecords({ objectId: state.dataset, keyword: state.keyword || null, pageIndex: state.page || 1 });
      if (seq !== state.seq || !live()) return;
      state.records = answer;
    } catch (error) {
      if (seq !== state.seq || !live()) return;
      if (error?.code === 'DATA_DATASET_NOT_FOUND') { startOver(); return; }
      state.records = { error };
    }
    drawRecords();
  }

  async function chooseDataset(id) {
    state.dataset = id;
    state.keyword = '';
    state.page = 1;
    state.schema = null;
    drawShell();
    try {
      state.schema = await Api.dataDataset({ objectId: id });
    } catch (error) {
      if (!live()) return;
      if (error?.code === 'DATA_DATASET_NOT_FOUND') { startOver(); return; }
      container.querySelector('#data-records').innerHTML = errorState(error);
      return;
    }
    if (!live()) return;
    drawNew();
    await readRecords();
  }

  async function openEditor(recordId) {
    let values = {};
    if (recordId) {
      try {
        values = (await Api.dataRecordGet({ objectId: state.dataset, recordId })).data ?? {};
      } catch (error) { store.toast(error, 'error'); return; }
    }
    const schema = state.schema;
    const datasetName = schema.name || (state.datasets.find((d) => d.id === state.dataset)?.name ?? '');
    const uploads = {};
    const rows = schema.fields.map((f) => {
      const star = f.required && f.editable && f.type !== 'boolean' ? ' *' : '';
      return `<div class="data-field" data-code="${escapeHtml(f.code)}"><label class="field-label" for="data-field-${escapeHtml(f.code)}">${escapeHtml(f.name)}${star}</label>${fieldControl(f, values[f.code])}</div>`;
    }).join('');
    const modal = openSkillModal({
      id: 'data-editor',
      titleText: t(recordId ? 'gui.data.edit_title' : 'gui.data.new_title', { name: datasetName }),
      className: 'data-editor',
      bodyHtml: `<div class="data-form">${rows}</div>`,
      footerHtml: `<button type="button" class="btn" data-close>${html('gui.cancel')}</button><button type="button" class="btn btn-primary" id="data-save">${html('gui.save')}</button>`,
    });
    const drawUpload = (code) => {
      const view = modal.el.querySelector(`#data-field-${CSS.escape(code)} .data-upload-view`);
      if (view) view.innerHTML = uploadChip(uploads[code]);
    };
    for (const f of schema.fields.filter((x) => x.editable && x.type === 'upload')) {
      uploads[f.code] = uploadValue(values[f.code]);
      drawUpload(f.code);
      const box = modal.el.querySelector(`#data-field-${CSS.escape(f.code)}`);
      const input = box.querySelector('input[type=file]');
      box.querySelector('[data-upload-choose]').addEventListener('click', () => input.click());
      box.querySelector('[data-upload-clear]').addEventListener('click', () => { uploads[f.code] = null; drawUpload(f.code); });
      input.addEventListener('change', async () => {
        const file = input.files?.[0];
        if (!file) return;
        const previous = uploads[f.code];
        box.querySelector('.data-upload-view').textContent = t('gui.data.upload_uploading');
        try {
          const r = await Api.dataFileUpload({ fileName: file.name, mime: file.type || '', contentBase64: await readBase64(file) });
          uploads[f.code] = { name: r.name, original: r.original, size: r.size, mime: r.mime, url: r.url, thumbnail: r.thumbnail };
        } catch (error) {
          uploads[f.code] = previous;
          modal.showError(formatError(error) || t('gui.data.upload_failed'));
        }
        drawUpload(f.code);
      });
    }
    modal.$('#data-save').addEventListener('click', async () => {
      modal.clearError();
      const out = {};
      for (const f of schema.fields.filter((x) => x.editable)) {
        const el = modal.el.querySelector(`#data-field-${CSS.escape(f.code)}`);
        let v;
        if (f.type === 'boolean') v = el.checked;
        else if (f.type === 'integer' || f.type === 'decimal') v = el.value.trim() === '' ? '' : Number(el.value);
        else if (f.type === 'multi_select') v = [...el.querySelectorAll('input:checked')].map((x) => x.value).join(',');
        else if (f.type === 'upload') v = uploads[f.code] ?? '';
        else v = el.value;
        const blank = f.type === 'upload' ? !v?.name : String(v ?? '').trim() === '';
        if (f.required && f.type !== 'boolean' && blank) { modal.showError(t('gui.data.required_field', { name: f.name })); return; }
        out[f.code] = v;
      }
      modal.setBusy(true);
      try {
        await Api.dataRecordSave({ objectId: state.dataset, recordId: recordId ?? null, values: out });
        modal.close();
        store.toast(text('gui.data.saved'), 'success');
        await readRecords();
      } catch (error) {
        if (error?.code === 'DATA_DATASET_NOT_FOUND') { modal.close(); startOver(); return; }
        modal.showError(formatError(error));
        modal.setBusy(false);
      }
    });
  }

  container.addEventListener('change', (e) => {
    if (e.target.id === 'data-dataset') chooseDataset(e.target.value);
  });
  container.addEventListener('keydown', (e) => {
    if (e.target.id === 'data-search' && e.key === 'Enter') {
      state.keyword = e.target.value.trim();
      state.page = 1;
      readRecords();
    }
  });
  container.addEventListener('click', async (e) => {
    const thumb = e.target.closest('img.data-thumb');
    if (thumb) { openUrlImagePreview({ src: thumb.dataset.full, alt: thumb.alt, filename: thumb.alt }); return; }
    const id = e.target.closest('button')?.id;
    if (id === 'data-new') { openEditor(null); return; }
    if (id === 'data-prev' || id === 'data-next') {
      state.page = Math.max(1, (state.records?.pageIndex ?? 1) + (id === 'data-next' ? 1 : -1));
      readRecords();
      return;
    }
    const action = e.target.closest('[data-action]')?.dataset.action;
    const row = e.target.closest('[data-record-id]');
    if (!action || !row) return;
    const recordId = row.dataset.recordId;
    if (action === 'edit') { openEditor(recordId); return; }
    if (action === 'delete') {
      const found = state.records?.rows?.find((r) => r.id === recordId);
      const ok = await store.confirm({ titleKey: 'gui.data.delete_title', bodyHtml: text('gui.data.delete_body', { name: found?.displayValue || recordId }), okDanger: true });
      if (ok !== true) return;
      try {
        await Api.dataRecordDelete({ objectId: state.dataset, recordId });
        store.toast(text('gui.data.deleted'), 'success');
        await readRecords();
      } catch (error) { store.toast(error, 'error'); }
    }
  });
  await chooseDataset(state.datasets[0].id);
}
