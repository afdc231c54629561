// The chat workspace: loading (the parallel reads, required and optional), the choice of the
// session to open, opening, creating, renaming and deleting sessions, the session list in the
// title bar, the per-session settings strip (model menu, web search, deep-task switch, hero
// chips), the index status pill, keyboard rules, the error banner and teardown. The message list,
// the stream registry, the context meter and the composer are their own modules; this one wires
// them to one view record.
//
// Invariants: every asynchronous step checks the view's disposed flag, and session opens carry a
// sequence number so a late answer never draws into a newer session; teardown is idempotent and
// leaves the title bar hosts as it found them; the deep-task switches, the last opened session and
// the composer drafts live at module level for the rest of the application session.
import { Api, LorvexEvents } from '../../api.js';
import { listenEvent, readyEvents, releaseEvents } from '../../events.js';
import { attr, formatDate, html, t, text } from '../../i18n.js';
import { SKILLS_CHANGED, loadSkills } from '../../skill-catalog.js';
import { store } from '../../store.js';
import { errorHtml, errorState, escapeHtml, icon, loadingState } from '../../ui.js';
import { chatStreamManager } from './stream-manager.js';
import { agentTaskManager } from '../../agent-task-manager.js';
import { hiddenResultIds, isTerminal, runsNow } from '../../agent-task-rules.js';
import { createAgentCards } from './agent-cards.js';
import { crawlerManager } from '../../crawler-manager.js';
import { renderCrawlerCards } from './crawler-cards.js';
import { createContextMeter } from './context-meter.js';
import { createMessageList } from './messages.js';
import { createQrCards } from './qr-card.js';
import { createDeckStyleDialog } from './deck-style-dialog.js';
import { openImageViewer } from './image-viewer.js';
import { createEditDraftBar, drawOpRecords, handleOpRecordClick } from './edit-drafts.js';
import { createTypewriterPane, loadDraftForPane, settleDraftFromPane } from './fill-typewriter.js';
import { usageTierClass } from './message-footer.js';
import { composerMarkup, createComposer, discardDraft } from './composer.js';
import { createSpeechInput } from './speech-input.js';
import { createModelMenu, scopeSummary } from './model-menu.js';
import {
  LOCAL_4B_MODEL, activeProviderOf, assembleProviders, cacheBadge, chooseSessionId, isOnDevice, nextWebSearchMode,
  statusPillModel, turnStatusKey, webSearchModeOf,
} from './rules.js';

export {
  newStreamView, syncStreamView, enhanceChatMermaid, enhanceChatKatex, enhanceChatMarkdownBlocks, enhanceChatTables,
} from './messages.js';

// Sessions whose deep-task switch is on (memory only, never sent to the back end).
const deepTaskSessions = new Set();
let lastOpenedSessionId = null;
// The mounted view, the target of window file drops.
let mounted = null;

// How long "answer quickly" waits for the task it cancelled to end.
const QUICK_ANSWER_WAIT_MS = 30000;

// Room between the end of the message list and the dock floating over it.
const DOCK_GAP_PX = 16;
const WEB_ICONS = { auto: 'globe-sparkle', on: 'globe', off: 'globe-off' };
const GUIDES = { AI_CREDIT_EXCEEDED: 'gui.chat.guide_credit', CREDENTIAL_EXPIRED: 'gui.chat.guide_credential', ACCOUNT_NOT_CONNECTED: 'gui.chat.guide_account' };
const errorCode = (e) => (e && typeof e === 'object' ? (e.error && typeof e.error === 'object' ? e.error.code : e.code) : undefined);
const listOf = (v, key) => (Array.isArray(v) ? v : (Array.isArray(v?.[key]) ? v[key] : []));

// --- Window file drops -------------------------------------------------------------------------

export function acceptChatDrop(payload) {
  const view = mounted;
  if (!view || view.disposed || store.get('currentWorkspace') !== 'chat') return false;
  const paths = payload?.paths;
  if (!Array.isArray(paths) || paths.length === 0) return false;
  const pos = payload?.position;
  if (!pos || !Number.isFinite(Number(pos.x)) || !Number.isFinite(Number(pos.y))) return false;
  const ratio = window.devicePixelRatio || 1;
  const x = Number(pos.x) / ratio;
  const y = Number(pos.y) / ratio;
  const r = view.main.getBoundingClientRect();
  if (x < r.left || x > r.right || y < r.top || y > r.bottom) return false;
  view.composer.stagePaths(paths);
  return true;
}

// --- Loading -----------------------------------------------------------------------------------

export async function renderChat(container, selection = {}) {
  if (mounted) teardown(mounted);
  const revision = store.sessionRevision;
  container.innerHTML = loadingState(t('gui.chat.loading'));
  const skillsLoad = loadSkillCatalogue();
  const orNull = (p) => p.catch(() => null);
  let reads;
  try {
    reads = await Promise.all([
      Api.chatSessionList(),
      Api.modelListProviders({ modelType: 'chat' }),
      Api.categoriesList(),
      Api.ragStatus(),
      Api.settingsGet().catch(() => ({})),
      orNull(Api.chatModelStatus()),
      orNull(Api.chatModelStatus({ engine: 'llama', modelId: LOCAL_4B_MODEL })),
      orNull(Api.decisionGetStatus()),
      orNull(Api.ragPerfGetConfig()),
    ]);
  } catch (error) {
    if (!container.isConnected || store.sessionRevision !== revision) {
      container.innerHTML = '';
      return;
    }
    container.innerHTML = errorState(error, { title: text('gui.chat.load_failed') });
    return;
  }
  if (!container.isConnected || store.sessionRevision !== revision) return;
  const [sessions, stored, categories, ragStatus, settings, modelStatus, modelStatus4b, decision, perf] = reads;
  if (typeof settings?.chat_show_thinking === 'boolean') store.set('chat_show_thinking', settings.chat_show_thinking);

  const view = createView(container, {
    sessions: listOf(sessions, 'sessions'), storedProviders: listOf(stored, 'providers'),
    categories: listOf(categories, 'categories'), ragStatus, modelStatus, modelStatus4b, decision,
    chatConfig: perf?.chat ?? null, stickySkillId: settings?.chat_default_skill || settings?.chat_last_skill || null,
  });
  mounted = view;
  mount(view);
  skillsLoad.then((skills) => applySkills(view, skills));
  refreshVisionRoute(view);
  if (store.get('vaultStatus')?.account_connected) loadRemoteCategories(view);
  await chooseAndOpen(view, selection ?? {});
  if (!view.disposed) showPendingDeckPrompts(view);
}

// The page's shared catalogue; a failed first read leaves the chat with no skills to offer, a
// failed later one with the skills it had.
function loadSkillCatalogue(force = false, fallback = []) {
  return loadSkills({ force }).then((r) => r.skills, () => fallback);
}

