// The editor's document schema: GitHub-flavoured Markdown and the dialect's extensions as
// ProseMirror nodes and marks. Attributes keep the Markdown spelling a node was read with (list
// bullets, emphasis characters, fence markers), so writing a document back changes only what the
// user changed. Pure: no DOM access outside toDOM, so the schema also loads under node.
import { Schema } from '@milkdown/kit/prose/model';

const ALIGNS = new Set(['left', 'center', 'right']);
const cellAttrs = {
  align: { default: null },
  colspan: { default: 1 },
  rowspan: { default: 1 },
  colwidth: { default: null },
};

function cellDom(tag, node) {
  const attrs = {};
  if (ALIGNS.has(node.attrs.align)) attrs.style = `text-align: ${node.attrs.align}`;
  return [tag, attrs, 0];
}

function parseAlign(dom) {
  const a = (dom.style?.textAlign || dom.getAttribute('align') || '').toLowerCase();
  return ALIGNS.has(a) ? a : null;
}

export const nodes = {
  doc: { content: 'block+' },
  paragraph: {
    content: 'inline*',
    group: 'block',
    parseDOM: [{ tag: 'p' }],
    toDOM: () => ['p', 0],
  },
  heading: {
    attrs: { level: { default: 1 }, setext: { default: false } },
    content: 'inline*',
    group: 'block',
    defining: true,
    parseDOM: [1, 2, 3, 4, 5, 6].map((level) => ({ tag: `h${level}`, attrs: { level } })),
    toDOM: (node) => [`h${node.attrs.level}`, 0],
  },
  blockquote: {
    attrs: { alert: { default: null } },
    content: 'block+',
    group: 'block',
    defining: true,
    parseDOM: [{ tag: 'blockquote' }],
    toDOM: (node) => (node.attrs.alert
      ? ['blockquote', { class: `wiki-alert wiki-alert-${node.attrs.alert.toLowerCase()}`, 'data-alert': node.attrs.alert }, 0]
      : ['blockquote', 0]),
  },
  // Fenced and indented code; diagrams and knowledge references are code blocks whose language
  // says so (their views draw the preview or the card).
  code_block: {
    attrs: { language: { default: '' }, fence: { default: '```' }, indented: { default: false } },
    content: 'text*',
    marks: '',
    group: 'block',
    code: true,
    defining: true,
    parseDOM: [{
      tag: 'pre',
      preserveWhitespace: 'full',
      getAttrs: (dom) => ({ language: dom.getAttribute('data-language') || dom.querySelector('code')?.className.replace(/^language-/, '') || '' }),
    }],
    toDOM: (node) => ['pre', { 'data-language': node.attrs.language || null }, ['code', 0]],
  },
  math_block: {
    attrs: { source: { default: '' }, inline: { default: false } },
    group: 'block',
    atom: true,
    selectable: true,
    parseDOM: [{ tag: 'div[data-math-block]', getAttrs: (dom) => ({ source: decodeFormula(dom.getAttribute('data-formula')) }) }],
    toDOM: (node) => ['div', { class: 'wiki-formula wiki-formula-display', 'data-math-block': '', 'data-formula': encodeURIComponent(node.attrs.source), 'data-mode': 'display' }, `$$${node.attrs.source}$$`],
  },
  horizontal_rule: {
    attrs: { markup: { default: '---' } },
    group: 'block',
    parseDOM: [{ tag: 'hr' }],
    toDOM: () => ['hr'],
  },
  bullet_list: {
    attrs: { tight: { default: true }, bullet: { default: '-' } },
    content: 'list_item+',
    group: 'block',
    parseDOM: [{ tag: 'ul', getAttrs: (dom) => ({ tight: dom.hasAttribute('data-tight') }) }],
    toDOM: (node) => ['ul', { 'data-tight': node.attrs.tight ? 'true' : null }, 0],
  },
  ordered_list: {
    attrs: { order: { default: 1 }, tight: { default: true }, delim: { default: '.' } },
    content: 'list_item+',
    group: 'block',
    parseDOM: [{ tag: 'ol', getAttrs: (dom) => ({ order: dom.hasAttribute('start') ? Number(dom.getAttribute('start')) || 1 : 1, tight: dom.hasAttribute('data-tight') }) }],
    toDOM: (node) => ['ol', { start: node.attrs.order === 1 ? null : node.attrs.order, 'data-tight': node.attrs.tight ? 'true' : null }, 0],
  },
  list_item: {
    attrs: { checked: { default: null } },
    content: 'paragraph block*',
    defining: true,
    parseDOM: [{ tag: 'li', getAttrs: (dom) => ({ checked: dom.hasAttribute('data-checked') ? dom.getAttribute('data-checked') === 'true' : null }) }],
    toDOM: (node) => (node.attrs.checked === null
      ? ['li', 0]
      : ['li', { class: 'wiki-task', 'data-checked': String(node.attrs.checked) }, 0]),
  },
  table: {
    content: 'table_row+',
    tableRole: 'table',
    isolating: true,
    group: 'block',
    parseDOM: [{ tag: 'table' }],
    toDOM: () => ['div', { class: 'wiki-table-wrap' }, ['table', ['tbody', 0]]],
  },
  table_row: {
    content: '(table_cell | table_header)*',
    tableRole: 'row',
    parseDOM: [{ tag: 'tr' }],
    toDOM: () => ['tr', 0],
  },
  table_header: {
    attrs: cellAttrs,
    content: 'inline*',
    tableRole: 'header_cell',
    isolating: true,
    parseDOM: [{ tag: 'th', getAttrs: (dom) => ({ align: parseAlign(dom) }) }],
    toDOM: (node) => cellDom('th', node),
  },
  table_cell: {
    attrs: cellAttrs,
    content: 'inline*',
    tableRole: 'cell',
    isolating: true,
    parseDOM: [{ tag: 'td', getAttrs: (dom) => ({ align: parseAlign(dom) }) }],
    toDOM: (node) => cellDom('td', node),
  },
  // A table of the large-table store: the grid is drawn by its view, the text lives in the store
  // under `key` and is written back as it was read unless the grid changed it.
  large_table: {
    attrs: { key: { default: '' }, rev: { default: 0 } },
    group: 'block',
    atom: true,
    selectable: true,
    draggable: false,
    toDOM: (node) => ['div', { class: 'wiki-large-table', 'data-table-key': node.attrs.key }],
  },
  // The collapsible section directive (":::wikiDetails[summary]" ... ":::").
  details: {
    attrs: { summary: { default: '' }, fence: { default: ':::' } },
    content: 'block+',
    group: 'block',
    defining: true,
    toDOM: (node) => ['div', { class: 'wiki-details' }, ['div', { class: 'wiki-details-summary', contenteditable: 'false' }, node.attrs.summary || '…'], ['div', { class: 'wiki-details-body' }, 0]],
  },
  // Raw HTML the dialect allows (details, summary) and the large-table storage lines, kept as
  // written.
  html_block: {
    attrs: { html: { default: '' } },
    group: 'block',
    atom: true,
    selectable: true,
    toDOM: (node) => (/^<!--wlt:/.test(node.attrs.html)
      ? ['div', { class: 'wiki-storage-line', hidden: '' }]
      : ['div', { class: 'wiki-html-block' }, node.attrs.html]),
  },
  // Lines kept exactly as read that draw nothing: link reference definitions and other text no
  // block claimed.
  raw_block: {
    attrs: { text: { default: '' } },
    group: 'block',
    atom: true,
    selectable: false,
    toDOM: () => ['div', { class: 'wiki-raw-block', hidden: '' }],
  },
  // Source not read yet: a long body is read in parts after the editor opens, and until then a
  // part shows as its plain text (and is written back as it was).
  deferred: {
    attrs: { text: { default: '' } },
    group: 'block',
    atom: true,
    selectable: false,
    toDOM: (node) => ['div', { class: 'wiki-deferred', contenteditable: 'false' }, node.attrs.text],
  },
  front_matter: {
    attrs: { text: { default: '' } },
    group: 'block',
    atom: true,
    selectable: true,
    toDOM: (node) => ['pre', { class: 'wiki-front-matter', contenteditable: 'false' }, node.attrs.text],
  },
  text: { group: 'inline' },
  // A line break inside a paragraph as written in the source; it reads as a space.
  soft_break: {
    inline: true,
    group: 'inline',
    selectable: false,
    leafText: () => ' ',
    toDOM: () => ['span', { class: 'wiki-soft-break' }, ' '],
  },
  image: {
    inline: true,
    attrs: { src: { default: '' }, alt: { default: '' }, title: { default: null }, width: { default: null }, align: { default: null } },
    group: 'inline',
    draggable: true,
    parseDOM: [{
      tag: 'img[src]',
      getAttrs: (dom) => ({ src: dom.getAttribute('data-src') || dom.getAttribute('src'), alt: dom.getAttribute('alt') || '', title: dom.getAttribute('title') }),
    }],
    toDOM: (node) => ['img', { src: node.attrs.src, alt: node.attrs.alt, title: node.attrs.title }],
  },
  math_inline: {
    inline: true,
    attrs: { source: { default: '' } },
    group: 'inline',
    atom: true,
    leafText: (node) => `$${node.attrs.source}$`,
    parseDOM: [{ tag: 'span[data-math-inline]', getAttrs: (dom) => ({ source: decodeFormula(dom.getAttribute('data-formula')) }) }],
    toDOM: (node) => ['span', { class: 'wiki-formula', 'data-math-inline': '', 'data-formula': encodeURIComponent(node.attrs.source), 'data-mode': 'inline' }, `$${node.attrs.source}$`],
  },
  html_inline: {
    inline: true,
    attrs: { html: { default: '' } },
    group: 'inline',
    atom: true,
    toDOM: (node) => ['span', { class: 'wiki-html-inline' }, node.attrs.html],
  },
  hard_break: {
    inline: true,
    attrs: { markup: { default: '\\' } },
    group: 'inline',
    selectable: false,
    leafText: () => '\n',
    parseDOM: [{ tag: 'br' }],
    toDOM: () => ['br'],
  },
};

