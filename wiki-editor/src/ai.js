// What the AI writing actions read from the editor and how their results go back: a snapshot of
// the scope (caret, selection or whole document) with its surroundings and section structure,
// and the write-back that applies a result only while the document still fits the snapshot.
// Also the readers of the platform's answer envelopes and the word diff of a proposal.
import { NodeSelection, TextSelection } from '@milkdown/kit/prose/state';
import { Fragment, Slice } from '@milkdown/kit/prose/model';
import { wikiSchema } from './schema.js';

const CONTEXT_CHARS = 1200;
const SECTION_CHARS = 6000;
const NEIGHBOUR_BLOCKS = 3;

function blockText(node) {
  return node.textBetween(0, node.content.size, '\n', (leaf) => leaf.type.spec.leafText?.(leaf) ?? '');
}

function topLevelIndex(doc, pos) {
  let index = 0;
  let offset = 0;
  for (; index < doc.childCount; index++) {
    const size = doc.child(index).nodeSize;
    if (pos < offset + size) break;
    offset += size;
  }
  return Math.min(index, doc.childCount - 1);
}

// The large-table cell the snapshot would act on, or why there is none: null when the
// selection is ordinary text.
export function cellBlock(view, scope) {
  const sel = view.state.selection;
  if (!(sel instanceof NodeSelection) || sel.node.type.name !== 'large_table') return null;
  if (scope === 'document') return 'unsupported';
  return 'no-caret';
}

export function aiSnapshot(view, scope, { cell } = {}, { serialize, markdown }) {
  const state = view.state;
  const doc = state.doc;
  const { from, to, empty } = state.selection;
  const whole = markdown();
  if (cell) {
    return { scope: 'selection', sourceText: String(cell.text ?? ''), selectionText: String(cell.text ?? ''), contextBefore: '', contextAfter: '', markdown: whole, doc, from, to, cell };
  }
  if (scope === 'selection' && empty) return null;
  const selectionText = doc.textBetween(from, to, '\n', (leaf) => leaf.type.spec.leafText?.(leaf) ?? '');
  const selectedMarkdown = empty ? '' : serialize(state.selection.content().content);
  const before = doc.textBetween(Math.max(0, from - CONTEXT_CHARS * 2), from, '\n', ' ').slice(-CONTEXT_CHARS);
  const after = doc.textBetween(to, Math.min(doc.content.size, to + CONTEXT_CHARS * 2), '\n', ' ').slice(0, CONTEXT_CHARS);
  // The section: from the nearest heading before the caret to the next heading of its level or
  // higher.
  const at = topLevelIndex(doc, from);
  let headingIndex = -1;
  for (let i = at; i >= 0; i--) {
    if (doc.child(i).type.name === 'heading') { headingIndex = i; break; }
  }
  const level = headingIndex >= 0 ? doc.child(headingIndex).attrs.level : 0;
  let end = doc.childCount;
  for (let i = Math.max(at, headingIndex) + 1; i < doc.childCount; i++) {
    const n = doc.child(i);
    if (n.type.name === 'heading' && n.attrs.level <= (level || 6)) { end = i; break; }
  }
  const sectionNodes = [];
  for (let i = Math.max(0, headingIndex + 1); i < end; i++) sectionNodes.push(doc.child(i));
  const sectionContent = serialize(Fragment.fromArray(sectionNodes)).slice(0, SECTION_CHARS);
  const blocksBefore = [];
  for (let i = Math.max(0, at - NEIGHBOUR_BLOCKS); i < at; i++) blocksBefore.push(blockText(doc.child(i)));
  const blocksAfter = [];
  for (let i = at + 1; i < Math.min(doc.childCount, at + 1 + NEIGHBOUR_BLOCKS); i++) blocksAfter.push(blockText(doc.child(i)));
  let documentTitle = '';
  doc.forEach((n) => { if (!documentTitle && n.type.name === 'heading' && n.attrs.level === 1) documentTitle = n.textContent; });
  const sourceText = scope === 'selection' ? selectedMarkdown : scope === 'document' ? whole : '';
  return {
    scope,
    sourceText,
    contextBefore: scope === 'document' ? '' : before,
    contextAfter: scope === 'document' ? '' : after,
    documentTitle,
    sectionHeading: headingIndex >= 0 ? doc.child(headingIndex).textContent : '',
    sectionContent,
    blocksBefore,
    blocksAfter,
    markdown: whole,
    selectionText,
    doc,
    from,
    to,
  };
}

