// The page-wide registry of agent tasks (`agentTaskManager`, one for the page's lifetime): the
// view of every task the page knows, kept current by the lorvex://agent-… events, and the
// actions on tasks. The chat view subscribes for its open session and draws the cards; the
// registry outlives it, so a task that runs while the chat is closed toasts its question, its
// result or its failure.
//
// Invariants:
// - an event for a task the page does not know waits for that task's detail read, then applies
//   in arrival order; a detail read older than the view never undoes a newer event;
// - one detail read per task at a time; a solutions refresh asked for during one runs once more
//   after it, so the card ends on the latest stored answers;
// - a vault change forgets everything (another vault owns other sessions) and reads that vault's
//   unfinished tasks; the status poll that repeats the same vault changes nothing.
// Failed reads are silent (no vault yet, or the task is gone); action failures reject to the
// caller, which toasts them.
import { Api, LorvexEvents } from './api.js';
import { text } from './i18n.js';
import { applyAgentEvent, isTerminal, mergeDetail, runsNow, viewOf } from './agent-task-rules.js';

export const AGENT_EVENTS = Object.freeze({
  status: LorvexEvents.agentStatus,
  plan: LorvexEvents.agentPlan,
  step: LorvexEvents.agentStep,
  ask: LorvexEvents.agentAsk,
  artifact: LorvexEvents.agentArtifact,
  deck: LorvexEvents.agentDeck,
  done: LorvexEvents.agentDone,
  error: LorvexEvents.agentError,
});

const ASK_TOAST_MS = 7000;
const DONE_TOAST_MS = 6000;
const FAILED_TOAST_MS = 7000;

export class AgentTaskManager {
  // `api` (the command methods) and `listen(eventName, handler(payload))` default to the command
  // client; `toast` and `navigate` to the store given to init.
  constructor({ api, listen, toast, navigate, now } = {}) {
    this.api = api ?? Api;
    this.listen = listen ?? ((name, handler) => Api.listen(name, (e) => handler(e?.payload)));
    this.toastFn = toast ?? null;
    this.navigateFn = navigate ?? null;
    this.now = now ?? (() => new Date().toISOString());
    this.store = null;
    this.tasks = new Map();
    this.listeners = new Map();
    this.visibleSession = null;
    this.reads = new Map();       // task id -> the detail read in flight
    this.waiting = new Map();     // task id -> events that wait for its first read
    this.solutionReads = new Map(); // task id -> { running, again }
    this.vaultKey = null;
    this.generation = 0;
    this.releases = [];
    this.initialized = false;
  }

  // Subscribes to the events and reads the unfinished tasks; a second call changes nothing.
  init(store) {
    if (this.initialized) return Promise.resolve();
    this.initialized = true;
    this.store = store ?? null;
    const status = this.store?.get?.('vaultStatus');
    this.vaultKey = vaultKeyOf(status);
    this.store?.on?.('vaultStatus', (s) => {
      const key = vaultKeyOf(s);
      if (key === this.vaultKey) return;
      const had = this.vaultKey !== null;
      this.vaultKey = key;
      if (had) this.reset();
      if (key !== null) this.loadRunning();
    });
    const subscriptions = Object.entries(AGENT_EVENTS).map(async ([kind, name]) => {
      try {
        const release = await this.listen(name, (payload) => this.handleEvent(kind, payload));
        if (typeof release === 'function') this.releases.push(release);
      } catch (error) {
        console.error(`Agent event subscription failed: ${name}`, error?.code ?? error);
      }
    });
    const ready = Promise.all(subscriptions).then(() => undefined);
    if (this.vaultKey !== null || !this.store) this.loadRunning();
    return ready;
  }

  // --- Queries -------------------------------------------------------------------------------

  task(id) { return this.tasks.get(id) ?? null; }

  tasksFor(sessionId) {
    return [...this.tasks.values()].filter((t) => t.sessionId === sessionId)
      .sort((a, b) => String(a.createdAt ?? '').localeCompare(String(b.createdAt ?? '')));
  }

  // A task of the session runs or waits to run (the composer waits meanwhile).
  hasActiveTask(sessionId) { return this.tasksFor(sessionId).some((t) => runsNow(t.status)); }

