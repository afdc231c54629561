// Position mapping between the editor's two modes, on the source side (no DOM needed): the
// normalised text, headings outside fences, section-bounded key search, and selections.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildSourceSide, mapIndex, sourceIndexOf } from '../../../ui/js/editor-position.js';

test('source side keeps letters and digits with their raw offsets', () => {
  const side = buildSourceSide('# Ab-1\n\n```\n# not\n```\nＡ²é 中\n## Ab-1');
  assert.equal(side.text, 'ab1notaé中ab1'.replace('aé', 'a2é'));
  assert.equal(side.refs.length, side.text.length);
  assert.deepEqual(side.headings.map((h) => [h.text, h.start]), [['ab1', 0], ['ab1', side.text.length - 3]]);
  // Full-width A and superscript two are folded by NFKC and both point at their own code point.
  const raw = '# Ab-1\n\n```\n# not\n```\nＡ²é 中\n## Ab-1';
  assert.equal(raw[side.refs[6]], 'Ａ');
  assert.equal(raw[side.refs[7]], '²');
  assert.equal(sourceIndexOf(side, 0), 0);
  assert.equal(sourceIndexOf(side, 4), 2);
  assert.equal(sourceIndexOf(side, raw.length), side.text.length);
  assert.deepEqual(buildSourceSide('#nospace\n####### seven').headings, []);
});

test('the caret in the second of two equal sections stays in the second section', () => {
  const body = 'shared words that repeat in both sections of this text';
  const source = `# Intro\nopening\n## Notes\n${body}\n## Notes\n${body}\n`;
  // The other mode: the same document with the syntax gone and a changed intro.
  const visual = `Intro\nopening lines added\n## Notes\n${body}\n## Notes\n${body}\n`;
  const from = buildSourceSide(source);
  const to = buildSourceSide(visual.replace(/^Intro/, '# Intro'));
  const caret = source.lastIndexOf('repeat');
  const index = sourceIndexOf(from, caret);
  const mapped = mapIndex(from, to, index);
  const second = to.headings[2].start;
  assert.ok(mapped >= second, `${mapped} should be in the second Notes section (from ${second})`);
  assert.equal(to.text.slice(mapped, mapped + 6), 'repeat');
});

test('mapping table', () => {
  const a = buildSourceSide('alpha beta gamma delta epsilon zeta eta theta');
  const b = buildSourceSide('ALPHA **beta** gamma, delta; epsilon zeta eta theta');
  for (const word of ['alpha', 'gamma', 'epsilon', 'theta']) {
    const i = a.text.indexOf(word);
    assert.equal(b.text.slice(mapIndex(a, b, i)).startsWith(word), true, word);
  }
  // Near the end the key is taken before the index and the result shifted past it.
  assert.equal(mapIndex(a, b, a.text.length), b.text.length);
  // No key found: the proportional estimate, clamped to the other side.
  const c = buildSourceSide('completely different content here');
  const m = mapIndex(a, c, 10);
  assert.ok(m >= 0 && m <= c.text.length);
  assert.equal(mapIndex(a, buildSourceSide(''), 5), 0);
  // Before the first heading the search ends at the other side's first heading.
  const d = buildSourceSide('intro text\n# Head\nintro text');
  const e = buildSourceSide('intro text here\n# Head\nintro text');
  assert.ok(mapIndex(d, e, 0) < e.headings[0].start);
});
