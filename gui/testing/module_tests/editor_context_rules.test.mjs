// The editor's right-click menu and shortcut panel rules: which insert items a click offers,
// where the menu lands near the window's edges, and how the shortcut table is grouped.
import test from 'node:test';
import assert from 'node:assert/strict';
import { contextMenuItems, placeMenu, shortcutGroups } from '../../../ui/js/workspaces/reader/editor-context-menu.js';
import { wikiEditorShortcuts, wikiShortcutGroupOrder } from '../../../wiki-editor/src/shortcuts.js';

test('inline code is offered only with a selection', () => {
  assert.deepEqual(contextMenuItems({ hasSelection: false }).map((i) => i.id), ['quote', 'code-block', 'formula', 'emoji']);
  assert.deepEqual(contextMenuItems({ hasSelection: true }).map((i) => i.id), ['quote', 'inline-code', 'code-block', 'formula', 'emoji']);
});

test('the menu stays 8 pixels inside the window', () => {
  const cases = [
    // x, y, menu w, h, viewport w, h -> left, top
    [[100, 100, 180, 200, 1200, 800], { left: 100, top: 100 }],
    [[1150, 100, 180, 200, 1200, 800], { left: 1012, top: 100 }],
    [[100, 790, 180, 200, 1200, 800], { left: 100, top: 592 }],
    [[1199, 799, 180, 200, 1200, 800], { left: 1012, top: 592 }],
    [[2, 3, 180, 200, 1200, 800], { left: 8, top: 8 }],
    [[50, 50, 400, 900, 300, 800], { left: 8, top: 8 }],
  ];
  for (const [args, expected] of cases) assert.deepEqual(placeMenu(...args), expected, args.join(','));
});

test('the shortcut panel lists every table entry once, in group order', () => {
  const groups = shortcutGroups(wikiEditorShortcuts, wikiShortcutGroupOrder);
  assert.deepEqual(groups.map((g) => g.group), wikiShortcutGroupOrder);
  const listed = groups.flatMap((g) => g.entries.map((e) => e.id));
  assert.deepEqual([...listed].sort(), wikiEditorShortcuts.map((e) => e.id).sort());
  // Inside a group the table's order holds.
  for (const g of groups) {
    assert.deepEqual(g.entries.map((e) => e.id), wikiEditorShortcuts.filter((e) => e.group === g.group).map((e) => e.id));
  }
  // A group with no entries is left out; an entry of a group not in the order is not shown.
  const table = [{ id: 'a', group: 'two' }, { id: 'b', group: 'one' }, { id: 'c', group: 'stray' }, { id: 'd', group: 'two' }];
  assert.deepEqual(shortcutGroups(table, ['one', 'empty', 'two']), [
    { group: 'one', entries: [table[1]] },
    { group: 'two', entries: [table[0], table[3]] },
  ]);
});
