// The sidebar's Data entry: shown when the connected account can reach its remote datasets. An
// account whose dataset key is missing gets one requested once (not again until a forced
// refresh); any failure hides the entry and shows no error. Refreshes run one at a time, a
// request during one runs once after it.
import { Api } from './api.js';
import { store } from './store.js';

export const DATASET_KEY_NAME = 'Default User DataSet';
const HIDDEN = Object.freeze({ available: false, reason: null, datasetCount: 0 });

let entry = HIDDEN;
const listeners = new Set();
const keyRequested = new Set();
let running = null;
let queued = false;

export function getDataEntry() { return entry; }
export function subscribeDataEntry(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function apply(next) {
  entry = next;
  document.documentElement?.toggleAttribute?.('data-has-data', next.available === true);
  for (const l of [...listeners]) {
    try { l(next); } catch (e) { console.error('Data entry listener failed', e); }
  }
}

async function evaluate() {
  const status = store.get('vaultStatus');
  if (!status?.account_connected) return HIDDEN;
  const session = await Api.collabGetSession().catch(() => null);
  if (!session || session.status !== 'active') return HIDDEN;
  let probe = await Api.dataProbe().catch(() => null);
  const account = status.account_name || 'account';
  if (probe?.reason === 'dataset_key_missing' && !keyRequested.has(account)) {
    keyRequested.add(account);
    try {
      await Api.mcpRagGenerateKey({ name: DATASET_KEY_NAME });
      probe = await Api.dataProbe();
    } catch {
      return HIDDEN;
    }
  }
  if (!probe) return HIDDEN;
  return { available: probe.available === true, reason: probe.reason ?? null, datasetCount: probe.datasetCount ?? 0 };
}

export async function refreshDataEntry({ force = false } = {}) {
  if (force) keyRequested.clear();
  if (running) {
    queued = true;
    return running;
  }
  running = (async () => {
    do {
      queued = false;
      try { apply(await evaluate()); } catch { apply(HIDDEN); }
    } while (queued);
  })();
  try { await running; } finally { running = null; }
}

export function watchDataEntry() {
  let identity = store.get('vaultStatus')?.account_connected ? (store.get('vaultStatus')?.account_name ?? '') : '';
  const offStatus = store.on('vaultStatus', (status) => {
    const next = status?.account_connected ? (status.account_name ?? '') : '';
    if (next !== identity) {
      identity = next;
      refreshDataEntry();
    }
  });
  const offSession = store.on('sessionchange', () => refreshDataEntry());
  // The MCP settings and the Data workspace announce changes that may show or hide the entry.
  const offChanged = store.on('dataentrychanged', () => refreshDataEntry());
  return () => { offStatus(); offSession(); offChanged(); };
}
