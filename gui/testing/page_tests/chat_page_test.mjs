// Browser tests of the chat page end to end: the real page in headless Chromium, the real back end
// of the page test host with a vault whose corpus the runtime's index runner chunked, and a fake
// OpenAI-compatible streaming server on 127.0.0.1 (fake_openai.mjs) whose answers each case holds
// and releases token by token; one case answers with the local llama.cpp engine and the tiny GGUF
// model instead. Every wait is on a condition and has a time limit (waits.mjs).
//
// Usage: node chat_page_test.mjs <case> <path of lorvex_page_test_host>
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { runCases, skip, waitStore } from './page_harness.mjs';
import { lastUserText, startFakeOpenAI } from './fake_openai.mjs';
import { waitFor, within } from './waits.mjs';

const [caseList, hostPath] = process.argv.slice(2);
const SOURCE_DIR = process.env.LORVEX_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');

export const CHAT_CORPUS = [
  { name: 'tides.md', text: '# Tides\n\nThe tide at Lorvex harbour rises twice a day, pulled by the moon. Spring tides follow the full moon.\n' },
  { name: 'bread.md', text: '# Bread\n\nSourdough bread needs a starter fed with flour and water every day.\n' },
  { name: 'lighthouse.md', text: '# Lighthouse\n\nThe Lorvex lighthouse flashes white every ten seconds and was built in 1871.\n' },
];

// What a failed case leaves for its diagnosis: the page and the fake server of the case.
let shown = null;

// The fake server, the host's chat vault (corpus and provider), and the page on the chat route
// with its first session open.
export async function openChat(s, host, { documents = CHAT_CORPUS, vision = false, config, provider = true, localModel, viewport, enterChat = true } = {}) {
  const fake = await startFakeOpenAI();
  const setup = await s.control('/setup/chat', {
    documents,
    config,
    localModel,
    provider: provider ? { endpoint: fake.endpoint, vision } : undefined,
  });
  if (setup.error) throw Object.assign(new Error(`chat set-up failed: ${setup.error}`), { reply: setup.reply });
  const { page, context } = await s.openPage(viewport);
  shown = { page, fake };
  page.on('dialog', (d) => d.accept().catch(() => {}));
  await page.addInitScript(() => {
    // Every command the page calls, in order (the bridge posts through this binding).
    window.__calls = [];
    const wrap = () => {
      const real = window.__lorvexPost;
      if (!real || real.__recorded) return;
      const recorded = (text) => {
        try { window.__calls.push(JSON.parse(text)); } catch { /* not a call */ }
        return real(text);
      };
      recorded.__recorded = true;
      window.__lorvexPost = recorded;
    };
    wrap();
    document.addEventListener('DOMContentLoaded', wrap);
  });
  await s.load(page);
  if (enterChat) await gotoChat(s, page);
  else await s.waitRoute(page, 'local-library');
  return { fake, setup, page, context };
}

// The chat route from the sidebar, its session open and the composer ready.
export async function gotoChat(s, page) {
  await s.waitRoute(page, 'local-library');
  await page.click('.nav-item[data-workspace="chat"]', { force: true });
  await s.waitRoute(page, 'chat');
  await waitComposerReady(page);
}

export async function waitComposerReady(page) {
  await page.waitForFunction(() => {
    const input = document.querySelector('#chat-input');
    const send = document.querySelector('#chat-send');
    return input && !input.disabled && send && !send.hidden && !send.disabled && document.querySelector('#chat-messages .loading-state') === null;
  });
}

export async function typeAndSend(page, text) {
  await page.fill('#chat-input', text);
  await page.click('#chat-send');
}

// The normalised text of the last assistant bubble's body.
export function lastAnswerText(page) {
  return page.evaluate(() => {
    const bubbles = document.querySelectorAll('#chat-messages .chat-msg-assistant');
    const body = bubbles[bubbles.length - 1]?.querySelector('.chat-body');
    return (body?.textContent ?? '').replace(/\s+/g, ' ').trim();
  });
}

export function waitAnswerText(page, text, timeout = 120000) {
  return page.waitForFunction((want) => {
    const bubbles = document.querySelectorAll('#chat-messages .chat-msg-assistant');
    const body = bubbles[bubbles.length - 1]?.querySelector('.chat-body');
    return (body?.textContent ?? '').replace(/\s+/g, ' ').trim().includes(want);
  }, text, { timeout });
}

