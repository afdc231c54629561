// Importing files and folders into the library: the import dialog (files or one folder chosen in
// the system's file chooser, a recursive option, a progress view fed by the back end's
// import-progress events), imports started by dropping files on the window (one at a time, later
// drops wait in a queue, an inline card shows progress), the summaries of both, and the check of
// the embedding model that follows an import.
//
// Invariants: an import always runs as the store operation "source-import", so the task centre
// shows it and a second one waits or is refused; only progress events carrying the running
// import's own operation id move a bar; closing the dialog while an import runs never cancels it
// (it goes on in the back end, and its summary arrives as toasts); a failed status read ends the
// embedding check without a word.
import { Api, LorvexEvents } from '../api.js';
import { attr, html, t, text } from '../i18n.js';
import { store } from '../store.js';
import { errorHtml, escapeHtml, icon } from '../ui.js';
import { askLocalEmbeddingMissing, downloadRagModel, ensureEnginesAndModel } from '../engine-flow.js';
import { modelDownloadBytes, ragModelNeedsDownload } from '../rag-model.js';
import {
  embeddingAttention, importOutcome, importProgressPercent, issueMessageKeys, onlyFilePaths, scopeText, splitDroppedPaths,
} from './library-import-rules.js';

const IMPORT_KEY = 'source-import';
const SUCCESS_CLOSE_MS = 600;
const CARD_HIDE_MS = 800;

// --- Shared steps ------------------------------------------------------------------------------

function stageText(progress) {
  if (!progress) return text('gui.local_library.import_stage_starting');
  const completed = Number(progress.completed) || 0;
  const total = Number(progress.total) || 0;
  switch (progress.stage) {
    case 'scanning': return text('gui.local_library.import_stage_scanning');
    case 'parsing': return text('gui.local_library.import_stage_parsing', { current: completed, total });
    case 'classifying': return text('gui.local_library.import_stage_classifying', { current: completed, total });
    case 'completed': return text('gui.local_library.import_stage_completed');
    default: return text('gui.local_library.import_stage_starting');
  }
}

const plainText = (message) => t(message.$i18n, message.params);

// Runs docs_import as the store's import operation; `onProgress` gets the payloads of this run
// until `listening.stop()` is called (the import itself goes on).
async function runImport(paths, recursive, onProgress, listening = {}, classify = { autoClassify: false, confirmationId: null }) {
  let release = null;
  let stopped = false;
  let wanted = null;
  const early = [];
  const unlisten = (fn) => Promise.resolve().then(fn).catch(() => {});
  listening.stop = () => {
    stopped = true;
    if (release) unlisten(release);
    release = null;
  };
  try {
    const r = await Api.listen(LorvexEvents.importProgress, (e) => {
      const payload = e?.payload;
      if (stopped) return;
      if (wanted === null) early.push(payload);
      else if (String(payload?.operation_id) === wanted) onProgress(payload);
    });
    if (stopped) unlisten(r);
    else release = r;
  } catch { /* the bar then stays at its start */ }
  try {
    return await store.runOperation(IMPORT_KEY, t('gui.import_documents'), ({ operationId }) => {
      wanted = String(operationId);
      for (const p of early.splice(0)) if (String(p?.operation_id) === wanted) onProgress(p);
      return Api.docsImport({
        paths, recursive, resume: false, jobs: null, operationId,
        autoClassify: classify.autoClassify, confirmationId: classify.confirmationId,
      });
    });
  } finally {
    listening.stop();
  }
}

const errorCode = (error) => {
  const d = error && typeof error === 'object' && error.error && typeof error.error === 'object' ? error.error : error;
  return typeof d?.code === 'string' ? d.code : '';
};

// After an import: when embeddings run locally and the model or an engine is missing (or the
// import said so), the user may download them through the local model gate or set up an online
// embedding service instead. Any failed read ends the check.
export async function checkEmbeddingAfterImport(issueCodes = []) {
  let attention;
  let status;
  try {
    status = await Api.ragStatus();
    if (status?.source !== 'local') return;
    const engines = await Api.engineRequirements({ purpose: 'embedding', gpu: false });
    attention = embeddingAttention(status, engines, issueCodes);
  } catch {
    return;
  }
  if (!attention) return;
  const answer = await askLocalEmbeddingMissing();
  if (answer === 'provider') {
    store.navigate('model-settings');
  } else if (answer === 'download') {
    const modelId = status.modelId;
    await ensureEnginesAndModel('embedding', false, 'gui.rag.download_then_switch_title', null, {
      name: modelId, bytes: modelDownloadBytes(modelId, status.weights ?? 'int8') ?? 0,
      needsDownload: ragModelNeedsDownload(status),
      download: (onProgress) => downloadRagModel(modelId, onProgress, true),
    }, null);
  }
}

