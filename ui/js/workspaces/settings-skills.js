// The Components tab of the settings: the expert skills (filter by domain or custom, enable and
// disable, details, chat, edit, copy, delete, new custom skill, the skill files that could not be
// read) and the built-in tools with their demo chats.
//
// Invariants: the catalogue comes from the page's one skill cache, read forced on every refresh
// and on the skills-changed event; the disabled list is the configuration's `chat.disabledSkills`,
// saved through the performance settings; answers that arrive after the tab was left are
// dropped.
import { Api } from '../api.js';
import { html, subscribeLocale, t, text } from '../i18n.js';
import { SKILLS_CHANGED, SKILL_DOMAINS, loadSkills, notifySkillsChanged, skillDomainMeta, skillSourceMeta } from '../skill-catalog.js';
import { store } from '../store.js';
import { TOOL_DEMOS, chatReady, pickDemoDocument, toolDemoPromptKey } from '../tool-demo.js';
import { emptyState, escapeHtml, formatError, icon, loadingState } from '../ui.js';
import { releaseEvents } from '../events.js';
import { mountEnginesPane } from './components-engines.js';
import { renderMcpRagSettings } from './mcp-rag-settings.js';
import { openSkillDetailDialog } from './skill-detail-dialog.js';
import { openSkillEditor } from './skill-editor.js';
import { skillIconMarkup } from './skill-modal.js';

// The tools the demos can try, in display order, with their category and icon.
export const DEMO_TOOLS = [
  ['calculator', 'utility', 'calculator'], ['current_datetime', 'utility', 'clock'], ['unit_convert', 'utility', 'scale'],
  ['knowledge_search', 'knowledge', 'search'], ['read_document', 'knowledge', 'book-open'], ['find_documents', 'knowledge', 'file'],
  ['table_query', 'knowledge', 'table'], ['answer_question', 'knowledge', 'search'], ['kb_read_section', 'knowledge', 'book-open'],
  ['kb_edit', 'knowledge', 'edit'], ['kb_create', 'knowledge', 'file-plus'], ['kb_delete', 'knowledge', 'trash'],
  ['dataset_lookup', 'knowledge', 'table'], ['document_outline', 'knowledge', 'list'], ['vault_summary', 'knowledge', 'layout-grid'],
  ['text_codec', 'utility', 'hash'], ['json_query', 'utility', 'braces'], ['web_search', 'network', 'globe'],
  ['web_fetch', 'network', 'link'], ['crawler_plan', 'network', 'list'], ['crawler_status', 'network', 'activity'],
  ['crawler_stop', 'network', 'stop'], ['ocr_recognize', 'network', 'image'], ['qr_scan', 'utility', 'scan'],
  ['generate_image', 'network', 'image'], ['generate_video', 'network', 'video'], ['generate_pptx', 'utility', 'file'],
  ['generate_pdf', 'utility', 'file'],
];
const CATEGORY_TONE = { utility: 'info', knowledge: 'embedding', network: 'chat' };

