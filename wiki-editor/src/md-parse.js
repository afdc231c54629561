// Markdown to editor document. markdown-it reads the text (with the dialect's rules); its tokens
// become nodes of the editor schema. Every top-level node remembers the exact source it was read
// from (its lines up to the next block), so writing back keeps untouched blocks byte for byte and
// costs nothing for them. Tables of 2,000 cells or more, and the table of a table document, go to
// the large-table store before parsing; their placeholders become large-table nodes.
import MarkdownIt from 'markdown-it';
import { wikiSchema } from './schema.js';
import { wikiMarkdownRules } from './md-rules.js';
import { fencedLineMask, normalizeLineEndings, LARGE_TABLE_MARKER } from './dialect.js';
import { readLargeTable, LARGE_TABLE_CELLS } from './table-store.js';

export const markdownIt = MarkdownIt('commonmark', { html: true }).enable(['table', 'strikethrough']);
markdownIt.use(wikiMarkdownRules);
// Links may point anywhere the dialect allows; the editor never navigates them itself.
markdownIt.validateLink = () => true;

const SLOT = /^<!--wlt:slot:(\d+)-->$/;
const FORMULA_LINE = /^<!--wlt:fx [A-Z0-9.,:()+\-*/$<>=; ]*-->$/;
const ALT_SIZE = /^(.*?)\|(\d{2,4})(?:\|(left|center|right))?$/;

// The source of each parsed top-level node, by node (nodes are immutable: an unchanged block is
// the same object in every later document).
export const sourceOf = new WeakMap();

// YAML front matter: "---" on the first line up to the next "---" or "..." line.
export function splitFrontMatterText(text) {
  if (!text.startsWith('---\n')) return null;
  const end = text.slice(4).search(/^(---|\.\.\.)[ \t]*$/m);
  if (end < 0) return null;
  const close = 4 + end;
  const lineEnd = text.indexOf('\n', close);
  const stop = lineEnd < 0 ? text.length : lineEnd + 1;
  return { front: text.slice(0, stop), rest: text.slice(stop) };
}

function isTableRow(line) {
  return /^\s{0,3}\|/.test(line) || /\|/.test(line);
}

function isDelimiterRow(line) {
  const t = line.trim();
  if (!t.includes('-')) return false;
  const body = t.replace(/^\|/, '').replace(/\|$/, '');
  return body.split('|').every((c) => /^\s*:?-+:?\s*$/.test(c));
}

function countCells(line) {
  let body = line.trim();
  if (body.startsWith('|')) body = body.slice(1);
  if (body.endsWith('|') && !body.endsWith('\\|')) body = body.slice(0, -1);
  return body.split(/(?<!\\)\|/).length;
}

// Moves large tables into the store: returns the lines handed to markdown-it and, for each of
// them, the line of the original text it starts at.
function extractLargeTables(lines, store) {
  const fenced = fencedLineMask(lines);
  const out = [];
  const origin = [];
  let tableDocument = false;
  const firstContent = lines.findIndex((l) => l.trim() !== '');
  if (firstContent >= 0 && lines[firstContent].trim() === LARGE_TABLE_MARKER) tableDocument = true;
  let claimedDocumentTable = false;
  for (let i = 0; i < lines.length; i++) {
    if (!fenced[i] && i + 1 < lines.length && isTableRow(lines[i]) && isDelimiterRow(lines[i + 1]) &&
        (i === 0 || lines[i - 1].trim() === '' || !isTableRow(lines[i - 1]))) {
      let end = i + 2;
      while (end < lines.length && !fenced[end] && lines[end].trim() !== '' && isTableRow(lines[end]) && !FORMULA_LINE.test(lines[end].trim())) end++;
      const cols = countCells(lines[i]);
      const cells = cols * (end - i - 1);
      const forDocument = tableDocument && !claimedDocumentTable;
      if (cells >= LARGE_TABLE_CELLS || forDocument) {
        let stop = end;
        while (stop < lines.length && FORMULA_LINE.test(lines[stop].trim())) stop++;
        const text = lines.slice(i, stop).join('\n');
        const key = store.add(text);
        if (key !== null) {
          if (forDocument) claimedDocumentTable = true;
          out.push(`<!--wlt:slot:${key}-->`);
          origin.push(i);
          i = stop - 1;
          continue;
        }
      }
    }
    out.push(lines[i]);
    origin.push(i);
  }
  return { lines: out, origin };
}

const ALIGN_STYLE = /text-align:\s*(left|center|right)/;

function imageAttrs(token) {
  const src = token.attrGet('src') ?? '';
  let alt = token.content ?? '';
  let width = null;
  let align = null;
  const m = ALT_SIZE.exec(alt);
  if (m && !/^(audio|embed)$/i.test(m[1])) {
    const w = Number(m[2]);
    if (w >= 64 && w <= 2400) {
      alt = m[1];
      width = w;
      align = m[3] ?? null;
    }
  }
  return { src, alt, title: token.attrGet('title') || null, width, align };
}

