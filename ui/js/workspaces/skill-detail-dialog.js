// The detail dialog of one skill: what it is and says (its instruction with a copy button, its
// starter prompts, categories and disclaimer), a banner that enables a disabled skill, and the
// ways on: a chat bound to the skill, a custom copy of an official skill, or the editor of a
// custom one. A skill listed without its instruction (official skills) is read in full first.
import { Api } from '../api.js';
import { html, t, text } from '../i18n.js';
import { skillDomainMeta, skillSourceMeta } from '../skill-catalog.js';
import { store } from '../store.js';
import { escapeHtml, icon } from '../ui.js';
import { openSkillEditor } from './skill-editor.js';
import { closeButton, openSkillModal, skillIconMarkup } from './skill-modal.js';

const COPIED_MS = 1500;

const badge = (tone, key) => `<span class="badge badge-${tone}">${html(key)}</span>`;

function section(key, inner) {
  return `<div class="skill-detail-section"><h3 class="skill-detail-heading">${html(key)}</h3>${inner}</div>`;
}

function bodyMarkup(skill, disabled) {
  const domain = skillDomainMeta(skill.domain);
  const source = skillSourceMeta(skill.source);
  const custom = skill.source !== 'official';
  const starters = (skill.starterPrompts ?? []).filter((p) => typeof p === 'string' && p.trim());
  const categories = (skill.recommendedCategories ?? []).filter((c) => typeof c === 'string' && c.trim());
  return `<div class="skill-detail-head">
      <span class="skill-detail-icon">${skillIconMarkup(skill, 22)}</span>
      <div class="skill-detail-title"><strong>${escapeHtml(skill.name ?? skill.id)}</strong>
        <div class="skill-detail-badges">${custom ? badge(source.tone, source.labelKey) : ''}${domain.labelKey ? badge(domain.tone, domain.labelKey) : ''}</div></div></div>
    <p class="skill-detail-desc">${escapeHtml(skill.description ?? '')}</p>
    <div class="alert alert-warning skill-detail-disabled" id="skill-detail-disabled"${disabled ? '' : ' hidden'}>
      <span>${html('gui.components.skill_detail_status_disabled')}</span>
      <button type="button" class="btn btn-sm" id="skill-detail-enable">${html('gui.components.skill_detail_enable_skill')}</button></div>
    ${section('gui.components.skill_detail_instruction', `<div class="skill-detail-prompt"><pre id="skill-detail-instruction">${escapeHtml(skill.instruction ?? '')}</pre>
      <button type="button" class="btn btn-sm" id="skill-detail-copy">${icon('copy', 14)}<span>${html('gui.components.skill_detail_copy_prompt')}</span></button></div>`)}
    ${starters.length ? section('gui.components.skill_detail_starters', `<ul class="skill-detail-list">${starters.map((p) => `<li>${escapeHtml(p)}</li>`).join('')}</ul>`) : ''}
    ${categories.length ? section('gui.components.skill_detail_categories', `<div class="skill-detail-tags">${categories.map((c) => `<span class="badge badge-neutral">${escapeHtml(c)}</span>`).join('')}</div>`) : ''}
    ${skill.disclaimer ? `<p class="settings-hint skill-detail-disclaimer">${escapeHtml(skill.disclaimer)}</p>` : ''}`;
}

// Opens the dialog for `skill` (a catalogue entry); `onToggle(id, true)` enables it. Resolves
// with the dialog, or null when the skill could not be read (the failure is toasted).
export async function openSkillDetailDialog({ skill, disabled = false, onToggle } = {}) {
  let full = skill;
  if (typeof skill?.instruction !== 'string') {
    try {
      full = { ...skill, ...(await Api.skillGetTemplate({ id: skill.id })) };
    } catch (error) {
      store.toast(error, 'error');
      return null;
    }
  }
  const custom = full.source !== 'official';
  const modal = openSkillModal({
    id: 'skill-detail',
    titleText: full.name ?? full.id,
    className: 'skill-detail',
    bodyHtml: bodyMarkup(full, disabled),
    footerHtml: `<button type="button" class="btn" id="skill-detail-${custom ? 'edit' : 'copy-custom'}">${icon(custom ? 'edit' : 'copy', 14)}${html(custom ? 'gui.components.skill_edit' : 'gui.components.skill_detail_copy_as_custom')}</button>
      <span class="spacer"></span>${closeButton()}
      <button type="button" class="btn btn-primary" id="skill-detail-start"${disabled ? ' disabled' : ''} title="${disabled ? escapeHtml(t('gui.components.skill_disabled_start_tip')) : ''}">${icon('message-square', 14)}${html('gui.components.skill_start_chat')}</button>`,
  });
  const $ = (id) => modal.$(`#${id}`);
  let copiedTimer = null;
  $('skill-detail-copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(full.instruction ?? '');
      store.toast(text('gui.components.skill_detail_prompt_copied'), 'success');
      const label = $('skill-detail-copy').querySelector('span');
      label.innerHTML = html('gui.components.skill_detail_copied');
      clearTimeout(copiedTimer);
      copiedTimer = setTimeout(() => { if (label.isConnected) label.innerHTML = html('gui.components.skill_detail_copy_prompt'); }, COPIED_MS);
    } catch (error) {
      store.toast(error, 'error');
    }
  });
  $('skill-detail-start').addEventListener('click', () => {
    modal.close();
    store.navigate('chat', { skillId: full.id });
  });
  const openEditor = (mode) => {
    modal.close();
    openSkillEditor({ mode, skillId: full.id });
  };
  $(custom ? 'skill-detail-edit' : 'skill-detail-copy-custom').addEventListener('click', () => openEditor(custom ? 'edit' : 'copy'));
  $('skill-detail-enable').addEventListener('click', async () => {
    const button = $('skill-detail-enable');
    button.disabled = true;
    try {
      await onToggle?.(full.id, true);
      $('skill-detail-disabled').hidden = true;
      const start = $('skill-detail-start');
      start.disabled = false;
      start.removeAttribute('title');
    } catch (error) {
      store.toast(error, 'error');
      if (button.isConnected) button.disabled = false;
    }
  });
  return modal;
}
