// The root module of the page: start-up, the route table and navigation (only the newest
// navigation may draw, and nothing draws after the vault session changed), the title bar with
// its own window controls, the vault switcher and open-vault dialog, the status poll, the
// update prompt and the close sequence.
import { Api, LorvexEvents } from './api.js';
import { chatStreamManager } from './workspaces/chat/stream-manager.js';
import { agentTaskManager } from './agent-task-manager.js';
import { crawlerManager } from './crawler-manager.js';
import { backupBeforeExit } from './exit-backup.js';
import { applyTranslations, html, initializeI18n, setAttributeText, setText, subscribeLocale, t, text } from './i18n.js';
import { store } from './store.js';
import { cycleThemePreference, getThemePreference, initializeTheme, isDarkTheme } from './theme.js';
import { drawIcons, errorState, formatError, icon, loadingState } from './ui.js';
import { initializeZoom } from './zoom.js';

export const SIDEBAR_STORAGE_KEY = 'lorvex.ui.sidebar';

export const routes = {
  'vault-home': { public: true, module: 'workspaces/vault-home', render: 'renderVaultHome' },
  'local-categories': { public: false, module: 'workspaces/local-categories', render: 'renderLocalCategories' },
  'local-library': { public: false, module: 'workspaces/local-library', render: 'renderLocalLibrary' },
  chat: { public: false, module: 'workspaces/chat/workspace', render: 'renderChat' },
  'document-reader': { public: false, module: 'workspaces/document-reader', render: 'renderDocumentReader' },
  'push-review': { public: false, module: 'workspaces/push-review', render: 'renderPushReview' },
  'task-center': { public: false, module: 'workspaces/task-center', render: 'renderTaskCenter' },
  storage: { public: true, module: 'workspaces/storage', render: 'renderStorage' },
  data: { public: true, module: 'workspaces/data', render: 'renderData' },
  'model-settings': { public: true, module: 'workspaces/settings', render: 'renderSettings' },
  'account-collaboration': { public: false, module: 'workspaces/account-collaboration', render: 'renderAccountCollaboration' },
  'vault-recovery': { public: true, module: 'workspaces/settings', render: 'renderSettings' },
  settings: { public: true, module: 'workspaces/settings', render: 'renderSettings' },
};

const ROUTE_LABELS = {
  'vault-home': 'gui.route_home', 'local-categories': 'gui.route.local_categories',
  'local-library': 'gui.route.local_library', chat: 'gui.route.chat', 'document-reader': 'gui.route.document_reader',
  'push-review': 'gui.route.local_library', 'task-center': 'gui.route.task_center', storage: 'gui.route.storage',
  data: 'gui.route.data', 'model-settings': 'gui.route.settings', 'account-collaboration': 'gui.collaboration',
  'vault-recovery': 'gui.route.settings', settings: 'gui.route.settings',
};

const modules = new Map();
export function workspaceModule(route) {
  const r = routes[route];
  if (!r) return Promise.reject(new Error(`unknown route ${route}`));
  if (!modules.has(route)) {
    const p = import(`./${r.module}.js`);
    modules.set(route, p);
    p.catch(() => modules.delete(route));
  }
  return modules.get(route);
}

const $ = (id) => document.getElementById(id);
const history = { entries: [], index: -1 };
let navSeq = 0;
let pendingRoute = null;
let lastSuccess = null;
let pollRunning = false;
let pollTimer = 0;

const isOpen = () => !!store.get('vaultStatus')?.open;
const selectionTab = (s) => (s && s.tab ? String(s.tab) : '');

