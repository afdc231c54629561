// The page-wide registry of running chat turns. Every lorvex://chat-… event is joined to its turn
// by request id (or, while the reply of the starting command is still on its way, by session);
// the registry keeps what a view needs to re-draw a turn it did not watch from the start,
// forwards events to the chat view that shows the turn's session, and reports turns that end
// while nobody watches as toasts. It lives for the page's lifetime and outlives the chat view.
//
// Invariants:
// - at most one job per session; a job is keyed by its request id, or by "pending:" + session id
//   until that id is known;
// - events for a request id no job knows are kept, in arrival order, and replayed into the job
//   that adopts the id (a turn's events may overtake the reply of `chat_send`);
// - a stop pressed before the id is known is sent as `chat_cancel` at adoption, and the events
//   that arrived meanwhile are dropped, never replayed;
// - the store keys `chatGeneratingSessionIds` / `chatGenerating` always mirror the jobs, and
//   `chatStreamJobChanged` is emitted with the job when one starts and with null when one ends.
// Everything runs on the page's single event loop; ordering hazards are handled by keys.
import { Api, LorvexEvents } from '../../api.js';
import { t, text } from '../../i18n.js';

export const CHAT_STREAM_EVENTS = Object.freeze({
  retrieval: LorvexEvents.chatRetrieval,
  token: LorvexEvents.chatToken,
  thinking: LorvexEvents.chatThinking,
  tool: LorvexEvents.chatTool,
  deck: LorvexEvents.chatDeckTemplatePrompt,
  done: LorvexEvents.chatDone,
  routed: LorvexEvents.chatRouted,
  error: LorvexEvents.chatError,
  state: LorvexEvents.chatState,
});

const PENDING_PREFIX = 'pending:';
const ENDING_STATES = new Set(['failed', 'cancelled', 'interrupted']);
// Events that end or describe the whole turn; everything else is streamed content.
const TURN_EVENTS = new Set(['done', 'routed', 'error', 'state']);
const LEADING_THINK_CLOSE = /^<\/think>[\r\n]*/;
// Early events are kept for the newest request ids only; a turn that ended while the page was
// reloading is never adopted, and its pieces must not pile up for the page's lifetime.
const MAX_EARLY_REQUESTS = 32;
const MAX_ENDED_REQUESTS = 256;
const DONE_TOAST_MS = 6000;
const ERROR_TOAST_MS = 7000;

const pendingKey = (sessionId) => `${PENDING_PREFIX}${sessionId}`;
const isPendingKey = (key) => typeof key === 'string' && key.startsWith(PENDING_PREFIX);
const nonEmptyText = (v) => (typeof v === 'string' && v !== '' ? v : null);

// A turn the backend runs for an agent delivery; it may end without a done event.
const deliveryIdOf = (payload) => nonEmptyText(payload?.deliveryId);

function announcesRunningTurn(payload) {
  return payload.state === 'running' || (payload.state === 'queued' && deliveryIdOf(payload) !== null);
}

// The answer text a token piece adds: a piece that opens the answer with the end of a think
// block loses that tag and the line breaks after it.
export function tokenPieceText(buffer, piece) {
  const s = typeof piece === 'string' ? piece : '';
  return buffer === '' ? s.replace(LEADING_THINK_CLOSE, '') : s;
}

function newJob({ sessionId, sessionTitle = null, remote = false, userMessageId = null,
  replacesMessageId = null, skillId = null, initialStatusText = null }, now) {
  return {
    key: pendingKey(sessionId), sessionId, sessionTitle: sessionTitle ?? null, requestId: null,
    remote: !!remote, userMessageId: userMessageId ?? null, replacesMessageId: replacesMessageId ?? null,
    skillId: skillId ?? null, deliveryId: null, taskId: null,
    status: 'retrieving', initialStatusText: initialStatusText ?? null, statusText: initialStatusText ?? null,
    buffer: '', thinking: '', thinkingStartedAt: null, thinkingSeconds: null,
    toolSteps: [], webSources: [], degraded: false, stopRequested: false, cancelSent: false,
    startedAt: now, pendingDeckTemplatePrompt: null,
  };
}