function createView(container, data) {
  const view = {
    container, disposed: false, main: null, bucket: new Set(), cleanups: [],
    sessions: data.sessions, session: null, sessionId: null, messages: [],
    storedProviders: data.storedProviders, providers: [], categories: data.categories, remoteCategories: [],
    remoteLoaded: false, ragStatus: data.ragStatus, modelStatus: data.modelStatus, modelStatus4b: data.modelStatus4b,
    decision: data.decision, chatConfig: data.chatConfig, visionRoute: null, skills: [], skillsLoaded: false,
    stickySkillId: data.stickySkillId, thinking: null, degraded: false, liveTurn: null, openSeq: 0,
    compacting: false, agentStarting: false, connected: !!store.get('vaultStatus')?.account_connected,
    streams: chatStreamManager, list: null, composer: null, menu: null, meter: null,
    activeProvider() { return activeProviderOf(this.providers); },
    localReady(p) {
      const status = p?.id === 'local-chat-model-4b' ? this.modelStatus4b : this.modelStatus;
      return status?.state === 'ready';
    },
    agents: agentTaskManager, cards: null, hiddenIds: new Set(), quickWaits: new Map(),
    // The session's task that runs or waits to run, and the one whose deliveries have work ahead.
    activeTask() { return this.sessionId ? agentTaskManager.tasksFor(this.sessionId).find((t) => runsNow(t.status)) ?? null : null; },
    deliveryTask() { return this.sessionId ? agentTaskManager.tasksFor(this.sessionId).find((t) => t.delivery?.active) ?? null : null; },
    agentActive() { return !!this.sessionId && agentTaskManager.hasActiveTask(this.sessionId); },
    deliveryAhead() { return !!this.sessionId && agentTaskManager.hasDeliveryAhead(this.sessionId); },
    deliveryWaitingInput() { return !!this.sessionId && agentTaskManager.deliveryWaitingInput(this.sessionId); },
    // Where the decision judge hands long turns to tasks itself, the switch is not offered.
    deepTaskVisible() { return !this.decision?.agentRoutingAvailable; },
    deepTaskInForce() {
      return this.deepTaskVisible() && !!this.sessionId && deepTaskSessions.has(this.sessionId) && !isOnDevice(this.activeProvider());
    },
    voiceActive: () => false,
    cancelVoice: () => {},
    cancelDeckPrompt: () => {},
  };
  view.providers = assembleProviders(view.storedProviders, view.modelStatus?.modelId ?? null);
  return view;
}

function mount(view) {
  const { container } = view;
  container.innerHTML = `<div class="chat-workspace" id="chat-workspace">
    <div class="chat-main" id="chat-main">
      <div class="chat-messages" id="chat-messages"></div>
      <div class="chat-dock" id="chat-dock">
        <div class="crawler-cards" id="chat-crawler-cards" hidden></div>
        <div class="chat-hero-chips" id="chat-hero-chips" hidden></div>
        <div class="chat-error-slot" id="chat-error-slot" hidden></div>
        ${composerMarkup()}
      </div>
    </div>
  </div>`;
  view.main = container.querySelector('#chat-main');
  view.listEl = container.querySelector('#chat-messages');
  mountTitleBar(view);

  view.qrCards = createQrCards({ isDisposed: () => view.disposed });
  mountDeckDialog(view);
  view.listEl.addEventListener('click', (event) => { view.qrCards.handleClick(event); });
  view.list = createMessageList({
    container: view.listEl,
    // QR cards fill their slot; the answer the QR shortcut just made reads a lone code at once.
    onAnswerDrawn: (el, m) => {
      if (m?.id && view.qrAutoReadMessageId === m.id) {
        view.qrCards.expectAutoRead(m.id);
        view.qrAutoReadMessageId = null;
      }
      view.qrCards.mountAnswer(el, m);
    },
    getSession: () => view.session,
    getMessages: () => view.messages,
    setMessages: (list) => {
      view.messages = Array.isArray(list) ? list : [];
      drawSessionList(view);
      drawHeroChips(view);
    },
    getSkill: (id) => (view.skills ?? []).find((s) => s.id === id) ?? null,
    isGrounded: () => !!view.session?.groundedOnly,
    getIndexStats: () => ({
      indexedChunks: Number(view.ragStatus?.indexedChunks) || 0, totalChunks: Number(view.ragStatus?.totalChunks) || 0,
      embeddingsMissing: view.ragStatus?.embeddingsMissing ?? '',
      categories: (view.categories ?? []).length,
    }),
    getProviderState: () => {
      const p = view.activeProvider();
      return { hasProvider: !!p, localNotReady: !!p && isOnDevice(p) && !view.localReady(p) };
    },
    putIntoComposer: (value) => view.composer.putText(value),
    sendText: (value) => {
      view.composer.putText(value, { focus: false });
      return view.composer.send();
    },
    retry: (userMessageId, bubble) => startTurnCommand(view, {
      method: Api.chatRetry, args: { sessionId: view.sessionId, userMessageId, skipRouting: false }, bubble, userMessageId,
    }),
    regenerate: (assistantMessageId) => regenerate(view, assistantMessageId),
    answerWithGeneral: (assistantMessageId) => answerWithGeneral(view, assistantMessageId),
    navigate: (route, sel) => store.navigate(route, sel),
    showError: (error) => showError(view, error),
    onTurnEnded: () => {
      view.liveTurn = null;
      view.draftBar?.refresh();
      view.composer.evaluate();
      refreshSessions(view);
      view.meter?.schedule?.();
    },
    refreshSessions: () => refreshSessions(view),
    setDegraded: (flag) => {
      view.degraded = !!flag;
      drawStatusPill(view);
    },
    afterRender: (el) => {
      drawOpRecords(el, view.messages);
      view.draftBar?.mountToMessages(el);
      view.cards?.place();
    },
    hiddenMessageIds: () => view.hiddenIds,
    hasTasks: () => (view.cards?.tasks.length ?? 0) > 0,
    // A turn handed to a task: the task's card follows from its detail; the stored messages put
    // the card under the question.
    onRouted: (p) => {
      if (p?.taskId) agentTaskManager.fetchDetail(p.taskId);
      reloadMessages(view);
    },
    onToolStarted: (p) => fillPaneToolStarted(view, p),
    onToolFinished: (p) => fillPaneToolFinished(view, p),
  });

  // The fill pane on the right plays drafted documents and settles them like the bar.
  view.fillPane = createTypewriterPane({
    host: container.querySelector('#chat-workspace'),
    isDisposed: () => view.disposed,
    onCommitDraft: (draft) => settleFromPane(view, draft, 'save'),
    onDiscardDraft: (draft) => settleFromPane(view, draft, 'discard'),
    onOpenDoc: (documentId) => store.openDocument(documentId),
  });

  view.cards = createAgentCards({
    manager: agentTaskManager,
    listEl: view.listEl,
    hooks: {
      answerQuickly: (task) => answerQuickly(view, task),
      saveDeliverable: (task) => view.list.saveDeliverable?.(task),
      onChange: (tasks) => onTasksChanged(view, tasks),
    },
  });
  view.listEl.addEventListener('click', (event) => { view.cards.handleClick(event); });

  // The knowledge-base drafts of the session wait under the latest answer.
  view.draftBar = createEditDraftBar({
    getSessionId: () => view.sessionId,
    isDisposed: () => view.disposed,
    onActionComplete: () => reloadMessages(view),
    onOpenTypewriter: (draft, initialView) => previewDraftInPane(view, draft, initialView),
    // A draft settled elsewhere (the bar, another window) leaves the pane that shows it.
    onListed: (drafts) => {
      const shown = view.fillPane?.getDraft();
      if (shown && !drafts.some((d) => d.key === shown.key && d.kind === shown.kind)) view.fillPane.reset();
    },
  });
  // The list element stays for the view's life; each draw finds its newest draft slot.
  view.draftBar.mountToMessages(view.listEl);
  view.listEl.addEventListener('click', (e) => {
    if (!view.draftBar.handleClick(e)) handleOpRecordClick(e);
  });
  view.listEl.addEventListener('keydown', (e) => view.draftBar.handleKeydown(e));
  view.listEl.addEventListener('input', (e) => view.draftBar.handleInput(e));
  view.listEl.addEventListener('change', (e) => view.draftBar.handleInput(e));

  view.composer = createComposer(view, {
    showError: (error) => showError(view, error),
    clearError: () => clearError(view),
    hideHeroChips: () => { view.container.querySelector('#chat-hero-chips').hidden = true; },
    refreshProviders: () => refreshProviders(view),
    reloadMessages: () => reloadMessages(view),
    closeDisclosures: () => closeDisclosures(view),
    publishHeight: (h) => {
      view.container.style.setProperty('--chat-composer-height', `${Math.round(h)}px`);
    },
    // The finished staged images, in the viewer of the answers' pictures.
    openImageViewer: (items, index) => openImageViewer((items ?? []).map((i) => ({ attachmentId: i.id })), index),
    afterEvaluate: () => drawStrip(view),
  });

  mountSpeechInput(view);

  view.menu = createModelMenu(view, {
    closeDisclosures: () => closeDisclosures(view),
    focusComposer: () => view.composer.focus(),
    refreshProviders: () => refreshProviders(view),
    reloadModelStatus: () => reloadModelStatus(view),
    afterModelChange: () => {
      view.composer.evaluate();
      if (view.messages.length === 0) view.list.render();
      view.meter?.schedule?.();
    },
    afterSessionChange: ({ redrawEmpty = false } = {}) => {
      view.menu.drawPill();
      view.composer.evaluate();
      if (redrawEmpty && view.messages.length === 0) view.list.render();
      view.meter?.schedule?.();
    },
    updateSession: (patch) => updateSession(view, patch),
    loadRemoteCategories: () => loadRemoteCategories(view),
  });

  try {
    const q = (sel) => view.container.querySelector(sel);
    view.meter = createContextMeter({
      elements: {
        wrap: q('#chat-send-area'), ring: q('#chat-context-ring'), arc: q('#chat-context-arc'),
        popover: q('#chat-context-popover'), sendButton: q('#chat-send'), stopButton: q('#chat-stop'),
      },
      getSessionId: () => view.sessionId,
      getDraft: () => view.composer.text,
      isLocked: () => !!view.liveTurn || (!!view.sessionId && !!chatStreamManager.isGenerating?.(view.sessionId)),
      onCompacting: (flag) => { view.compacting = !!flag; view.composer.evaluate(); },
      getTaskTokens: () => (view.sessionId ? agentTaskManager.taskTokens(view.sessionId) : 0),
      onPreviewChange: (preview, accessibleText) => view.composer.setMeterHint(accessibleText ?? ''),
    });
  } catch (error) {
    console.error('context meter', error);
    view.meter = null;
  }

  watchDock(view);
  wireStrip(view);
  wireEvents(view);
  drawStatusPill(view);
}

