// The page's document editor library: a rich-text Markdown editor on Milkdown (ProseMirror) and
// a read-only viewer that draws the same schema. The page reaches it only through these exports.
// Invariants: a body outside the dialect (other raw HTML) is refused with WIKI_MARKDOWN_UNSAFE
// before anything is drawn; the viewer never loads anything from outside the page (images resolve
// to the document's own data-URL assets or become their alt text; links never navigate).
import { Editor, rootCtx, defaultValueCtx, editorViewCtx, parserCtx, schemaCtx, serializerCtx, editorViewOptionsCtx } from '@milkdown/kit/core';
import { commonmark, imageSchema, toggleStrongCommand, toggleEmphasisCommand, toggleInlineCodeCommand, wrapInHeadingCommand, turnIntoTextCommand, wrapInBlockquoteCommand, createCodeBlockCommand, wrapInBulletListCommand, wrapInOrderedListCommand } from '@milkdown/kit/preset/commonmark';
import { gfm } from '@milkdown/kit/preset/gfm';
import { history, undoCommand, redoCommand } from '@milkdown/kit/plugin/history';
import { listener, listenerCtx } from '@milkdown/kit/plugin/listener';
import { $view, callCommand, insert, replaceAll } from '@milkdown/kit/utils';
import { DOMSerializer } from '@milkdown/kit/prose/model';
import { assertWikiMarkdownSafe, fencedLineMask, normalizeLineEndings, WIKI_MARKDOWN_UNSAFE, LARGE_TABLE_MARKER } from './dialect.js';
import { enhanceKatex } from './formula.js';
import { validateMermaidSource } from './mermaid.js';

export * from './shortcuts.js';
export * from './dialect.js';
export { validateFormula, enhanceKatex } from './formula.js';
export { normalizeMermaidSource, sanitizeDiagramSvg, validateMermaidSource, withoutActorLinks } from './mermaid.js';
export { enhanceMarkdownCodeBlocks, detectMarkdownLanguage, getMarkdownLanguageLabel } from './code-blocks.js';

const DIAGRAM_TAGS = new Set(['mermaid', 'sequencediagram', 'sequence-diagram']);
const STORAGE_LINE = /^<!--wlt:(large|fx [A-Z0-9.,:()+\-*/$<>=; ]*)-->$/;

// Display formulas become `math` fences and storage lines are dropped, so the parser sees plain
// GitHub Markdown; fenced blocks are left exactly as written.
function prepareForParser(markdown) {
  const lines = normalizeLineEndings(markdown).split('\n');
  const fenced = fencedLineMask(lines);
  const out = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (fenced[i]) { out.push(line); continue; }
    if (STORAGE_LINE.test(line.trim())) continue;
    const t = line.trim();
    if (t.startsWith('$$')) {
      if (t.length > 4 && t.endsWith('$$')) {
        out.push('```math', t.slice(2, -2).trim(), '```');
        continue;
      }
      let j = i + 1;
      while (j < lines.length && !lines[j].trim().endsWith('$$')) j++;
      if (j < lines.length) {
        const body = [t.slice(2), ...lines.slice(i + 1, j), lines[j].trim().slice(0, -2)].join('\n').trim();
        out.push('```math', body, '```');
        i = j;
        continue;
      }
    }
    out.push(line);
  }
  return out.join('\n');
}

function assetIndex(assets) {
  const map = new Map();
  for (const asset of Array.isArray(assets) ? assets : []) {
    if (asset?.name && typeof asset.data_url === 'string' && asset.data_url.startsWith('data:')) map.set(asset.name, asset.data_url);
  }
  return map;
}

function resolveAsset(src, assets) {
  const raw = String(src ?? '');
  if (raw.startsWith('data:')) return raw;
  const target = raw.replace(/^asset:\/\//, '').replace(/[?#].*$/, '');
  let name = target;
  try { name = decodeURIComponent(target); } catch { /* keep as written */ }
  const last = name.split('/').pop();
  return assets.get(last) ?? assets.get(name) ?? null;
}

// Inline "$...$": not after a backslash or a dollar, not opening on white space or a digit, not
// closing on white space (so "$5 and $6" stays text).
const INLINE_MATH = /(?<![\\$])\$(?![\s\d$])((?:\\.|[^$\\\n])+?)(?<!\s)\$(?!\d)/g;

function enhanceInlineMath(root) {
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
  const targets = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.parentElement?.closest('code, pre, .wiki-mermaid, [data-formula]')) continue;
    INLINE_MATH.lastIndex = 0;
    if (INLINE_MATH.test(node.data)) targets.push(node);
  }
  for (const node of targets) {
    const frag = doc.createDocumentFragment();
    let last = 0;
    INLINE_MATH.lastIndex = 0;
    for (const m of node.data.matchAll(INLINE_MATH)) {
      frag.append(node.data.slice(last, m.index));
      const span = doc.createElement('span');
      span.className = 'wiki-formula';
      span.dataset.formula = encodeURIComponent(m[1]);
      span.dataset.mode = 'inline';
      span.textContent = m[0];
      frag.append(span);
      last = m.index + m[0].length;
    }
    frag.append(node.data.slice(last));
    node.replaceWith(frag);
  }
}

