// Chart models of diagram sources and the data tables drawn from them: what counts as a chart,
// how titles, axes and series are read, and the table's columns, shares and missing values.
// The table is parsed back through a minimal reader of its own markup.
import test from 'node:test';
import assert from 'node:assert/strict';
import { PIE_PALETTE, parsePieChart, parseXYChart, renderDataTableHTML } from '../../../ui/js/native-chart.js';

// Header cells and body rows of the table markup, as text.
function readTable(markup) {
  const cells = (row, tag) => [...row.matchAll(new RegExp(`<${tag}[^>]*>(.*?)</${tag}>`, 'g'))].map((m) => m[1].replace(/<[^>]+>/g, ''));
  const head = /<thead>(.*?)<\/thead>/.exec(markup)?.[1] ?? '';
  const body = /<tbody>(.*?)<\/tbody>/.exec(markup)?.[1] ?? '';
  return { head: cells(head, 'th'), rows: [...body.matchAll(/<tr>(.*?)<\/tr>/g)].map((m) => cells(m[1], 'td')) };
}

test('xy charts: keywords in any case, quoted titles and items, numeric range, series of numbers', () => {
  const model = parseXYChart(`
    XYChart-Beta
      title "Sales 2024"
      x-axis "Month" [Jan, "Feb", , 'Mar']
      y-axis "Revenue" -10.5 --> +300
      BAR [10, 20, x, 30]
      line [5, 15.25]
  `);
  assert.deepEqual(model, {
    type: 'xychart', title: 'Sales 2024', xTitle: 'Month', xCategories: ['Jan', 'Feb', 'Mar'], yTitle: 'Revenue',
    yMin: -10.5, yMax: 300, series: [{ type: 'bar', values: [10, 20, 30] }, { type: 'line', values: [5, 15.25] }],
  });
  assert.equal(parseXYChart('xychart\n  y-axis "Only title"\n  x-axis [a]\n  bar [1]').yTitle, 'Only title');
  // No categories, no series, or no chart line: no model.
  assert.equal(parseXYChart('xychart-beta\n bar [1, 2]'), null);
  assert.equal(parseXYChart('xychart-beta\n x-axis [a, b]'), null);
  assert.equal(parseXYChart('graph TD\n x-axis [a]\n bar [1]'), null);
});

test('pie charts: showData, quoted labels, a label starting with pie is no slice', () => {
  const model = parsePieChart('pie showData\n  title Pets\n  "Dogs" : 386\n  Cats: 85.5\n  pie thing: 3\n  broken line\n');
  assert.deepEqual(model, { type: 'pie', title: 'Pets', slices: [{ label: 'Dogs', value: 386 }, { label: 'Cats', value: 85.5 }] });
  assert.equal(parsePieChart('pie\n  title Nothing'), null);
  assert.equal(parsePieChart('flowchart LR\n a: 1'), null);
});

test('pie table: category, value and share with one decimal; a dash when the total is not positive', () => {
  const table = readTable(renderDataTableHTML(parsePieChart('pie\n a: 1\n b: 1\n c: 2')));
  assert.deepEqual(table.head, ['gui.chat.mermaid.category', 'gui.chat.mermaid.value', 'gui.chat.mermaid.share']);
  assert.deepEqual(table.rows.map((r) => r[2]), ['25.0%', '25.0%', '50.0%']);
  assert.deepEqual(table.rows.map((r) => r[0]), ['a', 'b', 'c']);
  const zero = readTable(renderDataTableHTML(parsePieChart('pie\n a: 0\n b: 0')));
  assert.deepEqual(zero.rows.map((r) => r[2]), ['-', '-']);
  // Colour dots cycle through the palette.
  const nine = renderDataTableHTML(parsePieChart(`pie\n${Array.from({ length: 9 }, (_, i) => ` s${i}: 1`).join('\n')}`));
  const colours = [...nine.matchAll(/background:(#[0-9a-f]{6})/g)].map((m) => m[1]);
  assert.deepEqual(colours, [...PIE_PALETTE, PIE_PALETTE[0]]);
});

test('xy table: numbered rows, numbered value columns for several series, dashes for missing values', () => {
  const table = readTable(renderDataTableHTML(parseXYChart('xychart-beta\n x-axis [Q1, Q2, Q3]\n bar [1, 2.345, 3]\n line [4, 5]')));
  assert.deepEqual(table.head, ['#', 'gui.chat.mermaid.category', 'gui.chat.mermaid.value (1)', 'gui.chat.mermaid.value (2)']);
  assert.deepEqual(table.rows, [['1', 'Q1', '1', '4'], ['2', 'Q2', '2.35', '5'], ['3', 'Q3', '3', '-']]);
  const titled = readTable(renderDataTableHTML(parseXYChart('xychart-beta\n x-axis "Quarter" [Q1]\n y-axis "Units" 0 --> 9\n bar [1000]')));
  assert.deepEqual(titled.head, ['#', 'Quarter', 'Units']);
  assert.equal(titled.rows[0][2], (1000).toLocaleString(undefined, { maximumFractionDigits: 2 }));
  // Labels are escaped.
  assert.match(renderDataTableHTML(parsePieChart('pie\n "<b>x</b>": 1')), /&lt;b&gt;x&lt;\/b&gt;/);
});
