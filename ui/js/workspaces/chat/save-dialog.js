// The chat's save dialog: files an answer's text (or a Markdown block, a table, solution cards, an
// agent deliverable) into the local knowledge base, the account's remote knowledge base or object
// storage, and a file card or a picture into the local knowledge base or object storage.
//
// Invariants: one dialog per chat view; a newer opening cancels an older preparation, and the
// submit stays disabled until the opening's target is computed, so Enter never saves to the
// previous target; one save at a time; any failure toasts and leaves the dialog open. The remote
// status is cached for 30 s and read once at a time; files and pictures never offer the remote
// target (the remote tool takes Markdown from answers only).
import { Api } from '../../api.js';
import { attr, html, t, text } from '../../i18n.js';
import { store } from '../../store.js';
import { escapeHtml, icon } from '../../ui.js';
import { copyLink } from '../../storage-profiles.js';
import {
  defaultSaveDirectory, imageExtensionFor, normalizeStorageDirectory, utf8ToBase64,
} from '../../storage-rules.js';

export { defaultSaveDirectory, imageExtensionFor, normalizeStorageDirectory };

const TITLE_MAX = 128;
const CATEGORY_NAME_MAX = 64;
const REMOTE_CACHE_MS = 30000;
const NEW_CATEGORY = '__new__';

// --- Remote status cache ------------------------------------------------------------------------

const remoteCache = { value: null, at: 0, pending: null };

export function forgetRemoteStatus() {
  remoteCache.value = null;
  remoteCache.at = 0;
}

async function remoteStatus(now = Date.now()) {
  if (remoteCache.value && now - remoteCache.at < REMOTE_CACHE_MS) return remoteCache.value;
  if (!remoteCache.pending) {
    remoteCache.pending = Api.knowledgeRemoteStatus().then((status) => {
      remoteCache.value = {
        available: !!status?.available, target: typeof status?.target === 'string' ? status.target : null,
        profileId: status?.profileId ?? null,
      };
      remoteCache.at = Date.now();
      return remoteCache.value;
    }).finally(() => { remoteCache.pending = null; });
  }
  return remoteCache.pending;
}

// --- Pure rules ---------------------------------------------------------------------------------

// The first Markdown heading (levels 1 to 6) outside fenced code, else the question with line
// breaks as spaces cut to 30 characters, else the untitled label.
export function defaultSaveTitle(content, question = '') {
  let fence = null;
  for (const line of String(content ?? '').replace(/\r\n?/g, '\n').split('\n')) {
    const f = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (f) {
      if (!fence) fence = f[1][0];
      else if (f[1][0] === fence) fence = null;
      continue;
    }
    if (fence) continue;
    const h = /^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$/.exec(line);
    if (h && h[1].trim()) return h[1].trim();
  }
  const q = String(question ?? '').replace(/\s*[\r\n]+\s*/g, ' ').trim();
  if (q) return [...q].slice(0, 30).join('');
  return t('gui.chat.untitled');
}

// A storage object name for a title: "\" and "/" become "-", and ".md" is appended unless the
// name already ends so (in any case).
export function storageTextName(title) {
  const name = String(title ?? '').replace(/[\\/]/g, '-');
  return /\.md$/i.test(name) ? name : `${name}.md`;
}

export function fileNameExtension(fileName) {
  const m = /\.([^./\\]+)$/.exec(String(fileName ?? ''));
  return m ? m[1] : '';
}

export function withoutExtension(fileName) {
  return String(fileName ?? '').replace(/\.[^./\\]+$/, '');
}

// --- The dialog ---------------------------------------------------------------------------------

