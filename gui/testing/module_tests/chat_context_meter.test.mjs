// The context meter's rules: the 300 ms pause before a measurement, the ring levels and arc,
// stale and failed measurements, the fold button's states and the popover, the manual fold and
// the automatic fold before a send.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  compactButtonState, contextLevel, contextPopoverHtml, createContextMeter, ringArcLength, ringCircumference,
} from '../../../ui/js/workspaces/chat/context-meter.js';
import { commandMethods } from '../../../ui/js/generated/commands.js';

class FakeElement {
  constructor(attrs = {}) {
    this.attrs = { ...attrs };
    this.dataset = {};
    this.hidden = true;
    this.innerHTML = '';
    this.handlers = new Map();
    const classes = new Set();
    this.classList = { toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)), contains: (c) => classes.has(c) };
  }
  getAttribute(n) { return Object.prototype.hasOwnProperty.call(this.attrs, n) ? this.attrs[n] : null; }
  setAttribute(n, v) { this.attrs[n] = String(v); }
  addEventListener(type, fn) { this.handlers.set(type, fn); }
  removeEventListener(type) { this.handlers.delete(type); }
  contains(other) { return other === this; }
  fire(type, event = {}) { this.handlers.get(type)?.({ target: this, preventDefault() {}, ...event }); }
}

function fakeTimers() {
  let now = 0;
  let nextId = 1;
  const pending = new Map();
  return {
    setTimer: (fn, ms) => { const id = nextId++; pending.set(id, { at: now + ms, fn }); return id; },
    clearTimer: (id) => pending.delete(id),
    advance(ms) {
      now += ms;
      for (const [id, t] of [...pending].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now) { pending.delete(id); t.fn(); }
      }
    },
  };
}

const previewOf = (percent, extra = {}) => ({
  windowTokens: 1000, reservedOutputTokens: 100, usedTokens: percent * 10, percent, compactable: true,
  foldableCompleteMessages: 2,
  parts: [
    { id: 'system', tokens: 100 }, { id: 'tools', tokens: 50 }, { id: 'summary', tokens: 0, present: false },
    { id: 'history', tokens: 300, messages: 4 }, { id: 'draft', tokens: 7 },
  ],
  ...extra,
});

const settle = () => new Promise((resolve) => setImmediate(resolve));

function setup(overrides = {}) {
  const calls = [];
  const toasts = [];
  const compactingCalls = [];
  const changes = [];
  const state = { session: 's1', draft: '', locked: false, answers: [] };
  const elements = {
    wrap: new FakeElement({ title: 'Send area' }), ring: new FakeElement(), arc: new FakeElement({ r: '17.5' }),
    sendButton: new FakeElement({ title: 'Send' }), stopButton: new FakeElement({ title: 'Stop' }), popover: new FakeElement(),
  };
  const timers = fakeTimers();
  const meter = createContextMeter({
    elements,
    getSessionId: () => state.session,
    getDraft: () => state.draft,
    isLocked: () => state.locked,
    onCompacting: (v) => compactingCalls.push(v),
    getTaskTokens: () => 0,
    onPreviewChange: (p, aria) => changes.push([p, aria]),
    // The page's command methods over a recording stand-in for the back end.
    api: commandMethods((command, args) => {
      calls.push([command, args]);
      const next = state.answers.shift();
      if (typeof next === 'function') return next(command, args);
      return next instanceof Error ? Promise.reject(next) : Promise.resolve(next);
    }),
    toast: (...args) => toasts.push(args),
    translate: (key, params) => `${key}${params && 'percent' in params ? `:${params.percent}` : ''}`,
    setTimer: timers.setTimer,
    clearTimer: timers.clearTimer,
    ...overrides,
  });
  return { meter, elements, calls, toasts, compactingCalls, changes, state, timers };
}

test('ring level: warn from 85 %, ok below, none without a preview; arc length from the radius', () => {
  assert.equal(contextLevel(previewOf(85)), 'warn');
  assert.equal(contextLevel(previewOf(100)), 'warn');
  assert.equal(contextLevel(previewOf(84)), 'ok');
  assert.equal(contextLevel(previewOf(0)), 'ok');
  assert.equal(contextLevel(null), 'none');
  assert.equal(contextLevel({ percent: 'x' }), 'none');
  assert.ok(Math.abs(ringCircumference(17.5) - 2 * Math.PI * 17.5) < 1e-9);
  assert.ok(Math.abs(ringCircumference(undefined) - 2 * Math.PI * 8.5) < 1e-9);
  assert.ok(Math.abs(ringArcLength(50, 17.5) - Math.PI * 17.5) < 1e-9);
  assert.equal(ringArcLength(0, 17.5), 0);
  assert.ok(Math.abs(ringArcLength(140, 8.5) - ringCircumference(8.5)) < 1e-9);
});

