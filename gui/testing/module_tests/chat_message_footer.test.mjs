// The chat answer footer's figures, titles and markup, with a small catalogue loaded the way the
// page loads it (i18n_get through the shell bridge).
import test, { before } from 'node:test';
import assert from 'node:assert/strict';

const MESSAGES = {
  'gui.chat.tool.name.knowledge_search': 'Knowledge search',
  'gui.chat.tool.name.web_search': 'Web search',
  'gui.chat.tool.name.calculator': 'Calculator',
  'gui.chat.tool.reason.rate_limited': 'Rate limited',
  'gui.chat.usage.pill': 'Cache {percent}%',
};
let locale = 'en-US';
globalThis.document = { documentElement: {}, querySelectorAll: () => [] };
globalThis.window = { __LORVEX__: { core: { invoke: async () => ({ preference: locale, locale, messages: MESSAGES }) } } };

const i18n = await import('../../../ui/js/i18n.js');
const footer = await import('../../../ui/js/workspaces/chat/message-footer.js');
const {
  usageShown, usageFigures, usageTierClass, footerHtml, toolDisplayName, toolSummaryTitle, groupToolSteps,
  webFromSteps, webDomain, matchPercent, extractDefaultTitle, thinkingSegmentedHtml, noHitHtml, toolMeta,
  TOOL_RUNNING_KEYS, WEB_DEGRADED_TOASTS, THINKING_EFFORT_KEYS,
} = footer;

before(async () => { await i18n.initializeI18n(); });

test('cache figures: cached share rounded, never above the prompt, tiers at 10 and 50', () => {
  const none = usageFigures({ promptTokens: 1000, cachedTokens: 0, completionTokens: 20 });
  assert.deepEqual({ ...none, refs: undefined }, { input: 1000, cached: 0, fresh: 1000, output: 20, percent: 0, refs: undefined });
  assert.equal(usageTierClass(none.percent), 'is-low');
  const over = usageFigures({ promptTokens: 1000, cachedTokens: 1500, completionTokens: 5 });
  assert.equal(over.cached, 1000);
  assert.equal(over.fresh, 0);
  assert.equal(over.percent, 100);
  assert.equal(usageFigures({ promptTokens: 3, cachedTokens: 2 }).percent, 67);
  for (const [percent, tier] of [[0, 'is-low'], [9, 'is-low'], [10, 'is-mid'], [49, 'is-mid'], [50, 'is-high'], [100, 'is-high']]) {
    assert.equal(usageTierClass(percent), tier, `percent ${percent}`);
  }
  const refs = usageFigures({ promptTokens: 100, cachedTokens: 0, snippetCount: 4, snippetTokens: 250 }).refs;
  assert.deepEqual(refs, { count: 4, tokens: 250, share: 100, reused: null });
  assert.equal(usageFigures({ promptTokens: 1000, cachedTokens: 0, snippetCount: 1, snippetTokens: 125, reusedChunks: 2 }).refs.share, 13);
  assert.equal(usageFigures({ promptTokens: 1000, cachedTokens: 0, snippetCount: 1 }).refs, null);
});

test('the cache pill shows only for answers that ended with a cache figure over a prompt', () => {
  const usage = { promptTokens: 1000, cachedTokens: 0, completionTokens: 3 };
  const cases = [
    [{ status: 'complete', usage }, true],
    [{ status: 'no_hit', usage }, true],
    [{ status: 'cancelled', usage }, false],
    [{ status: 'failed', usage }, false],
    [{ status: 'complete', usage: { promptTokens: 1000, cachedTokens: null } }, false],
    [{ status: 'complete', usage: { promptTokens: 0, cachedTokens: 0 } }, false],
    [{ status: 'complete', usage: null }, false],
  ];
  for (const [message, shown] of cases) assert.equal(usageShown(message), shown, JSON.stringify(message));
  const complete = footerHtml({ id: 'a1', status: 'complete', usage });
  assert.match(complete, /class="chat-pill chat-pill-usage is-low"/);
  assert.match(complete, /Cache 0%/);
  assert.doesNotMatch(footerHtml({ id: 'a2', status: 'cancelled', usage }), /chat-pill-usage/);
  assert.equal(footerHtml({ status: 'complete', usage }), '', 'an answer without an id has no footer');
});

test('footer: sent passages only for remote answers with citations; toolbar follows the flags', () => {
  const citations = [{ ref: 1, title: 'Doc <b>', headingPath: 'A > B', score: 0.871 }];
  const remote = footerHtml({ id: 'r', status: 'complete', remote: true, citations }, { copyable: true });
  assert.match(remote, /data-act="sent-snippets"/);
  assert.match(remote, /Doc &lt;b&gt;/, 'titles are escaped');
  assert.match(remote, /&quot;percent&quot;:87/);
  assert.doesNotMatch(footerHtml({ id: 'l', status: 'complete', remote: false, citations }), /sent-snippets/);
  const full = footerHtml({ id: 'x', status: 'complete', attachments: [{ id: 'i1' }, { id: 'i2' }] },
    { copyable: true, regenerable: true, savable: true, saved: true, general: true });
  assert.match(full, /data-act="copy"/);
  assert.match(full, /data-act="regenerate"/);
  assert.match(full, /data-act="save-kb" disabled/);
  assert.match(full, /gui\.chat\.saved_to_kb/);
  assert.match(full, /gui\.chat\.source_general/);
  assert.equal((full.match(/data-act="download-image"/g) ?? []).length, 2);
  assert.match(full, /gui\.chat\.download_image_n" data-i18n-args="\{&quot;index&quot;:2\}/);
  const bare = footerHtml({ id: 'y', status: 'failed' }, {});
  assert.doesNotMatch(bare, /data-act="copy"|data-act="regenerate"|data-act="save-kb"/);
});

