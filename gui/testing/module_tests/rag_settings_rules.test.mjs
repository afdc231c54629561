// The Retrieval and performance tab's page-free rules (ui/js/rag-settings-rules.js): what a save
// sends from the fields as typed, the compaction rounding, the early window warning and the first
// accelerator choice, over tables of field texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  RAG_DEFAULTS, autoBypassed, buildSavePayload, chatDeviceEntries, indexPercent, initialAccelerator, memoryText, normalizeCompaction,
  pinnedValues, profileState, speedText, windowWarning,
} from '../../../ui/js/rag-settings-rules.js';

const LOADED = {
  performance: { accelerator: 'gpu', indexThreads: 8, chatThreads: 8, chatPrefillChunk: 256 },
  chat: { temperature: 0.7, groundedOnlyDefault: false, disabledTools: ['web_search'], deckVideoEnabled: true },
};

// Every field as the defaults show it.
const filled = (over = {}) => ({
  accelerator: 'gpu:dev-1', rerankDevice: '', indexThreads: '0', chatThreads: '0', chatPrefillChunk: '0', memoryBudgetMb: '0',
  vectorPrecision: 'auto', contextTokens: '8192', maxOutputTokens: '2048', maxOutputTokensAuto: true, agentTokenBudget: '0',
  historyTurns: '6', pptxMaxSlides: '30', deckMaxImages: '12', deckVideoEnabled: false, deckVideoDisabled: false,
  maxAttachmentImages: '4', webSearchToolbarVisible: false, autoFailover: true, contextCompactionThreshold: '80',
  connectTimeoutSecs: '0', ...over,
});

test('a save sends the three groups with the values the tab does not edit unchanged', () => {
  const p = buildSavePayload(filled(), LOADED);
  assert.deepEqual(p.performance, {
    accelerator: 'gpu', gpuDeviceId: 'dev-1', rerankDevice: '', indexThreads: 0, chatThreads: 0, chatPrefillChunk: 0,
    memoryBudgetMb: 0, vectorPrecision: 'auto',
  });
  assert.equal(p.chat.temperature, 0.7);
  assert.equal(p.chat.groundedOnlyDefault, false);
  assert.deepEqual(p.chat.disabledTools, ['web_search']);
  assert.equal('maxOutputTokens' in p.chat, false, 'the automatic answer budget sends no number');
  assert.deepEqual(p.network, { connectTimeoutSecs: 0 });
  const cpu = buildSavePayload(filled({ accelerator: 'cpu' }), LOADED);
  assert.equal(cpu.performance.accelerator, 'cpu');
  assert.equal('gpuDeviceId' in cpu.performance, false);
});

test('empty and typed fields send what each field means', () => {
  const cases = [
    // [field overrides, path, expected (undefined: left out)]
    [{ chatThreads: '0' }, 'performance.chatThreads', 0],
    [{ chatThreads: '' }, 'performance.chatThreads', 8],
    [{ indexThreads: ' ' }, 'performance.indexThreads', 8],
    [{ memoryBudgetMb: '' }, 'performance.memoryBudgetMb', 0],
    [{ contextTokens: '' }, 'chat.contextTokens', 8192],
    [{ contextTokens: '0' }, 'chat.contextTokens', 8192],
    [{ maxOutputTokensAuto: false, maxOutputTokens: '' }, 'chat.maxOutputTokens', 2048],
    [{ maxOutputTokensAuto: false, maxOutputTokens: '900' }, 'chat.maxOutputTokens', 900],
    [{ historyTurns: '' }, 'chat.historyTurns', 0],
    [{ historyTurns: 'abc' }, 'chat.historyTurns', 6],
    [{ pptxMaxSlides: '' }, 'chat.pptxMaxSlides', 30],
    [{ deckMaxImages: '' }, 'chat.deckMaxImages', 12],
    [{ maxAttachmentImages: '' }, 'chat.maxAttachmentImages', undefined],
    [{ maxAttachmentImages: '0' }, 'chat.maxAttachmentImages', 0],
    [{ contextCompactionThreshold: '' }, 'chat.contextCompactionThreshold', 80],
    [{ contextCompactionThreshold: '83' }, 'chat.contextCompactionThreshold', 85],
    [{ deckVideoDisabled: true, deckVideoEnabled: false }, 'chat.deckVideoEnabled', true],
    [{ deckVideoEnabled: true }, 'chat.deckVideoEnabled', true],
    [{ connectTimeoutSecs: '' }, 'network.connectTimeoutSecs', 0],
  ];
  for (const [over, path, expected] of cases) {
    const [group, key] = path.split('.');
    assert.equal(buildSavePayload(filled(over), LOADED)[group][key], expected, `${JSON.stringify(over)} → ${path}`);
  }
});

