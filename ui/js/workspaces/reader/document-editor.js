// Edit mode of the reader: the editor library's visual editor on the document's Markdown, a
// plain-text source mode, the menubar, find and replace, the editing dialogs, image staging
// (picked, pasted and dropped images wait in the back end's staging area until the save) and the
// save that turns the edited text plus staged images into a new version.
//
// Invariants: the baseline is the editor's own serialisation of the loaded body, so loading and
// switching modes without typing never counts as an edit; a failed save keeps the edit, the
// staged images and the excluded names, so a retry sends the same staged ids; staged images that
// were never saved are discarded when the editor goes; nothing is fetched from outside the page.
import { Api } from '../../api.js';
import { html, t, text } from '../../i18n.js';
import { store } from '../../store.js';
import { escapeHtml, formatError, icon } from '../../ui.js';
import { fenceBareJson, neutralizeImages, renderMarkdown } from '../../markdown.js';
import { buildStandaloneHtml, sanitizeExportFileName } from '../../document-export.js';
import { loadWikiEditor } from '../../wiki-editor-loader.js';
import { captureSourceAnchor, captureVisualAnchor, restoreSourceAnchor, restoreVisualAnchor } from '../../editor-position.js';
import { editorMenubarHtml, bindEditorMenubar, setEditorMenuState } from './editor-menubar.js';
import { createAiSession } from './editor-ai.js';
import { createFileOps } from './editor-files.js';
import { createShareFlow } from './editor-share.js';
import { createReviewMarkCard, createReviewPanel } from './editor-review.js';
import { kbLinkMarkdown, openKbPicker, storageLinkMarkdown } from './editor-kb.js';
import { storagePicker } from '../../storage-picker.js';
import { createImageToolbar } from './editor-image-tools.js';
import { createImageResize } from './editor-image-resize.js';
import { createTableTools } from './editor-table-tools.js';
import { createFrozenHeader, createTableColumnTools } from './editor-table-columns.js';
import { createInsertMenu, createShortcutPanel } from './editor-context-menu.js';
import {
  currentVersion, isHttpUrl, mediaMarkdown, sameBody, sourceBlockCommand, sourceFormula, sourceMarkCommand,
  sourceMatches, sourceReplaceAll, sourceTable, stagedImageMarkdown,
} from './editor-text.js';

const CODE_WRAP_KEY = 'lorvex.ui.editor.codeWrap';
const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp'];
const MIME_EXTENSION = { 'image/png': 'png', 'image/jpeg': 'jpg', 'image/gif': 'gif', 'image/webp': 'webp', 'image/bmp': 'bmp' };
const MAX_PASTED_IMAGE = 8 * 1024 * 1024;

const assetOf = (s) => ({ name: s.name, mime: s.mime, data_url: s.dataUrl });

export function editorErrorText(error) {
  if (String(error?.message ?? error) === 'WIKI_MARKDOWN_UNSAFE' || error?.code === 'WIKI_MARKDOWN_UNSAFE') return t('gui.editor.markdown_unsafe');
  return formatError(error);
}

function extensionOf(name) {
  const m = /\.([^./\\]+)$/.exec(String(name ?? ''));
  return m ? m[1].toLowerCase() : '';
}

function bytesToBase64(buffer) {
  const bytes = new Uint8Array(buffer);
  let out = '';
  for (let i = 0; i < bytes.length; i += 0x8000) out += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(out);
}

// Stages one pasted or dropped image file through the back end (Base64 content).
export async function stageImageBlob(docId, file) {
  const name = file.name && extensionOf(file.name) ? file.name : `image.${MIME_EXTENSION[file.type] ?? 'png'}`;
  if (!IMAGE_EXTENSIONS.includes(extensionOf(name))) throw Object.assign(new Error('unsupported'), { code: 'EDITOR_IMAGE_ONLY' });
  if (file.size > MAX_PASTED_IMAGE) throw Object.assign(new Error('too large'), { messageKey: 'gui.editor.image_intake.too_large' });
  const data = bytesToBase64(await file.arrayBuffer());
  return Api.editorStageAssetData({ documentId: docId, fileName: name, dataBase64: data });
}

export function signedIn() {
  const session = store.get('accountSession');
  return !!(store.get('vaultStatus')?.account_connected || session?.connected === true || session?.status === 'connected' || session?.status === 'active');
}