export class ChatStreamManager {
  // `api` (the command methods) and `listen(eventName, handler(payload))` default to the command
  // client; `toast` and `navigate` default to the store given to init; `translate` is the
  // catalogue lookup (tells whether an error's message key has a text).
  constructor({ api, listen, toast, navigate, translate, now } = {}) {
    this.api = api ?? Api;
    this.listen = listen ?? ((name, handler) => Api.listen(name, (e) => handler(e?.payload)));
    this.toastFn = toast ?? null;
    this.navigateFn = navigate ?? null;
    this.translate = translate ?? t;
    this.now = now ?? (() => Date.now());
    this.store = null;
    this.jobs = new Map();
    this.sessionKeys = new Map();
    this.views = new Map();
    this.earlyEvents = new Map();
    this.endedRequests = new Set();
    this.deckPromptListener = null;
    this.releases = [];
    this.initialized = false;
  }

  // Subscribes, for the page's lifetime, to the chat events. A second call changes nothing.
  init(store) {
    if (this.initialized) return Promise.resolve();
    this.initialized = true;
    this.store = store ?? null;
    // A vault change ends every turn of the old vault's sessions for the page: the store has
    // already cleared its generating keys, so the jobs go too (nothing is toasted).
    this.store?.on?.('sessionchange', () => this.clear());
    const subscriptions = Object.entries(CHAT_STREAM_EVENTS).map(async ([kind, name]) => {
      try {
        const release = await this.listen(name, (payload) => this.handleEvent(kind, payload));
        if (typeof release === 'function') this.releases.push(release);
      } catch (error) {
        console.error(`Chat event subscription failed: ${name}`, error?.code ?? error);
      }
    });
    return Promise.all(subscriptions).then(() => undefined);
  }

  // After a reload the registry is empty while turns may still be streaming in the back end. The
  // saved checkpoints name them: a checkpoint in state "running" counts as that turn's state event,
  // so its job starts and the events that arrived since the page loaded are replayed into it.
  // (A turn that ended meanwhile left its done or error event among the early events, which ends
  // the job again at once.)
  adoptRunningTurns(checkpoints) {
    for (const c of Array.isArray(checkpoints) ? checkpoints : []) {
      if (c?.state !== 'running' || nonEmptyText(c.id) === null || nonEmptyText(c.sessionId) === null) continue;
      if (this.jobs.has(c.id) || this.getJob(c.sessionId)) continue;
      this.handleEvent('state', {
        requestId: c.id, sessionId: c.sessionId, state: 'running', userMessageId: c.userMessageId ?? null,
        assistantMessageId: c.assistantMessageId ?? null, taskId: c.taskId ?? null, deliveryId: null,
      });
    }
  }

  // --- Queries -------------------------------------------------------------------------------

  isGenerating(sessionId) {
    if (sessionId === undefined || sessionId === null) return this.jobs.size > 0;
    return this.sessionKeys.has(sessionId);
  }

  getJob(sessionId) {
    const key = this.sessionKeys.get(sessionId);
    return key === undefined ? null : this.jobs.get(key) ?? null;
  }

  generatingSessionIds() { return [...this.sessionKeys.keys()]; }

  // --- Starting and adopting -----------------------------------------------------------------

  // Options: sessionId, sessionTitle, remote, userMessageId, replacesMessageId, skillId and
  // initialStatusText (a message descriptor or plain text; the status line a re-attached view
  // shows until the first retrieval event). Returns the session's job, existing or new.
  startJob(options = {}) {
    if (nonEmptyText(options?.sessionId) === null) return null;
    const existing = this.getJob(options.sessionId);
    if (existing) return existing;
    const job = this.#register(options);
    this.#publish();
    this.#emitChanged(job);
    return job;
  }

