// The agent task registry and the rules of its cards: events applied to a task's view, detail
// reads merged without undoing newer events, events for unknown tasks waiting for their read,
// solution refreshes asked for during a read, background toasts, the vault change; and what a
// card shows (the budget warning, blocked deliveries, step titles, the cache pill).
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  applyAgentEvent, blockingItems, cachePercent, cardActions, deliverablePending, hiddenResultIds, mergeDetail,
  stepProgressText, stepTitle, tokenFigures,
} from '../../../ui/js/agent-task-rules.js';
import { AgentTaskManager } from '../../../ui/js/agent-task-manager.js';
import { commandMethods } from '../../../ui/js/generated/commands.js';

const NOW = '2026-03-01T10:00:00.000Z';

test('events change the view as their kind says', () => {
  let v = { id: 't1', sessionId: 's1', status: 'queued', finishedAt: 'x', delivery: { items: [] } };
  v = applyAgentEvent(v, 'status', { taskId: 't1', status: 'running', currentStep: 2, maxSteps: 0, progress: 40, tokenUsage: { prompt: 5, completion: 1 } }, NOW);
  assert.equal(v.status, 'running');
  assert.equal(v.currentStep, 2);
  assert.equal(v.finishedAt, null);
  assert.equal(v.overallStatus, 'running');
  assert.equal(v.updatedAt, NOW);
  v = applyAgentEvent(v, 'step', { taskId: 't1', stepIndex: 1, toolCallId: 'c1', tool: 'knowledge_search', status: 'running' }, NOW);
  v = applyAgentEvent(v, 'step', { taskId: 't1', stepIndex: 1, toolCallId: 'c1', status: 'succeeded', summary: 'found 3' }, NOW);
  assert.equal(v.steps.length, 1);
  assert.deepEqual([v.steps[0].tool, v.steps[0].status, v.steps[0].resultSummary], ['knowledge_search', 'succeeded', 'found 3']);
  v = applyAgentEvent(v, 'ask', { taskId: 't1', question: 'Which?', options: ['A', 'B'], recommendedIndex: 1 }, NOW);
  assert.deepEqual([v.status, v.suspendReason, v.ask.options[1]], ['suspended', 'ask', 'B']);
  v = applyAgentEvent(v, 'artifact', { taskId: 't1', artifactId: 'a1', title: 'Notes', summary: 's' }, NOW);
  v = applyAgentEvent(v, 'artifact', { taskId: 't1', artifactId: 'a1', title: 'Notes', summary: 's' }, NOW);
  assert.equal(v.artifacts.length, 1);
  v = applyAgentEvent(v, 'done', { taskId: 't1', finalAnswer: 'All done', truncated: false, resultMessageId: 'm9', tokenUsage: { prompt: 9, completion: 3 }, tokenBudget: 0 }, NOW);
  assert.deepEqual([v.status, v.ask, v.suspendReason, v.resultMessageId, v.overallStatus], ['completed', null, null, 'm9', 'completed']);
  const failed = applyAgentEvent(v, 'error', { taskId: 't1', code: 'guard_tripped', message: 'Stopped', detail: 'loop' }, NOW);
  assert.deepEqual([failed.status, failed.errorCode, failed.errorMessage, failed.errorDetail], ['failed', 'guard_tripped', 'Stopped', 'loop']);
  // A completed task with deliveries keeps the overall status the back end derived.
  const delivering = applyAgentEvent(v, 'status', { taskId: 't1', status: 'completed', overallStatus: 'delivering', delivery: { items: [{ id: 'd1', state: 'running' }], active: true } }, NOW);
  assert.equal(delivering.overallStatus, 'delivering');
});

test('a detail read older than the view keeps its newer fields; a newer one clears what it lacks', () => {
  const view = { id: 't1', sessionId: 's1', status: 'running', suspendReason: null, updatedAt: '2026-03-01T10:00:05.000Z',
    steps: [{ stepIndex: 1, toolCallId: 'c1', status: 'succeeded', resultSummary: 'live' }] };
  const older = mergeDetail(view, { id: 't1', sessionId: 's1', status: 'queued', updatedAt: '2026-03-01T10:00:01.000Z',
    steps: [{ stepIndex: 1, toolCallId: 'c1', status: 'running', resultSummary: null, createdAt: 'c' }, { stepIndex: 2, toolCallId: 'c2', status: 'running' }] });
  assert.equal(older.status, 'running');
  assert.equal(older.steps.length, 2);
  assert.deepEqual([older.steps[0].status, older.steps[0].resultSummary, older.steps[0].createdAt], ['succeeded', 'live', 'c']);
  const asked = { ...view, status: 'suspended', suspendReason: 'ask', ask: { question: 'q', options: [] } };
  const newer = mergeDetail(asked, { id: 't1', status: 'queued', updatedAt: '2026-03-01T10:00:09.000Z' });
  assert.deepEqual([newer.status, newer.suspendReason, newer.ask, newer.sessionId], ['queued', null, null, 's1']);
});

