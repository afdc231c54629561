// Pure rules of the chat workspace and its composer: which session opens, how the provider list is
// assembled, how a stored thinking effort maps onto the levels a model offers, the model pill's
// text, the cache badge, the web-search cycle, the status pill, and the composer's attachment
// limits and file-type routing. Nothing here touches the page or the back end, so every rule can
// be checked on its own; the callers pass plain records in and draw what comes out.

export const LOCAL_CHAT_ENTRIES = Object.freeze([
  Object.freeze({ id: 'local-chat-model', model: 'qwen3.5-0.8b-gguf', labelKey: 'gui.chat_model.opt_local' }),
  Object.freeze({ id: 'local-chat-model-2b', model: 'qwen3.5-2b-rag-finetune-v2-gguf', labelKey: 'gui.chat_model.opt_local_2b' }),
  Object.freeze({ id: 'local-chat-model-4b', model: 'qwen3.5-4b-gguf', labelKey: 'gui.chat_model.opt_local_4b' }),
]);
export const LOCAL_CHAT_IDS = new Set(LOCAL_CHAT_ENTRIES.map((e) => e.id));
export const LOCAL_4B_MODEL = LOCAL_CHAT_ENTRIES[2].model;
const LISTED_TYPES = new Set(['openai_compatible', 'local', 'corvane_platform']);

export const THINKING_LEVELS = Object.freeze(['off', 'on', 'low', 'medium', 'high', 'max']);
export const WEB_SEARCH_MODES = Object.freeze(['auto', 'on', 'off']);

export const DEFAULT_ATTACHMENT_LIMIT = 4;
export const DOCUMENT_LIMIT = 3;
export const FILE_BYTES_LIMIT = 10 * 1024 * 1024;
export const MESSAGE_IMAGE_BYTES_LIMIT = 64 * 1024 * 1024;
export const IMAGE_EXTENSIONS = Object.freeze(['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp']);
export const DOCUMENT_EXTENSIONS = Object.freeze(['pdf', 'txt', 'md', 'markdown', 'json', 'csv', 'log', 'yaml', 'yml', 'xml', 'html']);
const IMAGE_SET = new Set(IMAGE_EXTENSIONS);
const DOCUMENT_SET = new Set(DOCUMENT_EXTENSIONS);

// --- Sessions --------------------------------------------------------------------------------

// The session to open: the requested one, else a generating one, else the last opened, else the
// first of the list; null means a new session has to be created.
export function chooseSessionId({ sessions = [], requestedId = null, generatingIds = [], lastOpenedId = null } = {}) {
  const ids = new Set((sessions ?? []).map((s) => s?.id).filter((id) => id !== undefined && id !== null));
  if (requestedId && ids.has(requestedId)) return requestedId;
  for (const id of generatingIds ?? []) if (ids.has(id)) return id;
  if (lastOpenedId && ids.has(lastOpenedId)) return lastOpenedId;
  const first = (sessions ?? []).find((s) => s?.id !== undefined && s?.id !== null);
  return first ? first.id : null;
}

export function webSearchModeOf(session) {
  const mode = session?.webSearchMode;
  if (WEB_SEARCH_MODES.includes(mode)) return mode;
  return session?.webSearch ? 'on' : 'off';
}

export function nextWebSearchMode(mode) {
  const i = WEB_SEARCH_MODES.indexOf(mode);
  return WEB_SEARCH_MODES[(i < 0 ? 0 : i + 1) % WEB_SEARCH_MODES.length];
}

// Cache badge of one session row: figures from the loaded answers of the open session when any
// reports cached tokens, else from the session's own totals; null when there is nothing to show.
// Cached tokens are capped at the prompt tokens, so the share never exceeds 100%.
export function cacheBadge(session, messages = null) {
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  if (Array.isArray(messages)) {
    let input = 0;
    let cached = 0;
    let seen = false;
    for (const m of messages) {
      if (m?.role !== 'assistant') continue;
      const c = num(m?.usage?.cachedTokens);
      if (c === null) continue;
      const p = Math.max(0, num(m.usage.promptTokens) ?? 0);
      seen = true;
      input += p;
      cached += Math.max(0, Math.min(c, p));
    }
    if (seen && input > 0) return { input, cached, percent: Math.round((100 * cached) / input) };
    if (seen) return null;
  }
  const prompt = num(session?.promptTokens);
  if (prompt === null || prompt <= 0) return null;
  const cached = Math.max(0, Math.min(num(session?.cachedTokens) ?? 0, prompt));
  return { input: prompt, cached, percent: Math.round((100 * cached) / prompt) };
}

// --- Providers and models ----------------------------------------------------------------------

