// Browser cases of the decision engine in the Models tab against the real back end: the decision
// row saving the engine choice, the built-in decision cards, the key dialog storing a key in the
// secret store (never in a file of the app home, the vault with its write-ahead log, or the log)
// and testing the configured engine against a decision service on 127.0.0.1 (good, refused key,
// nothing listening), and image and video records configured through the provider dialog.
import assert from 'node:assert/strict';
import http from 'node:http';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from './waits.mjs';

// A decision service speaking the ZAZ protocol: every question answered, or every request with
// `status`. Records the requests' bodies and credentials.
async function startDecisionService() {
  const state = { status: 200, requests: [] };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      state.requests.push({ url: req.url, authorization: req.headers.authorization ?? '', body });
      if (state.status !== 200) {
        res.writeHead(state.status, { 'Content-Type': 'application/json' });
        res.end('{}');
        return;
      }
      let questions = {};
      try { questions = JSON.parse(body).questions ?? {}; } catch { /* answered empty */ }
      const answers = Object.fromEntries(Object.keys(questions).map((id) => [id, { noul: 0.2 }]));
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ answers }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/v1/systemone`;
  const close = () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); });
  return { state, url, close };
}

// A ComfyUI server that lists two checkpoints.
async function startComfyServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ url: req.url, authorization: req.headers.authorization ?? '' });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(['sd-xl.safetensors', 7, 'flux-dev.safetensors']));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const close = () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); });
  return { requests, base, close };
}

// Every regular file under `folder` with its bytes.
function filesUnder(folder) {
  const out = [];
  for (const name of readdirSync(folder)) {
    const full = path.join(folder, name);
    const s = statSync(full);
    if (s.isDirectory()) out.push(...filesUnder(full));
    else if (s.isFile()) out.push([full, readFileSync(full)]);
  }
  return out;
}

export function decisionCases(h) {
  const { openPage, load, waitRoute, backend } = h;

  const openModels = async (page) => {
    await load(page);
    await waitRoute(page, 'local-library');
    await page.evaluate(async () => (await import('/js/store.js')).store.navigate('settings', { tab: 'models' }));
    await page.waitForSelector('#decision-model-select');
  };
  const notes = (page) => page.$$eval('#decision-notes [data-note]', (list) => list.map((n) => n.dataset.note));
  const status = () => backend('decision_get_status');
  const shoot = async (page, name) => {
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 820 });
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1200, height: 820 });
  };

  return {
    async decision_row_cards_and_key_dialog() {
      const { page } = await openPage({ width: 1200, height: 820 });
      await backend('vault_init', { path: path.join(h.home(), 'decision.vault') });
      await openModels(page);
      // Off at first: its description, no key button.
      assert.equal(await page.inputValue('#decision-model-select'), '');
      assert.deepEqual(await notes(page), ['gui.decision.desc_off']);
      assert.equal(await page.locator('#decision-key-button').count(), 0);
      const options = await page.$$eval('#decision-model-select option', (list) => list.map((o) => o.value));
      assert.deepEqual(options, ['', 'DevazUvu-Decision-v1.1-0.8B-Instant', 'zaz', 'devazuvu-decision-27b']);

      // Choosing Zaz saves it; without a key the row says so and offers the key dialog.
      await page.selectOption('#decision-model-select', 'zaz');
      await waitFor('the choice to be saved', status, { until: (s) => s.model === 'zaz' });
      await page.waitForSelector('#decision-notes [data-note="gui.decision.zaz_no_key"]');
      assert.deepEqual(await notes(page), ['gui.decision.desc_zaz', 'gui.decision.zaz_no_key']);
      await page.waitForSelector('.model-card[data-builtin="zaz"] [data-state="in-use"]');
      await shoot(page, 'settings-models-decision');

      // The key dialog: a password field, the typed key sent once and the field emptied.
      const secret = 'zk-page-leak-3d9a77e1';
      await page.click('#decision-key-button');
      await page.waitForSelector('#decision-key-dialog[open]');
      assert.equal(await page.getAttribute('#decision-key-input', 'type'), 'password');
      assert.equal(await page.getAttribute('#decision-key-input', 'data-stored'), '0');
      await page.fill('#decision-key-input', `  ${secret}  `);
      await shoot(page, 'settings-models-decision-key');
      await page.click('#decision-key-save');
      await page.waitForSelector('#decision-key-dialog', { state: 'detached' });
      const saved = await waitFor('the key to be reported', status, { until: (s) => s.hasZazKey === true });
      assert.equal(saved.agentRoutingAvailable, true);
      await page.waitForFunction(() => !document.querySelector('#decision-notes [data-note="gui.decision.zaz_no_key"]'));
      assert.equal((await page.content()).includes(secret), false, 'the key is not in the page');
      // Opened again, the stored key shows as dots only.
      await page.click('#decision-key-button');
      await page.waitForSelector('#decision-key-dialog[open]');
      assert.equal(await page.getAttribute('#decision-key-input', 'data-stored'), '1');
      assert.equal(await page.inputValue('#decision-key-input'), '');
      await page.click('#decision-key-cancel');
      await page.waitForSelector('#decision-key-dialog', { state: 'detached' });

      // A reload reads the same state back; the key is in no file of the app home, the vault
      // (with its write-ahead log, made by a vault write) or the log.
      await backend('model_configure_provider', { name: 'After the key', endpoint: 'http://127.0.0.1:9/v1', modelName: 'm', apiKey: '' });
      await openModels(page);
      assert.equal(await page.inputValue('#decision-model-select'), 'zaz');
      const files = filesUnder(h.home());
      assert.ok(files.some(([f]) => f.endsWith('-wal')), 'the vault has its write-ahead log');
      assert.ok(files.some(([f]) => f.endsWith('config.toml')));
      for (const [file, bytes] of files) assert.equal(bytes.includes(secret), false, file);

      // The cards: the in-use Zaz card turns the engine off; the 27B card needs its key first;
      // the local model cannot be switched on without its file.
      const card = (id) => `.model-card[data-builtin="${id}"]`;
      assert.equal(await page.isDisabled(`${card('devazuvu-decision-27b')} [data-act="decision-use"]`), true);
      assert.equal(await page.isDisabled(`${card('DevazUvu-Decision-v1.1-0.8B-Instant')} [data-act="decision-use"]`), true);
      await page.click(`${card('zaz')} [data-act="decision-off"]`);
      await waitFor('the engine to be off', status, { until: (s) => s.model === '' });
      await page.waitForSelector(`${card('zaz')} [data-act="decision-use"]:not([disabled])`);
      assert.equal(await page.inputValue('#decision-model-select'), '');
      await page.click(`${card('zaz')} [data-act="decision-use"]`);
      await waitFor('Zaz to be in use again', status, { until: (s) => s.model === 'zaz' });
      await page.waitForSelector(`${card('zaz')} [data-state="in-use"]`);
      await page.locator(card('zaz')).scrollIntoViewIfNeeded();
      await shoot(page, 'settings-models-decision-cards');

      // An empty key field saves nothing; a key of blanks is never sent.
      await page.click(`${card('devazuvu-decision-27b')} [data-act="decision-key"]`);
      await page.waitForSelector('#decision-key-dialog[open][data-service="devazuvu-decision-27b"]');
      await page.fill('#decision-key-input', '   ');
      await page.click('#decision-key-save');
      await page.waitForSelector('#decision-key-dialog', { state: 'detached' });
      assert.equal((await status()).hasDevazuvuKey, false);
    },

    async decision_key_dialog_tests_the_configured_engine() {
      const service = await startDecisionService();
      try {
        const { page } = await openPage({ width: 1200, height: 820 });
        await backend('vault_init', { path: path.join(h.home(), 'decision-test.vault') });
        // A decision provider of the user's own on the loopback service, with its key.
        const id = await backend('model_configure_provider', {
          name: 'Loopback decider', endpoint: service.url, modelName: 'zaz-latest', apiKey: 'zk-row', modelType: 'decision',
        });
        await openModels(page);
        // It is offered in the row's own group; choosing it makes it the configured engine.
        const group = await page.$$eval('#decision-model-select optgroup option', (list) => list.map((o) => [o.value, o.textContent]));
        assert.deepEqual(group, [[id, 'Loopback decider']]);
        await page.selectOption('#decision-model-select', id);
        await waitFor('the provider to be the engine', status, { until: (s) => s.model === id });
        await page.waitForSelector(`.model-card[data-id="${id}"] [data-state="in-use"]`);
        assert.deepEqual(await notes(page), ['gui.decision.desc_record']);

        // The Zaz key dialog's test asks the configured engine (no target): the loopback service.
        const runTest = async () => {
          await page.click('#decision-key-test');
          await page.waitForSelector('#decision-key-result:not([hidden])');
          await page.waitForFunction(() => !document.getElementById('decision-key-test').disabled);
          return { text: await page.textContent('#decision-key-result'), cls: await page.getAttribute('#decision-key-result', 'class') };
        };
        await page.click('.model-card[data-builtin="zaz"] [data-act="decision-key"]');
        await page.waitForSelector('#decision-key-dialog[open]');
        const good = await runTest();
        assert.match(good.text, /^The connection works \(\d+ ms\)\.$/);
        assert.match(good.cls, /alert-success/);
        assert.equal(service.state.requests.length, 1);
        assert.equal(service.state.requests[0].authorization, 'Bearer zk-row');
        assert.equal(JSON.parse(service.state.requests[0].body).state.query, 'connection test');

        service.state.status = 401;
        const refused = await runTest();
        assert.equal(refused.text, 'The test failed: the key was refused');
        assert.match(refused.cls, /alert-danger/);
        await shoot(page, 'settings-models-decision-test');

        await service.close();
        const gone = await runTest();
        assert.equal(gone.text, 'The test failed: the service could not be reached');
        // Testing stored nothing and changed nothing.
        const after = await status();
        assert.equal(after.model, id);
        assert.equal(after.hasZazKey, false);
      } finally {
        await service.close();
      }
    },

    async image_and_video_records_configured_switched_and_stored() {
      const comfy = await startComfyServer();
      try {
        const { page } = await openPage({ width: 1200, height: 820 });
        await backend('vault_init', { path: path.join(h.home(), 'media-records.vault') });
        await openModels(page);
        const openAdd = async (type) => {
          await page.click(`[data-type-tab="${type}"]`);
          await page.waitForSelector(`[data-type-tab="${type}"].active`);
          await page.click('#model-add');
          await page.waitForSelector('#provider-dialog[open][data-filled="1"]');
          assert.equal(await page.inputValue('#provider-type-select'), type);
        };

        // An image model on the user's own ComfyUI server: its checkpoints listed by the real
        // back end, a workflow template, ratio and size from the real option table.
        await openAdd('image');
        await page.selectOption('#provider-preset', 'local_comfyui');
        await page.fill('#provider-endpoint', `${comfy.base}/`);
        await page.click('#provider-list-models');
        await page.waitForSelector('.toast-success', { hasText: 'Models found on the server: 2' });
        assert.deepEqual(await page.$$eval('#provider-model-suggestions option', (o) => o.map((x) => x.value)), ['sd-xl.safetensors', 'flux-dev.safetensors']);
        assert.deepEqual(comfy.requests.map((r) => r.url), ['/models/checkpoints']);
        assert.deepEqual(await page.$$eval('#provider-image-size option', (o) => o.map((x) => x.value)), ['512', '768', '1024', '1280']);
        await page.fill('#provider-model-custom', 'sd-xl.safetensors');
        await page.selectOption('#provider-image-ratio', '16:9');
        await page.selectOption('#provider-image-size', '1024');
        const workflow = '{"6":{"class_type":"CLIPTextEncode","inputs":{"text":"{{prompt}}"}}}';
        await page.fill('#provider-template', workflow);
        await page.click('#provider-save');
        await page.waitForSelector('#provider-dialog', { state: 'detached' });
        const [image] = await backend('model_list_providers', { modelType: 'image' });
        assert.equal(image.imageProvider, 'local_comfyui');
        assert.equal(image.imageAspectRatio, '16:9');
        assert.equal(image.imageSize, '1024');
        assert.equal(image.imageWorkflow, workflow);
        assert.equal(image.endpoint, comfy.base);

        // Its card: switched off and on again; an own image record has no test.
        const imageCard = `.model-card[data-id="${image.id}"]`;
        await page.waitForSelector(imageCard);
        const acts = () => page.$$eval(`${imageCard} [data-act]`, (l) => l.map((b) => b.dataset.act));
        const active = async () => (await backend('model_list_providers', { modelType: 'image' }))[0].is_active;
        // The first image model is switched on by the dialog.
        assert.equal(await active(), true);
        await page.waitForSelector(`${imageCard} [data-state="in-use"]`);
        assert.deepEqual(await acts(), ['disable', 'edit', 'delete']);
        await page.click(`${imageCard} [data-act="disable"]`);
        await waitFor('the image model to be off', active, { until: (a) => a === false });
        await page.waitForSelector(`${imageCard} [data-act="activate"]`);
        assert.deepEqual(await acts(), ['activate', 'edit', 'delete']);
        await page.click(`${imageCard} [data-act="activate"]`);
        await waitFor('the image model to be on', active, { until: (a) => a === true });
        await page.waitForSelector(`${imageCard} [data-state="in-use"]`);

        // A video model of the built-in table with its shape and duration rules.
        await openAdd('video');
        await page.selectOption('#provider-preset', 'runway');
        await page.selectOption('#provider-model-select', 'veo3.1');
        await page.fill('#provider-api-key', 'rk-video-key');
        await page.selectOption('#provider-video-ratio', '9:16');
        await page.selectOption('#provider-video-resolution', '1080p');
        assert.deepEqual(await page.$$eval('#provider-video-duration-set option', (o) => o.map((x) => x.value)), ['4', '6', '8']);
        await page.selectOption('#provider-video-duration-set', '8');
        await shoot(page, 'settings-models-video-dialog');
        await page.click('#provider-save');
        await page.waitForSelector('#provider-dialog', { state: 'detached' });
        const [video] = await backend('model_list_providers', { modelType: 'video' });
        assert.equal(video.model_name, 'veo3.1');
        assert.equal(video.videoProvider, 'runway');
        assert.equal(video.videoAspectRatio, '9:16');
        assert.equal(video.videoResolution, '1080p');
        assert.equal(video.videoDuration, 8);
        assert.equal(video.videoAudio, true);
        await page.waitForSelector(`.model-card[data-id="${video.id}"]`);
        await shoot(page, 'settings-models-media-records');
      } finally {
        await comfy.close();
      }
    },
  };
}
