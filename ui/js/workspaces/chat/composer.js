// The chat composer: the text box, the strip of staged images and documents, the attach menu and
// document picker, the send and stop keys, per-session drafts, prompt recall with the arrow keys,
// and the send flow (a QR-only reply without a model, or an ordinary turn through the stream
// registry, or an agent task through the task registry). The workspace hands in its view record
// and hooks; the composer never reads the back end's state on its own beyond the commands of its
// flows.
//
// Invariants: the page's limits (count, documents, sizes, types) are checked before any staging
// call; a staging result whose chip was removed meanwhile, or whose view went away without
// keeping a draft, is released at once; a failed send leaves the typed text and the chips in
// place; drafts live at module level for the rest of the application session.
import { Api } from '../../api.js';
import { attr, html, t, text } from '../../i18n.js';
import { store } from '../../store.js';
import { escapeHtml, icon } from '../../ui.js';
import { createPromptHistory } from '../../prompt-history.js';
import {
  DOCUMENT_LIMIT, FILE_ACCEPT, attachmentCount, attachmentLimit, autoInputHeight, isManaged, isOnDevice,
  manualInputHeight, routeFileType, stagingRefusal, turnStatusKey,
} from './rules.js';

// Session id -> { text, images, documents }; kept across workspace changes and session switches.
const drafts = new Map();
const MISSING_COMMAND_CODES = new Set(['COMMAND_NOT_BUILT', 'COMMAND_NOT_FOUND', 'UNKNOWN_COMMAND']);
const PICKER_PAGE_SIZE = 20;
const PICKER_QUIET_MS = 250;

const errorCode = (e) => (e && typeof e === 'object' ? (e.error && typeof e.error === 'object' ? e.error.code : e.code) : undefined);
const safeImageUrl = (u) => (typeof u === 'string' && /^data:image\/[a-z0-9.+-]+;base64,[a-z0-9+/=\s]*$/i.test(u) ? u : '');
const release = (call) => { call.catch(() => {}); };

export function savedDraft(sessionId) { return drafts.get(sessionId) ?? null; }

// Drops the saved draft of a session and releases its staged uploads (a deleted session).
export function discardDraft(sessionId) {
  const d = drafts.get(sessionId);
  drafts.delete(sessionId);
  if (!d) return;
  for (const i of d.images) if (i.attachmentId) release(Api.chatUnstageAttachment({ attachmentId: i.attachmentId }));
  for (const doc of d.documents) if (doc.isUpload && doc.documentId) release(Api.chatUnstageDocument({ documentId: doc.documentId }));
}

export function composerMarkup() {
  return `<div class="chat-composer" id="chat-composer">
    <div class="chat-input-resize" id="chat-input-resize" role="separator" aria-orientation="horizontal" ${attr('title', 'gui.chat.input_resize')}></div>
    <div class="chat-attach-strip" id="chat-attach-strip" hidden></div>
    <textarea id="chat-input" class="chat-input" rows="1" spellcheck="false"></textarea>
    <div class="chat-speech-bar" id="chat-speech-bar" role="status" aria-live="polite" hidden></div>
    <div class="chat-agent-hint" id="chat-agent-hint" hidden>${html('gui.chat.mode_agent_hint')}</div>
    <div class="chat-composer-bar">
      <div class="chat-composer-tools">
        <div class="chat-attach" id="chat-attach">
          <button type="button" class="chat-composer-tool" id="chat-attach-btn" aria-haspopup="menu" aria-expanded="false" ${attr('title', 'gui.chat.attach')} ${attr('aria-label', 'gui.chat.attach')}>${icon('plus', 16)}</button>
          <div class="chat-menu chat-attach-menu" id="chat-attach-menu" role="menu" hidden>
            <button type="button" role="menuitem" id="chat-attach-upload">${icon('image', 15)}${html('gui.chat.attach_upload')}</button>
            <button type="button" role="menuitem" id="chat-attach-document">${icon('file', 15)}${html('gui.chat.attach_document')}</button>
          </div>
        </div>
        <button type="button" class="chat-composer-tool" id="chat-web-toggle" hidden></button>
        <button type="button" class="chat-composer-tool chat-agent-toggle" id="chat-agent-toggle" aria-pressed="false" hidden>${icon('zap', 15)}</button>
        <div class="chat-model" id="chat-model-host"></div>
      </div>
      <div class="chat-composer-end">
      <button type="button" class="chat-composer-tool chat-voice-btn" id="chat-voice-btn" hidden>${icon('mic', 15)}</button>
      <div class="chat-send-area" id="chat-send-area">
        <svg class="chat-context-ring" id="chat-context-ring" viewBox="0 0 40 40" aria-hidden="true">
          <circle class="chat-context-track" cx="20" cy="20" r="17.5"></circle>
          <circle class="chat-context-arc" id="chat-context-arc" cx="20" cy="20" r="17.5"></circle>
        </svg>
        <button type="button" class="chat-send-btn" id="chat-send" ${attr('aria-label', 'gui.chat.send')}>${icon('arrow-up', 16)}</button>
        <button type="button" class="chat-send-btn chat-stop-btn" id="chat-stop" hidden ${attr('aria-label', 'gui.chat.stop')} ${attr('title', 'gui.chat.stop')}>${icon('stop', 14)}</button>
        <div class="chat-context-popover" id="chat-context-popover" hidden></div>
      </div>
      </div>
    </div>
    <input type="file" id="chat-file-input" multiple accept="${escapeHtml(FILE_ACCEPT)}" hidden>
  </div>`;
}

