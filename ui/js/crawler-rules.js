// Page-free rules of the chat's crawl cards: the crawl window a user types, the share of a job's
// window that has passed and the time left, which statuses are active, and how a crawler event
// or command answer merges into a session's view ({ plan, job, lastItem }).

export const WINDOW_MIN = 1;
export const WINDOW_MAX = 60;
export const WINDOW_DEFAULT = 5;
export const WINDOW_PRESETS = Object.freeze([1, 5, 10, 30]);

export function isJobActive(job) {
  return !!job && (job.status === 'queued' || job.status === 'running');
}

// The typed window as whole minutes in range, or null (empty, fractional, outside 1..60).
export function parseWindow(raw) {
  const s = String(raw ?? '').trim();
  if (!/^\d+$/.test(s)) return null;
  const n = Number(s);
  return n >= WINDOW_MIN && n <= WINDOW_MAX ? n : null;
}

// Minus and plus step from the current value (the default when it is invalid), clamped.
export function stepWindow(raw, delta) {
  const base = parseWindow(raw) ?? WINDOW_DEFAULT;
  return Math.min(WINDOW_MAX, Math.max(WINDOW_MIN, base + delta));
}

function instant(value) {
  const ms = Date.parse(value ?? '');
  return Number.isFinite(ms) ? ms : null;
}

// The share of the window that has passed, 0..1: full for completed and expired jobs, measured
// to the finish time for other ended jobs, 0 without a valid start and deadline.
export function windowShare(job, now = Date.now()) {
  if (!job) return 0;
  if (job.status === 'completed' || job.status === 'expired') return 1;
  const start = instant(job.startedAt);
  const deadline = instant(job.deadlineAt);
  if (start === null || deadline === null || deadline <= start) return 0;
  const end = isJobActive(job) ? now : (instant(job.finishedAt) ?? now);
  return Math.min(1, Math.max(0, (end - start) / (deadline - start)));
}

// The time left until the deadline as m:ss (0:00 once passed or unknown).
export function remainingText(job, now = Date.now()) {
  const deadline = instant(job?.deadlineAt);
  const seconds = deadline === null ? 0 : Math.max(0, Math.floor((deadline - now) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

// The catalogue key that explains an outcome code: a finish text, else an error text, else the
// general failure (`has` tells whether the catalogue holds a key).
export function jobErrorKey(code, has) {
  if (!code) return null;
  if (has(`gui.crawler.finish.${code}`)) return `gui.crawler.finish.${code}`;
  if (has(`gui.crawler.error.${code}`)) return `gui.crawler.error.${code}`;
  return 'gui.crawler.error.internal';
}

const JOB_KEYS = ['id', 'planId', 'sessionId', 'status', 'datasetName', 'goal', 'windowMinutes',
  'deadlineAt', 'startedAt', 'finishedAt', 'recordsCreated', 'recordsUpdated', 'recordsSkipped',
  'pagesFetched', 'searchesUsed', 'modelCalls', 'errorCode', 'errorDetail', 'createdAt', 'updatedAt'];

// The job fields of an event or answer, its id taken from `id` or else `jobId`.
export function jobOf(payload) {
  if (!payload || typeof payload !== 'object') return null;
  const id = payload.id ?? payload.jobId;
  if (!id) return null;
  const job = {};
  for (const k of JOB_KEYS) if (k in payload) job[k] = payload[k];
  job.id = id;
  return job;
}

// A view with the job merged in (the same job updated, another job replacing it); a final job
// never goes back to an active status.
export function mergeJob(view, job) {
  const current = view?.job ?? null;
  let next = job;
  if (current && current.id === job.id) {
    next = { ...current, ...job };
    if (!isJobActive(current) && isJobActive(next)) next.status = current.status;
  }
  return { ...(view ?? {}), job: next };
}
