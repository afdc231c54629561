// The rules of the GPU detection window, without the page: how one benchmark record is judged
// against the thresholds the back end reports, which devices the window lists and selects, how a
// running probe reads as progress, the throughput bars and the verdict line. The window itself
// (workspaces/gpu-probe-dialog.js) only draws what these return.

export const MODELS = ['embedding', 'reranker', 'chat'];

// The message key of each GPU state word.
export const RAG_GPU_STATE_KEYS = {
  unavailable: 'gui.rag.gpu_state_unavailable',
  untested: 'gui.rag.gpu_state_untested',
  enabled: 'gui.rag.gpu_state_enabled',
  disabled: 'gui.rag.gpu_state_disabled',
  testing: 'gui.rag.gpu_state_testing',
};

const REASON_KEYS = {
  speedup_below_threshold: 'gui.rag.gpu_reason_speedup_below_threshold',
  consistency_below_threshold: 'gui.rag.gpu_reason_consistency_below_threshold',
  RAG_GPU_CONSISTENCY_FAILED: 'gui.rag.gpu_reason_consistency_failed',
  RAG_GPU_REQUIRES_FP32: 'gui.rag.gpu_reason_requires_fp32',
  RAG_GPU_UNAVAILABLE: 'gui.rag.gpu_reason_unavailable',
  RAG_GPU_RUNTIME_FAILED: 'gui.rag.gpu_reason_runtime_failed',
  RAG_GPU_DEVICE_MISSING: 'gui.rag.gpu_reason_device_missing',
  RAG_GPU_ENGINE_MISSING: 'gui.rag.gpu_reason_engine_missing',
  score_drift_above_threshold: 'gui.rag.gpu_reason_score_drift_above_threshold',
  RAG_MODEL_LOAD_FAILED: 'gui.rag.gpu_reason_model_load_failed',
  RAG_CHAT_DEVICE_UNAVAILABLE: 'gui.rag.gpu_reason_chat_unavailable',
};

// The message key of a reason code; none for a code without one (shown unchanged).
export function gpuReasonKey(code) {
  return Object.prototype.hasOwnProperty.call(REASON_KEYS, code) ? REASON_KEYS[code] : null;
}

export const CHAT_MIN_SPEEDUP = 1.2;
const DEFAULTS = { minSpeedup: 1.5, minCosine: 0.999, minCosineInt8: 0.99, maxRerankDiff: 0.01, maxRerankDiffInt8: 0.2 };

const num = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const isInt8 = (weights) => String(weights ?? '').toLowerCase() === 'int8';

// The thresholds one record is judged by: the minimum speed-up of its model, and the accuracy
// bound of its precision.
export function thresholdsFor(record, info = {}) {
  const model = record?.model ?? 'embedding';
  const int8 = isInt8(record?.weights);
  return {
    minSpeedup: model === 'chat' ? CHAT_MIN_SPEEDUP : num(info.minSpeedup, DEFAULTS.minSpeedup),
    minCosine: int8 ? num(info.minCosineInt8, DEFAULTS.minCosineInt8) : num(info.minCosine, DEFAULTS.minCosine),
    maxDiff: int8 ? num(info.maxRerankDiffInt8, DEFAULTS.maxRerankDiffInt8) : num(info.maxRerankDiff, DEFAULTS.maxRerankDiff),
  };
}

// GPU throughput over processor throughput; 0 when the processor rate is not positive.
export function speedupOf(record) {
  const cpu = num(record?.cpuCps, 0);
  return cpu > 0 ? num(record?.gpuCps, 0) / cpu : 0;
}

// "untested", "passed", "slower" or "failed".
export function evaluateTier(record, info = {}) {
  if (!record) return 'untested';
  const { minSpeedup, minCosine, maxDiff } = thresholdsFor(record, info);
  const speedup = speedupOf(record);
  const fast = num(record.cpuCps, 0) > 0 && speedup >= minSpeedup;
  let accurate;
  if (record.model === 'reranker') {
    accurate = num(record.maxDiff, Infinity) <= maxDiff && (num(record.gpuCps, 0) > 0 || num(record.cpuCps, 0) > 0);
  } else if (record.model === 'chat') {
    accurate = record.enabled === true || record.reason !== 'numerical_divergence';
  } else {
    accurate = num(record.minCosine, -Infinity) >= minCosine;
  }
  if (record.enabled === true && fast && accurate) return 'passed';
  if (!fast && (record.reason === 'speedup_below_threshold' || (record.enabled === true && accurate))) return 'slower';
  return 'failed';
}

