// AI writing in the document editor: an action takes a snapshot of its scope, asks the user to
// confirm the cost and where the text goes, streams the platform's answer into a floating
// preview, and writes the accepted result back through the editor library (only while the
// document still fits the snapshot). Image generation shows the picture and inserts its Markdown.
//
// Invariants: the stream handler of a request is registered before the run command is sent; each
// request has one handler, removed when the request ends; a rejected or closed streaming preview
// cancels its request; every failure leaves the document untouched.
import { Api, LorvexEvents } from '../../api.js';
import { html, t } from '../../i18n.js';
import { escapeHtml, formatError } from '../../ui.js';
import { loadWikiEditor } from '../../wiki-editor-loader.js';

export const MAX_SOURCE_CHARS = 32000;
export const MAX_PROMPT_CHARS = 8000;
export const MAX_IMAGE_PROMPT_CHARS = 2000;
const TRANSLATE_KEY = 'lorvex.editor.translateLang';
export const TRANSLATE_TARGETS = ['zh', 'en', 'ja', 'ko', 'fr', 'de', 'es'];
export const VIDEO_DURATIONS = [5, 10, 15];
export const VIDEO_RATIOS = ['16:9', '9:16', '1:1', '4:3', '3:4', '21:9'];
export const VIDEO_POLL_MS = 5000;

// Action → default scope, result format, whether it needs a selection.
export const AI_ACTIONS = {
  continue: { scope: 'caret', format: 'plain-text' },
  polish: { scope: 'selection', format: 'plain-text', selection: true },
  rewrite: { scope: 'selection', format: 'plain-text', selection: true },
  expand: { scope: 'selection', format: 'plain-text', selection: true },
  shorten: { scope: 'selection', format: 'plain-text', selection: true },
  translate: { scope: 'selection', format: 'plain-text' },
  summarize: { scope: 'document', format: 'markdown' },
  outline: { scope: 'document', format: 'markdown' },
  'mermaid-generate': { scope: 'caret', format: 'mermaid-source' },
  'image-generate': { scope: 'caret', format: 'markdown' },
  'video-generate': { scope: 'caret', format: 'markdown' },
  create: { scope: 'caret', format: 'markdown' },
};
const QUOTE_CACHE_MS = 60000;
const QUOTE_REASONS = ['AI_NOT_CONFIGURED', 'CLIENT_CAPABILITY_DENIED', 'AI_BILLING_UNAVAILABLE', 'AI_BILLING_RULE_MISSING', 'QUOTE_UNAVAILABLE'];

// The text of an unavailable quote's reason: the known reasons have their own, others name the code.
export function quoteReasonText(reason) {
  const code = String(reason || 'QUOTE_UNAVAILABLE');
  return QUOTE_REASONS.includes(code) ? t(`gui.editor.toolbar.access.reason_${code.toLowerCase()}`) : t('gui.editor.toolbar.access.unavailable', { reason: code });
}

const STRUCTURE_ACTIONS = new Set(['continue', 'polish', 'rewrite', 'expand', 'shorten']);
const PROMPT_ACTIONS = new Set(['mermaid-generate', 'image-generate', 'video-generate', 'create']);

const ERROR_KEYS = {
  AI_CREDIT_EXCEEDED: 'gui.editor.toolbar.error.credits',
  AI_UNAVAILABLE: 'gui.editor.toolbar.error.ai_unavailable',
  AI_OUTPUT_INVALID: 'gui.editor.toolbar.error.ai_output_invalid',
  EDITOR_STREAM_REPLAYED: 'gui.editor.toolbar.error.stream_replayed',
  EDITOR_CONFIRMATION_STALE: 'gui.editor.toolbar.error.confirmation_stale',
  STREAM_INTERRUPTED: 'gui.editor.toolbar.error.stream_interrupted',
  REMOTE_ACCOUNT_UNAVAILABLE: 'gui.editor.toolbar.access.not_connected',
  NETWORK_UNAVAILABLE: 'gui.editor.toolbar.error.network',
};