// --- Deck-style prompts ------------------------------------------------------------------------

// Every prompt of every session comes to the view's one dialog; the end of a turn takes its prompt
// away, a session switch cancels the prompt on screen.
function mountDeckDialog(view) {
  view.deckDialog = createDeckStyleDialog({
    streams: chatStreamManager,
    isDisposed: () => view.disposed,
    isOwnTurn: (prompt) => !!view.liveTurn && !!view.sessionId &&
      chatStreamManager.getJob?.(view.sessionId)?.requestId === prompt?.requestId,
    stopOwnTurn: () => view.composer.stop(),
  });
  view.cancelDeckPrompt = () => view.deckDialog.cancelShown();
  chatStreamManager.setDeckPromptListener((prompt) => view.deckDialog.offer(prompt));
  const off = store.on('chatStreamJobChanged', () => {
    for (const id of view.deckDialog.requestIds) {
      if (!chatStreamManager.isRequestRunning(id)) view.deckDialog.endTurn(id);
    }
  });
  view.cleanups.push(() => {
    off();
    chatStreamManager.setDeckPromptListener(null);
  });
}

// Dictation into the composer; voice input counts as active for the send guards while its bar
// is open, and leaving the chat ends a capture.
function mountSpeechInput(view) {
  const root = view.container.querySelector('#chat-composer');
  const speech = createSpeechInput({
    button: root.querySelector('#chat-voice-btn'),
    input: root.querySelector('#chat-input'),
    bar: root.querySelector('#chat-speech-bar'),
    card: root,
    getStatus: () => null,
    onInserted: () => view.composer.evaluate(),
    onSendRequested: () => view.composer.send(),
    onError: (error) => showError(view, error),
    onActiveChange: () => view.composer.evaluate(),
  });
  view.voiceActive = () => speech.isActive();
  view.cancelVoice = () => speech.cancel();
  view.cleanups.push(() => speech.dispose());
}

// The prompts nobody has answered yet (asked while the chat was not shown, or of a re-attached
// turn).
function showPendingDeckPrompts(view) {
  for (const p of chatStreamManager.pendingDeckPrompts?.() ?? []) view.deckDialog?.offer(p);
}

// --- Title bar ---------------------------------------------------------------------------------

function mountTitleBar(view) {
  const host = document.getElementById('chat-topbar-context');
  const actions = document.getElementById('chat-topbar-actions');
  view.titleHosts = { host, actions, hostMarkup: host?.innerHTML ?? '', actionsMarkup: actions?.innerHTML ?? '' };
  if (host) {
    host.innerHTML = `<div class="chat-session-switcher">
      <button type="button" class="chat-session-button" id="chat-session-button" aria-haspopup="dialog" aria-expanded="false">${icon('message-square', 14)}<span class="chat-session-button-title"></span>${icon('chevron-down', 12)}</button>
      <div class="chat-session-popover" id="chat-session-dropdown" role="dialog" hidden>
        <div class="chat-session-head"><span>${html('gui.chat.sessions')}</span>
          <button type="button" class="btn btn-sm" id="chat-new-session">${icon('plus', 14)}${html('gui.chat.new_session')}</button></div>
        <div class="chat-session-list" id="chat-session-list"></div>
      </div>
    </div>`;
    host.hidden = false;
    host.querySelector('#chat-session-button').addEventListener('click', (e) => {
      e.stopPropagation();
      const pop = host.querySelector('#chat-session-dropdown');
      const opening = pop.hidden;
      closeDisclosures(view);
      pop.hidden = !opening;
      host.querySelector('#chat-session-button').setAttribute('aria-expanded', String(opening));
      if (opening) drawSessionList(view);
    });
    host.querySelector('#chat-new-session').addEventListener('click', () => {
      closeSessionList(view);
      createSessionAndOpen(view);
    });
    host.querySelector('#chat-session-list').addEventListener('click', (e) => onSessionListClick(view, e));
  }
  if (actions) {
    actions.innerHTML = `<div class="chat-status-pill" id="chat-status-pill" hidden>
      <button type="button" class="chat-status-toggle" id="chat-status-toggle" aria-expanded="false"><span class="chat-pill-dot"></span><span class="chat-status-label"></span></button>
      <div class="chat-status-details" id="chat-status-details" hidden></div>
    </div>`;
    actions.querySelector('#chat-status-toggle').addEventListener('click', (e) => {
      e.stopPropagation();
      const details = actions.querySelector('#chat-status-details');
      if (!details.innerHTML) return;
      const opening = details.hidden;
      closeDisclosures(view);
      details.hidden = !opening;
      actions.querySelector('#chat-status-toggle').setAttribute('aria-expanded', String(opening));
    });
    actions.querySelector('#chat-status-details').addEventListener('click', (e) => {
      if (e.target.closest('[data-model-hint]')) store.navigate('model-settings');
    });
  }
}

