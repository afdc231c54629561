// The page's one skill catalogue: the skills and unreadable skill files of `skill_list`, cached
// for the interface language it was read in, plus the display tables of domains, sources and the
// icons a custom skill may take.
//
// Invariants: at most one read is in flight. An unforced call, or any call while a forced read
// runs, shares the read in flight; a forced call during an unforced read waits for it to settle
// and then reads again, so a read that began before a write never stands for the state after it.
// `notifySkillsChanged` drops the cache and tells every listener (the chat and the settings) to
// read again.
import { Api } from './api.js';
import { getLocale } from './i18n.js';
import { store } from './store.js';

export const SKILLS_CHANGED = 'skillschanged';

// [domain, badge tone, icon], in display order.
export const SKILL_DOMAINS = [
  ['legal', 'info', 'scale'],
  ['medical', 'success', 'activity'],
  ['investigation', 'warning', 'search'],
  ['finance', 'embedding', 'bar-chart'],
  ['engineering', 'chat', 'wrench'],
  ['education', 'info', 'book-open'],
  ['governance', 'neutral', 'shield'],
  ['creative', 'embedding', 'sparkles'],
];

export const SKILL_DOMAIN_META = Object.fromEntries(SKILL_DOMAINS.map(([domain, tone, icon]) => [
  domain, { labelKey: `gui.components.skill_domain.${domain}`, tone, icon },
]));

export const SKILL_SOURCE_META = {
  official: { labelKey: 'gui.components.skill_source_official', tone: 'info' },
  custom: { labelKey: 'gui.components.skill_source_custom', tone: 'neutral' },
};

export const SKILL_ICON_CHOICES = ['sparkles', 'scale', 'shield', 'activity', 'bar-chart', 'wrench',
  'book-open', 'lightbulb', 'search', 'file', 'user', 'code', 'edit', 'globe', 'calculator'];

// Any other domain has no label, the neutral tone and the sparkles icon.
export function skillDomainMeta(domain) {
  return SKILL_DOMAIN_META[domain] ?? { labelKey: null, tone: 'neutral', icon: 'sparkles' };
}

// Any other source reads as custom.
export function skillSourceMeta(source) {
  return SKILL_SOURCE_META[source] ?? SKILL_SOURCE_META.custom;
}

const cache = { locale: null, skills: [], invalidFiles: [], loaded: false };
let inFlight = null; // { promise, forced }

const list = (value) => (Array.isArray(value) ? value : []);

function read(forced) {
  const promise = Api.skillList().then((answer) => {
    cache.skills = list(answer?.skills);
    cache.invalidFiles = list(answer?.invalidFiles);
    cache.locale = getLocale();
    cache.loaded = true;
    return snapshot();
  });
  const entry = { promise, forced };
  inFlight = entry;
  const clear = () => { if (inFlight === entry) inFlight = null; };
  promise.then(clear, clear);
  return promise;
}

function snapshot() {
  return { locale: cache.locale, skills: cache.skills, invalidFiles: cache.invalidFiles };
}

export function loadSkills({ force = false } = {}) {
  if (!force && !inFlight && cache.loaded && cache.locale === getLocale()) return Promise.resolve(snapshot());
  if (inFlight) {
    if (!force || inFlight.forced) return inFlight.promise;
    const earlier = inFlight.promise;
    return earlier.catch(() => {}).then(() => (inFlight?.forced ? inFlight.promise : read(true)));
  }
  return read(force);
}

export function invalidateSkills() {
  cache.loaded = false;
  cache.locale = null;
}

export function notifySkillsChanged() {
  invalidateSkills();
  store.emit(SKILLS_CHANGED, null);
}

export function skillById(id) {
  return cache.skills.find((s) => s.id === id) ?? null;
}

export function enabledSkills() {
  return cache.skills.filter((s) => s.enabled !== false);
}