export function createSaveDialog(ctx = {}) {
  let dialog = null;
  let state = null;
  let token = 0;

  const isOpen = () => !!dialog?.open;

  function ensureDialog() {
    if (dialog?.isConnected) return dialog;
    dialog = document.createElement('dialog');
    dialog.className = 'modal-card chat-save-dialog';
    dialog.innerHTML = `<form method="dialog" class="chat-save-form">
      <div class="modal-header"><h2 class="modal-title">${html('gui.chat.save_to_kb')}</h2>
        <button type="button" class="btn btn-icon btn-ghost" data-act="close" ${attr('aria-label', 'gui.close')}>${icon('x', 15)}</button></div>
      <div class="modal-body">
        <label class="chat-save-field"><span>${html('gui.chat.save_modal_title_label')}</span>
          <input type="text" class="input chat-save-title" maxlength="${TITLE_MAX}"></label>
        <p class="chat-save-meta"></p>
        <div class="chat-save-targets" role="group" ${attr('aria-label', 'gui.chat.save_modal_target')}>
          <button type="button" class="btn btn-sm" data-target="local">${html('gui.chat.save_modal_target_local')}</button>
          <button type="button" class="btn btn-sm" data-target="remote">${html('gui.chat.save_modal_target_remote')}</button>
          <button type="button" class="btn btn-sm" data-target="storage">${html('gui.chat.save_modal_target_storage')}</button>
        </div>
        <p class="chat-save-storage-hint" hidden>${html('gui.chat.save_storage_unavailable')}</p>
        <div class="chat-save-category-group">
          <label class="chat-save-field"><span>${html('gui.chat.save_modal_category')}</span><select class="input chat-save-category"></select></label>
          <label class="chat-save-field chat-save-new-category" hidden><span>${html('gui.chat.save_modal_new_category_name')}</span>
            <input type="text" class="input chat-save-new-category-name" maxlength="${CATEGORY_NAME_MAX}"></label>
        </div>
        <div class="chat-save-storage-group" hidden>
          <label class="chat-save-field"><span>${html('gui.chat.save_modal_storage_profile')}</span><select class="input chat-save-profile"></select></label>
          <label class="chat-save-field"><span>${html('gui.chat.save_modal_storage_directory')}</span><input type="text" class="input chat-save-directory"></label>
        </div>
      </div>
      <div class="modal-footer"><button type="button" class="btn" data-act="cancel">${html('gui.cancel')}</button>
        <button type="submit" class="btn btn-primary chat-save-submit" disabled>${html('gui.save')}</button></div></form>`;
    document.body.append(dialog);
    const q = (s) => dialog.querySelector(s);
    q('[data-act="close"]').addEventListener('click', close);
    q('[data-act="cancel"]').addEventListener('click', close);
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); close(); });
    dialog.addEventListener('close', () => { if (state) forget(); });
    q('.chat-save-form').addEventListener('submit', (e) => { e.preventDefault(); submit(); });
    q('.chat-save-targets').addEventListener('click', (e) => {
      const b = e.target.closest('[data-target]');
      if (b && !b.disabled && state?.ready) chooseTarget(b.dataset.target);
    });
    q('.chat-save-category').addEventListener('change', () => {
      q('.chat-save-new-category').hidden = q('.chat-save-category').value !== NEW_CATEGORY || state?.target !== 'local';
    });
    return dialog;
  }

  function forget() {
    state = null;
    token++;
    if (dialog) {
      dialog.querySelector('.chat-save-category').disabled = false;
      dialog.querySelector('.chat-save-submit').disabled = true;
    }
  }

  function close() {
    forget();
    if (dialog?.open) dialog.close();
  }

  function questionBefore(messageId) {
    const messages = ctx.getMessages?.() ?? [];
    const at = messages.findIndex((m) => m.id === messageId);
    const before = at < 0 ? messages : messages.slice(0, at);
    return [...before].reverse().find((m) => m.role === 'user')?.content ?? '';
  }

  // source: { kind: 'answer' | 'file' | 'picture' | 'deliverable', ... }
  function open(source, { title, meta }) {
    ensureDialog();
    const mine = ++token;
    state = { source, target: 'local', ready: false, inFlight: false, remote: false, storage: false, profiles: [] };
    const q = (s) => dialog.querySelector(s);
    const input = q('.chat-save-title');
    input.value = [...String(title ?? '')].slice(0, TITLE_MAX).join('');
    q('.chat-save-meta').innerHTML = meta;
    q('.chat-save-submit').disabled = true;
    q('.chat-save-new-category').hidden = true;
    q('.chat-save-new-category-name').value = '';
    q('.chat-save-category').innerHTML = '';
    if (!dialog.open) dialog.showModal();
    input.focus();
    input.select();
    prepare(mine).catch((error) => {
      if (mine === token) store.toast(error, 'error');
    });
  }

  async function prepare(mine) {
    const current = () => mine === token && state;
    const allowRemote = state.source.kind === 'answer';
    let status = null;
    if (allowRemote) {
      try {
        status = await remoteStatus();
      } catch {
        status = null; // only hides the remote target
      }
      if (!current()) return;
    }
    const signedIn = !!store.get('vaultStatus')?.account_connected;
    state.remote = allowRemote && signedIn && !!status?.available;
    let profiles = [];
    try {
      const listed = await Api.storageProfilesList();
      profiles = (Array.isArray(listed) ? listed : (listed?.profiles ?? [])).filter((p) => p?.hasSecret);
    } catch {
      profiles = [];
    }
    if (!current()) return;
    state.profiles = profiles;
    state.storage = profiles.length > 0;
    const last = status?.target;
    state.target = (last === 'remote' && state.remote) || (last === 'storage' && state.storage) ? last : 'local';
    fillStorage();
    drawTargets();
    await fillCategories(mine);
    if (!current()) return;
    state.ready = true;
    dialog.querySelector('.chat-save-submit').disabled = false;
  }

  function fillStorage() {
    const select = dialog.querySelector('.chat-save-profile');
    select.innerHTML = state.profiles.map((p) => `<option value="${escapeHtml(p.id)}">${escapeHtml(p.name ?? p.bucket ?? p.id)}</option>`).join('');
    const preferred = state.profiles.find((p) => p.isDefault) ?? state.profiles[0];
    if (preferred) select.value = preferred.id;
    dialog.querySelector('.chat-save-directory').value = defaultSaveDirectory();
  }

  function drawTargets() {
    const q = (s) => dialog.querySelector(s);
    const remote = q('[data-target="remote"]');
    remote.hidden = !state.remote;
    const storage = q('[data-target="storage"]');
    storage.disabled = !state.storage;
    q('.chat-save-storage-hint').hidden = state.storage;
    for (const b of q('.chat-save-targets').querySelectorAll('[data-target]')) {
      b.classList.toggle('is-active', b.dataset.target === state.target);
      b.setAttribute('aria-pressed', String(b.dataset.target === state.target));
    }
    q('.chat-save-storage-group').hidden = state.target !== 'storage';
    q('.chat-save-category-group').hidden = state.target === 'storage';
  }

  async function chooseTarget(target) {
    if (!state || target === state.target) return;
    state.target = target;
    drawTargets();
    Api.knowledgeRemoteSetTarget({ target }).then(() => {
      if (remoteCache.value) remoteCache.value = { ...remoteCache.value, target };
    }, () => { /* remembering is best effort */ });
    const mine = token;
    state.ready = false;
    dialog.querySelector('.chat-save-submit').disabled = true;
    await fillCategories(mine);
    if (mine !== token || !state) return;
    state.ready = true;
    dialog.querySelector('.chat-save-submit').disabled = false;
  }

  async function fillCategories(mine) {
    const select = dialog.querySelector('.chat-save-category');
    dialog.querySelector('.chat-save-new-category').hidden = true;
    if (state.target === 'storage') return;
    if (state.target === 'remote') {
      select.innerHTML = `<option value="0">${escapeHtml(t('gui.chat.save_modal_uncategorized'))}</option><option disabled>${escapeHtml(t('gui.chat.save_remote.loading_categories'))}</option>`;
      let categories = [];
      try {
        const listed = await Api.knowledgeCategoryList();
        categories = Array.isArray(listed) ? listed : (listed?.categories ?? []);
      } catch (error) {
        if (mine === token) store.toast(error, 'error');
      }
      if (mine !== token || !state) return;
      select.innerHTML = `<option value="0">${escapeHtml(t('gui.chat.save_modal_uncategorized'))}</option>` +
        categories.map((c) => `<option value="${escapeHtml(c.id)}">${escapeHtml(c.name ?? '')}</option>`).join('');
      return;
    }
    let categories = [];
    try {
      categories = (await Api.categoriesList())?.categories ?? [];
    } catch {
      categories = [];
    }
    if (mine !== token || !state) return;
    select.innerHTML = `<option value="">${escapeHtml(t('gui.chat.save_modal_uncategorized'))}</option>` +
      categories.map((c) => `<option value="${escapeHtml(c.name)}" data-id="${escapeHtml(c.id)}">${escapeHtml(c.name)}</option>`).join('') +
      `<option value="${NEW_CATEGORY}">${escapeHtml(t('gui.chat.save_modal_new_category'))}</option>`;
    const chosen = (ctx.getSession?.()?.categoryIds ?? []).map(String);
    if (chosen.length === 1) {
      const match = categories.find((c) => String(c.id) === chosen[0]);
      if (match) select.value = match.name;
    }
  }

  async function submit() {
    if (!state?.ready || state.inFlight) return;
    const q = (s) => dialog.querySelector(s);
    const titleInput = q('.chat-save-title');
    const title = titleInput.value.trim();
    if (!title) { titleInput.focus(); return; }
    const mine = token;
    const source = state.source;
    const target = state.target;
    state.inFlight = true;
    const button = q('.chat-save-submit');
    button.disabled = true;
    q('.chat-save-category').disabled = true;
    try {
      if (target === 'storage') {
        await saveToStorage(source, title);
      } else if (target === 'remote') {
        await saveToRemote(source, title, Number(q('.chat-save-category').value) || 0);
      } else {
        let category = q('.chat-save-category').value;
        if (category === NEW_CATEGORY) {
          const name = q('.chat-save-new-category-name').value.trim();
          if (!name) { q('.chat-save-new-category-name').focus(); return; }
          await Api.categoriesCreate({ name: name.slice(0, CATEGORY_NAME_MAX) });
          category = name;
        }
        await saveToLocal(source, title, category || null);
      }
      if (mine === token) close();
    } catch (error) {
      store.toast(error, 'error');
    } finally {
      if (mine === token && state) {
        state.inFlight = false;
        button.disabled = false;
        q('.chat-save-category').disabled = false;
      }
    }
  }

  const viewAction = (documentId) => ({
    label: text('gui.chat.save_modal_view_doc'),
    onClick: () => store.openDocument(documentId, { mode: 'read' }),
  });

  async function saveToLocal(source, title, category) {
    if (source.kind === 'file' || source.kind === 'picture') {
      const result = source.kind === 'file'
        ? await Api.chatFileSaveToKb({ fileId: source.fileId, title, category })
        : await Api.chatAttachmentSaveToKb({ attachmentId: source.attachmentId, title, category });
      const documentId = result?.documentId;
      source.onSaved?.({ target: 'local', documentId });
      store.toast(text(result?.existing ? 'gui.chat.file_already_in_kb' : 'gui.chat.save_modal_success'), 'success', 5000, documentId ? viewAction(documentId) : null);
      return;
    }
    const created = await Api.docsCreateFromText({ title, markdown: source.content, category });
    const documentId = created?.documentId ?? created?.document_id;
    source.onSaved?.({ target: 'local', documentId });
    store.toast(text('gui.chat.save_modal_success'), 'success', 5000, documentId ? viewAction(documentId) : null);
  }

  async function saveToRemote(source, title, categoryId) {
    const result = await Api.knowledgeArticleSave({ input: { title, contentMd: source.content, categoryId, publish: true } });
    source.onSaved?.({ target: 'remote' });
    const key = result?.existed ? 'gui.chat.save_remote.existed'
      : (result?.status === 'draft' ? 'gui.chat.save_remote.draft' : 'gui.chat.save_modal_success');
    store.toast(text(key), 'success', 5000);
    if (result?.ragEnabled === false) store.toast(text('gui.chat.save_remote.rag_disabled_hint'), 'info', 6000);
  }

  async function saveToStorage(source, title) {
    const profileId = dialog.querySelector('.chat-save-profile').value;
    const directory = normalizeStorageDirectory(dialog.querySelector('.chat-save-directory').value);
    const base = title.replace(/[\\/]/g, '-');
    let name;
    let payload;
    if (source.kind === 'answer' || source.kind === 'deliverable') {
      name = storageTextName(title);
      payload = { kind: 'inline', base64: utf8ToBase64(source.content), mime: 'text/markdown' };
    } else if (source.kind === 'file') {
      const ext = fileNameExtension(source.fileName);
      name = `${base}${ext ? `.${ext}` : ''}`;
      payload = { kind: 'chatFile', id: source.fileId };
    } else {
      name = `${base}.${imageExtensionFor(source.mime ?? 'image/png')}`;
      payload = { kind: 'chatAttachment', id: source.attachmentId };
    }
    const result = await Api.storagePutBytes({ profileId, key: `${directory}${name}`, source: payload });
    const key = result?.key ?? `${directory}${name}`;
    source.onSaved?.({ target: 'storage', key });
    store.toast(text('gui.chat.save_storage_success', { key }), 'success', 8000, result?.url ? {
      label: text('gui.storage.copy_link'), onClick: () => copyLink(result.url),
    } : null);
  }

  return {
    isOpen,
    close,
    get state() { return state; },
    // An answer's text, a block of it, or explicit content (solution cards). A stored answer
    // without text opens only with explicit content.
    openForAnswer({ messageId, content = null, title = null, onSaved = null }) {
      const m = (ctx.getMessages?.() ?? []).find((x) => x.id === messageId);
      const body = content ?? ctx.answerText?.(m) ?? '';
      if (!String(body).trim()) return false;
      const chosen = title || defaultSaveTitle(body, questionBefore(messageId));
      open({ kind: 'answer', messageId, content: body, onSaved }, {
        title: chosen, meta: html('gui.chat.save_modal_word_count', { count: [...body].length }),
      });
      return true;
    },
    openForFile({ fileId, fileName, onSaved = null }) {
      open({ kind: 'file', fileId, fileName, onSaved }, {
        title: withoutExtension(fileName), meta: html('gui.chat.save_file_meta', { name: fileName ?? '' }),
      });
    },
    openForPicture({ attachmentId, mime, onSaved = null }) {
      open({ kind: 'picture', attachmentId, mime, onSaved }, {
        title: t('gui.chat.image_default_title'), meta: html('gui.chat.save_image_meta'),
      });
    },
    openForDeliverable({ taskId, title = '', goal = '', content, onSaved = null }) {
      open({ kind: 'deliverable', taskId, content, onSaved }, {
        title: title || defaultSaveTitle(content, goal), meta: html('gui.chat.save_modal_word_count', { count: [...String(content ?? '')].length }),
      });
    },
    dispose() {
      close();
      dialog?.remove();
      dialog = null;
    },
  };
}