function baseName(path) {
  if (!path) return '';
  const parts = String(path).split(/[\\/]/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : '';
}

// --- Navigation ----------------------------------------------------------------------------

function closeAccountMenu() {
  const menu = $('sidebar-account-menu');
  if (menu) menu.hidden = true;
  $('sidebar-account-trigger')?.setAttribute('aria-expanded', 'false');
}

function resetHash(route) {
  try { window.history.replaceState(null, '', `#${route}`); } catch { /* ignored */ }
}

function syncHistoryButtons() {
  $('btn-titlebar-back').disabled = history.index <= 0;
  $('btn-titlebar-forward').disabled = history.index >= history.entries.length - 1;
}

function openVaultDialog(target) {
  pendingRoute = target;
  const dialog = $('open-vault-dialog');
  const field = $('open-vault-path');
  field.value = store.get('vaultStatus')?.vault_path ?? '';
  $('open-vault-error').hidden = true;
  if (!dialog.open) dialog.showModal();
  field.focus();
}

export async function navigate(route, selection = {}, { force = false, fromHash = false, fromHistory = false } = {}) {
  closeAccountMenu();
  const sel = selection ?? {};
  const target = routes[route] ? route : (isOpen() ? 'local-library' : 'vault-home');
  if (target === 'vault-recovery') return navigate('settings', { ...sel, tab: 'backup' }, { force, fromHash, fromHistory });
  if (target === 'model-settings') return navigate('settings', { ...sel, tab: 'models' }, { force, fromHash, fromHistory });
  if (target === 'push-review') {
    const id = sel.selectedDocId ?? store.get('selectedDocId');
    if (!id) return navigate('local-library', {}, { force, fromHash, fromHistory });
    const ok = await navigate('document-reader', { ...sel, selectedDocId: id }, { force, fromHash, fromHistory });
    if (ok) {
      try { (await workspaceModule('push-review')).openPushDialog?.(id); } catch { /* ignored */ }
    }
    return ok;
  }
  const seq = ++navSeq;
  if (!force) {
    let allowed;
    try {
      allowed = await store.guardNavigation();
    } catch (error) {
      store.toast(error, 'error');
      return false;
    }
    if (!allowed) {
      if (fromHash) resetHash(store.get('currentWorkspace'));
      return false;
    }
  }
  if (seq !== navSeq) return false;
  if (!isOpen() && !routes[target].public) {
    if (fromHash) resetHash(store.get('currentWorkspace'));
    openVaultDialog(target);
    return false;
  }
  store.emit('workspaceleave', store.get('currentWorkspace'));
  store.clearNavigationGuard();
  for (const [k, v] of Object.entries(sel)) store.set(k, v);
  store.set('currentWorkspace', target);
  if (!fromHistory) {
    const cur = history.entries[history.index];
    if (!(cur && cur.route === target && selectionTab(cur.selection) === selectionTab(sel))) {
      history.entries = history.entries.slice(0, history.index + 1);
      history.entries.push({ route: target, selection: { ...sel } });
      history.index = history.entries.length - 1;
    }
  }
  syncHistoryButtons();
  resetHash(target);
  setText($('workspace-label'), text(ROUTE_LABELS[target] ?? 'gui.route_home'));
  renderShellStatus();
  if (target !== 'document-reader') $('reader-topbar-context').hidden = true;
  const host = $('workspace-container');
  const container = document.createElement('div');
  container.className = 'workspace-view';
  container.dataset.route = target;
  container.innerHTML = loadingState();
  host.replaceChildren(container);
  host.scrollTop = 0;
  const revision = store.sessionRevision;
  const stale = () => seq !== navSeq || !container.isConnected || store.sessionRevision !== revision;
  try {
    const mod = await workspaceModule(target);
    if (stale()) return false;
    await mod[routes[target].render](container, sel);
    if (stale()) return false;
    drawIcons(container);
    host.focus({ preventScroll: true });
    return true;
  } catch (error) {
    if (seq === navSeq && container.isConnected) {
      container.innerHTML = errorState(error, { title: text('gui.app.workspace_failed_to_load'), actionLabelKey: 'gui.app.retry_load' });
      container.querySelector('.error-state-retry')?.addEventListener('click', () => navigate(target, sel, { force: true }));
      drawIcons(container);
    }
    return false;
  }
}

// --- Shell status --------------------------------------------------------------------------

const PENDING = ['queued', 'running', 'syncing', 'pending', 'processing', 'cancelling'];

export function activeWorkCount() {
  const pending = (store.get('tasks') ?? []).filter((t) => PENDING.includes(t.status));
  const subjects = new Set(pending.map((t) => t.subject_id).filter((s) => s !== null && s !== undefined));
  const ops = (store.get('operations') ?? []).filter((o) => o.status === 'running' && !(o.subjects ?? []).some((s) => subjects.has(s)));
  return pending.length + ops.length;
}

function renderShellStatus() {
  const status = store.get('vaultStatus') ?? {};
  const open = !!status.open;
  const route = store.get('currentWorkspace');
  $('btn-import').disabled = !open;
  const connected = !!status.account_connected;
  const name = connected && status.account_name ? status.account_name : null;
  const accountLabel = name ?? text('gui.collaboration');
  setText($('sidebar-account-name'), accountLabel);
  setAttributeText($('sidebar-account-trigger'), 'title', accountLabel);
  const settingsRoutes = ['settings', 'model-settings', 'vault-recovery', 'account-collaboration'];
  $('sidebar-account-trigger').classList.toggle('active', settingsRoutes.includes(route));
  if (settingsRoutes.includes(route)) $('sidebar-account-trigger').setAttribute('aria-current', 'page');
  else $('sidebar-account-trigger').removeAttribute('aria-current');
  $('sidebar-account-dot').classList.toggle('is-online', connected);
  setText($('sidebar-account-subtitle'), connected
    ? text('gui.account_menu.signed_in', { name: status.account_name || text('gui.connected') })
    : text('gui.account_menu.not_signed_in'));
  $('sidebar-version-text').textContent = `v${status.app_version || '0.1.0'}`;
  const base = baseName(status.vault_path);
  $('workspace-vault-label').textContent = open ? base : '';
  const dot = $('topbar-vault-dot');
  dot.classList.toggle('is-online', open);
  if (open) {
    setAttributeText($('btn-vault-switcher'), 'title', text('gui.vault.switch_vault'));
    setText($('topbar-vault-name'), base);
    setText($('vsp-vault-name'), base);
    setText($('vsp-vault-path'), status.vault_path || '-');
    setAttributeText($('vsp-vault-path'), 'title', status.vault_path || '-');
    setText($('vsp-vault-id'), status.vault_id || '-');
    $('vsp-conn-status').classList.toggle('is-online', connected);
    setText($('vsp-conn-label'), text(connected ? 'gui.connected' : 'gui.not_connected'));
  } else {
    setAttributeText($('btn-vault-switcher'), 'title', text('gui.open_knowledge_base'));
    setText($('topbar-vault-name'), text('gui.vault_not_open'));
    closeVaultPopover();
  }
  document.querySelectorAll('.nav-item[data-workspace]').forEach((el) => {
    const r = el.dataset.workspace;
    const active = r === route || (r === 'local-library' && route === 'document-reader');
    el.classList.toggle('active', active);
    if (active) el.setAttribute('aria-current', 'page');
    else el.removeAttribute('aria-current');
    if (!open && !routes[r]?.public) el.setAttribute('aria-disabled', 'true');
    else el.removeAttribute('aria-disabled');
  });
  const count = activeWorkCount();
  $('sidebar-task-count').hidden = count === 0;
  $('sidebar-task-count').textContent = String(count);
  $('btn-operation-status').hidden = count === 0;
  setText($('operation-status-label'), text('gui.ux.shell.running_count', { count }));
  $('sidebar-chat-pulse').hidden = !store.get('chatGenerating');
}

// --- Status poll ---------------------------------------------------------------------------

async function pollStatus() {
  if (pollRunning || document.hidden) return;
  pollRunning = true;
  $('btn-status-retry').disabled = true;
  let revision = store.sessionRevision;
  try {
    const status = await Api.vaultGetStatus();
    if (store.sessionRevision !== revision) return;
    store.updateVaultStatus(status);
    revision = store.sessionRevision;
    if (status?.open) {
      let tasks = [];
      try {
        tasks = (await Api.tasksList()) ?? [];
      } catch (error) {
        if (error?.code !== 'COMMAND_NOT_BUILT') throw error;
      }
      if (store.sessionRevision === revision && store.get('vaultStatus')?.open) store.set('tasks', tasks);
    }
    lastSuccess = new Date();
    $('connectivity-status').hidden = true;
    $('btn-status-retry').hidden = true;
  } catch (error) {
    if (store.sessionRevision === revision) {
      const line = $('connectivity-status');
      line.hidden = false;
      $('btn-status-retry').hidden = false;
      setText(line, lastSuccess
        ? text('gui.ux.shell.offline_last_success', { time: lastSuccess.toLocaleString(document.documentElement.lang) })
        : text('gui.ux.shell.offline_never_succeeded'));
      setAttributeText($('workspace-vault-label'), 'title', formatError(error));
    }
  } finally {
    pollRunning = false;
    $('btn-status-retry').disabled = false;
  }
}

// --- Vault actions -------------------------------------------------------------------------

function closeVaultPopover() {
  const pop = $('vault-switcher-popover');
  if (pop) pop.hidden = true;
  $('btn-vault-switcher')?.setAttribute('aria-expanded', 'false');
}

async function pickPath(purpose) {
  const picked = await Api.pickPath({ purpose });
  if (picked === null || picked === undefined || picked === '') return null;
  return Array.isArray(picked) ? picked[0] ?? null : picked;
}

async function switchVault() {
  closeVaultPopover();
  try {
    const path = await pickPath('open_vault');
    if (!path) return;
    if (!(await store.prepareVaultChange())) return;
    await store.runOperation('vault-open', text('gui.vault.switch_vault'), async () => {
      store.updateVaultStatus(await Api.vaultOpen({ path }));
    }, { allowSessionChange: true });
    await navigate('local-library', {}, { force: true });
  } catch (error) {
    store.toast(error, 'error');
  }
}

async function createVault() {
  closeVaultPopover();
  const dialog = $('open-vault-dialog');
  if (dialog.open) dialog.close();
  try {
    const path = await pickPath('create_vault');
    if (!path) return;
    if (!(await store.prepareVaultChange())) return;
    await store.runOperation('vault-init', text('gui.vault.create'), async () => {
      store.updateVaultStatus(await Api.vaultInit({ path }));
    }, { allowSessionChange: true });
    await navigate('local-library', {}, { force: true });
  } catch (error) {
    store.toast(error, 'error');
  }
}

async function closeVault() {
  closeVaultPopover();
  try {
    if (!(await store.prepareVaultChange())) return;
    await store.runOperation('vault:close', text('gui.app.lock_knowledge_base'), async () => {
      store.updateVaultStatus(await Api.vaultClose());
    }, { allowSessionChange: true });
    await navigate('vault-home', {}, { force: true });
    store.toast(text('gui.app.vault_locked'), 'success');
  } catch (error) {
    store.toast(error, 'error');
  }
}

async function copyText(value) {
  if (!value) return;
  try {
    await navigator.clipboard.writeText(value);
    store.toast(text('gui.vault.copied'), 'success');
  } catch { /* clipboard failures are ignored */ }
}

function wireVault() {
  $('btn-vault-switcher').addEventListener('click', (e) => {
    e.stopPropagation();
    if (!isOpen()) {
      openVaultDialog(store.get('currentWorkspace') || 'local-library');
      return;
    }
    const pop = $('vault-switcher-popover');
    const opening = pop.hidden;
    if (opening) closeAccountMenu();
    pop.hidden = !opening;
    $('btn-vault-switcher').setAttribute('aria-expanded', String(opening));
  });
  document.addEventListener('click', (e) => {
    if (!e.target.closest?.('.vault-switcher')) closeVaultPopover();
  });
  $('btn-vsp-copy-path').addEventListener('click', () => copyText(store.get('vaultStatus')?.vault_path));
  $('btn-vsp-copy-id').addEventListener('click', () => copyText(store.get('vaultStatus')?.vault_id));
  $('btn-vsp-switch').addEventListener('click', switchVault);
  $('btn-vsp-create').addEventListener('click', createVault);
  $('btn-vsp-backup').addEventListener('click', () => { closeVaultPopover(); navigate('settings', { tab: 'backup' }); });
  $('btn-vsp-close').addEventListener('click', closeVault);

  const dialog = $('open-vault-dialog');
  $('btn-close-open-vault').addEventListener('click', () => dialog.close());
  $('btn-pick-open-vault').addEventListener('click', async () => {
    try {
      const path = await pickPath('open_vault');
      if (path) $('open-vault-path').value = path;
    } catch (error) {
      store.toast(error, 'error');
    }
  });
  $('btn-go-recovery').addEventListener('click', () => { dialog.close(); navigate('vault-recovery'); });
  $('btn-open-vault-create').addEventListener('click', createVault);
  $('open-vault-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const field = $('open-vault-path');
    const path = field.value.trim();
    const errorLine = $('open-vault-error');
    if (!path) {
      field.setAttribute('aria-invalid', 'true');
      setText(errorLine, text('gui.vault.path_required'));
      errorLine.hidden = false;
      field.focus();
      return;
    }
    field.removeAttribute('aria-invalid');
    if (!(await store.prepareVaultChange())) return;
    const submit = $('btn-open-vault-submit');
    submit.disabled = true;
    errorLine.hidden = true;
    try {
      await store.runOperation('vault:open', text('gui.app.open_knowledge_base'), async () => {
        store.updateVaultStatus(await Api.vaultOpen({ path }));
      }, { allowSessionChange: true });
      dialog.close();
      const target = pendingRoute || 'local-library';
      pendingRoute = null;
      await navigate(target, {}, { force: true });
    } catch (error) {
      errorLine.innerHTML = '';
      errorLine.insertAdjacentHTML('afterbegin', html(formatError(error).$i18n, formatError(error).params));
      errorLine.hidden = false;
    } finally {
      submit.disabled = false;
    }
  });
}

