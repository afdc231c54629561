// The agent task cards of the open chat session: one card per task, drawn whole from the task's
// view in the registry (agent-task-manager.js) on every change, after the user message that
// started it (else in the host of cards that ends the conversation). A card shows the head (title,
// status, steps, tokens, cache), the plan, the steps, the deck being written, the pictures the
// deliveries made, the question to the user, the deliverable, the deliveries, the error and the
// actions. What the user opened or typed in a card (phases, raw parts, the chosen option, the
// note) survives the redraws; the answer text is untrusted Markdown with its images reduced to
// their alt text.
import { Api } from '../../api.js';
import { applyTranslations, attr, html, t, text } from '../../i18n.js';
import { neutralizeImages, renderMarkdown } from '../../markdown.js';
import { agentDeckSlides, openSlideDialog } from '../../slide-view.js';
import { store } from '../../store.js';
import { escapeHtml, icon } from '../../ui.js';
import {
  STEP_STATUS_KEYS, blockingItems, cachePercent, cardActions, deliverablePending, deliveryErrorKey, deliveryKindKey,
  isTerminal, madePictures, phaseCounts, phaseOpenByDefault, planPercent, shownSteps, statusMeta, stepArguments,
  stepProgressText, stepTitle, tokenFigures,
} from '../../agent-task-rules.js';
import { openImageViewer } from './image-viewer.js';
import { usageTierClass } from './message-footer.js';

// Pictures of deliveries, read once each and kept for the page's lifetime.
const pictures = new Map();
const pictureReads = new Map();

function markdownHtml(markdown) {
  const tpl = document.createElement('template');
  if (String(markdown ?? '').trim() !== '') {
    tpl.innerHTML = renderMarkdown(String(markdown), [], { mode: 'chat' });
    neutralizeImages(tpl.content);
  }
  return tpl.innerHTML;
}

// A key whose parameters may name other keys ({ $key }), rendered now.
function keyed([key, params]) {
  const out = {};
  for (const [k, v] of Object.entries(params ?? {})) out[k] = v && typeof v === 'object' && v.$key ? t(v.$key) : v;
  return html(key, out);
}

const fmt = (n) => new Intl.NumberFormat(document.documentElement.lang || undefined).format(Number(n) || 0);

function headHtml(task) {
  const [label, tone] = statusMeta(task.overallStatus ?? task.status);
  const tokens = tokenFigures(task);
  const cache = cachePercent(task);
  const pills = [];
  if (tokens) {
    const u = task.tokenUsage ?? {};
    const body = tokens.budget > 0 ? html('gui.agent.tokens_with_budget', { used: fmt(tokens.used), budget: fmt(tokens.budget) })
      : html('gui.agent.tokens_badge', { total: fmt(tokens.used) });
    pills.push(`<span class="agent-pill agent-token-pill" ${attr('title', 'gui.agent.tokens_detail_hover', { prompt: fmt(u.prompt), completion: fmt(u.completion) })}>${body}</span>`);
  }
  if (cache !== null) {
    const u = task.tokenUsage ?? {};
    pills.push(`<span class="agent-pill chat-cache-badge ${escapeHtml(usageTierClass(cache))}" ${attr('title', 'gui.agent.cache_hit_detail', { cached: fmt(Math.min(u.cached, u.cacheBase)), base: fmt(u.cacheBase), percent: cache })}>${html('gui.chat.usage.pill', { percent: cache })}</span>`);
  }
  return `<header class="agent-card-head">
    <span class="agent-card-icon">${icon('zap', 15)}</span>
    <span class="agent-card-title">${escapeHtml(task.title || task.goal || t('gui.chat.untitled'))}</span>
    <span class="badge badge-${tone} agent-status">${html(label)}</span>
    <span class="agent-card-steps">${keyed(stepProgressText(task))}</span>
    ${pills.join('')}
  </header>${tokens?.warning ? `<div class="alert alert-warning agent-budget-warning">${html('gui.agent.budget_warning')}</div>` : ''}`;
}