// host: { docId, doc (the reader's view record), mount (the element the editor fills), scroller,
//   isTable, onChange(markdown), onSaved(version), onModeChange(mode), stale(), openPrint(),
//   extensions }
export async function createDocumentEditor(host) {
  const { docId, doc } = host;
  const abort = new AbortController();
  const { signal } = abort;
  const body = fenceBareJson(doc.markdown ?? '');
  const draft = store.getDocumentDraft(docId);
  const restore = draft && draft.versionNo === doc.current_version_no && draft.baseline === body ? draft : null;
  const state = {
    baseline: restore ? restore.baseline : body,
    current: restore ? restore.markdown : body,
    staged: [],
    excluded: new Set(),
    mode: 'visual',
    saving: false,
    ready: false,
    editor: null,
    lib: null,
    findQuery: '',
    findIndex: 0,
  };
  const mount = host.mount;
  mount.innerHTML = `<div class="doc-editor" data-mode="visual">
    <div class="doc-editor-bar">
      ${editorMenubarHtml()}
      <span class="doc-editor-spacer"></span>
      <button type="button" class="btn btn-ghost btn-sm" data-editor-act="mode" title="${escapeHtml(t('gui.ux.docs.toggle_mode'))}">${html('gui.document_editor.source_mode')}</button>
      <button type="button" class="btn btn-secondary btn-sm" data-editor-act="save" disabled>${html('gui.document_editor.saved')}</button>
    </div>
    <div class="doc-editor-find" hidden>
      <input type="search" class="input input-sm" data-find-query placeholder="${escapeHtml(t('gui.editor.toolbar.find.placeholder'))}">
      <input type="text" class="input input-sm" data-find-replace placeholder="${escapeHtml(t('gui.editor.toolbar.find.replace_placeholder'))}">
      <span class="doc-editor-find-count" data-find-count></span>
      <button type="button" class="btn btn-ghost btn-xs" data-find="prev">${icon('chevron-up', 14)}</button>
      <button type="button" class="btn btn-ghost btn-xs" data-find="next">${icon('chevron-down', 14)}</button>
      <button type="button" class="btn btn-ghost btn-xs" data-find="replace">${html('gui.editor.toolbar.find.replace')}</button>
      <button type="button" class="btn btn-ghost btn-xs" data-find="replace-all">${html('gui.editor.toolbar.find.replace_all')}</button>
      <button type="button" class="btn btn-ghost btn-xs" data-find="close">${icon('x', 14)}</button>
    </div>
    <div class="doc-editor-canvas"><div class="doc-editor-visual reader-doc"></div>
      <textarea class="doc-editor-source" spellcheck="false" hidden></textarea>
      <div class="doc-editor-loading">${html('gui.document_editor.loading')}</div>
    </div>
    <div class="doc-editor-dialog" hidden></div>
  </div>`;
  const $ = (sel) => mount.querySelector(sel);
  const root = $('.doc-editor');
  const visual = $('.doc-editor-visual');
  const source = $('.doc-editor-source');
  const canvas = $('.doc-editor-canvas');
  const saveButton = $('[data-editor-act="save"]');
  const modeButton = $('[data-editor-act="mode"]');
  const dialog = $('.doc-editor-dialog');
  root.classList.toggle('code-wrap', localStorage.getItem(CODE_WRAP_KEY) === '1');
  const files = createFileOps({
    docId,
    replaceContent: (markdown) => replaceContent(markdown),
    insertMarkdown: (markdown) => insertMarkdown(markdown),
    stageAssets: (list) => keepStaged(list),
    confirm: (options) => store.confirm(options),
    toast: (message, type) => store.toast(message, type),
    runOperation: (key, label, work) => store.runOperation(key, label, work, { subjects: [docId] }),
    askUrl: () => openUrlDialog(),
  });
  const share = createShareFlow({
    docId,
    requireSavedContent: async () => {
      state.editor?.flushMarkdown();
      if (state.mode === 'source') state.current = source.value;
      if (state.saving || isDirty()) { store.toast(t('gui.ux.docs.save_before_processing'), 'warning'); return false; }
      return true;
    },
    confirm: (options) => store.confirm(options),
    toast: (message, type) => store.toast(message, type),
    runOperation: (key, label, work) => store.runOperation(key, label, work, { subjects: [docId] }),
    // The push review of the collaboration workspace; the share goes on once it closed.
    openPush: async () => {
      const m = await import('../push-review.js').catch(() => null);
      if (!m?.openPushDialog) { store.toast(t('gui.editor.toolbar.share.push_required'), 'warning'); return null; }
      return new Promise((resolve) => m.openPushDialog(docId, { docView: doc, onClose: resolve }));
    },
    onSessionExpired: () => { Api.vaultGetStatus().then((s) => store.updateVaultStatus(s), () => {}); },
  });
  const ai = createAiSession({
    container: canvas,
    docId,
    getEditor: () => (state.mode === 'source' ? null : state.editor),
    isSourceMode: () => state.mode === 'source',
    onBusy: () => updateMenuState(),
    onApplied: () => { state.editor?.flushMarkdown(); },
    onSessionExpired: () => { Api.vaultGetStatus().then((s) => store.updateVaultStatus(s), () => {}); },
    toast: (message, type) => store.toast(message, type),
    confirm: (options) => store.confirm(options),
  });

  const review = createReviewPanel({
    container: root,
    getEditor: () => (state.mode === 'source' ? null : state.editor),
    getTitle: () => doc.title ?? '',
    confirmSend: (chars) => ai.confirmSend('review', chars, 'ai'),
    toast: (message, type) => store.toast(message, type),
    onBusy: () => updateMenuState(),
    onClose: () => reviewCard.close(),
  });
  const reviewCard = createReviewMarkCard({
    canvas,
    signal,
    onLocate: (index) => review.locateByIndex(index),
    onFix: (index) => review.fixByIndex(index),
  });
  const imageTools = createImageToolbar({
    canvas,
    isActive: () => state.mode === 'visual' && !!state.editor,
    getEditor: () => state.editor,
    toast: (message, type) => store.toast(message, type),
    onReplace: async (pos) => {
      let path = null;
      try { path = await Api.pickPath({ purpose: 'editor_upload_image' }); } catch (error) { store.toast(error, 'error'); return; }
      if (!path) return;
      try {
        const staged = await store.runOperation(`editor-stage-asset:${docId}`, t('gui.editor.toolbar.insert.upload'), () => Api.editorStageAsset({ documentId: docId, path }), { subjects: [docId] });
        keepStaged([staged]);
        if (state.editor?.replaceImage(pos, staged.name, staged.name)) store.toast(t('gui.editor.image_toolbar.replaced'), 'success', 2000);
      } catch (error) {
        store.toast(error, 'error');
      }
    },
  });
  const imageResize = createImageResize({
    canvas,
    signal,
    isActive: () => state.mode === 'visual' && !!state.editor,
    getEditor: () => state.editor,
    onLiveWidth: (width) => imageTools.setLiveWidth(width),
  });
  const columnTools = createTableColumnTools({
    canvas,
    signal,
    docId,
    isActive: () => state.mode === 'visual' && !!state.editor,
    getEditor: () => state.editor,
    getLibrary: () => state.lib,
    toast: (message, type) => store.toast(message, type),
    onWidthsChanged: () => frozenHeader.update(),
  });
  const frozenHeader = createFrozenHeader({
    canvas,
    signal,
    scroller: host.scroller,
    isActive: () => state.mode === 'visual' && !!state.editor,
    topInset: () => $('.doc-editor-bar')?.offsetHeight ?? 0,
  });
  const tableTools = createTableTools({
    canvas,
    isActive: () => state.mode === 'visual' && !!state.editor,
    getEditor: () => state.editor,
    toast: (message, type) => store.toast(message, type),
    confirm: (options) => store.confirm(options),
    beforeStructuralChange: (table) => columnTools.forgetTable(table),
    insertTable: (rows, cols) => state.editor?.insertTable(rows, cols, { columnName: (i) => t('gui.editor.table_picker.col_default', { index: i }) }),
  });
  const insertMenu = createInsertMenu({
    canvas,
    signal,
    isActive: () => state.mode === 'visual' && !!state.editor,
    getEditor: () => state.editor,
    openFormula: () => openFormulaDialog(),
    openEmoji: () => openEmojiDialog(),
    openImageTools: (pos) => { state.editor?.restoreSelection({ from: pos, to: pos, node: true }); imageTools.openForImage(pos); },
    openColumnMenu: (cell, event) => columnTools.openForCell(cell, event),
  });
  const shortcutPanel = createShortcutPanel({
    container: root,
    signal,
    shortcuts: () => state.lib?.wikiEditorShortcuts ?? [],
    groupOrder: () => state.lib?.wikiShortcutGroupOrder ?? [],
    formatShortcut: (keys) => (state.lib?.formatShortcut ? state.lib.formatShortcut(keys) : keys),
    onClose: () => { if (state.mode === 'source') source.focus(); else state.editor?.view?.focus(); },
  });
  const isDirty = () => !sameBody(state.current, state.baseline);
  function refreshSaveButton() {
    const dirty = isDirty();
    saveButton.disabled = !state.ready || state.saving || !dirty;
    saveButton.className = `btn btn-sm ${dirty && !state.saving ? 'btn-primary' : 'btn-secondary'}`;
    saveButton.innerHTML = html(state.saving ? 'gui.document_editor.saving' : dirty ? 'gui.ux.docs.save' : 'gui.document_editor.saved');
    root.dataset.dirty = dirty ? '1' : '0';
  }
  function setCurrent(markdown) {
    state.current = markdown;
    if (isDirty()) store.setDocumentDraft(docId, { versionNo: doc.current_version_no, markdown, baseline: state.baseline });
    else store.setDocumentDraft(docId, null);
    refreshSaveButton();
    host.onChange?.(markdown);
  }

  // --- Mounting ------------------------------------------------------------------------------
  const labels = {
    copyCode: t('gui.editor.copy_code'), codeCopied: t('gui.editor.code_copied'), codeCopyFailed: t('gui.editor.code_copy_failed'),
    plainText: t('gui.editor.plain_text'), wrapCode: t('gui.editor.toolbar.edit.code_wrap'),
  };
  const largeTableLabels = {
    summary: t('gui.editor.large_table.summary'), addRow: t('gui.editor.large_table.add_row'), addColumn: t('gui.editor.large_table.add_column'),
    deleteRows: t('gui.editor.large_table.delete_row'), density: t('gui.editor.large_table.density'), deleteTable: t('gui.editor.large_table.delete_table'),
  };
  async function mountVisual(markdown) {
    const lib = state.lib ?? await loadWikiEditor();
    state.lib = lib;
    const editor = await lib.createWikiEditor(visual, markdown, (md) => { if (state.mode === 'visual') setCurrent(md); }, [...(doc.assets ?? []), ...state.staged.map(assetOf)], {
      labels,
      largeTableLabels,
      tableOnly: !!host.isTable,
      onLargeTableNotice: (kind, info) => {
        if (kind === 'formula-error') store.toast(t(`gui.editor.large_table.formula_error_${info?.code ?? 'value'}`), 'warning', 4000);
        else if (kind === 'limit') store.toast(t('gui.editor.large_table.limit', { actualKb: info?.actualKb ?? '' }), 'warning');
      },
      onDeleteLargeTable: async (target, remove) => {
        const ok = await store.confirm({ titleKey: target === 'table' ? 'gui.editor.large_table.delete_table' : 'gui.editor.large_table.delete_row', okDanger: true });
        if (ok === true) remove();
      },
      insertExternalLink: () => openLinkDialog(),
      onFormulaOpen: (element) => openFormulaDialog(element),
      onReviewSelect: (index, mark) => {
        if (review.isOpen()) reviewCard.show(review.cardModel(index), mark);
        host.onReviewSelect?.(index);
      },
      onNodeSelection: (info) => { imageTools.handleSelection(info); imageResize.handleSelection(info); host.onNodeSelection?.(info); },
    });
    if (signal.aborted) { editor.destroy(); return null; }
    return editor;
  }

  try {
    state.editor = await mountVisual(state.current);
    if (!state.editor) return null;
    if (!restore) {
      // The editor's own serialisation is the baseline: a load and re-serialise round trip
      // never counts as an edit.
      const serialised = state.editor.getMarkdown();
      state.baseline = serialised;
      state.current = serialised;
    }
  } catch (error) {
    if (signal.aborted) return null;
    if (String(error?.message) !== 'WIKI_MARKDOWN_UNSAFE') console.info('editor: the visual editor could not open the body', error?.stack ?? error);
    store.toast(String(error?.message) === 'WIKI_MARKDOWN_UNSAFE' ? t('gui.editor.markdown_unsafe') : text('gui.ux.docs.editor_load_failed', { error: formatError(error) }), 'warning', 6000);
    state.editor = null;
    state.mode = 'source';
  }
  state.ready = true;
  $('.doc-editor-loading').remove();
  // Column widths are view state of this device: shown once the editor is there.
  if (state.editor) columnTools.apply();
  applyMode();
  refreshSaveButton();

  function applyMode() {
    root.dataset.mode = state.mode;
    visual.hidden = state.mode !== 'visual';
    source.hidden = state.mode !== 'source';
    modeButton.innerHTML = html(state.mode === 'visual' ? 'gui.document_editor.source_mode' : 'gui.document_editor.visual_mode');
    modeButton.hidden = !!host.isTable;
    if (state.mode === 'source') source.value = state.current;
    updateMenuState();
    host.onModeChange?.(state.mode);
  }

  async function toggleMode() {
    if (!state.ready) return;
    if (state.mode === 'visual') {
      if (host.isTable) return;
      const anchor = state.editor ? captureVisualAnchor(visual, host.scroller) : null;
      state.editor?.flushMarkdown();
      if (state.editor) state.current = state.editor.getMarkdown();
      closeDialog();
      closeFind();
      if (review.isOpen()) review.close();
      reviewCard.close();
      imageTools.hide();
      imageResize.hide();
      tableTools.hide();
      columnTools.hide();
      frozenHeader.hide();
      insertMenu.close();
      menubar.closeAll();
      state.mode = 'source';
      applyMode();
      source.value = state.current;
      if (anchor) restoreSourceAnchor(source, anchor);
      host.onReviewClose?.();
      return;
    }
    const anchor = captureSourceAnchor(source);
    const textValue = source.value;
    modeButton.innerHTML = html('gui.document_reader.rendering_visual_mode');
    try {
      if (!state.editor) { state.editor = await mountVisual(textValue); if (state.editor) columnTools.apply(); }
      else state.editor.setMarkdown(textValue);
    } catch (error) {
      store.toast(editorErrorText(error), 'error');
      modeButton.innerHTML = html('gui.document_editor.visual_mode');
      return;
    }
    state.mode = 'visual';
    applyMode();
    // Reading the text back must give the text: an unchanged source stays unchanged.
    state.editor.flushMarkdown();
    setCurrent(sameBody(state.editor.getMarkdown(), textValue) ? textValue : state.editor.getMarkdown());
    restoreVisualAnchor(visual, host.scroller, anchor);
  }

  source.addEventListener('input', () => setCurrent(source.value), { signal });

  // --- Saving ------------------------------------------------------------------------------
  function snapshot() {
    if (state.mode === 'visual' && state.editor) {
      state.editor.flushMarkdown();
      return state.editor.getMarkdown();
    }
    return state.mode === 'source' ? source.value : state.current;
  }

  // File → Export: the current Markdown, or a standalone page of the rendered body, downloaded
  // under the title's file name; PDF goes through the reader's print dialog.
  function exportFile(kind) {
    if (!signedIn()) { store.toast(t('gui.ux.docs.export_requires_account'), 'warning'); return; }
    if (kind === 'pdf') { host.openPrint?.(); return; }
    const markdown = snapshot();
    const base = sanitizeExportFileName(doc.title);
    let blob;
    let name;
    if (kind === 'md') {
      blob = new Blob([markdown], { type: 'text/markdown;charset=utf-8' });
      name = `${base}.md`;
    } else if (kind === 'html') {
      // The renderer escapes every text; the template is inert, so nothing loads before the
      // images are reduced to the embedded ones.
      const tpl = document.createElement('template');
      tpl.innerHTML = renderMarkdown(markdown, [...(doc.assets ?? []), ...state.staged.map(assetOf)], { mode: 'document' });
      neutralizeImages(tpl.content, { keepDataUrls: true });
      const box = document.createElement('div');
      box.append(tpl.content);
      const page = buildStandaloneHtml(box.innerHTML, doc.title, document.documentElement.lang || 'en', { codeWrap: root.classList.contains('code-wrap') });
      blob = new Blob([page], { type: 'text/html;charset=utf-8' });
      name = `${base}.html`;
    } else {
      return;
    }
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }

  async function save() {
    if (!state.ready || state.saving) return false;
    const markdown = snapshot();
    if (sameBody(markdown, state.baseline)) {
      state.current = markdown;
      refreshSaveButton();
      return true;
    }
    const version = currentVersion(doc);
    if (!version) {
      store.toast(text('gui.ux.docs.current_version_not_found'), 'error');
      return false;
    }
    const sent = state.staged.map((s) => s.stagedId);
    state.saving = true;
    refreshSaveButton();
    try {
      const saved = await store.runOperation(`save-content:${docId}`, text('gui.ux.docs.save'), () => Api.docsSaveContent({
        documentId: docId, versionId: version.id, markdown, stagedAssets: sent, excludedAssets: [...state.excluded],
      }), { subjects: [docId] });
      const sentSet = new Set(sent);
      state.staged = state.staged.filter((s) => !sentSet.has(s.stagedId));
      state.excluded.clear();
      state.baseline = markdown;
      doc.markdown = markdown;
      if (state.mode === 'source' ? source.value === markdown : true) state.current = state.mode === 'source' ? source.value : (state.editor?.getMarkdown() ?? markdown);
      store.setDocumentDraft(docId, isDirty() ? { versionNo: saved?.version_no, markdown: state.current, baseline: markdown } : null);
      host.onSaved?.(saved, markdown);
      store.toast(text('gui.ux.docs.document_saved'), 'success', 2000);
      return true;
    } catch (error) {
      store.toast(text('gui.ux.docs.save_failed', { error: formatError(error) }), 'error', 6000);
      return false;
    } finally {
      state.saving = false;
      refreshSaveButton();
    }
  }
  saveButton.addEventListener('click', () => save(), { signal });
  modeButton.addEventListener('click', () => toggleMode(), { signal });

  // --- Staged images -------------------------------------------------------------------------
  function keepStaged(list) {
    const added = (list ?? []).filter((s) => s?.stagedId);
    if (!added.length) return;
    state.staged.push(...added);
    doc.assets = [...(doc.assets ?? []), ...added.map(assetOf)];
    state.editor?.addAssets(added.map(assetOf));
    host.onAssetsChanged?.();
  }
  function replaceContent(markdown) {
    if (state.mode === 'source' || !state.editor) {
      source.value = markdown;
      setCurrent(markdown);
      return;
    }
    state.editor.setMarkdown(markdown);
    state.editor.flushMarkdown();
  }
  function insertMarkdown(markdown) {
    if (state.mode === 'source') {
      const start = source.selectionStart;
      source.setRangeText(markdown, start, source.selectionEnd, 'end');
      setCurrent(source.value);
      return true;
    }
    try {
      if (state.editor?.insertMarkdownAtCursor(markdown)) return true;
    } catch (error) {
      store.toast(editorErrorText(error), 'error');
      return false;
    }
    store.toast(t('gui.editor.toolbar.error.insert_failed'), 'error');
    return false;
  }
  async function stageFiles(files) {
    for (const file of files) {
      try {
        const staged = await stageImageBlob(docId, file);
        keepStaged([staged]);
        insertMarkdown(stagedImageMarkdown(staged.name));
      } catch (error) {
        store.toast(error?.messageKey ? t(error.messageKey) : formatError(error), 'error');
      }
    }
  }
  async function stagePaths(paths) {
    for (const path of paths) {
      if (!IMAGE_EXTENSIONS.includes(extensionOf(path))) {
        store.toast(t('gui.editor.image_intake.unsupported'), 'warning');
        continue;
      }
      try {
        const staged = await store.runOperation(`editor-stage-asset:${docId}`, t('gui.editor.toolbar.insert.upload'), () => Api.editorStageAsset({ documentId: docId, path }), { subjects: [docId] });
        keepStaged([staged]);
        insertMarkdown(stagedImageMarkdown(staged.name));
      } catch (error) {
        store.toast(error, 'error');
      }
    }
  }
  visual.addEventListener('paste', (event) => {
    const data = event.clipboardData;
    if (!data || data.getData('text/plain')) return; // text (with an image rendition beside it) pastes as text
    const files = [...(data.files ?? [])].filter((f) => f.type.startsWith('image/'));
    if (!files.length) return;
    event.preventDefault();
    stageFiles(files);
  }, { signal, capture: true });
  visual.addEventListener('drop', (event) => {
    const files = [...(event.dataTransfer?.files ?? [])].filter((f) => f.type.startsWith('image/'));
    if (!files.length) return;
    event.preventDefault();
    stageFiles(files);
  }, { signal, capture: true });

  // A window file drop (paths) offered to the editor: taken only in visual mode over the canvas.
  function acceptDrop(payload) {
    if (state.mode !== 'visual' || !state.editor) return false;
    const ratio = window.devicePixelRatio || 1;
    const x = Number(payload?.x ?? -1) / ratio;
    const y = Number(payload?.y ?? -1) / ratio;
    const rect = canvas.getBoundingClientRect();
    if (x < rect.left || x > rect.right || y < rect.top || y > rect.bottom) return false;
    stagePaths(payload.paths ?? []);
    return true;
  }

  // --- Dialogs -------------------------------------------------------------------------------
  function closeDialog() {
    dialog.hidden = true;
    dialog.innerHTML = '';
  }
  function openDialog(inner, onSubmit) {
    const saved = state.editor?.getSelection?.();
    dialog.innerHTML = `<form class="doc-editor-dialog-card">${inner}
      <div class="doc-editor-dialog-actions"><button type="button" class="btn btn-ghost btn-sm" data-dialog-cancel>${html('gui.cancel')}</button>
      <button type="submit" class="btn btn-primary btn-sm">${html('gui.confirm')}</button></div></form>`;
    dialog.hidden = false;
    const form = dialog.querySelector('form');
    form.querySelector('input, textarea, select')?.focus();
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (saved) state.editor?.restoreSelection(saved);
      const keep = await onSubmit(form);
      if (keep !== true) closeDialog();
    });
    form.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') { event.preventDefault(); closeDialog(); state.editor?.restoreSelection?.(saved); }
      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) { event.preventDefault(); form.requestSubmit(); }
    });
    dialog.querySelector('[data-dialog-cancel]').addEventListener('click', () => { closeDialog(); state.editor?.restoreSelection?.(saved); });
    return form;
  }
  function openFormulaDialog(element = null) {
    let initial = '';
    let mode = 'inline';
    let pos = null;
    if (element) {
      try { initial = decodeURIComponent(element.dataset.formula ?? ''); } catch { initial = element.dataset.formula ?? ''; }
      mode = element.dataset.mode === 'display' ? 'display' : 'inline';
      pos = state.editor?.formulaPosAtElement(element) ?? null;
    }
    const form = openDialog(`<h3>${html('gui.editor.toolbar.insert.formula')}</h3>
      <textarea class="input" name="source" rows="3" spellcheck="false">${escapeHtml(initial)}</textarea>
      <label><input type="radio" name="mode" value="inline"${mode === 'inline' ? ' checked' : ''}> ${html('gui.document_editor.formula_inline')}</label>
      <label><input type="radio" name="mode" value="display"${mode === 'display' ? ' checked' : ''}> ${html('gui.document_editor.formula_block')}</label>
      <p class="doc-editor-dialog-error" hidden></p>`, async (f) => {
      const src = f.elements.source.value.trim();
      const chosen = f.elements.mode.value;
      const error = f.querySelector('.doc-editor-dialog-error');
      if (!src) { error.hidden = false; error.textContent = t('gui.document_editor.formula_required'); return true; }
      if (state.mode === 'source') { insertMarkdown(sourceFormula(src, chosen)); return false; }
      try {
        if (pos !== null) await state.editor.replaceFormulaAt(pos, src, chosen);
        else await state.editor.insertFormula(src, chosen);
      } catch {
        error.hidden = false;
        error.textContent = t('gui.document_editor.invalid_formula');
        return true;
      }
      return false;
    });
    void form;
  }
  function openLinkDialog() {
    return new Promise((resolve) => {
      const selected = state.editor?.getSelectionText?.() ?? '';
      openDialog(`<h3>${html('gui.ux.docs.link')}</h3>
        <input class="input" name="label" value="${escapeHtml(selected)}" placeholder="${escapeHtml(t('gui.editor.toolbar.media.label'))}">
        <input class="input" name="url" placeholder="https://">
        <p class="doc-editor-dialog-error" hidden></p>`, (f) => {
        const url = f.elements.url.value.trim();
        if (!isHttpUrl(url)) {
          const e = f.querySelector('.doc-editor-dialog-error');
          e.hidden = false;
          e.textContent = t('gui.editor.toolbar.error.url_invalid');
          return true;
        }
        resolve(mediaMarkdown({ type: 'link', url, label: f.elements.label.value }));
        return false;
      });
    });
  }
  function openUrlDialog() {
    return new Promise((resolve) => {
      const form = openDialog(`<h3>${html('gui.editor.toolbar.file.open_url')}</h3>
        <input class="input" name="url" placeholder="https://">
        <p class="doc-editor-dialog-error" hidden></p>`, (f) => {
        const url = f.elements.url.value.trim();
        if (!isHttpUrl(url)) {
          const e = f.querySelector('.doc-editor-dialog-error');
          e.hidden = false;
          e.textContent = t('gui.editor.toolbar.error.url_invalid');
          return true;
        }
        resolve(url);
        return false;
      });
      form.querySelector('[data-dialog-cancel]')?.addEventListener('click', () => resolve(null));
    });
  }
  function openMediaDialog() {
    openDialog(`<h3>${html('gui.editor.toolbar.insert.media')}</h3>
      <select class="input" name="type"><option value="image">${html('gui.editor.toolbar.media.image')}</option><option value="link">${html('gui.editor.toolbar.media.link')}</option><option value="video">${html('gui.editor.toolbar.media.video')}</option></select>
      <input class="input" name="url" placeholder="https://">
      <input class="input" name="label" placeholder="${escapeHtml(t('gui.editor.toolbar.media.label'))}">
      <p class="doc-editor-dialog-error" hidden></p>`, (f) => {
      const url = f.elements.url.value.trim();
      if (!isHttpUrl(url)) {
        const e = f.querySelector('.doc-editor-dialog-error');
        e.hidden = false;
        e.textContent = t('gui.editor.toolbar.error.url_invalid');
        return true;
      }
      const md = mediaMarkdown({ type: f.elements.type.value, url, label: f.elements.label.value });
      insertMarkdown(f.elements.type.value === 'video' ? `\n\n${md}\n\n` : md);
      return false;
    });
  }
  async function openEmojiDialog() {
    const lib = state.lib ?? await loadWikiEditor();
    const entries = lib.emojiEntries;
    const form = openDialog(`<h3>${html('gui.editor.toolbar.insert.emoji')}</h3>
      <input class="input" name="q" type="search" placeholder="${escapeHtml(t('gui.editor.toolbar.emoji.search'))}">
      <div class="doc-editor-emoji-list"></div>`, () => false);
    const list = form.querySelector('.doc-editor-emoji-list');
    const draw = () => {
      const q = form.elements.q.value.trim().toLowerCase();
      const groups = new Map();
      for (const e of entries) {
        if (q && ![e.emoji, e.description, ...e.aliases, ...e.tags, e.category].some((v) => String(v).toLowerCase().includes(q))) continue;
        if (!groups.has(e.category)) groups.set(e.category, []);
        groups.get(e.category).push(e);
      }
      list.innerHTML = [...groups].map(([cat, items]) => `<div class="doc-editor-emoji-group"><div class="doc-editor-emoji-cat">${escapeHtml(cat)}</div>${items.slice(0, 400).map((e) => `<button type="button" class="doc-editor-emoji" data-emoji="${escapeHtml(e.emoji)}" title="${escapeHtml(e.description)}">${e.emoji}</button>`).join('')}</div>`).join('');
    };
    draw();
    form.elements.q.addEventListener('input', draw);
    list.addEventListener('click', (event) => {
      const b = event.target.closest('[data-emoji]');
      if (!b) return;
      closeDialog();
      if (state.mode === 'source') insertMarkdown(b.dataset.emoji);
      else state.editor?.insertText(b.dataset.emoji);
    });
  }
  function openTableDialog() {
    openDialog(`<h3>${html('gui.editor.toolbar.insert.table')}</h3>
      <label>${html('gui.editor.table_picker.rows')} <input class="input input-sm" type="number" name="rows" min="1" max="1000" value="3"></label>
      <label>${html('gui.editor.table_picker.cols')} <input class="input input-sm" type="number" name="cols" min="1" max="60" value="3"></label>`, (f) => {
      const rows = Number(f.elements.rows.value) || 3;
      const cols = Number(f.elements.cols.value) || 3;
      const columnName = (i) => t('gui.editor.table_picker.col_default', { index: i });
      if (state.mode === 'source') {
        const table = sourceTable(rows, cols, columnName);
        const at = source.selectionStart;
        source.setRangeText(table.text, at, source.selectionEnd, 'start');
        source.setSelectionRange(at + table.selectFrom, at + table.selectTo);
        setCurrent(source.value);
      } else {
        state.editor?.insertTable(rows, cols, { columnName });
      }
      return false;
    });
  }

  // --- Find and replace ----------------------------------------------------------------------
  const findPanel = $('.doc-editor-find');
  const findInput = findPanel.querySelector('[data-find-query]');
  const replaceInput = findPanel.querySelector('[data-find-replace]');
  const findCount = findPanel.querySelector('[data-find-count]');
  function showCount(index, total) {
    findCount.textContent = total ? t('gui.editor.toolbar.find.matches', { current: index + 1, total }) : t('gui.editor.toolbar.find.no_results');
  }
  function runFind(step = 0) {
    const query = findInput.value;
    if (!query) { findCount.textContent = ''; state.editor?.clearSearch(); return; }
    if (state.mode === 'source') {
      const matches = sourceMatches(source.value, query);
      if (!matches.length) { showCount(0, 0); return; }
      state.findIndex = ((state.findIndex + step) % matches.length + matches.length) % matches.length;
      source.focus();
      source.setSelectionRange(matches[state.findIndex], matches[state.findIndex] + query.length);
      showCount(state.findIndex, matches.length);
      return;
    }
    const found = state.editor?.findText(query, state.findIndex + step) ?? { count: 0, index: -1 };
    state.findIndex = Math.max(0, found.index);
    showCount(found.index, found.count);
  }
  function openFind() {
    findPanel.hidden = false;
    const selected = state.mode === 'source' ? source.value.slice(source.selectionStart, source.selectionEnd) : (state.editor?.getSelectionText() ?? '');
    if (selected && !selected.includes('\n')) findInput.value = selected;
    findInput.focus();
    findInput.select();
    state.findIndex = 0;
    runFind(0);
  }
  function closeFind() {
    findPanel.hidden = true;
    state.editor?.clearSearch();
  }
  findInput.addEventListener('input', () => { state.findIndex = 0; runFind(0); }, { signal });
  findInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') { event.preventDefault(); runFind(event.shiftKey ? -1 : 1); }
    if (event.key === 'Escape') { event.preventDefault(); closeFind(); }
  }, { signal });
  findPanel.addEventListener('click', (event) => {
    const act = event.target.closest('[data-find]')?.dataset.find;
    if (!act) return;
    const query = findInput.value;
    const replacement = replaceInput.value;
    if (act === 'close') closeFind();
    else if (act === 'next') runFind(1);
    else if (act === 'prev') runFind(-1);
    else if (act === 'replace' && query) {
      if (state.mode === 'source') {
        const matches = sourceMatches(source.value, query);
        const at = matches.find((m) => m === source.selectionStart) ?? matches[0];
        if (at !== undefined) {
          source.setRangeText(replacement, at, at + query.length, 'end');
          setCurrent(source.value);
        }
      } else {
        state.editor?.replaceText(query, replacement, false);
      }
      runFind(0);
    } else if (act === 'replace-all' && query) {
      let count = 0;
      if (state.mode === 'source') {
        const r = sourceReplaceAll(source.value, query, replacement);
        source.value = r.text;
        count = r.count;
        setCurrent(source.value);
      } else {
        count = state.editor?.replaceText(query, replacement, true) ?? 0;
      }
      store.toast(t('gui.editor.toolbar.find.replaced_all', { count }), 'success', 2000);
      runFind(0);
    }
  }, { signal });

  // --- Menubar -------------------------------------------------------------------------------
  const whenVisual = (fn) => (arg) => {
    if (!state.ready) { store.toast(t('gui.document_editor.loading'), 'info', 1500); return; }
    fn(arg);
  };
  const sourceCommand = (name) => {
    const r = ['bold', 'italic', 'inline-code'].includes(name)
      ? sourceMarkCommand(source.value, source.selectionStart, source.selectionEnd, name, t('gui.ux.docs.placeholder_text'))
      : sourceBlockCommand(source.value, source.selectionStart, source.selectionEnd, name);
    if (!r) return;
    source.value = r.text;
    source.focus();
    source.setSelectionRange(r.start, r.end);
    setCurrent(source.value);
  };
  const handlers = {
    fileOpen: () => (host.extensions?.fileOpen ? host.extensions.fileOpen() : files.openFile()),
    fileOpenUrl: () => (host.extensions?.fileOpenUrl ? host.extensions.fileOpenUrl() : files.openUrl()),
    fileExport: (kind) => (host.extensions?.fileExport ? host.extensions.fileExport(kind, snapshot()) : exportFile(kind)),
    insertBlock: whenVisual((name) => {
      if (name === 'hr') { insertMarkdown(state.mode === 'source' ? '\n\n---\n\n' : '\n\n---\n\n'); return; }
      if (state.mode === 'source') { sourceCommand(name); return; }
      if (!state.editor?.execCommand(name)) store.toast(t('gui.document_editor.command_unavailable'), 'warning');
    }),
    // The size picker in visual mode; source mode asks for the size in a dialog.
    insertTable: whenVisual(() => {
      if (host.extensions?.insertTable) { host.extensions.insertTable(); return; }
      if (state.mode === 'visual' && tableTools.openInsert({ anchor: $('[data-menu-button="insert"]') })) return;
      openTableDialog();
    }),
    insertExcel: () => (host.extensions?.insertExcel ? host.extensions.insertExcel() : files.insertExcel()),
    insertKbDoc: whenVisual(async () => {
      if (host.extensions?.insertKb) { host.extensions.insertKb('doc'); return; }
      const item = await openKbPicker({ mode: 'doc', signedIn: signedIn() });
      if (item) insertMarkdown(kbLinkMarkdown(item));
    }),
    insertKbTable: whenVisual(async () => {
      if (host.extensions?.insertKb) { host.extensions.insertKb('table'); return; }
      const item = await openKbPicker({ mode: 'table', signedIn: signedIn() });
      if (item?.markdown) insertMarkdown(`\n\n${item.markdown}\n\n`);
    }),
    insertFormula: whenVisual(() => openFormulaDialog()),
    insertEmoji: whenVisual(() => openEmojiDialog()),
    insertUpload: async () => {
      let path = null;
      try { path = await Api.pickPath({ purpose: 'editor_upload_image' }); } catch (error) { store.toast(error, 'error'); return; }
      if (path) stagePaths([path]);
    },
    insertMedia: whenVisual(() => openMediaDialog()),
    insertFromStorage: async () => {
      if (host.extensions?.insertFromStorage) { host.extensions.insertFromStorage(); return; }
      const picked = await storagePicker.pick();
      if (picked?.url) insertMarkdown(storageLinkMarkdown(picked));
    },
    insertLink: whenVisual(async () => {
      const md = await openLinkDialog();
      if (md) insertMarkdown(md);
    }),
    editCommand: (name) => {
      if (state.mode === 'source') {
        if (name === 'undo' || name === 'redo') return;
        sourceCommand(name);
        return;
      }
      if (!state.editor?.execCommand(name)) store.toast(t('gui.document_editor.command_unavailable'), 'warning');
    },
    editCopy: async () => {
      const value = state.mode === 'source'
        ? (source.selectionStart !== source.selectionEnd ? source.value.slice(source.selectionStart, source.selectionEnd) : source.value)
        : (state.editor?.copySelection() ?? '');
      if (!value) { store.toast(t('gui.editor.toolbar.edit.copy_empty'), 'warning'); return; }
      try { await navigator.clipboard.writeText(value); } catch { store.toast(t('gui.editor.toolbar.edit.paste_use_shortcut'), 'warning'); }
    },
    editPaste: async () => {
      let value = '';
      try { value = await navigator.clipboard.readText(); } catch { store.toast(t('gui.editor.toolbar.edit.paste_use_shortcut'), 'warning'); return; }
      if (value) insertMarkdown(value);
    },
    editFind: () => openFind(),
    viewCodeWrap: () => {
      const on = localStorage.getItem(CODE_WRAP_KEY) !== '1';
      localStorage.setItem(CODE_WRAP_KEY, on ? '1' : '0');
      root.classList.toggle('code-wrap', on);
    },
    aiRun: whenVisual((action) => {
      if (host.extensions?.aiRun) { host.extensions.aiRun(action); return; }
      if (!signedIn()) { store.toast(t('gui.editor.toolbar.access.not_connected'), 'warning'); return; }
      ai.start(action);
    }),
    aiReview: whenVisual(() => {
      if (host.extensions?.aiReview) { host.extensions.aiReview(); return; }
      if (!signedIn()) { store.toast(t('gui.editor.toolbar.access.not_connected'), 'warning'); return; }
      if (ai.isBusy() || review.isBusy()) { store.toast(t('gui.editor.toolbar.ai.busy'), 'info'); return; }
      review.open();
    }),
    shareRun: (target) => (host.extensions?.shareRun ? host.extensions.shareRun(target) : share.run(target)),
  };
  const menubar = bindEditorMenubar(root.querySelector('.editor-menubar'), handlers, {
    signal,
    onMenuOpen: (name) => {
      updateMenuState();
      if (name === 'share' && !host.extensions?.shareAccess) share.load().then(updateMenuState);
      if (name === 'ai' && !host.extensions?.aiAccess && signedIn()) ai.refreshAccess().then(updateMenuState);
      host.extensions?.onMenuOpen?.(name, updateMenuState);
    },
  });
  function updateMenuState() {
    setEditorMenuState(root, {
      sourceMode: state.mode === 'source',
      signedIn: signedIn(),
      exportAllowed: signedIn(),
      aiBusy: !!host.extensions?.aiBusy?.() || ai.isBusy() || review.isBusy(),
      aiAccess: host.extensions?.aiAccess?.() ?? ai.access(),
      shareAccess: host.extensions?.shareAccess?.() ?? share.access(),
    });
  }

  // --- Keys ----------------------------------------------------------------------------------
  root.addEventListener('keydown', (event) => {
    if (event.isComposing || event.target.closest('.doc-editor-dialog')) return;
    const mod = event.ctrlKey || event.metaKey;
    if (!mod) return;
    const key = event.key.toLowerCase();
    if (key === 's') { event.preventDefault(); save(); } else if (key === '\\') { event.preventDefault(); toggleMode(); } else if (key === 'f') { event.preventDefault(); openFind(); } else if (key === 'o') { event.preventDefault(); handlers.fileOpen(); } else if (key === '/' && event.target.closest('.doc-editor-canvas')) { event.preventDefault(); shortcutPanel.toggle(); }
  }, { signal });
  const beforeUnload = (event) => { if (isDirty()) { event.preventDefault(); event.returnValue = ''; } };
  window.addEventListener('beforeunload', beforeUnload, { signal });

  // --- Leaving -------------------------------------------------------------------------------
  function discardStaged(ids) {
    if (!ids.length) return;
    Api.editorDiscardStaged({ documentId: docId, stagedIds: ids }).catch((error) => console.info('editor: staged images not discarded', error?.code ?? error));
  }
  async function guard() {
    if (state.saving) {
      store.toast(t('gui.ux.docs.wait_for_save'), 'warning');
      return false;
    }
    state.editor?.flushMarkdown();
    if (state.mode === 'source') state.current = source.value;
    if (!isDirty()) return true;
    const choice = await store.confirm({ titleKey: 'gui.ux.docs.unsaved_changes_title', bodyHtml: text('gui.ux.docs.unsaved_changes_body'), okTextKey: 'gui.ux.docs.save', alternativeTextKey: 'gui.ux.docs.discard' });
    if (choice === true) return (await save()) && !isDirty();
    if (choice === 'alternative') {
      discard();
      return true;
    }
    return false;
  }
  // Back to the baseline: the draft and the staged images go at once, the visual document is
  // rebuilt on the next tick only while the reader is still shown.
  function discard() {
    store.setDocumentDraft(docId, null);
    discardStaged(state.staged.map((s) => s.stagedId));
    state.staged = [];
    state.excluded.clear();
    state.current = state.baseline;
    source.value = state.baseline;
    refreshSaveButton();
    setTimeout(() => {
      if (!signal.aborted && mount.isConnected) {
        try { state.editor?.setMarkdown(state.baseline); } catch { /* the baseline was shown before */ }
      }
    }, 0);
  }
  const releaseGuard = store.requestNavigationGuard(guard);

  function dispose() {
    if (signal.aborted) return;
    abort.abort();
    releaseGuard();
    if (isDirty()) store.setDocumentDraft(docId, { versionNo: doc.current_version_no, markdown: state.current, baseline: state.baseline });
    else store.setDocumentDraft(docId, null);
    discardStaged(state.staged.map((s) => s.stagedId));
    state.staged = [];
    ai.destroy();
    review.destroy();
    imageTools.destroy();
    tableTools.destroy();
    state.editor?.destroy();
    state.editor = null;
  }

  return {
    get mode() { return state.mode; },
    get editor() { return state.editor; },
    get staged() { return state.staged; },
    isDirty,
    isSaving: () => state.saving,
    getMarkdown: () => (state.mode === 'source' ? source.value : (state.editor ? state.editor.getMarkdown() : state.current)),
    save,
    guard,
    discard,
    toggleMode,
    insertMarkdown,
    keepStaged,
    acceptDrop,
    excludeAsset(name) {
      state.excluded.add(name);
      state.staged = state.staged.filter((s) => s.name !== name);
      doc.assets = (doc.assets ?? []).filter((a) => a.name !== name);
      host.onAssetsChanged?.();
    },
    replaceContent,
    updateMenuState,
    closeMenus: () => menubar.closeAll(),
    openFind,
    dispose,
  };
}
