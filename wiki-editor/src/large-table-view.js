// The virtual grid of a large table: only the rows in sight are in the page (rows of a fixed
// height inside a scroller), so a table of a hundred thousand cells opens as fast as a short one.
// Cells are edited in place (double click or Enter), the grid finds and replaces, inserts and
// deletes rows and columns, sets a column's alignment and computes cell formulas. Every change
// goes through the store and then one transaction that marks the node changed.
import { evaluateSheet, columnName } from './cell-formulas.js';

const ROW_HEIGHT = 30;
const OVERSCAN = 8;
const VIEW_KEY = 'wiki-large-table.view';
const DENSITY_KEY = 'wiki-large-table.density';
const DENSITIES = { compact: 24, standard: 30, relaxed: 40 };
const MAX_REMEMBERED = 200;

function readMap(key) {
  try { return JSON.parse(globalThis.localStorage?.getItem(key) ?? '{}') ?? {}; } catch { return {}; }
}

function writeMap(key, map) {
  try {
    const entries = Object.entries(map);
    const kept = entries.slice(Math.max(0, entries.length - MAX_REMEMBERED));
    globalThis.localStorage?.setItem(key, JSON.stringify(Object.fromEntries(kept)));
  } catch { /* a view preference only */ }
}

function fill(template, values) {
  return String(template ?? '').replace(/\{(\w+)\}/g, (m, k) => (k in values ? String(values[k]) : m));
}

export class LargeTables {
  constructor(store, { labels = {}, onNotice = null, onDelete = null, onReviewSelect = null, editable = true } = {}) {
    this.store = store;
    this.labels = labels;
    this.onNotice = onNotice;
    this.onDelete = onDelete;
    this.onReviewSelect = onReviewSelect;
    this.editable = editable;
    this.views = new Set();
  }

  view(node, view, getPos) {
    const grid = new LargeTableGrid(this, node, view, getPos);
    this.views.add(grid);
    return grid;
  }

  // A static grid for the viewer.
  staticGrid(doc, key) {
    const grid = new LargeTableGrid(this, { attrs: { key } }, null, null, doc);
    return grid.dom;
  }
}

class LargeTableGrid {
  constructor(owner, node, view, getPos, doc = document) {
    this.owner = owner;
    this.node = node;
    this.editorView = view;
    this.getPos = getPos;
    this.doc = doc;
    this.key = node.attrs.key;
    this.model = owner.store.model(this.key);
    const density = readMap(DENSITY_KEY)[this.fingerprint()];
    this.rowHeight = DENSITIES[density] ?? ROW_HEIGHT;
    this.dom = doc.createElement('div');
    this.dom.className = 'wiki-large-table';
    this.dom.contentEditable = 'false';
    this.dom.dataset.tableKey = this.key;
    const labels = owner.labels;
    this.head = doc.createElement('div');
    this.head.className = 'wiki-large-table-bar';
    this.dom.append(this.head);
    this.scroller = doc.createElement('div');
    this.scroller.className = 'wiki-large-table-scroller';
    this.inner = doc.createElement('div');
    this.inner.className = 'wiki-large-table-inner';
    this.scroller.append(this.inner);
    this.dom.append(this.scroller);
    this.status = doc.createElement('div');
    this.status.className = 'wiki-large-table-status';
    this.dom.append(this.status);
    this.selection = null;
    this.values = evaluateSheet(this.model);
    this.drawHead(labels);
    this.scroller.addEventListener('scroll', () => this.schedule());
    this.scroller.addEventListener('click', (e) => this.onClick(e));
    this.scroller.addEventListener('dblclick', (e) => this.onDoubleClick(e));
    this.dom.addEventListener('wiki-large-table-reveal-row', (e) => this.revealRow(Number(e.detail?.row ?? 0)));
    const saved = readMap(VIEW_KEY)[this.fingerprint()];
    this.draw();
    if (saved?.top) queueMicrotask(() => { this.scroller.scrollTop = saved.top; this.draw(); });
  }

  fingerprint() { return `${this.model.header.join('|').slice(0, 80)}#${this.model.rows.length}`; }

  drawHead(labels) {
    const doc = this.doc;
    const info = doc.createElement('span');
    info.className = 'wiki-large-table-info';
    info.textContent = fill(labels.summary ?? '{rows} × {cols}', { rows: this.model.rows.length, cols: this.model.header.length });
    this.head.replaceChildren(info);
    if (!this.editorView || !this.owner.editable) return;
    const button = (text, act) => {
      const b = doc.createElement('button');
      b.type = 'button';
      b.className = 'wiki-large-table-btn';
      b.dataset.act = act;
      b.textContent = text;
      b.addEventListener('click', (e) => { e.preventDefault(); this.act(act); });
      this.head.append(b);
    };
    button(labels.addRow ?? '+ row', 'add-row');
    button(labels.addColumn ?? '+ col', 'add-col');
    button(labels.deleteRows ?? '− row', 'delete-row');
    button(labels.density ?? 'density', 'density');
    button(labels.deleteTable ?? '×', 'delete-table');
  }