function restoreTitleBar(view) {
  const h = view.titleHosts;
  if (!h) return;
  if (h.host) {
    h.host.innerHTML = h.hostMarkup;
    h.host.hidden = true;
  }
  if (h.actions) h.actions.innerHTML = h.actionsMarkup;
}

function closeSessionList(view) {
  const host = view.titleHosts?.host;
  const pop = host?.querySelector('#chat-session-dropdown');
  if (pop) pop.hidden = true;
  host?.querySelector('#chat-session-button')?.setAttribute('aria-expanded', 'false');
}

function closeDisclosures(view) {
  closeSessionList(view);
  view.menu?.close();
  view.composer?.closeMenus();
  const actions = view.titleHosts?.actions;
  const details = actions?.querySelector('#chat-status-details');
  if (details) details.hidden = true;
  actions?.querySelector('#chat-status-toggle')?.setAttribute('aria-expanded', 'false');
}

function anyDisclosureOpen(view) {
  const host = view.titleHosts?.host;
  const actions = view.titleHosts?.actions;
  return !!(host?.querySelector('#chat-session-dropdown:not([hidden])') || view.menu?.isOpen() ||
    view.container.querySelector('#chat-attach-menu:not([hidden])') || actions?.querySelector('#chat-status-details:not([hidden])'));
}

function drawHeader(view) {
  const el = view.titleHosts?.host?.querySelector('.chat-session-button-title');
  if (el) el.textContent = view.session?.title || t('gui.chat.untitled');
}

function drawSessionList(view) {
  drawHeader(view);
  const listEl = view.titleHosts?.host?.querySelector('#chat-session-list');
  if (!listEl) return;
  if (view.sessions.length === 0) {
    listEl.innerHTML = `<div class="chat-session-empty">${html('gui.chat.no_sessions')}</div>`;
    return;
  }
  listEl.innerHTML = view.sessions.map((s) => {
    const generating = !!chatStreamManager.isGenerating?.(s.id);
    const open = s.id === view.sessionId;
    const badge = cacheBadge(open ? view.session ?? s : s, open ? view.messages : null);
    const badgeMarkup = badge ? `<span class="chat-cache-badge ${escapeHtml(usageTierClass(badge.percent))}" ${attr('title', 'gui.chat.usage.meter_tooltip', badge)}>${badge.percent}%</span>` : '';
    const id = escapeHtml(s.id);
    return `<div class="chat-session-row${open ? ' is-open' : ''}${generating ? ' is-generating' : ''}" data-session="${id}">
      <button type="button" class="chat-session-open" data-open-session="${id}">${generating ? '<span class="chat-pulse" aria-hidden="true"></span>' : ''}<span class="chat-session-title">${escapeHtml(s.title || t('gui.chat.untitled'))}</span><span class="chat-session-date">${escapeHtml(formatDate(s.updatedAt))}</span></button>
      ${badgeMarkup}
      ${generating ? `<button type="button" class="btn btn-ghost btn-icon" data-stop-session="${id}" ${attr('title', 'gui.chat.stop')} ${attr('aria-label', 'gui.chat.stop')}>${icon('stop', 13)}</button>` : ''}
      <button type="button" class="btn btn-ghost btn-icon" data-rename-session="${id}" ${attr('title', 'gui.chat.rename_session')} ${attr('aria-label', 'gui.chat.rename_session')}>${icon('edit-3', 13)}</button>
      <button type="button" class="btn btn-ghost btn-icon" data-delete-session="${id}" ${attr('title', 'gui.chat.delete_session')} ${attr('aria-label', 'gui.chat.delete_session')}>${icon('trash', 13)}</button>
    </div>`;
  }).join('');
}

function onSessionListClick(view, e) {
  e.stopPropagation();
  const stop = e.target.closest('[data-stop-session]');
  if (stop) { Promise.resolve(chatStreamManager.stopJob?.(stop.dataset.stopSession)).catch(() => {}); stop.disabled = true; return; }
  const rename = e.target.closest('[data-rename-session]');
  if (rename) { renameSession(view, rename.dataset.renameSession); return; }
  const del = e.target.closest('[data-delete-session]');
  if (del) { deleteSession(view, del.dataset.deleteSession); return; }
  const open = e.target.closest('[data-open-session]');
  if (open) {
    closeSessionList(view);
    openSession(view, open.dataset.openSession);
  }
}

// --- Status pill -------------------------------------------------------------------------------

function drawStatusPill(view) {
  const actions = view.titleHosts?.actions;
  const pill = actions?.querySelector('#chat-status-pill');
  if (!pill) return;
  const m = statusPillModel(view.ragStatus, view.degraded);
  pill.hidden = m.state === 'ok';
  pill.dataset.state = m.state;
  pill.querySelector('.chat-status-label').textContent = t(m.text[0], m.text[1]);
  const details = pill.querySelector('#chat-status-details');
  const lines = m.details.map(([k, p]) => `<p>${html(k, p)}</p>`).join('');
  details.innerHTML = lines + (m.modelHint ? `<button type="button" class="btn btn-sm" data-model-hint>${html('gui.rag.model_hint_link')}</button>` : '');
  if (!details.innerHTML) details.hidden = true;
  pill.querySelector('#chat-status-toggle').disabled = !details.innerHTML;
}

// --- Strip: web search, deep task, hero chips -------------------------------------------------

function wireStrip(view) {
  const q = (sel) => view.container.querySelector(sel);
  q('#chat-web-toggle').addEventListener('click', () => {
    if (!view.session) return;
    const next = nextWebSearchMode(webSearchModeOf(view.session));
    updateSession(view, { webSearch: next !== 'off', webSearchMode: next });
  });
  q('#chat-agent-toggle').addEventListener('click', () => {
    const id = view.sessionId;
    if (!id || isOnDevice(view.activeProvider())) return;
    if (deepTaskSessions.has(id)) deepTaskSessions.delete(id); else deepTaskSessions.add(id);
    view.composer.evaluate();
  });
  q('#chat-hero-chips').addEventListener('click', (e) => {
    const chip = e.target.closest('[data-hero]');
    if (!chip || !view.session) return;
    if (chip.dataset.hero === 'all') { updateSession(view, { categoryIds: [] }); return; }
    const remote = !!view.session.remoteKb;
    const set = new Set((view.session.categoryIds ?? []).map(String));
    const id = chip.dataset.hero;
    if (set.has(id)) set.delete(id); else set.add(id);
    updateSession(view, { categoryIds: [...set].map((v) => (remote || !/^\d+$/.test(v) ? v : Number(v))) });
  });
}