const HTML_MARK = /^<(\/?)(sup|sub|u|ins)\s*>$/i;
const HTML_BREAK = /^<br\s*\/?>$/i;

// One inline token list into nodes.
function inlineNodes(children, schema, outerMarks = []) {
  const result = [];
  let marks = outerMarks.slice();
  const add = (mark) => { marks = mark.addToSet(marks); };
  const remove = (type) => { marks = type.removeFromSet(marks); };
  const pushText = (text) => {
    if (!text) return;
    const last = result[result.length - 1];
    if (last && last.isText && last.sameMarkup(schema.text(text, marks))) {
      result[result.length - 1] = schema.text(last.text + text, marks);
    } else {
      result.push(schema.text(text, marks));
    }
  };
  const m = schema.marks;
  for (const t of children ?? []) {
    switch (t.type) {
      case 'text': pushText(t.content); break;
      case 'text_special': pushText(t.content); break;
      case 'softbreak': result.push(schema.nodes.soft_break.create(null, null, marks)); break;
      case 'hardbreak': result.push(schema.nodes.hard_break.create({ markup: t.markup === '  ' ? '  ' : '\\' }, null, marks)); break;
      case 'code_inline': if (t.content) result.push(schema.text(t.content, m.code.create().addToSet(marks))); break;
      case 'em_open': add(m.em.create({ markup: t.markup })); break;
      case 'em_close': remove(m.em); break;
      case 'strong_open': add(m.strong.create({ markup: t.markup })); break;
      case 'strong_close': remove(m.strong); break;
      case 's_open': add(m.strike.create({ markup: t.markup })); break;
      case 's_close': remove(m.strike); break;
      case 'sup_open': add(m.sup.create()); break;
      case 'sup_close': remove(m.sup); break;
      case 'sub_open': add(m.sub.create()); break;
      case 'sub_close': remove(m.sub); break;
      case 'underline_open': add(m.underline.create()); break;
      case 'underline_close': remove(m.underline); break;
      case 'link_open':
        add(m.link.create({ href: t.attrGet('href') ?? '', title: t.attrGet('title') || null, autolink: t.markup === 'autolink' }));
        break;
      case 'link_close': remove(m.link); break;
      case 'image': result.push(schema.nodes.image.create(imageAttrs(t), null, marks)); break;
      case 'math_inline': result.push(schema.nodes.math_inline.create({ source: t.content }, null, marks)); break;
      case 'html_inline': {
        const hm = HTML_MARK.exec(t.content.trim());
        if (hm) {
          const type = { sup: m.sup, sub: m.sub, u: m.underline, ins: m.underline }[hm[2].toLowerCase()];
          if (hm[1]) remove(type);
          else add(type.create({ html: type === m.underline ? hm[2].toLowerCase() : true }));
        } else if (HTML_BREAK.test(t.content.trim())) {
          result.push(schema.nodes.hard_break.create({ markup: t.content }, null, marks));
        } else {
          result.push(schema.nodes.html_inline.create({ html: t.content }, null, marks));
        }
        break;
      }
      default:
        if (t.content) pushText(t.content);
        break;
    }
  }
  return result;
}