export const codePoints = (value) => [...String(value ?? '')].length;

// The text of a command error or error event: a known code's key, else its own message.
export function aiErrorText(error) {
  const key = ERROR_KEYS[error?.code];
  if (key) return t(key);
  if (error?.message) return String(error.message);
  if (error?.messageKey) return t(error.messageKey);
  return formatError(error) || t('gui.error.operation_incomplete');
}

// Splits streamed text into its thinking and its candidate answer.
export function splitThinking(raw) {
  const text = String(raw ?? '');
  const open = text.indexOf('<think>');
  if (open < 0) return { thinking: '', candidate: text, thinkingOpen: false };
  const close = text.indexOf('</think>', open);
  if (close < 0) return { thinking: text.slice(open + 7), candidate: '', thinkingOpen: true };
  return { thinking: text.slice(open + 7, close), candidate: text.slice(close + 8).replace(/^\s+/, ''), thinkingOpen: false };
}

// How an accepted result goes back: by action, scope and whether the user chose "insert below".
export function writeBackMode(action, scope, insertBelow = false) {
  if (action === 'image-generate' || action === 'video-generate' || action === 'mermaid-generate' || insertBelow) return 'insert-at-caret';
  if (action === 'create') return 'replace-document';
  if (scope === 'selection') return 'replace-selection';
  if (scope === 'document') return action === 'summarize' || action === 'outline' ? 'insert-at-caret' : 'replace-document';
  return 'insert-at-caret';
}

// The run's params from a snapshot: the fields the platform's editor request takes.
export function aiParams(action, snapshot, { userPrompt, targetLanguage } = {}) {
  const params = { action, scope: snapshot.scope, sourceText: snapshot.sourceText ?? '' };
  if (snapshot.scope !== 'document') {
    params.contextBefore = snapshot.contextBefore ?? '';
    params.contextAfter = snapshot.contextAfter ?? '';
  }
  if (STRUCTURE_ACTIONS.has(action)) {
    params.documentTitle = snapshot.documentTitle ?? '';
    params.sectionHeading = snapshot.sectionHeading ?? '';
    params.sectionContent = snapshot.sectionContent ?? '';
    params.blocksBefore = snapshot.blocksBefore ?? [];
    params.blocksAfter = snapshot.blocksAfter ?? [];
  }
  if (userPrompt) params.userPrompt = userPrompt;
  if (action === 'translate') params.targetLanguage = targetLanguage;
  return params;
}

// One window-wide listener per editor event; payloads go to the handler of their request.
const streams = new Map();
let listening = null;
function listenOnce() {
  if (!listening) {
    const route = (kind) => (event) => {
      const payload = event?.payload ?? {};
      const handler = streams.get(String(payload.requestId ?? ''));
      handler?.[kind]?.(payload);
    };
    listening = Promise.all([
      Api.listen(LorvexEvents.editorAiToken, route('token')),
      Api.listen(LorvexEvents.editorAiDone, route('done')),
      Api.listen(LorvexEvents.editorAiError, route('error')),
    ]).catch((error) => {
      listening = null;
      throw error;
    });
  }
  return listening;
}
export async function registerEditorStream(requestId, handlers) {
  await listenOnce();
  streams.set(requestId, handlers);
  return () => streams.delete(requestId);
}

