// The deck-style dialog of the chat workspace: a turn about to write a slide deck waits until the
// user picks a built-in theme, the AI's own design, or a custom template (also one uploaded here),
// or cancels. One dialog serves every session: the stream registry hands it each prompt, also of a
// session that is not on screen; a prompt that comes while another is shown waits its turn.
//
// Invariants: a request is shown or queued once; every prompt that leaves the screen is resolved
// in the registry; it is answered with exactly one of select or cancel, except when its turn has
// already ended (nothing waits for it then); set-as-default is never sent for the AI design; an
// upload reports in the dialog's banner, every other failure toasts.
import { Api } from '../../api.js';
import { attr, html, t, text } from '../../i18n.js';
import { store } from '../../store.js';
import { escapeHtml, formatError, icon } from '../../ui.js';
import {
  BUILTIN_DECK_THEMES, DeckPromptQueue, deckLookOf, freePreviewColour, initialSelection, mergeTemplate,
  sameSelection, selectionPayload, suggestedThemeOf, templatesOf, validPalette,
} from './deck-style-rules.js';

const SELECT_FAILED_TOAST_MS = 8000;

// The text of an upload failure: the catalogue text of its message key, else its message.
function uploadErrorText(error) {
  const detail = error?.error && typeof error.error === 'object' ? error.error : error;
  const key = detail?.message_key;
  if (typeof key === 'string' && t(key) !== key) return formatError(error);
  if (typeof detail?.message === 'string' && detail.message) return detail.message;
  return formatError(error);
}

// A small slide: the page colour, a title bar, an accent rule and two text lines.
function slidePreview({ page, primary, accent, textColour, look = 'classic' }) {
  const dark = look === 'cinema';
  const band = look === 'banner' ? `<span class="deck-pv-banner" style="background:${primary}"></span>` : '';
  const titleColour = dark ? '#FFFFFF' : primary;
  const lineColour = dark ? 'rgb(255 255 255 / 55%)' : textColour;
  return `<span class="deck-pv" style="background:${page}">${band}` +
    `<span class="deck-pv-title" style="background:${titleColour}"></span>` +
    `<span class="deck-pv-rule" style="background:${accent}"></span>` +
    `<span class="deck-pv-line" style="background:${lineColour}"></span>` +
    `<span class="deck-pv-line is-short" style="background:${lineColour}"></span></span>`;
}

function badge(key) {
  return `<span class="deck-card-badge">${html(key)}</span>`;
}