// `view` is the workspace's record (session, providers, list, meter, streams, flags);
// `hooks` are the workspace's actions the composer needs.
export function createComposer(view, hooks) {
  const root = view.container.querySelector('#chat-composer');
  const $ = (id) => root.querySelector(`#${id}`);
  const input = $('chat-input');
  const strip = $('chat-attach-strip');
  const sendBtn = $('chat-send');
  const stopBtn = $('chat-stop');
  const state = {
    images: [], documents: [], sending: false, stopping: false, manualHeight: null, counter: 0, wasBusy: false,
    meterHint: '', disposed: false,
  };
  const history = createPromptHistory({ readMessages: () => view.messages });
  const cleanups = [];
  const on = (el, type, fn, opts) => { el.addEventListener(type, fn, opts); cleanups.push(() => el.removeEventListener(type, fn, opts)); };

  // --- State reads -------------------------------------------------------------------------

  const session = () => view.session;
  const sessionId = () => view.sessionId;
  const signedIn = () => !!store.get('vaultStatus')?.account_connected;
  const limit = () => attachmentLimit(view.chatConfig);
  const visionMode = () => view.visionRoute?.mode ?? 'direct';
  const hasPending = () => state.images.some((i) => i.pending) || state.documents.some((d) => d.pending);
  const generating = () => !!sessionId() && !!view.streams?.isGenerating?.(sessionId());
  const busy = () => !!view.liveTurn || generating() || view.agentActive() || view.agentStarting;
  const stagingAllowed = () => !view.disposed && !!sessionId() && !view.liveTurn && visionMode() !== 'none';
  const chipLive = (chip) => state.images.includes(chip) || state.documents.includes(chip) ||
    [...drafts.values()].some((d) => d.images.includes(chip) || d.documents.includes(chip));
  const finishedImages = () => state.images.filter((i) => !i.pending && !i.failed && i.attachmentId);

  function providerBlock() {
    const p = view.activeProvider();
    if (!p) return 'no_provider';
    if (isManaged(p) && !signedIn()) return 'account';
    if (isOnDevice(p) && !view.localReady(p)) return 'local_not_ready';
    return null;
  }

  // --- Drafts ------------------------------------------------------------------------------

  function saveDraft() {
    const id = sessionId();
    if (!id) return;
    view.cancelVoice?.();
    if (!input.value && state.images.length === 0 && state.documents.length === 0) drafts.delete(id);
    else drafts.set(id, { text: input.value, images: [...state.images], documents: [...state.documents] });
  }

  function restoreDraft(id) {
    const d = id ? drafts.get(id) : null;
    input.value = d?.text ?? '';
    state.images = d ? [...d.images] : [];
    state.documents = d ? [...d.documents] : [];
    history.reset();
    resize();
    renderChips();
    input.setSelectionRange(input.value.length, input.value.length);
    evaluate();
  }

  // Empties the composer without touching drafts or releasing anything (the session changes).
  function detach() {
    input.value = '';
    state.images = [];
    state.documents = [];
    renderChips();
    resize();
  }

  function releaseStaged() {
    for (const i of state.images) if (i.attachmentId) release(Api.chatUnstageAttachment({ attachmentId: i.attachmentId }));
    for (const d of state.documents) if (d.isUpload && d.documentId) release(Api.chatUnstageDocument({ documentId: d.documentId }));
    state.images = [];
    state.documents = [];
    renderChips();
  }

  // --- Chips -------------------------------------------------------------------------------

  function chipMarkup(chip, kind) {
    const remove = `<button type="button" class="chat-chip-remove" data-remove="${escapeHtml(chip.localId)}" ${attr('aria-label', 'gui.chat.attach_remove')} ${attr('title', 'gui.chat.attach_remove')}>${icon('x', 12)}</button>`;
    if (kind === 'image') {
      const cls = `chat-chip chat-chip--image${chip.pending ? ' is-pending' : ''}${chip.failed ? ' is-failed' : ''}`;
      if (chip.failed) {
        return `<div class="${cls}" data-local-id="${escapeHtml(chip.localId)}" ${attr('title', 'gui.chat.attach_failed')}>${icon('alert-circle', 16)}<span class="chat-chip-title">${html('gui.chat.attach_failed')}</span>${remove}</div>`;
      }
      const url = safeImageUrl(chip.thumbnailDataUrl);
      const body = chip.pending ? '<span class="spinner"></span>' : (url ? `<img src="${escapeHtml(url)}" alt="">` : icon('image', 16));
      const open = chip.pending ? '' : ` role="button" tabindex="0" data-open-image="${escapeHtml(chip.localId)}" ${attr('aria-label', 'gui.chat.attach_view_image')}`;
      return `<div class="${cls}" data-local-id="${escapeHtml(chip.localId)}"${open}>${body}${remove}</div>`;
    }
    const cover = safeImageUrl(chip.coverDataUrl);
    const tip = chip.isRemote ? t('gui.chat.doc_source_remote', { category: chip.category || 'Wiki' }) : (chip.summary || chip.title || '');
    const pages = chip.pdfPages ? `<span class="chat-chip-meta">${html('gui.chat.attach_pdf_pages_short', { pages: chip.pdfPages })}</span>` : '';
    return `<div class="chat-chip chat-chip--doc${chip.pending ? ' is-pending' : ''}" data-local-id="${escapeHtml(chip.localId)}" title="${escapeHtml(tip)}">` +
      `${chip.pending ? '<span class="spinner"></span>' : (cover ? `<img src="${escapeHtml(cover)}" alt="">` : icon(chip.isRemote ? 'cloud' : 'file', 15))}` +
      `<span class="chat-chip-title">${escapeHtml(chip.title || '')}</span>${pages}${remove}</div>`;
  }

  function renderChips() {
    const parts = [...state.documents.map((d) => chipMarkup(d, 'doc')), ...state.images.map((i) => chipMarkup(i, 'image'))];
    strip.innerHTML = parts.join('');
    strip.hidden = parts.length === 0;
  }

  function stagingChanged() {
    renderChips();
    saveDraft();
    evaluate();
    view.meter?.schedule?.();
    if (!input.value && state.images.length === 0 && state.documents.length === 0) {
      state.manualHeight = null;
      resize();
    }
  }

  function removeChip(localId) {
    const img = state.images.find((i) => i.localId === localId);
    if (img) {
      state.images = state.images.filter((i) => i !== img);
      if (img.attachmentId) release(Api.chatUnstageAttachment({ attachmentId: img.attachmentId }));
    }
    const doc = state.documents.find((d) => d.localId === localId);
    if (doc) {
      state.documents = state.documents.filter((d) => d !== doc);
      if (doc.isUpload && doc.documentId) release(Api.chatUnstageDocument({ documentId: doc.documentId }));
    }
    stagingChanged();
  }

  function openImage(localId) {
    const shown = finishedImages();
    const index = shown.findIndex((i) => i.localId === localId);
    if (index < 0) return;
    hooks.openImageViewer?.(shown.map((i) => ({ id: i.attachmentId, thumbnailDataUrl: i.thumbnailDataUrl })), index);
  }

  // --- Staging -----------------------------------------------------------------------------

  async function fileBytes(file) { return Array.from(new Uint8Array(await file.arrayBuffer())); }

  function refuse(refusal) {
    store.toast(text(refusal[0], refusal[1]), 'warning');
  }

  async function stageImage({ file = null, path = null }) {
    if (!stagingAllowed()) return;
    const refusal = stagingRefusal({ images: state.images, documents: state.documents, limit: limit(), size: file ? file.size : null });
    if (refusal) { refuse(refusal); return; }
    state.counter += 1;
    const chip = { localId: `staged-${state.counter}`, pending: true, failed: false, attachmentId: null, thumbnailDataUrl: '', size: file?.size ?? 0 };
    state.images.push(chip);
    stagingChanged();
    try {
      const r = file
        ? await Api.chatStageAttachment({ name: file.name || 'image.png', bytes: await fileBytes(file) })
        : await Api.chatStageAttachmentFromPath({ path });
      if (!chipLive(chip)) {
        if (r?.attachmentId) release(Api.chatUnstageAttachment({ attachmentId: r.attachmentId }));
        return;
      }
      Object.assign(chip, { pending: false, attachmentId: r?.attachmentId ?? null, thumbnailDataUrl: r?.thumbnailDataUrl ?? '', size: Number(r?.size) || chip.size });
    } catch (error) {
      if (!chipLive(chip)) return;
      Object.assign(chip, { pending: false, failed: true });
      store.toast(error, 'error');
    }
    if (!state.disposed) stagingChanged();
  }

  // Replaces a chip by others in whichever list holds it now (the composer or a saved draft).
  function replaceChip(chip, pages) {
    const swap = (holder) => {
      const i = holder.documents.indexOf(chip);
      if (i < 0) return false;
      holder.documents.splice(i, 1);
      holder.images.push(...pages);
      return true;
    };
    if (!swap(state)) for (const d of drafts.values()) if (swap(d)) break;
  }

  async function stageDocument({ file = null, path = null, name = '' }) {
    if (!stagingAllowed()) return;
    const refusal = stagingRefusal({ images: state.images, documents: state.documents, limit: limit(), size: file ? file.size : null });
    if (refusal) { refuse(refusal); return; }
    if (state.documents.length >= DOCUMENT_LIMIT) { refuse(['gui.chat.document_limit_toast', { count: DOCUMENT_LIMIT }]); return; }
    state.counter += 1;
    const chip = { localId: `staged-doc-${state.counter}`, documentId: null, title: name, summary: '', pending: true, isUpload: true, isRemote: false };
    state.documents.push(chip);
    stagingChanged();
    let r;
    try {
      r = file
        ? await Api.chatStageDocument({ name: file.name, bytes: await fileBytes(file) })
        : await Api.chatStageDocumentFromPath({ path });
    } catch (error) {
      if (chipLive(chip)) {
        state.documents = state.documents.filter((d) => d !== chip);
        for (const d of drafts.values()) d.documents = d.documents.filter((x) => x !== chip);
        store.toast(error, 'error');
        if (!state.disposed) stagingChanged();
      }
      return;
    }
    const scan = r?.kind === 'scan';
    if (!chipLive(chip)) {
      if (scan) for (const p of r.pages ?? []) { if (p?.attachmentId) release(Api.chatUnstageAttachment({ attachmentId: p.attachmentId })); }
      else if (r?.documentId) release(Api.chatUnstageDocument({ documentId: r.documentId }));
      return;
    }
    if (scan) {
      const pages = (r.pages ?? []).map((p) => {
        state.counter += 1;
        return { localId: `staged-${state.counter}`, pending: false, failed: false, attachmentId: p.attachmentId, thumbnailDataUrl: p.thumbnailDataUrl ?? '', size: Number(p.size) || 0 };
      });
      replaceChip(chip, pages);
      store.toast(text('gui.chat.attach_pdf_pages', { count: pages.length }), 'info');
    } else {
      Object.assign(chip, { pending: false, documentId: r?.documentId ?? null, title: r?.title || name, summary: r?.summary ?? '', pdfPages: r?.pdfPages ?? null });
      if (r?.kind === 'pdf' && r.pdfPages) store.toast(text('gui.chat.attach_pdf_retained', { title: chip.title, pages: r.pdfPages }), 'info');
    }
    if (!state.disposed) stagingChanged();
  }

  function stageFile(file) {
    const kind = routeFileType(file?.name);
    if (!kind) { store.toast(text('gui.chat.attach_unsupported_type'), 'warning'); return Promise.resolve(); }
    return kind === 'image' ? stageImage({ file }) : stageDocument({ file, name: file.name });
  }

  // Dropped paths: each is routed on its own; a refused type does not stop the others.
  function stagePaths(paths) {
    const jobs = [];
    for (const path of paths ?? []) {
      const kind = routeFileType(path);
      if (!kind) { store.toast(text('gui.chat.attach_unsupported_type'), 'warning'); continue; }
      const name = String(path).split(/[\\/]/).pop();
      jobs.push(kind === 'image' ? stageImage({ path }) : stageDocument({ path, name }));
    }
    return Promise.all(jobs);
  }

  // --- Document picker ---------------------------------------------------------------------

  const picker = { dialog: null, tab: 'local', page: 1, query: '', seq: 0, timer: 0, rows: [], total: 0 };

  function pickerMarkup() {
    return `<dialog class="modal-card chat-doc-picker" id="chat-doc-picker" aria-labelledby="chat-doc-picker-title">
      <div class="modal-header"><h2 class="modal-title" id="chat-doc-picker-title">${html('gui.chat.document_picker_title')}</h2>
        <button type="button" class="btn btn-icon btn-ghost" data-picker="close" ${attr('aria-label', 'gui.close')}>${icon('x', 16)}</button></div>
      <div class="modal-body">
        <div class="chat-doc-tabs" role="tablist" hidden>
          <button type="button" role="tab" data-tab="local">${html('gui.chat.document_tab_local')}</button>
          <button type="button" role="tab" data-tab="remote">${html('gui.chat.document_tab_remote')}</button>
        </div>
        <input type="search" class="chat-doc-search" ${attr('placeholder', 'gui.chat.document_search_placeholder')} ${attr('aria-label', 'gui.chat.document_search_placeholder')}>
        <div class="chat-doc-hint"></div>
        <ul class="chat-doc-list" role="listbox"></ul>
        <div class="chat-doc-pager" hidden>
          <button type="button" class="btn btn-sm" data-picker="prev">${icon('chevron-left', 14)}</button>
          <span class="chat-doc-page tabular"></span>
          <button type="button" class="btn btn-sm" data-picker="next">${icon('chevron-right', 14)}</button>
        </div>
      </div>
      <div class="modal-footer"><button type="button" class="btn btn-primary" data-picker="close">${html('gui.chat.document_picker_done')}</button></div>
    </dialog>`;
  }

  const attachedIds = () => new Set(state.documents.map((d) => d.documentId).filter(Boolean));

  function drawPicker(statusMarkup = null) {
    const d = picker.dialog;
    if (!d) return;
    d.querySelector('.chat-doc-hint').innerHTML = html('gui.chat.document_limit_hint', { selected: state.documents.length, count: DOCUMENT_LIMIT });
    for (const b of d.querySelectorAll('[data-tab]')) b.setAttribute('aria-selected', String(b.dataset.tab === picker.tab));
    const list = d.querySelector('.chat-doc-list');
    if (statusMarkup !== null) {
      list.innerHTML = `<li class="chat-doc-status">${statusMarkup}</li>`;
    } else if (picker.rows.length === 0) {
      list.innerHTML = `<li class="chat-doc-status">${html('gui.chat.no_documents')}</li>`;
    } else {
      const added = attachedIds();
      list.innerHTML = picker.rows.map((r) => {
        const on = added.has(r.id);
        return `<li><button type="button" class="chat-doc-row${on ? ' is-added' : ''}" data-doc="${escapeHtml(r.id)}"${on ? ' disabled' : ''}>` +
          `${icon(r.remote ? 'cloud' : 'file', 15)}<span class="chat-doc-row-text"><span class="chat-doc-row-title">${escapeHtml(r.title || r.id)}</span>` +
          `${r.summary ? `<span class="chat-doc-row-summary">${escapeHtml(r.summary)}</span>` : ''}</span>` +
          `${on ? `<span class="chat-doc-added">${html('gui.chat.document_added')}</span>` : ''}</button></li>`;
      }).join('');
    }
    const pager = d.querySelector('.chat-doc-pager');
    const pages = Math.max(1, Math.ceil(picker.total / PICKER_PAGE_SIZE));
    pager.hidden = !(picker.tab === 'remote' && picker.total > PICKER_PAGE_SIZE);
    d.querySelector('.chat-doc-page').textContent = `${picker.page} / ${pages}`;
    d.querySelector('[data-picker="prev"]').disabled = picker.page <= 1;
    d.querySelector('[data-picker="next"]').disabled = picker.page >= pages;
  }

  async function loadPicker() {
    const seq = ++picker.seq;
    drawPicker(`<span class="spinner"></span>`);
    try {
      let rows = [];
      let total = 0;
      if (picker.tab === 'remote') {
        const r = await Api.editorSearchArticles({
          keyword: picker.query || null, pageIndex: picker.page, pageSize: PICKER_PAGE_SIZE, docKind: 'document', ownedOnly: true,
        });
        rows = (r?.items ?? []).map((a) => ({
          id: `remote:${a.articleId ?? a.id}`, title: a.title ?? '', summary: a.slug || a.tenantCode || '', remote: true, category: a.categoryId ?? '',
        }));
        total = Number(r?.total) || rows.length;
      } else if (picker.query) {
        const hits = await Api.docsSearch({ query: picker.query });
        rows = (Array.isArray(hits) ? hits : hits?.hits ?? []).map((h) => ({ ...(h.document ?? {}), excerpt: h.excerpt }))
          .filter((d) => ['draft', 'parsed'].includes(d.status))
          .map((d) => ({ id: d.id, title: d.title, summary: d.excerpt ?? '', category: d.category ?? '' }));
      } else {
        const docs = await Api.docsList();
        rows = (Array.isArray(docs) ? docs : docs?.documents ?? []).filter((d) => ['draft', 'parsed'].includes(d.status))
          .map((d) => ({ id: d.id, title: d.title, summary: d.summary ?? d.excerpt ?? '', category: d.category ?? '' }));
      }
      if (seq !== picker.seq || state.disposed) return;
      picker.rows = rows;
      picker.total = picker.tab === 'remote' ? total : rows.length;
      drawPicker();
    } catch (error) {
      if (seq !== picker.seq || state.disposed) return;
      picker.rows = [];
      drawPicker(html('gui.chat.documents_load_failed'));
      store.toast(error, 'error');
    }
  }

  async function addDocument(row) {
    if (!row || attachedIds().has(row.id)) return;
    if (state.documents.length >= DOCUMENT_LIMIT) { refuse(['gui.chat.document_limit_toast', { count: DOCUMENT_LIMIT }]); return; }
    let preview;
    try {
      preview = await Api.chatDocumentPreview({ documentId: row.id });
    } catch (error) {
      store.toast(error, 'error');
      return;
    }
    if (state.disposed || state.documents.length >= DOCUMENT_LIMIT || attachedIds().has(row.id)) return;
    if (attachmentCount(state.images, state.documents) >= limit()) { refuse(['gui.chat.attach_limit', { count: limit() }]); return; }
    state.counter += 1;
    state.documents.push({
      localId: `doc-${state.counter}`, documentId: row.id, title: preview?.title || row.title, summary: preview?.summary ?? row.summary ?? '',
      coverDataUrl: preview?.coverDataUrl ?? '', truncated: !!preview?.truncated, isUpload: false, isRemote: !!row.remote,
      category: row.remote ? (row.category || 'Wiki') : row.category, pending: false,
    });
    stagingChanged();
    drawPicker();
  }

  function openPicker() {
    closeAttachMenu();
    if (!sessionId()) return;
    if (!picker.dialog) {
      view.container.insertAdjacentHTML('beforeend', pickerMarkup());
      const d = view.container.querySelector('#chat-doc-picker');
      picker.dialog = d;
      d.addEventListener('click', (e) => {
        const act = e.target.closest('[data-picker]')?.dataset.picker;
        if (act === 'close') d.close();
        else if (act === 'prev' && picker.page > 1) { picker.page -= 1; loadPicker(); }
        else if (act === 'next') { picker.page += 1; loadPicker(); }
        const tab = e.target.closest('[data-tab]')?.dataset.tab;
        if (tab && tab !== picker.tab) { picker.tab = tab; picker.page = 1; loadPicker(); }
        const row = e.target.closest('[data-doc]');
        if (row && !row.disabled) addDocument(picker.rows.find((r) => r.id === row.dataset.doc));
      });
      d.addEventListener('dblclick', (e) => {
        const row = e.target.closest('[data-doc]');
        if (!row) return;
        addDocument(picker.rows.find((r) => r.id === row.dataset.doc)).then(() => { if (d.open) d.close(); });
      });
      d.querySelector('.chat-doc-search').addEventListener('input', (e) => {
        clearTimeout(picker.timer);
        picker.timer = setTimeout(() => { picker.query = e.target.value.trim(); picker.page = 1; loadPicker(); }, PICKER_QUIET_MS);
      });
    }
    const d = picker.dialog;
    const account = signedIn();
    d.querySelector('.chat-doc-tabs').hidden = !account;
    picker.tab = 'local';
    picker.page = 1;
    picker.query = '';
    d.querySelector('.chat-doc-search').value = '';
    if (!d.open) d.showModal();
    loadPicker();
  }

  // --- Attach menu -------------------------------------------------------------------------

  const attachMenu = $('chat-attach-menu');
  function closeAttachMenu() {
    attachMenu.hidden = true;
    $('chat-attach-btn').setAttribute('aria-expanded', 'false');
  }

  // --- Height ------------------------------------------------------------------------------

  function resize() {
    if (state.manualHeight !== null) {
      input.style.height = `${manualInputHeight(state.manualHeight, window.innerHeight)}px`;
    } else {
      input.style.height = 'auto';
      input.style.height = `${autoInputHeight(input.scrollHeight)}px`;
    }
  }

  function wireResize() {
    const handle = $('chat-input-resize');
    let drag = null;
    on(handle, 'pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      drag = { y: e.clientY, h: input.getBoundingClientRect().height, follow: !!view.list?.isFollowing?.() };
      handle.setPointerCapture?.(e.pointerId);
      document.documentElement.classList.add('chat-resizing');
    });
    on(handle, 'pointermove', (e) => {
      if (!drag) return;
      state.manualHeight = manualInputHeight(drag.h + (drag.y - e.clientY), window.innerHeight);
      resize();
      if (drag.follow) view.list?.scrollToEnd?.(true);
    });
    const end = (e) => {
      if (!drag) return;
      drag = null;
      try { handle.releasePointerCapture?.(e.pointerId); } catch { /* not captured */ }
      document.documentElement.classList.remove('chat-resizing');
    };
    on(handle, 'pointerup', end);
    on(handle, 'pointercancel', end);
    on(handle, 'dblclick', () => { state.manualHeight = null; resize(); });
    if (typeof ResizeObserver === 'function') {
      const ro = new ResizeObserver(() => hooks.publishHeight?.(root.getBoundingClientRect().height));
      ro.observe(root);
      cleanups.push(() => ro.disconnect());
    }
  }

  // --- Control states ----------------------------------------------------------------------

  function placeholderKey() {
    const block = providerBlock();
    if (block === 'no_provider') return 'gui.chat.no_provider';
    if (block === 'account') return 'gui.chat.guide_account';
    if (generating()) return 'gui.chat.generating_deliverable_placeholder';
    if (block === 'local_not_ready') return 'gui.chat_model.not_ready_placeholder';
    if (view.deliveryAhead()) return view.deliveryWaitingInput() ? 'gui.chat.deck_style_pending_placeholder' : 'gui.chat.delivering_placeholder';
    if (view.agentActive()) return 'gui.chat.mode_agent_running';
    if (view.deepTaskInForce()) return 'gui.chat.mode_agent_placeholder';
    return session()?.groundedOnly ? 'gui.chat.input_placeholder' : 'gui.chat.input_placeholder_direct';
  }

  function setTip(el, message) {
    el.setAttribute('title', message);
  }

  function evaluate() {
    if (state.disposed) return;
    const sid = sessionId();
    const block = providerBlock();
    const pending = hasPending();
    const compacting = !!view.compacting;
    const voice = !!view.voiceActive?.();
    const isBusy = busy();
    const count = attachmentCount(state.images, state.documents);
    const lim = limit();

    // Attach menu items.
    const upload = $('chat-attach-upload');
    upload.disabled = !stagingAllowed() || count >= lim;
    const p = view.activeProvider();
    setTip(upload, t(visionMode() === 'ocr' ? 'gui.chat.attach_ocr_hint'
      : (p && !p.supportsVision ? 'gui.chat.attach_vision_required' : 'gui.chat.attach_hint'), { count: lim }));
    $('chat-attach-document').disabled = !sid || state.documents.length >= DOCUMENT_LIMIT || count >= lim;
    $('chat-attach-btn').disabled = !sid;

    // Send key.
    const disabled = !sid || block === 'no_provider' || block === 'account' || pending || block === 'local_not_ready' ||
      view.agentStarting || view.agentActive() || view.deliveryAhead() || compacting || voice;
    sendBtn.disabled = disabled || state.sending;
    let tip;
    if (block === 'account') tip = t('gui.chat.guide_account');
    else if (pending) tip = t('gui.chat.send_blocked_uploading');
    else if (compacting) tip = t('gui.chat.send_blocked_compacting');
    else if (voice) tip = t('gui.chat.send_blocked_recording');
    else tip = t('gui.chat.send') + (state.meterHint ? ` · ${state.meterHint}` : '');
    setTip(sendBtn, tip);
    setTip(stopBtn, t('gui.chat.stop') + (state.meterHint ? ` · ${state.meterHint}` : ''));
    const deep = view.deepTaskInForce();
    // The icon is replaced only when it changes: a click on the key must keep its target inside
    // the key, or the context meter takes it for a click beside the keys.
    const sendIcon = deep ? 'zap' : 'arrow-up';
    if (sendBtn.dataset.icon !== sendIcon) {
      sendBtn.innerHTML = icon(sendIcon, 16);
      sendBtn.dataset.icon = sendIcon;
    }
    $('chat-agent-hint').hidden = !deep;

    // Busy state: the stop key replaces the send key.
    const showStop = isBusy || view.deliveryAhead();
    sendBtn.hidden = showStop;
    stopBtn.hidden = !showStop;
    if (!showStop) state.stopping = false;
    stopBtn.disabled = state.stopping;
    const notReady = !sid || block === 'no_provider' || block === 'local_not_ready';
    input.disabled = isBusy || compacting || notReady;
    const ph = placeholderKey();
    input.setAttribute('placeholder', t(ph));
    input.setAttribute('aria-label', t(ph));
    if (isBusy && !state.wasBusy) view.list?.removeRegenerateButtons?.();
    if (!isBusy && state.wasBusy && !view.disposed) input.focus({ preventScroll: true });
    state.wasBusy = isBusy;
    hooks.afterEvaluate?.();
  }

  // --- Send flow ---------------------------------------------------------------------------

  function initialStatusText(s) {
    const key = turnStatusKey(s);
    return key ? t(key) : '';
  }

  const sessionStale = (sid) => view.disposed || view.sessionId !== sid;

  async function sendMessage(override = null) {
    const sid = sessionId();
    if (state.sending || view.disposed || view.liveTurn || !sid || hasPending() || view.agentActive() ||
      view.deliveryAhead() || generating()) return false;
    const typed = override ?? input.value;
    const message = typed.trim();
    const images = finishedImages();
    const documents = state.documents.filter((d) => !d.pending && d.documentId);
    if (!message && images.length === 0 && documents.length === 0) return false;
    const s = session();
    if (((s?.groundedOnly && s?.remoteKb) || documents.some((d) => d.isRemote)) && !signedIn()) {
      store.toast(text('gui.chat.remote_auth_expired'), 'warning');
      return false;
    }
    state.sending = true;
    evaluate();
    hooks.clearError();
    try {
      const attachmentIds = images.map((i) => i.attachmentId);
      // A message that only asks to read the codes in its pictures is answered on the device.
      if (images.length > 0 && documents.length === 0 && !s?.skillId && !view.deepTaskInForce()) {
        let reply = null;
        try {
          reply = await Api.chatQrSend({ sessionId: sid, text: message, attachmentIds });
        } catch (error) {
          if (!MISSING_COMMAND_CODES.has(errorCode(error))) {
            if (!sessionStale(sid)) hooks.showError(error);
            return false;
          }
        }
        if (sessionStale(sid)) return false;
        if (reply) {
          input.value = '';
          state.manualHeight = null;
          resize();
          drafts.delete(sid);
          history.remember(message);
          state.images = state.images.filter((i) => !images.includes(i));
          renderChips();
          view.qrAutoReadMessageId = reply.assistantMessageId ?? null;
          await hooks.reloadMessages();
          return true;
        }
      }

      const turnBefore = view.liveTurn;
      try {
        await hooks.refreshProviders();
      } catch (error) {
        if (!sessionStale(sid)) hooks.showError(error);
        return false;
      }
      if (sessionStale(sid) || view.liveTurn !== turnBefore) return false;
      const block = providerBlock();
      if (block === 'no_provider') { store.toast(text('gui.chat.no_provider'), 'warning'); return false; }
      if (block === 'account') { store.toast(text('gui.chat.guide_account'), 'warning'); return false; }
      if (block === 'local_not_ready') { store.toast(text('gui.chat_model.not_ready_notice'), 'warning'); return false; }
      if (view.deepTaskInForce()) return await startAgentTask(sid, typed, message, images, documents);

      input.value = '';
      state.manualHeight = null;
      resize();
      drafts.delete(sid);
      history.reset();
      hooks.hideHeroChips();
      const list = view.list;
      list.appendUserBubble({
        text: message,
        images: images.map((i) => ({ id: i.attachmentId, thumbnailDataUrl: i.thumbnailDataUrl })),
        documents: documents.map((d) => ({ documentId: d.documentId, title: d.title, summary: d.summary, coverDataUrl: d.coverDataUrl })),
      });
      const initial = initialStatusText(s);
      const turn = list.beginTurn({ initialStatusText: initial, replacesMessageId: null, bubble: null });
      view.liveTurn = turn;
      evaluate();

      const threshold = typeof view.chatConfig?.contextCompactionThreshold === 'number' ? view.chatConfig.contextCompactionThreshold : 80;
      if (threshold < 100 && view.meter?.autoCompactIfNeeded) {
        turn.setStatus?.(t('gui.chat.context.compacting'));
        try { await view.meter.autoCompactIfNeeded(threshold); } catch { /* the send goes on */ }
        turn.setStatus?.(initial);
      }
      if (sessionStale(sid) || view.liveTurn !== turn) {
        turn.dispose?.();
        return false;
      }

      const streams = view.streams;
      streams.startJob({
        sessionId: sid, sessionTitle: s?.title ?? '', remote: !!(s?.groundedOnly && s?.remoteKb), userMessageId: null,
        replacesMessageId: null, skillId: s?.skillId ?? null, initialStatusText: initial,
      });
      streams.attachView(sid, turn);
      let result;
      try {
        result = await Api.chatSend({ sessionId: sid, text: message, attachmentIds, documentIds: documents.map((d) => d.documentId) });
      } catch (error) {
        streams.cancelSession(sid);
        turn.dispose?.();
        if (view.liveTurn === turn) view.liveTurn = null;
        if (!sessionStale(sid)) {
          if (!input.value) input.value = typed;
          resize();
          saveDraft();
          hooks.showError(error);
          await hooks.reloadMessages();
        } else if (!drafts.has(sid)) {
          drafts.set(sid, { text: typed, images: [...state.images], documents: [...state.documents] });
        }
        return false;
      }
      if (!sessionStale(sid)) {
        history.remember(message);
        state.images = state.images.filter((i) => !images.includes(i));
        state.documents = state.documents.filter((d) => !documents.includes(d));
        renderChips();
        saveDraft();
      }
      turn.adopt?.({ requestId: result?.requestId, userMessageId: result?.userMessageId });
      streams.adoptRequestId(sid, result?.requestId, result?.userMessageId);
      return true;
    } finally {
      state.sending = false;
      if (!state.disposed) evaluate();
      view.meter?.schedule?.();
    }
  }

  // A deep task: the text is the goal, the goal bubble and an empty card host show at once, and
  // the task's card follows from the registry. A refused start gives the text and the chips back.
  async function startAgentTask(sid, typed, message, images, documents) {
    input.value = '';
    state.manualHeight = null;
    resize();
    drafts.delete(sid);
    history.reset();
    hooks.hideHeroChips();
    const bubble = view.list.appendUserBubble({
      text: message,
      images: images.map((i) => ({ id: i.attachmentId, thumbnailDataUrl: i.thumbnailDataUrl })),
      documents: documents.map((d) => ({ documentId: d.documentId, title: d.title, summary: d.summary, coverDataUrl: d.coverDataUrl })),
    });
    if (bubble) {
      const host = document.createElement('div');
      host.className = 'agent-task-host';
      bubble.after(host);
    }
    view.agentStarting = true;
    evaluate();
    try {
      await view.agents.start(sid, message, {
        attachmentIds: images.map((i) => i.attachmentId), documentIds: documents.map((d) => d.documentId), maxSteps: 0,
      });
    } catch (error) {
      view.agentStarting = false;
      if (!sessionStale(sid)) {
        if (!input.value) input.value = typed;
        resize();
        saveDraft();
        hooks.showError(error);
        await hooks.reloadMessages();
      }
      return false;
    }
    view.agentStarting = false;
    if (!sessionStale(sid)) {
      history.remember(message);
      state.images = state.images.filter((i) => !images.includes(i));
      state.documents = state.documents.filter((d) => !documents.includes(d));
      renderChips();
      saveDraft();
      // The stored goal message takes the place of the bubble, and the card moves under it.
      await hooks.reloadMessages();
    }
    return true;
  }

  // The stop key: a turn stops; a task that runs is paused; deliveries with work ahead (and no
  // turn running) are cancelled together.
  async function stopGeneration() {
    const sid = sessionId();
    if (!sid) return;
    view.cancelDeckPrompt?.();
    const task = view.liveTurn || generating() ? null : view.activeTask?.();
    if (task || (!view.liveTurn && !generating() && view.deliveryAhead())) {
      stopBtn.disabled = true;
      try {
        if (task) await view.agents.pause(task.id);
        else await Api.agentDeliveryCancel({ taskId: view.deliveryTask?.()?.id });
      } catch (error) {
        store.toast(error, 'error');
        stopBtn.disabled = false;
      }
      return;
    }
    state.stopping = true;
    stopBtn.disabled = true;
    Promise.resolve(view.streams?.stopJob?.(sid)).catch(() => {});
  }

  // --- Wiring ------------------------------------------------------------------------------

  function setValue(value) {
    input.value = value;
    resize();
    input.setSelectionRange(value.length, value.length);
    saveDraft();
    view.meter?.schedule?.();
  }

  on(input, 'keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      if (!state.sending && !view.voiceActive?.()) sendMessage();
      return;
    }
    const plain = !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey && !e.isComposing;
    if (!plain || input.selectionStart !== input.selectionEnd) return;
    if (e.key === 'ArrowUp' && !input.value.slice(0, input.selectionStart).includes('\n')) {
      const v = history.older(input.value);
      if (v !== null) { e.preventDefault(); setValue(v); }
    } else if (e.key === 'ArrowDown' && !input.value.slice(input.selectionEnd).includes('\n')) {
      const v = history.newer();
      if (v !== null) { e.preventDefault(); setValue(v); }
    }
  });
  on(input, 'input', () => {
    history.reset();
    if (!input.value && state.images.length === 0 && state.documents.length === 0) state.manualHeight = null;
    resize();
    saveDraft();
    evaluate();
    view.meter?.schedule?.();
  });
  on(input, 'blur', () => history.reset());
  on(input, 'paste', (e) => {
    const files = [...(e.clipboardData?.files ?? [])].filter((f) => String(f.type).startsWith('image/'));
    if (files.length === 0 || !stagingAllowed()) return;
    e.preventDefault();
    for (const f of files) stageImage({ file: f });
  });
  on(sendBtn, 'click', () => sendMessage());
  on(stopBtn, 'click', stopGeneration);
  on($('chat-attach-btn'), 'click', (e) => {
    e.stopPropagation();
    const opening = attachMenu.hidden;
    hooks.closeDisclosures?.();
    attachMenu.hidden = !opening;
    $('chat-attach-btn').setAttribute('aria-expanded', String(opening));
  });
  on($('chat-attach-upload'), 'click', () => { closeAttachMenu(); $('chat-file-input').click(); });
  on($('chat-attach-document'), 'click', openPicker);
  on($('chat-file-input'), 'change', (e) => {
    const files = [...(e.target.files ?? [])];
    e.target.value = '';
    for (const f of files) stageFile(f);
  });
  on(strip, 'click', (e) => {
    const rm = e.target.closest('[data-remove]');
    if (rm) { removeChip(rm.dataset.remove); return; }
    const img = e.target.closest('[data-open-image]');
    if (img) openImage(img.dataset.openImage);
  });
  on(strip, 'keydown', (e) => {
    const img = e.target.closest?.('[data-open-image]');
    if (img && (e.key === 'Enter' || e.key === ' ') && !e.target.closest('[data-remove]')) {
      e.preventDefault();
      openImage(img.dataset.openImage);
    }
  });
  wireResize();

  return {
    root,
    input,
    evaluate,
    saveDraft,
    restoreDraft,
    detach,
    releaseStaged,
    stageFiles: (files) => Promise.all([...files].map(stageFile)),
    stagePaths,
    send: sendMessage,
    stop: stopGeneration,
    closeMenus: closeAttachMenu,
    isSending: () => state.sending,
    hasStaged: () => state.images.length > 0 || state.documents.length > 0,
    setMeterHint(hint) { state.meterHint = hint ?? ''; evaluate(); },
    putText(value, { focus = true } = {}) {
      setValue(String(value ?? ''));
      evaluate();
      if (focus) input.focus();
    },
    focus() { input.focus(); },
    get text() { return input.value; },
    dispose({ keepDraft = true } = {}) {
      if (state.disposed) return;
      if (keepDraft) saveDraft();
      const id = sessionId();
      const kept = id && drafts.has(id);
      if (!kept) releaseStaged();
      state.disposed = true;
      clearTimeout(picker.timer);
      picker.seq += 1;
      if (picker.dialog?.open) picker.dialog.close();
      for (const c of cleanups.splice(0)) c();
      document.documentElement.classList.remove('chat-resizing');
    },
  };
}