// The rows of the window: the machine-wide device first (under the empty id), then every
// selectable device, in the order the back end lists them.
export function deviceRows(info = {}) {
  const devices = Array.isArray(info.devices) ? info.devices : [];
  const system = devices.filter((d) => d?.kind === 'system').map((d) => ({ ...d, id: '' }));
  const others = devices.filter((d) => d?.kind !== 'system' && d?.selectable);
  return [...system.slice(0, 1), ...others];
}

// The selection a window opens with: the given ids, else the discrete devices, else every row,
// else the configured device.
export function initialSelection(info = {}, ids = null) {
  if (Array.isArray(ids) && ids.length > 0) return [...ids];
  const rows = deviceRows(info);
  const discrete = rows.filter((r) => r.kind === 'discrete').map((r) => r.id);
  if (discrete.length > 0) return discrete;
  if (rows.length > 0) return rows.map((r) => r.id);
  return typeof info.selectedId === 'string' && info.selectedId ? [info.selectedId] : [];
}

export const isRunning = (snapshot) => snapshot?.state === 'running';

// The records the window judges: the run's while it has any, else the stored ones.
export function recordsInView(snapshot, info = {}) {
  const run = Array.isArray(snapshot?.records) ? snapshot.records : [];
  return run.length > 0 ? run : (Array.isArray(info.records) ? info.records : []);
}

export function recordFor(records, deviceId, model) {
  let found = null;
  for (const r of records) if ((r?.deviceId ?? '') === deviceId && r?.model === model) found = r;
  return found;
}

const stepsOf = (snapshot) => (Array.isArray(snapshot?.steps) ? snapshot.steps : []);
const inRun = (snapshot, deviceId) => isRunning(snapshot) && (snapshot.deviceIds ?? []).includes(deviceId);

// The pill of one model section: testing or queued while the device waits in a running run,
// otherwise the judged tier.
export function sectionPill(snapshot, deviceId, model, record, info = {}) {
  if (inRun(snapshot, deviceId) && !recordFor(snapshot.records ?? [], deviceId, model)) {
    const started = stepsOf(snapshot).some((s) => s.deviceId === deviceId && s.model === model);
    return started ? 'testing' : 'queued';
  }
  return evaluateTier(record, info);
}

// The step track (load, throughput, consistency) of a section of a device in the run, each with
// its state, or none when the track is not shown.
export function stepTrack(snapshot, deviceId, model) {
  if (!snapshot || !(snapshot.deviceIds ?? []).includes(deviceId)) return null;
  const steps = stepsOf(snapshot).filter((s) => s.deviceId === deviceId && s.model === model);
  // Chat shows its track once its steps started; a finished run only with the steps it reported.
  if (steps.length === 0 && (model === 'chat' || !isRunning(snapshot))) return null;
  return ['load', 'throughput', 'consistency'].map((kind) => ({
    step: kind,
    state: steps.find((s) => s.step === kind)?.state ?? 'pending',
  }));
}

// The device with the highest embedding throughput among the embedding records that pass.
export function bestDeviceId(records, info = {}) {
  let best = null;
  for (const r of records) {
    if (r?.model !== 'embedding' || evaluateTier(r, info) !== 'passed') continue;
    if (!best || num(r.gpuCps, 0) > num(best.gpuCps, 0)) best = r;
  }
  return best ? (best.deviceId ?? '') : null;
}

// The processor and device rates a section shows: from the record, or during a run from the
// machine-wide baseline step and the device's throughput step.
export function ratesFor(snapshot, deviceId, model, record) {
  if (record) return { cpu: num(record.cpuCps, 0), gpu: num(record.gpuCps, 0) };
  const steps = stepsOf(snapshot);
  const cpu = steps.find((s) => s.deviceId == null && s.model === model && s.step === 'cpu_baseline')?.value;
  const gpu = steps.find((s) => s.deviceId === deviceId && s.model === model && s.step === 'throughput')?.value;
  return { cpu: num(cpu, 0), gpu: num(gpu, 0) };
}

