// The settings workspace: a fixed header, the tab bar and seven panels. The General tab saves
// itself on every change (no Save button) through settings_save, with the keep-originals switch
// patched on its own; the Data & Backup tab holds the vault storage card and backup / restore
// (to a file or to a storage profile); the Models tab, the Retrieval and performance tab, the
// Storage tab and the Mobile tab are their own modules.
//
// Invariants: the active tab outlives re-renders (module variable, mirrored into the store key
// `activeSettingsTab`); one General save runs at a time and a save asked for meanwhile runs once
// after it; a field that does not validate (proxy, custom service address, workers) stops the save;
// answers that arrive after the page was left are dropped; leaving the workspace releases every
// listener the page registered.
import { Api } from '../api.js';
import { getPreference, html, setLanguage, setText, t, text } from '../i18n.js';
import { store } from '../store.js';
import { getThemePreference, setThemePreference } from '../theme.js';
import { emptyState, errorState, escapeHtml, formatError, icon, loadingState, localizedPageHeader } from '../ui.js';
import { getZoomPreference, setZoomPreference, subscribeZoom, ZOOM_LEVELS } from '../zoom.js';
import {
  JOBS_MAX, JOBS_MIN, JOBS_SHOWN_WHEN_UNSET, PLATFORM_ORIGIN, isDefaultOrigin, normalizeJobs, proxyIsValid, serverOriginIsValid,
} from '../settings-rules.js';
import { ensureStyleSheet } from '../style-sheets.js';
import { refreshStorageProfiles, subscribeStorageProfiles } from '../storage-profiles.js';
import { resolveBackupProfile, usableProfiles } from '../storage-rules.js';
import { renderModelSettings } from './model-settings.js';
import { mountRagTab } from './settings-rag.js';
import { mountSkillsPanel } from './settings-skills.js';
import { renderMobileSyncSettings } from './mobile-sync-settings.js';
import { mountDefaultSkillButton } from './default-skill-picker.js';
import { renderWebSearchSettings } from './web-search-settings.js';
import { renderStorageSettings } from './storage-settings.js';
import { DEFAULT_SETTINGS_TABS, renderSettingsTabs, tabPanelId, wireSettingsTabs } from './settings-tabs.js';

// The user guide on the maker's portal (a setting of the build).
export const USER_GUIDE_URL = `${PLATFORM_ORIGIN}/wiki/official/lorvex-userguide`;

export const DEFAULT_BACKUP_SETTINGS = { autoOnExit: false, storageProfile: '', keepLocal: 5, maxUploadMb: 200 };
export const MAX_KEEP_LOCAL_BACKUPS = 99;
export const MAX_UPLOAD_MIB = 2048;
const SAVE_DELAY_MS = 500;
const BADGE_MS = 2000;

let activeTab = 'general';

// --- Page ----------------------------------------------------------------------------------