export function waitIdle(page) {
  return page.waitForFunction(() => {
    const stop = document.querySelector('#chat-stop');
    const send = document.querySelector('#chat-send');
    return stop?.hidden && send && !send.hidden;
  });
}

// The back end's events since `after` that match `pred` (the control channel's own list).
async function backendEvents(s, pred) {
  const list = await s.control('/events?after=0');
  return list.filter((e) => pred(e.name, e.payload));
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The last of the back end's events that match `pred`; a time-out names `what` and the last
// events the back end sent.
async function waitBackendEvent(s, what, pred, timeoutMs = 120000) {
  const seen = await waitFor(`the back end's event ${what}`, async () => {
    const list = await s.control('/events?after=0');
    const found = list.filter((e) => pred(e.name, e.payload));
    return { found: found[found.length - 1] ?? null, lastEvents: list.slice(-8).map((e) => e.name) };
  }, { until: (v) => v.found !== null, timeoutMs, intervalMs: 50 });
  return seen.found;
}

// Waits until the text the back end streamed, over all its token events, holds `text`.
async function waitBackendText(s, text, timeoutMs = 120000) {
  const streamed = async () => (await backendEvents(s, (n) => n === 'lorvex://chat-token')).map((e) => e.payload.text).join('');
  await waitFor(`the back end to stream "${text}"`, streamed, { until: (t) => t.includes(text), timeoutMs });
}

// Releases `n` held tokens one at a time, each once the page shows it. (The back end batches
// deltas that follow each other within 33 ms and sends the last of them with the next one, so a
// test that wants each token on the page waits for it before releasing the next.)
async function releaseShown(page, stream, n) {
  const tokens = stream.answer.tokens;
  for (let i = 0; i < n; i++) {
    const done = tokens.length - stream.remaining() + 1;
    stream.release(1);
    await waitAnswerText(page, cumulative(tokens, done));
  }
}

const cumulative = (tokens, n) => tokens.slice(0, n).join('').replace(/\s+/g, ' ').trim();

const cases = {
  // A question against the indexed vault: each released token reaches the page in order, and the
  // finished answer carries its citation of the passage the fake server was sent.
  async chat_streams_tokens_in_order_with_citations(s, host, shots) {
    const { fake, page } = await openChat(s, host);
    const tokens = ['The tide ', 'at Lorvex harbour ', 'rises twice ', 'a day, ', 'pulled by ', 'the moon [1].'];
    fake.enqueue({ hold: true, tokens, usage: { prompt_tokens: 120, completion_tokens: 14, total_tokens: 134 } });
    await typeAndSend(page, 'How often does the tide rise at Lorvex harbour?');
    const stream = await fake.nextStream();
    // The question reached the model with the tides passage, and no other chunk outranked it.
    const sent = JSON.stringify(stream.request.body.messages);
    assert.match(sent, /rises twice a day, pulled by the moon/);
    assert.match(sent, /How often does the tide rise/);
    await page.waitForSelector('#chat-stop:not([hidden])');
    for (let n = 1; n <= tokens.length; n++) {
      stream.release(1);
      await waitAnswerText(page, cumulative(tokens, n));
      // In order and only once: the next token is not on the page yet, this one is there once.
      const shown = await lastAnswerText(page);
      if (n < tokens.length) assert.ok(!shown.includes(tokens[n].trim()), `${tokens[n]} early in "${shown}"`);
      assert.equal(shown.split(tokens[n - 1].trim()).length, 2, shown);
    }
    stream.finish();
    await waitIdle(page);
    // The citation: the footer's citation count opens the card of the tides document.
    const answerBubble = page.locator('#chat-messages .chat-msg-assistant').last();
    await answerBubble.locator('.chat-pill-citations').click();
    assert.match(await answerBubble.locator('.chat-citation-card').first().textContent(), /\[1\].*tides/i);
    assert.match(await lastAnswerText(page), /The tide at Lorvex harbour rises twice a day, pulled by the moon/);
    await page.screenshot({ path: path.join(shots, 'chat-answer-with-citation.png') });
    // Stored as shown: a reload draws the same answer from the session.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    await gotoChat(s, page);
    await waitAnswerText(page, 'rises twice a day');
    await fake.close();
  },

  // A vault without any provider: the user adds an OpenAI-compatible service in the provider
  // dialog of the Models tab (address, model, key), tests it, saves it in use, and the chat's
  // next question is answered by it over the vault, sent with the key the dialog took.
  async chat_answered_by_a_provider_added_in_the_dialog(s, host) {
    const { fake, page } = await openChat(s, host, { provider: false, enterChat: false });
    await page.evaluate(async () => {
      const { store } = await import('/js/store.js');
      store.set('tab', 'models');
      store.navigate('settings');
    });
    await s.waitRoute(page, 'settings');
    await page.click('#model-add');
    await page.waitForSelector('#provider-dialog[open][data-filled="1"]');
    await page.selectOption('#provider-preset', 'custom');
    await page.fill('#provider-endpoint', fake.endpoint);
    await page.selectOption('#provider-model-select', '__custom__');
    await page.fill('#provider-model-custom', 'fake-model');
    await page.fill('#provider-api-key', 'sk-dialog-key-42');
    await page.click('#provider-test');
    await page.waitForSelector('#provider-test-result[data-passed="true"]');
    assert.equal(fake.requests.at(-1).headers.authorization, 'Bearer sk-dialog-key-42');
    await page.check('#provider-activate');
    await page.click('#provider-save');
    await page.waitForSelector('#provider-dialog', { state: 'detached' });
    await page.click('.nav-item[data-workspace="chat"]', { force: true });
    await s.waitRoute(page, 'chat');
    await waitComposerReady(page);
    fake.enqueue({ tokens: ['The Lorvex lighthouse ', 'flashes white every ten seconds [1].'] });
    const before = fake.requests.length;
    await typeAndSend(page, 'How often does the Lorvex lighthouse flash?');
    await waitAnswerText(page, 'flashes white every ten seconds');
    await waitIdle(page);
    const asked = fake.requests.slice(before).find((r) => JSON.stringify(r.body?.messages ?? '').includes('How often does the Lorvex lighthouse flash'));
    assert.ok(asked, 'the question reached the added provider');
    assert.match(JSON.stringify(asked.body.messages), /flashes white every ten seconds and was built in 1871/);
    assert.equal(asked.headers.authorization, 'Bearer sk-dialog-key-42');
    assert.equal(asked.body.model, 'fake-model');
    await fake.close();
  },

  // Stop pressed before chat_send has answered: the turn is cancelled as soon as its id is known
  // and nothing of it streams into the view. Stop pressed mid-stream: the model request is
  // dropped and the partial answer stays, marked as stopped.
  async chat_stop_before_send_returns_and_mid_stream(s, host) {
    const { fake, page } = await openChat(s, host);
    fake.enqueue({ hold: true, tokens: ['Never ', 'shown'] });
    await s.control('/hold', { cmd: 'chat_send' });
    await typeAndSend(page, 'What does sourdough bread need?');
    await waitFor('the chat_send reply to be held', () => s.control('/held'), { until: (h) => h.waiting === 1 });
    await page.waitForSelector('#chat-stop:not([hidden])');
    await page.click('#chat-stop');
    await s.control('/release', { cmd: 'chat_send' });
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'chat_cancel'));
    const send = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'chat_cancel').args);
    // A stopped turn ends with its done record marked cancelled.
    const cancelled = await waitBackendEvent(s, 'chat-done of the stopped turn', (n, p) => n === 'lorvex://chat-done' && p.requestId === send.requestId);
    assert.equal(cancelled.payload.status, 'cancelled');
    const requestId = send.requestId;
    await waitIdle(page);
    // Nothing of the stopped turn reached the view, even if the model was asked meanwhile.
    const streamed = await backendEvents(s, (n, p) => n === 'lorvex://chat-token' && p.requestId === requestId);
    assert.equal(streamed.length, 0);
    assert.doesNotMatch(await page.textContent('#chat-messages'), /Never shown/);
    // Nothing was stored for it, yet its bubble says it was stopped rather than staying blank.
    assert.equal(await stoppedNote(page), 'Stopped');

    // Mid-stream.
    const tokens = ['Flour ', 'and water ', 'feed ', 'the starter.'];
    fake.setResponder(() => ({ hold: true, tokens }));
    fake.discardPending();
    await typeAndSend(page, 'What does sourdough bread need every day?');
    const stream = await fake.nextStream();
    await releaseShown(page, stream, 2);
    await page.click('#chat-stop');
    await within('the back end to drop the model request', stream.closed);
    await waitIdle(page);
    const ended = await waitBackendEvent(s, 'chat-done with the partial answer', (n, p) => n === 'lorvex://chat-done' && /Flour/.test(p.answer));
    assert.equal(ended.payload.status, 'cancelled');
    assert.equal(ended.payload.answer.trim(), 'Flour and water');
    assert.match(await lastAnswerText(page), /Flour and water/);
    assert.doesNotMatch(await lastAnswerText(page), /starter\./);
    assert.equal(await stoppedNote(page), 'Stopped');
    // Kept as stopped: a reload draws the partial answer from the session with the same mark.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    await gotoChat(s, page);
    await waitAnswerText(page, 'Flour and water');
    assert.doesNotMatch(await lastAnswerText(page), /starter\./);
    assert.equal(await stoppedNote(page), 'Stopped');
    await fake.close();
  },

  // A failed answer offers retry, which asks again and shows the answer; regenerate replaces the
  // last answer with a new one for the same question.
  async chat_retry_and_regenerate(s, host) {
    const { fake, page } = await openChat(s, host);
    // Down for every attempt the back end makes of its own, until the user retries.
    fake.setResponder(() => ({ status: 500, error: 'the fake is down' }));
    await typeAndSend(page, 'When was the Lorvex lighthouse built?');
    await page.waitForSelector('#chat-messages .chat-retry');
    await waitIdle(page);
    fake.setResponder(null);
    fake.enqueue({ tokens: ['It was built ', 'in 1871 [1].'] });
    // The failed answer is drawn twice (the live error, then the stored message once the turn has
    // ended), so the key is found afresh when clicked rather than held from the first drawing.
    await page.locator('#chat-messages .chat-retry').last().click();
    await waitAnswerText(page, 'It was built in 1871');
    await waitIdle(page);
    assert.equal(await page.locator('#chat-messages .chat-retry').count(), 0);

    fake.discardPending();
    fake.enqueue({ hold: true, tokens: ['Built ', 'in 1871, ', 'it flashes ', 'every ten seconds [1].'] });
    await page.locator('#chat-messages [data-act="regenerate"]').last().dispatchEvent('click');
    const again = await fake.nextStream();
    await releaseShown(page, again, 2);
    again.finish();
    await waitAnswerText(page, 'it flashes every ten seconds');
    await waitIdle(page);
    // One answer for the question: the regenerated one replaced the first.
    assert.equal(await page.locator('#chat-messages .chat-msg-assistant').count(), 1);
    assert.equal(await page.locator('#chat-messages .chat-msg-user').count(), 1);
    const questions = fake.requests.map((r) => /When was the Lorvex lighthouse built\?/.test(JSON.stringify(r.body.messages)));
    assert.deepEqual(questions.slice(-3), [true, true, true]);
    await fake.close();
  },

  // Tokens that arrive before chat_send has answered show once the turn is adopted, in order and
  // only once.
  async chat_tokens_before_send_returns_show_once(s, host) {
    const { fake, page } = await openChat(s, host);
    const tokens = ['Twice ', 'a day, ', 'with the moon [1].'];
    fake.enqueue({ hold: true, tokens });
    await s.control('/hold', { cmd: 'chat_send' });
    await typeAndSend(page, 'How often does the tide rise at Lorvex harbour?');
    const stream = await fake.nextStream();
    stream.release(1);
    await waitBackendText(s, 'Twice ');
    // A delta within 33 ms of the last token event waits in the back end for the next one; the
    // second token is released after that window so it is sent on its own.
    await pause(50);
    stream.release(1);
    await waitBackendText(s, 'Twice a day, ');
    await s.control('/release', { cmd: 'chat_send' });
    await waitAnswerText(page, 'Twice a day,');
    stream.finish();
    await waitAnswerText(page, 'Twice a day, with the moon');
    await waitIdle(page);
    assert.equal((await lastAnswerText(page)).match(/Twice/g).length, 1);
    await fake.close();
  },

  // A reload while an answer streams: the page rejoins the running turn and shows the rest. (Not
  // registered yet: after a reload the page adopts a running turn only on a new "running" state
  // event, which the back end sends once, when the turn starts.)
  async chat_reload_mid_stream_rejoins_the_stream(s, host) {
    const { fake, page } = await openChat(s, host);
    const tokens = ['Spring tides ', 'follow ', 'the full moon ', 'at Lorvex [1].'];
    fake.enqueue({ hold: true, tokens });
    await typeAndSend(page, 'How often does the tide rise at Lorvex harbour?');
    const stream = await fake.nextStream();
    await page.waitForSelector('#chat-stop:not([hidden])');
    await releaseShown(page, stream, 2);
    await waitAnswerText(page, 'Spring tides follow');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
    await s.waitRoute(page, 'local-library');
    await page.click('.nav-item[data-workspace="chat"]', { force: true });
    await s.waitRoute(page, 'chat');
    // The generating session is the one that opens, with its stop key: the page adopted the turn
    // its saved checkpoint names as running, and the tokens streamed after the reload join it.
    await page.waitForSelector('#chat-stop:not([hidden])');
    stream.release(1);
    await waitBackendText(s, 'Spring tides follow the full moon ');
    await waitAnswerText(page, 'the full moon');
    stream.finish();
    await waitAnswerText(page, 'Spring tides follow the full moon at Lorvex');
    await waitIdle(page);
    assert.equal((await lastAnswerText(page)).match(/Spring tides/g).length, 1);
    await fake.close();
  },

  // The composer's own checks before anything is staged: type, size and count refusals. (The
  // staging commands answer through a page-side stand-in here; the back end's own staging is
  // another family's.)
  async chat_attachment_limits(s, host) {
    const { fake, page } = await openChat(s, host, { vision: true, config: '[chat]\nmax_attachment_images = 2' });
    await page.evaluate(() => {
      window.__staged = [];
      const real = window.__lorvexPost;
      let n = 0;
      window.__lorvexPost = (text) => {
        const message = JSON.parse(text);
        if (message.cmd === 'chat_stage_attachment') {
          n += 1;
          window.__staged.push(message.args.name);
          const value = { attachmentId: `att-${n}`, thumbnailDataUrl: 'data:image/png;base64,iVBORw0KGgo=', size: message.args.bytes?.length ?? 0 };
          return Promise.resolve(JSON.stringify({ ok: true, value }));
        }
        return real(text);
      };
    });
    const toasts = () => page.$$eval('#toast-container .toast', (list) => list.map((t) => t.textContent));
    const clearToasts = () => page.evaluate(() => { document.getElementById('toast-container').innerHTML = ''; });
    const png = (name, size) => ({ name, mimeType: 'image/png', buffer: Buffer.alloc(size, 7) });

    // Type: videos and Office files are refused by their extension.
    for (const name of ['clip.mp4', 'report.docx', 'sheet.xlsx']) {
      await clearToasts();
      await page.setInputFiles('#chat-file-input', { name, mimeType: 'application/octet-stream', buffer: Buffer.from('x') });
      await page.waitForFunction(() => /not supported/.test(document.getElementById('toast-container').textContent));
    }
    // Size: one file above 10 MiB.
    await clearToasts();
    await page.setInputFiles('#chat-file-input', png('huge.png', 10 * 1024 * 1024 + 1));
    await page.waitForSelector('#toast-container .toast');
    assert.match((await toasts()).join(' '), /10 ?MB|too large|10 MiB/i);
    assert.deepEqual(await page.evaluate(() => window.__staged), []);
    // Count: two images fit, the third is refused with the limit in the text.
    await page.setInputFiles('#chat-file-input', [png('one.png', 100), png('two.png', 200)]);
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip > *').length === 2);
    await clearToasts();
    await page.setInputFiles('#chat-file-input', png('three.png', 300));
    await page.waitForFunction(() => /\b2\b/.test(document.getElementById('toast-container').textContent));
    assert.deepEqual(await page.evaluate(() => window.__staged), ['one.png', 'two.png']);
    assert.equal(await page.locator('#chat-attach-strip > *').count(), 2);
    assert.equal(fake.requests.length, 0);
    await fake.close();
  },

  // Two sessions stream at once: each answer goes to its own session, whichever is on screen.
  async chat_two_sessions_stream_at_once(s, host) {
    // Sessions answer without the grounding rule, so every question goes to the model.
    const { fake, page } = await openChat(s, host, { config: '[chat]\ngrounded_only_default = false' });
    fake.setResponder(() => ({ hold: true, tokens: [] }));
    await typeAndSend(page, 'Tell me about the tides.');
    const first = await fake.nextStream();
    const firstSession = await page.evaluate(async () => (await import('/js/store.js')).store.get('chatGeneratingSessionIds')[0]);
    first.send('Tides: ');
    await waitAnswerText(page, 'Tides:');
    // A second session, opened while the first streams.
    await page.click('#chat-session-button');
    await page.click('#chat-new-session');
    await page.waitForFunction(() => document.querySelectorAll('#chat-messages .chat-msg').length === 0);
    await waitComposerReady(page);
    await typeAndSend(page, 'Tell me about the bread.');
    const second = await fake.nextStream();
    await waitStore(page, 'chatGeneratingSessionIds', 'both sessions to be generating', (ids) => ids.length === 2);
    // Interleaved tokens.
    for (let i = 0; i < 3; i++) {
      first.send(`t${i} `);
      second.send(`b${i} `);
    }
    // (The last of a burst of deltas reaches the page with the next event; the end pushes it.)
    second.finish();
    await waitAnswerText(page, 'b0 b1 b2');
    first.send('end.');
    first.finish();
    // The first turn's end reaches the page after its answer is stored.
    await waitStore(page, 'chatGeneratingSessionIds', 'no session to be generating', (ids) => ids.length === 0);
    assert.doesNotMatch(await lastAnswerText(page), /t0|Tides/);
    // Back to the first session: its whole answer, nothing of the other.
    const answer = await s.backend('chat_session_get', { sessionId: firstSession });
    const stored = (answer.messages ?? []).filter((m) => m.role === 'assistant').map((m) => m.content);
    assert.deepEqual(stored, ['Tides: t0 t1 t2 end.']);
    await page.click('#chat-session-button');
    await page.click(`[data-open-session="${firstSession}"]`);
    await waitAnswerText(page, 'Tides: t0 t1 t2 end.');
    assert.doesNotMatch(await lastAnswerText(page), /b0/);
    await fake.close();
  },

  // No remote provider: the local llama.cpp engine answers with the tiny GGUF model the test
  // builds, and nothing reaches the fake server.
  async chat_local_engine_answers_with_the_tiny_model(s, host) {
    const lib = process.env.LORVEX_LLAMA_LIB_DIR;
    const src = process.env.LORVEX_LLAMA_SRC_DIR;
    if (!lib || !existsSync(lib) || !src) skip('LORVEX_LLAMA_LIB_DIR / LORVEX_LLAMA_SRC_DIR are not set (source scripts/env.sh)');
    const dir = mkdtempSync(path.join(tmpdir(), 'lorvex-chat-gguf-'));
    try {
      const gguf = path.join(dir, 'tiny.gguf');
      const built = spawnSync('/usr/bin/python3', [path.join(SOURCE_DIR, 'testdata/models/make_gguf_model.py'), path.join(src, 'gguf-py'), gguf, '--variant', 'full'], { stdio: 'inherit' });
      if (built.status !== 0) skip('gguf-py or python3-numpy is missing');
      const { fake, page } = await openChat(s, host, {
        provider: false,
        localModel: { gguf },
        config: '[performance]\nchat_engine = "llama"\nchat_threads = 2\n\n[chat]\nmax_output_tokens = 16\nmax_output_tokens_auto = false\ngrounded_only_default = false',
      });
      await typeAndSend(page, 'Tell me about the lighthouse.');
      const done = await waitBackendEvent(s, 'chat-done or chat-error', (n) => n === 'lorvex://chat-done' || n === 'lorvex://chat-error');
      assert.equal(done.name, 'lorvex://chat-done', JSON.stringify(done.payload));
      await waitIdle(page);
      const answer = done.payload.answer.replace(/\s+/g, ' ').trim();
      assert.ok(answer.length > 0);
      // The tiny model's words are arbitrary bytes, which the Markdown renderer may reshape, so
      // the page is checked for the stored answer's bubble with text in it.
      const id = done.payload.assistantMessageId;
      await page.waitForFunction((want) => {
        const bubble = document.querySelector(`#chat-messages .chat-msg-assistant[data-message-id="${want}"] .chat-body`);
        return (bubble?.textContent ?? '').trim().length > 0;
      }, id, { timeout: 120000 });
      assert.equal(fake.requests.length, 0);
      await fake.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  },

  // The model pill marks the scope (and thinking) with emoji: each is drawn as a colour glyph with
  // the pill's own fonts, which needs a colour emoji font on the machine, not as an empty box.
  // Each mark is drawn on a canvas twice, in red and in blue: a colour glyph keeps its own
  // colours whatever the fill, while a missing glyph's box (or a plain outline font) takes the
  // fill's colour.
  async chat_model_pill_emoji_draw_in_colour(s, host) {
    const { fake, page } = await openChat(s, host);
    const text = await page.textContent('.chat-model-pill-text');
    const marks = [...new Set([...text].filter((ch) => /\p{Extended_Pictographic}/u.test(ch)))];
    assert.ok(marks.length >= 1, `no emoji in the pill: "${text}"`);
    // The one it shows now, with the other marks the pill can show.
    for (const mark of new Set([...marks, '📚', '💬', '💡'])) {
      const drawn = await page.evaluate((ch) => {
        const style = getComputedStyle(document.querySelector('.chat-model-pill-text'));
        const draw = (fill) => {
          const canvas = document.createElement('canvas');
          canvas.width = 64;
          canvas.height = 64;
          const g = canvas.getContext('2d', { willReadFrequently: true });
          g.font = `40px ${style.fontFamily}`;
          g.fillStyle = fill;
          g.textBaseline = 'top';
          g.fillText(ch, 4, 4);
          return g.getImageData(0, 0, 64, 64).data;
        };
        const red = draw('#ff0000');
        const blue = draw('#0000ff');
        let inked = 0;
        let followsFill = 0;
        for (let i = 0; i < red.length; i += 4) {
          if (red[i + 3] < 128) continue;
          inked += 1;
          if (Math.abs(red[i] - blue[i]) + Math.abs(red[i + 2] - blue[i + 2]) > 60) followsFill += 1;
        }
        return { inked, followsFill };
      }, mark);
      assert.ok(drawn.inked >= 100, `${mark} draws nothing: ${JSON.stringify(drawn)}`);
      assert.ok(drawn.followsFill <= drawn.inked / 10, `${mark} is not a colour glyph: ${JSON.stringify(drawn)}`);
    }
    await fake.close();
  },

  // A conversation longer than the window (30 turns at 800 px high): the end of the list scrolls
  // out from under the composer floating over it, so the streaming answer is in view and the last
  // answer's buttons can be clicked; scrolled away, the jump button sits above the composer and
  // brings the end back.
  async chat_long_conversation_keeps_its_end_reachable(s, host, shots) {
    const { fake, page } = await openChat(s, host, { config: '[chat]\ngrounded_only_default = false', viewport: { width: 1200, height: 800 } });
    const TURNS = 30;
    // Each question is answered at once, except the first streamed answer to the last one, which
    // the test holds and releases piece by piece. (The turn also makes calls of its own, such as
    // a summary of the older history, which get an answer too.)
    const held = { hold: true, tokens: ['The last answer ', 'streams ', 'into view ', 'and its last words ', 'are here too.'] };
    let heldGiven = false;
    fake.setResponder((request) => {
      const n = (lastUserText(request.body).match(/Question number (\d+)\?/) ?? [])[1] ?? '?';
      if (n === String(TURNS) && request.body.stream && !heldGiven) {
        heldGiven = true;
        return held;
      }
      return { tokens: [`Answer ${n} begins.\n\n`, 'A second paragraph of it.\n\n', '- one\n- two\n\n', `Answer ${n} ends.`] };
    });
    for (let i = 1; i < TURNS; i++) {
      await typeAndSend(page, `Question number ${i}?`);
      await waitAnswerText(page, `Answer ${i} ends.`);
      await waitIdle(page);
    }
    const scroll = await page.evaluate(() => {
      const list = document.querySelector('#chat-messages');
      return { height: list.scrollHeight, view: list.clientHeight };
    });
    assert.ok(scroll.height > scroll.view * 4, `the conversation is longer than the window: ${JSON.stringify(scroll)}`);

    // The last turn streams: what arrived so far is above the composer.
    await typeAndSend(page, `Question number ${TURNS}?`);
    const stream = await waitFor('the held answer to the last question', () => fake.streams.find((h) => h.answer === held) ?? null,
      { until: (h) => h !== null, timeoutMs: 60000 });
    // All but the last piece (the back end holds a piece that follows the one before within
    // 33 ms until the next one comes, and the last has no next one before the end).
    await releaseShown(page, stream, held.tokens.length - 1);
    await waitAnswerText(page, 'The last answer streams into view and its last words');
    const streaming = await endGeometry(page);
    assert.ok(streaming.bodyBottom <= streaming.dockTop, `the streaming answer is under the composer: ${JSON.stringify(streaming)}`);
    assert.ok(streaming.hitBody, `the streaming answer's last line is covered: ${JSON.stringify(streaming)}`);
    stream.finish();
    await waitAnswerText(page, 'and its last words are here too.');
    await waitIdle(page);

    // The finished answer's buttons are above the composer, and what is under each is the button.
    await page.waitForSelector('#chat-messages .chat-msg-assistant:last-child .chat-toolbar [data-act="regenerate"]');
    const ended = await endGeometry(page);
    assert.ok(ended.buttons.length >= 2, JSON.stringify(ended));
    for (const b of ended.buttons) {
      assert.ok(b.bottom <= ended.dockTop, `${b.act} is under the composer: ${JSON.stringify(ended)}`);
      assert.ok(b.hit, `${b.act} is covered: ${JSON.stringify(ended)}`);
    }
    assert.ok(ended.fromEnd <= 2, `the list is not at its end: ${JSON.stringify(ended)}`);
    await page.screenshot({ path: path.join(shots, 'chat-long-conversation-end.png') });

    // Scrolled up, the jump button shows above the composer and brings the end back.
    await page.evaluate(() => { document.querySelector('#chat-messages').scrollTop = 0; });
    const jump = page.locator('.chat-jump-end');
    await jump.waitFor({ state: 'visible', timeout: 10000 });
    const jumpBox = await jump.boundingBox();
    assert.ok(jumpBox.y + jumpBox.height <= ended.dockTop, `the jump button is under the composer: ${JSON.stringify(jumpBox)}`);
    await jump.click({ timeout: 10000 });
    await page.waitForFunction(() => {
      const list = document.querySelector('#chat-messages');
      return list.scrollHeight - list.scrollTop - list.clientHeight <= 2;
    }, null, { timeout: 10000 });

    // A real click on the last answer's regenerate button (no forcing: the click fails when
    // something covers it) asks the model again and replaces the answer.
    const before = fake.requests.length;
    await page.locator('#chat-messages .chat-msg-assistant:last-child [data-act="regenerate"]').click({ timeout: 10000 });
    await waitAnswerText(page, `Answer ${TURNS} ends.`);
    await waitIdle(page);
    const asked = fake.requests.slice(before).filter((r) => lastUserText(r.body).includes(`Question number ${TURNS}?`));
    assert.ok(asked.length >= 1, 'regenerate did not ask the model again');
    assert.equal(await page.locator('#chat-messages .chat-msg-assistant').count(), TURNS);
    await fake.close();
  },
};

