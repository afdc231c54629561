// The pick-from-storage and save-to-storage dialogs the chat and the document reader use.
// `storagePicker.pick` resolves to the chosen file's key, name, public address and media kind (or
// null when dismissed); `storagePicker.save` stores one object and resolves to its key, address
// and profile (or null). `putStorageObject` is the store step both of them and other callers use:
// the source is the record the back end takes, or an operation that produces it, called only
// once the user has confirmed (so a diagram is serialised only then).
import { Api } from './api.js';
import { attr, html, text } from './i18n.js';
import { store } from './store.js';
import { createStorageBrowser } from './storage-browser.js';
import { openDialog } from './storage-dialog.js';
import {
  copyLink, defaultStorageProfile, refreshStorageProfiles, usableStorageProfiles,
} from './storage-profiles.js';
import { defaultSaveDirectory, normalizeStorageDirectory, storageMediaKind } from './storage-rules.js';
import { escapeHtml } from './ui.js';

export async function putStorageObject(profileId, directory, name, source) {
  const record = typeof source === 'function' ? await source() : source;
  return Api.storagePutBytes({ profileId, key: `${normalizeStorageDirectory(directory)}${name}`, source: record });
}

function pick() {
  return new Promise((resolve) => {
    let browser = null;
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      resolve(value);
    };
    const host = document.createElement('div');
    host.className = 'storage-picker-browser';
    const ctx = openDialog('gui.storage.pick_title', host, null, 'storage-pick-dialog', null, () => {
      browser?.destroy();
      finish(null);
    });
    browser = createStorageBrowser(host, {
      mode: 'pick',
      onPick: async (entry, profileId) => {
        ctx.clearError();
        try {
          const url = await Api.storagePublicUrl({ profileId, key: entry.key });
          finish({ key: entry.key, name: entry.name, url, kind: storageMediaKind(entry.name) });
          ctx.close();
        } catch (error) {
          ctx.fail(error);
        }
      },
    });
  });
}

async function save(defaultName, source) {
  await refreshStorageProfiles();
  const profiles = usableStorageProfiles();
  const preferred = defaultStorageProfile(profiles);
  return new Promise((resolve) => {
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      resolve(value);
    };
    const body = `<div class="storage-save-fields">
      <label class="field-label" for="storage-save-profile">${html('gui.storage.profile')}</label>
      <select id="storage-save-profile" class="storage-save-profile">${profiles.map((p) =>
    `<option value="${escapeHtml(p.id)}"${p.id === preferred?.id ? ' selected' : ''}>${escapeHtml(p.name)}</option>`).join('')}</select>
      <label class="field-label" for="storage-save-directory">${html('gui.storage.directory')}</label>
      <input type="text" id="storage-save-directory" class="storage-save-directory" value="${escapeHtml(defaultSaveDirectory())}">
      <label class="field-label" for="storage-save-name">${html('gui.storage.file_name')}</label>
      <input type="text" id="storage-save-name" class="storage-save-name" value="${escapeHtml(defaultName ?? '')}" ${attr('aria-label', 'gui.storage.file_name')}>
    </div>`;
    openDialog('gui.storage.save_title', body, 'gui.storage.save_here', 'storage-save-dialog', async (ctx) => {
      const profileId = ctx.field('.storage-save-profile').value;
      const name = ctx.field('.storage-save-name').value.trim();
      if (!profileId || !name || name.includes('/')) {
        ctx.fail(text('gui.storage.file_name_invalid'));
        return;
      }
      ctx.setBusy(true);
      try {
        const result = await putStorageObject(profileId, ctx.field('.storage-save-directory').value, name, source);
        finish({ key: result?.key, url: result?.url, profileId });
        ctx.close();
        store.toast(text('gui.storage.saved', { key: result?.key ?? '' }), 'success', 8000,
          result?.url ? { label: text('gui.storage.copy_link'), onClick: () => copyLink(result.url) } : null);
      } catch (error) {
        ctx.setBusy(false);
        ctx.fail(error);
      }
    }, () => finish(null));
  });
}

export const storagePicker = { pick, save };
