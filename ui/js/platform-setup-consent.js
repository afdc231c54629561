// The one-time question, after a sign-in, whether the platform's models should serve every purpose
// the account offers. A back end without the platform set-up (or any failure to read its status)
// asks nothing: the question simply does not come up.
import { Api } from './api.js';
import { attr, html, text } from './i18n.js';
import { store } from './store.js';
import { ensureStyleSheet } from './style-sheets.js';
import { icon } from './ui.js';

export const PURPOSE_LABELS = Object.freeze({
  chat: 'gui.platform_setup.purpose.chat',
  image_generate: 'gui.platform_setup.purpose.image',
  video_generate: 'gui.platform_setup.purpose.video',
  asr: 'gui.platform_setup.purpose.speech',
  decision: 'gui.platform_setup.purpose.decision',
  rerank: 'gui.platform_setup.purpose.rerank',
  embedding: 'gui.platform_setup.purpose.embedding',
  web_search: 'gui.platform_setup.purpose.search',
});

let askedThisLoad = false;
let openDialog = null;

// The item a purpose row stands for: the current catalogue id's item, else the first.
export function defaultItem(purpose) {
  const items = Array.isArray(purpose?.items) ? purpose.items : [];
  return items.find((i) => i.catalogId === purpose.currentCatalogId) ?? items[0] ?? null;
}

// The choices sent by Apply: one per purpose row, platform with the row's default item only in
// platform mode and when the row has one.
export function setupChoices(purposes, mode) {
  return (purposes ?? []).map((p) => {
    const item = defaultItem(p);
    return mode === 'platform' && item
      ? { purpose: p.operation, mode: 'platform', catalogId: item.catalogId }
      : { purpose: p.operation, mode: 'custom', catalogId: null };
  });
}

export function reindexRequired(purposes) {
  const embedding = (purposes ?? []).find((p) => p.operation === 'embedding');
  return defaultItem(embedding)?.requiresReindex === true;
}

const failureText = (error) => (typeof error?.message === 'string' && error.message !== '' ? error.message : null);

function frame(id, title, body, footer) {
  ensureStyleSheet('providers');
  const el = document.createElement('dialog');
  el.id = id;
  el.className = 'modal-card platform-setup-dialog';
  el.innerHTML = `<div class="modal-header"><h2 class="modal-title">${title}</h2>
      <button class="btn btn-icon btn-ghost platform-setup-close" type="button" ${attr('aria-label', 'gui.close')}>${icon('x', 16)}</button></div>
    <div class="modal-body">${body}<div class="form-error platform-setup-error" role="alert" hidden></div></div>
    <div class="modal-footer">${footer}</div>`;
  document.body.appendChild(el);
  return el;
}

function showError(el, error) {
  const box = el.querySelector('.platform-setup-error');
  const message = failureText(error);
  if (message) box.textContent = message; else box.innerHTML = html('gui.platform_setup.failed');
  box.hidden = false;
}

function wireDismiss(el, answer) {
  el.querySelector('.platform-setup-close').addEventListener('click', () => answer('dismissed'));
  el.addEventListener('cancel', (e) => { e.preventDefault(); answer('dismissed'); });
  el.addEventListener('click', (e) => { if (e.target === el) answer('dismissed'); });
}

function close(el) {
  if (el.open) el.close();
  el.remove();
  if (openDialog === el) openDialog = null;
}

function showPending() {
  const el = frame('platform-setup-pending', html('gui.platform_setup.vault_required_title'),
    `<p>${html('gui.platform_setup.vault_required_help')}</p>`,
    `<button id="platform-setup-later" class="btn" type="button">${html('gui.platform_setup.vault_later')}</button>
     <button id="platform-setup-open-vault" class="btn btn-primary" type="button">${html('gui.platform_setup.vault_open')}</button>`);
  const answer = async (decision, openVault = false) => {
    try {
      await Api.platformSetupConsent({ decision: 'dismissed' });
    } catch (error) {
      showError(el, error);
      return;
    }
    close(el);
    if (openVault) store.navigate('vault-home');
  };
  wireDismiss(el, () => answer('dismissed'));
  el.querySelector('#platform-setup-later').addEventListener('click', () => answer('dismissed'));
  el.querySelector('#platform-setup-open-vault').addEventListener('click', () => answer('dismissed', true));
  openDialog = el;
  el.showModal();
}