function drawStrip(view) {
  if (view.disposed) return;
  const q = (sel) => view.container.querySelector(sel);
  const web = q('#chat-web-toggle');
  const visible = view.chatConfig?.webSearchToolbarVisible === true;
  web.hidden = !visible;
  if (visible) {
    const mode = view.session ? webSearchModeOf(view.session) : 'auto';
    web.innerHTML = icon(WEB_ICONS[mode], 15);
    web.dataset.mode = mode;
    web.disabled = !view.session;
    web.setAttribute('title', t(`gui.chat.mode_web_search_${mode}_tooltip`));
    web.setAttribute('aria-label', t(`gui.chat.mode_web_search_${mode}_tooltip`));
  }
  const agent = q('#chat-agent-toggle');
  agent.hidden = !view.deepTaskVisible();
  if (!agent.hidden) {
    const local = isOnDevice(view.activeProvider());
    const on = !!view.sessionId && deepTaskSessions.has(view.sessionId);
    agent.disabled = !view.sessionId || local;
    agent.setAttribute('aria-pressed', String(on && !local));
    agent.setAttribute('title', t(local ? 'gui.chat.mode_agent_unavailable_tooltip' : (on ? 'gui.chat.mode_agent_on_tooltip' : 'gui.chat.mode_agent_off_tooltip')));
  }
  view.menu?.drawPill();
}

function drawHeroChips(view) {
  const host = view.container.querySelector('#chat-hero-chips');
  if (!host) return;
  const s = view.session;
  if (!s || view.messages.length > 0) {
    host.hidden = true;
    return;
  }
  const remote = !!s.remoteKb;
  const cats = remote ? view.remoteCategories : view.categories;
  const ids = new Set((s.categoryIds ?? []).map(String));
  const chip = (id, label, on) => `<button type="button" class="chat-hero-chip${on ? ' is-active' : ''}" data-hero="${escapeHtml(id)}" aria-pressed="${on}">${label}</button>`;
  host.innerHTML = chip('all', html(remote ? 'gui.chat.scope_remote_all' : 'gui.chat.scope_all'), s.groundedOnly && ids.size === 0) +
    (cats ?? []).map((c) => chip(String(c.id), escapeHtml(c.name), ids.has(String(c.id)))).join('');
  host.hidden = false;
}

// --- Data refreshes ----------------------------------------------------------------------------

async function refreshProviders(view) {
  const stored = await Api.modelListProviders({ modelType: 'chat' });
  if (view.disposed) return;
  view.storedProviders = listOf(stored, 'providers');
  view.providers = assembleProviders(view.storedProviders, view.modelStatus?.modelId ?? null);
  view.menu.redraw();
  await refreshVisionRoute(view);
}

async function refreshVisionRoute(view) {
  let route = null;
  try { route = await Api.chatVisionRoute(); } catch { route = null; }
  if (view.disposed) return;
  view.visionRoute = route;
  view.composer.evaluate();
}

async function reloadModelStatus(view) {
  const [a, b] = await Promise.all([
    Api.chatModelStatus().catch(() => null),
    Api.chatModelStatus({ engine: 'llama', modelId: LOCAL_4B_MODEL }).catch(() => null),
  ]);
  if (view.disposed) return;
  view.modelStatus = a;
  view.modelStatus4b = b;
  view.providers = assembleProviders(view.storedProviders, a?.modelId ?? null);
  view.menu.redraw();
  view.composer.evaluate();
}

async function loadRemoteCategories(view, { force = false } = {}) {
  if (view.remoteLoaded && !force) return;
  view.remoteLoaded = true;
  let rows = [];
  try {
    const r = await Api.collabCategories({ pageIndex: 1, pageSize: 100 });
    rows = listOf(r, 'rows').map((c) => ({ id: String(c.categoryId ?? c.id), name: c.name ?? '' }));
  } catch {
    try {
      const r = await Api.knowledgeCategoryList();
      rows = listOf(r, 'categories').map((c) => ({ id: String(c.id), name: c.name ?? '' }));
    } catch {
      rows = [];
    }
  }
  if (view.disposed) return;
  view.remoteCategories = rows;
  drawHeroChips(view);
  view.menu.redraw();
}

function applySkills(view, skills) {
  if (view.disposed) return;
  view.skills = skills;
  view.skillsLoaded = true;
  if (view.session?.skillId) {
    const entry = skills.find((s) => s.id === view.session.skillId);
    view.session = { ...view.session, skillState: entry ? (entry.enabled === false ? 'disabled' : 'active') : 'missing' };
  }
  view.menu.redraw();
  if (view.session && view.messages.length === 0 && !view.liveTurn) view.list.render();
}

async function refreshSessions(view) {
  try {
    const list = listOf(await Api.chatSessionList(), 'sessions');
    if (view.disposed) return;
    view.sessions = list;
    const fresh = list.find((s) => s.id === view.sessionId);
    if (fresh && view.session) view.session = { ...view.session, title: fresh.title, updatedAt: fresh.updatedAt, promptTokens: fresh.promptTokens, cachedTokens: fresh.cachedTokens };
    drawSessionList(view);
  } catch { /* the list keeps its last state */ }
}

async function reloadMessages(view) {
  const id = view.sessionId;
  if (!id) return;
  try {
    const r = await Api.chatSessionGet({ sessionId: id });
    if (view.disposed || view.sessionId !== id) return;
    view.session = r?.session ?? view.session;
    view.messages = listOf(r?.messages, 'messages');
    // A turn may have planned a crawl, and a crawl's conclusion may just have arrived.
    crawlerManager.refresh(id);
    view.list.render();
    drawHeroChips(view);
    drawSessionList(view);
    view.meter?.schedule?.();
  } catch (error) {
    if (!view.disposed && view.sessionId === id) showError(view, error);
  }
}

async function updateSession(view, patch) {
  const s = view.session;
  if (!s) return;
  try {
    const r = await Api.chatSessionUpdate({ sessionId: s.id, ...patch });
    if (view.disposed || view.session?.id !== s.id) return;
    const fromBackend = r && typeof r === 'object' && r.id === s.id ? r : {};
    view.session = { ...view.session, ...patch, ...fromBackend };
    view.sessions = view.sessions.map((x) => (x.id === s.id ? { ...x, ...patch, ...fromBackend } : x));
    drawHeroChips(view);
    drawSessionList(view);
    view.menu.redraw();
    view.composer.evaluate();
    if (view.messages.length === 0 && !view.liveTurn) view.list.render();
    view.meter?.schedule?.();
  } catch (error) {
    showError(view, error);
  }
}

// --- Errors ------------------------------------------------------------------------------------

