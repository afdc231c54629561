// The page-free rules of agent tasks: how a lorvex://agent-… event or a detail read changes the
// page's view of a task, and what a task card shows (status badge, step texts, token and cache
// pills, the budget warning, step titles, blocked deliveries, the pending deliverable, the
// actions). Nothing here touches the DOM or the command client, so node tests it alone.
export const TERMINAL_STATUSES = Object.freeze(['completed', 'failed', 'cancelled']);
export const isTerminal = (status) => TERMINAL_STATUSES.includes(status);
// A task that holds the session's composer: it runs or waits to run.
export const runsNow = (status) => status === 'queued' || status === 'planning' || status === 'running';

export const STATUS_META = Object.freeze({
  queued: ['gui.agent.status_queued', 'warning'],
  planning: ['gui.agent.status_planning', 'info'],
  running: ['gui.agent.status_running', 'info'],
  suspended: ['gui.agent.status_suspended', 'warning'],
  delivering: ['gui.agent.status_delivering', 'info'],
  waiting_input: ['gui.agent.status_waiting_input', 'warning'],
  interrupted: ['gui.agent.status_interrupted', 'warning'],
  delivery_failed: ['gui.agent.status_delivery_failed', 'danger'],
  pending: ['gui.agent.status_pending', 'neutral'],
  completed: ['gui.agent.status_completed', 'success'],
  succeeded: ['gui.agent.status_completed', 'success'],
  failed: ['gui.agent.status_failed', 'danger'],
  cancelled: ['gui.agent.status_cancelled', 'neutral'],
});

export function statusMeta(status) {
  return STATUS_META[status] ?? ['gui.agent.status_pending', 'neutral'];
}

const text = (v) => (typeof v === 'string' && v !== '' ? v : null);
const num = (v, d = 0) => (Number.isFinite(Number(v)) ? Number(v) : d);

// --- The view of one task -------------------------------------------------------------------

export function stepKey(step) {
  return `${num(step?.stepIndex)}|${step?.toolCallId ?? ''}`;
}

// A step row as the card reads it, from an event or a stored step.
function stepRow(s) {
  return {
    stepIndex: num(s.stepIndex),
    toolCallId: s.toolCallId ?? null,
    thought: s.thought ?? null,
    tool: s.tool ?? null,
    toolArguments: s.toolArguments ?? null,
    argumentsPreview: s.argumentsPreview ?? null,
    status: s.status ?? 'running',
    resultSummary: s.resultSummary ?? s.summary ?? null,
    artifactId: s.artifactId ?? null,
    createdAt: s.createdAt ?? null,
    finishedAt: s.finishedAt ?? null,
  };
}

// Steps by (step index, tool call id), ordered by step index; `preferOld` keeps the known values
// of a step already there (a live step over a stored read).
export function upsertStep(steps, incoming, { preferOld = false } = {}) {
  const row = stepRow(incoming);
  const key = stepKey(row);
  const out = [...(steps ?? [])];
  const at = out.findIndex((s) => stepKey(s) === key);
  if (at < 0) {
    out.push(row);
  } else {
    const merged = { ...out[at] };
    for (const [k, v] of Object.entries(row)) {
      if (v === null || v === undefined) continue;
      if (preferOld && merged[k] !== null && merged[k] !== undefined) continue;
      merged[k] = v;
    }
    out[at] = merged;
  }
  return out.sort((a, b) => a.stepIndex - b.stepIndex);
}

// A stored task (list or detail read) as the page's view; fields it lacks get their empty value.
export function viewOf(task) {
  const v = { ...task };
  v.id = task.id ?? task.taskId;
  v.steps = (Array.isArray(task.steps) ? task.steps : []).map(stepRow).sort((a, b) => a.stepIndex - b.stepIndex);
  v.artifacts = Array.isArray(task.artifacts) ? task.artifacts : [];
  v.solutions = Array.isArray(task.solutions) ? task.solutions : [];
  v.plan = task.plan && Array.isArray(task.plan.phases) ? task.plan : { phases: [] };
  v.delivery = task.delivery ?? { items: [], total: 0, succeeded: 0, failed: 0, pending: 0, active: false };
  v.tokenUsage = task.tokenUsage ?? { prompt: 0, completion: 0, cached: 0, cacheBase: 0 };
  v.deck = task.deck ?? null;
  v.ask = task.ask ?? null;
  v.askAnswered = task.askAnswered ?? null;
  v.overallStatus = task.overallStatus ?? task.status;
  return v;
}

