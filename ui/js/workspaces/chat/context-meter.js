// The context meter of the chat composer: how much of the answering model's context window the
// open session occupies (the backend's own estimate, `chat_context_preview`; the page never
// computes a share of its own), drawn as a ring fused with the send key, a popover with the
// breakdown, and the fold of older turns into the session's rolling summary (`chat_compact_session`)
// on request or before a send.
//
// The meter owns no markup beyond the popover's content. The composer renders the elements and
// passes them as `elements` (each optional; a missing one is simply not drawn):
//   wrap        the send area holding the ring and both keys. A click on it outside the send and
//               stop keys, or its context menu, toggles the popover; its tooltip gets the hint.
//   ring        the ring's element: `data-level` becomes "none", "ok" or "warn", the class
//               "is-inert" is set without a session, `aria-label` is the accessible text.
//   arc         the SVG circle drawn as the filled part of the ring; its `r` gives the radius
//               (8.5 when it cannot be read) and `stroke-dasharray` is set to the arc's length
//               followed by the circumference.
//   sendButton, stopButton   the two keys; " · " and the accessible text are appended to their
//               tooltips (call `redraw` after changing a key's tooltip).
//   popover     the element the breakdown is drawn into; shown and hidden through `hidden`.
//
// Invariants: a measurement that a newer one overtook, or one for a session no longer open, is
// dropped; a failed measurement clears the preview (the meter never shows a number it does not
// have); no measurement runs while a fold runs; after `dispose` nothing is drawn or called.
import { Api, validCode } from '../../api.js';
import { getLocale, html, subscribeLocale, t, text } from '../../i18n.js';
import { store } from '../../store.js';
import { escapeHtml } from '../../ui.js';

export const CONTEXT_SCHEDULE_MS = 300;
export const CONTEXT_WARN_PERCENT = 85;
export const COMPOSER_RING_RADIUS = 17.5;
export const FALLBACK_RING_RADIUS = 8.5;

const PART_LABELS = {
  system: 'gui.chat.context.part_system',
  tools: 'gui.chat.context.part_tools',
  summary: 'gui.chat.context.part_summary',
  history: 'gui.chat.context.part_history',
  draft: 'gui.chat.context.part_draft',
};

const finiteNumber = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

function usablePreview(result) {
  return !!result && typeof result === 'object' && finiteNumber(result.percent) !== null;
}

// --- Pure rules ------------------------------------------------------------------------------

export function contextLevel(preview) {
  if (!usablePreview(preview)) return 'none';
  return preview.percent >= CONTEXT_WARN_PERCENT ? 'warn' : 'ok';
}

export function ringCircumference(radius) {
  const r = finiteNumber(radius);
  return 2 * Math.PI * (r !== null && r > 0 ? r : FALLBACK_RING_RADIUS);
}

export function ringArcLength(percent, radius) {
  const p = Math.min(100, Math.max(0, finiteNumber(percent) ?? 0));
  return (ringCircumference(radius) * p) / 100;
}

export function contextAriaText(preview) {
  return usablePreview(preview)
    ? text('gui.chat.context.aria', { percent: preview.percent })
    : text('gui.chat.context.unavailable');
}

// Why the fold button is disabled, in this order; `showReason` puts the reason beside it.
export function compactButtonState({ compacting = false, busy = false, preview = null } = {}) {
  if (compacting) return { disabled: true, reasonKey: 'gui.chat.context.compacting', showReason: true };
  if (busy) return { disabled: true, reasonKey: 'gui.chat.context.busy', showReason: true };
  if (!usablePreview(preview) || !preview.compactable) {
    return { disabled: true, reasonKey: 'gui.chat.context.nothing_to_compact', showReason: false };
  }
  return { disabled: false, reasonKey: null, showReason: false };
}

function formatCount(n) {
  try { return new Intl.NumberFormat(getLocale()).format(n); } catch { return String(n); }
}

function partValueHtml(part) {
  const tokens = finiteNumber(part.tokens) ?? 0;
  if (part.id === 'summary' && !part.present) return html('gui.chat.context.none');
  if (part.id === 'history') {
    return `${escapeHtml(formatCount(tokens))} · ${html('gui.chat.context.messages', { count: finiteNumber(part.messages) ?? 0 })}`;
  }
  return escapeHtml(formatCount(tokens));
}

