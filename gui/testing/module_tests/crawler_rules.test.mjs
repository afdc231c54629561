// The crawl card rules: typed windows, stepping, the window share and time left, outcome texts,
// and merging events into a session's view.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  isJobActive, jobErrorKey, jobOf, mergeJob, parseWindow, remainingText, stepWindow, windowShare,
} from '../../../ui/js/crawler-rules.js';

test('typed windows are whole minutes from 1 to 60', () => {
  const cases = [['5', 5], [' 60 ', 60], ['1', 1], ['0', null], ['61', null], ['2.5', null],
    ['', null], ['abc', null], ['-3', null]];
  for (const [raw, want] of cases) assert.equal(parseWindow(raw), want, raw);
  assert.equal(stepWindow('2.5', 1), 6);  // an invalid value steps from the default
  assert.equal(stepWindow('60', 1), 60);
  assert.equal(stepWindow('1', -1), 1);
  assert.equal(stepWindow('10', -1), 9);
});

test('the window share and the time left follow the job', () => {
  const start = Date.parse('2026-03-01T10:00:00.000Z');
  const job = { status: 'running', startedAt: '2026-03-01T10:00:00.000Z', deadlineAt: '2026-03-01T10:10:00.000Z' };
  assert.equal(windowShare(job, start + 150_000), 0.25);
  assert.equal(remainingText(job, start + 150_000), '7:30');
  assert.equal(remainingText(job, start + 11 * 60_000), '0:00');
  assert.equal(windowShare({ ...job, status: 'completed' }, start), 1);
  assert.equal(windowShare({ ...job, status: 'cancelled', finishedAt: '2026-03-01T10:05:00.000Z' }, start + 9e9), 0.5);
  assert.equal(windowShare({ status: 'queued', deadlineAt: job.deadlineAt }, start), 0);
  assert.equal(isJobActive({ status: 'queued' }), true);
  assert.equal(isJobActive({ status: 'interrupted' }), false);
});

test('outcome codes fall back to the general failure', () => {
  const keys = new Set(['gui.crawler.finish.CRAWLER_NO_RESULTS', 'gui.crawler.error.timeout']);
  const has = (k) => keys.has(k);
  assert.equal(jobErrorKey('CRAWLER_NO_RESULTS', has), 'gui.crawler.finish.CRAWLER_NO_RESULTS');
  assert.equal(jobErrorKey('timeout', has), 'gui.crawler.error.timeout');
  assert.equal(jobErrorKey('SOMETHING', has), 'gui.crawler.error.internal');
  assert.equal(jobErrorKey(null, has), null);
});

test('events merge into the job of the view and never revive an ended one', () => {
  const view = { plan: null, job: { id: 'j', status: 'running', recordsCreated: 1, goal: 'g' } };
  const progressed = mergeJob(view, jobOf({ id: 'j', status: 'running', recordsCreated: 3 }));
  assert.equal(progressed.job.recordsCreated, 3);
  assert.equal(progressed.job.goal, 'g');
  const ended = mergeJob(progressed, jobOf({ jobId: 'j', code: 'X', status: 'failed' }));
  assert.equal(ended.job.status, 'failed');
  const late = mergeJob(ended, jobOf({ id: 'j', status: 'running' }));
  assert.equal(late.job.status, 'failed');
  assert.equal(jobOf({ code: 'x' }), null);
  assert.equal(mergeJob(view, jobOf({ id: 'k', status: 'queued' })).job.id, 'k');
});