export function mountSkillsPanel(page, root) {
  const state = { sub: 'engines', filter: 'all', skills: [], invalid: [], disabled: [], loaded: false };
  const live = () => root.isConnected && page.live();
  root.innerHTML = `<div class="skills-panel">
    <div class="skills-subtabs" role="tablist">
      <button type="button" role="tab" class="settings-subtab" data-sub="engines">${icon('cpu', 14)}${html('gui.components.tab_engines')}<span class="badge badge-neutral" id="engines-count"></span></button>
      <button type="button" role="tab" class="settings-subtab" data-sub="skills">${icon('sparkles', 14)}${html('gui.components.tab_skills')}<span class="badge badge-neutral" id="skills-count"></span></button>
      <button type="button" role="tab" class="settings-subtab" data-sub="tools">${icon('wrench', 14)}${html('gui.components.tab_tools')}<span class="badge badge-neutral">${DEMO_TOOLS.length}</span></button>
      <button type="button" role="tab" class="settings-subtab" data-sub="mcp">${icon('server', 14)}${html('gui.components.tab_mcp')}</button>
    </div>
    <div id="engines-view"></div><div id="skills-view" hidden></div><div id="tools-view" hidden></div><div id="mcp-view" hidden></div></div>`;
  const $ = (id) => root.querySelector(`#${id}`);

  const selectSub = (sub) => {
    state.sub = sub;
    for (const b of root.querySelectorAll('[data-sub]')) {
      const on = b.dataset.sub === sub;
      b.classList.toggle('active', on);
      b.setAttribute('aria-selected', String(on));
    }
    $('engines-view').hidden = sub !== 'engines';
    $('skills-view').hidden = sub !== 'skills';
    $('tools-view').hidden = sub !== 'tools';
    $('mcp-view').hidden = sub !== 'mcp';
    // The knowledge-server card keeps its own state and dialogs: drawn once, never rebuilt.
    if (sub === 'mcp' && !state.mcpMounted) {
      state.mcpMounted = true;
      renderMcpRagSettings($('mcp-view'));
    }
  };
  root.querySelector('.skills-subtabs').addEventListener('click', (e) => {
    const b = e.target.closest('[data-sub]');
    if (b) selectSub(b.dataset.sub);
  });
  selectSub('engines');
  const engines = mountEnginesPane($('engines-view'), { onCount: (n) => { $('engines-count').textContent = String(n); } });
  page.releases?.push(() => releaseEvents(engines.bucket));

  // --- Skills ---
  const shown = () => state.skills.filter((s) => (state.filter === 'all' ? true
    : state.filter === 'custom' ? s.source !== 'official' : s.domain === state.filter && s.source === 'official'));
  const isDisabled = (id) => state.disabled.includes(id);

  function skillCard(s) {
    const domain = skillDomainMeta(s.domain);
    const custom = s.source !== 'official';
    const off = isDisabled(s.id);
    return `<article class="card skill-card${off ? ' is-disabled' : ''}" data-skill-id="${escapeHtml(s.id)}">
      <div class="skill-card-head"><span class="skill-card-icon">${skillIconMarkup(s, 18)}</span>
        <div class="skill-card-title"><strong>${escapeHtml(s.name ?? s.id)}</strong>
          <div class="skill-card-badges">${custom ? `<span class="badge badge-${skillSourceMeta(s.source).tone}">${html(skillSourceMeta(s.source).labelKey)}</span>` : ''}${domain.labelKey ? `<span class="badge badge-${domain.tone}">${html(domain.labelKey)}</span>` : ''}</div></div>
        <label class="settings-switch skill-card-switch" title="${escapeHtml(t(off ? 'gui.components.skill_enable' : 'gui.components.skill_disable'))}">
          <input type="checkbox" data-action="toggle"${off ? '' : ' checked'} aria-label="${escapeHtml(s.name ?? s.id)}"></label></div>
      <p class="skill-card-desc">${escapeHtml(s.description ?? '')}</p>
      <div class="skill-card-actions">
        <button type="button" class="btn btn-sm" data-action="detail">${icon('info', 14)}${html('gui.components.skill_details')}</button>
        <button type="button" class="btn btn-sm" data-action="start"${off ? ` disabled title="${escapeHtml(t('gui.components.skill_disabled_start_tip'))}"` : ''}>${icon('message-square', 14)}${html('gui.components.skill_start_chat')}</button>
        ${custom ? `<button type="button" class="btn btn-sm" data-action="edit">${icon('edit', 14)}${html('gui.components.skill_edit')}</button>
          <button type="button" class="btn btn-sm btn-ghost skill-card-delete" data-action="delete" aria-label="${escapeHtml(t('gui.components.skill_delete'))}">${icon('trash', 14)}</button>`
          : `<button type="button" class="btn btn-sm" data-action="copy">${icon('copy', 14)}${html('gui.components.skill_copy')}</button>`}
      </div></article>`;
  }

  function drawSkills() {
    const view = $('skills-view');
    $('skills-count').textContent = String(state.skills.length);
    if (!state.loaded) {
      view.innerHTML = loadingState();
      return;
    }
    const filters = [['all', 'gui.components.skill_filter_all'], ...SKILL_DOMAINS.map(([d]) => [d, skillDomainMeta(d).labelKey]), ['custom', 'gui.components.skill_source_custom']];
    const list = shown();
    const invalid = state.invalid.length === 0 ? '' : `<div class="alert alert-warning skills-invalid" id="skills-invalid"><strong>${html('gui.components.skill_invalid_files', { count: state.invalid.length })}</strong>
      <ul>${state.invalid.map((f) => `<li><code>${escapeHtml(f.file ?? '')}</code> ${escapeHtml(f.reason ?? '')}</li>`).join('')}</ul></div>`;
    view.innerHTML = `<div class="skills-toolbar"><div class="skills-filters" role="group">${filters.map(([id, key]) => `<button type="button" class="chip${id === state.filter ? ' active' : ''}" data-filter="${id}" aria-pressed="${id === state.filter}">${html(key)}</button>`).join('')}</div>
        <button type="button" class="btn btn-primary btn-sm" id="skills-new">${icon('plus', 14)}${html('gui.components.skill_new')}</button></div>
      ${invalid}
      ${list.length === 0 ? emptyState(text('gui.components.skill_empty'), '', '', 'sparkles') : `<div class="skills-grid">${list.map(skillCard).join('')}</div>`}`;
  }

  async function refresh() {
    try {
      const [catalogue, perf] = await Promise.all([loadSkills({ force: true }), Api.ragPerfGetConfig().catch(() => null)]);
      if (!live()) return;
      state.skills = catalogue.skills;
      state.invalid = catalogue.invalidFiles;
      state.disabled = Array.isArray(perf?.chat?.disabledSkills) ? perf.chat.disabledSkills : state.disabled;
      state.loaded = true;
      if (state.invalid.length > 0 && page.warnedInvalid !== state.invalid.length) {
        page.warnedInvalid = state.invalid.length;
        store.toast(text('gui.components.skill_invalid_toast', { file: String(state.invalid[0].file ?? '') }), 'warning');
      }
    } catch (error) {
      if (!live()) return;
      store.toast(error, 'error');
      state.loaded = true;
    }
    drawSkills();
  }

  async function setEnabled(id, enabled) {
    const next = enabled ? state.disabled.filter((x) => x !== id) : [...new Set([...state.disabled, id])];
    await Api.ragPerfSaveConfig({ chat: { disabledSkills: next } });
    state.disabled = next;
    notifySkillsChanged();
  }

  $('skills-view').addEventListener('click', async (e) => {
    const chip = e.target.closest('[data-filter]');
    if (chip) {
      state.filter = chip.dataset.filter;
      drawSkills();
      return;
    }
    if (e.target.closest('#skills-new')) {
      openSkillEditor({ mode: 'create' });
      return;
    }
    const button = e.target.closest('button[data-action]');
    const card = e.target.closest('[data-skill-id]');
    if (!button || !card) return;
    const skill = state.skills.find((s) => s.id === card.dataset.skillId);
    if (!skill) return;
    const action = button.dataset.action;
    if (action === 'detail') openSkillDetailDialog({ skill, disabled: isDisabled(skill.id), onToggle: (id, on) => setEnabled(id, on) });
    else if (action === 'start') store.navigate('chat', { skillId: skill.id });
    else if (action === 'edit') openSkillEditor({ mode: 'edit', skillId: skill.id });
    else if (action === 'copy') openSkillEditor({ mode: 'copy', skillId: skill.id });
    else if (action === 'delete') {
      const ok = await store.confirm({ titleKey: 'gui.components.skill_delete', bodyHtml: text('gui.components.skill_delete_confirm', { name: skill.name ?? skill.id }), okDanger: true });
      if (ok !== true || !live()) return;
      try {
        await Api.skillCustomDelete({ id: skill.id });
        store.toast(text('gui.components.skill_deleted'), 'success');
        notifySkillsChanged();
      } catch (error) {
        store.toast(error, 'error');
      }
    }
  });
  $('skills-view').addEventListener('change', async (e) => {
    const box = e.target.closest('input[data-action="toggle"]');
    const card = e.target.closest('[data-skill-id]');
    if (!box || !card) return;
    box.disabled = true;
    try {
      await setEnabled(card.dataset.skillId, box.checked);
    } catch (error) {
      box.checked = !box.checked;
      box.disabled = false;
      store.toast(error, 'error');
    }
  });
  page.releases.push(store.on(SKILLS_CHANGED, () => { if (live()) refresh(); }));
  // Skill names and texts come in the interface language: a switch reads them again.
  page.releases.push(subscribeLocale(() => { if (live()) refresh(); }));

  // --- Tools ---
  function drawTools() {
    $('tools-view').innerHTML = `<p class="settings-hint">${html('gui.components.tools_hint')}</p><div class="tools-grid">${DEMO_TOOLS.map(([id, category, iconName]) => `<article class="card tool-card" data-tool="${id}">
      <div class="tool-card-head">${icon(iconName, 16)}<strong>${html(`gui.chat.tool.name.${id}`)}</strong>
        <span class="badge badge-${CATEGORY_TONE[category]}">${html(`gui.components.tool_cat_${category}`)}</span></div>
      <button type="button" class="btn btn-sm" data-demo="${id}">${icon(TOOL_DEMOS[id]?.mode === 'send' ? 'play' : 'edit', 14)}${html('gui.components.tool_try')}</button></article>`).join('')}</div>`;
  }
  $('tools-view').addEventListener('click', async (e) => {
    const b = e.target.closest('[data-demo]');
    if (!b) return;
    b.disabled = true;
    try {
      await startToolDemo(b.dataset.demo);
    } finally {
      if (b.isConnected) b.disabled = false;
    }
  });
  drawTools();
  drawSkills();
  refresh();
  return { refresh };
}

// Opens a fresh chat that tries one tool, once a chat can run.
export async function startToolDemo(toolId) {
  const demo = TOOL_DEMOS[toolId];
  if (!demo) return;
  const [providers, modelStatus, docs] = await Promise.all([
    Api.modelListProviders({}).catch(() => []),
    Api.chatModelStatus({}).catch(() => null),
    demo.kb ? Api.docsList().catch(() => []) : Promise.resolve([]),
  ]);
  const list = Array.isArray(providers) ? providers : (providers?.providers ?? []);
  if (!chatReady(list, modelStatus)) {
    store.toast(text('gui.chat_model.not_ready_notice'), 'warning');
    return;
  }
  const docList = Array.isArray(docs) ? docs : (docs?.documents ?? docs?.items ?? []);
  const doc = pickDemoDocument(docList);
  store.navigate('chat', {
    toolDemo: {
      prompt: t(toolDemoPromptKey(toolId), { docName: doc?.title ?? '' }),
      send: demo.mode === 'send',
      title: t('gui.components.tool_demo_session_title', { name: t(`gui.chat.tool.name.${toolId}`) }),
    },
  });
}