// Members a detail read always carries when the task has them; absent ones keep the view's.
const CLEARED_WHEN_ABSENT = ['suspendReason', 'ask'];

// A detail read merged into the view: steps by key, a live step's known values winning; a read
// older than the view (by updatedAt) keeps the view's other fields; otherwise absent fields keep
// their values, except the suspend reason and the question, which are cleared.
export function mergeDetail(view, detail) {
  const fresh = viewOf(detail);
  if (!view) return fresh;
  let steps = view.steps ?? [];
  for (const s of fresh.steps) steps = upsertStep(steps, s, { preferOld: true });
  const older = text(detail.updatedAt) !== null && text(view.updatedAt) !== null && detail.updatedAt < view.updatedAt;
  if (older) {
    const artifacts = mergeArtifacts(view.artifacts, fresh.artifacts);
    return { ...view, steps, artifacts, solutions: fresh.solutions.length ? fresh.solutions : view.solutions };
  }
  const merged = { ...view };
  for (const [k, v] of Object.entries(detail)) {
    if (v !== undefined) merged[k] = fresh[k] ?? v;
  }
  for (const k of CLEARED_WHEN_ABSENT) if (!(k in detail)) merged[k] = null;
  merged.steps = steps;
  merged.artifacts = mergeArtifacts(view.artifacts, fresh.artifacts);
  if (!('askAnswered' in detail)) merged.askAnswered = view.askAnswered ?? null;
  return merged;
}

function mergeArtifacts(a, b) {
  const out = [...(a ?? [])];
  for (const x of b ?? []) if (!out.some((y) => y.id === x.id)) out.push(x);
  return out;
}

// One lorvex://agent-… event applied to the view; returns the new view. `now` is the page's
// time text, used when the payload carries no update time.
export function applyAgentEvent(view, kind, payload, now) {
  const p = payload ?? {};
  const v = { ...viewOf(view ?? { id: p.taskId, status: 'queued' }) };
  switch (kind) {
    case 'status':
      v.status = p.status ?? v.status;
      v.suspendReason = p.suspendReason ?? null;
      for (const k of ['currentStep', 'maxSteps', 'progress', 'tokenUsage', 'tokenBudget', 'delivery', 'overallStatus']) {
        if (p[k] !== undefined && p[k] !== null) v[k] = p[k];
      }
      if (v.status === 'running' || v.status === 'planning') v.finishedAt = null;
      break;
    case 'plan':
      if (p.plan) v.plan = p.plan;
      if (p.progress !== undefined) v.progress = p.progress;
      break;
    case 'step':
      v.steps = upsertStep(v.steps, p);
      break;
    case 'ask':
      v.ask = { toolCallId: p.toolCallId ?? null, question: p.question ?? '', options: p.options ?? [], recommendedIndex: p.recommendedIndex ?? null };
      v.askAnswered = null;
      v.status = 'suspended';
      v.suspendReason = 'ask';
      break;
    case 'deck':
      if (p.deck) v.deck = { title: p.deck.title ?? '', pages: p.deck.pages ?? [] };
      break;
    case 'artifact':
      if (!v.artifacts.some((a) => a.id === p.artifactId)) {
        v.artifacts = [...v.artifacts, { id: p.artifactId, title: p.title ?? '', summary: p.summary ?? '' }];
      }
      break;
    case 'done':
      v.finalAnswer = p.finalAnswer ?? null;
      v.truncated = !!p.truncated;
      v.resultMessageId = p.resultMessageId ?? v.resultMessageId ?? null;
      if (p.tokenUsage) v.tokenUsage = p.tokenUsage;
      if (p.tokenBudget !== undefined) v.tokenBudget = p.tokenBudget;
      v.status = 'completed';
      v.suspendReason = null;
      v.ask = null;
      break;
    case 'error':
      v.status = 'failed';
      v.errorCode = p.code ?? null;
      v.errorDetail = p.detail ?? null;
      v.errorMessage = p.message ?? null;
      break;
    default:
      return v;
  }
  // The overall status follows the status, except for a completed task with deliveries, whose
  // overall status the back end derives from them.
  if (!(v.status === 'completed' && (v.delivery?.items?.length ?? 0) > 0)) v.overallStatus = v.status;
  v.updatedAt = text(p.updatedAt) ?? now;
  return v;
}

