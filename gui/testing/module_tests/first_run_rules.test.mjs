// The rules of the first-run guide (ui/js/onboarding-modal.js: progress bands, the stage text of
// a download, the chat model's file name, tier sizes, the refusal of a command this build lacks)
// and of the platform-setup question (ui/js/platform-setup-consent.js: each purpose's default
// item, the choices Apply sends and when the index rebuild must be confirmed).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bandProgress, chatModelFile, isNotBuilt, progressBands, tierSize } from '../../../ui/js/onboarding-modal.js';
import { defaultItem, reindexRequired, setupChoices } from '../../../ui/js/platform-setup-consent.js';

const MiB = 1048576;

test('progress bands with and without rerank', () => {
  assert.deepEqual(progressBands(true), [[0, 15], [15, 50], [50, 100]]);
  assert.deepEqual(progressBands(false), [[0, 25], null, [25, 100]]);
});

test('a download record moves the bar inside its band, never past its end', () => {
  const cases = [
    // band, record, percent, stage
    [[0, 15], { downloaded: 0, total: 100 * MiB }, 0, 'bge · 0.0 MB / 100.0 MB (0%)'],
    [[0, 15], { downloaded: 50 * MiB, total: 100 * MiB }, 8, 'bge · 50.0 MB / 100.0 MB (50%)'],
    [[15, 50], { completed: 25 * MiB, totalBytes: 100 * MiB, file: 'rerank.onnx' }, 24, 'rerank.onnx · 25.0 MB / 100.0 MB (25%)'],
    [[25, 100], { downloaded: 300 * MiB, total: 100 * MiB }, 100, 'bge · 300.0 MB / 100.0 MB (100%)'],
    [[50, 100], { downloaded: 1.5 * MiB, total: 3 * MiB }, 75, 'bge · 1.5 MB / 3.0 MB (50%)'],
  ];
  for (const [band, record, percent, stage] of cases) {
    const got = bandProgress(band, record, 'bge');
    assert.equal(got.percent, percent, JSON.stringify(record));
    assert.equal(got.stage, stage);
  }
  // Without a total: the band's start and the connecting text.
  for (const record of [{}, { downloaded: 5 }, { downloaded: 5, total: 0 }, null]) {
    const got = bandProgress([15, 50], record, 'bge');
    assert.equal(got.percent, 15);
    assert.match(got.stage, /^bge · /);
  }
});

test('the chat model file shown for a model id, and tier sizes', () => {
  const files = [
    ['qwen3.5-4b-gguf', 'Qwen3.5-4B-Q4_K_M.gguf'], ['qwen3.5-2b-rag', 'Qwen3.5-2B-rag-finetune-v2-Q4_K_M.gguf'],
    ['qwen3.5-0.8b-gguf', 'Qwen3.5-0.8B-Q4_K_M.gguf'], ['', 'Qwen3.5-0.8B-Q4_K_M.gguf'], [undefined, 'Qwen3.5-0.8B-Q4_K_M.gguf'],
  ];
  for (const [id, file] of files) assert.equal(chatModelFile(id), file, String(id));
  const sizes = [[0, '0 MB'], [999, '999 MB'], [1000, '1.0 GB'], [3300, '3.2 GB'], [undefined, '0 MB'], ['2048', '2.0 GB']];
  for (const [mb, text] of sizes) assert.equal(tierSize(mb), text, String(mb));
});

test('a refusal of a command this build lacks is told apart from other failures', () => {
  const cases = [
    [{ code: 'COMMAND_NOT_BUILT' }, true], [{ error: { code: 'COMMAND_NOT_BUILT' } }, true],
    [{ code: 'VAULT_NOT_OPEN' }, false], [null, false], ['COMMAND_NOT_BUILT', false],
  ];
  for (const [error, want] of cases) assert.equal(isNotBuilt(error), want, JSON.stringify(error));
});

test('platform set-up: default items, choices and the reindex confirmation', () => {
  const purposes = [
    { operation: 'chat', currentCatalogId: 'c2', items: [{ catalogId: 'c1' }, { catalogId: 'c2' }] },
    { operation: 'asr', currentCatalogId: 'gone', items: [{ catalogId: 'a1' }] },
    { operation: 'embedding', currentCatalogId: null, items: [{ catalogId: 'e1', requiresReindex: true }] },
    { operation: 'web_search', currentCatalogId: null, items: [] },
  ];
  assert.deepEqual(purposes.map((p) => defaultItem(p)?.catalogId ?? null), ['c2', 'a1', 'e1', null]);
  assert.deepEqual(setupChoices(purposes, 'platform'), [
    { purpose: 'chat', mode: 'platform', catalogId: 'c2' },
    { purpose: 'asr', mode: 'platform', catalogId: 'a1' },
    { purpose: 'embedding', mode: 'platform', catalogId: 'e1' },
    { purpose: 'web_search', mode: 'custom', catalogId: null },
  ]);
  assert.deepEqual(setupChoices(purposes, 'custom').map((c) => [c.mode, c.catalogId]), purposes.map(() => ['custom', null]));
  assert.equal(reindexRequired(purposes), true);
  assert.equal(reindexRequired(purposes.filter((p) => p.operation !== 'embedding')), false);
  assert.equal(reindexRequired([{ operation: 'embedding', currentCatalogId: 'x', items: [{ catalogId: 'x', requiresReindex: false }, { catalogId: 'y', requiresReindex: true }] }]), false);
});