// The provider list of the model menu: the three on-device entries first, then the stored chat
// providers of a listed type (a stored record under an on-device id is not listed twice). The
// on-device entries are active only while no listed remote provider is; then the one whose model
// the engine reports is active, the 0.8B entry when the reported model is neither other one.
export function assembleProviders(stored = [], localModelId = null) {
  const remote = (stored ?? []).filter((p) => p && !LOCAL_CHAT_IDS.has(p.id) &&
    LISTED_TYPES.has(p.provider_type) && (p.modelType ?? p.model_type ?? 'chat') === 'chat');
  const remoteActive = remote.some((p) => p.provider_type !== 'local' && Number(p.is_active) === 1);
  const match = LOCAL_CHAT_ENTRIES.find((e) => e.model === localModelId && e.id !== 'local-chat-model');
  const activeLocal = remoteActive ? null : (match ? match.id : 'local-chat-model');
  const locals = LOCAL_CHAT_ENTRIES.map((e) => ({
    id: e.id, name: '', labelKey: e.labelKey, model_name: e.model, provider_type: 'local',
    is_active: e.id === activeLocal ? 1 : 0, supportsVision: false, onDevice: true,
  }));
  const rest = remote.map((p) => ({ ...p, is_active: Number(p.is_active) === 1 ? 1 : 0, supportsVision: p.supportsVision === true }));
  if (activeLocal) for (const p of rest) if (p.provider_type === 'local') p.is_active = 0;
  return [...locals, ...rest];
}

export function activeProviderOf(list = []) {
  return (list ?? []).find((p) => Number(p?.is_active) === 1) ?? null;
}

export const isOnDevice = (provider) => !!provider && (provider.onDevice === true || LOCAL_CHAT_IDS.has(provider.id));
export const isManaged = (provider) => provider?.provider_type === 'corvane_platform';

// The model id of the on-device entry, as the local model selection flow takes it (none for 0.8B).
export function localSelectionModel(entryId) {
  if (entryId === 'local-chat-model-2b') return LOCAL_CHAT_ENTRIES[1].model;
  if (entryId === 'local-chat-model-4b') return LOCAL_CHAT_ENTRIES[2].model;
  return null;
}

// The effort a non-managed model runs with, given the stored effort and the offered levels.
export function nearestThinkingEffort(effort, levels = []) {
  const offered = (levels ?? []).filter((l) => typeof l === 'string');
  if (offered.includes(effort)) return effort;
  if (effort === 'off') return offered.find((l) => l !== 'off') ?? 'off';
  if (offered.includes('on')) return 'on';
  if (effort === 'on' && offered.includes('medium')) return 'medium';
  if (offered.includes('high')) return 'high';
  return offered.length ? offered[offered.length - 1] : 'off';
}

// The effort in force: the session's own, else the default; a managed model falls back to its
// default when the effort is not one of its levels, every other model takes the nearest level.
export function effortInForce({ sessionEffort = null, defaultEffort = null, levels = [], managed = false } = {}) {
  const wanted = sessionEffort ?? defaultEffort ?? 'off';
  if (!levels || levels.length === 0) return wanted;
  if (managed) return levels.includes(wanted) ? wanted : (defaultEffort ?? levels[0]);
  return nearestThinkingEffort(wanted, levels);
}

// A name longer than the limit keeps its first (limit - 9) characters, an ellipsis and its last 8.
export function middleShorten(name, limit) {
  const chars = Array.from(String(name ?? ''));
  if (chars.length <= limit) return chars.join('');
  return `${chars.slice(0, Math.max(0, limit - 9)).join('')}…${chars.slice(-8).join('')}`;
}

// Model pill text; `providerName` is already the displayed name (the on-device label when empty),
// `effortLabel` the label of the effort in force.
export function modelPillText({ providerName = '', effort = 'off', effortLabel = '', grounded = false } = {}) {
  const thinking = !!effort && effort !== 'off';
  let out = middleShorten(providerName, thinking ? 18 : 22);
  if (thinking) out += ` · 💡${effortLabel}`;
  return `${out} · ${grounded ? '📚' : '💬'}`;
}

// --- Status pill -----------------------------------------------------------------------------

// Why passages lack embeddings, as `rag_status` names it, and the text that explains it.
const EMBEDDINGS_MISSING_KEYS = {
  noModel: 'gui.chat.embeddings_missing_no_model',
  modelDownloading: 'gui.chat.embeddings_missing_downloading',
  engineNotLoaded: 'gui.chat.embeddings_missing_engine',
  indexing: 'gui.chat.embeddings_missing_indexing',
};

// The index coverage of a `rag_status` record: passages searchable by keyword (every chunked
// passage), those of them that also have an embedding, and the [key, params] of the reason the
// others lack one (null when none does or the record gives no reason).
export function indexCoverage(status) {
  const keyword = Number(status?.totalChunks) || 0;
  const embedded = Math.min(Number(status?.indexedChunks) || 0, keyword);
  const key = embedded < keyword ? EMBEDDINGS_MISSING_KEYS[status?.embeddingsMissing] : undefined;
  return { keyword, embedded, reason: key ? [key, {}] : null };
}

