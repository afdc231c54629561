// Shared pieces of the page's browser tests: the page test host (asset table and real back end
// on 127.0.0.1), headless Chromium through playwright-core with the window's own bridge script
// routed to the host's control port, and the waits the cases use. Every wait is on a condition.
// Exit code of a runner: 0 passed, 1 failed, 77 skipped (no chromium or playwright-core here).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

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

export function startHost(hostPath) {
  const child = spawn(hostPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`host ended early (${code})`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/READY (\d+) (\d+) (.+)\n/);
      if (m) resolve({ child, page: Number(m[1]), control: Number(m[2]), home: m[3] });
    });
  });
}

// One test session: the host, the browser and the helpers bound to them.
export function createSession(chromium, host) {
  let browser = null;
  let eventPump = true;
  const control = async (route, body) => {
    const r = await fetch(`http://127.0.0.1:${host.control}${route}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return r.json();
  };
  const backend = async (cmd, args = {}, window = 'main') => {
    const reply = await control('/invoke', { cmd, args, window });
    if (!reply.ok) throw Object.assign(new Error(`${cmd} failed`), { reply: reply.error });
    return reply.value;
  };
  const origin = () => `http://127.0.0.1:${host.page}`;
  async function openPage({ width = 1200, height = 800 } = {}) {
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
    const context = await browser.newContext({ viewport: { width, height }, locale: 'en-US' });
    context.setDefaultTimeout(120000);
    const page = await context.newPage();
    page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
    page.on('console', (m) => { if (m.type() === 'error') console.log(`console: ${m.text()}`); });
    await context.exposeBinding('__lorvexPost', async (_source, text) => {
      const message = JSON.parse(text);
      const r = await fetch(`http://127.0.0.1:${host.control}/invoke`, { method: 'POST', body: JSON.stringify({ cmd: message.cmd, args: message.args }) });
      return JSON.stringify(await r.json());
    });
    const bridge = await (await fetch(`http://127.0.0.1:${host.control}/bridge.js`)).text();
    await context.addInitScript({
      content: `window.webkit = { messageHandlers: { lorvex: { postMessage: (t) => window.__lorvexPost(t) } } };\n${bridge}`,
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
    await browser?.close().catch(() => {});
    await control('/quit', {}).catch(() => {});
    host.child.stdin.end();
    host.child.removeAllListeners('exit');
    return new Promise((r) => {
      if (host.child.exitCode !== null) r(host.child.exitCode);
      else host.child.on('exit', (c) => r(c));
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
