// The editor's AI and template rules: streamed text split into thinking and answer, where an
// accepted result goes, the run's params from a snapshot, and the template dialog's filter and
// render chunks.
import test from 'node:test';
import assert from 'node:assert/strict';
import { aiParams, codePoints, splitThinking, writeBackMode } from '../../../ui/js/workspaces/reader/editor-ai.js';
import { filterTemplates, renderChunks, MAX_SELECTION, RENDER_CHUNK } from '../../../ui/js/workspaces/template-dialog.js';

test('streamed text: thinking and candidate', () => {
  const cases = [
    ['plain answer', { thinking: '', candidate: 'plain answer', thinkingOpen: false }],
    ['<think>weighing', { thinking: 'weighing', candidate: '', thinkingOpen: true }],
    ['<think>a</think>\n\n  Answer', { thinking: 'a', candidate: 'Answer', thinkingOpen: false }],
    ['<think></think>', { thinking: '', candidate: '', thinkingOpen: false }],
  ];
  for (const [raw, expected] of cases) assert.deepEqual(splitThinking(raw), expected, raw);
});

test('write-back mode by action, scope and insert below', () => {
  const cases = [
    ['polish', 'selection', false, 'replace-selection'],
    ['polish', 'selection', true, 'insert-at-caret'],
    ['continue', 'caret', false, 'insert-at-caret'],
    ['create', 'caret', false, 'replace-document'],
    ['summarize', 'document', false, 'insert-at-caret'],
    ['outline', 'document', false, 'insert-at-caret'],
    ['translate', 'document', false, 'replace-document'],
    ['translate', 'selection', false, 'replace-selection'],
    ['mermaid-generate', 'caret', false, 'insert-at-caret'],
    ['image-generate', 'caret', false, 'insert-at-caret'],
  ];
  for (const [action, scope, below, mode] of cases) assert.equal(writeBackMode(action, scope, below), mode, `${action} ${scope} ${below}`);
});

test('run params carry the structure only for structure actions', () => {
  const snapshot = {
    scope: 'selection', sourceText: 'tide', contextBefore: 'b', contextAfter: 'a', documentTitle: 'T',
    sectionHeading: 'S', sectionContent: 'C', blocksBefore: ['x'], blocksAfter: ['y'], markdown: '# T', doc: {}, from: 1, to: 2,
  };
  assert.deepEqual(aiParams('polish', snapshot), {
    action: 'polish', scope: 'selection', sourceText: 'tide', contextBefore: 'b', contextAfter: 'a',
    documentTitle: 'T', sectionHeading: 'S', sectionContent: 'C', blocksBefore: ['x'], blocksAfter: ['y'],
  });
  assert.deepEqual(aiParams('translate', { ...snapshot, scope: 'document', sourceText: '# T' }, { targetLanguage: 'ja' }),
    { action: 'translate', scope: 'document', sourceText: '# T', targetLanguage: 'ja' });
  assert.equal(aiParams('create', { ...snapshot, scope: 'caret', sourceText: '' }, { userPrompt: 'a memo' }).userPrompt, 'a memo');
  assert.equal(codePoints('潮汐😀'), 3);
});

test('template filter and render chunks', () => {
  const templates = [{ title: 'Ship report', datasetName: 'Ships' }, { title: 'Memo', datasetName: 'Harbours' }];
  assert.equal(filterTemplates(templates, '  HARB ').length, 1);
  assert.equal(filterTemplates(templates, 'report ships').length, 1);
  assert.equal(filterTemplates(templates, '').length, 2);
  const ids = Array.from({ length: 230 }, (_, i) => String(i + 1));
  const chunks = renderChunks(new Set(ids));
  assert.equal(chunks.flat().length, MAX_SELECTION);
  assert.ok(chunks.every((c) => c.length <= RENDER_CHUNK));
  assert.deepEqual(chunks[0].slice(0, 2), ['1', '2']);
  assert.equal(chunks.at(-1).at(-1), String(MAX_SELECTION));
});

test('share access of each target', async () => {
  const { shareAccessReason } = await import('../../../ui/js/workspaces/reader/editor-share.js');
  const open = { canShare: true, approvalRequired: false, wechat: { channels: [{ channelAccountId: '1', name: 'W' }], blocker: 'cover_required' }, weibo: { channels: [] } };
  const cases = [
    [null, 'wechat', { code: 'REMOTE_ACCOUNT_UNAVAILABLE' }, 'session_expired'],
    [null, 'wechat', { code: 'NETWORK_UNAVAILABLE' }, 'load_failed'],
    [null, 'wechat', null, 'loading'],
    [{ ...open, canShare: false, unavailableReason: 'sub_account' }, 'wechat', null, 'sub_account'],
    [{ ...open, canShare: false }, 'wechat', null, 'publishing_disabled'],
    [{ ...open, approvalRequired: true }, 'wechat', null, 'approval_required'],
    [open, 'weibo', null, 'no_channels'],
    [open, 'wechat', null, null],
    [{ ...open, wechat: { ...open.wechat, blocker: 'title_too_long' } }, 'wechat', null, 'title_too_long'],
  ];
  for (const [options, target, error, reason] of cases) assert.equal(shareAccessReason(options, target, error), reason, JSON.stringify([target, error, reason]));
});

