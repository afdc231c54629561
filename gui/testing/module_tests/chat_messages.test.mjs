// The chat list's text rules (cleaning, choices, think tags) and the streaming renderer's freeze
// points, as pure functions; the open-fence tail is checked through a minimal element stub.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  cleanAnswerText, parseChoices, streamDisplayText, trimLeadingThinkClose, hasDocOpRecord, citationIsStale,
  createStreamState, advanceStream, newStreamView, syncStreamView,
} from '../../../ui/js/workspaces/chat/messages.js';

test('cleaning: leading think block, lone closing tag, metadata comments and trailing space go', () => {
  assert.equal(cleanAnswerText('  <think>plan\nsteps</think>\n\nThe answer.'), 'The answer.');
  assert.equal(cleanAnswerText('</think>\nThe answer.'), 'The answer.');
  assert.equal(cleanAnswerText('Keep <think>inline</think> text'), 'Keep <think>inline</think> text');
  const raw = 'Pick one:\n\n<!--lorvex:choices:[{"label":"A"}]-->\n<!--lorvex:doc_op:{"op":"commit"}-->  \n\n';
  const copied = cleanAnswerText(raw);
  assert.equal(copied, 'Pick one:');
  assert.doesNotMatch(copied, /<!--/);
  assert.equal(cleanAnswerText('a <!--lorvex:choices:[]--> b'), 'a b');
  assert.ok(hasDocOpRecord('<!--lorvex:doc_op:{"x":1}-->'));
  assert.ok(!hasDocOpRecord('plain'));
});

test('choices: the last comment, objects with a label only, malformed metadata ignored', () => {
  const text = 'Q\n<!--lorvex:choices:[{"label":"Old"}]-->\n<!--lorvex:choices:[{"label":"Yes","desc":"go"},{"desc":"no label"},{"label":"  "},"x",null]-->';
  assert.deepEqual(parseChoices(text), [{ label: 'Yes', desc: 'go' }]);
  assert.deepEqual(parseChoices('<!--lorvex:choices:[{"label":"A",]-->'), []);
  assert.deepEqual(parseChoices('<!--lorvex:choices:[]-->'), []);
  assert.deepEqual(parseChoices('<!--lorvex:choices:{"label":"A"}-->'), []);
  assert.deepEqual(parseChoices('no comment'), []);
  assert.deepEqual(parseChoices('<!--lorvex:choices:[{"label":"B","desc":5}]-->'), [{ label: 'B', desc: '' }]);
});

test('streamed pieces: a leading closing think tag goes, unfinished metadata is held back', () => {
  assert.equal(trimLeadingThinkClose('</think>\n\nHello', true), 'Hello');
  assert.equal(trimLeadingThinkClose('</think>\n', true), '');
  assert.equal(trimLeadingThinkClose('</think>later', false), '</think>later');
  assert.equal(streamDisplayText('<think>still thinking'), '');
  assert.equal(streamDisplayText('<think>done</think>\nAnswer'), 'Answer');
  assert.equal(streamDisplayText('Text\n<!--lorvex:choi'), 'Text\n');
  assert.equal(streamDisplayText('Text\n<!--lorvex:choices:[{"label":"A"}]-->'), 'Text\n');
  assert.equal(streamDisplayText('Text <'), 'Text ');
  assert.equal(streamDisplayText('a <!-- plain comment'), 'a <!-- plain comment');
});

test('a citation is stale when the newest version is another one', () => {
  const versions = [{ id: 'v1', version_no: 1 }, { id: 'v3', version_no: 3 }, { id: 'v2', version_no: 2 }];
  assert.equal(citationIsStale(versions, 'v3'), false);
  assert.equal(citationIsStale(versions, 'v2'), true);
  assert.equal(citationIsStale({ versions }, 'v1'), true);
  assert.equal(citationIsStale([], 'v1'), false);
  assert.equal(citationIsStale(null, 'v1'), false);
});

// Feeds the buffer in growing prefixes and records every freeze and the final tail.
function stream(full, step = 1) {
  const state = createStreamState();
  const frozen = [];
  let last = null;
  for (let n = step; n < full.length + step; n += step) {
    last = advanceStream(state, full.slice(0, Math.min(n, full.length)));
    if (last.freeze) frozen.push(last.freeze);
  }
  return { frozen, tail: last.tail, state };
}

