// The chat stream registry's joining rules: events that overtake the reply of chat_send, a stop
// before the request id is known, turns the page did not start, several sessions at once, and
// the toasts of turns that end while nobody watches.
import test from 'node:test';
import assert from 'node:assert/strict';
import { ChatStreamManager, CHAT_STREAM_EVENTS, tokenPieceText } from '../../../ui/js/workspaces/chat/stream-manager.js';
import { commandMethods } from '../../../ui/js/generated/commands.js';

function fakeStore() {
  const state = { chatGenerating: false, chatGeneratingSessionIds: [] };
  const listeners = new Map();
  const emitted = [];
  return {
    state, emitted,
    get: (k) => state[k],
    set(k, v) { state[k] = v; this.emit(k, v); },
    on(e, fn) {
      if (!listeners.has(e)) listeners.set(e, new Set());
      listeners.get(e).add(fn);
      return () => listeners.get(e).delete(fn);
    },
    emit(e, payload) {
      emitted.push([e, payload]);
      for (const fn of listeners.get(e) ?? []) fn(payload);
    },
    jobChanges() { return emitted.filter(([e]) => e === 'chatStreamJobChanged').map(([, p]) => p); },
  };
}

function setup({ translate } = {}) {
  const calls = [];
  const toasts = [];
  const navigations = [];
  const store = fakeStore();
  const manager = new ChatStreamManager({
    api: commandMethods((command, args) => { calls.push([command, args]); return Promise.resolve(null); }),
    listen: () => Promise.resolve(() => {}),
    toast: (...args) => toasts.push(args),
    navigate: (route, selection) => navigations.push([route, selection]),
    translate: translate ?? ((key) => key),
    now: () => 1000,
  });
  manager.init(store);
  return { manager, store, calls, toasts, navigations };
}

function recordingView() {
  const seen = [];
  const view = {};
  for (const m of ['onRetrieval', 'onTool', 'onThinking', 'onToken', 'onDone', 'onRouted', 'onError', 'onStopRequested']) {
    view[m] = (payload, job) => seen.push([m, payload?.text ?? null, job]);
  }
  return { view, seen };
}

const token = (requestId, sessionId, t) => ({ requestId, sessionId, seq: 1, text: t });

test('init subscribes to the nine chat events and joins what they carry', async () => {
  const handlers = new Map();
  const store = fakeStore();
  const manager = new ChatStreamManager({
    api: commandMethods(() => Promise.resolve()), listen: (name, handler) => { handlers.set(name, handler); return Promise.resolve(() => {}); },
    toast: () => {}, translate: (k) => k,
  });
  await manager.init(store);
  await manager.init(store);
  assert.deepEqual([...handlers.keys()].sort(), Object.values(CHAT_STREAM_EVENTS).sort());
  assert.equal(handlers.size, 9);
  manager.startJob({ sessionId: 's1' });
  handlers.get('lorvex://chat-token')(token('r1', 's1', 'Hi'));
  assert.equal(manager.getJob('s1').buffer, 'Hi');
  assert.equal(manager.getJob('s1').requestId, 'r1');
  handlers.get('lorvex://chat-state')(null);
  handlers.get('lorvex://chat-token')('not a payload');
  assert.equal(manager.getJob('s1').buffer, 'Hi');
});

