// The chat's fill pane: a side pane that plays a drafted document as if typed (a template's blanks
// filled one by one, or a new text revealed line by line) and then offers its preview or its
// difference, save and discard, with an optional typing sound.
// Stages: idle, scanning (a template is looked at), filling (a draft is being written, then typed)
// and settled. Invariants: one typing run at a time; a new stage, skip, close, reset or a gone view
// stops it (its timers are cleared); the drafted text is untrusted and only reaches the page
// through renderMarkdown with bare JSON fenced and images reduced to their alt text; save and
// discard act on the draft shown, by its kind, and name the revision the pane showed.
import { Api } from '../../api.js';
import { buildDocumentDiff } from '../../diff-engine.js';
import {
  AFTER_BLANK_PAUSE, BLANK_CLOSE, BLANK_OPEN, UNMATCHED_PAUSE, blankLabel, blankPlan, completionCounts, findBlanks,
  linePause, markBlanks, scanTitle, typingDelay,
} from '../../fill-typewriter-rules.js';
import { applyTranslations, html, t, text } from '../../i18n.js';
import { fenceBareJson, neutralizeImages, renderMarkdown } from '../../markdown.js';
import { store } from '../../store.js';
import { ensureStyleSheet } from '../../style-sheets.js';
import { typewriterAudio } from '../../typewriter-audio.js';
import { escapeHtml, icon } from '../../ui.js';
import { renderDiffTableHtml } from './edit-drafts.js';

// Untrusted Markdown as an inert fragment: bare JSON fenced, images reduced to their alt text.
function markdownFragment(markdown) {
  const tpl = document.createElement('template');
  if (String(markdown ?? '').trim() !== '') {
    tpl.innerHTML = renderMarkdown(fenceBareJson(String(markdown)), [], { mode: 'chat' });
    neutralizeImages(tpl.content);
  }
  return tpl.content;
}

// Replaces the blank marks in the text nodes of `root` by blank elements, numbered like the
// blanks; code and preformatted text never holds a mark (the blanks were found outside code).
function mountBlanks(root, blanks) {
  const byIndex = new Map(blanks.map((b) => [String(b.index), b]));
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes = [];
  while (walker.nextNode()) if (walker.currentNode.nodeValue.includes(BLANK_OPEN)) nodes.push(walker.currentNode);
  const mark = new RegExp(`${BLANK_OPEN}(\\d+)${BLANK_CLOSE}`, 'gu');
  for (const node of nodes) {
    const parts = [];
    let at = 0;
    const value = node.nodeValue;
    for (const m of value.matchAll(mark)) {
      if (m.index > at) parts.push(document.createTextNode(value.slice(at, m.index)));
      const blank = byIndex.get(m[1]);
      const span = document.createElement('span');
      span.className = 'tw-blank';
      span.dataset.blank = m[1];
      span.textContent = blank?.text ?? '';
      parts.push(span);
      at = m.index + m[0].length;
    }
    if (at < value.length) parts.push(document.createTextNode(value.slice(at)));
    node.replaceWith(...parts);
  }
}

const labelText = (blank) => {
  const l = blankLabel(blank);
  return l.text ?? t(l.key, l.params ?? {});
};

