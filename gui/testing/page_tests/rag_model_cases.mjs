// Browser cases of the embedding, rerank and precision rows of the Models tab against the real
// back end, with the model packs served by a pack server of the runner's on 127.0.0.1 and a
// catalogue (models.json in the host's app home) carrying the real digests of what it serves:
// a download shows its progress and can be cancelled (the previous model stays configured), an
// engine that cannot start the downloaded files is not called a failed download, a rerank model
// is downloaded and activated, another one deleted, and the precision switch downloads the
// missing precision before it takes effect.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitFor } from './waits.mjs';

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');
const patterned = (size, seed) => {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i += 1) b[i] = (i * 31 + seed * 7) & 0xff;
  return b;
};

// The pack of one model: tokenizer and three precisions, and its manifest.
function pack(id, dims, rerank) {
  const files = [
    ['tokenizer.json', Buffer.from(JSON.stringify({ tok: id }))],
    [`${id}.onnx`, patterned(200 * 1024, 1)],
    [`${id}.fp16.onnx`, patterned(300 * 1024, 2)],
    [`${id}.int8.onnx`, patterned(600 * 1024, 3)],
  ];
  const manifest = JSON.stringify({
    schema: 1, modelId: id, revision: '1', queryPrefix: '',
    ...(rerank ? { task: 'rerank', pooling: 'none', dimensions: 1 } : { pooling: 'mean', dimensions: dims }),
    maxSeq: 16, files: files.map(([name, data]) => ({ name, size: data.length, sha256: sha256(data) })),
  });
  return { manifest, files: new Map(files) };
}

