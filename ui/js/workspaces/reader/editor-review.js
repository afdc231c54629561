// The AI review of a document: its blocks are sent (within the size limits) as one review run, and
// the structured result is shown in a side panel (completeness, readability, findings per kind)
// and as view-only marks in the text; a finding is located by its quote, and a fix suggested in
// its message replaces the original text in place.
import { Api } from '../../api.js';
import { html, t } from '../../i18n.js';
import { escapeHtml } from '../../ui.js';
import { aiErrorText, registerEditorStream } from './editor-ai.js';

export const REVIEW_BLOCK_CHARS = 2000;
export const REVIEW_TOTAL_CHARS = 32000;
export const FINDING_KINDS = ['structure', 'duplicate', 'typo', 'fact-risk', 'outdated'];
const READABILITY = ['good', 'fair', 'poor'];

const codePoints = (value) => [...String(value ?? '')].length;
const cut = (value, n) => [...String(value ?? '')].slice(0, n).join('');

// The blocks sent: in order, each text cut to 2,000 characters, stopping before the block that
// would push the total over 32,000.
export function reviewBlockPayload(blocks) {
  const out = [];
  let total = 0;
  for (const b of blocks ?? []) {
    const text = cut(b.text, REVIEW_BLOCK_CHARS);
    const n = codePoints(text);
    if (total + n > REVIEW_TOTAL_CHARS) break;
    total += n;
    out.push({ index: b.index, type: b.type, level: b.level ?? 0, text });
  }
  return { blocks: out, chars: total };
}

// The review object in the answer: the whole text as JSON, else the first fenced block, else the
// span from the first "{" to the last "}".
export function extractReviewJson(content) {
  const text = String(content ?? '').trim();
  const tryParse = (s) => { try { return JSON.parse(s); } catch { return undefined; } };
  let value = tryParse(text);
  if (value === undefined) {
    const fenced = /```(?:json)?\s*\n([\s\S]*?)```/i.exec(text);
    if (fenced) value = tryParse(fenced[1].trim());
  }
  if (value === undefined) {
    const a = text.indexOf('{');
    const b = text.lastIndexOf('}');
    if (a >= 0 && b > a) value = tryParse(text.slice(a, b + 1));
  }
  return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
}

// The review result, or null when the answer is not one: completeness clamped to 0..100,
// readability one of the grades (else fair), findings of known kinds with a valid block index and
// a message or quote.
export function parseReviewResult(content, blockCount) {
  const value = extractReviewJson(content);
  if (!value || (!('completeness' in value) && !Array.isArray(value.findings))) return null;
  const completeness = Math.max(0, Math.min(100, Math.round(Number(value.completeness) || 0)));
  const readability = READABILITY.includes(value.readability) ? value.readability : 'fair';
  const findings = [];
  for (const f of Array.isArray(value.findings) ? value.findings : []) {
    if (!FINDING_KINDS.includes(f?.kind)) continue;
    if (!Number.isInteger(f.blockIndex) || f.blockIndex < 0 || f.blockIndex >= blockCount) continue;
    const quote = cut(f.quote, 120);
    const message = cut(f.message, 500);
    if (!quote && !message) continue;
    findings.push({ kind: f.kind, blockIndex: f.blockIndex, quote, message });
  }
  return { completeness, readability, findings };
}

export const reviewKindKey = (kind) => `gui.editor.toolbar.review.kind_${String(kind).replace('-', '_')}`;

