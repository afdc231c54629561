// Column widths of the document's tables and the editor's column tools: the handles on each
// column boundary (drag to size, double-click to fit), the column menu a right click on a cell
// opens (alignment, width, reset, insert, delete), and the frozen copy of a tall table's header
// row. Widths are view state kept per document on this device; the editor shows them as
// decorations, so sizing a column never changes the document. Alignment and column inserts and
// deletes are document edits, made through the editor's table operations.
import { html, t } from '../../i18n.js';
import { escapeHtml } from '../../ui.js';
import { placeMenu } from './editor-context-menu.js';

export const COLUMN_WIDTHS_PREFIX = 'lorvex.ui.table-columns.';
export const COLUMN_MIN_WIDTH = 48;
export const COLUMN_MAX_WIDTH = 1600;
export const DRAG_SLOP = 2;
const HOVER_LEAVE_MS = 220;

export function clampColumnWidth(value) {
  return Math.min(COLUMN_MAX_WIDTH, Math.max(COLUMN_MIN_WIDTH, Math.round(value)));
}

// A width typed or stored: a whole number of pixels within the limits, or null when the value
// is no positive number.
export function columnWidthValue(value) {
  if (value === null || value === undefined || value === '') return null;
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? clampColumnWidth(n) : null;
}

// The table key: its ordinal in the document, "#", and its header cells' text joined by "|"
// (white space collapsed, trimmed, at most 80 characters). The editor builds the same key from
// its document.
export function tableKeyOf(ordinal, headerTexts) {
  return `${ordinal}#${headerTexts.join('|').replace(/\s+/g, ' ').trim().slice(0, 80)}`;
}

// The stored map cleaned: arrays of whole widths or null; a table without any width is dropped.
export function normalizeWidthMap(map) {
  const out = {};
  if (!map || typeof map !== 'object' || Array.isArray(map)) return out;
  for (const [key, value] of Object.entries(map)) {
    if (!Array.isArray(value)) continue;
    const widths = value.map(columnWidthValue);
    if (widths.some((w) => w !== null)) out[key] = widths;
  }
  return out;
}

// The map with one table's widths replaced (null or an array without a width removes it).
export function withTableWidths(map, key, widths) {
  const out = { ...normalizeWidthMap(map) };
  delete out[key];
  if (Array.isArray(widths)) Object.assign(out, normalizeWidthMap({ [key]: widths }));
  return out;
}

export function readColumnWidths(docId, storage = globalThis.localStorage) {
  try {
    const raw = storage?.getItem(COLUMN_WIDTHS_PREFIX + docId);
    return raw ? normalizeWidthMap(JSON.parse(raw)) : {};
  } catch {
    return {};
  }
}

export function writeColumnWidths(docId, map, storage = globalThis.localStorage) {
  const clean = normalizeWidthMap(map);
  try {
    if (Object.keys(clean).length) storage?.setItem(COLUMN_WIDTHS_PREFIX + docId, JSON.stringify(clean));
    else storage?.removeItem(COLUMN_WIDTHS_PREFIX + docId);
  } catch (error) {
    console.info('editor: column widths not stored', error?.name ?? error);
  }
  return clean;
}

// The document's own tables in rendered HTML, in order (the rows of a large table's grid and the
// frozen header copy are not document tables).
export function documentTables(container) {
  return [...container.querySelectorAll('table')].filter((table) => !table.closest('.wiki-large-table, .editor-frozen-header'));
}

function headerTexts(table) {
  const row = table.querySelector('tr');
  return row ? [...row.children].map((cell) => cell.textContent ?? '') : [];
}

// Read mode: the stored widths set directly on the first-row cells of the rendered tables.
export function applyStaticTableWidths(container, widths) {
  const map = normalizeWidthMap(widths);
  documentTables(container).forEach((table, ordinal) => {
    const stored = map[tableKeyOf(ordinal, headerTexts(table))];
    if (!stored) return;
    [...(table.querySelector('tr')?.children ?? [])].forEach((cell, i) => {
      const w = stored[i];
      if (w === null || w === undefined) return;
      cell.style.width = `${w}px`;
      cell.style.minWidth = `${w}px`;
    });
  });
}

