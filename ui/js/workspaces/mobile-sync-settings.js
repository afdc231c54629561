// The Mobile tab of the settings: the phone app download tiles, the paired phones with what each
// receives, and the short windows in which a phone pairs (QR code, six-digit code or offline
// codes; the user compares the number both screens show) or syncs. The page only drives the
// back end's mobile sync commands and shows their status; the protocol lives in the back end.
//
// Invariants: one action at a time (every button of the tab and its dialog is disabled while one
// runs); the dialog is drawn from a signature of what it shows and left alone while that is
// unchanged, so the countdown and the focus survive the two-second status reads; leaving the
// workspace stops the timer, removes the dialog and releases the event listener.
import { Api, LorvexEvents } from '../api.js';
import { listenEvent } from '../events.js';
import { formatDate, html, subscribeLocale, t, text } from '../i18n.js';
import { store } from '../store.js';
import { escapeHtml, icon } from '../ui.js';

export const LONG_NO_CONTACT_SECS = 14 * 24 * 3600;
const GROUPS = ['chat', 'image', 'speech', 'web', 'knowledge', 'decision', 'skills'];
const ERROR_KEYS = {
  MOBILE_SYNC_WINDOW_CLOSED: 'gui.mobile_sync.error.window_closed',
  MOBILE_SYNC_UNSUPPORTED_VERSION: 'gui.mobile_sync.error.unsupported_version',
  MOBILE_SYNC_BAD_REQUEST: 'gui.mobile_sync.error.bad_request',
  MOBILE_SYNC_DENIED: 'gui.mobile_sync.error.denied',
  MOBILE_SYNC_DEVICE_UNKNOWN: 'gui.mobile_sync.error.device_unknown',
  MOBILE_SYNC_STALE: 'gui.mobile_sync.error.stale',
  MOBILE_SYNC_REPLAY: 'gui.mobile_sync.error.replay',
  MOBILE_SYNC_RATE_LIMITED: 'gui.mobile_sync.error.rate_limited',
  MOBILE_SYNC_DEVICE_STORE: 'gui.mobile_sync.error.device_store',
  MOBILE_SYNC_VAULT_REQUIRED: 'gui.mobile_sync.error.vault_required',
  MOBILE_SYNC_INVALID_INPUT: 'gui.mobile_sync.error.invalid_input',
  MOBILE_SYNC_QR_FAILED: 'gui.mobile_sync.error.qr',
};

// The text of a failed call: the tab's own keys first, else what the record carries.
export function mobileErrorText(error) {
  const key = ERROR_KEYS[error?.code];
  if (key) return text(key);
  if (error?.messageKey || error?.message_key) return text(error.messageKey ?? error.message_key, error.params ?? {});
  return error?.message ?? error?.code ?? String(error);
}

// 192.168.x.x first, then 10.x.x.x, then 172.16-31.x.x, else the first listed.
export function pickBestIp(ips = []) {
  const rank = (ip) => {
    const [a, b] = ip.split('.').map(Number);
    if (a === 192 && b === 168) return 0;
    if (a === 10) return 1;
    if (a === 172 && b >= 16 && b <= 31) return 2;
    return 3;
  };
  return [...ips].sort((x, y) => rank(x) - rank(y))[0] ?? null;
}

// What a pasted code is: 'pair' (has pk), 'sync' (mac and cnonce), 'grant' (deviceSecret) or
// 'invalid'.
export function inspectCodeKind(raw) {
  const compact = String(raw ?? '').replace(/\s+/g, '');
  if (!compact || !/^[A-Za-z0-9_-]+$/.test(compact)) return 'invalid';
  try {
    const b64 = compact.replace(/-/g, '+').replace(/_/g, '/');
    const bytes = Uint8Array.from(atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4)), (c) => c.charCodeAt(0));
    const value = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    if (!value || typeof value !== 'object' || Array.isArray(value)) return 'invalid';
    if ('pk' in value) return 'pair';
    if ('mac' in value && 'cnonce' in value) return 'sync';
    if ('deviceSecret' in value) return 'grant';
    return 'invalid';
  } catch {
    return 'invalid';
  }
}

// How many candidates a device's selection shares (the same rule as the back end's payload).
export function sharedKeys(device, candidates = []) {
  const entries = device?.selection?.entries ?? [];
  return candidates.filter((c) => {
    if (c.key === 'skills') {
      const first = entries.find((e) => e.key === 'skills');
      return !first || first.share === true;
    }
    return entries.some((e) => e.key === c.key && e.share === true);
  }).map((c) => c.key);
}