export function createTypewriterPane(options = {}) {
  const {
    host, isDisposed = () => false, onCommitDraft = null, onDiscardDraft = null, onOpenDoc = null,
  } = options;
  ensureStyleSheet('chat');
  const pane = document.createElement('aside');
  pane.className = 'chat-fill-pane';
  pane.hidden = true;
  pane.setAttribute('aria-live', 'polite');
  host?.append(pane);

  const state = {
    stage: 'idle', title: '', view: 'preview', draft: null, diff: null, skipped: false,
    filled: 0, unfilled: 0, field: '', current: 0, total: 0, template: '', scanCount: 0, busy: false,
  };
  let run = 0; // the current typing run; a new one makes the old one's steps do nothing
  const timers = new Set();

  const alive = () => !isDisposed() && pane.isConnected;
  function stopTyping() {
    run += 1;
    for (const id of timers) clearTimeout(id);
    timers.clear();
  }
  const wait = (ms, token) => new Promise((resolve) => {
    const id = setTimeout(() => { timers.delete(id); resolve(token === run && alive()); }, ms);
    timers.add(id);
  });

  function badgeHtml() {
    if (state.stage === 'scanning') return html('gui.chat.typewriter.scanning', { count: Math.max(1, state.scanCount) });
    if (state.stage === 'filling') {
      if (state.total > 0) return html('gui.chat.typewriter.filling', { field: state.field, current: state.current, total: state.total });
      return html('gui.chat.typewriter.writing');
    }
    if (state.stage === 'settled') {
      if (state.filled + state.unfilled === 0) return html('gui.chat.typewriter.completed_text');
      const done = html('gui.chat.typewriter.completed', { filled: state.filled, unfilled: state.unfilled });
      return state.unfilled > 0 ? `${done} ${html('gui.chat.typewriter.unmatched_suffix', { count: state.unfilled })}` : done;
    }
    return '';
  }

  function headHtml() {
    const sound = typewriterAudio.isEnabled();
    const settled = state.stage === 'settled';
    const typing = state.stage === 'filling' && !!state.draft;
    const busy = state.stage === 'scanning' || (state.stage === 'filling' && !state.draft);
    return `<header class="tw-head">
      <div class="tw-title-row">${icon('edit-3', 16)}<span class="tw-title" title="${escapeHtml(state.title)}">${escapeHtml(state.title)}</span>
        <button type="button" class="btn btn-ghost btn-xs tw-close" data-tw="close" aria-label="${escapeHtml(t('gui.chat.typewriter.close'))}" title="${escapeHtml(t('gui.chat.typewriter.close'))}">${icon('x', 14)}</button>
      </div>
      <div class="tw-status-row">
        <div class="tw-badge${settled ? ' is-done' : ''}">${busy ? '<span class="tw-spinner" aria-hidden="true"></span>' : ''}${badgeHtml()}</div>
        <div class="tw-head-actions">
          <button type="button" class="btn btn-ghost btn-xs" data-tw="sound" aria-pressed="${sound}">${html(sound ? 'gui.chat.typewriter.sound_on' : 'gui.chat.typewriter.sound_off')}</button>
          ${settled && state.draft ? `<button type="button" class="btn btn-ghost btn-xs" data-tw="replay">${icon('refresh', 14)} ${html('gui.chat.typewriter.replay')}</button>` : ''}
          ${typing ? `<button type="button" class="btn btn-ghost btn-xs" data-tw="skip">${html('gui.chat.typewriter.skip')}</button>` : ''}
        </div>
      </div>
    </header>`;
  }

  function footHtml() {
    if (state.stage !== 'settled' || !state.draft) return '';
    const inert = state.busy ? ' disabled' : '';
    const diffView = state.view === 'diff';
    return `<footer class="tw-foot">
      <div class="tw-views" role="group">
        <button type="button" class="btn btn-ghost btn-sm${diffView ? '' : ' is-active'}" data-tw="view-preview" aria-pressed="${!diffView}">${html('gui.chat.typewriter.preview')}</button>
        <button type="button" class="btn btn-ghost btn-sm${diffView ? ' is-active' : ''}" data-tw="view-diff" aria-pressed="${diffView}">${html('gui.chat.typewriter.diff')}</button>
      </div>
      <div class="tw-foot-actions">
        <button type="button" class="btn btn-ghost btn-sm" data-tw="discard"${inert}>${html('gui.chat.typewriter.discard')}</button>
        <button type="button" class="btn btn-primary btn-sm" data-tw="save"${inert}>${icon('save', 14)} ${html('gui.chat.typewriter.save_doc')}</button>
      </div>
    </footer>`;
  }

  // The frame around the body; the body is drawn separately so that typing keeps its nodes.
  function drawFrame() {
    if (isDisposed()) return;
    let body = pane.querySelector('.tw-body');
    const keep = body ? [...body.childNodes] : [];
    pane.innerHTML = `${headHtml()}<div class="tw-body"></div>${footHtml()}`;
    body = pane.querySelector('.tw-body');
    body.append(...keep);
    applyTranslations(pane);
  }
  function drawBadge() {
    const badge = pane.querySelector('.tw-badge');
    if (!badge) { drawFrame(); return; }
    const busy = state.stage === 'scanning' || (state.stage === 'filling' && !state.draft);
    badge.innerHTML = `${busy ? '<span class="tw-spinner" aria-hidden="true"></span>' : ''}${badgeHtml()}`;
    applyTranslations(badge);
  }
  const body = () => pane.querySelector('.tw-body');

  function showMarkdown(markdown, blanks = null) {
    const b = body();
    if (!b) return;
    const wrap = document.createElement('div');
    wrap.className = 'tw-doc chat-body';
    wrap.append(markdownFragment(blanks ? markBlanks(markdown, blanks) : markdown));
    if (blanks) mountBlanks(wrap, blanks);
    b.replaceChildren(wrap);
  }

  function showSettledBody() {
    const b = body();
    if (!b || !state.draft) return;
    if (state.view === 'diff') {
      if (!state.diff) state.diff = { diff: buildDocumentDiff(state.draft.baseMarkdown ?? '', state.draft.markdown ?? ''), expanded: new Set() };
      b.innerHTML = `<div class="tw-diff">${renderDiffTableHtml(state.diff)}</div>`;
      applyTranslations(b);
    } else {
      showMarkdown(state.draft.markdown ?? '');
    }
  }

  function open() {
    pane.hidden = false;
    pane.classList.add('is-open');
  }

  function close() {
    stopTyping();
    pane.hidden = true;
    pane.classList.remove('is-open');
  }

  function reset() {
    stopTyping();
    Object.assign(state, {
      stage: 'idle', title: '', view: 'preview', draft: null, diff: null, skipped: false,
      filled: 0, unfilled: 0, field: '', current: 0, total: 0, template: '', scanCount: 0, busy: false,
    });
    pane.replaceChildren();
    close();
  }

  function settle() {
    stopTyping();
    if (!state.draft) return;
    state.stage = 'settled';
    state.current = state.total;
    drawFrame();
    showSettledBody();
  }

  function scan({ title = '', templateMarkdown = '' } = {}) {
    stopTyping();
    const named = scanTitle(title);
    Object.assign(state, {
      stage: 'scanning', title: named.text ?? t(named.key), draft: null, diff: null, view: 'preview',
      template: String(templateMarkdown ?? ''), total: 0, current: 0,
    });
    const blanks = findBlanks(state.template);
    state.scanCount = blanks.length;
    open();
    drawFrame();
    if (state.template) showMarkdown(state.template, blanks);
    else body()?.replaceChildren();
    pane.querySelectorAll('.tw-blank').forEach((el) => el.classList.add('is-scanning'));
  }

  function prepare(title = '') {
    stopTyping();
    Object.assign(state, {
      stage: 'filling', title: String(title ?? '').trim() || t('gui.chat.typewriter.drafting'),
      draft: null, diff: null, view: 'preview', total: 0, current: 0,
    });
    open();
    drawFrame();
    const b = body();
    if (b) b.innerHTML = `<div class="tw-preparing"><span class="tw-spinner" aria-hidden="true"></span>${escapeHtml(state.title)}</div>`;
  }

  function takeDraft(fields) {
    state.draft = {
      key: fields.draftKey ?? fields.key, kind: fields.kind ?? 'create', revision: fields.draftRevision ?? fields.revision,
      title: fields.title ?? '', category: fields.category ?? '', documentId: fields.documentId ?? null,
      markdown: String(fields.filledMarkdown ?? fields.markdown ?? ''),
      baseMarkdown: String(fields.templateMarkdown ?? fields.baseMarkdown ?? ''),
      filledLabels: Array.isArray(fields.filledLabels) ? fields.filledLabels : [],
      unfilledLabels: Array.isArray(fields.unfilledLabels) ? fields.unfilledLabels : [],
    };
    state.title = String(state.draft.title || '').trim() || state.title || t('gui.chat.typewriter.untitled_draft');
    state.diff = null;
  }

  async function typeBlanks(token, blanks) {
    const d = state.draft;
    state.total = blanks.length;
    for (const blank of blanks) {
      if (token !== run || !alive()) return false;
      const el = pane.querySelector(`.tw-blank[data-blank="${blank.index}"]`);
      state.current = blank.index;
      state.field = labelText(blank);
      drawBadge();
      if (!el) continue;
      el.classList.add('is-focus');
      el.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
      const plan = blankPlan(blank, d.filledLabels, d.unfilledLabels);
      if (plan.unmatched) {
        el.classList.add('is-unmatched');
        el.insertAdjacentHTML('beforeend', ` <span class="tw-unmatched">[${html('gui.chat.typewriter.unmatched_badge')}]</span>`);
        applyTranslations(el);
        if (!(await wait(UNMATCHED_PAUSE, token))) return false;
      } else {
        el.textContent = '';
        const caret = document.createElement('span');
        caret.className = 'tw-caret';
        for (const ch of [...plan.target]) {
          const c = document.createElement('span');
          c.className = 'tw-char';
          c.textContent = ch;
          el.append(c);
          el.append(caret);
          typewriterAudio.keyClick();
          if (!(await wait(typingDelay(ch), token))) return false;
        }
        caret.remove();
        el.classList.add('is-filled');
      }
      el.classList.remove('is-focus');
      if (!(await wait(AFTER_BLANK_PAUSE, token))) return false;
    }
    return true;
  }

  async function revealLines(token, markdown) {
    const lines = String(markdown ?? '').split('\n');
    state.total = 0;
    for (let i = 0; i < lines.length; i++) {
      if (token !== run || !alive()) return false;
      showMarkdown(lines.slice(0, i + 1).join('\n'));
      const last = body()?.lastElementChild;
      if (last) last.scrollTop = last.scrollHeight;
      if (lines[i]) typewriterAudio.keyClick();
      if (!(await wait(linePause(lines[i]), token))) return false;
    }
    return true;
  }

  // Plays the draft shown: blank by blank over a template that has blanks, else line by line.
  async function play() {
    stopTyping();
    const token = run;
    const d = state.draft;
    state.stage = 'filling';
    state.skipped = false;
    state.view = 'preview';
    const blanks = findBlanks(d.baseMarkdown);
    const counts = completionCounts(blanks, d.filledLabels, d.unfilledLabels);
    state.filled = counts.filled;
    state.unfilled = counts.unfilled;
    state.current = 0;
    state.total = blanks.length;
    open();
    drawFrame();
    let done;
    if (d.baseMarkdown && blanks.length) {
      showMarkdown(d.baseMarkdown, blanks);
      done = await typeBlanks(token, blanks);
    } else {
      done = await revealLines(token, d.markdown);
    }
    if (!done || token !== run || !alive()) return;
    typewriterAudio.complete();
    settle();
  }

  function fill(fields = {}) {
    takeDraft(fields);
    return play();
  }

  function showDraft(fields = {}) {
    stopTyping();
    takeDraft(fields);
    const blanks = findBlanks(state.draft.baseMarkdown);
    const counts = completionCounts(blanks, state.draft.filledLabels, state.draft.unfilledLabels);
    state.filled = counts.filled;
    state.unfilled = counts.unfilled;
    state.view = fields.initialView === 'diff' ? 'diff' : 'preview';
    open();
    settle();
  }

  function replay() {
    if (state.stage !== 'settled' || !state.draft) return null;
    return play();
  }

  function skip() {
    if (state.stage === 'settled' || !state.draft) return;
    state.skipped = true;
    settle();
  }

  async function act(kind) {
    const d = state.draft;
    if (!d || state.busy) return;
    const handler = kind === 'save' ? onCommitDraft : onDiscardDraft;
    if (!handler) return;
    state.busy = true;
    drawFrame();
    let ok = false;
    try {
      ok = (await handler({ ...d })) !== false;
    } finally {
      state.busy = false;
    }
    if (!alive()) return;
    if (ok) reset();
    else drawFrame();
  }

  pane.addEventListener('click', (event) => {
    const button = event.target.closest?.('[data-tw], [data-draft-act="expand"]');
    if (!button || button.disabled) return;
    if (button.dataset.draftAct === 'expand') {
      state.diff?.expanded.add(button.dataset.fold);
      showSettledBody();
      return;
    }
    const what = button.dataset.tw;
    if (what === 'close') close();
    else if (what === 'sound') { typewriterAudio.setEnabled(!typewriterAudio.isEnabled()); drawFrame(); }
    else if (what === 'replay') replay();
    else if (what === 'skip') skip();
    else if (what === 'view-preview' || what === 'view-diff') {
      state.view = what === 'view-diff' ? 'diff' : 'preview';
      drawFrame();
      showSettledBody();
    } else if (what === 'save') act('save');
    else if (what === 'discard') act('discard');
  });
  pane.addEventListener('dblclick', (event) => {
    if (event.target.closest?.('.tw-title') && state.draft?.documentId) onOpenDoc?.(state.draft.documentId);
  });

  return {
    element: pane, prepare, scan, fill, showDraft, replay, skip, settle, open, close, reset,
    isOpen: () => !pane.hidden, getStage: () => state.stage, getDraft: () => (state.draft ? { ...state.draft } : null),
  };
}