export function contextPopoverHtml({ preview = null, compacting = false, busy = false, taskTokens = 0 } = {}) {
  const usable = usablePreview(preview);
  const head = `<div class="chat-context-head"><span class="chat-context-title">${html('gui.chat.context.title')}</span>` +
    (usable ? `<strong class="chat-context-percent">${escapeHtml(preview.percent)}%</strong>` : '') + '</div>';
  let body;
  if (usable) {
    const percent = Math.min(100, Math.max(0, preview.percent));
    const rows = (Array.isArray(preview.parts) ? preview.parts : [])
      .filter((p) => p && PART_LABELS[p.id])
      .map((p) => `<li class="chat-context-part" data-part="${escapeHtml(p.id)}"><span class="chat-context-part-label">` +
        `${html(PART_LABELS[p.id])}</span><span class="chat-context-part-value">${partValueHtml(p)}</span></li>`)
      .join('');
    body = `<meter class="chat-context-bar" data-level="${contextLevel(preview)}" min="0" max="100" high="${CONTEXT_WARN_PERCENT}" value="${escapeHtml(percent)}"></meter>` +
      `<div class="chat-context-used">${html('gui.chat.context.used', { used: finiteNumber(preview.usedTokens) ?? 0, window: finiteNumber(preview.windowTokens) ?? 0 })}</div>` +
      `<ul class="chat-context-parts">${rows}</ul>`;
  } else {
    body = `<p class="chat-context-unavailable">${html('gui.chat.context.unavailable')}</p>`;
  }
  const tasks = finiteNumber(taskTokens) ?? 0;
  const note = tasks > 0 ? `<p class="chat-context-note">${html('gui.chat.context.task_tokens', { tokens: tasks })}</p>` : '';
  const state = compactButtonState({ compacting, busy, preview });
  const reasonTitle = state.reasonKey ? ` title="${escapeHtml(t(state.reasonKey))}"` : '';
  const action = `<div class="chat-context-actions"><button type="button" class="btn btn-sm chat-context-compact"` +
    `${state.disabled ? ' disabled' : ''}${reasonTitle}>${html('gui.chat.context.compact')}</button>` +
    (state.showReason ? `<span class="chat-context-reason">${html(state.reasonKey)}</span>` : '') + '</div>';
  return head + body + note + action;
}

// --- Drawing helpers -------------------------------------------------------------------------

function readRadius(arc) {
  if (!arc) return FALLBACK_RING_RADIUS;
  const fromDom = finiteNumber(arc.r?.baseVal?.value);
  if (fromDom !== null && fromDom > 0) return fromDom;
  const fromAttr = Number.parseFloat(arc.getAttribute?.('r'));
  return Number.isFinite(fromAttr) && fromAttr > 0 ? fromAttr : FALLBACK_RING_RADIUS;
}

// --- The meter -------------------------------------------------------------------------------