test('the card figures', () => {
  assert.equal(tokenFigures({ tokenUsage: { prompt: 6000, completion: 2000 }, tokenBudget: 10000 }).warning, true);
  assert.equal(tokenFigures({ tokenUsage: { prompt: 6000, completion: 1999 }, tokenBudget: 10000 }).warning, false);
  assert.equal(tokenFigures({ tokenUsage: { prompt: 0, completion: 0 } }), null);
  assert.equal(cachePercent({ tokenUsage: { cached: 50, cacheBase: 0 } }), null);
  assert.equal(cachePercent({ tokenUsage: { cached: 500, cacheBase: 200 } }), 100);
  assert.equal(cachePercent({ tokenUsage: { cached: 0, cacheBase: 200 } }), null);
  assert.deepEqual(stepProgressText({ currentStep: 3, maxSteps: 10, status: 'running' }), ['gui.agent.step_progress', { current: 3, total: 10 }]);
  assert.deepEqual(stepProgressText({ currentStep: 3, maxSteps: 0, status: 'completed' }), ['gui.agent.step_progress_completed', { current: 3 }]);
  assert.deepEqual(stepProgressText({ currentStep: 3, maxSteps: 0, status: 'running' }), ['gui.agent.step_progress_unbounded', { current: 3 }]);

  const items = [{ id: 'a', title: 'Cover art', state: 'failed' }, { id: 'b', title: 'Deck', state: 'pending', dependsOn: ['a'] },
    { id: 'c', title: 'Summary', state: 'pending', dependsOn: [] }];
  assert.deepEqual(blockingItems(items[1], items), ['Cover art']);
  assert.deepEqual(blockingItems(items[2], items), []);

  const titles = [
    [{ tool: 'web_search', toolArguments: '{"q":"tides"}' }, ['gui.agent.step_labeled', { label: { $key: 'gui.chat.web_searching' }, value: 'tides' }]],
    [{ tool: 'web_fetch', toolArguments: { url: 'https://example.org' } }, ['gui.agent.step_labeled', { label: { $key: 'gui.chat.web_source_open' }, value: 'https://example.org' }]],
    [{ tool: 'fetch_web_page', toolArguments: 'not json' }, ['gui.chat.web_sources_title', {}]],
    [{ tool: 'knowledge_search', toolArguments: '{"query":"moon"}' }, ['gui.agent.step_kb_search_query', { query: 'moon' }]],
    [{ tool: 'kb_read_section', toolArguments: '{}' }, ['gui.agent.step_kb_search', {}]],
    [{ tool: 'deck_set_slide', toolArguments: { position: 2, slide: { title: 'Intro' } } }, ['gui.agent.step_deck_write', { page: 2, title: 'Intro' }]],
    [{ tool: 'delivery_prepare', toolArguments: { items: [{ kind: 'image' }, { kind: 'pptx' }] } }, ['gui.agent.step_delivery_prepare', { count: 2, pictures: 1 }]],
    [{ tool: 'calculator' }, ['gui.agent.step_call_tool', { tool: 'calculator' }]],
    [{ tool: null }, ['gui.agent.step_running', {}]],
  ];
  for (const [step, expected] of titles) assert.deepEqual(stepTitle(step), expected, step.tool);

  assert.equal(deliverablePending({ status: 'running', progress: 100, steps: [] }), true);
  assert.equal(deliverablePending({ status: 'running', progress: 50, steps: [{}], plan: { phases: [{ items: [{ status: 'completed' }] }] } }), true);
  assert.equal(deliverablePending({ status: 'running', progress: 50, steps: [], plan: { phases: [{ items: [{ status: 'completed' }] }] } }), false);
  assert.equal(deliverablePending({ status: 'running', progress: 100, finalAnswer: 'x' }), false);
  assert.deepEqual(cardActions({ status: 'suspended', suspendReason: 'interrupted', userMessageId: 'u' }), { resume: true, cancel: true, answerQuickly: true });
  assert.deepEqual(cardActions({ status: 'suspended', suspendReason: 'ask', userMessageId: null }), { resume: false, cancel: false, answerQuickly: false });
  assert.deepEqual([...hiddenResultIds([{ resultMessageId: 'm1' }, { resultMessageId: null }])], ['m1']);
});

function setup(answers = {}) {
  const calls = [];
  const toasts = [];
  const listeners = new Map();
  const holds = [];
  const api = commandMethods((command, args) => {
    calls.push([command, args]);
    const answer = answers[command];
    if (answer === 'hold') return new Promise((resolve) => holds.push({ command, args, resolve }));
    return Promise.resolve(typeof answer === 'function' ? answer(args) : answer ?? null);
  });
  const manager = new AgentTaskManager({
    api, listen: (name, handler) => { listeners.set(name, handler); return Promise.resolve(() => {}); },
    toast: (...args) => toasts.push(args), navigate: () => {}, now: () => NOW,
  });
  return { manager, calls, toasts, holds, emit: (name, p) => listeners.get(name)(p) };
}