// Reads a draft of the bar's list for the pane: a new document against an empty base, an edit
// against its base version.
export async function loadDraftForPane(sessionId, draft) {
  if (draft.kind === 'create') {
    const v = await Api.chatCreateDraftView({ sessionId, draftId: draft.key });
    return {
      key: draft.key, kind: 'create', revision: v?.revision ?? draft.revision, title: v?.title ?? draft.title,
      category: draft.category ?? '', markdown: String(v?.markdown ?? ''), baseMarkdown: String(v?.baseMarkdown ?? ''),
    };
  }
  const v = await Api.chatEditDraftDiff({ sessionId, documentId: draft.key });
  return {
    key: draft.key, kind: 'edit', revision: v?.revision ?? draft.revision, title: v?.title ?? draft.title,
    documentId: draft.documentId ?? draft.key, markdown: String(v?.draftMarkdown ?? ''), baseMarkdown: String(v?.baseMarkdown ?? ''),
  };
}

// Commits or discards the draft the pane shows, by its kind; true when it went through (the
// failure is toasted).
export async function settleDraftFromPane(sessionId, draft, action) {
  try {
    if (action === 'save') {
      if (draft.kind === 'create') {
        await Api.chatCreateDraftCommit({ sessionId, draftId: draft.key, revision: draft.revision, title: draft.title, category: draft.category ?? '' });
        store.toast(text('gui.chat.edit_drafts.created'), 'success');
      } else {
        await Api.chatEditDraftCommit({ sessionId, documentId: draft.key, revision: draft.revision });
        store.toast(text('gui.chat.edit_drafts.committed'), 'success');
      }
    } else if (draft.kind === 'create') {
      await Api.chatCreateDraftDiscard({ sessionId, draftId: draft.key });
      store.toast(text('gui.chat.edit_drafts.discarded'), 'success');
    } else {
      await Api.chatEditDraftDiscard({ sessionId, documentId: draft.key });
      store.toast(text('gui.chat.edit_drafts.discarded'), 'success');
    }
    return true;
  } catch (error) {
    store.toast(error, 'error');
    return false;
  }
}