// The toasts of a finished dialog import; what it returns is stored as the import's summary.
function reportDialogResult(outcome) {
  const summary = text('gui.ux.docs.import_result_summary', {
    succeeded: outcome.succeeded, failed: outcome.failed + outcome.scanErrors, issues: outcome.issues,
  });
  store.set('importResultSummary', summary);
  if (outcome.cancelled) store.toast(text('backend.task.status.cancelled'), 'info', 9000);
  if (outcome.hasIssues) {
    store.toast(summary, 'warning', 9000);
    store.toast(issueMessageKeys(outcome.issueCodes).map((k) => t(k)).join(', '), 'error', 9000);
  } else if (outcome.storedAnything) {
    store.toast(summary, 'success');
  } else if (!outcome.cancelled) {
    store.toast(text('gui.local_library.drop_no_supported_files'), 'warning', 7000);
  }
  return summary;
}

// The classification that followed an import.
function reportClassification(result) {
  const c = result?.classify_result;
  if (c && typeof c === 'object') {
    const tone = c.aborted || Number(c.failed) > 0 ? 'warning' : 'success';
    store.toast(text('gui.local_library.import_classified', {
      classified: c.classified ?? 0, skipped: c.skipped ?? 0, failed: c.failed ?? 0,
    }), tone, 8000);
  } else if (typeof result?.classify_error === 'string' && result.classify_error) {
    store.toast(text('gui.local_library.import_classify_failed', { code: result.classify_error }), 'warning', 8000);
  }
}

function markOperationSummary(summary) {
  const ops = store.get('operations') ?? [];
  const last = [...ops].reverse().find((o) => o.key === IMPORT_KEY && o.status !== 'running');
  if (!last) return;
  store.publishOperations(ops.map((o) => (o === last ? { ...o, resultSummary: { messageKey: summary.$i18n, params: summary.params } } : o)));
}

// --- The import dialog -------------------------------------------------------------------------

let dialog = null;

function dialogMarkup() {
  return `<div class="modal-header"><h2 id="lib-import-title" class="modal-title">${html('gui.import_documents')}</h2>
      <button id="lib-import-close" class="btn btn-icon btn-ghost" type="button" ${attr('aria-label', 'gui.close')}>${icon('x', 16)}</button></div>
    <div class="modal-body">
      <div id="lib-import-form">
        <label class="field-label" for="lib-import-scope">${html('gui.local_library.import_scope_label')}</label>
        <div class="field-row">
          <input id="lib-import-scope" type="text" readonly ${attr('placeholder', 'gui.local_library.import_scope_placeholder')}>
          <button id="lib-import-pick-files" class="btn" type="button">${icon('file', 15)}${html('gui.local_library.import_pick_files')}</button>
          <button id="lib-import-pick-folder" class="btn" type="button">${icon('folder', 15)}${html('gui.local_library.import_pick_folder')}</button>
        </div>
        <ul id="lib-import-path-list" class="lib-import-paths" hidden></ul>
        <label class="lib-check-label lib-dialog-gap"><input type="checkbox" id="lib-import-recursive" checked> ${html('gui.local_library.import_recursive')}</label>
        <label class="lib-check-label"><input type="checkbox" id="lib-import-classify"> ${html('gui.local_library.import_auto_classify')}</label>
        <div id="lib-import-form-error" class="form-error" role="alert" hidden></div>
      </div>
      <div id="lib-import-progress" class="lib-import-progress" hidden>
        <div class="progress"><span id="lib-import-bar"></span></div>
        <div class="lib-import-progress-text"><span id="lib-import-stage"></span><span id="lib-import-percent" class="tabular"></span></div>
        <div id="lib-import-error" class="form-error" role="alert" hidden></div>
      </div>
    </div>
    <div class="modal-footer">
      <button id="lib-import-cancel" class="btn" type="button">${html('gui.cancel')}</button>
      <button id="lib-import-reconfigure" class="btn" type="button" hidden>${html('gui.local_library.import_reconfigure')}</button>
      <button id="lib-import-submit" class="btn btn-primary" type="button">${html('gui.local_library.import_start')}</button>
    </div>`;
}