test('the meter measures at most once per 300 ms pause, with the latest draft', async () => {
  const { meter, calls, state, timers } = setup();
  state.answers.push(previewOf(40));
  for (const draft of ['h', 'he', 'hel', 'hell', 'hello']) {
    state.draft = draft;
    meter.schedule();
    timers.advance(100);
  }
  assert.equal(calls.length, 0);
  timers.advance(199);
  assert.equal(calls.length, 0);
  timers.advance(1);
  assert.deepEqual(calls, [['chat_context_preview', { sessionId: 's1', draft: 'hello' }]]);
  await settle();
  assert.equal(meter.getPreview().percent, 40);
  meter.schedule();
  meter.dispose();
  timers.advance(1000);
  assert.equal(calls.length, 1, 'dispose clears the pending timer');
});

test('the ring and tooltips follow the preview: 85 % warns, 84 % does not, a failure clears', async () => {
  const { meter, elements, state, changes } = setup();
  state.answers.push(previewOf(85));
  await meter.refresh();
  assert.equal(elements.ring.dataset.level, 'warn');
  assert.equal(elements.ring.getAttribute('aria-label'), 'gui.chat.context.aria:85');
  const [len, circ] = elements.arc.getAttribute('stroke-dasharray').split(' ').map(Number);
  assert.ok(Math.abs(len - 0.85 * 2 * Math.PI * 17.5) < 0.01);
  assert.ok(Math.abs(circ - 2 * Math.PI * 17.5) < 0.01);
  state.answers.push(previewOf(84));
  await meter.refresh();
  assert.equal(elements.ring.dataset.level, 'ok');
  // The hint replaces the previous one instead of piling up.
  assert.equal(elements.sendButton.getAttribute('title'), 'Send · gui.chat.context.aria:84');
  assert.equal(elements.stopButton.getAttribute('title'), 'Stop · gui.chat.context.aria:84');
  assert.equal(elements.wrap.getAttribute('title'), 'Send area · gui.chat.context.aria:84');
  state.answers.push(new Error('provider gone'));
  await meter.refresh();
  assert.equal(meter.getPreview(), null);
  assert.equal(elements.ring.dataset.level, 'none');
  assert.equal(elements.sendButton.getAttribute('title'), 'Send · gui.chat.context.unavailable');
  assert.deepEqual(changes.at(-1), [null, 'gui.chat.context.unavailable']);
});

test('a measurement overtaken by a newer one, or for a session no longer open, is dropped', async () => {
  const { meter, state } = setup();
  let resolveFirst;
  state.answers.push(() => new Promise((r) => { resolveFirst = r; }));
  state.answers.push(previewOf(30));
  const first = meter.refresh();
  const second = meter.refresh();
  await second;
  resolveFirst(previewOf(90));
  await first;
  assert.equal(meter.getPreview().percent, 30);

  let resolveOther;
  state.answers.push(() => new Promise((r) => { resolveOther = r; }));
  const pending = meter.refresh();
  state.session = 's2';
  resolveOther(previewOf(70));
  await pending;
  assert.equal(meter.getPreview().percent, 30, 'the answer for s1 never lands while s2 is open');
  state.answers.push(previewOf(12));
  await meter.refresh();
  assert.equal(meter.getPreview().percent, 12);
});

test('without a session nothing is measured and the ring is inert and closed', async () => {
  const { meter, elements, calls, state } = setup();
  state.session = null;
  await meter.refresh();
  assert.equal(calls.length, 0);
  assert.equal(elements.ring.classList.contains('is-inert'), true);
  assert.equal(elements.ring.dataset.level, 'none');
  elements.wrap.fire('click');
  assert.equal(meter.isOpen(), false);
});

test('the fold button: compacting, then busy, then nothing to compact', () => {
  const cases = [
    [{ compacting: true, busy: true, preview: previewOf(90) }, { disabled: true, reasonKey: 'gui.chat.context.compacting', showReason: true }],
    [{ busy: true, preview: previewOf(90) }, { disabled: true, reasonKey: 'gui.chat.context.busy', showReason: true }],
    [{ preview: previewOf(90, { compactable: false }) }, { disabled: true, reasonKey: 'gui.chat.context.nothing_to_compact', showReason: false }],
    [{ preview: null }, { disabled: true, reasonKey: 'gui.chat.context.nothing_to_compact', showReason: false }],
    [{ preview: previewOf(90) }, { disabled: false, reasonKey: null, showReason: false }],
  ];
  for (const [input, expected] of cases) assert.deepEqual(compactButtonState(input), expected, JSON.stringify(input));
});

