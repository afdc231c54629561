// The document reader (route document-reader): one document of the open vault in a read-only
// view, with its versions, comparison and rollback, outline, statistics, warnings, assets,
// original-file preview and cover. The body is drawn by the editor library's viewer; a body the
// viewer refuses (raw HTML) or a library that fails to load falls back to the page's own
// Markdown renderer, built in an inert template with remote images reduced to their alt text.
// Invariants: answers that arrive for another session or another document are dropped; every
// listener of a render hangs on one abort signal; nothing is fetched from outside the page.
import { Api } from '../api.js';
import { formatBytes } from '../format.js';
import { applyTranslations, html, t, text } from '../i18n.js';
import { store } from '../store.js';
import { emptyState, errorState, escapeHtml, formatError, icon, loadingState } from '../ui.js';
import { extractHeadings, headingAnchor, neutralizeImages, renderFrontMatter, renderMarkdown, splitFrontMatter } from '../markdown.js';
import { enhanceDocumentCodeBlocks, enhanceDocumentMermaid } from '../mermaid-card.js';
import { mountDocumentOriginalButtons } from '../original-preview.js';
import { loadWikiEditor } from '../wiki-editor-loader.js';
import { ensureStyleSheet } from '../style-sheets.js';
import { applyStaticTableWidths, readColumnWidths } from './reader/editor-table-columns.js';
import { createOutline, tableContinuationRow } from './reader/outline.js';
import { openCompareDialog, versionOptionLabel } from './reader/compare.js';
import { createDocumentEditor, signedIn } from './reader/document-editor.js';
import { stagedImageMarkdown } from './reader/editor-text.js';