function showError(view, error) {
  if (view.disposed) return;
  const slot = view.container.querySelector('#chat-error-slot');
  const guide = GUIDES[errorCode(error)];
  slot.innerHTML = `<div class="chat-error-banner" role="alert"><div class="chat-error-text">${errorHtml(error)}${guide ? `<p class="chat-error-guide">${html(guide)}</p>` : ''}</div>` +
    `<button type="button" class="btn btn-ghost btn-icon" data-dismiss-error ${attr('title', 'gui.chat.error_dismiss')} ${attr('aria-label', 'gui.chat.error_dismiss')}>${icon('x', 14)}</button></div>`;
  slot.hidden = false;
  slot.querySelector('[data-dismiss-error]').addEventListener('click', () => clearError(view));
}

function clearError(view) {
  const slot = view.container.querySelector('#chat-error-slot');
  if (!slot) return;
  slot.innerHTML = '';
  slot.hidden = true;
}

// --- Sessions ----------------------------------------------------------------------------------

function validStickySkill(view) {
  const id = view.stickySkillId;
  if (!id) return null;
  const s = (view.skills ?? []).find((x) => x.id === id);
  return s && s.enabled !== false ? id : null;
}

async function chooseAndOpen(view, sel) {
  const demo = sel.toolDemo;
  if (demo && !demo.consumed) {
    demo.consumed = true;
    const sticky = view.stickySkillId;
    view.stickySkillId = null;
    await createSessionAndOpen(view, { skillId: '', title: demo.title ?? '' });
    view.stickySkillId = sticky;
    if (view.disposed) return;
    view.composer.putText(demo.prompt ?? '');
    if (demo.send) await view.composer.send();
    return;
  }
  if (sel.skillId) {
    view.stickySkillId = sel.skillId;
    await createSessionAndOpen(view, { skillId: sel.skillId });
    return;
  }
  const id = chooseSessionId({
    sessions: view.sessions, requestedId: sel.selectedSessionId ?? sel.sessionId ?? null,
    generatingIds: store.get('chatGeneratingSessionIds') ?? [], lastOpenedId: lastOpenedSessionId,
  });
  if (id) await openSession(view, id);
  else await createSessionAndOpen(view);
}

async function createSessionAndOpen(view, { skillId, title = '' } = {}) {
  if (view.disposed) return;
  view.composer.saveDraft();
  closeSessionList(view);
  const skill = skillId !== undefined ? (skillId || null) : validStickySkill(view);
  try {
    const created = await Api.chatSessionCreate({ title, skillId: skill });
    const list = listOf(await Api.chatSessionList(), 'sessions');
    if (view.disposed) return;
    view.sessions = list;
    const id = created?.id ?? created?.session?.id;
    if (!list.some((s) => s.id === id) && created?.id) view.sessions = [created, ...list];
    await openSession(view, id);
  } catch (error) {
    showError(view, error);
  }
}

// --- Fill pane -----------------------------------------------------------------------------------

const FILL_SCAN_TOOLS = new Set(['fill_scan', 'template_lookup']);
const FILL_DRAFT_TOOLS = new Set(['fill_apply', 'template_apply', 'kb_create', 'kb_edit']);

function fillPaneToolStarted(view, p) {
  if (!view.fillPane || !p?.tool) return;
  if (FILL_SCAN_TOOLS.has(p.tool)) view.fillPane.scan({ title: p.label ?? '' });
  else if (FILL_DRAFT_TOOLS.has(p.tool)) view.fillPane.prepare(p.label ?? '');
}

// A drafting tool that finished: the draft it wrote, played in the pane. The newest draft of the
// tool's kind (a new document for kb_create and the fill tools, else an edited one) is the one it
// just wrote; failures leave the pane as it is.
async function fillPaneToolFinished(view, p) {
  if (!view.fillPane || !FILL_DRAFT_TOOLS.has(p?.tool)) return;
  const sid = view.sessionId;
  if (p.status !== 'ok') {
    if (view.fillPane.getStage() === 'filling' && !view.fillPane.getDraft()) view.fillPane.close();
    return;
  }
  try {
    const list = await Api.chatEditDrafts({ sessionId: sid });
    if (view.disposed || view.sessionId !== sid) return;
    const drafts = Array.isArray(list) ? list : [];
    const newest = (kind) => drafts.filter((d) => d.kind === kind).pop() ?? null;
    const chosen = p.tool === 'kb_edit' ? newest('edit') ?? newest('create') : newest('create') ?? newest('edit');
    if (!chosen) return;
    const fields = await loadDraftForPane(sid, chosen);
    if (view.disposed || view.sessionId !== sid) return;
    view.fillPane.fill({ ...fields, filledLabels: [], unfilledLabels: [] });
  } catch { /* the pane keeps what it shows */ }
}

async function previewDraftInPane(view, draft, initialView) {
  const sid = view.sessionId;
  try {
    const fields = await loadDraftForPane(sid, draft);
    if (view.disposed || view.sessionId !== sid) return;
    view.fillPane.showDraft({ ...fields, initialView });
  } catch (error) {
    if (!view.disposed && view.sessionId === sid) store.toast(error, 'error');
  }
}

async function settleFromPane(view, draft, action) {
  const sid = view.sessionId;
  const ok = await settleDraftFromPane(sid, draft, action);
  if (view.disposed || view.sessionId !== sid) return ok;
  if (ok) reloadMessages(view);
  view.draftBar?.refresh();
  return ok;
}

async function openSession(view, id) {
  if (view.disposed || !id) return;
  view.cancelDeckPrompt();
  if (view.sessionId === id && view.session) {
    closeSessionList(view);
    return;
  }
  view.composer.saveDraft();
  lastOpenedSessionId = id;
  const seq = ++view.openSeq;
  const stale = () => view.disposed || seq !== view.openSeq;
  if (view.sessionId) chatStreamManager.detachView?.(view.sessionId);
  view.liveTurn?.dispose?.();
  view.liveTurn = null;
  view.composer.detach();
  view.sessionId = id;
  view.session = view.sessions.find((s) => s.id === id) ?? null;
  view.messages = [];
  view.hiddenIds = new Set();
  view.cards.bind(id);
  bindCrawlerCards(view, id);
  view.degraded = false;
  clearError(view);
  drawStatusPill(view);
  view.listEl.innerHTML = loadingState(t('gui.chat.loading'));
  try {
    const r = await Api.chatSessionGet({ sessionId: id });
    if (stale()) return;
    view.session = r?.session ?? view.session;
    view.messages = listOf(r?.messages, 'messages');
    view.meter?.refresh?.();
    const sticky = validStickySkill(view);
    if (view.messages.length === 0 && sticky && sticky !== (view.session?.skillId ?? null)) {
      const rr = await Api.chatSessionSetSkill({ sessionId: id, skillId: sticky });
      if (stale()) return;
      view.session = { ...view.session, skillId: rr?.skillId ?? sticky, skillState: rr?.skillState ?? 'active' };
    }
  } catch (error) {
    if (stale()) return;
    showError(view, error);
  }
  if (stale()) return;
  view.menu.redraw();
  view.draftBar.clear();
  view.fillPane?.reset();
  view.list.render();
  view.draftBar.refresh();
  drawHeroChips(view);
  drawSessionList(view);
  view.composer.restoreDraft(id);
  reattachIfGenerating(view);
  view.composer.evaluate();
  view.menu.refreshThinking(false);
}