test('a token before chat_send returns is shown once and in order after adoption', () => {
  const { manager, store, calls } = setup();
  const job = manager.startJob({ sessionId: 's1', sessionTitle: 'Notes', initialStatusText: 'x' });
  assert.equal(job.key, 'pending:s1');
  assert.equal(job.status, 'retrieving');
  assert.deepEqual(store.state.chatGeneratingSessionIds, ['s1']);
  assert.equal(store.state.chatGenerating, true);
  assert.deepEqual(store.jobChanges(), [job]);
  const { view, seen } = recordingView();
  assert.equal(manager.attachView('s1', view), job);
  manager.handleEvent('thinking', { requestId: 'r1', sessionId: 's1', text: 'hmm' });
  manager.handleEvent('token', token('r1', 's1', 'Hel'));
  // The reply of chat_send arrives after the first pieces.
  assert.equal(manager.adoptRequestId('s1', 'r1', 'u1'), job);
  manager.handleEvent('token', token('r1', 's1', 'lo'));
  assert.equal(job.buffer, 'Hello');
  assert.equal(job.thinking, 'hmm');
  assert.equal(job.userMessageId, 'u1');
  assert.equal(job.key, 'r1');
  assert.deepEqual(seen.map(([m, t]) => [m, t]), [['onThinking', 'hmm'], ['onToken', 'Hel'], ['onToken', 'lo']]);
  assert.ok(seen.every(([, , j]) => j === job));
  assert.equal(manager.startJob({ sessionId: 's1' }), job, 'one job per session');
  assert.deepEqual(calls, []);
});

test('events kept for an unknown id are replayed in order into the job that adopts it, once', () => {
  const { manager, store } = setup();
  manager.handleEvent('token', token('r9', 's9', 'one '));
  manager.handleEvent('token', token('r9', 's9', 'two'));
  assert.equal(manager.isGenerating(), false);
  // A turn resumed after a reload becomes visible with its running state.
  manager.handleEvent('state', { requestId: 'r9', sessionId: 's9', state: 'running', userMessageId: 'u9', deliveryId: null });
  const job = manager.getJob('s9');
  assert.ok(job);
  assert.equal(job.buffer, 'one two');
  assert.equal(job.remote, true);
  assert.equal(job.userMessageId, 'u9');
  assert.deepEqual(job.statusText, { $i18n: 'gui.chat.generating_deliverable_bubble', params: {} });
  assert.deepEqual(store.jobChanges(), [job]);
  assert.deepEqual(store.state.chatGeneratingSessionIds, ['s9']);
  manager.adoptRequestId('s9', 'r9', 'u9');
  assert.equal(job.buffer, 'one two', 'a second adoption replays nothing');
});

test('stop before the reply cancels as soon as the id is known and replays nothing', async () => {
  for (const idFirstFrom of ['reply', 'event']) {
    const { manager, calls, store } = setup();
    const job = manager.startJob({ sessionId: 's1' });
    const { view, seen } = recordingView();
    manager.attachView('s1', view);
    const stopped = manager.stopJob('s1');
    assert.equal(job.stopRequested, true);
    assert.deepEqual(calls, [], 'no id yet, nothing to cancel');
    assert.deepEqual(seen.map(([m]) => m), ['onStopRequested']);
    assert.equal(await stopped, true);
    if (idFirstFrom === 'event') manager.handleEvent('token', token('r1', 's1', 'early'));
    manager.adoptRequestId('s1', 'r1', 'u1');
    manager.handleEvent('token', token('r1', 's1', 'late'));
    assert.deepEqual(calls, [['chat_cancel', { requestId: 'r1' }]], idFirstFrom);
    assert.ok(!seen.some(([m, t]) => m === 'onToken' && t === 'early'), idFirstFrom);
    manager.handleEvent('state', { requestId: 'r1', sessionId: 's1', state: 'cancelled' });
    assert.equal(manager.isGenerating('s1'), false);
    assert.deepEqual(store.state.chatGeneratingSessionIds, []);
    assert.equal(store.state.chatGenerating, false);
    assert.equal(store.jobChanges().at(-1), null);
  }
});

