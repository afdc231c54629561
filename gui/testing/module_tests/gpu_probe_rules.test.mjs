// The GPU detection window's rules (ui/js/gpu-probe-rules.js): judging records against the
// reported thresholds, the rows and the opening selection, the pills and progress of a running
// probe, the bars and the verdict lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  adviceKey, barLayout, bestDeviceId, deviceRows, evaluateTier, gpuReasonKey, initialSelection,
  ratesFor, retrievalTimeText, runProgress, sectionPill, stepTrack, verdictOf,
} from '../../../ui/js/gpu-probe-rules.js';

const info = { minSpeedup: 1.5, minCosine: 0.999, minCosineInt8: 0.99, maxRerankDiff: 0.01, maxRerankDiffInt8: 0.2 };
const rec = (fields) => ({ deviceId: 'a', model: 'embedding', cpuCps: 10, gpuCps: 30, minCosine: 1, maxDiff: 0, weights: 'fp32', enabled: true, reason: '', ...fields });

test('judging one record', () => {
  const cases = [
    ['no record', null, 'untested'],
    ['int8 embedding at 0.995 passes', rec({ weights: 'int8', minCosine: 0.995 }), 'passed'],
    ['INT8 in capitals is int8', rec({ weights: 'INT8', minCosine: 0.995 }), 'passed'],
    ['fp32 embedding at 0.995 fails', rec({ minCosine: 0.995, enabled: false, reason: 'consistency_below_threshold' }), 'failed'],
    ['1.3 times faster: chat passes', rec({ model: 'chat', gpuCps: 13 }), 'passed'],
    ['1.3 times faster: embedding is slower', rec({ gpuCps: 13, enabled: false, reason: 'speedup_below_threshold' }), 'slower'],
    ['1.3 times faster, enabled and accurate: slower', rec({ gpuCps: 13 }), 'slower'],
    ['slower than the processor', rec({ gpuCps: 5, enabled: false, reason: 'speedup_below_threshold' }), 'slower'],
    ['no processor rate', rec({ cpuCps: 0, enabled: false, reason: 'RAG_GPU_RUNTIME_FAILED' }), 'failed'],
    ['reranker within its drift', rec({ model: 'reranker', maxDiff: 0.005 }), 'passed'],
    ['int8 reranker within the larger drift', rec({ model: 'reranker', weights: 'int8', maxDiff: 0.15 }), 'passed'],
    ['reranker drifting', rec({ model: 'reranker', maxDiff: 0.05, enabled: false, reason: 'score_drift_above_threshold' }), 'failed'],
    ['chat that diverged', rec({ model: 'chat', enabled: false, reason: 'numerical_divergence' }), 'failed'],
    ['fast and accurate but not enabled', rec({ enabled: false, reason: 'RAG_GPU_UNAVAILABLE' }), 'failed'],
  ];
  for (const [name, record, tier] of cases) assert.equal(evaluateTier(record, info), tier, name);
  // Thresholds fall back to the defaults when the device information has none.
  assert.equal(evaluateTier(rec({ minCosine: 0.9985 }), {}), 'failed');
  assert.equal(evaluateTier(rec({ minCosine: 0.9995 }), {}), 'passed');
});

test('reason texts: known codes have keys, unknown ones are shown unchanged', () => {
  assert.equal(gpuReasonKey('RAG_GPU_ENGINE_MISSING'), 'gui.rag.gpu_reason_engine_missing');
  assert.equal(gpuReasonKey('speedup_below_threshold'), 'gui.rag.gpu_reason_speedup_below_threshold');
  assert.equal(gpuReasonKey('RAG_CHAT_DEVICE_UNAVAILABLE'), 'gui.rag.gpu_reason_chat_unavailable');
  for (const unknown of ['SOMETHING_NEW', '', 'toString', '__proto__']) assert.equal(gpuReasonKey(unknown), null, unknown);
});

test('rows and the opening selection', () => {
  const discrete = { id: 'd', kind: 'discrete', selectable: true };
  const integrated = { id: 'i', kind: 'integrated', selectable: true };
  const hidden = { id: 'h', kind: 'discrete', selectable: false };
  const system = { id: 'sys', kind: 'system', selectable: true };
  assert.deepEqual(deviceRows({ devices: [integrated, system, discrete, hidden] }).map((r) => r.id), ['', 'i', 'd']);
  const cases = [
    ['given ids win', { devices: [discrete, integrated] }, ['i'], ['i']],
    ['else the discrete devices', { devices: [integrated, discrete] }, null, ['d']],
    ['else every row', { devices: [integrated] }, [], ['i']],
    ['else the configured device', { devices: [], selectedId: 'x' }, null, ['x']],
    ['nothing at all', { devices: [] }, null, []],
  ];
  for (const [name, devices, ids, expected] of cases) assert.deepEqual(initialSelection(devices, ids), expected, name);
});

