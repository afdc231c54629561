// The page-free rules of the remote sources: dataset upload values and their addresses, the
// date-time and multiple-choice forms of the record editor, the knowledge-server address
// preview, the web search crawl window and default provider, and which engine packages are in
// use.

// Where uploaded dataset files are served from when the upload answer names no address.
export const DATA_FILE_ORIGIN = 'https://files.corvane.com';
const IMAGE_NAME = /\.(jpe?g|png|gif|bmp|webp)(\?.*)?$/i;

// A stored upload value: an object, its JSON text, or a bare file name.
export function uploadValue(value) {
  if (value && typeof value === 'object' && !Array.isArray(value)) return value;
  if (typeof value === 'string' && value.trim()) {
    try {
      const parsed = JSON.parse(value);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) return parsed;
    } catch { /* a bare name */ }
    return { name: value.trim() };
  }
  return null;
}

export function isImageUpload(u) {
  if (!u) return false;
  return /^image\//i.test(u.mime ?? '') || IMAGE_NAME.test(u.name ?? '') || IMAGE_NAME.test(u.original ?? '');
}

// The address of an upload (or of its thumbnail).
export function uploadUrl(u, { thumbnail = false } = {}) {
  if (!u) return '';
  if (!thumbnail && /^https?:\/\//i.test(u.url ?? '')) return u.url;
  if (thumbnail && /^https?:\/\//i.test(u.thumbnail ?? '')) return u.thumbnail;
  const name = u.name ?? '';
  if (/^(https?:|data:)/i.test(name)) return name;
  let key = name.replace(/^\/+/, '');
  if (!key.includes('/')) key = `corvane/dynamic/${key}`;
  if (thumbnail && isImageUpload(u) && !/_thumb(\.[^./]*)?$/.test(key)) {
    const slash = key.lastIndexOf('/');
    const base = key.slice(slash + 1).replace(/\.[^.]*$/, '');
    key = `${key.slice(0, slash + 1)}${base}_thumb.jpg`;
  }
  return `${DATA_FILE_ORIGIN}/${key.split('/').map(encodeURIComponent).join('/')}`;
}

// A date-time value as the local "YYYY-MM-DDTHH:MM" of a datetime-local field.
export function localDateTimeValue(value) {
  const v = String(value ?? '').trim();
  if (!v) return '';
  if (/(Z|[+-]\d{2}:\d{2})$/i.test(v)) {
    const d = new Date(v);
    if (Number.isNaN(d.getTime())) return '';
    const pad = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
  }
  return v.replace(' ', 'T').slice(0, 16);
}

// The choices a stored multiple choice holds: split at "," when it has one, else at "、".
export function multiChoiceParts(value) {
  if (Array.isArray(value)) return value.map((x) => String(typeof x === 'object' ? x?.value ?? x?.id ?? '' : x).trim()).filter(Boolean);
  const s = String(value ?? '');
  return s.split(s.includes(',') ? ',' : '、').map((x) => x.trim()).filter(Boolean);
}

export const LOCAL_BASE = 'http://127.0.0.1:8080';

// The address a typed endpoint resolves to: "/mcp/v1" when empty; http(s) addresses unchanged;
// anything else joined with one "/" to the platform base.
export function resolvedEndpointPreview(endpoint, statusResolved) {
  const typed = (endpoint ?? '').trim() || '/mcp/v1';
  if (/^https?:\/\//i.test(typed)) return typed;
  const base = (statusResolved || LOCAL_BASE).replace(/\/mcp\/v1\/?$/, '').replace(/\/+$/, '');
  return `${base}/${typed.replace(/^\/+/, '')}`;
}

export const CRAWL_MIN = 1;
export const CRAWL_MAX = 60;

export function providerForLocale(locale) { return /^zh/i.test(locale ?? '') ? 'bocha' : 'serper'; }

// The crawl window typed in the field, or null when it is not a whole number from 1 to 60.
export function crawlWindowValue(textValue) {
  const v = String(textValue ?? '').trim();
  if (!/^\d+$/.test(v)) return null;
  const n = Number(v);
  return n >= CRAWL_MIN && n <= CRAWL_MAX ? n : null;
}

// The engine packages in use, from the chat provider, the chat model status, the retrieval and
// rerank status and the performance settings.
export function enginesInUse({ providers = [], chat = null, rag = null, rerank = null, perf = {}, engines = [] }) {
  const used = new Set();
  const chatProvider = providers.find((p) => p.is_active && (!p.model_type || p.model_type === 'chat'));
  const localChat = !chatProvider || chatProvider.provider_type === 'local';
  if (localChat && chat?.engineKind === 'llama') {
    used.add('llama');
    if (chat.engine?.backend === 'gpu') {
      const device = String(chat.engine.device ?? '').toLowerCase();
      const ready = (id) => engines.some((e) => e.id === id && e.state === 'ready');
      if (device.includes('vulkan')) used.add('llama-vulkan');
      else if (device.includes('cuda') || device.includes('nvidia')) {
        if (ready('llama-cuda12')) used.add('llama-cuda12');
        else if (ready('llama-cuda13')) used.add('llama-cuda13');
      }
    }
  }
  if (rag?.modelId || rerank?.enabled) {
    used.add('ort');
    const performance = perf?.performance ?? {};
    if ((performance.accelerator && performance.accelerator !== 'cpu') || String(performance.rerankDevice ?? '').startsWith('gpu:')) used.add('ort-directml');
  }
  return used;
}