test('stopping a turn whose id is known cancels at once; cancelSession also ends the job', async () => {
  const { manager, calls, store } = setup();
  manager.startJob({ sessionId: 's1' });
  manager.adoptRequestId('s1', 'r1');
  await manager.stopJob('s1');
  await manager.stopJob('s1');
  assert.deepEqual(calls, [['chat_cancel', { requestId: 'r1' }]]);
  assert.equal(manager.isGenerating('s1'), true, 'a stop waits for the turn to end');
  manager.startJob({ sessionId: 's2' });
  manager.adoptRequestId('s2', 'r2');
  const failing = new ChatStreamManager({ api: commandMethods(() => Promise.reject({ code: 'X' })), listen: () => Promise.resolve(), toast: () => {} });
  failing.startJob({ sessionId: 'a' });
  failing.adoptRequestId('a', 'ra');
  assert.equal(await failing.stopJob('a'), true, 'a failed cancel is ignored');
  await manager.cancelSession('s2');
  assert.deepEqual(calls.at(-1), ['chat_cancel', { requestId: 'r2' }]);
  assert.equal(manager.isGenerating('s2'), false);
  assert.deepEqual(store.state.chatGeneratingSessionIds, ['s1']);
  assert.equal(await manager.stopJob('nobody'), false);
});

test('two sessions generate at once; each keeps its own text', () => {
  const { manager, store, toasts } = setup();
  manager.startJob({ sessionId: 's1', sessionTitle: 'One' });
  manager.startJob({ sessionId: 's2', sessionTitle: 'Two' });
  manager.adoptRequestId('s1', 'r1');
  manager.adoptRequestId('s2', 'r2');
  assert.deepEqual(store.state.chatGeneratingSessionIds, ['s1', 's2']);
  const { view, seen } = recordingView();
  manager.attachView('s1', view);
  manager.handleEvent('token', token('r1', 's1', 'A'));
  manager.handleEvent('token', token('r2', 's2', 'B1'));
  manager.handleEvent('token', token('r2', 's2', 'B2'));
  assert.deepEqual(seen.map(([, t]) => t), ['A']);
  // Switching to the second session re-attaches to its turn with the text so far.
  manager.detachView('s1');
  const { view: view2, seen: seen2 } = recordingView();
  const job2 = manager.attachView('s2', view2);
  assert.equal(job2.buffer, 'B1B2');
  manager.handleEvent('token', token('r2', 's2', 'B3'));
  assert.deepEqual(seen2.map(([, t]) => t), ['B3']);
  manager.handleEvent('done', { requestId: 'r1', sessionId: 's1', status: 'complete' });
  assert.deepEqual(store.state.chatGeneratingSessionIds, ['s2']);
  assert.equal(store.state.chatGenerating, true);
  assert.equal(toasts.length, 1, 'the first session finished while not shown');
  assert.equal(manager.isGenerating(), true);
  assert.equal(manager.isGenerating('s1'), false);
});

test('a turn ending while not shown toasts; a shown one goes to its view', () => {
  const known = new Set(['backend.error.chat_provider_unreachable']);
  const { manager, toasts, navigations } = setup({ translate: (k) => (known.has(k) ? `text of ${k}` : k) });
  manager.startJob({ sessionId: 's1', sessionTitle: 'Budget' });
  manager.adoptRequestId('s1', 'r1');
  manager.handleEvent('done', { requestId: 'r1', sessionId: 's1', status: 'complete' });
  const [message, kind, duration, action] = toasts[0];
  assert.deepEqual(message, { $i18n: 'gui.chat.background_answer_completed', params: { title: 'Budget' } });
  assert.deepEqual([kind, duration], ['success', 6000]);
  assert.deepEqual(action.label, { $i18n: 'gui.chat.view_answer', params: {} });
  action.onClick();
  assert.deepEqual(navigations, [['chat', { selectedSessionId: 's1' }]]);

  const errors = [
    [{ code: 'CHAT_PROVIDER_UNREACHABLE', messageKey: 'backend.error.chat_provider_unreachable' }, { $i18n: 'backend.error.chat_provider_unreachable', params: {} }],
    [{ code: 'CHAT_X', messageKey: 'backend.error.without_text' }, 'CHAT_X'],
    [{}, 'Error'],
  ];
  for (const [i, [payload, shown]] of errors.entries()) {
    manager.startJob({ sessionId: `e${i}` });
    manager.adoptRequestId(`e${i}`, `re${i}`);
    manager.handleEvent('error', { requestId: `re${i}`, sessionId: `e${i}`, ...payload });
    const [msg, k, d] = toasts.at(-1);
    assert.deepEqual(msg, { $i18n: 'gui.chat.background_answer_failed', params: { title: { $i18n: 'gui.chat.untitled', params: {} }, error: shown } });
    assert.deepEqual([k, d], ['error', 7000]);
    assert.equal(manager.isGenerating(`e${i}`), false);
  }
  const count = toasts.length;
  manager.startJob({ sessionId: 'v' });
  manager.adoptRequestId('v', 'rv');
  const { view, seen } = recordingView();
  manager.attachView('v', view);
  manager.handleEvent('error', { requestId: 'rv', sessionId: 'v', code: 'X' });
  assert.deepEqual(seen.map(([m]) => m), ['onError']);
  assert.equal(toasts.length, count, 'a viewed failure is drawn in the bubble, not toasted');
  assert.equal(manager.attachView('v', null), null);
});

