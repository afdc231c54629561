// The chat workspace's own rules: session choice, provider list, thinking-effort mapping, model
// pill shortening, cache badge, web-search cycle, status pill, attachment limits, file routing,
// input height, and the composer's prompt history.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  activeProviderOf, assembleProviders, attachmentCount, attachmentLimit, autoInputHeight, cacheBadge,
  chooseSessionId, effortInForce, indexCoverage, manualInputHeight, middleShorten, modelPillText, nearestThinkingEffort,
  nextWebSearchMode, routeFileType, stagingRefusal, statusPillModel, webSearchModeOf,
} from '../../../ui/js/workspaces/chat/rules.js';
import { createPromptHistory } from '../../../ui/js/prompt-history.js';

const MiB = 1024 * 1024;

test('thinking effort maps to the nearest offered level', () => {
  const cases = [
    ['max', ['off', 'low', 'high'], 'high'],
    ['off', ['on'], 'on'],
    ['on', ['off', 'low', 'medium', 'high'], 'medium'],
    ['low', ['off', 'low', 'high'], 'low'],
    ['off', ['off', 'on'], 'off'],
    ['high', ['off', 'on'], 'on'],
    ['on', ['off', 'low', 'high'], 'high'],
    ['medium', ['off', 'low'], 'low'],
    ['medium', [], 'off'],
    ['off', ['off'], 'off'],
  ];
  for (const [effort, levels, want] of cases) {
    assert.equal(nearestThinkingEffort(effort, levels), want, `${effort} on ${levels.join('/')}`);
  }
  assert.equal(effortInForce({ sessionEffort: null, defaultEffort: 'max', levels: ['off', 'low', 'high'] }), 'high');
  assert.equal(effortInForce({ sessionEffort: 'max', defaultEffort: 'low', levels: ['off', 'low'], managed: true }), 'low');
  assert.equal(effortInForce({ sessionEffort: 'low', defaultEffort: 'off', levels: ['off', 'low'], managed: true }), 'low');
});

test('provider list: on-device entries first, stored on-device id listed once, remote active wins', () => {
  const stored = [
    { id: 'local-chat-model', name: 'stored local', provider_type: 'local', is_active: 0 },
    { id: 'p1', name: 'Remote', model_name: 'gpt', provider_type: 'openai_compatible', is_active: 1, supportsVision: true },
    { id: 'p2', name: 'Embed', provider_type: 'openai_compatible', model_type: 'embedding', is_active: 0 },
    { id: 'p3', name: 'Other', provider_type: 'anthropic', is_active: 0 },
  ];
  const list = assembleProviders(stored, 'qwen3.5-4b-gguf');
  assert.deepEqual(list.map((p) => p.id), ['local-chat-model', 'local-chat-model-2b', 'local-chat-model-4b', 'p1']);
  assert.equal(list.filter((p) => p.id === 'local-chat-model').length, 1);
  assert.deepEqual(list.slice(0, 3).map((p) => p.is_active), [0, 0, 0]);
  assert.equal(activeProviderOf(list).id, 'p1');

  const none = assembleProviders([{ ...stored[1], is_active: 0 }], 'qwen3.5-4b-gguf');
  assert.equal(activeProviderOf(none).id, 'local-chat-model-4b');
  assert.equal(activeProviderOf(assembleProviders([], 'qwen3.5-2b-rag-finetune-v2-gguf')).id, 'local-chat-model-2b');
  assert.equal(activeProviderOf(assembleProviders([], 'something-else')).id, 'local-chat-model');
  assert.equal(activeProviderOf(assembleProviders([], null)).id, 'local-chat-model');
  assert.equal(assembleProviders([]).every((p) => p.supportsVision === false), true);
});

test('model pill middle shortening', () => {
  assert.equal(middleShorten('short', 22), 'short');
  assert.equal(middleShorten('a'.repeat(22), 22), 'a'.repeat(22));
  const long = 'abcdefghijklmnopqrstuvwxyz0123456789';
  assert.equal(middleShorten(long, 22), 'abcdefghijklm…23456789');
  assert.equal(Array.from(middleShorten(long, 22)).length, 22);
  assert.equal(middleShorten(long, 18), 'abcdefghi…23456789');
  assert.equal(modelPillText({ providerName: long, effort: 'off', grounded: true }), 'abcdefghijklm…23456789 · 📚');
  assert.equal(modelPillText({ providerName: long, effort: 'high', effortLabel: 'High', grounded: false }), 'abcdefghi…23456789 · 💡High · 💬');
  assert.equal(middleShorten('模型名称很长很长很长很长很长很长很长很长很长', 18).length, 18);
});