  // Moves the session's job (else the job already keyed by the id) under `requestId`. With a stop
  // already requested the turn is cancelled here and nothing that arrived early is replayed.
  adoptRequestId(sessionId, requestId, userMessageId = null) {
    const id = nonEmptyText(requestId);
    if (id === null) return null;
    let job = this.getJob(sessionId);
    if (job && job.requestId !== null && job.requestId !== id) job = null;
    if (!job) job = this.jobs.get(id) ?? null;
    if (!job) return null;
    if (job.key !== id) {
      this.jobs.delete(job.key);
      job.key = id;
      this.jobs.set(id, job);
      this.sessionKeys.set(job.sessionId, id);
    }
    job.requestId = id;
    if (userMessageId) job.userMessageId = userMessageId;
    const early = this.earlyEvents.get(id) ?? [];
    this.earlyEvents.delete(id);
    if (job.stopRequested) {
      this.#sendCancel(job);
    } else {
      for (const { kind, payload } of early) {
        if (this.jobs.get(id) !== job) break;
        this.#apply(job, kind, payload);
      }
    }
    this.#publish();
    return job;
  }

  // --- Views ---------------------------------------------------------------------------------

  attachView(sessionId, listener) {
    if (sessionId === undefined || sessionId === null) return null;
    if (listener) this.views.set(sessionId, listener);
    return this.getJob(sessionId);
  }

  // Without an id every view goes; with a listener only that listener (a newer view of the same
  // session keeps its own).
  detachView(sessionId, listener) {
    if (sessionId === undefined || sessionId === null) {
      this.views.clear();
      return;
    }
    if (listener && this.views.get(sessionId) !== listener) return;
    this.views.delete(sessionId);
  }

  // --- Stopping ------------------------------------------------------------------------------

  stopJob(sessionId) {
    const job = this.getJob(sessionId);
    if (!job) return Promise.resolve(false);
    job.stopRequested = true;
    const sent = job.requestId !== null ? this.#sendCancel(job) : Promise.resolve();
    this.#forward(job, 'onStopRequested', { requestId: job.requestId, sessionId: job.sessionId });
    return sent.then(() => true);
  }

  cancelSession(sessionId) {
    const job = this.getJob(sessionId);
    if (!job) return Promise.resolve(false);
    const stopped = this.stopJob(sessionId);
    this.#end(job);
    return stopped;
  }

  // --- Deck-style prompts --------------------------------------------------------------------

  setDeckPromptListener(listener) {
    this.deckPromptListener = typeof listener === 'function' ? listener : null;
  }

  resolveDeckTemplatePrompt(requestId) {
    const job = this.jobs.get(requestId) ?? [...this.jobs.values()].find((j) => j.requestId === requestId);
    if (job) job.pendingDeckTemplatePrompt = null;
  }

  // Whether a job still runs the turn of `requestId`.
  isRequestRunning(requestId) {
    return [...this.jobs.values()].some((j) => j.requestId === requestId);
  }

  pendingDeckPrompts() {
    return [...this.jobs.values()].map((j) => j.pendingDeckTemplatePrompt).filter((p) => p);
  }

  // --- Joining events ------------------------------------------------------------------------

