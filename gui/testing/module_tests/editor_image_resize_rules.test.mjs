// The image resize rules: which corners an alignment offers, the width a corner drag gives, the
// Ctrl+wheel steps and the badge text.
import test from 'node:test';
import assert from 'node:assert/strict';
import { badgeText, dragWidth, handlesForAlign, wheelWidth } from '../../../ui/js/workspaces/reader/editor-image-resize.js';

test('corners by alignment', () => {
  assert.deepEqual(handlesForAlign('center'), ['nw', 'ne', 'sw', 'se']);
  assert.deepEqual(handlesForAlign('right'), ['nw', 'sw']);
  for (const align of ['left', null, undefined, 'odd']) assert.deepEqual(handlesForAlign(align), ['ne', 'se'], String(align));
});

test('corner drags within the limits', () => {
  const cases = [
    // start, dx, corner, align, column -> width
    [200, 40, 'se', 'left', 800, 240],
    [200, -40, 'ne', null, 800, 160],
    [200, -40, 'nw', 'right', 800, 240],  // a west corner dragged left enlarges
    [200, 40, 'sw', 'right', 800, 160],
    [200, 40, 'se', 'center', 800, 280],  // centred: both sides grow
    [200, -30, 'nw', 'center', 800, 260],
    [200, 900, 'se', 'left', 800, 800],   // at most the column
    [200, -500, 'se', 'left', 800, 64],   // at least 64
    [200, 5000, 'se', 'left', null, 2400], // unmeasurable column: 2400
  ];
  for (const [start, dx, corner, align, column, expected] of cases) {
    assert.equal(dragWidth(start, dx, corner, align, column), expected, `${start} ${dx} ${corner} ${align} ${column}`);
  }
});

test('Ctrl+wheel steps keep their fraction and stay within the limits', () => {
  assert.ok(Math.abs(wheelWidth(200, -100, 800) - 220) < 1e-9);
  assert.ok(Math.abs(wheelWidth(220, 100, 800) - 200) < 1e-9);
  // A delta beyond 300 counts as 300.
  assert.ok(Math.abs(wheelWidth(200, -1000, 2000) - 200 * 1.1 ** 3) < 1e-9);
  // Ten small steps add up to one of 100 (no rounding between events).
  let w = 300;
  for (let i = 0; i < 10; i += 1) w = wheelWidth(w, -10, 2000);
  assert.ok(Math.abs(w - 330) < 1e-9, String(w));
  assert.equal(wheelWidth(790, -300, 800), 800);
  assert.equal(wheelWidth(70, 300, 800), 64);
});

test('badge text', () => {
  assert.equal(badgeText(400.4, 800), '400 px · 50%');
  assert.equal(badgeText(333, 1000), '333 px · 33%');
  assert.equal(badgeText(333, null), '333 px');
});
