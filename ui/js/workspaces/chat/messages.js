// The message list of the chat: stored messages, the pending bubble of a running turn fed by the
// stream registry, the answer footers and the notes between answers, and the streaming renderer
// that draws a growing answer as frozen Markdown blocks followed by one live tail.
// Invariants: answer text is untrusted — it only reaches the page through renderMarkdown with
// every image neutralised before insertion, and user text is shown as escaped plain text; the
// streaming renderer treats the buffer as append-only and renders each frozen block once; one
// running turn at a time per list, and a disposed list or turn ignores every late event.
import { Api } from '../../api.js';
import { applyTranslations, attr, html, t, text } from '../../i18n.js';
import { createFenceTracker, neutralizeImages, renderMarkdown } from '../../markdown.js';
import { store } from '../../store.js';
import { ensureStyleSheet } from '../../style-sheets.js';
import { indexCoverage, turnStatusKey } from './rules.js';
import { escapeHtml, icon, redactText } from '../../ui.js';
import {
  currentTheme, downloadChatFile, enhanceChatBlocks as enhanceAnswerBlocks, fileCardsHtml, openFileViewer,
  redrawChatDiagrams, watchFileCards,
} from './answer-blocks.js';
import { openImageViewer } from './image-viewer.js';
import { createSaveDialog } from './save-dialog.js';
import { bindSolutionCopy, solutionCardsHtml } from './solution-cards.js';
import {
  TOOL_RUNNING_KEYS, WEB_DEGRADED_TOASTS, WEB_TOOLS, footerHtml, noHitHtml,
  toggleCitationsPanel, togglePanel, toggleWebSources, webFromSteps,
} from './message-footer.js';

// --- Answer text -----------------------------------------------------------------------------

const META_COMMENT = /<!--lorvex:(?:choices|doc_op):[\s\S]*?-->[ \t]*\n?/g;
const META_PREFIX = '<!--lorvex:';

function stripLeadingThink(value) {
  const s = String(value ?? '');
  const block = /^\s*<think>[\s\S]*?<\/think>\s*/.exec(s);
  if (block) return s.slice(block[0].length);
  const lone = /^\s*<\/think>\s*/.exec(s);
  return lone ? s.slice(lone[0].length) : s;
}

// What is shown, copied or saved of an answer: no leading think block, no hidden metadata
// comments, no trailing white space.
export function cleanAnswerText(value) {
  return stripLeadingThink(value).replace(META_COMMENT, '').replace(/\s+$/, '');
}

// The text a streaming answer shows so far: as cleanAnswerText, but an unfinished think block or
// metadata comment at the end is held back until it completes. Never shrinks a shown prefix.
export function streamDisplayText(buffer) {
  let s = String(buffer ?? '');
  if (/^\s*<think>/.test(s) && !s.includes('</think>')) return '';
  s = stripLeadingThink(s).replace(META_COMMENT, '');
  const open = s.lastIndexOf('<!--');
  if (open >= 0 && !s.includes('-->', open)) {
    const rest = s.slice(open);
    if (rest.startsWith(META_PREFIX) || META_PREFIX.startsWith(rest)) s = s.slice(0, open);
  } else {
    for (let k = Math.min(META_PREFIX.length - 1, s.length); k > 0; k--) {
      if (s.endsWith(META_PREFIX.slice(0, k))) { s = s.slice(0, s.length - k); break; }
    }
  }
  return s;
}

// A streamed piece that begins the answer with a stray closing think tag loses it and the line
// breaks after it; returns '' when nothing is left.
export function trimLeadingThinkClose(piece, bufferEmpty) {
  const s = String(piece ?? '');
  if (!bufferEmpty) return s;
  const m = /^<\/think>[\r\n]*/.exec(s);
  return m ? s.slice(m[0].length) : s;
}

// The choices the model offers: the last choices comment, a non-empty JSON array, keeping the
// objects with a non-empty label. Malformed metadata yields no choices.
export function parseChoices(value) {
  const s = String(value ?? '');
  const re = /<!--lorvex:choices:([\s\S]*?)-->/g;
  let last = null;
  for (let m = re.exec(s); m; m = re.exec(s)) last = m[1];
  if (last === null) return [];
  let parsed;
  try {
    parsed = JSON.parse(last);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed) || !parsed.length) return [];
  return parsed
    .filter((o) => o && typeof o === 'object' && typeof o.label === 'string' && o.label.trim() !== '')
    .map((o) => ({ label: o.label, desc: typeof o.desc === 'string' ? o.desc : '' }));
}

export function hasDocOpRecord(value) {
  return /<!--lorvex:doc_op:[\s\S]*?-->/.test(String(value ?? ''));
}

// A citation is stale when the document's newest version is not the cited one.
export function citationIsStale(versions, versionId) {
  const list = Array.isArray(versions) ? versions : (Array.isArray(versions?.versions) ? versions.versions : []);
  let newest = null;
  for (const v of list) if (v && (newest === null || Number(v.version_no) > Number(newest.version_no))) newest = v;
  return !!newest && !!versionId && newest.id !== versionId;
}

// --- Streaming renderer: bookkeeping ----------------------------------------------------------

export function createStreamState() {
  return { scanned: 0, stableEnd: 0, frozenEnd: 0, fence: createFenceTracker(), openFence: null };
}

