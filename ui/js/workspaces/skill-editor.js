// The custom skill editor: create a skill, edit a custom one, or copy any skill into a new custom
// one. The dialog checks that name, description and instruction are filled; the back end checks
// the rest and its refusal (with its reason) is shown under the fields while the dialog stays
// open. A save tells every catalogue reader that the skills changed.
import { Api } from '../api.js';
import { html, t, text } from '../i18n.js';
import { SKILL_DOMAINS, SKILL_ICON_CHOICES, loadSkills, notifySkillsChanged, skillById, skillDomainMeta } from '../skill-catalog.js';
import { store } from '../store.js';
import { escapeHtml, formatError, icon } from '../ui.js';
import { openSkillModal } from './skill-modal.js';

const MAX_STARTERS = 3;

function errorCode(error) {
  const e = error?.error && typeof error.error === 'object' ? error.error : error;
  return e && typeof e === 'object' ? e.code : undefined;
}

// The record a dialog opens with: a listed domain (else the first), a listed icon (else
// sparkles), at most three starter prompts.
export function editorSeed(skill = {}) {
  const domain = SKILL_DOMAINS.some(([d]) => d === skill.domain) ? skill.domain : SKILL_DOMAINS[0][0];
  const iconName = SKILL_ICON_CHOICES.includes(skill.icon) ? skill.icon : 'sparkles';
  const starters = (Array.isArray(skill.starterPrompts) ? skill.starterPrompts : []).filter((p) => typeof p === 'string').slice(0, MAX_STARTERS);
  return {
    name: String(skill.name ?? ''), domain, icon: iconName, description: String(skill.description ?? ''),
    instruction: String(skill.instruction ?? ''), disclaimer: String(skill.disclaimer ?? ''), starterPrompts: starters,
  };
}

// The draft sent to the back end from the fields as typed (the back end trims and checks).
export function draftFromFields(fields) {
  const disclaimer = String(fields.disclaimer ?? '').trim();
  return {
    name: String(fields.name ?? ''), domain: fields.domain, icon: fields.icon,
    description: String(fields.description ?? ''), instruction: String(fields.instruction ?? ''),
    disclaimer: disclaimer === '' ? null : fields.disclaimer,
    starterPrompts: (fields.starters ?? []).map((p) => String(p ?? '').trim()).filter((p) => p !== '').slice(0, MAX_STARTERS),
  };
}

async function seedFor(mode, skillId) {
  if (mode === 'create') return editorSeed();
  if (mode === 'copy') {
    const template = await Api.skillGetTemplate({ id: skillId });
    const seed = editorSeed(template);
    seed.name = `${seed.name}${t('gui.components.skill_editor.copy_suffix')}`;
    return seed;
  }
  await loadSkills().catch(() => null);
  const entry = skillById(skillId);
  if (!entry) {
    throw { code: 'SKILL_NOT_FOUND', message_key: 'backend.error.skill_not_found.6e1f3b8a52', next_step_key: 'backend.next.skill_not_found.c83d5a2f06', params: {}, retryable: false };
  }
  return editorSeed(entry);
}

function fieldsMarkup(seed) {
  const domains = SKILL_DOMAINS.map(([d]) => `<option value="${d}"${d === seed.domain ? ' selected' : ''}>${html(skillDomainMeta(d).labelKey)}</option>`).join('');
  const icons = SKILL_ICON_CHOICES.map((name) => `<button type="button" class="btn btn-icon skill-icon-choice${name === seed.icon ? ' is-active' : ''}" data-icon="${name}" aria-pressed="${name === seed.icon}" aria-label="${escapeHtml(name)}">${icon(name, 16)}</button>`).join('');
  const starters = [0, 1, 2].map((i) => `<input type="text" class="field" id="skill-ed-starter-${i}" value="${escapeHtml(seed.starterPrompts[i] ?? '')}">`).join('');
  const field = (id, key, control) => `<div class="skill-ed-field"><label class="field-label" for="${id}">${html(key)}</label>${control}</div>`;
  return `<div class="skill-ed-grid">
    ${field('skill-ed-name', 'gui.components.skill_editor.field_name', `<input type="text" class="field" id="skill-ed-name" value="${escapeHtml(seed.name)}" required>`)}
    ${field('skill-ed-domain', 'gui.components.skill_editor.field_domain', `<select id="skill-ed-domain">${domains}</select>`)}
    <div class="skill-ed-field skill-ed-wide"><span class="field-label">${html('gui.components.skill_editor.field_icon')}</span><div class="skill-icon-grid" role="group">${icons}</div></div>
    ${field('skill-ed-description', 'gui.components.skill_editor.field_description', `<input type="text" class="field" id="skill-ed-description" value="${escapeHtml(seed.description)}" required>`)}
    ${field('skill-ed-instruction', 'gui.components.skill_editor.field_instruction', `<textarea class="field" id="skill-ed-instruction" rows="6" required>${escapeHtml(seed.instruction)}</textarea>`)}
    ${field('skill-ed-disclaimer', 'gui.components.skill_editor.field_disclaimer', `<input type="text" class="field" id="skill-ed-disclaimer" value="${escapeHtml(seed.disclaimer)}">`)}
    <div class="skill-ed-field skill-ed-wide"><span class="field-label">${html('gui.components.skill_editor.field_starters')}</span>
      <p class="settings-hint">${html('gui.components.skill_editor.starters_hint')}</p><div class="skill-ed-starters">${starters}</div></div>
  </div>`;
}