// --- What the card shows --------------------------------------------------------------------

// [key, params] of the head's step text.
export function stepProgressText(task) {
  const current = num(task.currentStep);
  if (num(task.maxSteps) > 0) return ['gui.agent.step_progress', { current, total: num(task.maxSteps) }];
  if (isTerminal(task.status)) return ['gui.agent.step_progress_completed', { current }];
  return ['gui.agent.step_progress_unbounded', { current }];
}

// The token pill and the budget warning: null when no token was used.
export function tokenFigures(task) {
  const u = task.tokenUsage ?? {};
  const used = num(u.prompt) + num(u.completion);
  if (used <= 0) return null;
  const budget = num(task.tokenBudget);
  return { used, budget, warning: budget > 0 && used * 100 >= budget * 80 };
}

// The cache pill's percent, or null when none is shown (no base, or no hit).
export function cachePercent(task) {
  const u = task.tokenUsage ?? {};
  const base = num(u.cacheBase);
  if (base <= 0) return null;
  const cached = Math.min(num(u.cached), base);
  const percent = Math.round((cached * 100) / base);
  return percent > 0 ? percent : null;
}

export function planPercent(task) {
  return Math.max(0, Math.min(100, Math.round(num(task.progress))));
}

export function phaseCounts(phase) {
  const items = Array.isArray(phase?.items) ? phase.items : [];
  return { done: items.filter((i) => i.status === 'completed').length, total: items.length };
}

// Whether a phase starts open: the task is not over, and the phase is not complete or has a
// running item.
export function phaseOpenByDefault(task, phase) {
  if (isTerminal(task.status)) return false;
  const { done, total } = phaseCounts(phase);
  return done < total || (phase.items ?? []).some((i) => i.status === 'running');
}

const HIDDEN_STEP_TOOLS = new Set(['plan_create', 'plan_step_update', 'current_datetime']);
export const shownSteps = (task) => (task.steps ?? []).filter((s) => !HIDDEN_STEP_TOOLS.has(s.tool));

// A step's arguments as an object: given as one, or parsed from JSON text.
export function stepArguments(step) {
  const raw = step?.toolArguments ?? step?.arguments;
  if (raw && typeof raw === 'object') return raw;
  if (typeof raw === 'string') {
    try {
      const parsed = JSON.parse(raw);
      return parsed && typeof parsed === 'object' ? parsed : null;
    } catch {
      return null;
    }
  }
  return null;
}

// [key, params] of a step's title by its tool. Params that are keys themselves are given as
// { $key } so the caller renders them.
export function stepTitle(step) {
  const tool = step?.tool ?? null;
  const a = stepArguments(step) ?? {};
  const preview = step?.argumentsPreview ?? '';
  if (!tool) return ['gui.agent.step_running', {}];
  if (tool === 'web_search') {
    return ['gui.agent.step_labeled', { label: { $key: 'gui.chat.web_searching' }, value: a.query ?? a.q ?? preview }];
  }
  if (tool === 'fetch_web_page' || tool === 'web_fetch') {
    const target = a.url ?? a.title ?? null;
    return target ? ['gui.agent.step_labeled', { label: { $key: 'gui.chat.web_source_open' }, value: target }]
      : ['gui.chat.web_sources_title', {}];
  }
  if (tool === 'read_artifact') {
    return ['gui.agent.step_labeled', { label: { $key: 'gui.agent.deliverable_title' }, value: a.title ?? a.artifact_id ?? a.id ?? preview }];
  }
  if (tool.includes('kb') || tool.includes('knowledge')) {
    const query = a.query ?? a.keyword ?? null;
    return query ? ['gui.agent.step_kb_search_query', { query }] : ['gui.agent.step_kb_search', {}];
  }
  if (tool === 'deck_set_slide') return ['gui.agent.step_deck_write', { page: a.position ?? '', title: a.slide?.title ?? a.title ?? '' }];
  if (tool === 'deck_remove_slide') return ['gui.agent.step_deck_remove', { page: a.position ?? '' }];
  if (tool === 'delivery_prepare') {
    const items = Array.isArray(a.items) ? a.items : [];
    return ['gui.agent.step_delivery_prepare', { count: items.length, pictures: items.filter((i) => i?.kind === 'image').length }];
  }
  return ['gui.agent.step_call_tool', { tool }];
}

