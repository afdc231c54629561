// The document review: the blocks the review reads (index, type, heading level, text and
// document range), and the marks its findings leave in the text (view decorations only, never
// part of the document).
import { Decoration } from '@milkdown/kit/prose/view';
import { wikiSchema } from './schema.js';
import { parseWikiMarkdown } from './md-parse.js';
import { LargeTableStore } from './table-store.js';
import { textblockIndex } from './search.js';

const TYPES = {
  heading: 'heading',
  paragraph: 'paragraph',
  blockquote: 'quote',
  bullet_list: 'list',
  ordered_list: 'list',
  code_block: 'code',
  table: 'table',
  large_table: 'table',
  math_block: 'formula',
  details: 'details',
  horizontal_rule: null,
  html_block: null,
  raw_block: null,
  front_matter: null,
};

function textOf(node) {
  return node.textBetween(0, node.content.size, '\n', (leaf) => leaf.type.spec.leafText?.(leaf) ?? '');
}

// A large table's text for the review: its header and rows, cells joined by tabs.
function largeTableText(store, key) {
  const model = store?.model?.(key);
  if (!model) return '';
  return [model.header, ...model.rows].map((row) => row.join('\t')).join('\n');
}

// Top-level blocks with text, in order. A knowledge reference block has the type wikiReference;
// a large table's text is read from the table store.
export function reviewBlocks(doc, markdown, store = null) {
  const blocks = [];
  let offset = 0;
  doc.forEach((node) => {
    const from = offset;
    offset += node.nodeSize;
    let type = TYPES[node.type.name];
    if (type === undefined) type = node.type.name;
    if (!type) return;
    if (node.type.name === 'code_block' && String(node.attrs.language).toLowerCase() === 'wiki-reference') type = 'wikiReference';
    const text = node.type.name === 'math_block' ? node.attrs.source
      : node.type.name === 'large_table' ? largeTableText(store, node.attrs.key) : textOf(node);
    if (!text.trim()) return;
    blocks.push({ index: blocks.length, type, level: node.type.name === 'heading' ? node.attrs.level : 0, text, from, to: offset });
  });
  let hash = 0;
  for (let i = 0; i < markdown.length; i++) hash = (hash * 31 + markdown.charCodeAt(i)) | 0;
  return { markdown, documentVersion: `${markdown.length}:${(hash >>> 0).toString(16)}`, blocks };
}

export function buildEditorReviewBlocks(markdown) {
  const store = new LargeTableStore();
  return reviewBlocks(parseWikiMarkdown(markdown, store, wikiSchema), String(markdown ?? ''), store).blocks;
}

const markClass = (finding) => `wiki-review-mark wiki-review-${String(finding.kind ?? 'issue').replace(/[^a-z-]/g, '')}`;

// The findings that fall in large tables, by table key: each with its index, kind and quote.
// The grid marks the first cell holding the quote; a finding without a quote marks nothing.
export function reviewTableFindings(doc, findings, store) {
  const { blocks } = reviewBlocks(doc, '', store);
  const out = new Map();
  (findings ?? []).forEach((finding, index) => {
    const block = blocks[finding?.blockIndex];
    const node = block ? doc.nodeAt(block.from) : null;
    if (node?.type.name !== 'large_table') return;
    const quote = String(finding.quote ?? '').trim();
    if (!quote) return;
    const list = out.get(node.attrs.key) ?? [];
    list.push({ index, quote, className: markClass(finding) });
    out.set(node.attrs.key, list);
  });
  return out;
}

// Inline decorations for each finding whose quote occurs in its block (the first occurrence),
// else a node decoration over the block. Each carries the finding's index.
// A finding in a large table whose quote a cell holds is marked on that cell by the grid
// (reviewTableFindings) and gets no decoration here.
export function reviewDecorations(doc, findings, store = null) {
  const { blocks } = reviewBlocks(doc, '', store);
  const decos = [];
  (findings ?? []).forEach((finding, index) => {
    const block = blocks[finding?.blockIndex];
    if (!block) return;
    const node = doc.nodeAt(block.from);
    const quoted = String(finding.quote ?? '').trim().toLocaleLowerCase();
    if (node?.type.name === 'large_table' && quoted && block.text.toLocaleLowerCase().includes(quoted)) return;
    const attrs = { class: markClass(finding), 'data-review-index': String(index) };
    const quote = String(finding.quote ?? '').trim().toLocaleLowerCase();
    let placed = false;
    if (quote) {
      doc.nodesBetween(block.from, block.to, (node, pos) => {
        if (placed || !node.isTextblock) return !placed;
        const { text, positions } = textblockIndex(node, pos + 1);
        const at = text.toLocaleLowerCase().indexOf(quote);
        if (at >= 0) {
          const end = Math.min(positions.length - 1, at + quote.length);
          decos.push(Decoration.inline(positions[at], positions[end], attrs));
          placed = true;
        }
        return false;
      });
    }
    if (!placed) decos.push(Decoration.node(block.from, block.to, attrs));
  });
  return decos;
}