function planHtml(task, ui) {
  const phases = task.plan?.phases ?? [];
  const terminal = isTerminal(task.status);
  const pct = planPercent(task);
  if (!phases.length) return `<section class="agent-plan"><p class="agent-muted">${html('gui.agent.plan_pending')}</p></section>`;
  const open = phases.map((p, i) => ui.phases.get(i) ?? phaseOpenByDefault(task, p));
  const anyOpen = open.some(Boolean);
  const items = (phase) => (phase.items ?? []).map((item) => {
    const mark = item.status === 'completed' ? icon('check-circle', 14)
      : item.status === 'running' ? '<span class="agent-spinner" aria-hidden="true"></span>'
        : item.status === 'failed' ? icon('alert-circle', 14) : '<span class="agent-dot" aria-hidden="true"></span>';
    return `<li class="agent-plan-item is-${escapeHtml(item.status)}">${mark}<span class="agent-plan-item-title">${escapeHtml(item.title)}</span>` +
      `${item.summary ? `<span class="agent-plan-item-summary">${escapeHtml(item.summary)}</span>` : ''}</li>`;
  }).join('');
  return `<section class="agent-plan">
    <div class="agent-plan-bar">
      ${terminal ? '' : `<div class="progress agent-progress"><span style="width:${pct}%"></span></div>`}
      <span class="agent-plan-percent tabular">${pct}%</span>
      <button type="button" class="btn btn-ghost btn-xs agent-plan-toggle" data-agent-act="plan-toggle-all">${html(anyOpen ? 'gui.agent.plan_collapse_all' : 'gui.agent.plan_expand_all')}</button>
    </div>
    ${phases.map((p, i) => {
    const { done, total } = phaseCounts(p);
    return `<details class="agent-phase" data-phase="${i}"${open[i] ? ' open' : ''}><summary><span class="agent-phase-name">${escapeHtml(p.name)}</span>` +
      `<span class="agent-phase-count tabular">${done}/${total}</span></summary><ul class="agent-plan-items">${items(p)}</ul></details>`;
  }).join('')}
  </section>`;
}

function stepsHtml(task, ui) {
  const steps = shownSteps(task);
  if (!steps.length) return '';
  const key = isTerminal(task.status) ? 'gui.agent.timeline_toggle_completed' : 'gui.agent.timeline_toggle_running';
  const rows = steps.map((s) => {
    const k = `${s.stepIndex}|${s.toolCallId ?? ''}`;
    const summary = s.resultSummary ?? '';
    const args = stepArguments(s);
    const raw = args ? JSON.stringify(args, null, 2) : (s.toolArguments ?? s.argumentsPreview ?? '');
    const status = s.status in STEP_STATUS_KEYS ? s.status : 'running';
    return `<li class="agent-step is-${escapeHtml(status)}" data-step="${escapeHtml(k)}">
      <div class="agent-step-head"><span class="agent-step-title">${keyed(stepTitle(s))}</span>
        <span class="badge badge-${status === 'succeeded' ? 'success' : status === 'running' ? 'info' : status === 'cancelled' ? 'neutral' : 'danger'}">${html(STEP_STATUS_KEYS[status])}</span></div>
      ${s.thought ? `<div class="agent-step-thought chat-markdown">${markdownHtml(s.thought)}</div>` : ''}
      ${summary ? `<div class="agent-step-summary chat-markdown">${markdownHtml(summary)}</div>` : ''}
      ${raw ? `<details class="agent-step-raw" data-raw="${escapeHtml(k)}"${ui.raw.has(k) ? ' open' : ''}><summary>${html('gui.agent.step_raw')}</summary><pre>${escapeHtml(raw)}</pre></details>` : ''}
    </li>`;
  }).join('');
  return `<details class="agent-steps"${ui.stepsOpen ? ' open' : ''}><summary>${html(key, { count: steps.length })}</summary><ol class="agent-step-list">${rows}</ol></details>`;
}

function deckHtml(task) {
  const deck = task.deck;
  if (!deck || !(deck.pages ?? []).length) return '';
  const pages = deck.pages.map((p, i) => `<li><button type="button" class="btn btn-ghost btn-xs" data-agent-act="deck-page" data-index="${i}">${i + 1}. ${escapeHtml(p || '')}</button></li>`).join('');
  return `<section class="agent-deck"><div class="agent-section-head">${icon('file', 14)}<strong>${html('gui.agent.deck_title')}</strong>
    <span>${escapeHtml(deck.title ?? '')}</span><span class="agent-muted">${html('gui.agent.deck_pages', { count: deck.pages.length })}</span>
    <button type="button" class="btn btn-sm" data-agent-act="deck-page" data-index="0">${icon('eye', 14)}</button></div><ol class="agent-deck-pages">${pages}</ol></section>`;
}

