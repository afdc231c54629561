// The page's one skill catalogue: the skills and unreadable skill files of `skill_list`, cached
// for the interface language it was read in, plus the display tables of domains, sources and the
// icons a custom skill may take.
//
// The sharing rules of the cache are in skill-catalog-cache.js.
import { Api } from './api.js';
import { getLocale } from './i18n.js';
import { createSkillCatalog } from './skill-catalog-cache.js';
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

const catalog = createSkillCatalog({
  list: () => Api.skillList(),
  locale: getLocale,
  notify: () => store.emit(SKILLS_CHANGED, null),
});

export const loadSkills = (options) => catalog.loadSkills(options);
export const invalidateSkills = () => catalog.invalidateSkills();
// Drops the cache and tells every reader (the chat, the settings) to read again.
export const notifySkillsChanged = () => catalog.notifySkillsChanged();
export const skillById = (id) => catalog.skillById(id);
export const enabledSkills = () => catalog.enabledSkills();
