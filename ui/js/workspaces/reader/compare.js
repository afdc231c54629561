// The reader's version comparison dialog and rollback. Both bodies come from docs_version_diff;
// the rows come from the page's diff engine (diff-engine), loaded when the dialog first compares.
import { Api } from '../../api.js';
import { html, t, text } from '../../i18n.js';
import { store } from '../../store.js';
import { escapeHtml, formatError, icon } from '../../ui.js';

const BLOCKING_TASK = ['queued', 'running'];

export function versionKindLabel(kind) {
  const known = { parsed: 'gui.value.version.parsed', ai_cleaned: 'gui.value.version.ai_cleaned', human_reviewed: 'gui.value.version.human_reviewed' };
  return known[kind] ? t(known[kind]) : String(kind ?? '');
}

export function versionOptionLabel(v) {
  return `v${v.version_no} (${versionKindLabel(v.kind)})`;
}

// The "after" side defaults to the given current version, "before" to the latest version below it,
// else to any other version.
export function defaultComparePair(versions, currentNo) {
  const numbers = versions.map((v) => v.version_no).sort((a, b) => a - b);
  const after = numbers.includes(currentNo) ? currentNo : numbers[numbers.length - 1];
  const below = numbers.filter((n) => n < after);
  const before = below.length ? below[below.length - 1] : (numbers.find((n) => n !== after) ?? after);
  return { before, after };
}

// Rollback waits while a cleaning or OCR task of this document is queued or running.
export function rollbackBlocked(tasks, docId) {
  return (tasks ?? []).some((task) => task.subject_id === docId && ['clean', 'ocr'].includes(task.task_type) && BLOCKING_TASK.includes(task.status));
}