test('blank lines freeze blocks; the rest stays in the tail', () => {
  const text = 'First para\nline two\n\nSecond para\n\nThird';
  const whole = stream(text, text.length);
  const byChar = stream(text, 1);
  assert.deepEqual(byChar.frozen, ['First para\nline two\n\n', 'Second para\n\n']);
  assert.equal(byChar.frozen.join('') + byChar.tail.text, text, 'nothing is lost or doubled');
  assert.deepEqual(whole.frozen, ['First para\nline two\n\nSecond para\n\n']);
  assert.deepEqual(byChar.tail, { kind: 'markdown', text: 'Third' });
  // An unfinished last line never moves the freeze point, even when it is blank so far.
  const partial = stream('Para\n   ', 1);
  assert.deepEqual(partial.frozen, []);
});

test('an open fence of many lines stays verbatim in the tail until it closes', () => {
  const lines = Array.from({ length: 200 }, (_, i) => `line ${i}`);
  lines[50] = '';
  lines[120] = '';
  const open = `Intro text\n\`\`\`python extra\n${lines.join('\n')}\n`;
  const s = stream(open, 7);
  assert.deepEqual(s.frozen, ['Intro text\n'], 'the text before the fence freezes at the fence');
  assert.equal(s.tail.kind, 'fence');
  assert.equal(s.tail.language, 'python');
  assert.equal(s.tail.body, `${lines.join('\n')}\n`, 'blank lines inside the fence do not freeze');
  // Closing the fence ends the verbatim tail; the block freezes at the next blank line.
  const state = s.state;
  const closed = `${open}\`\`\`\nAfter`;
  const r1 = advanceStream(state, closed);
  assert.equal(r1.freeze, '');
  assert.equal(r1.tail.kind, 'markdown');
  assert.ok(r1.tail.text.startsWith('```python extra\nline 0'));
  const r2 = advanceStream(state, `${closed}\n\nNext`);
  assert.ok(r2.freeze.startsWith('```python extra\n') && r2.freeze.endsWith('```\nAfter\n\n'));
  assert.deepEqual(r2.tail, { kind: 'markdown', text: 'Next' });
});

test('tilde fences and indented fences are tracked; a longer closing fence closes', () => {
  const s = stream('~~~\ncode\n\n~~~~\n\n   ```js\nx\n', 3);
  assert.deepEqual(s.frozen, ['~~~\ncode\n\n~~~~\n\n']);
  assert.equal(s.tail.kind, 'fence');
  assert.equal(s.tail.language, 'js');
});

// A minimal element stub: enough for the tail of an open fence, which never renders Markdown.
class StubElement {
  constructor(tag) { this.tagName = tag.toUpperCase(); this.children = []; this.className = ''; this.dataset = {}; this.parent = null; }
  append(...nodes) { for (const n of nodes) { n.parent = this; this.children.push(n); } }
  replaceChildren(...nodes) { this.children = []; this.append(...nodes); }
  before(node) { const i = this.parent.children.indexOf(this); node.parent = this.parent; this.parent.children.splice(i, 0, node); }
  get textContent() { return this.children.map((c) => c.textContent ?? c.data).join(''); }
}

test('the open-fence tail costs only its new characters', () => {
  globalThis.document = {
    createElement: (tag) => new StubElement(tag),
    createTextNode: (data) => ({ data, textContent: data }),
  };
  try {
    const body = new StubElement('div');
    const view = newStreamView(body);
    syncStreamView(view, '```js\nlet a = 1;\n');
    const pre = view.tail.children[0];
    assert.equal(pre.className, 'chat-stream-open-fence md-code');
    assert.equal(pre.dataset.language, 'js');
    const code = pre.children[0];
    syncStreamView(view, '```js\nlet a = 1;\nlet b');
    syncStreamView(view, '```js\nlet a = 1;\nlet b = 2;\n');
    assert.deepEqual(code.children.map((n) => n.data), ['let a = 1;\n', 'let b', ' = 2;\n']);
    assert.equal(view.tail.children[0], pre, 'the same block keeps growing');
    assert.equal(body.children.length, 1, 'nothing froze while the fence is open');
  } finally {
    delete globalThis.document;
  }
});
