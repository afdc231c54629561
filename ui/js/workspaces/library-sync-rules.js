// The pure rules of syncing several library documents to the remote wiki at once: which checked
// documents may take part, where each one goes (a typed new category, one chosen remote category,
// or the automatic choice from the document's binding and local category), what a sync preview
// asks of the batch, and the counts the run reports. Nothing here touches the page or the back end.
//
// Invariants: category names compare trimmed and without regard to letter case; a new category
// name is at most NEW_CATEGORY_NAME_MAX characters (code points, not UTF-16 units); a preview is
// pushed only when it carries the push record the back end proposed.

export const AUTO_TARGET = '__auto__';
export const NEW_TARGET = '__new__';
export const NEW_CATEGORY_NAME_MAX = 64;

const folded = (value) => String(value ?? '').trim().toLowerCase();
export const categoryIdOf = (c) => String(c?.categoryId ?? c?.id ?? '');

// The rows of a `collab_categories` answer (a page object or a bare list); anything else is none.
export function remoteCategoryRows(listing) {
  const rows = Array.isArray(listing?.rows) ? listing.rows : Array.isArray(listing) ? listing : [];
  return rows.filter((c) => c && typeof c === 'object' && categoryIdOf(c) !== '');
}

// The checked documents split into those that may sync and those a running operation holds.
export function splitBusyDocuments(documents, isBusy) {
  const ready = [];
  const busy = [];
  for (const d of documents ?? []) {
    if (!d || typeof d.id !== 'string' || d.id === '') continue;
    (isBusy(d.id) ? busy : ready).push(d);
  }
  return { ready, busy };
}

// How many different local categories the documents are filed under (uncategorised not counted).
export function distinctLocalCategories(documents) {
  const names = new Set();
  for (const d of documents ?? []) {
    const name = folded(d?.category);
    if (name) names.add(name);
  }
  return names.size;
}

// A typed new category name, trimmed; null when it is blank or longer than the limit.
export function newCategoryName(value) {
  const name = String(value ?? '').trim();
  if (!name || [...name].length > NEW_CATEGORY_NAME_MAX) return null;
  return name;
}

// The target of one document as the sync preview takes it: `targetCategoryId` for an existing
// remote category, `targetCategoryName` for one to create. `choice` is the dialog's target select
// value (AUTO_TARGET, NEW_TARGET or a remote category id) with `newName` for NEW_TARGET.
export function resolveSyncTarget(choice, newName, document, bindings, categories) {
  const existing = (id) => ({ targetCategoryId: id, targetCategoryName: null });
  const fresh = (name) => ({ targetCategoryId: null, targetCategoryName: name });
  if (choice === NEW_TARGET) {
    const name = newCategoryName(newName);
    return name ? fresh(name) : { targetCategoryId: null, targetCategoryName: null };
  }
  if (choice && choice !== AUTO_TARGET) return existing(String(choice));
  const binding = (bindings ?? []).find((b) => b?.document_id === document?.id && b?.binding_status === 'active');
  if (binding?.target_category_id) return existing(String(binding.target_category_id));
  const local = String(document?.category ?? '').trim();
  if (local) {
    const match = (categories ?? []).find((c) => folded(c.name) === folded(local));
    return match ? existing(categoryIdOf(match)) : fresh(local);
  }
  const first = (categories ?? []).find((c) => c.write !== false) ?? (categories ?? [])[0];
  return first ? existing(categoryIdOf(first)) : { targetCategoryId: null, targetCategoryName: null };
}

// What the batch does with one document's sync preview: 'push' (execute its push record),
// 'succeeded' (already up to date) or 'skipped'. A preview blocked by a push still running or
// waiting for its retry is skipped, as the single push dialog offers nothing for it either.
export function syncDecision(preview, skipConflicts) {
  const action = preview?.action;
  const state = preview?.state;
  const blockers = Array.isArray(preview?.blockers) ? preview.blockers : [];
  const pushable = preview?.push_preview && typeof preview.push_preview === 'object';
  if (blockers.includes('push_in_progress') || blockers.includes('push_needs_retry')) return 'skipped';
  if (action === 'conflict' || state === 'conflict') return !skipConflicts && pushable ? 'push' : 'skipped';
  if (action === 'up_to_date' || state === 'up_to_date' || (state === 'synced' && action === 'none')) return 'succeeded';
  if (action === 'create' || action === 'push') return pushable ? 'push' : 'skipped';
  return 'skipped';
}

// The closing toast: its key, tone and the counts it names.
export function syncSummary({ succeeded = 0, skipped = 0, failed = 0 } = {}) {
  const params = { succeeded, skipped, failed };
  if (failed > 0) return { key: 'gui.local_library.batch_sync_done_with_failures', tone: 'warning', params };
  return { key: 'gui.local_library.batch_sync_done', tone: succeeded > 0 ? 'success' : 'info', params };
}
