// Browser tests of slide decks in the chat end to end: the real page against the real back end of
// the page test host, with a fake OpenAI-compatible server (fake_openai.mjs) whose model calls
// generate_pptx. The turn waits in the deck-style dialog until the user picks a style (or
// cancels, or stops); the written deck comes back as a file card whose first slide the page
// draws from the back end's slide reader.
//
// Usage: node chat_decks_page_test.mjs <case>[,<case>...] <path of lorvex_page_test_host>
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { runCases, skip, waitInPage } from './page_harness.mjs';
import { openChat, typeAndSend, waitAnswerText, waitIdle } from './chat_page_test.mjs';
import { waitFor } from './waits.mjs';

const [caseList, hostPath] = process.argv.slice(2);
const SOURCE_DIR = process.env.LORVEX_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
// Every question goes to the model, whose window is large enough for the deck tool's schema.
const CONFIG = '[chat]\ngrounded_only_default = false\ncontext_tokens = 65536';
const PROMPT_EVENT = 'lorvex://chat-deck-template-prompt';

function deckArguments(title, extra = {}) {
  return {
    title,
    subtitle: 'Harbour notes',
    theme: 'warm',
    slides: [
      { title: 'Twice a day', bullets: ['The moon pulls the sea', 'Spring tides follow the full moon'] },
      { title: 'Heights', chart: { type: 'bar', unit: 'm', categories: ['Mon', 'Tue', 'Wed'], series: [{ name: 'High water', values: [4.2, 4.5, 4.1] }] } },
      { title: 'Next steps' },
    ],
    ...extra,
  };
}

let shown = null;

// A template written by pptxgenjs (testing/pptx-writer, installed by scripts/setup), a writer
// independent of the program's own, saved as "Harbour template.pptx" in `dir`.
function independentTemplate(dir) {
  const writer = path.join(SOURCE_DIR, 'testing', 'pptx-writer');
  if (!existsSync(path.join(writer, 'node_modules', 'pptxgenjs'))) skip('testing/pptx-writer is not installed (scripts/setup installs it)');
  const made = spawnSync(process.execPath, [path.join(writer, 'make_decks.mjs'), dir], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const file = path.join(dir, 'Harbour template.pptx');
  copyFileSync(path.join(dir, 'mixed.pptx'), file);
  return file;
}

const calls = (page, cmd) => page.evaluate((name) => (window.__calls ?? []).filter((c) => c.cmd === name).map((c) => c.args), cmd);

// The prompts the back end has asked, oldest first.
async function prompts(s) {
  return (await s.control('/events?after=0')).filter((e) => e.name === PROMPT_EVENT).map((e) => e.payload);
}

async function waitPrompts(s, n) {
  return waitFor(`${n} deck-style prompts from the back end`, () => prompts(s), { until: (l) => l.length >= n, intervalMs: 50 });
}

// Waits for the back end's last event of a turn (done or error).
async function waitTurnEnd(s, requestId) {
  const ending = new Set(['lorvex://chat-done', 'lorvex://chat-error']);
  return waitFor(`the end of turn ${requestId}`, async () => (await s.control('/events?after=0'))
    .filter((e) => ending.has(e.name) && e.payload?.requestId === requestId), { until: (l) => l.length > 0, intervalMs: 50 });
}

const dialogSelector = 'dialog.chat-deck-dialog[open]';
// The dialog of the request, shown and done with its opening animation.
async function waitDialogFor(page, requestId) {
  await page.waitForSelector(`${dialogSelector}[data-request-id="${requestId}"]`);
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming?.().iterations === Infinity));
}
const waitDialogClosed = (page) => page.waitForFunction(() => !document.querySelector('dialog.chat-deck-dialog[open]'));

// Cards as the dialog shows them: kind, name text, selected, badges.
const cards = (page) => page.evaluate(() => [...document.querySelectorAll('dialog.chat-deck-dialog .deck-card')].map((c) => ({
  kind: c.dataset.kind, name: c.dataset.name ?? c.dataset.templateId ?? null,
  text: c.querySelector('.deck-card-name')?.innerText.replace(/\s+/g, ' ').trim(),
  selected: c.classList.contains('is-selected'),
  page: c.querySelector('.deck-pv')?.style.background ?? '',
})));

