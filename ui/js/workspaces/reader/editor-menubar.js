// The editor's menubar: File, Insert, Edit, AI and Share menus whose items name a handler and an
// optional argument. The reader supplies the handlers; an item naming an unknown handler is a
// programming error. Insert and AI are visual-mode only; Share shows only with a signed-in
// account; each AI item and share target can carry the reason it is disabled.
import { html, t } from '../../i18n.js';
import { escapeHtml } from '../../ui.js';

export const AI_MENU_ACTIONS = ['continue', 'polish', 'rewrite', 'expand', 'shorten', 'translate', 'summarize',
  'outline', 'mermaid-generate', 'image-generate', 'video-generate', 'create'];
export const SHARE_TARGETS = ['wechat', 'weibo'];

export const HANDLER_NAMES = ['fileOpen', 'fileOpenUrl', 'fileExport', 'insertBlock', 'insertTable', 'insertExcel',
  'insertKbDoc', 'insertKbTable', 'insertFormula', 'insertEmoji', 'insertUpload', 'insertMedia', 'insertFromStorage',
  'insertLink', 'editCommand', 'editCopy', 'editPaste', 'editFind', 'viewCodeWrap', 'aiRun', 'aiReview', 'shareRun'];

export function aiActionLabelKey(action) {
  const short = { 'mermaid-generate': 'mermaid', 'image-generate': 'image', 'video-generate': 'video' }[action] ?? action;
  return `gui.editor.toolbar.ai.${short}`;
}

const item = (handler, arg, labelKey, extra = '') =>
  `<button type="button" class="editor-menu-item" role="menuitem" data-handler="${handler}"${arg ? ` data-arg="${escapeHtml(arg)}"` : ''}${extra}>${html(labelKey)}</button>`;
const divider = '<div class="editor-menu-divider" role="separator"></div>';

export function editorMenubarHtml() {
  const menus = {
    file: [
      item('fileOpen', '', 'gui.editor.toolbar.file.open'),
      item('fileOpenUrl', '', 'gui.editor.toolbar.file.open_url'),
      divider,
      item('fileExport', 'md', 'gui.editor.toolbar.file.export_md'),
      item('fileExport', 'html', 'gui.editor.toolbar.file.export_html'),
      item('fileExport', 'pdf', 'gui.editor.toolbar.file.export_pdf'),
    ],
    insert: [
      item('insertBlock', 'paragraph', 'gui.ux.docs.paragraph'),
      item('insertBlock', 'h1', 'gui.ux.docs.heading_1'),
      item('insertBlock', 'h2', 'gui.ux.docs.heading_2'),
      item('insertBlock', 'h3', 'gui.ux.docs.heading_3'),
      item('insertBlock', 'bullet-list', 'gui.editor.toolbar.insert.bullet_list'),
      item('insertBlock', 'ordered-list', 'gui.editor.toolbar.insert.ordered_list'),
      item('insertBlock', 'task-list', 'gui.editor.toolbar.insert.task_list'),
      item('insertBlock', 'quote', 'gui.editor.toolbar.insert.quote'),
      item('insertBlock', 'code-block', 'gui.editor.toolbar.insert.code_block'),
      item('insertBlock', 'hr', 'gui.editor.toolbar.insert.hr'),
      divider,
      item('insertTable', '', 'gui.editor.toolbar.insert.table'),
      item('insertExcel', '', 'gui.editor.toolbar.insert.excel'),
      item('insertKbDoc', '', 'gui.editor.toolbar.insert.kb_doc'),
      item('insertKbTable', '', 'gui.editor.toolbar.insert.kb_table'),
      divider,
      item('insertFormula', '', 'gui.editor.toolbar.insert.formula'),
      item('insertEmoji', '', 'gui.editor.toolbar.insert.emoji'),
      item('insertUpload', '', 'gui.editor.toolbar.insert.upload'),
      item('insertMedia', '', 'gui.editor.toolbar.insert.media'),
      item('insertFromStorage', '', 'gui.editor.toolbar.insert.storage'),
      item('insertLink', '', 'gui.ux.docs.link'),
    ],
    edit: [
      item('editCommand', 'undo', 'gui.ux.docs.undo', ' data-needs-visual="1"'),
      item('editCommand', 'redo', 'gui.ux.docs.redo', ' data-needs-visual="1"'),
      divider,
      item('editCommand', 'bold', 'gui.ux.docs.bold'),
      item('editCommand', 'italic', 'gui.ux.docs.italic'),
      item('editCommand', 'inline-code', 'gui.ux.docs.inline_code'),
      divider,
      item('editCopy', '', 'gui.editor.toolbar.edit.copy'),
      item('editPaste', '', 'gui.editor.toolbar.edit.paste'),
      item('editFind', '', 'gui.editor.toolbar.edit.find'),
      item('viewCodeWrap', '', 'gui.editor.toolbar.edit.code_wrap'),
    ],
    ai: [
      ...AI_MENU_ACTIONS.map((a) => item('aiRun', a, aiActionLabelKey(a), ` data-ai="${a}"`)),
      divider,
      item('aiReview', '', 'gui.editor.toolbar.ai.review', ' data-ai="review"'),
      '<div class="editor-menu-note" data-ai-note hidden></div>',
    ],
    share: [
      ...SHARE_TARGETS.map((target) => item('shareRun', target, `gui.editor.toolbar.share.${target}`, ` data-share="${target}"`)),
      '<div class="editor-menu-note" data-share-note hidden></div>',
    ],
  };
  const button = (name, key) => `<div class="editor-menu-root" data-menu="${name}">
      <button type="button" class="btn btn-ghost btn-sm editor-menu-button" aria-haspopup="menu" data-menu-button="${name}">${html(key)}</button>
      <div class="editor-menu" role="menu" hidden>${menus[name].join('')}</div>
    </div>`;
  return `<nav class="editor-menubar" role="menubar">
    ${button('file', 'gui.editor.toolbar.menu.file')}
    ${button('insert', 'gui.editor.toolbar.menu.insert')}
    ${button('edit', 'gui.editor.toolbar.menu.edit')}
    ${button('ai', 'gui.editor.toolbar.menu.ai')}
    ${button('share', 'gui.editor.toolbar.menu.share')}
  </nav>`;
}