export async function renderSettings(container, selection = {}) {
  // A tab asked for by another page through the store key is read once; the shell itself copies
  // the selection into the store, so a selection's tab stays there.
  const requested = selection?.tab ?? store.get('tab');
  if (!selection?.tab && store.get('tab')) store.set('tab', null);
  if (DEFAULT_SETTINGS_TABS.some((tab) => tab.id === requested)) activeTab = requested;
  store.set('activeSettingsTab', activeTab);
  ensureStyleSheet('settings');
  const revision = store.sessionRevision;
  const live = () => container.isConnected && revision === store.sessionRevision;
  container.innerHTML = loadingState();

  const fallback = (promise, value) => promise.catch(() => value);
  const [settingsResult, backupSettings] = await Promise.all([
    Api.settingsGet().then((value) => ({ value }), (error) => ({ error })),
    fallback(Api.backupSettingsGet(), null),
  ]);
  if (!live()) return;
  if (settingsResult.error) {
    container.innerHTML = localizedPageHeader('gui.settings.global_settings') + errorState(settingsResult.error);
    return;
  }
  const page = { container, live, config: settingsResult.value ?? {}, backup: { ...DEFAULT_BACKUP_SETTINGS, ...(backupSettings ?? {}) } };
  const releases = [];
  page.releases = releases;

  container.innerHTML = `<div class="settings-page">
    <div class="settings-head" id="settings-head">
      ${localizedPageHeader('gui.settings.global_settings', 'gui.settings.global_settings_desc',
        `<button type="button" class="btn btn-sm" id="settings-reset">${icon('refresh', 14)}${html('gui.rag.reset_defaults')}</button>`)}
      ${renderSettingsTabs(activeTab)}
      <nav class="settings-anchors" id="settings-anchors" aria-label="${escapeHtml(t('gui.settings.tab_general'))}">
        ${['appearance', 'workspace', 'network'].map((g) => `<a href="#" data-anchor="${g}">${html(`gui.settings.group_${g}`)}</a>`).join('')}
      </nav>
    </div>
    <div class="settings-body" id="settings-body">
      ${DEFAULT_SETTINGS_TABS.map((tab) => `<section class="settings-panel" role="tabpanel" id="${tabPanelId(tab.id)}" aria-labelledby="settings-tab-${tab.id}" hidden></section>`).join('')}
    </div></div>`;

  const panel = (id) => container.querySelector(`#${tabPanelId(id)}`);
  mountGeneral(page, panel('general'));
  mountBackup(page, panel('backup'));
  const rag = mountRagTab(page, panel('rag'));
  mountSkillsPanel(page, panel('components'));
  const storageCard = renderStorageSettings(panel('storage'));
  releases.push(() => storageCard.release());
  renderMobileSyncSettings(panel('mobile'));
  renderModelSettings(panel('models'), { embedded: true, defaultTypeFilter: selection?.type, live });

  const sync = wireSettingsTabs(container, (id) => show(id));
  function show(id) {
    activeTab = id;
    store.set('activeSettingsTab', id);
    sync(id);
    for (const tab of DEFAULT_SETTINGS_TABS) panel(tab.id).hidden = tab.id !== id;
    container.querySelector('#settings-body').scrollTop = 0;
    container.querySelector('#settings-anchors').hidden = id !== 'general';
    container.querySelector('#settings-reset').hidden = !(id === 'general' || id === 'rag');
    if (id === 'rag') rag.onShow();
  }
  show(activeTab);

  container.querySelector('#settings-help').addEventListener('click', () => openHelp());
  container.querySelector('#settings-reset').addEventListener('click', () => (activeTab === 'rag' ? rag.reset() : page.resetGeneral?.()));
  wireAnchors(container);
  releases.push(store.on('workspaceleave', (route) => {
    if (route !== 'settings') return;
    for (const release of releases.splice(0)) release();
  }));
}

async function openHelp() {
  try {
    await Api.openExternalUrl({ url: USER_GUIDE_URL });
  } catch (error) {
    store.toast(error, 'error', 6000, {
      label: text('gui.settings.copy_help_link'),
      onClick: async () => {
        try {
          await navigator.clipboard.writeText(USER_GUIDE_URL);
          store.toast(text('gui.settings.help_link_copied'), 'success');
        } catch {
          store.toast(USER_GUIDE_URL, 'info');
        }
      },
    });
  }
}

// Scroll spy of the General anchor bar.
function wireAnchors(container) {
  const body = container.querySelector('#settings-body');
  const head = container.querySelector('#settings-head');
  const anchors = [...container.querySelectorAll('#settings-anchors [data-anchor]')];
  let suspendedUntil = 0;
  const groups = () => anchors.map((a) => container.querySelector(`#settings-group-${a.dataset.anchor}`));
  const mark = (name) => anchors.forEach((a) => a.classList.toggle('active', a.dataset.anchor === name));
  const spy = () => {
    head.classList.toggle('is-scrolled', body.scrollTop > 4);
    if (Date.now() < suspendedUntil) return;
    const padding = parseFloat(getComputedStyle(body).paddingTop) || 0;
    const top = body.getBoundingClientRect().top;
    let active = anchors[0]?.dataset.anchor;
    for (const g of groups()) {
      if (g && g.getBoundingClientRect().top - top <= padding + 36) active = g.dataset.group;
    }
    if (body.scrollHeight - body.scrollTop - body.clientHeight <= 4) active = anchors.at(-1)?.dataset.anchor;
    mark(active);
  };
  body.addEventListener('scroll', spy, { passive: true });
  for (const a of anchors) {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      const g = container.querySelector(`#settings-group-${a.dataset.anchor}`);
      if (!g) return;
      const padding = parseFloat(getComputedStyle(body).paddingTop) || 0;
      suspendedUntil = Date.now() + 500;
      mark(a.dataset.anchor);
      body.scrollTo({ top: g.offsetTop - body.offsetTop - padding, behavior: 'smooth' });
    });
  }
  mark('appearance');
}

// --- General tab ---------------------------------------------------------------------------

