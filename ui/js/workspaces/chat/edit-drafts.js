// The chat's draft bar and operation records: the knowledge-base changes the assistant proposed
// (an edited document, a new document, a deletion) wait as drafts of the session until the user
// commits or discards them here; a settled draft leaves a record card in the answer it belongs to.
// Invariants: nothing reaches the library but through a commit command naming the revision the
// bar showed; a draft with a request in flight is inert; every reply is checked against the view
// and the open session before it touches the page, and a reply for another session is dropped;
// all text from drafts and records is escaped before insertion.
import { Api } from '../../api.js';
import { applyContextFolding, buildDocumentDiff } from '../../diff-engine.js';
import { applyTranslations, attr, html, t, text } from '../../i18n.js';
import { store } from '../../store.js';
import { ensureStyleSheet } from '../../style-sheets.js';
import { escapeHtml, icon } from '../../ui.js';

const TITLE_MAX = 120;
const DOC_OP = /<!--lorvex:doc_op:([\s\S]*?)-->/;

// The reason a deletion shows, unless it only restates the request: empty, the title itself,
// boilerplate of the model, or "删除" + the title.
export function deletionReasonShown(reason, title) {
  const r = String(reason ?? '').trim();
  if (!r) return '';
  const ti = String(title ?? '').trim().toLowerCase();
  if (r.toLowerCase() === ti) return '';
  if (['用户请求', '用户要求', '删除文档'].some((w) => r.includes(w))) return '';
  if (r.toLowerCase() === `删除${ti}`) return '';
  return r;
}

export function headingKeyOf(drafts) {
  const kinds = new Set(drafts.map((d) => d.kind));
  if (kinds.size === 1) {
    const [kind] = kinds;
    if (kind === 'delete') return 'gui.chat.edit_drafts.title_delete';
    if (kind === 'create') return 'gui.chat.edit_drafts.title_create';
    if (kind === 'edit') return 'gui.chat.edit_drafts.title_edit';
  }
  return 'gui.chat.edit_drafts.title';
}

// The operation record of an assistant message, or null.
export function parseDocOp(content) {
  const m = DOC_OP.exec(String(content ?? ''));
  if (!m) return null;
  try {
    const op = JSON.parse(m[1]);
    return op && typeof op === 'object' ? op : null;
  } catch {
    return null;
  }
}

// A diff entry's table: folded unchanged runs (expandable by fold id), numbered rows.
export function renderDiffTableHtml(entry) {
  ensureStyleSheet('reader');
  const diff = entry?.diff;
  if (!diff || diff.oversized) return `<div class="draft-diff-empty">${html('gui.document_reader.diff_no_changes')}</div>`;
  const rows = diff.unifiedRows ?? [];
  if (!rows.some((r) => r.isChange)) return `<div class="draft-diff-empty">${html('gui.document_reader.diff_no_changes')}</div>`;
  const items = applyContextFolding(rows, { expandedFoldIds: entry.expanded ?? new Set() });
  const cell = (n) => `<td class="diff-ln">${n ?? ''}</td>`;
  const body = items.map((item) => {
    if (item.kind === 'fold') {
      return `<tr class="diff-fold" data-fold="${escapeHtml(item.foldId)}"><td colspan="4"><button type="button" class="btn btn-ghost btn-xs" data-draft-act="expand" data-fold="${escapeHtml(item.foldId)}">${html('gui.document_reader.diff_expand_lines', { count: item.count })}</button></td></tr>`;
    }
    const r = item.row;
    // Row markup holds only the engine's escaped text.
    return `<tr class="diff-row diff-${r.type}">${cell(r.oldLineNo)}${cell(r.newLineNo)}<td class="diff-sign">${escapeHtml(r.prefix)}</td><td class="diff-text">${r.html}</td></tr>`;
  }).join('');
  return `<table class="diff-table diff-unified"><colgroup><col class="diff-col-ln"><col class="diff-col-ln"><col class="diff-col-sign"><col></colgroup><tbody>${body}</tbody></table>`;
}