function reattachIfGenerating(view) {
  const id = view.sessionId;
  if (!id || view.liveTurn || !chatStreamManager.isGenerating?.(id)) return;
  const job = chatStreamManager.getJob?.(id);
  if (!job) return;
  const key = turnStatusKey(view.session);
  const turn = view.list.beginTurn({ initialStatusText: job.statusText || (key ? t(key) : ''), replacesMessageId: job.replacesMessageId ?? null, bubble: null });
  view.liveTurn = turn;
  turn.attachFromJob?.(job);
  chatStreamManager.attachView(id, turn);
  view.list.scrollToEnd?.(true);
  if (job.pendingDeckTemplatePrompt) view.deckDialog?.offer(job.pendingDeckTemplatePrompt);
}

async function renameSession(view, id) {
  const s = view.sessions.find((x) => x.id === id);
  if (!s) return;
  closeSessionList(view);
  const fieldId = `chat-rename-${Date.now()}`;
  const ok = await store.confirm({
    titleKey: 'gui.chat.rename_session', okTextKey: 'gui.chat.save_title',
    bodyHtml: `<label class="field-label" for="${fieldId}">${html('gui.chat.session_title_label')}</label><input id="${fieldId}" type="text" maxlength="200" value="${escapeHtml(s.title ?? '')}">`,
  });
  if (ok !== true || view.disposed) return;
  const title = String(document.getElementById(fieldId)?.value ?? '').trim().slice(0, 200);
  try {
    await Api.chatSessionUpdate({ sessionId: id, title });
    if (view.session?.id === id) view.session = { ...view.session, title };
    await refreshSessions(view);
  } catch (error) {
    showError(view, error);
  }
}

async function deleteSession(view, id) {
  closeSessionList(view);
  const ok = await store.confirm({
    titleKey: 'gui.chat.delete_session', bodyHtml: text('gui.chat.delete_session_confirm'),
    okTextKey: 'gui.local_library.delete', okDanger: true,
  });
  if (ok !== true || view.disposed) return;
  if (chatStreamManager.isGenerating?.(id)) chatStreamManager.cancelSession?.(id);
  const wasOpen = view.sessionId === id;
  if (wasOpen) {
    chatStreamManager.detachView?.(id);
    view.liveTurn?.dispose?.();
    view.liveTurn = null;
    view.composer.releaseStaged();
    view.composer.detach();
    view.openSeq += 1;
    unbindCrawlerCards(view);
    view.sessionId = null;
    view.session = null;
    view.messages = [];
    view.listEl.innerHTML = '';
  }
  discardDraft(id);
  deepTaskSessions.delete(id);
  if (wasOpen) view.cards.unbind();
  agentTaskManager.forgetSession(id);
  if (lastOpenedSessionId === id) lastOpenedSessionId = null;
  try {
    await Api.chatSessionDelete({ sessionId: id });
  } catch (error) {
    showError(view, error);
  }
  await refreshSessions(view);
  if (view.disposed) return;
  if (view.sessions.length === 0) await createSessionAndOpen(view);
  else if (wasOpen || !view.sessionId) await openSession(view, view.sessions[0].id);
  view.composer.evaluate();
}

// --- Turns started from the list (retry, regenerate, answer without the knowledge base) --------

async function startTurnCommand(view, { method, args, replacesMessageId = null, bubble = null, userMessageId = null }) {
  const sid = view.sessionId;
  if (view.disposed || !sid || view.liveTurn || view.composer.isSending() || chatStreamManager.isGenerating?.(sid)) return false;
  clearError(view);
  const s = view.session;
  const key = turnStatusKey(s);
  const initial = key ? t(key) : '';
  const turn = view.list.beginTurn({ initialStatusText: initial, replacesMessageId, bubble });
  view.liveTurn = turn;
  view.composer.evaluate();
  chatStreamManager.startJob({
    sessionId: sid, sessionTitle: s?.title ?? '', remote: !!(s?.groundedOnly && s?.remoteKb), userMessageId,
    replacesMessageId, skillId: s?.skillId ?? null, initialStatusText: initial,
  });
  chatStreamManager.attachView(sid, turn);
  let r;
  try {
    r = await method(args);
  } catch (error) {
    chatStreamManager.cancelSession(sid);
    turn.dispose?.();
    if (view.liveTurn === turn) view.liveTurn = null;
    if (!view.disposed && view.sessionId === sid) {
      showError(view, error);
      await reloadMessages(view);
      view.composer.evaluate();
    }
    return false;
  }
  const userId = r?.userMessageId ?? userMessageId;
  turn.adopt?.({ requestId: r?.requestId, userMessageId: userId });
  chatStreamManager.adoptRequestId(sid, r?.requestId, userId);
  if (!view.disposed) view.composer.evaluate();
  return true;
}

function regenerate(view, assistantMessageId) {
  return startTurnCommand(view, {
    method: Api.chatRegenerate, args: { sessionId: view.sessionId, assistantMessageId }, replacesMessageId: assistantMessageId,
  });
}

async function answerWithGeneral(view, assistantMessageId) {
  await updateSession(view, { groundedOnly: false });
  if (view.disposed || view.session?.groundedOnly) return false;
  store.toast(text('gui.chat.mode_switched_toast'), 'info');
  return regenerate(view, assistantMessageId);
}

// --- Agent tasks -------------------------------------------------------------------------------

// The session's tasks changed: hide the answers that became tasks' conclusions (a task list that
// arrives after the messages redraws the list once), then re-check the composer and the waits.
function onTasksChanged(view, tasks) {
  if (view.disposed) return;
  const hidden = hiddenResultIds(tasks);
  const changed = hidden.size !== view.hiddenIds.size || [...hidden].some((id) => !view.hiddenIds.has(id));
  view.hiddenIds = hidden;
  for (const task of tasks) {
    if (isTerminal(task.status)) view.quickWaits.get(task.id)?.(task.status);
  }
  view.composer?.evaluate();
  view.meter?.schedule?.();
  if (changed && view.messages.some((m) => hidden.has(m.id))) view.list.render();
}

// Trades a task that still holds the turn for a plain answer to the same user message: cancel the
// task, wait (at most 30 s) for it to end, then retry the message without routing unless the task
// completed on its own meanwhile. Resolves once it knows; the card's button waits for it.
async function answerQuickly(view, task) {
  const sid = view.sessionId;
  if (view.disposed || !sid || view.liveTurn || chatStreamManager.isGenerating?.(sid) || !task?.userMessageId) return false;
  view.quickWaits.get(task.id)?.('timeout');
  let timer = 0;
  const ended = new Promise((resolve) => {
    const finish = (status) => {
      clearTimeout(timer);
      if (view.quickWaits.get(task.id) === finish) view.quickWaits.delete(task.id);
      resolve(status);
    };
    view.quickWaits.set(task.id, finish);
    timer = setTimeout(() => finish('timeout'), QUICK_ANSWER_WAIT_MS);
  });
  try {
    await Api.agentTaskCancel({ taskId: task.id });
  } catch (error) {
    view.quickWaits.get(task.id)?.(null);
    store.toast(error, 'error');
    return false;
  }
  const current = agentTaskManager.task(task.id);
  if (current && isTerminal(current.status)) view.quickWaits.get(task.id)?.(current.status);
  const status = await ended;
  if (status === 'timeout') store.toast(text('gui.agent.answer_quickly_timeout'), 'warning');
  if (view.disposed || view.sessionId !== sid || (status !== 'cancelled' && status !== 'failed')) return false;
  return startTurnCommand(view, {
    method: Api.chatRetry, args: { sessionId: sid, userMessageId: task.userMessageId, skipRouting: true }, userMessageId: task.userMessageId,
  });
}