// --- Title bar, window and other controls ----------------------------------------------------

function currentWindow() {
  try { return window.__LORVEX__?.window?.getCurrentWindow?.() ?? null; } catch { return null; }
}

async function syncMaximizeButton() {
  const w = currentWindow();
  if (!w) return;
  try {
    const max = await w.isMaximized();
    const btn = $('btn-win-maximize');
    btn.setAttribute('data-icon', max ? 'win-restore' : 'win-maximize');
    setAttributeText(btn, 'title', text(max ? 'gui.titlebar.restore' : 'gui.titlebar.maximize'));
    setAttributeText(btn, 'aria-label', text(max ? 'gui.titlebar.restore' : 'gui.titlebar.maximize'));
    btn.innerHTML = icon(max ? 'win-restore' : 'win-maximize', 14);
  } catch { /* ignored */ }
}

async function requestClose() {
  try {
    if (!(await store.prepareVaultChange())) return;
    if (!(await backupBeforeExit())) return;
    await currentWindow()?.destroy();
  } catch (error) {
    store.toast(error, 'error');
  }
}

function wireWindow() {
  for (const id of ['btn-win-minimize', 'btn-win-maximize', 'btn-win-close']) {
    $(id).addEventListener('mousedown', (e) => e.preventDefault());
  }
  $('btn-win-minimize').addEventListener('click', () => currentWindow()?.minimize().catch(() => {}));
  $('btn-win-maximize').addEventListener('click', async () => {
    try { await currentWindow()?.toggleMaximize(); } catch { /* ignored */ }
    syncMaximizeButton();
  });
  $('btn-win-close').addEventListener('click', requestClose);
  window.addEventListener('resize', syncMaximizeButton);
  syncMaximizeButton();
  $('app-titlebar').addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    if (e.target.closest('button, a, input, select, details, summary, .vault-popover, #chat-topbar-context, #reader-topbar-context')) return;
    const w = currentWindow();
    if (!w) return;
    if (e.detail === 2) w.toggleMaximize().then(syncMaximizeButton, () => {});
    else w.startDragging().catch(() => {});
  });
  const w = currentWindow();
  if (w) {
    w.onCloseRequested((event) => {
      event.preventDefault();
      requestClose();
    }).catch((error) => {
      store.toast(text('gui.app.could_not_register_desktop_close_protection', { error: formatError(error) }), 'error', 8000);
    });
  }
}

