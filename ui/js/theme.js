// Light, dark and automatic themes: the preference lives in local storage (lorvex.ui.theme) and
// in the configuration (theme_set); the root carries data-theme and data-theme-preference, and
// the window is asked for the matching native theme. Storage and window failures are ignored.
import { commandMethods } from './generated/commands.js';

// The two commands go straight to the shell bridge; without one they do nothing.
const shell = commandMethods((command, args) => window.__LORVEX__?.core?.invoke(command, args));

const KEY = 'lorvex.ui.theme';
const PREFS = ['light', 'dark', 'auto'];
let preference = 'auto';
let media = null;
// Saves run one after another, so quick toggles store the last choice, not whichever save the
// back end happened to finish last.
let saving = Promise.resolve();

const valid = (p) => (PREFS.includes(p) ? p : 'auto');

function readStored() {
  try { return valid(localStorage.getItem(KEY)); } catch { return 'auto'; }
}

function systemDark() {
  if (!media && window.matchMedia) {
    media = window.matchMedia('(prefers-color-scheme: dark)');
    media.addEventListener?.('change', () => { if (preference === 'auto') applyTheme('auto'); });
  }
  return !!media?.matches;
}

function currentWindow() {
  try { return window.__LORVEX__?.window?.getCurrentWindow?.() ?? null; } catch { return null; }
}

export const getThemePreference = () => preference;
export const isDarkTheme = () => document.documentElement.getAttribute('data-theme') === 'dark';

export function applyTheme(pref) {
  preference = valid(pref);
  const dark = preference === 'dark' || (preference === 'auto' && systemDark());
  const root = document.documentElement;
  root.setAttribute('data-theme', dark ? 'dark' : 'light');
  root.setAttribute('data-theme-preference', preference);
  try { currentWindow()?.setTheme(dark ? 'dark' : 'light')?.catch?.(() => {}); } catch { /* ignored */ }
  return preference;
}

export function setThemePreference(pref, persist = true) {
  const p = applyTheme(pref);
  try { localStorage.setItem(KEY, p); } catch { /* ignored */ }
  if (persist) {
    saving = saving.then(() => shell.themeSet({ theme: p })).catch(() => {});
  }
  return p;
}

export async function initializeTheme() {
  let chosen = readStored();
  try {
    const settings = await shell.settingsGet();
    if (PREFS.includes(settings?.ui_theme)) chosen = settings.ui_theme;
  } catch { /* the stored preference stands */ }
  applyTheme(chosen);
  try { localStorage.setItem(KEY, chosen); } catch { /* ignored */ }
  return chosen;
}

export function cycleThemePreference() {
  const next = { light: 'dark', dark: 'auto', auto: 'light' }[preference] ?? 'light';
  return setThemePreference(next);
}

applyTheme(readStored());
