// The reader's pure rules: OCR offer, table documents, source paths, size budget, asset
// references, view preferences, the outline tree and the comparison defaults.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  documentSupportsOcr, isTableDocument, displaySourcePath, sizeBudget, unreferencedAssets,
  removeAssetReferences, readReaderPrefs, writeReaderPrefs,
} from '../../../ui/js/workspaces/document-reader.js';
import { buildOutlineTree, tableContinuationRow } from '../../../ui/js/workspaces/reader/outline.js';
import { defaultComparePair, rollbackBlocked } from '../../../ui/js/workspaces/reader/compare.js';

test('OCR is offered for scanned formats with assets only', () => {
  const asset = [{ name: 'p1.png' }];
  const cases = [
    [{ title: 'scan.PDF', assets: asset }, true],
    [{ title: 'x', source_locations: ['/a/b/photo.jpeg?x=1'], assets: asset }, true],
    [{ title: 'x', source_locations: ['C:\\docs\\scan.tif '], assets: asset }, true],
    [{ title: 'report.docx', source_locations: ['/a/report.docx'], assets: asset }, false],
    [{ title: 'scan.pdf', assets: [] }, false],
    [{ title: 'notes.pdf.md', assets: asset }, false],
  ];
  for (const [doc, expected] of cases) assert.equal(documentSupportsOcr(doc), expected, JSON.stringify(doc));
});

test('table documents and source paths', () => {
  assert.equal(isTableDocument('  \n<!--wlt:large-->\n\n| a |'), true);
  assert.equal(isTableDocument('# x\n<!--wlt:large-->'), false);
  assert.equal(displaySourcePath('\\\\?\\UNC\\server\\share\\a.pdf'), '\\\\server\\share\\a.pdf');
  assert.equal(displaySourcePath('\\\\?\\C:\\docs\\a.pdf'), 'C:\\docs\\a.pdf');
  assert.equal(displaySourcePath('/home/a.pdf'), '/home/a.pdf');
});

test('size budget: 2 MiB with an account, 8 MiB without; warning at 20 %, danger at 5 %', () => {
  const MiB = 1024 * 1024;
  assert.equal(sizeBudget(0, true).limit, 2 * MiB);
  assert.equal(sizeBudget(0, false).limit, 8 * MiB);
  assert.deepEqual(sizeBudget(MiB, true), { limit: 2 * MiB, percent: 50, look: 'normal', exceeded: false, available: MiB });
  assert.equal(sizeBudget(1.6 * MiB, true).look, 'warning');
  assert.equal(sizeBudget(1.9 * MiB, true).look, 'danger');
  const over = sizeBudget(3 * MiB, true);
  assert.equal(over.percent, 0);
  assert.equal(over.exceeded, true);
  assert.equal(over.available, 0);
});

test('unreferenced assets and reference cleaning', () => {
  assert.deepEqual(unreferencedAssets(['UNREFERENCED_MEDIA_ASSET:a.png', 'ACKNOWLEDGED:UNREFERENCED_MEDIA_ASSET:b.png', 'OTHER']), ['a.png']);
  const md = 'Intro\n\n![chart](media/a.png)\n\n\n\n<img src="a.png" alt="x">\n\nkeep ![b](b.png)';
  assert.equal(removeAssetReferences(md, 'a.png'), 'Intro\n\nkeep ![b](b.png)');
  assert.equal(removeAssetReferences('![x](a+b.png)', 'a+b.png'), '');
});

test('reader preferences merge and survive unreadable storage', () => {
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
  assert.deepEqual(readReaderPrefs(storage), { assetsOpen: false, fullWidth: false });
  store.set('lorvex.ui.reader', '{broken');
  assert.deepEqual(readReaderPrefs(storage), { assetsOpen: false, fullWidth: false });
  store.set('lorvex.ui.reader', JSON.stringify({ fullWidth: true, other: 1 }));
  writeReaderPrefs({ assetsOpen: true }, storage);
  assert.deepEqual(JSON.parse(store.get('lorvex.ui.reader')), { fullWidth: true, other: 1, assetsOpen: true });
  assert.deepEqual(readReaderPrefs(storage), { assetsOpen: true, fullWidth: true });
});

test('outline keys keep equal headings under different parents apart', () => {
  const tree = buildOutlineTree([
    { level: 1, text: 'A' }, { level: 2, text: 'Notes' }, { level: 3, text: 'Deep' },
    { level: 1, text: 'B' }, { level: 2, text: 'Notes' }, { level: 2, text: 'Notes' }, { level: 1, text: 'A' },
  ]);
  assert.deepEqual(tree.map((n) => n.key), ['H1:A#1', 'H1:B#1', 'H1:A#2']);
  assert.equal(tree[0].children[0].key, 'H1:A#1H2:Notes#1');
  assert.equal(tree[0].children[0].children[0].key, 'H1:A#1H2:Notes#1H3:Deep#1');
  assert.deepEqual(tree[1].children.map((n) => n.key), ['H1:B#1H2:Notes#1', 'H1:B#1H2:Notes#2']);
  assert.equal(tableContinuationRow('Sheet (第 201-400 行) '), 201);
  assert.equal(tableContinuationRow('Sheet (rows 201-400)'), null);
});

test('comparison defaults and the rollback guard', () => {
  const versions = [1, 2, 4, 7].map((n) => ({ version_no: n, kind: 'parsed' }));
  assert.deepEqual(defaultComparePair(versions, 7), { before: 4, after: 7 });
  assert.deepEqual(defaultComparePair(versions, 1), { before: 2, after: 1 });
  assert.deepEqual(defaultComparePair([{ version_no: 3 }], 3), { before: 3, after: 3 });
  const task = (status, type = 'clean') => ({ subject_id: 'd1', task_type: type, status });
  assert.equal(rollbackBlocked([task('queued')], 'd1'), true);
  assert.equal(rollbackBlocked([task('running', 'ocr')], 'd1'), true);
  assert.equal(rollbackBlocked([task('paused'), task('failed')], 'd1'), false);
  assert.equal(rollbackBlocked([task('running')], 'd2'), false);
});