function groupMarkup(name, inner) {
  return `<section class="card settings-group" id="settings-group-${name}" data-group="${name}">
    <div class="settings-group-head"><h2>${html(`gui.settings.group_${name}`)}</h2>
      <span class="badge badge-success settings-saved" data-saved="${name}" hidden>${icon('check', 12)}${html('gui.settings.saved')}</span></div>
    ${inner}</section>`;
}

function selectMarkup(id, options, value) {
  return `<select id="${id}">${options.map(([v, key]) => `<option value="${escapeHtml(v)}"${v === value ? ' selected' : ''}>${key.startsWith('gui.') ? html(key) : escapeHtml(key)}</option>`).join('')}</select>`;
}

function row(labelKey, control, hintKey = '', forId = '') {
  return `<div class="settings-row"><div class="settings-row-label"><label class="field-label"${forId ? ` for="${forId}"` : ''}>${html(labelKey)}</label>
    ${hintKey ? `<p class="settings-hint">${html(hintKey)}</p>` : ''}</div><div class="settings-row-control">${control}</div></div>`;
}

function generalMarkup(c) {
  const language = c.ui_language ?? getPreference() ?? 'auto';
  const theme = c.ui_theme ?? getThemePreference() ?? 'auto';
  const custom = !isDefaultOrigin(c.server_origin);
  const jobs = c.process_jobs ?? '';
  const skill = c.chat_default_skill ?? c.chat_last_skill ?? '';
  const version = store.get('vaultStatus')?.app_version || '0.1.0';
  return groupMarkup('appearance',
    row('gui.settings.language', selectMarkup('set-language', [['auto', 'gui.settings.language_auto'], ['zh-CN', '简体中文'], ['en-US', 'English']], language), '', 'set-language') +
    row('gui.settings.theme', selectMarkup('set-theme', [['auto', 'gui.settings.theme_auto'], ['light', 'gui.settings.theme_light'], ['dark', 'gui.settings.theme_dark']], theme), '', 'set-theme') +
    row('gui.settings.zoom', selectMarkup('set-zoom', ZOOM_LEVELS.map((z) => [z, z]), getZoomPreference()), '', 'set-zoom'))
  + groupMarkup('workspace',
    row('gui.settings.default_vault_path', `<div class="field-row"><input id="set-vault-path" type="text" data-group="workspace" value="${escapeHtml(c.vault_default_path ?? '')}">
      <button type="button" class="btn" id="set-vault-browse">${icon('folder', 14)}${html('gui.settings.browse')}</button></div>
      <p class="form-error" id="set-vault-error" hidden></p>`, 'gui.settings.default_vault_path_hint', 'set-vault-path') +
    row('gui.settings.keep_originals', `<label class="settings-switch"><input type="checkbox" id="set-keep-originals"${c.vault_keep_originals ? ' checked' : ''}><span>${html('gui.settings.keep_originals_label')}</span></label>`, 'gui.settings.keep_originals_hint') +
    row('gui.settings.parallel_workers', `<div class="settings-stepper"><button type="button" class="btn btn-icon" id="set-jobs-minus" aria-label="-">${icon('minus', 14)}</button>
      <input id="set-jobs" type="text" inputmode="numeric" data-group="workspace" value="${escapeHtml(String(jobs === '' ? JOBS_SHOWN_WHEN_UNSET : jobs))}">
      <button type="button" class="btn btn-icon" id="set-jobs-plus" aria-label="+">${icon('plus', 14)}</button></div>`, 'gui.settings.parallel_workers_hint', 'set-jobs') +
    row('gui.settings.default_skill', `<button type="button" class="btn settings-skill" id="set-skill" data-skill="${escapeHtml(skill)}" disabled>${icon('sparkles', 14)}
      <span>${html('gui.settings.skill_generic')}</span></button>`, 'gui.settings.default_skill_hint'))
  + groupMarkup('network',
    row('gui.settings.server_origin', `${selectMarkup('set-server-mode', [['default', 'gui.settings.server_default'], ['custom', 'gui.settings.server_custom']], custom ? 'custom' : 'default')}
      <input id="set-server-origin" type="text" data-group="network" placeholder="https://" value="${escapeHtml(custom ? c.server_origin ?? '' : '')}"${custom ? '' : ' hidden'}>
      <p class="form-error" id="set-server-error" hidden>${html('gui.settings.server_origin_invalid')}</p>`, 'gui.settings.server_origin_hint', 'set-server-mode') +
    row('gui.settings.network_proxy', `<input id="set-proxy" type="text" data-group="network" placeholder="http://127.0.0.1:7890" value="${escapeHtml(c.network_proxy ?? '')}">
      <p class="form-error" id="set-proxy-error" hidden>${html('gui.settings.network_proxy_invalid')}</p>`, 'gui.settings.network_proxy_hint', 'set-proxy') +
    `<div class="settings-subgroup" id="set-web-search"><h3 class="settings-subgroup-title">${html('gui.settings.web_search_title')}</h3><div id="set-web-search-card"></div></div>` +
    `<div class="settings-about" id="set-about"><div class="settings-about-name"><strong>LorVEX</strong> <span class="tabular" id="set-version">v${escapeHtml(version)}</span></div>
      <div class="page-actions"><button type="button" class="btn btn-sm" id="set-guide">${icon('help-circle', 14)}${html('gui.settings.tab_help')}</button>
      <button type="button" class="btn btn-sm" id="set-update">${icon('download', 14)}${html('gui.settings.check_update')}</button>
      <button type="button" class="btn btn-sm" id="set-copy-version">${icon('copy', 14)}${html('gui.settings.copy_version')}</button></div></div>`);
}

