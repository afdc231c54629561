// Browser cases of the GPU detection window on the real page against the real back end: the
// window over the machine's own device list (this machine has no graphics adapter, so its list
// is whatever the back end reports), applying the recommendation, and a detection run followed
// through its run records. The run records and the device list of the run case are handed to
// the window as the back end's events and answers carry them (a probe on a graphics adapter
// cannot run here); every command the window sends goes to the real dispatcher.
import assert from 'node:assert/strict';
import path from 'node:path';

const DEVICE_A = '10de:2684:889e1043:a1';
const DEVICE_B = '8086:46a6:889e1043:0c';

// A device list as rag_gpu_devices answers it, with an int8 embedding record of device A.
function deviceInfo() {
  return {
    supported: true,
    devices: [
      { id: DEVICE_A, name: 'NVIDIA GeForce RTX 4090', vendor: 'NVIDIA', kind: 'discrete', dedicatedMb: 24576, driver: '550.54', selectable: true, index: 0 },
      { id: DEVICE_B, name: 'Intel Iris Xe Graphics', vendor: 'Intel', kind: 'integrated', dedicatedMb: 0, driver: '', selectable: true, index: 1 },
    ],
    selectedId: DEVICE_A,
    accelerator: 'auto',
    minSpeedup: 1.5, minCosine: 0.999, minCosineInt8: 0.99, maxRerankDiff: 0.01, maxRerankDiffInt8: 0.2,
    records: [],
    host: { cpuBrand: 'Test CPU 5000', physicalCores: 8, logicalCores: 16, totalMemoryMb: 32768, availableMemoryMb: 20000, arch: 'x86_64', hasAvx2: true },
    chatModelReady: false,
    cudaVersion: 'CUDA 12.4',
    directmlVersion: 'DirectML 1.15.4',
  };
}

const record = (deviceId, model, fields) => ({
  key: 'ort', model, modelId: 'm', deviceId, deviceName: '', weights: 'int8', enabled: true, reason: '',
  cpuCps: 20, gpuCps: 60, minCosine: 0.995, maxDiff: 0, testedAt: 1766000000, ...fields,
});