// Whether the current document still fits the snapshot: the same document, or (after unrelated
// edits) the same selected text at the same place, or the same text before the caret.
function fits(state, snapshot, mode) {
  if (state.doc === snapshot.doc || state.doc.eq(snapshot.doc)) return true;
  const size = state.doc.content.size;
  if (snapshot.to > size) return false;
  if (mode === 'replace-selection') {
    return state.doc.textBetween(snapshot.from, snapshot.to, '\n', (leaf) => leaf.type.spec.leafText?.(leaf) ?? '') === snapshot.selectionText;
  }
  if (mode === 'insert-at-caret') {
    const tail = snapshot.doc.textBetween(Math.max(0, snapshot.from - 40), snapshot.from, '\n', ' ');
    return state.doc.textBetween(Math.max(0, snapshot.from - 40), snapshot.from, '\n', ' ') === tail;
  }
  return false;
}

function resultSlice(text, format, parse) {
  const schema = wikiSchema;
  if (format === 'mermaid-source') {
    return new Slice(Fragment.from(schema.nodes.code_block.create({ language: 'mermaid' }, text ? schema.text(text) : null)), 0, 0);
  }
  if (format === 'plain-text' && !/\n/.test(text)) return new Slice(Fragment.from(schema.text(text)), 0, 0);
  if (format === 'plain-text') {
    const paragraphs = text.split(/\n{2,}/).map((p) => schema.nodes.paragraph.create(null, p ? p.split('\n').flatMap((line, i) => (i ? [schema.nodes.hard_break.create(), ...(line ? [schema.text(line)] : [])] : (line ? [schema.text(line)] : []))) : null));
    return new Slice(Fragment.fromArray(paragraphs), 1, 1);
  }
  const doc = parse(text);
  if (doc.childCount === 1 && doc.firstChild.type.name === 'paragraph') return new Slice(doc.firstChild.content, 0, 0);
  return new Slice(doc.content, 0, 0);
}

export function applyAiResult(view, snapshot, text, { mode, format = 'markdown' } = {}, { parse }) {
  if (!snapshot || typeof text !== 'string') return false;
  const state = view.state;
  if (mode === 'replace-document') {
    if (snapshot.markdown !== undefined && !state.doc.eq(snapshot.doc)) return false;
    const doc = parse(text);
    view.dispatch(state.tr.replaceWith(0, state.doc.content.size, doc.content).scrollIntoView());
    return true;
  }
  if (!fits(state, snapshot, mode)) return false;
  const slice = resultSlice(text, format, parse);
  const tr = state.tr;
  if (mode === 'replace-selection') {
    tr.setSelection(TextSelection.create(state.doc, snapshot.from, snapshot.to));
  } else {
    tr.setSelection(TextSelection.create(state.doc, snapshot.to));
  }
  tr.replaceSelection(slice);
  view.dispatch(tr.scrollIntoView());
  return true;
}

// --- Answer envelopes --------------------------------------------------------------------------