export function createEditDraftBar(options = {}) {
  const {
    getSessionId = () => null, isDisposed = () => false, onActionComplete = () => {}, onOpenTypewriter = null,
    onListed = null,
  } = options;
  let drafts = [];
  let sessionId = null;
  let slot = null;
  let categories = [];
  const diffs = new Map(); // key -> { revision, open, diff, expanded }
  const pending = new Set();
  const typed = new Map(); // create draft key -> { title, category }
  let readSeq = 0;

  const alive = (sid) => !isDisposed() && getSessionId() === sid;
  const toastError = (error) => store.toast(error, 'error');

  function resetFor(sid) {
    if (sid === sessionId) return;
    sessionId = sid;
    drafts = [];
    diffs.clear();
    pending.clear();
    typed.clear();
  }

  async function refresh() {
    const sid = getSessionId();
    resetFor(sid);
    if (!sid) { draw(); return; }
    const seq = ++readSeq;
    try {
      const list = await Api.chatEditDrafts({ sessionId: sid });
      if (!alive(sid) || seq !== readSeq) return;
      drafts = Array.isArray(list) ? list : [];
      const keys = new Set(drafts.map((d) => d.key));
      for (const k of [...typed.keys()]) if (!keys.has(k)) typed.delete(k);
      for (const k of [...diffs.keys()]) if (!keys.has(k)) diffs.delete(k);
      if (drafts.some((d) => d.kind === 'create')) {
        try {
          const r = await Api.categoriesList();
          if (!alive(sid)) return;
          categories = (Array.isArray(r) ? r : (r?.categories ?? [])).map((c) => c?.name).filter(Boolean);
        } catch { /* the select keeps the draft's own category */ }
      }
      draw();
      onListed?.(drafts.slice());
    } catch (error) {
      if (alive(sid)) toastError(error);
    }
  }

  function clear() {
    resetFor(null);
    draw();
  }

  let listRoot = null;
  // The bar lives in the last draft slot of the list; a list that grew a newer answer moves it.
  function placeSlot() {
    const slots = listRoot?.querySelectorAll?.('.chat-draft-slot') ?? [];
    const last = slots.length ? slots[slots.length - 1] : null;
    for (const s of slots) if (s !== last && s.firstChild) s.replaceChildren();
    slot = last;
  }

  function mountToMessages(listEl) {
    listRoot = listEl ?? null;
    draw();
  }

  function categoryOptions(d) {
    const chosen = typed.get(d.key)?.category ?? d.category ?? '';
    const names = [...categories];
    if (d.category && !names.includes(d.category)) names.push(d.category);
    return `<option value=""${chosen === '' ? ' selected' : ''}>${html('gui.chat.edit_drafts.no_category')}</option>` +
      names.map((n) => `<option value="${escapeHtml(n)}"${n === chosen ? ' selected' : ''}>${escapeHtml(n)}</option>`).join('');
  }

  function draftHtml(d) {
    const key = escapeHtml(d.key);
    const inert = pending.has(d.key) ? ' disabled' : '';
    const entry = diffs.get(d.key);
    const open = entry?.open && entry.revision === d.revision;
    if (d.kind === 'delete') {
      const reason = deletionReasonShown(d.reason, d.title);
      return `<div class="draft-item draft-delete" data-draft-key="${key}" data-kind="delete">
        <div class="draft-head">${icon('trash', 16)}
          <button type="button" class="draft-title-link link" data-draft-act="open-doc">${escapeHtml(d.title)}</button>
          <span class="badge badge-danger">${html('gui.chat.edit_drafts.delete_badge')}</span>
          ${d.category ? `<span class="badge">${escapeHtml(d.category)}</span>` : ''}
        </div>
        ${reason ? `<div class="draft-reason">${escapeHtml(reason)}</div>` : ''}
        <div class="draft-actions">
          <button type="button" class="btn btn-danger btn-sm" data-draft-act="commit"${inert}>${html('gui.chat.edit_drafts.commit_delete')}</button>
          <button type="button" class="btn btn-ghost btn-sm" data-draft-act="discard"${inert}>${html('gui.chat.edit_drafts.discard_delete')}</button>
        </div></div>`;
    }
    const isCreate = d.kind === 'create';
    const titleField = isCreate
      ? `<input type="text" class="input draft-title-input" maxlength="${TITLE_MAX}" value="${escapeHtml(typed.get(d.key)?.title ?? d.title ?? '')}" ${attr('aria-label', 'gui.chat.edit_drafts.title_create', { count: 1 })}>
         <select class="select draft-category">${categoryOptions(d)}</select>
         <span class="badge badge-info">${html('gui.chat.edit_drafts.new_badge')}</span>`
      : `<button type="button" class="draft-title-link link" data-draft-act="open-doc">${escapeHtml(d.title)}</button>`;
    const meta = isCreate
      ? html('gui.chat.edit_drafts.meta_create', { count: Number(d.lineCount) || 0 })
      : html('gui.chat.edit_drafts.meta', { count: Number(d.editCount) || 0 });
    const main = isCreate
      ? `<button type="button" class="btn btn-primary btn-sm" data-draft-act="commit"${inert}>${html('gui.chat.edit_drafts.commit_create')}</button>`
      : d.stale
        ? `<button type="button" class="btn btn-primary btn-sm" data-draft-act="replay"${inert}>${html('gui.chat.edit_drafts.replay')}</button>`
        : `<button type="button" class="btn btn-primary btn-sm" data-draft-act="commit"${inert}>${html('gui.chat.edit_drafts.commit')}</button>`;
    return `<div class="draft-item draft-${isCreate ? 'create' : 'edit'}${d.stale ? ' is-stale' : ''}" data-draft-key="${key}" data-kind="${escapeHtml(d.kind)}">
      <div class="draft-head">${icon(isCreate ? 'file-plus' : 'edit', 16)} ${titleField}
        <span class="badge">${meta}</span>
        ${d.stale ? `<span class="badge badge-warning">${html('gui.chat.edit_drafts.stale')}</span>` : ''}
      </div>
      <div class="draft-actions">
        ${onOpenTypewriter ? `<button type="button" class="btn btn-ghost btn-sm" data-draft-act="preview"${inert}>${icon('eye', 14)} ${html('gui.chat.edit_drafts.view_preview')}</button>` : ''}
        <button type="button" class="btn btn-ghost btn-sm" data-draft-act="diff"${inert} aria-expanded="${open ? 'true' : 'false'}">${html(open ? 'gui.chat.edit_drafts.hide_diff' : 'gui.chat.edit_drafts.show_diff')}</button>
        ${main}
        <button type="button" class="btn btn-ghost btn-sm" data-draft-act="discard"${inert}>${html('gui.chat.edit_drafts.discard')}</button>
      </div>
      ${open ? `<div class="draft-diff">${renderDiffTableHtml(entry)}</div>` : ''}</div>`;
  }

  function draw() {
    placeSlot();
    if (!slot) return;
    if (!drafts.length) { slot.replaceChildren(); return; }
    const busy = pending.size > 0 ? ' disabled' : '';
    const savable = drafts.filter((d) => d.kind !== 'delete').length > 1;
    const batch = drafts.length > 1
      ? `<div class="draft-batch">
          ${savable ? `<button type="button" class="btn btn-ghost btn-sm" data-draft-act="save-all"${busy}>${html('gui.chat.edit_drafts.save_all')}</button>` : ''}
          <button type="button" class="btn btn-ghost btn-sm" data-draft-act="discard-all"${busy}>${html('gui.chat.edit_drafts.discard_all')}</button>
        </div>` : '';
    slot.innerHTML = `<section class="chat-draft-bar" aria-live="polite">
      <header class="draft-bar-head"><span class="draft-bar-title">${html(headingKeyOf(drafts), { count: drafts.length })}</span>${batch}</header>
      ${drafts.map(draftHtml).join('')}</section>`;
    applyTranslations(slot);
  }

  const find = (key) => drafts.find((d) => d.key === key) ?? null;

  async function run(d, work) {
    const sid = getSessionId();
    pending.add(d.key);
    draw();
    try {
      return await work(sid);
    } finally {
      pending.delete(d.key);
      if (alive(sid)) draw();
    }
  }

  function typedTitle(d) {
    const field = slot?.querySelector(`.draft-item[data-draft-key="${CSS.escape(d.key)}"] .draft-title-input`);
    return String(field?.value ?? typed.get(d.key)?.title ?? d.title ?? '').trim();
  }
  function typedCategory(d) {
    const field = slot?.querySelector(`.draft-item[data-draft-key="${CSS.escape(d.key)}"] .draft-category`);
    return String(field?.value ?? typed.get(d.key)?.category ?? d.category ?? '');
  }

  function commitCall(d, sid) {
    if (d.kind === 'create') {
      return Api.chatCreateDraftCommit({ sessionId: sid, draftId: d.key, revision: d.revision, title: typedTitle(d), category: typedCategory(d) });
    }
    if (d.kind === 'delete') return Api.chatDeleteDraftCommit({ sessionId: sid, documentId: d.key });
    return Api.chatEditDraftCommit({ sessionId: sid, documentId: d.key, revision: d.revision });
  }
  function discardCall(d, sid) {
    if (d.kind === 'create') return Api.chatCreateDraftDiscard({ sessionId: sid, draftId: d.key });
    if (d.kind === 'delete') return Api.chatDeleteDraftDiscard({ sessionId: sid, documentId: d.key });
    return Api.chatEditDraftDiscard({ sessionId: sid, documentId: d.key });
  }

  async function commitOne(d) {
    const sid = getSessionId();
    if (d.kind === 'create' && !typedTitle(d)) {
      store.toast(text('gui.chat.edit_drafts.title_required'), 'warning');
      return;
    }
    if (d.kind === 'delete') {
      const ok = await store.confirm({
        titleKey: 'gui.chat.edit_drafts.delete_confirm_title', titleParams: { title: d.title },
        bodyHtml: text('gui.chat.edit_drafts.delete_confirm_body'),
        okTextKey: 'gui.chat.edit_drafts.delete_confirm_ok', okDanger: true,
      });
      if (!ok || !alive(sid)) return;
    }
    try {
      await run(d, (s) => commitCall(d, s));
      if (!alive(sid)) return;
      const key = d.kind === 'create' ? 'gui.chat.edit_drafts.created' : d.kind === 'delete' ? 'gui.chat.edit_drafts.deleted' : 'gui.chat.edit_drafts.committed';
      store.toast(text(key), 'success');
      onActionComplete();
    } catch (error) {
      if (alive(sid)) toastError(error);
    }
    if (alive(sid)) await refresh();
  }

  async function discardOne(d) {
    const sid = getSessionId();
    if (d.kind !== 'delete') {
      const ok = await store.confirm({
        titleKey: 'gui.chat.edit_drafts.discard_title', bodyHtml: text('gui.chat.edit_drafts.discard_message'),
        okTextKey: 'gui.chat.edit_drafts.discard_ok', okDanger: true,
      });
      if (!ok || !alive(sid)) return;
    }
    try {
      await run(d, (s) => discardCall(d, s));
      if (!alive(sid)) return;
      store.toast(text(d.kind === 'delete' ? 'gui.chat.edit_drafts.discarded_delete' : 'gui.chat.edit_drafts.discarded'), 'success');
      onActionComplete();
    } catch (error) {
      if (alive(sid)) toastError(error);
    }
    if (alive(sid)) await refresh();
  }

  async function replayOne(d) {
    const sid = getSessionId();
    try {
      const r = await run(d, (s) => Api.chatEditDraftReplay({ sessionId: s, documentId: d.key }));
      if (!alive(sid)) return;
      if (r?.ok) {
        store.toast(text('gui.chat.edit_drafts.replayed'), 'success');
      } else {
        const reasonKey = r?.reason === 'no_match' ? 'gui.chat.edit_drafts.replay_reason_no_match'
          : r?.reason === 'ambiguous_match' ? 'gui.chat.edit_drafts.replay_reason_ambiguous' : null;
        store.toast(text('gui.chat.edit_drafts.replay_failed', { index: r?.failedIndex ?? '', reason: reasonKey ? t(reasonKey) : '' }), 'warning');
      }
    } catch (error) {
      if (alive(sid)) toastError(error);
    }
    if (alive(sid)) await refresh();
  }

  async function toggleDiff(d) {
    const sid = getSessionId();
    const entry = diffs.get(d.key);
    if (entry && entry.revision === d.revision) {
      entry.open = !entry.open;
      draw();
      return;
    }
    try {
      let before = '';
      let after = '';
      let revision = d.revision;
      if (d.kind === 'create') {
        const v = await Api.chatCreateDraftView({ sessionId: sid, draftId: d.key });
        after = String(v?.markdown ?? '');
        revision = v?.revision ?? revision;
      } else {
        const v = await Api.chatEditDraftDiff({ sessionId: sid, documentId: d.key });
        before = String(v?.baseMarkdown ?? '');
        after = String(v?.draftMarkdown ?? '');
        revision = v?.revision ?? revision;
      }
      if (!alive(sid)) return;
      diffs.set(d.key, { revision, open: true, diff: buildDocumentDiff(before, after), expanded: new Set() });
      draw();
    } catch (error) {
      if (alive(sid)) toastError(error);
    }
  }

  async function saveAll() {
    const sid = getSessionId();
    const candidates = drafts.filter((d) => d.kind !== 'delete' && !d.stale && !pending.has(d.key));
    const untitled = candidates.filter((d) => d.kind === 'create' && !typedTitle(d));
    if (untitled.length) store.toast(text('gui.chat.edit_drafts.title_required'), 'warning');
    let done = 0;
    for (const d of candidates) {
      if (untitled.includes(d)) continue;
      try {
        await run(d, (s) => commitCall(d, s));
        done += 1;
      } catch (error) {
        if (alive(sid)) toastError(error);
      }
      if (!alive(sid)) return;
    }
    if (done > 0) {
      store.toast(text('gui.chat.edit_drafts.committed_all', { count: done }), 'success');
      onActionComplete();
    }
    await refresh();
  }

  async function discardAll() {
    const sid = getSessionId();
    const ok = await store.confirm({
      titleKey: 'gui.chat.edit_drafts.discard_all_title', bodyHtml: text('gui.chat.edit_drafts.discard_all_message'),
      okTextKey: 'gui.chat.edit_drafts.discard_all_ok', okDanger: true,
    });
    if (!ok || !alive(sid)) return;
    for (const d of drafts.filter((x) => !pending.has(x.key))) {
      try {
        await run(d, (s) => discardCall(d, s));
      } catch (error) {
        if (alive(sid)) toastError(error);
      }
      if (!alive(sid)) return;
    }
    store.toast(text('gui.chat.edit_drafts.discarded_all'), 'success');
    onActionComplete();
    await refresh();
  }

  function handleClick(event) {
    const button = event.target.closest?.('[data-draft-act]');
    if (!button || !slot?.contains(button) || button.disabled) return false;
    const act = button.dataset.draftAct;
    const item = button.closest('.draft-item');
    const d = item ? find(item.dataset.draftKey) : null;
    if (act === 'save-all') saveAll();
    else if (act === 'discard-all') discardAll();
    else if (!d || pending.has(d.key)) return true;
    else if (act === 'commit') commitOne(d);
    else if (act === 'discard') discardOne(d);
    else if (act === 'replay') replayOne(d);
    else if (act === 'diff') toggleDiff(d);
    else if (act === 'preview') onOpenTypewriter?.(d, 'preview');
    else if (act === 'open-doc' && d.documentId) store.openDocument(d.documentId);
    else if (act === 'expand') {
      diffs.get(d.key)?.expanded.add(button.dataset.fold);
      draw();
    }
    return true;
  }

  function handleKeydown(event) {
    if (event.key !== 'Enter' || !event.target.classList?.contains('draft-title-input')) return false;
    const item = event.target.closest('.draft-item');
    const d = item ? find(item.dataset.draftKey) : null;
    if (!d || pending.has(d.key)) return true;
    event.preventDefault();
    commitOne(d);
    return true;
  }

  function handleInput(event) {
    const item = event.target.closest?.('.draft-item[data-kind="create"]');
    if (!item) return false;
    const key = item.dataset.draftKey;
    const prev = typed.get(key) ?? {};
    if (event.target.classList.contains('draft-title-input')) typed.set(key, { ...prev, title: event.target.value });
    else if (event.target.classList.contains('draft-category')) typed.set(key, { ...prev, category: event.target.value });
    return true;
  }

  return { refresh, clear, getDrafts: () => drafts.slice(), mountToMessages, handleClick, handleKeydown, handleInput };
}

