// The model menu of the chat composer: the pill (model, thinking effort, scope), and its dropdown
// with three views: the main view (scope switch, thinking-effort segments, provider list), the
// skill view and the knowledge-scope view. Choosing changes the open session or the active
// provider through the workspace's record; menu failures are toasts and keep the earlier choice.
//
// Invariants: a thinking-levels answer is applied only when the session, the active provider and
// the read sequence are unchanged; the scope controls are inert without an open session.
import { Api } from '../../api.js';
import { attr, html, t, text } from '../../i18n.js';
import { store } from '../../store.js';
import { escapeHtml, icon } from '../../ui.js';
import { selectLocalChatModel } from '../../engine-flow.js';
import {
  THINKING_LEVELS, activeProviderOf, effortInForce, isManaged, isOnDevice, localSelectionModel, modelPillText,
} from './rules.js';

export const SKILL_DOMAINS = Object.freeze([
  ['legal', 'scale'], ['medical', 'activity'], ['investigation', 'search'], ['finance', 'bar-chart'],
  ['engineering', 'wrench'], ['education', 'book-open'], ['governance', 'shield'], ['creative', 'sparkles'],
]);
const DOMAIN_ICON = new Map(SKILL_DOMAINS);

export const skillIcon = (skill) => skill?.icon || DOMAIN_ICON.get(skill?.domain) || 'sparkles';

export function providerLabel(p) {
  if (!p) return t('gui.chat_model.opt_local');
  if (p.labelKey) return t(p.labelKey);
  return p.name || p.model_name || t('gui.chat_model.opt_local');
}

// Label and icon of the scope row for a session and the category lists.
export function scopeSummary(session, localCategories = [], remoteCategories = []) {
  if (!session?.groundedOnly) return { label: t('gui.chat.scope_direct_short'), icon: 'message-square' };
  const ids = (session.categoryIds ?? []).map(String);
  if (session.remoteKb) {
    const names = ids.map((id) => remoteCategories.find((c) => String(c.id) === id)?.name ?? id);
    if (names.length === 0) return { label: t('gui.chat.scope_remote_all'), icon: 'cloud' };
    const first = t('gui.chat.scope_remote_prefix', { name: names[0] });
    if (names.length === 1) return { label: first, icon: 'cloud' };
    return { label: t('gui.chat.scope_more', { name: first, count: names.length - 1 }), icon: 'cloud' };
  }
  const names = ids.map((id) => localCategories.find((c) => String(c.id) === id)?.name ?? id);
  if (names.length === 0) return { label: t('gui.chat.scope_local_all'), icon: 'file' };
  if (names.length === 1) return { label: names[0], icon: 'file' };
  return { label: t('gui.chat.scope_more', { name: names[0], count: names.length - 1 }), icon: 'file' };
}

