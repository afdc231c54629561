// Browser tests of the chat message list module on the real page (asset table, content-security
// policy, catalogue and back end of the page test host), mounted with a recording context: stored
// messages draw in their slots with nothing loaded from answer text, and a running turn streams,
// freezes blocks, keeps an open fence verbatim, and ends through done, tool and error events.
//
// Usage: node chat_messages_page_test.mjs <case>[,<case>...] <path of lorvex_page_test_host>
import assert from 'node:assert/strict';
import path from 'node:path';
import { runCases } from './page_harness.mjs';

const [caseList, hostPath] = process.argv.slice(2);

// Mounts a list in a scrolling box with a context that records every call in window.__chat.
async function mountList(page, { messages = [], grounded = true, session = {} } = {}) {
  await page.evaluate(async ({ messages: initial, grounded: g, session: s }) => {
    const { createMessageList } = await import('/js/workspaces/chat/messages.js');
    const { store } = await import('/js/store.js');
    const host = document.createElement('div');
    host.id = 'chat-test-host';
    host.style.cssText = 'position:fixed;inset:0;z-index:9000;background:#fff;display:flex;flex-direction:column';
    const list = document.createElement('div');
    list.style.cssText = 'flex:1;min-height:0';
    host.append(list);
    document.body.append(host);
    const calls = [];
    let messages = initial;
    const record = (name) => (...args) => { calls.push([name, ...args.map((a) => (a instanceof Element ? 'element' : a))]); };
    const skills = { legal: { name: 'Legal helper', source: 'official', disclaimer: 'Not legal advice.' } };
    const ctx = {
      container: list,
      getSession: () => ({ id: 's1', remoteKb: false, ...s }),
      getMessages: () => messages,
      setMessages: (m) => { messages = m; calls.push(['setMessages', m.map((x) => x.id)]); },
      getSkill: (id) => skills[id] ?? null,
      isGrounded: () => g,
      getIndexStats: () => ({ indexedChunks: 12, totalChunks: 12, categories: 2 }),
      getProviderState: () => ({ hasProvider: true, localNotReady: false }),
      putIntoComposer: record('putIntoComposer'), sendText: record('sendText'), retry: record('retry'),
      regenerate: record('regenerate'), answerWithGeneral: record('answerWithGeneral'), navigate: record('navigate'),
      showError: record('showError'), onTurnEnded: record('onTurnEnded'), refreshSessions: record('refreshSessions'),
      setDegraded: record('setDegraded'),
    };
    store.set('chat_show_thinking', true);
    window.__chat = { list: createMessageList(ctx), calls, ctx, messages: () => messages };
    window.__chat.list.render();
  }, { messages, grounded, session });
}

// Records requests that leave the page's origin.
function watchOutside(page, origin) {
  const outside = [];
  page.on('response', (r) => { if (r.status() === 404) console.log(`404: ${r.url()}`); });
  page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(origin) && !url.startsWith('data:') && !url.startsWith('blob:')) outside.push(url);
  });
  return outside;
}

const STORED = [
  { id: 'u1', role: 'user', content: 'Tell me <b>bold</b> things\nsecond line' },
  {
    id: 'a1', role: 'assistant', status: 'complete', skillId: 'legal',
    content: '<think>hidden plan</think>\n\nHere is **the answer** ![remote](https://example.org/x.png) [1]\n\n<!--lorvex:choices:[{"label":"Yes","desc":"go on"},{"desc":"no label"}]-->',
    citations: [{ ref: 1, documentId: 'doc-1', versionId: 'v-1', title: 'Handbook', headingPath: 'Intro > Scope', excerpt: 'Scope **text**', score: 0.83 }],
    usage: { promptTokens: 1000, cachedTokens: 0, completionTokens: 12 },
    toolSteps: [{ ordinal: 0, round: 0, tool: 'web_search', status: 'ok', label: 'query', count: 1, web: [{ ref: 1, title: 'Example page', url: 'https://www.example.org/page' }] }],
  },
  { id: 'u2', role: 'user', content: 'yes' },
  { id: 'a2', role: 'assistant', status: 'cancelled', content: 'Partial', usage: { promptTokens: 500, cachedTokens: 400, completionTokens: 3 } },
  { id: 'u3', role: 'user', content: 'again' },
  { id: 'a3', role: 'assistant', status: 'failed', content: '' },
];

