// The page's registry of web crawls (one instance, `crawlerManager`): per chat session the plan
// that waits for confirmation, the crawl job and the latest page it collected. A crawl outlives
// a chat turn and runs on its own backend thread, so the registry follows the
// lorvex://crawler-… events and reads `crawler_state` when a session is shown and whenever a job
// ends. A one-second tick re-sends the visible session's view while its job is active (the
// countdown).
import { Api, LorvexEvents } from './api.js';
import { isJobActive, jobOf, mergeJob } from './crawler-rules.js';

const EVENTS = Object.freeze({
  status: LorvexEvents.crawlerStatus,
  progress: LorvexEvents.crawlerProgress,
  item: LorvexEvents.crawlerItem,
  done: LorvexEvents.crawlerDone,
  error: LorvexEvents.crawlerError,
});

function vaultKeyOf(status) {
  if (!status?.open) return null;
  return status.vault_id || status.vault_path || null;
}

export class CrawlerManager {
  constructor({ api, listen } = {}) {
    this.api = api ?? Api;
    this.listen = listen ?? ((name, handler) => Api.listen(name, (e) => handler(e?.payload)));
    this.views = new Map();      // session id -> { plan, job, lastItem }
    this.listeners = new Map();  // session id -> Set of listeners
    this.visibleSession = null;
    this.timer = null;
    this.store = null;
    this.vaultKey = null;
    this.initialized = false;
  }

  init(store) {
    if (this.initialized) return Promise.resolve();
    this.initialized = true;
    this.store = store ?? null;
    this.vaultKey = vaultKeyOf(this.store?.get?.('vaultStatus'));
    this.store?.on?.('vaultStatus', (s) => {
      const key = vaultKeyOf(s);
      if (key === this.vaultKey) return;
      this.vaultKey = key;
      this.reset();
    });
    if (typeof document !== 'undefined') {
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'visible') for (const id of this.listeners.keys()) this.#notify(id);
        this.#updateTimer();
      });
    }
    return Promise.all(Object.entries(EVENTS).map(async ([kind, name]) => {
      try {
        await this.listen(name, (payload) => this.handleEvent(kind, payload));
      } catch {
        // The desktop bridge is not ready yet; the next state read catches up.
      }
    })).then(() => undefined);
  }

  // Every view is forgotten (another vault); the listeners get empty views.
  reset() {
    this.views.clear();
    for (const id of this.listeners.keys()) this.#notify(id);
    this.#updateTimer();
  }

  viewFor(sessionId) {
    return this.views.get(sessionId) ?? { plan: null, job: null, lastItem: null };
  }

  subscribe(sessionId, listener) {
    if (!this.listeners.has(sessionId)) this.listeners.set(sessionId, new Set());
    this.listeners.get(sessionId).add(listener);
    listener(this.viewFor(sessionId));
    this.refresh(sessionId);
    return () => {
      const set = this.listeners.get(sessionId);
      set?.delete(listener);
      if (set && set.size === 0) this.listeners.delete(sessionId);
    };
  }

  setVisibleSession(sessionId) {
    this.visibleSession = sessionId ?? null;
    this.#updateTimer();
  }

  // Reads the session's plan and active job; a failure keeps the view.
  async refresh(sessionId) {
    if (!sessionId) return;
    try {
      const state = await this.api.crawlerState({ sessionId });
      const current = this.viewFor(sessionId);
      const job = state?.job ?? (current.job && !isJobActive(current.job) ? current.job : null);
      this.views.set(sessionId, { plan: state?.plan ?? null, job, lastItem: current.lastItem });
      this.#notify(sessionId);
    } catch {
      // Unchanged.
    }
  }

  async start(sessionId, planId, windowMinutes) {
    try {
      const job = await this.api.crawlerStart({ sessionId, planId, windowMinutes: windowMinutes ?? null });
      this.views.set(sessionId, { plan: null, job, lastItem: null });
      this.#notify(sessionId);
      return true;
    } catch (error) {
      this.store?.toast?.(error, 'error');
      return false;
    }
  }

  async stop(jobId) {
    try {
      const job = await this.api.crawlerStop({ jobId });
      const owner = this.#ownerOf(jobId) ?? job?.sessionId;
      if (owner) {
        this.views.set(owner, mergeJob(this.viewFor(owner), jobOf(job)));
        this.#notify(owner);
      }
      return true;
    } catch (error) {
      this.store?.toast?.(error, 'error');
      return false;
    }
  }

  async discardPlan(planId) {
    try {
      await this.api.crawlerPlanDiscard({ planId });
      for (const [id, view] of this.views) {
        if (view.plan?.id === planId) {
          this.views.set(id, { ...view, plan: null });
          this.#notify(id);
        }
      }
      return true;
    } catch (error) {
      this.store?.toast?.(error, 'error');
      return false;
    }
  }

  handleEvent(kind, payload) {
    if (kind === 'item') {
      const owner = this.#ownerOf(payload?.jobId);
      if (!owner) return;
      this.views.set(owner, { ...this.viewFor(owner), lastItem: { url: payload.url ?? '', title: payload.title ?? '' } });
      this.#notify(owner);
      return;
    }
    const job = jobOf(payload);
    if (!job) return;
    const session = payload.sessionId ?? this.#ownerOf(job.id);
    if (!session) return;
    this.views.set(session, mergeJob(this.viewFor(session), job));
    this.#notify(session);
    if (kind === 'done' || kind === 'error') this.refresh(session);
  }

  #ownerOf(jobId) {
    if (!jobId) return null;
    for (const [id, view] of this.views) if (view.job?.id === jobId) return id;
    return null;
  }

  #notify(sessionId) {
    const view = this.viewFor(sessionId);
    for (const listener of this.listeners.get(sessionId) ?? []) {
      try { listener(view); } catch (error) { console.error('Crawl card listener failed', error); }
    }
    this.#updateTimer();
  }

  #updateTimer() {
    const visible = typeof document === 'undefined' || document.visibilityState !== 'hidden';
    const want = visible && !!this.visibleSession && isJobActive(this.viewFor(this.visibleSession).job);
    if (want && !this.timer) {
      this.timer = setInterval(() => {
        const id = this.visibleSession;
        const view = this.viewFor(id);
        for (const listener of this.listeners.get(id) ?? []) listener(view);
        if (!isJobActive(view.job)) this.#updateTimer();
      }, 1000);
    } else if (!want && this.timer) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }
}

export const crawlerManager = new CrawlerManager();