test('cache badge never above 100%', () => {
  const msgs = [
    { role: 'user', content: 'q' },
    { role: 'assistant', usage: { promptTokens: 100, cachedTokens: 250 } },
    { role: 'assistant', usage: { promptTokens: 100, cachedTokens: 50 } },
    { role: 'assistant', usage: { promptTokens: 900 } },
  ];
  assert.deepEqual(cacheBadge({}, msgs), { input: 200, cached: 150, percent: 75 });
  assert.deepEqual(cacheBadge({}, [msgs[1]]), { input: 100, cached: 100, percent: 100 });
  assert.deepEqual(cacheBadge({ promptTokens: 10, cachedTokens: 30 }), { input: 10, cached: 10, percent: 100 });
  assert.deepEqual(cacheBadge({ promptTokens: 10 }), { input: 10, cached: 0, percent: 0 });
  assert.equal(cacheBadge({ promptTokens: 0, cachedTokens: 5 }), null);
  assert.equal(cacheBadge({}), null);
  // No answer reports cached tokens: the session's totals apply.
  assert.deepEqual(cacheBadge({ promptTokens: 40, cachedTokens: 10 }, [msgs[3]]), { input: 40, cached: 10, percent: 25 });
});

test('session choice order', () => {
  const sessions = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
  assert.equal(chooseSessionId({ sessions, requestedId: 'c', generatingIds: ['b'], lastOpenedId: 'a' }), 'c');
  assert.equal(chooseSessionId({ sessions, requestedId: 'gone', generatingIds: ['x', 'b'], lastOpenedId: 'a' }), 'b');
  assert.equal(chooseSessionId({ sessions, requestedId: 'gone', generatingIds: ['x'], lastOpenedId: 'c' }), 'c');
  assert.equal(chooseSessionId({ sessions, requestedId: null, generatingIds: [], lastOpenedId: 'gone' }), 'a');
  assert.equal(chooseSessionId({ sessions: [], requestedId: 'a' }), null);
});

test('web search mode and cycle', () => {
  assert.equal(webSearchModeOf({ webSearch: true }), 'on');
  assert.equal(webSearchModeOf({ webSearch: false }), 'off');
  assert.equal(webSearchModeOf({ webSearch: false, webSearchMode: 'auto' }), 'auto');
  assert.deepEqual(['auto', 'on', 'off', 'bogus'].map(nextWebSearchMode), ['on', 'off', 'auto', 'auto']);
});

test('status pill states', () => {
  assert.equal(statusPillModel(null).state, 'busy');
  assert.equal(statusPillModel({ loading: true }).state, 'busy');
  const quiet = statusPillModel({ source: 'local', modelState: 'ready', indexedChunks: 5, totalChunks: 5 });
  assert.deepEqual([quiet.state, quiet.text[0], quiet.details.length], ['ok', 'gui.chat.index_progress', 0]);
  const absent = statusPillModel({ source: 'local', modelState: 'absent', indexedChunks: 0, totalChunks: 0 });
  assert.deepEqual([absent.state, absent.text[0], absent.modelHint], ['warn', 'gui.chat.model_absent', true]);
  assert.equal(statusPillModel({ source: 'external', modelState: 'absent', indexedChunks: 1, totalChunks: 1 }).state, 'ok');
  const partial = statusPillModel({ source: 'local', modelState: 'ready', indexedChunks: 3, totalChunks: 5, indexError: 'disk' }, true);
  assert.equal(partial.state, 'warn');
  assert.deepEqual(partial.details.map((d) => d[0]), ['gui.chat.degraded', 'gui.chat.index_incomplete_hint', 'gui.rag.index_error']);
  assert.equal(statusPillModel({ source: 'local', modelState: 'downloading', downloadedBytes: MiB, totalBytes: 2 * MiB }).text[1].total, 2);
});

test('index coverage counts keyword and embedded passages apart and names the missing reason', () => {
  const cases = [
    [{}, 0, 0, null],
    [{ totalChunks: 58596, indexedChunks: 0, embeddingsMissing: 'noModel' }, 58596, 0, 'gui.chat.embeddings_missing_no_model'],
    [{ totalChunks: 10, indexedChunks: 4, embeddingsMissing: 'modelDownloading' }, 10, 4, 'gui.chat.embeddings_missing_downloading'],
    [{ totalChunks: 10, indexedChunks: 0, embeddingsMissing: 'engineNotLoaded' }, 10, 0, 'gui.chat.embeddings_missing_engine'],
    [{ totalChunks: 10, indexedChunks: 9, embeddingsMissing: 'indexing' }, 10, 9, 'gui.chat.embeddings_missing_indexing'],
    [{ totalChunks: 10, indexedChunks: 10, embeddingsMissing: 'indexing' }, 10, 10, null],  // nothing missing
    [{ totalChunks: 10, indexedChunks: 3, embeddingsMissing: 'bogus' }, 10, 3, null],
    [{ totalChunks: 5, indexedChunks: 8 }, 5, 5, null],  // never more embedded than chunked
  ];
  for (const [status, keyword, embedded, reason] of cases) {
    const c = indexCoverage(status);
    assert.deepEqual([c.keyword, c.embedded, c.reason?.[0] ?? null], [keyword, embedded, reason], JSON.stringify(status));
  }
});

