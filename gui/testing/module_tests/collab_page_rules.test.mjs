// The page-free rules of the account and push review pages: credit amounts and their display,
// the portal address and the sign-in form's starting state, and what the push review dialog
// offers for each preview and sends back for a resolution.
import test from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../page_tests/waits.mjs';

globalThis.window = { __LORVEX__: { core: { invoke: async () => null } } };
const { formatCreditUnits } = await import('../../../ui/js/credit-display.js');
const { createLoginFormState, resolvePortalOrigin, DEFAULT_SERVER_ORIGIN } = await import('../../../ui/js/collab-login-form.js');
const { creditView, accountNames } = await import('../../../ui/js/workspaces/account-collaboration.js');
const { executionRecord, previewPlan, resolveSelection } = await import('../../../ui/js/workspaces/push-review.js');

test('credit units read at their scale, never shown as zero when some remain', () => {
  const cases = [
    [125000, 10000, '12.5'], [200000000, 10000, '20000'], [63, 10000, '0.01'], [49, 10000, '0.0049'],
    [-125000, 10000, '-12.5'], [125, 100, '1.25'], [7, 3, '2.33'], [42, 1, '42'], ['0', 100, '0'],
    ['abc', 100, '0'], [5, undefined, '5'], ['1200', '10', '120'],
  ];
  for (const [units, scale, want] of cases) assert.equal(formatCreditUnits(units, scale), want, `${units} @ ${scale}`);
});

test('a quota left is never rounded up to all of it, nor down to none', () => {
  assert.equal(creditView({ limit: 1000, remaining: 999 }).percent, 99.9);
  assert.equal(creditView({ limit: 1000, remaining: 0.4 }).percent, 0.1);
  assert.equal(creditView({ limit: 1000, used: 1000, reserved: 0 }).percent, 0);
  assert.equal(creditView({ limit: 0 }).percent, 100);
  assert.deepEqual(creditView({ isUnlimited: true }), { unlimited: true });
  assert.equal(creditView(null), null);
});

test('account names prefer the snapshot names, then the principal ids', () => {
  const names = accountNames({ snapshot: { tenant: { name: ' Acme ' }, sysUser: {} }, principal: { tenant: 't', sys_user: 'u', sub_user: null } });
  assert.deepEqual(names, { tenant: 'Acme', primary: 'u', sub: '', display: 'u' });
});

test('the portal address and the form state', () => {
  assert.equal(resolvePortalOrigin(''), 'https://lorvex.app');
  assert.equal(resolvePortalOrigin(DEFAULT_SERVER_ORIGIN), 'https://lorvex.app');
  assert.equal(resolvePortalOrigin('wiki.example.org//'), 'https://wiki.example.org');
  const fresh = createLoginFormState({}, null);
  assert.equal(fresh.authMode, 'hmac');
  assert.equal(fresh.rememberPassword, true);
  assert.equal(fresh.passwordSet, false);
  const saved = createLoginFormState({ server_auth_mode: 'password', server_username: 'ada', server_origin: DEFAULT_SERVER_ORIGIN },
    { rememberPassword: false, rememberSecret: true, passwordSet: true, apiSecretSet: true });
  assert.equal(saved.authMode, 'password');
  assert.equal(saved.configuredOrigin, '');
  assert.equal(saved.passwordSet, false);  // not remembered: not offered
  assert.equal(saved.apiSecretSet, true);
});

test('the category choice: the local name matched case-insensitively, else created', () => {
  const remote = [{ categoryId: 'c1', name: 'reports', write: true }, { id: 'c2', name: 'Archive', write: false }];
  assert.deepEqual(resolveSelection('__local__', 'Reports ', remote), { id: 'c1', name: 'reports', isNew: false, write: true });
  assert.deepEqual(resolveSelection('__local__', 'Minutes', remote), { id: '', name: 'Minutes', isNew: true, write: true });
  assert.equal(resolveSelection('c2', '', remote).write, false);
  assert.deepEqual(resolveSelection('zz', '', []), { id: '', name: '', isNew: false, write: false });
});

