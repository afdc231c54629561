// The table column rules: the table key the page builds from rendered tables, the stored width
// map (clamping, dropping, removal of the storage key), the resize preview's cells, and the
// image width popover's width values.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  COLUMN_WIDTHS_PREFIX, columnWidthValue, effectiveWidths, withColumnWidth, normalizeWidthMap, readColumnWidths, tableKeyOf,
  withTableWidths, writeColumnWidths,
} from '../../../ui/js/workspaces/reader/editor-table-columns.js';
import { resizePreviewCells } from '../../../ui/js/workspaces/reader/editor-table-tools.js';
import { effectiveImageWidth, typedImageWidth } from '../../../ui/js/workspaces/reader/editor-image-tools.js';

test('table keys: ordinal, "#", header text joined by "|", spaces collapsed, cut to 80', () => {
  const cases = [
    [0, ['Stage', 'Time'], '0#Stage|Time'],
    [3, ['  Stage\n name ', 'Time\t(ms)'], '3#Stage name |Time (ms)'],
    [1, ['', ''], '1#|'],
    [2, [], '2#'],
    [0, ['a'.repeat(50), 'b'.repeat(50)], `0#${'a'.repeat(50)}|${'b'.repeat(29)}`],
    [0, ['  lead', 'trail  '], '0#lead|trail'],
  ];
  for (const [ordinal, cells, key] of cases) assert.equal(tableKeyOf(ordinal, cells), key, JSON.stringify(cells));
  // Two tables with the same header keep apart by their ordinal.
  assert.notEqual(tableKeyOf(0, ['A', 'B']), tableKeyOf(1, ['A', 'B']));
});

test('widths: whole pixels within 48..1600, null for no width', () => {
  const cases = [[100, 100], [100.6, 101], [10, 48], [5000, 1600], [0, null], [-3, null], ['120', 120], ['x', null], [null, null], [undefined, null], ['', null]];
  for (const [value, expected] of cases) assert.equal(columnWidthValue(value), expected, String(value));
});

test('the stored map drops tables without a width and anything that is no list', () => {
  assert.deepEqual(normalizeWidthMap({
    '0#A|B': [120, null, 20],
    '1#C': [null, null],
    '2#D': 300,
    '3#E': ['90', 'wide'],
  }), { '0#A|B': [120, null, 48], '3#E': [90, null] });
  for (const bad of [null, undefined, 'x', 3, [1, 2]]) assert.deepEqual(normalizeWidthMap(bad), {}, String(bad));
  // Replacing one table keeps the others; null or an empty list removes it.
  const map = { '0#A': [100], '1#B': [200] };
  assert.deepEqual(withTableWidths(map, '0#A', [150, 60]), { '0#A': [150, 60], '1#B': [200] });
  assert.deepEqual(withTableWidths(map, '0#A', null), { '1#B': [200] });
  assert.deepEqual(withTableWidths(map, '1#B', [null]), { '0#A': [100] });
  assert.deepEqual(map, { '0#A': [100], '1#B': [200] }, 'the map given is not changed');
  // Starting widths: the stored where set, the measured elsewhere.
  assert.deepEqual(effectiveWidths([null, 240], [100, 120, 130]), [100, 240, 130]);
  assert.deepEqual(effectiveWidths(undefined, [80]), [80]);
  // Setting one column leaves the others as stored (null when they had nothing).
  assert.deepEqual(withColumnWidth(undefined, 3, 1, 200), [null, 200, null]);
  assert.deepEqual(withColumnWidth([90, null], 3, 2, 120), [90, null, 120]);
  assert.deepEqual(withColumnWidth([90, 100], 2, 0, null), [null, 100]);
});

test('storage: one key per document, removed when nothing is left, unreadable values read as none', () => {
  const data = new Map();
  const storage = {
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
    removeItem: (k) => data.delete(k),
  };
  assert.deepEqual(writeColumnWidths('doc-1', { '0#A': [2000, null] }, storage), { '0#A': [1600, null] });
  assert.equal(data.get(`${COLUMN_WIDTHS_PREFIX}doc-1`), '{"0#A":[1600,null]}');
  assert.deepEqual(readColumnWidths('doc-1', storage), { '0#A': [1600, null] });
  assert.deepEqual(readColumnWidths('doc-2', storage), {});
  writeColumnWidths('doc-1', { '0#A': [null] }, storage);
  assert.equal(data.has(`${COLUMN_WIDTHS_PREFIX}doc-1`), false);
  data.set(`${COLUMN_WIDTHS_PREFIX}doc-3`, '{not json');
  assert.deepEqual(readColumnWidths('doc-3', storage), {});
  data.set(`${COLUMN_WIDTHS_PREFIX}doc-4`, '{"0#A":[0,-1],"1#B":[77.2]}');
  assert.deepEqual(readColumnWidths('doc-4', storage), { '1#B': [77] });
});

test('resize preview: kept, cut and new cells with measured and derived sizes', () => {
  const kinds = (cells) => cells.map((c) => `${c.r}${c.c}${c.kind[0]}`).join(' ');
  // 2 × 2 grown to 3 rows × 3 columns: the old four stay, five are new.
  const grown = resizePreviewCells({ rows: 2, cols: 2 }, { rows: 3, cols: 3 }, [30, 40], [100, 200]);
  assert.equal(kinds(grown), '00k 01k 02n 10k 11k 12n 20n 21n 22n');
  const at = (r, c) => grown.find((cell) => cell.r === r && cell.c === c);
  assert.deepEqual(at(2, 2), { r: 2, c: 2, x: 300, y: 70, w: 140, h: 40, kind: 'new', header: false });
  assert.equal(at(0, 2).header, true);
  // Shrinking marks the cells that would go.
  assert.equal(kinds(resizePreviewCells({ rows: 3, cols: 2 }, { rows: 2, cols: 1 }, [30, 30, 30], [60, 60])), '00k 01c 10k 11c 20c 21c');
  const cases = [
    // measured rows, measured columns -> first row height, new row height, first width, new column width
    [[20], [30], 28, 28, 48, 80],     // small measures are raised to the minimums; new column at least 80
    [[50], [500], 50, 50, 500, 140],  // a wide last column gives new columns at most 140
    [[], [], 38, 38, 100, 100],       // nothing measured
  ];
  for (const [heights, widths, firstH, newH, firstW, newW] of cases) {
    const cells = resizePreviewCells({ rows: heights.length, cols: widths.length }, { rows: 2, cols: 2 }, heights, widths);
    const cell = (r, c) => cells.find((x) => x.r === r && x.c === c);
    assert.equal(cell(0, 0).h, firstH, JSON.stringify(heights));
    assert.equal(cell(1, 0).h, newH, JSON.stringify(heights));
    assert.equal(cell(0, 0).w, firstW, JSON.stringify(widths));
    assert.equal(cell(0, 1).w, newW, JSON.stringify(widths));
  }
});

test('image width popover values', () => {
  assert.equal(effectiveImageWidth(320, 500), 320);
  assert.equal(effectiveImageWidth(null, 499.6), 500);
  assert.equal(effectiveImageWidth(null, 0), null);
  const cases = [['300', 800, 300], ['20', 800, 64], ['5000', 800, 800], ['5000', null, 2400], ['', 800, null], ['abc', 800, null], [' 250.4 ', 800, 250]];
  for (const [value, column, expected] of cases) assert.equal(typedImageWidth(value, column), expected, `${value} ${column}`);
});