// Builds the document from the token stream. Block tokens nest with *_open / *_close; `stack`
// holds the open nodes as { type, attrs, content, token }.
function buildDocument(tokens, schema, store) {
  const n = schema.nodes;
  const root = { type: n.doc, attrs: null, content: [], tokens: [] };
  const stack = [root];
  const top = () => stack[stack.length - 1];
  const open = (type, attrs, token) => stack.push({ type, attrs, content: [], token });
  const close = () => {
    const entry = stack.pop();
    const node = entry.type.createAndFill(entry.attrs, entry.content) ?? entry.type.create(entry.attrs, entry.content);
    push(node, entry.token);
  };
  const push = (node, token) => {
    const parent = top();
    parent.content.push(node);
    if (parent === root) root.tokens.push(token);
  };
  let cellAlign = null;
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    switch (t.type) {
      case 'paragraph_open': open(n.paragraph, null, t); break;
      case 'paragraph_close': close(); break;
      case 'heading_open': open(n.heading, { level: Number(t.tag.slice(1)), setext: t.markup === '=' || t.markup === '-' }, t); break;
      case 'heading_close': close(); break;
      case 'blockquote_open': open(n.blockquote, { alert: t.meta?.alert ?? null }, t); break;
      case 'blockquote_close': close(); break;
      case 'bullet_list_open': open(n.bullet_list, { bullet: t.markup || '-', tight: true }, t); break;
      case 'ordered_list_open': open(n.ordered_list, { order: Number(t.attrGet('start') ?? 1) || 1, delim: t.markup || '.', tight: true }, t); break;
      case 'bullet_list_close':
      case 'ordered_list_close': close(); break;
      case 'list_item_open': open(n.list_item, { checked: t.meta?.checked ?? null }, t); break;
      case 'list_item_close': {
        // A loose list shows its paragraphs; markdown-it hides them in tight ones.
        const item = top();
        const list = stack[stack.length - 2];
        if (item.looseSeen) list.attrs = { ...list.attrs, tight: false };
        if (item.content[0]?.type !== n.paragraph) item.content.unshift(n.paragraph.create());
        close();
        break;
      }
      case 'inline': {
        const entry = top();
        if (tokens[i - 1]?.type === 'paragraph_open' && !tokens[i - 1].hidden) {
          const list = stack.findLast((e) => e.type === n.list_item);
          if (list && stack.indexOf(list) === stack.length - 2) list.looseSeen = true;
        }
        entry.content.push(...inlineNodes(t.children, schema));
        break;
      }
      case 'fence': {
        const info = (t.info ?? '').trim();
        const language = info.split(/\s+/)[0] ?? '';
        const text = t.content.replace(/\n$/, '');
        push(n.code_block.create({ language: info === language ? language : info, fence: t.markup }, text ? schema.text(text) : null), t);
        break;
      }
      case 'code_block': {
        const text = t.content.replace(/\n$/, '');
        push(n.code_block.create({ indented: true }, text ? schema.text(text) : null), t);
        break;
      }
      case 'math_block': push(n.math_block.create({ source: t.content }), t); break;
      case 'hr': push(n.horizontal_rule.create({ markup: t.markup }), t); break;
      case 'html_block': {
        const html = t.content.replace(/\n+$/, '');
        const slot = SLOT.exec(html.trim());
        if (slot) push(n.large_table.create({ key: slot[1] }), t);
        else if (html.trim()) push(n.html_block.create({ html }), t);
        break;
      }
      case 'table_open': open(n.table, null, t); break;
      case 'table_close': close(); break;
      case 'thead_open': case 'thead_close': case 'tbody_open': case 'tbody_close': break;
      case 'tr_open': open(n.table_row, null, t); break;
      case 'tr_close': close(); break;
      case 'th_open':
      case 'td_open': {
        cellAlign = ALIGN_STYLE.exec(t.attrGet('style') ?? '')?.[1] ?? null;
        open(t.type === 'th_open' ? n.table_header : n.table_cell, { align: cellAlign }, t);
        break;
      }
      case 'th_close': case 'td_close': close(); break;
      case 'details_open': open(n.details, { summary: t.info ?? '', fence: t.markup }, t); break;
      case 'details_close': close(); break;
      case 'media_directive': {
        const a = t.meta ?? {};
        const url = a.src ?? a.url ?? '';
        const title = t.content ?? '';
        const link = schema.marks.link.create({ href: url });
        let inline;
        if (t.info === 'wikiVideo') inline = [n.image.create({ src: a.poster ?? '', alt: title }, null, [link])];
        else inline = [n.image.create({ src: url, alt: `${t.info === 'wikiAudio' ? 'audio' : 'embed'}|${title}` })];
        push(n.paragraph.create(null, inline), t);
        break;
      }
      default: break;
    }
  }
  void store;
  return root;
}

// Lines of text that no token covered (link reference definitions, for instance) are kept as
// hidden raw blocks, so nothing read is lost when the neighbouring blocks change.
function rawGap(text, schema) {
  return schema.nodes.raw_block.create({ text });
}

const ATX_HEADING = /^#{1,6}(?:[ \t]|$)/;
const REFERENCE_DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;

// Where a long body may be cut into parts that read the same alone as together: before an ATX
// heading at the start of a line after a blank line, outside code fences, formula blocks,
// collapsible sections and raw HTML sections. A body with link reference definitions is never
// cut (a part would lose the definitions of another).
export function deferralSplits(text, firstBytes, partBytes) {
  if (text.length <= firstBytes * 1.5 || REFERENCE_DEFINITION.test(text)) return null;
  const lines = text.split('\n');
  const fenced = fencedLineMask(lines);
  const cuts = [];
  let math = false;
  let details = 0;
  let html = 0;
  let offset = 0;
  let since = 0;
  let limit = firstBytes;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (i > 0 && !fenced[i] && !math && !details && !html && ATX_HEADING.test(line) && lines[i - 1].trim() === '' && offset - since >= limit) {
      cuts.push(offset);
      since = offset;
      limit = partBytes;
    }
    if (!fenced[i]) {
      const t = line.trim();
      if (t.startsWith('$$') && !(t.length > 3 && t.endsWith('$$'))) math = !math;
      else if (math && t.endsWith('$$')) math = false;
      if (/^:{3,}wikiDetails/.test(t)) details++;
      else if (details && /^:{3,}$/.test(t)) details--;
      html += (t.match(/<details\b/gi) ?? []).length - (t.match(/<\/details>/gi) ?? []).length;
      if (html < 0) html = 0;
    }
    offset += line.length + 1;
  }
  return cuts.length ? cuts : null;
}