// The widths a column boundary drag starts from: the stored ones where set, else the measured.
export function effectiveWidths(stored, measured) {
  return (measured ?? []).map((m, i) => stored?.[i] ?? m);
}

// A table's stored widths with one column set (the others keep what they had, null if nothing).
export function withColumnWidth(stored, cols, index, width) {
  const row = Array.from({ length: Math.max(cols, stored?.length ?? 0) }, (_, i) => stored?.[i] ?? null);
  row[index] = width;
  return row;
}

// host: { canvas, signal, docId, isActive(), getEditor(), getLibrary(), toast(message, type),
//   onWidthsChanged() }
export function createTableColumnTools(host) {
  const { signal } = host;
  const layer = document.createElement('div');
  layer.className = 'editor-column-handles';
  layer.hidden = true;
  const menu = document.createElement('div');
  menu.className = 'editor-menu editor-column-menu';
  menu.setAttribute('role', 'menu');
  menu.hidden = true;
  host.canvas.append(layer, menu);
  let widths = readColumnWidths(host.docId);
  let table = null;      // the table the handles sit on
  let leaveTimer = null;
  let drag = null;       // { index, startX, start, moved, key, base }
  let frame = 0;
  let pending = null;    // the width map to show at the next animation frame
  let menuState = null;  // { table, index, key, tablePos }

  const editor = () => host.getEditor();
  const surfaceTable = (target) => {
    const el = target?.closest?.('.wiki-editor-surface table');
    return el && !el.closest('.wiki-large-table') ? el : null;
  };
  const firstRowCells = (el) => [...(el.querySelector('tr')?.children ?? [])];
  const measure = (el) => host.getLibrary()?.measureColumnWidths?.(el) ?? firstRowCells(el).map((c) => Math.round(c.getBoundingClientRect().width));
  const infoOf = (el) => editor()?.getTableColumnInfo(el) ?? null;

  function show(next) {
    editor()?.setColumnWidths(next);
    host.onWidthsChanged?.();
  }
  function showSoon(next) {
    pending = next;
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      if (pending) show(pending);
      pending = null;
      place();
    });
  }
  function store(next) {
    if (frame) { cancelAnimationFrame(frame); frame = 0; pending = null; }
    widths = writeColumnWidths(host.docId, next);
    show(widths);
    place();
  }
  // Forget a table's widths before a structural change of it (its key may change with it).
  function forget(key) {
    if (key && widths[key]) store(withTableWidths(widths, key, null));
  }

  // --- Handles -----------------------------------------------------------------------------
  function place() {
    if (!table || !table.isConnected) { hideHandles(); return; }
    const c = host.canvas.getBoundingClientRect();
    const t0 = table.getBoundingClientRect();
    const cells = firstRowCells(table);
    const handles = layer.children;
    cells.forEach((cell, i) => {
      const r = cell.getBoundingClientRect();
      const h = handles[i];
      if (!h) return;
      h.style.left = `${r.right - c.left - 1.5}px`;
      h.style.top = `${t0.top - c.top}px`;
      h.style.height = `${t0.height}px`;
      // A boundary scrolled out of the table's own box is not offered.
      h.hidden = r.right < t0.left || r.right > t0.right + 1;
    });
  }
  function showHandles(el) {
    const info = infoOf(el);
    if (!info || info.key === null || firstRowCells(el).length !== info.cols) { hideHandles(); return; }
    if (table !== el || layer.childElementCount !== info.cols) {
      table = el;
      layer.innerHTML = Array.from({ length: info.cols }, (_, i) => `<span class="editor-column-handle" data-col="${i}" title="${escapeHtml(t('gui.editor.table_columns.drag_hint'))}"></span>`).join('');
    }
    layer.hidden = false;
    place();
  }
  function hideHandles() {
    if (drag) return;
    layer.hidden = true;
    table = null;
    layer.replaceChildren();
  }

  host.canvas.addEventListener('mousemove', (event) => {
    if (!host.isActive() || drag) return;
    const el = surfaceTable(event.target);
    if (el) {
      clearTimeout(leaveTimer);
      if (el !== table || layer.hidden) showHandles(el);
    } else if (!layer.contains(event.target)) {
      clearTimeout(leaveTimer);
      leaveTimer = setTimeout(() => { if (!drag && !layer.matches(':hover')) hideHandles(); }, HOVER_LEAVE_MS);
    }
  }, { signal });

  layer.addEventListener('pointerdown', (event) => {
    const handle = event.target.closest('[data-col]');
    if (!handle || !table || event.button !== 0) return;
    const info = infoOf(table);
    if (!info) return;
    event.preventDefault();
    handle.setPointerCapture?.(event.pointerId);
    const index = Number(handle.dataset.col);
    const base = effectiveWidths(widths[info.key], measure(table));
    drag = { index, startX: event.clientX, start: base[index], moved: false, key: info.key, base, next: null };
  }, { signal });
  layer.addEventListener('pointermove', (event) => {
    if (!drag) return;
    const dx = event.clientX - drag.startX;
    if (!drag.moved && Math.abs(dx) <= DRAG_SLOP) return;
    drag.moved = true;
    const lib = host.getLibrary();
    const width = lib?.dragColumnWidth ? lib.dragColumnWidth(drag.start, dx) : clampColumnWidth(drag.start + dx);
    drag.next = withTableWidths(widths, drag.key, withColumnWidth(widths[drag.key], drag.base.length, drag.index, width));
    showSoon(drag.next);
  }, { signal });
  const endDrag = (commit) => {
    const d = drag;
    drag = null;
    if (!d) return;
    if (d.moved && commit && d.next) store(d.next);
    else if (d.moved) store(widths);  // cancelled: the stored widths again
  };
  layer.addEventListener('pointerup', () => endDrag(true), { signal });
  layer.addEventListener('pointercancel', () => endDrag(false), { signal });
  layer.addEventListener('dblclick', (event) => {
    const handle = event.target.closest('[data-col]');
    if (!handle || !table) return;
    event.preventDefault();
    autoFit(table, Number(handle.dataset.col));
  }, { signal });

  // The widest content of a column's cells, measured unwrapped and without a width; 0 when none
  // of them has measurable content.
  function contentWidth(el, index) {
    const probe = document.createElement('div');
    probe.className = 'editor-column-probe';
    probe.setAttribute('aria-hidden', 'true');
    host.canvas.append(probe);
    let widest = 0;
    try {
      for (const row of el.querySelectorAll('tr')) {
        const cell = row.children[index];
        if (!cell) continue;
        const style = getComputedStyle(cell);
        const box = document.createElement('span');
        box.style.cssText = `display:inline-block;white-space:nowrap;width:auto;font:${style.font};`;
        box.append(...[...cell.childNodes].map((n) => n.cloneNode(true)));
        probe.replaceChildren(box);
        const content = box.getBoundingClientRect().width;
        if (content > 0) {
          const pad = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight) + parseFloat(style.borderLeftWidth) + parseFloat(style.borderRightWidth);
          widest = Math.max(widest, Math.ceil(content + pad));
        }
      }
    } finally {
      probe.remove();
    }
    return widest;
  }
  function autoFit(el, index) {
    const info = infoOf(el);
    if (!info) return;
    const fit = contentWidth(el, index);
    if (!fit) { store(withTableWidths(widths, info.key, null)); return; }
    store(withTableWidths(widths, info.key, withColumnWidth(widths[info.key], info.cols, index, clampColumnWidth(fit))));
  }

  // --- The column menu ---------------------------------------------------------------------
  function widthInEffect() {
    if (!menuState) return null;
    const el = menuState.table;
    return effectiveWidths(widths[menuState.key], el.isConnected ? measure(el) : [])[menuState.index] ?? null;
  }
  function drawMenu() {
    const ed = editor();
    const cell = menuState.cell;
    const align = ['left', 'center', 'right'].includes(cell?.style?.textAlign) ? cell.style.textAlign : (cell?.getAttribute('align') || null);
    const w = widthInEffect() ?? COLUMN_MIN_WIDTH;
    menu.innerHTML = `<div class="editor-menu-note">${html('gui.editor.table_columns.title', { index: menuState.index + 1 })}</div>
      <div class="editor-column-align" role="radiogroup" aria-label="${escapeHtml(t('gui.editor.table_columns.align'))}">${['left', 'center', 'right'].map((a) =>
        `<button type="button" role="radio" aria-checked="${a === align}" class="btn btn-ghost btn-xs${a === align ? ' is-active' : ''}" data-column="align" data-align="${a}">${html(`gui.editor.table_columns.align_${a}`)}</button>`).join('')}</div>
      <label class="editor-column-width"><span>${html('gui.editor.table_columns.width')}</span>
        <input type="range" min="${COLUMN_MIN_WIDTH}" max="${COLUMN_MAX_WIDTH}" step="1" value="${w}" data-column-slider>
        <input type="number" class="input input-xs" min="${COLUMN_MIN_WIDTH}" max="${COLUMN_MAX_WIDTH}" step="1" value="${w}" data-column-number></label>
      <button type="button" class="editor-menu-item" role="menuitem" data-column="reset">${html('gui.editor.table_columns.reset')}</button>
      <div class="editor-menu-divider"></div>
      <button type="button" class="editor-menu-item" role="menuitem" data-column="insert-before">${html('gui.editor.table_columns.insert_before')}</button>
      <button type="button" class="editor-menu-item" role="menuitem" data-column="insert-after">${html('gui.editor.table_columns.insert_after')}</button>
      <button type="button" class="editor-menu-item" role="menuitem" data-column="delete"${ed ? '' : ' disabled'}>${html('gui.editor.table_columns.delete')}</button>`;
  }
  function openForCell(cell, event) {
    if (!host.isActive()) return false;
    const el = surfaceTable(cell);
    const info = el ? infoOf(el) : null;
    if (!info || info.key === null) return false;
    const index = cell.cellIndex ?? [...cell.parentElement.children].indexOf(cell);
    if (index < 0 || index >= info.cols) return false;
    menuState = { table: el, cell: firstRowCells(el)[index] ?? cell, index, key: info.key, tablePos: info.tablePos, cols: info.cols };
    drawMenu();
    menu.hidden = false;
    const c = host.canvas.getBoundingClientRect();
    const at = placeMenu(event?.clientX ?? c.left, event?.clientY ?? c.top, menu.offsetWidth, menu.offsetHeight, window.innerWidth, window.innerHeight);
    menu.style.left = `${at.left - c.left}px`;
    menu.style.top = `${at.top - c.top}px`;
    armed = false;
    requestAnimationFrame(() => { armed = true; });
    return true;
  }
  let armed = false;
  function closeMenu({ revert = false } = {}) {
    if (menu.hidden) return;
    if (revert) show(widths);
    menu.hidden = true;
    menuState = null;
  }
  function previewWidth(value) {
    const w = columnWidthValue(value);
    if (!menuState || w === null) return;
    showSoon(withTableWidths(widths, menuState.key, withColumnWidth(widths[menuState.key], menuState.cols, menuState.index, w)));
  }
  function storeWidth(value) {
    if (!menuState) return;
    const w = columnWidthValue(value);
    const number = menu.querySelector('[data-column-number]');
    const slider = menu.querySelector('[data-column-slider]');
    if (w === null) {
      // Not a width: back to the one in effect.
      show(widths);
      const current = widthInEffect();
      if (number) number.value = String(current ?? '');
      if (slider && current) slider.value = String(current);
      return;
    }
    store(withTableWidths(widths, menuState.key, withColumnWidth(widths[menuState.key], menuState.cols, menuState.index, w)));
    if (number) number.value = String(w);
    if (slider) slider.value = String(w);
  }

  menu.addEventListener('mousedown', (event) => { if (!event.target.closest('input')) event.preventDefault(); }, { signal });
  menu.addEventListener('input', (event) => {
    if (event.target.matches('[data-column-slider]')) {
      menu.querySelector('[data-column-number]').value = event.target.value;
      previewWidth(event.target.value);
    } else if (event.target.matches('[data-column-number]')) {
      previewWidth(event.target.value);
    }
  }, { signal });
  menu.addEventListener('change', (event) => {
    if (event.target.matches('[data-column-slider]')) storeWidth(event.target.value);
  }, { signal });
  menu.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target.matches('[data-column-number]')) { event.preventDefault(); storeWidth(event.target.value); }
  }, { signal });
  menu.addEventListener('focusout', (event) => {
    if (event.target.matches('[data-column-number]') && menuState) storeWidth(event.target.value);
  }, { signal });
  menu.addEventListener('click', (event) => {
    const b = event.target.closest('[data-column]');
    const ed = editor();
    if (!b || !ed || !menuState) return;
    const { index, key, tablePos } = menuState;
    const act = b.dataset.column;
    if (act === 'align') {
      ed.setTableColumnAlign(tablePos, index, b.dataset.align);
      closeMenu();
    } else if (act === 'reset') {
      const row = [...(widths[key] ?? [])];
      if (row.length) { row[index] = null; store(withTableWidths(widths, key, row)); }
      closeMenu();
    } else if (act === 'insert-before' || act === 'insert-after') {
      forget(key);
      ed.insertTableColumn(tablePos, index, act === 'insert-before' ? 'before' : 'after');
      closeMenu();
      hideHandles();
    } else if (act === 'delete') {
      const info = infoOf(menuState.table);
      if (!info || info.cols <= 1) { host.toast(t('gui.editor.table_columns.delete_blocked'), 'warning'); closeMenu(); return; }
      const widthsBefore = widths;
      forget(key);
      if (!ed.deleteTableColumn(tablePos, index)) {
        store(widthsBefore);
        host.toast(t('gui.editor.table_columns.delete_blocked'), 'warning');
      }
      closeMenu();
      hideHandles();
    }
  }, { signal });
  document.addEventListener('mousedown', (event) => { if (!menu.hidden && !menu.contains(event.target)) closeMenu({ revert: true }); }, { signal, capture: true });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !menu.hidden) { event.preventDefault(); event.stopPropagation(); closeMenu({ revert: true }); }
  }, { signal, capture: true });
  window.addEventListener('resize', () => closeMenu({ revert: true }), { signal });
  window.addEventListener('scroll', (event) => {
    if (armed && !menu.hidden && !menu.contains(event.target)) closeMenu({ revert: true });
    if (!layer.hidden) place();
  }, { signal, capture: true, passive: true });
  signal.addEventListener('abort', () => {
    clearTimeout(leaveTimer);
    if (frame) cancelAnimationFrame(frame);
    layer.remove();
    menu.remove();
  });

  return {
    openForCell,
    cellAt: (x, y) => document.elementFromPoint(x, y)?.closest?.('.wiki-editor-surface td, .wiki-editor-surface th') ?? null,
    // The stored widths shown in the editor (after mounting, or after the body was replaced).
    apply() { widths = readColumnWidths(host.docId); show(widths); },
    // Before a structural change of a table made elsewhere (the size picker).
    forgetTable(el) { const info = el ? infoOf(el) : null; if (info) forget(info.key); },
    hide() { closeMenu({ revert: true }); drag = null; hideHandles(); },
    isMenuOpen: () => !menu.hidden,
  };
}

