// Shared pieces of the page's browser tests: the page test host (asset table and real back end
// on 127.0.0.1), headless Chromium through playwright-core with the window's own bridge script
// routed to the host's control port, and the waits the cases use. Every wait is on a condition
// and has a time limit (waits.mjs); a page gets the same waits as window.__waitFor/__within.
// Exit code of a runner: 0 passed, 1 failed, 77 skipped (no chromium or playwright-core here).
//
// runCase runs one case with its own host and browser. runCases runs a list of cases in one
// process: launching node, playwright and Chromium is most of a short case's time, so the cases
// share one browser, while each still gets a fresh host (its own home, back end and records) and
// a fresh browser context (its own storage), as it would alone.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pageWaitsScript, WAIT_LIMIT_MS, waitFor, within } from './waits.mjs';

export const CHROMIUM = process.env.LORVEX_CHROMIUM ?? '/usr/bin/chromium';

export function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(77);
}

export function loadPlaywright() {
  if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (Debian package chromium)`);
  try {
    const require = createRequire(path.join(process.env.LORVEX_NODE_MODULES || '/nonexistent', 'x.js'));
    return require('playwright-core').chromium;
  } catch {
    return skip('playwright-core is missing: run scripts/setup');
  }
}

export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'];

// Playwright's waitForFunction takes any truthy value of its predicate as the end of the wait,
// and the promise an async predicate returns is truthy at once: such a wait would return at
// the first poll whatever the condition. A page of these tests refuses one; a condition that
// needs an import (a store or manager module) goes through waitInPage instead.
export function refuseAsyncPredicates(page) {
  const wait = page.waitForFunction.bind(page);
  page.waitForFunction = (predicate, ...rest) => {
    if (typeof predicate === 'function' && predicate.constructor.name === 'AsyncFunction') {
      return Promise.reject(new Error(`waitForFunction does not wait for an async predicate; use waitInPage: ${predicate}`));
    }
    return wait(predicate, ...rest);
  };
  return page;
}

// Waits in the page, for at most `timeoutMs`, until `probe(arg)` (synchronous or async, run in
// the page) gives a truthy value, and resolves with that value; a time-out fails with `what`
// and the last value seen (window.__waitFor of waits.mjs).
export function waitInPage(page, what, probe, arg = null, { timeoutMs = WAIT_LIMIT_MS, intervalMs = 20 } = {}) {
  // Sent as source, as page.evaluate sends a function, so the probe runs in the page.
  const options = JSON.stringify({ timeoutMs, intervalMs });
  return page.evaluate(`window.__waitFor(${JSON.stringify(what)}, () => (${probe})(${JSON.stringify(arg)}), ${options})`);
}

// Waits until the page's store value of `key` satisfies `until` (a function run here, in node)
// and resolves with that value.
export function waitStore(page, key, what, until, { timeoutMs = WAIT_LIMIT_MS } = {}) {
  const read = () => page.evaluate(async (k) => (await import('/js/store.js')).store.get(k), key);
  return waitFor(what, read, { until, timeoutMs });
}

export function launchBrowser(chromium, extraArgs = []) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...extraArgs] });
}

// How long a call to the host's control port may take: the longest is a chat set-up that waits
// up to 60 s for the index runner.
const CONTROL_LIMIT_MS = 120000;

// Starts the page test host and resolves once it printed its READY line; a host that has not by
// the time limit is ended and the start fails with what it printed.
export function startHost(hostPath) {
  const suppressions = path.join(path.dirname(new URL(import.meta.url).pathname), 'lsan_suppressions.txt');
  const lsan = [process.env.LSAN_OPTIONS, `suppressions=${suppressions}`].filter(Boolean).join(':');
  const child = spawn(hostPath, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, LSAN_OPTIONS: lsan } });
  let out = '';
  const ready = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`host ended early (${code})`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/READY (\d+) (\d+) (.+)\n/);
      if (m) resolve({ child, page: Number(m[1]), control: Number(m[2]), home: m[3] });
    });
  });
  return within('the page test host\'s READY line', ready, WAIT_LIMIT_MS).catch((error) => {
    child.removeAllListeners('exit');
    child.kill('SIGKILL');
    throw new Error(`${error.message}; it printed: ${JSON.stringify(out)}`);
  });
}

// A request to the host's control port, failed with the route's name when it takes too long.
async function controlFetch(url, init) {
  try {
    return await fetch(url, { ...init, signal: AbortSignal.timeout(CONTROL_LIMIT_MS) });
  } catch (error) {
    if (error?.name === 'TimeoutError') throw new Error(`waited ${CONTROL_LIMIT_MS} ms for the host to answer ${url}`);
    throw error;
  }
}

// One test session: the host, the browser and the helpers bound to them. With
// `options.browser` (a browser the caller launched and closes) each page opens in a new context
// of that browser, closed with the session; without it the session launches its own browser.
export function createSession(chromium, host, options = {}) {
  const shared = options.browser ?? null;
  let browser = null;
  const contexts = [];
  let eventPump = true;
  const control = async (route, body) => {
    const r = await controlFetch(`http://127.0.0.1:${host.control}${route}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return r.json();
  };
  const backend = async (cmd, args = {}, window = 'main') => {
    const reply = await control('/invoke', { cmd, args, window });
    if (!reply.ok) throw Object.assign(new Error(`${cmd} failed`), { reply: reply.error });
    return reply.value;
  };
  const origin = () => `http://127.0.0.1:${host.page}`;
  // Unless a case asks for a first run, the page starts as for a user who already answered the
  // first-run guide (sign-in skipped, mode question put off twice), so the guide stays closed.
  const answeredGuide = "try { localStorage.setItem('lorvex.ui.onboarding.skips', '2'); " +
    "localStorage.setItem('lorvex.ui.onboarding.login_dismissed', '1'); } catch {}\n";
  async function openPage({ width = 1200, height = 800, firstRun = false, timezoneId = undefined } = {}) {
    if (!shared) browser = await launchBrowser(chromium);
    const context = await (shared ?? browser).newContext({ viewport: { width, height }, locale: 'en-US', timezoneId });
    contexts.push(context);
    context.setDefaultTimeout(120000);
    context.on('page', refuseAsyncPredicates);
    const page = refuseAsyncPredicates(await context.newPage());
    page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
    page.on('console', (m) => { if (m.type() === 'error') console.log(`console: ${m.text()}`); });
    await context.exposeBinding('__lorvexPost', async (_source, text) => {
      const message = JSON.parse(text);
      const r = await controlFetch(`http://127.0.0.1:${host.control}/invoke`, { method: 'POST', body: JSON.stringify({ cmd: message.cmd, args: message.args }) });
      return JSON.stringify(await r.json());
    });
    const bridge = await (await controlFetch(`http://127.0.0.1:${host.control}/bridge.js`)).text();
    await context.addInitScript({
      content: `${firstRun ? '' : answeredGuide}${pageWaitsScript}window.webkit = { messageHandlers: { lorvex: { postMessage: (t) => window.__lorvexPost(t) } } };\n${bridge}`,
    });
    (async () => {
      let after = 0;
      while (eventPump) {
        let list = [];
        try { list = await control(`/events?after=${after}`); } catch { break; }
        for (const e of list) {
          after = e.index;
          await page.evaluate(([n, p]) => window.__LORVEX_EMIT__?.(n, p), [e.name, e.payload]).catch(() => {});
        }
      }
    })();
    return { context, page };
  }
  async function load(page, hash = '') {
    await page.goto(`${origin()}/index.html${hash}`);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 120000 });
  }
  const waitRoute = (page, name) => page.waitForFunction((n) => {
    const v = document.querySelector('#workspace-container .workspace-view');
    return v?.dataset.route === n && !v.querySelector('.loading-state');
  }, name, { timeout: 120000 });
  async function close() {
    eventPump = false;
    for (const context of contexts) await context.close().catch(() => {});
    await browser?.close().catch(() => {});
    await control('/quit', {}).catch(() => {});
    host.child.stdin.end();
    host.child.removeAllListeners('exit');
    const exited = new Promise((r) => {
      if (host.child.exitCode !== null) r(host.child.exitCode);
      else host.child.on('exit', (c) => r(c));
    });
    // A host that does not end is killed; the case fails with that as its host's exit.
    return within('the page test host to exit', exited, WAIT_LIMIT_MS).catch((error) => {
      host.child.kill('SIGKILL');
      return error.message;
    });
  }
  return { control, backend, origin, openPage, load, waitRoute, close };
}