function picturesHtml(task) {
  const items = madePictures(task);
  if (!items.length) return '';
  const thumbs = items.map((item, i) => {
    const src = pictures.get(item.attachmentId);
    return `<button type="button" class="agent-picture" data-agent-act="picture" data-index="${i}">${src ? `<img src="${escapeHtml(src)}" alt="${escapeHtml(item.title ?? '')}">` : icon('image', 18)}</button>`;
  }).join('');
  return `<section class="agent-pictures"><div class="agent-section-head">${icon('image', 14)}<strong>${html('gui.agent.pictures_title')}</strong>
    <span class="agent-muted">${html('gui.agent.pictures_count', { count: items.length })}</span></div><div class="agent-picture-row">${thumbs}</div></section>`;
}

function questionHtml(task, ui) {
  if (task.status !== 'suspended' || !task.ask) {
    return task.askAnswered ? `<p class="agent-answered">${html('gui.agent.ask_answered', { option: task.askAnswered })}</p>` : '';
  }
  const ask = task.ask;
  const options = ask.options ?? [];
  const chosen = ui.option ?? (Number.isInteger(ask.recommendedIndex) && options[ask.recommendedIndex] !== undefined ? options[ask.recommendedIndex] : null);
  const name = `agent-ask-${task.id}`;
  return `<section class="agent-question">
    <div class="agent-question-text chat-markdown">${markdownHtml(ask.question)}</div>
    <div class="agent-options" role="radiogroup">${options.map((o, i) => `<label class="agent-option"><input type="radio" name="${escapeHtml(name)}" value="${escapeHtml(o)}"${o === chosen ? ' checked' : ''}>` +
      `<span>${escapeHtml(o)}</span>${i === ask.recommendedIndex ? `<span class="badge badge-info">${html('gui.agent.ask_recommended')}</span>` : ''}</label>`).join('')}</div>
    <textarea class="input agent-ask-note" rows="2" ${attr('placeholder', 'gui.agent.ask_note_placeholder')}>${escapeHtml(ui.note ?? '')}</textarea>
    <div class="agent-question-actions"><button type="button" class="btn btn-primary btn-sm" data-agent-act="ask-submit"${ui.busy.has('ask') ? ' disabled' : ''}>${html('gui.agent.ask_submit')}</button></div>
  </section>`;
}

function deliverableHtml(task) {
  const solutionSlot = `<div class="agent-solutions chat-solutions-slot" data-task-solutions="${escapeHtml(task.id)}"></div>`;
  if (typeof task.finalAnswer === 'string' && task.finalAnswer !== '') {
    return `<section class="agent-deliverable">${solutionSlot}
      <div class="agent-section-head">${icon('file-text', 14)}<strong>${html('gui.agent.deliverable_title')}</strong>
        <span class="agent-muted">${html('gui.agent.deliverable_chars', { count: [...task.finalAnswer].length })}</span></div>
      ${task.truncated ? `<div class="alert alert-warning">${html('gui.chat.truncated')}</div>` : ''}
      <div class="agent-final chat-markdown">${markdownHtml(task.finalAnswer)}</div>
      <div class="agent-draft-slot" data-task-drafts="${escapeHtml(task.id)}"></div>
      <div class="agent-deliverable-actions">
        <button type="button" class="btn btn-sm" data-agent-act="save">${icon('save', 14)}${html('gui.chat.save_to_kb')}</button>
        <button type="button" class="btn btn-sm btn-ghost" data-agent-act="copy">${icon('copy', 14)}${html('gui.chat.copy')}</button>
      </div></section>`;
  }
  if (deliverablePending(task)) {
    return `<section class="agent-deliverable is-pending">${solutionSlot}<div class="agent-section-head"><span class="agent-spinner" aria-hidden="true"></span>
      <strong>${html('gui.agent.generating_deliverable')}</strong></div>
      <p class="agent-muted">${html('gui.agent.thinking_final_answer')}</p><p class="agent-muted">${html('gui.agent.final_answer_in_progress')}</p></section>`;
  }
  return (task.solutions ?? []).length ? `<section class="agent-deliverable">${solutionSlot}</section>` : '';
}

