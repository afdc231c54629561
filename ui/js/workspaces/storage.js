// The storage page (route `storage`): the file browser of the storage profiles in manage mode,
// or, while no profile exists, an empty state whose button opens the settings' Storage tab. The
// browser is destroyed when the workspace is left.
import { html, text } from '../i18n.js';
import { store } from '../store.js';
import { createStorageBrowser } from '../storage-browser.js';
import { refreshStorageProfiles, storageProfiles, subscribeStorageProfiles } from '../storage-profiles.js';
import { ensureStyleSheet } from '../style-sheets.js';
import { emptyState, icon, loadingState, localizedPageHeader } from '../ui.js';

export async function renderStorage(container) {
  ensureStyleSheet('storage');
  container.innerHTML = loadingState();
  const revision = store.sessionRevision;
  await refreshStorageProfiles();
  if (!container.isConnected || revision !== store.sessionRevision) return;
  let browser = null;
  let shownWithProfiles = null;
  const draw = () => {
    const has = storageProfiles().length > 0;
    if (has === shownWithProfiles) return;
    shownWithProfiles = has;
    browser?.destroy();
    browser = null;
    if (!has) {
      container.innerHTML = localizedPageHeader('gui.route.storage') + emptyState(text('gui.storage.none_title'), text('gui.storage.none_desc'),
        `<button type="button" class="btn btn-primary" id="storage-open-settings">${icon('settings', 14)}${html('gui.storage.open_settings')}</button>`, 'cloud');
      container.querySelector('#storage-open-settings').addEventListener('click', () => {
        store.set('tab', 'storage');
        store.navigate('settings');
      });
      return;
    }
    container.innerHTML = `${localizedPageHeader('gui.route.storage', 'gui.storage.page_desc')}<div class="storage-page-browser"></div>`;
    browser = createStorageBrowser(container.querySelector('.storage-page-browser'), { mode: 'manage' });
  };
  draw();
  const unsubscribe = subscribeStorageProfiles(() => {
    if (container.isConnected) draw();
  });
  const release = store.on('workspaceleave', (route) => {
    if (route !== 'storage') return;
    browser?.destroy();
    unsubscribe();
    release();
  });
}