function isDarkPage(root) {
  const html = root.ownerDocument.documentElement;
  return html.dataset.theme === 'dark' || html.classList.contains('dark');
}

async function renderDiagrams(root) {
  const cards = [...root.querySelectorAll('.wiki-mermaid:not([data-rendered])')];
  for (const card of cards) {
    card.dataset.rendered = 'pending';
    const result = await validateMermaidSource(card.dataset.source ? decodeURIComponent(card.dataset.source) : '', { isDark: isDarkPage(root) });
    if (!card.isConnected && !root.contains(card)) continue;
    if (result.ok) {
      const holder = root.ownerDocument.createElement('div');
      holder.className = 'wiki-mermaid-svg';
      // Mermaid's output under strict security (its DOMPurify, no HTML labels), then cleaned of
      // handler attributes and script addresses (sanitizeDiagramSvg).
      holder.innerHTML = result.svg;
      card.replaceChildren(holder);
      card.dataset.rendered = 'ok';
    } else {
      card.dataset.rendered = 'error';
      card.dataset.error = result.error;
    }
  }
}

// Turns the serialised schema into the reading surface: diagram and formula blocks, inline
// formulas, asset images, inert links.
function decorateStatic(root, assets) {
  const doc = root.ownerDocument;
  for (const pre of [...root.querySelectorAll('pre[data-language]')]) {
    const language = pre.dataset.language.toLowerCase();
    const source = pre.textContent;
    if (DIAGRAM_TAGS.has(language)) {
      const card = doc.createElement('div');
      card.className = 'wiki-mermaid';
      card.dataset.source = encodeURIComponent(source);
      const fallback = doc.createElement('pre');
      fallback.className = 'wiki-mermaid-source';
      fallback.textContent = source;
      card.append(fallback);
      pre.replaceWith(card);
    } else if (language === 'math') {
      const block = doc.createElement('div');
      block.className = 'wiki-formula wiki-formula-display';
      block.dataset.formula = encodeURIComponent(source);
      block.dataset.mode = 'display';
      block.textContent = `$$${source}$$`;
      pre.replaceWith(block);
    }
  }
  enhanceInlineMath(root);
  for (const img of [...root.querySelectorAll('img')]) {
    const resolved = resolveAsset(img.getAttribute('src'), assets);
    if (resolved) {
      img.setAttribute('src', resolved);
      img.loading = 'lazy';
      img.referrerPolicy = 'no-referrer';
    } else {
      img.replaceWith(doc.createTextNode(img.getAttribute('alt') ?? ''));
    }
  }
  for (const a of [...root.querySelectorAll('a[href]')]) {
    a.dataset.href = a.getAttribute('href');
    if (!a.dataset.href.startsWith('#')) a.removeAttribute('href');
    a.rel = 'noopener noreferrer';
  }
}

function applyColumnWidths(root, map) {
  const tables = [...root.querySelectorAll('table')];
  tables.forEach((table, index) => {
    const widths = map?.[index] ?? map?.[String(index)];
    if (!Array.isArray(widths)) return;
    const row = table.querySelector('tr');
    [...(row?.children ?? [])].forEach((cell, i) => {
      if (Number.isFinite(widths[i])) cell.style.width = `${widths[i]}px`;
    });
  });
}

// Images in the editing view: the document's own assets (data URLs) are drawn, anything else
// shows its alt text, so editing never makes the page fetch from elsewhere. The node (and its
// Markdown) keeps the address as written.
function assetImageView(assets) {
  return $view(imageSchema.node, () => (node) => {
    const src = resolveAsset(node.attrs.src, assets);
    if (src) {
      const img = document.createElement('img');
      img.src = src;
      img.alt = node.attrs.alt ?? '';
      if (node.attrs.title) img.title = node.attrs.title;
      img.referrerPolicy = 'no-referrer';
      return { dom: img };
    }
    const alt = document.createElement('span');
    alt.className = 'wiki-image-alt';
    alt.textContent = node.attrs.alt || node.attrs.src || '';
    return { dom: alt };
  });
}

async function makeSchemaEditor(host, markdown, extraConfig, assets = new Map()) {
  const editor = Editor.make()
    .config((ctx) => {
      ctx.set(rootCtx, host);
      ctx.set(defaultValueCtx, markdown);
      extraConfig?.(ctx);
    })
    .use(commonmark)
    .use(gfm)
    .use(history)
    .use(listener)
    .use(assetImageView(assets));
  await editor.create();
  return editor;
}

