// The QR card under an answer whose turn scanned images for QR codes: the codes found in each
// picture, numbered on an outline over the picture, each read only when the user asks
// (`chat_qr_pick`), or the whole card dismissed (`chat_qr_skip`). Reading a code only shows it on
// the card; nothing is sent to a model.
//
// Invariants: a slot is built once; the card is what `chat_qr_card` answered, with each read
// content stored on its code; a card of an answer this view just made that holds exactly one
// readable, unread code is read at once; any failure toasts and leaves the card usable.
import { Api } from '../../api.js';
import { html, text } from '../../i18n.js';
import { store } from '../../store.js';
import { escapeHtml, icon } from '../../ui.js';

export function hasQrScan(toolSteps) {
  return (Array.isArray(toolSteps) ? toolSteps : []).some((s) => s?.tool === 'qr_scan' && (s.status === 'ok' || s.status === 'degraded'));
}

// What copying a code's content puts on the clipboard.
export function qrCopyText(content) {
  switch (content?.kind) {
    case 'web': return content.url ?? '';
    case 'tel': return content.number ?? '';
    case 'mail': return content.address ?? '';
    case 'wifi': return content.password || content.ssid || '';
    case 'intent': return content.url ?? '';
    default: return content?.text ?? '';
  }
}

// The address the open action goes to, or none for the kinds without one.
export function qrOpenTarget(content) {
  if (content?.kind === 'web') return content.url ?? null;
  if (content?.kind === 'tel') return `tel:${content.number ?? ''}`;
  if (content?.kind === 'mail') return content.url ?? null;
  return null;
}

const OPEN_KEYS = { web: 'gui.chat.qr.open_link', tel: 'gui.chat.qr.call', mail: 'gui.chat.qr.write_mail' };

function contentHtml(content) {
  const k = content?.kind;
  const line = (value) => `<div class="chat-qr-value">${escapeHtml(value ?? '')}</div>`;
  let body;
  if (k === 'web') {
    body = `<div class="chat-qr-host">${escapeHtml(content.host ?? '')}${content.trusted ? `<span class="chat-qr-badge">${html('gui.chat.qr.company')}</span>` : ''}</div>${line(content.url)}`;
  } else if (k === 'tel') {
    body = line(content.number);
  } else if (k === 'mail') {
    body = line(content.address);
  } else if (k === 'wifi') {
    body = `<div>${html('gui.chat.qr.wifi_ssid', { ssid: content.ssid ?? '' })}</div>` +
      (content.auth ? `<div>${html('gui.chat.qr.wifi_auth', { auth: content.auth })}${content.hidden ? ` ${html('gui.chat.qr.wifi_hidden')}` : ''}</div>` : '') +
      `<div>${content.password ? html('gui.chat.qr.wifi_password', { password: content.password }) : html('gui.chat.qr.wifi_open')}</div>` +
      `<div class="chat-qr-note">${html('gui.chat.qr.wifi_note')}</div>`;
  } else if (k === 'intent') {
    body = `${line(content.url)}<div class="chat-qr-note">${html('gui.chat.qr.intent_note')}</div>`;
  } else {
    body = `${line(content?.text)}<div class="chat-qr-note">${html('gui.chat.qr.text_note')}</div>`;
  }
  const copyKey = k === 'wifi' && content.password ? 'gui.chat.qr.copy_password' : 'gui.chat.qr.copy';
  const open = OPEN_KEYS[k] ? `<button type="button" class="btn btn-ghost btn-xs" data-qr="open">${icon('link', 12)}${html(OPEN_KEYS[k])}</button>` : '';
  return `<div class="chat-qr-content">${body}<div class="chat-qr-actions">${open}` +
    `<button type="button" class="btn btn-ghost btn-xs" data-qr="copy">${icon('copy', 12)}${html(copyKey)}</button></div></div>`;
}

function codeCount(card) {
  return (card?.images ?? []).reduce((n, img) => n + (img.codes?.length ?? 0), 0);
}

function anyRead(card) {
  return (card?.images ?? []).some((img) => (img.codes ?? []).some((c) => c.content));
}

export function qrCardHtml(card) {
  if (card.skipped && !anyRead(card)) return `<div class="chat-qr-card is-skipped">${icon('layout-grid', 14)}${html('gui.chat.qr.skipped')}</div>`;
  const head = `<div class="chat-qr-head">${icon('layout-grid', 14)}<span>${html('gui.chat.qr.heading', { count: codeCount(card) })}</span>` +
    (anyRead(card) || card.skipped ? '' : `<button type="button" class="btn btn-ghost btn-xs" data-qr="skip">${html('gui.chat.qr.skip')}</button>`) + '</div>';
  const images = (card.images ?? []).map((img) => {
    const polygons = (img.codes ?? []).map((c) => {
      const points = (c.bounds ?? []).filter((p) => Array.isArray(p) && p.every((v) => typeof v === 'number'));
      if (points.length !== 4) return '';
      const [x, y] = points[0];
      return `<polygon points="${points.map(([px, py]) => `${px * 100},${py * 100}`).join(' ')}" class="${c.content ? 'is-read' : ''}"/>` +
        `<text x="${x * 100}" y="${y * 100}" class="chat-qr-number">${c.code}</text>`;
    }).join('');
    const rows = (img.codes ?? []).map((c) => `<div class="chat-qr-row" data-image="${img.image}" data-code="${c.code}">` +
      `<span class="chat-qr-label">${html('gui.chat.qr.image_label', { image: img.image })} · ${html('gui.chat.qr.code_label', { code: c.code })}</span>` +
      (c.content ? contentHtml(c.content)
        : (c.readable ? `<button type="button" class="btn btn-sm" data-qr="read">${html('gui.chat.qr.read')}</button>` : `<span class="chat-qr-unreadable">${html('gui.chat.qr.unreadable')}</span>`)) +
      '</div>').join('');
    return `<div class="chat-qr-image" data-attachment-id="${escapeHtml(img.attachmentId ?? '')}"><div class="chat-qr-picture" hidden><img alt="">` +
      `<svg class="chat-qr-overlay" viewBox="0 0 100 100" preserveAspectRatio="none">${polygons}</svg></div><div class="chat-qr-rows">${rows}</div></div>`;
  }).join('');
  return `<div class="chat-qr-card">${head}${images}</div>`;
}

