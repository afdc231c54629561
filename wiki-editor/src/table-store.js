// The large-table store: tables of 2,000 cells or more (and the table of a table document) live
// here while a document is open, as rows of cells, and the editor shows them in a virtual grid
// instead of building a node per cell. Rows keep the exact line they were read from until a cell
// of theirs changes, so a table is written back byte for byte unless it was edited. Cell formulas
// ("<!--wlt:fx A2=SUM(B1:B9);...-->" lines after the table) travel with it.
export const LARGE_TABLE_CELLS = 2000;
const FORMULA_LINE = /^<!--wlt:fx ([A-Z0-9.,:()+\-*/$<>=; ]*)-->$/;

export function splitTableRow(line) {
  let body = line.trim();
  if (body.startsWith('|')) body = body.slice(1);
  if (body.endsWith('|') && !body.endsWith('\\|')) body = body.slice(0, -1);
  return body.split(/(?<!\\)\|/).map((c) => c.trim());
}

function alignOf(cell) {
  const c = cell.trim();
  if (c.startsWith(':') && c.endsWith(':')) return 'center';
  if (c.endsWith(':')) return 'right';
  if (c.startsWith(':')) return 'left';
  return null;
}

function delimiterCell(align) {
  if (align === 'center') return ':---:';
  if (align === 'right') return '---:';
  if (align === 'left') return ':---';
  return '---';
}

export function formatTableRow(cells) {
  return `| ${cells.map((c) => String(c ?? '').replace(/\n/g, '<br>')).join(' | ')} |`;
}

// A cell's text as written in a row: pipes escaped, line breaks as <br>.
export function cellSource(text) {
  return String(text ?? '').replace(/(?<!\\)\|/g, '\\|').replace(/\r?\n/g, '<br>');
}

export function parseFormulaLines(lines) {
  const formulas = new Map();
  for (const line of lines) {
    const m = FORMULA_LINE.exec(line.trim());
    if (!m) continue;
    for (const part of m[1].split(';')) {
      const eq = part.indexOf('=');
      if (eq <= 0) continue;
      formulas.set(part.slice(0, eq).trim(), part.slice(eq + 1).trim());
    }
  }
  return formulas;
}

export function readLargeTable(text) {
  const lines = String(text ?? '').split('\n');
  let end = lines.length;
  while (end > 0 && FORMULA_LINE.test(lines[end - 1].trim())) end--;
  const tableLines = lines.slice(0, end);
  const header = splitTableRow(tableLines[0] ?? '');
  const aligns = splitTableRow(tableLines[1] ?? '').map(alignOf);
  while (aligns.length < header.length) aligns.push(null);
  const rows = tableLines.slice(2).map((line) => {
    const cells = splitTableRow(line);
    while (cells.length < header.length) cells.push('');
    return cells.slice(0, header.length);
  });
  return {
    header,
    aligns: aligns.slice(0, header.length),
    rows,
    raw: tableLines.slice(2),
    rawHeader: tableLines[0] ?? '',
    rawDelimiter: tableLines[1] ?? '',
    formulas: parseFormulaLines(lines.slice(end)),
    rawFormulas: lines.slice(end),
  };
}

export function writeLargeTable(model) {
  const out = [];
  out.push(model.rawHeader ?? formatTableRow(model.header));
  out.push(model.rawDelimiter ?? `|${model.aligns.map((a) => ` ${delimiterCell(a)} |`).join('')}`);
  model.rows.forEach((cells, i) => {
    const raw = model.raw?.[i];
    out.push(raw ?? formatTableRow(cells));
  });
  if (model.rawFormulas) {
    out.push(...model.rawFormulas);
  } else if (model.formulas?.size) {
    out.push(`<!--wlt:fx ${[...model.formulas].map(([ref, f]) => `${ref}=${f}`).join(';')}-->`);
  }
  return out.join('\n');
}

export class LargeTableStore {
  constructor() {
    this.tables = new Map();
    this.counter = 0;
  }

  add(text) {
    this.counter += 1;
    const key = String(this.counter);
    this.tables.set(key, { text, model: null, revision: 0 });
    return key;
  }

  has(key) { return this.tables.has(String(key)); }

  lineCount(key) { return (this.tables.get(String(key))?.text ?? '').split('\n').length; }

  // The table as rows of cells (read on first use).
  model(key) {
    const entry = this.tables.get(String(key));
    if (!entry) return null;
    if (!entry.model) entry.model = readLargeTable(entry.text);
    return entry.model;
  }

  // The table's Markdown: as read while untouched.
  text(key) {
    const entry = this.tables.get(String(key));
    if (!entry) return '';
    return entry.model && entry.revision ? writeLargeTable(entry.model) : entry.text;
  }

  // Changes through `change(model)`; the rows it marks in `touched` are written anew.
  update(key, change) {
    const entry = this.tables.get(String(key));
    if (!entry) return false;
    const model = this.model(key);
    const touched = change(model) ?? {};
    if (touched.header) model.rawHeader = null;
    if (touched.aligns) model.rawDelimiter = null;
    if (touched.formulas) model.rawFormulas = null;
    for (const row of touched.rows ?? []) if (model.raw) model.raw[row] = undefined;
    if (touched.structure) {
      model.raw = null;
      model.rawHeader = null;
      model.rawDelimiter = null;
    }
    entry.revision += 1;
    return true;
  }

  cellCount(key) {
    const m = this.model(key);
    return m ? m.header.length * (m.rows.length + 1) : 0;
  }
}