function mountGeneral(page, root) {
  root.innerHTML = generalMarkup(page.config);
  const $ = (id) => root.querySelector(`#${id}`);
  let lastGroup = 'appearance';
  let timer = null;
  let running = null;
  let again = false;
  let lastSaveOk = false;
  const badgeTimers = {};

  const setFieldError = (input, errorEl, invalid) => {
    input.setAttribute('aria-invalid', String(invalid));
    errorEl.hidden = !invalid;
  };
  const validate = () => {
    const proxyOk = proxyIsValid($('set-proxy').value);
    setFieldError($('set-proxy'), $('set-proxy-error'), !proxyOk);
    const custom = $('set-server-mode').value === 'custom';
    const originOk = !custom || serverOriginIsValid($('set-server-origin').value);
    setFieldError($('set-server-origin'), $('set-server-error'), !originOk);
    return proxyOk && originOk;
  };
  const showBadge = (group) => {
    const badge = root.querySelector(`[data-saved="${group}"]`);
    if (!badge) return;
    badge.hidden = false;
    clearTimeout(badgeTimers[group]);
    badgeTimers[group] = setTimeout(() => { badge.hidden = true; }, BADGE_MS);
  };
  const form = () => {
    const c = page.config;
    const jobsText = $('set-jobs').value.trim();
    const skill = $('set-skill').dataset.skill ?? '';
    return {
      vault_default_path: $('set-vault-path').value.trim() || null,
      server_origin: $('set-server-mode').value === 'custom' ? $('set-server-origin').value.trim() : null,
      provider_default: c.provider_default ?? null,
      provider_default_zh: c.provider_default_zh ?? null,
      provider_default_en: c.provider_default_en ?? null,
      process_jobs: jobsText === '' ? null : Number(jobsText),
      ui_language: $('set-language').value,
      ui_theme: $('set-theme').value,
      network_proxy: $('set-proxy').value.trim(),
      chat_default_skill: skill,
      chat_last_skill: skill,
    };
  };
  async function performGeneralAutoSave() {
    if (running) {
      // The fields show their checks at once even while an earlier save is on its way.
      validate();
      again = true;
      return running;
    }
    clearTimeout(timer);
    timer = null;
    if (!validate()) return undefined;
    const jobsText = $('set-jobs').value.trim();
    if (jobsText !== '' && !(Number.isSafeInteger(Number(jobsText)) && Number(jobsText) >= JOBS_MIN && Number(jobsText) <= JOBS_MAX)) {
      store.toast(text('gui.settings.jobs_invalid'), 'warning');
      return undefined;
    }
    const group = lastGroup;
    running = (async () => {
      try {
        const saved = await Api.settingsSave({ config: form() });
        if (!page.live()) return;
        page.config = saved ?? page.config;
        $('set-vault-error').hidden = true;
        if ($('set-vault-path').value.trim() === '' && page.config.vault_default_path) $('set-vault-path').value = page.config.vault_default_path;
        // The web search card saves with the General tab; no badge when it could not.
        const searchCard = $('set-web-search-card');
        if (group === 'network' && searchCard?.saveWebSearch && !(await searchCard.saveWebSearch())) return;
        showBadge(group);
        lastSaveOk = true;
      } catch (error) {
        lastSaveOk = false;
        if (!page.live()) return;
        const line = $('set-vault-error');
        setText(line, formatError(error));
        line.hidden = false;
        store.toast(error, 'error');
      }
    })();
    await running;
    running = null;
    if (again) {
      again = false;
      await performGeneralAutoSave();
    }
    return undefined;
  }
  page.saveGeneral = performGeneralAutoSave;
  renderWebSearchSettings($('set-web-search-card'), { proxyField: $('set-proxy') });
  // The default skill is saved the moment it is chosen.
  mountDefaultSkillButton($('set-skill'), {
    async onChoose() {
      lastSaveOk = false;
      await saveNow('workspace');
      if (page.live() && lastSaveOk) store.toast(text('gui.settings.skill_saved'), 'success');
    },
  });
  const schedule = (group) => {
    lastGroup = group;
    validate();
    clearTimeout(timer);
    timer = setTimeout(() => performGeneralAutoSave(), SAVE_DELAY_MS);
  };
  const saveNow = (group) => {
    lastGroup = group;
    return performGeneralAutoSave();
  };

  for (const id of ['set-vault-path', 'set-server-origin', 'set-proxy']) {
    const input = $(id);
    input.addEventListener('input', () => schedule(input.dataset.group));
    input.addEventListener('change', () => saveNow(input.dataset.group));
  }
  $('set-jobs').addEventListener('input', () => schedule('workspace'));
  $('set-jobs').addEventListener('change', () => {
    if ($('set-jobs').value.trim() !== '') $('set-jobs').value = String(normalizeJobs($('set-jobs').value));
    syncJobButtons();
    saveNow('workspace');
  });
  const syncJobButtons = () => {
    const n = Number($('set-jobs').value);
    $('set-jobs-minus').disabled = Number.isFinite(n) && n <= JOBS_MIN;
    $('set-jobs-plus').disabled = Number.isFinite(n) && n >= JOBS_MAX;
  };
  for (const [id, delta] of [['set-jobs-minus', -1], ['set-jobs-plus', 1]]) {
    $(id).addEventListener('click', () => {
      const n = normalizeJobs($('set-jobs').value || JOBS_SHOWN_WHEN_UNSET);
      $('set-jobs').value = String(Math.min(JOBS_MAX, Math.max(JOBS_MIN, n + delta)));
      syncJobButtons();
      saveNow('workspace');
    });
  }
  syncJobButtons();

  $('set-language').addEventListener('change', async () => {
    try { await setLanguage($('set-language').value); } catch (error) { store.toast(error, 'error'); }
    saveNow('appearance');
  });
  $('set-theme').addEventListener('change', () => {
    setThemePreference($('set-theme').value, false);
    saveNow('appearance');
  });
  $('set-zoom').addEventListener('change', () => setZoomPreference($('set-zoom').value));
  page.releases.push(subscribeZoom((level) => { if (root.isConnected) $('set-zoom').value = level; }));

  $('set-server-mode').addEventListener('change', () => {
    const custom = $('set-server-mode').value === 'custom';
    $('set-server-origin').hidden = !custom;
    if (custom) $('set-server-origin').focus();
    saveNow('network');
  });
  $('set-vault-browse').addEventListener('click', async () => {
    try {
      const chosen = await Api.pickPath({ purpose: 'open_vault' });
      if (!page.live() || !chosen) return;
      $('set-vault-path').value = chosen;
      saveNow('workspace');
    } catch (error) {
      store.toast(error, 'error');
    }
  });

  const keep = $('set-keep-originals');
  const patchKeep = async (value, silent = false) => {
    try {
      const saved = await Api.settingsPatch({ patch: { vault_keep_originals: value } });
      if (!page.live()) return true;
      page.config = saved ?? page.config;
      keep.checked = !!page.config.vault_keep_originals;
      if (!silent) store.toast(text(value ? 'gui.settings.keep_originals_on' : 'gui.settings.keep_originals_off'), 'success');
      return true;
    } catch (error) {
      if (page.live()) keep.checked = !value;
      store.toast(error, 'error');
      return false;
    }
  };
  keep.addEventListener('change', () => patchKeep(keep.checked));

  $('set-guide').addEventListener('click', () => openHelp());
  // The shell's update check and version copy (imported when used: the shell loads this module).
  $('set-update').addEventListener('click', async () => (await import('../app.js')).checkAppUpdate(true));
  $('set-copy-version').addEventListener('click', async () => (await import('../app.js')).copyAppVersion());

  page.resetGeneral = async () => {
    const ok = await store.confirm({ titleKey: 'gui.rag.reset_defaults', bodyHtml: text('gui.settings.reset_general_confirm_body') });
    if (ok !== true || !page.live()) return;
    $('set-vault-path').value = '';
    $('set-server-mode').value = 'default';
    $('set-server-origin').value = '';
    $('set-server-origin').hidden = true;
    $('set-jobs').value = String(JOBS_SHOWN_WHEN_UNSET);
    $('set-proxy').value = '';
    syncJobButtons();
    validate();
    $('set-vault-error').hidden = true;
    if (keep.checked) await patchKeep(false, true);
    await saveNow('workspace');
    store.toast(text('gui.rag.reset_defaults_hint'), 'success');
  };
}