test('pills and step tracks during a run', () => {
  const snapshot = {
    state: 'running', deviceIds: ['a', 'b'],
    steps: [
      { deviceId: null, model: 'embedding', step: 'cpu_baseline', state: 'done', value: 20 },
      { deviceId: 'a', model: 'embedding', step: 'load', state: 'done', value: null },
      { deviceId: 'a', model: 'embedding', step: 'throughput', state: 'running', value: 55 },
    ],
    records: [],
  };
  assert.equal(sectionPill(snapshot, 'a', 'embedding', null, info), 'testing');
  assert.equal(sectionPill(snapshot, 'b', 'embedding', null, info), 'queued');
  assert.equal(sectionPill(snapshot, 'c', 'embedding', null, info), 'untested', 'a device outside the run');
  assert.equal(sectionPill({ ...snapshot, state: 'done' }, 'a', 'embedding', rec({}), info), 'passed');
  assert.deepEqual(stepTrack(snapshot, 'a', 'embedding').map((s) => s.state), ['done', 'running', 'pending']);
  assert.equal(stepTrack(snapshot, 'a', 'chat'), null, 'chat shows its track once its steps started');
  assert.equal(stepTrack(snapshot, 'c', 'embedding'), null);
  assert.equal(stepTrack({ ...snapshot, state: 'done', steps: [] }, 'a', 'embedding'), null, 'a finished run without steps');
  assert.equal(stepTrack({ ...snapshot, state: 'done' }, 'a', 'embedding').length, 3);
  assert.deepEqual(ratesFor(snapshot, 'a', 'embedding', null), { cpu: 20, gpu: 55 });
  assert.deepEqual(ratesFor(snapshot, 'a', 'embedding', rec({ cpuCps: 3, gpuCps: 9 })), { cpu: 3, gpu: 9 });
});

test('progress of a run', () => {
  const base = { state: 'running', deviceIds: ['a', 'b', 'c', 'd'], records: [], steps: [] };
  const cases = [
    ['measuring', base, { measuring: true }, 'gui.rag.perf.measuring', 80],
    ['prepare', { ...base, steps: [{ deviceId: null, model: 'embedding', step: 'prepare', state: 'running' }] }, {}, 'gui.rag.gpu_probe.step_prepare', 8],
    ['baseline', { ...base, steps: [{ deviceId: null, model: 'embedding', step: 'cpu_baseline', state: 'running' }] }, {}, 'gui.rag.gpu_probe.cpu_running', 8],
    ['one of four measured', { ...base, records: [rec({ deviceId: 'a' }), rec({ deviceId: 'a', model: 'chat' })] }, {}, 'gui.rag.gpu_probe.summary_running', 25],
    ['no devices', { ...base, deviceIds: [] }, {}, 'gui.rag.gpu_probe.summary_running', 15],
  ];
  for (const [name, snapshot, options, key, percent] of cases) {
    const p = runProgress(snapshot, options);
    assert.equal(p.key, key, name);
    assert.equal(p.percent, percent, name);
  }
  assert.deepEqual(runProgress(cases[3][1]).params, { done: 1, total: 4 });
});

test('bars, verdicts, the best device and the advice', () => {
  assert.equal(barLayout(0, 10, 1.5), null);
  const bars = barLayout(10, 12, 1.5);
  assert.equal(bars.cpuPct.toFixed(1), '66.7');
  assert.equal(bars.gpuPct.toFixed(1), '80.0');
  assert.equal(bars.markPct, 100);
  assert.deepEqual(barLayout(10, 40, 1.5), { cpuPct: 25, gpuPct: 100, markPct: 37.5, threshold: 15 });

  assert.deepEqual(verdictOf('passed', rec({}), info), { key: 'gui.rag.gpu_probe.verdict_passed', params: { value: '3.0' } });
  assert.deepEqual(verdictOf('slower', rec({ gpuCps: 5 }), info).key, 'gui.rag.gpu_probe.verdict_slower');
  assert.deepEqual(verdictOf('slower', rec({ gpuCps: 12 }), info), { key: 'gui.rag.gpu_probe.verdict_marginal', params: { value: '1.20', min: '1.5' } });
  assert.equal(verdictOf('failed', rec({ reason: 'RAG_GPU_RUNTIME_FAILED' }), info).reason, 'RAG_GPU_RUNTIME_FAILED');
  assert.equal(verdictOf('untested', null, info, { chatModelAbsent: true }).key, 'gui.rag.gpu_probe.chat_model_absent');
  assert.equal(verdictOf('untested', null, info).key, 'gui.rag.gpu_probe.untested_hint');

  const records = [rec({ deviceId: 'a', gpuCps: 30 }), rec({ deviceId: 'b', gpuCps: 50, minCosine: 0.9 }), rec({ deviceId: 'c', gpuCps: 40 })];
  assert.equal(bestDeviceId(records, info), 'c', 'the fastest that passes');
  assert.equal(bestDeviceId([records[1]], info), null);

  const stored = { ...info, selectedId: 'a', records };
  assert.equal(adviceKey({ state: 'done', records: [] }, stored), 'gui.rag.gpu_probe.advice_enabled');
  assert.equal(adviceKey({ state: 'cancelled', records: [] }, { ...stored, selectedId: 'b' }), 'gui.rag.gpu_probe.advice_disabled');
  assert.equal(adviceKey({ state: 'failed', records: [] }, stored), null);
  assert.equal(adviceKey({ state: 'done', records: [] }, { ...stored, selectedId: 'z' }), null);

  assert.equal(retrievalTimeText(240.4), '240 ms');
  assert.equal(retrievalTimeText(1250), '1.3 s');
  assert.equal(retrievalTimeText(null), null);
});
