// The General tab's default skill: a button showing the stored skill (its icon, name, domain badge
// and description, or the generic entry when the id is empty or unknown) that opens a modal of
// domain tabs and skill cards from the page's skill catalogue (enabled skills only). Choosing a
// card stores its id on the button, closes the modal and hands the id to `onChoose`, which saves.
import { html, t } from '../i18n.js';
import { enabledSkills, loadSkills, SKILL_DOMAINS, skillDomainMeta } from '../skill-catalog.js';
import { escapeHtml, icon } from '../ui.js';
import { skillIconMarkup } from './skill-modal.js';

const GENERIC = { id: '', generic: true };

function entryOf(id, skills) {
  if (!id) return GENERIC;
  return skills.find((s) => s.id === id) ?? GENERIC;
}

function nameOf(entry) { return entry.generic ? t('gui.settings.skill_generic') : entry.name; }
function descriptionOf(entry) { return entry.generic ? t('gui.settings.skill_generic_desc') : (entry.description ?? ''); }
function domainBadge(entry) {
  if (entry.generic) return `<span class="badge badge-neutral">${html('gui.settings.skill_domain_general')}</span>`;
  const meta = skillDomainMeta(entry.domain);
  return meta.labelKey ? `<span class="badge badge-${meta.tone}">${html(meta.labelKey)}</span>` : '';
}
function iconMarkup(entry, size) { return entry.generic ? icon('sparkles', size) : skillIconMarkup(entry, size); }

export function skillButtonInner(entry) {
  return `<span class="settings-skill-icon">${iconMarkup(entry, 16)}</span>
    <span class="settings-skill-text"><span class="settings-skill-name"><strong>${escapeHtml(nameOf(entry))}</strong>${domainBadge(entry)}</span>
    <span class="settings-skill-desc">${escapeHtml(descriptionOf(entry))}</span></span>${icon('chevron-down', 14)}`;
}

// Draws the button for `id` once the catalogue is read; clicking opens the picker.
export async function mountDefaultSkillButton(button, { onChoose }) {
  const draw = () => { button.innerHTML = skillButtonInner(entryOf(button.dataset.skill ?? '', enabledSkills())); };
  try { await loadSkills(); } catch { /* the generic entry is drawn */ }
  draw();
  button.disabled = false;
  button.addEventListener('click', () => openDefaultSkillPicker({
    current: button.dataset.skill ?? '',
    choose(id) {
      button.dataset.skill = id;
      draw();
      onChoose(id);
    },
  }));
  return { redraw: draw };
}

export function openDefaultSkillPicker({ current, choose }) {
  document.getElementById('default-skill-picker')?.remove();
  const skills = enabledSkills();
  const inTab = (tab) => {
    if (tab === 'all') return [GENERIC, ...skills];
    if (tab === 'general') return [GENERIC, ...skills.filter((s) => s.domain === 'general')];
    return skills.filter((s) => s.domain === tab);
  };
  const tabs = [['all', 'layout-grid', 'gui.components.skill_tab_all'], ['general', 'sparkles', 'gui.settings.skill_domain_general'],
    ...SKILL_DOMAINS.map(([d, , ic]) => [d, ic, `gui.components.skill_domain.${d}`])]
    .filter(([tab]) => tab === 'all' || inTab(tab).length > 0);
  let active = 'all';
  const el = document.createElement('dialog');
  el.id = 'default-skill-picker';
  el.className = 'modal-card skill-picker';
  el.setAttribute('aria-labelledby', 'default-skill-picker-title');
  const cards = () => inTab(active).map((entry) => `<div class="skill-picker-card card${entry.id === current ? ' is-selected' : ''}" role="button" tabindex="0" data-skill-id="${escapeHtml(entry.id)}">
      <div class="skill-card-head"><span class="skill-card-icon">${iconMarkup(entry, 18)}</span>
      <div class="skill-card-title"><strong>${escapeHtml(nameOf(entry))}</strong> ${domainBadge(entry)}</div></div>
      <p class="skill-card-desc">${escapeHtml(descriptionOf(entry))}</p></div>`).join('');
  const draw = () => {
    el.innerHTML = `<div class="modal-header"><h2 id="default-skill-picker-title" class="modal-title">${html('gui.settings.default_skill')}</h2>
      <button type="button" class="btn btn-icon btn-ghost" data-close aria-label="${escapeHtml(t('gui.close'))}">${icon('x', 16)}</button></div>
      <div class="modal-body"><div class="skills-filters skill-picker-tabs" role="tablist">${tabs.map(([tab, ic, key]) => `<button type="button" role="tab" class="chip${tab === active ? ' active' : ''}" data-tab="${tab}" aria-selected="${tab === active}">${icon(ic, 12)}<span>${html(key)}</span><span class="chip-count">${inTab(tab).length}</span></button>`).join('')}</div>
      <div class="skill-picker-grid">${cards()}</div></div>`;
  };
  const close = () => { if (el.open) el.close(); el.remove(); };
  const pick = (card) => { close(); choose(card.dataset.skillId ?? ''); };
  el.addEventListener('click', (e) => {
    if (e.target === el || e.target.closest('[data-close]')) { close(); return; }
    const tab = e.target.closest('[data-tab]');
    if (tab) { active = tab.dataset.tab; draw(); return; }
    const card = e.target.closest('[data-skill-id]');
    if (card) pick(card);
  });
  el.addEventListener('keydown', (e) => {
    const card = e.target.closest?.('[data-skill-id]');
    if (card && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); pick(card); }
  });
  el.addEventListener('close', () => el.remove());
  draw();
  document.body.appendChild(el);
  el.showModal();
  return el;
}