export function parseDiffEnvelope(raw) {
  const text = String(raw ?? '').trim();
  const fenced = /^```(?:json)?\s*\n([\s\S]*?)\n```\s*$/.exec(text);
  const body = fenced ? fenced[1] : text;
  if (!body.startsWith('{')) return null;
  try {
    const parsed = JSON.parse(body);
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

// The proposed text rebuilt from hunks: each hunk's "after" (or "replacement") text in order.
export function rebuildProposedTextFromHunks(envelope) {
  const hunks = Array.isArray(envelope?.hunks) ? envelope.hunks : [];
  if (!hunks.length) return null;
  return hunks.map((h) => String(h?.after ?? h?.replacement ?? h?.text ?? '')).join('');
}

export function extractAIResultText(raw) {
  const text = String(raw ?? '');
  const envelope = parseDiffEnvelope(text);
  if (!envelope) return text.trim() ? { text, fromEnvelope: false } : null;
  if ((envelope.format === 'plain-text' || envelope.format === 'markdown') && typeof envelope.content === 'string') {
    return { text: envelope.content, fromEnvelope: true };
  }
  if (typeof envelope.proposedText === 'string') return { text: envelope.proposedText, fromEnvelope: true };
  const rebuilt = rebuildProposedTextFromHunks(envelope);
  if (rebuilt !== null) return { text: rebuilt, fromEnvelope: true };
  return { text, fromEnvelope: false };
}

// --- The diff of a proposal ----------------------------------------------------------------------

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

function lcsOps(a, b, eq = (x, y) => x === y) {
  const n = a.length;
  const m = b.length;
  const table = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--) for (let j = m - 1; j >= 0; j--) table[i][j] = eq(a[i], b[j]) ? table[i + 1][j + 1] + 1 : Math.max(table[i + 1][j], table[i][j + 1]);
  const ops = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (eq(a[i], b[j])) { ops.push(['same', a[i], b[j]]); i++; j++; } else if (table[i + 1][j] >= table[i][j + 1]) { ops.push(['remove', a[i]]); i++; } else { ops.push(['add', b[j]]); j++; }
  }
  while (i < n) ops.push(['remove', a[i++]]);
  while (j < m) ops.push(['add', b[j++]]);
  return ops;
}

function words(line) { return line.match(/[\p{L}\p{N}_]+|\s+|./gu) ?? []; }

function wordHighlight(left, right) {
  const a = words(left);
  const b = words(right);
  if (a.length * b.length > 250000) return { leftHtml: `<del>${escapeHtml(left)}</del>`, rightHtml: `<ins>${escapeHtml(right)}</ins>` };
  let l = '';
  let r = '';
  for (const [op, x] of lcsOps(a, b)) {
    if (op === 'same') { l += escapeHtml(x); r += escapeHtml(x); } else if (op === 'remove') l += `<del>${escapeHtml(x)}</del>`;
    else r += `<ins>${escapeHtml(x)}</ins>`;
  }
  return { leftHtml: l, rightHtml: r };
}

export function buildWikiDiff(original, text, { maxChars = 24000, maxLines = 1200 } = {}) {
  const a = String(original ?? '').replace(/\r\n?/g, '\n').split('\n');
  const b = String(text ?? '').replace(/\r\n?/g, '\n').split('\n');
  if (String(original ?? '').length + String(text ?? '').length > maxChars || a.length + b.length > maxLines) {
    return { mode: 'summary', summary: `${a.length} → ${b.length}` };
  }
  const ops = lcsOps(a, b);
  const rows = [];
  for (let k = 0; k < ops.length; k++) {
    const [op, x] = ops[k];
    if (op === 'same') { rows.push({ leftHtml: escapeHtml(x), rightHtml: escapeHtml(x), leftType: 'same', rightType: 'same' }); continue; }
    if (op === 'remove' && ops[k + 1]?.[0] === 'add') {
      const hl = wordHighlight(x, ops[k + 1][1]);
      rows.push({ ...hl, leftType: 'modify', rightType: 'modify' });
      k++;
      continue;
    }
    if (op === 'remove') rows.push({ leftHtml: escapeHtml(x), rightHtml: '', leftType: 'remove', rightType: 'same' });
    else rows.push({ leftHtml: '', rightHtml: escapeHtml(x), leftType: 'same', rightType: 'add' });
  }
  return { mode: 'rows', rows };
}
