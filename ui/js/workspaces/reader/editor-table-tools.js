// The hover buttons of a table in the editor (delete, resize, convert to a large table) and the
// size picker the resize and the Insert menu's table item open. They float inside the canvas, never in the editor's document
// tree, and write the document only through the editor's table operations.
import { html, t } from '../../i18n.js';
import { escapeHtml } from '../../ui.js';

export const PICKER_START = 8;
export const PICKER_MAX = 12;
export const INSERT_START = 3;
const HIDE_DELAY_MS = 250;
const OPEN_GRACE_MS = 150;  // a press right after opening is the opening click's own

// The grid size the picker shows for a selection: 8 at first (or the initial size when larger),
// two more whenever the selection reaches the last row or column, at most 12.
export function pickerGridSize(selected, initial = 0) {
  let size = Math.min(PICKER_MAX, Math.max(PICKER_START, initial));
  while (selected >= size && size < PICKER_MAX) size = Math.min(PICKER_MAX, size + 2);
  return size;
}

// A size at least the protected minimum, with a hint when the request was below it.
export function clampTableSize(rows, cols, minRows = 1, minCols = 1) {
  const r = Math.max(minRows, rows);
  const c = Math.max(minCols, cols);
  return { rows: r, cols: c, clamped: r !== rows || c !== cols };
}

// The resize preview drawn over a table while a size is hovered: every cell of the larger of the
// two sizes, marked as kept, cut (in the table now, outside the new size) or new (header cells in
// the first row). Rows take their measured heights (at least 28), new rows the last row's (38
// when unknown); columns their measured widths (at least 48), new columns the last column's
// clamped to 80..140 (100 when unknown). Positions are relative to the table's top left.
export function resizePreviewCells(from, to, rowHeights = [], colWidths = []) {
  const lastH = rowHeights.length ? Math.max(28, rowHeights[rowHeights.length - 1]) : 38;
  const lastW = colWidths.length ? Math.min(140, Math.max(80, colWidths[colWidths.length - 1])) : 100;
  const rows = Math.max(from.rows, to.rows);
  const cols = Math.max(from.cols, to.cols);
  const heights = Array.from({ length: rows }, (_, r) => (r < rowHeights.length ? Math.max(28, rowHeights[r]) : lastH));
  const widths = Array.from({ length: cols }, (_, c) => (c < colWidths.length ? Math.max(48, colWidths[c]) : lastW));
  const cells = [];
  let y = 0;
  for (let r = 0; r < rows; r++) {
    let x = 0;
    for (let c = 0; c < cols; c++) {
      const old = r < from.rows && c < from.cols;
      const kept = r < to.rows && c < to.cols;
      if (old || kept) cells.push({ r, c, x, y, w: widths[c], h: heights[r], kind: old ? (kept ? 'keep' : 'cut') : 'new', header: r === 0 });
      x += widths[c];
    }
    y += heights[r];
  }
  return cells;
}

