// The editor's keyboard shortcuts: one table that the key handling, the menus and the cheat sheet
// all read, so a key shown anywhere is the key that works. "Mod" is Ctrl, or Command on Apple
// platforms; formatShortcut shows the platform's key.
export const wikiShortcutGroupOrder = ['marks', 'blocks', 'selection', 'document'];

const V = ['visual'];
const VS = ['visual', 'source'];
export const wikiEditorShortcuts = Object.freeze([
  { id: 'bold', group: 'marks', keys: 'Mod+B', surfaces: V, labelKey: 'gui.ux.docs.bold' },
  { id: 'italic', group: 'marks', keys: 'Mod+I', surfaces: V, labelKey: 'gui.ux.docs.italic' },
  { id: 'inline-code', group: 'marks', keys: 'Mod+E', surfaces: V, labelKey: 'gui.ux.docs.inline_code' },
  { id: 'link', group: 'marks', keys: 'Mod+K', surfaces: V, labelKey: 'gui.ux.docs.link' },
  { id: 'heading-1', group: 'blocks', keys: 'Mod+Alt+1', surfaces: V, labelKey: 'gui.ux.docs.heading_1' },
  { id: 'heading-2', group: 'blocks', keys: 'Mod+Alt+2', surfaces: V, labelKey: 'gui.ux.docs.heading_2' },
  { id: 'heading-3', group: 'blocks', keys: 'Mod+Alt+3', surfaces: V, labelKey: 'gui.ux.docs.heading_3' },
  { id: 'paragraph', group: 'blocks', keys: 'Mod+Alt+0', surfaces: V, labelKey: 'gui.ux.docs.paragraph' },
  { id: 'indent', group: 'blocks', keys: 'Tab', surfaces: V, labelKey: 'gui.ux.docs.indent' },
  { id: 'outdent', group: 'blocks', keys: 'Shift+Tab', surfaces: V, labelKey: 'gui.ux.docs.outdent' },
  { id: 'task-toggle', group: 'blocks', keys: 'Space', surfaces: V, labelKey: 'gui.ux.docs.task_toggle' },
  { id: 'hard-break', group: 'blocks', keys: 'Shift+Enter', surfaces: V, labelKey: 'gui.ux.docs.hard_break' },
  { id: 'undo', group: 'selection', keys: 'Mod+Z', surfaces: VS, labelKey: 'gui.ux.docs.undo' },
  { id: 'redo', group: 'selection', keys: 'Mod+Y', surfaces: VS, labelKey: 'gui.ux.docs.redo' },
  { id: 'copy', group: 'selection', keys: 'Mod+C', surfaces: VS, labelKey: 'gui.editor.toolbar.edit.copy' },
  { id: 'paste', group: 'selection', keys: 'Mod+V', surfaces: VS, labelKey: 'gui.editor.toolbar.edit.paste' },
  { id: 'find', group: 'selection', keys: 'Mod+F', surfaces: VS, labelKey: 'gui.editor.toolbar.edit.find' },
  { id: 'save', group: 'document', keys: 'Mod+S', surfaces: VS, labelKey: 'gui.ux.docs.save' },
  { id: 'shortcuts', group: 'document', keys: 'Mod+/', surfaces: VS, labelKey: 'gui.ux.docs.shortcuts' },
  { id: 'toggle-mode', group: 'document', keys: 'Mod+\\', surfaces: VS, labelKey: 'gui.ux.docs.toggle_mode' },
].map((entry) => Object.freeze(entry)));

export function shortcutById(id) {
  return wikiEditorShortcuts.find((entry) => entry.id === id) ?? null;
}

function isApplePlatform() {
  const nav = globalThis.navigator;
  const platform = nav?.userAgentData?.platform ?? nav?.platform ?? '';
  return /mac|iphone|ipad|ipod/i.test(platform);
}

export function formatShortcut(keys, apple = isApplePlatform()) {
  return String(keys ?? '').split('+').map((part) => (part === 'Mod' ? (apple ? '⌘' : 'Ctrl') : part)).join('+');
}