// --- Operation records -------------------------------------------------------------------------

function recordHeadingKey(op) {
  if (op.action === 'delete') return 'gui.chat.edit_drafts.deleted_doc';
  if (op.action === 'create') return 'gui.chat.edit_drafts.created_doc';
  if (op.action === 'commit') return 'gui.chat.edit_drafts.committed_doc';
  if (op.kind === 'delete') return 'gui.chat.edit_drafts.discarded_delete_doc';
  if (op.kind === 'create') return 'gui.chat.edit_drafts.discarded_create_doc';
  return 'gui.chat.edit_drafts.discarded_doc';
}

export function opRecordHtml(op) {
  const title = String(op.title ?? '').trim() || t('gui.account_collaboration.untitled_document');
  const linked = (op.action === 'commit' || op.action === 'create') && op.documentId;
  const titleHtml = linked
    ? `<button type="button" class="link op-doc-link" data-op-act="open" ${attr('title', 'gui.chat.edit_drafts.open_doc_tip')}>${escapeHtml(title)}</button>`
    : `<span class="op-doc-title">${escapeHtml(title)}</span>`;
  const head = t(recordHeadingKey(op), { title: '\u0000' }).split('\u0000');
  let badges = '';
  if (op.action === 'commit') {
    if (Number(op.added) > 0) badges += `<span class="badge badge-success">+${Number(op.added)}</span>`;
    if (Number(op.deleted) > 0) badges += `<span class="badge badge-danger">-${Number(op.deleted)}</span>`;
  }
  const diffToggle = op.action === 'commit' && op.beforeVersionNo != null && op.afterVersionNo != null && op.documentId
    ? `<button type="button" class="btn btn-ghost btn-xs" data-op-act="diff">${html('gui.chat.edit_drafts.show_diff')}</button>` : '';
  return `<div class="op-record-head">${escapeHtml(head[0] ?? '')}${titleHtml}${escapeHtml(head[1] ?? '')} ${badges} ${diffToggle}</div><div class="op-record-diff" hidden></div>`;
}