export function openCompareDialog({ docId, versions, currentNo, headNo, onRolledBack, ensureSaved = async () => true }) {
  const dialog = document.createElement('dialog');
  dialog.className = 'compare-dialog';
  dialog.id = 'reader-compare-dialog';
  const options = versions.map((v) => `<option value="${v.version_no}">${escapeHtml(versionOptionLabel(v))}</option>`).join('');
  dialog.innerHTML = `<div class="compare-head">
      <h2>${html('gui.document_reader.compare_versions')}</h2>
      <select class="compare-before" aria-label="before">${options}</select>${icon('arrow-right', 14)}
      <select class="compare-after" aria-label="after">${options}</select>
      <button type="button" class="btn btn-secondary btn-sm" data-act="compare">${html('gui.document_reader.compare')}</button>
      <span class="compare-badges"></span>
      <span class="compare-spacer"></span>
      <label class="compare-opt"><input type="checkbox" data-opt="fold" checked> ${html('gui.document_reader.diff_collapse_unchanged')}</label>
      <select class="compare-view" aria-label="view"><option value="split">${html('gui.document_reader.diff_split')}</option><option value="unified">${html('gui.document_reader.diff_unified')}</option></select>
      <button type="button" class="btn btn-ghost btn-xs" data-act="prev" disabled>${icon('chevron-up', 14)}</button>
      <span class="compare-pos"></span>
      <button type="button" class="btn btn-ghost btn-xs" data-act="next" disabled>${icon('chevron-down', 14)}</button>
      <button type="button" class="btn btn-danger btn-sm" data-act="rollback" hidden></button>
      <button type="button" class="btn btn-ghost btn-xs" data-act="close" aria-label="close">${icon('x', 16)}</button>
    </div><div class="compare-body"></div>`;
  document.body.append(dialog);
  const $ = (sel) => dialog.querySelector(sel);
  const pair = defaultComparePair(versions, currentNo);
  $('.compare-before').value = String(pair.before);
  $('.compare-after').value = String(pair.after);
  let state = null; // { diff, before, after, expanded:Set, focus }
  let seq = 0;
  const abort = new AbortController();
  const { signal } = abort;

  const header = (v) => `v${v.version_no} · ${escapeHtml(versionKindLabel(v.kind))}`;

  function drawRows(engine) {
    const { diff, before, after, expanded } = state;
    const fold = $('[data-opt="fold"]').checked;
    const unified = $('.compare-view').value === 'unified';
    const rows = unified ? diff.unifiedRows : diff.splitRows;
    const items = fold ? engine.applyContextFolding(rows, { expandedFoldIds: expanded }) : rows.map((row, rowIndex) => ({ kind: 'row', row, rowIndex }));
    const cell = (n) => `<td class="diff-ln">${n ?? ''}</td>`;
    const body = items.map((item) => {
      if (item.kind === 'fold') {
        return `<tr class="diff-fold" data-fold="${escapeHtml(item.foldId)}"><td colspan="${unified ? 4 : 4}"><button type="button" class="btn btn-ghost btn-xs">${html('gui.document_reader.diff_expand_lines', { count: item.count })}</button></td></tr>`;
      }
      const r = item.row;
      const change = r.changeId != null ? ` data-change="${r.changeId}"` : '';
      if (unified) return `<tr class="diff-row diff-${r.type}"${change}>${cell(r.oldLineNo)}${cell(r.newLineNo)}<td class="diff-sign">${escapeHtml(r.prefix)}</td><td class="diff-text">${r.html}</td></tr>`;
      return `<tr class="diff-row diff-${r.type}"${change}>${cell(r.left.lineNo)}<td class="diff-text diff-${r.left.type}">${r.left.html}</td>${cell(r.right.lineNo)}<td class="diff-text diff-${r.right.type}">${r.right.html}</td></tr>`;
    }).join('');
    const head = unified
      ? `<tr><th colspan="4">v${before.version_no} → v${after.version_no}</th></tr>`
      : `<tr><th colspan="2">${header(before)}</th><th colspan="2">${header(after)}</th></tr>`;
    // Row markup holds only the engine's escaped text.
    const cols = unified ? '<col class="diff-col-ln"><col class="diff-col-ln"><col class="diff-col-sign"><col>' : '<col class="diff-col-ln"><col><col class="diff-col-ln"><col>';
    $('.compare-body').innerHTML = `<table class="diff-table diff-${unified ? 'unified' : 'split'}"><colgroup>${cols}</colgroup><thead>${head}</thead><tbody>${body}</tbody></table>`;
    markFocus();
  }

  function groups() {
    return [...new Set([...dialog.querySelectorAll('tr[data-change]')].map((tr) => tr.dataset.change))];
  }

  function markFocus(scroll = false) {
    const list = groups();
    if (!state) return;
    if (state.focus >= list.length) state.focus = list.length - 1;
    dialog.querySelectorAll('tr.diff-focus').forEach((tr) => tr.classList.remove('diff-focus'));
    const id = list[state.focus];
    const rows = id ? [...dialog.querySelectorAll(`tr[data-change="${id}"]`)] : [];
    rows.forEach((tr) => tr.classList.add('diff-focus'));
    if (scroll && rows[0]) rows[0].scrollIntoView({ block: 'center' });
    $('.compare-pos').textContent = list.length ? `${state.focus + 1} / ${list.length}` : '';
    $('[data-act="prev"]').disabled = !list.length || state.focus <= 0;
    $('[data-act="next"]').disabled = !list.length || state.focus >= list.length - 1;
  }

  function updateRollback() {
    const btn = $('[data-act="rollback"]');
    const target = Number($('.compare-before').value);
    btn.hidden = target === headNo;
    btn.innerHTML = html('gui.document_reader.rollback_to_version', { version: target });
    btn.disabled = rollbackBlocked(store.get('tasks'), docId);
  }

  async function compare() {
    const beforeNo = Number($('.compare-before').value);
    const afterNo = Number($('.compare-after').value);
    updateRollback();
    const body = $('.compare-body');
    $('.compare-badges').innerHTML = '';
    if (beforeNo === afterNo) {
      state = null;
      body.innerHTML = `<p class="compare-warning">${html('gui.document_reader.select_two_different_versions')}</p>`;
      return;
    }
    const mine = ++seq;
    body.innerHTML = `<p class="loading-state">${html('gui.loading')}</p>`;
    let answer;
    let engine;
    try {
      [answer, engine] = await Promise.all([
        store.runOperation(`document-diff:${docId}`, text('gui.document_reader.compare_versions'), () => Api.docsVersionDiff({ documentId: docId, beforeVersionNo: beforeNo, afterVersionNo: afterNo }), { subjects: [] }),
        import('../../diff-engine.js'),
      ]);
    } catch (error) {
      if (mine === seq) body.innerHTML = `<p class="compare-error">${escapeHtml(formatError(error))}</p>`;
      return;
    }
    if (mine !== seq) return;
    const diff = engine.buildDocumentDiff(answer.before_markdown, answer.after_markdown);
    if (diff.oversized) {
      state = null;
      body.innerHTML = `<p class="compare-warning">${html('gui.document_reader.diff_oversized')}</p>
        <div class="compare-plain"><pre>${escapeHtml(answer.before_markdown)}</pre><pre>${escapeHtml(answer.after_markdown)}</pre></div>`;
      return;
    }
    const { added, deleted, modified } = diff.stats;
    $('.compare-badges').innerHTML = [
      added ? `<span class="badge badge-add">+${added}</span>` : '',
      deleted ? `<span class="badge badge-del">-${deleted}</span>` : '',
      modified ? `<span class="badge badge-mod">~${modified}</span>` : '',
    ].join('');
    if (!added && !deleted && !modified) {
      state = null;
      body.innerHTML = `<p class="compare-empty">${html('gui.document_reader.diff_no_changes')}</p>`;
      return;
    }
    state = { diff, before: answer.before, after: answer.after, expanded: new Set(), focus: 0, engine };
    drawRows(engine);
  }

  async function rollback() {
    const target = Number($('.compare-before').value);
    if (!(await ensureSaved())) return;
    const ok = await store.confirm({
      titleKey: 'gui.document_reader.rollback_confirm_title',
      bodyHtml: text('gui.document_reader.rollback_confirm_body', { target, head: headNo }),
      okDanger: true,
    });
    if (ok !== true) return;
    try {
      const created = await store.runOperation(`rollback-version:${docId}`, text('gui.document_reader.rollback_to_version', { version: target }),
        () => Api.docsRollbackVersion({ documentId: docId, targetVersionNo: target }), { subjects: [docId] });
      close();
      store.toast(text('gui.document_reader.rollback_success', { target, created: created?.version_no ?? created }), 'success');
      onRolledBack?.();
    } catch (error) {
      store.toast(error, 'error');
    }
  }

  function close() {
    abort.abort();
    if (document.fullscreenElement) document.exitFullscreen?.().catch(() => {});
    dialog.close();
    dialog.remove();
  }

  $('[data-act="compare"]').addEventListener('click', compare, { signal });
  $('.compare-before').addEventListener('change', updateRollback, { signal });
  $('[data-opt="fold"]').addEventListener('change', () => { if (state) { state.expanded = new Set(); drawRows(state.engine); } }, { signal });
  $('.compare-view').addEventListener('change', () => { if (state) { state.expanded = new Set(); drawRows(state.engine); } }, { signal });
  $('[data-act="prev"]').addEventListener('click', () => { if (state) { state.focus -= 1; markFocus(true); } }, { signal });
  $('[data-act="next"]').addEventListener('click', () => { if (state) { state.focus += 1; markFocus(true); } }, { signal });
  $('[data-act="rollback"]').addEventListener('click', rollback, { signal });
  $('[data-act="close"]').addEventListener('click', close, { signal });
  dialog.addEventListener('click', (e) => {
    if (e.target === dialog) { close(); return; }
    const fold = e.target.closest('tr[data-fold]');
    if (fold && state) { state.expanded.add(fold.dataset.fold); drawRows(state.engine); }
  }, { signal });
  dialog.addEventListener('cancel', (e) => { e.preventDefault(); close(); }, { signal });
  dialog.showModal();
  updateRollback();
  if (pair.before !== pair.after) compare();
  else $('.compare-body').innerHTML = `<p class="compare-warning">${html('gui.document_reader.select_two_different_versions')}</p>`;
  return { close, dialog, compare };
}
