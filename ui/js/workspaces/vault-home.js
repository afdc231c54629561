// The welcome screen shown while no vault is open: open or create a vault, open the default
// vault, or go to backup and restore.
import { Api } from '../api.js';
import { html, text } from '../i18n.js';
import { store } from '../store.js';
import { errorState, escapeHtml, icon, localizedPageHeader } from '../ui.js';

async function pick(purpose) {
  const picked = await Api.pickPath({ purpose });
  if (picked === null || picked === undefined || picked === '') return null;
  return Array.isArray(picked) ? picked[0] ?? null : picked;
}

async function runVaultChange(key, labelKey, command, path) {
  if (!(await store.prepareVaultChange())) return;
  await store.runOperation(key, text(labelKey), async () => {
    store.updateVaultStatus(await command({ path }));
  }, { allowSessionChange: true });
  await store.navigate('local-library');
}

export async function renderVaultHome(container) {
  let settings;
  try {
    settings = await Api.settingsGet();
  } catch (error) {
    if (container.isConnected) container.innerHTML = localizedPageHeader('gui.route_home') + errorState(error);
    return;
  }
  // A newer navigation or a vault change replaced this view while the settings were read.
  if (!container.isConnected) return;
  const status = store.get('vaultStatus') ?? {};
  const defaultPath = settings?.vault_default_path || status.vault_path || null;
  if (status.open) {
    store.navigate('local-library');
    return;
  }
  container.innerHTML = `<section class="welcome" id="vault-home">
    <img class="welcome-logo" src="assets/logo.png" alt="">
    <h1 class="welcome-title">${html('gui.vault.welcome_title')}</h1>
    <p class="welcome-subtitle">${html('gui.vault.welcome_subtitle')}</p>
    <div class="welcome-cards">
      <button id="vault-home-open" class="welcome-card" type="button">${icon('folder', 24)}
        <span class="welcome-card-title">${html('gui.vault.welcome_open_card_title')}</span>
        <span class="welcome-card-desc">${html('gui.vault.welcome_open_card_desc')}</span></button>
      <button id="vault-home-create" class="welcome-card primary" type="button">${icon('plus', 24)}
        <span class="welcome-card-title">${html('gui.vault.welcome_create_card_title')}</span>
        <span class="welcome-card-desc">${html('gui.vault.welcome_create_card_desc')}</span></button>
    </div>
    <div class="welcome-footer">
      ${defaultPath ? `<button id="vault-home-open-default" class="btn" type="button">${icon('library', 15)}${html('gui.vault.welcome_open_default')}<span>: </span><code>${escapeHtml(defaultPath)}</code></button>` : ''}
      <button id="vault-home-restore" class="btn btn-ghost" type="button">${icon('archive', 15)}${html('gui.vault.welcome_restore_title')}</button>
    </div>
  </section>`;
  const guard = (fn) => async () => {
    try {
      await fn();
    } catch (error) {
      if (container.isConnected) store.toast(error, 'error');
    }
  };
  container.querySelector('#vault-home-open').addEventListener('click', guard(async () => {
    const path = await pick('open_vault');
    if (path) await runVaultChange('vault-open', 'gui.vault.open', Api.vaultOpen, path);
  }));
  container.querySelector('#vault-home-create').addEventListener('click', guard(async () => {
    const path = await pick('create_vault');
    if (path) await runVaultChange('vault-init', 'gui.vault.create', Api.vaultInit, path);
  }));
  container.querySelector('#vault-home-open-default')?.addEventListener('click', guard(async () => {
    await runVaultChange('vault-open', 'gui.vault.open', Api.vaultOpen, defaultPath);
  }));
  container.querySelector('#vault-home-restore').addEventListener('click', () => store.navigate('settings', { tab: 'backup' }));
}