// Runs one named case of a table with a fresh host; the host is built with the sanitizers, so
// a finding or a crash (another exit code) fails the case too.
export async function runCase(cases, caseName, hostPath, body) {
  if (!cases[caseName]) {
    console.error(`unknown case ${caseName}; cases: ${Object.keys(cases).join(', ')}`);
    process.exit(2);
  }
  const chromium = loadPlaywright();
  const shots = process.env.LORVEX_PAGE_SHOTS || mkdtempSync(path.join(tmpdir(), 'lorvex-page-shots-'));
  let failed = false;
  let session = null;
  try {
    const host = await startHost(hostPath);
    session = createSession(chromium, host);
    await body(session, host, shots);
  } catch (error) {
    failed = true;
    console.error(`FAILED ${caseName}:`, error?.reply ?? '', error);
  } finally {
    if (session) {
      const code = await session.close();
      if (code !== 0) {
        failed = true;
        console.error(`FAILED ${caseName}: the page test host ended with ${code}`);
      }
    }
    if (!process.env.LORVEX_PAGE_SHOTS) rmSync(shots, { recursive: true, force: true });
  }
  if (!failed) console.log(`PASSED ${caseName}`);
  process.exit(failed ? 1 : 0);
}

// Runs the named cases of a table one after another in this process with one shared browser;
// each case gets a fresh host and its own browser contexts (createSession), so a case sees what
// it would see alone. body(session, host, shots, caseName) runs one case. Every case is run even
// after one fails; each prints "PASSED <case>" or "FAILED <case>: ..." and the run ends with a
// summary naming the failed cases. A sanitizer finding or crash of a case's host fails that case.
// `browserArgs` are extra Chromium switches of the runner (for example a fake microphone).
export async function runCases(cases, caseNames, hostPath, body, { browserArgs = [] } = {}) {
  const unknown = caseNames.filter((name) => !cases[name]);
  if (caseNames.length === 0 || unknown.length > 0) {
    console.error(`unknown case ${unknown.join(', ')}; cases: ${Object.keys(cases).join(', ')}`);
    process.exit(2);
  }
  const chromium = loadPlaywright();
  const shots = process.env.LORVEX_PAGE_SHOTS || mkdtempSync(path.join(tmpdir(), 'lorvex-page-shots-'));
  const failures = [];
  let browser = null;
  for (const caseName of caseNames) {
    console.log(`--- ${caseName}`);
    const started = performance.now();
    let failed = false;
    let session = null;
    try {
      // A browser that crashed or was closed in the last case is replaced.
      if (!browser?.isConnected()) {
        await browser?.close().catch(() => {});
        browser = await launchBrowser(chromium, browserArgs);
      }
      const host = await startHost(hostPath);
      session = createSession(chromium, host, { browser });
      await body(session, host, shots, caseName);
    } catch (error) {
      failed = true;
      console.error(`FAILED ${caseName}:`, error?.reply ?? '', error);
    } finally {
      if (session) {
        const code = await session.close();
        if (code !== 0) {
          failed = true;
          console.error(`FAILED ${caseName}: the page test host ended with ${code}`);
        }
      }
    }
    const seconds = ((performance.now() - started) / 1000).toFixed(1);
    if (failed) failures.push(caseName);
    else console.log(`PASSED ${caseName} (${seconds} s)`);
  }
  await browser?.close().catch(() => {});
  if (!process.env.LORVEX_PAGE_SHOTS) rmSync(shots, { recursive: true, force: true });
  const passed = caseNames.length - failures.length;
  console.log(`${passed} of ${caseNames.length} cases passed`);
  if (failures.length > 0) console.error(`FAILED cases: ${failures.join(', ')}`);
  process.exit(failures.length > 0 ? 1 : 0);
}