export function createContextMeter({
  elements = {}, getSessionId = () => null, getDraft = () => '', isLocked = () => false,
  onCompacting = () => {}, getTaskTokens = () => 0, onPreviewChange = () => {},
  api = Api, toast = (...args) => store.toast(...args),
  translate = t, setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id),
} = {}) {
  const { wrap = null, ring = null, arc = null, sendButton = null, stopButton = null, popover = null } = elements;
  let preview = null;
  let previewSession = null;
  let seq = 0;
  let compacting = false;
  let timer = null;
  let disposed = false;
  let open = false;
  const hintSuffixes = new WeakMap();
  const cleanups = [];

  const currentSession = () => {
    const id = getSessionId?.();
    return id === undefined || id === '' ? null : id;
  };

  function appendHint(el, hint) {
    if (!el?.setAttribute) return;
    let title = el.getAttribute('title') ?? '';
    const last = hintSuffixes.get(el);
    if (last && title.endsWith(last)) title = title.slice(0, title.length - last.length);
    const suffix = title ? ` · ${hint}` : hint;
    el.setAttribute('title', `${title}${suffix}`);
    hintSuffixes.set(el, suffix);
  }

  function renderPopover() {
    if (!popover || !open) return;
    popover.innerHTML = contextPopoverHtml({
      preview, compacting, busy: !!isLocked?.(), taskTokens: Number(getTaskTokens?.() ?? 0),
    });
  }

  function setOpen(value) {
    open = !!value && !disposed;
    if (popover) popover.hidden = !open;
    wrap?.setAttribute?.('aria-expanded', String(open));
    if (open) renderPopover();
  }

  function draw() {
    if (disposed) return;
    const hasSession = currentSession() !== null;
    const shown = hasSession ? preview : null;
    if (ring) {
      if (ring.dataset) ring.dataset.level = contextLevel(shown);
      ring.classList?.toggle('is-inert', !hasSession);
    }
    if (arc?.setAttribute) {
      const radius = readRadius(arc);
      const length = usablePreview(shown) ? ringArcLength(shown.percent, radius) : 0;
      arc.setAttribute('stroke-dasharray', `${length.toFixed(2)} ${ringCircumference(radius).toFixed(2)}`);
    }
    const aria = contextAriaText(shown);
    const ariaText = translate(aria.$i18n, aria.params);
    ring?.setAttribute?.('aria-label', ariaText);
    for (const el of [sendButton, stopButton, wrap]) appendHint(el, ariaText);
    if (!hasSession && open) setOpen(false);
    else renderPopover();
    try { onPreviewChange?.(shown, ariaText); } catch (e) { console.error('Context meter listener failed', e); }
  }

  async function refresh() {
    if (disposed || compacting) return preview;
    const sessionId = currentSession();
    if (sessionId !== previewSession) {
      previewSession = sessionId;
      preview = null;
      draw();
    }
    if (sessionId === null) {
      seq += 1;
      draw();
      return null;
    }
    const mine = ++seq;
    let result = null;
    try {
      const answer = await api.chatContextPreview({ sessionId, draft: String(getDraft?.() ?? '') });
      result = usablePreview(answer) ? answer : null;
    } catch {
      result = null;
    }
    if (disposed || mine !== seq || currentSession() !== sessionId) return preview;
    preview = result;
    draw();
    return preview;
  }

  function schedule() {
    if (disposed) return;
    if (timer !== null) clearTimer(timer);
    timer = setTimer(() => {
      timer = null;
      refresh();
    }, CONTEXT_SCHEDULE_MS);
  }

  function setCompacting(value) {
    compacting = value;
    // A measurement started before the fold describes the old history.
    seq += 1;
    if (!disposed) {
      try { onCompacting?.(value); } catch (e) { console.error('Context meter listener failed', e); }
    }
    renderPopover();
  }

  async function compact() {
    const sessionId = currentSession();
    if (disposed || sessionId === null || compacting || isLocked?.()) return false;
    setCompacting(true);
    let compacted = false;
    try {
      const result = await api.chatCompactSession({ sessionId });
      compacted = !!result?.compacted;
      toast(text(compacted ? 'gui.chat.context.compacted' : 'gui.chat.context.nothing_to_compact'), compacted ? 'success' : 'info');
    } catch (error) {
      toast(error, 'error');
    } finally {
      setCompacting(false);
    }
    await refresh();
    return compacted;
  }

  // Before a send: folds when the share is at or above the threshold. A failure is logged and
  // the send goes on; the result tells whether a fold happened.
  async function autoCompactIfNeeded(threshold) {
    const limit = finiteNumber(Number(threshold));
    if (limit === null || limit >= 100) return false;
    const sessionId = currentSession();
    if (disposed || sessionId === null || compacting) return false;
    if (!preview || previewSession !== sessionId) await refresh();
    if (disposed || compacting || currentSession() !== sessionId || !usablePreview(preview)) return false;
    if (preview.percent < limit || !preview.compactable) return false;
    setCompacting(true);
    let compacted = false;
    try {
      const result = await api.chatCompactSession({ sessionId });
      compacted = !!result?.compacted;
    } catch (error) {
      const code = error?.error?.code ?? error?.code;
      console.warn('Lorvex: the automatic context fold failed', validCode(code) ? code : 'UNKNOWN');
    } finally {
      setCompacting(false);
    }
    refresh();
    return compacted;
  }

  function toggle() {
    if (disposed || currentSession() === null) return;
    setOpen(!open);
    if (open) refresh();
  }

  function listen(target, type, handler) {
    if (!target?.addEventListener) return;
    target.addEventListener(type, handler);
    cleanups.push(() => target.removeEventListener(type, handler));
  }

  const onKeys = (target) => [sendButton, stopButton].some((k) => k && (k === target || k.contains?.(target)));
  const inPopover = (target) => !!popover && (popover === target || !!popover.contains?.(target));
  listen(wrap, 'click', (e) => {
    if (onKeys(e.target) || inPopover(e.target)) return;
    toggle();
  });
  listen(wrap, 'contextmenu', (e) => {
    if (inPopover(e.target)) return;
    e.preventDefault?.();
    toggle();
  });
  listen(popover, 'click', (e) => {
    if (e.target?.closest?.('.chat-context-compact')) compact();
  });
  const doc = wrap?.ownerDocument ?? null;
  listen(doc, 'pointerdown', (e) => {
    if (open && !inPopover(e.target) && !(wrap && (wrap === e.target || wrap.contains?.(e.target)))) setOpen(false);
  });
  listen(doc, 'keydown', (e) => {
    if (open && e.key === 'Escape') setOpen(false);
  });
  cleanups.push(subscribeLocale(() => draw()));

  function dispose() {
    if (disposed) return;
    if (timer !== null) clearTimer(timer);
    timer = null;
    setOpen(false);
    disposed = true;
    seq += 1;
    for (const c of cleanups.splice(0)) {
      try { c(); } catch { /* ignored */ }
    }
  }

  draw();
  return {
    refresh, schedule, compact, autoCompactIfNeeded, dispose,
    getPreview: () => preview,
    redraw: draw,
    isCompacting: () => compacting,
    isOpen: () => open,
    toggle,
  };
}
