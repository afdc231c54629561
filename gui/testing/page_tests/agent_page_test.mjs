// Browser tests of agent tasks end to end: the real page against the real back end of the page
// test host, with a fake OpenAI-compatible server (fake_openai.mjs) whose model plans, calls a
// tool, asks the user and answers. A deep task started from the composer is followed live by its
// card (plan, steps, question, result); a running task is paused with the stop key, resumed and
// cancelled from its card; the task centre lists every kind of job with its blocker and retries,
// resumes and cancels from its cards. Each view is looked at in screenshots 1200 and 960 px wide.
//
// Usage: node agent_page_test.mjs <case>[,<case>...] <path of lorvex_page_test_host>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runCases } from './page_harness.mjs';
import { openChat, typeAndSend, waitComposerReady } from './chat_page_test.mjs';

const [caseList, hostPath] = process.argv.slice(2);

// A window that holds the agent's prompt and the whole tool list; answers without the library.
const CONFIG = '[chat]\ncontext_tokens = 65536\ngrounded_only_default = false';
const call = (name, args) => ({ toolCalls: [{ name, arguments: JSON.stringify(args) }] });
const PLAN = call('plan_create', { phases: [{ name: 'Research', items: ['Work out the figure', 'Ask how to present it'] }, { name: 'Write', items: ['Write the answer'] }] });

let shown = null;
const cleanups = [];

const cardText = (page) => page.evaluate(() => (document.querySelector('.agent-card')?.innerText ?? '').replace(/\s+/g, ' ').trim());
const cardStatus = (page) => page.evaluate(() => document.querySelector('.agent-card')?.dataset.status ?? null);
const waitCardStatus = (page, status) => page.waitForFunction((s) => document.querySelector('.agent-card')?.dataset.status === s, status);

async function shootBoth(page, shots, name, selector) {
  for (const width of [1200, 960]) {
    await page.setViewportSize({ width, height: 900 });
    await page.locator(selector).first().scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, `${name}-${width}.png`) });
    const overflow = await page.evaluate((sel) => {
      let worst = 0;
      for (const el of document.querySelectorAll(sel)) worst = Math.max(worst, el.scrollWidth - el.clientWidth);
      return worst;
    }, selector);
    assert.ok(overflow <= 1, `${selector} fits at ${width} px (overflow ${overflow})`);
  }
  await page.setViewportSize({ width: 1200, height: 900 });
}

async function deepTaskOn(page) {
  await page.click('#chat-agent-toggle');
  await page.waitForFunction(() => document.querySelector('#chat-agent-toggle')?.getAttribute('aria-pressed') === 'true');
  assert.equal(await page.getAttribute('#chat-input', 'placeholder'), 'Describe the task…');
}