test('review payload, answer parsing and fix suggestions', async () => {
  const { reviewBlockPayload, parseReviewResult, extractReviewJson, extractFixSuggestion } = await import('../../../ui/js/workspaces/reader/editor-review.js');
  // A 5,000-character block goes as its first 2,000; the block that would pass 32,000 and all
  // after it stay home.
  const blocks = [{ index: 0, type: 'paragraph', text: 'a'.repeat(5000) }, ...Array.from({ length: 20 }, (_, i) => ({ index: i + 1, type: 'paragraph', text: 'b'.repeat(1999) }))];
  const payload = reviewBlockPayload(blocks);
  assert.equal(payload.blocks[0].text.length, 2000);
  assert.equal(payload.chars, 2000 + 15 * 1999);
  assert.equal(payload.blocks.length, 16);
  // The answer: bare JSON, a fenced block, or the outer braces in prose.
  for (const text of ['{"completeness":5}', 'Here:\n```json\n{"completeness":5}\n```', 'Result {"completeness":5} done']) {
    assert.deepEqual(extractReviewJson(text), { completeness: 5 }, text);
  }
  assert.equal(parseReviewResult('no json here', 3), null);
  const parsed = parseReviewResult(JSON.stringify({
    completeness: 140.6, readability: 'superb',
    findings: [{ kind: 'typo', blockIndex: 1, quote: 'q'.repeat(200), message: 'm' }, { kind: 'typo', blockIndex: 3, message: 'x' },
      { kind: 'fact-risk', blockIndex: 0 }, { kind: 'other', blockIndex: 0, message: 'x' }, { kind: 'outdated', blockIndex: 2.5, message: 'x' }],
  }), 3);
  assert.equal(parsed.completeness, 100);
  assert.equal(parsed.readability, 'fair');
  assert.equal(parsed.findings.length, 1);
  assert.equal(parsed.findings[0].quote.length, 120);
  const cases = [
    ['建议将"潮位"修改为"潮汐"', { original: '潮位', target: '潮汐' }],
    ['将“港口”替换为“码头”', { original: '港口', target: '码头' }],
    ['"INV-44"建议修正为"INV-4471"', { original: 'INV-44', target: 'INV-4471' }],
    ['标题建议改为"港口日志"', { original: '', target: '港口日志' }],
    ['The title could name the harbour.', null],
  ];
  for (const [message, fix] of cases) assert.deepEqual(extractFixSuggestion(message), fix, message);
});

test('knowledge-base tables and links, storage links', async () => {
  const { extractTableFromMarkdown, kbLinkMarkdown, storageLinkMarkdown } = await import('../../../ui/js/workspaces/reader/editor-kb.js');
  const cases = [
    ['# T\n\nText | not a table\n\n| a | b |\n|:--|--:|\n| 1 | 2 |\nafter\n', '| a | b |\n|:--|--:|\n| 1 | 2 |'],
    ['<!--wlt:large-->\n| a |\n|---|\n', '<!--wlt:large-->\n| a |\n|---|\n'],
    ['| a | b |\n| not | delimiter |\n', null],
    ['no table', null],
  ];
  for (const [body, table] of cases) assert.equal(extractTableFromMarkdown(body), table, body);
  assert.equal(kbLinkMarkdown({ source: 'local', id: 'doc-1', title: 'Tide [draft]' }), '[Tide \\[draft\\]](lorvex://docs/doc-1)');
  assert.equal(kbLinkMarkdown({ source: 'remote', id: '12', title: 'A', slug: 'tides' }, 'https://wiki.example///'), '[A](https://wiki.example/wiki/tides)');
  assert.equal(kbLinkMarkdown({ source: 'remote', id: '12', title: 'A' }), '[A](#/wiki/12)');
  assert.equal(storageLinkMarkdown({ kind: 'image', name: 'a.png', url: 'https://s.example/a b.png' }), '![a.png](https://s.example/a%20b.png)');
  assert.equal(storageLinkMarkdown({ kind: 'video', name: 'v.mp4', url: 'https://s.example/v.mp4' }), '\n\n[![v.mp4]()](https://s.example/v.mp4)\n\n');
  assert.equal(storageLinkMarkdown({ kind: 'other', name: 'r.pdf', url: 'https://s.example/r.pdf' }), '[r.pdf](https://s.example/r.pdf)');
});

test('image width limits and presets', async () => {
  const { widthLimits, clampWidth, presetWidth } = await import('../../../ui/js/workspaces/reader/editor-image-tools.js');
  assert.deepEqual(widthLimits(632), { min: 64, max: 632 });
  assert.deepEqual(widthLimits(40), { min: 64, max: 2400 });
  assert.deepEqual(widthLimits(null), { min: 64, max: 2400 });
  assert.equal(clampWidth(10, 632), 64);
  assert.equal(clampWidth(900, 632), 632);
  assert.equal(presetWidth(50, 632), 316);
  assert.equal(presetWidth(100, 3000), 2400);
  assert.equal(presetWidth(25, null), 600);
});

test('table picker grid and protected size', async () => {
  const { pickerGridSize, clampTableSize } = await import('../../../ui/js/workspaces/reader/editor-table-tools.js');
  const cases = [[3, 0, 8], [7, 0, 8], [8, 0, 10], [10, 0, 12], [12, 0, 12], [2, 11, 11], [11, 11, 12], [2, 9, 9]];
  for (const [selected, initial, size] of cases) assert.equal(pickerGridSize(selected, initial), size, `${selected} ${initial}`);
  assert.deepEqual(clampTableSize(1, 1, 2, 3), { rows: 2, cols: 3, clamped: true });
  assert.deepEqual(clampTableSize(4, 5, 2, 3), { rows: 4, cols: 5, clamped: false });
});