function deliveriesHtml(task) {
  const items = task.delivery?.items ?? [];
  if (!items.length) return '';
  const total = items.length;
  const succeeded = items.filter((i) => i.state === 'succeeded').length;
  const done = succeeded === total;
  const rows = items.map((item) => {
    const waitingFor = blockingItems(item, items);
    let standing;
    if (waitingFor.length) {
      standing = `<span class="badge badge-neutral">${html('gui.agent.delivery_state_blocked')}</span><span class="agent-muted">${html('gui.agent.delivery_waiting_for', { items: waitingFor.join(t('gui.chat.list_separator')) })}</span>`;
    } else if (item.state === 'running') {
      standing = `<span class="agent-spinner" aria-hidden="true"></span><span>${html('gui.agent.delivery_state_running')}</span>`;
    } else {
      const [label, tone] = statusMeta(item.state);
      standing = `<span class="badge badge-${tone}">${html(label)}</span>`;
    }
    const failed = item.state === 'failed' || item.state === 'interrupted';
    const thumb = item.kind === 'image' && item.state === 'succeeded' && pictures.get(item.attachmentId)
      ? `<img class="agent-delivery-thumb" src="${escapeHtml(pictures.get(item.attachmentId))}" alt="">` : '';
    const action = failed ? `<button type="button" class="btn btn-xs" data-agent-act="delivery-retry" data-delivery="${escapeHtml(item.id)}">${html('gui.agent.delivery_retry_item')}</button>`
      : item.state === 'pending' && !waitingFor.length ? `<button type="button" class="btn btn-xs" data-agent-act="delivery-continue" data-delivery="${escapeHtml(item.id)}">${html('gui.agent.delivery_continue')}</button>` : '';
    return `<li class="agent-delivery is-${escapeHtml(item.state)}">${thumb}<span class="badge badge-neutral">${html(deliveryKindKey(item.kind))}</span>
      <span class="agent-delivery-title">${escapeHtml(item.title ?? '')}</span>${standing}
      ${failed ? `<span class="form-error">${html(deliveryErrorKey(item.errorCode))}</span>` : ''}${action}</li>`;
  }).join('');
  const head = done ? html('gui.agent.delivery_done_summary', { count: total })
    : `${html('gui.agent.delivery_counts', { succeeded, total })}<div class="progress agent-progress"><span style="width:${Math.round((succeeded / total) * 100)}%"></span></div>`;
  return `<details class="agent-deliveries"${done ? '' : ' open'}><summary><strong>${html('gui.agent.delivery_title')}</strong> ${head}</summary><ul>${rows}</ul></details>`;
}

function errorHtml(task) {
  if (task.status !== 'failed') return '';
  const main = task.errorMessage ? escapeHtml(task.errorMessage) : (task.errorCode ? escapeHtml(task.errorCode) : html('gui.agent.failed_generic'));
  return `<div class="alert alert-danger agent-error" role="alert">${main}${task.errorDetail ? `<div class="agent-error-detail">${escapeHtml(task.errorDetail)}</div>` : ''}</div>`;
}

function actionsHtml(task, ui) {
  const a = cardActions(task);
  const b = [];
  if (a.resume) b.push(`<button type="button" class="btn btn-sm" data-agent-act="resume"${ui.busy.has('resume') ? ' disabled' : ''}>${icon('play', 14)}${html('gui.agent.resume')}</button>`);
  if (a.cancel) b.push(`<button type="button" class="btn btn-sm btn-danger" data-agent-act="cancel"${ui.busy.has('cancel') ? ' disabled' : ''}>${html('gui.agent.cancel')}</button>`);
  if (a.answerQuickly) b.push(`<button type="button" class="btn btn-sm btn-ghost" data-agent-act="answer-quickly"${ui.busy.has('quick') ? ' disabled' : ''}>${icon('zap', 14)}${html('gui.agent.answer_quickly')}</button>`);
  return b.length ? `<div class="agent-card-actions">${b.join('')}</div>` : '';
}

export function agentCardHtml(task, ui) {
  const pulsing = !task.finalAnswer && deliverablePending(task);
  return `<article class="agent-card${pulsing ? ' is-pulsing' : ''}" data-task-id="${escapeHtml(task.id)}" data-status="${escapeHtml(task.status)}">
    ${headHtml(task)}${planHtml(task, ui)}${stepsHtml(task, ui)}${deckHtml(task)}${picturesHtml(task)}${questionHtml(task, ui)}
    ${deliverableHtml(task)}${deliveriesHtml(task)}${errorHtml(task)}${actionsHtml(task, ui)}</article>`;
}

