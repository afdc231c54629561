// The local cover image of a document: choosing one through the native picker, removing it,
// the size label, and the cover part of the reader's overflow menu.
//
// Invariants: choosing and removing only touch the local vault (the cover commands); nothing
// here calls the remote platform. A cancelled pick changes nothing. The menu reloads the cover
// each time it opens, and answers that arrive after the menu's signal aborted are dropped.
import { Api } from './api.js';
import { html, text } from './i18n.js';
import { store } from './store.js';
import { formatBytes } from './format.js';
import { escapeHtml } from './ui.js';

export const COVER_PICK_PURPOSE = 'doc_cover_image';

function firstPath(picked) {
  if (picked === null || picked === undefined || picked === '') return null;
  return Array.isArray(picked) ? picked[0] ?? null : picked;
}

// The stored cover (`dataUrl`, `name`, `size`) or null when nothing was chosen.
export async function pickDocumentCover(documentId) {
  const path = firstPath(await Api.pickPath({ purpose: COVER_PICK_PURPOSE }));
  if (!path) return null;
  return Api.docCoverSet({ documentId, path });
}

function coverError(error) {
  const detail = error && typeof error === 'object' && error.error && typeof error.error === 'object' ? error.error : error;
  if (detail?.code === 'COVER_INVALID') return text('gui.editor.toolbar.cover.invalid');
  return error;
}

function coverMarkup(cover) {
  if (!cover) {
    return `<div class="doc-cover-menu-row"><span class="doc-cover-none">${html('gui.editor.toolbar.cover.none')}</span>` +
      `<button type="button" class="btn btn-sm" data-cover-action="set">${html('gui.editor.toolbar.cover.set')}</button></div>`;
  }
  return `<div class="doc-cover-menu-row"><img class="doc-cover-thumb" src="${escapeHtml(cover.dataUrl)}" alt="">` +
    `<span class="doc-cover-meta"><span class="doc-cover-name">${escapeHtml(cover.name ?? '')}</span>` +
    `<span class="doc-cover-size">${escapeHtml(formatBytes(cover.size))}</span></span>` +
    `<button type="button" class="btn btn-sm" data-cover-action="set">${html('gui.editor.toolbar.cover.replace')}</button>` +
    `<button type="button" class="btn btn-sm btn-danger" data-cover-action="clear">${html('gui.editor.toolbar.cover.remove')}</button></div>`;
}

// Fills `container` with the cover part of `menu` each time the menu opens (its `toggle` event,
// or at once when it is open) until `signal` aborts.
export function bindDocumentCoverMenu(container, docId, menu, signal) {
  let sequence = 0;
  const live = () => !signal?.aborted && container.isConnected;
  const load = async () => {
    const mine = ++sequence;
    let cover = null;
    try {
      cover = await Api.docCoverGet({ documentId: docId });
    } catch (error) {
      if (live() && mine === sequence) store.toast(coverError(error), 'error');
      return;
    }
    if (!live() || mine !== sequence) return;
    container.innerHTML = coverMarkup(cover && cover.dataUrl ? cover : null);
  };
  const onClick = async (event) => {
    const button = event.target.closest?.('[data-cover-action]');
    if (!button || !container.contains(button)) return;
    button.disabled = true;
    try {
      if (button.dataset.coverAction === 'set') {
        const saved = await pickDocumentCover(docId);
        if (saved && live()) store.toast(text('gui.editor.toolbar.cover.saved'), 'success');
      } else {
        await Api.docCoverClear({ documentId: docId });
        if (live()) store.toast(text('gui.editor.toolbar.cover.removed'), 'success');
      }
    } catch (error) {
      if (live()) store.toast(coverError(error), 'error');
    } finally {
      button.disabled = false;
    }
    if (live()) await load();
  };
  const onToggle = (event) => {
    if (event?.newState === undefined || event.newState === 'open') load();
  };
  container.addEventListener('click', onClick, { signal });
  menu?.addEventListener?.('toggle', onToggle, { signal });
  const isOpen = menu && (menu.open === true || menu.matches?.(':popover-open'));
  if (!menu || isOpen) load();
}
