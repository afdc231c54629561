// The page's document editor library: a rich-text Markdown editor on ProseMirror (from
// Milkdown's distribution) with markdown-it reading the dialect, and a read-only viewer that draws
// the same schema. The page reaches it only through these exports.
// Invariants: a body outside the dialect (other raw HTML) is refused with WIKI_MARKDOWN_UNSAFE
// before anything is drawn; neither view loads anything from outside the page (images resolve to
// the document's own data-URL assets or show their alt text; links never navigate); an untouched
// block is written back exactly as it was read.
import { TextSelection } from '@milkdown/kit/prose/state';
import { WIKI_MARKDOWN_UNSAFE, LARGE_TABLE_MARKER, classifyWikiLinkHref } from './dialect.js';

export * from './shortcuts.js';
export * from './dialect.js';
export { validateFormula, enhanceKatex } from './formula.js';
export { normalizeMermaidSource, sanitizeDiagramSvg, validateMermaidSource, withoutActorLinks } from './mermaid.js';
export { enhanceMarkdownCodeBlocks, detectMarkdownLanguage, getMarkdownLanguageLabel } from './code-blocks.js';
export { createWikiEditor, tableKey, wikiTablePreviewPlugin, wikiTablePreviewPluginKey, wikiTablePreviewEmptyState } from './editor.js';
export { createWikiViewer } from './viewer.js';
export { extractAIResultText, buildWikiDiff, parseDiffEnvelope, rebuildProposedTextFromHunks } from './ai.js';
export { buildEditorReviewBlocks } from './review.js';
export { emojiEntries } from './emoji.js';
export { evaluateSheet, columnName } from './cell-formulas.js';
export { parseWikiMarkdown } from './md-parse.js';
export { serializeWikiDocument } from './md-serialize.js';
export { LargeTableStore } from './table-store.js';

// Replaces the link under the selection (or the selection) by a link of the given text and
// address; the address alone when the text is empty.
export function applyWikiLink(view, text, href) {
  const state = view.state;
  const type = state.schema.marks.link;
  if (classifyWikiLinkHref(href) !== 'ok') return false;
  let { from, to } = state.selection;
  const $from = state.doc.resolve(from);
  const existing = type.isInSet($from.marks()) ?? ($from.nodeAfter && type.isInSet($from.nodeAfter.marks));
  if (existing && from === to) {
    // Extend over the whole link around the caret.
    const parent = $from.parent;
    const start = $from.start();
    let linkFrom = null;
    let linkTo = null;
    parent.forEach((child, offset) => {
      const pos = start + offset;
      if (type.isInSet(child.marks)?.eq(existing)) {
        if (linkFrom === null || pos < linkFrom) linkFrom = pos;
        linkTo = Math.max(linkTo ?? 0, pos + child.nodeSize);
      }
    });
    if (linkFrom !== null) { from = linkFrom; to = linkTo; }
  }
  const label = String(text ?? '') || String(href);
  const node = state.schema.text(label, [type.create({ href: String(href).trim() })]);
  const tr = state.tr.replaceWith(from, to, node);
  tr.setSelection(TextSelection.create(tr.doc, from + label.length));
  view.dispatch(tr.scrollIntoView());
  return true;
}

export function removeWikiLink(view) {
  const state = view.state;
  const { from, to } = state.selection;
  const type = state.schema.marks.link;
  const $from = state.doc.resolve(from);
  const start = from === to ? $from.start() : from;
  const end = from === to ? $from.end() : to;
  view.dispatch(state.tr.removeMark(start, end, type));
  return true;
}

// The Markdown of a knowledge-base reference block for a picked document.
export function buildKbSourceMarkdown({ title, href, excerpt } = {}) {
  const lines = [`title: ${String(title ?? '').replace(/\n/g, ' ')}`];
  if (href) lines.push(`href: ${href}`);
  if (excerpt) lines.push(String(excerpt).replace(/\n+/g, ' ').slice(0, 300));
  return `\`\`\`wiki-reference\n${lines.join('\n')}\n\`\`\``;
}

export { WIKI_MARKDOWN_UNSAFE, LARGE_TABLE_MARKER };