export function gpuProbeCases(h) {
  const { openPage, load } = h;

  // Creates the window in the page with a host whose answers the test sets (window.__probe).
  const mount = (page, info) => page.evaluate(async (deviceList) => {
    const { Api } = await import('/js/api.js');
    const { createGpuProbeDialog } = await import('/js/workspaces/gpu-probe-dialog.js');
    const state = {
      info: deviceList ?? await Api.ragGpuDevices(),
      status: await Api.ragStatus(),
      profile: null,
      settled: 0, optimized: [], profiles: 0,
    };
    state.dialog = createGpuProbeDialog({
      devices: () => state.info,
      status: () => state.status,
      profile: () => state.profile,
      onSettled: () => { state.settled += 1; },
      onOptimized: (r) => { state.optimized.push(r); },
      onProfileUpdated: (p) => { state.profile = p; state.profiles += 1; },
    });
    window.__probe = state;
    return { devices: state.info.devices.length, cpuBrand: state.info.host.cpuBrand };
  }, info);
  const probe = (page, fn, arg) => page.evaluate(fn, arg);
  const pills = (page) => page.$$eval('.gpu-probe-device', (rows) => rows.map((r) => ({
    id: r.dataset.deviceRow,
    pills: [...r.querySelectorAll('.gpu-probe-pill')].map((p) => p.dataset.pill),
    checked: r.querySelector('input[type=checkbox]').checked,
    locked: r.querySelector('input[type=checkbox]').disabled,
  })));
  const shoot = async (page, name) => {
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 900 });
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`) });
    }
    await page.setViewportSize({ width: 1200, height: 900 });
  };

  return {
    async gpu_probe_dialog_over_the_machines_devices() {
      const { page } = await openPage({ width: 1200, height: 900 });
      await load(page);
      const mounted = await mount(page, null);
      await probe(page, async () => {
        const { Api } = await import('/js/api.js');
        window.__probe.profile = await Api.ragPerfProfile();
        window.__probe.dialog.open();
      });
      await page.waitForSelector('#gpu-probe-dialog[open]');
      // The host line carries the back end's processor.
      assert.ok((await page.textContent('.gpu-probe-host')).includes(mounted.cpuBrand));
      const rows = await page.locator('.gpu-probe-device').count();
      if (mounted.devices === 0) {
        assert.equal(rows, 0);
        assert.equal(await page.locator('.gpu-probe-no-devices').count(), 1);
        assert.ok(!(await page.textContent('.gpu-probe-footer')).includes('Select at least one device'));
        // Nothing to test on a graphics device: start runs only the performance measurement.
        const before = await probe(page, () => window.__probe.profiles);
        await page.click('#gpu-probe-dialog [data-action=start]');
        await page.waitForFunction((n) => window.__probe.profiles > n, before);
        assert.equal(await probe(page, async () => (await import('/js/api.js')).Api.ragGpuProbeSnapshot()), null);
      } else {
        assert.ok(rows >= 1);
      }
      await shoot(page, 'gpu-probe-machine');
      // With a profile the recommendation can be applied: the real command answers, the window
      // closes with its toast and the host hears of it.
      await page.click('#gpu-probe-dialog [data-action=optimize]');
      await page.waitForFunction(() => window.__probe.optimized.length === 1);
      const outcome = await probe(page, () => window.__probe.optimized[0].outcome);
      assert.ok(['gpu', 'cpu', 'untested'].includes(outcome));
      await page.waitForSelector('#gpu-probe-dialog:not([open])', { state: 'attached' });
      await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Recommended settings applied')));
      assert.ok(await probe(page, () => window.__probe.settled) >= 1);
      assert.ok(await probe(page, () => window.__probe.profiles) >= 1);
    },

    async gpu_probe_dialog_follows_a_run() {
      const { page } = await openPage({ width: 1200, height: 900 });
      await load(page);
      await mount(page, deviceInfo());
      await probe(page, () => window.__probe.dialog.open());
      await page.waitForSelector('#gpu-probe-dialog[open]');
      // Opening selects the discrete device; two rows give the count and "select all".
      let state = await pills(page);
      assert.deepEqual(state.map((r) => [r.id, r.checked, r.locked]), [[DEVICE_A, true, false], [DEVICE_B, false, false]]);
      assert.ok((await page.textContent('.gpu-probe-toolbar')).includes('1 of 2 selected'));
      assert.deepEqual(state[0].pills, ['untested', 'untested', 'untested']);
      // Chat without a downloaded chat model says so.
      assert.ok((await page.textContent(`[data-device-row="${DEVICE_A}"] [data-model=chat]`)).includes('Download the on-device chat model'));

      // Start goes to the real back end, which has no embedding model here: its refusal is shown
      // in the footer and nothing runs.
      await page.click('#gpu-probe-dialog [data-action=start]');
      await page.waitForSelector('.gpu-probe-hint.is-error');
      assert.ok((await page.textContent('.gpu-probe-hint.is-error')).includes('The on-device embedding model is not ready yet'));
      assert.equal(await probe(page, async () => {
        const { Api } = await import('/js/api.js');
        return Api.ragGpuProbeSnapshot();
      }), null);

      // A run another view started: the selection follows its devices and is locked.
      await probe(page, ([a, b]) => window.__probe.dialog.update({
        runId: 'r1', state: 'running', trigger: 'manual', errorCode: '', error: '', deviceIds: [a, b],
        steps: [
          { deviceId: null, model: 'embedding', step: 'prepare', state: 'done', value: null },
          { deviceId: null, model: 'embedding', step: 'cpu_baseline', state: 'done', value: 20 },
          { deviceId: a, model: 'embedding', step: 'load', state: 'done', value: null },
          { deviceId: a, model: 'embedding', step: 'throughput', state: 'running', value: 58 },
        ],
        records: [],
      }), [DEVICE_A, DEVICE_B]);
      state = await pills(page);
      assert.deepEqual(state.map((r) => [r.checked, r.locked]), [[true, true], [true, true]]);
      assert.equal(state[0].pills[0], 'testing');
      assert.equal(state[1].pills[0], 'queued');
      assert.ok((await page.textContent('.gpu-probe-progress')).includes('Testing devices: 0 of 2 done'));
      assert.equal(await page.locator(`[data-device-row="${DEVICE_A}"] [data-model=embedding] .gpu-probe-bar`).count(), 2);
      await shoot(page, 'gpu-probe-running');

      // Cancel reaches the real back end (no run there: it answers {}) and waits for the run's end.
      await page.click('#gpu-probe-dialog [data-action=cancel]');
      await page.waitForSelector('#gpu-probe-dialog [data-action=cancel]:disabled');
      assert.ok((await page.textContent('#gpu-probe-dialog [data-action=cancel]')).includes('Stopping'));
      // Closing keeps the run; reopening shows it again, still locked.
      await page.click('#gpu-probe-dialog [data-action=background]');
      await page.waitForSelector('#gpu-probe-dialog:not([open])', { state: 'attached' });
      await probe(page, () => window.__probe.dialog.open());
      state = await pills(page);
      assert.deepEqual(state.map((r) => r.locked), [true, true]);

      // The run ends: the host settles, the measurement runs against the real back end, the
      // records are judged (int8 at 0.995 passes; 1.3 times faster is marginal for embedding).
      await probe(page, ([a, b, ra, rb, rc]) => window.__probe.dialog.update({
        runId: 'r1', state: 'done', trigger: 'manual', errorCode: '', error: '', deviceIds: [a, b],
        steps: [], records: [ra, rb, rc],
      }), [DEVICE_A, DEVICE_B, record(DEVICE_A, 'embedding', {}),
        record(DEVICE_B, 'embedding', { gpuCps: 26, enabled: false, reason: 'speedup_below_threshold' }),
        record(DEVICE_B, 'chat', { gpuCps: 26, weights: 'q4' })]);
      await page.waitForFunction(() => window.__probe.profiles >= 1 && window.__probe.settled >= 2);
      state = await pills(page);
      assert.deepEqual(state.map((r) => r.pills), [['passed', 'untested', 'untested'], ['slower', 'untested', 'passed']]);
      assert.deepEqual(state.map((r) => r.locked), [false, false]);
      assert.equal(await page.locator(`[data-device-row="${DEVICE_A}"] .gpu-probe-best`).count(), 1);
      assert.ok((await page.textContent(`[data-device-row="${DEVICE_B}"] [data-model=embedding] .gpu-probe-verdict`)).includes('1.30× faster, below the 1.5× needed'));
      assert.ok((await page.textContent('.gpu-probe-outcome')).includes('The test is complete.'));
      assert.ok((await page.textContent('.gpu-probe-advice')).includes('The selected GPU passed'));
      assert.ok((await page.textContent('#gpu-probe-dialog [data-action=start]')).includes('Test again'));
      // The details of a record stay open across redraws.
      await page.click(`[data-device-row="${DEVICE_A}"] [data-model=embedding] summary`);
      await probe(page, () => window.__probe.dialog.refresh());
      assert.equal(await page.locator(`[data-device-row="${DEVICE_A}"] [data-model=embedding] details[open]`).count(), 1);
      assert.ok((await page.textContent(`[data-device-row="${DEVICE_A}"] [data-model=embedding] details`)).includes('0.9950 ≥ 0.99'));
      await shoot(page, 'gpu-probe-done');

      // A failed run names its error.
      await probe(page, () => window.__probe.dialog.update({ runId: 'r2', state: 'running', trigger: 'manual', errorCode: '', error: '', deviceIds: [], steps: [], records: [] }));
      await probe(page, () => window.__probe.dialog.update({ runId: 'r2', state: 'failed', trigger: 'manual', errorCode: 'RAG_GPU_ENGINE_MISSING', error: '', deviceIds: [], steps: [], records: [] }));
      assert.ok((await page.textContent('.gpu-probe-outcome.is-failed')).includes('the GPU engine is not installed'));
      await probe(page, () => window.__probe.dialog.destroy());
      assert.equal(await page.locator('#gpu-probe-dialog').count(), 0);
    },
  };
}