const cases = {
  async chat_list_draws_stored_messages(session, host) {
    const { page, context } = await session.openPage();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.origin() });
    const outside = watchOutside(page, session.origin());
    await session.load(page);
    await mountList(page, { messages: STORED });
    const view = await page.evaluate(() => {
      const list = window.__chat.ctx.container;
      const a1 = list.querySelector('.chat-msg-assistant[data-message-id="a1"]');
      const a2 = list.querySelector('.chat-msg-assistant[data-message-id="a2"]');
      const a3 = list.querySelector('.chat-msg-assistant[data-message-id="a3"]');
      const slots = [...a1.querySelector('.chat-bubble').children].map((c) => c.className.split(' ')[0]);
      return {
        userHtml: list.querySelector('.chat-msg-user .chat-user-text').innerHTML,
        slots,
        draftSlotId: a1.querySelector('.chat-draft-slot').dataset.messageId,
        a1Text: a1.querySelector('.chat-body').textContent,
        images: list.querySelectorAll('img').length,
        choices: [...a1.querySelectorAll('.chat-choice')].map((b) => [b.textContent, b.disabled, b.classList.contains('is-chosen')]),
        choiceHead: a1.querySelector('.chat-choice-head').textContent,
        usagePill: a1.querySelector('.chat-pill-usage')?.className ?? null,
        usagePillA2: !!a2.querySelector('.chat-pill-usage'),
        notesA2: a2.querySelector('.chat-footer-notes')?.textContent ?? '',
        regenerate: [...list.querySelectorAll('.chat-regenerate')].length,
        retry: a3.querySelector('[data-act="retry"]')?.dataset.userMessageId ?? null,
        disclaimer: a1.querySelector('.chat-disclaimer').textContent,
        notices: [...list.querySelectorAll('.chat-skill-switch')].map((n) => n.textContent),
        webCard: a1.querySelector('.chat-web-card .chat-web-domain')?.textContent,
        snippets: !!a1.querySelector('[data-act="sent-snippets"]'),
      };
    });
    assert.equal(view.userHtml, 'Tell me &lt;b&gt;bold&lt;/b&gt; things\nsecond line', 'user text is plain escaped text');
    assert.deepEqual(view.slots, ['chat-status', 'chat-solutions-slot', 'chat-qr-slot', 'chat-body', 'chat-ops-slot',
      'chat-choices-slot', 'chat-draft-slot', 'chat-crawl-slot', 'chat-footer-slot', 'chat-disclaimer']);
    assert.equal(view.draftSlotId, 'a1');
    assert.ok(!view.a1Text.includes('hidden plan') && view.a1Text.includes('the answer'), view.a1Text);
    assert.ok(view.a1Text.includes('remote'), 'an image becomes its alt text');
    assert.equal(view.images, 0);
    assert.deepEqual(view.choices, [['Yesgo on', true, true]], 'one option, answered by the next question');
    assert.match(view.choiceHead, /Yes/);
    assert.match(view.usagePill, /chat-pill-usage is-low/);
    assert.equal(view.usagePillA2, false, 'a cancelled answer shows no cache pill');
    assert.ok(view.notesA2.length > 0);
    assert.equal(view.regenerate, 0, 'the last answer failed: nothing to regenerate');
    assert.equal(view.retry, 'u3');
    assert.equal(view.disclaimer, 'Not legal advice.');
    assert.equal(view.notices.length, 1, 'one switch from the skill to general chat');
    assert.equal(view.webCard, 'example.org');
    assert.equal(view.snippets, false, 'a local answer has no sent-passages button');

    // Panels toggle with aria-expanded; copy carries no comment and shows its state.
    await page.click('.chat-msg-assistant[data-message-id="a1"] [data-panel="citations"]');
    assert.equal(await page.getAttribute('.chat-msg-assistant[data-message-id="a1"] [data-panel="citations"]', 'aria-expanded'), 'true');
    await page.click('.chat-msg-assistant[data-message-id="a1"] [data-act="copy"]');
    await page.waitForSelector('.chat-msg-assistant[data-message-id="a1"] [data-act="copy"].is-copied');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(!copied.includes('<!--') && !copied.includes('hidden plan') && copied.startsWith('Here is'), copied);
    await page.waitForSelector('.chat-msg-assistant[data-message-id="a1"] [data-act="copy"]:not(.is-copied)');

    // The citation preview: excerpt as Markdown, the open button for a local document, no stale
    // mark when the versions cannot be read.
    await page.click('.chat-msg-assistant[data-message-id="a1"] .chat-citation-card');
    await page.waitForSelector('dialog.chat-citation-dialog[open] .chat-citation-excerpt strong');
    const dialog = await page.evaluate(() => {
      const d = document.querySelector('dialog.chat-citation-dialog');
      return { open: !!d.querySelector('[data-act="open-doc"]'), path: d.querySelector('.chat-citation-dialog-path').textContent, stale: d.querySelector('.chat-citation-stale').hidden };
    });
    assert.deepEqual(dialog, { open: true, path: 'Intro > Scope', stale: true });
    await page.click('dialog.chat-citation-dialog [data-act="close"]');
    await page.waitForFunction(() => !document.querySelector('dialog.chat-citation-dialog'));
    assert.deepEqual(outside, [], `requests outside the page: ${outside.join(', ')}`);

    // Retry goes to the context with the user message and the bubble.
    await page.click('.chat-msg-assistant[data-message-id="a3"] [data-act="retry"]');
    const calls = await page.evaluate(() => window.__chat.calls.filter((c) => c[0] === 'retry'));
    assert.deepEqual(calls, [['retry', 'u3', 'element']]);
  },

  async chat_turn_streams_freezes_and_ends(session) {
    const { page } = await session.openPage();
    const outside = watchOutside(page, session.origin());
    await session.load(page);
    await mountList(page, { messages: [{ id: 'u0', role: 'user', content: 'hi' }, { id: 'a0', role: 'assistant', status: 'complete', content: 'Earlier answer' }] });
    const fenceLines = Array.from({ length: 60 }, (_, i) => (i === 30 ? '' : `row ${i}`));
    const result = await page.evaluate(async ({ fenceLines: lines }) => {
      const { list, calls } = window.__chat;
      const until = (what, cond) => window.__waitFor(what, cond, { timeoutMs: 10000, intervalMs: 10 });
      list.removeRegenerateButtons();
      list.appendUserBubble({ text: 'Question <i>' });
      const turn = list.beginTurn({});
      const bubble = turn.bubble;
      const out = { initialStatus: bubble.querySelector('.chat-status').textContent, indicator: !!bubble.querySelector('.chat-thinking-indicator') };
      turn.adopt({ requestId: 'r1', userMessageId: 'u1' });
      turn.onRetrieval({ hits: [{}, {}, {}], degraded: true });
      out.retrieved = bubble.querySelector('.chat-status').textContent;
      turn.onThinking({ text: 'considering' });
      out.thinkingBox = !!bubble.querySelector('.chat-thinking-box[open]');
      // A draft streamed before a model tool call disappears.
      turn.onToken({ text: '</think>\n\nDraft text\n\n' });
      await until('the first frozen block', () => bubble.querySelector('.chat-stream-block'));
      out.thinkingClosed = bubble.querySelector('.chat-thinking-box').classList.contains('is-done');
      turn.onTool({ phase: 'started', tool: 'web_search', origin: 'model' });
      out.afterTool = bubble.querySelector('.chat-body').textContent.includes('Draft text');
      out.toolStatus = bubble.querySelector('.chat-status').textContent;
      turn.onTool({ phase: 'finished', tool: 'web_search', status: 'ok', label: 'q', count: 1, items: [{ ref: 1, title: 'Web page', url: 'https://example.org/w' }] });
      turn.onToken({ text: 'Intro paragraph\n\n```js\n' });
      for (const line of lines) turn.onToken({ text: `${line}\n` });
      await until('row 59 in the open fence', () => (bubble.querySelector('.chat-stream-open-fence')?.textContent ?? '').includes('row 59'));
      out.blocksWhileOpen = bubble.querySelectorAll('.chat-stream-block').length;
      out.fenceText = bubble.querySelector('.chat-stream-open-fence').textContent;
      out.fenceLang = bubble.querySelector('.chat-stream-open-fence').dataset.language;
      turn.onToken({ text: '```\n\nAfter ![img](https://example.org/i.png)\n\n' });
      await until('the closed fence frozen as a block', () => !bubble.querySelector('.chat-stream-open-fence') && bubble.querySelectorAll('.chat-stream-block').length >= 2);
      out.blocksAfterClose = bubble.querySelectorAll('.chat-stream-block').length;
      out.codeBlock = !!bubble.querySelector('.chat-stream-block pre.md-code');
      out.imgs = bubble.querySelectorAll('img').length;
      turn.onDone({
        requestId: 'r1', assistantMessageId: 'a1', status: 'complete', answer: 'Final **answer** [W1]\n<!--lorvex:choices:[{"label":"More"}]-->',
        citations: [], usage: { promptTokens: 2000, cachedTokens: 1200, completionTokens: 40 }, attachments: [], files: [], truncated: true,
      });
      out.finalText = bubble.querySelector('.chat-body').textContent.trim();
      out.messageId = bubble.dataset.messageId;
      out.draftSlot = bubble.querySelector('.chat-draft-slot').dataset.messageId;
      out.choice = [...bubble.querySelectorAll('.chat-choice')].map((b) => [b.textContent, b.disabled]);
      out.usage = bubble.querySelector('.chat-pill-usage')?.className;
      out.web = bubble.querySelector('.chat-pill-web') !== null;
      out.tools = bubble.querySelector('.chat-pill-tools')?.textContent ?? '';
      out.notes = bubble.querySelector('.chat-footer-notes')?.textContent ?? '';
      out.regenerate = !!bubble.querySelector('.chat-regenerate');
      out.calls = calls.map((c) => c[0]);
      out.messages = window.__chat.messages().map((m) => m.id);
      out.pending = bubble.classList.contains('is-pending');
      out.userId = bubble.previousElementSibling.dataset.messageId;
      return out;
    }, { fenceLines });
    assert.ok(result.initialStatus.length > 0 && result.indicator, 'a grounded turn starts retrieving with the indicator');
    assert.match(result.retrieved, /3/);
    assert.ok(result.thinkingBox && result.thinkingClosed);
    assert.equal(result.afterTool, false, 'the draft before a model tool call is gone');
    assert.ok(result.toolStatus.length > 0);
    assert.equal(result.blocksWhileOpen, 1, 'only the intro froze while the fence is open');
    assert.equal(result.fenceText, `${fenceLines.join('\n')}\n`);
    assert.equal(result.fenceLang, 'js');
    // The closed fence and the paragraph after it arrived in one piece: they freeze as one block.
    assert.ok(result.blocksAfterClose === 2 && result.codeBlock, JSON.stringify(result));
    assert.equal(result.imgs, 0);
    assert.equal(result.finalText, 'Final answer [W1]');
    assert.equal(result.messageId, 'a1');
    assert.equal(result.draftSlot, 'a1');
    assert.deepEqual(result.choice, [['More', false]]);
    assert.match(result.usage, /is-high/);
    assert.ok(result.web, 'the web sources of the turn are kept');
    assert.ok(result.tools.length > 0);
    assert.ok(result.notes.length > 0, 'a truncated answer says so');
    assert.ok(result.regenerate);
    assert.ok(result.calls.includes('setDegraded') && result.calls.includes('onTurnEnded') && result.calls.includes('refreshSessions'));
    assert.deepEqual(result.messages, ['u0', 'a0', 'u1', 'a1']);
    assert.equal(result.pending, false);
    assert.equal(result.userId, 'u1');
    assert.deepEqual(outside, []);
  },

  async chat_turn_error_shows_the_message_and_retry(session) {
    const { page } = await session.openPage();
    await session.load(page);
    await mountList(page, { messages: [], grounded: false, session: { webSearchMode: 'on' } });
    const result = await page.evaluate(async () => {
      const { list, calls } = window.__chat;
      const out = { empty: !!document.querySelector('.chat-empty') };
      list.appendUserBubble({ text: 'q' });
      const turn = list.beginTurn({});
      out.status = turn.bubble.querySelector('.chat-status').hidden;
      turn.adopt({ requestId: 'r9', userMessageId: 'u9' });
      turn.onToken({ text: 'Partial words' });
      // A re-draw while the turn runs keeps the question and the pending bubble.
      list.render();
      out.keptAfterRender = turn.bubble.isConnected && !document.querySelector('.chat-empty') &&
        turn.bubble.previousElementSibling?.classList.contains('chat-msg-user');
      turn.onError({ code: 'PROVIDER_ERROR', messageKey: 'gui.chat.no_provider', detail: 'upstream said no', answer: 'Partial words' });
      const bubble = turn.bubble;
      out.failed = bubble.classList.contains('is-failed');
      out.banner = bubble.querySelector('.chat-error-banner .chat-error-text').textContent;
      out.retry = bubble.querySelector('[data-act="retry"]')?.dataset.userMessageId;
      out.partial = bubble.querySelector('.chat-body').textContent.trim();
      out.lateToken = (turn.onToken({ text: 'late' }), bubble.querySelector('.chat-body').textContent.includes('late'));
      out.calls = calls.map((c) => c[0]);
      return out;
    });
    const { t } = { t: await page.evaluate(async () => (await import('/js/i18n.js')).t('gui.chat.no_provider')) };
    assert.ok(result.empty, 'no messages draw the empty view');
    assert.ok(result.keptAfterRender);
    assert.equal(result.status, false, 'web mode on starts with the web-search status');
    assert.ok(result.failed);
    assert.ok(result.banner.includes(t) && result.banner.includes('upstream said no'), result.banner);
    assert.equal(result.retry, 'u9');
    assert.equal(result.partial, 'Partial words');
    assert.equal(result.lateToken, false, 'an ended turn ignores late events');
    assert.ok(result.calls.includes('onTurnEnded'));
  },

  async chat_empty_view_counts_keyword_and_embedded_passages(session) {
    const { page } = await session.openPage();
    await session.load(page);
    await mountList(page);
    const cases = [
      { stats: { indexedChunks: 12, totalChunks: 12, categories: 2 }, notice: false, chunks: 12, embeddings: null },
      { stats: { indexedChunks: 0, totalChunks: 58596, categories: 3, embeddingsMissing: 'noModel' },
        notice: false, chunks: 58596, embeddings: ['gui.chat.embeddings_missing_no_model', 0] },
      { stats: { indexedChunks: 4, totalChunks: 9, categories: 0, embeddingsMissing: 'indexing' },
        notice: false, chunks: 9, embeddings: ['gui.chat.embeddings_missing_indexing', 4] },
      { stats: { indexedChunks: 0, totalChunks: 0, categories: 0, embeddingsMissing: '' }, notice: true, chunks: null, embeddings: null },
    ];
    for (const c of cases) {
      const got = await page.evaluate(async (stats) => {
        const { t } = await import('/js/i18n.js');
        window.__chat.ctx.getIndexStats = () => stats;
        window.__chat.list.render();
        const root = document.querySelector('.chat-empty');
        return {
          notice: !!root?.querySelector('.chat-empty-notice [data-act="go-library"]'),
          stats: root?.querySelector('.chat-empty-stats:not(.chat-empty-embeddings)')?.textContent ?? null,
          embeddings: root?.querySelector('.chat-empty-embeddings')?.textContent ?? null,
          expectStats: t('gui.chat.hero_stats', { chunks: stats.totalChunks, categories: stats.categories }),
        };
      }, c.stats);
      const what = JSON.stringify(c.stats);
      assert.equal(got.notice, c.notice, `the "nothing indexed" notice: ${what}`);
      assert.equal(got.stats, c.chunks === null ? null : got.expectStats, what);
      if (c.embeddings) {
        const expected = await page.evaluate(async ([key, embedded, total]) => {
          const { t } = await import('/js/i18n.js');
          return `${t('gui.chat.hero_embeddings', { embedded, total })} ${t(key)}`;
        }, [c.embeddings[0], c.embeddings[1], c.chunks]);
        assert.equal(got.embeddings, expected, what);
      } else {
        assert.equal(got.embeddings, null, what);
      }
    }
  },

  async chat_list_choices_offers_and_regenerate(session) {
    const { page } = await session.openPage({ width: 900, height: 500 });
    await session.load(page);
    const long = Array.from({ length: 80 }, (_, i) => `Line ${i}`).join('\n\n');
    await mountList(page, { messages: [
      { id: 'u1', role: 'user', content: 'first' },
      { id: 'n1', role: 'assistant', status: 'no_hit', content: '' },
      { id: 'u2', role: 'user', content: 'second' },
      { id: 'a2', role: 'assistant', status: 'complete', content: `${long}\n<!--lorvex:choices:[{"label":"Alpha"},{"label":"Beta","desc":"b"}]-->` },
    ] });
    // The list follows its end once its style sheet makes it a scrolling box.
    await page.waitForFunction(() => {
      const list = window.__chat.ctx.container;
      return list.scrollHeight > list.clientHeight && list.scrollHeight - list.scrollTop - list.clientHeight <= 80;
    });
    const first = await page.evaluate(() => {
      const list = window.__chat.ctx.container;
      return {
        offers: list.querySelectorAll('[data-act="answer-general"]').length,
        noHitText: list.querySelector('.chat-msg-assistant[data-message-id="n1"] .chat-no-hit').textContent.trim().length > 0,
        regenerate: [...list.querySelectorAll('.chat-regenerate')].map((b) => b.closest('.chat-msg').dataset.messageId),
        open: !!list.querySelector('.chat-choice-card.is-open'),
        atEnd: list.scrollHeight - list.scrollTop - list.clientHeight <= 80,
        following: window.__chat.list.isFollowing(),
      };
    });
    assert.deepEqual(first, { offers: 0, noHitText: true, regenerate: ['a2'], open: true, atEnd: true, following: true },
      'the direct-chat offer is only for a no-hit answer that is the last message');
    // Scrolling away stops following and shows the jump button; the button comes back to the end.
    await page.evaluate(() => { window.__chat.ctx.container.scrollTop = 0; });
    await page.waitForSelector('.chat-jump-end:not([hidden])');
    assert.equal(await page.evaluate(() => window.__chat.list.isFollowing()), false);
    await page.click('.chat-jump-end');
    await page.waitForSelector('.chat-jump-end[hidden]', { state: 'attached' });
    assert.equal(await page.evaluate(() => window.__chat.list.isFollowing()), true);
    // Choosing an option answers the card, fills the composer and sends the label.
    await page.click('.chat-choice-card.is-open .chat-choice[data-index="1"]');
    const chosen = await page.evaluate(() => ({
      calls: window.__chat.calls.filter((c) => c[0] === 'putIntoComposer' || c[0] === 'sendText'),
      card: document.querySelector('.chat-choice-card').className,
      marked: [...document.querySelectorAll('.chat-choice')].map((b) => b.classList.contains('is-chosen')),
    }));
    assert.deepEqual(chosen.calls, [['putIntoComposer', 'Beta'], ['sendText', 'Beta']]);
    assert.equal(chosen.card, 'chat-choice-card');
    assert.deepEqual(chosen.marked, [false, true]);
    // Regenerating streams into the answer's own place and replaces it in the message list.
    const regen = await page.evaluate(async () => {
      const { list } = window.__chat;
      list.removeRegenerateButtons();
      const turn = list.beginTurn({ replacesMessageId: 'a2' });
      const sameSlot = turn.bubble.previousElementSibling?.dataset.messageId === 'u2' && !turn.bubble.nextElementSibling;
      turn.adopt({ requestId: 'rr', userMessageId: 'u2' });
      turn.onDone({ requestId: 'rr', assistantMessageId: 'a3', status: 'no_hit', answer: '', citations: [] });
      return {
        sameSlot,
        bubbles: document.querySelectorAll('.chat-msg-assistant').length,
        offer: !!turn.bubble.querySelector('[data-act="answer-general"]'),
        messages: window.__chat.messages().map((m) => m.id),
      };
    });
    assert.deepEqual(regen, { sameSlot: true, bubbles: 2, offer: true, messages: ['u1', 'n1', 'u2', 'a3'] });
    await page.click('[data-act="answer-general"]');
    const offered = await page.evaluate(() => ({
      calls: window.__chat.calls.filter((c) => c[0] === 'answerWithGeneral'),
      left: document.querySelectorAll('[data-act="answer-general"]').length,
    }));
    assert.deepEqual(offered, { calls: [['answerWithGeneral', 'a3']], left: 0 });
  },

  // Solution cards of a stored answer: shown in number order whatever order they came in, copied
  // in their Markdown form, and saved through the chat's save dialog with their own title.
  async chat_solution_cards_order_copy_and_save(session, host, shots) {
    const { page, context } = await session.openPage();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.origin() });
    await session.load(page);
    const solutions = [
      { number: 3, source: 'web', question: 'Which body pulls the tides?', options: [], answer: 'The moon', explanation: '', refs: [{ label: '[w1]', title: 'Tides explained' }] },
      { number: 1, source: 'kb', question: 'How often does the tide at Lorvex harbour rise each day?', options: [{ key: 'A', text: 'Once' }, { key: 'B', text: 'Twice' }], answer: 'B', explanation: 'The handbook says twice a day.', refs: [{ label: '[1]', title: 'Tides' }] },
      { number: 2, source: 'unknown', question: 'When was the lighthouse built?', options: [], answer: '1871', explanation: '', refs: [] },
    ];
    await mountList(page, { messages: [
      { id: 'u1', role: 'user', content: 'Solve these three.' },
      { id: 'a1', role: 'assistant', status: 'complete', content: 'Worked through below.', solutions },
    ] });
    const view = await page.evaluate(() => {
      const section = document.querySelector('.chat-msg-assistant[data-message-id="a1"] .chat-solutions-slot .chat-solutions');
      return {
        numbers: [...section.querySelectorAll('.chat-solution-number')].map((n) => n.textContent),
        sources: [...section.querySelectorAll('.chat-solution-source')].map((n) => n.textContent),
        notices: section.querySelectorAll('.chat-solution-notice').length,
        head: section.querySelector('.chat-solutions-head').innerText.replace(/\s+/g, ' '),
        saves: section.querySelectorAll('[data-solution-act="save"], [data-solution-act="save-all"]').length,
      };
    });
    assert.deepEqual(view.numbers, ['Question 1', 'Question 2', 'Question 3']);
    assert.deepEqual(view.sources, ['Knowledge base', 'Model', 'Web']);
    assert.equal(view.notices, 1, 'only the model\'s own answer carries the notice');
    assert.match(view.head, /Solutions 3 questions/);
    assert.equal(view.saves, 4);
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 800 });
      await page.screenshot({ path: path.join(shots, `chat-solution-cards-${width}.png`) });
      const overflow = await page.evaluate(() => [...document.querySelectorAll('.chat-solution')].some((c) => c.scrollWidth > c.clientWidth + 1));
      assert.equal(overflow, false, `the cards fit at ${width} px`);
    }

    // Copy all: the Markdown of the three in number order; the button says so for a moment.
    await page.click('[data-solution-act="copy-all"]');
    await page.waitForSelector('[data-solution-act="copy-all"].is-copied');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, [
      '### Question 1', 'How often does the tide at Lorvex harbour rise each day?', '- A. Once', '- B. Twice', '**Answer: B**',
      'The handbook says twice a day.', 'Source: Knowledge base [1] Tides', '',
      '### Question 2', 'When was the lighthouse built?', '**Answer: 1871**', 'Source: Model', '',
      '### Question 3', 'Which body pulls the tides?', '**Answer: The moon**', 'Source: Web [w1] Tides explained',
    ].join('\n'));
    await page.waitForSelector('[data-solution-act="copy-all"]:not(.is-copied)');
    // A re-draw keeps what the cards copy: the markup carries the solutions.
    await page.evaluate(() => window.__chat.list.render());
    await page.click('.chat-solution:nth-of-type(1) [data-solution-act="copy"]');
    await page.waitForFunction(() => document.querySelector('.chat-solution [data-solution-act="copy"].is-copied'));
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^### Question 1\n[\s\S]*Tides$/);

    // Save one: the chat's save dialog with the question cut to 30 characters as the title.
    await page.click('.chat-solution:nth-of-type(1) [data-solution-act="save"]');
    await page.waitForSelector('dialog.chat-save-dialog[open]');
    assert.equal(await page.inputValue('.chat-save-title'), 'How often does the tide at Lor');
    await page.click('dialog.chat-save-dialog [data-act="cancel"]');
    await page.click('[data-solution-act="save-all"]');
    await page.waitForSelector('dialog.chat-save-dialog[open]');
    assert.equal(await page.inputValue('.chat-save-title'), 'Solutions (3)');
    assert.match(await page.innerText('.chat-save-meta'), /\d/);
  },
};

await runCases(cases, (caseList ?? '').split(','), hostPath, (s, host, shots, caseName) => cases[caseName](s, host, shots));