export const STEP_STATUS_KEYS = Object.freeze({
  running: 'gui.agent.step_running', succeeded: 'gui.agent.step_succeeded', failed: 'gui.agent.step_failed',
  rejected: 'gui.agent.step_rejected', cancelled: 'gui.agent.step_cancelled',
});

export const DELIVERY_KIND_KEYS = Object.freeze({
  image: 'gui.agent.delivery_kind_image', video: 'gui.agent.delivery_kind_video', pptx: 'gui.agent.delivery_kind_pptx',
  pdf: 'gui.agent.delivery_kind_pdf', revise_pptx: 'gui.agent.delivery_kind_revise_pptx',
});
export const deliveryKindKey = (kind) => DELIVERY_KIND_KEYS[kind] ?? 'gui.agent.delivery_kind_other';

const DELIVERY_ERROR_KEYS = Object.freeze({
  CHAT_DELIVERY_TOOL_UNAVAILABLE: 'gui.agent.delivery_error_unavailable',
  CHAT_DELIVERY_IMAGE_FAILED: 'gui.agent.delivery_error_image',
  CHAT_DELIVERY_NO_CONTAINER: 'gui.agent.delivery_error_container',
  DELIVERY_DEPENDENCY_NOT_MET: 'gui.agent.delivery_error_dependency',
});
export const deliveryErrorKey = (code) => DELIVERY_ERROR_KEYS[code] ?? 'gui.agent.delivery_error_generic';

// The titles of the items a pending item still waits for; empty when it is not blocked.
export function blockingItems(item, items) {
  if (item?.state !== 'pending') return [];
  const byId = new Map((items ?? []).map((i) => [i.id, i]));
  return (item.dependsOn ?? []).map((id) => byId.get(id)).filter((d) => d && d.state !== 'succeeded').map((d) => d.title ?? d.id);
}

// The pictures the deliveries made.
export const madePictures = (task) => (task.delivery?.items ?? [])
  .filter((i) => i.kind === 'image' && i.state === 'succeeded' && i.attachmentId);

// The deliverable is on its way: no answer yet, the task running or planning, and its plan done
// (by progress, or by every item completed once a step was taken).
export function deliverablePending(task) {
  if (text(task.finalAnswer) !== null) return false;
  if (task.status !== 'running' && task.status !== 'planning') return false;
  if (num(task.progress) >= 100) return true;
  const items = (task.plan?.phases ?? []).flatMap((p) => p.items ?? []);
  return (task.steps ?? []).length > 0 && items.length > 0 && items.every((i) => i.status === 'completed');
}

// The actions a card offers.
export function cardActions(task) {
  const reason = task.suspendReason;
  const suspendedResumable = task.status === 'suspended' && (reason === 'paused' || reason === 'interrupted');
  return {
    resume: suspendedResumable,
    cancel: suspendedResumable,
    answerQuickly: (runsNow(task.status) || task.status === 'suspended') && !!task.userMessageId,
  };
}

// The ids of the answers that are tasks' hidden conclusions.
export const hiddenResultIds = (tasks) => new Set((tasks ?? []).map((t) => t.resultMessageId).filter(Boolean));
