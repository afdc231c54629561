// The Markdown dialect the editor opens: what counts as safe raw HTML, the table-document layout,
// link classification and the table size limits. Everything here is pure text work, so the page
// and the editor agree on it without a running editor.

export const WIKI_MARKDOWN_UNSAFE = 'WIKI_MARKDOWN_UNSAFE';
const ALLOWED_HTML_TAGS = new Set(['details', 'summary', 'sup', 'sub', 'u', 'ins', 'br']);
export const LARGE_TABLE_MARKER = '<!--wlt:large-->';
const FORMULA_LINE = /^<!--wlt:fx [A-Z0-9.,:()+\-*/$<>=; ]*-->$/;

export function normalizeLineEndings(text) {
  return String(text ?? '').replace(/\r\n?/g, '\n');
}

// Lines inside fenced code blocks (``` or ~~~, closed by the same character, at least as long).
export function fencedLineMask(lines) {
  const mask = new Array(lines.length).fill(false);
  let open = null;
  for (let i = 0; i < lines.length; i++) {
    const m = /^ {0,3}(`{3,}|~{3,})(.*)$/.exec(lines[i]);
    if (open) {
      mask[i] = true;
      if (m && m[1][0] === open[0] && m[1].length >= open.length && m[2].trim() === '') open = null;
    } else if (m && !(m[1][0] === '`' && m[2].includes('`'))) {
      mask[i] = true;
      open = m[1];
    }
  }
  return mask;
}

// Raw HTML outside code: only the allowed tags and the storage comments of large tables.
export function findUnsafeHtml(markdown) {
  const lines = normalizeLineEndings(markdown).split('\n');
  const fenced = fencedLineMask(lines);
  for (let i = 0; i < lines.length; i++) {
    if (fenced[i]) continue;
    const line = lines[i].replace(/`+[^`]*`+/g, '');
    const trimmed = line.trim();
    if (trimmed === LARGE_TABLE_MARKER || FORMULA_LINE.test(trimmed)) continue;
    const tagRe = /<(!--|\/?[A-Za-z][A-Za-z0-9-]*)([^>]*)>?/g;
    let m;
    while ((m = tagRe.exec(line))) {
      if (m.index > 0 && line[m.index - 1] === '\\') continue;
      if (m[1] === '!--') return { line: i + 1, tag: 'comment' };
      const name = m[1].replace(/^\//, '').toLowerCase();
      // Autolinks (<https://...>, <a@b.c>) are Markdown, not HTML.
      if (/^[a-z][a-z0-9+.-]*:/i.test(line.slice(m.index + 1)) || /^<[^>\s]+@[^>\s]+>/.test(line.slice(m.index))) continue;
      if (!ALLOWED_HTML_TAGS.has(name)) return { line: i + 1, tag: name };
      if (/\son[a-z]+\s*=|\sstyle\s*=|\ssrc\s*=|\shref\s*=/i.test(m[2])) return { line: i + 1, tag: name };
    }
  }
  return null;
}

export function assertWikiMarkdownSafe(markdown) {
  const found = findUnsafeHtml(markdown);
  if (found) {
    const error = new Error(WIKI_MARKDOWN_UNSAFE);
    error.detail = found;
    throw error;
  }
}

// --- Table documents -------------------------------------------------------------------------

export function splitTableDocument(markdown) {
  const text = normalizeLineEndings(markdown);
  const start = text.search(/\S/);
  if (start < 0 || !text.startsWith(LARGE_TABLE_MARKER, start)) return null;
  const lines = text.split('\n');
  const first = lines.findIndex((line) => /^\s*\|/.test(line));
  if (first < 0) return null;
  let last = first;
  while (last + 1 < lines.length && /^\s*\|/.test(lines[last + 1])) last++;
  return { prelude: lines.slice(0, first).join('\n'), table: lines.slice(first, last + 1).join('\n') };
}

function clampInt(value, lo, hi, fallback) {
  const n = Number.parseInt(value, 10);
  if (!Number.isFinite(n)) return fallback;
  return Math.min(hi, Math.max(lo, n));
}

export function buildTableDocumentMarkdown({ rows, cols, columnName } = {}) {
  const r = clampInt(rows, 2, 1000, 10);
  const c = clampInt(cols, 1, 60, 4);
  const name = typeof columnName === 'function' ? columnName : (i) => `${columnName ?? 'Column'} ${i}`;
  const header = Array.from({ length: c }, (_, i) => String(name(i + 1)).replace(/\|/g, '\\|'));
  const out = [LARGE_TABLE_MARKER, '', `| ${header.join(' | ')} |`, `|${' --- |'.repeat(c)}`];
  for (let i = 0; i < r - 1; i++) out.push(`|${'  |'.repeat(c)}`);
  return out.join('\n') + '\n';
}

// --- Links -----------------------------------------------------------------------------------

export function classifyWikiLinkHref(href) {
  const text = String(href ?? '').trim();
  if (!text) return 'empty';
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(text);
  if (scheme) {
    const name = scheme[1].toLowerCase();
    if (name === 'mailto' || name === 'tel') return 'ok';
    if (name !== 'http' && name !== 'https') return 'invalid';
    try {
      const url = new URL(text);
      if (url.username || url.password) return 'invalid';
      return 'ok';
    } catch {
      return 'invalid';
    }
  }
  if (/\s/.test(text) && !/^(\/|\.\/|\.\.\/|#)/.test(text)) return 'invalid';
  return 'ok';
}

// --- Table limits ----------------------------------------------------------------------------

export const TABLE_LIMIT_BYTES = 1048576;
export const TABLE_LIMIT_COLUMNS = 60;
export const TABLE_LIMIT_CELL_CHARS = 4000;

export class TableLimitError extends Error {
  constructor(actualBytes, limitBytes, approxRows) {
    const actualKb = Math.ceil(actualBytes / 1024);
    const limitKb = Math.floor(limitBytes / 1024);
    super(`table too large: ${actualKb} KB (limit ${limitKb} KB)`);
    this.name = 'TableLimitError';
    this.actualKb = actualKb;
    this.limitKb = limitKb;
    this.approxRows = approxRows;
  }
}

function splitRow(line) {
  let body = line.trim();
  if (body.startsWith('|')) body = body.slice(1);
  if (body.endsWith('|') && !body.endsWith('\\|')) body = body.slice(0, -1);
  return body.split(/(?<!\\)\|/);
}

// The worst table of a text: largest byte size, widest row, longest cell.
function measureTables(markdown) {
  const lines = normalizeLineEndings(markdown).split('\n');
  const fenced = fencedLineMask(lines);
  const worst = { bytes: 0, cols: 0, cell: 0, rows: 0 };
  const encoder = new TextEncoder();
  let i = 0;
  while (i < lines.length) {
    if (fenced[i] || !/^\s*\|/.test(lines[i])) { i++; continue; }
    let bytes = 0;
    let rows = 0;
    while (i < lines.length && !fenced[i] && /^\s*\|/.test(lines[i])) {
      const cells = splitRow(lines[i]);
      bytes += encoder.encode(lines[i]).length + 1;
      rows++;
      worst.cols = Math.max(worst.cols, cells.length);
      for (const cell of cells) worst.cell = Math.max(worst.cell, cell.trim().length);
      i++;
    }
    if (bytes > worst.bytes) { worst.bytes = bytes; worst.rows = rows; }
  }
  return worst;
}

export function assertWithinLimits(markdown, previous) {
  const now = measureTables(markdown);
  const before = previous == null ? { bytes: 0, cols: 0, cell: 0 } : measureTables(previous);
  if (now.bytes > TABLE_LIMIT_BYTES && now.bytes > before.bytes) {
    throw new TableLimitError(now.bytes, TABLE_LIMIT_BYTES, now.rows);
  }
  if (now.cols > TABLE_LIMIT_COLUMNS && now.cols > before.cols) {
    throw new TableLimitError(now.bytes, TABLE_LIMIT_BYTES, now.rows);
  }
  if (now.cell > TABLE_LIMIT_CELL_CHARS && now.cell > before.cell) {
    throw new TableLimitError(now.bytes, TABLE_LIMIT_BYTES, now.rows);
  }
}

// --- Column widths ---------------------------------------------------------------------------

export const TABLE_COLUMN_MIN_WIDTH = 48;
export const TABLE_COLUMN_MAX_WIDTH = 1600;

function clampWidth(value) {
  return Math.min(TABLE_COLUMN_MAX_WIDTH, Math.max(TABLE_COLUMN_MIN_WIDTH, Math.round(value)));
}

export function normalizeColumnWidths(map) {
  const out = {};
  if (!map || typeof map !== 'object') return out;
  for (const [key, value] of Object.entries(map)) {
    if (Array.isArray(value)) {
      out[key] = value.map((w) => (Number.isFinite(Number(w)) && Number(w) > 0 ? clampWidth(Number(w)) : null));
    } else if (Number.isFinite(Number(value)) && Number(value) > 0) {
      out[key] = clampWidth(Number(value));
    }
  }
  return out;
}

export function measureColumnWidths(table) {
  const row = table?.querySelector?.('tr');
  if (!row) return null;
  const widths = [...row.children].map((cell) => Math.round(cell.getBoundingClientRect().width));
  return widths.length ? widths : null;
}

export function dragColumnWidth(start, dx) {
  return clampWidth(Number(start) + Number(dx));
}
