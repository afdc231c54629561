// The page's copy of the model catalogue: the provider presets of the provider dialog (chat,
// decision and speech services), their grouping into domestic and overseas services, their display
// names, and the match of a stored endpoint to its preset. The catalogue comes from the back end
// (model_get_catalog, the app home's models.json or the built-in one); the page keeps no fallback
// of its own, so a catalogue that cannot be read leaves only the on-device and custom presets.
import { Api } from './api.js';

export const LOCAL_PRESET = 'local';
export const CUSTOM_PRESET = 'custom';
export const LOCAL_MODEL_NAME = 'local-doc-cleaner';
export const CUSTOM_MODEL_VALUE = '__custom__';

const INVALID = 'INVALID_MODELS_JSON: ~/.lorvex/models.json is not a valid JSON object with a providers array';

function invalid() {
  return { code: 'INVALID_MODELS_JSON', message: INVALID, message_key: 'gui.provider_catalog.invalid_catalog', retryable: false };
}

const texts = (list) => (Array.isArray(list) ? list.filter((x) => typeof x === 'string' && x.trim() !== '') : []);

function names(raw) {
  if (raw && typeof raw === 'object' && !Array.isArray(raw)) {
    const out = {};
    for (const locale of ['zh-CN', 'en-US']) if (typeof raw[locale] === 'string' && raw[locale] !== '') out[locale] = raw[locale];
    return out;
  }
  return typeof raw === 'string' && raw !== '' ? { 'en-US': raw, 'zh-CN': raw } : {};
}

function chatEntry(raw) {
  if (!raw || typeof raw !== 'object' || typeof raw.id !== 'string' || raw.id === '') return null;
  return {
    id: raw.id,
    region: ['cn', 'global', 'both'].includes(raw.region) ? raw.region : 'global',
    names: names(raw.name),
    endpoint: typeof raw.endpoint === 'string' ? raw.endpoint : '',
    aliases: texts(raw.aliases),
    namePrefixes: texts(raw.namePrefixes),
    models: (Array.isArray(raw.models) ? raw.models : []).map((m) => (typeof m === 'string' ? m : m?.name)).filter((m) => typeof m === 'string' && m !== ''),
    labelKey: `gui.provider_catalog.${raw.id}`,
  };
}

// Decision and speech entries keep a default flag per model; models given as names are not
// defaults.
function serviceEntry(raw, withProtocol) {
  if (!raw || typeof raw !== 'object' || typeof raw.id !== 'string' || raw.id === '') return null;
  const entry = {
    id: raw.id,
    region: typeof raw.region === 'string' && raw.region !== '' ? raw.region : 'overseas',
    names: names(raw.name),
    endpoint: typeof raw.endpoint === 'string' ? raw.endpoint : '',
    aliases: texts(raw.aliases),
    models: (Array.isArray(raw.models) ? raw.models : []).map((m) => {
      if (typeof m === 'string') return { name: m, default: false };
      return m && typeof m.name === 'string' ? { name: m.name, default: m.default === true } : null;
    }).filter((m) => m && m.name !== ''),
    labelKey: typeof raw.labelKey === 'string' && raw.labelKey !== '' ? raw.labelKey : `gui.provider_catalog.${raw.id}`,
  };
  if (withProtocol) entry.protocol = typeof raw.protocol === 'string' && raw.protocol !== '' ? raw.protocol : 'zaz';
  return entry;
}

// Parses the catalogue text: an array is the provider list; an object must carry a providers
// array and may carry decisionProviders and speechProviders. Anything else is refused.
export function parseCatalog(textValue) {
  const trimmed = typeof textValue === 'string' ? textValue.trim() : '';
  if (!trimmed.startsWith('{') && !trimmed.startsWith('[')) throw invalid();
  let parsed;
  try {
    parsed = JSON.parse(trimmed);
  } catch {
    throw invalid();
  }
  const object = Array.isArray(parsed) ? { providers: parsed } : parsed;
  if (!object || typeof object !== 'object' || !Array.isArray(object.providers)) throw invalid();
  const list = (raw, make) => (Array.isArray(raw) ? raw.map(make).filter(Boolean) : []);
  return {
    providers: list(object.providers, chatEntry),
    decisionProviders: list(object.decisionProviders, (r) => serviceEntry(r, true)),
    speechProviders: list(object.speechProviders, (r) => serviceEntry(r, false)),
  };
}

const EMPTY = Object.freeze({ providers: [], decisionProviders: [], speechProviders: [] });
let catalog = EMPTY;
let loading = null;

// Reads the catalogue from the back end and keeps it; a failure keeps the lists empty and is
// handed to the caller. Concurrent callers share one read.
export function loadExternalModelCatalog() {
  if (!loading) {
    loading = (async () => {
      try {
        catalog = parseCatalog(await Api.modelGetCatalog());
        return catalog;
      } catch (error) {
        catalog = EMPTY;
        throw error;
      } finally {
        loading = null;
      }
    })();
  }
  return loading;
}

export function getCatalog() { return catalog; }

// For tests and for a catalogue handed in from elsewhere.
export function setCatalog(value) { catalog = value ?? EMPTY; }

export function displayName(entry, locale) {
  if (!entry) return '';
  const zh = typeof locale === 'string' && locale.toLowerCase().startsWith('zh');
  if (zh && entry.names?.['zh-CN']) return entry.names['zh-CN'];
  return entry.names?.['en-US'] ?? entry.id;
}

function isDomestic(entry) {
  if (entry.id === 'opencode') return false;
  return entry.region === 'cn' || entry.region === 'both';
}

// Domestic and overseas groups of a list of entries, in catalogue order.
export function groupEntries(entries) {
  const domestic = [];
  const overseas = [];
  for (const e of entries ?? []) (isDomestic(e) ? domestic : overseas).push(e);
  return { domestic, overseas };
}

export function getGroupedCatalog(kind = 'chat', source = catalog) {
  return groupEntries(entriesOf(kind, source));
}

export function entriesOf(kind, source = catalog) {
  if (kind === 'decision') return source.decisionProviders;
  if (kind === 'speech') return source.speechProviders;
  return source.providers;
}

// Every stored provider is shown whatever the interface language.
export function providerMatchesLocale() { return true; }

const normalEndpoint = (v) => String(v ?? '').trim().replace(/\/+$/, '').toLowerCase();

// The catalogue entry a stored endpoint belongs to: an equal endpoint, or one that contains an
// alias of the entry.
export function presetForEndpoint(endpoint, entries) {
  const e = normalEndpoint(endpoint);
  if (e === '') return null;
  for (const entry of entries ?? []) if (normalEndpoint(entry.endpoint) === e) return entry;
  for (const entry of entries ?? []) if ((entry.aliases ?? []).some((a) => a !== '' && e.includes(a.toLowerCase()))) return entry;
  return null;
}