// The parts of a document that were left unread (their nodes, in order).
export function deferredNodes(doc) {
  const out = [];
  doc.forEach((node, pos) => { if (node.type.name === 'deferred') out.push({ node, pos }); });
  return out;
}

// Reads one deferred part: the nodes that take its place.
export function readDeferred(node, store, schema = wikiSchema) {
  const doc = parseBody(node.attrs.text, store, schema, false);
  const nodes = [];
  doc.forEach((n) => nodes.push(n));
  return nodes;
}

// Parses a whole body. Returns the document; its top-level nodes are registered in `sourceOf`.
// With `defer` ({ firstBytes, partBytes }) a long body is read only up to about firstBytes; the
// rest becomes deferred parts to read later (readDeferred).
export function parseWikiMarkdown(markdown, store, schema = wikiSchema, { defer = null } = {}) {
  const text = normalizeLineEndings(markdown);
  const cuts = defer ? deferralSplits(text, defer.firstBytes, defer.partBytes) : null;
  if (!cuts) return parseBody(text, store, schema, true);
  const first = parseBody(text.slice(0, cuts[0]), store, schema, true);
  const nodes = [];
  first.forEach((n) => { if (!(n.type.name === 'paragraph' && n.childCount === 0 && !sourceOf.has(n))) nodes.push(n); });
  cuts.forEach((start, i) => {
    const part = text.slice(start, i + 1 < cuts.length ? cuts[i + 1] : text.length);
    const node = schema.nodes.deferred.create({ text: part });
    sourceOf.set(node, part);
    nodes.push(node);
  });
  return schema.nodes.doc.create(null, nodes);
}

function parseBody(text, store, schema, allowFront) {
  const front = allowFront ? splitFrontMatterText(text) : null;
  const body = front ? front.rest : text;
  const frontLines = front ? front.front.split('\n').length - 1 : 0;
  const original = body.split('\n');
  const { lines, origin } = extractLargeTables(original, store);
  const tokens = markdownIt.parse(lines.join('\n'), {});
  const root = buildDocument(tokens, schema, store);
  const nodes = [];
  if (front) {
    const node = schema.nodes.front_matter.create({ text: front.front.replace(/\n$/, '') });
    nodes.push(node);
    sourceOf.set(node, front.front);
  }
  // Source slices: each block from its first line up to the next block's first line, in lines
  // of the original text (a large table's placeholder stands for all of the table's lines).
  const lineStart = [0];
  for (let i = 0; i < original.length; i++) lineStart.push(lineStart[i] + original[i].length + 1);
  const offsetOf = (line) => Math.min(body.length, lineStart[Math.min(line, original.length)]);
  const origStart = (p) => (p < lines.length ? origin[p] : original.length);
  const starts = root.tokens.map((tok) => origStart(tok.map?.[0] ?? 0));
  const firstStart = starts.length ? starts[0] : original.length;
  // Blank lines before the first block belong to it; other text there is a raw block.
  let lead = firstStart > 0 ? body.slice(0, offsetOf(firstStart)) : '';
  if (lead.trim()) {
    const node = rawGap(lead.replace(/\n+$/, ''), schema);
    nodes.push(node);
    sourceOf.set(node, lead);
    lead = '';
  }
  root.content.forEach((node, i) => {
    const tok = root.tokens[i];
    const from = i === 0 ? offsetOf(starts[0]) - lead.length : offsetOf(starts[i]);
    const own = tok.map ? origStart(tok.map[1]) : starts[i] + 1;
    const next = i + 1 < starts.length ? starts[i + 1] : original.length;
    // Blank lines after a node stay with it; anything else before the next block becomes a raw
    // block of its own.
    let gapEnd = Math.min(own, next);
    while (gapEnd < next && original[gapEnd].trim() === '') gapEnd++;
    nodes.push(node);
    if (gapEnd >= next) {
      sourceOf.set(node, body.slice(from, offsetOf(next)));
    } else {
      sourceOf.set(node, body.slice(from, offsetOf(gapEnd)));
      const gap = body.slice(offsetOf(gapEnd), offsetOf(next));
      const raw = rawGap(gap.replace(/\n+$/, ''), schema);
      nodes.push(raw);
      sourceOf.set(raw, gap);
    }
  });
  if (!nodes.length) nodes.push(schema.nodes.paragraph.create());
  return schema.nodes.doc.create(null, nodes);
}

export { readLargeTable };
