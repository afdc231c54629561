// The modal card both skill dialogs use: a title, a body, a footer of buttons, an inline error
// line and a busy state that disables the footer. One skill dialog is open at a time; opening
// another closes the first. Closing removes the element.
import { html, setText, t } from '../i18n.js';
import { SKILL_ICON_CHOICES, skillDomainMeta } from '../skill-catalog.js';
import { escapeHtml, icon } from '../ui.js';

let current = null;

export function openSkillModal({ id, titleText, bodyHtml, footerHtml, className = '' }) {
  current?.close();
  const el = document.createElement('dialog');
  el.id = id;
  el.className = `modal-card skill-modal ${className}`.trim();
  el.setAttribute('aria-labelledby', `${id}-title`);
  el.innerHTML = `<div class="modal-header"><h2 id="${id}-title" class="modal-title">${escapeHtml(titleText)}</h2>
      <button type="button" class="btn btn-icon btn-ghost" data-close aria-label="${escapeHtml(t('gui.close'))}">${icon('x', 16)}</button></div>
    <div class="modal-body">${bodyHtml}</div>
    <p class="form-error skill-modal-error" role="alert" hidden></p>
    <div class="modal-footer">${footerHtml}</div>`;
  document.body.appendChild(el);
  const modal = {
    el,
    $: (selector) => el.querySelector(selector),
    showError(message) {
      const line = el.querySelector('.skill-modal-error');
      setText(line, message);
      line.hidden = false;
    },
    clearError() { el.querySelector('.skill-modal-error').hidden = true; },
    setBusy(busy) {
      for (const b of el.querySelectorAll('.modal-footer button')) b.disabled = busy;
      el.classList.toggle('is-busy', busy);
    },
    close() {
      if (current === modal) current = null;
      if (el.open) el.close();
      el.remove();
    },
  };
  for (const b of el.querySelectorAll('[data-close]')) b.addEventListener('click', () => modal.close());
  el.addEventListener('cancel', (e) => { e.preventDefault(); modal.close(); });
  current = modal;
  el.showModal();
  return modal;
}

export const closeButton = () => `<button type="button" class="btn" data-close>${html('gui.close')}</button>`;

// A skill's icon: one of the icon set by name, a short text of its own (the shipped skills use
// emoji) as it stands, else its domain's icon.
export function skillIconMarkup(skill, size = 18) {
  const own = typeof skill?.icon === 'string' ? skill.icon.trim() : '';
  if (SKILL_ICON_CHOICES.includes(own)) return icon(own, size);
  if (own && !/^[a-z-]+$/.test(own) && [...own].length <= 4) {
    return `<span class="skill-emoji${size >= 20 ? " skill-emoji-lg" : ""}" aria-hidden="true">${escapeHtml(own)}</span>`;
  }
  return icon(skillDomainMeta(skill?.domain).icon, size);
}