// A model that calls generate_pptx for each new question and answers in words once the tool
// has given its result.
function deckModel(fake) {
  fake.setResponder((request) => {
    const messages = request.body?.messages ?? [];
    const last = messages[messages.length - 1];
    // Tool results come back as a tool message or inside the next user message.
    if (last?.role === 'tool' || /【工具结果】|\[generate_pptx\]/.test(JSON.stringify(last?.content ?? ''))) {
      return { tokens: ['Turn over.'] };
    }
    const asked = messages.filter((m) => m.role === 'user').at(-1);
    const word = (JSON.stringify(asked?.content ?? '').match(/Deck[A-Z]\w*/) ?? ['Deck'])[0];
    return { toolCalls: [{ name: 'generate_pptx', arguments: JSON.stringify(deckArguments(`Tides ${word}`)) }] };
  });
}

const cases = {
  // The model's generate_pptx waits in the dialog: the outline, the three built-in themes with the
  // suggested one chosen, the AI-design card in the model's palette and look, an uploaded
  // template; confirming the AI design (set-as-default cleared) writes the deck in that palette,
  // and its first slide is drawn on the file card.
  async chat_deck_style_dialog_picks_a_style_and_the_deck_is_drawn(s, host, shots) {
    const work = mkdtempSync(path.join(tmpdir(), 'lorvex-decks-'));
    const { page, fake } = await openChat(s, host, { config: CONFIG });
    shown = { page, fake, work };
    fake.enqueue(
      { toolCalls: [{ name: 'generate_pptx', arguments: JSON.stringify(deckArguments('Tides at Lorvex', { palette: { primary: '0B3954', accent: 'F28C28', text: '1B1B1B' }, look: 'cinema' })) }] },
      { tokens: ['The deck ', 'is ready.'] },
    );
    await typeAndSend(page, 'Make a PPT about the Lorvex tides');
    const [prompt] = await waitPrompts(s, 1);
    await waitDialogFor(page, prompt.requestId);
    assert.match(await page.innerText('.chat-deck-outline'), /Tides at Lorvex.*3 slides/);
    let shownCards = await cards(page);
    assert.deepEqual(shownCards.map((c) => [c.kind, c.name]), [['builtin', 'business'], ['builtin', 'tech'], ['builtin', 'warm'], ['free', null], ['upload', null]]);
    assert.deepEqual(shownCards.filter((c) => c.selected).map((c) => c.name), ['warm']);
    assert.match(shownCards[2].text, /Recommended/);
    assert.match(shownCards[3].text, /AI design · Cinema/);
    // The cinema look's page is the palette's primary colour.
    assert.equal(shownCards[3].page, 'rgb(11, 57, 84)');
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 800 });
      await page.screenshot({ path: path.join(shots, `chat-deck-dialog-${width}.png`) });
      const overflow = await page.evaluate(() => {
        const body = document.querySelector('dialog.chat-deck-dialog .modal-body');
        const d = document.querySelector('dialog.chat-deck-dialog').getBoundingClientRect();
        return { inner: body.scrollWidth - body.clientWidth, outside: d.right > window.innerWidth || d.left < 0 };
      });
      assert.ok(overflow.inner <= 1 && !overflow.outside, `the dialog fits at ${width} px: ${JSON.stringify(overflow)}`);
    }

    // A file that is no usable template reports in the dialog's banner; a template uploaded
    // here joins the list and becomes the selection.
    const upload = () => page.click('dialog.chat-deck-dialog .deck-card[data-kind="upload"]');
    await s.control('/dialog', { answer: [path.join(SOURCE_DIR, 'testdata/office/roadmap.pptx')] });
    await upload();
    await page.waitForSelector('dialog.chat-deck-dialog .chat-deck-error:not([hidden])');
    assert.notEqual((await page.innerText('.chat-deck-error')).trim(), '');
    assert.deepEqual((await cards(page)).map((c) => c.kind), ['builtin', 'builtin', 'builtin', 'free', 'upload']);
    await s.control('/dialog', { answer: [independentTemplate(work)] });
    await upload();
    await page.waitForSelector('dialog.chat-deck-dialog .deck-card[data-kind="template"].is-selected');
    assert.equal(await page.isHidden('.chat-deck-error'), true);
    shownCards = await cards(page);
    assert.deepEqual(shownCards.map((c) => c.kind), ['builtin', 'builtin', 'builtin', 'free', 'template', 'upload']);
    assert.match(shownCards[4].text, /Harbour template/);
    assert.deepEqual((await calls(page, 'deck_template_save')).map((a) => a.activate), [false, false]);
    const listed = await s.backend('deck_template_list');
    assert.deepEqual(listed.map((t) => [t.name, t.isActive]), [['Harbour template', false]]);

    // Set-as-default is cleared and disabled on the AI-design card; confirming sends it off.
    await page.check('.chat-deck-default-box');
    await page.click('dialog.chat-deck-dialog .deck-card[data-kind="free"]');
    assert.deepEqual(await page.evaluate(() => {
      const box = document.querySelector('.chat-deck-default-box');
      return [box.checked, box.disabled];
    }), [false, true]);
    await page.screenshot({ path: path.join(shots, 'chat-deck-dialog-template-and-free.png') });
    await page.click('dialog.chat-deck-dialog [data-deck-act="confirm"]');
    await waitDialogClosed(page);
    assert.deepEqual(await calls(page, 'chat_deck_template_select'), [
      { requestId: prompt.requestId, selection: { kind: 'free', name: null, templateId: null, setAsDefault: false } },
    ]);
    await waitAnswerText(page, 'The deck is ready.');
    await waitIdle(page);

    // The file card draws the deck's first slide through the slide reader.
    await page.waitForSelector('.chat-file-card.is-paged .chat-file-thumb .slide-stage .slide-shape');
    const card = await page.evaluate(() => {
      const c = document.querySelector('.chat-file-card.is-paged');
      return { id: c.dataset.fileId, name: c.dataset.fileName, pages: c.querySelector('.chat-file-pages').innerText, text: c.querySelector('.slide-stage').innerText };
    });
    assert.equal(card.name, 'Tides at Lorvex.pptx');
    assert.match(card.text, /Tides at Lorvex/);
    const first = await s.backend('chat_file_slide', { fileId: card.id, index: 0 });
    assert.ok(first.slideCount >= 4, `cover and three slides: ${first.slideCount}`);
    assert.match(card.pages, new RegExp(String(first.slideCount)));
    assert.match(JSON.stringify(first), /#0B3954/i, 'the deck is written in the palette of the AI design');
    await page.locator('.chat-file-card.is-paged').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, 'chat-deck-file-card.png') });
  },

  // Prompts of two turns come one after the other; Escape cancels, the stop key of the dialog
  // stops the other session's turn, the open session's own turn, and the end of a turn or a
  // workspace change takes the dialog away.
  async chat_deck_prompts_wait_their_turn_and_end_with_their_turn(s, host, shots) {
    const { page, fake } = await openChat(s, host, { config: CONFIG });
    shown = { page, fake };
    deckModel(fake);
    const other = await s.backend('chat_session_create', { title: 'Other session' });
    const otherId = other.id ?? other.session?.id;

    await typeAndSend(page, 'Make a PPT: DeckAlpha');
    const [a] = await waitPrompts(s, 1);
    await waitDialogFor(page, a.requestId);
    await s.backend('chat_send', { sessionId: otherId, text: 'Make a PPT: DeckBravo' });
    const [, b] = await waitPrompts(s, 2);
    assert.equal(b.sessionId, otherId);
    // The second prompt waits behind the first.
    await waitInPage(page, 'two deck prompts to be pending', async () => (await import('/js/workspaces/chat/stream-manager.js')).chatStreamManager.pendingDeckPrompts().length === 2);
    assert.equal(await page.getAttribute(dialogSelector, 'data-request-id'), a.requestId);
    assert.match(await page.innerText('.chat-deck-outline'), /Tides DeckAlpha/);

    // Escape cancels the first; the second comes up.
    await page.keyboard.press('Escape');
    await waitDialogFor(page, b.requestId);
    assert.match(await page.innerText('.chat-deck-outline'), /Tides DeckBravo/);
    await page.screenshot({ path: path.join(shots, 'chat-deck-dialog-second-prompt.png') });
    await waitAnswerText(page, 'Turn over.');

    // Stop on the other session's prompt: cancelled, and that turn is cancelled by its id.
    await page.click('dialog.chat-deck-dialog [data-deck-act="stop"]');
    await waitDialogClosed(page);
    await waitTurnEnd(s, b.requestId);
    assert.deepEqual((await calls(page, 'chat_deck_template_cancel')).map((x) => x.requestId), [a.requestId, b.requestId]);
    assert.ok((await calls(page, 'chat_cancel')).some((x) => x.requestId === b.requestId));
    await waitIdle(page);

    // Stop on the open session's own prompt stops the turn like the stop key.
    await typeAndSend(page, 'Make a PPT: DeckCharlie');
    const c = (await waitPrompts(s, 3))[2];
    await waitDialogFor(page, c.requestId);
    await page.click('dialog.chat-deck-dialog [data-deck-act="stop"]');
    await waitDialogClosed(page);
    await waitIdle(page);
    assert.ok((await calls(page, 'chat_cancel')).some((x) => x.requestId === c.requestId));
    assert.ok((await calls(page, 'chat_deck_template_cancel')).some((x) => x.requestId === c.requestId));

    // A turn that ends while its prompt is up takes the dialog with it; nothing is answered.
    await typeAndSend(page, 'Make a PPT: DeckDelta');
    const d = (await waitPrompts(s, 4))[3];
    await waitDialogFor(page, d.requestId);
    await s.backend('chat_cancel', { requestId: d.requestId });
    await waitDialogClosed(page);
    await waitIdle(page);
    assert.ok(!(await calls(page, 'chat_deck_template_cancel')).some((x) => x.requestId === d.requestId));
    assert.equal(await page.evaluate(async () => (await import('/js/workspaces/chat/stream-manager.js')).chatStreamManager.pendingDeckPrompts().length), 0);

    // Leaving the chat cancels the prompt on screen.
    await typeAndSend(page, 'Make a PPT: DeckEcho');
    const e = (await waitPrompts(s, 5))[4];
    await waitDialogFor(page, e.requestId);
    await page.evaluate(async () => (await import('/js/store.js')).store.navigate('local-library'));
    await s.waitRoute(page, 'local-library');
    await page.waitForFunction((id) => (window.__calls ?? []).some((x) => x.cmd === 'chat_deck_template_cancel' && x.args.requestId === id), e.requestId);
    assert.equal(await page.$(dialogSelector), null);
  },
};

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
        dialog: document.querySelector('dialog.chat-deck-dialog')?.outerHTML?.slice(0, 400),
        calls: (window.__calls ?? []).filter((c) => /deck|cancel|chat_send/.test(c.cmd)).map((c) => JSON.stringify(c).slice(0, 300)),
      })).catch((e) => String(e));
      console.error('page at the failure:', JSON.stringify(state), 'model requests:', shown.fake.requests.length);
      const last = shown.fake.requests.at(-1)?.body?.messages ?? [];
      console.error('last request tail:', JSON.stringify(last.slice(-2)).slice(0, 2000));
    }
    throw error;
  } finally {
    if (shown?.work) rmSync(shown.work, { recursive: true, force: true });
    if (shown) await shown.fake.close().catch(() => {});
    shown = null;
  }
}

await runCases(cases, (caseList ?? '').split(','), hostPath, runWithDiagnosis);
