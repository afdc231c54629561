// The tab bar of the settings workspace: seven tabs in a fixed order, a role="tablist" bar whose
// active button is the only one in the tab order, and an external help button at its end.
// Keyboard: ArrowRight / ArrowLeft move to the next / previous tab (wrapping), Home and End to the
// first and last; each moves the focus and selects.
import { attr, html } from '../i18n.js';
import { escapeHtml, icon } from '../ui.js';

export const DEFAULT_SETTINGS_TABS = [
  { id: 'general', labelKey: 'gui.settings.tab_general' },
  { id: 'models', labelKey: 'gui.settings.tab_models' },
  { id: 'rag', labelKey: 'gui.settings.tab_rag' },
  { id: 'backup', labelKey: 'gui.settings.tab_backup' },
  { id: 'components', labelKey: 'gui.settings.tab_components' },
  { id: 'storage', labelKey: 'gui.settings.tab_storage' },
  { id: 'mobile', labelKey: 'gui.mobile_sync.tab_label' },
];

export const tabButtonId = (id) => `settings-tab-${id}`;
export const tabPanelId = (id) => `settings-${id}-panel`;

export function renderSettingsTabs(active, tabs = DEFAULT_SETTINGS_TABS) {
  const buttons = tabs.map((tab) => {
    const on = tab.id === active;
    return `<button type="button" role="tab" class="settings-tab${on ? ' active' : ''}" id="${tabButtonId(tab.id)}"
      data-tab="${escapeHtml(tab.id)}" aria-controls="${tabPanelId(tab.id)}" aria-selected="${on}" tabindex="${on ? 0 : -1}">${html(tab.labelKey)}</button>`;
  }).join('');
  return `<div class="settings-tabbar"><div class="settings-tabs" role="tablist">${buttons}</div>
    <button type="button" class="btn btn-ghost btn-sm settings-help" id="settings-help" ${attr('title', 'gui.settings.tab_help')}>${icon('help-circle', 15)}<span class="settings-help-label">${html('gui.settings.tab_help')}</span></button></div>`;
}

// Wires the bar inside `root`; `onSelect(id)` runs for a chosen tab. Returns syncTabButtons(id),
// which marks a tab active without selecting it.
export function wireSettingsTabs(root, onSelect) {
  const bar = root.querySelector('.settings-tabs[role="tablist"]');
  const buttons = () => [...bar.querySelectorAll('[role="tab"]')];
  const syncTabButtons = (id) => {
    for (const b of buttons()) {
      const on = b.dataset.tab === id;
      b.classList.toggle('active', on);
      b.setAttribute('aria-selected', String(on));
      b.tabIndex = on ? 0 : -1;
    }
  };
  bar.addEventListener('click', (e) => {
    const b = e.target.closest('[role="tab"]');
    if (b) onSelect(b.dataset.tab);
  });
  bar.addEventListener('keydown', (e) => {
    const list = buttons();
    const at = list.indexOf(document.activeElement);
    if (at < 0) return;
    const next = { ArrowRight: (at + 1) % list.length, ArrowLeft: (at - 1 + list.length) % list.length, Home: 0, End: list.length - 1 }[e.key];
    if (next === undefined) return;
    e.preventDefault();
    list[next].focus();
    onSelect(list[next].dataset.tab);
  });
  return syncTabButtons;
}