// Files dropped on the window arrive as paths: the current route's module takes them, trying the
// chat, the editor's image drop and the library import in turn.
const DROP_HANDLERS = ['acceptChatDrop', 'acceptEditorImageDrop', 'acceptLocalLibraryDrop'];

async function offerDrop(payload) {
  const route = store.get('currentWorkspace');
  if (!routes[route] || !Array.isArray(payload?.paths) || payload.paths.length === 0) return;
  try {
    const mod = await workspaceModule(route);
    for (const name of DROP_HANDLERS) {
      if (typeof mod[name] === 'function' && (await mod[name](payload))) return;
    }
  } catch { /* a failed drop is ignored */ }
}

async function onWindowDragDrop(event) {
  const payload = event?.payload ?? {};
  const type = payload.type;
  if (type === 'drop') {
    offerDrop(payload);
    return;
  }
  if (store.get('currentWorkspace') !== 'local-library') return;
  try {
    const mod = await workspaceModule('local-library');
    if (type === 'leave') mod.handleLocalLibraryDragLeave?.(payload);
    else if (type === 'enter' || type === 'over') mod.handleLocalLibraryDragEnter?.(payload);
  } catch { /* ignored */ }
}

function wireDragDrop() {
  const w = currentWindow();
  if (typeof w?.onDragDropEvent !== 'function') return;
  let release = null;
  const start = () => {
    if (release) return;
    release = Promise.resolve().then(() => w.onDragDropEvent(onWindowDragDrop)).catch(() => null);
  };
  const stop = () => {
    const r = release;
    release = null;
    r?.then((fn) => { try { fn?.(); } catch { /* ignored */ } });
  };
  start();
  document.addEventListener('visibilitychange', () => (document.hidden ? stop() : start()));
  window.addEventListener('pagehide', stop);
}

