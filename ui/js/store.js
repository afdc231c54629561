// The page store: shared state with a small publish/subscribe bus, the session revision that
// invalidates late answers after a vault change, the one navigation guard, the vault-change
// check, the runner of user-visible operations, toasts, and queued confirmation dialogs.
import { Api, LorvexEvents, validCode } from './api.js';
import { escapeText, html, isMessage, t, text } from './i18n.js';
import { errorHtml, formatError } from './ui.js';

export const TOAST_STICKY = 'sticky';

const PENDING_TASK = ['queued', 'running', 'syncing', 'pending', 'processing', 'cancelling'];
const BUSY_TASK = ['running', 'syncing', 'processing', 'cancelling'];
const BACKGROUND_PREFIXES = ['document-classify:', 'document-clean:', 'document-ocr:', 'push-execute:',
  'task-retry:rag_index_failed:', 'task-cancel:model_download:'];
const BACKGROUND_KEYS = ['document-batch-ocr', 'document-ocr-all', 'source-import', 'vault-backup',
  'vault-restore', 'task-cancel:model_download'];
const MAX_FINISHED = 19;

function initialStatus() {
  return {
    initialized: false, open: false, vault_path: null, vault_id: null, total_documents: 0,
    pending_tasks: 0, failed_tasks: 0, current_provider: null, account_connected: false,
    account_name: null, app_version: '0.1.0',
  };
}

