// The chat's image viewer: a modal over one picture of a group (an answer's images, a question's
// thumbnails, an agent task's pictures, the finished staged images), read with
// `chat_attachment_read`, with previous and next (buttons and the arrow keys, disabled at the
// ends), a counter, download, save and close. One viewer at a time; closing drops the picture
// and the list, and a read that finishes after the viewer moved on is dropped.
import { Api } from '../../api.js';
import { attr, html, text } from '../../i18n.js';
import { store } from '../../store.js';
import { icon } from '../../ui.js';

let current = null;

export function closeImageViewer() {
  if (!current) return;
  const { dialog, abort } = current;
  current = null;
  abort.abort();
  if (dialog.open) dialog.close();
  dialog.remove();
}

const isImageDataUrl = (value) => typeof value === 'string' && /^data:image\/[a-z0-9.+-]+;base64,/i.test(value);

// items: [{ attachmentId }]; onSave(item) opens the save dialog for a picture.
export function openImageViewer(items, index = 0, { onSave = null } = {}) {
  const list = (Array.isArray(items) ? items : []).filter((x) => x && typeof x.attachmentId === 'string' && x.attachmentId);
  if (!list.length) return null;
  closeImageViewer();
  const abort = new AbortController();
  const { signal } = abort;
  const dialog = document.createElement('dialog');
  dialog.className = 'modal-card chat-image-viewer';
  dialog.innerHTML = `<div class="chat-image-viewer-bar"><span class="chat-image-viewer-count"></span><span class="chat-image-viewer-actions">
    <button type="button" class="btn btn-ghost btn-xs" data-viewer="download">${icon('download', 14)}${html('gui.chat.download')}</button>
    <button type="button" class="btn btn-ghost btn-xs" data-viewer="save">${icon('save', 14)}${html('gui.chat.save_to_kb')}</button>
    <button type="button" class="btn btn-ghost btn-icon" data-viewer="close" ${attr('aria-label', 'gui.close')}>${icon('x', 16)}</button></span></div>
    <div class="chat-image-viewer-stage">
      <button type="button" class="btn btn-ghost btn-icon chat-image-viewer-nav" data-viewer="prev" ${attr('aria-label', 'gui.chat.image_previous')}>${icon('chevron-left', 20)}</button>
      <img class="chat-image-viewer-img" alt="">
      <button type="button" class="btn btn-ghost btn-icon chat-image-viewer-nav" data-viewer="next" ${attr('aria-label', 'gui.chat.image_next')}>${icon('chevron-right', 20)}</button>
    </div>`;
  document.body.append(dialog);
  const state = { dialog, abort, list, index: Math.min(Math.max(0, Number(index) || 0), list.length - 1), seq: 0 };
  current = state;
  const img = dialog.querySelector('.chat-image-viewer-img');
  const several = list.length > 1;
  for (const b of dialog.querySelectorAll('.chat-image-viewer-nav')) b.hidden = !several;
  dialog.querySelector('[data-viewer="save"]').hidden = !onSave;

  async function show() {
    const mine = ++state.seq;
    const item = state.list[state.index];
    img.removeAttribute('src');
    dialog.querySelector('.chat-image-viewer-count').textContent = several ? `${state.index + 1} / ${state.list.length}` : '';
    dialog.querySelector('[data-viewer="prev"]').disabled = state.index === 0;
    dialog.querySelector('[data-viewer="next"]').disabled = state.index === state.list.length - 1;
    try {
      const read = await Api.chatAttachmentRead({ attachmentId: item.attachmentId });
      if (current !== state || mine !== state.seq) return;
      if (!isImageDataUrl(read?.dataUrl)) throw new Error('not an image');
      item.mime = read.mime ?? item.mime;
      img.src = read.dataUrl;
    } catch {
      if (current === state && mine === state.seq) store.toast(text('gui.chat.image_load_failed'), 'error');
    }
  }
  const go = (delta) => {
    const next = state.index + delta;
    if (next < 0 || next >= state.list.length) return;
    state.index = next;
    show();
  };
  dialog.addEventListener('click', async (event) => {
    const b = event.target.closest('[data-viewer]');
    if (!b) {
      if (event.target === dialog) closeImageViewer();
      return;
    }
    const item = state.list[state.index];
    switch (b.dataset.viewer) {
      case 'prev': go(-1); break;
      case 'next': go(1); break;
      case 'close': closeImageViewer(); break;
      case 'save': onSave?.(item); break;
      case 'download':
        try {
          const result = await Api.chatAttachmentSave({ attachmentId: item.attachmentId });
          const path = typeof result === 'string' ? result : result?.path;
          if (path) store.toast(text('gui.chat.image_saved', { path }), 'success');
        } catch (error) {
          store.toast(error, 'error');
        }
        break;
      default: break;
    }
  }, { signal });
  dialog.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowLeft') go(-1);
    else if (event.key === 'ArrowRight') go(1);
  }, { signal });
  dialog.addEventListener('cancel', (event) => { event.preventDefault(); closeImageViewer(); }, { signal });
  dialog.showModal();
  show();
  return {
    get index() { return state.index; },
    close: closeImageViewer,
  };
}
