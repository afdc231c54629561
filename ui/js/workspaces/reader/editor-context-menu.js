// The editor's right-click insert menu and its keyboard-shortcut panel. The menu floats at the
// pointer inside the window; the panel is drawn from the editor library's shortcut table, so the
// keys it lists are the keys that work.
import { html, t } from '../../i18n.js';
import { escapeHtml } from '../../ui.js';

export const MENU_MARGIN = 8;

// The insert menu's items; inline code only acts on a selection, so it shows only with one.
export function contextMenuItems({ hasSelection }) {
  return [
    { id: 'quote', labelKey: 'gui.editor.toolbar.insert.quote' },
    ...(hasSelection ? [{ id: 'inline-code', labelKey: 'gui.ux.docs.inline_code' }] : []),
    { id: 'code-block', labelKey: 'gui.editor.toolbar.insert.code_block' },
    { id: 'formula', labelKey: 'gui.editor.toolbar.insert.formula' },
    { id: 'emoji', labelKey: 'gui.editor.toolbar.insert.emoji' },
  ];
}

// Top-left corner of a menu of the given size opened at (x, y): at the pointer, moved so that it
// stays `margin` pixels inside the viewport (a menu larger than the viewport keeps its top-left
// corner at the margin).
export function placeMenu(x, y, width, height, viewportWidth, viewportHeight, margin = MENU_MARGIN) {
  const clamp = (value, size, room) => Math.max(margin, Math.min(value, room - margin - size));
  return { left: clamp(x, width, viewportWidth), top: clamp(y, height, viewportHeight) };
}

// The shortcut table grouped in the table's group order; entries keep their table order inside a
// group, and a group without entries is left out.
export function shortcutGroups(shortcuts, groupOrder) {
  return groupOrder
    .map((group) => ({ group, entries: shortcuts.filter((entry) => entry.group === group) }))
    .filter((g) => g.entries.length > 0);
}

// host: { canvas, isActive(), getEditor(), openFormula(), openEmoji(), openImageTools(pos),
//   openColumnMenu(cell, event) (optional; true when it opened), signal }
export function createInsertMenu(host) {
  const menu = document.createElement('div');
  menu.className = 'editor-menu editor-context-menu';
  menu.setAttribute('role', 'menu');
  menu.hidden = true;
  document.body.append(menu);
  let saved = null;
  // Scrolls already queued when the menu opened (the caret's own scroll) are not the user's.
  let armed = false;
  const { signal } = host;

  function close({ restore = false } = {}) {
    if (menu.hidden) return;
    menu.hidden = true;
    const editor = host.getEditor();
    if (restore && saved && editor) {
      editor.restoreSelection(saved);
      editor.view?.focus();
    }
    saved = null;
  }

  function imageAt(editor, event) {
    const img = event.target.closest?.('img');
    if (!img || !editor?.view) return null;
    const hit = editor.view.posAtCoords({ left: event.clientX, top: event.clientY });
    for (const pos of [hit?.inside, hit?.pos, hit ? hit.pos - 1 : null]) {
      if (pos === null || pos === undefined || pos < 0) continue;
      if (editor.view.state.doc.nodeAt(pos)?.type.name === 'image') return pos;
    }
    return null;
  }

  function open(event) {
    const editor = host.getEditor();
    if (!host.isActive() || !editor) return;
    const surface = event.target.closest?.('.wiki-editor-surface');
    if (!surface) return;
    const imagePos = imageAt(editor, event);
    if (imagePos !== null) {
      event.preventDefault();
      close();
      host.openImageTools(imagePos);
      return;
    }
    const cell = event.target.closest?.('td, th');
    if (cell && host.openColumnMenu?.(cell, event)) {
      event.preventDefault();
      close();
      return;
    }
    event.preventDefault();
    if (editor.getSelection().from === editor.getSelection().to) editor.setSelectionAtCoords(event.clientX, event.clientY);
    saved = editor.getSelection();
    const hasSelection = saved.from !== saved.to;
    menu.innerHTML = contextMenuItems({ hasSelection }).map((entry) =>
      `<button type="button" class="editor-menu-item" role="menuitem" data-insert="${escapeHtml(entry.id)}">${html(entry.labelKey)}</button>`).join('');
    menu.hidden = false;
    const at = placeMenu(event.clientX, event.clientY, menu.offsetWidth, menu.offsetHeight, window.innerWidth, window.innerHeight);
    menu.style.left = `${at.left}px`;
    menu.style.top = `${at.top}px`;
    armed = false;
    requestAnimationFrame(() => { armed = true; });
  }

  host.canvas.addEventListener('contextmenu', open, { signal });
  // A press inside keeps the editor's selection; the action applies where the user was.
  menu.addEventListener('mousedown', (event) => event.preventDefault(), { signal });
  menu.addEventListener('click', (event) => {
    const item = event.target.closest('[data-insert]');
    const editor = host.getEditor();
    if (!item || !editor) return;
    const selection = saved;
    close();
    if (selection) editor.restoreSelection(selection);
    const id = item.dataset.insert;
    if (id === 'formula') host.openFormula();
    else if (id === 'emoji') host.openEmoji();
    else editor.execCommand(id);
  }, { signal });
  document.addEventListener('mousedown', (event) => { if (!menu.contains(event.target)) close(); }, { signal, capture: true });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !menu.hidden) { event.preventDefault(); event.stopPropagation(); close({ restore: true }); }
  }, { signal, capture: true });
  window.addEventListener('resize', () => close(), { signal });
  window.addEventListener('scroll', (event) => { if (armed && !menu.contains(event.target)) close(); }, { signal, capture: true, passive: true });
  signal.addEventListener('abort', () => menu.remove());

  return { close, isOpen: () => !menu.hidden, element: menu };
}

