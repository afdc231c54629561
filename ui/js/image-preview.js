// The URL image viewer: one shared modal for pictures known only by their address (the data
// workspace's images), with download, copy and close; a click on the backdrop closes it.
import { Api } from './api.js';
import { attr, html, text } from './i18n.js';
import { store } from './store.js';
import { icon } from './ui.js';

let modal = null;

// The file name to save under: the given one (slashes turned into "_") unless it is itself a web
// address; else the last path segment of the source, decoded; else "image".
export function previewFileName(src, filename) {
  const given = String(filename ?? '').trim();
  if (given && !/^[a-z][a-z0-9+.-]*:\/\//i.test(given)) return given.replace(/[\\/]/g, '_');
  let segment = '';
  try {
    segment = new URL(String(src ?? ''), 'http://localhost/').pathname.split('/').filter(Boolean).pop() ?? '';
  } catch {
    segment = '';
  }
  try {
    segment = decodeURIComponent(segment);
  } catch { /* kept as it stands */ }
  segment = segment.replace(/[\\/]/g, '_');
  return segment || 'image';
}

export function closeUrlImagePreview() {
  if (modal?.open) modal.close();
}

function ensureModal() {
  if (modal?.isConnected) return modal;
  modal = document.createElement('dialog');
  modal.className = 'modal-card url-image-preview';
  modal.innerHTML = `<div class="url-image-preview-bar">
    <button type="button" class="btn btn-ghost btn-xs" data-preview="download">${icon('download', 14)}${html('gui.chat.download')}</button>
    <button type="button" class="btn btn-ghost btn-xs" data-preview="copy">${icon('copy', 14)}${html('gui.data.image_copy')}</button>
    <button type="button" class="btn btn-ghost btn-icon" data-preview="close" ${attr('aria-label', 'gui.close')}>${icon('x', 16)}</button></div>
    <img class="url-image-preview-img" alt="">`;
  document.body.append(modal);
  modal.addEventListener('click', async (event) => {
    if (event.target === modal) { closeUrlImagePreview(); return; }
    const b = event.target.closest('[data-preview]');
    if (!b) return;
    const { src, fileName } = modal.dataset;
    if (b.dataset.preview === 'close') closeUrlImagePreview();
    else if (b.dataset.preview === 'download') {
      try {
        const result = await Api.dataImageSave({ url: src, fileName });
        const path = typeof result === 'string' ? result : result?.path;
        if (path) store.toast(text('gui.data.image_saved', { path }), 'success');
      } catch (error) {
        store.toast(error, 'error');
      }
    } else if (b.dataset.preview === 'copy') {
      await copyImage(src);
    }
  });
  return modal;
}

// The picture on the clipboard as its own image type (PNG when the type is not an image type);
// when that fails, its address.
async function copyImage(src) {
  try {
    const response = await fetch(src);
    if (!response.ok) throw new Error(String(response.status));
    const blob = await response.blob();
    const type = /^image\//.test(blob.type) ? blob.type : 'image/png';
    await navigator.clipboard.write([new ClipboardItem({ [type]: blob.type === type ? blob : new Blob([blob], { type }) })]);
    store.toast(text('gui.data.image_copied'), 'success');
  } catch {
    try {
      await navigator.clipboard.writeText(src);
      store.toast(text('gui.data.image_url_copied'), 'info');
    } catch (error) {
      store.toast(error, 'error');
    }
  }
}

export function openUrlImagePreview({ src, alt = '', filename = '' } = {}) {
  const dialog = ensureModal();
  dialog.dataset.src = String(src ?? '');
  dialog.dataset.fileName = previewFileName(src, filename);
  const img = dialog.querySelector('.url-image-preview-img');
  img.src = String(src ?? '');
  img.alt = String(alt ?? '');
  if (!dialog.open) dialog.showModal();
  return dialog;
}