const PREFS_KEY = 'lorvex.ui.reader';
const CODE_WRAP_KEY = 'lorvex.ui.editor.codeWrap';
const OCR_EXTENSIONS = /\.(pdf|jpe?g|png|webp|bmp|gif|tiff?)(?:[?#][^\s]*)?\s*$/i;
const UNREFERENCED = 'UNREFERENCED_MEDIA_ASSET:';
const MIB = 1024 * 1024;
// Above this size the editor library's parser takes seconds (about 4.5 ms per KiB); such bodies
// are drawn by the page's own renderer, which handles the same dialect in a fraction of that.
export const VIEWER_MAX_BYTES = 256 * 1024;

// --- Pure helpers (exported for the page's tests) ---------------------------------------------

export function readReaderPrefs(storage = globalThis.localStorage) {
  const defaults = { assetsOpen: false, fullWidth: false };
  try {
    const parsed = JSON.parse(storage?.getItem(PREFS_KEY) ?? 'null');
    if (!parsed || typeof parsed !== 'object') return defaults;
    return { assetsOpen: parsed.assetsOpen === true, fullWidth: parsed.fullWidth === true };
  } catch {
    return defaults;
  }
}

export function writeReaderPrefs(patch, storage = globalThis.localStorage) {
  try {
    let stored = {};
    try { stored = JSON.parse(storage.getItem(PREFS_KEY) ?? '{}') ?? {}; } catch { stored = {}; }
    storage.setItem(PREFS_KEY, JSON.stringify({ ...stored, ...patch }));
  } catch { /* losing a view preference only resets the view */ }
}

export function documentSupportsOcr(doc) {
  if (!doc || !Array.isArray(doc.assets) || doc.assets.length === 0) return false;
  const names = [doc.title, ...(doc.source_locations ?? []).map((p) => String(p ?? '').split(/[\\/]/).pop())];
  return names.some((name) => OCR_EXTENSIONS.test(String(name ?? '')));
}

export function isTableDocument(markdown) {
  return String(markdown ?? '').trimStart().startsWith('<!--wlt:large-->');
}

export function displaySourcePath(path) {
  const p = String(path ?? '');
  if (p.startsWith('\\\\?\\UNC\\')) return `\\\\${p.slice(8)}`;
  if (p.startsWith('\\\\?\\')) return p.slice(4);
  return p;
}

export function sizeBudget(bytes, accountConnected) {
  const limit = (accountConnected ? 2 : 8) * MIB;
  const percent = Math.min(100, Math.max(0, Math.round((100 * Math.max(0, limit - bytes)) / limit)));
  const look = percent <= 5 ? 'danger' : percent <= 20 ? 'warning' : 'normal';
  return { limit, percent, look, exceeded: bytes > limit, available: Math.max(0, limit - bytes) };
}

export function unreferencedAssets(warnings) {
  return (warnings ?? []).filter((w) => typeof w === 'string' && w.startsWith(UNREFERENCED) && !w.startsWith('ACKNOWLEDGED:'))
    .map((w) => w.slice(UNREFERENCED.length));
}

// Removes every image reference and HTML image tag that mentions the asset name.
export function removeAssetReferences(markdown, name) {
  const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return String(markdown ?? '')
    .replace(new RegExp(`!\\[[^\\]]*\\]\\([^)]*${escaped}[^)]*\\)`, 'g'), '')
    .replace(new RegExp(`<img\\b[^>]*${escaped}[^>]*>`, 'gi'), '')
    .replace(/\n{3,}/g, '\n\n');
}

// A connected account: the vault status the shell keeps carries it.
function accountConnected() {
  return signedIn();
}

// The editor of the reader that is shown, for the window's file drops.
let activeEditor = null;

// --- The route ---------------------------------------------------------------------------------

export async function renderDocumentReader(container) {
  ensureStyleSheet('reader');
  ensureStyleSheet('renderers');
  const docId = store.get('selectedDocId');
  if (!docId) {
    container.innerHTML = emptyState(text('gui.document_reader.select_a_document_to_read_first'), '',
      `<button type="button" class="btn btn-primary" data-back>${html('gui.document_reader.back_to_library')}</button>`, 'file');
    container.querySelector('[data-back]')?.addEventListener('click', () => store.navigate('local-library'));
    return;
  }
  const revision = store.sessionRevision;
  const versionNo = store.get('selectedVersionNo') ?? null;
  const stale = () => !container.isConnected || store.sessionRevision !== revision || store.get('selectedDocId') !== docId;
  container.innerHTML = loadingState();
  const [viewResult, assetsResult] = await Promise.allSettled([
    Api.docsView({ documentId: docId, versionNo }),
    Api.docsAssetsData({ documentId: docId, versionNo }),
  ]);
  if (stale()) return;
  if (viewResult.status === 'rejected') {
    container.innerHTML = errorState(viewResult.reason, { title: text('gui.document_reader.failed_to_load_document_body') },
      `<button type="button" class="btn btn-secondary" data-back>${html('gui.document_reader.back_to_library')}</button>`);
    container.querySelector('[data-back]')?.addEventListener('click', () => store.navigate('local-library'));
    return;
  }
  const assets = assetsResult.status === 'fulfilled' && Array.isArray(assetsResult.value) ? assetsResult.value
    : (assetsResult.status === 'fulfilled' && Array.isArray(assetsResult.value?.assets) ? assetsResult.value.assets : []);
  const doc = { ...viewResult.value, assets };
  store.rememberDocument({ id: docId, title: doc.title });
  mountReader(container, docId, doc, stale);
}

function mountReader(container, docId, doc, stale) {
  const abort = new AbortController();
  const { signal } = abort;
  const prefs = readReaderPrefs();
  const versions = Array.isArray(doc.versions) ? doc.versions : [];
  let headNo = versions.length ? versions[versions.length - 1].version_no : doc.current_version_no;
  let shownNo = doc.current_version_no ?? headNo;
  const shownVersion = versions.find((v) => v.version_no === shownNo) ?? null;
  const primarySource = (doc.source_locations ?? [])[0] ?? null;
  const warnings = Array.isArray(doc.warnings) ? doc.warnings : [];
  const unreferenced = new Set(unreferencedAssets(warnings));
  let viewer = null;
  let disposed = false;
  const tableDocument = isTableDocument(doc.markdown);
  let mode = tableDocument || store.get('documentMode') === 'edit' ? 'edit' : 'read';
  let editor = null;

  container.innerHTML = `<div class="reader${prefs.fullWidth ? ' reader-full-width' : ''}" id="document-reader" data-doc-id="${escapeHtml(docId)}">
    <header class="reader-bar">
      <button type="button" class="btn btn-ghost btn-sm" data-act="back" title="${escapeHtml(t('gui.document_reader.back_to_library'))}">${icon('arrow-left', 16)}</button>
      <h1 class="reader-title" data-act="copy-title" title="${escapeHtml(t('gui.document_reader.copy_title'))}">${escapeHtml(doc.title)}</h1>
      <button type="button" class="btn btn-ghost btn-xs" data-act="rename" title="${escapeHtml(t('gui.document_reader.rename'))}">${icon('edit', 14)}</button>
      ${primarySource ? `<button type="button" class="btn btn-ghost btn-xs" data-act="source" title="${escapeHtml(t('gui.document_reader.source'))}">${icon('folder', 14)}</button>` : ''}
      <span class="reader-bar-spacer"></span>
      ${isTableDocument(doc.markdown) ? '' : `<button type="button" class="btn btn-ghost btn-sm reader-edit-toggle" data-act="edit" aria-pressed="false">${icon('edit', 16)} <span>${html('gui.document_reader.edit')}</span></button>`}
      <select class="reader-version" aria-label="${escapeHtml(t('gui.document_reader.version'))}">${versions.map((v) => `<option value="${v.version_no}"${v.version_no === shownNo ? ' selected' : ''}>${escapeHtml(versionOptionLabel(v))}</option>`).join('')}</select>
      <button type="button" class="reader-stats capsule" hidden></button>
      ${warnings.length ? `<button type="button" class="btn btn-ghost btn-xs reader-warnings-tag" data-act="warnings">${icon('alert-circle', 14)} ${warnings.length}</button>` : ''}
      <button type="button" class="btn btn-ghost btn-sm reader-original" hidden></button>
      ${versions.length > 1 ? `<button type="button" class="btn btn-ghost btn-sm" data-act="compare">${html('gui.document_reader.compare')}</button>` : ''}
      <button type="button" class="btn btn-ghost btn-sm" data-act="print" title="${escapeHtml(t('gui.document_reader.print'))}">${icon('printer', 16)}</button>
      ${accountConnected() ? `<button type="button" class="btn btn-ghost btn-sm" data-act="push" title="${escapeHtml(t('gui.local_library.push'))}">${icon('upload', 16)}</button>` : ''}
      <button type="button" class="btn btn-ghost btn-sm${prefs.assetsOpen ? ' active' : ''}" data-act="assets" title="${escapeHtml(t('gui.document_reader.assets'))}">${icon('image', 16)} ${doc.assets.length}</button>
      <button type="button" class="btn btn-ghost btn-sm" data-act="full-width" title="${escapeHtml(t('gui.document_reader.full_width'))}">${icon('columns', 16)}</button>
      <button type="button" class="btn btn-ghost btn-sm" data-act="more" title="${escapeHtml(t('gui.document_reader.more'))}">${icon('more', 16)}</button>
    </header>
    <div class="reader-popover reader-warnings-pop" hidden></div>
    <div class="reader-popover reader-stats-pop" hidden></div>
    <div class="reader-popover reader-more-pop" hidden></div>
    <div class="reader-main">
      <nav class="reader-outline" hidden>
        <div class="reader-outline-head"><span>${html('gui.document_reader.outline')}</span>
          <button type="button" class="btn btn-ghost btn-xs" data-outline-all="expand" title="${escapeHtml(t('gui.document_reader.expand_all'))}">${icon('chevrons-down', 12)}</button>
          <button type="button" class="btn btn-ghost btn-xs" data-outline-all="collapse" title="${escapeHtml(t('gui.document_reader.collapse_all'))}">${icon('chevrons-up', 12)}</button></div>
        <div class="outline-tree"></div>
      </nav>
      <article class="reader-scroll"><div class="reader-doc" id="reader-doc"></div><div class="reader-edit" hidden></div></article>
      <aside class="reader-assets" ${prefs.assetsOpen && window.innerWidth >= 1100 ? '' : 'hidden'}></aside>
    </div>
  </div>`;
  const $ = (sel) => container.querySelector(sel);
  const root = $('.reader');
  const docRoot = $('#reader-doc');
  const editRoot = $('.reader-edit');
  const scroller = $('.reader-scroll');
  const topbarContext = document.getElementById('reader-topbar-context');
  if (topbarContext) {
    topbarContext.hidden = false;
    topbarContext.textContent = doc.title;
  }

  // --- Body --------------------------------------------------------------------------------
  let renderRunning = false;
  let renderDirty = false;
  let headings = [];

  function rewriteHeadingIds() {
    const seen = new Map();
    for (const h of docRoot.querySelectorAll('h1, h2, h3, h4, h5, h6')) {
      const base = headingAnchor(h.textContent) || 'heading';
      const n = seen.get(base) ?? 0;
      seen.set(base, n + 1);
      h.id = n ? `${base}-${n}` : base;
    }
  }

  async function fallbackRender(lib) {
    const tpl = document.createElement('template');
    // The renderer escapes every text; the template is inert, so nothing loads before images
    // are neutralised.
    tpl.innerHTML = renderMarkdown(doc.markdown, doc.assets, { mode: 'document' });
    neutralizeImages(tpl.content, { keepDataUrls: true });
    docRoot.replaceChildren(tpl.content);
    applyTranslations(docRoot);
    if (lib) await lib.enhanceKatex(docRoot);
    await enhanceDocumentCodeBlocks(docRoot);
    await enhanceDocumentMermaid(docRoot);
  }

  // --- Edit mode -----------------------------------------------------------------------------
  async function mountEditor() {
    docRoot.hidden = true;
    editRoot.hidden = false;
    viewer?.destroy();
    viewer = null;
    root.classList.add('reader-editing');
    const toggle = $('.reader-edit-toggle');
    toggle?.setAttribute('aria-pressed', 'true');
    toggle?.classList.add('active');
    editor = await createDocumentEditor({
      docId, doc, mount: editRoot, scroller, isTable: tableDocument,
      onChange: (markdown) => { doc.markdown = markdown; scheduleStats(); refreshOutline(); },
      onSaved: (saved, markdown) => recordSavedVersion(saved, markdown),
      onAssetsChanged: () => drawAssets(),
      openPrint: () => openPrint(),
    });
    if (disposed) { editor?.dispose(); editor = null; return; }
    activeEditor = editor;
    root.dataset.rendered = '1';
    root.dataset.editorReady = '1';
    refreshOutline();
  }

  async function leaveEditor() {
    if (!editor || tableDocument) return;
    if (!(await editor.guard())) return;
    const body = editor.getMarkdown();
    editor.dispose();
    editor = null;
    activeEditor = null;
    delete root.dataset.editorReady;
    editRoot.replaceChildren();
    editRoot.hidden = true;
    docRoot.hidden = false;
    root.classList.remove('reader-editing');
    const toggle = $('.reader-edit-toggle');
    toggle?.setAttribute('aria-pressed', 'false');
    toggle?.classList.remove('active');
    mode = 'read';
    store.set('documentMode', 'read');
    doc.markdown = body;
    renderBody();
  }

  async function toggleEdit() {
    if (mode === 'edit') { await leaveEditor(); return; }
    mode = 'edit';
    store.set('documentMode', 'edit');
    await mountEditor();
  }

  // A saved version becomes the current one: the version list, the select and the comparison's
  // preset follow it.
  function recordSavedVersion(saved, markdown) {
    if (!saved) return;
    const entry = { id: saved.id, version_no: saved.version_no, kind: saved.kind };
    const at = versions.findIndex((v) => v.version_no === entry.version_no);
    if (at >= 0) versions[at] = entry;
    else versions.push(entry);
    doc.current_version_no = entry.version_no;
    doc.markdown = markdown;
    shownNo = entry.version_no;
    headNo = Math.max(headNo ?? 0, entry.version_no);
    store.set('selectedVersionNo', null);
    const select = $('.reader-version');
    if (select) {
      select.innerHTML = versions.map((v) => `<option value="${v.version_no}"${v.version_no === shownNo ? ' selected' : ''}>${escapeHtml(versionOptionLabel(v))}</option>`).join('');
    }
    root.dataset.savedVersion = String(entry.version_no);
  }

  async function renderBody() {
    if (mode === 'edit') { await mountEditor(); return; }
    if (renderRunning) { renderDirty = true; return; }
    renderRunning = true;
    try {
      do {
        renderDirty = false;
        viewer?.destroy();
        viewer = null;
        let lib = null;
        try {
          lib = await loadWikiEditor();
          if (disposed) return;
          if (new TextEncoder().encode(doc.markdown ?? '').length > VIEWER_MAX_BYTES) throw new Error('LARGE_BODY');
          // The viewer reads no front matter (it would draw a rule and a heading): the body goes
          // to it alone and the front matter shows above it as its source.
          const front = splitFrontMatter(doc.markdown);
          viewer = await lib.createWikiViewer(docRoot, front ? front.body : doc.markdown, doc.assets, { labels: {} });
          if (disposed) { viewer.destroy(); return; }
          if (front) docRoot.insertAdjacentHTML('afterbegin', renderFrontMatter(front.yaml));
          docRoot.dataset.renderer = 'viewer';
          await viewer.ready;
          await enhanceDocumentCodeBlocks(docRoot);
        } catch (error) {
          if (disposed) return;
          if (!['WIKI_MARKDOWN_UNSAFE', 'LARGE_BODY'].includes(String(error?.message))) console.info('reader: viewer unavailable, using the plain renderer', error?.message ?? error);
          docRoot.dataset.renderer = 'markdown';
          await fallbackRender(lib);
        }
        if (disposed) return;
        rewriteHeadingIds();
        applyStaticTableWidths(docRoot, readColumnWidths(docId));
        docRoot.classList.toggle('code-wrap', localStorage.getItem(CODE_WRAP_KEY) === '1');
      } while (renderDirty);
    } finally {
      renderRunning = false;
    }
    refreshOutline();
    root.dataset.rendered = '1';
    scrollToCitation();
  }

  // --- Outline -----------------------------------------------------------------------------
  const outline = createOutline($('.reader-outline'), {
    onSelect(index) {
      const h = headings[index];
      const row = h ? tableContinuationRow(h.text) : null;
      const target = renderedHeadings()[index];
      if (row !== null && target?.closest('table, .wiki-large-table')) {
        target.dispatchEvent(new CustomEvent('wiki-large-table-reveal-row', { bubbles: true, detail: { row: row - 1 } }));
      }
      target?.scrollIntoView({ block: 'start', behavior: 'smooth' });
    },
  });
  const renderedHeadings = () => [...(mode === 'edit' ? editRoot : docRoot).querySelectorAll('h1, h2, h3, h4, h5, h6')];
  function refreshOutline() {
    headings = extractHeadings(doc.markdown);
    outline.update(headings);
  }
  let frame = 0;
  scroller.addEventListener('scroll', () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      const top = scroller.getBoundingClientRect().top + 24;
      let active = -1;
      renderedHeadings().forEach((h, i) => { if (h.getBoundingClientRect().top <= top) active = i; });
      outline.setActive(active);
    });
  }, { signal, passive: true });

  function scrollToCitation() {
    const path = store.get('readerHeadingPath');
    if (!path) return;
    const last = String(path).split(' > ').pop().trim();
    const target = renderedHeadings().find((h) => h.textContent.trim() === last);
    target?.scrollIntoView({ block: 'start' });
  }

  // An image that fails to load becomes a short note (one capturing listener for the body).
  docRoot.addEventListener('error', (event) => {
    const img = event.target;
    if (!(img instanceof HTMLImageElement)) return;
    const note = document.createElement('span');
    note.className = 'md-image-failed';
    note.textContent = t('gui.markdown.image_load_failed');
    img.replaceWith(note);
  }, { capture: true, signal });

  // In-page links scroll to their target (by id, else by the heading whose letters match).
  docRoot.addEventListener('click', (event) => {
    const link = event.target.closest('a');
    if (!link) return;
    const href = link.getAttribute('href') ?? link.dataset.href ?? '';
    if (href.startsWith('#')) {
      event.preventDefault();
      const fragment = decodeURIComponent(href.slice(1));
      const norm = (s) => s.toLowerCase().replace(/[^\p{L}\p{N}]/gu, '');
      const target = document.getElementById(fragment) ?? renderedHeadings().find((h) => norm(h.textContent) === norm(fragment));
      target?.scrollIntoView({ behavior: 'smooth', block: 'start' });
    } else if (/^https?:\/\//i.test(href)) {
      event.preventDefault();
      Api.openExternalUrl({ url: href }).catch((error) => store.toast(error, 'error'));
    }
  }, { signal });

  // --- Statistics --------------------------------------------------------------------------
  async function renderStats() {
    let stats;
    try {
      const mod = await import('../text-stats.js');
      stats = mod.computeTextStats(doc.markdown);
    } catch {
      return; // the statistics module is not part of this build
    }
    if (disposed) return;
    const bytes = new TextEncoder().encode(doc.markdown ?? '').length;
    const budget = sizeBudget(bytes, accountConnected());
    const capsule = $('.reader-stats');
    capsule.hidden = false;
    capsule.className = `reader-stats capsule capsule-${budget.look}`;
    capsule.innerHTML = html(budget.percent <= 20 ? 'gui.document_reader.stats_capsule_warning' : 'gui.document_reader.stats_capsule', { words: stats.words, percent: budget.percent });
    const row = (key, value) => `<div class="stats-row"><span>${html(key)}</span><b>${escapeHtml(value)}</b></div>`;
    $('.reader-stats-pop').innerHTML = row('gui.document_reader.stats_words', stats.words) +
      row('gui.document_reader.stats_characters', stats.characters) +
      row('gui.document_reader.stats_characters_no_spaces', stats.charactersNoSpaces) +
      row('gui.document_reader.stats_lines', stats.lines) +
      row('gui.document_reader.stats_reading_time', t('gui.document_reader.stats_minutes', { minutes: stats.readingTimeMinutes })) +
      row('gui.document_reader.stats_tokens', stats.estimatedTokens) +
      row('gui.document_reader.stats_size', formatBytes(bytes)) +
      row('gui.document_reader.stats_limit', formatBytes(budget.limit)) +
      row('gui.document_reader.stats_available', formatBytes(budget.available)) +
      (budget.exceeded ? `<p class="stats-exceeded">${html('gui.document_reader.stats_exceeded')}</p>` : '');
  }
  let statsTimer = setTimeout(renderStats, 250);
  function scheduleStats() {
    clearTimeout(statsTimer);
    statsTimer = setTimeout(renderStats, 250);
  }
  let statsClose = null;
  const statsPop = $('.reader-stats-pop');
  const showStats = () => { clearTimeout(statsClose); statsPop.hidden = false; };
  const hideStatsSoon = () => { clearTimeout(statsClose); statsClose = setTimeout(() => { statsPop.hidden = true; }, 150); };
  $('.reader-stats').addEventListener('mouseenter', showStats, { signal });
  $('.reader-stats').addEventListener('mouseleave', hideStatsSoon, { signal });
  statsPop.addEventListener('mouseenter', showStats, { signal });
  statsPop.addEventListener('mouseleave', hideStatsSoon, { signal });
  $('.reader-stats').addEventListener('click', () => { statsPop.hidden = !statsPop.hidden; }, { signal });

  // --- Warnings ----------------------------------------------------------------------------
  function drawWarnings() {
    const pop = $('.reader-warnings-pop');
    const shown = Array.isArray(doc.warning_presentations) ? doc.warning_presentations : [];
    pop.innerHTML = `<ul class="reader-warning-list">${warnings.map((w, i) => {
      const p = shown[i];
      const message = p?.message_key ? html(p.message_key, p.params ?? {}) : escapeHtml(w);
      const asset = w.startsWith(UNREFERENCED) ? w.slice(UNREFERENCED.length) : null;
      return `<li>${message}${asset ? ` <button type="button" class="btn btn-ghost btn-xs" data-locate="${escapeHtml(asset)}">${html('gui.ux.docs.locate_asset')}</button>
        <button type="button" class="btn btn-ghost btn-xs" data-delete-asset="${escapeHtml(asset)}">${html('gui.ux.docs.delete_asset')}</button>` : ''}</li>`;
    }).join('')}</ul>${doc.warnings_acknowledgeable ? `<button type="button" class="btn btn-secondary btn-sm" data-act="acknowledge">${html('gui.document_reader.acknowledge_warnings')}</button>` : ''}`;
  }
  if (warnings.length) drawWarnings();

  // --- Assets ------------------------------------------------------------------------------
  function drawAssets() {
    const panel = $('.reader-assets');
    panel.innerHTML = `<div class="reader-assets-head">${html('gui.document_reader.assets')} (${doc.assets.length})</div>` +
      (doc.assets.length ? doc.assets.map((a) => `<div class="asset-card" data-asset="${escapeHtml(a.name)}">
        ${String(a.mime ?? '').startsWith('image/') && String(a.data_url ?? '').startsWith('data:image/') ? `<img src="${escapeHtml(a.data_url)}" alt="${escapeHtml(a.name)}" loading="lazy">` : `<span class="asset-mime">[${escapeHtml(a.mime)}]</span>`}
        <div class="asset-name" title="${escapeHtml(a.name)}">${escapeHtml(a.name)}</div>
        ${unreferenced.has(a.name) ? `<span class="badge badge-warning">${html('gui.ux.docs.unreferenced_badge')}</span>` : ''}
        ${editor ? `<button type="button" class="btn btn-ghost btn-xs" data-insert-asset="${escapeHtml(a.name)}" title="${escapeHtml(t('gui.document_reader.insert_at_cursor'))}">${icon('plus', 14)}</button>` : ''}
        <button type="button" class="btn btn-ghost btn-xs" data-delete-asset="${escapeHtml(a.name)}">${icon('trash', 14)}</button>
      </div>`).join('') : `<p class="muted">${html('gui.document_reader.no_assets')}</p>`);
  }
  drawAssets();

  async function deleteAsset(name) {
    const mentioned = String(doc.markdown ?? '').includes(name);
    const ok = await store.confirm(mentioned
      ? { titleKey: 'gui.ux.docs.delete_asset', bodyHtml: text('gui.ux.docs.delete_and_clean_ref', { name }), okDanger: true }
      : { titleKey: 'gui.ux.docs.delete_asset', bodyHtml: text('gui.ux.docs.delete_asset_confirm', { name }), okDanger: true });
    if (ok !== true || stale()) return;
    if (editor) {
      // In edit mode the deletion is part of the next save.
      if (mentioned) editor.replaceContent(removeAssetReferences(editor.getMarkdown(), name));
      editor.excludeAsset(name);
      return;
    }
    const versionId = (versions.find((v) => v.version_no === shownNo) ?? versions[versions.length - 1])?.id;
    try {
      await store.runOperation(`delete-asset:${docId}`, text('gui.ux.docs.delete_asset'), () => Api.docsDeleteAsset({
        documentId: docId, versionId, assetName: name, updatedMarkdown: mentioned ? removeAssetReferences(doc.markdown, name) : null,
      }), { subjects: [docId] });
      store.openDocument(docId, { mode: 'read' });
    } catch (error) {
      store.toast(error, 'error');
    }
  }

  // --- Original preview --------------------------------------------------------------------
  mountDocumentOriginalButtons([$('.reader-original')], {
    docId, title: doc.title, isCurrent: () => !disposed && !stale(),
    onReveal: primarySource ? () => Api.revealPath({ path: primarySource }).catch((e) => store.toast(e, 'error')) : null,
  });

  // --- Bar actions -------------------------------------------------------------------------
  const closePopovers = (except) => {
    for (const pop of container.querySelectorAll('.reader-popover')) if (pop !== except) pop.hidden = true;
  };
  root.addEventListener('click', async (event) => {
    const act = event.target.closest('[data-act]')?.dataset.act;
    const locate = event.target.closest('[data-locate]')?.dataset.locate;
    const del = event.target.closest('[data-delete-asset]')?.dataset.deleteAsset;
    const insert = event.target.closest('[data-insert-asset]')?.dataset.insertAsset;
    if (insert && editor) {
      const asset = doc.assets.find((a) => a.name === insert);
      const markdown = String(asset?.mime ?? '').startsWith('image/') ? stagedImageMarkdown(insert) : stagedImageMarkdown(insert).slice(1);
      if (editor.insertMarkdown(markdown)) store.toast(text('gui.ux.docs.asset_inserted'), 'success', 1500);
      return;
    }
    if (locate) {
      const panel = $('.reader-assets');
      panel.hidden = false;
      const card = [...panel.querySelectorAll('.asset-card')].find((c) => c.dataset.asset === locate);
      card?.scrollIntoView({ block: 'center' });
      card?.classList.add('pulse');
      setTimeout(() => card?.classList.remove('pulse'), 1200);
      return;
    }
    if (del) { deleteAsset(del); return; }
    switch (act) {
      case 'back': store.navigate('local-library'); break;
      case 'edit': toggleEdit(); break;
      case 'copy-title':
        try { await navigator.clipboard.writeText(doc.title); store.toast(text('gui.document_reader.title_copied'), 'success', 1800); } catch { /* clipboard refused */ }
        break;
      case 'rename': {
        const next = await store.prompt('gui.document_reader.rename', 'gui.document_reader.new_title', doc.title);
        if (next === null || stale()) break;
        if (!next.trim()) { store.toast(text('gui.docs.error.title_required'), 'error'); break; }
        try {
          const saved = await Api.docsUpdateTitle({ documentId: docId, title: next.trim() });
          doc.title = saved?.title ?? next.trim();
          $('.reader-title').textContent = doc.title;
          if (topbarContext) topbarContext.textContent = doc.title;
          store.rememberDocument({ id: docId, title: doc.title });
        } catch (error) { store.toast(error, 'error'); }
        break;
      }
      case 'source': {
        const shownPath = displaySourcePath(primarySource);
        const choice = await store.confirm({ titleKey: 'gui.document_reader.source', bodyHtml: `<code class="reader-source-path">${escapeHtml(shownPath)}</code>`, okTextKey: 'gui.document_reader.copy_path', alternativeTextKey: 'gui.document_reader.open_folder' });
        if (choice === true) {
          try { await navigator.clipboard.writeText(shownPath); store.toast(text('gui.ux.docs.path_copied'), 'success', 1800); } catch { /* clipboard refused */ }
        } else if (choice === 'alternative') {
          Api.revealPath({ path: primarySource }).catch((e) => store.toast(e, 'error'));
        }
        break;
      }
      case 'warnings': { const pop = $('.reader-warnings-pop'); closePopovers(pop); pop.hidden = !pop.hidden; break; }
      case 'acknowledge': {
        const head = versions[versions.length - 1];
        try {
          const r = await Api.docsAcknowledgeWarnings({ documentId: docId, versionId: head?.id });
          store.toast(text('gui.document_reader.warnings_acknowledged', { version: r?.version_no ?? r }), 'success');
          store.openDocument(docId, { mode: 'read' });
        } catch (error) { store.toast(error, 'error'); }
        break;
      }
      case 'compare':
        openCompareDialog({ docId, versions, currentNo: shownNo, headNo, onRolledBack: () => store.openDocument(docId, { mode: 'read' }) });
        break;
      case 'print':
        openPrint();
        break;
      case 'push':
        if (!accountConnected()) break;
        import('./push-review.js').then((m) => m.openPushDialog(docId, { docView: doc }));
        break;
      case 'assets': {
        const panel = $('.reader-assets');
        panel.hidden = !panel.hidden;
        writeReaderPrefs({ assetsOpen: !panel.hidden });
        event.target.closest('[data-act]').classList.toggle('active', !panel.hidden);
        break;
      }
      case 'full-width': {
        const on = !root.classList.contains('reader-full-width');
        root.classList.toggle('reader-full-width', on);
        writeReaderPrefs({ fullWidth: on });
        break;
      }
      case 'more': {
        const pop = $('.reader-more-pop');
        closePopovers(pop);
        pop.hidden = !pop.hidden;
        if (!pop.hidden) {
          pop.innerHTML = `<div class="reader-cover-menu"></div>`;
          import('../document-cover.js')
            .then((m) => m.bindDocumentCoverMenu(pop.querySelector('.reader-cover-menu'), docId, null, signal))
            .catch(() => { pop.querySelector('.reader-cover-menu').innerHTML = `<p class="muted">${html('gui.document_reader.cover_unavailable')}</p>`; });
        }
        break;
      }
      default: break;
    }
  }, { signal });

  function openPrint() {
    if (!accountConnected()) {
      store.toast(text('gui.document_reader.print_export_forbidden'), 'warning');
      return;
    }
    import('./reader/print-dialog.js').then((m) => m.openPrintDialog({
      docId, title: doc.title, versions, currentNo: shownNo, liveMarkdown: () => doc.markdown,
      assets: doc.assets, coverDataUrl: typeof doc.cover_data_url === 'string' ? doc.cover_data_url : undefined,
    }));
  }

  $('.reader-version').addEventListener('change', async (event) => {
    const chosen = Number(event.target.value);
    const ok = await store.openDocument(docId, { mode: 'read', versionNo: chosen === headNo ? null : chosen });
    if (!ok && !disposed) event.target.value = String(shownNo);
  }, { signal });

  document.addEventListener('keydown', (event) => {
    if (event.key === 'F11') {
      event.preventDefault();
      if (document.fullscreenElement) document.exitFullscreen?.().catch(() => {});
      else root.requestFullscreen?.().catch(() => {});
    } else if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'p') {
      event.preventDefault();
      openPrint();
    }
  }, { signal });
  document.addEventListener('click', (event) => {
    if (!event.target.closest?.('.reader-popover, .reader-bar')) closePopovers(null);
  }, { signal });

  // --- Teardown ----------------------------------------------------------------------------
  const dispose = () => {
    if (disposed) return;
    disposed = true;
    clearTimeout(statsTimer);
    statsTimer = null;
    abort.abort();
    viewer?.destroy();
    viewer = null;
    editor?.dispose();
    if (activeEditor === editor) activeEditor = null;
    editor = null;
    if (document.fullscreenElement) document.exitFullscreen?.().catch(() => {});
    if (topbarContext) topbarContext.hidden = true;
    observer.disconnect();
    offSession();
  };
  const observer = new MutationObserver(() => { if (!root.isConnected) dispose(); });
  observer.observe(document.getElementById('workspace-container') ?? document.body, { childList: true, subtree: true });
  const offSession = store.on?.('sessionchange', dispose) ?? (() => {});

  if (shownVersion === null && versions.length === 0) root.dataset.noVersions = '1';
  renderBody();
}

export function acceptEditorImageDrop(payload) {
  return !!activeEditor?.acceptDrop(payload);
}

export function isImageToolbarTarget(target) {
  return !!target?.closest?.('.image-toolbar');
}

export function shouldSuppressBlockMenu(target) {
  return !!target?.closest?.('img, .image-toolbar');
}
