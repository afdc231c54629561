// The page-free rules of the account and push review pages: credit amounts and their display,
// the portal address and the sign-in form's starting state, and what the push review dialog
// offers for each preview and sends back for a resolution.
import test from 'node:test';
import assert from 'node:assert/strict';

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