test('the popover lists the context shares in the backend\'s order and the agent tasks as a note', () => {
  const markup = contextPopoverHtml({ preview: previewOf(42), busy: true, taskTokens: 900 });
  const order = [...markup.matchAll(/data-part="([a-z]+)"/g)].map((m) => m[1]);
  assert.deepEqual(order, ['system', 'tools', 'summary', 'history', 'draft']);
  assert.match(markup, /42%/);
  assert.match(markup, /data-i18n="gui\.chat\.context\.used" data-i18n-args="\{&quot;used&quot;:420,&quot;window&quot;:1000\}"/);
  assert.match(markup, /data-i18n="gui\.chat\.context\.messages" data-i18n-args="\{&quot;count&quot;:4\}"/);
  assert.match(markup, /data-part="summary">.*?gui\.chat\.context\.none/);
  assert.match(markup, /gui\.chat\.context\.task_tokens" data-i18n-args="\{&quot;tokens&quot;:900\}"/);
  assert.match(markup, /<button[^>]*disabled[^>]*>/);
  assert.match(markup, /chat-context-reason"><span data-i18n="gui\.chat\.context\.busy"/);
  const without = contextPopoverHtml({ preview: null });
  assert.match(without, /gui\.chat\.context\.unavailable/);
  assert.doesNotMatch(without, /task_tokens|chat-context-reason/);
});

test('opening the popover re-measures; the fold button in it folds and re-measures', async () => {
  const { meter, elements, calls, toasts, compactingCalls, state } = setup();
  state.answers.push(previewOf(60));
  elements.wrap.fire('click', { target: elements.sendButton });
  assert.equal(meter.isOpen(), false, 'a click on the send key sends, it does not open the popover');
  elements.wrap.fire('click');
  assert.equal(meter.isOpen(), true);
  assert.equal(elements.popover.hidden, false);
  await settle();
  assert.match(elements.popover.innerHTML, /60%/);
  state.answers.push({ compacted: true, coveredOrdinal: 4 }, previewOf(20));
  assert.equal(await meter.compact(), true);
  assert.deepEqual(calls.map(([c]) => c), ['chat_context_preview', 'chat_compact_session', 'chat_context_preview']);
  assert.deepEqual(compactingCalls, [true, false]);
  assert.deepEqual(toasts.at(-1), [{ $i18n: 'gui.chat.context.compacted', params: {} }, 'success']);
  assert.match(elements.popover.innerHTML, /20%/);
  state.answers.push({ compacted: false }, previewOf(20));
  assert.equal(await meter.compact(), false);
  assert.deepEqual(toasts.at(-1), [{ $i18n: 'gui.chat.context.nothing_to_compact', params: {} }, 'info']);
  const failure = { code: 'CHAT_SESSION_BUSY', message_key: 'backend.error.chat_session_busy' };
  state.answers.push(() => Promise.reject(failure), previewOf(20));
  assert.equal(await meter.compact(), false);
  assert.deepEqual(toasts.at(-1), [failure, 'error']);
  state.locked = true;
  const before = calls.length;
  assert.equal(await meter.compact(), false, 'no fold while a turn runs');
  assert.equal(calls.length, before);
  elements.wrap.fire('contextmenu');
  assert.equal(meter.isOpen(), false);
});

test('automatic fold before a send: threshold, share, compactable, failure', async () => {
  const folds = (calls) => calls.filter(([c]) => c === 'chat_compact_session').length;
  {
    const { meter, calls, state } = setup();
    state.answers.push(previewOf(99));
    await meter.refresh();
    assert.equal(await meter.autoCompactIfNeeded(100), false);
    assert.equal(await meter.autoCompactIfNeeded(undefined), false);
    assert.equal(folds(calls), 0, 'with a threshold of 100 no fold is attempted');
  }
  {
    const { meter, calls, state, compactingCalls } = setup();
    state.answers.push(previewOf(80), { compacted: true }, previewOf(30));
    assert.equal(await meter.autoCompactIfNeeded(80), true, 'measures first, then folds at the threshold');
    assert.deepEqual(calls.map(([c]) => c).slice(0, 2), ['chat_context_preview', 'chat_compact_session']);
    assert.deepEqual(compactingCalls, [true, false]);
  }
  for (const preview of [previewOf(79), previewOf(95, { compactable: false })]) {
    const { meter, calls, state } = setup();
    state.answers.push(preview);
    assert.equal(await meter.autoCompactIfNeeded(80), false);
    assert.equal(folds(calls), 0);
  }
  {
    const { meter, state, compactingCalls } = setup();
    const warn = console.warn;
    const logged = [];
    console.warn = (...a) => logged.push(a);
    try {
      state.answers.push(previewOf(90), new Error('boom'), previewOf(90));
      assert.equal(await meter.autoCompactIfNeeded(50), false, 'a failed fold lets the send go on');
    } finally {
      console.warn = warn;
    }
    assert.equal(logged.length, 1);
    assert.deepEqual(compactingCalls, [true, false]);
  }
});