// The small card opened by a click on an inline mark: 6 pixels below the mark, with the finding's
// kind, message and quote and the panel's locate and fix (fix only when the message suggests one).
// It closes on a press outside it, Escape or a scroll.
export const MARK_CARD_GAP = 6;
export function createReviewMarkCard({ canvas, signal, onLocate, onFix }) {
  const card = document.createElement('div');
  card.className = 'editor-review-card';
  card.setAttribute('role', 'dialog');
  card.hidden = true;
  canvas.append(card);
  let shown = null;
  let armed = false;
  function close() {
    card.hidden = true;
    shown = null;
  }
  function show(model, mark) {
    if (!model || !mark) { close(); return; }
    shown = model;
    card.innerHTML = `<div class="editor-review-card-kind">${html(model.kindKey)}</div>
      <p class="editor-review-card-message">${escapeHtml(model.message)}</p>
      ${model.quote ? `<q class="editor-review-card-quote">${escapeHtml(model.quote)}</q>` : ''}
      <div class="editor-review-actions"><button type="button" class="btn btn-ghost btn-xs" data-card="locate">${html('gui.editor.toolbar.review.locate')}</button>
      ${model.canFix ? `<button type="button" class="btn btn-ghost btn-xs" data-card="fix">${html('gui.editor.toolbar.review.fix')}</button>` : ''}</div>`;
    card.hidden = false;
    const c = canvas.getBoundingClientRect();
    const r = mark.getBoundingClientRect();
    // The review panel may cover the canvas's right side: the card stays left of it.
    const panel = canvas.closest('.doc-editor')?.querySelector('.editor-review-panel:not([hidden])');
    const right = Math.min(c.right, panel ? panel.getBoundingClientRect().left : c.right) - c.left;
    const left = Math.max(4, Math.min(right - card.offsetWidth - 8, r.left - c.left));
    card.style.left = `${left}px`;
    card.style.top = `${r.bottom - c.top + MARK_CARD_GAP}px`;
    // Scrolls queued before the card opened are not the user's.
    armed = false;
    requestAnimationFrame(() => { armed = true; });
  }
  card.addEventListener('mousedown', (event) => event.preventDefault(), { signal });
  card.addEventListener('click', (event) => {
    const b = event.target.closest('[data-card]');
    if (!b || !shown) return;
    const { index } = shown;
    close();
    if (b.dataset.card === 'locate') onLocate(index);
    else onFix(index);
  }, { signal });
  document.addEventListener('mousedown', (event) => {
    if (!card.hidden && !card.contains(event.target) && !event.target.closest?.('[data-review-index]')) close();
  }, { signal, capture: true });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !card.hidden) { event.preventDefault(); event.stopPropagation(); close(); }
  }, { signal, capture: true });
  window.addEventListener('scroll', (event) => { if (armed && !card.hidden && !card.contains(event.target)) close(); }, { signal, capture: true, passive: true });
  signal.addEventListener('abort', () => card.remove());
  return { show, close, isOpen: () => !card.hidden, shownIndex: () => shown?.index ?? null };
}

// The fix a message suggests ({ original, target }, original possibly empty), or null.
export function extractFixSuggestion(message) {
  const text = String(message ?? '');
  const q = '["“”「」『』\'‘’]';
  const verbs = '(?:修正|修改|改|替换|优化|补充)';
  const pairs = [
    new RegExp(`建议将\\s*${q}([^"“”「」『』'‘’]{1,30})${q}\\s*${verbs}为\\s*${q}([^"“”「」『』'‘’]{1,40})${q}`),
    new RegExp(`将\\s*${q}([^"“”「」『』'‘’]{1,30})${q}\\s*${verbs}为\\s*${q}([^"“”「」『』'‘’]{1,40})${q}`),
    new RegExp(`${q}([^"“”「」『』'‘’]{1,30})${q}\\s*建议${verbs}为\\s*${q}([^"“”「」『』'‘’]{1,40})${q}`),
  ];
  for (const re of pairs) {
    const m = re.exec(text);
    if (m) return { original: m[1], target: m[2] };
  }
  const single = new RegExp(`(?:建议${verbs}为|改为|替换为|修正为)\\s*${q}([^"“”「」『』'‘’]{1,40})${q}`).exec(text);
  return single ? { original: '', target: single[1] } : null;
}

