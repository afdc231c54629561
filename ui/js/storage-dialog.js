// The small modal the storage views share: a header with the title, the body, an error line and a
// footer with cancel (or close) and, when a submit key is given, the submit button. The submit
// handler gets `field` (an element of the form by selector), `fail` (show a message), `clearError`,
// `setBusy` and `close`; the dialog removes itself when closed and then calls `onClose`.
import { attr, html, isMessage, renderText } from './i18n.js';
import { escapeHtml, formatError, icon } from './ui.js';

export function openDialog(titleKey, body, submitKey, className, onSubmit, onClose) {
  const dialog = document.createElement('dialog');
  dialog.className = `modal-card storage-dialog ${className ?? ''}`.trim();
  dialog.innerHTML = `<form method="dialog" class="storage-dialog-form">
    <div class="modal-header"><h2 class="modal-title">${html(titleKey)}</h2>
      <button type="button" class="btn btn-icon btn-ghost" data-dialog-act="close" ${attr('aria-label', 'gui.close')}>${icon('x', 15)}</button></div>
    <div class="modal-body"></div>
    <p class="form-error storage-dialog-error" role="alert" hidden></p>
    <div class="modal-footer">
      <button type="button" class="btn" data-dialog-act="cancel">${html(submitKey ? 'gui.cancel' : 'gui.close')}</button>
      ${submitKey ? `<button type="submit" class="btn btn-primary" data-dialog-act="submit">${html(submitKey)}</button>` : ''}
    </div></form>`;
  const bodyHost = dialog.querySelector('.modal-body');
  if (typeof body === 'string') bodyHost.innerHTML = body;
  else if (body) bodyHost.append(body);
  const error = dialog.querySelector('.storage-dialog-error');
  const submit = dialog.querySelector('[data-dialog-act="submit"]');
  let closed = false;
  let busy = false;

  const close = () => {
    if (closed) return;
    closed = true;
    if (dialog.open) dialog.close();
    dialog.remove();
    onClose?.();
  };
  const ctx = {
    dialog,
    field: (selector) => dialog.querySelector(selector),
    fail: (message) => {
      error.innerHTML = typeof message === 'string' ? escapeHtml(message)
        : renderText(isMessage(message) ? message : formatError(message));
      error.hidden = false;
    },
    clearError: () => {
      error.textContent = '';
      error.hidden = true;
    },
    setBusy: (value) => {
      busy = !!value;
      if (submit) submit.disabled = busy;
      dialog.classList.toggle('is-busy', busy);
    },
    close,
  };
  dialog.querySelector('[data-dialog-act="close"]').addEventListener('click', close);
  dialog.querySelector('[data-dialog-act="cancel"]').addEventListener('click', close);
  dialog.addEventListener('cancel', (e) => { e.preventDefault(); if (!busy) close(); });
  dialog.querySelector('form').addEventListener('submit', async (e) => {
    e.preventDefault();
    if (busy || !onSubmit) return;
    ctx.clearError();
    await onSubmit(ctx);
  });
  document.body.append(dialog);
  dialog.showModal();
  return ctx;
}
