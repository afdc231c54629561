// The pure rules of the local model download gate (ui/js/engine-flow-rules.js): what an engine
// requirement answer lists as missing, the rows and total of the one confirmation, how a failed
// step ends the gate, and the need of a local chat model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  chatModelNeedOf, confirmationPlan, failureOutcome, isGpuPackage, missingPackages, packageBytes,
} from '../../../ui/js/engine-flow-rules.js';

test('GPU packages are told apart by their id', () => {
  const cases = [
    ['llama-cuda12', true], ['llama-cuda13', true], ['llama-vulkan', true], ['ort-directml', true],
    ['llama', false], ['ort', false], ['', false], [null, false],
  ];
  for (const [id, gpu] of cases) assert.equal(isGpuPackage(id), gpu, String(id));
});

test('the missing packages of a requirement answer, in either shape', () => {
  const entry = { id: 'llama', published: true, downloadBytes: 9, totalBytes: 26 };
  assert.deepEqual(missingPackages([entry]), [entry]);
  assert.deepEqual(missingPackages({ missing: [entry] }), [entry]);
  // Unpublished stays unpublished; sizes that are not numbers count as 0; junk is dropped.
  assert.deepEqual(missingPackages([{ id: 'ort', published: false, downloadBytes: 'x', totalBytes: -4 }, null, { nope: 1 }]),
    [{ id: 'ort', published: false, downloadBytes: 0, totalBytes: 0 }]);
  assert.deepEqual(missingPackages(['llama']), [{ id: 'llama', published: true, downloadBytes: 0, totalBytes: 0 }]);
  assert.deepEqual(missingPackages(null), []);
  assert.deepEqual(missingPackages({}), []);
});

test('a package costs its download size, else its installed size', () => {
  assert.equal(packageBytes({ downloadBytes: 10, totalBytes: 30 }), 10);
  assert.equal(packageBytes({ downloadBytes: 0, totalBytes: 30 }), 30);
});

test('the confirmation: a model row, one GPU row and one general row, and the total', () => {
  const missing = missingPackages([
    { id: 'llama', downloadBytes: 100, totalBytes: 300 },
    { id: 'llama-vulkan', downloadBytes: 40, totalBytes: 40 },
    { id: 'llama-cuda12', downloadBytes: 0, totalBytes: 500 },
  ]);
  const plan = confirmationPlan(missing, { name: 'Qwen', bytes: 1000, needsDownload: true });
  assert.deepEqual(plan.rows, [
    { kind: 'model', name: 'Qwen', bytes: 1000 },
    { kind: 'gpu', ids: ['llama-vulkan', 'llama-cuda12'], bytes: 540, installedBytes: 540, dual: false },
    { kind: 'general', ids: ['llama'], bytes: 100, installedBytes: 300, dual: true },
  ]);
  assert.equal(plan.total, 1640);

  // A model already on disk has no row and adds nothing; no packages, no package rows.
  const modelOnly = confirmationPlan([], { name: 'bge', bytes: 24, needsDownload: true });
  assert.deepEqual(modelOnly, { rows: [{ kind: 'model', name: 'bge', bytes: 24 }], total: 24 });
  const packagesOnly = confirmationPlan(missingPackages([{ id: 'ort', downloadBytes: 7, totalBytes: 5 }]),
    { name: 'bge', bytes: 24, needsDownload: false });
  assert.deepEqual(packagesOnly, { rows: [{ kind: 'general', ids: ['ort'], bytes: 7, installedBytes: 5, dual: false }], total: 7 });
  assert.deepEqual(confirmationPlan([], null), { rows: [], total: 0 });
});

test('how a failed download ends the gate', () => {
  assert.equal(failureOutcome('RAG_MODEL_DOWNLOAD_CANCELLED'), 'cancelled');
  assert.equal(failureOutcome('RAG_ENGINE_UNAVAILABLE'), 'unavailable');
  for (const code of ['RAG_MODEL_INTEGRITY_FAILURE', 'RAG_MODEL_DOWNLOAD_FAILED', 'CHAT_MODEL_DOWNLOAD_FAILED', '', undefined]) {
    assert.equal(failureOutcome(code), 'retry', String(code));
  }
});

test('the need of a local chat model from its status', () => {
  const cases = [
    [{ label: 'Qwen 2B', estimatedSize: 1190, state: 'absent' }, { name: 'Qwen 2B', bytes: 1190, needsDownload: true }],
    [{ label: 'Qwen 2B', estimatedSize: 1190, state: 'error' }, { name: 'Qwen 2B', bytes: 1190, needsDownload: true }],
    [{ label: '', estimatedSize: 'big', state: 'ready' }, { name: null, bytes: 0, needsDownload: false }],
    [{ state: 'downloading' }, { name: null, bytes: 0, needsDownload: false }],
    [null, { name: null, bytes: 0, needsDownload: false }],
  ];
  for (const [status, need] of cases) assert.deepEqual(chatModelNeedOf(status), need, JSON.stringify(status));
});