// --- Data & Backup tab ---------------------------------------------------------------------

const mb = (bytes) => (Number(bytes ?? 0) / (1024 * 1024)).toFixed(1);
const vaultOpen = () => !!store.get('vaultStatus')?.open;

function backupMarkup(b) {
  return `<section class="card settings-group" id="settings-vault-storage">
      <div class="settings-group-head"><h2>${html('gui.vault_storage.title')}</h2></div>
      <div class="settings-storage-size"><span class="settings-big tabular" id="vs-size">—</span>
        <span class="settings-hint" id="vs-note"></span></div>
      <div class="page-actions">
        <button type="button" class="btn btn-sm" id="vs-compact">${html('gui.vault_storage.compact')}</button>
        <button type="button" class="btn btn-sm" id="vs-prune">${html('gui.vault_storage.prune_versions')}</button>
        <button type="button" class="btn btn-sm" id="vs-release">${html('gui.vault_storage.release_originals')}</button>
      </div></section>
    <section class="card settings-group" id="settings-backup-create">
      <div class="settings-group-head"><h2>${html('gui.vault_recovery.create_backup')}</h2></div>
      ${row('gui.vault_recovery.output_path', `<div class="field-row"><input id="bk-output" type="text">
        <button type="button" class="btn" id="bk-output-browse">${icon('folder', 14)}${html('gui.settings.browse')}</button></div>`, '', 'bk-output')}
      <div class="page-actions"><button type="button" class="btn btn-primary" id="bk-create">${icon('archive', 14)}<span>${html('gui.vault_recovery.create_backup')}</span></button>
        <button type="button" class="btn" id="bk-storage" hidden>${icon('cloud', 14)}<span>${html('gui.vault_recovery.backup_to_storage')}</span></button></div>
      <div class="settings-backup-options" id="bk-options">
        <div class="bk-profile-row" id="bk-profile-row" hidden><label class="field-label" for="bk-profile">${html('gui.vault_recovery.backup_profile')}</label>
          <select id="bk-profile"></select></div>
        <label class="settings-switch"><input type="checkbox" id="bk-auto"${b.autoOnExit ? ' checked' : ''}><span id="bk-auto-label">${html('gui.vault_recovery.auto_backup_to_local')}</span></label>
        <div class="form-grid">
          <div><label class="field-label" for="bk-keep">${html('gui.vault_recovery.keep_local')}</label><input id="bk-keep" type="text" inputmode="numeric" value="${escapeHtml(String(b.keepLocal))}"></div>
          <div><label class="field-label" for="bk-upload">${html('gui.vault_recovery.max_upload')}</label><input id="bk-upload" type="text" inputmode="numeric" value="${escapeHtml(String(b.maxUploadMb))}"></div>
        </div></div></section>
    <section class="card settings-group" id="settings-backup-restore">
      <div class="settings-group-head"><h2>${html('gui.vault_recovery.restore_backup')}</h2></div>
      ${row('gui.vault_recovery.package_path', `<div class="field-row"><input id="bk-package" type="text">
        <button type="button" class="btn" id="bk-package-browse">${icon('folder', 14)}${html('gui.settings.browse')}</button></div>`, '', 'bk-package')}
      <div class="page-actions"><button type="button" class="btn" id="bk-restore">${icon('upload', 14)}${html('gui.vault_recovery.restore_backup')}</button></div></section>`;
}

