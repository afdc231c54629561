// The rules of the settings page that need no page: the checks of the General tab's fields and
// the order of the Models tab's cards. Kept apart so that they can be tested without a browser.

export const JOBS_MIN = 1;
export const JOBS_MAX = 256;
export const JOBS_SHOWN_WHEN_UNSET = 4;

// The platform server the program talks to when no other is configured (a setting of the build).
export const PLATFORM_ORIGIN = 'https://platform.lorvex.app';

function parseUrl(value) {
  try { return new URL(value); } catch { return null; }
}

// Empty is valid; otherwise http, https or socks5 with a host and no credentials, query or fragment.
export function proxyIsValid(value) {
  const v = String(value ?? '').trim();
  if (v === '') return true;
  const u = parseUrl(v);
  if (!u || !['http:', 'https:', 'socks5:'].includes(u.protocol) || !u.hostname) return false;
  return u.username === '' && u.password === '' && u.search === '' && u.hash === '' && !v.includes('?') && !v.includes('#');
}

export function serverOriginIsValid(value) {
  const u = parseUrl(String(value ?? '').trim());
  return !!u && ['http:', 'https:'].includes(u.protocol) && !!u.hostname;
}

// The workers field after a change: not a safe integer or below 1 gives 4, above 256 gives 256.
export function normalizeJobs(value) {
  const n = Number(value);
  if (!Number.isSafeInteger(n) || n < JOBS_MIN) return JOBS_SHOWN_WHEN_UNSET;
  return Math.min(n, JOBS_MAX);
}

// Whether an origin is the built-in platform server (or none is set).
export const isDefaultOrigin = (origin) => !origin || String(origin).replace(/\/+$/u, '') === PLATFORM_ORIGIN;

// The model types of the Models tab, `all` first.
export const MODEL_TABS = ['all', 'chat', 'embedding', 'rerank', 'decision', 'image', 'video', 'speech'];

export const modelTypeOf = (p) => p?.modelType ?? p?.model_type ?? 'chat';
export const isActive = (p) => !!(p?.is_active ?? p?.isActive);
const vendorOf = (name) => (String(name).includes(' · ') ? String(name).split(' · ')[0] : '');
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// Type order of MODEL_TABS (unknown types last), then vendor (cards without one first), then name.
export function sortCards(cards) {
  const typeRank = (c) => {
    const i = MODEL_TABS.indexOf(modelTypeOf(c));
    return i < 0 ? MODEL_TABS.length : i;
  };
  return [...cards].sort((a, b) => typeRank(a) - typeRank(b)
    || collator.compare(vendorOf(a.name), vendorOf(b.name))
    || collator.compare(String(a.name), String(b.name)));
}

