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

// Top-level blocks with text, in order. A knowledge reference block has the type wikiReference.
export function reviewBlocks(doc, markdown) {
  const blocks = [];
  let offset = 0;
  doc.forEach((node) => {
    const from = offset;
    offset += node.nodeSize;
    let type = TYPES[node.type.name];
    if (type === undefined) type = node.type.name;
    if (!type) return;
    if (node.type.name === 'code_block' && String(node.attrs.language).toLowerCase() === 'wiki-reference') type = 'wikiReference';
    const text = node.type.name === 'math_block' ? node.attrs.source : textOf(node);
    if (!text.trim()) return;
    blocks.push({ index: blocks.length, type, level: node.type.name === 'heading' ? node.attrs.level : 0, text, from, to: offset });
  });
  let hash = 0;
  for (let i = 0; i < markdown.length; i++) hash = (hash * 31 + markdown.charCodeAt(i)) | 0;
  return { markdown, documentVersion: `${markdown.length}:${(hash >>> 0).toString(16)}`, blocks };
}

export function buildEditorReviewBlocks(markdown) {
  return reviewBlocks(parseWikiMarkdown(markdown, new LargeTableStore(), wikiSchema), String(markdown ?? '')).blocks;
}

// Inline decorations for each finding whose quote occurs in its block (the first occurrence),
// else a node decoration over the block. Each carries the finding's index.
export function reviewDecorations(doc, findings) {
  const { blocks } = reviewBlocks(doc, '');
  const decos = [];
  (findings ?? []).forEach((finding, index) => {
    const block = blocks[finding?.blockIndex];
    if (!block) return;
    const attrs = { class: `wiki-review-mark wiki-review-${String(finding.kind ?? 'issue').replace(/[^a-z-]/g, '')}`, 'data-review-index': String(index) };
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