export const marks = {
  link: {
    attrs: { href: { default: '' }, title: { default: null }, autolink: { default: false } },
    inclusive: false,
    parseDOM: [{ tag: 'a[href]', getAttrs: (dom) => ({ href: dom.getAttribute('href'), title: dom.getAttribute('title') }) }],
    toDOM: (mark) => ['a', { 'data-href': mark.attrs.href, title: mark.attrs.title, rel: 'noopener noreferrer' }, 0],
  },
  em: {
    attrs: { markup: { default: '*' } },
    parseDOM: [{ tag: 'i' }, { tag: 'em' }, { style: 'font-style=italic' }],
    toDOM: () => ['em', 0],
  },
  strong: {
    attrs: { markup: { default: '**' } },
    parseDOM: [{ tag: 'strong' }, { tag: 'b' }, { style: 'font-weight', getAttrs: (v) => /^(bold(er)?|[5-9]\d{2,})$/.test(v) && null }],
    toDOM: () => ['strong', 0],
  },
  strike: {
    attrs: { markup: { default: '~~' } },
    parseDOM: [{ tag: 's' }, { tag: 'del' }, { tag: 'strike' }],
    toDOM: () => ['s', 0],
  },
  sup: { attrs: { html: { default: false } }, excludes: 'sub', parseDOM: [{ tag: 'sup' }], toDOM: () => ['sup', 0] },
  sub: { attrs: { html: { default: false } }, excludes: 'sup', parseDOM: [{ tag: 'sub' }], toDOM: () => ['sub', 0] },
  underline: { attrs: { html: { default: '' } }, parseDOM: [{ tag: 'u' }, { tag: 'ins' }], toDOM: () => ['u', 0] },
  code: {
    code: true,
    parseDOM: [{ tag: 'code' }],
    toDOM: () => ['code', 0],
  },
};

function decodeFormula(value) {
  try { return decodeURIComponent(value ?? ''); } catch { return String(value ?? ''); }
}

export const wikiSchema = new Schema({ nodes, marks });
