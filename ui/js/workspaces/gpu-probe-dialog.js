// The GPU detection window: the machine's hardware, the graphics devices to test, a detection run
// followed device by device for the embedding, reranker and chat engines, each result judged
// against the thresholds the back end reports, and the recommended settings applied.
//
// The run lives in the back end: every lorvex://gpu-probe event carries the whole run record, so
// the window is drawn from (run record, device information, retrieval status, performance
// profile) alone. Closing the window never stops a run; only cancel does. After a run that ended
// "done" the window also starts the performance measurement of retrieval once.
//
// createGpuProbeDialog(host) with
//   host.devices()            the answer of rag_gpu_devices (or null before it arrived)
//   host.status()             the retrieval status (or null)
//   host.profile()            the performance profile (or null)
//   host.onSettled()          a run or an action ended: the host reads devices and status again
//   host.onOptimized(result)  the answer of applying the recommendation
//   host.onProfileUpdated(p)  a new performance profile
// returns { update(snapshot), isOpen(), refresh(), open(ids, autoStart), destroy() }.
import { Api } from '../api.js';
import { attr, formatDate, html, t, text } from '../i18n.js';
import {
  MODELS, RAG_GPU_STATE_KEYS, adviceKey, barLayout, baselineRate, bestDeviceId, deviceRows, evaluateTier, gpuReasonKey, initialSelection,
  isRunning, ratesFor, recordFor, recordsInView, retrievalTimeText, runProgress, sectionPill, stepTrack, thresholdsFor,
  verdictOf, speedupOf,
} from '../gpu-probe-rules.js';
import { store } from '../store.js';
import { ensureStyleSheet } from '../style-sheets.js';
import { escapeHtml, formatError, icon } from '../ui.js';

const UNIT_KEYS = { embedding: 'gui.rag.gpu_probe.unit_dps', reranker: 'gui.rag.gpu_probe.unit_pps', chat: 'gui.rag.gpu_probe.unit_tps' };
const MODEL_KEYS = { embedding: 'gui.rag.gpu_probe.model_embedding', reranker: 'gui.rag.gpu_probe.model_reranker', chat: 'gui.rag.gpu_probe.model_chat' };
const KIND_KEYS = { discrete: 'gui.rag.gpu_probe.kind_discrete', integrated: 'gui.rag.gpu_probe.kind_integrated', system: 'gui.rag.gpu_probe.kind_system' };
const STEP_KEYS = { load: 'gui.rag.gpu_probe.step_load', throughput: 'gui.rag.gpu_probe.step_throughput', consistency: 'gui.rag.gpu_probe.step_consistency' };
const PILL_CLASSES = { passed: 'badge-success', slower: 'badge-warning', failed: 'badge-danger', testing: 'badge-info', queued: 'badge-neutral', untested: 'badge-neutral' };
const STEP_MARKS = { done: '✓', running: '…', failed: '✕', skipped: '–', pending: '·' };

const rate = (value) => (value >= 100 ? Math.round(value).toString() : value.toFixed(1));

// The text of a reason code: its message, or the code unchanged.
export function formatGpuReason(code) {
  const key = gpuReasonKey(code);
  return key ? t(key) : String(code ?? '');
}

// The engine a record ran on, as the details list names it.
function engineText(record, info) {
  if (record.model !== 'chat') return info?.directmlVersion || 'DirectML 1.15.4';
  const key = String(record.deviceId ?? '');
  const cuda = info?.cudaVersion || 'CUDA 12.8';
  if (/^cuda/i.test(key)) return cuda;
  if (/^vulkan/i.test(key)) return 'Vulkan';
  if (/^metal/i.test(key)) return 'Metal';
  const device = (info?.devices ?? []).find((d) => d.id === key);
  return device?.vendor === 'NVIDIA' ? cuda : 'Vulkan';
}

class GpuProbeDialog {
  constructor(host) {
    this.host = host ?? {};
    this.snapshot = null;
    this.selected = [];
    this.startError = '';
    this.starting = false;
    this.cancelling = false;
    this.optimizing = false;
    this.measuring = false;
    this.note = null;
    this.openDetails = new Set();
    this.destroyed = false;
    ensureStyleSheet('gpuProbe');
    this.el = document.createElement('dialog');
    this.el.id = 'gpu-probe-dialog';
    this.el.className = 'modal-card gpu-probe-dialog';
    this.el.setAttribute('aria-labelledby', 'gpu-probe-title');
    document.body.appendChild(this.el);
    this.el.addEventListener('cancel', (e) => { e.preventDefault(); this.close(); });
    this.el.addEventListener('click', (e) => this.onClick(e));
    this.el.addEventListener('change', (e) => this.onChange(e));
    this.el.addEventListener('toggle', (e) => this.onToggle(e), true);
  }