function mountBackup(page, root) {
  root.innerHTML = backupMarkup(page.backup);
  const $ = (id) => root.querySelector(`#${id}`);
  let busy = false;
  const syncButtons = () => {
    for (const id of ['vs-compact', 'vs-prune', 'vs-release']) $(id).disabled = busy || !vaultOpen();
    $('bk-create').disabled = !vaultOpen();
    $('bk-storage').disabled = !vaultOpen();
  };
  const readSize = async () => {
    if (!vaultOpen()) {
      $('vs-size').textContent = '—';
      $('vs-note').innerHTML = html('gui.vault_storage.unlock_to_view');
      syncButtons();
      return;
    }
    try {
      const status = await Api.vaultStorageStatus();
      if (!page.live()) return;
      $('vs-size').textContent = `${mb(status?.stored_bytes)} MB`;
      $('vs-note').textContent = '';
    } catch (error) {
      if (page.live()) store.toast(error, 'error');
    }
    syncButtons();
  };
  const action = async (fn) => {
    if (busy) return;
    busy = true;
    syncButtons();
    try {
      await fn();
    } catch (error) {
      if (page.live()) store.toast(error, 'error');
    } finally {
      busy = false;
      if (page.live()) await readSize();
    }
  };
  $('vs-compact').addEventListener('click', () => action(async () => {
    const done = await store.runOperation('vault-compact', t('gui.vault_storage.compact'), () => Api.vaultCompact());
    store.toast(text('gui.vault_storage.compact_done', { before: mb(done?.bytes_before), after: mb(done?.bytes_after) }), 'success');
  }));
  // A plan first (nothing to do: an info toast and no confirmation), then a danger confirmation
  // naming the count and the space, then the apply step with only what the plan showed.
  const planThenApply = (f) => () => action(async () => {
    const plan = await store.runOperation(f.planKey, t(f.titleKey), f.plan);
    const count = plan?.[f.countField] ?? 0;
    if (!count) {
      store.toast(text(f.noneKey), 'info');
      return;
    }
    const ok = await store.confirm({ titleKey: f.titleKey, okDanger: true,
      bodyHtml: text(f.confirmKey, { count, size: mb(plan.reclaimable_bytes) }) });
    if (ok !== true) return;
    const done = await store.runOperation(f.applyKey, t(f.titleKey), () => f.apply(plan));
    store.toast(text(f.doneKey, { count: done?.[f.doneField] ?? 0 }), 'success');
  });
  $('vs-prune').addEventListener('click', planThenApply({
    planKey: 'vault-prune-plan', applyKey: 'vault-prune-versions', titleKey: 'gui.vault_storage.prune_versions',
    plan: () => Api.vaultPruneVersionsPlan(), countField: 'version_count', noneKey: 'gui.vault_storage.prune_nothing',
    confirmKey: 'gui.vault_storage.prune_confirm', doneKey: 'gui.vault_storage.prune_done', doneField: 'versions_removed',
    apply: (plan) => Api.vaultPruneVersionsApply({ versionIds: (plan.items ?? []).flatMap((item) => item.version_ids ?? []) }),
  }));
  $('vs-release').addEventListener('click', planThenApply({
    planKey: 'vault-release-originals-plan', applyKey: 'vault-release-originals', titleKey: 'gui.vault_storage.release_originals',
    plan: () => Api.vaultReleaseOriginalsPlan(), countField: 'source_count', noneKey: 'gui.vault_storage.release_originals_none',
    confirmKey: 'gui.vault_storage.release_confirm', doneKey: 'gui.vault_storage.release_done', doneField: 'sources_released',
    apply: () => Api.vaultReleaseOriginalsApply(),
  }));

  const browse = (purpose, input) => async () => {
    try {
      const chosen = await Api.pickPath({ purpose });
      if (page.live() && chosen) $(input).value = chosen;
    } catch (error) {
      store.toast(error, 'error');
    }
  };
  $('bk-output-browse').addEventListener('click', browse('backup_output', 'bk-output'));
  $('bk-package-browse').addEventListener('click', browse('backup_input', 'bk-package'));
  $('bk-create').addEventListener('click', async () => {
    const outputPath = $('bk-output').value.trim();
    if (!outputPath) {
      store.toast(text('gui.vault_recovery.enter_an_output_file_path'), 'warning');
      return;
    }
    const button = $('bk-create');
    button.disabled = true;
    button.querySelector('span').innerHTML = html('gui.ux.auxiliary.backup_running');
    try {
      const done = await store.runOperation('vault-backup', t('gui.vault_recovery.create_backup'), () => Api.vaultBackup({ outputPath }));
      store.toast(text('gui.vault_recovery.backup_created', { size: mb(done?.bytes ?? done) }), 'success');
    } catch (error) {
      store.toast(error, 'error');
    } finally {
      if (page.live()) {
        button.querySelector('span').innerHTML = html('gui.vault_recovery.create_backup');
        syncButtons();
      }
    }
  });
  $('bk-restore').addEventListener('click', async () => {
    const packagePath = $('bk-package').value.trim();
    if (!packagePath) {
      store.toast(text('gui.vault_recovery.choose_backup_file_first'), 'warning');
      return;
    }
    try {
      const restored = await store.runOperation('vault-restore', t('gui.vault_recovery.restore_backup'), () => Api.vaultRestore({ packagePath }));
      store.toast(text('gui.vault_recovery.restore_succeeded', { path: restored?.path ?? '' }), 'success');
      const ok = await store.confirm({ titleKey: 'gui.vault_recovery.switch_to_restored', bodyHtml: text('gui.vault_recovery.switch_to_restored_body', { path: restored?.path ?? '' }) });
      if (ok !== true || !restored?.path) return;
      if (!(await store.prepareVaultChange())) return;
      const status = await store.runOperation('vault-open-restored', t('gui.vault_recovery.restore_backup'),
        () => Api.vaultOpen({ path: restored.path }), { allowSessionChange: true });
      store.updateVaultStatus(status);
      store.navigate('local-library');
    } catch (error) {
      store.toast(error, 'error');
    }
  });

  // Backup options: each change sends the whole record; a refused value returns to the stored one.
  const sendBackup = async (change) => {
    try {
      const saved = await Api.backupSettingsSet({ settings: { ...page.backup, ...change } });
      page.backup = { ...DEFAULT_BACKUP_SETTINGS, ...(saved ?? { ...page.backup, ...change }) };
    } catch (error) {
      store.toast(error, 'error');
    }
    if (page.live()) redrawOptions();
  };
  // The storage target of the backups, redrawn whenever the profiles change.
  let profiles = [];
  const target = () => resolveBackupProfile(profiles, page.backup.storageProfile);
  const redrawTarget = () => {
    const usable = usableProfiles(profiles);
    const chosen = target();
    $('bk-storage').hidden = !chosen;
    $('bk-profile-row').hidden = usable.length <= 1;
    $('bk-profile').innerHTML = usable.map((p) => `<option value="${escapeHtml(p.id)}">${escapeHtml(p.name)}</option>`).join('');
    if (chosen) $('bk-profile').value = chosen.id;
    $('bk-auto-label').innerHTML = chosen ? html('gui.vault_recovery.auto_backup_to_storage', { name: chosen.name })
      : html('gui.vault_recovery.auto_backup_to_local');
  };
  const redrawOptions = () => {
    $('bk-auto').checked = !!page.backup.autoOnExit;
    $('bk-keep').value = String(page.backup.keepLocal);
    $('bk-upload').value = String(page.backup.maxUploadMb);
    redrawTarget();
  };
  page.releases.push(subscribeStorageProfiles((list) => {
    profiles = list;
    if (page.live()) redrawTarget();
  }));
  refreshStorageProfiles();
  $('bk-profile').addEventListener('change', () => sendBackup({ storageProfile: $('bk-profile').value }));
  $('bk-storage').addEventListener('click', async () => {
    const chosen = target();
    if (!chosen) return;
    const button = $('bk-storage');
    button.disabled = true;
    try {
      const done = await store.runOperation('vault-backup', t('gui.vault_recovery.backup_to_storage'),
        () => Api.vaultBackupStorage({ profileId: chosen.id }));
      if (done?.oversized) {
        store.toast(text('gui.vault_recovery.backup_kept_local', { location: done.location ?? '', limit: page.backup.maxUploadMb }), 'warning', 8000);
      } else {
        store.toast(text('gui.vault_recovery.backup_stored', { key: done?.location ?? '' }), 'success');
      }
    } catch (error) {
      store.toast(error, 'error');
    } finally {
      if (page.live()) syncButtons();
    }
  });
  const limited = (input, key, max, warnKey) => () => {
    const n = Number($(input).value.trim());
    if (!Number.isSafeInteger(n) || n < 1 || n > max) {
      store.toast(text(warnKey, { max }), 'warning');
      redrawOptions();
      return;
    }
    sendBackup({ [key]: n });
  };
  $('bk-auto').addEventListener('change', () => sendBackup({ autoOnExit: $('bk-auto').checked }));
  $('bk-keep').addEventListener('change', limited('bk-keep', 'keepLocal', MAX_KEEP_LOCAL_BACKUPS, 'gui.vault_recovery.keep_local_invalid'));
  $('bk-upload').addEventListener('change', limited('bk-upload', 'maxUploadMb', MAX_UPLOAD_MIB, 'gui.vault_recovery.max_upload_invalid'));

  page.releases.push(store.on('vaultStatus', () => { if (page.live()) readSize(); }));
  readSize();
}