// The cards of one chat view. `hooks`: answerQuickly(task) (resolves true when it did
// something), saveDeliverable(task), onChange(tasks) after every redraw, mountSolutions(el, task).
export function createAgentCards({ manager, listEl, hooks = {} }) {
  let sessionId = null;
  let tasks = [];
  let listener = null;
  const ui = new Map();
  const uiOf = (id) => {
    if (!ui.has(id)) ui.set(id, { phases: new Map(), raw: new Set(), stepsOpen: false, option: null, note: '', busy: new Set() });
    return ui.get(id);
  };

  // Remember what the user opened or typed before a card is drawn again.
  function capture(card) {
    const u = uiOf(card.dataset.taskId);
    const checked = card.querySelector('.agent-options input:checked');
    if (checked) u.option = checked.value;
    const note = card.querySelector('.agent-ask-note');
    if (note) u.note = note.value;
  }

  function drawCard(task) {
    const tpl = document.createElement('template');
    tpl.innerHTML = agentCardHtml(task, uiOf(task.id));
    const el = tpl.content.firstElementChild;
    applyTranslations(el);
    hooks.mountSolutions?.(el.querySelector('[data-task-solutions]'), task);
    return el;
  }

  function hostAfter(goal) {
    let next = goal.nextElementSibling;
    if (next?.classList.contains('agent-task-host')) return next;
    const host = document.createElement('div');
    host.className = 'agent-task-host';
    host.dataset.goal = goal.dataset.messageId ?? '';
    goal.after(host);
    return host;
  }

  function endHost() {
    const last = [...listEl.children].filter((c) => !c.classList.contains('chat-jump-end')).pop();
    if (last?.classList.contains('agent-task-host') && !last.dataset.goal) return last;
    const host = document.createElement('div');
    host.className = 'agent-task-host';
    listEl.append(host);
    return host;
  }

  // Every card of the session in its place; cards of tasks no longer listed go.
  function place() {
    if (!listEl.isConnected || listEl.querySelector('.chat-empty, .loading-state')) return;
    const ids = new Set(tasks.map((t) => t.id));
    for (const card of listEl.querySelectorAll('.agent-card')) {
      capture(card);
      if (!ids.has(card.dataset.taskId)) card.remove();
    }
    for (const task of tasks) {
      const existing = listEl.querySelector(`.agent-card[data-task-id="${CSS.escape(task.id)}"]`);
      const goal = task.userMessageId ? listEl.querySelector(`.chat-msg-user[data-message-id="${CSS.escape(task.userMessageId)}"]`) : null;
      const el = drawCard(task);
      if (existing && (!goal || existing.parentElement?.previousElementSibling === goal)) {
        existing.replaceWith(el);
        continue;
      }
      existing?.remove();
      (goal ? hostAfter(goal) : endHost()).append(el);
    }
    for (const host of listEl.querySelectorAll('.agent-task-host')) if (!host.children.length) host.remove();
    loadPictures();
    hooks.onChange?.(tasks);
  }

  function loadPictures() {
    for (const task of tasks) {
      for (const item of madePictures(task)) {
        const id = item.attachmentId;
        if (pictures.has(id) || pictureReads.has(id)) continue;
        const read = Api.chatAttachmentRead({ attachmentId: id }).then((r) => {
          if (typeof r?.dataUrl === 'string' && r.dataUrl.startsWith('data:image/')) {
            pictures.set(id, r.dataUrl);
            if (sessionId) place();
          }
        }, () => {}).finally(() => pictureReads.delete(id));
        pictureReads.set(id, read);
      }
    }
  }

  async function act(button, key, work) {
    const card = button.closest('.agent-card');
    const u = uiOf(card.dataset.taskId);
    u.busy.add(key);
    button.disabled = true;
    try {
      await work();
    } catch (error) {
      store.toast(error, 'error');
    } finally {
      u.busy.delete(key);
      button.disabled = false;
      place();
    }
  }

  function handleClick(e) {
    const button = e.target.closest('[data-agent-act]');
    const card = e.target.closest('.agent-card');
    if (!button || !card || !listEl.contains(card)) return false;
    const task = manager.task(card.dataset.taskId);
    if (!task) return true;
    const u = uiOf(task.id);
    switch (button.dataset.agentAct) {
      case 'plan-toggle-all': {
        const phases = [...card.querySelectorAll('.agent-phase')];
        const open = !phases.some((p) => p.open);
        phases.forEach((p, i) => { p.open = open; u.phases.set(i, open); });
        button.innerHTML = html(open ? 'gui.agent.plan_collapse_all' : 'gui.agent.plan_expand_all');
        break;
      }
      case 'resume':
        act(button, 'resume', () => manager.resume(task.id));
        break;
      case 'cancel':
        act(button, 'cancel', () => manager.cancel(task.id));
        break;
      case 'ask-submit': {
        capture(card);
        if (!u.option) {
          store.toast(text('gui.agent.ask_select_option'), 'warning');
          break;
        }
        act(button, 'ask', async () => {
          await manager.replyAsk(task.id, u.option, u.note);
          u.option = null;
          u.note = '';
        });
        break;
      }
      case 'answer-quickly':
        act(button, 'quick', () => hooks.answerQuickly?.(task));
        break;
      case 'delivery-retry':
      case 'delivery-continue': {
        const deliveryId = button.dataset.delivery;
        const run = async () => {
          if (button.dataset.agentAct === 'delivery-retry') {
            const ok = await store.confirm({
              titleKey: 'gui.agent.delivery_retry_confirm_title', bodyHtml: text('gui.agent.delivery_retry_confirm_warning'),
              okTextKey: 'gui.agent.delivery_retry', okDanger: true,
            });
            if (ok !== true) return;
          }
          try {
            await Api.agentDeliveryRetry({ deliveryId });
            store.toast(text('gui.agent.delivery_retry_started'), 'success');
          } catch (error) {
            store.toast(error?.message || error?.error?.message ? error : text('gui.agent.delivery_retry_failed'), 'error');
          }
        };
        act(button, `delivery:${deliveryId}`, run);
        break;
      }
      case 'copy':
        navigator.clipboard?.writeText(task.finalAnswer ?? '').then(
          () => store.toast(text('gui.chat.copied'), 'success'), () => store.toast(text('gui.chat.copy_failed'), 'error'));
        break;
      case 'save':
        hooks.saveDeliverable?.(task);
        break;
      case 'deck-page':
        openSlideDialog({ title: task.deck?.title ?? '', source: agentDeckSlides(task.id), index: Number(button.dataset.index) || 0 });
        break;
      case 'picture': {
        const items = madePictures(task).map((i) => ({ attachmentId: i.attachmentId }));
        openImageViewer(items, Number(button.dataset.index) || 0);
        break;
      }
      default:
        return false;
    }
    return true;
  }

  // Details opened or closed by the user keep their state across redraws.
  function handleToggle(e) {
    const el = e.target;
    const card = el.closest?.('.agent-card');
    if (!card) return;
    const u = uiOf(card.dataset.taskId);
    if (el.classList.contains('agent-phase')) {
      u.phases.set(Number(el.dataset.phase), el.open);
      const toggle = card.querySelector('.agent-plan-toggle');
      const anyOpen = [...card.querySelectorAll('.agent-phase')].some((p) => p.open);
      if (toggle) toggle.innerHTML = html(anyOpen ? 'gui.agent.plan_collapse_all' : 'gui.agent.plan_expand_all');
    } else if (el.classList.contains('agent-steps')) {
      u.stepsOpen = el.open;
    } else if (el.classList.contains('agent-step-raw')) {
      if (el.open) u.raw.add(el.dataset.raw); else u.raw.delete(el.dataset.raw);
    }
  }
  listEl.addEventListener('toggle', handleToggle, true);

  return {
    bind(id) {
      if (sessionId === id) return;
      if (sessionId) manager.unsubscribe(sessionId, listener);
      sessionId = id ?? null;
      tasks = [];
      manager.setVisibleSession(sessionId);
      if (!sessionId) return;
      listener = (list) => { tasks = list; place(); };
      manager.subscribe(sessionId, listener);
      // The list has no steps or artifacts: each task's detail follows (one read per task).
      const id0 = sessionId;
      manager.loadSessionTasks(id0).then(() => {
        if (sessionId !== id0) return;
        for (const t of manager.tasksFor(id0)) manager.fetchDetail(t.id);
      });
    },
    unbind() {
      if (sessionId) manager.unsubscribe(sessionId, listener);
      sessionId = null;
      tasks = [];
      manager.setVisibleSession(null);
    },
    get tasks() { return tasks; },
    place,
    handleClick,
    dispose() {
      this.unbind();
      listEl.removeEventListener('toggle', handleToggle, true);
    },
  };
}