// The frozen header: once a table's header row has scrolled above the visible top of the canvas
// while the table is still in view, a copy of the row is pinned there, each cell fixed to its
// measured width and shifted by the table's own horizontal scroll.
// host: { canvas, scroller, signal, isActive(), topInset() (the height of sticky bars above) }
export function createFrozenHeader(host) {
  const { signal } = host;
  const pin = document.createElement('div');
  pin.className = 'editor-frozen-header';
  pin.setAttribute('aria-hidden', 'true');
  pin.hidden = true;
  host.canvas.append(pin);
  let frame = 0;
  let shown = null;  // { table, signature }

  function hide() {
    pin.hidden = true;
    shown = null;
    pin.replaceChildren();
  }
  function build(table, row, cellWidths) {
    const copy = document.createElement('table');
    copy.className = table.className;
    const section = document.createElement(row.parentElement?.tagName === 'THEAD' ? 'thead' : 'tbody');
    const tr = row.cloneNode(false);
    [...row.children].forEach((cell, i) => {
      const c = cell.cloneNode(true);
      c.removeAttribute('contenteditable');
      // The copy sits outside the editor's surface, whose rules draw the cells: it takes their
      // drawn look with it.
      const look = getComputedStyle(cell);
      for (const prop of ['border-top', 'border-right', 'border-bottom', 'border-left', 'padding', 'background-color', 'color', 'font', 'text-align', 'vertical-align', 'line-height']) {
        c.style.setProperty(prop, look.getPropertyValue(prop));
      }
      c.style.width = `${cellWidths[i]}px`;
      c.style.minWidth = `${cellWidths[i]}px`;
      c.style.maxWidth = `${cellWidths[i]}px`;
      c.style.boxSizing = 'border-box';
      tr.append(c);
    });
    section.append(tr);
    copy.append(section);
    copy.style.width = `${cellWidths.reduce((a, b) => a + b, 0)}px`;
    pin.replaceChildren(copy);
  }
  function update() {
    frame = 0;
    if (!host.isActive()) { hide(); return; }
    const c = host.canvas.getBoundingClientRect();
    const s = host.scroller?.getBoundingClientRect() ?? { top: 0 };
    const top = Math.max(c.top, s.top + (host.topInset?.() ?? 0));
    for (const table of documentTables(host.canvas.querySelector('.wiki-editor-surface') ?? host.canvas)) {
      const row = table.querySelector('tr');
      if (!row) continue;
      const t0 = table.getBoundingClientRect();
      const r = row.getBoundingClientRect();
      if (!(r.top < top && t0.bottom > top + r.height)) continue;
      const cellWidths = [...row.children].map((cell) => cell.getBoundingClientRect().width);
      const signature = `${cellWidths.join(',')}|${row.textContent}`;
      if (shown?.table !== table || shown.signature !== signature) {
        build(table, row, cellWidths);
        shown = { table, signature };
      }
      pin.hidden = false;
      pin.style.top = `${top - c.top}px`;
      pin.style.left = `${t0.left - c.left}px`;
      pin.style.width = `${Math.min(table.clientWidth, cellWidths.reduce((a, b) => a + b, 0))}px`;
      pin.firstElementChild.style.transform = `translateX(${-table.scrollLeft}px)`;
      return;
    }
    hide();
  }
  const schedule = () => { if (!frame) frame = requestAnimationFrame(update); };
  window.addEventListener('scroll', schedule, { signal, capture: true, passive: true });
  window.addEventListener('resize', schedule, { signal });
  signal.addEventListener('abort', () => { if (frame) cancelAnimationFrame(frame); pin.remove(); });
  return { hide, update: schedule, isShown: () => !pin.hidden };
}