  info() { return this.host.devices?.() ?? null; }
  status() { return this.host.status?.() ?? null; }
  profile() { return this.host.profile?.() ?? null; }
  supported() { return this.info()?.supported !== false; }
  running() { return isRunning(this.snapshot); }
  isOpen() { return this.el.open; }

  open(ids = null, autoStart = false) {
    if (!this.running()) this.selected = initialSelection(this.info() ?? {}, ids);
    this.refresh();
    if (!this.el.open) this.el.showModal();
    if (autoStart) void this.start();
  }

  close() { if (this.el.open) this.el.close(); }

  destroy() {
    this.destroyed = true;
    this.close();
    this.el.remove();
  }

  update(snapshot) {
    const before = this.snapshot;
    this.snapshot = snapshot ?? null;
    if (this.running()) {
      this.selected = [...(this.snapshot.deviceIds ?? [])];
      this.startError = '';
    } else {
      this.cancelling = false;
      if (isRunning(before) && this.snapshot) {
        this.host.onSettled?.();
        if (this.snapshot.state === 'done') void this.measure();
      }
    }
    this.refresh();
  }

  async start() {
    if (this.starting || this.running() || this.optimizing) return;
    const rows = deviceRows(this.info() ?? {});
    const ids = rows.map((r) => r.id).filter((id) => this.selected.includes(id));
    this.startError = '';
    this.note = null;
    if (!this.supported() || ids.length === 0) {
      await this.measure();
      return;
    }
    this.starting = true;
    this.refresh();
    try {
      const first = await Api.ragGpuProbeStart({ deviceIds: ids });
      this.starting = false;
      this.update(first);
    } catch (error) {
      this.starting = false;
      this.startError = formatError(error);
      this.refresh();
    }
  }

  async measure() {
    if (this.measuring) return;
    this.measuring = true;
    this.refresh();
    try {
      const profile = await Api.ragPerfRedetect();
      this.host.onProfileUpdated?.(profile);
      this.host.onSettled?.();
    } catch {
      // The measurement is a bonus of the run: its failure leaves the run's results as they are.
    } finally {
      this.measuring = false;
      this.refresh();
    }
  }

  async cancel() {
    if (this.cancelling) return;
    this.cancelling = true;
    this.refresh();
    try {
      await Api.ragGpuProbeCancel();
    } catch (error) {
      this.cancelling = false;
      store.toast(error, 'error');
      this.refresh();
    }
  }

  async optimize(fromFooter) {
    if (this.optimizing) return;
    this.optimizing = true;
    this.startError = '';
    this.refresh();
    try {
      const result = await Api.ragPerfApplyRecommended();
      this.note = result?.outcome === 'gpu'
        ? { key: 'gui.rag.gpu_probe.optimize_gpu', params: { device: result.deviceName || result.deviceId || '' } }
        : { key: 'gui.rag.gpu_probe.optimize_cpu', params: {} };
      this.host.onOptimized?.(result);
      if (result?.profile) this.host.onProfileUpdated?.(result.profile);
      this.host.onSettled?.();
      this.optimizing = false;
      if (fromFooter) {
        this.close();
        store.toast(text('gui.rag.perf_unified.apply_success'), 'success');
      }
    } catch (error) {
      this.optimizing = false;
      this.startError = formatError(error);
    }
    this.refresh();
  }

  onClick(event) {
    const action = event.target.closest('[data-action]')?.dataset.action;
    if (!action) return;
    if (action === 'close' || action === 'background') this.close();
    else if (action === 'start') void this.start();
    else if (action === 'cancel') void this.cancel();
    else if (action === 'optimize') void this.optimize(true);
    else if (action === 'select-all') {
      this.selected = deviceRows(this.info() ?? {}).map((r) => r.id);
      this.refresh();
    }
  }

