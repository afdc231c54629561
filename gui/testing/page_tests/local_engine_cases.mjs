// Browser cases of the on-device rows of the Models tab against the real back end: a local chat
// model and an engine package are downloaded with progress from a mirror this runner serves on
// 127.0.0.1 (the host trusts the digests of what it serves), a download is cancelled from its
// row, and the downloaded model and package are deleted again. The chat model row downloads
// through the download gate: one confirmation lists the engine package and the weights, a
// refusal or a failed download changes nothing, and the selection is applied only once both
// are in.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { formatBytes } from '../../../ui/js/format.js';
import path from 'node:path';
import { waitFor } from './waits.mjs';

const CHAT_ID = 'qwen3.5-0.8b-gguf';
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const patterned = (n, seed) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i += 1) b[i] = 97 + ((i * 7 + Math.floor(i / 13) + seed) % 26);
  return b;
};

// A file mirror: path → bytes; `hold` keeps a body open after some bytes until released.
async function startMirror() {
  const files = new Map();
  const holds = new Map();
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const body = files.get(req.url);
    if (!body) { res.writeHead(404); res.end(); return; }
    const range = /^bytes=(\d+)-/.exec(req.headers.range ?? '');
    const sent = range ? body.subarray(Number(range[1])) : body;
    res.writeHead(range ? 206 : 200, { 'Content-Length': sent.length, ETag: '"v1"' });
    const hold = holds.get(req.url);
    if (!hold || hold.released) { res.end(sent); return; }
    res.write(sent.subarray(0, hold.after));
    hold.waiting.push(() => res.end(sent.subarray(hold.after)));
    req.on('close', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base, files, requests,
    hold(url, after) { holds.set(url, { after, released: false, waiting: [] }); },
    release() {
      for (const h of holds.values()) { h.released = true; for (const go of h.waiting.splice(0)) go(); }
    },
    close() { this.release(); server.closeAllConnections?.(); server.close(); },
  };
}