// Fills the record placeholders the message list left in the answers.
export function drawOpRecords(listEl, messages) {
  const byId = new Map((messages ?? []).map((m) => [m.id, m]));
  for (const el of listEl.querySelectorAll('.chat-op-record[data-record-id]')) {
    const op = parseDocOp(byId.get(el.dataset.recordId)?.content);
    if (!op) { el.remove(); continue; }
    el.dataset.op = JSON.stringify(op);
    el.innerHTML = opRecordHtml(op);
  }
}

// The click handler of record cards; true when the click was theirs.
export function handleOpRecordClick(event) {
  const button = event.target.closest?.('[data-op-act], [data-draft-act="expand"]');
  const card = button?.closest('.chat-op-record');
  if (!card) return false;
  let op = null;
  try { op = JSON.parse(card.dataset.op ?? 'null'); } catch { op = null; }
  if (!op) return true;
  if (button.dataset.opAct === 'open') {
    Api.docsView({ documentId: op.documentId }).then(
      () => store.openDocument(op.documentId),
      () => store.toast(text('gui.chat.doc_not_found'), 'error'),
    );
    return true;
  }
  const pane = card.querySelector('.op-record-diff');
  const toggle = card.querySelector('[data-op-act="diff"]');
  if (button.dataset.draftAct === 'expand') {
    card.diffEntry?.expanded.add(button.dataset.fold);
    pane.innerHTML = renderDiffTableHtml(card.diffEntry);
    return true;
  }
  if (!pane.hidden) {
    pane.hidden = true;
    toggle.innerHTML = html('gui.chat.edit_drafts.show_diff');
    return true;
  }
  pane.hidden = false;
  toggle.innerHTML = html('gui.chat.edit_drafts.hide_diff');
  if (card.diffEntry) return true;
  Api.docsVersionDiff({ documentId: op.documentId, beforeVersionNo: op.beforeVersionNo, afterVersionNo: op.afterVersionNo }).then((r) => {
    const before = String(r?.before_markdown ?? r?.beforeMarkdown ?? '');
    const after = String(r?.after_markdown ?? r?.afterMarkdown ?? '');
    card.diffEntry = { diff: buildDocumentDiff(before, after), expanded: new Set() };
    pane.innerHTML = renderDiffTableHtml(card.diffEntry);
  }, (error) => {
    pane.textContent = String(error?.message ?? error ?? '');
  });
  return true;
}
