// The deck-style dialog's rules: palettes, where the selection starts, the AI-design page colour,
// the selection sent to the back end, template merging and the prompt queue.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  BUILTIN_DECK_THEMES, DeckPromptQueue, deckLookOf, freePreviewColour, initialSelection, mergeTemplate,
  mixWithWhite, selectionPayload, validPalette,
} from '../../../ui/js/workspaces/chat/deck-style-rules.js';

test('built-in themes are drawn in their own colours', () => {
  assert.deepEqual(BUILTIN_DECK_THEMES.map((t) => [t.id, t.primary, t.accent, t.surface, t.text]), [
    ['business', '#1F3A5F', '#F28C28', '#F1F4F9', '#2B2B2B'],
    ['tech', '#0F172A', '#06B6D4', '#F1F5F9', '#1E293B'],
    ['warm', '#5B3A29', '#C8963E', '#F7F3EE', '#2D2A26'],
  ]);
  for (const t of BUILTIN_DECK_THEMES) assert.equal(t.nameKey, `gui.chat.deck_template_builtin_${t.id}`);
});

test('a palette is kept only when each colour is six hexadecimal digits', () => {
  assert.deepEqual(validPalette({ primary: '1f3a5f', accent: 'F28C28', text: '2B2B2B' }),
    { primary: '#1F3A5F', accent: '#F28C28', text: '#2B2B2B' });
  for (const bad of [
    { primary: 'FFF', accent: 'F28C28', text: '2B2B2B' },
    { primary: '#1F3A5F', accent: 'F28C28', text: '2B2B2B' },
    { primary: '1F3A5G', accent: 'F28C28', text: '2B2B2B' },
    { primary: '1F3A5F', accent: 'F28C28' },
    { primary: '1F3A5F', accent: 'F28C28', text: 0x2b2b2b },
    null, 'F28C28',
  ]) assert.equal(validPalette(bad), null, JSON.stringify(bad));
});

test('the selection starts on the suggestion, else the active template, else business', () => {
  const templates = [{ id: 't1', name: 'Plain', isActive: false }, { id: 't2', name: 'Ours', isActive: true }];
  const cases = [
    [{ suggestedTheme: 'warm', templates }, { kind: 'builtin', name: 'warm' }],
    [{ suggestedTheme: null, templates }, { kind: 'template', templateId: 't2' }],
    [{ suggestedTheme: 'neon', templates }, { kind: 'template', templateId: 't2' }],
    [{ suggestedTheme: null, templates: [templates[0]] }, { kind: 'builtin', name: 'business' }],
    [{}, { kind: 'builtin', name: 'business' }],
  ];
  for (const [prompt, want] of cases) assert.deepEqual(initialSelection(prompt), want, JSON.stringify(prompt));
});

test('the AI-design page: white for banner, the primary for cinema, else 6% of the primary', () => {
  assert.equal(mixWithWhite('#000000', 0.06), '#F0F0F0');
  assert.equal(mixWithWhite('#FFFFFF', 0.06), '#FFFFFF');
  assert.equal(freePreviewColour('banner', '#1F3A5F'), '#FFFFFF');
  assert.equal(freePreviewColour('cinema', '#1F3A5F'), '#1F3A5F');
  for (const look of ['classic', 'fresh', 'bold', 'unknown', undefined]) {
    assert.equal(freePreviewColour(look, '#1F3A5F'), '#F2F3F5', String(look));
  }
  assert.equal(deckLookOf('cinema'), 'cinema');
  assert.equal(deckLookOf('disco'), 'classic');
});

test('the selection sent has one key per field; the AI design never sets a default', () => {
  assert.deepEqual(selectionPayload({ kind: 'builtin', name: 'tech' }, true),
    { kind: 'builtin', name: 'tech', templateId: null, setAsDefault: true });
  assert.deepEqual(selectionPayload({ kind: 'template', templateId: 't2' }, true),
    { kind: 'template', name: null, templateId: 't2', setAsDefault: true });
  assert.deepEqual(selectionPayload({ kind: 'free' }, true),
    { kind: 'free', name: null, templateId: null, setAsDefault: false });
  assert.deepEqual(Object.keys(selectionPayload({ kind: 'free' }, false)), ['kind', 'name', 'templateId', 'setAsDefault']);
});

test('an uploaded template replaces the one with its id or name, else joins the end', () => {
  const list = [{ id: 'a', name: 'One', isActive: true }, { id: 'b', name: 'Two', isActive: false }];
  assert.deepEqual(mergeTemplate(list, { id: 'b', name: 'Two v2', isActive: false }).map((t) => t.name), ['One', 'Two v2']);
  assert.deepEqual(mergeTemplate(list, { id: 'c', name: 'One', isActive: false }).map((t) => t.id), ['c', 'b']);
  assert.deepEqual(mergeTemplate(list, { id: 'd', name: 'Three' }).map((t) => t.id), ['a', 'b', 'd']);
  assert.equal(list.length, 2, 'the old list is left as it was');
});

test('prompts wait in arrival order; a known request is ignored', () => {
  const q = new DeckPromptQueue();
  assert.equal(q.offer({ requestId: 'r1' }), 'show');
  assert.equal(q.offer({ requestId: 'r2' }), 'queued');
  assert.equal(q.offer({ requestId: 'r3' }), 'queued');
  assert.equal(q.offer({ requestId: 'r1' }), 'ignored');
  assert.equal(q.offer({ requestId: 'r2' }), 'ignored');
  assert.equal(q.offer({}), 'ignored');
  assert.equal(q.remove('r2'), false);
  assert.equal(q.advance().requestId, 'r3');
  assert.equal(q.remove('r3'), true);
  assert.equal(q.offer({ requestId: 'r4' }), 'queued');
  assert.deepEqual(q.drain().map((p) => p.requestId), ['r3', 'r4']);
  assert.equal(q.current, null);
  assert.equal(q.offer({ requestId: 'r5' }), 'show');
});