  schedule() {
    if (this.frame) return;
    const raf = this.doc.defaultView?.requestAnimationFrame ?? ((f) => setTimeout(f, 16));
    this.frame = raf(() => {
      this.frame = 0;
      this.draw();
      const map = readMap(VIEW_KEY);
      delete map[this.fingerprint()];
      map[this.fingerprint()] = { top: this.scroller.scrollTop };
      writeMap(VIEW_KEY, map);
    });
  }

  cellText(r, c) {
    const ref = `${columnName(c)}${r + 2}`;
    if (this.values.has(ref)) return this.values.get(ref);
    return this.model.rows[r]?.[c] ?? '';
  }

  draw() {
    const doc = this.doc;
    const m = this.model;
    const total = m.rows.length;
    const height = this.rowHeight;
    const viewport = this.scroller.clientHeight || 480;
    const first = Math.max(0, Math.floor(this.scroller.scrollTop / height) - OVERSCAN);
    const last = Math.min(total, Math.ceil((this.scroller.scrollTop + viewport) / height) + OVERSCAN);
    this.inner.style.height = `${(total + 1) * height}px`;
    const table = doc.createElement('table');
    table.className = 'wiki-large-table-grid';
    const thead = doc.createElement('thead');
    const hr = doc.createElement('tr');
    const corner = doc.createElement('th');
    corner.className = 'wiki-large-table-corner';
    hr.append(corner);
    m.header.forEach((name, c) => {
      const th = doc.createElement('th');
      th.textContent = name;
      th.dataset.col = String(c);
      if (m.aligns[c]) th.style.textAlign = m.aligns[c];
      hr.append(th);
    });
    thead.append(hr);
    table.append(thead);
    const tbody = doc.createElement('tbody');
    for (let r = first; r < last; r++) {
      const tr = doc.createElement('tr');
      tr.style.height = `${height}px`;
      const n = doc.createElement('th');
      n.className = 'wiki-large-table-rowno';
      n.textContent = String(r + 1);
      tr.append(n);
      for (let c = 0; c < m.header.length; c++) {
        const td = doc.createElement('td');
        td.dataset.row = String(r);
        td.dataset.col = String(c);
        td.textContent = this.cellText(r, c);
        if (m.aligns[c]) td.style.textAlign = m.aligns[c];
        if (this.selection && this.selection.row === r && this.selection.col === c) td.classList.add('selected');
        if (this.highlight?.has(`${r}:${c}`)) td.classList.add('found');
        const finding = this.reviewCells?.get(`${r}:${c}`);
        if (finding) {
          td.className += ` ${finding.className}`;
          td.dataset.reviewIndex = String(finding.index);
        }
        tr.append(td);
      }
      tbody.append(tr);
    }
    table.append(tbody);
    table.style.transform = `translateY(${first * height}px)`;
    thead.style.transform = `translateY(${-first * height}px)`;
    this.inner.replaceChildren(table);
  }

  onClick(event) {
    const td = event.target.closest?.('td[data-row]');
    if (!td) return;
    this.selection = { row: Number(td.dataset.row), col: Number(td.dataset.col) };
    const ref = `${columnName(this.selection.col)}${this.selection.row + 2}`;
    this.status.textContent = ref;
    this.draw();
    if (td.dataset.reviewIndex !== undefined) {
      const drawn = this.inner.querySelector(`td[data-row="${td.dataset.row}"][data-col="${td.dataset.col}"]`) ?? td;
      this.owner.onReviewSelect?.(Number(td.dataset.reviewIndex), drawn);
    }
  }

  // Review findings in this table: the first body cell holding each quote (case-insensitive) is
  // marked with the finding's index; an empty list clears the marks.
  review(findings) {
    const cells = new Map();
    for (const finding of findings ?? []) {
      const q = String(finding.quote ?? '').toLocaleLowerCase();
      if (!q) continue;
      let hit = null;
      this.model.rows.some((row, r) => row.some((cell, c) => {
        if (!String(cell).toLocaleLowerCase().includes(q) || cells.has(`${r}:${c}`)) return false;
        hit = `${r}:${c}`;
        return true;
      }));
      if (hit) cells.set(hit, finding);
    }
    this.reviewCells = cells.size ? cells : null;
    this.draw();
  }