const flush = () => new Promise((r) => setImmediate(r));

test('an event for an unknown task waits for its detail, then applies; a late read undoes nothing', async () => {
  const { manager, holds, emit, calls, toasts } = setup({ agent_task_get: 'hold', agent_task_list: [] });
  await manager.init(null);
  const seen = [];
  manager.setVisibleSession('s1');
  manager.subscribe('s1', (tasks) => seen.push(tasks.map((t) => [t.id, t.status, t.steps.length])));
  emit('lorvex://agent-step', { taskId: 't1', stepIndex: 1, toolCallId: 'c1', tool: 'calculator', status: 'running' });
  emit('lorvex://agent-status', { taskId: 't1', sessionId: 's1', status: 'running' });
  assert.equal(manager.task('t1'), null);
  assert.equal(calls.filter(([c]) => c === 'agent_task_get').length, 1, 'one read per task at a time');
  holds[0].resolve({ id: 't1', sessionId: 's1', status: 'planning', updatedAt: '2026-03-01T09:00:00.000Z', steps: [] });
  await flush();
  assert.deepEqual(manager.task('t1').status, 'running');
  assert.equal(manager.task('t1').steps.length, 1);
  // A read that comes back after a newer event does not undo it.
  const again = manager.fetchDetail('t1');
  emit('lorvex://agent-status', { taskId: 't1', sessionId: 's1', status: 'suspended', suspendReason: 'paused' });
  holds[1].resolve({ id: 't1', sessionId: 's1', status: 'running', updatedAt: '2026-03-01T09:30:00.000Z', steps: [] });
  await again;
  assert.equal(manager.task('t1').status, 'suspended');
  assert.ok(seen.length >= 2);
  assert.equal(toasts.length, 0, 'the visible session toasts nothing');
});

test('actions mark the view; background sessions toast; solutions are read once more when asked during a read', async () => {
  const { manager, holds, emit, calls, toasts } = setup({
    agent_task_list: [{ id: 't2', sessionId: 's2', status: 'suspended', suspendReason: 'ask', ask: { question: 'q', options: ['Yes'] }, title: 'Report' }],
    agent_task_get: 'hold',
  });
  await manager.init(null);
  await flush();
  assert.equal(manager.task('t2').status, 'suspended');
  await manager.replyAsk('t2', 'Yes', '  ');
  assert.deepEqual(calls.find(([c]) => c === 'agent_task_reply_ask')[1], { taskId: 't2', selectedOption: 'Yes', note: null });
  assert.deepEqual([manager.task('t2').status, manager.task('t2').askAnswered, manager.task('t2').ask], ['queued', 'Yes', null]);
  assert.equal(manager.hasActiveTask('s2'), true);

  manager.setVisibleSession('other');
  emit('lorvex://agent-done', { taskId: 't2', finalAnswer: 'ok', resultMessageId: 'm1', tokenUsage: { prompt: 1, completion: 1 } });
  assert.equal(toasts.length, 1);
  assert.equal(toasts[0][1], 'success');
  assert.deepEqual(toasts[0][0], { $i18n: 'gui.agent.background_done', params: { title: 'Report' } });
  // The terminal status started a solutions read; two more requests during it make one more read.
  manager.refreshSolutions('t2');
  manager.refreshSolutions('t2');
  assert.equal(holds.length, 1);
  holds[0].resolve({ id: 't2', solutions: [{ number: 1 }] });
  await flush();
  assert.equal(holds.length, 2);
  holds[1].resolve({ id: 't2', solutions: [{ number: 1 }, { number: 2 }] });
  await flush();
  assert.equal(holds.length, 2);
  assert.equal(manager.task('t2').solutions.length, 2);

  await manager.cancel('t2');
  assert.deepEqual([manager.task('t2').status, manager.task('t2').finishedAt], ['cancelled', NOW]);
});

test('a vault change forgets the tasks and reads the new vault', async () => {
  const listeners = new Map();
  const fakeStore = {
    state: { vaultStatus: { open: true, vault_id: 'v1' } },
    get(k) { return this.state[k]; },
    on(e, fn) { listeners.set(e, fn); return () => {}; },
  };
  let lists = 0;
  const { manager } = setup({ agent_task_list: () => { lists += 1; return [{ id: `t${lists}`, sessionId: 's', status: 'running' }]; } });
  await manager.init(fakeStore);
  await flush();
  assert.ok(manager.task('t1'));
  listeners.get('vaultStatus')({ open: true, vault_id: 'v1' });
  await flush();
  assert.equal(lists, 1, 'the same vault again reads nothing');
  listeners.get('vaultStatus')({ open: true, vault_id: 'v2' });
  await flush();
  assert.equal(manager.task('t1'), null);
  assert.ok(manager.task('t2'));
});