// The read-only viewer: the document is parsed with the editor's own schema and drawn as static
// nodes, so diagrams and formulas can be drawn in place without an editing view fighting them.
export async function createWikiViewer(root, markdown, assets, { labels, largeTableLabels, onLargeTableNotice } = {}) {
  void labels; void largeTableLabels; void onLargeTableNotice;
  const text = normalizeLineEndings(markdown);
  assertWikiMarkdownSafe(text);
  const doc = root.ownerDocument;
  // The nodes are built in a document without a browsing context, where an image does not load,
  // and only move into the page after every image was resolved or removed.
  const inert = doc.implementation.createHTMLDocument('');
  const scratch = doc.createElement('div');
  const editor = await makeSchemaEditor(scratch, '', null);
  let fragment;
  try {
    fragment = editor.action((ctx) => {
      const node = ctx.get(parserCtx)(prepareForParser(text));
      return DOMSerializer.fromSchema(ctx.get(schemaCtx)).serializeFragment(node.content, { document: inert });
    });
  } finally {
    await editor.destroy();
  }
  const staged = inert.createElement('div');
  staged.append(fragment);
  decorateStatic(staged, assetIndex(assets));
  const view = doc.createElement('div');
  view.className = 'wiki-viewer milkdown';
  const body = doc.createElement('div');
  body.className = 'ProseMirror wiki-viewer-body';
  body.append(...[...staged.childNodes].map((n) => doc.adoptNode(n)));
  view.append(body);
  const onClick = (event) => {
    const link = event.target.closest?.('a[data-href]');
    if (link && !link.dataset.href.startsWith('#')) event.preventDefault();
  };
  view.addEventListener('click', onClick);
  root.replaceChildren(view);
  await enhanceKatex(body);
  const diagrams = renderDiagrams(body);
  return {
    view: body,
    ready: diagrams,
    setColumnWidths: (map) => applyColumnWidths(body, map),
    destroy: () => {
      view.removeEventListener('click', onClick);
      view.remove();
    },
  };
}

// Commands by name; a command's key exists only once the editor has set it up, so it is read
// when the command runs.
const BLOCK_COMMANDS = {
  paragraph: [turnIntoTextCommand],
  h1: [wrapInHeadingCommand, 1],
  h2: [wrapInHeadingCommand, 2],
  h3: [wrapInHeadingCommand, 3],
  quote: [wrapInBlockquoteCommand],
  'code-block': [createCodeBlockCommand],
  'bullet-list': [wrapInBulletListCommand],
  'ordered-list': [wrapInOrderedListCommand],
  bold: [toggleStrongCommand],
  italic: [toggleEmphasisCommand],
  'inline-code': [toggleInlineCodeCommand],
  undo: [undoCommand],
  redo: [redoCommand],
};

export async function createWikiEditor(root, markdown, onChange, assets, options = {}) {
  void options;
  const assetMap = assetIndex(assets);
  const text = normalizeLineEndings(markdown);
  assertWikiMarkdownSafe(text);
  let published = text;
  let timer = null;
  let pending = null;
  const publish = () => {
    timer = null;
    if (pending == null) return;
    const next = pending;
    pending = null;
    try {
      assertWikiMarkdownSafe(next);
    } catch {
      return; // an unsafe serialisation keeps the previous value
    }
    if (next !== published) {
      published = next;
      onChange?.(next);
    }
  };
  const editor = await makeSchemaEditor(root, text, (ctx) => {
    ctx.get(listenerCtx).markdownUpdated((_ctx, md) => {
      pending = md;
      if (timer) clearTimeout(timer);
      timer = setTimeout(publish, 250);
    });
    ctx.update(editorViewOptionsCtx, (prev) => ({ ...prev, attributes: { class: 'wiki-editor-surface', spellcheck: 'false' } }));
  }, assetMap);
  const getView = () => editor.action((ctx) => ctx.get(editorViewCtx));
  const getMarkdown = () => editor.action((ctx) => ctx.get(serializerCtx)(ctx.get(editorViewCtx).state.doc));
  return {
    getMarkdown,
    setMarkdown(next) {
      const body = normalizeLineEndings(next);
      assertWikiMarkdownSafe(body);
      editor.action(replaceAll(body));
    },
    flushMarkdown() {
      if (timer) clearTimeout(timer);
      pending = getMarkdown();
      publish();
    },
    insertMarkdownAtCursor(md) { editor.action(insert(String(md ?? ''))); },
    insertText(value) {
      const view = getView();
      view.dispatch(view.state.tr.insertText(String(value ?? '')));
    },
    execCommand(name) {
      const entry = BLOCK_COMMANDS[name];
      if (!entry) return false;
      return editor.action(callCommand(entry[0].key, entry[1])) === true;
    },
    addAssets(more) {
      for (const [name, url] of assetIndex(more)) assetMap.set(name, url);
    },
    getSelectionText() {
      const { state } = getView();
      return state.doc.textBetween(state.selection.from, state.selection.to, '\n');
    },
    focus() { getView().focus(); },
    get view() { return getView(); },
    getView,
    destroy() {
      if (timer) clearTimeout(timer);
      return editor.destroy();
    },
  };
}

export { WIKI_MARKDOWN_UNSAFE, LARGE_TABLE_MARKER };