  onChange(event) {
    const box = event.target.closest('input[data-device]');
    if (!box || this.locked()) return;
    const id = box.dataset.device;
    this.selected = box.checked ? [...new Set([...this.selected, id])] : this.selected.filter((s) => s !== id);
    this.refresh();
  }

  onToggle(event) {
    const key = event.target?.dataset?.details;
    if (!key) return;
    if (event.target.open) this.openDetails.add(key);
    else this.openDetails.delete(key);
  }

  locked() { return this.starting || this.running(); }

  refresh() {
    if (this.destroyed) return;
    const scroll = this.el.querySelector('.modal-body')?.scrollTop ?? 0;
    // The open sections as drawn now (a toggle's event may not have arrived yet).
    for (const d of this.el.querySelectorAll('details[data-details]')) {
      if (d.open) this.openDetails.add(d.dataset.details);
      else this.openDetails.delete(d.dataset.details);
    }
    this.el.innerHTML = this.markup();
    const body = this.el.querySelector('.modal-body');
    if (body) body.scrollTop = scroll;
  }

  markup() {
    return `<div class="modal-header"><h2 id="gpu-probe-title" class="modal-title">${html('gui.rag.perf.hardware_test')}</h2>
      <button class="btn btn-icon btn-ghost" type="button" data-action="close" ${attr('aria-label', 'gui.close')} ${this.optimizing ? 'disabled' : ''}>${icon('x', 16)}</button></div>
      <div class="modal-body gpu-probe-body">${this.hostLine()}${this.phases()}${this.progressLine()}${this.toolbar()}${this.rows()}${this.summary()}</div>
      <div class="modal-footer gpu-probe-footer">${this.footer()}</div>`;
  }

  hostLine() {
    const h = this.info()?.host;
    if (!h) return '';
    return `<div class="gpu-probe-host">
      <div><span class="gpu-probe-muted">${html('gui.rag.gpu_probe.spec_cpu')}</span> <span class="gpu-probe-cpu">${escapeHtml(h.cpuBrand || '')}</span>
        ${html('gui.rag.gpu_probe.spec_cpu_value', { arch: h.arch ?? '', physical: h.physicalCores ?? 0, logical: h.logicalCores ?? 0 })}</div>
      <div><span class="gpu-probe-muted">${html('gui.rag.gpu_probe.spec_memory')}</span>
        ${html('gui.rag.gpu_probe.spec_memory_val', { total: h.totalMemoryMb ?? 0, avail: h.availableMemoryMb ?? 0 })}</div></div>`;
  }

  phases() {
    const profileState = this.profile()?.state;
    const gpuPhase = !this.supported()
      ? { cls: 'skipped', label: html('gui.rag.perf_unified.step_skipped_cpu') }
      : { cls: this.running() ? 'running' : (this.snapshot ? this.snapshot.state : 'pending'), label: html('gui.rag.gpu_probe.cpu_title') };
    const perfDone = profileState === 'ready' || profileState === 'fallback';
    const perfPhase = { cls: this.measuring ? 'running' : (perfDone ? 'done' : 'pending'), label: html('gui.rag.perf_unified.step_rerank') };
    return `<ol class="gpu-probe-phases">${[gpuPhase, perfPhase].map((p) => `<li class="gpu-probe-phase is-${escapeHtml(p.cls)}">${p.label}</li>`).join('')}</ol>`;
  }

  progressLine() {
    if (!this.running() && !this.measuring) return '';
    const p = runProgress(this.snapshot, { measuring: this.measuring });
    const base = !this.measuring ? baselineRate(this.snapshot) : null;
    const rateText = base ? `<span class="gpu-probe-baseline">${html(UNIT_KEYS.embedding, { value: rate(base) })}</span>` : '';
    return `<div class="gpu-probe-progress" role="status"><div class="gpu-probe-progress-line">${html(p.key, p.params)}${rateText}</div>
      <div class="progress"><span style="width:${p.percent}%"></span></div></div>`;
  }

  toolbar() {
    const rows = deviceRows(this.info() ?? {});
    if (rows.length === 0) return `<p class="gpu-probe-note gpu-probe-no-devices">${html('gui.rag.gpu_probe.no_devices')}</p>`;
    if (rows.length < 2) return '';
    const count = rows.filter((r) => this.selected.includes(r.id)).length;
    const all = !this.locked() && count < rows.length
      ? `<button class="btn btn-sm btn-ghost" type="button" data-action="select-all">${html('gui.rag.gpu_probe.select_all')}</button>` : '';
    return `<div class="gpu-probe-toolbar"><span>${html('gui.rag.gpu_probe.select_count', { selected: count, total: rows.length })}</span>${all}</div>`;
  }