// Opens the editor. `mode` is create, edit or copy; `skillId` names the skill edited or copied.
// Resolves with the dialog, or null when its seed could not be read (the failure is toasted).
export async function openSkillEditor({ mode = 'create', skillId = null, onSaved } = {}) {
  let seed;
  try {
    seed = await seedFor(mode, skillId);
  } catch (error) {
    store.toast(error, 'error');
    return null;
  }
  const titleKey = { create: 'gui.components.skill_editor.title_create', edit: 'gui.components.skill_editor.title_edit', copy: 'gui.components.skill_editor.title_copy' }[mode] ?? 'gui.components.skill_editor.title_create';
  const submitKey = mode === 'create' ? 'gui.components.skill_editor.submit_create' : 'gui.components.skill_editor.submit_save';
  const modal = openSkillModal({
    id: 'skill-editor',
    titleText: t(titleKey),
    className: 'skill-editor',
    bodyHtml: fieldsMarkup(seed),
    footerHtml: `<button type="button" class="btn" data-close>${html('gui.cancel')}</button>
      <button type="button" class="btn btn-primary" id="skill-ed-submit">${html(submitKey)}</button>`,
  });
  const $ = (id) => modal.$(`#${id}`);
  let chosenIcon = seed.icon;
  modal.el.querySelector('.skill-icon-grid').addEventListener('click', (e) => {
    const b = e.target.closest('[data-icon]');
    if (!b) return;
    chosenIcon = b.dataset.icon;
    for (const other of modal.el.querySelectorAll('[data-icon]')) {
      const on = other === b;
      other.classList.toggle('is-active', on);
      other.setAttribute('aria-pressed', String(on));
    }
  });
  $('skill-ed-name').focus();
  $('skill-ed-submit').addEventListener('click', async () => {
    const fields = {
      name: $('skill-ed-name').value, domain: $('skill-ed-domain').value, icon: chosenIcon,
      description: $('skill-ed-description').value, instruction: $('skill-ed-instruction').value,
      disclaimer: $('skill-ed-disclaimer').value, starters: [0, 1, 2].map((i) => $(`skill-ed-starter-${i}`).value),
    };
    if (!fields.name.trim() || !fields.description.trim() || !fields.instruction.trim()) {
      modal.showError(text('gui.components.skill_editor.required'));
      return;
    }
    modal.clearError();
    const draft = draftFromFields(fields);
    modal.setBusy(true);
    try {
      // A copy becomes a new custom skill; only an edit rewrites the skill it was opened with.
      if (mode === 'edit') await Api.skillCustomUpdate({ id: skillId, draft });
      else await Api.skillCustomCreate({ draft });
    } catch (error) {
      if (!modal.el.isConnected) return;
      modal.setBusy(false);
      if (errorCode(error) === 'SKILL_LIMIT_REACHED') {
        const max = (error?.error ?? error)?.params?.max ?? '';
        modal.showError(text('gui.components.skill_limit_reached', { max: String(max) }));
      } else {
        modal.showError(formatError(error));
      }
      return;
    }
    notifySkillsChanged();
    modal.close();
    store.toast(text('gui.components.skill_editor.saved'), 'success');
    onSaved?.(draft);
  });
  return modal;
}
