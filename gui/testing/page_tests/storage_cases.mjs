// Browser cases of object storage against the real back end and a real S3-compatible bucket
// (s3rver behind the test TLS front, started by the host's /setup/storage): the profile card of
// the settings Storage tab, the storage page's browser, the pick and save dialogs, and the
// backup to storage of the Data & Backup tab. Each view is shot at 1200 and 960 px.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync, truncateSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from './waits.mjs';

const PNG = '/usr/share/icons/Adwaita/512x512/places/folder-open.png';

export function storageCases(h) {
  const { openPage, load, waitRoute, backend, control } = h;

  const shoot = async (page, name) => {
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 820 });
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`) });
    }
    await page.setViewportSize({ width: 1200, height: 820 });
  };
  const toastText = (page) => page.evaluate(() => document.getElementById('toast-container').textContent);
  const clearToasts = (page) => page.evaluate(() => { document.getElementById('toast-container').innerHTML = ''; });
  const waitToast = (page, pattern) => page.waitForFunction((source) => new RegExp(source).test(document.getElementById('toast-container').textContent), pattern.source);

  async function bucket() {
    const s = await control('/setup/storage', {});
    assert.equal(s.ready, true, JSON.stringify(s));
    return s;
  }
  async function saveProfile(s, name, extra = {}) {
    const list = await backend('storage_profile_save', {
      profile: { id: null, name, provider: 'aws_s3', endpoint: '', region: s.region, bucket: s.bucket, accessKeyId: s.accessKeyId, ...extra },
      secret: s.secret,
    });
    return list.find((p) => p.name === name);
  }
  const rows = (page) => page.$$eval('.storage-table tbody tr[data-key]', (list) => list.map((r) => r.querySelector('.storage-name').textContent.trim()));
  const waitRows = (page, names) => page.waitForFunction((want) => {
    const got = [...document.querySelectorAll('.storage-table tbody tr[data-key]')].map((r) => r.querySelector('.storage-name').textContent.trim());
    return JSON.stringify(got) === JSON.stringify(want);
  }, names);
  // The button of a row's action, the row found by its shown name (inside `scope`, when given).
  const rowButton = (page, name, act, scope = '') => page.locator(`${scope} .storage-table tr[data-key]`)
    .filter({ has: page.locator('.storage-name', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }) })
    .locator(`[data-row-act="${act}"]`).first();

  return {
    async storage_settings_profiles_add_test_edit_and_delete() {
      const s = await bucket();
      const { page } = await openPage({ width: 1200, height: 820 });
      await load(page, '#settings');
      await waitRoute(page, 'settings');
      await page.click('#settings-tab-storage');
      await page.waitForSelector('#storage-profiles-card');
      assert.match(await page.textContent('#storage-profiles-card'), /No storage profile yet/);
      assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-has-storage')), false);

      // A new profile: the bucket's path becomes the root folder when the field is left.
      await page.click('[data-card-act="add"]');
      await page.fill('#sp-name', 'Media');
      await page.selectOption('#sp-provider', 'aws_s3');
      assert.equal(await page.getAttribute('#sp-region', 'placeholder'), 'us-east-1');
      assert.equal(await page.inputValue('#sp-name'), 'Media');  // typed values stay
      await page.fill('#sp-region', s.region);
      await page.fill('#sp-bucket', 'media/photos/2026');
      await page.press('#sp-bucket', 'Tab');
      assert.equal(await page.inputValue('#sp-bucket'), 'media');
      assert.equal(await page.inputValue('#sp-root'), 'photos/2026');
      await page.fill('#sp-access', s.accessKeyId);
      await page.fill('#sp-secret', s.secret);
      assert.equal(await page.getAttribute('#sp-secret', 'type'), 'password');
      await page.click('[data-form-act="test"]');
      await page.waitForFunction(() => /The bucket answered/.test(document.querySelector('.storage-test-status').textContent));
      await shoot(page, 'storage-settings-form');
      await page.click('[data-form-act="save"]');
      await page.waitForSelector('.storage-profile-row');
      let listed = await backend('storage_profiles_list');
      assert.equal(listed.length, 1);
      assert.equal(listed[0].rootPrefix, 'photos/2026');
      assert.equal(listed[0].hasSecret, true);
      assert.equal(listed[0].isDefault, true);
      assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-has-storage')), true);
      assert.match(await page.textContent('.storage-profile-row'), /Default.*media \(photos\/2026\/\)/s);

      // A changed endpoint asks first; declining keeps the stored profile as it was.
      await page.click('.storage-profile-row [data-profile-act="edit"]');
      assert.equal(await page.getAttribute('#sp-secret', 'placeholder'), 'Stored — leave empty to keep it');
      assert.equal(await page.inputValue('#sp-secret'), '');
      await page.fill('#sp-endpoint', 's3.elsewhere.test');
      await page.click('[data-form-act="save"]');
      await page.waitForSelector('#confirm-modal[open]');
      assert.match(await page.textContent('#confirm-modal-body'), /s3\.elsewhere\.test/);
      await page.click('#btn-confirm-cancel');
      await page.waitForFunction(() => !document.getElementById('confirm-modal').open);
      assert.equal(await page.isVisible('.storage-profile-form'), true);
      listed = await backend('storage_profiles_list');
      assert.equal(listed[0].endpoint, '');
      // So does a test that would sign for that endpoint with the stored secret.
      await page.click('[data-form-act="test"]');
      await page.waitForSelector('#confirm-modal[open]');
      await page.click('#btn-confirm-cancel');
      await page.click('[data-form-act="cancel"]');

      // A second profile, made the default, then the first deleted.
      await page.click('[data-card-act="add"]');
      await page.fill('#sp-name', 'Archive');
      await page.selectOption('#sp-provider', 'aws_s3');
      await page.fill('#sp-region', s.region);
      await page.fill('#sp-bucket', s.bucket);
      await page.fill('#sp-access', s.accessKeyId);
      await page.fill('#sp-secret', s.secret);
      await page.click('[data-form-act="save"]');
      await page.waitForFunction(() => document.querySelectorAll('.storage-profile-row').length === 2);
      await page.click('.storage-profile-row:nth-child(2) [data-profile-act="default"]');
      await page.waitForFunction(() => document.querySelector('.storage-profile-row:nth-child(2) .badge-info'));
      await shoot(page, 'storage-settings-list');
      listed = await backend('storage_profiles_list');
      assert.deepEqual(listed.map((p) => p.isDefault), [false, true]);
      await page.click('.storage-profile-row:nth-child(1) [data-profile-act="delete"]');
      await page.waitForSelector('#confirm-modal[open]');
      assert.match(await page.textContent('#confirm-modal-body'), /Media/);
      await page.click('#btn-confirm-ok');
      await page.waitForFunction(() => document.querySelectorAll('.storage-profile-row').length === 1);
      assert.deepEqual((await backend('storage_profiles_list')).map((p) => p.name), ['Archive']);
      // The card offers the browser now that a profile exists.
      await page.click('[data-card-act="browse"]');
      await waitRoute(page, 'storage');
    },

    async storage_browser_uploads_previews_downloads_and_deletes() {
      const s = await bucket();
      const { page } = await openPage({ width: 1200, height: 820 });
      // Without a profile the page sends to the settings' Storage tab.
      await load(page, '#storage');
      await waitRoute(page, 'storage');
      await page.waitForSelector('#storage-open-settings');
      await shoot(page, 'storage-empty');
      const main = await saveProfile(s, 'Media');
      await page.click('#storage-open-settings');
      await page.waitForSelector('#settings-tab-storage[aria-selected="true"]');
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('storage'));
      await waitRoute(page, 'storage');
      await page.waitForFunction(() => /Nothing here/.test(document.querySelector('.storage-status')?.textContent ?? ''));

      // A folder: a name with a slash is refused in the dialog, a plain one is created.
      await page.click('[data-browser-act="new-folder"]');
      await page.fill('.storage-folder-name', 'a/b');
      await page.click('.storage-folder-dialog [data-dialog-act="submit"]');
      await page.waitForFunction(() => /without "\/"/.test(document.querySelector('.storage-folder-dialog .storage-dialog-error').textContent));
      await page.fill('.storage-folder-name', 'photos');
      await page.click('.storage-folder-dialog [data-dialog-act="submit"]');
      await waitRows(page, ['photos']);
      await rowButton(page, 'photos', 'open').click();
      await page.waitForFunction(() => /photos/.test(document.querySelector('.storage-crumb-current').textContent));

      // Uploads from the native dialog, into the folder shown.
      const files = path.join(h.home(), 'upload');
      mkdirSync(files, { recursive: true });
      copyFileSync(PNG, path.join(files, 'Folder.PNG'));
      writeFileSync(path.join(files, 'notes.txt'), 'notes from the browser');
      const big = path.join(files, 'big.mp4');
      writeFileSync(big, '');
      truncateSync(big, 52428801);
      await control('/dialog', { answer: [path.join(files, 'Folder.PNG'), path.join(files, 'notes.txt'), big] });
      await clearToasts(page);
      await page.click('[data-browser-act="upload"]');
      await waitToast(page, /Uploaded 3 files/);
      await waitRows(page, ['Folder.PNG', 'big.mp4', 'notes.txt']);
      await shoot(page, 'storage-browser');

      // Filter and sort: the filter keeps its focus while the rows redraw.
      await page.fill('.storage-filter', 'png');
      await waitRows(page, ['Folder.PNG']);
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains('storage-filter')), true);
      await page.fill('.storage-filter', '');
      await page.click('[data-sort="size"]');
      await waitRows(page, ['notes.txt', 'Folder.PNG', 'big.mp4']);
      await page.click('[data-sort="size"]');
      await waitRows(page, ['big.mp4', 'Folder.PNG', 'notes.txt']);

      // A picture previews from its bytes; a file over the preview limit only warns.
      await rowButton(page, 'Folder.PNG', 'preview').click();
      await page.waitForFunction(() => document.querySelector('.storage-preview-dialog img')?.naturalWidth === 512);
      await shoot(page, 'storage-preview');
      await page.click('.storage-preview-dialog [data-dialog-act="cancel"]');
      await clearToasts(page);
      await rowButton(page, 'big.mp4', 'preview').click();
      await waitToast(page, /too large to preview/);
      assert.equal(await page.locator('.storage-preview-dialog').count(), 0);

      // Download to the path the dialog answers, and a public link.
      const saved = path.join(files, 'saved.txt');
      await control('/dialog', { answer: [saved] });
      await clearToasts(page);
      await rowButton(page, 'notes.txt', 'download').click();
      await waitToast(page, /Saved to/);
      assert.equal(readFileSync(saved, 'utf8'), 'notes from the browser');
      await clearToasts(page);
      await rowButton(page, 'notes.txt', 'link').click();
      await waitToast(page, /Link copied|https:\/\/media\.s3\.us-east-1\.amazonaws\.com\/photos\/notes\.txt/);

      // One row deleted after its confirmation.
      await rowButton(page, 'big.mp4', 'delete').click();
      await page.waitForSelector('#confirm-modal[open]');
      assert.match(await page.textContent('#confirm-modal-body'), /big\.mp4/);
      await page.click('#btn-confirm-ok');
      await waitRows(page, ['Folder.PNG', 'notes.txt']);

      // Thirteen selected entries deleted in one confirmation.
      await page.click('[data-crumb=""]');
      await waitRows(page, ['photos']);
      for (let i = 0; i < 13; i++) {
        await backend('storage_put_bytes', { profileId: main.id, key: `batch/f${String(i).padStart(2, '0')}.txt`, source: { kind: 'inline', base64: 'eA==', mime: '' } });
      }
      await page.click('[data-browser-act="refresh"]');
      await waitRows(page, ['batch', 'photos']);
      await rowButton(page, 'batch', 'open').click();
      await page.waitForFunction(() => document.querySelectorAll('.storage-table tr[data-key]').length === 13);
      await page.click('.storage-select-all');
      assert.match(await page.textContent('[data-browser-act="delete-selected"]'), /Delete 13/);
      await clearToasts(page);
      await page.click('[data-browser-act="delete-selected"]');
      await page.waitForSelector('#confirm-modal[open]');
      assert.match(await page.textContent('#confirm-modal-body'), /and 8 more/);
      await page.click('#btn-confirm-ok');
      await waitToast(page, /Deleted 13 entries/);
      await page.waitForFunction(() => /Nothing here/.test(document.querySelector('.storage-status').textContent));
      const left = await backend('storage_list', { profileId: main.id, prefix: 'batch' });
      assert.deepEqual(left.objects, []);

      // Deleting the profile the page shows switches it to the default profile's root.
      const other = await saveProfile(s, 'Other');
      await page.evaluate(async () => (await import('/js/storage-profiles.js')).announceStorageChanged());
      await page.waitForFunction(() => document.querySelectorAll('.storage-profile-select option').length === 2);
      await page.selectOption('.storage-profile-select', other.id);
      await rowButton(page, 'photos', 'open').click();
      await page.waitForFunction(() => /photos/.test(document.querySelector('.storage-crumb-current').textContent));
      await backend('storage_profile_delete', { id: other.id });
      await page.evaluate(async () => (await import('/js/storage-profiles.js')).announceStorageChanged());
      await page.waitForFunction((id) => document.querySelector('.storage-profile-select').value === id &&
        document.querySelectorAll('.storage-profile-select option').length === 1, main.id);
      await waitRows(page, ['photos']);
    },

    async storage_picker_picks_and_saves() {
      const s = await bucket();
      const main = await saveProfile(s, 'Media', { rootPrefix: 'team' });
      const png = readFileSync(PNG).toString('base64');
      await backend('storage_put_bytes', { profileId: main.id, key: 'pictures/folder.png', source: { kind: 'inline', base64: png, mime: 'image/png' } });
      const { page } = await openPage({ width: 1200, height: 820 });
      await load(page, '#storage');
      await waitRoute(page, 'storage');

      await page.evaluate(async () => {
        const { storagePicker } = await import('/js/storage-picker.js');
        window.__picked = storagePicker.pick();
      });
      await page.waitForSelector('.storage-pick-dialog .storage-table tr[data-key]');
      assert.equal(await page.locator('.storage-pick-dialog [data-browser-act="upload"]').count(), 0);
      assert.equal(await page.locator('.storage-pick-dialog .storage-filter').count(), 0);
      await rowButton(page, 'pictures', 'open', '.storage-pick-dialog').click();
      await page.waitForSelector('.storage-pick-dialog [data-row-act="pick"]');
      await shoot(page, 'storage-picker');
      await page.click('.storage-pick-dialog [data-row-act="pick"]');
      const picked = await page.evaluate(() => window.__picked);
      assert.deepEqual(picked, {
        key: 'pictures/folder.png', name: 'folder.png', kind: 'image',
        url: 'https://media.s3.us-east-1.amazonaws.com/team/pictures/folder.png',
      });
      assert.equal(await page.locator('.storage-pick-dialog').count(), 0);
      // Dismissed: null.
      await page.evaluate(async () => {
        const { storagePicker } = await import('/js/storage-picker.js');
        window.__dismissed = storagePicker.pick();
      });
      await page.waitForSelector('.storage-pick-dialog');
      await page.click('.storage-pick-dialog [data-dialog-act="close"]');
      assert.equal(await page.evaluate(() => window.__dismissed), null);

      // Save: a name with "/" is refused; the directory is normalised; a taken name gets a number.
      const save = () => page.evaluate(async () => {
        const { storagePicker } = await import('/js/storage-picker.js');
        const { utf8ToBase64 } = await import('/js/storage-rules.js');
        window.__saved = storagePicker.save('note.md', () => ({ kind: 'inline', base64: utf8ToBase64('# Note'), mime: 'text/markdown' }));
      });
      await save();
      await page.waitForSelector('.storage-save-dialog');
      assert.match(await page.inputValue('.storage-save-directory'), /^lorvex\/chat\/\d{4}\/\d{2}\/$/);
      await page.fill('.storage-save-name', 'x/y.md');
      await page.click('.storage-save-dialog [data-dialog-act="submit"]');
      await page.waitForFunction(() => !document.querySelector('.storage-save-dialog .storage-dialog-error').hidden);
      await page.fill('.storage-save-name', 'note.md');
      await page.fill('.storage-save-directory', ' /a//b ');
      await shoot(page, 'storage-save');
      await clearToasts(page);
      await page.click('.storage-save-dialog [data-dialog-act="submit"]');
      const first = await page.evaluate(() => window.__saved);
      assert.equal(first.key, 'a/b/note.md');
      assert.equal(first.profileId, main.id);
      await waitToast(page, /Saved as a\/b\/note\.md/);
      await save();
      await page.waitForSelector('.storage-save-dialog');
      await page.fill('.storage-save-directory', 'a/b');
      await page.click('.storage-save-dialog [data-dialog-act="submit"]');
      assert.equal((await page.evaluate(() => window.__saved)).key, 'a/b/note-1.md');
      const read = await backend('storage_list', { profileId: main.id, prefix: 'a/b' });
      assert.deepEqual(read.objects.map((o) => o.key).sort(), ['a/b/note-1.md', 'a/b/note.md']);
    },

    async settings_backup_to_storage_and_exit_target() {
      const s = await bucket();
      await backend('vault_init', { path: path.join(h.home(), 'work.vault') });
      const first = await saveProfile(s, 'Backups');
      const { page } = await openPage({ width: 1200, height: 820 });
      await load(page);
      await waitRoute(page, 'local-library');
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('vault-recovery'));
      await page.waitForSelector('#settings-tab-backup[aria-selected="true"]');
      // One usable profile: the storage button, no select, the exit line names it.
      await page.waitForSelector('#bk-storage:not([hidden])');
      assert.equal(await page.isVisible('#bk-profile-row'), false);
      assert.match(await page.textContent('#bk-auto-label'), /Back up to Backups when LorVEX exits/);
      await clearToasts(page);
      await page.click('#bk-storage');
      await waitToast(page, /Backup stored as backups\/work-\d{8}-\d{6}\.zip/);
      const stored = await backend('storage_list', { profileId: first.id, prefix: 'backups' });
      assert.equal(stored.objects.length, 1);
      assert.ok(stored.objects[0].size > 0);
      await shoot(page, 'settings-backup-storage');

      // A second usable profile shows the select; choosing it is stored.
      const second = await saveProfile(s, 'Second');
      await page.evaluate(async () => (await import('/js/storage-profiles.js')).announceStorageChanged());
      await page.waitForSelector('#bk-profile-row:not([hidden])');
      await page.selectOption('#bk-profile', second.id);
      await waitFor('the chosen backup profile to be stored', () => backend('backup_settings_get'), { until: (b) => b.storageProfile === second.id });
      await page.waitForFunction(() => /Back up to Second/.test(document.getElementById('bk-auto-label').textContent));
      assert.match(await toastText(page), /Backup stored/);
    },
  };
}
