// The editor's file operations: open a local file or a web page into the document (replacing the
// whole body, after a danger confirmation) and insert an Excel table at the caret. Parsing and
// image staging run on this device; a web page is fetched by the platform only after a frozen
// confirmation of the exact endpoint.
import { Api } from '../../api.js';
import { t } from '../../i18n.js';
import { escapeHtml, formatError } from '../../ui.js';
import { isHttpUrl } from './editor-text.js';

export function editorErrorTextOf(error) {
  if (String(error?.message ?? error) === 'WIKI_MARKDOWN_UNSAFE' || error?.code === 'WIKI_MARKDOWN_UNSAFE') return t('gui.editor.markdown_unsafe');
  if (error?.code === 'URL_IMPORT_FAILED') return t('gui.editor.toolbar.error.url_import_failed');
  if (error?.code === 'EDITOR_CONFIRMATION_STALE') return t('gui.editor.toolbar.error.confirmation_stale');
  return formatError(error);
}

// host: { docId, replaceContent(markdown) (throws WIKI_MARKDOWN_UNSAFE), insertMarkdown(markdown)
//   → false when nothing was inserted, stageAssets(list), confirm(options), toast(message, type),
//   runOperation(key, label, work), askUrl() → the address or null }
export function createFileOps(host) {
  function replace(markdown) {
    try {
      host.replaceContent(markdown);
      return true;
    } catch (error) {
      host.toast(editorErrorTextOf(error), 'error');
      return false;
    }
  }

  async function openFile() {
    let path = null;
    try { path = await Api.pickPath({ purpose: 'editor_open' }); } catch (error) { host.toast(formatError(error), 'error'); return; }
    if (!path) return;
    const ok = await host.confirm({ titleKey: 'gui.editor.toolbar.file.replace_title', bodyHtml: escapeHtml(t('gui.editor.toolbar.file.replace_body', { name: String(path).split(/[\\/]/).pop() })), okDanger: true });
    if (ok !== true) return;
    let result;
    try {
      result = await host.runOperation(`editor-import:${host.docId}`, t('gui.editor.toolbar.file.open'), () => Api.editorImportFile({ path, documentId: host.docId }));
    } catch (error) {
      host.toast(editorErrorTextOf(error), 'error');
      return;
    }
    if (result?.scannedPdf) { host.toast(t('gui.editor.toolbar.file.scanned_pdf'), 'warning'); return; }
    host.stageAssets(result?.stagedAssets ?? []);
    if (!replace(String(result?.markdown ?? ''))) return;
    const warnings = (result?.warnings ?? []).length;
    if (warnings) host.toast(t('gui.editor.toolbar.file.import_warnings', { count: warnings }), 'warning');
  }

  async function openUrl(given) {
    const url = String(given ?? (await host.askUrl()) ?? '').trim();
    if (!url) return;
    if (!isHttpUrl(url)) { host.toast(t('gui.editor.toolbar.error.url_invalid'), 'warning'); return; }
    let confirmation;
    try { confirmation = await Api.editorRemoteConfirmation({ kind: 'url' }); } catch (error) { host.toast(editorErrorTextOf(error), 'error'); return; }
    const rows = [
      [t('gui.editor.toolbar.file.url'), url],
      [t('gui.editor.toolbar.confirm.boundary'), t(`gui.editor.toolbar.boundary.${confirmation.dataBoundary}`)],
      [t('gui.editor.toolbar.confirm.endpoint'), confirmation.endpoint],
    ];
    const bodyHtml = `<dl class="editor-ai-confirm">${rows.map(([k, v]) => `<dt>${escapeHtml(k)}</dt><dd>${escapeHtml(v)}</dd>`).join('')}</dl><p>${escapeHtml(t('gui.editor.toolbar.file.replace_notice'))}</p>`;
    const ok = await host.confirm({ titleKey: 'gui.editor.toolbar.file.open_url', bodyHtml, okDanger: true });
    if (ok !== true) return;
    let result;
    try {
      result = await host.runOperation(`editor-url-import:${host.docId}`, t('gui.editor.toolbar.file.open_url'), () => Api.editorUrlImport({ confirmationId: confirmation.confirmationId, url }));
    } catch (error) {
      host.toast(editorErrorTextOf(error), 'error');
      return;
    }
    const markdown = String(result?.markdown ?? '');
    if (!markdown.trim()) { host.toast(t('gui.editor.toolbar.error.url_import_failed'), 'error'); return; }
    replace(markdown);
  }

  async function insertExcel() {
    let path = null;
    try { path = await Api.pickPath({ purpose: 'editor_insert_xlsx' }); } catch (error) { host.toast(formatError(error), 'error'); return; }
    if (!path) return;
    let result;
    try {
      result = await host.runOperation(`editor-import:${host.docId}`, t('gui.editor.toolbar.insert.excel'), () => Api.editorImportFile({ path, documentId: host.docId }));
    } catch (error) {
      host.toast(editorErrorTextOf(error), 'error');
      return;
    }
    host.stageAssets(result?.stagedAssets ?? []);
    const markdown = String(result?.markdown ?? '').trim();
    if (!markdown) { host.toast(t('gui.editor.toolbar.insert.excel_empty'), 'warning'); return; }
    host.insertMarkdown(`\n\n${markdown}\n\n`);  // a refused insertion is reported by the editor
  }

  return { openFile, openUrl, insertExcel };
}
