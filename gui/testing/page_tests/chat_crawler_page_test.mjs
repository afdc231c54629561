// Browser tests of the chat's crawl cards on the real page against the real back end of the page
// test host: a plan row (as the crawl plan tool writes it) shows its card with the crawl window
// check, starts as a job that the crawler scheduler runs (here it fails at the dataset profile
// without a key and leaves its conclusion), and a running job's card follows the crawler events
// and stops. Each view is looked at in screenshots 1200 and 960 px wide.
//
// Usage: node chat_crawler_page_test.mjs <case>[,<case>...] <path of lorvex_page_test_host>
import assert from 'node:assert/strict';
import path from 'node:path';
import { runCases, waitInPage } from './page_harness.mjs';
import { openChat } from './chat_page_test.mjs';

const [caseList, hostPath] = process.argv.slice(2);

let shown = null;

// The dataset profile points at a loopback port where nothing listens (it has no key either), so
// a started crawl fails at its first dataset call without leaving this machine.
const DATASET_PROFILE = `[[mcp_rag.profiles]]
id = "default-dataset"
name = "Datasets"
endpoint = "http://127.0.0.1:9/mcp"
enabled = true
`;

const currentSession = (page) => page.evaluate(async () => {
  const { crawlerManager } = await import('/js/crawler-manager.js');
  return crawlerManager.visibleSession;
});

// The session's state read again, as after a turn.
const refresh = (page, sessionId) => page.evaluate(async (id) => {
  const { crawlerManager } = await import('/js/crawler-manager.js');
  await crawlerManager.refresh(id);
}, sessionId);

async function rows(s, body) {
  const answer = await s.control('/setup/task-rows', body);
  assert.equal(answer.error, undefined, JSON.stringify(answer));
}

async function shoot(page, shots, name) {
  for (const width of [1200, 960]) {
    await page.setViewportSize({ width, height: 800 });
    await page.screenshot({ path: path.join(shots, `${name}-${width}.png`) });
  }
  await page.setViewportSize({ width: 1200, height: 800 });
}

const cases = {};

cases.chat_crawl_plan_card_checks_the_window_and_starts = async (s, host, shots) => {
  const opened = await openChat(s, host, { config: DATASET_PROFILE });
  shown = opened;
  const { page } = opened;
  await waitInPage(page, 'the crawler manager to show a session', async () => (await import('/js/crawler-manager.js')).crawlerManager.visibleSession !== null);
  const session = await currentSession(page);
  await rows(s, { crawlerPlans: [{ id: 'plan-1', session, goal: 'Collect the coffee shops of Hangzhou with their addresses',
    dataset: 'Shops', windowMinutes: 10, fields: [{ code: 'name', name: 'Name', required: true }, { code: 'address', name: 'Address' }] }] });
  await refresh(page, session);
  const card = await page.waitForSelector('#chat-crawler-cards .crawler-plan-card');
  assert.match(await card.innerText(), /Web collection plan[\s\S]*Collect the coffee shops[\s\S]*Shops[\s\S]*Name\s*required[\s\S]*Address/);
  assert.equal(await page.inputValue('.crawler-window-input'), '10');
  assert.equal(await page.textContent('.crawler-window-note'), 'The collection stops after at most 10 minutes.');
  assert.match(await page.textContent('.crawler-footnote'), /Limits: 50 records, 40 pages, 12 searches, 60 model calls\./);
  await shoot(page, shots, 'crawl-plan-card');

  // A fraction is refused until plus makes a whole minute of it; presets and the limits.
  await page.fill('.crawler-window-input', '2.5');
  assert.equal(await page.isDisabled('[data-crawler-action="start"]'), true);
  assert.match(await page.textContent('.crawler-window-note'), /integer between 1 and 60/);
  await page.click('[data-crawler-step="1"]');
  assert.equal(await page.inputValue('.crawler-window-input'), '6');
  assert.equal(await page.isEnabled('[data-crawler-action="start"]'), true);
  await page.click('[data-crawler-preset="30"]');
  assert.equal(await page.inputValue('.crawler-window-input'), '30');
  assert.equal(await page.getAttribute('[data-crawler-preset="30"]', 'class'), 'btn btn-ghost btn-sm crawler-preset is-active');
  await page.fill('.crawler-window-input', '60');
  assert.equal(await page.isDisabled('[data-crawler-step="1"]'), true);
  // A longer window than the plan's is refused by the back end; the card stays.
  await page.click('[data-crawler-action="start"]');
  await page.waitForSelector('#toast-container .toast-error');
  assert.ok(await page.$('#chat-crawler-cards .crawler-plan-card'));

  // Started within the plan's window: the job runs and fails at the dataset profile without a
  // key; its card leaves and its conclusion joins the conversation.
  await page.fill('.crawler-window-input', '5');
  await page.click('[data-crawler-action="start"]');
  await page.waitForFunction(() => !document.querySelector('#chat-crawler-cards .crawler-plan-card'));
  await page.waitForFunction(() => document.querySelector('#chat-crawler-cards').hidden);
  const state = await s.backend('crawler_state', { sessionId: session });
  assert.deepEqual(state, { plan: null, job: null });
  await waitInPage(page, 'the failure notice among the messages', async (id) => {
    const { Api } = await import('/js/api.js');
    const r = await Api.chatSessionGet({ sessionId: id });
    return (r?.messages ?? []).some((m) => m.role === 'assistant' && /Collection failed: Shops/.test(m.content));
  }, session);
};