// Opens and closes the menus and calls the handler an item names (with its argument).
export function bindEditorMenubar(container, handlers, { onMenuOpen, signal } = {}) {
  for (const el of container.querySelectorAll('[data-handler]')) {
    if (!HANDLER_NAMES.includes(el.dataset.handler) || typeof handlers[el.dataset.handler] !== 'function') {
      throw new Error(`Unknown editor menu action: ${el.dataset.handler}`);
    }
  }
  const closeAll = (except = null) => {
    for (const menu of container.querySelectorAll('.editor-menu')) if (menu !== except) menu.hidden = true;
  };
  container.addEventListener('click', (event) => {
    const button = event.target.closest('[data-menu-button]');
    if (button) {
      const menu = button.parentElement.querySelector('.editor-menu');
      const open = menu.hidden;
      closeAll(menu);
      menu.hidden = !open;
      if (open) onMenuOpen?.(button.dataset.menuButton, menu);
      return;
    }
    const it = event.target.closest('[data-handler]');
    if (!it || it.disabled || it.getAttribute('aria-disabled') === 'true') return;
    closeAll();
    handlers[it.dataset.handler](it.dataset.arg ?? null);
  }, { signal });
  // A press keeps the editor's selection: menus act where the user was.
  container.addEventListener('mousedown', (event) => {
    if (event.target.closest('[data-handler], [data-menu-button]')) event.preventDefault();
  }, { signal });
  document.addEventListener('mousedown', (event) => {
    if (!container.contains(event.target)) closeAll();
  }, { signal, capture: true });
  document.addEventListener('keydown', (event) => { if (event.key === 'Escape') closeAll(); }, { signal });
  return { closeAll };
}

// state: { sourceMode, signedIn, aiBusy, aiAccess: { action: reason|null }, shareAccess:
// { target: reason|null }, exportAllowed }
export function setEditorMenuState(container, state) {
  const visualOnly = ['insert', 'ai'];
  for (const name of visualOnly) {
    const root = container.querySelector(`[data-menu="${name}"]`);
    if (root) root.hidden = !!state.sourceMode;
  }
  const share = container.querySelector('[data-menu="share"]');
  if (share) share.hidden = !state.signedIn;
  for (const el of container.querySelectorAll('[data-needs-visual]')) el.disabled = !!state.sourceMode;
  for (const el of container.querySelectorAll('[data-handler="fileExport"]')) {
    el.disabled = !state.exportAllowed;
    el.title = state.exportAllowed ? '' : t('gui.ux.docs.export_requires_account');
  }
  const url = container.querySelector('[data-handler="fileOpenUrl"]');
  if (url) url.disabled = !state.signedIn;
  const notes = [];
  for (const el of container.querySelectorAll('[data-ai]')) {
    const reason = state.aiBusy ? t('gui.editor.toolbar.ai.busy') : (state.aiAccess?.[el.dataset.ai] ?? null);
    el.disabled = !!reason;
    el.title = reason ?? '';
  }
  const aiNote = container.querySelector('[data-ai-note]');
  if (aiNote) {
    const reason = !state.signedIn ? t('gui.editor.toolbar.access.not_connected') : null;
    aiNote.hidden = !reason;
    aiNote.textContent = reason ?? '';
  }
  for (const el of container.querySelectorAll('[data-share]')) {
    const reason = state.shareAccess?.[el.dataset.share] ?? null;
    el.disabled = !!reason;
    if (reason) notes.push(`${t(`gui.editor.toolbar.share.${el.dataset.share}`)}: ${reason}`);
  }
  const shareNote = container.querySelector('[data-share-note]');
  if (shareNote) {
    shareNote.hidden = notes.length === 0;
    shareNote.textContent = notes.join('\n');
  }
}
