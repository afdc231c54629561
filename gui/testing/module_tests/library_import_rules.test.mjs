// The pure rules of importing into the library (ui/js/workspaces/library-import-rules.js): which
// dropped paths are importable, the progress bar of each stage, what a result adds up to, and when
// the embedding model needs attention.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  embeddingAttention, importOutcome, importProgressPercent, issueMessageKeys, onlyFilePaths, pathExtension, scopeText,
  splitDroppedPaths,
} from '../../../ui/js/workspaces/library-import-rules.js';

test('the extension of the last path segment', () => {
  const cases = [
    ['/home/ann/notes.md', 'md'], ['/home/ann/Report.PDF', 'pdf'], ['/a/b.tar.gz', 'gz'],
    ['/home/ann/folder', ''], ['/home/ann/folder/', ''], ['/home/ann/v1.2/', '2'], ['/home/ann/v1.2/plan', ''],
    ['/home/ann/.hidden', ''], ['/home/ann/name.', ''], ['C:\\Users\\ann\\x.DOCX', 'docx'], ['C:\\Users\\ann\\dir\\', ''],
    ['/数据/报告.xlsx', 'xlsx'], ['', ''], [null, ''],
  ];
  for (const [path, ext] of cases) assert.equal(pathExtension(path), ext, String(path));
});

test('dropped paths: folders and supported documents are taken, the rest counted as unsupported', () => {
  const cases = [
    { paths: ['/a/x.md', '/a/folder', '/a/y.exe', '/a/z.PNG', '/a/w.zip'], accepted: ['/a/x.md', '/a/folder', '/a/z.PNG'], unsupported: ['/a/y.exe', '/a/w.zip'] },
    { paths: ['/a/b.txt', '/a/c.markdown', '/a/d.pptx', '/a/e.tif', '/a/f.tiff', '/a/g.jpeg', '/a/h.webp', '/a/i.bmp', '/a/j.gif'], unsupported: [] },
    { paths: ['/a/only.exe'], accepted: [], unsupported: ['/a/only.exe'] },
    { paths: ['', '   ', 7, null, '/a/dir/'], accepted: ['/a/dir/'], unsupported: [] },
    { paths: 'not a list', accepted: [], unsupported: [] },
  ];
  for (const c of cases) {
    const got = splitDroppedPaths(c.paths);
    assert.deepEqual(got.accepted, c.accepted ?? c.paths, JSON.stringify(c.paths));
    assert.deepEqual(got.unsupported, c.unsupported, JSON.stringify(c.paths));
  }
});

test('only files chosen turns the recursive option off', () => {
  const cases = [
    [['/a/x.md'], true], [['/a/x.md', '/a/y.pdf'], true], [['/a/folder'], false], [['/a/x.md', '/a/folder'], false], [[], false],
  ];
  for (const [paths, only] of cases) assert.equal(onlyFilePaths(paths), only, paths.join());
});

test('progress stages map onto one bar', () => {
  const cases = [
    [null, 5], [{}, 5], [{ stage: 'unknown', completed: 1, total: 1 }, 5],
    [{ stage: 'scanning', completed: 0, total: 0 }, 8], [{ stage: 'scanning', completed: 0, total: 4 }, 0],
    [{ stage: 'scanning', completed: 2, total: 4 }, 8], [{ stage: 'scanning', completed: 4, total: 4 }, 15],
    [{ stage: 'scanning', completed: 9, total: 4 }, 15],
    [{ stage: 'parsing', completed: 0, total: 0 }, 15], [{ stage: 'parsing', completed: 0, total: 10 }, 15],
    [{ stage: 'parsing', completed: 1, total: 3 }, 40], [{ stage: 'parsing', completed: 10, total: 10 }, 90],
    [{ stage: 'parsing', completed: 12, total: 10 }, 90], [{ stage: 'parsing', completed: 'x', total: 10 }, 15],
    [{ stage: 'classifying', completed: 1, total: 2 }, 95], [{ stage: 'classifying', completed: 2, total: 2 }, 99],
    [{ stage: 'completed', completed: 0, total: 0 }, 100],
  ];
  for (const [progress, percent] of cases) assert.equal(importProgressPercent(progress), percent, JSON.stringify(progress));
});