// host: { canvas, isActive(), getEditor(), toast(message, type), confirm(options),
//   beforeStructuralChange(table), insertTable(rows, cols) }
export function createTableTools(host) {
  const buttons = document.createElement('div');
  buttons.className = 'editor-table-buttons';
  buttons.hidden = true;
  const picker = document.createElement('div');
  picker.className = 'editor-table-picker';
  picker.hidden = true;
  const preview = document.createElement('div');
  preview.className = 'editor-table-preview';
  preview.hidden = true;
  host.canvas.append(buttons, picker, preview);
  let table = null;
  let hideTimer = null;
  let pick = null;

  // The drawn table: its first row's box (the table element itself may span the column).
  const tableBox = (el) => {
    const row = el.querySelector('tr');
    const t0 = el.getBoundingClientRect();
    const r = row ? row.getBoundingClientRect() : t0;
    return { top: t0.top, left: t0.left, right: Math.min(t0.right, r.right), bottom: t0.bottom };
  };
  // Inside the table's top-right corner (6 px down, 8 px in); above a table too narrow to hold
  // them; or below another overlay.
  function place(el, anchor, below = null) {
    const c = host.canvas.getBoundingClientRect();
    const r = tableBox(anchor);
    const w = el.offsetWidth || 120;
    const h = el.offsetHeight || 28;
    const narrow = r.right - r.left < w + 16;
    let top = r.top - c.top + 6;
    let left = r.right - c.left - 8 - w;
    if (below) top = below.getBoundingClientRect().bottom - c.top + 4;
    else if (narrow) { top = r.top - c.top - h - 4; left = r.left - c.left; }
    if (below && narrow) left = r.left - c.left;
    el.style.top = `${Math.max(4, top)}px`;
    el.style.left = `${Math.max(4, Math.min(c.width - w - 4, left))}px`;
  }
  function show(el) {
    const editor = host.getEditor();
    const info = editor?.inspectTable(el);
    if (!info) return;
    table = el;
    buttons.innerHTML = `<button type="button" class="btn btn-ghost btn-xs" data-table="delete" title="${escapeHtml(t('gui.editor.table_tools.delete'))}">${html('gui.editor.table_tools.delete')}</button>
      <button type="button" class="btn btn-ghost btn-xs" data-table="resize">${escapeHtml(`${info.cols}×${info.rows}`)}</button>
      <button type="button" class="btn btn-ghost btn-xs" data-table="convert">${html('gui.editor.table_tools.convert')}</button>`;
    buttons.hidden = false;
    place(buttons, el);
  }
  function scheduleHide() {
    clearTimeout(hideTimer);
    hideTimer = setTimeout(() => {
      if (buttons.matches(':hover') || !picker.hidden) return;
      buttons.hidden = true;
      table = null;
    }, HIDE_DELAY_MS);
  }

  const onMove = (event) => {
    if (!host.isActive()) return;
    const el = event.target.closest?.('.wiki-editor-surface table');
    if (el) {
      clearTimeout(hideTimer);
      if (el !== table || buttons.hidden) show(el);
    } else if (!buttons.contains(event.target) && !picker.contains(event.target)) {
      scheduleHide();
    }
  };
  host.canvas.addEventListener('mousemove', onMove);
  buttons.addEventListener('mousedown', (event) => event.preventDefault());
  picker.addEventListener('mousedown', (event) => event.preventDefault());

  // Redraws the grid only when its size changes; otherwise the cells are marked in place, so the
  // cell under the pointer stays the same element.
  function drawPreview() {
    if (pick?.mode === 'insert') {
      host.getEditor()?.setTablePreview({ active: true, rows: pick.rows, cols: pick.cols });
      return;
    }
    if (!pick || !table?.isConnected) { preview.hidden = true; return; }
    const rows = [...table.querySelectorAll('tr')];
    const heights = rows.map((row) => row.getBoundingClientRect().height);
    const widths = [...(rows[0]?.children ?? [])].map((cell) => cell.getBoundingClientRect().width);
    const c = host.canvas.getBoundingClientRect();
    const t0 = (rows[0] ?? table).getBoundingClientRect();
    preview.style.left = `${t0.left - c.left}px`;
    preview.style.top = `${t0.top - c.top}px`;
    preview.innerHTML = resizePreviewCells(pick.info, pick, heights, widths).map((cell) =>
      `<span class="editor-table-preview-cell is-${cell.kind}${cell.header && cell.kind === 'new' ? ' is-header' : ''}" data-kind="${cell.kind}" style="left:${cell.x}px;top:${cell.y}px;width:${cell.w}px;height:${cell.h}px"></span>`).join('');
    preview.hidden = false;
  }
  function drawPicker() {
    drawPreview();
    const size = pickerGridSize(Math.max(pick.rows, pick.cols), Math.max(pick.info.rows, pick.info.cols));
    if (pick.size === size) {
      for (const cell of picker.querySelectorAll('[data-r]')) cell.classList.toggle('is-on', Number(cell.dataset.r) <= pick.rows && Number(cell.dataset.c) <= pick.cols);
      picker.querySelector('[data-table-badge]').textContent = `${pick.cols} × ${pick.rows}`;
      picker.querySelector('[data-table-hint]').classList.toggle('is-shown', pick.hint);
      return;
    }
    pick.size = size;
    let cells = '';
    for (let r = 1; r <= size; r++) {
      for (let c = 1; c <= size; c++) cells += `<span class="editor-table-cell${r <= pick.rows && c <= pick.cols ? ' is-on' : ''}" data-r="${r}" data-c="${c}"></span>`;
    }
    picker.innerHTML = `<div class="editor-table-grid" style="grid-template-columns: repeat(${size}, 18px)">${cells}</div>
      <div class="editor-table-badge" data-table-badge>${escapeHtml(`${pick.cols} × ${pick.rows}`)}</div>
      <p class="editor-table-hint${pick.hint ? ' is-shown' : ''}" data-table-hint>${html('gui.editor.table_picker.protected_hint')}</p>`;
  }
  function openPicker() {
    const editor = host.getEditor();
    const info = table && editor?.inspectTable(table);
    if (!info) return;
    pick = { mode: 'resize', info, rows: info.rows, cols: info.cols, hint: false, openedAt: performance.now() };
    drawPicker();
    picker.hidden = false;
    placeClearOfPreview();
  }
  // The resize picker stays off the preview it draws (which grows right and down from the
  // table's top left): above the table when that is in sight, else below it.
  function placeClearOfPreview() {
    const c = host.canvas.getBoundingClientRect();
    const r = tableBox(table);
    const h = picker.offsetHeight || 200;
    const w = picker.offsetWidth || 200;
    const barBottom = host.canvas.closest('.doc-editor')?.querySelector('.doc-editor-bar')?.getBoundingClientRect().bottom ?? c.top;
    const above = r.top - h - 8 >= Math.max(c.top, barBottom) + 4;
    const top = above ? r.top - c.top - h - 8 : r.bottom - c.top + 8;
    picker.style.top = `${top}px`;
    picker.style.left = `${Math.max(4, Math.min(c.width - w - 8, r.left - c.left))}px`;
  }
  // Insert mode: 3 × 3 at first, down to 1 × 1; the editor shows the hovered size as a live
  // preview at the caret. The picker hangs below the anchor (the Insert menu).
  function openInsert({ anchor = null } = {}) {
    if (!host.isActive() || !host.getEditor()) return false;
    if (pick) closePicker();
    buttons.hidden = true;
    table = null;
    pick = { mode: 'insert', info: { rows: 0, cols: 0, minRows: 1, minCols: 1 }, rows: INSERT_START, cols: INSERT_START, hint: false, anchor, openedAt: performance.now() };
    picker.dataset.mode = 'insert';
    // Marked once outside presses count (the page's tests wait for it).
    delete picker.dataset.armed;
    const opened = pick;
    setTimeout(() => { if (pick === opened) picker.dataset.armed = '1'; }, OPEN_GRACE_MS);
    drawPicker();
    picker.hidden = false;
    const c = host.canvas.getBoundingClientRect();
    const a = anchor?.getBoundingClientRect?.() ?? { left: c.left + 16, bottom: c.top };
    const w = picker.offsetWidth || 200;
    picker.style.top = `${Math.max(4, a.bottom - c.top + 4)}px`;
    picker.style.left = `${Math.max(4, Math.min(c.width - w - 8, a.left - c.left))}px`;
    return true;
  }
  function closePicker() {
    if (pick?.mode === 'insert') host.getEditor()?.setTablePreview({ active: false });
    delete picker.dataset.mode;
    delete picker.dataset.armed;
    picker.hidden = true;
    preview.hidden = true;
    preview.replaceChildren();
    pick = null;
    scheduleHide();
  }
  function choose(rows, cols) {
    const sized = clampTableSize(rows, cols, pick.info.minRows, pick.info.minCols);
    pick.rows = sized.rows;
    pick.cols = sized.cols;
    pick.hint = sized.clamped;
  }
  function resize() {
    if (pick.mode === 'insert') {
      const { rows, cols } = pick;
      host.getEditor()?.setTablePreview({ active: false });
      host.insertTable?.(rows, cols);
      return;
    }
    if (pick.rows === pick.info.rows && pick.cols === pick.info.cols) return;
    host.beforeStructuralChange?.(table);
    host.getEditor()?.resizeTable(pick.info.tablePos, pick.rows, pick.cols);
  }
  picker.addEventListener('mouseover', (event) => {
    const cell = event.target.closest('[data-r]');
    if (!cell || !pick) return;
    choose(Number(cell.dataset.r), Number(cell.dataset.c));
    drawPicker();
  });
  picker.addEventListener('click', (event) => {
    const cell = event.target.closest('[data-r]');
    if (!cell || !pick) return;
    choose(Number(cell.dataset.r), Number(cell.dataset.c));
    resize();
    closePicker();
    buttons.hidden = true;
    table = null;
  });
  const onKey = (event) => {
    if (!pick) return;
    if (event.key === 'Escape') { event.preventDefault(); closePicker(); return; }
    const moves = { ArrowDown: [1, 0], ArrowUp: [-1, 0], ArrowRight: [0, 1], ArrowLeft: [0, -1] };
    if (moves[event.key]) {
      event.preventDefault();
      choose(Math.max(1, Math.min(PICKER_MAX, pick.rows + moves[event.key][0])), Math.max(1, Math.min(PICKER_MAX, pick.cols + moves[event.key][1])));
      drawPicker();
    } else if (event.key === 'Enter') {
      event.preventDefault();
      resize();
      closePicker();
    }
  };
  document.addEventListener('keydown', onKey, true);
  const onPress = (event) => {
    if (!pick || picker.contains(event.target) || buttons.contains(event.target)) return;
    if (performance.now() - pick.openedAt < OPEN_GRACE_MS) return;
    if (pick.mode === 'insert' && (pick.anchor?.contains?.(event.target) || event.target.closest?.('[data-handler="insertTable"]'))) return;
    closePicker();
  };
  document.addEventListener('mousedown', onPress, true);
  // Any scroll outside the picker cancels an insert.
  const onScroll = (event) => {
    if (pick?.mode === 'insert' && !picker.contains(event.target) && performance.now() - pick.openedAt >= OPEN_GRACE_MS) closePicker();
  };
  window.addEventListener('scroll', onScroll, { capture: true, passive: true });

  buttons.addEventListener('click', async (event) => {
    const act = event.target.closest('[data-table]')?.dataset.table;
    const editor = host.getEditor();
    const info = table && editor?.inspectTable(table);
    if (!act || !info) return;
    if (act === 'resize') { openPicker(); return; }
    if (act === 'delete') {
      const target = table;
      buttons.hidden = true;
      table = null;
      const ok = await host.confirm?.({
        titleKey: 'gui.editor.table.delete_confirm_title',
        bodyHtml: { $i18n: 'gui.editor.table.delete_confirm_body', params: { cols: info.cols, rows: info.rows } },
        okTextKey: 'gui.editor.table.delete_action',
        okDanger: true,
      });
      const now = ok === true && target.isConnected ? editor.inspectTable(target) : null;
      if (now) { host.beforeStructuralChange?.(target); editor.deleteTable(now.tablePos); }
      return;
    }
    if (act === 'convert' && !editor.convertTableToLarge(info.tablePos)) host.toast(t('gui.document_editor.command_unavailable'), 'warning');
    buttons.hidden = true;
    table = null;
  });

  return {
    openInsert,
    isPickerOpen: () => !!pick,
    hide() { buttons.hidden = true; table = null; if (pick) closePicker(); },
    destroy() {
      clearTimeout(hideTimer);
      window.removeEventListener('scroll', onScroll, { capture: true });
      host.canvas.removeEventListener('mousemove', onMove);
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('mousedown', onPress, true);
      buttons.remove();
      picker.remove();
      preview.remove();
    },
  };
}