function candidateGroups(candidates, device, editable) {
  const shared = new Set(device ? sharedKeys(device, candidates) : candidates.map((c) => c.key));
  return GROUPS.map((group) => {
    const items = candidates.filter((c) => c.kind === group);
    if (!items.length) return '';
    return `<div class="mobile-sync-group" data-group="${group}"><h4>${html(`gui.mobile_sync.group.${group}`)}</h4>
      <ul>${items.map((c) => `<li><label><input type="checkbox" data-key="${escapeHtml(c.key)}" ${shared.has(c.key) ? 'checked' : ''} ${editable ? '' : 'disabled'}>
        <span>${escapeHtml(c.label)}</span>${c.hasSecret ? `<span class="badge badge-neutral">${html('gui.mobile_sync.has_key')}</span>` : ''}</label></li>`).join('')}</ul></div>`;
  }).join('');
}

let current = null;

export function renderMobileSyncSettings(host) {
  current?.dispose();
  const view = createView(host);
  current = view;
  view.start();
  return view;
}

function createView(host) {
  const state = {
    status: null, chosenIp: null, pairView: 'qr', ipListOpen: false, phoneKey: '', syncText: '',
    offlineError: null, grantText: null, offlineRoad: false, dialog: null, sharedDevice: null,
    deadline: null, busy: false, syncBaseline: null, syncResponse: null, downloads: undefined, offlineOpen: false,
  };
  const buckets = new Set();
  const releases = [];
  let dialogEl = null;
  let dialogSignature = '';
  let ticks = 0;
  let timer = null;
  let disposed = false;

  const alive = () => !disposed && host.isConnected;

  async function act(work) {
    if (state.busy) return;
    state.busy = true;
    setDisabled(true);
    try {
      await work();
    } catch (error) {
      if (alive()) store.toast(mobileErrorText(error), 'error');
    } finally {
      state.busy = false;
      if (alive()) setDisabled(false);
    }
  }

  function setDisabled(value) {
    for (const root of [host, dialogEl]) {
      root?.querySelectorAll('button, input, select, textarea').forEach((el) => {
        if (value) {
          if (el.dataset.wasDisabled !== undefined) return;  // marked by an earlier pass
          el.dataset.wasDisabled = el.disabled ? '1' : '0';
          el.disabled = true;
        } else if (el.dataset.wasDisabled !== undefined) {
          el.disabled = el.dataset.wasDisabled === '1';
          delete el.dataset.wasDisabled;
        }
      });
    }
  }

  async function refresh() {
    const status = await Api.mobileSyncStatus();
    if (!alive()) return;
    apply(status);
  }

  function apply(status) {
    const before = state.status;
    state.status = status;
    const ips = status.privateIps ?? [];
    if (!state.chosenIp || !ips.includes(state.chosenIp)) state.chosenIp = pickBestIp(ips);
    state.deadline = status.window ? Date.now() + (status.window.expiresInSecs ?? 0) * 1000 : null;
    if (state.dialog === 'sync' && !state.syncResponse && state.syncBaseline !== null) {
      const latest = Math.max(0, ...(status.devices ?? []).map((d) => d.lastSyncAt ?? 0));
      if (latest > state.syncBaseline) {
        const phone = (status.devices ?? []).reduce((a, d) => ((d.lastSyncAt ?? 0) > (a?.lastSyncAt ?? 0) ? d : a), null);
        state.dialog = null;
        store.toast(text('gui.mobile_sync.sync_done_toast', { name: phone?.name ?? '' }), 'success');
        Api.mobileSyncClose().then((s) => alive() && apply(s)).catch(() => {});
      }
    }
    if (!before || pageSignature(before) !== pageSignature(status)) draw();
    drawDialog();
  }

  const pageSignature = (s) => JSON.stringify([s.vaultOpen, s.window?.kind, s.window?.code, s.window?.ticket,
    s.window?.lanAvailable, s.window?.discoveryAvailable, s.pairing, s.devices, s.privateIps, s.candidates]);

  function draw() {
    const s = state.status;
    if (!s) return;
    const devices = s.devices ?? [];
    const canPair = s.vaultOpen && (s.privateIps ?? []).length > 0;
    const canSync = s.vaultOpen && (!s.window || s.window.kind === 'sync');
    host.innerHTML = `<div class="mobile-sync">
      <section class="card settings-group" id="mobile-sync-intro">
        <h3>${html('gui.mobile_sync.title')}</h3><p class="settings-hint">${html('gui.mobile_sync.description')}</p>
        ${s.vaultOpen ? '' : `<div class="alert alert-warning" id="mobile-sync-vault-warning">${html('gui.mobile_sync.vault_required')}</div>`}
        <div class="mobile-sync-toolbar">
          <button class="btn btn-primary" id="mobile-sync-add" type="button" ${canPair ? '' : 'disabled'}>${icon('plus', 14)} ${html('gui.mobile_sync.add_phone')}</button>
          ${devices.length ? `<button class="btn" id="mobile-sync-allow" type="button" ${canSync ? '' : 'disabled'}>${icon('refresh-cw', 14)} ${html('gui.mobile_sync.allow_sync')}</button>` : ''}
        </div>
        ${s.window?.kind === 'sync' ? `<div class="alert alert-info mobile-sync-banner" id="mobile-sync-banner"><span id="mobile-sync-banner-text">${html('gui.mobile_sync.sync_active_banner', { seconds: String(secondsLeft()) })}</span>
          <button class="btn btn-sm" id="mobile-sync-banner-close" type="button">${html('gui.mobile_sync.close_window')}</button>
          <p class="settings-hint">${html('gui.mobile_sync.firewall_hint')}</p></div>` : ''}
      </section>
      <section class="card settings-group" id="mobile-sync-download"><h3>${html('gui.mobile_sync.step_download')}</h3>${downloadHtml()}</section>
      <section class="card settings-group" id="mobile-sync-devices">
        <h3>${html('gui.mobile_sync.step_devices')} <span class="badge badge-neutral" id="mobile-sync-count">${devices.length}</span></h3>
        ${devices.length ? `<div class="mobile-sync-device-list">${devices.map(deviceHtml).join('')}</div>`
          : `<div class="empty-state" id="mobile-sync-empty"><strong>${html('gui.mobile_sync.empty_title')}</strong><p>${html('gui.mobile_sync.empty_desc')}</p>
             <button class="btn btn-primary" id="mobile-sync-empty-add" type="button" ${canPair ? '' : 'disabled'}>${html('gui.mobile_sync.add_phone')}</button></div>`}
      </section></div>`;
    const on = (id, fn) => host.querySelector(`#${id}`)?.addEventListener('click', fn);
    on('mobile-sync-add', () => act(() => openPairing()));
    on('mobile-sync-empty-add', () => act(() => openPairing()));
    on('mobile-sync-allow', () => act(() => openSync()));
    on('mobile-sync-banner-close', () => act(() => closeWindow()));
    host.querySelectorAll('[data-shared]').forEach((b) => b.addEventListener('click', () => act(async () => {
      await refresh();
      state.sharedDevice = b.dataset.shared;
      state.dialog = 'shared';
      drawDialog();
    })));
    host.querySelectorAll('[data-revoke]').forEach((b) => b.addEventListener('click', () => act(() => revoke(b.dataset.revoke))));
    host.querySelectorAll('[data-download]').forEach((b) => b.addEventListener('click', () => {
      Api.openExternalUrl({ url: b.dataset.download }).catch((error) => store.toast(error, 'error'));
    }));
    if (state.busy) setDisabled(true);
  }

  function downloadHtml() {
    const d = state.downloads;
    const tiles = d ? ['android', 'ios'].filter((p) => d[p]?.downloadUrl).map((p) => {
      const pkg = d[p];
      const qr = pkg.qrSvg ? `<div class="mobile-sync-qr">${pkg.qrSvg}</div>` : (pkg.qrCodeUrl ? `<img class="mobile-sync-qr" alt="" src="${escapeHtml(pkg.qrCodeUrl)}">` : '');
      return `<div class="mobile-sync-tile" data-platform="${p}">${qr}<strong>${html(`gui.mobile_sync.platform.${p}`)}</strong>
        <span class="settings-hint">${html('gui.mobile_sync.app_download.version', { version: pkg.versionName })}</span>
        <button class="btn btn-sm" type="button" data-download="${escapeHtml(pkg.downloadUrl)}">${html('gui.mobile_sync.app_download.download')}</button></div>`;
    }) : [];
    return `${tiles.length ? `<div class="mobile-sync-tiles">${tiles.join('')}</div>` : ''}<p class="settings-hint">${html('gui.mobile_sync.app_download.store_hint')}</p>`;
  }

  function deviceHtml(d) {
    const candidates = state.status.candidates ?? [];
    const count = sharedKeys(d, candidates).length;
    const stale = d.lastSyncAt && Date.now() / 1000 - d.lastSyncAt > LONG_NO_CONTACT_SECS;
    const when = d.lastSyncAt ? formatDate(d.lastSyncAt * 1000) : t('gui.mobile_sync.never');
    return `<div class="mobile-sync-device" data-device="${escapeHtml(d.deviceId)}">
      <div class="mobile-sync-device-main">${icon('smartphone', 20)}<div><strong>${escapeHtml(d.name)}</strong>
        <span class="badge badge-neutral">${html(`gui.mobile_sync.platform.${d.platform === 'ios' ? 'ios' : 'android'}`)}</span>
        ${stale ? `<span class="badge badge-warning" data-stale>${html('gui.mobile_sync.stale_contact', { days: '14' })}</span>` : ''}
        <div class="settings-hint">${html('gui.mobile_sync.last_sync', { time: when })} · ${candidates.length ? html('gui.mobile_sync.shared_count', { count: String(count) }) : html('gui.mobile_sync.no_candidates')}</div></div></div>
      <div class="mobile-sync-device-actions">
        <button class="btn btn-sm" type="button" data-shared="${escapeHtml(d.deviceId)}">${count ? html('gui.mobile_sync.manage_with_count', { count: String(count) }) : html('gui.mobile_sync.manage_permissions')}</button>
        <button class="btn btn-sm btn-danger" type="button" data-revoke="${escapeHtml(d.deviceId)}">${html('gui.mobile_sync.revoke')}</button></div></div>`;
  }

  const secondsLeft = () => (state.deadline ? Math.max(0, Math.ceil((state.deadline - Date.now()) / 1000)) : 0);

  async function openPairing(bindIp = state.chosenIp) {
    await Api.mobileSyncOpenPairing({ bindIp: bindIp ?? null });
    state.pairView = 'qr';
    state.dialog = 'pairing';
    state.grantText = null;
    state.offlineRoad = false;
    state.offlineError = null;
    await refresh();
  }

  async function openSync() {
    if (state.status?.window?.kind !== 'sync') await Api.mobileSyncOpenSyncWindow();
    state.dialog = 'sync';
    state.syncResponse = null;
    state.syncText = '';
    state.offlineError = null;
    state.syncBaseline = Math.max(0, ...(state.status?.devices ?? []).map((d) => d.lastSyncAt ?? 0));
    await refresh();
  }

  async function closeWindow() {
    state.dialog = null;
    state.grantText = null;
    apply(await Api.mobileSyncClose());
  }

  async function revoke(deviceId) {
    const device = (state.status?.devices ?? []).find((d) => d.deviceId === deviceId);
    const ok = await store.confirm({ titleKey: 'gui.mobile_sync.revoke_title', okDanger: true, okTextKey: 'gui.mobile_sync.revoke',
      bodyHtml: html('gui.mobile_sync.revoke_body', { name: device?.name ?? '' }) });
    if (!ok) return;
    apply(await Api.mobileSyncRevokeDevice({ deviceId }));
    store.toast(text('gui.mobile_sync.revoked_toast', { name: device?.name ?? '' }), 'success');
  }

  async function allow() {
    const entries = (state.status?.candidates ?? []).map((c) => ({ key: c.key, share: true }));
    const name = state.status?.pairing?.deviceName ?? '';
    const result = await Api.mobileSyncConfirm({ selection: { entries } });
    store.toast(text('gui.mobile_sync.paired_toast', { name }), 'success');
    if (state.offlineRoad) state.grantText = result.grantText;
    else state.dialog = null;
    await refresh();
  }

  async function submitPhoneKey(raw) {
    const kind = inspectCodeKind(raw);
    if (kind !== 'pair') {
      state.offlineError = kind === 'sync' ? 'gui.mobile_sync.input_is_sync_code' : 'gui.mobile_sync.input_invalid_format';
      drawDialog(true);
      return;
    }
    state.offlineError = null;
    if (state.status?.window?.kind !== 'pairing') await Api.mobileSyncOpenPairing({ bindIp: state.chosenIp ?? null });
    const preview = await Api.mobileSyncSubmitPhoneKey({ text: raw });
    state.offlineRoad = true;
    state.phoneKey = '';
    store.toast(text('gui.mobile_sync.phone_key_accepted', { name: preview.name }), 'success');
    await refresh();
  }

  async function submitSyncRequest(raw) {
    const kind = inspectCodeKind(raw);
    if (kind !== 'sync') {
      state.offlineError = kind === 'pair' ? 'gui.mobile_sync.input_is_pair_code' : 'gui.mobile_sync.input_invalid_format';
      drawDialog(true);
      return;
    }
    state.offlineError = null;
    if (state.status?.window?.kind !== 'sync') await Api.mobileSyncOpenSyncWindow();
    state.syncResponse = await Api.mobileSyncSubmitSyncRequest({ text: raw });
    try { await navigator.clipboard.writeText(state.syncResponse); store.toast(text('gui.mobile_sync.copied'), 'success'); } catch { /* shown for copying by hand */ }
    store.toast(text('gui.mobile_sync.sync_response_ready'), 'success');
    await refresh();
  }

  function dialogContent() {
    const s = state.status;
    const w = s?.window;
    if (state.dialog === 'shared') {
      const device = (s?.devices ?? []).find((d) => d.deviceId === state.sharedDevice);
      if (!device) return null;
      return { sig: JSON.stringify(['shared', device, s.candidates]), html: `<div class="modal-header"><h2 class="modal-title" id="mobile-sync-dialog-title">${html('gui.mobile_sync.shared_models_title', { name: device.name })}</h2>${closeButton()}</div>
        <div class="modal-body"><p class="settings-hint">${html('gui.mobile_sync.selection_hint')}</p><div id="mobile-sync-shared-list">${candidateGroups(s.candidates ?? [], device, true)}</div></div>` };
    }
    if (state.dialog === 'pairing') {
      if (state.grantText) {
        return { sig: JSON.stringify(['grant', state.grantText]), html: `<div class="modal-header"><h2 class="modal-title" id="mobile-sync-dialog-title">${html('gui.mobile_sync.grant_ready_title')}</h2>${closeButton()}</div>
          <div class="modal-body"><p class="settings-hint">${html('gui.mobile_sync.grant_ready_hint')}</p><textarea class="field mobile-sync-code-text" id="mobile-sync-grant" readonly>${escapeHtml(state.grantText)}</textarea></div>
          <div class="modal-footer"><button class="btn" id="mobile-sync-grant-copy" type="button">${html('gui.mobile_sync.copy')}</button><button class="btn btn-primary" id="mobile-sync-grant-done" type="button">${html('gui.mobile_sync.save_and_close')}</button></div>` };
      }
      if (s?.pairing) {
        const p = s.pairing;
        return { sig: JSON.stringify(['confirm', p, s.candidates]), html: `<div class="modal-header"><h2 class="modal-title" id="mobile-sync-dialog-title">${html('gui.mobile_sync.modal_step2_title')}</h2>${closeButton()}</div>
          <div class="modal-body"><p><strong id="mobile-sync-phone-name">${escapeHtml(p.deviceName)}</strong> <span class="badge badge-neutral">${html(`gui.mobile_sync.platform.${p.platform === 'ios' ? 'ios' : 'android'}`)}</span></p>
            <p class="settings-hint">${html('gui.mobile_sync.sas_hint')}</p><div class="mobile-sync-sas" id="mobile-sync-sas">${escapeHtml(p.sas)}</div>
            <details class="mobile-sync-summary"><summary>${html('gui.mobile_sync.auth_auto_shared_hint', { count: String((s.candidates ?? []).length) })}</summary>${candidateGroups(s.candidates ?? [], null, false)}</details></div>
          <div class="modal-footer"><button class="btn" id="mobile-sync-reject" type="button" ${p.awaitingConfirmation ? '' : 'disabled'}>${html('gui.mobile_sync.reject')}</button>
            <button class="btn btn-primary" id="mobile-sync-confirm" type="button" ${p.awaitingConfirmation ? '' : 'disabled'}>${html('gui.mobile_sync.allow')}</button></div>` };
      }
      if (w?.kind !== 'pairing') return null;
      const ips = s.privateIps ?? [];
      const address = `<div class="mobile-sync-address"><span>${html('gui.mobile_sync.address', { address: w.host })}</span>
        ${ips.length > 1 ? `<button class="btn btn-sm btn-ghost" id="mobile-sync-switch" type="button">${html('gui.mobile_sync.switch_network')}</button>` : ''}
        ${state.ipListOpen ? `<select class="field" id="mobile-sync-ip">${ips.map((ip) => `<option ${ip === w.host ? 'selected' : ''}>${escapeHtml(ip)}</option>`).join('')}</select>` : ''}</div>`;
      let body = '';
      if (state.pairView === 'code') {
        body = `<p class="settings-hint">${html('gui.mobile_sync.code_hint')}</p><div class="mobile-sync-code" id="mobile-sync-code">${escapeHtml(w.code ?? '')}</div>
          <p class="settings-hint">${html(w.discoveryAvailable ? 'gui.mobile_sync.code_hint_auto' : 'gui.mobile_sync.code_hint_manual')}</p>
          <button class="btn btn-sm btn-ghost" id="mobile-sync-to-qr" type="button">${html('gui.mobile_sync.back_to_qr')}</button>`;
      } else if (state.pairView === 'offline') {
        body = `<label class="field-label" for="mobile-sync-phone-key">${html('gui.mobile_sync.phone_key_label')}</label>
          <textarea class="field mobile-sync-code-text" id="mobile-sync-phone-key" spellcheck="false">${escapeHtml(state.phoneKey)}</textarea>
          ${state.offlineError ? `<p class="alert alert-danger mobile-sync-error" id="mobile-sync-offline-error">${html(state.offlineError)}</p>` : ''}
          <div class="mobile-sync-row"><button class="btn btn-sm" id="mobile-sync-paste-key" type="button">${html('gui.mobile_sync.paste')}</button>
          <button class="btn btn-sm btn-primary" id="mobile-sync-submit-key" type="button">${html('gui.mobile_sync.submit')}</button>
          <button class="btn btn-sm btn-ghost" id="mobile-sync-to-qr" type="button">${html('gui.mobile_sync.back_to_qr')}</button></div>`;
      } else {
        body = `<div class="mobile-sync-qr mobile-sync-ticket" id="mobile-sync-ticket">${w.qrSvg ?? ''}</div>
          <p class="settings-hint">${html('gui.mobile_sync.ticket_hint')}</p><p class="settings-hint">${html('gui.mobile_sync.waiting_phone')}</p>
          <div class="mobile-sync-row">${w.code ? `<button class="btn btn-sm" id="mobile-sync-to-code" type="button">${html('gui.mobile_sync.show_code')}</button>` : ''}
          <button class="btn btn-sm btn-ghost" id="mobile-sync-to-offline" type="button">${html('gui.mobile_sync.offline_link')}</button></div>`;
      }
      return { sig: JSON.stringify(['pairing', w.host, w.code, w.ticket, w.discoveryAvailable, state.pairView, state.ipListOpen, state.offlineError, ips]),
        html: `<div class="modal-header"><div class="mobile-sync-title"><h2 class="modal-title" id="mobile-sync-dialog-title">${html('gui.mobile_sync.pair_title')}</h2>
          <span class="badge badge-info" id="mobile-sync-remaining">${html('gui.mobile_sync.window_remaining', { seconds: String(w.expiresInSecs == null ? 120 : secondsLeft()) })}</span></div>${closeButton()}</div>
          <div class="modal-body">${address}${body}</div>` };
    }
    if (state.dialog === 'sync') {
      return { sig: JSON.stringify(['sync', state.syncResponse, state.offlineError, w?.kind]), html: `<div class="modal-header"><div class="mobile-sync-title"><h2 class="modal-title" id="mobile-sync-dialog-title">${html('gui.mobile_sync.sync_title')}</h2>
          <span class="badge badge-info" id="mobile-sync-clock">${clockText()}</span></div>${closeButton()}</div>
        <div class="modal-body"><p>${html('gui.mobile_sync.sync_step')}</p><p class="settings-hint">${html('gui.mobile_sync.firewall_hint')}</p>
          <details class="mobile-sync-summary" id="mobile-sync-offline-sync" ${state.offlineOpen || state.syncResponse || state.offlineError ? 'open' : ''}><summary>${html('gui.mobile_sync.offline_sync_title')}</summary>
            <label class="field-label" for="mobile-sync-request">${html('gui.mobile_sync.sync_request_label')}</label>
            <textarea class="field mobile-sync-code-text" id="mobile-sync-request" spellcheck="false">${escapeHtml(state.syncText)}</textarea>
            ${state.offlineError ? `<p class="alert alert-danger mobile-sync-error" id="mobile-sync-offline-error">${html(state.offlineError)}</p>` : ''}
            <div class="mobile-sync-row"><button class="btn btn-sm" id="mobile-sync-paste-request" type="button">${html('gui.mobile_sync.sync_paste_and_generate')}</button>
            <button class="btn btn-sm btn-primary" id="mobile-sync-submit-request" type="button">${html('gui.mobile_sync.submit')}</button></div>
            ${state.syncResponse ? `<label class="field-label" for="mobile-sync-response">${html('gui.mobile_sync.sync_response_label')}</label>
              <textarea class="field mobile-sync-code-text" id="mobile-sync-response" readonly>${escapeHtml(state.syncResponse)}</textarea>
              <button class="btn btn-sm" id="mobile-sync-response-copy" type="button">${html('gui.mobile_sync.copy')}</button>` : ''}
          </details></div>` };
    }
    return null;
  }

  const closeButton = () => `<button id="mobile-sync-dialog-close" class="btn btn-icon btn-ghost" type="button" aria-label="${escapeHtml(t('gui.close'))}">${icon('x', 16)}</button>`;
  const clockText = () => {
    const secs = state.deadline ? secondsLeft() : 300;
    return `${String(Math.floor(secs / 60)).padStart(2, '0')}:${String(secs % 60).padStart(2, '0')}`;
  };

  function drawDialog(force = false) {
    const content = alive() ? dialogContent() : null;
    if (!content) {
      if (dialogEl) {
        dialogEl.remove();
        dialogEl = null;
        dialogSignature = '';
      }
      return;
    }
    if (!dialogEl) {
      dialogEl = document.createElement('dialog');
      dialogEl.className = 'modal-card mobile-sync-dialog';
      dialogEl.id = 'mobile-sync-dialog';
      dialogEl.setAttribute('aria-labelledby', 'mobile-sync-dialog-title');
      dialogEl.addEventListener('cancel', (e) => { e.preventDefault(); dismissDialog(); });
      document.body.appendChild(dialogEl);
      dialogEl.showModal();
    }
    if (!force && content.sig === dialogSignature) return;
    dialogSignature = content.sig;
    dialogEl.dataset.kind = state.dialog;
    dialogEl.innerHTML = content.html;
    wireDialog();
    if (state.busy) setDisabled(true);
  }

  function dismissDialog() {
    const kind = state.dialog;
    state.dialog = null;
    state.grantText = null;
    drawDialog();
    if (kind === 'pairing' || kind === 'sync') act(() => closeWindow());
  }

  function wireDialog() {
    const $ = (id) => dialogEl.querySelector(`#${id}`);
    const on = (id, fn) => $(id)?.addEventListener('click', fn);
    on('mobile-sync-dialog-close', () => dismissDialog());
    on('mobile-sync-to-code', () => { state.pairView = 'code'; drawDialog(); });
    on('mobile-sync-to-qr', () => { state.pairView = 'qr'; drawDialog(); });
    on('mobile-sync-to-offline', () => { state.pairView = 'offline'; drawDialog(); });
    on('mobile-sync-switch', () => { state.ipListOpen = !state.ipListOpen; drawDialog(); });
    $('mobile-sync-ip')?.addEventListener('change', (e) => act(async () => {
      state.chosenIp = e.target.value;
      state.ipListOpen = false;
      await openPairing(e.target.value);
    }));
    on('mobile-sync-confirm', () => act(() => allow()));
    on('mobile-sync-reject', () => act(async () => { state.dialog = null; apply(await Api.mobileSyncReject()); }));
    on('mobile-sync-grant-copy', () => navigator.clipboard.writeText(state.grantText ?? '').then(() => store.toast(text('gui.mobile_sync.copied'), 'success')).catch(() => {}));
    on('mobile-sync-grant-done', () => dismissDialog());
    $('mobile-sync-phone-key')?.addEventListener('input', (e) => { state.phoneKey = e.target.value; });
    $('mobile-sync-request')?.addEventListener('input', (e) => { state.syncText = e.target.value; });
    on('mobile-sync-submit-key', () => act(() => submitPhoneKey(state.phoneKey)));
    on('mobile-sync-paste-key', () => act(async () => {
      let clip = '';
      try { clip = await navigator.clipboard.readText(); } catch { $('mobile-sync-phone-key')?.focus(); return; }
      if (inspectCodeKind(clip) === 'sync') { state.offlineError = 'gui.mobile_sync.input_is_sync_code'; drawDialog(true); return; }
      state.phoneKey = clip;
      await submitPhoneKey(clip);
    }));
    on('mobile-sync-submit-request', () => act(() => submitSyncRequest(state.syncText)));
    on('mobile-sync-paste-request', () => act(async () => {
      let clip = '';
      try { clip = await navigator.clipboard.readText(); } catch { clip = ''; }
      if (!clip.trim()) { store.toast(text('gui.mobile_sync.clipboard_unavailable'), 'warning'); return; }
      state.syncText = clip;
      await submitSyncRequest(clip);
    }));
    $('mobile-sync-offline-sync')?.addEventListener('toggle', (e) => { state.offlineOpen = e.target.open; });
    on('mobile-sync-response-copy', () => navigator.clipboard.writeText(state.syncResponse ?? '').then(() => store.toast(text('gui.mobile_sync.copied'), 'success')).catch(() => {}));
    dialogEl.querySelectorAll('#mobile-sync-shared-list input[data-key]').forEach((box) => box.addEventListener('change', () => act(async () => {
      const device = (state.status?.devices ?? []).find((d) => d.deviceId === state.sharedDevice);
      if (!device) return;
      const entries = (device.selection?.entries ?? []).filter((e) => e.key !== box.dataset.key);
      entries.push({ key: box.dataset.key, share: box.checked });
      apply(await Api.mobileSyncSetSelection({ deviceId: device.deviceId, selection: { entries } }));
    })));
  }

  function tick() {
    if (!alive()) { dispose(); return; }
    const w = state.status?.window;
    if (!w) return;
    const left = secondsLeft();
    const setText = (sel, value) => { const el = (sel.startsWith('#mobile-sync-banner') ? host : dialogEl)?.querySelector(sel); if (el) el.textContent = value; };
    setText('#mobile-sync-remaining', t('gui.mobile_sync.window_remaining', { seconds: String(left) }));
    setText('#mobile-sync-clock', clockText());
    setText('#mobile-sync-banner-text', t('gui.mobile_sync.sync_active_banner', { seconds: String(left) }));
    if (left <= 0) {
      if (state.dialog === 'sync') {
        state.dialog = null;
        store.toast(text('gui.mobile_sync.sync_expired_toast'), 'info');
      }
      refresh().catch(() => {});
      return;
    }
    ticks += 1;
    const focused = document.activeElement?.id;
    const typing = focused === 'mobile-sync-phone-key' || focused === 'mobile-sync-request';
    const poll = w.kind === 'sync' || (w.kind === 'pairing' && !state.status.pairing);
    if (ticks % 2 === 0 && poll && !state.busy && !typing) refresh().catch(() => {});
  }

  function dispose() {
    if (disposed) return;
    disposed = true;
    clearInterval(timer);
    for (const release of releases.splice(0)) release();
    for (const slot of buckets) { slot.closed = true; slot.unlisten?.(); }
    dialogEl?.remove();
    dialogEl = null;
    if (current === view) current = null;
  }

  async function start() {
    try {
      await refresh();
    } catch (error) {
      store.toast(mobileErrorText(error), 'error');
      return;
    }
    listenEvent(LorvexEvents.mobileSyncUnpaired, (payload) => {
      store.toast(text('gui.mobile_sync.unpaired_toast', { name: payload?.name ?? '' }), 'info');
      refresh().catch(() => {});
    }, buckets);
    timer = setInterval(tick, 1000);
    releases.push(store.on('workspaceleave', (route) => { if (route === 'settings') dispose(); }));
    releases.push(subscribeLocale(() => { if (alive()) { draw(); drawDialog(true); } }));
    try {
      state.downloads = await Api.mobileAppDownload();
    } catch {
      state.downloads = null;
    }
    if (alive()) draw();
  }

  const view = { start, dispose, refresh, get state() { return state; } };
  return view;
}
