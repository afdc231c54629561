// The page's diff engine over a table of comparisons: line splitting, line-ending and trailing
// white-space equality, pairing inside change blocks, token splitting (CJK, ASCII words, blanks),
// the token limit, the escaping of compared text and context folding.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  applyContextFolding, buildDocumentDiff, computeIntraLineDiff, splitLines, tokenizeLine,
} from '../../../ui/js/diff-engine.js';

const summary = (d) => d.splitRows.map((r) => `${r.type}:${r.left.lineNo ?? '-'}/${r.right.lineNo ?? '-'}:${r.changeId ?? ''}`);

test('line splitting', () => {
  const cases = [
    [undefined, []], [null, []], ['', []], ['a', ['a']], ['a\r\nb', ['a', 'b']], ['a\rb\nc', ['a', 'b', 'c']],
    ['a\n', ['a', '']], ['\r\n', ['', '']],
  ];
  for (const [input, expected] of cases) assert.deepEqual(splitLines(input), expected, JSON.stringify(input));
});

test('comparison table', () => {
  const cases = [
    {
      name: 'CR LF against LF with a trailing space on the last line: no changes',
      before: 'Title\r\nbody line\r\nlast', after: 'Title\nbody line\nlast ',
      stats: { added: 0, deleted: 0, modified: 0, totalChanges: 0 }, rows: ['same:1/1:', 'same:2/2:', 'same:3/3:'],
    },
    {
      name: 'two deletions and one addition: one modified and one deleted row in one block',
      before: 'keep\nold one\nold two\ntail', after: 'keep\nnew one\ntail',
      stats: { added: 0, deleted: 1, modified: 1, totalChanges: 1 },
      rows: ['same:1/1:', 'modify:2/2:1', 'delete:3/-:1', 'same:4/3:'],
    },
    {
      name: 'additions only, in two separate blocks',
      before: 'a\nb\nc', after: 'x\na\nb\ny\nc',
      stats: { added: 2, deleted: 0, modified: 0, totalChanges: 2 },
      rows: ['add:-/1:1', 'same:1/2:', 'same:2/3:', 'add:-/4:2', 'same:3/5:'],
    },
    {
      name: 'from nothing',
      before: '', after: 'one\ntwo',
      stats: { added: 2, deleted: 0, modified: 0, totalChanges: 1 }, rows: ['add:-/1:1', 'add:-/2:1'],
    },
    {
      name: 'to nothing',
      before: 'one', after: undefined,
      stats: { added: 0, deleted: 1, modified: 0, totalChanges: 1 }, rows: ['delete:1/-:1'],
    },
    {
      name: 'both empty', before: '', after: '', stats: { added: 0, deleted: 0, modified: 0, totalChanges: 0 }, rows: [],
    },
  ];
  for (const c of cases) {
    const d = buildDocumentDiff(c.before, c.after);
    assert.equal(d.oversized, false, c.name);
    assert.deepEqual(d.stats, c.stats, c.name);
    assert.deepEqual(summary(d), c.rows, c.name);
  }
});

test('unchanged lines show the old text; unified rows pair deletion then addition', () => {
  const d = buildDocumentDiff('a \nold x\n<b>', 'a\nnew x\n<b>');
  assert.equal(d.splitRows[0].left.html, 'a ');
  assert.equal(d.splitRows[0].right.html, 'a ');
  assert.equal(d.splitRows[2].left.html, '&lt;b&gt;');
  assert.deepEqual(d.unifiedRows.map((r) => `${r.prefix}${r.oldLineNo ?? '-'}/${r.newLineNo ?? '-'}`),
    [' 1/1', '-2/-', '+-/2', ' 3/3']);
  assert.equal(d.unifiedRows[1].html, '<span class="diff-mark diff-mark-del">old</span> x');
  assert.equal(d.unifiedRows[2].html, '<span class="diff-mark diff-mark-add">new</span> x');
  const empty = buildDocumentDiff('x\n\ny', 'x\ny');
  assert.deepEqual(empty.splitRows[1].left, { lineNo: 2, html: '&nbsp;', type: 'del' });
  assert.deepEqual(empty.splitRows[1].right, { lineNo: null, html: '&nbsp;', type: 'empty' });
  assert.equal(empty.oldLineCount, 3);
  assert.equal(empty.newLineCount, 2);
});