class ImportDialog {
  constructor(initialPaths) {
    this.paths = [];
    this.running = false;
    this.background = false;
    this.closed = false;
    this.finished = false;
    this.el = document.createElement('dialog');
    this.el.id = 'lib-import-dialog';
    this.el.className = 'modal-card lib-import-dialog';
    this.el.setAttribute('aria-labelledby', 'lib-import-title');
    this.el.innerHTML = dialogMarkup();
    document.body.appendChild(this.el);
    const $ = (id) => this.$(id);
    $('lib-import-pick-files').addEventListener('click', () => this.pick('files'));
    $('lib-import-pick-folder').addEventListener('click', () => this.pick('folder'));
    $('lib-import-submit').addEventListener('click', () => this.submit());
    $('lib-import-classify').addEventListener('change', (e) => { if (e.target.checked) this.checkClassification(); });
    $('lib-import-reconfigure').addEventListener('click', () => this.showForm());
    $('lib-import-cancel').addEventListener('click', () => this.close());
    $('lib-import-close').addEventListener('click', () => this.close());
    this.el.addEventListener('cancel', (e) => { e.preventDefault(); this.close(); });
    this.setPaths(initialPaths);
    this.el.showModal();
    this.$('lib-import-pick-files').focus();
  }

  $(id) { return this.el.querySelector(`#${id}`); }

  setPaths(paths) {
    this.paths = (Array.isArray(paths) ? paths : []).filter((p) => typeof p === 'string' && p !== '');
    const scope = scopeText(this.paths);
    this.$('lib-import-scope').value = scope.count ? t('gui.ux.docs.import_scope_paths', { count: scope.count, paths: scope.paths }) : scope.single;
    const list = this.$('lib-import-path-list');
    list.hidden = this.paths.length < 2;
    list.innerHTML = this.paths.length < 2 ? '' : this.paths.map((p) => `<li>${escapeHtml(p)}</li>`).join('');
    const recursive = this.$('lib-import-recursive');
    if (onlyFilePaths(this.paths)) {
      recursive.checked = false;
      recursive.disabled = true;
    } else if (recursive.disabled) {
      recursive.disabled = false;
      recursive.checked = true;
    }
    this.$('lib-import-form-error').hidden = true;
  }

  async pick(kind) {
    let picked;
    try {
      picked = kind === 'files' ? await Api.pickPaths({ purpose: 'source_files' }) : await Api.pickPath({ purpose: 'source_directory' });
    } catch (error) {
      store.toast(error, 'error');
      return;
    }
    if (this.closed || this.running) return;
    const list = Array.isArray(picked) ? picked : (typeof picked === 'string' && picked !== '' ? [picked] : []);
    if (list.length > 0) this.setPaths(list);
  }

  showForm() {
    this.$('lib-import-form').hidden = false;
    this.$('lib-import-progress').hidden = true;
    this.$('lib-import-reconfigure').hidden = true;
    this.$('lib-import-submit').hidden = false;
    this.$('lib-import-submit').disabled = false;
    this.$('lib-import-cancel').innerHTML = html('gui.cancel');
  }

  showProgress(progress) {
    // The bar never moves back while one run goes on (scanning starts below the start mark).
    const percent = progress === null ? importProgressPercent(null) : Math.max(this.shown ?? 0, importProgressPercent(progress));
    this.shown = percent;
    this.$('lib-import-bar').style.width = `${percent}%`;
    this.$('lib-import-percent').textContent = `${percent}%`;
    this.$('lib-import-stage').textContent = plainText(stageText(progress));
  }

  // Auto classification is offered only where it can run; otherwise it is turned off again with
  // the reason.
  async checkClassification() {
    const box = this.$('lib-import-classify');
    let quote;
    try {
      quote = await Api.docsClassifyQuote({ count: 1 });
    } catch (error) {
      box.checked = false;
      store.toast(error, 'error');
      return;
    }
    if (this.closed || quote?.available) return;
    box.checked = false;
    const reasons = {
      PROVIDER_NOT_CONFIGURED: 'gui.ai_cli.active_provider_not_configured',
      MODEL_UNAVAILABLE: 'gui.local_library.classify_reason_model_unavailable',
      PROVIDER_ENDPOINT_MISSING: 'gui.local_library.classify_reason_endpoint_missing',
    };
    store.toast(text(reasons[quote?.reason_code] ?? 'gui.local_library.classify_reason_unknown'), 'warning', 7000);
  }