  onDoubleClick(event) {
    const td = event.target.closest?.('td[data-row]');
    if (!td || !this.editorView || !this.owner.editable) return;
    const row = Number(td.dataset.row);
    const col = Number(td.dataset.col);
    const input = this.doc.createElement('input');
    input.className = 'wiki-large-table-input';
    input.value = this.model.rows[row][col];
    td.replaceChildren(input);
    input.focus();
    const commit = (save) => {
      if (save && input.value !== this.model.rows[row][col]) this.setCell(row, col, input.value);
      else this.draw();
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); commit(true); }
      if (e.key === 'Escape') { e.preventDefault(); commit(false); }
      e.stopPropagation();
    });
    input.addEventListener('blur', () => commit(true), { once: true });
  }

  setCell(row, col, value) {
    this.owner.store.update(this.key, (model) => {
      model.rows[row][col] = String(value).replace(/(?<!\\)\|/g, '\\|').replace(/\n/g, '<br>');
      return { rows: [row] };
    });
    this.changed();
  }

  act(name) {
    const store = this.owner.store;
    if (name === 'add-row') {
      store.update(this.key, (model) => {
        const at = this.selection ? this.selection.row + 1 : model.rows.length;
        model.rows.splice(at, 0, model.header.map(() => ''));
        model.raw?.splice(at, 0, undefined);
        return {};
      });
      this.changed();
    } else if (name === 'add-col') {
      if (this.model.header.length >= 60) {
        this.owner.onNotice?.('limit', { limitKb: 1024 });
        return;
      }
      store.update(this.key, (model) => {
        model.header.push(columnName(model.header.length));
        model.aligns.push(null);
        for (const row of model.rows) row.push('');
        return { structure: true };
      });
      this.changed();
    } else if (name === 'delete-row') {
      if (!this.selection) return;
      const remove = () => {
        store.update(this.key, (model) => {
          model.rows.splice(this.selection.row, 1);
          model.raw?.splice(this.selection.row, 1);
          return {};
        });
        this.selection = null;
        this.changed();
      };
      if (this.owner.onDelete) this.owner.onDelete('rows', remove);
      else remove();
    } else if (name === 'density') {
      const order = Object.keys(DENSITIES);
      const current = order.find((k) => DENSITIES[k] === this.rowHeight) ?? 'standard';
      const next = order[(order.indexOf(current) + 1) % order.length];
      this.rowHeight = DENSITIES[next];
      const map = readMap(DENSITY_KEY);
      map[this.fingerprint()] = next;
      writeMap(DENSITY_KEY, map);
      this.draw();
    } else if (name === 'delete-table') {
      const remove = () => {
        const pos = this.getPos?.();
        if (pos === undefined) return;
        const tr = this.editorView.state.tr.delete(pos, pos + 1);
        this.editorView.dispatch(tr);
      };
      if (this.owner.onDelete) this.owner.onDelete('table', remove);
      else remove();
    }
  }

  revealRow(row) {
    this.scroller.scrollTop = Math.max(0, row * this.rowHeight);
    this.draw();
  }

  // Cells whose text holds the query (case-insensitive), for the grid's find.
  find(query) {
    const q = String(query ?? '').toLocaleLowerCase();
    const hits = [];
    if (!q) { this.highlight = null; this.draw(); return hits; }
    this.model.rows.forEach((row, r) => row.forEach((cell, c) => {
      if (String(cell).toLocaleLowerCase().includes(q)) hits.push({ row: r, col: c });
    }));
    this.highlight = new Set(hits.map((h) => `${h.row}:${h.col}`));
    this.draw();
    return hits;
  }

  // After the store changed: formulas again, the node marked changed (a new revision), a redraw.
  changed() {
    this.values = evaluateSheet(this.model, (code) => this.owner.onNotice?.('formula-error', { code }));
    const pos = this.getPos?.();
    if (this.editorView && pos !== undefined) {
      const tr = this.editorView.state.tr.setNodeMarkup(pos, null, { ...this.node.attrs, rev: (this.node.attrs.rev ?? 0) + 1 });
      this.editorView.dispatch(tr);
    }
    this.drawHead(this.owner.labels);
    this.draw();
  }

  update(node) {
    if (node.type.name !== 'large_table' || node.attrs.key !== this.key) return false;
    this.node = node;
    return true;
  }

  stopEvent() { return true; }
  ignoreMutation() { return true; }
  destroy() { this.owner.views.delete(this); }
}