// The notes in the footer of the last answer bubble ("" when it has none).
function stoppedNote(page) {
  return page.evaluate(() => {
    const bubbles = document.querySelectorAll('#chat-messages .chat-msg-assistant');
    const notes = bubbles[bubbles.length - 1]?.querySelector('.chat-footer-notes');
    return (notes?.textContent ?? '').replace(/\s+/g, ' ').trim();
  });
}

// Where the end of the list sits against the dock floating over its bottom edge: the top of the
// dock, the bottom of the last answer's body and whether its last line is what is drawn there,
// the last answer's toolbar buttons (their bottom and whether each is what a click at its centre
// reaches), and how far the list is from its end.
function endGeometry(page) {
  return page.evaluate(() => {
    const list = document.querySelector('#chat-messages');
    const dockTop = document.querySelector('#chat-dock').getBoundingClientRect().top;
    const last = [...list.querySelectorAll('.chat-msg-assistant')].pop();
    const body = last.querySelector('.chat-body').getBoundingClientRect();
    const under = document.elementFromPoint(body.left + 4, body.bottom - 4);
    const buttons = [...last.querySelectorAll('.chat-toolbar button')].map((b) => {
      const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { act: b.dataset.act, bottom: r.bottom, hit: !!hit && b.contains(hit) };
    });
    return {
      dockTop, bodyBottom: body.bottom, hitBody: !!under && last.contains(under), buttons,
      fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
    };
  });
}

// Runs one case; on a failure it saves a screenshot and prints what the page shows. The case's
// fake server is closed whatever happened, so a group of cases goes on with the next one.
async function runWithDiagnosis(s, host, shots, caseName) {
  shown = null;
  try {
    await cases[caseName](s, host, shots);
  } catch (error) {
    if (shown) {
      await shown.page.screenshot({ path: path.join(shots, `${caseName}-failed.png`) }).catch(() => {});
      const state = await shown.page.evaluate(() => ({
        messages: document.querySelector('#chat-messages')?.innerText,
        toasts: document.getElementById('toast-container')?.innerText,
        error: document.querySelector('#chat-error-slot')?.innerText,
      })).catch(() => null);
      console.error('page at the failure:', JSON.stringify(state), 'model requests:', shown.fake.requests.length);
    }
    throw error;
  } finally {
    if (shown) await shown.fake.close().catch(() => {});
    shown = null;
  }
}

if (import.meta.url === new URL(`file://${path.resolve(process.argv[1])}`).href) {
  await runCases(cases, (caseList ?? '').split(','), hostPath, runWithDiagnosis);
}
