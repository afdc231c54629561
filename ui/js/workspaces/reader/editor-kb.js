// The editor's knowledge-base picker: a link to, or a table from, a local document or a remote
// wiki article. Two tabs (local, remote; the remote one needs a connected account), pages of 12
// rows, a keyword applied 250 ms after the last keystroke. Also the link of an object picked from
// storage.
import { Api } from '../../api.js';
import { html, t } from '../../i18n.js';
import { store } from '../../store.js';
import { escapeHtml, formatError, icon } from '../../ui.js';

export const KB_PAGE_SIZE = 12;
export const KB_SEARCH_DELAY_MS = 250;
const LARGE_TABLE_MARKER = '<!--wlt:large-->';

// The first table of a body: a large-table body whole, else the first GFM table (a "|" line, a
// delimiter row, and the "|" lines after it); null when there is none.
export function extractTableFromMarkdown(markdown) {
  const text = String(markdown ?? '');
  if (text.startsWith(LARGE_TABLE_MARKER)) return text;
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  const piped = (l) => { const s = l.trim(); return s.length > 1 && s.startsWith('|') && s.endsWith('|'); };
  const delimiter = (l) => piped(l) && l.trim().slice(1, -1).split('|').every((c) => /^\s*:?-+:?\s*$/.test(c));
  for (let i = 0; i + 1 < lines.length; i++) {
    if (!piped(lines[i]) || !delimiter(lines[i + 1])) continue;
    let end = i + 2;
    while (end < lines.length && piped(lines[end])) end++;
    return lines.slice(i, end).join('\n');
  }
  return null;
}

// The link of a picked item: a local document by id; a remote article at the account's server
// (or the page's wiki route without a known server).
export function kbLinkMarkdown(item, origin = '') {
  const escape = (s) => String(s ?? '').replace(/([\\[\]])/g, '\\$1');
  if (item.source === 'local') return `[${escape(item.title)}](lorvex://docs/${item.id})`;
  const slug = item.slug || item.id;
  const base = String(origin ?? '').replace(/\/+$/, '');
  return `[${escape(item.title)}](${base ? `${base}/wiki/${slug}` : `#/wiki/${slug}`})`;
}

// The Markdown of an object picked from storage: an image, a video block of its own, or a link.
export function storageLinkMarkdown(picked) {
  const url = String(picked?.url ?? '').replace(/[\s()<>]/g, (c) => encodeURIComponent(c));
  const name = String(picked?.name ?? '').replace(/([\\[\]])/g, '\\$1');
  if (picked?.kind === 'image') return `![${name}](${url})`;
  if (picked?.kind === 'video') return `\n\n[![${name}]()](${url})\n\n`;
  return `[${name}](${url})`;
}

