// New documents from the account's remote templates: pick a template, choose records of its
// dataset, and have the server render one document per record; every rendering becomes an
// ordinary local document. Templates are read-only here.
//
// Invariants: answers are applied only while the dialog is open and the session revision is
// unchanged, and record pages only when they answer the latest request; close, Escape and back
// are ignored while a generation runs; one run creates at most MAX_SELECTION documents, sent in
// chunks of RENDER_CHUNK records.
import { Api } from '../api.js';
import { html, t } from '../i18n.js';
import { store } from '../store.js';
import { escapeHtml, formatError, icon, renderPagination } from '../ui.js';
import { neutralizeImages, renderMarkdown } from '../markdown.js';

export const RENDER_CHUNK = 50;
export const MAX_SELECTION = 200;
export const TEMPLATE_LIMIT = 50;
export const SEARCH_DELAY_MS = 300;
const RENDER_ERRORS = ['required_empty', 'title_empty', 'title_too_long', 'byte_limit', 'render_failed', 'record_deleted', 'aborted'];

export const PLACEHOLDER_PATTERN = /\{\{\s*([^{}\s][^{}]*?)\s*\}\}/g;
const CHIP_SKIP = 'pre, code, a, button';

// The distinct placeholder names of a template body, in order of first use.
export function placeholderNames(markdown) {
  return [...new Set([...String(markdown ?? '').matchAll(PLACEHOLDER_PATTERN)].map((m) => m[1]))];
}
// A chip's readable name: the field label of the detail, else unknown (null).
export function placeholderLabel(name, fields) {
  const field = (fields ?? []).find((f) => f?.placeholder === name || f?.placeholder === `{{${name}}}`);
  return field?.label ? String(field.label) : null;
}

// The template body rendered inert with its images neutralised and each placeholder turned into
// a copyable chip (text inside code, links and buttons stays as written).
function previewFragment(detail) {
  const tpl = document.createElement('template');
  tpl.innerHTML = renderMarkdown(detail.markdown ?? '', [], { mode: 'document' });
  neutralizeImages(tpl.content);
  const walker = document.createTreeWalker(tpl.content, NodeFilter.SHOW_TEXT);
  const texts = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.parentElement?.closest(CHIP_SKIP) && PLACEHOLDER_PATTERN.test(n.nodeValue)) texts.push(n);
    PLACEHOLDER_PATTERN.lastIndex = 0;
  }
  for (const node of texts) {
    const parts = document.createDocumentFragment();
    let last = 0;
    for (const m of node.nodeValue.matchAll(PLACEHOLDER_PATTERN)) {
      parts.append(node.nodeValue.slice(last, m.index));
      const token = `{{${m[1]}}}`;
      const label = placeholderLabel(m[1], detail.fields);
      const chip = document.createElement('button');
      chip.type = 'button';
      chip.className = `template-chip${label ? '' : ' is-unknown'}`;
      chip.dataset.token = token;
      chip.title = label ? t('gui.template.chip_copy', { token }) : t('gui.template.unknown_placeholder', { token });
      chip.innerHTML = `<span class="template-chip-label">${escapeHtml(label ?? m[1])}</span><code>${escapeHtml(token)}</code>`;
      parts.append(chip);
      last = m.index + m[0].length;
    }
    parts.append(node.nodeValue.slice(last));
    node.replaceWith(parts);
  }
  return tpl.content;
}

let zoomDialog = null;
function closeTemplateZoom() {
  if (zoomDialog?.open) zoomDialog.close();
  zoomDialog?.remove();
  zoomDialog = null;
}

async function copyToken(chip) {
  const token = chip.dataset.token;
  try {
    await navigator.clipboard.writeText(token);
  } catch (error) {
    store.toast(t('gui.template.copy_failed'), 'error');
    return;
  }
  chip.classList.add('is-copied');
  setTimeout(() => chip.classList.remove('is-copied'), 1200);
  store.toast(t('gui.template.copied', { token }), 'success', 1600);
}

let rememberedCategory = '';
store.on?.('sessionchange', () => { rememberedCategory = ''; });

