// The richer blocks of a chat answer once its Markdown is on the page: diagram cards (chart,
// data table and source views, copy, zoom, SVG and PNG export), code blocks from the editor
// library with Markdown documents that preview and save, tables that copy and save as Markdown,
// typeset formulas, and the cards of the files an answer carries (a lazily read video player,
// the first page of a presentation or PDF, a compact card for anything else).
//
// Invariants: every block is enhanced once (a data attribute marks it), so a late second pass is
// harmless; answer text only reaches the page through renderMarkdown with images neutralised;
// diagrams are drawn by the editor library's validator and drawn again only when the page's
// theme changed since their last drawing, or when forced; a failed library load leaves blocks
// plain and is tried again on the next need. Saving goes through the host's `openSave`.
import { Api } from '../../api.js';
import { getLocale, html, t, text } from '../../i18n.js';
import { neutralizeImages, renderMarkdown } from '../../markdown.js';
import {
  downloadMermaidPng, downloadMermaidSvg, getMermaidDiagramMeta, openMermaidLightbox,
} from '../../mermaid-card.js';
import { parseChartModel, renderDataTableHTML } from '../../native-chart.js';
import { PPTX_MIME, chatFileSource, openSlideDialog, watchLazy } from '../../slide-view.js';
import { chatFilePages } from '../../original-preview.js';
import { store } from '../../store.js';
import { ensureStyleSheet } from '../../style-sheets.js';
import { escapeHtml, icon } from '../../ui.js';
import { loadWikiEditor } from '../../wiki-editor-loader.js';

const MARK_MS = 1500;
const outsideTail = (el) => !el.closest('.chat-stream-tail');

export function currentTheme() {
  return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
}

async function writeClipboard(value) {
  await navigator.clipboard.writeText(value);
}

// Shows a check and a label on the button for a moment, then puts its markup back.
function markButton(button, labelMarkup) {
  if (button.dataset.marked) return;
  const before = button.innerHTML;
  button.dataset.marked = '1';
  button.classList.add('is-copied');
  button.innerHTML = `${icon('check', 12)}${labelMarkup}`;
  setTimeout(() => {
    delete button.dataset.marked;
    button.classList.remove('is-copied');
    if (button.isConnected) button.innerHTML = before;
  }, MARK_MS);
}

function markdownFragment(markdown) {
  const tpl = document.createElement('template');
  if (String(markdown ?? '').trim() !== '') {
    tpl.innerHTML = renderMarkdown(markdown, [], { mode: 'chat' });
    neutralizeImages(tpl.content);
  }
  return tpl.content;
}

// --- Diagram cards ------------------------------------------------------------------------------

function decodeSource(card) {
  try {
    return decodeURIComponent(card.dataset.mermaidSource ?? '');
  } catch {
    return card.dataset.mermaidSource ?? '';
  }
}