// `view` is the workspace record; `hooks` its actions (session update, redraws, composer focus).
export function createModelMenu(view, hooks) {
  const host = view.container.querySelector('#chat-model-host');
  host.innerHTML = `<button type="button" class="chat-model-pill" id="chat-model-pill" aria-haspopup="menu" aria-expanded="false">
      <span class="chat-model-pill-icon"></span><span class="chat-model-pill-text"></span>${icon('chevron-down', 12)}</button>
    <div class="chat-menu chat-model-menu" id="chat-model-menu" role="menu" hidden></div>`;
  const pill = host.querySelector('#chat-model-pill');
  const menu = host.querySelector('#chat-model-menu');
  const menuState = { view: 'main', thinkingSeq: 0, busy: false };

  const session = () => view.session;
  const signedIn = () => !!store.get('vaultStatus')?.account_connected;
  const levels = () => view.thinking?.levels ?? [];

  function effort() {
    const th = view.thinking;
    if (!th || !th.levels?.length) return 'off';
    return effortInForce({ sessionEffort: session()?.thinkingEffort ?? null, defaultEffort: th.defaultEffort, levels: th.levels, managed: th.managed });
  }

  function skillOf(id) { return id ? (view.skills ?? []).find((s) => s.id === id) ?? null : null; }

  // `none`, `active`, `disabled` or `missing` for the open session's skill.
  function skillState() {
    const id = session()?.skillId;
    if (!id) return 'none';
    const s = skillOf(id);
    if (s) return s.enabled === false ? 'disabled' : 'active';
    if (view.skillsLoaded) return 'missing';
    return session()?.skillState === 'active' || session()?.skillState === 'disabled' ? session().skillState : 'missing';
  }

  function drawPill() {
    const p = view.activeProvider();
    const e = effort();
    const s = session();
    pill.querySelector('.chat-model-pill-text').textContent = modelPillText({
      providerName: providerLabel(p), effort: e, effortLabel: t(`gui.chat.thinking_effort.${e}`), grounded: !!s?.groundedOnly,
    });
    const skill = skillOf(s?.skillId);
    const st = skillState();
    pill.querySelector('.chat-model-pill-icon').innerHTML = icon(st === 'disabled' || st === 'missing' ? 'alert-circle' : (skill ? skillIcon(skill) : 'sparkles'), 14);
    pill.classList.toggle('is-warning', st === 'disabled' || st === 'missing');
    const parts = [[p ? providerLabel(p) : '', p?.model_name ?? ''].filter(Boolean).join(' · ')];
    if (st !== 'none') parts.push(skillCapsuleLabel());
    parts.push(t(s?.groundedOnly ? 'gui.chat.mode_grounded' : 'gui.chat.scope_direct_short'));
    pill.setAttribute('title', parts.filter(Boolean).join(' · '));
    pill.setAttribute('aria-label', parts.filter(Boolean).join(' · '));
  }

  function skillCapsuleLabel() {
    const s = session();
    const st = skillState();
    const skill = skillOf(s?.skillId);
    const name = skill?.name ?? s?.skillId ?? '';
    if (st === 'none') return t('gui.chat.skill_generic');
    if (st === 'disabled') return t('gui.chat.skill_disabled', { name });
    if (st === 'missing') return t('gui.chat.skill_missing', { name });
    return name;
  }

  // --- Views -------------------------------------------------------------------------------

  function mainView() {
    const s = session();
    const scope = scopeSummary(s, view.categories, view.remoteCategories);
    const inert = s ? '' : ' disabled';
    let out = `<div class="chat-menu-section chat-scope-switch" role="group">
      <button type="button" class="chat-seg${s && !s.groundedOnly ? ' is-active' : ''}" data-scope-mode="direct"${inert}>${icon('message-square', 14)}${html('gui.chat.scope_direct')}</button>
      <button type="button" class="chat-seg${s?.groundedOnly ? ' is-active' : ''}" data-scope-mode="kb"${inert}>${icon('book-open', 14)}${html('gui.chat.scope_kb')}</button>
    </div>
    <button type="button" class="chat-menu-row" data-open-view="scope"${inert}>${icon(scope.icon, 14)}<span>${escapeHtml(scope.label)}</span>${icon('chevron-right', 12)}</button>
    <button type="button" class="chat-menu-row${skillState() === 'disabled' || skillState() === 'missing' ? ' is-warning' : ''}" data-open-view="skill"${inert}>${icon(skillState() === 'none' ? 'sparkles' : (skillState() === 'active' ? skillIcon(skillOf(s?.skillId)) : 'alert-circle'), 14)}<span>${escapeHtml(skillCapsuleLabel())}</span>${icon('chevron-right', 12)}</button>`;
    const lv = levels().filter((l) => THINKING_LEVELS.includes(l));
    if (lv.length) {
      const e = effort();
      out += `<div class="chat-menu-label">${html('gui.chat.thinking_effort_title')}</div><div class="chat-menu-section chat-thinking-segs" role="radiogroup">` +
        lv.map((l) => `<button type="button" role="radio" class="chat-seg${l === e ? ' is-active' : ''}" data-effort="${l}" aria-checked="${l === e}" ${attr('title', `gui.chat.thinking_effort_desc.${l}`)}>${html(`gui.chat.thinking_effort.${l}`)}</button>`).join('') + '</div>';
    }
    const list = view.providers ?? [];
    out += `<div class="chat-menu-label">${html('gui.chat.model_title')}</div>`;
    if (list.length === 0) out += `<div class="chat-menu-empty">${html('gui.chat.no_provider')}</div>`;
    else {
      out += '<div class="chat-provider-list">' + list.map((p) => {
        const active = Number(p.is_active) === 1;
        return `<button type="button" role="menuitemradio" class="chat-menu-row chat-provider${active ? ' is-active' : ''}" data-provider="${escapeHtml(p.id)}" aria-checked="${active}">` +
          `${icon(isOnDevice(p) ? 'cpu' : (isManaged(p) ? 'cloud' : 'server'), 14)}<span class="chat-provider-name">${escapeHtml(providerLabel(p))}</span>` +
          `${p.model_name && !p.labelKey ? `<span class="chat-provider-model">${escapeHtml(p.model_name)}</span>` : ''}${active ? icon('check', 14) : ''}</button>`;
      }).join('') + '</div>';
    }
    return out;
  }

  function skillColumn(enabled) {
    if (menuState.column) return menuState.column;
    const own = skillOf(session()?.skillId);
    if (own) return own.source === 'custom' ? 'custom' : own.domain;
    const withSkill = SKILL_DOMAINS.find(([d]) => enabled.some((s) => s.source !== 'custom' && s.domain === d));
    return withSkill ? withSkill[0] : SKILL_DOMAINS[0][0];
  }

  function skillView() {
    const enabled = (view.skills ?? []).filter((s) => s.enabled !== false);
    const column = skillColumn(enabled);
    const inColumn = (c) => enabled.filter((s) => (c === 'custom' ? s.source === 'custom' : s.source !== 'custom' && s.domain === c));
    const cols = [...SKILL_DOMAINS.map(([d, ic]) => [d, ic, `gui.components.skill_domain.${d}`]), ['custom', 'user', 'gui.chat.skill_popover_custom']];
    const left = cols.map(([d, ic, key]) => `<button type="button" class="chat-skill-col${d === column ? ' is-active' : ''}" data-skill-col="${d}">${icon(ic, 14)}<span>${escapeHtml(t(key))}</span><span class="chat-skill-count">${inColumn(d).length}</span></button>`).join('');
    const shown = inColumn(column);
    const own = session()?.skillId;
    const right = shown.length === 0 ? `<div class="chat-menu-empty">${html('gui.chat.skill_popover_empty')}</div>`
      : shown.map((s) => `<button type="button" class="chat-menu-row chat-skill${s.id === own ? ' is-active' : ''}" data-skill="${escapeHtml(s.id)}">${icon(skillIcon(s), 14)}<span class="chat-skill-text"><span>${escapeHtml(s.name ?? s.id)}</span><span class="chat-skill-desc">${escapeHtml(s.description ?? '')}</span></span>${s.id === own ? icon('check', 14) : ''}</button>`).join('');
    return `<div class="chat-menu-head"><button type="button" class="btn btn-ghost btn-icon" data-open-view="main" ${attr('aria-label', 'gui.back')}>${icon('chevron-left', 14)}</button>${html('gui.chat.skill_title')}</div>
      <div class="chat-skill-grid"><div class="chat-skill-cols">${left}</div><div class="chat-skill-list">${right}</div></div>
      <button type="button" class="chat-menu-row${own ? '' : ' is-active'}" data-skill="">${icon('sparkles', 14)}<span>${html('gui.chat.skill_generic_option')}</span></button>`;
  }

  function scopeView() {
    const s = session();
    const grounded = !!s?.groundedOnly;
    const ids = new Set((s?.categoryIds ?? []).map(String));
    const localSide = grounded && !s?.remoteKb;
    const remoteSide = grounded && !!s?.remoteKb;
    const row = (attrs, iconName, labelMarkup, checked) => `<button type="button" role="menuitemcheckbox" class="chat-menu-row${checked ? ' is-active' : ''}" ${attrs} aria-checked="${checked}">${icon(iconName, 14)}<span>${labelMarkup}</span>${checked ? icon('check', 14) : ''}</button>`;
    let out = `<div class="chat-menu-head"><button type="button" class="btn btn-ghost btn-icon" data-open-view="main" ${attr('aria-label', 'gui.back')}>${icon('chevron-left', 14)}</button>${html('gui.chat.scope_title')}</div>`;
    out += row('data-scope="direct"', 'message-square', html('gui.chat.scope_direct'), !grounded);
    const locals = (view.categories ?? []).map((c) => row(`data-scope="local" data-category="${escapeHtml(c.id)}"`, 'tag', escapeHtml(c.name), localSide && ids.has(String(c.id)))).join('');
    const localAll = row('data-scope="local-all"', 'file', html('gui.chat.scope_all'), localSide && ids.size === 0);
    if (!signedIn()) {
      out += localAll + (locals || `<div class="chat-menu-empty">${html('gui.chat.no_categories')}</div>`);
    } else {
      out += `<div class="chat-menu-label">${html('gui.chat.scope_local_header')}</div>${localAll}${locals}`;
      out += `<div class="chat-menu-label">${html('gui.chat.scope_remote_header')}</div>`;
      out += row('data-scope="remote-all"', 'cloud', html('gui.chat.scope_remote_all'), remoteSide && ids.size === 0);
      out += (view.remoteCategories ?? []).map((c) => row(`data-scope="remote" data-category="${escapeHtml(c.id)}"`, 'cloud', escapeHtml(c.name), remoteSide && ids.has(String(c.id)))).join('');
    }
    return out;
  }

  function drawMenu() {
    menu.innerHTML = menuState.view === 'skill' ? skillView() : (menuState.view === 'scope' ? scopeView() : mainView());
    menu.dataset.view = menuState.view;
  }

  const isOpen = () => !menu.hidden;

  function open() {
    hooks.closeDisclosures?.();
    menuState.view = 'main';
    drawMenu();
    menu.hidden = false;
    pill.setAttribute('aria-expanded', 'true');
    if (isManaged(view.activeProvider())) refreshThinking(true);
    const target = menu.querySelector('.chat-thinking-segs .chat-seg.is-active') ?? menu.querySelector('.chat-provider.is-active') ?? menu.querySelector('.chat-provider, button');
    target?.focus();
  }

  function close({ focusPill = false } = {}) {
    if (menu.hidden) return;
    menu.hidden = true;
    menuState.view = 'main';
    pill.setAttribute('aria-expanded', 'false');
    if (focusPill) pill.focus();
  }

  // --- Actions -----------------------------------------------------------------------------

  async function chooseProvider(id) {
    const p = (view.providers ?? []).find((x) => x.id === id);
    if (!p || Number(p.is_active) === 1 || menuState.busy) { close(); return; }
    close();
    menuState.busy = true;
    try {
      if (isOnDevice(p)) {
        const applied = await selectOnDevice(p);
        if (!applied) return;
        await hooks.reloadModelStatus();
      } else {
        await Api.modelActivateProvider({ providerId: p.id });
      }
      await hooks.refreshProviders();
      hooks.afterModelChange();
      await refreshThinking(true);
    } catch (error) {
      store.toast(error, 'error');
    } finally {
      menuState.busy = false;
    }
  }

  // The on-device switch: weights and engine are downloaded first under one confirmation, and
  // the selection (the engine takes the model, the online provider steps aside) changes only
  // when that flow reports it applied.
  async function selectOnDevice(p) {
    const remote = activeProviderOf(view.providers);
    return selectLocalChatModel(localSelectionModel(p.id) ?? false, remote && !isOnDevice(remote) ? remote.id : null);
  }

  async function chooseEffort(level) {
    close();
    hooks.focusComposer();
    const s = session();
    if (!s || level === effort()) return;
    try {
      const r = await Api.chatSessionSetThinking({ sessionId: s.id, effort: level });
      if (view.session?.id === s.id) view.session = { ...view.session, thinkingEffort: r?.thinkingEffort ?? level };
      hooks.afterSessionChange();
    } catch (error) {
      store.toast(error, 'error');
    }
  }

  async function chooseSkill(id) {
    close();
    const s = session();
    if (!s) return;
    const next = id || null;
    view.stickySkillId = next;
    if ((s.skillId ?? null) === next) return;
    try {
      const r = await Api.chatSessionSetSkill({ sessionId: s.id, skillId: next });
      if (view.session?.id === s.id) view.session = { ...view.session, skillId: r?.skillId ?? next, skillState: r?.skillState ?? 'active' };
      hooks.afterSessionChange({ redrawEmpty: true });
    } catch (error) {
      store.toast(error, 'error');
    }
  }

  async function chooseScope(el) {
    const s = session();
    if (!s) return;
    const kind = el.dataset.scope ?? el.dataset.scopeMode;
    let patch;
    if (kind === 'direct') patch = { groundedOnly: false };
    else if (kind === 'kb') { if (s.groundedOnly) return; patch = { groundedOnly: true }; }
    else if (kind === 'local-all') patch = { groundedOnly: true, categoryIds: [], remoteKb: false };
    else if (kind === 'remote-all') patch = { groundedOnly: true, categoryIds: [], remoteKb: true };
    else {
      const remote = kind === 'remote';
      const sameSide = s.groundedOnly && !!s.remoteKb === remote;
      const set = new Set(sameSide ? (s.categoryIds ?? []).map(String) : []);
      const id = String(el.dataset.category);
      if (set.has(id)) set.delete(id); else set.add(id);
      const values = [...set].map((v) => (remote ? v : (/^\d+$/.test(v) ? Number(v) : v)));
      patch = { groundedOnly: true, categoryIds: values, remoteKb: remote };
    }
    await hooks.updateSession(patch);
    if (!menu.hidden) drawMenu();
  }

  // --- Thinking options --------------------------------------------------------------------

  async function refreshThinking(refresh = false) {
    const s = session();
    if (!s) return;
    const seq = ++menuState.thinkingSeq;
    const providerId = view.activeProvider()?.id ?? null;
    let r;
    try {
      r = await Api.chatThinkingLevels({ sessionId: s.id, refresh: !!refresh });
    } catch {
      return;
    }
    if (view.disposed || seq !== menuState.thinkingSeq || view.session?.id !== s.id || (view.activeProvider()?.id ?? null) !== providerId) return;
    view.thinking = { levels: Array.isArray(r?.levels) ? r.levels : [], defaultEffort: r?.defaultEffort ?? 'off', managed: !!r?.managed };
    if (r?.managed && r?.effectiveEffort !== undefined && r?.effectiveEffort !== null) {
      view.session = { ...view.session, thinkingEffort: r.effectiveEffort };
    }
    if (r?.reset) store.toast(text('gui.chat.thinking_reset_platform_default'), 'info');
    drawPill();
    if (!menu.hidden && menuState.view === 'main') drawMenu();
  }

  // --- Wiring ------------------------------------------------------------------------------

  pill.addEventListener('click', (e) => {
    e.stopPropagation();
    if (isOpen()) close(); else open();
  });
  menu.addEventListener('click', (e) => {
    e.stopPropagation();
    const viewBtn = e.target.closest('[data-open-view]');
    if (viewBtn && !viewBtn.disabled) {
      menuState.view = viewBtn.dataset.openView;
      if (menuState.view === 'scope') hooks.loadRemoteCategories?.().then(() => { if (!menu.hidden && menuState.view === 'scope') drawMenu(); });
      drawMenu();
      menu.querySelector('button')?.focus();
      return;
    }
    const col = e.target.closest('[data-skill-col]');
    if (col) { menuState.column = col.dataset.skillCol; drawMenu(); return; }
    const skill = e.target.closest('[data-skill]');
    if (skill) { chooseSkill(skill.dataset.skill); return; }
    const seg = e.target.closest('[data-effort]');
    if (seg) { chooseEffort(seg.dataset.effort); return; }
    const prov = e.target.closest('[data-provider]');
    if (prov) { chooseProvider(prov.dataset.provider); return; }
    const scope = e.target.closest('[data-scope], [data-scope-mode]');
    if (scope && !scope.disabled) chooseScope(scope);
  });
  menu.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close({ focusPill: true }); return; }
    if (menuState.view !== 'main') return;
    const providers = [...menu.querySelectorAll('.chat-provider')];
    const segs = [...menu.querySelectorAll('.chat-thinking-segs .chat-seg')];
    const pi = providers.indexOf(document.activeElement);
    const si = segs.indexOf(document.activeElement);
    if (pi >= 0 && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
      e.preventDefault();
      if (e.key === 'ArrowUp' && pi === 0 && segs.length) { (segs.find((s) => s.classList.contains('is-active')) ?? segs[0]).focus(); return; }
      const n = providers.length;
      providers[(pi + (e.key === 'ArrowDown' ? 1 : n - 1)) % n].focus();
    } else if (si >= 0) {
      if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
        e.preventDefault();
        const n = segs.length;
        segs[(si + (e.key === 'ArrowRight' ? 1 : n - 1)) % n].focus();
      } else if (e.key === 'ArrowDown') {
        e.preventDefault();
        (providers.find((p) => p.classList.contains('is-active')) ?? providers[0])?.focus();
      }
    }
  });

  return {
    drawPill,
    redraw() { drawPill(); if (!menu.hidden) drawMenu(); },
    refreshThinking,
    skillState,
    skillCapsuleLabel,
    isOpen,
    close,
    contains: (node) => host.contains(node),
  };
}
