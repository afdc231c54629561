// Browser cases of the settings' Mobile tab against the real back end and the independent phone
// of testing/phone-sim (every packet to 127.0.0.1): a phone finds the pairing window, learns the
// pairing URI through the code exchange, pairs after the number on the page matches its own,
// syncs through the offline road of the page, loses an item the user unshares, and is revoked;
// pasted codes of the wrong kind are refused without a call.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from './waits.mjs';

const PHONE = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../testing/phone-sim/phone.mjs');

function phone(step, args) {
  return new Promise((resolve, reject) => {
    execFile('node', [PHONE, step, JSON.stringify(args)], { timeout: 60_000 }, (error, stdout) => {
      if (error && !stdout) reject(error);
      else resolve(JSON.parse(stdout));
    });
  });
}

export function mobileSyncCases(h) {
  const { openPage, load, waitRoute, backend, control } = h;

  const openMobileTab = async (page) => {
    await load(page);
    await waitRoute(page, 'local-library');
    await page.evaluate(async () => (await import('/js/store.js')).store.navigate('settings'));
    await waitRoute(page, 'settings');
    await page.click('#settings-tab-mobile');
    await page.waitForSelector('#settings-mobile-panel #mobile-sync-devices');
  };
  const shoot = async (page, name) => {
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 820 });
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`) });
    }
    await page.setViewportSize({ width: 1200, height: 820 });
  };
  const toastText = (page) => page.evaluate(() => document.getElementById('toast-container').textContent);

  return {
    async mobile_tab_pairs_syncs_unshares_and_revokes_a_phone() {
      await backend('vault_init', { path: path.join(h.home(), 'mobile.vault') });
      // A chat model with its key (configuration only: nothing is sent to its address).
      const chatId = await backend('model_configure_provider', {
        name: 'Work', endpoint: 'https://llm.example.com/v1', modelName: 'gpt-x', apiKey: 'sk-phone-test', modelType: 'chat',
      });
      const { page } = await openPage({ width: 1200, height: 820 });
      await openMobileTab(page);
      await page.waitForSelector('#mobile-sync-empty');
      await shoot(page, 'mobile-empty');

      // Pairing window: QR code and code on the page; the phone finds it and runs the exchange.
      await page.click('#mobile-sync-add');
      await page.waitForSelector('#mobile-sync-dialog #mobile-sync-ticket svg');
      await shoot(page, 'mobile-pairing-qr');
      await page.click('#mobile-sync-to-code');
      const code = (await page.textContent('#mobile-sync-code')).trim();
      assert.match(code, /^\d{6}$/);
      const { discoveryPort } = await control('/mobile-sync', {});
      const found = await phone('discover1', { port: discoveryPort });
      assert.equal(found.kind, 'LXMR1');
      assert.equal(found.host, '127.0.0.1');
      const exchanged = await phone('code', { port: found.port, code });
      assert.match(exchanged.uri, /^lorvex-pair:\/\/v1\?h=127\.0\.0\.1&p=\d+&k=[\w-]{43}&t=[\w-]{22}&n=/);

      // The phone waits while the user compares the two numbers.
      const sasFile = path.join(h.home(), 'phone-sas');
      const deviceId = '0f8fad5b-d9cb-469f-a165-70867728950e';
      const paired = phone('pair', { uri: exchanged.uri, deviceId, name: 'Test phone', sasFile });
      await page.waitForSelector('#mobile-sync-sas');
      await waitFor('the phone wrote its number', () => existsSync(sasFile));
      assert.equal((await page.textContent('#mobile-sync-sas')).trim(), readFileSync(sasFile, 'utf8'));
      assert.equal((await page.textContent('#mobile-sync-phone-name')).trim(), 'Test phone');
      await shoot(page, 'mobile-pairing-confirm');
      await page.click('#mobile-sync-confirm');
      const answer = await paired;
      assert.equal(answer.secretBytes, 32);
      assert.equal(answer.payload.schema, 'lxm-config-v1');
      await page.waitForSelector(`.mobile-sync-device[data-device="${deviceId}"]`);
      await waitFor('the dialog closed', () => page.$('#mobile-sync-dialog').then((d) => d === null));
      await waitFor('the paired toast', () => toastText(page), { until: (t) => /Test phone is paired/.test(t) });
      await shoot(page, 'mobile-paired');

      // A pasted pairing code in the sync field is refused on the page.
      await page.click('#mobile-sync-allow');
      await page.waitForSelector('#mobile-sync-dialog[data-kind="sync"]');
      await page.waitForSelector('#mobile-sync-banner');
      await page.click('#mobile-sync-offline-sync summary');
      await page.fill('#mobile-sync-request', Buffer.from(JSON.stringify({ v: 1, pk: 'x' })).toString('base64url'));
      await page.click('#mobile-sync-submit-request');
      await page.waitForSelector('#mobile-sync-offline-error');
      assert.match(await page.textContent('#mobile-sync-offline-error'), /pairing code/);
      await shoot(page, 'mobile-sync-window');

      // The offline road: the phone's signed request in, the sealed answer out.
      const offline = await phone('offline', { deviceId, secret: answer.deviceSecret });
      await page.fill('#mobile-sync-request', offline.text);
      await page.click('#mobile-sync-submit-request');
      await page.waitForSelector('#mobile-sync-response');
      const response = await page.inputValue('#mobile-sync-response');
      const opened = await phone('open', { text: response, deviceId, secret: answer.deviceSecret, cnonce: offline.cnonce, ts: offline.ts });
      assert.equal(opened.payload.schema, 'lxm-config-v1');
      const chat = opened.payload.chatModels.find((m) => m.id === chatId);
      assert.equal(chat?.apiKey, 'sk-phone-test', 'the chat key was shared at pairing');
      // The same request again is a replay.
      await page.fill('#mobile-sync-request', offline.text);
      await page.click('#mobile-sync-submit-request');
      await waitFor('the replay refused', () => toastText(page), { until: (t) => /already used/.test(t) });
      await page.click('#mobile-sync-dialog-close');
      await waitFor('the window closed', () => page.$('#mobile-sync-banner').then((b) => b === null));

      // The user unshares one engine in the phone's shared list; its next sync lacks it.
      await page.click(`[data-shared="${deviceId}"]`);
      await page.waitForSelector('#mobile-sync-shared-list input[data-key]');
      await shoot(page, 'mobile-shared-list');
      const key = `chat:${chatId}`;
      await page.uncheck(`#mobile-sync-shared-list input[data-key="${key}"]`);
      await waitFor('the selection saved', async () => {
        const devices = await backend('mobile_sync_list_devices');
        return devices[0].selection.entries.find((e) => e.key === key)?.share === false;
      });
      await page.click('#mobile-sync-dialog-close');
      await backend('mobile_sync_open_sync_window');
      const status = await backend('mobile_sync_status');
      const synced = await phone('sync', { port: status.window.port, deviceId, secret: answer.deviceSecret });
      assert.equal(synced.answers[0].ok, true);
      assert.deepEqual(synced.answers[0].payload.chatModels, [], 'the unshared model and its key are not sent');
      assert.ok(!JSON.stringify(synced.answers[0].payload).includes('sk-phone-test'));
      await backend('mobile_sync_close');

      // Revoking asks first, then the phone's requests are refused.
      await page.click(`[data-revoke="${deviceId}"]`);
      await page.click('#btn-confirm-ok');
      await page.waitForSelector('#mobile-sync-empty');
      await backend('mobile_sync_open_sync_window');
      const port = (await backend('mobile_sync_status')).window.port;
      const refused = await phone('sync', { port, deviceId, secret: answer.deviceSecret });
      assert.equal(refused.answers[0].code, 'device_unknown');
      await backend('mobile_sync_close');
    },

    async mobile_tab_without_a_vault() {
      const { page } = await openPage({ width: 1200, height: 820 });
      await load(page, '#settings');
      await waitRoute(page, 'settings');
      await page.click('#settings-tab-mobile');
      await page.waitForSelector('#mobile-sync-vault-warning');
      assert.equal(await page.$eval('#mobile-sync-add', (b) => b.disabled), true);
      await shoot(page, 'mobile-no-vault');
    },
  };
}