  // The deliveries of a task of the session still have work ahead.
  hasDeliveryAhead(sessionId) { return this.tasksFor(sessionId).some((t) => !!t.delivery?.active); }

  deliveryWaitingInput(sessionId) {
    return this.tasksFor(sessionId).some((t) => !!t.delivery?.active &&
      (t.delivery.items ?? []).some((i) => i.state === 'waiting_input'));
  }

  // Tokens the session's tasks used.
  taskTokens(sessionId) {
    return this.tasksFor(sessionId).reduce((n, t) => n + Number(t.tokenUsage?.prompt ?? 0) + Number(t.tokenUsage?.completion ?? 0), 0);
  }

  // --- Subscriptions ---------------------------------------------------------------------------

  setVisibleSession(sessionId) { this.visibleSession = sessionId ?? null; }

  subscribe(sessionId, listener) {
    this.listeners.set(sessionId, listener);
    this.#notifySession(sessionId);
  }

  unsubscribe(sessionId, listener) {
    if (!listener || this.listeners.get(sessionId) === listener) this.listeners.delete(sessionId);
  }

  forgetSession(sessionId) {
    for (const [id, t] of this.tasks) if (t.sessionId === sessionId) this.tasks.delete(id);
    this.listeners.delete(sessionId);
  }

  reset() {
    this.generation += 1;
    this.tasks.clear();
    this.reads.clear();
    this.waiting.clear();
    this.solutionReads.clear();
    for (const sessionId of this.listeners.keys()) this.#notifySession(sessionId);
  }

  // --- Reads -----------------------------------------------------------------------------------

  async loadRunning() {
    const generation = this.generation;
    let list;
    try { list = await this.api.agentTaskList({ sessionId: null, status: null }); } catch { return; }
    if (generation !== this.generation) return;
    const sessions = new Set();
    for (const t of Array.isArray(list) ? list : []) {
      if (isTerminal(t.status)) continue;
      this.#merge(t);
      sessions.add(t.sessionId);
    }
    for (const s of sessions) this.#notifySession(s);
  }

  async loadSessionTasks(sessionId) {
    const generation = this.generation;
    let list;
    try { list = await this.api.agentTaskList({ sessionId, status: null }); } catch { return; }
    if (generation !== this.generation) return;
    for (const t of Array.isArray(list) ? list : []) this.#merge(t);
    this.#notifySession(sessionId);
  }

  // The task's detail (steps, artifacts, deck, solutions) merged into its view; one read per task
  // at a time. Resolves with the view, or null when the read failed.
  fetchDetail(id) {
    const running = this.reads.get(id);
    if (running) return running;
    const generation = this.generation;
    const read = (async () => {
      try {
        const detail = await this.api.agentTaskGet({ taskId: id });
        if (generation !== this.generation || !detail) return null;
        const view = this.#merge(detail);
        this.#notifySession(view.sessionId);
        return view;
      } catch {
        return null;
      } finally {
        if (this.reads.get(id) === read) this.reads.delete(id);
      }
    })();
    this.reads.set(id, read);
    return read;
  }

  // --- Events ----------------------------------------------------------------------------------

  handleEvent(kind, payload) {
    const id = payload?.taskId;
    if (typeof id !== 'string' || id === '') return;
    if (!this.tasks.has(id)) {
      const queue = this.waiting.get(id);
      if (queue) {
        queue.push([kind, payload]);
        return;
      }
      this.waiting.set(id, [[kind, payload]]);
      const generation = this.generation;
      this.fetchDetail(id).then(() => {
        if (generation !== this.generation) return;
        const events = this.waiting.get(id) ?? [];
        this.waiting.delete(id);
        if (!this.tasks.has(id)) return;
        for (const [k, p] of events) this.#apply(k, p);
      });
      return;
    }
    this.#apply(kind, payload);
  }

