// Browser tests of the real page against the real back end.
//
// Usage: node run_page_test.mjs <case>[,<case>...] <path of lorvex_page_test_host>
// (several cases run one after another with one browser, each with a fresh host: runCases)
//
// Starts the page test host (the asset table and the dispatcher on 127.0.0.1), launches Debian's
// headless Chromium through playwright-core (no browser download) and gives the page the same
// global object the desktop window injects: the window's own bridge script, whose message
// channel is routed to the host's control port. Native file dialogs are answered through that
// control port, which the page itself cannot reach. Every wait is on a condition and has a time
// limit (waits.mjs); nothing sleeps.
// Exit code 0: passed, 1: failed, 77: skipped (no chromium or playwright-core here).
import { readFileSync } from 'node:fs';
import { inflateSync } from 'node:zlib';
import path from 'node:path';
import assert from 'node:assert/strict';
import { chatRegistryCases } from './chat_registry_cases.mjs';
import { collabCases } from './collab_cases.mjs';
import { decisionCases } from './decision_cases.mjs';
import { gpuProbeCases } from './gpu_probe_cases.mjs';
import { libraryCases } from './library_cases.mjs';
import { libraryImportCases } from './library_import_cases.mjs';
import { libraryProcessingCases } from './library_processing_cases.mjs';
import { localEngineCases } from './local_engine_cases.mjs';
import { mobileSyncCases } from './mobile_sync_cases.mjs';
import { platformCases } from './platform_cases.mjs';
import { providerCases } from './provider_cases.mjs';
import { ragModelCases } from './rag_model_cases.mjs';
import { ragSettingsCases } from './rag_settings_cases.mjs';
import { remoteCases } from './remote_cases.mjs';
import { runCases, waitInPage, waitStore } from './page_harness.mjs';
import { settingsCases } from './settings_cases.mjs';
import { skillsCases } from './skills_cases.mjs';
import { storageCases } from './storage_cases.mjs';
import { waitFor } from './waits.mjs';

const [caseList, hostPath] = process.argv.slice(2);
const EXPECTED_CSP = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; connect-src 'self'; img-src 'self' data: https:; media-src 'self' blob: https:; style-src 'self' 'unsafe-inline'; form-action 'none'; base-uri 'self'; object-src 'none'; frame-ancestors 'none'";

// The running case's host, browser session (page_harness.mjs) and screenshot folder, set when it
// starts.
let session;
let host;
let shots;
const control = (route, body) => session.control(route, body);
const backend = (cmd, args, window) => session.backend(cmd, args, window);
const openPage = (options) => session.openPage(options);
const origin = () => session.origin();
const load = (page, hash) => session.load(page, hash);
const waitRoute = (page, name) => session.waitRoute(page, name);
const route = (page) => page.evaluate(() => document.querySelector('#workspace-container .workspace-view')?.dataset.route ?? null);
const storeGet = (page, key) => page.evaluate(async (k) => (await import('/js/store.js')).store.get(k), key);
// The first pixel of a PNG (8-bit RGB or RGBA, as Chromium writes them) as [r, g, b].
function pngPixel(buffer) {
  let offset = 8;
  const idat = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('ascii', offset + 4, offset + 8);
    const data = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IDAT') idat.push(data);
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  // The filter byte, then the channels: the first pixel of the first row has no neighbours to be
  // predicted from, so every PNG filter leaves it as stored.
  return [raw[1], raw[2], raw[3]];
}

// --- The cases -----------------------------------------------------------------------------