// host: { container, shortcuts, groupOrder, formatShortcut(keys), onClose(), signal }
export function createShortcutPanel(host) {
  const panel = document.createElement('div');
  panel.className = 'editor-shortcut-panel';
  panel.setAttribute('role', 'dialog');
  panel.setAttribute('aria-label', t('gui.ux.docs.shortcuts'));
  panel.hidden = true;
  host.container.append(panel);

  function draw() {
    const groups = shortcutGroups(host.shortcuts(), host.groupOrder());
    panel.innerHTML = `<div class="editor-shortcut-head"><strong>${html('gui.ux.docs.shortcuts')}</strong>
        <button type="button" class="btn btn-ghost btn-xs" data-shortcut-close>${html('gui.close')}</button></div>
      <div class="editor-shortcut-groups">${groups.map((g) => `<section class="editor-shortcut-group" data-group="${escapeHtml(g.group)}">
        <h4>${html(`gui.editor.shortcuts.group.${g.group}`)}</h4>
        <dl>${g.entries.map((entry) => `<div class="editor-shortcut-row" data-shortcut="${escapeHtml(entry.id)}"><dt>${html(entry.labelKey)}</dt><dd><kbd>${escapeHtml(host.formatShortcut(entry.keys))}</kbd></dd></div>`).join('')}</dl>
      </section>`).join('')}</div>`;
  }
  function close() {
    if (panel.hidden) return;
    panel.hidden = true;
    host.onClose?.();
  }
  function toggle() {
    if (!panel.hidden) { close(); return; }
    draw();
    panel.hidden = false;
  }
  panel.addEventListener('click', (event) => { if (event.target.closest('[data-shortcut-close]')) close(); }, { signal: host.signal });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !panel.hidden) { event.preventDefault(); event.stopPropagation(); close(); }
  }, { signal: host.signal, capture: true });
  host.signal.addEventListener('abort', () => panel.remove());
  return { toggle, close, isOpen: () => !panel.hidden };
}
