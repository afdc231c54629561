// The page-free rules of the chat's fill pane: the blanks of a text (never inside code), their
// labels, what the pass types into each, the typing and reveal pauses, and the sound preference.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  BLANK_CLOSE, BLANK_OPEN, blankLabel, blankPlan, completionCounts, findBlanks, linePause, markBlanks,
  revealSteps, soundPreference, typingDelay,
} from '../../../ui/js/fill-typewriter-rules.js';

test('blanks: named, underscores and empty brackets, never inside code', () => {
  const text = [
    '# 合同',
    '甲方：{{甲方名称}}，乙方：______',
    '日期：【 】 金额：（）元 编号：［］ 备注：[ ]',
    '链接 [](https://x) 不是空白，`{{code}}` 与 __ 也不是',
    '```',
    '{{in_fence}} ____',
    '```',
    '    {{indented}}',
    '结尾 {{ }}',
  ].join('\n');
  const blanks = findBlanks(text);
  assert.deepEqual(blanks.map((b) => [b.index, b.kind, b.name, b.text]), [
    [1, 'named', '甲方名称', '{{甲方名称}}'],
    [2, 'underscore', '', '______'],
    [3, 'bracket', '', '【 】'],
    [4, 'bracket', '', '（）'],
    [5, 'bracket', '', '［］'],
    [6, 'bracket', '', '[ ]'],
    [7, 'named', '', '{{ }}'],
  ]);
  for (const b of blanks) assert.equal(text.slice(b.start, b.end), b.text);
  // The marks replace exactly the blanks, numbered in order.
  const marked = markBlanks(text, blanks);
  assert.equal(marked.split(BLANK_OPEN).length - 1, 7);
  assert.ok(marked.includes(`甲方：${BLANK_OPEN}1${BLANK_CLOSE}，乙方：${BLANK_OPEN}2${BLANK_CLOSE}`));
  assert.ok(marked.includes('{{in_fence}} ____'));
  assert.ok(marked.includes('`{{code}}`'));
  assert.deepEqual(findBlanks('no blanks at all'), []);
});

test('labels: a named blank by its name, the others by their kind, else the fallback with its number', () => {
  const [named, under, bracket, empty] = findBlanks('{{客户}} ___ 【】 {{}}');
  assert.deepEqual(blankLabel(named), { text: '客户' });
  assert.deepEqual(blankLabel(under), { key: 'gui.chat.typewriter.blank_underscore' });
  assert.deepEqual(blankLabel(bracket), { key: 'gui.chat.typewriter.blank_bracket' });
  assert.deepEqual(blankLabel(empty), { key: 'gui.chat.typewriter.blank_fallback', params: { index: 4 } });
});

test('what a blank gets: unmatched when an unfilled entry names it, else the filled value, else its own text', () => {
  const blanks = findBlanks('甲方：{{甲方}} 乙方：{{乙方}} 日期：___ 第十一项：___ ' + '___ '.repeat(7));
  const filled = ['甲方：北辰公司', '3: 2025-01-02', '乙方 no colon'];
  const unfilled = ['11 金额'];
  assert.deepEqual(blankPlan(blanks[0], filled, unfilled), { unmatched: false, target: '北辰公司' });
  assert.deepEqual(blankPlan(blanks[1], filled, unfilled), { unmatched: false, target: '乙方 no colon' });
  assert.deepEqual(blankPlan(blanks[2], filled, unfilled), { unmatched: false, target: '2025-01-02' });
  // Number 1 does not name blank 11, nor 11 blank 1.
  assert.deepEqual(blankPlan(blanks[3], filled, unfilled), { unmatched: false, target: '___' });
  assert.equal(blankPlan(blanks[10], filled, unfilled).unmatched, true);
  assert.equal(blankPlan(blanks[0], [], ['1']).unmatched, true, 'its number alone names it');
  assert.equal(blankPlan(blanks[0], [], ['甲方 缺失']).unmatched, true);
  // No values at all (the chat passes none): every blank types its own text.
  for (const b of blanks) assert.deepEqual(blankPlan(b), { unmatched: false, target: b.text });
  // Three blanks, one listed as unfilled: two typed, one unmatched.
  const three = findBlanks('{{a}} {{b}} {{c}}');
  assert.deepEqual(completionCounts(three, [], ['b']), { filled: 2, unfilled: 1 });
});

test('pauses: punctuation and white space 45 ms, others 20 to 31 ms; a line 35 ms and twice its length up to 45 ms more', () => {
  for (const ch of [',', '.', ';', '!', '?', '，', '。', '！', '？', ' ', '\n', '\u3000']) assert.equal(typingDelay(ch, () => 0.5), 45, ch);
  assert.equal(typingDelay('a', () => 0), 20);
  assert.equal(typingDelay('字', () => 0.9999), 31);
  assert.equal(linePause(''), 35);
  assert.equal(linePause('abc'), 41);
  assert.equal(linePause('字'.repeat(30)), 80);
  assert.deepEqual(revealSteps('a\nb\nc'), ['a', 'a\nb', 'a\nb\nc']);
});

test('the typing sound is on only when stored as "true"', () => {
  assert.equal(soundPreference('true'), true);
  for (const v of [null, undefined, 'false', 'TRUE', '1', '']) assert.equal(soundPreference(v), false, String(v));
});