export function localEngineCases(h) {
  const { openPage, load, waitRoute, control, backend } = h;

  const publish = async (mirror) => {
    const weights = patterned(900 * 1024, 1);
    const tokenizer = Buffer.from('{"v":1}');
    const manifest = Buffer.from(JSON.stringify({ schema: 1, modelId: CHAT_ID, revision: '1', files: [
      { name: 'tokenizer.json', size: tokenizer.length, sha256: sha256(tokenizer) },
      { name: 'w.gguf', size: weights.length, sha256: sha256(weights) }] }));
    mirror.files.set('/chat/manifest.json', manifest);
    mirror.files.set('/chat/tokenizer.json', tokenizer);
    mirror.files.set('/chat/w.gguf', weights);
    const lib = patterned(600 * 1024, 2);
    const notice = Buffer.from('licence');
    const version = 'b11633';
    const engineManifest = Buffer.from(JSON.stringify({ schema: 1, package: 'llama-vulkan', version, files: [
      { name: 'libllama-vulkan.so', size: lib.length, sha256: sha256(lib) },
      { name: 'notice-llama-vulkan.txt', size: notice.length, sha256: sha256(notice) }] }));
    mirror.files.set('/engines/llama-vulkan/manifest.json', engineManifest);
    mirror.files.set('/engines/llama-vulkan/libllama-vulkan.so', lib);
    mirror.files.set('/engines/llama-vulkan/notice-llama-vulkan.txt', notice);
    // The CPU build of llama.cpp, which a local chat model needs first.
    const core = patterned(500 * 1024, 3);
    const coreManifest = Buffer.from(JSON.stringify({ schema: 1, package: 'llama', version, files: [
      { name: 'libllama.so', size: core.length, sha256: sha256(core) }] }));
    mirror.files.set('/engines/llama/manifest.json', coreManifest);
    mirror.files.set('/engines/llama/libllama.so', core);
    const answer = await control('/setup/local-packs', {
      chatBase: `${mirror.base}/chat`, chatManifestSha256: sha256(manifest),
      engineBase: `${mirror.base}/engines`,
      engines: [
        { id: 'llama-vulkan', version, manifestSha256: sha256(engineManifest), totalBytes: lib.length + notice.length },
        { id: 'llama', version, manifestSha256: sha256(coreManifest), totalBytes: core.length },
      ],
    });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return { core };
  };

  const openModels = async (page) => {
    await load(page, '#settings');
    await waitRoute(page, 'settings');
    await page.evaluate(async () => (await import('/js/store.js')).store.navigate('model-settings'));
    await page.waitForSelector(`#local-chat-model-rows [data-chat-model="${CHAT_ID}"]`);
  };
  const rowState = (page, selector) => page.$eval(`${selector} [data-state]`, (b) => b.dataset.state);
  const confirm = async (page) => {
    await page.waitForSelector('#confirm-modal[open]');
    await page.click('#btn-confirm-ok');
    await page.waitForFunction(() => !document.getElementById('confirm-modal').open);
  };
  const shootModal = async (page, name) => {
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 900 });
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`) });
    }
    await page.setViewportSize({ width: 1200, height: 900 });
  };
  const shoot = async (page, name) => {
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 900 });
      await page.$eval('#local-engine-rows', (el) => el.scrollIntoView());
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`) });
    }
    await page.setViewportSize({ width: 1200, height: 900 });
  };

  return {
    async local_chat_model_row_downloads_cancels_and_deletes() {
      const mirror = await startMirror();
      try {
        await publish(mirror);
        const { page } = await openPage({ width: 1200, height: 900 });
        await openModels(page);
        const row = `[data-chat-model="${CHAT_ID}"]`;
        assert.equal(await rowState(page, row), 'absent');
        // Cancel: the body is held after 300 KiB, so the download is certainly running.
        mirror.hold('/chat/w.gguf', 300 * 1024);
        await page.click(`${row} [data-act="chat-download"]`);
        await confirm(page);
        await page.waitForSelector(`${row} [data-state="downloading"]`, { timeout: 60000 });
        await page.waitForSelector(`${row} .local-engine-progress`);
        // One download at a time: the other rows cannot start one.
        assert.equal(await page.isDisabled('[data-act="engine-download"][data-id="llama-vulkan"]'), true);
        await shoot(page, 'local-engine-rows-downloading');
        await page.click(`${row} [data-act="chat-cancel"]`);
        await page.waitForSelector(`${row} [data-act="chat-download"]`);
        assert.notEqual(await rowState(page, row), 'error');
        await page.waitForFunction(() => document.getElementById('toast-container').textContent.includes('cancelled'));
        mirror.release();
        // Download to the end: the row turns ready and offers deletion.
        await waitFor('the slot to be free', () => backend('engine_status'), { until: (l) => l.every((e) => e.state !== 'downloading') });
        await page.click(`${row} [data-act="chat-download"]`);
        await confirm(page);
        await page.waitForSelector(`${row} [data-state="ready"]`, { timeout: 60000 });
        const status = await backend('chat_model_status', { engine: 'llama', modelId: CHAT_ID });
        assert.equal(status.state, 'ready');
        await shoot(page, 'local-engine-rows-ready');
        await page.click(`${row} [data-act="chat-delete"]`);
        await confirm(page);
        await page.waitForSelector(`${row} [data-state="absent"]`);
        assert.equal((await backend('chat_model_status', { engine: 'llama', modelId: CHAT_ID })).state, 'absent');
      } finally {
        mirror.close();
      }
    },

    // The gate of the chat model row: declined, a failed engine download (declining the retry),
    // then confirmed and applied; nothing changes before the last.
    async local_chat_gate_declined_failed_then_applied() {
      const mirror = await startMirror();
      try {
        const { core } = await publish(mirror);
        const { page } = await openPage({ width: 1200, height: 900 });
        await openModels(page);
        const row = `[data-chat-model="${CHAT_ID}"]`;
        const configText = () => { try { return readFileSync(path.join(h.home(), 'config.toml'), 'utf8'); } catch { return ''; } };
        const engineState = async (id) => (await backend('engine_status')).find((e) => e.id === id).state;
        const operation = async () => (await h.storeGet(page, 'operations')).filter((o) => o.key === 'engine-flow').at(-1);

        // One confirmation names the weights and the engine, with sizes and a total; declined.
        await page.click(`${row} [data-act="chat-download"]`);
        await page.waitForSelector('#confirm-modal[open] #engine-flow-rows');
        assert.equal(await page.textContent('#confirm-modal-title'), 'Download the on-device chat model');
        const rows = await page.$$eval('#engine-flow-rows li', (list) => list.map((li) => li.textContent));
        assert.equal(rows.length, 2, JSON.stringify(rows));
        const [engine] = await backend('engine_requirements', { purpose: 'chat_llama', gpu: false });
        assert.equal(engine.id, 'llama');
        assert.equal(rows[1], `Inference engine: ${formatBytes(engine.downloadBytes || engine.totalBytes)}`);
        assert.match(await page.textContent('#engine-flow-total'), /Total download: /);
        await shootModal(page, 'engine-gate-confirm');
        await page.click('#btn-confirm-cancel');
        await page.waitForFunction(() => !document.getElementById('confirm-modal').open);
        assert.deepEqual(mirror.requests, []);
        assert.equal(await operation(), undefined);

        // The engine's library arrives damaged: the gate offers a retry, declined; the previous
        // setting stays, no engine is installed and the weights were never fetched.
        mirror.files.set('/engines/llama/libllama.so', patterned(core.length, 9));
        await page.click(`${row} [data-act="chat-download"]`);
        await confirm(page);
        await page.waitForSelector('#confirm-modal[open] #engine-flow-error', { timeout: 60000 });
        assert.equal(await page.textContent('#confirm-modal-title'), 'The download did not finish');
        assert.match(await page.textContent('#engine-flow-error'), /integrity/);
        await page.click('#btn-confirm-cancel');
        await page.waitForFunction(() => !document.getElementById('confirm-modal').open);
        assert.equal(await engineState('llama'), 'absent');
        assert.ok(!mirror.requests.some((u) => u.startsWith('/chat/')), JSON.stringify(mirror.requests));
        assert.doesNotMatch(configText(), /chat_engine = "llama"/);
        assert.equal((await operation()).status, 'failed');
        assert.equal(await rowState(page, row), 'absent');

        // Mended: engine first, then the weights, then the selection.
        mirror.files.set('/engines/llama/libllama.so', core);
        mirror.requests.length = 0;
        await page.click(`${row} [data-act="chat-download"]`);
        await confirm(page);
        await waitFor('the gate to finish', () => operation(), { until: (o) => o && o.status !== 'running', timeoutMs: 60000 });
        assert.equal((await operation()).status, 'completed', JSON.stringify(await operation()));
        assert.equal(await engineState('llama'), 'ready');
        assert.equal((await backend('chat_model_status', { engine: 'llama', modelId: CHAT_ID })).state, 'ready');
        assert.match(configText(), /chat_engine = "llama"/);
        const lastEngine = mirror.requests.findLastIndex((u) => u.startsWith('/engines/llama/'));
        const firstModel = mirror.requests.findIndex((u) => u.startsWith('/chat/'));
        assert.ok(lastEngine >= 0 && firstModel > lastEngine, JSON.stringify(mirror.requests));
        await page.waitForSelector(`${row} [data-state="ready"]`);
      } finally {
        mirror.close();
      }
    },

    async components_engines_pane_shows_and_uninstalls_a_package() {
      const mirror = await startMirror();
      try {
        await publish(mirror);
        const { page } = await openPage({ width: 1200, height: 900 });
        await load(page, '#settings');
        await waitRoute(page, 'settings');
        await page.click('#settings-tab-components');
        // Nothing installed: the empty card.
        await page.waitForSelector('#engines-view #engines-empty');
        await backend('engine_download', { ids: ['llama', 'llama-vulkan'] });
        await waitFor('the packages installed', () => backend('engine_status'),
          { until: (list) => ['llama', 'llama-vulkan'].every((id) => list.find((e) => e.id === id)?.state === 'ready'), timeoutMs: 60000 });
        // Leaving and coming back reads the packages again.
        await page.click('[data-sub="skills"]');
        await page.click('#settings-tab-general');
        await page.click('#settings-tab-components');
        await page.evaluate(async () => (await import('/js/store.js')).store.navigate('settings'));
        await page.click('#settings-tab-components');
        await page.waitForSelector('#engines-view [data-engine-id="llama-vulkan"]');
        assert.match(await page.textContent('#engines-summary'), /2 installed/);
        assert.equal((await page.textContent('#engines-count')).trim(), '2');
        // The local chat runs on the CPU build with no provider set: it is in use and stays.
        assert.match(await page.textContent('[data-engine-id="llama"]'), /In use/);
        assert.equal(await page.isDisabled('[data-engine-id="llama"] .skill-card-actions button'), true);
        for (const width of [1200, 960]) {
          await page.setViewportSize({ width, height: 900 });
          await page.screenshot({ path: path.join(h.shots, `components-engines-${width}.png`) });
        }
        await page.setViewportSize({ width: 1200, height: 900 });
        await page.click('[data-engine-id="llama-vulkan"] [data-engine-action="uninstall"]');
        await confirm(page);
        await page.waitForSelector('[data-engine-id="llama-vulkan"]', { state: 'detached' });
        assert.equal((await backend('engine_status')).find((e) => e.id === 'llama-vulkan').state, 'absent');
        await waitFor('the uninstall toast', () => page.textContent('#toast-container'), { until: (t) => /uninstalled/.test(t) });
      } finally {
        mirror.close();
      }
    },

    async local_engine_row_downloads_and_removes() {
      const mirror = await startMirror();
      try {
        await publish(mirror);
        const { page } = await openPage({ width: 1200, height: 900 });
        await openModels(page);
        const row = '[data-engine="llama-vulkan"]';
        assert.equal(await rowState(page, row), 'absent');
        // Unpublished packages have no row.
        assert.equal(await page.$('[data-engine="ort-directml"]'), null);
        mirror.hold('/engines/llama-vulkan/libllama-vulkan.so', 200 * 1024);
        await page.click(`${row} [data-act="engine-download"]`);
        await page.waitForSelector(`${row} [data-state="downloading"]`);
        await page.click(`${row} [data-act="engine-cancel"]`);
        await page.waitForSelector(`${row} [data-act="engine-download"]:not([disabled])`);
        mirror.release();
        await page.click(`${row} [data-act="engine-download"]`);
        await page.waitForSelector(`${row} [data-state="ready"]`, { timeout: 60000 });
        const listed = await backend('engine_status');
        assert.equal(listed.find((e) => e.id === 'llama-vulkan').state, 'ready');
        await page.click(`${row} [data-act="engine-remove"]`);
        await confirm(page);
        await page.waitForSelector(`${row} [data-state="absent"]`);
      } finally {
        mirror.close();
      }
    },
  };
}