test('what each preview offers', () => {
  const sel = { id: 'c1', name: 'Reports', isNew: false };
  const push = { push_preview: { operation: 'create', chunks_count: 2 } };
  const rows = [
    [{ action: 'create', ...push }, 'create', 'push'],
    [{ action: 'create' }, 'create', null],  // no push record: nothing to submit
    [{ action: 'push', ...push }, 'update', 'push'],
    [{ action: 'pull' }, 'update', 'sync'],
    [{ action: 'conflict' }, 'conflict', null],
    [{ action: 'none', push_preview: { operation: 'skip' } }, 'skip', 'push'],
    [{ action: 'none' }, 'skip', null],
    [{ action: 'push', ...push, blockers: ['push_in_progress'] }, 'skip', null],
    [{ action: 'push', ...push, blockers: ['push_needs_retry'] }, 'skip', null],
  ];
  for (const [preview, tone, plan] of rows) {
    const view = previewPlan(preview, sel);
    assert.equal(view.tone, tone, JSON.stringify(preview));
    assert.equal(view.plan?.kind ?? null, plan, JSON.stringify(preview));
  }
  assert.deepEqual(previewPlan({ action: 'conflict' }, sel).actions.map((a) => a[0]), ['local', 'remote', 'copy']);
  assert.deepEqual(previewPlan({ action: 'remote_missing' }, sel).actions.map((a) => a[0]), ['recreate', 'unbind']);
});

test('a resolution names the action and the remote state the user saw', () => {
  const preview = { action: 'conflict', remote: { wiki_content_hash: 'h', edit_version: 4 } };
  assert.deepEqual(executionRecord('d', 'local', preview, { id: 'c1', name: 'Reports', isNew: false }), {
    document_id: 'd', resolution: 'local', expected_action: 'conflict', target_category_id: 'c1',
    target_category_name: null, expected_remote_hash: 'h', expected_edit_version: 4,
  });
  const fresh = executionRecord('d', 'auto', { action: 'create' }, { id: '', name: 'New', isNew: true });
  assert.equal(fresh.target_category_id, null);
  assert.equal(fresh.target_category_name, 'New');
  assert.equal(fresh.expected_remote_hash, null);
});

const remote = await import('../../../ui/js/remote-access.js');

test('remote access follows the session, and AI access the quote kept a minute', async () => {
  const { RemoteAccess, remoteAccess, aiAccess, resetRemoteRefreshForTests } = remote;
  assert.equal(remoteAccess('export', null).state, RemoteAccess.notConnected);
  assert.equal(remoteAccess('url', { status: 'expired' }).state, RemoteAccess.notConnected);
  assert.equal(remoteAccess('share', { status: 'active' }).state, RemoteAccess.allowed);
  resetRemoteRefreshForTests();
  let asked = 0;
  let answer = { available: false, reasonCode: 'AI_NOT_CONFIGURED' };
  globalThis.window.__LORVEX__.core.invoke = async (command) => {
    if (command === 'editor_ai_quote') { asked += 1; return answer; }
    return null;
  };
  let clock = 1000;
  const now = () => clock;
  const first = await aiAccess('polish', { status: 'active' }, { now });
  assert.equal(first.state, RemoteAccess.unavailable);
  assert.equal(first.reasonCode, 'AI_NOT_CONFIGURED');
  answer = { available: true };
  clock += 59000;
  assert.equal((await aiAccess('polish', { status: 'active' }, { now })).state, RemoteAccess.unavailable);
  assert.equal(asked, 1);
  assert.equal((await aiAccess('polish', { status: 'active' }, { now, fresh: true })).state, RemoteAccess.allowed);
  assert.equal(asked, 2);
  assert.equal((await aiAccess('polish', null, { now })).state, RemoteAccess.notConnected);
  assert.equal(asked, 2);
});

test('the session is refreshed at most once a minute for every caller', async () => {
  remote.resetRemoteRefreshForTests();
  const calls = [];
  globalThis.window.__LORVEX__.core.invoke = async (command) => {
    calls.push(command);
    return command === 'collab_refresh' ? { status: 'active', snapshot: { credits: { creditScale: 100 } } } : { status: 'active' };
  };
  let clock = 100000;
  const now = () => clock;
  await remote.loadRemoteSession({ now });
  await remote.loadRemoteSession({ now });
  clock += 30000;
  await remote.loadRemoteSession({ now });
  assert.equal(calls.filter((c) => c === 'collab_refresh').length, 1);
  clock += 31000;
  await remote.loadRemoteSession({ now });
  await remote.loadRemoteSession({ now, force: true });
  assert.equal(calls.filter((c) => c === 'collab_refresh').length, 3);
});

