// The page's skill catalogue cache: reads shared while one is in flight, a forced read after a
// write never answered by a read that began before it, the language the cache belongs to; and
// the tool demo table with its document pick and chat readiness rule.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createSkillCatalog } from '../../../ui/js/skill-catalog-cache.js';
import { TOOL_DEMOS, chatReady, pickDemoDocument, toolDemoPromptKey } from '../../../ui/js/tool-demo.js';

// A back end whose answers the test releases one by one, each with the skills stored when the
// read began.
function backend() {
  const stored = [{ id: 'a', enabled: true }];
  const pending = [];
  return {
    stored,
    reads: () => pending.length,
    list() {
      const snapshot = stored.map((s) => ({ ...s }));
      return new Promise((resolve, reject) => pending.push({ resolve: () => resolve({ skills: snapshot }), reject }));
    },
    release(i = 0) { pending[i].resolve(); },
    fail(i = 0) { pending[i].reject(new Error('down')); },
  };
}

const tick = () => new Promise((r) => setImmediate(r));

test('unforced reads share the read in flight and then answer from the cache', async () => {
  const b = backend();
  const c = createSkillCatalog({ list: () => b.list(), locale: () => 'en-US' });
  const one = c.loadSkills();
  const two = c.loadSkills();
  await tick();
  assert.equal(b.reads(), 1);
  b.release();
  assert.deepEqual((await one).skills, (await two).skills);
  await c.loadSkills();
  assert.equal(b.reads(), 1, 'the cache answered');
  assert.equal(c.skillById('a').id, 'a');
  assert.equal(c.skillById('zz'), null);
});

test('a save during a background read ends with a catalogue holding the new skill', async () => {
  const b = backend();
  let notices = 0;
  const c = createSkillCatalog({ list: () => b.list(), locale: () => 'en-US', notify: () => { notices += 1; } });
  const background = c.loadSkills();
  await tick();
  b.stored.push({ id: 'new', enabled: true }); // the write lands while the old read is out
  c.notifySkillsChanged();
  assert.equal(notices, 1);
  const forced = c.loadSkills({ force: true });
  const sharing = c.loadSkills({ force: true });
  b.release(0);
  await background;
  await tick();
  assert.equal(b.reads(), 2, 'the forced call read again after the earlier read settled');
  b.release(1);
  const after = await forced;
  assert.deepEqual(after.skills.map((s) => s.id), ['a', 'new']);
  assert.equal(await sharing, after, 'a second forced call shares the forced read');
  assert.deepEqual((await c.loadSkills()).skills.map((s) => s.id), ['a', 'new']);
});

test('a failed earlier read does not stop the forced read; a failed read keeps nothing', async () => {
  const b = backend();
  const c = createSkillCatalog({ list: () => b.list(), locale: () => 'en-US' });
  const first = c.loadSkills();
  await tick();
  const forced = c.loadSkills({ force: true });
  b.fail(0);
  await assert.rejects(first);
  await tick();
  b.release(1);
  assert.equal((await forced).skills.length, 1);
});

test('a language switch makes the next unforced load read again', async () => {
  const b = backend();
  let locale = 'en-US';
  const c = createSkillCatalog({ list: () => b.list(), locale: () => locale });
  const first = c.loadSkills();
  await tick();
  b.release(0);
  assert.equal((await first).locale, 'en-US');
  locale = 'zh-CN';
  const second = c.loadSkills();
  await tick();
  assert.equal(b.reads(), 2);
  b.release(1);
  assert.equal((await second).locale, 'zh-CN');
});

test('enabled skills leave out only the disabled ones', async () => {
  const c = createSkillCatalog({ list: async () => ({ skills: [{ id: 'a' }, { id: 'b', enabled: false }, { id: 'c', enabled: true }], invalidFiles: null }), locale: () => 'en-US' });
  const read = await c.loadSkills();
  assert.deepEqual(read.invalidFiles, []);
  assert.deepEqual(c.enabledSkills().map((s) => s.id), ['a', 'c']);
});

test('tool demos: modes, knowledge marks and prompt keys', () => {
  assert.equal(Object.keys(TOOL_DEMOS).length, 28);
  const sent = Object.entries(TOOL_DEMOS).filter(([, d]) => d.mode === 'send').map(([id]) => id);
  for (const id of ['kb_edit', 'kb_delete', 'kb_create', 'generate_image', 'generate_video', 'qr_scan', 'ocr_recognize', 'crawler_plan', 'crawler_status', 'crawler_stop']) {
    assert.equal(TOOL_DEMOS[id].mode, 'prefill', id);
  }
  assert.ok(sent.includes('calculator') && sent.includes('knowledge_search'));
  assert.deepEqual(Object.entries(TOOL_DEMOS).filter(([, d]) => d.kb).map(([id]) => id).sort(),
    ['answer_question', 'document_outline', 'find_documents', 'kb_delete', 'kb_edit', 'kb_read_section', 'knowledge_search', 'read_document', 'table_query', 'vault_summary']);
  assert.equal(toolDemoPromptKey('calculator'), 'gui.components.tool_demo.calculator');
});

test('the demo document is the latest readable one', () => {
  const docs = [
    { title: 'old', status: 'ready', updated_at: '2025-01-01T00:00:00Z' },
    { title: 'failed', status: 'failed', updated_at: '2026-01-01T00:00:00Z' },
    { title: 'ocr', status: 'pending_ocr', updated_at: '2026-02-01T00:00:00Z' },
    { title: 'new', status: 'ready', updated_at: '2025-06-01T00:00:00Z' },
  ];
  assert.equal(pickDemoDocument(docs).title, 'new');
  assert.equal(pickDemoDocument(docs.slice(1, 3)), null);
  assert.equal(pickDemoDocument(null), null);
});

test('a chat is ready with an active remote chat provider or a ready on-device model', () => {
  const cases = [
    [[{ provider_type: 'openai_compatible', model_type: 'chat', is_active: 1 }], null, true],
    [[{ provider_type: 'openai_compatible', model_type: 'chat', is_active: 0 }], null, false],
    [[{ provider_type: 'local', model_type: 'chat', is_active: 1 }], null, false],
    [[{ provider_type: 'openai_compatible', model_type: 'embedding', is_active: 1 }], null, false],
    [[], { state: 'ready' }, true],
    [[], { state: 'downloading' }, false],
    [null, null, false],
  ];
  for (const [providers, status, ready] of cases) assert.equal(chatReady(providers, status), ready, JSON.stringify([providers, status]));
});