// Scans the complete lines that arrived since the last call and moves the freeze point. Returns
// the text to freeze now (rendered once, before the tail) and what the tail shows: an open fence
// verbatim, or the Markdown after the frozen part.
export function advanceStream(state, buffer) {
  let pos = state.scanned;
  for (let nl = buffer.indexOf('\n', pos); nl >= 0; nl = buffer.indexOf('\n', pos)) {
    const line = buffer.slice(pos, nl);
    const wasOpen = state.fence.inFence;
    state.fence.fenceLine(line);
    if (!wasOpen && state.fence.inFence) {
      const info = /^ {0,3}(?:`{3,}|~{3,})(.*)$/.exec(line)?.[1].trim() ?? '';
      state.openFence = { start: pos, bodyStart: nl + 1, language: info.split(/\s+/, 1)[0] };
    } else if (wasOpen && !state.fence.inFence) {
      state.openFence = null;
    } else if (!state.fence.inFence && line.trim() === '') {
      state.stableEnd = nl + 1;
    }
    pos = nl + 1;
  }
  state.scanned = pos;
  const fenceAhead = state.openFence && state.openFence.start >= state.frozenEnd;
  const freezeEnd = fenceAhead ? state.openFence.start : state.stableEnd;
  let freeze = '';
  if (freezeEnd > state.frozenEnd) {
    freeze = buffer.slice(state.frozenEnd, freezeEnd);
    state.frozenEnd = freezeEnd;
  }
  if (fenceAhead) {
    return { freeze, tail: { kind: 'fence', start: state.openFence.start, language: state.openFence.language, body: buffer.slice(state.openFence.bodyStart) } };
  }
  return { freeze, tail: { kind: 'markdown', text: buffer.slice(state.frozenEnd) } };
}

// --- Streaming renderer: DOM ------------------------------------------------------------------

// Untrusted Markdown as an inert fragment with its images reduced to their alt text.
function markdownFragment(markdown) {
  const tpl = document.createElement('template');
  if (String(markdown ?? '').trim() !== '') {
    tpl.innerHTML = renderMarkdown(markdown, [], { mode: 'chat' });
    neutralizeImages(tpl.content);
  }
  return tpl.content;
}

export function newStreamView(body) {
  body.replaceChildren();
  const tail = document.createElement('div');
  tail.className = 'chat-stream-tail';
  body.append(tail);
  return { body, tail, state: createStreamState(), tailFence: null, tailText: null, shown: '' };
}

export function syncStreamView(view, buffer, onLateRender) {
  const textValue = String(buffer ?? '');
  if (textValue.length < view.state.scanned || !textValue.startsWith(view.shown.slice(0, view.state.scanned))) {
    // The shown text was replaced, not extended: start over.
    Object.assign(view, newStreamView(view.body));
  }
  view.shown = textValue;
  const step = advanceStream(view.state, textValue);
  if (step.freeze.trim() !== '') {
    const block = document.createElement('div');
    block.className = 'chat-stream-block';
    block.append(markdownFragment(step.freeze));
    view.tail.before(block);
    enhanceChatBlocks(block, onLateRender);
  }
  if (step.tail.kind === 'fence') {
    if (!view.tailFence || view.tailFence.start !== step.tail.start) {
      const pre = document.createElement('pre');
      pre.className = 'chat-stream-open-fence md-code';
      if (step.tail.language) pre.dataset.language = step.tail.language;
      const code = document.createElement('code');
      pre.append(code);
      view.tail.replaceChildren(pre);
      view.tailFence = { start: step.tail.start, length: 0, code };
      view.tailText = null;
    }
    const added = step.tail.body.slice(view.tailFence.length);
    if (added) view.tailFence.code.append(document.createTextNode(added));
    view.tailFence.length = step.tail.body.length;
  } else {
    view.tailFence = null;
    if (step.tail.text !== view.tailText) {
      view.tailText = step.tail.text;
      view.tail.replaceChildren(markdownFragment(step.tail.text));
    }
  }
}

// --- Enhancers (answer-blocks.js) ---------------------------------------------------------------

export {
  enhanceChatKatex, enhanceChatMarkdownBlocks, enhanceChatMermaid, enhanceChatTables,
} from './answer-blocks.js';

// Block saves (a Markdown document, a table) bubble up as an event the list answers with its
// save dialog, so blocks frozen while an answer streams save like stored ones.
function enhanceChatBlocks(root, onLateRender) {
  enhanceAnswerBlocks(root, {
    onLateRender,
    onSave: ({ content, title = null, titleFor = null, button }) => {
      button.dispatchEvent(new CustomEvent('chat-save-block', { bubbles: true, detail: { content, title, titleFor, button } }));
    },
  });
}

// --- Small markup helpers --------------------------------------------------------------------

const isDataImage = (src) => typeof src === 'string' && /^data:image\//i.test(src);

function thumbnailsHtml(images, cls) {
  const list = (Array.isArray(images) ? images : []).filter((a) => isDataImage(a?.thumbnailDataUrl));
  if (!list.length) return '';
  return `<div class="${cls}">${list.map((a) => `<img class="chat-thumb" src="${escapeHtml(a.thumbnailDataUrl)}" alt="" data-attachment-id="${escapeHtml(a.id ?? '')}">`).join('')}</div>`;
}

function userBubbleHtml({ id = '', text: body = '', images = [], documents = [] }) {
  const docs = (Array.isArray(documents) ? documents : []).map((d) => `<div class="chat-doc-card" title="${escapeHtml(d.summary ?? '')}">` +
    (isDataImage(d.coverDataUrl) ? `<img class="chat-doc-cover" src="${escapeHtml(d.coverDataUrl)}" alt="">` : icon('file', 16)) +
    `<span class="chat-doc-title">${escapeHtml(d.title ?? '')}</span></div>`).join('');
  return `<div class="chat-msg chat-msg-user" data-message-id="${escapeHtml(id)}"><div class="chat-bubble chat-bubble-user">` +
    (docs ? `<div class="chat-user-docs">${docs}</div>` : '') + thumbnailsHtml(images, 'chat-user-images') +
    (String(body).trim() ? `<div class="chat-user-text">${escapeHtml(body)}</div>` : '') + '</div></div>';
}

// The answer bubble's slots, in their fixed order.
function answerBubbleHtml(id = '') {
  const mid = escapeHtml(id);
  return `<div class="chat-msg chat-msg-assistant" data-message-id="${mid}"><div class="chat-avatar">${icon('sparkles', 16)}</div>` +
    '<div class="chat-bubble chat-bubble-assistant"><div class="chat-status" role="status" hidden></div>' +
    '<div class="chat-solutions-slot"></div><div class="chat-qr-slot"></div><div class="chat-body"></div>' +
    `<div class="chat-ops-slot"></div><div class="chat-choices-slot"></div><div class="chat-draft-slot" data-message-id="${mid}"></div>` +
    '<div class="chat-crawl-slot"></div><div class="chat-footer-slot"></div><div class="chat-disclaimer" hidden></div></div></div>';
}

function elementFrom(markup) {
  const tpl = document.createElement('template');
  tpl.innerHTML = markup;
  return tpl.content.firstElementChild;
}

function choicesHtml(choices, { interactive, answered }) {
  const head = answered
    ? html('gui.chat.choice_answered', { option: answered.label })
    : html('gui.chat.choice_title');
  const options = choices.map((c, i) => {
    const marked = answered && answered.label === c.label;
    return `<button type="button" class="chat-choice${marked ? ' is-chosen' : ''}" data-act="choice" data-index="${i}"${interactive ? '' : ' disabled'}>` +
      `<span class="chat-choice-label">${escapeHtml(c.label)}</span>${c.desc ? `<span class="chat-choice-desc">${escapeHtml(c.desc)}</span>` : ''}</button>`;
  }).join('');
  return `<div class="chat-choice-card${interactive ? ' is-open' : ''}"><div class="chat-choice-head">${icon('list', 14)}${head}</div><div class="chat-choice-options">${options}</div></div>`;
}

function findChosen(choices, userText) {
  const wanted = String(userText ?? '').trim().toLowerCase();
  return choices.find((c) => c.label.trim().toLowerCase() === wanted) ?? null;
}

function disclaimerLines(skillId, entry) {
  if (!skillId) return [];
  if (!entry) return [t('gui.chat.skill_ai_generated')];
  if (entry.source === 'official') return [entry.disclaimer ? String(entry.disclaimer) : t('gui.chat.skill_ai_generated')];
  const lines = [t('gui.chat.skill_ai_generated')];
  if (entry.disclaimer) lines.push(String(entry.disclaimer));
  return lines;
}

function errorBannerHtml({ code, messageKey, detail }, retryUserMessageId) {
  const message = typeof messageKey === 'string' && messageKey ? html(messageKey) : html('gui.chat.failed');
  const diag = [];
  if (typeof code === 'string' && /^[A-Z0-9_]{1,64}$/.test(code)) diag.push(`<div>${html('gui.ux.shell.diagnostic_code', { code })}</div>`);
  if (detail) diag.push(`<div class="chat-error-detail">${html('gui.chat.error_provider_detail', { detail: redactText(String(detail)).slice(0, 2000) })}</div>`);
  return `<div class="chat-error-banner" role="alert">${icon('alert-circle', 14)}<div class="chat-error-text">${message}` +
    (diag.length ? `<details class="error-diagnostics"><summary>${html('gui.ux.shell.diagnostic_details')}</summary>${diag.join('')}</details>` : '') + '</div>' +
    (retryUserMessageId ? `<button type="button" class="btn btn-sm chat-retry" data-act="retry" data-user-message-id="${escapeHtml(retryUserMessageId)}">${icon('refresh-cw', 13)}${html('gui.chat.retry')}</button>` : '') + '</div>';
}

const FOLLOW_DISTANCE = 80;
const RENDER_DELAY_MS = 80;
const COPY_STATE_MS = 1500;

// --- The list ---------------------------------------------------------------------------------

export function createMessageList(ctx) {
  ensureStyleSheet('chat');
  const container = ctx.container;
  container.classList.add('chat-message-list');
  const cache = { copy: new Map(), citations: new Map(), web: new Map(), steps: new Map(), saved: new Map(), message: new Map() };
  let live = null;
  let following = true;
  let disposed = false;
  let lastUserPayload = null;
  let dialogSeq = 0;

  const jump = document.createElement('button');
  jump.type = 'button';
  jump.className = 'chat-jump-end';
  jump.hidden = true;
  jump.innerHTML = icon('chevrons-down', 16);
  jump.setAttribute('aria-label', t('gui.chat.jump_to_end'));
  jump.setAttribute('data-i18n-aria-label', 'gui.chat.jump_to_end');
  const host = container.parentElement;
  if (host) {
    if (getComputedStyle(host).position === 'static') host.style.position = 'relative';
    container.after(jump);
  }
  jump.addEventListener('click', () => scrollToEnd(true));
  // The list scrolls only once its style sheet applies, and its height changes with the
  // composer's: both keep the end in view while following.
  const sheet = document.getElementById('sheet-chat');
  if (sheet && !sheet.sheet) sheet.addEventListener('load', () => followEnd(), { once: true });
  const resizeWatch = typeof ResizeObserver === 'function' ? new ResizeObserver(() => followEnd()) : null;

  // The list scrolls itself unless the workspace names another scrolling element.
  const scroller = ctx.scroller ?? container;
  const distanceFromEnd = () => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight;
  const onScroll = () => {
    following = distanceFromEnd() <= FOLLOW_DISTANCE;
    jump.hidden = following;
  };
  scroller.addEventListener('scroll', onScroll, { passive: true });

  function scrollToEnd(force = false) {
    if (disposed) return;
    if (force) following = true;
    if (!following) return;
    scroller.scrollTop = scroller.scrollHeight;
    jump.hidden = true;
  }
  const followEnd = () => { if (following) scrollToEnd(false); };
  resizeWatch?.observe(container);

  const session = () => ctx.getSession?.() ?? null;
  const saveDialog = createSaveDialog({
    getSession: session, getMessages: () => ctx.getMessages?.() ?? [], answerText: (m) => cleanAnswerText(m?.content),
  });
  const stopFileCards = watchFileCards(container);
  // A theme change draws every shown diagram again, once.
  let shownTheme = currentTheme();
  const themeWatch = new MutationObserver(() => {
    if (currentTheme() === shownTheme) return;
    shownTheme = currentTheme();
    redrawChatDiagrams(container);
  });
  themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  const isBusy = () => !!live || (store.get('chatGeneratingSessionIds') ?? []).includes(session()?.id);

  // --- Answer pieces ---------------------------------------------------------------------------

  function answerFlags(m, { isLast, grounded, web }) {
    const copyable = !!String(m.content ?? '').trim() && m.status !== 'no_hit' && m.status !== 'failed';
    const citations = Array.isArray(m.citations) ? m.citations : [];
    return {
      copyable,
      general: copyable && !citations.length && grounded && !web.length,
      regenerable: isLast && (m.status === 'complete' || m.status === 'cancelled' || (m.status === 'no_hit' && !grounded)),
      savable: copyable && m.status === 'complete',
    };
  }

  function fillAnswerBody(body, m, { offerGeneral }) {
    if (m.status === 'no_hit') {
      body.innerHTML = noHitHtml({ offerGeneral });
      return;
    }
    body.replaceChildren();
    const head = thumbnailsHtml(m.attachments, 'chat-answer-images') + fileCardsHtml(m.files);
    if (head) body.insertAdjacentHTML('beforeend', head);
    const cleaned = cleanAnswerText(m.content);
    if (cleaned) {
      const wrap = document.createElement('div');
      wrap.className = 'chat-answer-text';
      wrap.append(markdownFragment(cleaned));
      body.append(wrap);
      enhanceChatBlocks(wrap, followEnd);
    }
  }

  function fillFooter(el, m, { isLast, notes = [] }) {
    const grounded = !!ctx.isGrounded?.();
    const steps = cache.steps.get(m.id) ?? (Array.isArray(m.toolSteps) ? m.toolSteps : []);
    const web = cache.web.get(m.id) ?? webFromSteps(steps);
    const flags = answerFlags(m, { isLast, grounded, web });
    cache.message.set(m.id, m);
    if (flags.copyable) cache.copy.set(m.id, cleanAnswerText(m.content));
    if (Array.isArray(m.citations)) cache.citations.set(m.id, m.citations);
    const allNotes = [...notes];
    if (m.status === 'cancelled' && !notes.some((n) => n?.$i18n === 'gui.chat.cancelled')) allNotes.unshift(text('gui.chat.cancelled'));
    if (m.status === 'failed') allNotes.push(text('gui.chat.failed'));
    const slot = el.querySelector('.chat-footer-slot');
    slot.innerHTML = footerHtml(m, {
      ...flags, saved: cache.saved.get(m.id) ?? false, webSources: web, toolSteps: steps, notes: allNotes,
    });
    const lines = disclaimerLines(m.skillId, m.skillId ? ctx.getSkill?.(m.skillId) : null);
    const disclaimer = el.querySelector('.chat-disclaimer');
    disclaimer.hidden = !lines.length;
    disclaimer.innerHTML = lines.map((l) => escapeHtml(l)).join('<br>');
  }

  function fillChoices(el, m, followingUser) {
    const slot = el.querySelector('.chat-choices-slot');
    slot.replaceChildren();
    if (m.status === 'no_hit' || m.status === 'failed') return;
    const choices = parseChoices(m.content);
    if (!choices.length) return;
    const answered = followingUser ? findChosen(choices, followingUser.content) : null;
    const interactive = !followingUser && m.status !== 'cancelled';
    slot.innerHTML = choicesHtml(choices, { interactive, answered });
    slot.firstElementChild.dataset.choices = JSON.stringify(choices);
  }

  function drawAnswer(m, { isLast, followingUser, previousUserId, notes }) {
    const el = elementFrom(answerBubbleHtml(m.id));
    const grounded = !!ctx.isGrounded?.();
    fillSolutions(el, m);
    fillAnswerBody(el.querySelector('.chat-body'), m, { offerGeneral: m.status === 'no_hit' && isLast && grounded });
    fillChoices(el, m, followingUser);
    fillFooter(el, m, { isLast, notes });
    if (m.status === 'failed') el.classList.add('is-failed');
    if (isLast && m.status === 'failed' && previousUserId) {
      el.querySelector('.chat-footer-slot').insertAdjacentHTML('beforeend',
        `<button type="button" class="btn btn-sm chat-retry" data-act="retry" data-user-message-id="${escapeHtml(previousUserId)}">${icon('refresh-cw', 13)}${html('gui.chat.retry')}</button>`);
    }
    return el;
  }

  function fillSolutions(el, m) {
    el.querySelector('.chat-solutions-slot').innerHTML = solutionCardsHtml(m.solutions, { messageId: m.id || null });
  }

  function skillNotice(skillId) {
    const entry = skillId ? ctx.getSkill?.(skillId) : null;
    const body = skillId
      ? html('gui.chat.skill_switch_notice', { name: entry?.name || skillId })
      : html('gui.chat.skill_switch_general');
    return elementFrom(`<div class="chat-skill-switch" role="note">${icon('sparkles', 12)}${body}</div>`);
  }

  // --- Empty view ------------------------------------------------------------------------------

  function emptyViewHtml() {
    const stats = ctx.getIndexStats?.() ?? {};
    const provider = ctx.getProviderState?.() ?? {};
    const s = session();
    const skill = s?.skillId ? ctx.getSkill?.(s.skillId) : null;
    const parts = [`<div class="chat-empty">${icon('message-square', 28)}<h2 class="chat-empty-title">${html('gui.chat.hero_title')}</h2>`,
      `<p class="chat-empty-hint">${html('gui.chat.empty_hint')}</p>`];
    // Chunked passages are searchable by keyword; embeddings are counted and explained apart.
    const coverage = indexCoverage(stats);
    if (!coverage.keyword) {
      parts.push(`<p class="chat-empty-notice">${html('gui.chat.empty_kb_notice')} <button type="button" class="btn-link" data-act="go-library">${html('gui.import_documents')}</button></p>`);
    } else {
      const categories = Array.isArray(stats.categories) ? stats.categories.length : Number(stats.categories) || 0;
      parts.push(`<p class="chat-empty-stats">${html('gui.chat.hero_stats', { chunks: coverage.keyword, categories })}</p>`);
      if (coverage.embedded < coverage.keyword) {
        const reason = coverage.reason ? ` ${html(coverage.reason[0], coverage.reason[1])}` : '';
        parts.push(`<p class="chat-empty-stats chat-empty-embeddings">${html('gui.chat.hero_embeddings', { embedded: coverage.embedded, total: coverage.keyword })}${reason}</p>`);
      }
    }
    const starters = (Array.isArray(skill?.starterPrompts) ? skill.starterPrompts : []).filter((p) => typeof p === 'string' && p.trim()).slice(0, 3);
    if (starters.length) {
      parts.push(`<div class="chat-starters"><div class="chat-starters-title">${html('gui.chat.skill_starters_title')}</div>` +
        starters.map((p, i) => `<button type="button" class="chat-starter" data-act="starter" data-index="${i}">${escapeHtml(p)}</button>`).join('') + '</div>');
    }
    if (!provider.hasProvider) {
      parts.push(`<p class="chat-empty-notice is-warning">${html('gui.chat.no_provider')} <button type="button" class="btn-link" data-act="go-models">${html('gui.models')}</button></p>`);
    } else if (provider.localNotReady) {
      parts.push(`<p class="chat-empty-notice is-warning">${html('gui.chat_model.not_ready_notice')} <button type="button" class="btn-link" data-act="go-models">${html('gui.chat_model.go_download')}</button></p>`);
    }
    parts.push('</div>');
    return { markup: parts.join(''), starters };
  }

  // --- Drawing the list ------------------------------------------------------------------------

  function render() {
    if (disposed) return;
    // An agent task's conclusion is shown by its card, never as an answer of its own.
    const hidden = ctx.hiddenMessageIds?.() ?? new Set();
    const messages = (Array.isArray(ctx.getMessages?.()) ? ctx.getMessages() : []).filter((m) => !hidden.has(m.id));
    const running = live && !live.ended && live.bubble.isConnected ? live : null;
    if (!messages.length && !running && !ctx.hasTasks?.()) {
      const { markup, starters } = emptyViewHtml();
      container.innerHTML = markup;
      container.dataset.starters = JSON.stringify(starters);
      applyTranslations(container);
      return;
    }
    delete container.dataset.starters;
    const frag = document.createDocumentFragment();
    // Records of committed or discarded drafts sit inside the answer they belong to.
    const records = new Map();
    const shown = [];
    let lastPlain = null;
    for (const m of messages) {
      // A record is the marker alone, or the marker under the confirmation line the back end
      // writes for the model's history ("【文档操作】…").
      if (m.role === 'assistant' && hasDocOpRecord(m.content) && /^(?:【文档操作】[^\n]*)?$/.test(cleanAnswerText(m.content))) {
        if (lastPlain) {
          records.set(m.id, lastPlain.id);
          continue;
        }
      } else if (m.role === 'assistant') {
        lastPlain = m;
      } else {
        lastPlain = null;
      }
      shown.push(m);
    }
    let previousAnswer = null;
    const bubbles = new Map();
    const drawn = [];
    let runningPlaced = false;
    shown.forEach((m, i) => {
      if (running && m.id && m.id === running.replacesMessageId) {
        // The answer being regenerated is drawn by its running turn.
        frag.append(running.bubble);
        runningPlaced = true;
        return;
      }
      if (m.role === 'user') {
        frag.append(elementFrom(userBubbleHtml({ id: m.id, text: m.content, images: m.attachments, documents: m.documents })));
        return;
      }
      if (previousAnswer && (previousAnswer.skillId ?? null) !== (m.skillId ?? null)) frag.append(skillNotice(m.skillId ?? null));
      previousAnswer = m;
      const followingUser = shown.slice(i + 1).find((x) => x.role === 'user') ?? null;
      const prev = i > 0 && shown[i - 1].role === 'user' ? shown[i - 1].id : null;
      const el = drawAnswer(m, { isLast: i === shown.length - 1, followingUser, previousUserId: prev });
      bubbles.set(m.id, el);
      frag.append(el);
      drawn.push([el, m]);
    });
    for (const [recordId, ownerId] of records) {
      bubbles.get(ownerId)?.querySelector('.chat-ops-slot')?.insertAdjacentHTML('beforeend',
        `<div class="chat-op-record" data-record-id="${escapeHtml(recordId)}"></div>`);
    }
    // A running turn keeps its pending bubble (and its question, when not stored yet) at the end.
    if (running && !runningPlaced) {
      const question = running.bubble.previousElementSibling;
      const stored = new Set(messages.map((m) => m.id));
      if (question?.classList.contains('chat-msg-user') && !stored.has(question.dataset.messageId)) frag.append(question);
      frag.append(running.bubble);
    }
    container.replaceChildren(frag);
    applyTranslations(container);
    // The slots of other parts (solutions, QR cards, draft bar, crawl block) are theirs to fill.
    for (const [el, m] of drawn) ctx.onAnswerDrawn?.(el, m);
    ctx.afterRender?.(container);
    scrollToEnd(true);
  }

  function appendUserBubble({ text: body = '', images = [], documents = [] } = {}) {
    if (disposed) return null;
    if (container.querySelector('.chat-empty')) container.replaceChildren();
    lastUserPayload = { text: body, images, documents };
    // A new question answers the open choice card and retires the direct-chat offer.
    for (const card of container.querySelectorAll('.chat-choice-card.is-open')) closeChoiceCard(card, body);
    container.querySelectorAll('.chat-answer-general').forEach((b) => b.remove());
    const el = elementFrom(userBubbleHtml({ text: body, images, documents }));
    container.append(el);
    scrollToEnd(true);
    return el;
  }

  function closeChoiceCard(card, userText) {
    let choices = [];
    try { choices = JSON.parse(card.dataset.choices ?? '[]'); } catch { choices = []; }
    const chosen = findChosen(choices, userText);
    card.classList.remove('is-open');
    card.querySelectorAll('.chat-choice').forEach((b, i) => {
      b.disabled = true;
      if (chosen && choices[i]?.label === chosen.label) b.classList.add('is-chosen');
    });
    if (chosen) card.querySelector('.chat-choice-head').innerHTML = `${icon('list', 14)}${html('gui.chat.choice_answered', { option: chosen.label })}`;
  }

  function removeRegenerateButtons() {
    container.querySelectorAll('.chat-regenerate').forEach((b) => b.remove());
  }

  // --- Actions in the list -----------------------------------------------------------------------

  async function copyAnswer(button, id) {
    const value = cache.copy.get(id) ?? '';
    try {
      await navigator.clipboard.writeText(value);
    } catch {
      store.toast(text('gui.chat.copy_failed'), 'error');
      return;
    }
    const labelEl = button.querySelector('.chat-tool-label');
    button.classList.add('is-copied');
    button.querySelector('svg')?.replaceWith(elementFrom(icon('check', 14)));
    if (labelEl) labelEl.innerHTML = html('gui.chat.copied');
    setTimeout(() => {
      if (!button.isConnected) return;
      button.classList.remove('is-copied');
      button.querySelector('svg')?.replaceWith(elementFrom(icon('copy', 14)));
      if (labelEl) labelEl.innerHTML = html('gui.chat.copy');
    }, COPY_STATE_MS);
  }

  function questionBefore(id) {
    const messages = ctx.getMessages?.() ?? [];
    const index = messages.findIndex((x) => x.id === id);
    return [...messages.slice(0, Math.max(0, index))].reverse().find((x) => x.role === 'user')?.content ?? '';
  }

  function saveAnswer(button, id) {
    const m = cache.message.get(id);
    if (!m) return;
    const content = cleanAnswerText(m.content);
    if (ctx.openSaveDialog) {
      ctx.openSaveDialog({ messageId: id, content, onSaved: (r) => markSaved(button, id, r?.target) });
      return;
    }
    saveDialog.openForAnswer({ messageId: id, content, onSaved: (r) => markSaved(button, id, r?.target) });
  }

  const savedLabel = (target) => (target === 'storage' ? 'gui.chat.saved_to_storage' : 'gui.chat.saved_to_kb');

  function markSaved(button, id, target = 'local') {
    cache.saved.set(id, target === 'storage' ? 'storage' : true);
    if (!button.isConnected) return;
    button.disabled = true;
    button.classList.add('is-saved');
    button.innerHTML = `${icon('check', 14)}<span class="chat-tool-label">${html(savedLabel(target))}</span>`;
  }

  // A block or a table marks only its own button.
  function markBlockSaved(button, target) {
    button.disabled = true;
    button.classList.add('is-saved');
    button.innerHTML = `${icon('check', 12)}${html(savedLabel(target))}`;
  }

  function saveFile(button, fileId) {
    const file = [...cache.message.values()].flatMap((m) => (Array.isArray(m.files) ? m.files : [])).find((f) => f.id === fileId);
    saveDialog.openForFile({
      fileId, fileName: file?.fileName ?? '',
      onSaved: (r) => {
        if (!button.isConnected) return;
        if (r?.target === 'local' && r.documentId) {
          button.dataset.act = 'file-open-doc';
          button.dataset.documentId = r.documentId;
          button.innerHTML = `${icon('book-open', 12)}${html('gui.chat.file_saved_to_kb')}`;
        } else {
          markBlockSaved(button, r?.target);
        }
      },
    });
  }

  function openFileCard(card) {
    const fileId = card.dataset.fileId;
    openFileViewer({
      fileId, mime: card.dataset.mime, fileName: card.dataset.fileName,
      onSaveKb: () => {
        const button = card.querySelector('[data-act="file-save-kb"]');
        if (button) saveFile(button, fileId);
      },
      putIntoComposer: (value) => ctx.putIntoComposer?.(value),
    });
  }

  function openThumbnail(img) {
    const group = img.closest('.chat-answer-images, .chat-user-images, .chat-answer-text') ?? img.parentElement;
    const thumbs = [...group.querySelectorAll('img.chat-thumb[data-attachment-id]')];
    const items = thumbs.map((x) => ({ attachmentId: x.dataset.attachmentId }));
    openImageViewer(items, Math.max(0, thumbs.indexOf(img)), {
      onSave: (item) => saveDialog.openForPicture({ attachmentId: item.attachmentId, mime: item.mime }),
    });
  }

  function openDialog(cls, titleMarkup) {
    const dialog = document.createElement('dialog');
    dialog.className = `modal-card chat-dialog ${cls}`;
    dialog.innerHTML = `<div class="modal-header"><h2 class="modal-title">${titleMarkup}</h2><div class="chat-dialog-actions">` +
      `<button type="button" class="btn btn-icon btn-ghost" data-act="maximize" ${attr('aria-label', 'gui.chat.maximize')}>${icon('maximize', 15)}</button>` +
      `<button type="button" class="btn btn-icon btn-ghost" data-act="close" ${attr('aria-label', 'gui.close')}>${icon('x', 15)}</button></div></div>` +
      '<div class="modal-body chat-dialog-body"></div><div class="modal-footer chat-dialog-footer" hidden></div>';
    document.body.append(dialog);
    dialog.addEventListener('close', () => dialog.remove());
    dialog.querySelector('[data-act="close"]').addEventListener('click', () => dialog.close());
    dialog.querySelector('[data-act="maximize"]').addEventListener('click', () => dialog.classList.toggle('is-maximized'));
    dialog.addEventListener('click', (e) => { if (e.target === dialog) dialog.close(); });
    dialog.showModal();
    return dialog;
  }

  function openCitation(citation) {
    const seq = ++dialogSeq;
    const dialog = openDialog('chat-citation-dialog', escapeHtml(citation.title || ''));
    const body = dialog.querySelector('.chat-dialog-body');
    body.innerHTML = (citation.headingPath ? `<div class="chat-citation-dialog-path">${escapeHtml(citation.headingPath)}</div>` : '') +
      `<p class="chat-citation-stale" hidden>${icon('alert-circle', 13)}${html('gui.chat.citation_stale')}</p><div class="chat-citation-excerpt"></div>`;
    body.querySelector('.chat-citation-excerpt').append(markdownFragment(citation.excerpt ?? ''));
    const local = citation.documentId && citation.versionId && !String(citation.documentId).startsWith('mcp:');
    if (local) {
      const footer = dialog.querySelector('.chat-dialog-footer');
      footer.hidden = false;
      footer.innerHTML = `<button type="button" class="btn btn-primary" data-act="open-doc">${icon('book-open', 14)}${html('gui.chat.citation_open_doc')}</button>`;
      footer.querySelector('[data-act="open-doc"]').addEventListener('click', () => {
        dialog.close();
        store.openDocument(citation.documentId, { mode: 'read', headingPath: citation.headingPath || null });
      });
      Api.docsVersions({ documentId: citation.documentId }).then((versions) => {
        if (disposed || seq !== dialogSeq || !dialog.isConnected) return;
        body.querySelector('.chat-citation-stale').hidden = !citationIsStale(versions, citation.versionId);
      }, () => { /* the excerpt is what the answer used; no mark without the versions */ });
    }
    enhanceChatBlocks(body.querySelector('.chat-citation-excerpt'));
  }

  async function openSentSnippets(messageId, count) {
    const seq = ++dialogSeq;
    const dialog = openDialog('chat-snippets-dialog', html('gui.chat.sent_snippets', { count }));
    const body = dialog.querySelector('.chat-dialog-body');
    body.innerHTML = `<div class="loading-state"><span class="spinner"></span></div>`;
    try {
      const result = await Api.chatSentSnippets({ messageId });
      if (disposed || seq !== dialogSeq || !dialog.isConnected) return;
      const list = Array.isArray(result) ? result : (Array.isArray(result?.snippets) ? result.snippets : []);
      dialog.querySelector('.modal-title').innerHTML = html('gui.chat.sent_snippets', { count: list.length });
      body.innerHTML = list.length
        ? `<ol class="chat-snippet-list">${list.map((s) => `<li><div class="chat-snippet-head"><span class="chat-citation-ref">[${escapeHtml(s.ref ?? '')}]</span>` +
          `<strong>${escapeHtml(s.title ?? '')}</strong>${s.headingPath ? `<span class="chat-citation-path">${escapeHtml(s.headingPath)}</span>` : ''}</div>` +
          `<pre class="chat-snippet-text">${escapeHtml(s.text ?? '')}</pre></li>`).join('')}</ol>`
        : `<p>${html('gui.chat.sent_snippets_empty')}</p>`;
    } catch (error) {
      if (dialog.isConnected) body.innerHTML = `<div class="chat-error-banner" role="alert">${escapeHtml(error?.message_key ? text(error.message_key) : text('gui.error.operation_incomplete'))}</div>`;
    }
  }

  async function answerWithGeneral(button, id) {
    if (isBusy()) return;
    button.remove();
    await ctx.answerWithGeneral?.(id);
  }

  bindSolutionCopy(container);
  container.addEventListener('chat-save-solutions', (event) => {
    const { messageId, content, title, button } = event.detail ?? {};
    if (!messageId) return;
    saveDialog.openForAnswer({ messageId, content, title, onSaved: (r) => markBlockSaved(button, r?.target) });
  });

  container.addEventListener('chat-save-block', (event) => {
    const { content, title, titleFor, button } = event.detail ?? {};
    const id = button?.closest('.chat-msg')?.dataset.messageId ?? '';
    const chosen = title ?? titleFor?.(questionBefore(id)) ?? null;
    saveDialog.openForAnswer({ messageId: id, content, title: chosen, onSaved: (r) => markBlockSaved(button, r?.target) });
  });

  container.addEventListener('click', (event) => {
    const thumb = event.target.closest('img.chat-thumb[data-attachment-id]');
    if (thumb && container.contains(thumb) && !disposed) {
      openThumbnail(thumb);
      return;
    }
    const target = event.target.closest('[data-act]');
    if (!target || !container.contains(target) || disposed) return;
    const act = target.dataset.act;
    const bubble = target.closest('.chat-msg');
    const id = target.closest('.chat-footer')?.dataset.messageId ?? bubble?.dataset.messageId ?? '';
    switch (act) {
      case 'toggle-panel': togglePanel(target.closest('.chat-footer'), target.dataset.panel); followEnd(); break;
      case 'copy': copyAnswer(target, id); break;
      case 'regenerate': if (!isBusy()) ctx.regenerate?.(id); break;
      case 'retry': if (!isBusy()) ctx.retry?.(target.dataset.userMessageId, bubble); break;
      case 'save-kb': saveAnswer(target, id); break;
      case 'download-image':
        Api.chatAttachmentSave({ attachmentId: target.dataset.attachmentId }).catch((e) => store.toast(e, 'error'));
        break;
      case 'file-download': downloadChatFile(target.dataset.fileId); break;
      case 'file-save-kb': saveFile(target, target.dataset.fileId); break;
      case 'file-open': openFileCard(target.closest('.chat-file-card')); break;
      case 'file-open-doc': store.openDocument(target.dataset.documentId, { mode: 'read' }); break;
      case 'citation': {
        const list = cache.citations.get(id) ?? [];
        const c = list[Number(target.dataset.index)];
        if (c) openCitation(c);
        break;
      }
      case 'web-source': {
        const url = target.dataset.url;
        if (/^https?:\/\//i.test(url ?? '')) Api.openExternalUrl({ url }).catch((e) => store.toast(e, 'error'));
        break;
      }
      case 'sent-snippets': openSentSnippets(id, (cache.citations.get(id) ?? []).length); break;
      case 'answer-general': answerWithGeneral(target, bubble?.dataset.messageId ?? ''); break;
      case 'choice': {
        const card = target.closest('.chat-choice-card');
        if (!card?.classList.contains('is-open') || isBusy()) break;
        let choices = [];
        try { choices = JSON.parse(card.dataset.choices ?? '[]'); } catch { choices = []; }
        const choice = choices[Number(target.dataset.index)];
        if (!choice) break;
        closeChoiceCard(card, choice.label);
        ctx.putIntoComposer?.(choice.label);
        ctx.sendText?.(choice.label);
        break;
      }
      case 'starter': {
        let starters = [];
        try { starters = JSON.parse(container.dataset.starters ?? '[]'); } catch { starters = []; }
        const p = starters[Number(target.dataset.index)];
        if (p) ctx.putIntoComposer?.(p);
        break;
      }
      case 'go-library': ctx.navigate?.('local-library', {}); break;
      case 'go-models': ctx.navigate?.('model-settings', {}); break;
      default: break;
    }
  });

  // --- The running turn --------------------------------------------------------------------------

  function initialStatus() {
    const key = turnStatusKey({ ...session(), groundedOnly: !!ctx.isGrounded?.() });
    return key ? text(key) : null;
  }

  function beginTurn({ initialStatusText, replacesMessageId = null, bubble = null } = {}) {
    if (live) live.dispose();
    container.querySelector('.chat-empty')?.remove();
    container.querySelectorAll('.chat-answer-general').forEach((b) => b.remove());
    let el = bubble;
    if (!el && replacesMessageId) {
      el = [...container.querySelectorAll('.chat-msg-assistant')].find((b) => b.dataset.messageId === replacesMessageId) ?? null;
    }
    if (el) {
      // Streaming into an existing bubble (retry or regenerate): keep its place, drop its content.
      const fresh = elementFrom(answerBubbleHtml(el.dataset.messageId ?? ''));
      el.replaceWith(fresh);
      el = fresh;
    } else {
      el = elementFrom(answerBubbleHtml(''));
      container.append(el);
    }
    el.classList.add('is-pending');
    const status = initialStatusText === undefined ? initialStatus() : initialStatusText;
    const turn = createTurnView(el, { status, replacesMessageId, userPayload: lastUserPayload });
    lastUserPayload = null;
    live = turn;
    scrollToEnd(true);
    return turn;
  }

  function createTurnView(el, { status: firstStatus, replacesMessageId, userPayload }) {
    const bodyEl = el.querySelector('.chat-body');
    const statusEl = el.querySelector('.chat-status');
    const s = session();
    const rec = {
      requestId: null, userMessageId: null, replacesMessageId, remote: !!s?.remoteKb, bubble: el,
      buffer: '', webSources: [], toolSteps: [], thinking: '', thinkingBox: null, thinkingStartedAt: null,
      thinkingSeconds: null, pending: [], renderTimer: 0, streamView: null, stopRequested: false,
      ended: false, thinkingTimer: 0, initialStatus: firstStatus,
    };

    const active = () => !disposed && !rec.ended;

    function setStatus(value) {
      if (!value) {
        statusEl.hidden = true;
        statusEl.replaceChildren();
        return;
      }
      statusEl.hidden = false;
      const markup = typeof value === 'object' ? html(value.$i18n, value.params)
        : (/^gui(?:\.[a-z0-9_]+)+$/.test(String(value)) ? html(String(value)) : escapeHtml(value));
      statusEl.innerHTML = `<span class="chat-status-dot"></span>${markup}`;
    }

    function showIndicator() {
      if (rec.streamView || bodyEl.querySelector('.chat-thinking-indicator')) return;
      bodyEl.innerHTML = `<div class="chat-thinking-indicator" role="status"><span class="chat-dots"><i></i><i></i><i></i></span>${html('gui.chat.thinking')}</div>`;
    }
    const hideIndicator = () => bodyEl.querySelector('.chat-thinking-indicator')?.remove();

    function thinkingElapsed() {
      return rec.thinkingStartedAt === null ? 0 : (Date.now() - rec.thinkingStartedAt) / 1000;
    }

    function closeThinking(seconds = null) {
      if (!rec.thinkingBox || rec.thinkingSeconds !== null) return;
      rec.thinkingSeconds = typeof seconds === 'number' && Number.isFinite(seconds) ? seconds : thinkingElapsed();
      clearInterval(rec.thinkingTimer);
      rec.thinkingTimer = 0;
      rec.thinkingBox.classList.add('is-done');
      rec.thinkingBox.open = false;
      rec.thinkingBox.querySelector('.chat-thinking-timer').innerHTML =
        html('gui.editor.toolbar.ai.thinking_done', { seconds: rec.thinkingSeconds.toFixed(1) });
    }

    function ensureThinkingBox() {
      if (rec.thinkingBox) return;
      const box = document.createElement('details');
      box.className = 'chat-thinking-box';
      box.open = true;
      box.innerHTML = `<summary>${icon('lightbulb', 13)}<span class="chat-thinking-timer"></span></summary><pre class="chat-thinking-text"></pre>`;
      bodyEl.before(box);
      rec.thinkingBox = box;
      if (rec.thinkingStartedAt === null) rec.thinkingStartedAt = Date.now();
      const tick = () => {
        const timer = box.querySelector('.chat-thinking-timer');
        if (timer && rec.thinkingSeconds === null) timer.innerHTML = html('gui.editor.toolbar.ai.thinking_ongoing', { seconds: thinkingElapsed().toFixed(1) });
      };
      tick();
      rec.thinkingTimer = setInterval(tick, 100);
    }

    function appendThinking(piece) {
      ensureThinkingBox();
      const pre = rec.thinkingBox.querySelector('.chat-thinking-text');
      const atEnd = pre.scrollHeight - pre.scrollTop - pre.clientHeight <= 32;
      pre.append(document.createTextNode(piece));
      if (atEnd) pre.scrollTop = pre.scrollHeight;
    }

    function renderNow() {
      rec.renderTimer = 0;
      if (!active()) return;
      rec.pending.length = 0;
      hideIndicator();
      if (!rec.streamView) rec.streamView = newStreamView(bodyEl);
      syncStreamView(rec.streamView, streamDisplayText(rec.buffer), followEnd);
      followEnd();
    }
    function scheduleRender() {
      if (!rec.renderTimer) rec.renderTimer = setTimeout(renderNow, RENDER_DELAY_MS);
    }
    function cancelRender() {
      clearTimeout(rec.renderTimer);
      rec.renderTimer = 0;
      rec.pending.length = 0;
    }

    function end() {
      rec.ended = true;
      cancelRender();
      clearInterval(rec.thinkingTimer);
      el.classList.remove('is-pending');
      if (live === turn) live = null;
    }

    function upsertMessages(answer) {
      const list = [...(ctx.getMessages?.() ?? [])];
      if (rec.userMessageId && !list.some((m) => m.id === rec.userMessageId) && userPayload) {
        const user = { id: rec.userMessageId, role: 'user', content: userPayload.text ?? '', attachments: userPayload.images ?? [], documents: userPayload.documents ?? [] };
        const at = rec.replacesMessageId ? list.findIndex((m) => m.id === rec.replacesMessageId) : -1;
        if (at >= 0) list.splice(at, 0, user); else list.push(user);
      }
      if (answer) {
        let at = rec.replacesMessageId ? list.findIndex((m) => m.id === rec.replacesMessageId) : -1;
        if (at < 0) at = list.findIndex((m) => m.id === answer.id);
        if (at >= 0) list[at] = answer; else list.push(answer);
      }
      ctx.setMessages?.(list);
    }

    function finish() {
      end();
      ctx.onTurnEnded?.();
      ctx.refreshSessions?.();
    }

    const turn = {
      get requestId() { return rec.requestId; },
      get userMessageId() { return rec.userMessageId; },
      get replacesMessageId() { return rec.replacesMessageId; },
      get bubble() { return el; },
      get buffer() { return rec.buffer; },
      get stopRequested() { return rec.stopRequested; },
      get ended() { return rec.ended; },

      adopt({ requestId = null, userMessageId = null } = {}) {
        if (requestId) rec.requestId = requestId;
        if (userMessageId) {
          rec.userMessageId = userMessageId;
          const userEl = el.previousElementSibling;
          if (userEl?.classList.contains('chat-msg-user') && !userEl.dataset.messageId) userEl.dataset.messageId = userMessageId;
        }
      },

      attachFromJob(job) {
        if (!job || !active()) return;
        rec.requestId = job.requestId ?? rec.requestId;
        rec.userMessageId = job.userMessageId ?? rec.userMessageId;
        rec.replacesMessageId = job.replacesMessageId ?? rec.replacesMessageId;
        rec.remote = job.remote ?? rec.remote;
        rec.buffer = String(job.buffer ?? '');
        rec.thinking = String(job.thinking ?? '');
        rec.thinkingStartedAt = job.thinkingStartedAt ?? null;
        rec.toolSteps = Array.isArray(job.toolSteps) ? job.toolSteps.map((x) => ({ ...x })) : [];
        rec.webSources = Array.isArray(job.webSources) ? [...job.webSources] : [];
        rec.stopRequested = !!job.stopRequested;
        setStatus(job.statusText ?? rec.initialStatus);
        if (rec.thinking && store.get('chat_show_thinking') === true) {
          appendThinking(rec.thinking);
          if (typeof job.thinkingSeconds === 'number') closeThinking(job.thinkingSeconds);
        }
        if (rec.buffer) {
          closeThinking();
          renderNow();
        } else {
          showIndicator();
        }
        scrollToEnd(true);
      },

      setStatus(value) { if (active()) setStatus(value); },
      restoreInitialStatus() { if (active()) setStatus(rec.initialStatus); },

      onRetrieval(p) {
        if (!active() || !p) return;
        const hits = Array.isArray(p.hits) ? p.hits.length : 0;
        if (p.noHit || !hits) {
          setStatus(text(rec.remote || session()?.remoteKb ? 'gui.chat.no_hit_continuing_remote' : 'gui.chat.no_hit_continuing_local'));
        } else {
          setStatus(text('gui.chat.retrieved_n', { count: hits }));
        }
        ctx.setDegraded?.(!!p.degraded);
      },

      onTool(p) {
        if (!active() || !p) return;
        if (p.phase === 'started') {
          if (p.origin === 'model') {
            // The answer of a turn that calls tools is what the backend stores afterwards.
            rec.buffer = '';
            cancelRender();
            rec.streamView = null;
            bodyEl.replaceChildren();
            showIndicator();
          }
          const key = TOOL_RUNNING_KEYS[p.tool] ?? 'gui.chat.tool_running';
          setStatus(text(key, { name: p.tool ?? '' }));
          ctx.onToolStarted?.(p);
          return;
        }
        if (p.phase !== 'finished') return;
        const items = Array.isArray(p.items) ? p.items : [];
        const step = {
          ordinal: rec.toolSteps.length, round: p.round ?? 0, tool: p.tool, status: p.status ?? 'ok',
          reason: p.reason ?? null, label: p.label ?? '', count: p.count ?? null, web: items,
        };
        rec.toolSteps.push(step);
        rec.webSources.push(...items);
        if (step.status === 'degraded' && WEB_TOOLS.includes(step.tool)) {
          store.toast(text(WEB_DEGRADED_TOASTS[step.reason] ?? WEB_DEGRADED_TOASTS.default), 'warning');
        }
        ctx.onToolFinished?.(p, step);
      },

      onThinking(p) {
        if (!active() || !p || store.get('chat_show_thinking') !== true) return;
        const piece = String(p.text ?? '');
        if (!piece || rec.thinkingSeconds !== null) return;
        setStatus(null);
        hideIndicator();
        rec.thinking += piece;
        appendThinking(piece);
        followEnd();
      },

      onToken(p) {
        if (!active() || !p) return;
        let piece = String(p.text ?? '');
        if (!piece) return;
        setStatus(null);
        closeThinking();
        piece = trimLeadingThinkClose(piece, rec.buffer === '');
        if (!piece) return;
        rec.buffer += piece;
        rec.pending.push(piece);
        scheduleRender();
      },

      onDone(p) {
        if (!active() || !p) return;
        cancelRender();
        closeThinking();
        setStatus(null);
        const id = p.assistantMessageId ?? '';
        const answer = {
          id, role: 'assistant', content: String(p.answer ?? ''), status: p.status ?? 'complete',
          citations: Array.isArray(p.citations) ? p.citations : [], usage: p.usage ?? null,
          attachments: Array.isArray(p.attachments) ? p.attachments : [], files: Array.isArray(p.files) ? p.files : [],
          solutions: Array.isArray(p.solutions) ? p.solutions : [], toolSteps: rec.toolSteps,
          remote: rec.remote, skillId: session()?.skillId ?? undefined,
        };
        if (id) {
          el.dataset.messageId = id;
          el.querySelector('.chat-draft-slot').dataset.messageId = id;
          cache.steps.set(id, rec.toolSteps);
          cache.web.set(id, rec.webSources.length ? rec.webSources : webFromSteps(rec.toolSteps));
        }
        const grounded = !!ctx.isGrounded?.();
        rec.streamView = null;
        fillAnswerBody(bodyEl, answer, { offerGeneral: answer.status === 'no_hit' && grounded });
        fillSolutions(el, answer);
        if (answer.status !== 'cancelled') fillChoices(el, answer, null);
        const notes = [];
        if (answer.status === 'cancelled') notes.push(text('gui.chat.cancelled'));
        if (p.truncated) notes.push(text('gui.chat.truncated'));
        if (p.failoverTo) notes.push(text('gui.chat.failover', { model: p.failoverTo }));
        if (id) {
          fillFooter(el, answer, { isLast: true, notes });
        } else if (notes.length) {
          // Nothing was stored (a turn stopped before its first word): the bubble still says how
          // the turn ended rather than staying blank.
          el.querySelector('.chat-footer-slot').innerHTML = `<div class="chat-footer"><div class="chat-footer-notes">${
            notes.map((n) => `<span class="chat-footer-note">${escapeHtml(n)}</span>`).join('')}</div></div>`;
        }
        applyTranslations(el);
        end();
        if (id) upsertMessages(answer);
        ctx.onAnswerDrawn?.(el, answer, p);
        followEnd();
        ctx.onTurnEnded?.();
        ctx.refreshSessions?.();
      },

      onRouted(p) {
        if (!active()) return;
        el.remove();
        end();
        ctx.onRouted?.(p);
        ctx.onTurnEnded?.();
        ctx.refreshSessions?.();
      },

      onError(p) {
        if (!active()) return;
        cancelRender();
        closeThinking();
        setStatus(null);
        el.classList.add('is-failed');
        rec.streamView = null;
        const partial = cleanAnswerText(p?.answer ?? '');
        bodyEl.replaceChildren();
        if (partial) {
          const wrap = document.createElement('div');
          wrap.className = 'chat-answer-text';
          wrap.append(markdownFragment(partial));
          bodyEl.append(wrap);
          enhanceChatBlocks(wrap, followEnd);
        }
        el.querySelector('.chat-footer-slot').innerHTML = errorBannerHtml(p ?? {}, rec.userMessageId);
        applyTranslations(el);
        upsertMessages(null);
        followEnd();
        finish();
      },

      // A failed start (the command itself failed): the banner and the retry key in the bubble.
      fail(error) {
        if (!active()) return;
        const detail = error?.error && typeof error.error === 'object' ? error.error : (error ?? {});
        turn.onError({ code: detail.code, messageKey: detail.message_key ?? detail.messageKey, detail: null, answer: '' });
      },

      onStopRequested() {
        if (!active()) return;
        rec.stopRequested = true;
        closeThinking();
      },

      dispose() {
        if (rec.ended) return;
        end();
      },
    };

    setStatus(firstStatus);
    showIndicator();
    return turn;
  }

  return {
    render,
    appendUserBubble,
    // An agent task's deliverable into the knowledge base (the local or storage targets).
    saveDeliverable(task) {
      if (!task?.finalAnswer) return;
      saveDialog.openForDeliverable({ taskId: task.id, title: task.title ?? '', goal: task.goal ?? '', content: task.finalAnswer });
    },
    beginTurn,
    removeRegenerateButtons,
    scrollToEnd,
    isFollowing: () => following,
    get liveTurn() { return live; },
    toggleCitationsPanel,
    toggleWebSources,
    dispose() {
      if (disposed) return;
      live?.dispose();
      live = null;
      disposed = true;
      scroller.removeEventListener('scroll', onScroll);
      resizeWatch?.disconnect();
      themeWatch.disconnect();
      stopFileCards();
      saveDialog.dispose();
      jump.remove();
    },
  };
}