  rows() {
    const info = this.info() ?? {};
    const records = recordsInView(this.snapshot, info);
    const best = bestDeviceId(records, info);
    const gpuOn = this.status()?.gpuEnabled === true || this.status()?.gpuState === 'enabled';
    return deviceRows(info).map((row) => {
      const checked = this.selected.includes(row.id);
      const badges = [
        row.kind && KIND_KEYS[row.kind] ? `<span class="badge badge-neutral">${html(KIND_KEYS[row.kind])}</span>` : '',
        gpuOn && (info.selectedId ?? '') === row.id ? `<span class="badge badge-info gpu-probe-in-use">${html('gui.rag.gpu_probe.in_use_badge')}</span>` : '',
        best !== null && best === row.id ? `<span class="badge badge-success gpu-probe-best">${html('gui.rag.gpu_probe.best_badge')}</span>` : '',
      ].join('');
      const subtitle = [row.vendor ? escapeHtml(row.vendor) : '',
        row.dedicatedMb > 0 ? html('gui.rag.gpu_probe.vram', { size: `${(row.dedicatedMb / 1024).toFixed(row.dedicatedMb % 1024 ? 1 : 0)} GB` }) : '',
        row.driver ? html('gui.rag.gpu_probe.driver', { version: row.driver }) : ''].filter(Boolean).join(' · ');
      return `<section class="gpu-probe-device" data-device-row="${escapeHtml(row.id)}">
        <label class="gpu-probe-device-head"><input type="checkbox" data-device="${escapeHtml(row.id)}" ${checked ? 'checked' : ''} ${this.locked() ? 'disabled' : ''}>
          <span class="gpu-probe-device-name">${escapeHtml(row.name || row.id)}</span>${badges}</label>
        ${subtitle ? `<div class="gpu-probe-device-sub">${subtitle}</div>` : ''}
        <div class="gpu-probe-sections">${MODELS.map((m) => this.section(row.id, m, records, info)).join('')}</div></section>`;
    }).join('');
  }

  section(deviceId, model, records, info) {
    const record = recordFor(records, deviceId, model);
    const pill = sectionPill(this.snapshot, deviceId, model, record, info);
    const track = stepTrack(this.snapshot, deviceId, model);
    const trackHtml = track
      ? `<ol class="gpu-probe-steps">${track.map((s) => `<li class="is-${escapeHtml(s.state)}"><span aria-hidden="true">${STEP_MARKS[s.state] ?? '·'}</span>${html(STEP_KEYS[s.step])}</li>`).join('')}</ol>` : '';
    const { minSpeedup } = thresholdsFor(record ?? { model }, info);
    const { cpu, gpu } = ratesFor(this.snapshot, deviceId, model, record);
    const bars = barLayout(cpu, gpu, minSpeedup);
    const barsHtml = bars ? `<div class="gpu-probe-bars" ${attr('aria-label', 'gui.rag.gpu_probe.bars_label')}>
        <div class="gpu-probe-bar"><span class="gpu-probe-bar-label">${html('gui.rag.gpu_probe.metric_cpu')}</span><span class="gpu-probe-bar-track"><span class="gpu-probe-bar-fill is-cpu" style="width:${bars.cpuPct.toFixed(1)}%"></span><span class="gpu-probe-bar-mark" style="left:${bars.markPct.toFixed(1)}%" ${attr('title', 'gui.rag.gpu_probe.threshold_mark', { value: rate(bars.threshold) })}></span></span><span class="gpu-probe-bar-value">${html(UNIT_KEYS[model], { value: rate(cpu) })}</span></div>
        <div class="gpu-probe-bar"><span class="gpu-probe-bar-label">${html('gui.rag.gpu_probe.metric_gpu')}</span><span class="gpu-probe-bar-track"><span class="gpu-probe-bar-fill is-gpu" style="width:${bars.gpuPct.toFixed(1)}%"></span></span><span class="gpu-probe-bar-value">${html(UNIT_KEYS[model], { value: rate(gpu) })}</span></div></div>` : '';
    const showVerdict = !(pill === 'testing' || pill === 'queued');
    const chatModelAbsent = model === 'chat' && !record && !this.running() && info.chatModelReady === false;
    let verdictHtml = '';
    if (showVerdict) {
      const v = verdictOf(pill, record, info, { chatModelAbsent });
      verdictHtml = `<div class="gpu-probe-verdict is-${escapeHtml(pill)}">${html(v.key, v.params)}${v.reason !== undefined ? ` <span class="gpu-probe-reason">${escapeHtml(formatGpuReason(v.reason))}</span>` : ''}</div>`;
    }
    return `<div class="gpu-probe-section" data-model="${model}">
      <div class="gpu-probe-section-head"><span>${html(MODEL_KEYS[model])}</span><span class="badge ${PILL_CLASSES[pill]} gpu-probe-pill" data-pill="${pill}">${html(`gui.rag.gpu_probe.pill_${pill}`)}</span></div>
      ${trackHtml}${barsHtml}${verdictHtml}${record ? this.details(deviceId, model, record, info) : ''}</div>`;
  }