test('share access reasons and message keys', () => {
  const { shareAccess } = remote;
  assert.equal(shareAccess('wechat', { error: { code: 'REMOTE_ACCOUNT_UNAVAILABLE' } }).reasonCode, 'session_expired');
  assert.equal(shareAccess('wechat', { error: { code: 'X' } }).reasonCode, 'load_failed');
  assert.equal(shareAccess('wechat', {}).reasonCode, 'loading');
  assert.equal(shareAccess('wechat', { options: { canShare: false } }).reasonCode, 'publishing_disabled');
  assert.equal(shareAccess('wechat', { options: { canShare: true, approvalRequired: true } }).reasonCode, 'approval_required');
  assert.equal(shareAccess('wechat', { options: { canShare: true, channels: {} } }).reasonCode, 'no_channels');
  assert.equal(shareAccess('wechat', { options: { canShare: true, channels: { wechat: ['a'] }, targets: { wechat: { blocker: 'cover_required' } } } }).state, 'allowed');
  assert.equal(remote.remoteErrorMessage({ code: 'AI_CREDIT_EXCEEDED' }).$i18n, 'gui.editor.toolbar.error.credits');
  assert.equal(remote.remoteEventErrorMessage({ message: ' ' , messageKey: 'gui.x' }).$i18n, 'gui.x');
  assert.equal(remote.errorCode({ error: { code: 'NETWORK_UNAVAILABLE' } }), 'NETWORK_UNAVAILABLE');
});

test('the data entry asks for a missing dataset key once, and hides on any failure', async () => {
  globalThis.document = { documentElement: { attrs: new Set(), toggleAttribute(n, on) { if (on) this.attrs.add(n); else this.attrs.delete(n); } } };
  const { store } = await import('../../../ui/js/store.js');
  const data = await import('../../../ui/js/data-entry.js');
  const calls = [];
  let probes = [{ available: false, reason: 'dataset_key_missing' }, { available: true, reason: null, datasetCount: 3 }];
  globalThis.window.__LORVEX__.core.invoke = async (command) => {
    calls.push(command);
    if (command === 'collab_get_session') return { status: 'active' };
    if (command === 'data_probe') return probes.shift() ?? { available: false, reason: 'dataset_key_missing' };
    if (command === 'mcp_rag_generate_key') return {};
    return null;
  };
  store.state.vaultStatus = { account_connected: true, account_name: 'Ada' };
  await data.refreshDataEntry();
  assert.deepEqual(data.getDataEntry(), { available: true, reason: null, datasetCount: 3 });
  assert.ok(document.documentElement.attrs.has('data-has-data'));
  // The key was asked for once; a second missing key is not asked for again without force.
  await data.refreshDataEntry();
  assert.equal(calls.filter((c) => c === 'mcp_rag_generate_key').length, 1);
  assert.equal(data.getDataEntry().available, false);
  assert.ok(!document.documentElement.attrs.has('data-has-data'));
  // Without a connected account the entry is hidden without a call.
  store.state.vaultStatus = { account_connected: false };
  calls.length = 0;
  await data.refreshDataEntry();
  assert.deepEqual(calls, []);
  assert.equal(data.getDataEntry().available, false);
});

test('the data entry is evaluated again when the settings or the Data workspace announce a change', async () => {
  const { store } = await import('../../../ui/js/store.js');
  const data = await import('../../../ui/js/data-entry.js');
  let available = true;
  globalThis.window.__LORVEX__.core.invoke = async (command) => {
    if (command === 'collab_get_session') return { status: 'active' };
    if (command === 'data_probe') return { available, reason: available ? null : 'dataset_unavailable', datasetCount: 1 };
    return null;
  };
  store.state.vaultStatus = { account_connected: true, account_name: 'Ada' };
  await data.refreshDataEntry();
  assert.equal(data.getDataEntry().available, true);
  const stop = data.watchDataEntry();
  const seen = [];
  const off = data.subscribeDataEntry((entry) => seen.push(entry.available));
  try {
    available = false;
    store.emit('dataentrychanged', null);
    await waitFor('the entry evaluated again', () => seen.length > 0);
    assert.deepEqual(seen, [false]);
    assert.equal(data.getDataEntry().reason, 'dataset_unavailable');
    assert.ok(!document.documentElement.attrs.has('data-has-data'));
  } finally {
    off();
    stop();
  }
});