const cases = {
  async vault_home_creates_and_closes_a_vault() {
    const { page } = await openPage();
    await load(page);
    await waitRoute(page, 'vault-home');
    assert.equal(await page.textContent('.welcome-title'), 'Welcome to LorVEX');
    await page.screenshot({ path: path.join(shots, 'vault-home.png') });
    // A cancelled pick changes nothing and raises no toast.
    await control('/dialog', { answer: null });
    await page.click('#vault-home-create');
    // The click's handler runs after the click returns: wait until the dialog was asked for.
    let rec = await waitFor('the save dialog to be asked for', () => control('/record'), { until: (r) => r.dialogs.length > 0, intervalMs: 100 });
    await waitInPage(page, 'no operation and the create button enabled', async () =>
      (await import('/js/store.js')).store.get('operations').length === 0 && !document.querySelector('#vault-home-create:disabled'));
    rec = await control('/record');
    assert.equal(rec.dialogs.length, 1);
    assert.equal(await page.locator('.toast').count(), 0);
    // Create: the save dialog answers a new file; the vault is made, opened and shown.
    const file = path.join(host.home, 'first.vault');
    await control('/dialog', { answer: [file] });
    await page.click('#vault-home-create');
    await waitRoute(page, 'local-library');
    assert.equal(await page.textContent('#topbar-vault-name'), 'first.vault');
    const status = await backend('vault_get_status');
    assert.equal(status.open, true);
    assert.equal(status.vault_path, file);
    assert.equal(await page.isEnabled('#btn-import'), true);
    // Close from the vault switcher: back to the welcome screen with the success toast.
    await page.click('#btn-vault-switcher');
    await page.click('#btn-vsp-close');
    await waitRoute(page, 'vault-home');
    await page.waitForSelector('.toast-success');
    assert.equal((await backend('vault_get_status')).open, false);
    assert.equal(await page.textContent('#topbar-vault-name'), 'No knowledge base open');
    // Open it again from the welcome screen's open card.
    await control('/dialog', { answer: [file] });
    await page.click('#vault-home-open');
    await waitRoute(page, 'local-library');
    assert.equal((await backend('vault_get_status')).open, true);
  },

  async protected_route_opens_open_vault_dialog() {
    const file = path.join(host.home, 'dialog.vault');
    await backend('vault_init', { path: file });
    await backend('vault_close');
    const { page } = await openPage();
    // The last vault is opened at start; close it, then ask for a route that needs one.
    await load(page);
    await waitRoute(page, 'local-library');
    await page.click('#btn-vault-switcher');
    await page.click('#btn-vsp-close');
    await waitRoute(page, 'vault-home');
    await page.click('.nav-item[data-workspace="chat"]', { force: true });
    await page.waitForSelector('#open-vault-dialog[open]');
    assert.equal(await route(page), 'vault-home');
    assert.equal(await storeGet(page, 'currentWorkspace'), 'vault-home');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'open-vault-path');
    // A toast raised while the modal dialog is open stands above it and its dimmed backdrop:
    // a pixel of the toast's own surface keeps the surface colour.
    const box = await page.evaluate(async () => {
      const { store } = await import('/js/store.js');
      const el = store.toast('probe', 'info', 60000);
      el.id = 'probe-toast';
      const r = el.getBoundingClientRect();
      return { x: Math.round(r.left + 12), y: Math.round(r.top + 3) };
    });
    const pixel = pngPixel(await page.screenshot({ clip: { x: box.x, y: box.y, width: 1, height: 1 } }));
    assert.deepEqual(pixel, [255, 255, 255], 'the toast is dimmed by the dialog backdrop');
    await page.evaluate(() => document.getElementById('probe-toast').remove());
    // The path is required: an empty submit shows the inline error.
    await page.fill('#open-vault-path', '');
    await page.click('#btn-open-vault-submit');
    await page.waitForSelector('#open-vault-error:not([hidden])');
    // A path that is no vault: the error stays inline in the dialog, which stays open.
    await page.fill('#open-vault-path', path.join(host.home, 'missing', 'none.vault'));
    await page.click('#btn-open-vault-submit');
    await page.waitForFunction(() => !document.getElementById('open-vault-error').hidden &&
      document.getElementById('open-vault-error').textContent.trim().length > 0 && !document.getElementById('btn-open-vault-submit').disabled);
    assert.equal(await page.isVisible('#open-vault-dialog[open]'), true);
    await page.fill('#open-vault-path', `  ${file}  `);
    await page.screenshot({ path: path.join(shots, 'open-vault-dialog.png') });
    await page.click('#btn-open-vault-submit');
    await waitRoute(page, 'chat');
    assert.equal(await page.isVisible('#open-vault-dialog[open]'), false);
    assert.equal(await page.textContent('#topbar-vault-name'), 'dialog.vault');
    assert.equal(await page.evaluate(() => location.hash), '#chat');
  },

  async command_outside_permission_table_refused() {
    const { page } = await openPage();
    await load(page);
    const results = await page.evaluate(async () => {
      const out = {};
      const tryCall = async (name) => {
        try { await window.__LORVEX__.core.invoke(name, {}); return 'resolved'; } catch (e) { return e; }
      };
      out.unknown = await tryCall('no_such_command');
      out.caseDiffers = await tryCall('VAULT_GET_STATUS');
      out.closeWindow = await tryCall('plugin:window|close');
      out.status = await window.__LORVEX__.core.invoke('vault_get_status', {});
      const { Api } = await import('/js/api.js');
      try { await Api.invoke('no_such_command'); } catch (e) { out.normalized = e; }
      try { await Api.modelCleanAll(undefined); } catch (e) { out.confirmation = e; }
      return out;
    });
    assert.equal(results.unknown, 'Command no_such_command not allowed by ACL');
    assert.equal(results.caseDiffers, 'Command VAULT_GET_STATUS not allowed by ACL');
    assert.equal(results.closeWindow, 'Command plugin:window|close not allowed by ACL');
    assert.equal(results.status.open, false);
    assert.deepEqual(results.normalized, { code: 'IPC_ERROR', message_key: 'gui.error.operation_incomplete' });
    assert.equal(results.confirmation.code, 'CONFIRMATION_REQUIRED');
    // The same permitted command from a second window is refused before the dispatcher.
    const other = await control('/invoke', { cmd: 'vault_get_status', args: {}, window: 'second' });
    assert.deepEqual(other, { ok: false, error: 'Command vault_get_status not allowed by ACL' });
    const main = await control('/invoke', { cmd: 'vault_get_status', args: {}, window: 'Main' });
    assert.equal(main.ok, false);
  },

  async only_last_navigation_draws() {
    const { page } = await openPage();
    await load(page);
    await waitRoute(page, 'vault-home');
    // The welcome screen waits for settings_get: hold its reply, start a second navigation.
    await control('/hold', { cmd: 'settings_get' });
    const first = page.evaluate(async () => (await import('/js/store.js')).store.navigate('vault-home'));
    await waitFor('the settings_get reply to be held', () => control('/held'), { until: (h) => h.waiting === 1 });
    const second = await page.evaluate(async () => (await import('/js/store.js')).store.navigate('storage'));
    assert.equal(second, true);
    await control('/release', { cmd: 'settings_get' });
    assert.equal(await first, false);
    assert.equal(await route(page), 'storage');
    assert.equal(await page.locator('#vault-home').count(), 0);
  },

  async late_answer_from_previous_session_dropped() {
    const file = path.join(host.home, 'late.vault');
    await backend('vault_init', { path: file });
    const { page } = await openPage();
    await load(page);
    await waitRoute(page, 'local-library');
    // The next status poll reads "open" and its reply is held; meanwhile the user closes the
    // vault. The late "open" reply belongs to the old session and must not reopen the page.
    await control('/hold', { cmd: 'vault_get_status' });
    await waitFor('the vault_get_status reply to be held', () => control('/held'), { until: (h) => h.waiting === 1, intervalMs: 50 });
    await page.click('#btn-vault-switcher');
    await page.click('#btn-vsp-close');
    await waitRoute(page, 'vault-home');
    const revision = await page.evaluate(async () => (await import('/js/store.js')).store.sessionRevision);
    await control('/release', { cmd: 'vault_get_status' });
    await page.waitForFunction(() => !document.getElementById('btn-status-retry').disabled);
    assert.equal((await storeGet(page, 'vaultStatus')).open, false);
    assert.equal(await page.evaluate(async () => (await import('/js/store.js')).store.sessionRevision), revision);
    assert.equal(await route(page), 'vault-home');
    assert.equal(await page.textContent('#topbar-vault-name'), 'No knowledge base open');
  },

  async csp_blocks_inline_script_and_remote_fetch() {
    const { page } = await openPage();
    const response = await page.goto(`${origin()}/index.html`);
    assert.equal(response.headers()['content-security-policy'], EXPECTED_CSP);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    const js = await fetch(`${origin()}/js/app.js`);
    assert.equal(js.headers.get('content-security-policy'), EXPECTED_CSP);
    assert.match(js.headers.get('content-type'), /^text\/javascript/);
    const before = (await control('/record')).window.length;
    const result = await page.evaluate(async (controlPort) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);
      // An inline event handler is inline script too.
      const img = document.createElement('img');
      img.setAttribute('onerror', 'window.__handlerRan = true');
      img.src = '/no-such-image.png';
      document.body.appendChild(img);
      await window.__within('the broken image\'s error event', new Promise((r) => { img.addEventListener('error', r, { once: true }); }));
      let fetchBlocked = false;
      try { await fetch(`http://127.0.0.1:${controlPort}/invoke`, { method: 'POST', body: '{"cmd":"plugin:window|destroy"}' }); } catch { fetchBlocked = true; }
      const obj = document.createElement('object');
      obj.data = '/assets/logo.png';
      document.body.appendChild(obj);
      await new Promise((r) => setTimeout(r, 0));
      return { inlineRan: window.__inlineRan === true, handlerRan: window.__handlerRan === true, fetchBlocked, violations };
    }, host.control);
    assert.equal(result.inlineRan, false);
    assert.equal(result.handlerRan, false);
    assert.equal(result.fetchBlocked, true);
    assert.ok(result.violations.some((v) => v.startsWith('script-src')), JSON.stringify(result.violations));
    assert.ok(result.violations.some((v) => v.startsWith('connect-src')), JSON.stringify(result.violations));
    // The blocked fetch never reached the control channel.
    assert.equal((await control('/record')).window.length, before);
    // A path outside the table is not served.
    assert.equal((await fetch(`${origin()}/../gui/app_context.h`)).status, 404);
  },

  async breakpoints_960_and_1201() {
    const { page } = await openPage({ width: 1201, height: 800 });
    await load(page);
    const measure = () => page.evaluate(() => {
      let grid = document.getElementById('probe-grid');
      if (!grid) {
        grid = document.createElement('div');
        grid.id = 'probe-grid';
        grid.className = 'form-grid';
        grid.innerHTML = '<div>a</div><div>b</div>';
        document.querySelector('#workspace-container .workspace-view').appendChild(grid);
      }
      const cols = getComputedStyle(grid).gridTemplateColumns.split(' ').length;
      return { sidebar: Math.round(document.getElementById('app-sidebar').getBoundingClientRect().width), cols,
        padding: getComputedStyle(document.getElementById('workspace-container')).paddingLeft };
    });
    assert.deepEqual(await measure(), { sidebar: 248, cols: 2, padding: '28px' });
    await page.setViewportSize({ width: 1200, height: 800 });
    assert.deepEqual(await measure(), { sidebar: 220, cols: 2, padding: '22px' });
    await page.setViewportSize({ width: 960, height: 800 });
    assert.deepEqual(await measure(), { sidebar: 190, cols: 1, padding: '18px' });
    await page.setViewportSize({ width: 1201, height: 800 });
    assert.deepEqual(await measure(), { sidebar: 248, cols: 2, padding: '28px' });
    // Collapsed sidebar, stored and restored.
    await page.click('#btn-titlebar-sidebar');
    assert.equal((await measure()).sidebar, 68);
    await load(page);
    assert.equal((await measure()).sidebar, 68);
  },

  // The account menu opens above its trigger over the page, whole: the sidebar scrolls, and a
  // menu inside it was cut off at the sidebar's right edge (and gave the sidebar a scroll bar).
  async account_menu_is_not_clipped_by_the_sidebar() {
    for (const width of [1200, 960]) {
      const { page } = await openPage({ width, height: 800 });
      await load(page);
      for (const collapsed of [false, true]) {
        if (collapsed) await page.click('#btn-titlebar-sidebar');
        await page.click('#sidebar-account-trigger');
        const seen = await page.evaluate(() => {
          const menu = document.getElementById('sidebar-account-menu');
          const r = menu.getBoundingClientRect();
          const trigger = document.getElementById('sidebar-account-trigger').getBoundingClientRect();
          const sidebar = document.getElementById('app-sidebar');
          // The point near the menu's right edge must hit the menu itself, not what lies beside it.
          const hit = document.elementFromPoint(r.right - 4, r.top + r.height / 2);
          return { hidden: menu.hidden, width: Math.round(r.width), inside: r.left >= 0 && r.right <= innerWidth,
            above: r.bottom <= trigger.top, hitsMenu: !!hit && menu.contains(hit),
            sidebarScrolls: sidebar.scrollWidth > sidebar.clientWidth };
        });
        assert.deepEqual(seen, { hidden: false, width: 240, inside: true, above: true, hitsMenu: true,
          sidebarScrolls: false }, `width ${width}, collapsed ${collapsed}`);
        // A click elsewhere closes it.
        await page.mouse.click(width - 40, 400);
        assert.equal(await page.evaluate(() => document.getElementById('sidebar-account-menu').hidden), true);
        if (collapsed) await page.click('#btn-titlebar-sidebar');
      }
      await page.close();
    }
  },

  // The library's checkboxes in the dark theme (the webview draws native ones as white squares
  // there): drawn from the theme's colours, clear, checked and partly checked, each read off the
  // screen, with an outline that stands out from the table behind it.
  async checkboxes_follow_the_dark_theme() {
    await backend('vault_init', { path: path.join(host.home, 'boxes.vault') });
    for (const title of ['First', 'Second', 'Third']) {
      await backend('docs_create_from_text', { title, markdown: `# ${title}\n\nText.`, category: 'Notes' });
    }
    const { page } = await openPage();
    await load(page, '#local-library');
    await waitRoute(page, 'local-library');
    await page.waitForSelector('#lib-table .lib-check');
    await page.click('#btn-theme-toggle');  // auto -> light
    await page.click('#btn-theme-toggle');  // light -> dark
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    await page.mouse.move(0, 0);
    // A theme colour as the page computes it, [r, g, b].
    const token = (name) => page.evaluate((n) => {
      const probe = document.createElement('div');
      probe.style.color = `var(${n})`;
      document.body.append(probe);
      const rgb = getComputedStyle(probe).color.match(/\d+/g).slice(0, 3).map(Number);
      probe.remove();
      return rgb;
    }, name);
    const luminance = ([r, g, b]) => {
      const lin = (c) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const contrast = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 24);
    const first = '#lib-table tbody tr.lib-row:nth-child(1) .lib-check';
    const cases = [
      { name: 'clear', box: first, fill: '--bg-app' },
      { name: 'checked', box: first, act: () => page.click(first), fill: '--primary' },
      { name: 'partly checked', box: '#lib-check-page', fill: '--primary', indeterminate: true },
    ];
    for (const c of cases) {
      if (c.act) await c.act();
      const el = page.locator(c.box);
      if (c.indeterminate) assert.equal(await el.evaluate((e) => e.indeterminate), true, c.name);
      const box = await el.boundingBox();
      assert.ok(box && box.width >= 12 && box.height >= 12, `${c.name}: ${JSON.stringify(box)}`);
      // Just inside the outline's corner: the box's own fill (the tick sits in the middle).
      const fill = pngPixel(await page.screenshot({ clip: { x: Math.round(box.x) + 4, y: Math.round(box.y) + 4, width: 1, height: 1 } }));
      const want = await token(c.fill);
      assert.ok(near(fill, want), `${c.name}: the box is drawn ${fill}, the theme's ${c.fill} is ${want}`);
      const outline = await el.evaluate((e) => getComputedStyle(e).borderTopColor.match(/\d+/g).slice(0, 3).map(Number));
      const behind = await token('--bg-surface');
      assert.ok(contrast(outline, behind) >= 3, `${c.name}: outline ${outline} on ${behind}`);
    }
    await page.screenshot({ path: path.join(shots, 'checkboxes-dark.png'), clip: { x: 0, y: 0, width: 1200, height: 400 } });
  },

  async theme_and_zoom_persist() {
    const { page } = await openPage();
    await load(page);
    const theme = () => page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.themePreference]);
    assert.deepEqual(await theme(), ['light', 'auto']);
    await page.click('#btn-theme-toggle');  // auto -> light
    await page.click('#btn-theme-toggle');  // light -> dark
    assert.deepEqual(await theme(), ['dark', 'dark']);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(16, 18, 22)');
    // The configuration keeps it; a reload applies it before the first paint.
    await waitFor('settings_get to report the dark theme', async () => (await backend('settings_get')).ui_theme, { until: (t) => t === 'dark' });
    assert.match(readFileSync(path.join(host.home, 'config.toml'), 'utf8'), /theme = "dark"/);
    await page.goto(`${origin()}/index.html`);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    // A stored value that is not a theme boots as automatic.
    await page.evaluate(() => localStorage.setItem('lorvex.ui.theme', 'blue'));
    await backend('theme_set', { theme: 'auto' });
    await page.goto(`${origin()}/index.html`);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.themePreference), 'auto');
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    // Zoom: Ctrl+= twice, then a reload keeps 125%; at 150% Ctrl+= only shows the indicator.
    await page.locator('body').click({ position: { x: 600, y: 400 } });
    await page.keyboard.press('Control+Equal');
    await page.keyboard.press('Control+Equal');
    assert.equal(await page.evaluate(() => localStorage.getItem('lorvex.ui.zoom')), '125%');
    await page.waitForSelector('#zoom-hud.is-visible');
    await page.goto(`${origin()}/index.html`);
    assert.equal(await page.evaluate(() => document.documentElement.style.zoom), '125%');
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    await page.locator('body').click({ position: { x: 300, y: 300 } });
    await page.keyboard.press('Control+Equal');
    await page.keyboard.press('Control+Equal');
    await page.keyboard.press('Control+Equal');
    assert.equal(await page.evaluate(() => localStorage.getItem('lorvex.ui.zoom')), '150%');
    await page.keyboard.press('Control+Digit0');
    assert.equal(await page.evaluate(() => localStorage.getItem('lorvex.ui.zoom')), null);
    assert.equal(await page.evaluate(() => document.documentElement.style.zoom), '');
  },

  async task_center_and_operations() {
    const file = path.join(host.home, 'tasks.vault');
    await backend('vault_init', { path: file });
    await backend('vault_close');
    const { page } = await openPage();
    await load(page);
    await waitRoute(page, 'local-library');
    await page.click('#btn-vault-switcher');
    await page.click('#btn-vsp-close');
    await waitRoute(page, 'vault-home');
    await page.click('.nav-item[data-workspace="task-center"]', { force: true });
    await page.waitForSelector('#open-vault-dialog[open]');
    await page.fill('#open-vault-path', file);
    await page.click('#btn-open-vault-submit');
    await waitRoute(page, 'task-center');
    // The vault open is the page's own recent operation; the fresh vault's task list is empty
    // (no error shown); the filters and the empty state are drawn.
    await page.waitForSelector('#task-operations:not([hidden]) .op-row');
    assert.match(await page.textContent('#task-operations'), /Open knowledge base/);
    assert.match(await page.textContent('#task-operations'), /Completed/);
    assert.deepEqual(await backend('tasks_list'), []);
    assert.equal(await page.locator('#workspace-container .alert-danger').count(), 0);
    assert.doesNotMatch(await page.textContent('#workspace-container'), /not available in this build/);
    assert.equal(await page.locator('#task-status-tabs .tab').count(), 5);
    assert.equal(await page.locator('#task-category-pills .pill').count(), 6);
    await page.waitForSelector('.empty-state');
    // Tasks arriving in the store are drawn with their cards, filters and pagination.
    await page.evaluate(async () => {
      const { store } = await import('/js/store.js');
      const tasks = [];
      for (let i = 0; i < 25; i++) {
        tasks.push({ id: `t${i}`, task_type: 'import', status: i < 3 ? 'failed' : 'succeeded', subject_title: `Import ${i}`,
          created_at: '2026-01-01T10:00:00Z', updated_at: '2026-01-01T10:01:05Z', retryable: i < 3, cancellable: false,
          details: { total: 10, succeeded: 7, failed: 3 } });
      }
      tasks.push({ id: 'a1', task_type: 'agent', category: 'agent', status: 'cancelled', subject_title: 'Agent', created_at: '2026-01-01T10:00:00Z', details: {} });
      // The status poll and the centre's refresh read the task list again every second; they
      // must read these tasks too, or a poll that lands mid-test empties the list.
      const { Api } = await import('/js/api.js');
      Api.tasksList = async () => tasks;
      store.set('tasks', tasks);
    });
    await page.waitForFunction(() => document.querySelectorAll('.task-card').length === 20);
    assert.match(await page.textContent('#task-pagination'), /26 in total/);
    assert.match(await page.textContent('.task-card'), /7 imported, 3 failed/);
    await page.click('#task-pagi-next');
    await page.waitForFunction(() => document.querySelectorAll('.task-card').length === 6);
    await page.click('[data-status="failed"]');
    await page.waitForFunction(() => document.querySelectorAll('.task-card').length === 3);
    assert.match(await page.textContent('#task-pagination'), /Page 1 of 1/);
    await page.click('[data-category="agent"]');
    await page.waitForFunction(() => document.querySelectorAll('.task-card').length === 0);
    await page.click('[data-status="all"]');
    await page.waitForFunction(() => document.querySelectorAll('.task-card--agent').length === 1);
    assert.match(await page.textContent('.task-card--agent'), /Not run/);
    // Leaving the route releases its event subscriptions.
    await page.click('.nav-item[data-workspace="local-library"]');
    await waitRoute(page, 'local-library');
  },

  async routes_aliases_and_history() {
    const { page } = await openPage();
    await load(page);
    await waitRoute(page, 'vault-home');
    const nav = (r, sel) => page.evaluate(async ([route, selection]) =>
      (await import('/js/store.js')).store.navigate(route, selection), [r, sel ?? {}]);
    const { routes } = await page.evaluate(async () => ({ routes: Object.keys((await import('/js/app.js')).routes) }));
    assert.equal(routes.length, 13);
    // Aliases land on the settings route with their tab.
    assert.equal(await nav('vault-recovery'), true);
    assert.equal(await route(page), 'settings');
    assert.equal(await storeGet(page, 'tab'), 'backup');
    assert.equal(await nav('model-settings'), true);
    assert.equal(await storeGet(page, 'tab'), 'models');
    // The same route and tab again adds no history entry; another tab does.
    await nav('settings', { tab: 'models' });
    await page.click('#btn-titlebar-back');
    await waitStore(page, 'tab', 'the backup tab', (tab) => tab === 'backup');
    assert.equal(await route(page), 'settings');
    await page.click('#btn-titlebar-back');
    await waitRoute(page, 'vault-home');
    assert.equal(await page.isDisabled('#btn-titlebar-back'), true);
    await page.click('#btn-titlebar-forward');
    await waitStore(page, 'tab', 'the backup tab', (tab) => tab === 'backup');
    // An unknown route goes home while no vault is open; every public stub draws its own state.
    assert.equal(await nav('no-such-route'), true);
    await waitRoute(page, 'vault-home');
    for (const r of ['storage', 'data']) {
      assert.equal(await nav(r), true, r);
      await page.waitForSelector('.workspace-view .empty-state');
    }
    // The settings route draws its tab bar with the tab last asked for.
    assert.equal(await nav('settings'), true);
    await page.waitForSelector('#settings-tab-backup[aria-selected="true"]');
    // A route that needs a vault is refused while none is open; push-review without a document
    // goes to the library, which needs a vault too.
    assert.equal(await nav('local-library'), false);
    await page.waitForSelector('#open-vault-dialog[open]');
    await page.click('#btn-close-open-vault');
    assert.equal(await nav('push-review'), false);
    // Ctrl+O without a vault goes home; inside a text field Ctrl+F does nothing special.
    await page.keyboard.press('Escape');
    await page.locator('#workspace-container').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Control+KeyO');
    await waitRoute(page, 'vault-home');
  },

  async title_bar_drives_the_window() {
    const { page } = await openPage();
    await load(page);
    const ops = async () => (await control('/record')).window.map((o) => o.op).filter((o) => !o.startsWith('plugin:event|'));
    const waitOps = (n) => waitFor(`${n} window operations`, ops, { until: (list) => list.length >= n });
    const start = (await ops()).length;  // the theme and the maximise button's state at start
    // A press on the title bar's free area moves the window; a double press toggles maximise.
    const drag = await page.locator('.titlebar-drag').boundingBox();
    await page.mouse.move(drag.x + 20, drag.y + 10);
    await page.mouse.down();
    await page.mouse.up();
    let list = await waitOps(start + 1);
    assert.equal(list[start], 'plugin:window|start_dragging');
    await page.mouse.dblclick(drag.x + 20, drag.y + 10);
    list = await waitOps(start + 3);
    assert.ok(list.slice(start).includes('plugin:window|toggle_maximize'), JSON.stringify(list));
    // A press on a title-bar button does not move the window; the buttons do their own work.
    // (The maximise toggle resyncs its button with is_maximized; wait for that first.)
    list = await waitOps(start + 4);
    assert.equal(list[start + 3], 'plugin:window|is_maximized');
    const before = list.length;
    await page.click('#btn-win-minimize');
    list = await waitOps(before + 1);
    assert.deepEqual(list.slice(before), ['plugin:window|minimize']);
    // Close with no vault open: nothing to back up, the page destroys the window.
    await page.click('#btn-win-close');
    list = await waitOps(before + 2);
    assert.equal(list[list.length - 1], 'plugin:window|destroy');
    // The native close request (the window manager's close) runs the same sequence.
    const n = list.length;
    await control('/emit', { name: 'lorvex-window://close-requested', payload: null });
    list = await waitOps(n + 1);
    assert.equal(list[list.length - 1], 'plugin:window|destroy');
    // The page subscribed to the close request through the permission table.
    const events = (await control('/record')).window.filter((o) => o.op === 'plugin:event|listen').map((o) => o.args.event);
    assert.ok(events.includes('lorvex-window://close-requested'), JSON.stringify(events));
  },

  async store_toasts_confirmations_and_operations() {
    const file = path.join(host.home, 'store.vault');
    await backend('vault_init', { path: file });
    const { page } = await openPage();
    await load(page);
    await waitRoute(page, 'local-library');
    const out = await page.evaluate(async () => {
      const { store } = await import('/js/store.js');
      const r = {};
      document.getElementById('toast-container').innerHTML = '';
      // Identical sticky errors fold into one toast with a repeat badge; at most 3 sticky and 4
      // other toasts are kept, the oldest going first.
      const err = { code: 'IO_ERROR', message_key: 'gui.loading' };
      store.toast(err, 'error');
      const folded = store.toast(err, 'error');
      r.badge = folded.querySelector('.toast-count')?.textContent;
      store.toast({ code: 'A', message_key: 'gui.retry' }, 'error');
      store.toast({ code: 'B', message_key: 'gui.save' }, 'error');
      store.toast({ code: 'C', message_key: 'gui.close' }, 'error');
      r.sticky = document.querySelectorAll('.toast-sticky').length;
      r.foldedGone = !folded.isConnected;
      for (let i = 0; i < 5; i++) store.toast(`note ${i}`, 'info', 60000);
      const infos = [...document.querySelectorAll('.toast:not(.toast-sticky)')].map((t) => t.textContent);
      r.infos = infos.length;
      r.oldestInfoGone = !infos.some((t) => t.includes('note 0'));
      // OPERATION_IN_PROGRESS errors become the info text.
      r.inProgress = store.toast({ code: 'OPERATION_IN_PROGRESS' }, 'error').className;
      // Operations: one per key; the finished ones beyond 19 leave, the running ones stay.
      let release;
      const running = store.runOperation('long', 'Long', () => new Promise((res) => { release = res; }));
      try { await store.runOperation('long', 'Again', async () => 1); } catch (e) { r.busy = e.code; }
      for (let i = 0; i < 25; i++) await store.runOperation(`op-${i}`, `Op ${i}`, async () => ({ total: 2, succeeded: 1, failed: 1 }));
      const ops = store.get('operations');
      r.opCount = ops.length;
      r.runningKept = ops.some((o) => o.key === 'long' && o.status === 'running');
      r.oldestFinished = ops.find((o) => o.status === 'completed')?.key;
      r.summary = ops[ops.length - 1].resultSummary?.messageKey;
      release();
      await running;
      // A confirmation waiting behind an open one resolves false once the vault session changes;
      // the open one is closed by the change.
      const first = store.confirm({ titleKey: 'gui.confirm_action' });
      const second = store.confirm({ titleKey: 'gui.confirm_action' });
      const { Api } = await import('/js/api.js');
      store.updateVaultStatus(await Api.vaultClose());
      r.confirms = [await first, await second];
      r.dialogOpen = document.getElementById('confirm-modal').open;
      r.opsAfterChange = store.get('operations').length;
      return r;
    });
    assert.equal(out.badge, '×2');
    assert.equal(out.sticky, 3);
    assert.equal(out.foldedGone, true);
    assert.equal(out.infos, 4);
    assert.equal(out.oldestInfoGone, true);
    assert.match(out.inProgress, /toast-info/);
    assert.equal(out.busy, 'OPERATION_IN_PROGRESS');
    assert.equal(out.opCount, 21);  // the running one, 19 finished, the newest
    assert.equal(out.runningKept, true);
    assert.equal(out.oldestFinished, 'op-5');
    assert.equal(out.summary, 'gui.ux.shell.batch_result_summary');
    assert.deepEqual(out.confirms, [false, false]);
    assert.equal(out.dialogOpen, false);
    assert.equal(out.opsAfterChange, 0);
    await waitRoute(page, 'vault-home');
  },

  async catalogue_binding_and_helpers() {
    const { page } = await openPage();
    await load(page);
    const out = await page.evaluate(async () => {
      const i18n = await import('/js/i18n.js');
      const ui = await import('/js/ui.js');
      const r = {};
      r.status = i18n.t('gui.tasks.original_task_processed', { status: 'failed' });
      r.unknownStatus = i18n.t('gui.tasks.original_task_processed', { status: 'strange' });
      r.range = ui.formatTokenRange(4149, 4851).params;
      r.icon = ui.icon('no-such-icon', 99).includes('width="32"');
      r.escaped = ui.escapeHtml('<b>"x" & \'y\'</b>');
      // Counted texts: the singular form for exactly one, the key's own text otherwise.
      r.counted = [0, 1, 2, '1'].map((count) => i18n.t('gui.ux.docs.total_documents', { count }));
      const holder = document.createElement('div');
      holder.innerHTML = i18n.html('gui.categories.moved', { count: 1 });
      r.countedHtml = holder.textContent;
      r.uncounted = i18n.t('gui.ux.docs.visible_selected_summary', { visible: 1, selected: 1 });
      const bound = document.createElement('p');
      const rewritten = document.createElement('p');
      document.body.append(bound, rewritten);
      i18n.setText(bound, i18n.text('gui.vault.welcome_title'));
      i18n.setText(rewritten, i18n.text('gui.loading'));
      rewritten.textContent = 'plain text';
      await i18n.setLanguage('zh-CN');
      r.zh = [bound.textContent, rewritten.textContent, document.documentElement.lang,
        document.querySelector('.welcome-title')?.textContent];
      await i18n.setLanguage('en-US');
      r.en = bound.textContent;
      return r;
    });
    assert.equal(out.status, 'The task was handed back: Failed.');
    assert.equal(out.unknownStatus, 'The task was handed back: strange.');
    assert.deepEqual(out.range, { min: '4,100', max: '4,900' });
    assert.equal(out.icon, true);
    assert.equal(out.escaped, '&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;');
    assert.deepEqual(out.counted, ['0 documents', '1 document', '2 documents', '1 document']);
    assert.equal(out.countedHtml, '1 document moved.');
    assert.equal(out.uncounted, '1 shown, 1 selected');
    assert.deepEqual(out.zh, ['欢迎使用 LorVEX', 'plain text', 'zh-CN', '欢迎使用 LorVEX']);
    assert.equal(out.en, 'Welcome to LorVEX');
  },

  async error_display_redacts_secrets() {
    const { page } = await openPage();
    await load(page);
    const out = await page.evaluate(async () => {
      const { formatError, errorHtml } = await import('/js/ui.js');
      const { t } = await import('/js/i18n.js');
      const render = (d) => t(d.$i18n, d.params);
      return {
        secretParam: formatError({ code: 'X', message_key: 'gui.tasks.operation_failed', params: { apiKey: 'sk-1', name: 'n', error: 'https://user:pw@host/x?token=abc&q=1 Bearer abc.def' } }),
        plainString: formatError('not json'),
        jsonString: formatError('{"code":"VAULT_BUSY","message_key":"gui.loading"}'),
        noKey: render(formatError({ code: 'X' })),
        withNext: formatError({ code: 'X', message_key: 'gui.loading', next_step_key: 'gui.retry' }),
        withNextText: render(formatError({ code: 'X', message_key: 'gui.loading', next_step_key: 'gui.retry' })),
        clauseNextText: render(formatError({ code: 'X', message_key: 'gui.route.data', next_step_key: 'gui.retry' })),
        html: errorHtml({ code: 'BAD code', message_key: 'gui.loading' }),
        htmlValid: errorHtml({ code: 'VAULT_BUSY', message_key: 'gui.loading' }),
        missing: t('gui.no.such.key', {}),
        placeholder: t('gui.tasks.operation_failed', { name: 'x' }),
      };
    });
    assert.equal(out.secretParam.params.apiKey, undefined);
    assert.equal(out.secretParam.params.error, 'https://[redacted]@host/x?token=[redacted] Bearer [redacted]');
    assert.equal(out.plainString.$i18n, 'gui.error.operation_incomplete');
    assert.equal(out.jsonString.$i18n, 'gui.loading');
    assert.equal(out.noKey, 'The operation could not be completed.');
    assert.equal(out.withNext.$i18n, 'gui.error.with_next_step');
    // A message that ends its sentence is followed by the next step; a bare clause gets its full stop.
    assert.equal(out.withNextText, 'Loading… Retry');
    assert.equal(out.clauseNextText, 'Data. Retry');
    assert.ok(!out.html.includes('error-diagnostics'));
    assert.ok(out.htmlValid.includes('error-diagnostics'));
    assert.equal(out.missing, 'gui.no.such.key');
    assert.equal(out.placeholder, 'x failed: {error}');
  },
};