test('state events: failed for an unseen turn starts nothing; running and queued deliveries start a job', () => {
  const { manager, store } = setup();
  for (const state of ['failed', 'completed', 'cancelled', 'interrupted', 'queued', 'waiting_input']) {
    manager.handleEvent('state', { requestId: 'r1', sessionId: 's1', state, deliveryId: null });
  }
  assert.equal(manager.isGenerating(), false);
  assert.deepEqual(store.jobChanges(), []);
  manager.handleEvent('state', { requestId: 'r1', sessionId: 's1', state: 'running', deliveryId: null });
  const job = manager.getJob('s1');
  assert.equal(job.statusText.$i18n, 'gui.chat.generating_deliverable_bubble');
  // A non-delivery turn is not ended by completed: its done event ends it.
  manager.handleEvent('state', { requestId: 'r1', sessionId: 's1', state: 'completed', deliveryId: null });
  assert.equal(manager.isGenerating('s1'), true);
  manager.handleEvent('state', { requestId: 'r1', sessionId: 's1', state: 'waiting_input' });
  assert.equal(job.status, 'waiting_input');
  manager.handleEvent('state', { requestId: 'r1', sessionId: 's1', state: 'interrupted' });
  assert.equal(manager.isGenerating('s1'), false);

  manager.handleEvent('state', { requestId: 'd1', sessionId: 's2', state: 'queued', deliveryId: 'dl1', taskId: 't1' });
  const delivery = manager.getJob('s2');
  assert.equal(delivery.deliveryId, 'dl1');
  assert.equal(delivery.taskId, 't1');
  manager.handleEvent('state', { requestId: 'd1', sessionId: 's2', state: 'running', deliveryId: 'dl1' });
  assert.equal(manager.getJob('s2'), delivery);
  manager.handleEvent('state', { requestId: 'd1', sessionId: 's2', state: 'completed', deliveryId: 'dl1' });
  assert.equal(manager.isGenerating('s2'), false, 'a delivery turn may end without a done event');
  assert.equal(store.jobChanges().at(-1), null);
});

