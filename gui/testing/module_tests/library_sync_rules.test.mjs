// The pure rules of the library's batch sync to the remote wiki
// (ui/js/workspaces/library-sync-rules.js): the target of each document, what a sync preview asks
// of the batch, which checked documents take part, and the closing counts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  AUTO_TARGET, NEW_TARGET, distinctLocalCategories, newCategoryName, remoteCategoryRows, resolveSyncTarget,
  splitBusyDocuments, syncDecision, syncSummary,
} from '../../../ui/js/workspaces/library-sync-rules.js';

const categories = [
  { categoryId: 'ro-1', name: 'Archive', write: false },
  { categoryId: 'cat-1', name: ' Reports ', write: true },
  { id: 'cat-2', name: 'Field Notes' },
];
const bindings = [
  { document_id: 'bound', binding_status: 'active', target_category_id: 'cat-9' },
  { document_id: 'unbound', binding_status: 'unbound', target_category_id: 'cat-8' },
];
const id = (targetCategoryId) => ({ targetCategoryId, targetCategoryName: null });
const fresh = (targetCategoryName) => ({ targetCategoryId: null, targetCategoryName });
const none = { targetCategoryId: null, targetCategoryName: null };

test('the target of a document under each choice', () => {
  const cases = [
    // A typed new name wins over everything, trimmed; a blank or too long one gives no target.
    [NEW_TARGET, '  Harbour  ', { id: 'bound', category: 'Reports' }, categories, fresh('Harbour')],
    [NEW_TARGET, '   ', { id: 'x', category: 'Reports' }, categories, none],
    [NEW_TARGET, 'a'.repeat(65), { id: 'x' }, categories, none],
    [NEW_TARGET, '港'.repeat(64), { id: 'x' }, categories, fresh('港'.repeat(64))],
    // An explicit remote category, even over a binding elsewhere.
    ['cat-2', '', { id: 'bound', category: 'Reports' }, categories, id('cat-2')],
    // Automatic: the active binding first; an unbound binding is ignored.
    [AUTO_TARGET, '', { id: 'bound', category: 'Reports' }, categories, id('cat-9')],
    [AUTO_TARGET, '', { id: 'unbound', category: 'Reports' }, categories, id('cat-1')],
    // Then the remote category of the same name, trimmed and in any letter case.
    [AUTO_TARGET, '', { id: 'x', category: '  field notes ' }, categories, id('cat-2')],
    // Then the local category as a new remote one.
    [AUTO_TARGET, '', { id: 'x', category: 'Tides' }, categories, fresh('Tides')],
    // Without a local category: the first writable remote category, else the first one.
    [AUTO_TARGET, '', { id: 'x', category: '  ' }, categories, id('cat-1')],
    [AUTO_TARGET, '', { id: 'x' }, [categories[0]], id('ro-1')],
    [AUTO_TARGET, '', { id: 'x' }, [], none],
  ];
  for (const [choice, name, doc, cats, want] of cases) {
    assert.deepEqual(resolveSyncTarget(choice, name, doc, bindings, cats), want, `${choice} ${name} ${JSON.stringify(doc)}`);
  }
});

test('what a sync preview asks of the batch', () => {
  const push = { operation: 'create' };
  const cases = [
    [{ action: 'conflict', state: 'conflict' }, true, 'skipped'],
    [{ action: 'conflict', state: 'conflict' }, false, 'skipped'],  // nothing proposed to push
    [{ action: 'conflict', state: 'conflict', push_preview: push }, false, 'push'],
    [{ action: 'push', state: 'conflict', push_preview: push }, true, 'skipped'],
    [{ action: 'up_to_date' }, true, 'succeeded'],
    [{ action: 'none', state: 'synced' }, true, 'succeeded'],
    [{ action: 'none', state: 'syncing' }, true, 'skipped'],
    [{ action: 'create', state: 'unsynced', push_preview: push }, true, 'push'],
    [{ action: 'push', state: 'local_changed', push_preview: push }, true, 'push'],
    [{ action: 'create', state: 'unsynced' }, true, 'skipped'],
    [{ action: 'create', state: 'unsynced', push_preview: push, blockers: ['push_needs_retry'] }, true, 'skipped'],
    [{ action: 'pull', state: 'remote_changed' }, true, 'skipped'],
    [{ action: 'remote_missing', state: 'remote_missing' }, true, 'skipped'],
    [{ action: 'needs_category', state: 'needs_category' }, true, 'skipped'],
    [null, true, 'skipped'],
  ];
  for (const [preview, skip, want] of cases) assert.equal(syncDecision(preview, skip), want, JSON.stringify([preview, skip]));
});

test('busy documents are left out; categories and names are counted as the dialog shows them', () => {
  const docs = [{ id: 'a', category: 'Reports' }, { id: 'b', category: ' reports' }, { id: 'c', category: 'Tides' }, { id: 'd' }, { id: '' }, null];
  const { ready, busy } = splitBusyDocuments(docs, (x) => x === 'b');
  assert.deepEqual(ready.map((d) => d.id), ['a', 'c', 'd']);
  assert.deepEqual(busy.map((d) => d.id), ['b']);
  assert.equal(distinctLocalCategories(docs), 2);
  assert.equal(distinctLocalCategories([]), 0);
  assert.equal(newCategoryName(' x '), 'x');
  assert.equal(newCategoryName(`${'a'.repeat(64)} `), 'a'.repeat(64));
  assert.equal(newCategoryName(null), null);
  assert.deepEqual(remoteCategoryRows({ rows: [{ categoryId: 'c' }, { name: 'no id' }, null] }), [{ categoryId: 'c' }]);
  assert.deepEqual(remoteCategoryRows([{ id: 'x' }]), [{ id: 'x' }]);
  assert.deepEqual(remoteCategoryRows({ code: 500 }), []);
});

test('the closing toast names failures only when there are any', () => {
  assert.deepEqual(syncSummary({ succeeded: 2, skipped: 1, failed: 0 }),
    { key: 'gui.local_library.batch_sync_done', tone: 'success', params: { succeeded: 2, skipped: 1, failed: 0 } });
  assert.equal(syncSummary({ succeeded: 0, skipped: 3, failed: 0 }).tone, 'info');
  assert.deepEqual(syncSummary({ succeeded: 1, skipped: 0, failed: 2 }),
    { key: 'gui.local_library.batch_sync_done_with_failures', tone: 'warning', params: { succeeded: 1, skipped: 0, failed: 2 } });
});
