// Browser cases of the on-device rows of the Models tab against the real back end: a local chat
// model and an engine package are downloaded with progress from a mirror this runner serves on
// 127.0.0.1 (the host trusts the digests of what it serves), a download is cancelled from its
// row, and the downloaded model and package are deleted again.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import http from 'node:http';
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
  const server = http.createServer((req, res) => {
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
    base, files,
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
    const answer = await control('/setup/local-packs', {
      chatBase: `${mirror.base}/chat`, chatManifestSha256: sha256(manifest),
      engineBase: `${mirror.base}/engines`,
      engines: [{ id: 'llama-vulkan', version, manifestSha256: sha256(engineManifest), totalBytes: lib.length + notice.length }],
    });
    assert.equal(answer.ok, true, JSON.stringify(answer));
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
        await page.waitForSelector(`${row} [data-state="downloading"]`);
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