test('oversized sides are not compared', () => {
  const many = Array.from({ length: 3001 }, (_, i) => `l${i}`).join('\n');
  const d = buildDocumentDiff(many, 'x');
  assert.equal(d.oversized, true);
  assert.deepEqual(d.splitRows, []);
  assert.deepEqual(d.unifiedRows, []);
  assert.deepEqual(d.stats, { added: 0, deleted: 0, modified: 0, totalChanges: 0 });
  assert.equal(d.oldLineCount, 3001);
  assert.equal(d.newLineCount, 1);
  assert.equal(buildDocumentDiff('x'.repeat(200001), 'x').oversized, true);
  assert.equal(buildDocumentDiff('x'.repeat(200000), 'x').oversized, false);
  const exactly = Array.from({ length: 3000 }, (_, i) => `l${i}`).join('\n');
  assert.equal(buildDocumentDiff(exactly, exactly.replace('l1500', 'changed')).stats.modified, 1);
});

test('tokens: CJK one by one, ASCII word runs, blank runs, other characters alone', () => {
  const cases = [
    ['中文abc_1 2', ['中', '文', 'abc_1', ' ', '2']],
    ['かなカナ한국', ['か', 'な', 'カ', 'ナ', '한', '국']],
    ['a  \tb,c!', ['a', '  \t', 'b', ',', 'c', '!']],
    ['x\u3000y😀', ['x', '\u3000', 'y', '😀']],
    ['', []],
  ];
  for (const [line, tokens] of cases) assert.deepEqual(tokenizeLine(line), tokens, line);
  for (const [line] of cases) assert.equal(tokenizeLine(line).join(''), line);
});

test('intra-line marks', () => {
  const cases = [
    ['the quick fox', 'the slow fox', 'the <span class="diff-mark diff-mark-del">quick</span> fox', 'the <span class="diff-mark diff-mark-add">slow</span> fox'],
    ['我爱北京', '我爱上海', '我爱<span class="diff-mark diff-mark-del">北京</span>', '我爱<span class="diff-mark diff-mark-add">上海</span>'],
    ['a<b', 'a>b', 'a<span class="diff-mark diff-mark-del">&lt;</span>b', 'a<span class="diff-mark diff-mark-add">&gt;</span>b'],
    ['gone', '', '<span class="diff-mark diff-mark-del">gone</span>', '&nbsp;'],
    ['same', 'same', 'same', 'same'],
  ];
  for (const [l, r, lh, rh] of cases) assert.deepEqual(computeIntraLineDiff(l, r), { leftHtml: lh, rightHtml: rh }, `${l} → ${r}`);
});

test('a line of more than 600 tokens changed by one character is marked whole', () => {
  const left = Array.from({ length: 301 }, (_, i) => `w${i}`).join(' ');
  assert.equal(tokenizeLine(left).length, 601);
  const right = `${left.slice(0, -1)}X`;
  const { leftHtml, rightHtml } = computeIntraLineDiff(left, right);
  assert.equal(leftHtml, `<span class="diff-mark diff-mark-del">${left}</span>`);
  assert.equal(rightHtml, `<span class="diff-mark diff-mark-add">${right}</span>`);
  // 600 tokens still get a token comparison.
  const short = Array.from({ length: 300 }, (_, i) => `w${i}`).join(' ');
  assert.equal(tokenizeLine(`${short} `).length, 600);
  assert.match(computeIntraLineDiff(`${short} `, `${short}!`).leftHtml, /^w0 /);
});

test('context folding', () => {
  const same = (n) => Array.from({ length: n }, () => ({ isChange: false }));
  const change = { isChange: true };
  const shape = (items) => items.map((i) => (i.kind === 'row' ? (i.row.isChange ? 'C' : 's') : `[${i.foldId}:${i.count}:${i.hiddenStart}-${i.hiddenEnd}]`)).join('');
  assert.equal(shape(applyContextFolding(same(9))), 'sssssssss');
  assert.equal(shape(applyContextFolding(same(10))), 'sss[fold-1:4:3-6]sss');
  assert.equal(shape(applyContextFolding([change, ...same(12), change, ...same(3), change, ...same(10)])),
    'Csss[fold-1:6:4-9]sssCsssCsss[fold-2:4:21-24]sss');
  const expanded = applyContextFolding([...same(10), change, ...same(10)], { expandedFoldIds: ['fold-1'] });
  assert.equal(shape(expanded), 'ssssssssssCsss[fold-2:4:14-17]sss');
  assert.deepEqual(expanded.slice(0, 2).map((i) => i.rowIndex), [0, 1]);
  // Custom sizes: a run must be both at least the threshold and longer than both contexts.
  assert.equal(shape(applyContextFolding(same(5), { collapseThreshold: 2, contextLines: 1 })), 's[fold-1:3:1-3]s');
  assert.equal(shape(applyContextFolding(same(4), { collapseThreshold: 2, contextLines: 1 })), 'ssss');
  assert.deepEqual(applyContextFolding(undefined), []);
});