  // The classification that follows the import: none, or its target confirmed as for a single
  // classification (a declined outbound confirmation imports without it).
  async classificationChoice() {
    if (!this.$('lib-import-classify').checked) return { autoClassify: false, confirmationId: null };
    const frozen = await Api.docsClassifyConfirmation();
    if (frozen.confirmationId === null) return { autoClassify: true, confirmationId: null };
    const ok = await store.confirm({
      titleKey: 'gui.local_library.import_auto_classify',
      okTextKey: 'gui.processing.classify_ok',
      okDanger: true,
      bodyHtml: `<div class="proc-dialog" id="lib-import-classify-confirm"><p>${html('gui.local_library.import_classify_confirm', { provider: frozen.provider })}</p>
        <p class="proc-note proc-note--outbound">${html('gui.processing.leaves_machine')}</p></div>`,
    });
    if (ok === true) return { autoClassify: true, confirmationId: frozen.confirmationId };
    this.$('lib-import-classify').checked = false;
    return { autoClassify: false, confirmationId: null };
  }

  async submit() {
    if (this.running) return;
    if (this.paths.length === 0) {
      store.toast(text('gui.local_library.choose_a_directory_to_scan'), 'warning');
      return;
    }
    const paths = [...this.paths];
    const recursive = this.$('lib-import-recursive').checked;
    let classify;
    try {
      classify = await this.classificationChoice();
    } catch (error) {
      store.toast(error, 'error');
      return;
    }
    if (this.closed) return;
    this.running = true;
    this.$('lib-import-form').hidden = true;
    this.$('lib-import-progress').hidden = false;
    this.$('lib-import-error').hidden = true;
    this.$('lib-import-progress').classList.remove('is-success');
    this.$('lib-import-submit').hidden = true;
    this.$('lib-import-cancel').innerHTML = html('gui.local_library.run_in_background');
    this.showProgress(null);
    let result;
    try {
      result = await runImport(paths, recursive, (p) => { if (!this.closed) this.showProgress(p); }, {}, classify);
    } catch (error) {
      this.running = false;
      if (this.closed || this.background) {
        store.toast(error, 'error');
      } else {
        this.$('lib-import-error').hidden = false;
        this.$('lib-import-error').innerHTML = errorHtml(error);
        this.$('lib-import-reconfigure').hidden = false;
        this.$('lib-import-cancel').innerHTML = html('gui.close');
      }
      checkEmbeddingAfterImport([errorCode(error)].filter(Boolean));
      return;
    }
    this.running = false;
    const outcome = importOutcome(result);
    markOperationSummary(reportDialogResult(outcome));
    reportClassification(result);
    store.set('importPaths', []);
    store.emit('documentschanged');
    if (outcome.storedAnything || outcome.hasIssues) checkEmbeddingAfterImport(outcome.issueCodes);
    if (this.closed) return;
    this.showProgress({ stage: 'completed' });
    if (!outcome.hasIssues && !outcome.cancelled && outcome.storedAnything) {
      this.finished = true;
      this.$('lib-import-progress').classList.add('is-success');
      setTimeout(() => this.close(), SUCCESS_CLOSE_MS);
    } else {
      this.close();
    }
  }

  close() {
    if (this.closed) return;
    if (this.running) {
      this.background = true;
      store.toast(text('gui.local_library.import_running_in_background_toast'), 'info');
    }
    this.closed = true;
    if (this.el.open) this.el.close();
    this.el.remove();
    if (dialog === this) dialog = null;
  }
}

// Opens the import dialog (one at a time), with the paths the shell asked for when given.
export function openImportDialog(paths = []) {
  if (dialog && !dialog.closed) {
    if (!dialog.finished) {
      if (!dialog.running && paths.length > 0) dialog.setPaths(paths);
      return dialog;
    }
    // A finished import still showing its success closes now, so the new dialog is not taken
    // away when that one's timer ends.
    dialog.close();
  }
  dialog = new ImportDialog(paths);
  return dialog;
}

// --- Imports from window drops -----------------------------------------------------------------

const dropQueue = [];
let dropRunning = false;
let cardHost = null;
let cardHidden = false;
let cardTimer = null;
let cardState = { progress: null, shown: 0 };
let dropListening = {};