  details(deviceId, model, record, info) {
    const key = `${deviceId}|${model}`;
    const th = thresholdsFor(record, info);
    const unit = UNIT_KEYS[model];
    const rows = [
      ['gui.rag.gpu_probe.detail_cpu', t(unit, { value: rate(Number(record.cpuCps) || 0) })],
      ['gui.rag.gpu_probe.detail_gpu', t(unit, { value: rate(Number(record.gpuCps) || 0) })],
      ['gui.rag.gpu_probe.detail_speedup', t('gui.rag.gpu_probe.metric_speedup', { value: speedupOf(record).toFixed(2), min: String(th.minSpeedup) })],
    ];
    if (model === 'embedding') rows.push(['gui.rag.gpu_probe.detail_cosine', `${Number(record.minCosine ?? 0).toFixed(4)} ≥ ${th.minCosine}`]);
    if (model === 'reranker') rows.push(['gui.rag.gpu_probe.detail_maxdiff', `${Number(record.maxDiff ?? 0).toFixed(4)} ≤ ${th.maxDiff}`]);
    if (model === 'chat') rows.push(['gui.rag.gpu_probe.detail_speedup_threshold', `${th.minSpeedup}×`]);
    rows.push(['gui.rag.gpu_probe.detail_weights', record.weights || '']);
    rows.push(['gui.rag.gpu_probe.detail_engine', engineText(record, info)]);
    if (record.testedAt > 0) rows.push(['gui.rag.gpu_probe.detail_tested_at', formatDate(new Date(record.testedAt * 1000).toISOString())]);
    if (record.reason) rows.push(['gui.rag.gpu_probe.detail_reason', record.reason]);
    return `<details class="gpu-probe-details" data-details="${escapeHtml(key)}" ${this.openDetails.has(key) ? 'open' : ''}>
      <summary>${html('gui.rag.gpu_probe.details')}</summary>
      <dl>${rows.map(([k, v]) => `<dt>${html(k)}</dt><dd>${escapeHtml(v)}</dd>`).join('')}</dl></details>`;
  }