test('retrieval, tool, thinking and token events update the job', () => {
  const { manager } = setup();
  const local = manager.startJob({ sessionId: 'l' });
  manager.adoptRequestId('l', 'rl');
  const remote = manager.startJob({ sessionId: 'm', remote: true });
  manager.adoptRequestId('m', 'rm');
  manager.handleEvent('retrieval', { requestId: 'rl', sessionId: 'l', noHit: false, degraded: true, hits: [{ ref: 1 }, { ref: 2 }] });
  assert.deepEqual(local.statusText, { $i18n: 'gui.chat.retrieved_n', params: { count: 2 } });
  assert.equal(local.degraded, true);
  manager.handleEvent('retrieval', { requestId: 'rl', sessionId: 'l', noHit: true, degraded: false, hits: [{ ref: 1 }] });
  assert.equal(local.statusText.$i18n, 'gui.chat.no_hit_continuing_local');
  manager.handleEvent('retrieval', { requestId: 'rm', sessionId: 'm', noHit: false, hits: [] });
  assert.equal(remote.statusText.$i18n, 'gui.chat.no_hit_continuing_remote');

  manager.handleEvent('thinking', { requestId: 'rl', sessionId: 'l', text: 'a' });
  manager.handleEvent('thinking', { requestId: 'rl', sessionId: 'l', text: 'b' });
  assert.deepEqual([local.status, local.thinking, local.thinkingStartedAt], ['thinking', 'ab', 1000]);
  manager.handleEvent('token', token('rl', 'l', '</think>\n\nDraft'));
  assert.equal(local.buffer, 'Draft');
  assert.equal(local.thinkingSeconds, 0);
  manager.handleEvent('token', token('rl', 'l', ' </think> stays'));
  assert.equal(local.buffer, 'Draft </think> stays');
  // The model decides to call a tool: the streamed draft goes.
  manager.handleEvent('tool', { requestId: 'rl', sessionId: 'l', phase: 'started', origin: 'model', tool: 'web_search' });
  assert.equal(local.buffer, '');
  assert.equal(local.status, 'tool');
  manager.handleEvent('token', token('rl', 'l', 'kept'));
  manager.handleEvent('tool', { requestId: 'rl', sessionId: 'l', phase: 'started', origin: 'pre', tool: 'web_search' });
  assert.equal(local.buffer, 'kept');
  const items = [{ ref: 1, url: 'https://a.example/' }, { ref: 2, url: 'https://b.example/' }];
  manager.handleEvent('tool', { requestId: 'rl', sessionId: 'l', phase: 'finished', origin: 'model', tool: 'web_search', round: 0, status: 'ok', reason: null, label: 'q', count: 2, items });
  manager.handleEvent('tool', { requestId: 'rl', sessionId: 'l', phase: 'finished', origin: 'model', tool: 'web_fetch', round: 1, status: 'degraded', reason: 'rate_limited', label: 'u', count: 0, items: [] });
  assert.deepEqual(local.toolSteps, [
    { ordinal: 0, round: 0, tool: 'web_search', status: 'ok', reason: null, label: 'q', count: 2, web: items },
    { ordinal: 1, round: 1, tool: 'web_fetch', status: 'degraded', reason: 'rate_limited', label: 'u', count: 0, web: [] },
  ]);
  assert.deepEqual(local.webSources, items);
  assert.equal(tokenPieceText('', '</think>\r\n'), '');
});

test('a late event of an earlier turn does not join the session\'s newer turn', () => {
  const { manager } = setup();
  const job = manager.startJob({ sessionId: 's1' });
  manager.adoptRequestId('s1', 'new');
  manager.handleEvent('token', token('old', 's1', 'stale'));
  manager.handleEvent('done', { requestId: 'old', sessionId: 's1' });
  assert.equal(job.buffer, '');
  assert.equal(manager.getJob('s1'), job);
});

test('deck-style prompts go to the one listener and stay pending until resolved', () => {
  const { manager } = setup();
  const asked = [];
  manager.setDeckPromptListener((prompt, job) => asked.push([prompt.title, job.sessionId]));
  manager.startJob({ sessionId: 's1' });
  manager.adoptRequestId('s1', 'r1');
  manager.startJob({ sessionId: 's2' });
  manager.adoptRequestId('s2', 'r2');
  manager.handleEvent('deck', { requestId: 'r1', sessionId: 's1', title: 'Deck A' });
  manager.handleEvent('deck', { requestId: 'r2', sessionId: 's2', title: 'Deck B' });
  assert.deepEqual(asked, [['Deck A', 's1'], ['Deck B', 's2']]);
  assert.deepEqual(manager.pendingDeckPrompts().map((p) => p.title), ['Deck A', 'Deck B']);
  manager.resolveDeckTemplatePrompt('r2');
  assert.deepEqual(manager.pendingDeckPrompts().map((p) => p.title), ['Deck A']);
});