// hooks: isDisposed(), isOwnTurn(prompt) (the prompt belongs to the turn this view runs),
// stopOwnTurn() (stops it like the stop key).
export function createDeckStyleDialog(hooks = {}) {
  const queue = new DeckPromptQueue();
  let dialog = null;
  // The prompt on screen: its selection, palette, look and template list.
  let shown = null;
  let uploading = false;
  let disposed = false;

  function ensureDialog() {
    if (dialog?.isConnected) return dialog;
    dialog = document.createElement('dialog');
    dialog.className = 'modal-card chat-deck-dialog';
    dialog.setAttribute('aria-labelledby', 'chat-deck-title');
    dialog.innerHTML = `<div class="modal-header"><h2 class="modal-title" id="chat-deck-title">${html('gui.chat.deck_template_title')}</h2>
        <button type="button" class="btn btn-icon btn-ghost" data-deck-act="close" ${attr('aria-label', 'gui.close')}>${icon('x', 15)}</button></div>
      <div class="modal-body">
        <p class="chat-deck-outline"></p>
        <div class="chat-error-banner chat-deck-error" role="alert" hidden></div>
        <div class="chat-deck-cards" role="radiogroup" ${attr('aria-label', 'gui.chat.deck_template_title')}></div>
        <label class="chat-deck-default"><input type="checkbox" class="chat-deck-default-box"><span>${html('gui.chat.deck_template_set_default')}</span></label>
      </div>
      <div class="modal-footer">
        <button type="button" class="btn chat-deck-stop" data-deck-act="stop">${icon('stop', 13)}${html('gui.chat.stop_generation')}</button>
        <span class="chat-deck-footer-gap"></span>
        <button type="button" class="btn" data-deck-act="cancel">${html('gui.cancel')}</button>
        <button type="button" class="btn btn-primary" data-deck-act="confirm">${html('gui.chat.deck_template_confirm')}</button>
      </div>`;
    document.body.append(dialog);
    dialog.addEventListener('click', (e) => {
      // A click on the backdrop lands on the dialog element itself.
      if (e.target === dialog) { cancelShown(); return; }
      const act = e.target.closest('[data-deck-act]')?.dataset.deckAct;
      if (act === 'close' || act === 'cancel') cancelShown();
      else if (act === 'confirm') confirmShown();
      else if (act === 'stop') stopShown();
      const card = e.target.closest('.deck-card');
      if (card && !act) onCard(card);
    });
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      cancelShown();
    });
    return dialog;
  }

  const q = (s) => dialog.querySelector(s);

  // --- Drawing ---------------------------------------------------------------------------------

  function cardsHtml() {
    const { selection, palette, look, templates, suggested } = shown;
    const cards = [];
    const sel = (candidate) => sameSelection(selection, candidate);
    for (const theme of BUILTIN_DECK_THEMES) {
      const me = { kind: 'builtin', name: theme.id };
      cards.push(`<button type="button" class="deck-card${sel(me) ? ' is-selected' : ''}" role="radio" aria-checked="${sel(me)}" data-kind="builtin" data-name="${theme.id}">` +
        slidePreview({ page: theme.surface, primary: theme.primary, accent: theme.accent, textColour: theme.text }) +
        `<span class="deck-card-name">${html(theme.nameKey)}${suggested === theme.id ? badge('gui.chat.deck_template_recommended') : ''}</span>` +
        `<span class="deck-card-desc">${html(`${theme.nameKey}_desc`)}</span></button>`);
    }
    if (palette) {
      const me = { kind: 'free' };
      cards.push(`<button type="button" class="deck-card${sel(me) ? ' is-selected' : ''}" role="radio" aria-checked="${sel(me)}" data-kind="free" data-look="${look}">` +
        slidePreview({ page: freePreviewColour(look, palette.primary), primary: palette.primary, accent: palette.accent, textColour: palette.text, look }) +
        `<span class="deck-card-name">${html('gui.chat.deck_template_free')} · ${html(`gui.chat.deck_look_${look}`)}</span>` +
        `<span class="deck-card-desc">${html('gui.chat.deck_template_free_desc')}</span></button>`);
    }
    for (const tpl of templates) {
      const me = { kind: 'template', templateId: tpl.id };
      cards.push(`<button type="button" class="deck-card is-template${sel(me) ? ' is-selected' : ''}" role="radio" aria-checked="${sel(me)}" data-kind="template" data-template-id="${escapeHtml(tpl.id)}">` +
        `<span class="deck-pv deck-pv-file">${icon('file', 22)}<span class="deck-pv-ext">.pptx</span></span>` +
        `<span class="deck-card-name"><span class="deck-card-title">${escapeHtml(tpl.name)}</span>${tpl.isActive ? badge('gui.rag.deck_template_active') : ''}</span></button>`);
    }
    cards.push(`<button type="button" class="deck-card is-upload" data-kind="upload"${uploading ? ' disabled' : ''}>` +
      `<span class="deck-pv deck-pv-file">${icon('upload', 22)}</span>` +
      `<span class="deck-card-name">${html('gui.chat.deck_template_upload_card')}</span>` +
      `<span class="deck-card-desc">${html('gui.chat.deck_template_upload_hint')}</span></button>`);
    return cards.join('');
  }

  function drawCards() {
    q('.chat-deck-cards').innerHTML = cardsHtml();
    const free = shown.selection.kind === 'free';
    const box = q('.chat-deck-default-box');
    box.disabled = free;
    if (free) box.checked = false;
  }

  function showError(message) {
    const banner = q('.chat-deck-error');
    banner.textContent = message ?? '';
    banner.hidden = !message;
  }

  function present(prompt) {
    ensureDialog();
    const suggested = suggestedThemeOf(prompt);
    shown = {
      prompt, selection: initialSelection(prompt), palette: validPalette(prompt.palette),
      look: deckLookOf(prompt.look), templates: templatesOf(prompt), suggested,
    };
    const title = typeof prompt.title === 'string' && prompt.title.trim() ? prompt.title : t('gui.chat.tool.name.generate_pptx');
    const count = Number(prompt.slideCount) || 0;
    q('.chat-deck-outline').textContent = t('gui.chat.deck_template_outline_text', {
      prefix: t('gui.chat.deck_template_outline_prefix'), title,
      slides: t('gui.chat.deck_template_outline_slides', { count }),
    });
    dialog.dataset.requestId = prompt.requestId;
    showError(null);
    q('.chat-deck-default-box').checked = false;
    drawCards();
    if (!dialog.open) dialog.showModal();
    q('.deck-card.is-selected')?.focus();
  }

  // Takes the prompt off the screen and out of the registry; the next one is shown unless the
  // caller shows it itself.
  function retire({ advance = true } = {}) {
    const prompt = shown?.prompt ?? null;
    shown = null;
    uploading = false;
    if (prompt) hooks.streams?.resolveDeckTemplatePrompt?.(prompt.requestId);
    const next = queue.advance();
    if (next && advance && !disposed) present(next);
    else if (!next && dialog?.open) dialog.close();
    return { prompt, next };
  }

  // --- Actions ---------------------------------------------------------------------------------

  function onCard(card) {
    if (!shown) return;
    const kind = card.dataset.kind;
    if (kind === 'upload') { upload(); return; }
    if (kind === 'builtin') shown.selection = { kind, name: card.dataset.name };
    else if (kind === 'template') shown.selection = { kind, templateId: card.dataset.templateId };
    else if (kind === 'free' && shown.palette) shown.selection = { kind };
    drawCards();
    q('.deck-card.is-selected')?.focus();
  }

  async function upload() {
    if (!shown || uploading) return;
    const mine = shown;
    showError(null);
    let path;
    try {
      const picked = await Api.pickPath({ purpose: 'deck_template' });
      path = Array.isArray(picked) ? picked[0] ?? null : picked;
    } catch (error) {
      if (shown === mine) showError(uploadErrorText(error));
      return;
    }
    if (!path || shown !== mine || disposed) return;
    uploading = true;
    drawCards();
    try {
      const saved = await Api.deckTemplateSave({ path, activate: false });
      if (shown !== mine || disposed) return;
      if (saved && typeof saved.id === 'string') {
        mine.templates = mergeTemplate(mine.templates, saved);
        mine.selection = { kind: 'template', templateId: saved.id };
      }
    } catch (error) {
      if (shown === mine) showError(uploadErrorText(error));
    } finally {
      if (shown === mine) {
        uploading = false;
        drawCards();
      }
    }
  }

  function confirmShown() {
    if (!shown) return;
    const selection = selectionPayload(shown.selection, q('.chat-deck-default-box').checked);
    const { prompt } = retire();
    Api.chatDeckTemplateSelect({ requestId: prompt.requestId, selection }).catch(() => {
      store.toast(text('gui.error.operation_incomplete'), 'error', SELECT_FAILED_TOAST_MS);
    });
  }

  function sendCancel(prompt) {
    Promise.resolve().then(() => Api.chatDeckTemplateCancel({ requestId: prompt.requestId })).catch(() => {});
  }

  function cancelShown({ advance = true } = {}) {
    if (!shown) return null;
    const { prompt } = retire({ advance });
    sendCancel(prompt);
    return prompt;
  }

  function stopShown() {
    if (!shown) return;
    const prompt = cancelShown({ advance: false });
    if (hooks.isOwnTurn?.(prompt)) hooks.stopOwnTurn?.();
    else Promise.resolve().then(() => Api.chatCancel({ requestId: prompt.requestId })).catch(() => {});
    if (queue.current && !disposed) present(queue.current);
  }

  return {
    // A prompt from the registry: shown, queued behind the one on screen, or ignored.
    offer(prompt) {
      if (disposed || hooks.isDisposed?.()) return;
      if (queue.offer(prompt) === 'show') present(prompt);
    },
    // The turn of `requestId` ended: its prompt leaves without an answer (nothing waits for one).
    endTurn(requestId) {
      if (!queue.has(requestId)) return;
      if (queue.remove(requestId)) retire();
      hooks.streams?.resolveDeckTemplatePrompt?.(requestId);
    },
    // Session switch: the prompt on screen is cancelled.
    cancelShown: () => { cancelShown(); },
    get requestIds() { return [queue.current, ...queue.waiting].filter((p) => p).map((p) => p.requestId); },
    isOpen: () => !!dialog?.open,
    // Teardown: every prompt on screen or queued is cancelled.
    dispose() {
      if (disposed) return;
      disposed = true;
      for (const p of queue.drain()) {
        hooks.streams?.resolveDeckTemplatePrompt?.(p.requestId);
        sendCancel(p);
      }
      shown = null;
      if (dialog?.open) dialog.close();
      dialog?.remove();
      dialog = null;
    },
  };
}