test('tool names and the summary title', () => {
  assert.equal(toolDisplayName('web_search'), 'Web search');
  assert.equal(toolDisplayName('knowledge_user_search'), 'Knowledge search', 'falls back to the knowledge search text');
  assert.equal(toolDisplayName('server.lookup'), 'lookup');
  assert.equal(toolDisplayName('mystery_tool'), 'tool');
  assert.equal(toolSummaryTitle([]), null);
  const single = toolSummaryTitle([{ tool: 'web_search' }, { tool: 'web_search' }]);
  assert.deepEqual(single, { $i18n: 'gui.chat.tool_steps_summary_single', params: { name: 'Web search' } });
  const steps = [{ tool: 'web_search' }, { tool: 'calculator' }, { tool: 'web_search' }, { tool: 'knowledge_search' }];
  assert.deepEqual(toolSummaryTitle(steps, 'en-US').params, { count: 4, names: 'Web search, Calculator' });
  assert.equal(toolSummaryTitle(steps, 'zh-CN').params.names, 'Web search、Calculator');
  assert.deepEqual(toolMeta('web_search'), { icon: 'globe', category: 'web' });
  assert.deepEqual(toolMeta('nope'), { icon: 'wrench', category: 'utility' });
  assert.equal(TOOL_RUNNING_KEYS.web_search, 'gui.chat.tool_running.web_search');
  assert.equal(WEB_DEGRADED_TOASTS.rate_limited, 'gui.chat.web_search_rate_limited_toast');
});

test('tool steps group by tool in first-seen order with the worst status', () => {
  const groups = groupToolSteps([
    { tool: 'web_search', status: 'ok' },
    { tool: 'calculator', status: 'ok' },
    { tool: 'web_search', status: 'degraded', reason: 'rate_limited' },
    { tool: 'calculator', status: 'ok' },
    { tool: 'web_fetch', status: 'degraded' },
    { tool: 'web_fetch', status: 'rejected' },
    { tool: 'pdf_read', status: 'failed' },
  ]);
  assert.deepEqual(groups.map((g) => [g.tool, g.status, g.count]), [
    ['web_search', 'degraded', 2], ['calculator', 'ok', 2], ['web_fetch', 'rejected', 2], ['pdf_read', 'failed', 1],
  ]);
  assert.equal(groups[0].reason, 'rate_limited');
  const html = footerHtml({ id: 'm', status: 'complete', toolSteps: [
    { tool: 'web_search', status: 'ok', label: 'q1' }, { tool: 'web_search', status: 'degraded', reason: 'rate_limited', label: 'q2' },
  ] });
  assert.match(html, /×2/);
  assert.match(html, /chat-tool-reason">Rate limited/);
  assert.match(html, /title="gui\.chat\.tool_steps_param_prefix q1\ngui\.chat\.tool_steps_param_prefix q2 \(Rate limited\)"/);
});

test('web sources, domains, match percentages', () => {
  const steps = [{ tool: 'web_search', web: [{ ref: 1, url: 'https://www.example.org/a' }] }, { tool: 'calculator' }, { tool: 'web_fetch', web: [{ ref: 2 }] }];
  assert.deepEqual(webFromSteps(steps).map((w) => w.ref), [1, 2]);
  assert.equal(webDomain('https://www.example.org/a'), 'example.org');
  assert.equal(webDomain('https://docs.example.org'), 'docs.example.org');
  assert.equal(webDomain('not a url', 'Example'), 'Example');
  assert.deepEqual([-0.2, 0, 0.456, 1, 1.7].map(matchPercent), [0, 0, 46, 100, 100]);
  const html = footerHtml({ id: 'w', status: 'complete', toolSteps: steps });
  assert.match(html, /\[W1\]/);
  assert.match(html, /data-url="https:\/\/www\.example\.org\/a"/);
});

test('default title: first heading outside code, else the question cut to 30, else untitled', () => {
  assert.equal(extractDefaultTitle('intro\n```md\n# not this\n```\n## Real title ##\n'), 'Real title');
  assert.equal(extractDefaultTitle('no heading', 'What is\nthe answer to the great question of life?'), 'What is the answer to the grea');
  assert.equal(extractDefaultTitle('', ''), 'gui.chat.untitled');
});

test('thinking segments and the no-hit reply', () => {
  const seg = thinkingSegmentedHtml(['off', 'weird', 'high'], 'high');
  assert.equal((seg.match(/data-effort=/g) ?? []).length, 2);
  assert.match(seg, /class="chat-thinking-seg is-active" role="radio" aria-checked="true" tabindex="0" data-effort="high"/);
  assert.equal(thinkingSegmentedHtml([], 'off'), '');
  assert.deepEqual(Object.keys(THINKING_EFFORT_KEYS), ['off', 'on', 'low', 'medium', 'high', 'max']);
  assert.match(noHitHtml({ offerGeneral: true }), /data-act="answer-general"/);
  assert.doesNotMatch(noHitHtml(), /answer-general/);
});
