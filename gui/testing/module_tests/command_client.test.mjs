// The page's command client: the generated method of every command (ui/js/generated/commands.js)
// on `Api`, what each method sends, the confirmation guard of whole-library cleaning and OCR, and
// the page's modules naming commands and events only through the client.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = fileURLToPath(new URL('../../../ui/js/', import.meta.url));
const sent = [];
globalThis.window = { __LORVEX__: { core: { invoke: async (command, args) => { sent.push([command, args]); return null; } } } };

const { commandMethods, LorvexEvents } = await import('../../../ui/js/generated/commands.js');
const { Api } = await import('../../../ui/js/api.js');

const snake = (method) => method.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);

function recorder() {
  const calls = [];
  const methods = commandMethods((command, args) => { calls.push([command, args]); return Promise.resolve(command); });
  return { calls, methods };
}

test('one method per command, named after it, sending that command', async () => {
  const { calls, methods } = recorder();
  const names = Object.keys(methods);
  assert.equal(names.length, 333);
  for (const name of names) await methods[name]({});
  const commands = calls.map(([command]) => command);
  assert.equal(new Set(commands).size, 333, 'every method sends a command of its own');
  for (const [i, name] of names.entries()) assert.equal(commands[i], snake(name));
  for (const name of names) assert.equal(typeof Api[name], 'function', `Api.${name}`);
});

test('a method sends exactly the command keys: required as given, optional left out as null', async () => {
  const { calls, methods } = recorder();
  await methods.docsView({ documentId: 'd1', stray: 1 });
  await methods.docsView({ documentId: 'd1', versionNo: 3 });
  await methods.docsView({ documentId: 'd1', versionNo: null });
  await methods.vaultGetStatus();
  await methods.docsVersions();
  await methods.chatSessionUpdate({ sessionId: 's1', title: 'T' });
  await methods.modelSetProviderImageOptions({ providerId: 'p', aspectRatio: '1:1', size: 'L', template: 't' });
  assert.deepEqual(calls, [
    ['docs_view', { documentId: 'd1', versionNo: null }],
    ['docs_view', { documentId: 'd1', versionNo: 3 }],
    ['docs_view', { documentId: 'd1', versionNo: null }],
    ['vault_get_status', {}],
    // A required key left out stays out: the back end names it.
    ['docs_versions', { documentId: undefined }],
    ['chat_session_update', {
      sessionId: 's1', title: 'T', categoryIds: null, groundedOnly: null, webSearch: null, webSearchMode: null, remoteKb: null,
    }],
    ['model_set_provider_image_options', { providerId: 'p', aspectRatio: '1:1', size: 'L', imageProvider: null, template: 't' }],
  ]);
  assert.equal(JSON.stringify(calls[4][1]), '{}');
});

test('Api methods go through Api.invoke to the shell bridge', async () => {
  sent.length = 0;
  await Api.vaultOpen({ path: '/tmp/a.vault' });
  await Api.tasksGet({ taskType: 'import', taskId: 't1' });
  assert.deepEqual(sent, [['vault_open', { path: '/tmp/a.vault' }], ['tasks_get', { taskType: 'import', taskId: 't1' }]]);
  const original = Api.invoke;
  const seen = [];
  Api.invoke = async (command, args) => { seen.push(command); return 'replaced'; };
  try {
    assert.equal(await Api.appExit(), 'replaced');
  } finally {
    Api.invoke = original;
  }
  assert.deepEqual(seen, ['app_exit']);
});

test('whole-library cleaning and OCR are refused without the confirmed document list', async () => {
  sent.length = 0;
  await assert.rejects(Api.modelCleanAll(undefined), { code: 'CONFIRMATION_REQUIRED', message_key: 'gui.error.clean_confirmation_required' });
  await assert.rejects(Api.modelOcrAll({ providerId: 'p' }), { code: 'CONFIRMATION_REQUIRED', message_key: 'gui.error.ocr_confirmation_required' });
  assert.deepEqual(sent, []);
  // With the list, the wrapper's defaults fill what the caller left out (as the wire carries it).
  await Api.modelCleanAll({ confirmedDocumentIds: ['d1'] });
  await Api.modelOcrAll({ confirmedDocumentIds: [], force: true });
  assert.deepEqual(JSON.parse(JSON.stringify(sent)), [
    ['model_clean_all', { resume: true, confirm: false, providerId: null, assetIds: [], confirmedDocumentIds: ['d1'] }],
    ['model_ocr_all', { resume: true, confirm: false, providerId: null, modelName: null, force: true, confirmedDocumentIds: [] }],
  ]);
});

function pageSources(dir = UI) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (name !== 'generated') out.push(...pageSources(path));
    } else if (name.endsWith('.js')) {
      out.push(path);
    }
  }
  return out;
}

test('the page names commands and events only through the client', () => {
  const sources = pageSources();
  assert.ok(sources.length > 20);
  const methods = new Set([...Object.keys(commandMethods(() => {})), 'invoke', 'listen', 'hasRuntime']);
  const events = new Set(Object.keys(LorvexEvents));
  for (const path of sources) {
    const file = relative(UI, path);
    const code = readFileSync(path, 'utf8').split('\n').filter((l) => !l.trimStart().startsWith('//')).join('\n');
    assert.doesNotMatch(code, /invoke\(\s*'[a-z0-9_]+'/, `${file} calls a command by its name`);
    assert.doesNotMatch(code, /['"`](lorvex:\/\/[a-z]|update-progress['"`])/, `${file} spells an event name`);
    for (const [, used] of code.matchAll(/\bApi\.([A-Za-z]+)\b/g)) assert.ok(methods.has(used), `${file}: Api.${used}`);
    for (const [, used] of code.matchAll(/\bLorvexEvents\.([A-Za-z]+)\b/g)) assert.ok(events.has(used), `${file}: LorvexEvents.${used}`);
  }
});