// Resolves to the picked item ({ source, id, title, slug, markdown? }) or null.
export function openKbPicker({ mode = 'doc', signedIn = false } = {}) {
  return new Promise((resolve) => {
    const el = document.createElement('dialog');
    el.className = 'modal-card kb-picker';
    el.dataset.mode = mode;
    document.body.appendChild(el);
    const state = { tab: 'local', page: 1, keyword: '', local: null, remote: { items: [], total: 0 }, loading: false, error: null, seq: 0, selected: null };
    let timer = null;
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (el.open) el.close();
      el.remove();
      resolve(value);
    };
    el.addEventListener('cancel', (event) => { event.preventDefault(); finish(null); });

    el.innerHTML = `<div class="modal-header"><h2 class="modal-title">${html(mode === 'table' ? 'gui.editor.toolbar.insert.kb_table' : 'gui.editor.toolbar.insert.kb_doc')}</h2>
        <button type="button" class="btn btn-icon btn-ghost" data-kb="close" aria-label="${escapeHtml(t('gui.close'))}">${icon('x', 16)}</button></div>
      <div class="modal-body kb-body">
        <div class="kb-tabs" role="tablist"><button type="button" class="btn btn-sm" data-kb-tab="local">${html('gui.editor.toolbar.picker.local')}</button>
          <button type="button" class="btn btn-sm" data-kb-tab="remote">${html('gui.editor.toolbar.picker.remote')}</button></div>
        <input type="search" class="field" data-kb-search placeholder="${escapeHtml(t('gui.editor.toolbar.picker.search'))}">
        <div class="kb-rows"></div><p class="alert alert-warning kb-error" hidden></p>
        <div class="kb-pager"><button type="button" class="btn btn-sm" data-kb="prev">${icon('chevron-left', 14)}</button><span data-kb-page></span><button type="button" class="btn btn-sm" data-kb="next">${icon('chevron-right', 14)}</button></div>
      </div>
      <div class="modal-footer"><button type="button" class="btn" data-kb="close">${html('gui.cancel')}</button>
        <button type="button" class="btn btn-primary" data-kb="ok" disabled>${html('gui.confirm')}</button></div>`;

    const rowsOf = () => {
      if (state.tab === 'local') {
        const k = state.keyword.toLowerCase();
        const all = (state.local ?? []).filter((d) => (mode === 'table' ? d.doc_kind === 'table' : d.doc_kind !== 'table') && String(d.title ?? '').toLowerCase().includes(k));
        return { items: all.slice((state.page - 1) * KB_PAGE_SIZE, state.page * KB_PAGE_SIZE).map((d) => ({ source: 'local', id: d.id, title: d.title })), total: all.length };
      }
      return { items: state.remote.items.map((a) => ({ source: 'remote', id: a.articleId, title: a.title, slug: a.slug })), total: state.remote.total };
    };
    function draw() {
      for (const b of el.querySelectorAll('[data-kb-tab]')) b.classList.toggle('btn-primary', b.dataset.kbTab === state.tab);
      const { items, total } = rowsOf();
      const rows = el.querySelector('.kb-rows');
      if (state.tab === 'remote' && !signedIn) rows.innerHTML = `<p class="muted">${html('gui.editor.toolbar.picker.login_required')}</p>`;
      else if (state.loading) rows.innerHTML = `<p class="muted">${html('gui.template.loading')}</p>`;
      else if (!items.length) rows.innerHTML = `<p class="muted">${html('gui.template.no_match')}</p>`;
      else {
        rows.innerHTML = items.map((it, i) => `<button type="button" class="kb-row${state.selected?.id === it.id && state.selected?.source === it.source ? ' is-selected' : ''}" data-kb-row="${i}">${escapeHtml(it.title || it.id)}</button>`).join('');
      }
      const pages = Math.max(1, Math.ceil(total / KB_PAGE_SIZE));
      el.querySelector('[data-kb-page]').textContent = `${state.page} / ${pages}`;
      el.querySelector('[data-kb="prev"]').disabled = state.page <= 1;
      el.querySelector('[data-kb="next"]').disabled = state.page >= pages;
      el.querySelector('[data-kb="ok"]').disabled = !state.selected;
      el._items = items;
    }
    async function load() {
      const seq = ++state.seq;
      state.loading = true;
      draw();
      try {
        if (state.tab === 'local') {
          if (!state.local) state.local = await Api.docsList();
        } else if (signedIn) {
          const page = await Api.editorSearchArticles({ categoryId: null, keyword: state.keyword || null, pageIndex: state.page, pageSize: KB_PAGE_SIZE, docKind: mode === 'table' ? 'table' : 'document', ownedOnly: null });
          if (seq !== state.seq) return;
          state.remote = { items: page?.items ?? [], total: Number(page?.total ?? 0) };
        }
      } catch (error) {
        if (seq === state.seq) store.toast(formatError(error), 'error');
      }
      if (seq !== state.seq) return;
      state.loading = false;
      draw();
    }
    async function confirm(item) {
      if (!item) return;
      if (mode !== 'table') { finish(item); return; }
      const error = el.querySelector('.kb-error');
      error.hidden = true;
      try {
        const body = item.source === 'local'
          ? (await Api.docsView({ documentId: item.id }))?.markdown
          : (await Api.collabArticleSnapshot({ wikiArticleId: item.id }))?.markdown;
        const table = extractTableFromMarkdown(body);
        if (!table) {
          error.textContent = t('gui.editor.toolbar.picker.no_table_found');
          error.hidden = false;
          return;
        }
        finish({ ...item, markdown: table });
      } catch (e) {
        error.textContent = e?.messageKey ? t(e.messageKey) : formatError(e);
        error.hidden = false;
      }
    }
    el.addEventListener('click', (event) => {
      const tab = event.target.closest('[data-kb-tab]')?.dataset.kbTab;
      const act = event.target.closest('[data-kb]')?.dataset.kb;
      const row = event.target.closest('[data-kb-row]');
      if (tab && tab !== state.tab) { state.tab = tab; state.page = 1; state.selected = null; load(); } else if (act === 'close') finish(null);
      else if (act === 'ok') confirm(state.selected);
      else if (act === 'prev' || act === 'next') { state.page += act === 'next' ? 1 : -1; load(); } else if (row) {
        // Selected in place, so that the second click of a double-click lands on the same row.
        state.selected = el._items[Number(row.dataset.kbRow)];
        for (const r of el.querySelectorAll('[data-kb-row]')) r.classList.toggle('is-selected', r === row);
        el.querySelector('[data-kb="ok"]').disabled = false;
      }
    });
    el.addEventListener('dblclick', (event) => {
      const row = event.target.closest('[data-kb-row]');
      if (row) confirm(el._items[Number(row.dataset.kbRow)]);
    });
    el.addEventListener('input', (event) => {
      if (!event.target.matches('[data-kb-search]')) return;
      clearTimeout(timer);
      timer = setTimeout(() => { state.keyword = event.target.value.trim(); state.page = 1; state.selected = null; load(); }, KB_SEARCH_DELAY_MS);
    });
    el.showModal();
    el.querySelector('[data-kb-search]').focus();
    load();
  });
}