// The bars of two positive rates: the shares of the scale (percent) and the threshold mark.
export function barLayout(cpu, gpu, minSpeedup) {
  if (!(cpu > 0) || !(gpu > 0)) return null;
  const threshold = cpu * minSpeedup;
  const scale = Math.max(cpu, gpu, threshold);
  return { cpuPct: (cpu / scale) * 100, gpuPct: (gpu / scale) * 100, markPct: (threshold / scale) * 100, threshold };
}

// The verdict line of a section as a message key with its parameters.
export function verdictOf(tier, record, info = {}, { chatModelAbsent = false } = {}) {
  if (!record) {
    return chatModelAbsent ? { key: 'gui.rag.gpu_probe.chat_model_absent', params: {} } : { key: 'gui.rag.gpu_probe.untested_hint', params: {} };
  }
  const speedup = speedupOf(record);
  const { minSpeedup } = thresholdsFor(record, info);
  if (tier === 'passed') return { key: 'gui.rag.gpu_probe.verdict_passed', params: { value: speedup.toFixed(1) } };
  if (tier === 'slower') {
    return speedup < 1
      ? { key: 'gui.rag.gpu_probe.verdict_slower', params: { value: speedup.toFixed(2) } }
      : { key: 'gui.rag.gpu_probe.verdict_marginal', params: { value: speedup.toFixed(2), min: String(minSpeedup) } };
  }
  return { key: 'gui.rag.gpu_probe.verdict_disabled', params: {}, reason: record.reason ?? '' };
}

// The progress line and bar of a running run: the measuring step while the performance
// measurement runs, else prepare, the processor baseline, or the share of devices with an
// embedding record (at least 8 percent; 15 without devices).
export function runProgress(snapshot, { measuring = false } = {}) {
  if (measuring) return { key: 'gui.rag.perf.measuring', params: {}, percent: 80 };
  const steps = stepsOf(snapshot);
  const running = (kind) => steps.some((s) => s.step === kind && s.state === 'running');
  const devices = snapshot?.deviceIds ?? [];
  const done = devices.filter((id) => (snapshot.records ?? []).some((r) => (r.deviceId ?? '') === id && r.model === 'embedding')).length;
  const percent = devices.length === 0 ? 15 : Math.max(8, Math.round((done / devices.length) * 100));
  if (running('prepare')) return { key: 'gui.rag.gpu_probe.step_prepare', params: {}, percent };
  if (running('cpu_baseline')) return { key: 'gui.rag.gpu_probe.cpu_running', params: {}, percent };
  return { key: 'gui.rag.gpu_probe.summary_running', params: { done, total: devices.length }, percent };
}

// The embedding baseline rate once its step is done, else none.
export function baselineRate(snapshot) {
  const step = stepsOf(snapshot).find((s) => s.deviceId == null && s.model === 'embedding' && s.step === 'cpu_baseline' && s.state === 'done');
  return step && num(step.value, 0) > 0 ? step.value : null;
}

// "123 ms" below one second, else seconds with one decimal.
export function retrievalTimeText(ms) {
  if (!(typeof ms === 'number' && Number.isFinite(ms))) return null;
  return ms >= 1000 ? `${(ms / 1000).toFixed(1)} s` : `${Math.round(ms)} ms`;
}

// The advice after a done or cancelled run: whether the selected device's embedding record
// passed, failed, or is missing (none).
export function adviceKey(snapshot, info = {}) {
  if (!snapshot || !['done', 'cancelled'].includes(snapshot.state)) return null;
  const record = recordFor(recordsInView(snapshot, info), info.selectedId ?? '', 'embedding');
  if (!record) return null;
  return evaluateTier(record, info) === 'passed' ? 'gui.rag.gpu_probe.advice_enabled' : 'gui.rag.gpu_probe.advice_disabled';
}