// host: { container, docId, getEditor (null in source mode), isSourceMode, onApplied, onBusy,
//   toast(message, type), confirm(options) }
export function createAiSession(host) {
  let job = null;
  let destroyed = false;
  const panel = document.createElement('div');
  panel.className = 'editor-ai-preview';
  panel.hidden = true;
  host.container.append(panel);

  const busy = () => !!job;
  // Menu access from a quote of 0 characters per action, cached for a minute per action.
  const quotes = new Map();
  async function refreshAccess() {
    const now = Date.now();
    await Promise.all([...Object.keys(AI_ACTIONS), 'review'].map(async (action) => {
      const cached = quotes.get(action);
      if (cached && now - cached.at < QUOTE_CACHE_MS) return;
      let reason = null;
      try {
        const q = await Api.editorAiQuote({ action, chars: 0, durationSeconds: action === 'video-generate' ? 5 : null });
        if (!q?.available) reason = quoteReasonText(q?.reasonCode);
      } catch (error) {
        if (error?.code === 'REMOTE_ACCOUNT_UNAVAILABLE') { quotes.clear(); host.onSessionExpired?.(); }
        reason = quoteReasonText('QUOTE_UNAVAILABLE');
      }
      quotes.set(action, { at: Date.now(), reason });
    }));
  }
  const access = () => Object.fromEntries([...quotes].map(([action, q]) => [action, q.reason]));
  const setBusy = (value) => host.onBusy?.(value);

  function close() {
    if (job?.release) job.release();
    if (job?.timer) clearInterval(job.timer);
    if (job?.poll) clearTimeout(job.poll);
    job = null;
    panel.hidden = true;
    panel.innerHTML = '';
    setBusy(false);
  }

  // Below the selection (above it when less than 340 px of the window remain), kept 16 px inside
  // the window; centred in view without a selection.
  function place() {
    const rect = host.container.getBoundingClientRect();
    const width = Math.min(680, Math.max(280, Math.min(rect.width, window.innerWidth) - 32));
    panel.style.width = `${width}px`;
    const height = panel.offsetHeight || 160;
    let top = window.innerHeight / 3 - rect.top;
    let left = (rect.width - width) / 2;
    const a = job?.anchor;
    if (a) {
      const bottom = rect.top + a.bottom;
      top = window.innerHeight - bottom < 340 ? a.top - 8 - height : a.bottom + 8;
      left = a.left;
    }
    const minTop = 16 - rect.top;
    const maxTop = window.innerHeight - 16 - height - rect.top;
    panel.style.top = `${Math.max(minTop, Math.min(maxTop, top))}px`;
    panel.style.left = `${Math.max(16, Math.min(rect.width - width - 16, left))}px`;
  }

  // Where the selection is, relative to the editor's canvas (which scrolls with the text).
  function selectionAnchor() {
    const sel = window.getSelection();
    if (!sel?.rangeCount || !host.container.contains(sel.anchorNode)) return null;
    const r = sel.getRangeAt(0).getBoundingClientRect();
    if (!r.height && !r.width) return null;
    const c = host.container.getBoundingClientRect();
    return { top: r.top - c.top, bottom: r.bottom - c.top, left: r.left - c.left };
  }

  function draw() {
    if (!job) return;
    const { thinking, candidate, thinkingOpen } = splitThinking(job.raw);
    const seconds = Math.floor((Date.now() - job.started) / 1000);
    const status = job.status === 'streaming'
      ? t('gui.editor.toolbar.ai.streaming', { seconds })
      : job.status === 'ready' ? t('gui.editor.toolbar.ai.ready') : t('gui.editor.toolbar.ai.failed');
    let body = '';
    if (job.status === 'error') body = `<div class="editor-ai-error">${escapeHtml(job.error)}</div>`;
    else if (job.imageUrl) body = `<img class="editor-ai-image" src="${escapeHtml(job.imageUrl)}" alt="">`;
    else if (job.videoUrl) body = `<video class="editor-ai-image" src="${escapeHtml(job.videoUrl)}" controls></video>`;
    else if (job.kind === 'video') body = `<div class="editor-ai-text">${escapeHtml(t('gui.editor.toolbar.ai.video_progress', { progress: job.progress ?? 0 }))}</div>`;
    else if (job.status === 'ready' && job.showDiff && job.diff?.mode === 'rows') {
      body = `<div class="editor-ai-diff">${job.diff.rows.map((r) => `<div class="editor-ai-diff-row"><span class="diff-${r.leftType}">${r.leftHtml}</span><span class="diff-${r.rightType}">${r.rightHtml}</span></div>`).join('')}</div>`;
    } else {
      body = `<div class="editor-ai-text">${escapeHtml(job.status === 'ready' ? job.result : candidate)}</div>`;
    }
    const think = thinking ? `<details class="editor-ai-thinking"${thinkingOpen || !candidate ? ' open' : ''}><summary>${html(thinkingOpen ? 'gui.editor.toolbar.ai.thinking_ongoing' : 'gui.editor.toolbar.ai.thinking_done', { seconds })}</summary><pre>${escapeHtml(thinking)}</pre></details>` : '';
    const ready = job.status === 'ready';
    const canBelow = ready && job.scope !== 'document' && job.kind === 'text';
    const chips = ready && job.kind === 'text' && job.scope !== 'document'
      ? `<div class="editor-ai-chips">${['retry', 'colloquial', 'concise', 'formal'].map((c) => `<button type="button" class="btn btn-ghost btn-xs" data-ai-act="chip" data-chip="${c}">${html(`gui.editor.toolbar.ai.chip_${c}`)}</button>`).join('')}</div>` : '';
    const versions = job.versions?.length > 1
      ? `<span class="editor-ai-versions"><button type="button" class="btn btn-ghost btn-xs" data-ai-act="prev"${job.shown > 0 ? '' : ' disabled'}>‹</button><span data-ai-version>${job.shown + 1} / ${job.versions.length}</span><button type="button" class="btn btn-ghost btn-xs" data-ai-act="next"${job.shown < job.versions.length - 1 ? '' : ' disabled'}>›</button></span>` : '';
    panel.innerHTML = `<div class="editor-ai-head"><strong>${html(job.labelKey)}</strong><span class="editor-ai-status" data-ai-status="${job.status}">${escapeHtml(status)}</span></div>
      ${think}${body}${chips}
      <div class="editor-ai-actions">${versions}
        ${ready && job.diff?.mode === 'rows' && job.kind === 'text' ? `<button type="button" class="btn btn-ghost btn-sm" data-ai-act="diff">${html(job.showDiff ? 'gui.editor.toolbar.ai.show_text' : 'gui.editor.toolbar.ai.show_diff')}</button>` : ''}
        <span class="doc-editor-spacer"></span>
        <button type="button" class="btn btn-ghost btn-sm" data-ai-act="reject">${html(job.status === 'streaming' ? 'gui.editor.toolbar.ai.stop' : 'gui.editor.toolbar.ai.reject')}</button>
        ${canBelow ? `<button type="button" class="btn btn-secondary btn-sm" data-ai-act="below">${html('gui.editor.toolbar.ai.insert_below')}</button>` : ''}
        ${ready ? `<button type="button" class="btn btn-primary btn-sm" data-ai-act="accept">${html('gui.editor.toolbar.ai.accept')}</button>` : ''}
      </div>`;
    const text = panel.querySelector('.editor-ai-thinking pre');
    if (text) text.scrollTop = text.scrollHeight;
  }

  panel.addEventListener('click', (event) => {
    const act = event.target.closest('[data-ai-act]')?.dataset.aiAct;
    if (!act || !job) return;
    if (act === 'reject') reject();
    else if (act === 'accept') accept(false);
    else if (act === 'below') accept(true);
    else if (act === 'diff') { job.showDiff = !job.showDiff; draw(); } else if (act === 'chip') refine(event.target.closest('[data-chip]').dataset.chip);
    else if (act === 'prev' || act === 'next') {
      job.shown = Math.max(0, Math.min(job.versions.length - 1, job.shown + (act === 'next' ? 1 : -1)));
      job.result = job.versions[job.shown].result;
      job.diff = job.versions[job.shown].diff;
      draw();
    }
  });
  panel.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') { event.preventDefault(); reject(); } else if (event.key === 'Enter' && (event.ctrlKey || event.metaKey) && job?.status === 'ready') { event.preventDefault(); accept(false); }
  });

  function reject() {
    if (!job) return;
    if (job.status === 'streaming' && job.kind === 'video') {
      // Stopping only abandons the wait: the platform's job goes on and stays charged.
      const current = job;
      host.confirm({ titleKey: 'gui.editor.toolbar.ai.video_stop_title', bodyHtml: escapeHtml(t('gui.editor.toolbar.ai.video_stop_body')), okDanger: true })
        .then((ok) => { if (ok === true && job === current) close(); });
      return;
    }
    if (job.status === 'streaming' && job.requestId) {
      if (job.kind === 'image') return;  // one billed call: it cannot be stopped
      Api.editorAiCancel({ requestId: job.requestId }).catch(() => {});
      return;  // the cancelled done event closes the preview
    }
    close();
  }

  function accept(insertBelow) {
    if (!job || job.status !== 'ready') return;
    const editor = host.getEditor();
    if (!editor) { host.toast(t('gui.editor.toolbar.ai.source_mode'), 'warning'); return; }
    const mode = writeBackMode(job.action, job.scope, insertBelow);
    const format = job.kind === 'text' ? job.format : 'markdown';
    let ok = false;
    try { ok = editor.applyAIResult(job.snapshot, job.result, { mode, format }); } catch { ok = false; }
    if (!ok) { host.toast(t('gui.editor.toolbar.ai.document_changed'), 'warning'); return; }
    editor.flushMarkdown?.();
    close();
    host.onApplied?.();
  }

  async function finish() {
    const { candidate } = splitThinking(job.raw);
    const text = candidate.trim();
    if (!text) { fail(t('gui.editor.toolbar.ai.empty_result')); return; }
    const lib = await loadWikiEditor();
    if (!job) return;
    if (job.format === 'mermaid-source') {
      const source = lib.normalizeMermaidSource(text);
      let valid = false;
      try { valid = (await lib.validateMermaidSource(source))?.ok === true; } catch { valid = false; }
      if (!job) return;
      if (!valid) { fail(t('gui.editor.toolbar.ai.invalid_mermaid')); return; }
      job.result = source;
    } else {
      const extracted = lib.extractAIResultText(text);
      job.result = (extracted?.text ?? text).trim();
      job.diff = lib.buildWikiDiff(job.original, job.result);
    }
    job.versions = [...(job.versions ?? []), { result: job.result, diff: job.diff, thinking: splitThinking(job.raw).thinking }];
    job.shown = job.versions.length - 1;
    job.status = 'ready';
    stopTimer();
    draw();
    place();
    panel.querySelector('[data-ai-act="accept"]')?.focus();
  }

  function stopTimer() {
    if (job?.timer) clearInterval(job.timer);
    if (job) job.timer = null;
  }
  function fail(message) {
    if (!job) return;
    job.status = 'error';
    job.error = message;
    stopTimer();
    job.release?.();
    job.release = null;
    draw();
  }

  // The quote and the user's consent; the confirmation id, or null when nothing may be sent.
  async function confirmAiSend(action, chars, kind = 'ai', durationSeconds = null) {
    let quote;
    try {
      quote = await Api.editorAiQuote({ action, chars, durationSeconds });
    } catch (error) {
      host.toast(aiErrorText(error), 'error');
      return null;
    }
    if (!quote?.available) {
      host.toast(quoteReasonText(quote?.reasonCode), 'warning');
      return null;
    }
    if (quote.remainingCredits != null && quote.remainingCredits < quote.estimatedCredits) {
      host.toast(t('gui.editor.toolbar.error.credits'), 'warning');
      return null;
    }
    if (kind === 'ai-image') return 'image';
    let confirmation;
    try {
      confirmation = await Api.editorRemoteConfirmation({ kind });
    } catch (error) {
      host.toast(aiErrorText(error), 'error');
      return null;
    }
    const video = kind === 'ai-video';
    const rows = video ? [
      [t('gui.editor.toolbar.confirm.action'), t(AI_LABEL(action))],
      [t('gui.editor.toolbar.confirm.estimated'), String(quote.estimatedCredits)],
      [t('gui.editor.toolbar.confirm.remaining'), quote.remainingCredits == null ? '—' : String(quote.remainingCredits)],
    ] : [
      [t('gui.editor.toolbar.confirm.action'), t(AI_LABEL(action))],
      [t('gui.editor.toolbar.confirm.chars'), String(chars)],
      [t('gui.editor.toolbar.confirm.estimated'), String(quote.estimatedCredits)],
      [t('gui.editor.toolbar.confirm.remaining'), quote.remainingCredits == null ? '—' : String(quote.remainingCredits)],
      [t('gui.editor.toolbar.confirm.boundary'), t(`gui.editor.toolbar.boundary.${confirmation.dataBoundary}`)],
      [t('gui.editor.toolbar.confirm.endpoint'), confirmation.endpoint],
    ];
    const bodyHtml = `<dl class="editor-ai-confirm">${rows.map(([k, v]) => `<dt>${escapeHtml(k)}</dt><dd>${escapeHtml(v)}</dd>`).join('')}</dl>`;
    const ok = await host.confirm({ titleKey: 'gui.editor.toolbar.confirm.title', bodyHtml, okTextKey: 'gui.editor.toolbar.confirm.send' });
    return ok === true ? confirmation.confirmationId : null;
  }

  // A small dialog of one text area (and the translation target): the prompt, or null.
  function promptDialog(action) {
    return new Promise((resolve) => {
      const translate = action === 'translate';
      const last = localStorage.getItem(TRANSLATE_KEY) || 'en';
      const limit = action === 'image-generate' || action === 'video-generate' ? MAX_IMAGE_PROMPT_CHARS : MAX_PROMPT_CHARS;
      const dialog = document.createElement('div');
      dialog.className = 'editor-ai-dialog';
      dialog.innerHTML = `<div class="editor-ai-head"><strong>${html(AI_LABEL(action))}</strong></div>
        ${translate
          ? `<label class="field"><span>${html('gui.editor.toolbar.ai.target_language')}</span><select class="input input-sm" data-ai-lang>${TRANSLATE_TARGETS.map((l) => `<option value="${l}"${l === last ? ' selected' : ''}>${html(`gui.editor.toolbar.ai.lang_${l}`)}</option>`).join('')}</select></label>`
          : `<textarea class="input" rows="4" data-ai-prompt maxlength="${limit}" placeholder="${escapeHtml(t('gui.editor.toolbar.ai.prompt_placeholder'))}"></textarea>`}
        ${action === 'video-generate' ? `<div class="editor-ai-video-options">
          <label class="field"><span>${html('gui.editor.toolbar.ai.video_duration')}</span><select class="input input-sm" data-ai-duration>${VIDEO_DURATIONS.map((d) => `<option value="${d}">${escapeHtml(t('gui.editor.toolbar.ai.seconds', { seconds: d }))}</option>`).join('')}</select></label>
          <label class="field"><span>${html('gui.editor.toolbar.ai.video_ratio')}</span><select class="input input-sm" data-ai-ratio>${VIDEO_RATIOS.map((r) => `<option value="${r}">${r}</option>`).join('')}</select></label></div>` : ''}
        ${action === 'create' ? `<p class="editor-ai-note">${html('gui.editor.toolbar.ai.create_replaces')}</p>` : ''}
        <div class="editor-ai-actions"><span class="doc-editor-spacer"></span>
          <button type="button" class="btn btn-ghost btn-sm" data-ai-dialog="cancel">${html('gui.cancel')}</button>
          <button type="button" class="btn btn-primary btn-sm" data-ai-dialog="ok">${html('gui.confirm')}</button></div>`;
      host.container.append(dialog);
      const input = dialog.querySelector('[data-ai-prompt]') ?? dialog.querySelector('[data-ai-lang]');
      input.focus();
      const done = (value) => { dialog.remove(); resolve(value); };
      dialog.addEventListener('keydown', (event) => {
        if (event.key === 'Escape') { event.preventDefault(); done(null); } else if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) { event.preventDefault(); dialog.querySelector('[data-ai-dialog="ok"]').click(); }
      });
      dialog.addEventListener('click', (event) => {
        const act = event.target.closest('[data-ai-dialog]')?.dataset.aiDialog;
        if (act === 'cancel') done(null);
        else if (act === 'ok') {
          if (translate) {
            localStorage.setItem(TRANSLATE_KEY, input.value);
            done({ targetLanguage: input.value });
            return;
          }
          const value = input.value.trim();
          if (!value || codePoints(value) > limit) { host.toast(t('gui.editor.toolbar.ai.prompt_required'), 'warning'); return; }
          if (action === 'video-generate') {
            done({ userPrompt: value, durationSeconds: Number(dialog.querySelector('[data-ai-duration]').value), ratio: dialog.querySelector('[data-ai-ratio]').value });
            return;
          }
          done({ userPrompt: value });
        }
      });
    });
  }

  async function start(action) {
    if (destroyed || job) { host.toast(t('gui.editor.toolbar.ai.busy'), 'info'); return; }
    if (host.isSourceMode()) { host.toast(t('gui.editor.toolbar.ai.source_mode'), 'warning'); return; }
    const spec = AI_ACTIONS[action];
    const editor = host.getEditor();
    if (!spec || !editor) return;
    editor.flushMarkdown?.();
    let scope = spec.scope;
    const selected = editor.getSelectionText?.() ?? '';
    if (action === 'translate') scope = selected ? 'selection' : 'document';
    if (spec.selection && !selected) {
      const cell = editor.getCellBlock?.(scope);
      host.toast(t(cell ? `gui.editor.large_table.cell_${cell.replace('-', '_')}` : 'gui.editor.toolbar.ai.no_selection'), 'warning');
      return;
    }
    const snapshot = editor.getAISnapshot(scope);
    if (!snapshot) { host.toast(t('gui.editor.toolbar.ai.no_selection'), 'warning'); return; }
    const anchor = selectionAnchor();
    let extra = {};
    if (action === 'translate' || PROMPT_ACTIONS.has(action)) {
      extra = await promptDialog(action);
      if (!extra) return;
    }
    const chars = codePoints(snapshot.sourceText) + codePoints(extra.userPrompt ?? '');
    if (codePoints(snapshot.sourceText) > MAX_SOURCE_CHARS) { host.toast(t('gui.editor.toolbar.ai.too_long', { max: MAX_SOURCE_CHARS }), 'warning'); return; }
    const image = action === 'image-generate';
    const videoJob = action === 'video-generate';
    const confirmationId = await confirmAiSend(action, chars, image ? 'ai-image' : videoJob ? 'ai-video' : 'ai', videoJob ? extra.durationSeconds : null);
    if (!confirmationId || destroyed) return;
    const format = action === 'translate' && scope === 'document' ? 'markdown' : spec.format;
    job = {
      kind: image ? 'image' : videoJob ? 'video' : 'text', action, scope, format, snapshot, raw: '', status: 'streaming', started: Date.now(),
      labelKey: AI_LABEL(action), original: action === 'create' || scope === 'selection' || (action === 'translate' && scope === 'document') ? (scope === 'selection' ? snapshot.sourceText : snapshot.markdown) : '',
      requestId: null, release: null, timer: null, anchor,
    };
    setBusy(true);
    panel.hidden = false;
    draw();
    place();
    job.timer = setInterval(draw, 200);
    if (image) {
      const current = job;
      try {
        const result = await Api.editorAiImage({ confirmationId: null, params: { prompt: extra.userPrompt }, retryKey: crypto.randomUUID() });
        if (job !== current) return;
        if (!result?.url || !result?.markdown) { fail(t('gui.editor.toolbar.ai.image_empty')); return; }
        job.imageUrl = result.url;
        job.result = result.markdown;
        job.status = 'ready';
        stopTimer();
        draw();
      } catch (error) {
        if (job === current) fail(aiErrorText(error));
      }
      return;
    }
    if (videoJob) {
      runVideo(job, confirmationId, { prompt: extra.userPrompt, durationSeconds: extra.durationSeconds, ratio: extra.ratio });
      return;
    }
    job.confirmationId = confirmationId;
    job.extra = extra;
    await stream(job, aiParams(action, snapshot, extra));
  }

  // One streamed request of a job (its first, or a refinement with the same snapshot).
  async function stream(current, params) {
    const requestId = crypto.randomUUID();
    current.requestId = requestId;
    try {
      current.release = await registerEditorStream(requestId, {
        token: (p) => { if (job === current) { job.raw += String(p.text ?? ''); } },
        done: (p) => {
          if (job !== current) return;
          if (p.cancelled) { host.toast(t('gui.editor.toolbar.ai.cancelled'), 'info'); close(); return; }
          job.release?.();
          job.release = null;
          finish();
        },
        error: (p) => {
          if (job !== current) return;
          if (p.sessionExpired) host.onSessionExpired?.();
          fail(p.sessionExpired ? t('gui.editor.toolbar.ai.session_expired') : p.interrupted ? t('gui.editor.toolbar.error.stream_interrupted') : aiErrorText(p));
        },
      });
      await Api.editorAiRun({ requestId, confirmationId: current.confirmationId, params });
    } catch (error) {
      if (job === current) fail(aiErrorText(error));
    }
  }

  // A refinement: the same snapshot with a user prompt (none for a retry); its result becomes a
  // further version of the job.
  function refine(chip) {
    if (!job || job.status !== 'ready' || job.kind !== 'text') return;
    job.status = 'streaming';
    job.raw = '';
    job.started = Date.now();
    job.timer = setInterval(draw, 200);
    draw();
    const prompt = chip === 'retry' ? null : t(`gui.editor.toolbar.ai.chip_prompt_${chip}`);
    stream(job, aiParams(job.action, job.snapshot, { ...job.extra, userPrompt: prompt ?? job.extra?.userPrompt }));
  }

  // Submits the job (one retry key for every attempt of it) and reads it every 5 seconds; three
  // failed reads in a row end the wait with the last error.
  async function runVideo(current, confirmationId, params) {
    let submitted;
    try {
      submitted = await Api.editorAiVideo({ confirmationId, params, retryKey: crypto.randomUUID() });
    } catch (error) {
      if (job === current) fail(error?.code === 'EDITOR_STREAM_REPLAYED' ? t('gui.editor.toolbar.ai.video_busy') : aiErrorText(error));
      return;
    }
    if (job !== current) return;
    current.progress = submitted?.progress ?? 0;
    let failures = 0;
    const read = async () => {
      if (job !== current) return;
      try {
        const state = await Api.editorAiVideoJob({ jobId: submitted.id });
        if (job !== current) return;
        failures = 0;
        if (state.status === 'COMPLETED') {
          if (!state.url || !state.markdown) { fail(t('gui.editor.toolbar.ai.video_empty')); return; }
          current.videoUrl = state.url;
          current.result = state.markdown;
          current.status = 'ready';
          stopTimer();
          draw();
          return;
        }
        if (state.status === 'FAILED') { fail(state.errorMessage || t('gui.editor.toolbar.ai.video_failed')); return; }
        current.progress = state.progress ?? current.progress;
      } catch (error) {
        if (job !== current) return;
        if (++failures >= 3) { fail(aiErrorText(error)); return; }
      }
      current.poll = setTimeout(read, VIDEO_POLL_MS);
    };
    current.poll = setTimeout(read, VIDEO_POLL_MS);
  }

  return {
    start,
    confirmSend: confirmAiSend,
    refreshAccess,
    access,
    forgetQuotes: () => quotes.clear(),
    isBusy: busy,
    destroy() {
      destroyed = true;
      if (job?.poll) clearTimeout(job.poll);
      if (job?.status === 'streaming' && job.requestId) Api.editorAiCancel({ requestId: job.requestId }).catch(() => {});
      close();
      panel.remove();
    },
  };
}

function AI_LABEL(action) {
  if (action === 'mermaid-generate') return 'gui.editor.toolbar.ai.mermaid';
  if (action === 'image-generate') return 'gui.editor.toolbar.ai.image';
  if (action === 'video-generate') return 'gui.editor.toolbar.ai.video';
  return `gui.editor.toolbar.ai.${action}`;
}