  summary() {
    const parts = [];
    const s = this.snapshot;
    if (s && !this.running()) {
      if (s.state === 'cancelled') parts.push(`<p class="gpu-probe-outcome">${html('gui.rag.gpu_probe.summary_cancelled')}</p>`);
      else if (s.state === 'failed') parts.push(`<p class="gpu-probe-outcome is-failed">${html('gui.rag.gpu_probe.summary_failed')} <span>${escapeHtml(s.error || formatGpuReason(s.errorCode) || '')}</span></p>`);
      else if (s.state === 'done') parts.push(`<p class="gpu-probe-outcome">${html('gui.rag.gpu_probe.summary_done')}</p>`);
    }
    const advice = this.note ? html(this.note.key, this.note.params) : (adviceKey(s, this.info() ?? {}) ? html(adviceKey(s, this.info() ?? {})) : '');
    if (advice) parts.push(`<p class="gpu-probe-advice">${advice}</p>`);
    const p = this.profile();
    if (p) {
      const effective = p.effective ?? {};
      const facts = p.facts ?? {};
      const rerank = effective.rerank ?? {};
      const time = retrievalTimeText(rerank.estimatedMs);
      const isaKey = facts.hasAvx2 ? 'gui.rag.perf.isa_avx2' : 'gui.rag.perf.isa_basic';
      const rerankOn = rerank.state === 'on';
      parts.push(`<div class="gpu-probe-retrieval">
        <span>${time ? escapeHtml(time) : html(isaKey)}</span>
        <span>${html(MODEL_KEYS.reranker)}: ${html(rerankOn ? RAG_GPU_STATE_KEYS.enabled : RAG_GPU_STATE_KEYS.disabled)}</span>
        <span>${escapeHtml(String(effective.vectorPrecision ?? ''))}</span></div>
        <details class="gpu-probe-diagnostics"><summary>${html('gui.rag.gpu_probe.details')}</summary>
        <dl><dt>${html('gui.rag.gpu_probe.spec_cpu')}</dt><dd>${html('gui.rag.gpu_probe.spec_cpu_value', { arch: facts.arch ?? '', physical: facts.physicalCores ?? 0, logical: facts.logicalCores ?? 0 })}</dd>
        <dt>${html('gui.rag.perf.isa_label')}</dt><dd>${html(isaKey)}</dd>
        <dt>${html('gui.rag.perf.candidates_label')}</dt><dd>${escapeHtml(String(rerank.fusedTop ?? '–'))}</dd>
        <dt>${html('gui.rag.perf.budget_label')}</dt><dd>${escapeHtml(`${effective.budgetMb ?? 0} MB`)}</dd></dl></details>`);
    }
    return parts.join('');
  }

  footer() {
    if (this.running()) {
      return `<button class="btn" type="button" data-action="background">${html('gui.rag.gpu_probe.btn_background')}</button>
        <button class="btn btn-danger" type="button" data-action="cancel" ${this.cancelling ? 'disabled' : ''}>${html(this.cancelling ? 'gui.rag.gpu_probe.btn_cancelling' : 'gui.rag.gpu_probe.btn_cancel')}</button>`;
    }
    const info = this.info() ?? {};
    const rows = deviceRows(info);
    const selectedCount = rows.filter((r) => this.selected.includes(r.id)).length;
    let hint = '';
    if (this.startError) hint = `<span class="gpu-probe-hint is-error" role="alert">${escapeHtml(this.startError)}</span>`;
    else if (this.supported() && rows.length > 0 && selectedCount === 0) hint = `<span class="gpu-probe-hint">${html('gui.rag.gpu_probe.select_none')}</span>`;
    else if (this.status()?.indexing === true) hint = `<span class="gpu-probe-hint">${html('gui.rag.gpu_probe.indexing_note')}</span>`;
    else if (this.note) hint = `<span class="gpu-probe-hint">${html(this.note.key, this.note.params)}</span>`;
    const hasResults = (this.supported() && recordsInView(this.snapshot, info).some((r) => r.model === 'embedding')) || !!this.profile();
    // Without any device to test, start still runs the performance measurement.
    const startEnabled = (selectedCount > 0 || !this.supported() || rows.length === 0) && !this.starting && !this.optimizing && !this.measuring;
    const startKey = hasResults || this.snapshot ? 'gui.rag.perf_unified.retest' : 'gui.rag.perf_unified.start';
    return `${hint}<span class="gpu-probe-footer-gap"></span>
      <button class="btn" type="button" data-action="close" ${this.optimizing ? 'disabled' : ''}>${html('gui.rag.gpu_probe.btn_close')}</button>
      ${hasResults ? `<button class="btn" type="button" data-action="optimize" ${this.optimizing || this.starting ? 'disabled' : ''}>${html('gui.rag.perf_unified.apply_all')}</button>` : ''}
      <button class="btn btn-primary" type="button" data-action="start" ${startEnabled ? '' : 'disabled'}>${html(startKey)}</button>`;
  }
}

export function createGpuProbeDialog(host) {
  const dialog = new GpuProbeDialog(host);
  return {
    update: (snapshot) => dialog.update(snapshot),
    isOpen: () => dialog.isOpen(),
    refresh: () => dialog.refresh(),
    open: (ids, autoStart) => dialog.open(ids, autoStart),
    destroy: () => dialog.destroy(),
  };
}

export { evaluateTier };