const cases = {
  // A deep task from the composer: its card follows the plan, the tool step and the question;
  // the answer sent from the card goes back to the model as the asking call's result, and the
  // result shows in the card, never as an answer bubble of its own (also after a reload).
  async agent_task_card_plans_asks_and_finishes(s, host, shots) {
    const { page, fake } = await openChat(s, host, { config: CONFIG });
    shown = { page, fake };
    await deepTaskOn(page);
    fake.enqueue(PLAN, call('calculator', { expression: '6*7' }),
      call('ask_user', { question: 'Should the answer be **short** or long?', options: ['short', 'long'] }));
    await typeAndSend(page, 'Work out six times seven and explain it');
    await page.waitForSelector('.agent-card .agent-question');
    await waitCardStatus(page, 'suspended');
    const asked = await cardText(page);
    assert.match(asked, /Work out six times seven/);
    assert.match(asked, /Research/);
    assert.match(asked, /Work out the figure/);
    assert.match(asked, /Should the answer be short or long\?/);
    // The plan steps are not listed; the tool call and the question are.
    await page.click('.agent-card .agent-steps > summary');
    await page.waitForSelector('.agent-card .agent-step');
    const steps = await page.$$eval('.agent-card .agent-step-title', (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(steps, ['Calling calculator', 'Calling ask_user']);
    assert.match(await page.innerText('.agent-card .agent-step'), /6\*7 = 42/);
    await shootBoth(page, shots, 'agent-card-question', '.agent-card');

    // Sending without a choice asks for one; with one, the task goes on.
    await page.click('.agent-card [data-agent-act="ask-submit"]');
    await page.waitForFunction(() => /Choose one of the options/.test(document.getElementById('toast-container')?.innerText ?? ''));
    fake.enqueue({ tokens: ['Six times seven ', 'is **42**.'] });
    await page.check('.agent-card .agent-option input[value="long"]');
    await page.fill('.agent-card .agent-ask-note', '  with one example  ');
    await page.click('.agent-card [data-agent-act="ask-submit"]');
    await page.waitForSelector('.agent-card .agent-final');
    await waitCardStatus(page, 'completed');
    assert.match(await page.innerText('.agent-card .agent-final'), /Six times seven is 42\./);
    assert.match(await cardText(page), /Completed/);
    const toolMessages = fake.requests.at(-1).body.messages.filter((m) => m.role === 'tool').map((m) => m.content);
    assert.ok(toolMessages.includes('{"note":"with one example","selected_option":"long"}'), JSON.stringify(toolMessages));
    // The conclusion is the card's: no answer bubble carries it; the composer is free again.
    assert.equal(await page.locator('#chat-messages .chat-msg-assistant').count(), 0);
    await waitComposerReady(page);
    await shootBoth(page, shots, 'agent-card-result', '.agent-card');

    // After a reload the stored task draws the same card under its goal, still without the
    // hidden answer.
    await s.load(page);
    await s.waitRoute(page, 'local-library');
    await page.click('.nav-item[data-workspace="chat"]', { force: true });
    await s.waitRoute(page, 'chat');
    await page.waitForSelector('.agent-card .agent-final');
    assert.equal(await page.locator('#chat-messages .chat-msg-assistant').count(), 0);
    const goal = await page.evaluate(() => document.querySelector('.agent-task-host')?.previousElementSibling?.innerText ?? '');
    assert.match(goal, /Work out six times seven/);
  },

  // The stop key pauses a running task (the run stops after its step); the card resumes it, and
  // another task paused the same way is cancelled from its card.
  async agent_task_pause_resume_and_cancel_from_the_card(s, host, shots) {
    const { page, fake } = await openChat(s, host, { config: CONFIG });
    shown = { page, fake };
    await deepTaskOn(page);
    fake.enqueue(PLAN, { hold: true, ...call('calculator', { expression: '2+2' }) });
    await typeAndSend(page, 'Add two and two');
    await fake.waitForRequests(2);
    const held = fake.streams.find((h) => h.answer.hold);
    assert.ok(held, 'the second call is held');
    // While the task runs the composer waits and offers the stop key.
    await page.waitForFunction(() => !document.querySelector('#chat-stop').hidden && document.querySelector('#chat-input').disabled);
    assert.equal(await page.getAttribute('#chat-input', 'placeholder'), 'A task is running…');
    await page.click('#chat-stop');
    await page.waitForFunction(() => (window.__calls ?? []).some((c) => c.cmd === 'agent_task_pause'));
    held.finish();
    await waitCardStatus(page, 'suspended');
    // Neither key opened the context meter's popover.
    assert.equal(await page.evaluate(() => document.querySelector('#chat-context-popover').hidden), true);
    await page.waitForSelector('.agent-card [data-agent-act="resume"]');
    assert.match(await cardText(page), /Waiting/);
    await shootBoth(page, shots, 'agent-card-paused', '.agent-card');

    fake.enqueue({ tokens: ['Two and two make four.'] });
    await page.click('.agent-card [data-agent-act="resume"]');
    await page.waitForSelector('.agent-card .agent-final');
    await waitCardStatus(page, 'completed');
    assert.match(await page.innerText('.agent-card .agent-final'), /four/);

    // A second task, paused the same way, is cancelled.
    await waitComposerReady(page);
    fake.enqueue(PLAN, { hold: true, ...call('calculator', { expression: '3+3' }) });
    const before = fake.requests.length;
    await typeAndSend(page, 'Add three and three');
    await fake.waitForRequests(before + 2);
    const second = fake.streams.filter((h) => h.answer.hold).at(-1);
    await page.waitForFunction(() => !document.querySelector('#chat-stop').hidden);
    await page.click('#chat-stop');
    await page.waitForFunction(() => (window.__calls ?? []).filter((c) => c.cmd === 'agent_task_pause').length === 2);
    second.finish();
    await page.waitForFunction(() => document.querySelectorAll('.agent-card [data-agent-act="cancel"]').length === 1);
    await page.click('.agent-card [data-agent-act="cancel"]');
    await page.waitForFunction(() => [...document.querySelectorAll('.agent-card')].map((c) => c.dataset.status).join() === 'completed,cancelled');
    await waitComposerReady(page);

    // A third, paused too, is traded for a plain answer to its message: the task is cancelled
    // and the message answered again without routing.
    fake.enqueue(PLAN, { hold: true, ...call('calculator', { expression: '4+4' }) });
    const third = fake.requests.length;
    await typeAndSend(page, 'Add four and four');
    await fake.waitForRequests(third + 2);
    const held3 = fake.streams.filter((h) => h.answer.hold).at(-1);
    await page.waitForFunction(() => !document.querySelector('#chat-stop').hidden);
    await page.click('#chat-stop');
    await page.waitForFunction(() => (window.__calls ?? []).filter((c) => c.cmd === 'agent_task_pause').length === 3);
    held3.finish();
    await page.waitForFunction(() => document.querySelectorAll('.agent-card [data-agent-act="answer-quickly"]').length === 1);
    fake.enqueue({ tokens: ['Four and four ', 'make eight.'] });
    await page.click('.agent-card [data-agent-act="answer-quickly"]');
    await page.waitForFunction(() => /make eight/.test([...document.querySelectorAll('#chat-messages .chat-msg-assistant')].at(-1)?.innerText ?? ''));
    const retry = (await page.evaluate(() => window.__calls)).find((c) => c.cmd === 'chat_retry');
    assert.equal(retry.args.skipRouting, true);
    assert.equal([...(await page.$$eval('.agent-card', (cs) => cs.map((c) => c.dataset.status)))].join(), 'completed,cancelled,cancelled');
  },

  // Every kind of job in the task centre with its status and blocker; a failed import retried,
  // a waiting agent task cancelled, a running download shown with its progress.
  async task_centre_lists_each_kind_with_its_blocker(s, host, shots) {
    const { page, fake, setup } = await openChat(s, host, { config: CONFIG, enterChat: false });
    shown = { page, fake };
    const doc = setup.documentIds[0];
    const now = new Date();
    const at = (minutes) => new Date(now.getTime() - minutes * 60000).toISOString();
    const rows = await s.control('/setup/task-rows', {
      processing: [
        { id: 'ocr-paused', document: doc, type: 'ocr', status: 'paused', createdAt: at(9) },
        { id: 'ocr-net', document: doc, type: 'ocr', status: 'failed', errorCode: 'CONNECT_TIMEOUT', createdAt: at(8) },
        { id: 'clean-q', document: doc, type: 'clean', status: 'failed', errorCode: 'QUALITY_GATE_FAILED', createdAt: at(7) },
      ],
      pushes: [{ document: doc, status: 'failed', execution: 'failed', errorCode: 'REMOTE_CONFLICT', createdAt: at(6) }],
      download: { label: 'bge-small-zh-v1.5', done: 300, total: 1000 },
      gpuProbe: { id: 'p1', steps: 4, done: 1, startedAt: at(1) },
    });
    assert.ok(!rows.error, rows.error);
    // A failed import: one of its two files is empty.
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'lorvex-batch-'));
    cleanups.push(() => fs.rmSync(folder, { recursive: true, force: true }));
    fs.writeFileSync(path.join(folder, 'good.md'), '# Good\n\nfine\n');
    fs.writeFileSync(path.join(folder, 'empty.md'), '');
    const imported = await s.backend('docs_import', { paths: [folder], recursive: true, resume: false, operationId: 'import_batch' });
    const empty = imported.parse_result.items.find((i) => i.status === 'failed');
    // An agent task waiting for an answer.
    const session = await s.backend('chat_session_create', { title: 'Tasks' });
    fake.enqueue(PLAN, call('ask_user', { question: 'Which format?', options: ['A', 'B'] }));
    const task = await s.backend('agent_task_start', { sessionId: session.id, goal: 'Prepare the report', attachmentIds: [], documentIds: [] });
    const waitRows = async (pred) => {
      for (let i = 0; i < 600; i++) {
        const list = await s.backend('tasks_list');
        if (pred(list)) return list;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error('the task list never showed the rows');
    };
    await waitRows((list) => list.some((r) => r.id === task.id && r.status === 'suspended'));

    await page.click('.nav-item[data-workspace="task-center"]', { force: true });
    await s.waitRoute(page, 'task-center');
    const card = (type, id) => `.task-card[data-task-type="${type}"][data-task-id="${id}"]`;
    await page.waitForSelector(card('agent', task.id));
    const expectations = [
      [card('ocr', 'ocr-paused'), /Paused/, /Credentials/],
      [card('ocr', 'ocr-net'), /Failed/, /Network/],
      [card('clean', 'clean-q'), /Failed/, /Quality/],
      [card('push', rows.pushIds[0]), /Push failed|Failed/, /Remote index/],
      [card('import', 'import_batch'), /Failed/, null],
      [card('agent', task.id), /Waiting/, /Needs confirmation/],
      [card('model_download', 'download:bge-small-zh-v1.5'), /Running|Processing/, null],
      [card('gpu_probe', 'gpu-probe:p1'), /Running|Processing/, null],
    ];
    for (const [selector, status, blocker] of expectations) {
      const textOf = (await page.innerText(selector)).replace(/\s+/g, ' ');
      assert.match(textOf, status, `${selector}: ${textOf}`);
      if (blocker) assert.match(textOf, blocker, `${selector}: ${textOf}`);
    }
    assert.match(await page.innerText(card('model_download', 'download:bge-small-zh-v1.5')), /30%/);
    assert.match(await page.innerText(card('ocr', 'ocr-net')), /network/i);
    await shootBoth(page, shots, 'task-centre', '#task-list');

    // The import: its empty file is put aside, the retry re-imports under the same id.
    await s.backend('docs_ignore_source', { sourceId: empty.source_id });
    await page.click(`${card('import', 'import_batch')} [data-act="retry"]`);
    await page.waitForFunction(() => /handed back/.test(document.getElementById('toast-container')?.innerText ?? ''));
    const retried = (await s.backend('tasks_list')).find((r) => r.id === 'import_batch');
    assert.equal(retried.status, 'succeeded');
    await page.waitForFunction((sel) => !document.querySelector(`${sel} [data-act="retry"]`), card('import', 'import_batch'));

    // The waiting agent task is cancelled from the centre.
    await page.click(`${card('agent', task.id)} [data-act="cancel"]`);
    await page.waitForSelector('#confirm-modal[open] #btn-confirm-ok');
    await page.click('#btn-confirm-ok');
    await page.waitForFunction((sel) => /Cancelled/.test(document.querySelector(sel)?.innerText ?? ''), card('agent', task.id));
    // A cleaning task is never replayed; the OCR task awaits the platform (not in this build).
    const clean = await s.control('/invoke', { cmd: 'tasks_resume', args: { taskType: 'clean', taskId: 'clean-q' } });
    assert.equal(clean.error?.code, 'USER_CONFIRMATION_REQUIRED');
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
        tasks: document.querySelector('#task-list')?.innerText,
        toasts: document.getElementById('toast-container')?.innerText,
        calls: (window.__calls ?? []).filter((c) => /agent|task/.test(c.cmd)).map((c) => JSON.stringify(c).slice(0, 200)),
      })).catch((e) => String(e));
      console.error('page at the failure:', JSON.stringify(state), 'model requests:', shown.fake.requests.length);
      const last = shown.fake.requests.at(-1)?.body?.messages ?? [];
      console.error('last request tail:', JSON.stringify(last.slice(-3)).slice(0, 3000));
    }
    throw error;
  } finally {
    for (const c of cleanups.splice(0)) c();
    if (shown) await shown.fake.close().catch(() => {});
    shown = null;
  }
}

await runCases(cases, (caseList ?? '').split(','), hostPath, runWithDiagnosis);