// Twelve random hexadecimal digits.
function randomSuffix() {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function errorCodeOf(error) {
  const d = error && typeof error === 'object' && error.error && typeof error.error === 'object' ? error.error : error;
  return d && typeof d === 'object' ? d.code : undefined;
}

class Store {
  constructor() {
    this.state = {
      vaultStatus: initialStatus(), currentWorkspace: 'vault-home', selectedDocId: null,
      selectedVersionNo: null, documentMode: 'read', tasks: [], operations: [], accountSession: null,
      providers: [], recentDocuments: [], importResultSummary: null, importPaths: [],
      importRequested: false, chatGenerating: false, chatGeneratingSessionIds: [],
    };
    this.listeners = new Map();
    this.drafts = new Map();
    this.sessionRevision = 0;
    this.navigator = null;
    this.guard = null;
    this.pendingGuard = null;
    this.confirmChain = Promise.resolve();
    this.operationCounter = 0;
    this.chatStopper = null;
  }

  get(key) { return this.state[key]; }

  set(key, value) {
    this.state[key] = value;
    this.emit(key, value);
    this.emit('change', { key, value });
  }

  on(event, callback) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event).add(callback);
    return () => {
      const set = this.listeners.get(event);
      if (!set) return;
      set.delete(callback);
      if (set.size === 0) this.listeners.delete(event);
    };
  }

  emit(event, payload) {
    const set = this.listeners.get(event);
    if (!set) return;
    for (const l of [...set]) {
      try { l(payload); } catch (e) { console.error(`State listener failed: ${event}`, e); }
    }
  }

  escapeHtml(value) { return isMessage(value) ? html(value.$i18n, value.params) : escapeText(value); }

  // --- Vault session ---------------------------------------------------------------------------

  updateVaultStatus(status) {
    const old = this.state.vaultStatus ?? initialStatus();
    const next = { ...initialStatus(), ...(status ?? {}) };
    const changed = !!old.open !== !!next.open ||
      (next.open && (old.vault_id !== next.vault_id || old.vault_path !== next.vault_path));
    if (changed) {
      this.sessionRevision += 1;
      this.drafts.clear();
      this.guard = null;
      this.pendingGuard = null;
      const modal = document.getElementById('confirm-modal');
      if (modal?.open) modal.close();
      const body = document.getElementById('confirm-modal-body');
      if (body) body.innerHTML = '';
      const title = document.getElementById('confirm-modal-title');
      if (title) {
        title.textContent = '';
        title.removeAttribute('data-i18n');
        title.removeAttribute('data-i18n-args');
      }
      this.clearToasts();
      this.set('selectedDocId', null);
      this.set('selectedVersionNo', null);
      this.set('documentMode', 'read');
      this.set('providers', []);
      this.set('tasks', []);
      this.set('operations', []);
      this.set('recentDocuments', []);
      this.set('importResultSummary', null);
      this.set('importPaths', []);
      this.set('importRequested', false);
      this.set('accountSession', null);
      this.set('chatGenerating', false);
      this.set('chatGeneratingSessionIds', []);
    }
    this.set('vaultStatus', next);
    if (changed) this.emit('sessionchange', { revision: this.sessionRevision, status: next });
  }

  setNavigator(fn) { this.navigator = fn; }

  navigate(route, selection = {}) {
    return this.navigator ? this.navigator(route, selection) : Promise.resolve(false);
  }

  openDocument(id, { mode = 'read', versionNo = null, headingPath = null } = {}) {
    if (!id) return this.navigate('local-library');
    return this.navigate('document-reader', {
      selectedDocId: id, selectedVersionNo: versionNo, documentMode: mode, readerHeadingPath: headingPath,
    });
  }

  requestNavigationGuard(guard) {
    this.guard = guard;
    return () => { if (this.guard === guard) this.guard = null; };
  }

  clearNavigationGuard() { this.guard = null; }

  guardNavigation() {
    if (!this.guard) return Promise.resolve(true);
    if (this.pendingGuard) return this.pendingGuard;
    const guard = this.guard;
    const p = (async () => !!(await guard()))();
    this.pendingGuard = p;
    const forget = () => { if (this.pendingGuard === p) this.pendingGuard = null; };
    p.then(forget, forget);
    return p;
  }

  async prepareVaultChange() {
    if (!(await this.guardNavigation())) return false;
    if (this.state.vaultStatus?.open) {
      try {
        this.set('tasks', (await Api.tasksList()) ?? []);
      } catch (error) {
        if (errorCodeOf(error) !== 'COMMAND_NOT_BUILT') {
          this.toast(error, 'error');
          return false;
        }
      }
    }
    if (this.state.chatGenerating) {
      const ok = await this.confirm({ titleKey: 'gui.chat.guard_close_or_switch_vault', okDanger: true });
      if (!ok) return false;
      for (const id of this.state.chatGeneratingSessionIds ?? []) {
        try { await this.chatStopper?.(id); } catch { /* stopping is best effort */ }
      }
    }
    const busyTask = (this.state.tasks ?? []).some((t) => BUSY_TASK.includes(t.status));
    const busyOp = (this.state.operations ?? []).some((o) => o.status === 'running');
    if (busyTask || busyOp) {
      this.toast(text('gui.error.operation_in_progress'), 'warning');
      return false;
    }
    return true;
  }

  rememberDocument(entry) {
    if (!entry?.id) return;
    const list = [entry, ...(this.state.recentDocuments ?? []).filter((e) => e.id !== entry.id)].slice(0, 8);
    this.set('recentDocuments', list);
  }

  setDocumentDraft(id, draft) {
    if (draft === null || draft === undefined) this.drafts.delete(id);
    else this.drafts.set(id, draft);
  }

  getDocumentDraft(id) { return this.drafts.get(id) ?? null; }

  // --- Operations ------------------------------------------------------------------------------

  isBusy(key) { return (this.state.operations ?? []).some((o) => o.status === 'running' && o.key === key); }

  isSubjectBusy(subject, resumingTask = null) {
    if (subject === null || subject === undefined) return false;
    if ((this.state.operations ?? []).some((o) => o.status === 'running' && (o.subjects ?? []).includes(subject))) return true;
    return (this.state.tasks ?? []).some((t) => t.subject_id === subject && PENDING_TASK.includes(t.status) &&
      !(resumingTask && t.status === 'queued' && t.id === resumingTask.id && t.task_type === resumingTask.task_type));
  }

  isBackgroundTask(key) {
    return BACKGROUND_KEYS.includes(key) || BACKGROUND_PREFIXES.some((p) => key.startsWith(p));
  }

  publishOperations(list) { this.set('operations', list); }

  withRecord(record) {
    const ops = (this.state.operations ?? []).filter((o) => o.id !== record.id);
    const running = ops.filter((o) => o.status === 'running');
    const finished = ops.filter((o) => o.status !== 'running').slice(-MAX_FINISHED);
    const keep = new Set([...running, ...finished]);
    return [...ops.filter((o) => keep.has(o)), record];
  }

  updateOperationProgress(id, progress) {
    const ops = (this.state.operations ?? []).map((o) => (o.id === String(id) ? { ...o, progress } : o));
    this.publishOperations(ops);
  }

  async runOperation(key, label, fn, {
    allowSessionChange = false, subjects = [], resumingTask = null, backgroundNotice = null, notifySuccess = false,
  } = {}) {
    if (this.isBusy(key) || (subjects ?? []).some((s) => this.isSubjectBusy(s, resumingTask))) {
      throw { code: 'OPERATION_IN_PROGRESS', message_key: 'gui.error.operation_in_progress', retryable: false };
    }
    const revision = this.sessionRevision;
    this.operationCounter += 1;
    let record = {
      id: String(this.operationCounter), key, label, subjects: [...new Set(subjects ?? [])], status: 'running',
      started_at: new Date().toISOString(), finished_at: null, error: null, errorCode: null, progress: null,
    };
    this.publishOperations(this.withRecord(record));
    const background = backgroundNotice === true || (backgroundNotice !== false && this.isBackgroundTask(key));
    if (background) {
      this.toast(text('gui.tasks.started_in_background', { name: label }), 'info', 3500,
        { label: text('gui.tasks.view_progress'), onClick: () => this.navigate('task-center') });
    }
    let release = null;
    // An import's operation id is also the id of its task row in the vault, which outlives this
    // page: it must not repeat across program starts, as the counter does.
    const operationId = key.startsWith('source-import') ? `import-${record.id}-${randomSuffix()}` : record.id;
    if (key.startsWith('source-import')) {
      try {
        release = await Api.listen(LorvexEvents.importProgress, (e) => {
          if (String(e?.payload?.operation_id) === operationId) this.updateOperationProgress(record.id, e.payload);
        });
      } catch { /* progress is optional */ }
    }
    const current = () => (this.state.operations ?? []).find((o) => o.id === record.id) ?? record;
    const sessionChanged = () => ({ code: 'SESSION_CHANGED', message_key: 'gui.error.session_changed', retryable: false });
    try {
      if (!allowSessionChange && this.sessionRevision !== revision) throw sessionChanged();
      const result = await fn({ operationId });
      if (!allowSessionChange && this.sessionRevision !== revision) throw sessionChanged();
      record = { ...current() };
      if (result && Number.isFinite(result.total) && Number.isFinite(result.succeeded) && Number.isFinite(result.failed) && !record.resultSummary) {
        record.resultSummary = { messageKey: 'gui.ux.shell.batch_result_summary', params: { total: result.total, succeeded: result.succeeded, failed: result.failed } };
      }
      record.status = 'completed';
      record.finished_at = new Date().toISOString();
      if (record.progress) {
        const { stage, phase, ...rest } = record.progress;
        record.progress = { ...rest, completed: record.progress.total };
      }
      if (this.sessionRevision === revision) {
        this.publishOperations(this.withRecord(record));
      } else {
        this.publishOperations([{ ...record, subjects: [], progress: null }]);
      }
      if (notifySuccess) this.toast(text('gui.tasks.operation_completed', { name: label }), 'success');
      return result;
    } catch (error) {
      if (background) {
        this.toast(text('gui.tasks.operation_failed', { name: label, error: formatError(error) }), 'error', 6500);
      }
      if (this.sessionRevision === revision) {
        record = { ...current(), status: 'failed', finished_at: new Date().toISOString(), error: formatError(error) };
        const code = errorCodeOf(error);
        record.errorCode = validCode(code) ? code : null;
        if (record.progress) {
          const { stage, phase, ...rest } = record.progress;
          record.progress = rest;
        }
        this.publishOperations(this.withRecord(record));
      }
      if (!allowSessionChange && this.sessionRevision !== revision) throw sessionChanged();
      throw error;
    } finally {
      if (release) {
        try { await release(); } catch { /* ignored */ }
      }
    }
  }

  // --- Toasts ----------------------------------------------------------------------------------

  clearToasts() {
    const host = document.getElementById('toast-container');
    if (!host) return;
    host.innerHTML = '';
    try { host.hidePopover(); } catch { /* not showing */ }
  }

  toast(message, type = 'info', duration, action = null) {
    let msg = message;
    let kind = type;
    let act = action;
    if (kind === 'error' && msg && typeof msg === 'object' && !isMessage(msg)) {
      const code = errorCodeOf(msg);
      if (code === 'OPERATION_IN_PROGRESS') {
        kind = 'info';
        msg = text('gui.tasks.operation_already_in_progress');
      } else if (['CREDENTIAL_EXPIRED', 'ACCOUNT_NOT_CONNECTED', 'ACCOUNT_IDENTITY_CHANGED'].includes(code)) {
        Api.vaultGetStatus().then((s) => this.updateVaultStatus(s), () => {});
        if (!act) act = { label: text('gui.account_collaboration.connect_to_corvane'), onClick: () => this.navigate('account-collaboration') };
      }
    }
    const host = document.getElementById('toast-container');
    if (!host) return null;
    const anyModal = document.querySelector('dialog[open]');
    try {
      if (host.matches(':popover-open')) {
        if (anyModal) { host.hidePopover(); host.showPopover(); }
      } else {
        host.showPopover();
      }
    } catch { /* popover unsupported */ }
    const dur = duration === undefined ? (kind === 'error' ? TOAST_STICKY : 4500) : duration;
    const sticky = dur === TOAST_STICKY;
    let markup;
    if (isMessage(msg)) markup = html(msg.$i18n, msg.params);
    else if (msg && typeof msg === 'object') markup = errorHtml(msg);
    else markup = escapeText(msg);
    if (sticky) {
      for (const existing of host.querySelectorAll('.toast.toast-sticky')) {
        if (existing.dataset.markup === markup) {
          const count = Number(existing.dataset.count ?? 1) + 1;
          existing.dataset.count = String(count);
          let badge = existing.querySelector('.toast-count');
          if (!badge) {
            badge = document.createElement('span');
            badge.className = 'toast-count';
            existing.querySelector('.toast-close').before(badge);
          }
          badge.textContent = `×${count}`;
          return existing;
        }
      }
    }
    const known = ['info', 'success', 'warning', 'error'];
    const el = document.createElement('div');
    el.className = `toast toast-${known.includes(kind) ? kind : 'info'}${sticky ? ' toast-sticky' : ''}`;
    el.setAttribute('role', kind === 'error' || sticky ? 'alert' : 'status');
    el.dataset.markup = markup;
    el.innerHTML = `<div class="toast-message">${markup}</div>` +
      (act ? `<button class="toast-action" type="button">${isMessage(act.label) ? html(act.label.$i18n, act.label.params) : escapeText(act.label)}</button>` : '') +
      `<button class="toast-close" type="button" aria-label="${escapeText(t('gui.close_notification'))}" data-i18n-aria-label="gui.close_notification">×</button>`;
    const remove = () => {
      el.remove();
      if (!host.querySelector('.toast')) {
        try { host.hidePopover(); } catch { /* ignored */ }
      }
    };
    el.querySelector('.toast-close').addEventListener('click', remove);
    el.querySelector('.toast-action')?.addEventListener('click', () => {
      try { act.onClick?.(); } finally { remove(); }
    });
    host.appendChild(el);
    const all = [...host.querySelectorAll('.toast')];
    const stickies = all.filter((t) => t.classList.contains('toast-sticky'));
    const others = all.filter((t) => !t.classList.contains('toast-sticky'));
    while (stickies.length > 3) stickies.shift().remove();
    while (others.length > 4) others.shift().remove();
    if (typeof dur === 'number' && Number.isFinite(dur) && dur > 0) setTimeout(remove, dur);
    return el;
  }

  // --- Confirmations ---------------------------------------------------------------------------

  confirm(options = {}) {
    const revision = this.sessionRevision;
    const run = this.confirmChain.catch(() => {}).then(() => {
      if (this.sessionRevision !== revision) return false;
      return this.showConfirmation(options);
    });
    this.confirmChain = run;
    return run;
  }

  showConfirmation(options) {
    const modal = document.getElementById('confirm-modal');
    if (!modal) return Promise.resolve(false);
    const title = document.getElementById('confirm-modal-title');
    const body = document.getElementById('confirm-modal-body');
    const ok = document.getElementById('btn-confirm-ok');
    const cancel = document.getElementById('btn-confirm-cancel');
    const close = document.getElementById('btn-confirm-close');
    const alt = document.getElementById('btn-confirm-alternative');
    const setKeyed = (el, key, params, fallback) => {
      if (key) el.innerHTML = html(key, params ?? {});
      else el.textContent = fallback;
    };
    if (options.titleKey) setKeyed(title, options.titleKey, options.titleParams);
    else if (isMessage(options.title)) title.innerHTML = html(options.title.$i18n, options.title.params);
    else if (options.title) title.textContent = options.title;
    else setKeyed(title, 'gui.confirm_action');
    const b = options.bodyHtml;
    body.innerHTML = isMessage(b) ? html(b.$i18n, b.params) : (b ?? '');
    if (options.okTextKey) ok.innerHTML = html(options.okTextKey);
    else if (options.okText) ok.textContent = options.okText;
    else ok.innerHTML = html('gui.confirm');
    ok.className = `btn ${options.okDanger ? 'btn-danger' : 'btn-primary'}`;
    cancel.hidden = !!options.hideCancel;
    if (options.alternativeTextKey || options.alternativeText) {
      alt.hidden = false;
      if (options.alternativeTextKey) alt.innerHTML = html(options.alternativeTextKey);
      else alt.textContent = options.alternativeText;
    }
    const previous = document.activeElement;
    return new Promise((resolve) => {
      let settled = false;
      const finish = (value) => {
        if (settled) return;
        settled = true;
        ok.removeEventListener('click', onOk);
        cancel.removeEventListener('click', onCancel);
        close.removeEventListener('click', onCancel);
        alt.removeEventListener('click', onAlt);
        modal.removeEventListener('cancel', onEscape);
        modal.removeEventListener('close', onClose);
        body.removeEventListener('keydown', onKey);
        if (modal.open) modal.close();
        alt.hidden = true;
        alt.textContent = '';
        if (previous && previous.isConnected) previous.focus?.();
        resolve(value);
      };
      const onOk = () => finish(true);
      const onCancel = () => finish(false);
      const onAlt = () => finish('alternative');
      const onEscape = (e) => { e.preventDefault(); finish(false); };
      // The close event of the previous confirmation is delivered later, when a confirmation
      // that follows at once may already show the dialog again: only a closed dialog declines.
      const onClose = () => { if (!modal.open) finish(false); };
      const onKey = (e) => {
        if (e.key === 'Enter' && e.target.matches('input, textarea') && !e.isComposing) {
          e.preventDefault();
          finish(true);
        }
      };
      ok.addEventListener('click', onOk);
      cancel.addEventListener('click', onCancel);
      close.addEventListener('click', onCancel);
      alt.addEventListener('click', onAlt);
      modal.addEventListener('cancel', onEscape);
      modal.addEventListener('close', onClose);
      body.addEventListener('keydown', onKey);
      if (!modal.open) modal.showModal();
      const field = body.querySelector('input, textarea');
      if (field) {
        field.focus();
        field.select?.();
      } else {
        (cancel.hidden ? ok : cancel).focus();
      }
    });
  }

  async prompt(title, labelText, defaultValue = '', placeholder = '', okTextKey = 'gui.save') {
    const id = `prompt-input-${Date.now()}`;
    const labelMarkup = isMessage(labelText) ? html(labelText.$i18n, labelText.params)
      : (typeof labelText === 'string' && labelText.startsWith('gui.') ? html(labelText) : escapeText(labelText));
    const titleOpt = typeof title === 'string' && title.startsWith('gui.') ? { titleKey: title } : { title };
    const ok = await this.confirm({
      ...titleOpt, okTextKey,
      bodyHtml: `<label class="field-label" for="${id}">${labelMarkup}</label><input id="${id}" type="text" value="${escapeText(defaultValue)}" placeholder="${escapeText(placeholder)}">`,
    });
    if (ok !== true) return null;
    return document.getElementById(id)?.value ?? null;
  }
}

export const store = new Store();