function renderCard() {
  const host = cardHost;
  if (!host || !host.isConnected) return;
  if (!dropRunning && dropQueue.length === 0 && cardTimer === null) {
    host.hidden = true;
    host.innerHTML = '';
    return;
  }
  host.hidden = cardHidden;
  const percent = Math.max(cardState.shown ?? 0, importProgressPercent(cardState.progress));
  cardState.shown = percent;
  const waiting = dropQueue.length;
  host.innerHTML = `<div class="lib-import-card" role="status">
      <div class="lib-import-card-head"><strong>${html('gui.import_documents')}</strong>
        ${waiting > 0 ? `<span class="badge badge-neutral" id="lib-import-queue">${html('gui.local_library.import_queue_waiting', { count: waiting })}</span>` : ''}
        <button type="button" class="btn btn-sm btn-ghost" id="lib-import-card-hide">${html('gui.local_library.run_in_background')}</button></div>
      <div class="progress"><span id="lib-import-card-bar"></span></div>
      <div class="lib-import-progress-text"><span>${escapeHtml(plainText(stageText(cardState.progress)))}</span><span class="tabular">${percent}%</span></div>
    </div>`;
  host.querySelector('#lib-import-card-bar').style.width = `${percent}%`;
  host.querySelector('#lib-import-card-hide').addEventListener('click', () => {
    cardHidden = true;
    host.hidden = true;
  });
}

// The library's card host, or null when the library is left: then the running drop import goes
// on in the back end (and in the task centre) without the library following its progress.
export function attachImportCard(host) {
  cardHost = host;
  if (host === null) dropListening.stop?.();
  renderCard();
}

function reportDropResult(outcome, unsupported) {
  const parts = [t('gui.local_library.import_summary_success', { count: outcome.succeeded })];
  const skipped = outcome.skipped + outcome.unsupported;
  if (skipped > 0) parts.push(t('gui.local_library.import_summary_skipped', { count: skipped }));
  if (unsupported > 0) parts.push(t('gui.local_library.import_summary_unsupported', { count: unsupported }));
  const failed = outcome.failed + outcome.scanErrors;
  if (failed > 0) parts.push(t('gui.local_library.import_summary_failed', { count: failed }));
  const message = parts.join(', ');
  if (failed > 0) {
    store.toast(message, 'warning', 6000, { label: text('gui.local_library.view_task_center'), onClick: () => store.navigate('task-center') });
  } else {
    store.toast(message, 'success', 6000);
  }
}

// Resolves once no import runs (one started from the dialog, say).
function importIdle() {
  if (!store.isBusy(IMPORT_KEY)) return Promise.resolve();
  return new Promise((resolve) => {
    const off = store.on('operations', () => {
      if (store.isBusy(IMPORT_KEY)) return;
      off();
      resolve();
    });
  });
}

async function drainDrops() {
  if (dropRunning) return;
  dropRunning = true;
  clearTimeout(cardTimer);
  cardTimer = null;
  cardHidden = false;
  try {
    while (dropQueue.length > 0) {
      await importIdle();
      const { paths, unsupported } = dropQueue.shift();
      cardState = { progress: null, shown: 0 };
      renderCard();
      try {
        dropListening = {};
        const result = await runImport(paths, true, (p) => { cardState.progress = p; renderCard(); }, dropListening);
        const outcome = importOutcome(result);
        reportDropResult(outcome, unsupported);
        store.emit('documentsimported');
        if (outcome.storedAnything || outcome.hasIssues) checkEmbeddingAfterImport(outcome.issueCodes);
      } catch (error) {
        store.toast(error, 'error');
        checkEmbeddingAfterImport([errorCode(error)].filter(Boolean));
      }
    }
  } finally {
    dropRunning = false;
    cardState = { progress: { stage: 'completed' }, shown: 100 };
    renderCard();
    cardTimer = setTimeout(() => {
      cardTimer = null;
      renderCard();
    }, CARD_HIDE_MS);
  }
}

// A vault change ends what was asked of the old vault: the dialog closes and drops still waiting
// are forgotten, so none of them lands in the vault opened next.
store.on('sessionchange', () => {
  dropQueue.length = 0;
  if (dialog && !dialog.closed) dialog.close();
  renderCard();
});

// Imports dropped paths: folders and supported files, recursively, without classification. A
// drop while an import runs waits its turn.
export function importDroppedPaths(paths) {
  if (!store.get('vaultStatus')?.open) {
    store.toast(text('gui.ux.shell.drop_requires_open_vault'), 'warning');
    return;
  }
  const { accepted, unsupported } = splitDroppedPaths(paths);
  if (accepted.length === 0) {
    store.toast(text('gui.local_library.drop_no_supported_files'), 'warning', 7000);
    return;
  }
  dropQueue.push({ paths: accepted, unsupported: unsupported.length });
  renderCard();
  drainDrops();
}