test('a routed turn ends its job; a vault change drops every job', () => {
  const { manager, store } = setup();
  manager.startJob({ sessionId: 's1' });
  manager.adoptRequestId('s1', 'r1');
  const { view, seen } = recordingView();
  manager.attachView('s1', view);
  manager.handleEvent('routed', { requestId: 'r1', sessionId: 's1', taskId: 't1' });
  assert.deepEqual(seen.map(([m]) => m), ['onRouted']);
  assert.equal(manager.isGenerating(), false);
  manager.startJob({ sessionId: 's2' });
  manager.adoptRequestId('s2', 'r2');
  manager.handleEvent('token', token('rx', 's3', 'kept early'));
  store.emit('sessionchange', { revision: 1 });
  assert.equal(manager.isGenerating(), false);
  assert.deepEqual(store.state.chatGeneratingSessionIds, []);
  manager.handleEvent('token', token('r2', 's2', 'last piece of a stopped turn'));
  assert.equal(manager.earlyEvents.size, 0);
  manager.handleEvent('state', { requestId: 'rx', sessionId: 's3', state: 'running' });
  assert.equal(manager.getJob('s3').buffer, '', 'early events of the old vault are gone');
});

test('early events are bounded: late pieces of an ended turn and the oldest unknown ids go', () => {
  const { manager } = setup();
  manager.startJob({ sessionId: 's1' });
  manager.adoptRequestId('s1', 'r1');
  manager.handleEvent('done', { requestId: 'r1', sessionId: 's1', status: 'complete' });
  manager.handleEvent('token', token('r1', 's1', 'late'));
  // The same turn resumed from its checkpoint announces itself again and starts afresh.
  manager.handleEvent('state', { requestId: 'r1', sessionId: 's1', state: 'running', deliveryId: null });
  assert.equal(manager.getJob('s1').buffer, '');
  manager.handleEvent('token', token('r1', 's1', 'again'));
  assert.equal(manager.getJob('s1').buffer, 'again');

  for (let i = 0; i <= 32; i++) manager.handleEvent('token', token(`u${i}`, `x${i}`, `piece ${i}`));
  manager.handleEvent('state', { requestId: 'u0', sessionId: 'x0', state: 'running' });
  manager.handleEvent('state', { requestId: 'u32', sessionId: 'x32', state: 'running' });
  assert.equal(manager.getJob('x0').buffer, '', 'the oldest id was dropped');
  assert.equal(manager.getJob('x32').buffer, 'piece 32');
});

test('after a reload the running turns of the saved checkpoints are adopted with the events since', () => {
  const { manager, store } = setup();
  // Events of two turns arrive before the checkpoint list does.
  manager.handleEvent('token', token('r-live', 's1', 'the full moon'));
  manager.handleEvent('token', token('r-ended', 's2', 'partial'));
  manager.handleEvent('done', { requestId: 'r-ended', sessionId: 's2', status: 'complete', answer: 'partial' });
  manager.adoptRunningTurns([
    { id: 'r-live', sessionId: 's1', state: 'running', userMessageId: 'u1' },
    { id: 'r-ended', sessionId: 's2', state: 'running', userMessageId: 'u2' },
    { id: 'r-wait', sessionId: 's3', state: 'waiting_input', userMessageId: 'u3' },
    { id: 'r-queued', sessionId: 's4', state: 'queued', userMessageId: 'u4' },
  ]);
  const job = manager.getJob('s1');
  assert.equal(job?.requestId, 'r-live');
  assert.equal(job.buffer, 'the full moon');
  // The turn that ended before the list arrived ends again at once; other states start nothing.
  assert.deepEqual(store.get('chatGeneratingSessionIds'), ['s1']);
  // A second list (a vault reopened) adopts nothing twice.
  manager.adoptRunningTurns([{ id: 'r-live', sessionId: 's1', state: 'running' }]);
  assert.equal(manager.getJob('s1'), job);
});