// --- The dock over the list's bottom edge --------------------------------------------------------

// The dock (hero chips, error banner, composer) floats over the bottom of the message list. Its
// height is published as the list's bottom clearance, so the end of the list (the streaming
// answer, the last answer's buttons, a failed answer's retry) scrolls out from under it whatever
// the dock holds, and the jump-to-end button sits just above it. A list that was at its end
// stays there.
function watchDock(view) {
  const dock = view.container.querySelector('#chat-dock');
  if (!dock) return;
  const publish = () => {
    const h = Math.ceil(dock.getBoundingClientRect().height);
    view.container.style.setProperty('--chat-dock-height', `${h}px`);
    view.container.style.setProperty('--chat-list-clearance', `${h + DOCK_GAP_PX}px`);
    view.list?.scrollToEnd?.(false);
  };
  publish();
  if (typeof ResizeObserver !== 'function') return;
  const watch = new ResizeObserver(publish);
  watch.observe(dock);
  view.cleanups.push(() => watch.disconnect());
}

// --- Events, keyboard, teardown ----------------------------------------------------------------

function wireEvents(view) {
  listenEvent(LorvexEvents.ragStatus, (payload) => {
    if (view.disposed || !payload) return;
    view.ragStatus = payload;
    drawStatusPill(view);
    // The empty view shows the index counts: keep them current while it is up.
    if (view.listEl?.querySelector('.chat-empty')) view.list?.render();
  }, view.bucket);
  listenEvent(LorvexEvents.chatModelStatus, () => { if (!view.disposed) reloadModelStatus(view); }, view.bucket);
  readyEvents(view.bucket).then((error) => { if (error && !view.disposed) showError(view, error); });

  const offs = [
    store.on('workspaceleave', (ws) => { if (ws === 'chat') teardown(view); }),
    store.on(SKILLS_CHANGED, () => loadSkillCatalogue(true, null).then((skills) => { if (skills) applySkills(view, skills); })),
    store.on('chatStreamJobChanged', () => {
      if (view.disposed) return;
      drawSessionList(view);
      if (view.sessionId && chatStreamManager.isGenerating?.(view.sessionId) && !view.liveTurn) reattachIfGenerating(view);
      view.composer.evaluate();
    }),
    store.on('vaultStatus', (status) => onAccountChange(view, !!status?.account_connected)),
  ];
  view.cleanups.push(() => offs.forEach((off) => off()));

  const onKey = (e) => {
    if (view.disposed || e.isComposing || document.querySelector('dialog[open]')) return;
    if (e.key === 'Escape') {
      if (view.voiceActive()) view.cancelVoice();
      else if (anyDisclosureOpen(view)) closeDisclosures(view);
      else if (view.liveTurn) view.composer.stop();
      return;
    }
    const mod = e.ctrlKey || e.metaKey;
    if (!mod || e.altKey) return;
    const key = String(e.key).toLowerCase();
    if (key === 'm' && e.shiftKey) {
      const voice = view.container.querySelector('#chat-voice-btn');
      if (voice && !voice.hidden) { e.preventDefault(); voice.click(); }
    } else if (key === 'n' && !e.shiftKey) {
      e.preventDefault();
      createSessionAndOpen(view);
    }
  };
  const onClick = (e) => {
    if (view.disposed || !anyDisclosureOpen(view)) return;
    const t0 = e.target;
    if (t0.closest?.('.agent-plan-toggle')) return;
    if (t0.closest?.('#chat-topbar-context, #chat-topbar-actions, #chat-model-host, #chat-attach')) return;
    closeDisclosures(view);
  };
  document.addEventListener('keydown', onKey);
  document.addEventListener('click', onClick);
  view.cleanups.push(() => {
    document.removeEventListener('keydown', onKey);
    document.removeEventListener('click', onClick);
  });
}

function onAccountChange(view, connected) {
  if (view.disposed || connected === view.connected) return;
  view.connected = connected;
  view.menu.redraw();
  view.composer.evaluate();
  view.menu.refreshThinking(true);
  if (!connected && view.session?.groundedOnly && view.session?.remoteKb) {
    updateSession(view, { groundedOnly: true, remoteKb: false, categoryIds: [] });
  } else if (connected) {
    loadRemoteCategories(view, { force: true });
  }
}

// --- Crawl cards over the composer ---------------------------------------------------------------

function bindCrawlerCards(view, sessionId) {
  unbindCrawlerCards(view);
  const host = view.container.querySelector('#chat-crawler-cards');
  if (!host) return;
  host.innerHTML = '';
  host.hidden = true;
  const handlers = {
    start: async (planId, minutes) => {
      if (await crawlerManager.start(sessionId, planId, minutes)) reloadMessages(view);
    },
    discard: (planId) => crawlerManager.discardPlan(planId),
    stop: (jobId) => crawlerManager.stop(jobId),
    warn: () => store.toast(text('gui.settings.web_search_crawl_window_range'), 'warning'),
  };
  view.crawlerRelease = crawlerManager.subscribe(sessionId, (v) => {
    if (!view.disposed && view.sessionId === sessionId) renderCrawlerCards(host, v, handlers);
  });
  crawlerManager.setVisibleSession(sessionId);
}

function unbindCrawlerCards(view) {
  view.crawlerRelease?.();
  view.crawlerRelease = null;
  crawlerManager.setVisibleSession(null);
}

function teardown(view) {
  if (!view || view.disposed) return;
  view.composer?.dispose({ keepDraft: true });
  view.disposed = true;
  try { view.meter?.dispose?.(); } catch { /* ignored */ }
  if (view.sessionId) chatStreamManager.detachView?.(view.sessionId);
  view.liveTurn?.dispose?.();
  view.liveTurn = null;
  try { view.list?.dispose?.(); } catch { /* ignored */ }
  try { view.fillPane?.reset(); } catch { /* ignored */ }
  view.cards?.dispose();
  unbindCrawlerCards(view);
  for (const finish of [...view.quickWaits.values()]) finish(null);
  releaseEvents(view.bucket);
  for (const c of view.cleanups.splice(0)) c();
  view.deckDialog?.dispose();
  // Nothing can answer a deck-style prompt once the view is gone.
  for (const p of chatStreamManager.pendingDeckPrompts?.() ?? []) {
    const requestId = p?.requestId;
    if (!requestId) continue;
    Api.chatDeckTemplateCancel({ requestId }).catch(() => {});
    chatStreamManager.resolveDeckTemplatePrompt?.(requestId);
  }
  restoreTitleBar(view);
  if (mounted === view) mounted = null;
}
