// The page tests' bounded waits: a condition that never holds fails with what was awaited and the
// last value seen, a condition that comes true resolves with its value, a probe's own error ends
// the wait, a promise that does not settle in time fails with its name, and the copy a page gets
// runs with nothing but a page's globals. A test page refuses a waitForFunction with an async
// predicate (whose promise would end the wait at once), and waitInPage awaits such a probe.
import test from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { refuseAsyncPredicates, waitInPage } from '../page_tests/page_harness.mjs';
import { pageWaitsScript, waitFor, within } from '../page_tests/waits.mjs';

test('waitFor rejects with what was awaited and the last value seen when the condition never holds', async () => {
  let probes = 0;
  const started = Date.now();
  await assert.rejects(
    waitFor('the counter to reach 1000', () => ++probes, { until: (n) => n >= 1000, timeoutMs: 60, intervalMs: 5 }),
    (error) => {
      assert.match(error.message, /^waited 60 ms for the counter to reach 1000; last value seen: (\d+)$/);
      assert.equal(Number(error.message.match(/seen: (\d+)$/)[1]), probes);
      return true;
    },
  );
  assert.ok(probes > 1, `probed ${probes} times`);
  assert.ok(Date.now() - started >= 60);
});

test('waitFor shows texts and objects as JSON and cuts a long value', async () => {
  const cases = [
    [() => 'draft', /last value seen: "draft"$/],
    [() => ({ waiting: 0, released: 2 }), /last value seen: \{"waiting":0,"released":2\}$/],
    [() => undefined, /last value seen: undefined$/],
    [() => 'x'.repeat(1000), /last value seen: "x{399}\.\.\.$/],
  ];
  for (const [probe, message] of cases) {
    await assert.rejects(waitFor('a value', probe, { until: () => false, timeoutMs: 10, intervalMs: 1 }), message);
  }
});

test('waitFor resolves with the first value that satisfies the condition', async () => {
  let n = 0;
  const value = await waitFor('the third probe', async () => ({ n: ++n }), { until: (v) => v.n === 3, intervalMs: 1 });
  assert.deepEqual(value, { n: 3 });
  // Default condition: the first truthy value, at once when it is there.
  assert.equal(await waitFor('a ready value', () => 'ready', { timeoutMs: 0 }), 'ready');
  // Between probes it waits for the tick it is given.
  let ticks = 0;
  let m = 0;
  await waitFor('two ticks', () => ++m > 2, { nextTick: async () => { ticks += 1; } });
  assert.equal(ticks, 2);
});

test('waitFor ends with the probe\'s own error', async () => {
  let probes = 0;
  await assert.rejects(waitFor('a broken probe', () => { probes += 1; throw new Error('no host'); }), /^Error: no host$/);
  assert.equal(probes, 1);
});

test('within passes on what the promise settles with, or rejects with its name in time', async () => {
  assert.equal(await within('a resolved promise', Promise.resolve(7), 50), 7);
  await assert.rejects(within('a failed promise', Promise.reject(new Error('refused')), 50), /^Error: refused$/);
  await assert.rejects(within('a promise that never settles', new Promise(() => {}), 20), /^Error: waited 20 ms for a promise that never settles$/);
});

test('the page copy works with only the globals a page has', async () => {
  const page = { setTimeout, clearTimeout };
  page.window = page;
  vm.runInNewContext(pageWaitsScript, page);
  let n = 0;
  assert.equal(await page.__waitFor('the second probe', () => ++n, { until: (v) => v === 2, intervalMs: 1 }), 2);
  await assert.rejects(page.__waitFor('a flag', () => false, { timeoutMs: 10, intervalMs: 1 }), /waited 10 ms for a flag; last value seen: false/);
  await assert.rejects(page.__within('an event', new Promise(() => {}), 10), /waited 10 ms for an event/);
});

// A stand-in for a Playwright page: evaluate runs an expression in a context with a page's
// globals and the page's copy of the waits.
function fakePage() {
  const globals = { setTimeout, clearTimeout, JSON, Date, flag: false };
  globals.window = globals;
  const context = vm.createContext(globals);
  vm.runInContext(pageWaitsScript, context);
  const waited = [];
  return {
    globals,
    waited,
    evaluate: (expression) => vm.runInContext(expression, context),
    waitForFunction: (...args) => { waited.push(args); return Promise.resolve('waited'); },
  };
}

test('a test page refuses an async waitForFunction predicate and passes the rest on', async () => {
  const page = refuseAsyncPredicates(fakePage());
  await assert.rejects(page.waitForFunction(async () => true), /does not wait for an async predicate; use waitInPage/);
  assert.equal(page.waited.length, 0);
  const sync = (n) => n > 1;
  assert.equal(await page.waitForFunction(sync, 2, { timeout: 5 }), 'waited');
  assert.equal(await page.waitForFunction('document.ready'), 'waited');
  assert.deepEqual(page.waited, [[sync, 2, { timeout: 5 }], ['document.ready']]);
});

test('waitInPage awaits an async probe in the page, with its argument, within its bound', async () => {
  const page = fakePage();
  setTimeout(() => { page.globals.flag = true; }, 30);
  const value = await waitInPage(page, 'the flag', async (want) => {
    await Promise.resolve();
    return flag === want ? 'seen' : false;
  }, true, { intervalMs: 2 });
  assert.equal(value, 'seen');
  assert.equal(page.globals.flag, true);
  await assert.rejects(waitInPage(page, 'a flag that stays down', async () => false, null, { timeoutMs: 20, intervalMs: 2 }),
    /waited 20 ms for a flag that stays down; last value seen: false/);
});