// Cases kept in their own files get the runner's helpers.
const helpers = { openPage, load, waitRoute, control, backend, storeGet, get shots() { return shots; }, home: () => host.home };
Object.assign(cases, libraryCases(helpers));
Object.assign(cases, libraryImportCases(helpers));
Object.assign(cases, libraryProcessingCases(helpers));
Object.assign(cases, chatRegistryCases(helpers));
Object.assign(cases, settingsCases(helpers));
Object.assign(cases, providerCases(helpers));
Object.assign(cases, decisionCases(helpers));
Object.assign(cases, platformCases(helpers));
Object.assign(cases, gpuProbeCases(helpers));
Object.assign(cases, localEngineCases(helpers));
Object.assign(cases, ragModelCases(helpers));
Object.assign(cases, ragSettingsCases(helpers));
Object.assign(cases, skillsCases(helpers));
Object.assign(cases, mobileSyncCases(helpers));
Object.assign(cases, storageCases(helpers));
Object.assign(cases, collabCases(helpers));
Object.assign(cases, remoteCases(helpers));

// --- Run -----------------------------------------------------------------------------------

await runCases(cases, (caseList ?? '').split(','), hostPath, async (started, startedHost, folder, caseName) => {
  session = started;
  host = startedHost;
  shots = folder;
  await cases[caseName]();
});