  handleEvent(kind, payload) {
    if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return;
    const requestId = nonEmptyText(payload.requestId);
    const sessionId = nonEmptyText(payload.sessionId);
    let job = requestId !== null ? this.jobs.get(requestId) ?? null : null;
    if (!job && sessionId !== null) {
      const candidate = this.getJob(sessionId);
      // A session's job takes an event with another known request id only while its own id is
      // unknown: a late event of an earlier turn of the session must not join the newer one.
      if (candidate && (requestId === null || candidate.requestId === null || candidate.requestId === requestId)) {
        job = candidate;
        if (job.requestId === null && requestId !== null) {
          const stopped = job.stopRequested;
          this.adoptRequestId(sessionId, requestId, nonEmptyText(payload.userMessageId));
          // The event overtook the reply of the starting command: with a stop pending it is one of
          // the early events that are dropped.
          if (stopped && !TURN_EVENTS.has(kind)) return;
          if (this.jobs.get(requestId) !== job) return;
        }
      }
    }
    if (!job && kind === 'state' && sessionId !== null && requestId !== null &&
        announcesRunningTurn(payload) && !this.sessionKeys.has(sessionId)) {
      // A turn this page did not start (a delivery, a turn resumed after a reload or a prompt
      // answered elsewhere) becomes visible here.
      job = this.#register({
        sessionId, remote: true, userMessageId: nonEmptyText(payload.userMessageId),
        initialStatusText: text('gui.chat.generating_deliverable_bubble'),
      });
      job.deliveryId = deliveryIdOf(payload);
      job.taskId = nonEmptyText(payload.taskId);
      this.adoptRequestId(sessionId, requestId, nonEmptyText(payload.userMessageId));
      if (this.jobs.get(requestId) !== job) return;
      this.#emitChanged(job);
    }
    if (!job) {
      if (kind !== 'state' && requestId !== null) this.#keepEarly(requestId, kind, payload);
      return;
    }
    this.#apply(job, kind, payload);
  }

  // --- Internals -----------------------------------------------------------------------------

  #register(options) {
    const job = newJob(options, this.now());
    this.jobs.set(job.key, job);
    this.sessionKeys.set(job.sessionId, job.key);
    return job;
  }

  // The late pieces of a turn whose job already ended are not kept: nothing will adopt them
  // (a resumed turn announces itself with its state before it streams again).
  #keepEarly(requestId, kind, payload) {
    if (this.endedRequests.has(requestId)) return;
    let list = this.earlyEvents.get(requestId);
    if (!list) {
      if (this.earlyEvents.size >= MAX_EARLY_REQUESTS) this.earlyEvents.delete(this.earlyEvents.keys().next().value);
      list = [];
      this.earlyEvents.set(requestId, list);
    }
    list.push({ kind, payload });
  }

  #apply(job, kind, payload) {
    switch (kind) {
      case 'retrieval': {
        job.status = 'retrieving';
        job.degraded = !!payload.degraded;
        const hits = Array.isArray(payload.hits) ? payload.hits.length : 0;
        if (payload.noHit || hits === 0) {
          job.statusText = text(job.remote ? 'gui.chat.no_hit_continuing_remote' : 'gui.chat.no_hit_continuing_local');
        } else {
          job.statusText = text('gui.chat.retrieved_n', { count: hits });
        }
        this.#forward(job, 'onRetrieval', payload);
        break;
      }
      case 'tool': {
        job.status = 'tool';
        if (payload.phase === 'started' && payload.origin === 'model') job.buffer = '';
        if (payload.phase === 'finished') {
          const items = Array.isArray(payload.items) ? payload.items : [];
          job.toolSteps.push({
            ordinal: job.toolSteps.length, round: payload.round ?? 0, tool: payload.tool ?? null,
            status: payload.status ?? 'ok', reason: payload.reason ?? null, label: payload.label ?? null,
            count: payload.count ?? null, web: items,
          });
          job.webSources.push(...items);
        }
        this.#forward(job, 'onTool', payload);
        break;
      }
      case 'deck':
        // Every prompt goes to the chat workspace's one dialog, also for a session not shown.
        job.pendingDeckTemplatePrompt = payload;
        try { this.deckPromptListener?.(payload, job); } catch (e) { console.error('Deck prompt listener failed', e); }
        break;
      case 'thinking':
        job.status = 'thinking';
        if (job.thinkingStartedAt === null) job.thinkingStartedAt = this.now();
        job.thinking += typeof payload.text === 'string' ? payload.text : '';
        this.#forward(job, 'onThinking', payload);
        break;
      case 'token': {
        job.status = 'streaming';
        if (job.thinkingStartedAt !== null && job.thinkingSeconds === null) {
          job.thinkingSeconds = Math.max(0, (this.now() - job.thinkingStartedAt) / 1000);
        }
        job.buffer += tokenPieceText(job.buffer, payload.text);
        this.#forward(job, 'onToken', payload);
        break;
      }
      case 'done': {
        job.status = 'done';
        const viewed = this.#forward(job, 'onDone', payload);
        if (!viewed) this.#toastDone(job);
        this.#end(job);
        break;
      }
      case 'routed':
        job.status = 'routed';
        this.#forward(job, 'onRouted', payload);
        this.#end(job);
        break;
      case 'error': {
        job.status = 'error';
        const viewed = this.#forward(job, 'onError', payload);
        if (!viewed) this.#toastError(job, payload);
        this.#end(job);
        break;
      }
      case 'state': {
        const delivery = deliveryIdOf(payload);
        if (delivery !== null) job.deliveryId = delivery;
        if (payload.state === 'waiting_input') job.status = 'waiting_input';
        else if (payload.state === 'completed' && job.deliveryId !== null) this.#end(job);
        else if (ENDING_STATES.has(payload.state)) this.#end(job);
        break;
      }
      default:
        break;
    }
  }

  // Hands the event to the view of the job's session; tells whether a view took it.
  #forward(job, method, payload) {
    const view = this.views.get(job.sessionId);
    if (!view) return false;
    try {
      view[method]?.(payload, job);
    } catch (e) {
      console.error(`Chat view listener failed: ${method}`, e);
    }
    return true;
  }

  #sendCancel(job) {
    if (job.cancelSent || job.requestId === null) return Promise.resolve();
    job.cancelSent = true;
    // The turn may already have ended: a failed cancel is of no interest.
    let sent;
    try {
      sent = Promise.resolve(this.api.chatCancel({ requestId: job.requestId }));
    } catch {
      sent = Promise.resolve();
    }
    return sent.then(() => undefined, () => undefined);
  }

  #end(job) {
    if (this.jobs.get(job.key) !== job) return;
    this.jobs.delete(job.key);
    if (job.requestId !== null) {
      this.earlyEvents.delete(job.requestId);
      this.endedRequests.delete(job.requestId);
      this.endedRequests.add(job.requestId);
      if (this.endedRequests.size > MAX_ENDED_REQUESTS) this.endedRequests.delete(this.endedRequests.values().next().value);
    }
    if (this.sessionKeys.get(job.sessionId) === job.key) {
      this.sessionKeys.delete(job.sessionId);
      this.views.delete(job.sessionId);
    }
    this.#publish();
    this.#emitChanged(null);
  }

  // Drops every job and early event at once (the vault changed). The turns stopped for the change
  // may still send their last pieces; those are not kept.
  clear() {
    const had = this.jobs.size > 0;
    const stopped = [...this.jobs.values()].map((j) => j.requestId).filter((id) => id !== null);
    this.jobs.clear();
    this.sessionKeys.clear();
    this.views.clear();
    this.earlyEvents.clear();
    this.endedRequests = new Set(stopped.slice(-MAX_ENDED_REQUESTS));
    this.#publish();
    if (had) this.#emitChanged(null);
  }

  #publish() {
    const store = this.store;
    if (!store) return;
    const ids = this.generatingSessionIds();
    const current = store.get?.('chatGeneratingSessionIds') ?? [];
    const same = Array.isArray(current) && current.length === ids.length && current.every((v, i) => v === ids[i]);
    if (!same) store.set('chatGeneratingSessionIds', ids);
    if (store.get?.('chatGenerating') !== ids.length > 0) store.set('chatGenerating', ids.length > 0);
  }

  #emitChanged(job) {
    this.store?.emit?.('chatStreamJobChanged', job);
  }

  #toast(...args) {
    const toast = this.toastFn ?? ((...a) => this.store?.toast?.(...a));
    try { toast(...args); } catch (e) { console.error('Chat toast failed', e); }
  }

  #openSession(sessionId) {
    const navigate = this.navigateFn ?? ((route, selection) => this.store?.navigate?.(route, selection));
    return navigate('chat', { selectedSessionId: sessionId });
  }

  #title(job) {
    return nonEmptyText(job.sessionTitle) ?? text('gui.chat.untitled');
  }

  #toastDone(job) {
    const sessionId = job.sessionId;
    this.#toast(text('gui.chat.background_answer_completed', { title: this.#title(job) }), 'success', DONE_TOAST_MS,
      { label: text('gui.chat.view_answer'), onClick: () => this.#openSession(sessionId) });
  }

  #toastError(job, payload) {
    this.#toast(text('gui.chat.background_answer_failed', { title: this.#title(job), error: this.errorText(payload) }),
      'error', ERROR_TOAST_MS);
  }

  // The failure named in a toast: the catalogue text of the message key, else the code.
  errorText(payload) {
    const key = nonEmptyText(payload?.messageKey);
    if (key !== null && this.translate(key) !== key) return text(key);
    return nonEmptyText(payload?.code) ?? 'Error';
  }
}

export const chatStreamManager = new ChatStreamManager();