// State and texts of the title-bar pill from `rag_status` and the last retrieval's degraded flag;
// texts are returned as [key, params] pairs for the caller to render. The label counts the
// keyword-searchable passages and those with embeddings apart.
export function statusPillModel(status, degraded = false) {
  const mb = (v) => Math.round(((Number(v) || 0) / 1048576) * 10) / 10;
  if (!status || status.loading) {
    return { state: 'busy', text: ['gui.chat.index_loading', {}], details: degraded ? [['gui.chat.degraded', {}]] : [], modelHint: false };
  }
  const builtIn = status.source !== 'external';
  const mstate = status.modelState;
  const coverage = indexCoverage(status);
  const indexed = coverage.embedded;
  const total = coverage.keyword;
  let state = 'ok';
  let text = ['gui.chat.index_progress', { indexed, total }];
  const details = [];
  let modelHint = false;
  if (builtIn && mstate === 'verifying') {
    state = 'busy';
    text = ['gui.rag.model_verifying', {}];
  } else if (builtIn && mstate === 'downloading') {
    state = 'busy';
    text = ['gui.rag.model_downloading', { done: mb(status.downloadedBytes), total: mb(status.totalBytes) }];
  } else if (builtIn && (mstate === 'error' || mstate === 'absent')) {
    state = 'warn';
    const problem = mstate === 'error' ? ['gui.rag.model_error', { reason: String(status.modelError ?? '') }] : ['gui.chat.model_absent', {}];
    details.push(problem);
    // With passages indexed the label keeps their counts; the model problem is in the details.
    if (!total) text = problem;
    modelHint = true;
  }
  if (indexed < total) {
    if (state === 'ok') state = 'warn';
    details.push(['gui.chat.index_incomplete_hint', {}]);
    // A model problem already listed above is the reason: it is not said twice.
    if (coverage.reason && !modelHint) details.push(coverage.reason);
    const err = status.indexError ?? null;
    if (err) details.push(['gui.rag.index_error', { reason: String(err) }]);
  }
  if (degraded) {
    if (state === 'ok') state = 'warn';
    details.unshift(['gui.chat.degraded', {}]);
  }
  return { state, text, details, modelHint };
}

// --- Composer limits -------------------------------------------------------------------------

export function attachmentLimit(config) {
  const v = config?.maxAttachmentImages;
  return typeof v === 'number' && Number.isFinite(v) && v >= 1 ? Math.floor(v) : DEFAULT_ATTACHMENT_LIMIT;
}

// Everything that counts against the per-message limit: images that did not fail (scanned pages
// included) and document chips.
export function attachmentCount(images = [], documents = []) {
  return (images ?? []).filter((i) => !i.failed).length + (documents ?? []).length;
}

export function imageBytes(images = []) {
  return (images ?? []).filter((i) => !i.failed).reduce((sum, i) => sum + (Number(i.size) || 0), 0);
}

export function extensionOf(name) {
  const s = String(name ?? '');
  const base = s.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  return dot < 0 ? '' : base.slice(dot + 1).toLowerCase();
}

// 'image', 'document' or null (refused) for a file name or path.
export function routeFileType(name) {
  const ext = extensionOf(name);
  if (IMAGE_SET.has(ext)) return 'image';
  if (DOCUMENT_SET.has(ext)) return 'document';
  return null;
}

export const FILE_ACCEPT = [...IMAGE_EXTENSIONS, ...DOCUMENT_EXTENSIONS].map((e) => `.${e}`).join(',');

// Why a file cannot be staged, checked before any call; null when it may go ahead. Dropped paths
// carry no size and are checked against the count only.
export function stagingRefusal({ images = [], documents = [], limit = DEFAULT_ATTACHMENT_LIMIT, size = null } = {}) {
  if (attachmentCount(images, documents) >= limit) return ['gui.chat.attach_limit', { count: limit }];
  if (size !== null && size !== undefined) {
    if (size > FILE_BYTES_LIMIT) return ['gui.chat.attach_too_large', {}];
    if (imageBytes(images) + size > MESSAGE_IMAGE_BYTES_LIMIT) return ['gui.chat.attach_budget', {}];
  }
  return null;
}

// --- Input height ----------------------------------------------------------------------------

export const INPUT_MIN_HEIGHT = 38;
export const INPUT_AUTO_MAX = 180;
export const INPUT_MANUAL_MIN = 40;

export const autoInputHeight = (contentHeight) => Math.max(INPUT_MIN_HEIGHT, Math.min(INPUT_AUTO_MAX, Math.ceil(Number(contentHeight) || 0)));
export const manualInputMax = (windowHeight) => Math.max(120, Math.min((Number(windowHeight) || 0) / 2, 480));
export const manualInputHeight = (wanted, windowHeight) => Math.max(INPUT_MANUAL_MIN, Math.min(manualInputMax(windowHeight), Number(wanted) || 0));

// The first status line of a new turn's bubble: retrieval for a grounded session, web search when
// the session always searches, else none.
export function turnStatusKey(session) {
  if (session?.groundedOnly) return 'gui.chat.retrieving';
  if (webSearchModeOf(session) === 'on') return 'gui.chat.web_searching';
  return null;
}
