// Message catalogue binding: catalogue loading through i18n_get, lookup with {name}
// placeholders, message descriptors ({$i18n, params}) that modules keep instead of rendered text,
// elements bound to a key that re-translate after a language change, and locale switching.
// The page carries no catalogue of its own: a failed load stops start-up at the reload prompt.
import { commandMethods } from './generated/commands.js';

import { escapeText } from './format.js';

const state = {
  preference: 'auto',
  locale: 'en-US',
  messages: new Map(),
  ready: false,
  chain: Promise.resolve(),
  listeners: new Set(),
  bound: new WeakMap(),
  boundElements: new Set(),
  observer: null,
};

const FAMILIES = {
  status: 'state', eligibility: 'state', binding_status: 'state', save_status: 'state',
  saveStatus: 'state', index_status: 'state', indexStatus: 'state',
  data_boundary: 'boundary', provider_type: 'provider', kind: 'version',
  operation: 'operation', operation_result: 'operation', remote_decision: 'operation',
  decision: 'operation', recommended_action: 'operation', recommendedAction: 'operation',
};
const BINDINGS = ['aria-label', 'title', 'placeholder', 'alt'];
const PLACEHOLDER = /\{([a-zA-Z_][a-zA-Z0-9_]*)\}/g;

export { escapeText };

export function isMessage(value) {
  return !!value && typeof value === 'object' && typeof value.$i18n === 'string';
}

export function text(key, params = {}) { return { $i18n: key, params: params ?? {} }; }
export function fragment(markup) { return { $fragment: String(markup ?? '') }; }
const isFragment = (v) => !!v && typeof v === 'object' && typeof v.$fragment === 'string';

export function formatDate(value) {
  if (value === null || value === undefined || value === '') return '';
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return String(value);
  try {
    return new Intl.DateTimeFormat(state.locale, { dateStyle: 'medium', timeStyle: 'short' }).format(d);
  } catch {
    return d.toLocaleString();
  }
}

function fragmentText(markup) {
  const tpl = document.createElement('template');
  tpl.innerHTML = markup;
  applyTranslations(tpl.content);
  return tpl.content.textContent ?? '';
}

function displayValue(name, value) {
  if (Array.isArray(value)) return value.map((v) => displayValue(name, v)).join('');
  if (isMessage(value)) return t(value.$i18n, value.params);
  if (isFragment(value)) return fragmentText(value.$fragment);
  if (FAMILIES[name] && (typeof value === 'string' || typeof value === 'number')) {
    const l = label(FAMILIES[name], value);
    return isMessage(l) ? t(l.$i18n, l.params) : String(l);
  }
  if (name.endsWith('_date') || name === 'created') return formatDate(value);
  if (typeof value === 'number') {
    try { return new Intl.NumberFormat(state.locale).format(value); } catch { return String(value); }
  }
  return value === null || value === undefined ? '' : String(value);
}

// A message that counts something has its singular form under the key followed by "_one"
// ("1 document" beside "{count} documents"): it is used when the first counting parameter
// ("count", or a name ending in "_count") is 1 and the catalogue holds it.
function templateOf(key, params) {
  const p = params ?? {};
  const name = Object.keys(p).find((n) => n === 'count' || n.endsWith('_count'));
  if (name !== undefined && Number(p[name]) === 1 && state.messages.has(`${key}_one`)) {
    return state.messages.get(`${key}_one`);
  }
  return state.messages.has(key) ? state.messages.get(key) : String(key);
}

export function t(key, params = {}) {
  const template = templateOf(key, params);
  const p = params ?? {};
  return template.replace(PLACEHOLDER, (whole, name) =>
    (Object.prototype.hasOwnProperty.call(p, name) ? displayValue(name, p[name]) : whole));
}

function escapedMessage(key, params = {}) {
  const template = templateOf(key, params);
  const p = params ?? {};
  let out = '';
  let last = 0;
  for (const m of template.matchAll(PLACEHOLDER)) {
    out += escapeText(template.slice(last, m.index));
    const name = m[1];
    if (Object.prototype.hasOwnProperty.call(p, name)) {
      const v = p[name];
      out += isFragment(v) ? v.$fragment : escapeText(displayValue(name, v));
    } else {
      out += escapeText(m[0]);
    }
    last = m.index + m[0].length;
  }
  return out + escapeText(template.slice(last));
}

const argsAttr = (params) => escapeText(JSON.stringify(params ?? {}));

export function html(key, params = {}) {
  return `<span data-i18n="${escapeText(key)}" data-i18n-args="${argsAttr(params)}">${escapedMessage(key, params)}</span>`;
}

export function attr(name, key, params = {}) {
  return `${name}="${escapeText(t(key, params))}" ${bind(name, key, params)}`;
}

export function bind(name, key, params = {}) {
  return `data-i18n-${name}="${escapeText(key)}" data-i18n-${name}-args="${argsAttr(params)}"`;
}

export function renderText(value) {
  if (isMessage(value)) return html(value.$i18n, value.params);
  return escapeText(value);
}