test('an import result adds up to counts, issue codes and whether anything was stored', () => {
  const cases = [
    {
      name: 'clean import',
      result: { scan_outcomes: [{ source_id: 's1', error: null, skipped: false }, { source_id: 's2', error: null, skipped: false }],
        parse_result: { total: 2, succeeded: 2, failed: 0, skipped: 0, items: [{ error: null }, { error: null }] }, cancelled: false },
      want: { succeeded: 2, failed: 0, skipped: 0, unsupported: 0, scanErrors: 0, issues: 0, issueCodes: [], hasIssues: false, storedAnything: true, cancelled: false },
    },
    {
      name: 'unsupported files and a table error, codes once each',
      result: { scan_outcomes: [{ source_id: null, error: null, skipped: true }, { source_id: 's1', error: null, skipped: false },
        { source_id: null, error: 'SOURCE_READ_FAILED', skipped: false }],
      parse_result: { total: 3, succeeded: 1, failed: 2, skipped: 0, items: [{ error: 'TABLE_TOO_LARGE' }, { error: 'TABLE_TOO_LARGE' }, { error: null }] } },
      want: { succeeded: 1, failed: 2, skipped: 0, unsupported: 1, scanErrors: 1, issues: 4, issueCodes: ['SOURCE_READ_FAILED', 'TABLE_TOO_LARGE'], hasIssues: true, storedAnything: true, cancelled: false },
    },
    {
      name: 'nothing supported',
      result: { scan_outcomes: [{ source_id: null, error: null, skipped: true }], parse_result: { total: 0, succeeded: 0, failed: 0, skipped: 0, items: [] } },
      want: { succeeded: 0, failed: 0, skipped: 0, unsupported: 1, scanErrors: 0, issues: 1, issueCodes: [], hasIssues: false, storedAnything: false, cancelled: false },
    },
    {
      name: 'cancelled after some were stored; already-known sources skipped',
      result: { scan_outcomes: [{ source_id: 's1' }], parse_result: { total: 1, succeeded: 0, failed: 0, skipped: 1, items: [] }, cancelled: true },
      want: { succeeded: 0, failed: 0, skipped: 1, unsupported: 0, scanErrors: 0, issues: 0, issueCodes: [], hasIssues: false, storedAnything: true, cancelled: true },
    },
    {
      name: 'missing and odd fields count as nothing',
      result: { scan_outcomes: 'x', parse_result: { succeeded: -3, failed: 'many', items: null } },
      want: { succeeded: 0, failed: 0, skipped: 0, unsupported: 0, scanErrors: 0, issues: 0, issueCodes: [], hasIssues: false, storedAnything: false, cancelled: false },
    },
  ];
  for (const c of cases) assert.deepEqual(importOutcome(c.result), c.want, c.name);
  assert.deepEqual(importOutcome(null).issueCodes, []);
});

test('issue codes read as their messages, each message once', () => {
  assert.deepEqual(issueMessageKeys(['TABLE_TOO_LARGE', 'TABLE_CELL_TOO_LONG', 'SOURCE_READ_FAILED', 'PARSER_FAILED', 'TABLE_TOO_MANY_COLUMNS']), [
    'gui.library.import_table_too_large', 'gui.library.import_table_cell_too_long', 'gui.local_library.import_issue_unknown',
    'gui.library.import_table_too_many_columns',
  ]);
  assert.deepEqual(issueMessageKeys([]), []);
});

test('the embedding model needs attention only for local embeddings that cannot run', () => {
  const engine = { id: 'ort', published: true, downloadBytes: 1000, totalBytes: 4000 };
  const cases = [
    { name: 'remote vectors', status: { source: 'external', modelState: 'absent' }, engines: [engine], codes: ['RAG_MODEL_ABSENT'], want: null },
    { name: 'ready', status: { source: 'local', modelState: 'ready', modelId: 'm' }, engines: [], codes: [], want: null },
    { name: 'downloading is not missing', status: { source: 'local', modelState: 'downloading', modelId: 'm' }, engines: [], codes: [], want: null },
    { name: 'weights absent', status: { source: 'local', modelState: 'absent', modelId: 'bge' }, engines: [], codes: [],
      want: { modelId: 'bge', weightsMissing: true, engines: [], downloadBytes: 0 } },
    { name: 'weights broken', status: { source: 'local', modelState: 'error', modelId: 'bge' }, engines: [], codes: [],
      want: { modelId: 'bge', weightsMissing: true, engines: [], downloadBytes: 0 } },
    { name: 'engine missing', status: { source: 'local', modelState: 'ready', modelId: 'bge' }, engines: [engine, { id: 'ort-gpu', downloadBytes: 24 }], codes: [],
      want: { modelId: 'bge', weightsMissing: false, engines: ['ort', 'ort-gpu'], downloadBytes: 1024 } },
    { name: 'the import said so', status: { source: 'local', modelState: 'ready', modelId: 'bge' }, engines: null, codes: ['TABLE_TOO_LARGE', 'RAG_ENGINE_NOT_INSTALLED'],
      want: { modelId: 'bge', weightsMissing: false, engines: [], downloadBytes: 0 } },
    { name: 'other codes do not count', status: { source: 'local', modelState: 'ready' }, engines: [], codes: ['TABLE_TOO_LARGE'], want: null },
    { name: 'no status', status: null, engines: [], codes: ['RAG_MODEL_ABSENT'], want: null },
  ];
  for (const c of cases) assert.deepEqual(embeddingAttention(c.status, c.engines, c.codes), c.want, c.name);
});

test('the scope field shows one path, or the count and the first three', () => {
  const cases = [
    [[], { single: '' }], [['/a/x.md'], { single: '/a/x.md' }],
    [['/a', '/b'], { count: 2, paths: '/a, /b' }], [['/a', '/b', '/c'], { count: 3, paths: '/a, /b, /c' }],
    [['/a', '/b', '/c', '/d'], { count: 4, paths: '/a, /b, /c, ...' }],
  ];
  for (const [paths, want] of cases) assert.deepEqual(scopeText(paths), want, paths.join());
});