// Serves every catalogue model's pack; a held path stops after `holdAfter` bytes until released.
async function startPackServer(catalogue, custom = new Map()) {
  const packs = new Map();
  for (const e of catalogue.embeddingModels) packs.set(e.modelId, custom.get(e.modelId) ?? pack(e.modelId, e.dimensions, e.task === 'rerank'));
  const state = { hold: null, holdAfter: 0, released: null, requests: [] };
  state.release = () => { state.hold = null; state.released?.(); };
  const server = http.createServer((req, res) => {
    state.requests.push(req.url);
    const [, , id, name] = req.url.split('/');
    const p = packs.get(id);
    const data = name === 'manifest.json' ? Buffer.from(p?.manifest ?? '') : p?.files.get(name);
    if (!p || !data) { res.writeHead(404); res.end(); return; }
    const m = /^bytes=(\d+)-/.exec(req.headers.range ?? '');
    const start = m ? Number(m[1]) : 0;
    const body = data.subarray(start);
    res.writeHead(m ? 206 : 200, { 'Content-Length': body.length, ...(m ? { 'Content-Range': `bytes ${start}-${data.length - 1}/${data.length}` } : {}) });
    if (req.url !== state.hold) { res.end(body); return; }
    res.write(body.subarray(0, state.holdAfter));
    new Promise((r) => { state.released = r; }).then(() => res.end(body.subarray(state.holdAfter)));
    req.on('close', () => state.released?.());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, state, packs, base: `http://127.0.0.1:${server.address().port}/models` };
}

export function ragModelCases(h) {
  const { openPage, load, control, backend } = h;

  // The catalogue with the pack server's digests, and the host's packs pointed at it.
  async function publish(custom = new Map(), dimensions = {}) {
    const source = process.env.LORVEX_SOURCE_DIR;
    const catalogue = JSON.parse(readFileSync(path.join(source, 'infra/catalog/data/models.json'), 'utf8'));
    for (const e of catalogue.embeddingModels) if (dimensions[e.modelId]) e.dimensions = dimensions[e.modelId];
    const packs = await startPackServer(catalogue, custom);
    for (const e of catalogue.embeddingModels) {
      e.allowOverride = true;
      e.manifestSha256 = sha256(packs.packs.get(e.modelId).manifest);
    }
    writeFileSync(path.join(h.home(), 'models.json'), JSON.stringify(catalogue, null, 2));
    const answer = await control('/setup/rag-models', { base: packs.base });
    assert.equal(answer.mirror, true, JSON.stringify(answer));
    return packs;
  }
  const openModels = async (page) => {
    await load(page, '#settings');
    await page.evaluate(async () => (await import('/js/store.js')).store.navigate('settings', { tab: 'models' }));
    await page.waitForSelector('#rag-embedding-select');
    await page.waitForSelector('#rag-rerank-select');
    await page.waitForSelector('#rag-weights-row');
  };
  const confirmGate = async (page) => {
    await page.waitForSelector('#confirm-modal[open] #engine-flow-rows');
    await page.click('#btn-confirm-ok');
    await page.waitForFunction(() => !document.getElementById('confirm-modal').open);
  };
  const configText = () => { try { return readFileSync(path.join(h.home(), 'config.toml'), 'utf8'); } catch { return ''; } };
  const toasts = (page) => page.$$eval('.toast', (list) => list.map((t) => t.textContent));
  const shoot = async (page, name) => {
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 900 });
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`), fullPage: true });
    }
    await page.setViewportSize({ width: 1200, height: 900 });
  };

  return {
    async rag_rows_download_with_progress_cancel_and_engine_failure() {
      const packs = await publish();
      const { page } = await openPage({ width: 1200, height: 900 });
      await openModels(page);
      await shoot(page, 'rag-rows');
      // Nothing configured: the model of the interface language is in effect, and in an English
      // interface the Chinese one is hidden.
      const options = await page.$$eval('#rag-embedding-select option', (list) => list.map((o) => o.value));
      assert.deepEqual(options, ['bge-small-en-v1.5', 'gte-multilingual-base']);
      assert.match(await page.textContent('#rag-embedding-badge'), /bge-small-en-v1\.5/);

      // Choosing an absent model downloads it with activation; its progress shows in the row.
      packs.state.hold = '/models/gte-multilingual-base/gte-multilingual-base.int8.onnx';
      packs.state.holdAfter = 300 * 1024;
      await page.selectOption('#rag-embedding-select', 'gte-multilingual-base');
      await confirmGate(page);
      await page.waitForSelector('.rag-progress');
      await page.waitForFunction(() => Number(document.querySelector('.rag-progress')?.dataset.progress) > 0);
      await page.waitForSelector('[data-rag-act="cancel"]');
      await shoot(page, 'rag-rows-downloading');
      await page.click('[data-rag-act="cancel"]');
      await waitFor('the cancelled toast', () => toasts(page), { until: (l) => l.some((t) => /cancelled/i.test(t)) });
      packs.state.release();
      await page.waitForFunction(() => !document.querySelector('.rag-progress'));
      // The previous model stays in effect.
      assert.doesNotMatch(configText(), /gte-multilingual-base/);
      await page.waitForFunction(() => document.querySelector('#rag-embedding-select')?.value === 'bge-small-en-v1.5');

      // Complete files the engine cannot start: worded as such, never as a failed download; the
      // gate offers a retry, which is declined.
      await page.selectOption('#rag-embedding-select', 'gte-multilingual-base');
      await confirmGate(page);
      await page.waitForSelector('#confirm-modal[open] #engine-flow-error', { timeout: 120000 });
      const said = await page.textContent('#engine-flow-error');
      assert.match(said, /could not start/);
      assert.doesNotMatch(said, /download failed/i);
      await page.click('#btn-confirm-cancel');
      await page.waitForFunction(() => !document.getElementById('confirm-modal').open);
      assert.doesNotMatch(configText(), /gte-multilingual-base/);
      const sources = await backend('rag_source_options');
      assert.equal(sources.find((s) => s.id === 'gte-multilingual-base').state, 'ready');
      assert.equal(sources.find((s) => s.id === 'bge-small-en-v1.5').isActive, true);
      packs.server.close();
    },

    // A real embedding network (a tiny ONNX model the host builds) is chosen from the row: one
    // confirmation, the download, and the back end switches to it only once the ONNX Runtime has
    // opened it and it passed the model check; a document imported afterwards is embedded by it.
    async embedding_activation_through_the_gate_opens_the_engine() {
      const built = mkdtempSync(path.join(os.tmpdir(), 'lorvex-tiny-embedding-'));
      const note = '# Tides\n\nThe moon pulls the sea, and the tide follows the moon around the earth.\n';
      const made = await control('/setup/corpus-model', { out: built, texts: [note] });
      assert.equal(made.ok, true, 'the tiny embedding model could not be built (python3-onnx)');
      const id = 'gte-multilingual-base';
      const folder = path.join(built, 'corpus-embed');
      const files = [
        ['tokenizer.json', readFileSync(path.join(folder, 'tokenizer.json'))],
        [`${id}.onnx`, readFileSync(path.join(folder, 'corpus-embed.onnx'))],
      ];
      const builtManifest = JSON.parse(readFileSync(path.join(folder, 'manifest.json'), 'utf8'));
      const manifest = JSON.stringify({ ...builtManifest, modelId: id, files: files.map(([name, data]) => ({ name, size: data.length, sha256: sha256(data) })) });
      const packs = await publish(new Map([[id, { manifest, files: new Map(files) }]]), { [id]: builtManifest.dimensions });
      try {
        const { page } = await openPage({ width: 1200, height: 900 });
        await openModels(page);
        await page.selectOption('#rag-embedding-select', id);
        await page.waitForSelector('#confirm-modal[open] #engine-flow-rows');
        assert.equal(await page.textContent('#confirm-modal-title'), 'Download the embedding model');
        // The runtime is found where the engine loads it, so only the weights are listed.
        const rows = await page.$$eval('#engine-flow-rows li', (list) => list.map((li) => li.textContent));
        assert.equal(rows.length, 1, JSON.stringify(rows));
        assert.match(rows[0], /gte-multilingual-base/);
        await shoot(page, 'rag-embedding-gate');
        await page.click('#btn-confirm-ok');
        await waitFor('the switch', () => backend('rag_source_options'), {
          until: (list) => list.find((x) => x.id === id)?.isActive === true, timeoutMs: 120000 })
          .catch(async (e) => { throw new Error(`${e.message}; modal: ${await page.textContent('#confirm-modal')}; toasts: ${JSON.stringify(await toasts(page))}`); });
        assert.match(configText(), /model = "gte-multilingual-base"/);
        await page.waitForFunction((want) => document.querySelector('#rag-embedding-select')?.value === want, id);
        assert.ok(packs.state.requests.some((u) => u.endsWith(`${id}.onnx`)), JSON.stringify(packs.state.requests));
        const op = await waitFor('the gate to finish', async () => (await h.storeGet(page, 'operations')).filter((o) => o.key === 'engine-flow').at(-1),
          { until: (o) => o && o.status !== 'running' });
        assert.equal(op.status, 'completed', JSON.stringify(op));

        // The engine that opened embeds: a document imported now is indexed with this model.
        await backend('vault_init', { path: path.join(h.home(), 'embed.vault') });
        const doc = path.join(built, 'note.md');
        writeFileSync(doc, note);
        await backend('docs_import', { paths: [doc], recursive: false, resume: false, jobs: null, operationId: 'embed-1', autoClassify: false, confirmationId: null });
        const status = await waitFor('the embedded passages', () => backend('rag_status'), {
          until: (st) => st.modelId === id && st.totalChunks > 0 && st.indexedChunks === st.totalChunks, timeoutMs: 120000 });
        assert.equal(status.modelState, 'ready');
        assert.ok(!status.indexError, JSON.stringify(status));
      } finally {
        packs.server.close();
        rmSync(built, { recursive: true, force: true });
      }
    },

    async rag_rerank_row_activates_deletes_and_precision_switch() {
      const packs = await publish();
      await backend('vault_init', { path: path.join(h.home(), 'rerank.vault') });
      const { page } = await openPage({ width: 1200, height: 900 });
      await openModels(page);
      // The local decision model is no reranker.
      const options = await page.$$eval('#rag-rerank-select option', (list) => list.map((o) => o.value));
      assert.deepEqual(options, ['off', 'local', 'local:gte-multilingual-reranker-base']);
      // Choosing the BGE reranker downloads it (after one confirmation), then selects it.
      await page.selectOption('#rag-rerank-select', 'local');
      await confirmGate(page);
      await page.waitForFunction(() => document.querySelector('#rag-rerank-row [data-model-state]')?.dataset.modelState === 'ready', null, { timeout: 60000 })
        .catch(async (e) => { throw new Error(`${e.message}; row: ${await page.innerHTML('#model-rerank-row')}; status: ${JSON.stringify(await backend('rag_rerank_status'))}; toasts: ${JSON.stringify(await toasts(page))}`); });
      assert.equal(await page.inputValue('#rag-rerank-select'), 'local');
      assert.match(configText(), /model = "bge-reranker-base"/);
      // The other reranker, downloaded meanwhile, can be deleted from the row.
      await backend('rag_model_download', { modelId: 'gte-multilingual-reranker-base' });
      await waitFor('the second reranker', () => backend('rag_rerank_status'), {
        until: (s) => s.models.find((m) => m.id === 'gte-multilingual-reranker-base')?.state === 'ready', timeoutMs: 120000 });
      await page.selectOption('#rag-rerank-select', 'off');
      await page.selectOption('#rag-rerank-select', 'local');
      await page.waitForSelector('[data-rerank-act="delete"][data-model="gte-multilingual-reranker-base"]');
      await shoot(page, 'rag-rerank-row');
      await page.click('[data-rerank-act="delete"][data-model="gte-multilingual-reranker-base"]');
      await page.click('#btn-confirm-ok');
      await waitFor('the deletion', () => backend('rag_rerank_status'), {
        until: (s) => s.models.find((m) => m.id === 'gte-multilingual-reranker-base')?.state === 'absent' });

      // Precision: the installed int8 of the reranker; fp16 is missing and downloaded first.
      await page.click('#rag-weights-row summary');
      await page.selectOption('#rag-weights-select', 'fp16');
      await page.waitForSelector('#rag-weights-reindex-note');
      await shoot(page, 'rag-weights');
      const before = packs.state.requests.length;
      await page.click('#rag-weights-apply');
      await waitFor('fp16 in effect', () => backend('rag_local_weights_get'), { until: (w) => w.weights === 'fp16', timeoutMs: 120000 });
      assert.ok(packs.state.requests.slice(before).some((u) => u.endsWith('bge-reranker-base.fp16.onnx')));
      assert.match(configText(), /weights = "fp16"/);
      // Both precisions on disk: prune keeps only the one in effect.
      const weights = await backend('rag_local_weights_get');
      assert.equal(weights.hasUnusedWeights, true);
      await page.waitForSelector('#rag-weights-prune');
      await page.click('#rag-weights-prune');
      await waitFor('the prune', () => backend('rag_local_weights_get'), { until: (w) => w.hasUnusedWeights === false });
      packs.server.close();
    },

    // A local reranker in use carries the automatic switch-off on slow machines; a profile that
    // says the switch-off is in force is shown with its estimated time and a way to turn
    // reranking back on anyway.
    async rag_rerank_row_auto_disable_and_force_on() {
      const packs = await publish();
      try {
        await backend('rag_model_download', { modelId: 'bge-reranker-base' });
        await waitFor('the reranker installed', () => backend('rag_rerank_status'), {
          until: (s) => s.models.find((m) => m.id === 'bge-reranker-base')?.state === 'ready', timeoutMs: 120000 });
        await backend('rag_rerank_select_model', { modelId: 'bge-reranker-base' });
        const { page } = await openPage({ width: 1200, height: 900 });
        await openModels(page);
        // On by default: reranking may switch itself off.
        await page.waitForSelector('#rag-rerank-auto-disable');
        assert.equal(await page.isChecked('#rag-rerank-auto-disable'), true);
        assert.equal(await page.$('#rag-rerank-off-perf'), null);
        await page.uncheck('#rag-rerank-auto-disable');
        await waitFor('the switch-off pinned', () => backend('rag_perf_profile'), { until: (p) => p.overrides.rerank === true });
        assert.match(configText(), /auto_disable = false/);
        await page.waitForFunction(() => document.getElementById('rag-rerank-auto-disable')?.checked === false);
        await page.check('#rag-rerank-auto-disable');
        await waitFor('the switch-off allowed again', () => backend('rag_perf_profile'), { until: (p) => p.overrides.rerank === false });

        // The measurement found the machine too slow (as the job's profile event would say). A
        // later read of the tab shows the profile in force again, so the warning is caught and
        // answered as soon as it shows (the event is sent again if a read came first).
        const profile = await backend('rag_perf_profile');
        const slow = { ...profile, effective: { ...profile.effective, rerank: { ...profile.effective.rerank, state: 'offPerformance', estimatedMs: 850 } } };
        const said = await waitFor('the slow-machine warning answered', async () => {
          await control('/emit', { name: 'lorvex://perf-profile', payload: slow });
          return page.evaluate(() => new Promise((resolve) => {
            const until = Date.now() + 3000;
            const look = () => {
              const box = document.getElementById('rag-rerank-off-perf');
              if (box) {
                const words = box.textContent;
                box.querySelector('[data-rerank-act="force-on"]').click();
                resolve(words);
              } else if (Date.now() > until) resolve(null);
              else requestAnimationFrame(look);
            };
            look();
          }));
        }, { until: (words) => typeof words === 'string' });
        assert.match(said, /too slow[\s\S]*850 ms/);
        // Turned on anyway: the switch-off is pinned off and reranking on, and the row reads the
        // profile in force again.
        await waitFor('reranking forced on', () => backend('rag_perf_profile'), { until: (p) => p.overrides.rerank === true });
        const status = await backend('rag_rerank_status');
        assert.equal(status.enabled, true);
        assert.match(configText(), /auto_disable = false/);
        await page.waitForFunction(() => !document.getElementById('rag-rerank-off-perf'));
        await page.waitForFunction(() => document.getElementById('rag-rerank-auto-disable')?.checked === false);
      } finally {
        packs.server.close();
      }
    },
  };
}
