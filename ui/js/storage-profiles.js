// The page's one list of storage profiles: read from storage_profiles_list, cached, handed to
// every subscriber, and mirrored in the document attribute `data-has-storage` that shows the
// shell's storage entry points. Whoever changes a profile announces it ("lorvex:storage-changed")
// and every view reads the list again. Also the clipboard helper of public links.
//
// Invariants: a failed read keeps the list shown (it must not hide the entry points of working
// profiles) and is only logged; an answer older than a newer read is dropped.
import { Api } from './api.js';
import { text } from './i18n.js';
import { store } from './store.js';
import { defaultProfileOf, usableProfiles } from './storage-rules.js';

export const STORAGE_CHANGED_EVENT = 'lorvex:storage-changed';

let cached = [];
let readNumber = 0;
const listeners = new Set();
let watching = false;

function markDocument(profiles) {
  if (typeof document === 'undefined') return;
  document.documentElement.toggleAttribute('data-has-storage', profiles.length > 0);
}

export function storageProfiles() {
  return cached;
}

export function defaultStorageProfile(profiles = cached) {
  return defaultProfileOf(profiles);
}

export function usableStorageProfiles(profiles = cached) {
  return usableProfiles(profiles);
}

// Replaces the cache with `profiles` (an answer of a profile command) and tells the subscribers.
export function setStorageProfiles(profiles) {
  readNumber += 1;
  cached = Array.isArray(profiles) ? profiles : [];
  markDocument(cached);
  for (const listener of [...listeners]) {
    try {
      listener(cached);
    } catch (error) {
      console.error('storage profile listener failed', error);
    }
  }
  return cached;
}

export async function refreshStorageProfiles() {
  const mine = ++readNumber;
  try {
    const listed = await Api.storageProfilesList();
    if (mine !== readNumber) return cached;
    return setStorageProfiles(listed);
  } catch (error) {
    console.error('storage profiles could not be read', error?.code ?? error);
    return cached;
  }
}

export function subscribeStorageProfiles(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function announceStorageChanged() {
  window.dispatchEvent(new CustomEvent(STORAGE_CHANGED_EVENT));
}

// Installed once at start-up: every announcement reads the list again.
export function watchStorageChanges() {
  if (watching) return;
  watching = true;
  window.addEventListener(STORAGE_CHANGED_EVENT, () => { refreshStorageProfiles(); });
}

// Copies a public address; when the clipboard refuses, the address itself is shown for 8 s.
export async function copyLink(url) {
  try {
    await navigator.clipboard.writeText(String(url ?? ''));
    store.toast(text('gui.storage.link_copied'), 'success');
  } catch {
    store.toast(String(url ?? ''), 'info', 8000);
  }
}