// host: { container (the right column), getEditor, getTitle, confirmSend(chars) → confirmation id
//   or null, toast(message, type), onBusy(flag), onClose }
export function createReviewPanel(host) {
  const panel = document.createElement('aside');
  panel.className = 'editor-review-panel';
  panel.hidden = true;
  host.container.append(panel);
  let result = null;
  let run = null;
  let sent = [];
  let ranges = [];

  function draw() {
    const head = `<div class="editor-review-head"><strong>${html('gui.editor.toolbar.review.title')}</strong>
      <span class="doc-editor-spacer"></span>
      <button type="button" class="btn btn-sm ${run ? 'btn-secondary' : 'btn-primary'}" data-review="${run ? 'stop' : 'run'}">${html(run ? 'gui.editor.toolbar.ai.stop' : 'gui.editor.toolbar.review.run')}</button>
      <button type="button" class="btn btn-ghost btn-xs" data-review="close" aria-label="${escapeHtml(t('gui.close'))}">×</button></div>`;
    let body = '';
    if (run) body += `<p class="editor-review-step" data-review-running>${html(run.stepKey)} · ${Math.floor((Date.now() - run.started) / 1000)} s</p>`;
    if (result) {
      const tone = result.completeness >= 85 ? 'good' : result.completeness >= 60 ? 'fair' : 'poor';
      const refs = sent.filter((b) => b.type === 'wikiReference').length;
      body += `<div class="editor-review-summary${run ? ' is-loading' : ''}">
        <div class="editor-review-ring" data-tone="${tone}" style="--value:${result.completeness}"><span>${result.completeness}</span></div>
        <dl><dt>${html('gui.editor.toolbar.review.readability')}</dt><dd>${html(`gui.editor.toolbar.review.readability_${result.readability}`)}</dd>
        <dt>${html('gui.editor.toolbar.review.issues')}</dt><dd data-review-count>${result.findings.length}</dd>
        <dt>${html('gui.editor.toolbar.review.references')}</dt><dd>${refs}</dd></dl></div>`;
      for (const kind of FINDING_KINDS) {
        const list = result.findings.map((f, i) => [f, i]).filter(([f]) => f.kind === kind);
        body += `<details class="editor-review-kind"${list.length ? ' open' : ''}><summary>${html(reviewKindKey(kind))} (${list.length})</summary>
          ${list.map(([f, i]) => `<div class="editor-review-finding" data-finding="${i}">
            ${f.quote ? `<q>${escapeHtml(f.quote)}</q>` : ''}<p>${escapeHtml(f.message)}</p>
            <div class="editor-review-actions"><button type="button" class="btn btn-ghost btn-xs" data-review="locate" data-index="${i}">${html('gui.editor.toolbar.review.locate')}</button>
            ${extractFixSuggestion(f.message) ? `<button type="button" class="btn btn-ghost btn-xs" data-review="fix" data-index="${i}">${html('gui.editor.toolbar.review.fix')}</button>` : ''}</div></div>`).join('')}</details>`;
      }
    } else if (!run) {
      body += `<p class="muted">${html('gui.editor.toolbar.review.intro')}</p>`;
    }
    panel.innerHTML = head + `<div class="editor-review-body">${body}</div>`;
  }

  function locateByIndex(index) {
    const f = result?.findings[index];
    const editor = host.getEditor();
    if (!f || !editor) return false;
    const queries = [f.quote, String(f.quote ?? '').replace(/^["“'‘「『]+|[。，,.!！?？;；:："”'’」』]+$/g, '')].filter(Boolean);
    for (const q of queries) {
      if (editor.findText(q, 0).count > 0) {
        editor.focus?.();
        return true;
      }
    }
    // No quote found: the finding's block, while it still holds text of the quote or has none.
    const block = ranges[f.blockIndex];
    const tokens = String(f.quote ?? '').match(/[\p{L}\p{N}]{2,}/gu) ?? [];
    if (block && (!tokens.length || tokens.some((tok) => block.text.includes(tok))) && editor.selectRange) {
      editor.selectRange(block.from + 1, block.to - 1);
      return true;
    }
    host.toast(t('gui.editor.toolbar.review.locate_failed'), 'warning');
    return false;
  }

  function fixByIndex(index) {
    const f = result?.findings[index];
    const fix = f && extractFixSuggestion(f.message);
    const editor = host.getEditor();
    if (!fix || !editor || !locateByIndex(index)) return;
    const selected = editor.getSelectionText?.() ?? '';
    const replacement = fix.original && selected.includes(fix.original) ? selected.replace(fix.original, fix.target) : fix.target;
    if (!editor.replaceSelectionText?.(replacement) && !editor.insertMarkdownAtCursor?.(replacement)) {
      host.toast(t('gui.editor.toolbar.review.locate_failed'), 'warning');
      return;
    }
    editor.clearSearch?.();
    host.toast(fix.original ? t('gui.editor.toolbar.review.autofix_toast_detailed', { from: fix.original, to: fix.target }) : t('gui.editor.toolbar.review.autofix_toast'), 'success');
  }

  async function start() {
    const editor = host.getEditor();
    if (!editor || run) return;
    const { blocks: all } = editor.getReviewBlocks();
    if (!all.length) { host.toast(t('gui.editor.toolbar.review.empty'), 'info'); return; }
    const payload = reviewBlockPayload(all);
    const confirmationId = await host.confirmSend(payload.chars);
    if (!confirmationId) return;
    const requestId = crypto.randomUUID();
    const current = { requestId, raw: '', started: Date.now(), stepKey: 'gui.editor.toolbar.review.step_1', timer: null, release: null };
    run = current;
    host.onBusy?.(true);
    current.timer = setInterval(() => {
      const s = (Date.now() - current.started) / 1000;
      current.stepKey = `gui.editor.toolbar.review.step_${s >= 5.5 ? 4 : s >= 3.5 ? 3 : s >= 1.5 ? 2 : 1}`;
      const el = panel.querySelector('[data-review-running]');
      if (el) el.innerHTML = `${html(current.stepKey)} · ${Math.floor(s)} s`;
    }, 120);
    draw();
    const end = (apply) => {
      if (run !== current) return;
      clearInterval(current.timer);
      current.release?.();
      run = null;
      host.onBusy?.(false);
      apply?.();
      draw();
    };
    try {
      current.release = await registerEditorStream(requestId, {
        token: (p) => { current.raw += String(p.text ?? ''); },
        done: (p) => end(() => {
          if (p.cancelled) return;
          const parsed = parseReviewResult(current.raw, payload.blocks.length);
          if (!parsed) { host.toast(t('gui.editor.toolbar.ai.request_failed'), 'error'); return; }
          result = parsed;
          sent = payload.blocks;
          ranges = all.slice(0, payload.blocks.length);
          host.getEditor()?.highlightReviewQuotes(parsed.findings);
        }),
        error: (p) => end(() => host.toast(aiErrorText(p), 'error')),
      });
      await Api.editorAiRun({ requestId, confirmationId, params: { action: 'review', documentTitle: host.getTitle?.() ?? '', blocks: payload.blocks } });
    } catch (error) {
      end(() => host.toast(aiErrorText(error), 'error'));
    }
  }

  function stop() {
    if (run) Api.editorAiCancel({ requestId: run.requestId }).catch(() => {});
  }

  function close() {
    stop();
    panel.hidden = true;
    host.getEditor()?.highlightReviewQuotes([]);
    host.getEditor()?.clearSearch?.();
    host.onClose?.();
  }

  panel.addEventListener('click', (event) => {
    const b = event.target.closest('[data-review]');
    if (!b) return;
    const act = b.dataset.review;
    if (act === 'run') start();
    else if (act === 'stop') stop();
    else if (act === 'close') close();
    else if (act === 'locate') locateByIndex(Number(b.dataset.index));
    else if (act === 'fix') fixByIndex(Number(b.dataset.index));
  });

  // What the small card over an inline mark shows for a finding, or null for an unknown index.
  function cardModel(index) {
    const f = result?.findings?.[index];
    if (!f) return null;
    return { index, kind: f.kind, kindKey: reviewKindKey(f.kind), message: f.message, quote: f.quote ?? '', canFix: !!extractFixSuggestion(f.message) };
  }

  return {
    open() { panel.hidden = false; draw(); start(); },
    cardModel,
    isBusy: () => !!run,
    isOpen: () => !panel.hidden,
    locateByIndex,
    fixByIndex,
    close,
    destroy() { stop(); panel.remove(); },
  };
}