test('compaction is held within 50..100 on multiples of 5', () => {
  for (const [raw, expected] of [['83', 85], ['82', 80], ['49', 50], ['101', 100], ['100', 100], ['x', 80], ['', 80], ['77.4', 75]]) {
    assert.equal(normalizeCompaction(raw), expected, raw);
  }
});

test('the window warning shows when both numbers are positive and the window is not larger', () => {
  for (const [context, output, shown] of [['4096', '4096', true], ['4096', '4097', true], ['4097', '4096', false],
    ['', '4096', false], ['4096', '', false], ['0', '10', false], ['8192', '2048', false]]) {
    assert.equal(windowWarning(context, output), shown, `${context}/${output}`);
  }
});

test('the first accelerator: stored cpu, else a GPU by stored, detected or first selectable id', () => {
  const devices = { supported: true, selectedId: 'b', devices: [{ id: 'a', selectable: true }, { id: 'b', selectable: true }] };
  assert.equal(initialAccelerator({ accelerator: 'cpu', gpuDeviceId: 'a' }, devices), 'cpu');
  assert.equal(initialAccelerator({ accelerator: 'gpu', gpuDeviceId: 'a' }, devices), 'gpu:a');
  assert.equal(initialAccelerator({ accelerator: 'auto' }, devices), 'gpu:b');
  assert.equal(initialAccelerator({}, { ...devices, selectedId: '' }), 'gpu:a');
  assert.equal(initialAccelerator({}, { supported: true, devices: [] }), 'cpu');
  assert.equal(initialAccelerator({}, { ...devices, supported: false }), 'cpu');
});

test('card helpers: profile state, pinned values, memory text, progress, chat devices, speeds', () => {
  assert.equal(profileState({ state: 'ready' }), 'ready');
  assert.equal(profileState({ state: 'weird' }), 'none');
  assert.equal(profileState(null), 'none');
  assert.deepEqual(pinnedValues({ overrides: { chatThreads: true, indexThreads: true, rerank: false } }), ['indexThreads', 'chatThreads']);
  assert.equal(memoryText({ memoryMb: 0, indexedChunks: 10 }), '< 1');
  assert.equal(memoryText({ memoryMb: 0, indexedChunks: 0 }), '0');
  assert.equal(indexPercent({ indexedChunks: 33, totalChunks: 200 }), 16);
  assert.equal(indexPercent({ indexedChunks: 200, totalChunks: 200 }), null);
  assert.deepEqual(chatDeviceEntries({ devices: [{ key: 'cuda0', name: 'RTX', api: 'cuda', decodeTps: 40 }, { name: 'no key' }] }).map((e) => e.value),
    ['', 'cpu', 'cuda0']);
  // The automatic choice names a device it went past only when that device's results differed.
  const devices = [{ key: 'cuda0', name: 'RTX', api: 'cuda', verdict: 'mismatch' }, { key: 'vk0', name: 'Arc', api: 'vulkan', verdict: 'usable' }];
  assert.deepEqual(autoBypassed({ devices, backend: 'gpu', deviceName: 'Arc' }), { skipped: { name: 'RTX', api: 'cuda' }, inUse: 'Arc' });
  assert.deepEqual(autoBypassed({ devices, backend: 'cpu', deviceChoiceKey: '' }), { skipped: { name: 'RTX', api: 'cuda' }, inUse: null });
  assert.equal(autoBypassed({ devices, backend: 'gpu', deviceName: 'Arc', deviceChoiceKey: 'cuda0' }), null);
  assert.equal(autoBypassed({ devices: [devices[0]], backend: 'gpu', deviceName: 'RTX' }), null);
  assert.equal(autoBypassed({ devices: [devices[1]], backend: 'gpu', deviceName: 'Arc' }), null);
  assert.equal(speedText(39.6), '40');
  assert.equal(speedText(0), '–');
  assert.equal(speedText(undefined), '–');
  assert.equal(RAG_DEFAULTS.contextTokens, 8192);
});
