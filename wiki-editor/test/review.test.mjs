// The review's view of a document: a large table's cells are part of its block text, and a
// finding quoting a cell of a large table is left to the grid to mark (by table key) instead of
// a decoration over the whole grid.
import test from 'node:test';
import assert from 'node:assert/strict';
import { parseWikiMarkdown } from '../src/md-parse.js';
import { LargeTableStore } from '../src/table-store.js';
import { reviewBlocks, reviewDecorations, reviewTableFindings } from '../src/review.js';

// 2,000 cells: a large table.
const ROWS = Array.from({ length: 999 }, (_, i) => `| Port ${i} | crates |`);
const TEXT = `# Ledger\n\n| Port | Cargo |\n| --- | --- |\n| Kiel | timber |\n${ROWS.join('\n')}\n| Riga | amber |\n\nClosing words.\n`;

test('large tables are reviewed by their cells and marked by the grid', () => {
  const store = new LargeTableStore();
  const doc = parseWikiMarkdown(TEXT, store);
  const { blocks } = reviewBlocks(doc, TEXT, store);
  assert.equal(doc.child(1).type.name, 'large_table');
  assert.deepEqual(blocks.map((b) => b.type), ['heading', 'table', 'paragraph']);
  const lines = blocks[1].text.split('\n');
  assert.deepEqual([lines.length, lines[0], lines[1], lines.at(-1)], [1002, 'Port\tCargo', 'Kiel\ttimber', 'Riga\tamber']);
  // Without the store the table has no text (and no block).
  assert.deepEqual(reviewBlocks(doc, TEXT).blocks.map((b) => b.type), ['heading', 'paragraph']);

  const key = doc.child(1).attrs.key;
  const findings = [
    { blockIndex: 1, kind: 'fact', quote: 'Amber' },      // a cell of the large table
    { blockIndex: 1, kind: 'style', quote: '' },          // no quote: the whole grid
    { blockIndex: 1, kind: 'fact', quote: 'not there' },  // quote in no cell: the whole grid
    { blockIndex: 2, kind: 'style', quote: 'words' },     // ordinary text
  ];
  const cells = reviewTableFindings(doc, findings, store);
  assert.deepEqual([...cells.keys()], [key]);
  assert.deepEqual(cells.get(key).map((f) => [f.index, f.quote, f.className]), [
    [0, 'Amber', 'wiki-review-mark wiki-review-fact'],
    [2, 'not there', 'wiki-review-mark wiki-review-fact'],
  ]);
  const decos = reviewDecorations(doc, findings, store);
  assert.deepEqual(decos.map((d) => d.spec?.['data-review-index'] ?? d.type?.attrs?.['data-review-index']).sort(), ['1', '2', '3']);
});
