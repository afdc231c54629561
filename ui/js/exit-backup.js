// The backup that runs when the window closes: at most one backup job per close attempt, a
// Cancel that keeps the window open (the job itself goes on), and a failure that asks whether to
// exit anyway.
import { Api } from './api.js';
import { html, text } from './i18n.js';
import { formatError } from './ui.js';
import { store } from './store.js';

let running = null;   // the pending answer of the close attempt whose backup runs
let inFlight = null;  // a backup job that has not settled yet

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

function overlay() {
  const el = document.createElement('div');
  el.className = 'exit-overlay';
  el.id = 'exit-backup-overlay';
  el.innerHTML = `<div class="card" role="alertdialog" aria-live="assertive"><span class="spinner"></span>` +
    `<span id="exit-backup-text">${html('gui.exit_backup.running')}</span>` +
    `<button id="btn-exit-backup-cancel" class="btn" type="button">${html('gui.cancel')}</button></div>`;
  document.body.appendChild(el);
  el.querySelector('#btn-exit-backup-cancel').focus();
  return el;
}

async function runBackup() {
  let settings;
  try {
    settings = await Api.backupSettingsGet();
  } catch (error) {
    // A build without the backup family has no backup on exit to run.
    if (error?.code === 'COMMAND_NOT_BUILT') return 'done';
    throw error;
  }
  if (!settings?.autoOnExit) return 'done';
  const limit = settings.maxUploadMb ?? 200;
  const el = overlay();
  try {
    const job = Api.vaultBackupOnExit();
    inFlight = job;
    job.then(() => { inFlight = null; }, () => { inFlight = null; });
    const cancelled = new Promise((resolve) => {
      el.querySelector('#btn-exit-backup-cancel').addEventListener('click', () => resolve({ cancelled: true }));
    });
    const outcome = await Promise.race([job.then((r) => ({ result: r })), cancelled]);
    if (outcome.cancelled) return 'cancelled';
    if (outcome.result?.oversized) {
      el.querySelector('#exit-backup-text').innerHTML = html('gui.exit_backup.kept_local', { limit });
      await wait(1500);
    }
    return 'done';
  } finally {
    el.remove();
  }
}

export function backupBeforeExit() {
  if (!store.get('vaultStatus')?.open) return Promise.resolve(true);
  if (running) return running;
  if (inFlight) {
    store.toast(text('gui.exit_backup.cancelled_stay'), 'info');
    return Promise.resolve(false);
  }
  running = (async () => {
    try {
      const outcome = await runBackup();
      if (outcome === 'cancelled') {
        store.toast(text('gui.exit_backup.cancelled_stay'), 'info');
        return false;
      }
      return true;
    } catch (error) {
      const ok = await store.confirm({
        titleKey: 'gui.exit_backup.failed_title',
        bodyHtml: `<p>${html(formatError(error).$i18n, formatError(error).params)}</p>`,
        okTextKey: 'gui.exit_backup.exit_anyway',
        okDanger: true,
      });
      return ok === true;
    } finally {
      running = null;
    }
  })();
  return running;
}
