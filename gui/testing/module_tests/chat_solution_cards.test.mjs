// Solution cards: their order, their Markdown form and the titles a save starts with, with a
// small catalogue loaded the way the page loads it (i18n_get through the shell bridge).
import test, { before } from 'node:test';
import assert from 'node:assert/strict';

const MESSAGES = {
  'gui.chat.solution.number': 'Question {n}',
  'gui.chat.solution.answer': 'Answer: {answer}',
  'gui.chat.solution.source': 'Source: {source}',
  'gui.chat.solution.source_kb': 'Knowledge base',
  'gui.chat.solution.source_web': 'Web',
  'gui.chat.solution.source_attachment': 'Attachment',
  'gui.chat.solution.source_model': 'Model',
  'gui.chat.solution.save_all_title': 'Solutions ({count})',
  'gui.chat.solution.title': 'Solutions',
  'gui.chat.solution.count': '{count} questions',
};
globalThis.document = { documentElement: {}, querySelectorAll: () => [] };
globalThis.window = { __LORVEX__: { core: { invoke: async () => ({ preference: 'en-US', locale: 'en-US', messages: MESSAGES }) } } };

const i18n = await import('../../../ui/js/i18n.js');
const { solutionsToMarkdown, solutionSaveTitle, solutionCardsHtml, sortedSolutions } = await import('../../../ui/js/workspaces/chat/solution-cards.js');

before(async () => { await i18n.initializeI18n(); });

const one = {
  number: 1, source: 'kb', question: 'Which gas do plants take in?',
  options: [{ key: 'A', text: 'Oxygen' }, { key: 'B', text: 'Carbon dioxide' }], answer: 'B',
  explanation: 'Photosynthesis fixes carbon dioxide.', refs: [{ label: '[1]', title: 'Plants' }, { label: '[2]', title: 'Leaves' }],
};
const two = { number: 2, source: 'oracle', question: 'Two plus two?', options: [], answer: '4', explanation: '', refs: [] };
const three = { number: 3, source: 'web', question: 'Capital of France?', answer: 'Paris', refs: [{ label: 'w1', title: 'Paris' }] };

test('solutions delivered 3, 1, 2 are kept and copied 1, 2, 3; missing numbers count as 0', () => {
  assert.deepEqual(sortedSolutions([three, one, two]).map((s) => s.number), [1, 2, 3]);
  assert.deepEqual(sortedSolutions([three, { question: 'x' }, one]).map((s) => s.number ?? 0), [0, 1, 3]);
  const md = solutionsToMarkdown([three, one, two]);
  assert.ok(md.indexOf('### Question 1') < md.indexOf('### Question 2'));
  assert.ok(md.indexOf('### Question 2') < md.indexOf('### Question 3'));
});

test('the Markdown of solutions, lines in their fixed order and solutions apart by an empty line', () => {
  assert.equal(solutionsToMarkdown([two, one]), [
    '### Question 1', 'Which gas do plants take in?', '- A. Oxygen', '- B. Carbon dioxide', '**Answer: B**',
    'Photosynthesis fixes carbon dioxide.', 'Source: Knowledge base [1] Plants [2] Leaves',
    '',
    // An unknown source counts as the model's; no explanation, no line.
    '### Question 2', 'Two plus two?', '**Answer: 4**', 'Source: Model',
  ].join('\n'));
  assert.equal(solutionsToMarkdown([]), '');
});

test('save titles: the count for all, else the question collapsed and cut to 30 characters', () => {
  assert.equal(solutionSaveTitle([one, two, three], { all: true }), 'Solutions (3)');
  assert.equal(solutionSaveTitle([{ ...one, question: '  Which   gas\ndo plants take in during the day?' }], { all: false }),
    'Which gas do plants take in du');
  assert.equal(solutionSaveTitle([{ number: 7, question: '  ' }], { all: false }), 'Question 7');
});

test('saving is offered only with a message id and saveable not false', () => {
  const withId = solutionCardsHtml([one], { messageId: 'm1' });
  assert.match(withId, /data-solution-act="save-all"/);
  assert.match(withId, /data-solution-act="save"/);
  for (const opts of [{}, { messageId: 'm1', saveable: false }]) {
    const html = solutionCardsHtml([one], opts);
    assert.doesNotMatch(html, /data-solution-act="save/, JSON.stringify(opts));
    assert.match(html, /data-solution-act="copy-all"/);
  }
  assert.equal(solutionCardsHtml([], { messageId: 'm1' }), '');
  // Question text is escaped, and the section carries its solutions for later copies.
  const hostile = solutionCardsHtml([{ number: 1, question: '<img src=x onerror=alert(1)>', answer: '"q"' }], { messageId: 'm' });
  assert.doesNotMatch(hostile, /<img/);
  const data = /class="chat-solutions" data-message-id="m" data-solutions="([^"]*)"/.exec(hostile)[1];
  const decoded = data.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&#39;/g, "'").replace(/&amp;/g, '&');
  assert.equal(JSON.parse(decoded)[0].question, '<img src=x onerror=alert(1)>');
});