function syncThemeButton() {
  const pref = getThemePreference();
  const btn = $('btn-theme-toggle');
  const [name, key] = pref === 'auto'
    ? ['theme-auto', isDarkTheme() ? 'gui.theme_status_auto_dark' : 'gui.theme_status_auto_light']
    : pref === 'dark' ? ['moon', 'gui.theme_status_dark'] : ['sun', 'gui.theme_status_light'];
  btn.innerHTML = icon(name, 15);
  setAttributeText(btn, 'title', text(key));
  setAttributeText(btn, 'aria-label', text(key));
  const select = $('setting-ui-theme');
  if (select) select.value = pref;
}

function applyStoredSidebarState() {
  let collapsed = false;
  try { collapsed = localStorage.getItem(SIDEBAR_STORAGE_KEY) === '1'; } catch { /* ignored */ }
  setSidebarCollapsed(collapsed, false);
}
export { applyStoredSidebarState };

export function setSidebarCollapsed(collapsed, persist = true) {
  $('app').classList.toggle('sidebar-collapsed', !!collapsed);
  const btn = $('btn-titlebar-sidebar');
  btn.setAttribute('aria-expanded', String(!collapsed));
  setAttributeText(btn, 'title', text(collapsed ? 'gui.expand_sidebar' : 'gui.collapse_sidebar'));
  setAttributeText(btn, 'aria-label', text(collapsed ? 'gui.expand_sidebar' : 'gui.collapse_sidebar'));
  if (persist) {
    try { localStorage.setItem(SIDEBAR_STORAGE_KEY, collapsed ? '1' : '0'); } catch { /* ignored */ }
  }
}