  #apply(kind, payload) {
    const id = payload.taskId;
    const before = this.tasks.get(id);
    const view = applyAgentEvent(before, kind, payload, this.now());
    this.tasks.set(id, view);
    if (kind === 'step' && payload.tool === 'submit_solution' && payload.status === 'succeeded') this.refreshSolutions(id);
    if (isTerminal(view.status) && !isTerminal(before?.status)) this.refreshSolutions(id);
    if (this.visibleSession !== view.sessionId) this.#backgroundToast(kind, view, payload);
    this.#notifySession(view.sessionId);
  }

  // Reads the task's stored answers again; a request during a read runs it once more after.
  refreshSolutions(id) {
    const slot = this.solutionReads.get(id) ?? { running: false, again: false };
    this.solutionReads.set(id, slot);
    if (slot.running) {
      slot.again = true;
      return;
    }
    slot.running = true;
    const generation = this.generation;
    const run = async () => {
      do {
        slot.again = false;
        try {
          const detail = await this.api.agentTaskGet({ taskId: id });
          if (generation !== this.generation) return;
          const view = this.tasks.get(id);
          if (view && detail) {
            this.tasks.set(id, { ...view, solutions: Array.isArray(detail.solutions) ? detail.solutions : view.solutions });
            this.#notifySession(view.sessionId);
          }
        } catch { /* silent: the card keeps what it has */ }
      } while (slot.again && generation === this.generation);
    };
    run().finally(() => { slot.running = false; });
  }

  // --- Actions ---------------------------------------------------------------------------------

  async start(sessionId, goal, { attachmentIds = [], documentIds = [], maxSteps = 0 } = {}) {
    const created = await this.api.agentTaskStart({ sessionId, goal, attachmentIds, documentIds, maxSteps });
    if (created?.id) {
      this.#merge(created);
      this.#notifySession(created.sessionId ?? sessionId);
    }
    return created ? this.task(created.id) ?? created : null;
  }

  async pause(id) {
    await this.api.agentTaskPause({ taskId: id });
  }

  async resume(id) {
    await this.api.agentTaskResume({ taskId: id });
    this.#patch(id, { status: 'queued', overallStatus: 'queued', suspendReason: null });
  }

  async cancel(id) {
    await this.api.agentTaskCancel({ taskId: id });
    this.#patch(id, { status: 'cancelled', overallStatus: 'cancelled', suspendReason: null, ask: null, finishedAt: this.now() });
  }

  async replyAsk(id, option, note) {
    const trimmed = typeof note === 'string' ? note.trim() : '';
    await this.api.agentTaskReplyAsk({ taskId: id, selectedOption: option, note: trimmed === '' ? null : trimmed });
    this.#patch(id, { askAnswered: option, ask: null, status: 'queued', overallStatus: 'queued', suspendReason: null });
  }

  // --- Internals -------------------------------------------------------------------------------

  #merge(task) {
    const id = task.id ?? task.taskId;
    const view = mergeDetail(this.tasks.get(id), { ...task, id });
    this.tasks.set(id, view);
    return view;
  }

  #patch(id, fields) {
    const view = this.tasks.get(id);
    if (!view) return;
    this.tasks.set(id, { ...view, ...fields, updatedAt: this.now() });
    this.#notifySession(view.sessionId);
  }

  #notifySession(sessionId) {
    const listener = this.listeners.get(sessionId);
    if (!listener) return;
    try { listener(this.tasksFor(sessionId)); } catch (e) { console.error('Agent task listener failed', e); }
  }

  #backgroundToast(kind, view, payload) {
    const title = view.title || view.goal || null;
    const name = title ?? text('gui.chat.untitled');
    const action = { label: text('gui.agent.view_task'), onClick: () => this.#openSession(view.sessionId) };
    if (kind === 'ask') this.#toast(text('gui.agent.background_ask', { title: name }), 'info', ASK_TOAST_MS, action);
    else if (kind === 'done') this.#toast(text('gui.agent.background_done', { title: name }), 'success', DONE_TOAST_MS, action);
    else if (kind === 'error') {
      this.#toast(text('gui.agent.background_failed', { title: name, error: payload.message || payload.code || '' }), 'error', FAILED_TOAST_MS, action);
    }
  }

  #toast(...args) {
    const toast = this.toastFn ?? ((...a) => this.store?.toast?.(...a));
    try { toast(...args); } catch (e) { console.error('Agent toast failed', e); }
  }

  #openSession(sessionId) {
    const navigate = this.navigateFn ?? ((route, selection) => this.store?.navigate?.(route, selection));
    return navigate('chat', { selectedSessionId: sessionId });
  }
}

function vaultKeyOf(status) {
  if (!status?.open) return null;
  return status.vault_id || status.vault_path || null;
}

export { viewOf };
export const agentTaskManager = new AgentTaskManager();