export function createQrCards({ isDisposed = () => false } = {}) {
  const cards = new Map();
  const pictures = new Map();
  const autoRead = new Set();

  function draw(slot, id) {
    const card = cards.get(id);
    if (!card || !slot.isConnected) return;
    slot.innerHTML = qrCardHtml(card);
    for (const box of slot.querySelectorAll('.chat-qr-image')) {
      const attachmentId = box.dataset.attachmentId;
      const img = box.querySelector('img');
      // The picture and its outlines show once the picture is read.
      const show = (url) => { img.src = url; box.querySelector('.chat-qr-picture').hidden = false; };
      if (pictures.has(attachmentId)) { show(pictures.get(attachmentId)); continue; }
      Api.chatAttachmentRead({ attachmentId }).then((r) => {
        if (typeof r?.dataUrl !== 'string' || !/^data:image\//.test(r.dataUrl)) return;
        pictures.set(attachmentId, r.dataUrl);
        if (img.isConnected) show(r.dataUrl);
      }, () => { /* the rows work without the picture */ });
    }
  }

  async function read(slot, id, image, code, button) {
    if (button) button.disabled = true;
    try {
      const content = await Api.chatQrPick({ assistantMessageId: id, image, code });
      if (isDisposed()) return;
      const entry = cards.get(id)?.images?.find((x) => x.image === image)?.codes?.find((c) => c.code === code);
      if (entry) entry.content = content;
      draw(slot, id);
    } catch (error) {
      if (button) button.disabled = false;
      store.toast(error, 'error');
    }
  }

  async function mountSlot(slot, id) {
    if (slot.dataset.qr) return;
    slot.dataset.qr = 'loading';
    let card;
    try {
      card = await Api.chatQrCard({ assistantMessageId: id });
    } catch (error) {
      slot.dataset.qr = 'failed';
      store.toast(error, 'error');
      return;
    }
    if (isDisposed()) return;
    slot.dataset.qr = 'ready';
    cards.set(id, card);
    draw(slot, id);
    if (autoRead.delete(id) && !card.skipped) {
      const all = (card.images ?? []).flatMap((img) => (img.codes ?? []).map((c) => ({ image: img.image, c })));
      if (all.length === 1 && all[0].c.readable && !all[0].c.content) await read(slot, id, all[0].image, all[0].c.code, null);
    }
  }

  async function handleClick(event) {
    const b = event.target.closest('[data-qr]');
    const slot = b?.closest('.chat-qr-slot');
    if (!b || !slot) return false;
    const id = slot.closest('.chat-msg')?.dataset.messageId ?? '';
    const row = b.closest('.chat-qr-row');
    const image = Number(row?.dataset.image);
    const code = Number(row?.dataset.code);
    const content = cards.get(id)?.images?.find((x) => x.image === image)?.codes?.find((c) => c.code === code)?.content;
    switch (b.dataset.qr) {
      case 'read': await read(slot, id, image, code, b); break;
      case 'skip':
        b.disabled = true;
        try {
          await Api.chatQrSkip({ assistantMessageId: id });
          const card = cards.get(id);
          if (card) card.skipped = true;
          draw(slot, id);
        } catch (error) {
          b.disabled = false;
          store.toast(error, 'error');
        }
        break;
      case 'copy':
        try {
          await navigator.clipboard.writeText(qrCopyText(content));
          store.toast(text('gui.chat.qr.copied'), 'success');
        } catch {
          store.toast(text('gui.chat.copy_failed'), 'error');
        }
        break;
      case 'open': {
        const target = qrOpenTarget(content);
        if (!target) break;
        if (content.kind === 'web' && !content.trusted) {
          const risks = [1, 2, 3, 4].map((n) => `<li>${html(`gui.chat.qr.warn_risk${n}`)}</li>`).join('');
          const ok = await store.confirm({
            titleKey: 'gui.chat.qr.warn_title', okTextKey: 'gui.chat.qr.warn_proceed', okDanger: true,
            alternativeTextKey: 'gui.chat.qr.copy_link',
            bodyHtml: `<p>${html('gui.chat.qr.warn_subtitle')}</p><p>${html('gui.chat.qr.warn_url_label')} <strong>${escapeHtml(content.host ?? '')}</strong><br>` +
              `<code>${escapeHtml(content.url ?? '')}</code></p><p>${html('gui.chat.qr.warn_risk_title')}</p><ul>${risks}</ul>`,
          });
          if (ok === 'alternative') {
            navigator.clipboard.writeText(content.url ?? '').then(() => store.toast(text('gui.chat.qr.copied'), 'success'), () => {});
            break;
          }
          if (ok !== true) break;
        }
        Api.openExternalUrl({ url: target }).catch((error) => store.toast(error, 'error'));
        break;
      }
      default: break;
    }
    return true;
  }

  return {
    // Fills the QR slot of a drawn answer whose steps include a QR scan.
    mountAnswer(el, message) {
      if (!message?.id || !hasQrScan(message.toolSteps)) return;
      const slot = el.querySelector('.chat-qr-slot');
      if (slot) mountSlot(slot, message.id);
    },
    handleClick,
    expectAutoRead(messageId) { if (messageId) autoRead.add(messageId); },
  };
}