test('status pill of a keyword-indexed vault without an embedding model', () => {
  const m = statusPillModel({ source: 'local', modelState: 'absent', totalChunks: 58596, indexedChunks: 0, embeddingsMissing: 'noModel' });
  assert.equal(m.state, 'warn');
  assert.deepEqual(m.text, ['gui.chat.index_progress', { indexed: 0, total: 58596 }]);
  // The missing model is listed once, as the model problem.
  assert.deepEqual(m.details.map((d) => d[0]), ['gui.chat.model_absent', 'gui.chat.index_incomplete_hint']);
  assert.equal(m.modelHint, true);
  const failing = statusPillModel({ source: 'local', modelState: 'ready', totalChunks: 7, indexedChunks: 0, embeddingsMissing: 'engineNotLoaded', indexError: 'self-check' });
  assert.deepEqual(failing.details.map((d) => d[0]),
    ['gui.chat.index_incomplete_hint', 'gui.chat.embeddings_missing_engine', 'gui.rag.index_error']);
  const downloading = statusPillModel({ source: 'local', modelState: 'downloading', totalChunks: 7, indexedChunks: 2, embeddingsMissing: 'modelDownloading' });
  assert.deepEqual([downloading.state, downloading.text[0]], ['busy', 'gui.rag.model_downloading']);
  assert.deepEqual(downloading.details.map((d) => d[0]), ['gui.chat.index_incomplete_hint', 'gui.chat.embeddings_missing_downloading']);
});

test('attachment limit and staging checks', () => {
  for (const v of [0, -1, NaN, Infinity, '3', null, undefined, 0.5]) assert.equal(attachmentLimit({ maxAttachmentImages: v }), 4, String(v));
  assert.equal(attachmentLimit(null), 4);
  assert.equal(attachmentLimit({ maxAttachmentImages: 6 }), 6);
  const docs = [{ documentId: 'a' }, { documentId: 'b' }, { documentId: 'c' }];
  const img = [{ attachmentId: 'x', size: 1 }];
  assert.equal(attachmentCount(img, docs), 4);
  assert.deepEqual(stagingRefusal({ images: img, documents: docs, limit: 4 }), ['gui.chat.attach_limit', { count: 4 }]);
  assert.equal(stagingRefusal({ images: [{ failed: true }], documents: docs, limit: 4 }), null);
  assert.deepEqual(stagingRefusal({ limit: 4, size: 10 * MiB + 1 }), ['gui.chat.attach_too_large', {}]);
  assert.equal(stagingRefusal({ limit: 4, size: 10 * MiB }), null);
  const big = [{ size: 30 * MiB }, { size: 30 * MiB }];
  assert.deepEqual(stagingRefusal({ images: big, limit: 4, size: 5 * MiB }), ['gui.chat.attach_budget', {}]);
  assert.equal(stagingRefusal({ images: big, limit: 4, size: 4 * MiB }), null);
  // Dropped paths carry no size: only the count applies.
  assert.equal(stagingRefusal({ images: big, limit: 4 }), null);
});

test('file type routing', () => {
  const cases = [['a.docx', null], ['A.PNG', 'image'], ['/x/y.tar.jpeg', 'image'], ['scan.pdf', 'document'],
    ['notes.MD', 'document'], ['clip.mp4', null], ['noext', null], ['dir.png/file', null], ['data.yml', 'document'],
    ['slides.pptx', null], ['C:\\docs\\pic.webp', 'image'], ['x.exe', null]];
  for (const [name, want] of cases) assert.equal(routeFileType(name), want, name);
});

test('input height bounds', () => {
  assert.equal(autoInputHeight(10), 38);
  assert.equal(autoInputHeight(100), 100);
  assert.equal(autoInputHeight(900), 180);
  assert.equal(manualInputHeight(10, 1000), 40);
  assert.equal(manualInputHeight(2000, 1000), 480);
  assert.equal(manualInputHeight(2000, 200), 120);
  assert.equal(manualInputHeight(300, 700), 300);
});

test('prompt history: one step per repeated prompt, cursor and draft rules', () => {
  let messages = [
    { role: 'user', content: 'first' }, { role: 'assistant', content: 'a' },
    { role: 'user', content: '  ' }, { role: 'user', content: 'second' },
  ];
  const h = createPromptHistory({ readMessages: () => messages });
  assert.equal(h.newer(), null);
  h.remember('third');
  h.remember('third');
  assert.equal(h.size, 3);
  assert.equal(h.older('my draft'), 'third');
  assert.equal(h.cursor, 0);
  assert.equal(h.older('ignored'), 'second');
  assert.equal(h.older(), 'first');
  assert.equal(h.older(), null);
  assert.equal(h.cursor, 2);
  assert.equal(h.newer(), 'second');
  assert.equal(h.newer(), 'third');
  assert.equal(h.newer(), 'my draft');
  assert.equal(h.cursor, -1);
  assert.equal(h.newer(), null);
  h.older('x');
  h.reset();
  assert.equal(h.cursor, -1);
  // A different message list (another session or a reload) voids the remembered texts.
  messages = [{ role: 'user', content: 'other' }];
  assert.equal(h.size, 1);
  assert.equal(h.older(''), 'other');
  messages = [...messages];
  assert.equal(h.cursor, -1);
  // A remembered text equal to the last stored prompt is the same step.
  h.remember('other');
  assert.equal(h.size, 1);
});