function isTextTarget(el) {
  if (!el) return false;
  if (el.closest?.('dialog[open], [role="menu"]')) return true;
  if (el.isContentEditable) return true;
  if (el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  return el.tagName === 'INPUT' && !['checkbox', 'radio'].includes(el.type);
}

function wireControls() {
  $('brand-link').addEventListener('click', (e) => {
    e.preventDefault();
    e.stopPropagation();
    navigate(isOpen() ? 'local-library' : 'vault-home');
  });
  $('btn-titlebar-sidebar').addEventListener('click', () => setSidebarCollapsed(!$('app').classList.contains('sidebar-collapsed')));
  $('btn-titlebar-back').addEventListener('click', () => {
    if (history.index <= 0) return;
    history.index -= 1;
    const e = history.entries[history.index];
    navigate(e.route, e.selection, { fromHistory: true });
  });
  $('btn-titlebar-forward').addEventListener('click', () => {
    if (history.index >= history.entries.length - 1) return;
    history.index += 1;
    const e = history.entries[history.index];
    navigate(e.route, e.selection, { fromHistory: true });
  });
  $('btn-theme-toggle').addEventListener('click', () => {
    const pref = cycleThemePreference();
    const btn = $('btn-theme-toggle');
    btn.classList.remove('is-switching');
    void btn.offsetWidth;
    btn.classList.add('is-switching');
    store.toast(text(`gui.theme_switched_${pref}`), 'info', 2200);
    syncThemeButton();
  });
  new MutationObserver(syncThemeButton).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'data-theme-preference'] });
  $('btn-refresh-workspace').addEventListener('click', () => navigate(store.get('currentWorkspace'), {}, {}));
  $('btn-operation-status').addEventListener('click', () => navigate('task-center'));
  $('btn-status-retry').addEventListener('click', pollStatus);
  $('btn-import').addEventListener('click', async () => {
    store.set('importRequested', true);
    if (!(await navigate('local-library'))) store.set('importRequested', false);
  });
  $('sidebar-version-btn').addEventListener('click', async () => {
    const pending = store.get('pendingUpdate');
    if (pending) {
      showUpdateDialog(pending, false);
      return;
    }
    await copyAppVersion();
  });
  $('sidebar-account-trigger').addEventListener('click', (e) => {
    e.stopPropagation();
    const menu = $('sidebar-account-menu');
    const opening = menu.hidden;
    if (opening) {
      closeVaultPopover();
      // The sidebar scrolls, so a menu placed inside it would be clipped at its edge: the menu
      // is fixed to the window, above the trigger.
      const r = $('sidebar-account-trigger').getBoundingClientRect();
      menu.style.left = `${Math.round(r.left)}px`;
      menu.style.bottom = `${Math.round(window.innerHeight - r.top + 6)}px`;
    }
    menu.hidden = !opening;
    $('sidebar-account-trigger').setAttribute('aria-expanded', String(opening));
  });
  document.addEventListener('click', (e) => {
    if (!e.target.closest?.('.sidebar-bottom')) closeAccountMenu();
  });
  window.addEventListener('resize', closeAccountMenu);
  // Links and hash navigation.
  document.addEventListener('click', (e) => {
    const hashEl = e.target.closest?.('[data-hash]');
    if (hashEl) {
      e.preventDefault();
      navigate(hashEl.getAttribute('data-hash').replace(/^#/, ''));
      return;
    }
    const a = e.target.closest?.('a[href]');
    if (!a || a.classList.contains('skip-link') || a.hasAttribute('download')) return;
    const href = a.getAttribute('href') ?? '';
    if (!href || href.startsWith('blob:') || href.startsWith('data:')) return;
    e.preventDefault();
    if (href.startsWith('#')) {
      const name = href.slice(1);
      if (routes[name]) {
        navigate(name);
        return;
      }
      try {
        document.getElementById(decodeURIComponent(name))?.scrollIntoView({ block: 'start' });
      } catch { /* invalid fragment */ }
      return;
    }
    if (a.target === '_blank' || a.classList.contains('web-search-link-btn') || a.hasAttribute('data-external')) {
      Api.openExternalUrl({ url: a.href }).catch((error) => store.toast(error, 'error'));
      return;
    }
    store.toast(text('gui.app.external_links_do_not_open_in_the_knowledge_base_window'), 'info');
  });
  window.addEventListener('hashchange', () => {
    const name = location.hash.replace(/^#/, '');
    if (name && name !== store.get('currentWorkspace')) navigate(name, {}, { fromHash: true });
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      closeVaultPopover();
      closeAccountMenu();
      return;
    }
    if (!(e.ctrlKey || e.metaKey) || e.altKey || isTextTarget(e.target)) return;
    const key = e.key.toLowerCase();
    if (key === 'o') {
      e.preventDefault();
      if (isOpen()) $('btn-import').click();
      else navigate('vault-home');
    } else if (key === 'f' && isOpen()) {
      e.preventDefault();
      navigate('local-library').then(() => $('lib-search-input')?.focus());
    }
  });
  // A press outside an open dialog's card plays a short pulse on it.
  document.addEventListener('pointerdown', (e) => {
    for (const d of document.querySelectorAll('dialog.modal-card[open]')) {
      const r = d.getBoundingClientRect();
      if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) {
        d.classList.remove('modal-card--pulse');
        void d.offsetWidth;
        d.classList.add('modal-card--pulse');
      }
    }
  });
  document.addEventListener('animationend', (e) => {
    if (e.animationName === 'modalPulse') e.target.classList.remove('modal-card--pulse');
  });
  window.addEventListener('beforeunload', (e) => {
    const busyTask = (store.get('tasks') ?? []).some((t) => ['running', 'syncing', 'processing', 'cancelling'].includes(t.status));
    const busyOp = (store.get('operations') ?? []).some((o) => o.status === 'running');
    if (store.drafts.size > 0 || busyTask || store.get('chatGenerating') || busyOp) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
}

// Copies "LorVEX v<version>" to the clipboard; when the clipboard refuses, the text is toasted.
export async function copyAppVersion() {
  const label = `LorVEX v${store.get('vaultStatus')?.app_version || '0.1.0'}`;
  try {
    await navigator.clipboard.writeText(label);
    store.toast(text('gui.settings.version_copied'), 'success');
  } catch {
    store.toast(label, 'info');
  }
}

// --- Updates -------------------------------------------------------------------------------

export async function checkAppUpdate(manual = false) {
  try {
    const answer = await Api.updateCheck();
    const { decision, update } = answer ?? {};
    if (decision === 'force_required' && update) {
      const save = $('btn-reader-save');
      if (save && !save.disabled && save.offsetParent !== null) save.click();
      showUpdateDialog(update, true);
    } else if (decision === 'available' && update) {
      store.set('pendingUpdate', update);
      $('sidebar-version-dot').hidden = false;
      $('sidebar-version-btn').classList.add('has-update');
      setAttributeText($('sidebar-version-btn'), 'title', text('gui.update.badge_tooltip'));
      if (manual) showUpdateDialog(update, false);
    } else if (manual) {
      store.toast(text('gui.update.up_to_date_toast'), 'info');
    }
  } catch (error) {
    if (manual) store.toast(text('gui.update.failed_toast', { error: formatError(error) }), 'error');
  }
}

export function showUpdateDialog(update, force = false) {
  const dialog = $('update-modal');
  const strip = (v) => String(v ?? '').replace(/^[vV]/, '');
  const running = strip(store.get('vaultStatus')?.app_version || '0.1.0');
  const offered = strip(update?.versionName ?? update?.version_name);
  $('update-version-tag').textContent = `${t('gui.update.current_version', { version: running })}  →  ${t('gui.update.new_version', { version: offered })}`;
  $('update-force-notice').hidden = !force;
  $('update-notes-body').textContent = update?.releaseNotes ?? update?.release_notes ?? '';
  $('update-info-block').hidden = false;
  $('update-progress-block').hidden = true;
  const now = $('btn-update-now');
  const later = $('btn-update-later');
  now.disabled = false;
  later.disabled = false;
  now.innerHTML = html('gui.update.btn_update_now');
  $('btn-close-update').hidden = force;
  later.hidden = force;
  $('btn-update-quit').hidden = !force;
  $('btn-close-update').onclick = () => dialog.close();
  later.onclick = () => dialog.close();
  $('btn-update-quit').onclick = () => Api.appExit().catch(() => currentWindow()?.destroy());
  dialog.oncancel = (e) => { if (force) e.preventDefault(); };
  now.onclick = async () => {
    $('update-info-block').hidden = true;
    $('update-progress-block').hidden = false;
    now.disabled = true;
    later.disabled = true;
    let release = null;
    try {
      release = await Api.listen(LorvexEvents.updateProgress, (e) => {
        const p = e?.payload?.percent;
        if (typeof p === 'number') {
          $('update-progress-bar').style.width = `${p}%`;
          setText($('update-progress-text'), text('gui.update.downloading', { percent: p }));
        }
      });
    } catch { /* progress is optional */ }
    try {
      setText($('update-progress-text'), text('gui.update.downloading', { percent: 0 }));
      await Api.updateApply();
      setText($('update-progress-text'), text('gui.update.applying'));
    } catch (error) {
      store.toast(error, 'error');
      $('update-info-block').hidden = false;
      $('update-progress-block').hidden = true;
      now.disabled = false;
      later.disabled = false;
    } finally {
      try { await release?.(); } catch { /* ignored */ }
    }
  };
  if (!dialog.open) dialog.showModal();
}

// --- Start-up ------------------------------------------------------------------------------

async function restoreCheckpoints() {
  try {
    const turns = await Api.chatTurnList();
    chatStreamManager.adoptRunningTurns(turns);
    for (const c of Array.isArray(turns) ? turns : []) {
      const action = { label: text('gui.chat.checkpoint_resume_action'), onClick: () => navigate('chat', { selectedSessionId: c.sessionId }) };
      if (c.state === 'waiting_input') store.toast(text('gui.chat.checkpoint_waiting_input_notice'), 'info', 10000, action);
      else if (c.state === 'interrupted') store.toast(text('gui.chat.checkpoint_interrupted_notice'), 'warning', 10000, action);
    }
  } catch { /* ignored */ }
}

// The first-run guide, then, unless it is open, the platform-setup question. Neither waits for
// the user's answer: both resolve once they decided whether to ask, and log their failures.
async function firstRunGuide() {
  try {
    const { checkAndShowOnboarding } = await import('./onboarding-modal.js');
    await checkAndShowOnboarding();
    if (document.getElementById('onboarding-modal')) return;
    const { maybePromptPlatformSetup } = await import('./platform-setup-consent.js');
    await maybePromptPlatformSetup();
  } catch (error) {
    console.error('Failed to inspect onboarding mode:', error?.code ?? error);
  }
}

async function init() {
  drawIcons(document);
  await initializeTheme();
  initializeZoom();
  try {
    await initializeI18n();
  } catch {
    $('workspace-container').innerHTML = '<section class="empty-state error-state" role="alert">' +
      '<h2>Translations could not be loaded</h2><p>Check the local language files and reload.</p>' +
      '<button id="i18n-retry" class="btn" type="button">Retry</button></section>';
    $('i18n-retry').addEventListener('click', () => location.reload());
    return;
  }
  // The provider presets come from the back end's model catalogue: read once, nobody waits.
  import('./provider-catalog.js').then((m) => m.loadExternalModelCatalog()).catch(() => {});
  // The storage profile list: read once (it shows the storage entry points), then again on
  // every announced change.
  import('./storage-profiles.js').then((m) => {
    m.watchStorageChanges();
    m.refreshStorageProfiles();
  }).catch(() => {});
  subscribeLocale(() => {
    renderShellStatus();
    syncThemeButton();
    setText($('workspace-label'), text(ROUTE_LABELS[store.get('currentWorkspace')] ?? 'gui.route_home'));
  });
  store.setNavigator((route, selection) => navigate(route, selection));
  // The chat registry collects running turns for the page's lifetime, whatever route is shown;
  // a vault change stops every generating session's turn through it.
  chatStreamManager.init(store);
  store.chatStopper = (sessionId) => chatStreamManager.stopJob(sessionId);
  // The agent task registry follows the vault's tasks for the page's lifetime too.
  agentTaskManager.init(store);
  // The crawl registry follows the vault's crawls the same way.
  crawlerManager.init(store);
  // The sidebar's Data entry follows the connected account; the Data route is left when the
  // entry goes away while it is shown.
  import('./data-entry.js').then((m) => {
    m.subscribeDataEntry((entry) => {
      if (!entry.available && store.get('currentWorkspace') === 'data') {
        navigate(isOpen() ? 'chat' : 'vault-home', {}, { force: true });
      }
    });
    m.watchDataEntry();
    m.refreshDataEntry();
  }).catch(() => {});
  for (const key of ['vaultStatus', 'tasks', 'operations', 'activeSettingsTab', 'chatGenerating', 'chatGeneratingSessionIds']) {
    store.on(key, renderShellStatus);
  }
  restoreCheckpoints();
  store.on('sessionchange', () => {
    restoreCheckpoints();
    const cur = store.get('currentWorkspace');
    navigate(routes[cur]?.public ? cur : 'vault-home', {}, { force: true });
  });
  wireVault();
  wireControls();
  wireWindow();
  wireDragDrop();
  applyStoredSidebarState();
  syncThemeButton();
  applyTranslations(document);

  let startError = null;
  try {
    const status = await Api.vaultGetStatus();
    store.updateVaultStatus(status);
    if (!status?.open && status?.initialized && status?.vault_path) {
      await store.runOperation('vault:auto-open', text('gui.app.open_knowledge_base'), async () => {
        store.updateVaultStatus(await Api.vaultOpen({ path: status.vault_path }));
      }, { allowSessionChange: true });
    }
  } catch (error) {
    startError = error;
  }
  const hashRoute = location.hash.replace(/^#/, '');
  const first = isOpen() ? 'local-library' : (routes[hashRoute]?.public ? hashRoute : 'vault-home');
  await navigate(first, {}, { force: true });
  if (startError) store.toast(startError, 'error', 8000);
  // The page counts as ready once the guide's check has run (not once the user answered it).
  await firstRunGuide();
  setTimeout(() => checkAppUpdate(false), 3000);
  if (Api.hasRuntime()) {
    pollStatus();
    pollTimer = setInterval(pollStatus, 4000);
    document.addEventListener('visibilitychange', () => { if (!document.hidden) pollStatus(); });
    window.addEventListener('pagehide', () => clearInterval(pollTimer));
  }
  document.documentElement.dataset.ready = '1';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