export function label(family, value) {
  const key = `gui.value.${family}.${value}`;
  return state.messages.has(key) ? text(key) : value;
}

export function presentation(raw, keyed = raw) {
  if (keyed && typeof keyed === 'object' && typeof keyed.message_key === 'string') {
    return text(keyed.message_key, keyed.params ?? {});
  }
  return raw;
}

export function presentationList(raws = [], keyed = []) {
  return (raws ?? []).map((r, i) => presentation(r, keyed?.[i] ?? r));
}

export function setText(element, value) {
  if (!element) return;
  if (isMessage(value)) {
    const rendered = t(value.$i18n, value.params);
    element.textContent = rendered;
    state.bound.set(element, { value, rendered });
    state.boundElements.add(element);
  } else {
    element.textContent = value === null || value === undefined ? '' : String(value);
    state.bound.delete(element);
    state.boundElements.delete(element);
  }
}

export function setAttributeText(element, name, value) {
  if (!element) return;
  if (isMessage(value)) {
    element.setAttribute(name, t(value.$i18n, value.params));
    element.setAttribute(`data-i18n-${name}`, value.$i18n);
    element.setAttribute(`data-i18n-${name}-args`, JSON.stringify(value.params ?? {}));
  } else {
    element.removeAttribute(`data-i18n-${name}`);
    element.removeAttribute(`data-i18n-${name}-args`);
    if (value === null || value === undefined) element.removeAttribute(name);
    else element.setAttribute(name, String(value));
  }
}

function parseArgs(raw) {
  if (!raw) return {};
  try {
    const v = JSON.parse(raw);
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

const SELECTOR = ['data-i18n', ...BINDINGS.map((b) => `data-i18n-${b}`)].map((a) => `[${a}]`).join(',');

function translateElement(el) {
  const key = el.getAttribute('data-i18n');
  if (key) {
    const markup = escapedMessage(key, parseArgs(el.getAttribute('data-i18n-args')));
    if (el.innerHTML !== markup) el.innerHTML = markup;
  }
  for (const b of BINDINGS) {
    const k = el.getAttribute(`data-i18n-${b}`);
    if (k) el.setAttribute(b, t(k, parseArgs(el.getAttribute(`data-i18n-${b}-args`))));
  }
}

export function applyTranslations(root = document) {
  if (!root) return;
  if (root.nodeType === 1 && root.matches(SELECTOR)) translateElement(root);
  root.querySelectorAll?.(SELECTOR).forEach(translateElement);
}

function rerenderBound() {
  for (const el of [...state.boundElements]) {
    const b = state.bound.get(el);
    if (!b || el.children.length > 0 || el.textContent !== b.rendered) {
      state.bound.delete(el);
      state.boundElements.delete(el);
      continue;
    }
    b.rendered = t(b.value.$i18n, b.value.params);
    el.textContent = b.rendered;
  }
}

function accept(result) {
  state.preference = result?.preference ?? 'auto';
  state.locale = result?.locale ?? 'en-US';
  state.messages = new Map(Object.entries(result?.messages ?? {}));
  document.documentElement.lang = state.locale;
  applyTranslations(document);
  rerenderBound();
  document.querySelectorAll('#setting-ui-language').forEach((s) => { s.value = state.preference; });
  for (const l of [...state.listeners]) {
    try { l(state.locale); } catch (e) { console.error(e); }
  }
}

const SKIP = '.chat-stream-tail, .chat-stream-open-fence';

function observe() {
  if (state.observer || !document.body) return;
  state.observer = new MutationObserver((records) => {
    for (const r of records) {
      for (const node of r.addedNodes) {
        if (node.nodeType !== 1 || node.closest?.(SKIP)) continue;
        if (node.children.length === 0) {
          if (node.matches(SELECTOR)) translateElement(node);
        } else {
          applyTranslations(node);
        }
      }
    }
  });
  state.observer.observe(document.body, { childList: true, subtree: true });
}

// i18n_get and i18n_set go straight to the shell bridge, not through the command client.
const shell = commandMethods((command, args) => {
  const core = window.__LORVEX__?.core;
  if (!core?.invoke) {
    return Promise.reject({ code: 'DESKTOP_RUNTIME_UNAVAILABLE', message_key: 'gui.error.desktop_runtime_unavailable' });
  }
  return core.invoke(command, args ?? {});
});

export async function initializeI18n() {
  const result = await shell.i18nGet();
  accept(result);
  state.ready = true;
  observe();
  return state.locale;
}

export function setLanguage(language) {
  const run = state.chain.catch(() => {}).then(async () => {
    try {
      accept(await shell.i18nSet({ language }));
    } catch (e) {
      accept({ preference: state.preference, locale: state.locale, messages: Object.fromEntries(state.messages) });
      throw e;
    }
  });
  state.chain = run;
  return run;
}

export function subscribeLocale(listener) {
  state.listeners.add(listener);
  return () => state.listeners.delete(listener);
}

export const getPreference = () => state.preference;
export const getLocale = () => state.locale;
export const isI18nReady = () => state.ready;