function showSetup(status) {
  const purposes = Array.isArray(status.purposes) ? status.purposes : [];
  const chips = purposes.filter((p) => defaultItem(p)).map((p) =>
    `<span class="badge badge-info">${html(PURPOSE_LABELS[p.operation] ?? 'gui.platform_setup.purpose.chat')}</span>`).join(' ');
  const needsReindex = reindexRequired(purposes);
  const el = frame('platform-setup-dialog', html('gui.platform_setup.title'),
    `<p class="page-desc">${html('gui.platform_setup.subtitle')}</p>
     <label class="platform-setup-option"><input type="radio" name="platform-setup-mode" value="platform" checked>
       <span><strong>${html('gui.platform_setup.option_platform_title')}</strong><br>${html('gui.platform_setup.option_platform_desc')}<br>${chips}</span></label>
     <label class="platform-setup-option"><input type="radio" name="platform-setup-mode" value="custom">
       <span><strong>${html('gui.platform_setup.option_custom_title')}</strong><br>${html('gui.platform_setup.option_custom_desc')}</span></label>
     <div id="platform-setup-platform-only">
       ${needsReindex ? `<label class="platform-setup-option"><input type="checkbox" id="platform-setup-reindex">
         <span>${html('gui.platform_setup.embedding_reindex_confirm')}<br><small>${html('gui.platform_setup.embedding_reindex_help')}</small></span></label>` : ''}
       <p class="field-help">${html('gui.platform_setup.usage_note')}</p>
     </div>`,
    `<button id="platform-setup-decline" class="btn" type="button">${html('gui.platform_setup.decline')}</button>
     <button id="platform-setup-apply" class="btn btn-primary" type="button">${html('gui.platform_setup.apply')}</button>
     <p class="field-help platform-setup-hint">${html('gui.platform_setup.settings_hint')}</p>`);
  const mode = () => el.querySelector('input[name="platform-setup-mode"]:checked').value;
  el.querySelectorAll('input[name="platform-setup-mode"]').forEach((r) => r.addEventListener('change', () => {
    el.querySelector('#platform-setup-platform-only').hidden = mode() !== 'platform';
  }));
  const record = async (decision) => {
    try {
      await Api.platformSetupConsent({ decision });
      close(el);
    } catch (error) {
      showError(el, error);
    }
  };
  wireDismiss(el, () => record('dismissed'));
  el.querySelector('#platform-setup-decline').addEventListener('click', () => record('declined'));
  el.querySelector('#platform-setup-apply').addEventListener('click', async () => {
    const platform = mode() === 'platform';
    const ticked = !!el.querySelector('#platform-setup-reindex')?.checked;
    if (platform && needsReindex && !ticked) {
      const box = el.querySelector('.platform-setup-error');
      box.innerHTML = html('gui.platform_setup.embedding_reindex_required');
      box.hidden = false;
      return;
    }
    try {
      await Api.platformSetupApply({ choices: setupChoices(purposes, mode()), embeddingReindexConfirmed: platform && ticked });
      store.toast(text('gui.platform_setup.accepted_toast'), 'success');
      close(el);
    } catch (error) {
      showError(el, error);
    }
  });
  openDialog = el;
  el.showModal();
}

// Asks the consent when it is due: at most once per page load (unless forced), never while the
// onboarding dialog or another consent dialog is open. Resolves with what was shown: 'pending',
// 'setup' or null.
export async function maybePromptPlatformSetup({ force = false } = {}) {
  if (openDialog?.isConnected || document.getElementById('onboarding-modal')) return null;
  if (!force && askedThisLoad) return null;
  askedThisLoad = true;
  let status;
  try {
    status = await Api.platformSetupStatus();
  } catch (error) {
    // A back end without the platform set-up refuses the call: the question is skipped.
    console.info('Platform set-up not offered:', error?.code ?? 'UNKNOWN');
    return null;
  }
  if (!status?.connected || (status.setupConsent && !force)) return null;
  const purposes = Array.isArray(status.purposes) ? status.purposes : [];
  if (!purposes.some((p) => Array.isArray(p.items) && p.items.length > 0)) return null;
  if (openDialog?.isConnected || document.getElementById('onboarding-modal')) return null;
  if (!status.vaultReady) {
    showPending();
    return 'pending';
  }
  showSetup(status);
  return 'setup';
}