cases.chat_crawl_job_card_follows_events_and_stops = async (s, host, shots) => {
  const opened = await openChat(s, host, { config: DATASET_PROFILE });
  shown = opened;
  const { page } = opened;
  await waitInPage(page, 'the crawler manager to show a session', async () => (await import('/js/crawler-manager.js')).crawlerManager.visibleSession !== null);
  const session = await currentSession(page);
  const now = Date.now();
  const startedAt = new Date(now - 60_000).toISOString();
  const deadlineAt = new Date(now + 4 * 60_000).toISOString();
  await rows(s, {
    crawlerPlans: [{ id: 'plan-2', session, goal: 'Collect tea houses', dataset: 'Tea houses', fields: [{ code: 'name', name: 'Name', required: true }] }],
    crawlerJobs: [{ id: 'job-2', plan: 'plan-2', session, status: 'running', dataset: 'Tea houses', goal: 'Collect tea houses',
      windowMinutes: 5, startedAt, deadlineAt, recordsCreated: 2, pagesFetched: 3 }],
  });
  await refresh(page, session);
  const card = await page.waitForSelector('#chat-crawler-cards .crawler-job-card');
  assert.match(await card.innerText(), /Tea houses[\s\S]*Collecting[\s\S]*Stop[\s\S]*Collect tea houses/);
  assert.match(await page.textContent('.crawler-remaining'), /^[34]:\d\d left$/);
  assert.equal(await page.textContent('[data-crawler-count="recordsCreated"]'), '2');
  const share = Number(await page.getAttribute('.crawler-bar', 'aria-valuenow'));
  assert.ok(share >= 19 && share <= 22, String(share));

  // Events of the job: progress and the latest page.
  const job = { id: 'job-2', planId: 'plan-2', sessionId: session, status: 'running', datasetName: 'Tea houses',
    goal: 'Collect tea houses', windowMinutes: 5, deadlineAt, startedAt, finishedAt: null, recordsCreated: 4,
    recordsUpdated: 1, recordsSkipped: 2, pagesFetched: 7, searchesUsed: 2, modelCalls: 8, errorCode: null,
    errorDetail: null, createdAt: startedAt, updatedAt: startedAt };
  await s.control('/emit', { name: 'lorvex://crawler-progress', payload: job });
  await s.control('/emit', { name: 'lorvex://crawler-item', payload: { jobId: 'job-2', url: 'https://tea.example/west-lake', title: 'West Lake Tea House', recordId: '9', status: 'created', errorCode: null, createdAt: startedAt } });
  await page.waitForFunction(() => document.querySelector('[data-crawler-count="recordsCreated"]').textContent === '4' &&
    document.querySelector('.crawler-last-page')?.textContent === 'West Lake Tea House');
  assert.equal(await page.textContent('[data-crawler-count="pagesFetched"]'), '7');
  await shoot(page, shots, 'crawl-job-card');

  // Stop: no worker holds this job, so the back end cancels its row; the card shows the end,
  // then leaves.
  await page.click('[data-crawler-action="stop"]');
  await page.waitForFunction(() => document.querySelector('.crawler-status')?.dataset.status === 'cancelled');
  assert.equal(await page.textContent('.crawler-status'), 'Stopped');
  await page.waitForFunction(() => document.querySelector('#chat-crawler-cards').hidden);
  const stored = await s.backend('crawler_stop', { jobId: 'job-2' });
  assert.equal(stored.status, 'cancelled');
};

async function runWithDiagnosis(s, host, shots, caseName) {
  shown = null;
  try {
    await cases[caseName](s, host, shots);
  } catch (error) {
    if (shown) {
      await shown.page.screenshot({ path: path.join(shots, `${caseName}-failed.png`) }).catch(() => {});
      const state = await shown.page.evaluate(() => ({
        cards: document.querySelector('#chat-crawler-cards')?.outerHTML?.slice(0, 2000),
        toasts: document.getElementById('toast-container')?.innerText,
      })).catch((e) => String(e));
      console.error('page at the failure:', JSON.stringify(state));
    }
    throw error;
  } finally {
    if (shown) await shown.fake.close().catch(() => {});
    shown = null;
  }
}

await runCases(cases, (caseList ?? '').split(','), hostPath, runWithDiagnosis);