export function renderErrorText(code) {
  return RENDER_ERRORS.includes(code) ? t(`gui.template.error_${code}`) : t('gui.template.error_other', { code });
}

// Rows of the template list whose title and dataset name hold the keyword.
export function filterTemplates(templates, keyword) {
  const k = String(keyword ?? '').trim().toLowerCase();
  if (!k) return templates;
  return templates.filter((tpl) => `${tpl.title ?? ''} ${tpl.datasetName ?? ''}`.toLowerCase().includes(k));
}

// The selected ids in chunks of RENDER_CHUNK, cut at MAX_SELECTION.
export function renderChunks(ids) {
  const kept = [...ids].slice(0, MAX_SELECTION);
  const chunks = [];
  for (let i = 0; i < kept.length; i += RENDER_CHUNK) chunks.push(kept.slice(i, i + RENDER_CHUNK));
  return chunks;
}

let current = null;

export function closeTemplateDialog() {
  current?.close(true);
}

// options: { onCreated(result) } called once after at least one document was created.
export function openTemplateDialog({ onCreated } = {}) {
  closeTemplateDialog();
  const revision = store.sessionRevision;
  const el = document.createElement('dialog');
  el.id = 'modal-template-dialog';
  el.className = 'modal-card template-dialog';
  document.body.appendChild(el);
  const state = {
    busy: false, templates: [], categories: [], template: null, detail: null,
    records: { items: [], total: 0, page: 1, size: 20, keyword: '', loading: false, failed: false, seq: 0 },
    selected: new Set(), progress: null, filter: '',
  };
  const alive = () => el.isConnected && store.sessionRevision === revision;
  let searchTimer = null;

  function close(force = false) {
    if (state.busy && !force) return;
    clearTimeout(searchTimer);
    closeTemplateZoom();
    if (el.open) el.close();
    el.remove();
    if (current === api) current = null;
  }
  el.addEventListener('cancel', (event) => { event.preventDefault(); close(); });

  function frame(title, body, footer = '', back = false) {
    el.innerHTML = `<div class="modal-header">
        ${back ? `<button type="button" class="btn btn-icon btn-ghost" data-tpl="back" aria-label="${escapeHtml(t('gui.template.back'))}">${icon('chevron-left', 16)}</button>` : ''}
        <h2 class="modal-title">${escapeHtml(title)}</h2>
        ${back && state.template ? `<button type="button" class="btn btn-ghost btn-sm" data-tpl="preview">${html('gui.template.preview')}</button>` : ''}
        <button type="button" class="btn btn-icon btn-ghost" data-tpl="close" aria-label="${escapeHtml(t('gui.close'))}">${icon('x', 16)}</button></div>
      <div class="modal-body template-body">${body}</div>
      <div class="modal-footer template-footer"${footer ? '' : ' hidden'}>${footer}</div>`;
  }

  function drawList() {
    const rows = filterTemplates(state.templates, state.filter);
    const list = rows.length
      ? rows.map((tpl) => `<button type="button" class="template-row" data-template="${escapeHtml(tpl.templateId)}">
          <span class="template-row-text"><strong>${escapeHtml(tpl.title)}</strong><span class="muted">${html('gui.template.dataset', { name: tpl.datasetName ?? '' })}</span></span>${icon('chevron-right', 16)}</button>`).join('')
      : `<p class="muted">${html('gui.template.no_match')}</p>`;
    const body = el.querySelector('.template-list');
    if (body) { body.innerHTML = list; return; }
    frame(t('gui.template.dialog_title'), `<input type="search" class="field" data-tpl-filter placeholder="${escapeHtml(t('gui.template.search_templates'))}" value="${escapeHtml(state.filter)}">
      <div class="template-list">${list}</div>`);
  }

  function recordRows() {
    const r = state.records;
    if (r.failed) return `<button type="button" class="btn btn-sm" data-tpl="retry">${html('gui.template.load_failed')}</button>`;
    if (!r.items.length) {
      return `<p class="muted">${html(r.loading ? 'gui.template.loading' : r.keyword ? 'gui.template.no_match' : 'gui.template.records_none')}</p>`;
    }
    return r.items.map((item) => `<label class="template-record"><input type="checkbox" data-record="${escapeHtml(item.recordId)}"${state.selected.has(item.recordId) ? ' checked' : ''}>
      <span><span>${escapeHtml(item.summary || item.title)}</span><span class="muted">${html('gui.template.will_create', { title: item.title })}</span></span></label>`).join('');
  }
  function drawRecords() {
    const list = el.querySelector('.template-records');
    if (!list) return;
    list.innerHTML = recordRows();
    const r = state.records;
    el.querySelector('.template-pager').innerHTML = r.total && !r.failed ? renderPagination(r.page, r.size, r.total, { prefix: 'template-pagi', sizes: [10, 20, 50] }) : '';
    const pageIds = r.items.map((i) => i.recordId);
    const all = el.querySelector('[data-tpl-all]');
    all.checked = pageIds.length > 0 && pageIds.every((id) => state.selected.has(id));
    drawFooter();
  }
  function drawFooter() {
    const count = el.querySelector('[data-tpl-count]');
    if (!count) return;
    const n = state.selected.size;
    count.textContent = state.progress ? t('gui.template.generating', { done: state.progress.done, total: state.progress.total }) : t('gui.template.selected', { count: n });
    const cut = el.querySelector('[data-tpl-cut]');
    cut.hidden = n <= MAX_SELECTION;
    el.querySelector('[data-tpl="generate"]').disabled = state.busy || n === 0;
  }

  // The preview card: the detail is read on its first opening, applied only while the same
  // template is shown.
  function drawPreview() {
    const card = el.querySelector('[data-tpl-preview]');
    if (!card) return;
    const body = card.querySelector('.template-preview-body');
    const zoom = card.querySelector('[data-tpl="zoom"]');
    const count = card.querySelector('[data-tpl-preview-count]');
    zoom.disabled = true;
    count.textContent = '';
    if (state.previewFailed) { body.innerHTML = `<p class="muted">${html('gui.template.preview_failed')}</p>`; return; }
    if (!state.detail) { body.innerHTML = `<p class="muted">${html('gui.template.loading')}</p>`; return; }
    if (!String(state.detail.markdown ?? '').trim()) { body.innerHTML = `<p class="muted">${html('gui.template.preview_empty')}</p>`; return; }
    body.replaceChildren(previewFragment(state.detail));
    const n = placeholderNames(state.detail.markdown).length;
    if (n > 0) count.textContent = t('gui.template.preview_count', { count: n });
    zoom.disabled = false;
  }
  function togglePreview() {
    const card = el.querySelector('[data-tpl-preview]');
    if (!card) return;
    card.hidden = !card.hidden;
    if (card.hidden) return;
    if (!state.detail && !state.detailRequested) {
      state.detailRequested = true;
      const tpl = state.template;
      drawPreview();
      Api.templateGet({ templateId: tpl.templateId }).then((d) => {
        if (!alive() || state.template !== tpl) return;
        state.detail = d;
        drawPreview();
      }, (error) => {
        if (!alive() || state.template !== tpl) return;
        state.previewFailed = true;
        state.detailRequested = false;
        drawPreview();
        store.toast(error, 'error');
      });
      return;
    }
    drawPreview();
  }
  function openZoom() {
    if (!state.detail) return;
    closeTemplateZoom();
    const d = document.createElement('dialog');
    d.id = 'modal-template-preview';
    d.className = 'modal-card template-preview-dialog';
    const n = placeholderNames(state.detail.markdown).length;
    d.innerHTML = `<div class="modal-header"><h2 class="modal-title">${escapeHtml(state.template.title)}</h2>
        <span class="muted">${n > 0 ? html('gui.template.preview_count', { count: n }) : ''}</span>
        <button type="button" class="btn btn-icon btn-ghost" data-zoom-close aria-label="${escapeHtml(t('gui.close'))}">${icon('x', 16)}</button></div>
      <div class="modal-body template-preview-body reader-doc"></div>`;
    d.querySelector('.template-preview-body').replaceChildren(previewFragment(state.detail));
    d.addEventListener('click', (event) => {
      const chip = event.target.closest('.template-chip');
      if (chip) { copyToken(chip); return; }
      if (event.target.closest('[data-zoom-close]')) closeTemplateZoom();
    });
    d.addEventListener('close', () => { if (zoomDialog === d) { d.remove(); zoomDialog = null; } });
    document.body.append(d);
    zoomDialog = d;
    d.showModal();
  }

  function openRecords(tpl) {
    state.template = tpl;
    state.detail = null;
    state.detailRequested = false;
    state.previewFailed = false;
    state.selected = new Set();
    state.records = { items: [], total: 0, page: 1, size: 20, keyword: '', loading: false, failed: false, seq: state.records.seq + 1 };
    const categories = ['', ...state.categories];
    const select = `<label class="template-category"><span>${html('gui.local_library.column_category')}</span><select class="select-sm" data-tpl-category>${categories.map((c) => `<option value="${escapeHtml(c)}"${c === rememberedCategory ? ' selected' : ''}>${c ? escapeHtml(c) : html('gui.local_library.uncategorized')}</option>`).join('')}</select></label>`;
    frame(tpl.title, `<p class="muted">${html('gui.template.for_each', { dataset: tpl.datasetName ?? '' })}</p>
      <section class="template-preview" data-tpl-preview hidden>
        <div class="template-preview-head"><strong>${html('gui.template.preview_title')}</strong><span class="muted" data-tpl-preview-count></span>
        <button type="button" class="btn btn-ghost btn-xs" data-tpl="zoom" disabled>${html('gui.template.zoom')}</button></div>
        <div class="template-preview-body reader-doc"></div>
      </section>
      <input type="search" class="field" data-tpl-search placeholder="${escapeHtml(t('gui.template.search_records'))}">
      <label class="template-select-all"><input type="checkbox" data-tpl-all> ${html('gui.template.select_all')}</label>
      <p class="alert alert-warning" data-tpl-cut hidden>${html('gui.template.selection_cut', { max: MAX_SELECTION })}</p>
      <div class="template-records"></div><div class="template-pager"></div>`,
    `<span class="muted" data-tpl-count></span>${select}<button type="button" class="btn btn-primary" data-tpl="generate" disabled>${html('gui.template.generate')}</button>`, true);
    el.querySelector('[data-tpl-search]').focus();
    loadPage(1);
  }

  async function loadPage(page) {
    const r = state.records;
    const seq = ++r.seq;
    r.page = page;
    r.loading = true;
    r.failed = false;
    r.items = [];
    drawRecords();
    try {
      const answer = await Api.templateRecords({ templateId: state.template.templateId, keyword: r.keyword || null, pageIndex: page, pageSize: r.size });
      if (!alive() || seq !== r.seq) return;
      r.items = answer?.items ?? [];
      r.total = Number(answer?.total ?? 0);
    } catch (error) {
      if (!alive() || seq !== r.seq) return;
      r.failed = true;
      store.toast(formatError(error), 'error');
    }
    r.loading = false;
    drawRecords();
  }

  async function generate() {
    if (state.busy || !state.selected.size) return;
    const chunks = renderChunks(state.selected);
    const total = chunks.reduce((n, c) => n + c.length, 0);
    const category = el.querySelector('[data-tpl-category]')?.value ?? '';
    rememberedCategory = category;
    state.busy = true;
    state.progress = { done: 0, total };
    drawFooter();
    const result = { created: [], failed: [] };
    try {
      for (const chunk of chunks) {
        const answer = await Api.templateGenerate({ templateId: state.template.templateId, recordIds: chunk, category: category || null });
        result.created.push(...(answer?.created ?? []));
        result.failed.push(...(answer?.failed ?? []));
        state.progress.done += chunk.length;
        if (alive()) drawFooter();
      }
    } catch (error) {
      store.toast(formatError(error), 'error');
    }
    state.busy = false;
    state.progress = null;
    if (!alive()) return;
    if (result.created.length) onCreated?.(result);
    if (!result.failed.length) {
      store.toast(t('gui.template.created', { count: result.created.length }), 'success');
      if (result.created.length) { close(); return; }
      drawFooter();
      return;
    }
    const failures = result.failed.map((f) => `<li><strong>${escapeHtml(f.title || f.recordId)}</strong>: ${escapeHtml((f.errors ?? []).map(renderErrorText).join(', '))}</li>`).join('');
    frame(state.template.title, `<p>${html('gui.template.result', { created: result.created.length, failed: result.failed.length })}</p><ul class="template-failures">${failures}</ul>`,
      `<button type="button" class="btn btn-primary" data-tpl="close">${html('gui.close')}</button>`);
  }

  el.addEventListener('click', (event) => {
    const act = event.target.closest('[data-tpl]')?.dataset.tpl;
    const row = event.target.closest('[data-template]');
    if (act === 'close') { close(); return; }
    if (act === 'preview') { togglePreview(); return; }
    if (act === 'zoom') { openZoom(); return; }
    const chip = event.target.closest('.template-chip');
    if (chip) { copyToken(chip); return; }
    if (act === 'back') { if (!state.busy) { state.template = null; drawList(); } return; }
    if (act === 'retry') { loadPage(state.records.page); return; }
    if (act === 'generate') { generate(); return; }
    if (row) {
      const tpl = state.templates.find((x) => x.templateId === row.dataset.template);
      if (tpl) openRecords(tpl);
      return;
    }
    const id = event.target.id;
    if (id === 'template-pagi-prev') loadPage(state.records.page - 1);
    else if (id === 'template-pagi-next') loadPage(state.records.page + 1);
  });
  el.addEventListener('change', (event) => {
    const box = event.target;
    if (box.dataset.record !== undefined) {
      if (box.checked) state.selected.add(box.dataset.record); else state.selected.delete(box.dataset.record);
      drawRecords();
    } else if (box.matches('[data-tpl-all]')) {
      for (const item of state.records.items) { if (box.checked) state.selected.add(item.recordId); else state.selected.delete(item.recordId); }
      drawRecords();
    } else if (box.id === 'template-pagi-size') {
      state.records.size = Number(box.value) || 20;
      loadPage(1);
    }
  });
  el.addEventListener('input', (event) => {
    if (event.target.matches('[data-tpl-filter]')) { state.filter = event.target.value; drawList(); return; }
    if (!event.target.matches('[data-tpl-search]')) return;
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => search(event.target.value), SEARCH_DELAY_MS);
  });
  el.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target.matches('[data-tpl-search]')) { clearTimeout(searchTimer); search(event.target.value); }
  });
  function search(value) {
    const keyword = String(value ?? '').trim();
    if (keyword === state.records.keyword && !state.records.failed) return;
    state.records.keyword = keyword;
    loadPage(1);
  }

  async function start() {
    frame(t('gui.template.dialog_title'), `<p class="muted">${html('gui.template.loading')}</p>`);
    el.showModal();
    const [templates, categories] = await Promise.allSettled([
      Api.templateList({ keyword: null, pageIndex: 1, pageSize: TEMPLATE_LIMIT }),
      Api.categoriesList(),
    ]);
    if (!alive()) return;
    if (categories.status === 'fulfilled') state.categories = (categories.value?.categories ?? []).map((c) => c.name);
    if (templates.status === 'rejected') {
      store.toast(formatError(templates.reason), 'error');
      frame(t('gui.template.dialog_title'), `<button type="button" class="btn" data-tpl="reopen">${html('gui.template.load_failed')}</button>`);
      el.querySelector('[data-tpl="reopen"]').addEventListener('click', () => openTemplateDialog({ onCreated }));
      return;
    }
    state.templates = templates.value?.items ?? [];
    if (!state.templates.length) {
      frame(t('gui.template.dialog_title'), `<p>${html('gui.template.empty')}</p><p class="muted">${html('gui.template.empty_hint')}</p>`);
      return;
    }
    drawList();
  }

  const api = { close, el };
  current = api;
  start();
  return api;
}