// The card's title: the chart model's, else a `title:` line of leading front matter, else a line
// beginning with "title ", else the diagram kind's label.
export function diagramTitle(source, model, fallback) {
  if (model?.title) return model.title;
  const lines = String(source ?? '').split(/\r?\n/);
  if (lines[0]?.trim() === '---') {
    for (let i = 1; i < lines.length && lines[i].trim() !== '---'; i++) {
      const m = /^\s*title\s*:\s*(.+?)\s*$/.exec(lines[i]);
      if (m) return m[1].replace(/^(["'])(.*)\1$/, '$2');
    }
  }
  for (const line of lines) {
    const m = /^\s*title\s+(.+?)\s*$/.exec(line);
    if (m) return m[1].replace(/^(["'])(.*)\1$/, '$2');
  }
  return fallback;
}

function buildDiagramCard(card) {
  const source = decodeSource(card);
  const meta = getMermaidDiagramMeta(source);
  const model = parseChartModel(source);
  const title = diagramTitle(source, model, t(meta.labelKey));
  card.classList.add('chat-diagram');
  card.dataset.chatDiagram = 'built';
  card.dataset.title = title;
  const button = (act, iconName, key) => `<button type="button" class="btn btn-ghost btn-xs" data-diagram-act="${act}" title="${escapeHtml(t(key))}">${icon(iconName, 13)}<span>${escapeHtml(t(key))}</span></button>`;
  card.innerHTML = `<div class="chat-diagram-head"><span class="chat-diagram-badge">${icon(meta.icon, 14)}${escapeHtml(t(meta.labelKey))}</span>` +
    `<span class="chat-diagram-title">${escapeHtml(title)}</span><span class="chat-diagram-actions">` +
    (model ? button('table', 'table', 'gui.chat.mermaid.data_table') : '') +
    button('source', 'code', 'gui.chat.mermaid.source') + button('zoom', 'maximize', 'gui.chat.mermaid.zoom') +
    button('copy', 'copy', 'gui.chat.mermaid.copy_source') +
    '<button type="button" class="btn btn-ghost btn-xs" data-diagram-act="svg">SVG</button>' +
    '<button type="button" class="btn btn-ghost btn-xs" data-diagram-act="png">PNG</button></span></div>' +
    '<div class="chat-diagram-view" data-view="chart"><div class="chat-diagram-svg"></div></div>' +
    (model ? `<div class="chat-diagram-view" data-view="table" hidden>${renderDataTableHTML(model)}</div>` : '') +
    `<div class="chat-diagram-view" data-view="source" hidden><p class="chat-diagram-error" hidden>${escapeHtml(t('gui.chat.mermaid.render_failed'))}</p>` +
    `<pre class="chat-diagram-source" data-code-enhanced="1"><code>${escapeHtml(source)}</code></pre></div>`;
  const svg = () => card.querySelector('.chat-diagram-svg svg');
  card.querySelector('.chat-diagram-actions').addEventListener('click', async (event) => {
    const b = event.target.closest('[data-diagram-act]');
    if (!b) return;
    const act = b.dataset.diagramAct;
    if (act === 'table' || act === 'source') {
      showDiagramView(card, card.dataset.view === act ? 'chart' : act);
    } else if (act === 'zoom') {
      openMermaidLightbox(svg(), title);
    } else if (act === 'copy') {
      try {
        await writeClipboard(source);
        store.toast(text('gui.chat.mermaid.copied'), 'success', MARK_MS);
        markButton(b, `<span>${escapeHtml(t('gui.chat.mermaid.copied'))}</span>`);
      } catch {
        store.toast(text('gui.chat.mermaid.copy_failed'), 'error');
      }
    } else if (act === 'svg') {
      downloadMermaidSvg(svg(), title);
    } else if (act === 'png') {
      downloadMermaidPng(svg(), title, 2);
    }
  });
  card.querySelector('.chat-diagram-svg').addEventListener('dblclick', () => openMermaidLightbox(svg(), title));
  showDiagramView(card, 'chart');
}

function showDiagramView(card, view) {
  card.dataset.view = view;
  for (const el of card.querySelectorAll('.chat-diagram-view')) el.hidden = el.dataset.view !== view;
  for (const b of card.querySelectorAll('[data-diagram-act="table"], [data-diagram-act="source"]')) {
    b.classList.toggle('is-active', b.dataset.diagramAct === view);
  }
}

// Draws the card with the current theme; skipped when it was drawn in that theme already,
// unless forced. A source the validator refuses, or a failed drawing, shows the source view.
async function drawDiagram(card, lib, { force = false } = {}) {
  const theme = currentTheme();
  if (!force && card.dataset.renderedTheme === theme) return;
  const source = decodeSource(card);
  let result;
  try {
    result = await lib.validateMermaidSource(source, { isDark: theme === 'dark' });
  } catch (error) {
    result = { ok: false, error };
  }
  if (!card.isConnected && !card.closest('template')) return;
  card.dataset.renderedTheme = theme;
  if (result?.ok && result.svg) {
    // The library's output under strict security with HTML labels off.
    card.querySelector('.chat-diagram-svg').innerHTML = result.svg;
    card.querySelector('.chat-diagram-error').hidden = true;
    card.classList.remove('is-failed');
    card.dataset.rendered = 'ok';
    return;
  }
  card.querySelector('.chat-diagram-svg').replaceChildren();
  card.querySelector('.chat-diagram-error').hidden = false;
  card.classList.add('is-failed');
  card.dataset.rendered = 'failed';
  showDiagramView(card, 'source');
}

export async function enhanceChatMermaid(container, onRendered) {
  const cards = [...container.querySelectorAll('.chat-mermaid-card:not([data-chat-diagram])')].filter(outsideTail);
  if (!cards.length) return;
  ensureStyleSheet('renderers');
  for (const card of cards) buildDiagramCard(card);
  let lib;
  try {
    lib = await loadWikiEditor();
  } catch (error) {
    console.warn('chat: the editor library did not load; diagrams stay as their source', error);
    for (const card of cards) showDiagramView(card, 'source');
    return;
  }
  for (const card of cards) await drawDiagram(card, lib);
  onRendered?.();
}

// Draws every built diagram under root again in the current theme (the page's theme changed).
export async function redrawChatDiagrams(root) {
  const cards = [...root.querySelectorAll('.chat-mermaid-card[data-chat-diagram="built"]')];
  if (!cards.length) return;
  let lib;
  try {
    lib = await loadWikiEditor();
  } catch {
    return;
  }
  for (const card of cards) await drawDiagram(card, lib, { force: true });
}

// --- Formulas and code ------------------------------------------------------------------------

export async function enhanceChatKatex(container) {
  if (!container.querySelector('[data-formula]:not([data-formula-done])')) return;
  try {
    const lib = await loadWikiEditor();
    await lib.enhanceKatex?.(container);
  } catch (error) {
    console.warn('chat: formulas stay as their source', error);
  }
}

export function codeBlockLabels() {
  return {
    copyCode: t('gui.editor.copy_code'), codeCopied: t('gui.editor.code_copied'), codeCopyFailed: t('gui.editor.code_copy_failed'),
    plainText: t('gui.editor.plain_text'), wrapCode: t('gui.editor.toolbar.edit.code_wrap'),
  };
}

const isMarkdownLanguage = (language) => ['markdown', 'md'].includes(String(language ?? '').toLowerCase());

// Code blocks get the library's bar (copy, wrap, language); a fenced Markdown document that is
// not blank also gets a preview toggle and a save button.
export async function enhanceChatMarkdownBlocks(container, { onSave = null } = {}) {
  const blocks = [...container.querySelectorAll('pre.md-code')].filter(outsideTail);
  if (!blocks.length) return;
  try {
    const lib = await loadWikiEditor();
    lib.enhanceMarkdownCodeBlocks(container, codeBlockLabels());
  } catch (error) {
    console.warn('chat: code blocks stay plain', error);
  }
  for (const pre of blocks) {
    if (pre.dataset.chatMarkdown || !isMarkdownLanguage(pre.dataset.language)) continue;
    const source = pre.querySelector('code')?.textContent ?? pre.textContent;
    if (!source.trim()) continue;
    pre.dataset.chatMarkdown = '1';
    let bar = pre.previousElementSibling;
    if (!bar?.classList.contains('code-block-bar')) {
      bar = document.createElement('div');
      bar.className = 'code-block-bar';
      pre.before(bar);
    }
    const preview = document.createElement('button');
    preview.type = 'button';
    preview.className = 'btn btn-ghost btn-xs chat-md-preview';
    preview.innerHTML = html('gui.chat.markdown.preview');
    const save = document.createElement('button');
    save.type = 'button';
    save.className = 'btn btn-ghost btn-xs chat-md-save';
    save.innerHTML = `${icon('save', 12)}${html('gui.chat.save_to_kb')}`;
    bar.append(preview, save);
    let rendered = null;
    preview.addEventListener('click', () => {
      if (!rendered) {
        rendered = document.createElement('div');
        rendered.className = 'chat-md-rendered chat-answer-text';
        rendered.hidden = true;
        rendered.append(markdownFragment(source));
        pre.after(rendered);
        enhanceChatBlocks(rendered, { onSave });
      }
      const showing = rendered.hidden;
      rendered.hidden = !showing;
      pre.hidden = showing;
      preview.innerHTML = html(showing ? 'gui.chat.markdown.source' : 'gui.chat.markdown.preview');
    });
    save.addEventListener('click', () => onSave?.({ content: source, button: save }));
  }
}

// --- Tables -----------------------------------------------------------------------------------

const cellText = (cell) => cell.textContent.replace(/\r?\n/g, ' ').trim().replace(/\|/g, '\\|');

// The table's Markdown: its stored source when the wrapper carries one, else rebuilt from the
// cells, with a separator row after the first row holding header cells.
export function tableMarkdown(wrap) {
  if (wrap.dataset.raw) {
    try {
      const raw = decodeURIComponent(wrap.dataset.raw);
      if (raw.trim()) return raw;
    } catch { /* rebuilt below */ }
  }
  const out = [];
  let separated = false;
  for (const row of wrap.querySelectorAll('tr')) {
    const cells = [...row.children].filter((c) => c.tagName === 'TD' || c.tagName === 'TH');
    out.push(`| ${cells.map(cellText).join(' | ')} |`);
    if (!separated && cells.some((c) => c.tagName === 'TH')) {
      out.push(`| ${cells.map(() => '---').join(' | ')} |`);
      separated = true;
    }
  }
  return out.join('\n');
}

// What saving a table files: the nearest preceding heading becomes a heading of the same level
// above the table and the title; without one the title is the question's first 30 characters,
// else the first header cell, else the default.
export function tableSaveSource(wrap, question = '') {
  const markdown = tableMarkdown(wrap);
  let el = wrap.previousElementSibling;
  while (el && !/^H[1-6]$/.test(el.tagName)) el = el.previousElementSibling;
  if (el) {
    const heading = el.textContent.trim();
    return { title: heading, content: `${'#'.repeat(Number(el.tagName[1]))} ${heading}\n\n${markdown}` };
  }
  const q = String(question ?? '').replace(/\r?\n/g, ' ').trim();
  const header = wrap.querySelector('th')?.textContent.trim() ?? '';
  const title = q ? [...q].slice(0, 30).join('') : (header || t('gui.chat.table.default_title'));
  return { title, content: markdown };
}

export function enhanceChatTables(container, { onSave = null } = {}) {
  for (const wrap of container.querySelectorAll('.md-table-wrap:not([data-chat-table])')) {
    if (!outsideTail(wrap) || wrap.closest('.chat-citation-excerpt')) continue;
    wrap.dataset.chatTable = '1';
    const bar = document.createElement('div');
    bar.className = 'chat-table-bar';
    bar.innerHTML = `<button type="button" class="btn btn-ghost btn-xs" data-table-act="copy">${icon('copy', 12)}${html('gui.chat.table.copy')}</button>` +
      `<button type="button" class="btn btn-ghost btn-xs" data-table-act="save">${icon('save', 12)}${html('gui.chat.table.save')}</button>`;
    bar.querySelector('[data-table-act="copy"]').addEventListener('click', async (event) => {
      const button = event.currentTarget;
      try {
        await writeClipboard(tableMarkdown(wrap));
      } catch {
        store.toast(text('gui.chat.copy_failed'), 'error');
        return;
      }
      markButton(button, html('gui.chat.table.copied'));
      store.toast(text('gui.chat.table.copied'), 'success', MARK_MS);
    });
    bar.querySelector('[data-table-act="save"]').addEventListener('click', (event) => {
      // The heading's title when there is one; else the host picks it with the question.
      const { title, content } = tableSaveSource(wrap, '');
      const headed = content !== tableMarkdown(wrap);
      onSave?.({ content, title: headed ? title : null, titleFor: (q) => tableSaveSource(wrap, q).title, button: event.currentTarget });
    });
    wrap.before(bar);
  }
}

// Every pass over a freshly drawn block, in order: tables at once, then diagrams, code and
// Markdown blocks, formulas; onLateRender follows each late change of height.
export function enhanceChatBlocks(root, { onLateRender = null, onSave = null } = {}) {
  enhanceChatTables(root, { onSave });
  Promise.resolve()
    .then(() => enhanceChatMermaid(root, onLateRender))
    .then(() => enhanceChatMarkdownBlocks(root, { onSave }))
    .then(() => enhanceChatKatex(root))
    .then(() => onLateRender?.())
    .catch((e) => console.warn('chat: enhancing a block failed', e));
}

// --- File cards -------------------------------------------------------------------------------

// Megabytes from 1048576 bytes, kilobytes from 1024, else bytes; the locale's short unit, at most
// one decimal.
export function formatFileSize(bytes, locale = getLocale()) {
  const n = Math.max(0, Number(bytes) || 0);
  const [value, unit] = n >= 1048576 ? [n / 1048576, 'megabyte'] : (n >= 1024 ? [n / 1024, 'kilobyte'] : [n, 'byte']);
  try {
    return new Intl.NumberFormat(locale || undefined, { style: 'unit', unit, unitDisplay: 'short', maximumFractionDigits: 1 }).format(value);
  } catch {
    return `${Math.round(value * 10) / 10} ${{ megabyte: 'MB', kilobyte: 'kB', byte: 'byte' }[unit]}`;
  }
}

export const isVideoFile = (f) => /^video\//i.test(String(f?.mime ?? ''));
export const isPagedFile = (f) => f?.mime === PPTX_MIME || f?.mime === 'application/pdf';

function fileButtons(f, { kb = false } = {}) {
  const id = escapeHtml(f.id ?? '');
  return '<span class="chat-file-actions">' +
    (kb ? `<button type="button" class="btn btn-ghost btn-xs" data-act="file-save-kb" data-file-id="${id}">${icon('save', 12)}${html('gui.chat.save_to_kb')}</button>` : '') +
    `<button type="button" class="btn btn-ghost btn-xs" data-act="file-download" data-file-id="${id}">${icon('download', 12)}${html('gui.chat.download')}</button></span>`;
}

function fileHeadHtml(f) {
  return `<span class="chat-file-name">${escapeHtml(f.fileName ?? '')}</span><span class="chat-file-size">${escapeHtml(formatFileSize(f.size))}</span>`;
}

export function compactFileCardHtml(f) {
  return `<div class="chat-file-card is-compact" data-file-id="${escapeHtml(f.id ?? '')}">${icon('file', 16)}${fileHeadHtml(f)}${fileButtons(f)}</div>`;
}

export function fileCardsHtml(files) {
  const list = (Array.isArray(files) ? files : []).filter((f) => f && typeof f.id === 'string');
  if (!list.length) return '';
  const cards = list.map((f) => {
    const id = escapeHtml(f.id);
    const meta = `data-file-id="${id}" data-mime="${escapeHtml(f.mime ?? '')}" data-file-name="${escapeHtml(f.fileName ?? '')}"`;
    if (isVideoFile(f)) {
      return `<div class="chat-file-card is-video" ${meta}><video class="chat-file-video" controls preload="none"></video>` +
        `<p class="chat-file-video-error" hidden>${html('gui.chat.video_unplayable')}</p><div class="chat-file-row">${icon('video', 16)}${fileHeadHtml(f)}${fileButtons(f)}</div></div>`;
    }
    if (isPagedFile(f)) {
      return `<div class="chat-file-card is-paged" ${meta}><button type="button" class="chat-file-thumb" data-act="file-open">` +
        '<div class="slide-skeleton"></div></button><div class="chat-file-row">' +
        `${icon('file', 16)}${fileHeadHtml(f)}<span class="chat-file-pages"></span>${fileButtons(f, { kb: true })}</div></div>`;
    }
    return compactFileCardHtml(f);
  });
  return `<div class="chat-files">${cards.join('')}</div>`;
}

// The page source of a presentation or PDF card, or none.
export function filePageSource(fileId, mime) {
  if (mime === PPTX_MIME) return chatFileSource(fileId);
  if (mime === 'application/pdf') return chatFilePages(fileId, mime);
  return null;
}

function bytesOf(value) {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value);
  return null;
}

// Lazily fills the video players and page thumbnails of file cards under root as they come
// within 200 px of the visible area. Returns the function that tears it down (object URLs
// revoked).
export function watchFileCards(root) {
  const urls = [];
  let disposed = false;
  const stopVideos = watchLazy(root, '.chat-file-card.is-video', async (card) => {
    const video = card.querySelector('video');
    const fail = () => { if (!disposed) card.querySelector('.chat-file-video-error').hidden = false; };
    video.addEventListener('error', fail);
    try {
      const bytes = bytesOf(await Api.chatFileOriginalBytes({ fileId: card.dataset.fileId }));
      if (disposed) return;
      if (!bytes) throw new Error('no bytes');
      const url = URL.createObjectURL(new Blob([bytes], { type: card.dataset.mime || 'video/mp4' }));
      urls.push(url);
      video.src = url;
    } catch {
      fail();
    }
  });
  const stopThumbs = watchLazy(root, '.chat-file-card.is-paged', async (card) => {
    const source = filePageSource(card.dataset.fileId, card.dataset.mime);
    const fallback = () => {
      if (disposed || !card.isConnected) return;
      const f = { id: card.dataset.fileId, fileName: card.dataset.fileName, size: card.dataset.size };
      const size = card.querySelector('.chat-file-size')?.textContent ?? '';
      card.classList.remove('is-paged');
      card.classList.add('is-compact');
      card.innerHTML = `${icon('file', 16)}<span class="chat-file-name">${escapeHtml(f.fileName)}</span><span class="chat-file-size">${escapeHtml(size)}</span>${fileButtons(f)}`;
    };
    if (!source) { fallback(); return; }
    try {
      const page = await source.page(0, 'thumb');
      if (disposed) return;
      if (!page?.node) throw new Error('no page');
      card.querySelector('.chat-file-thumb').replaceChildren(page.node);
      card.querySelector('.chat-file-pages').innerHTML = html('gui.slide.pages', { count: page.count });
    } catch {
      fallback();
    }
  });
  return () => {
    disposed = true;
    stopVideos();
    stopThumbs();
    for (const url of urls) URL.revokeObjectURL(url);
    urls.length = 0;
  };
}

// Download of a chat file: a cancelled native dialog says nothing.
export async function downloadChatFile(fileId) {
  try {
    const result = await Api.chatFileSave({ fileId });
    const path = typeof result === 'string' ? result : result?.path;
    if (path) store.toast(text('gui.chat.file_saved', { path }), 'success');
  } catch (error) {
    store.toast(error, 'error');
  }
}

// The slide viewer of a presentation or PDF card, with save and download; a presentation's page
// edits close it and put the matching request into the composer.
export function openFileViewer({ fileId, mime, fileName, onSaveKb, putIntoComposer }) {
  const source = filePageSource(fileId, mime);
  if (!source) return null;
  const actions = [
    { label: t('gui.chat.save_to_kb'), run: () => onSaveKb?.() },
    { label: t('gui.chat.download'), run: () => downloadChatFile(fileId) },
  ];
  let viewer = null;
  const onEdit = mime === PPTX_MIME ? (kind, page) => {
    viewer?.close();
    const key = { insert: 'gui.chat.insert_slide_prompt', delete: 'gui.chat.delete_slide_prompt', revise: 'gui.chat.revise_slide_prompt' }[kind];
    if (key) putIntoComposer?.(t(key, { page }));
  } : null;
  viewer = openSlideDialog({ title: fileName ?? '', source, actions, onEdit });
  return viewer;
}
