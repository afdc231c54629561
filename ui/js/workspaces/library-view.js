// The pure parts of the library list: the badges of a document row, the image-document rule, the
// options of the four filters, the filters themselves, search-hit merging and paging. Nothing
// here touches the page or the back end, so the list logic is the same for every caller.
//
// Invariants: the category filter compares trimmed names and "__none__" means an empty trimmed
// category; the sync filter compares the row's own `sync_state` (never inferred); a status or sync
// state the page does not know never shows its raw value as a badge.

export const UNCATEGORIZED = '__none__';
export const PAGE_SIZES = [10, 20, 50];
export const DEFAULT_PAGE_SIZE = 20;
export const DOC_KINDS = ['document', 'table', 'pdf', 'image', 'presentation'];
export const SYNC_STATES = ['synced', 'local_changed', 'remote_changed', 'conflict', 'remote_missing', 'unsynced'];

const STATUS_BADGES = {
  discovered: ['neutral', 'gui.local_library.awaiting_parsing'],
  pending_ocr: ['warning', 'gui.local_library.awaiting_ocr'],
  parsed: ['info', 'gui.value.state.parsed'],
  draft: ['info', 'gui.value.state.draft'],
  cleaning: ['warning', 'gui.value.state.cleaning'],
  failed: ['danger', 'gui.local_library.processing_failed'],
};
const SYNC_BADGES = {
  synced: ['success', 'gui.local_library.synced'],
  local_changed: ['warning', 'gui.local_library.sync_local_changed'],
  remote_changed: ['warning', 'gui.local_library.sync_remote_changed'],
  conflict: ['danger', 'gui.local_library.sync_conflict'],
  remote_missing: ['danger', 'gui.local_library.sync_remote_missing'],
};
const KIND_ICONS = { document: 'file', table: 'table', pdf: 'file', image: 'image', presentation: 'columns' };
const PREFERRED_STATUSES = ['draft', 'pending_ocr', 'discovered', 'failed'];
const IMAGE_TITLE = /\.(?:jpe?g|png|webp|bmp|gif|tiff?)$/i;

export function statusBadge(status) {
  const [tone, key] = STATUS_BADGES[status] ?? ['neutral', 'gui.value.state.unknown'];
  return { tone, key };
}

// Null for `unsynced`, an empty state and any state the page does not know.
export function syncBadge(state) {
  const entry = SYNC_BADGES[state];
  return entry ? { tone: entry[0], key: entry[1] } : null;
}

export function kindIcon(kind) {
  return Object.hasOwn(KIND_ICONS, kind) ? { icon: KIND_ICONS[kind], key: `gui.local_library.doc_kind_${kind}` } : null;
}

export function isImageDocument(row) {
  return IMAGE_TITLE.test(String(row?.title ?? '')) || row?.status === 'pending_ocr';
}

const trimmedCategory = (row) => String(row?.category ?? '').trim();

export function categoryOptions(rows, preferred = '') {
  const names = new Set();
  for (const r of rows ?? []) {
    const c = trimmedCategory(r);
    if (c) names.add(c);
  }
  if (preferred && preferred !== UNCATEGORIZED) names.add(preferred);
  return ['', UNCATEGORIZED, ...[...names].sort((a, b) => a.localeCompare(b))];
}

// [value, badge key or null]; null for "all". Statuses the page does not list come last in
// the order they occur.
export function statusOptions(rows, preferred = '') {
  const occurring = [];
  for (const r of rows ?? []) if (r?.status && !occurring.includes(r.status)) occurring.push(r.status);
  const out = [''];
  for (const s of PREFERRED_STATUSES) if (occurring.includes(s) || preferred === s) out.push(s);
  for (const s of occurring) if (!out.includes(s)) out.push(s);
  if (preferred && !out.includes(preferred)) out.push(preferred);
  return out;
}

// Filters in the order category, sync state, kind, status.
export function applyFilters(rows, { category = '', sync = '', kind = '', status = '' } = {}) {
  return (rows ?? []).filter((r) => {
    if (category === UNCATEGORIZED ? trimmedCategory(r) !== '' : category && trimmedCategory(r) !== category) return false;
    if (sync && (r.sync_state ?? '') !== sync) return false;
    if (kind && (r.doc_kind ?? '') !== kind) return false;
    if (status && r.status !== status) return false;
    return true;
  });
}

// Search hits as rows: one per document (its first hit), carrying the listed row's failure and
// the hit's excerpt.
export function mergeSearchHits(hits, listed) {
  const byId = new Map((listed ?? []).map((r) => [r.id, r]));
  const seen = new Set();
  const out = [];
  for (const hit of hits ?? []) {
    const doc = hit?.document;
    if (!doc?.id || seen.has(doc.id)) continue;
    seen.add(doc.id);
    const row = { ...doc, excerpt: hit.excerpt ?? '' };
    const failure = byId.get(doc.id)?.failure;
    if (failure) row.failure = failure;
    else delete row.failure;
    out.push(row);
  }
  return out;
}

export function pageOf(rows, page, pageSize) {
  const size = PAGE_SIZES.includes(pageSize) ? pageSize : DEFAULT_PAGE_SIZE;
  const totalPages = Math.max(1, Math.ceil((rows?.length ?? 0) / size));
  const current = Math.min(Math.max(1, Math.trunc(Number(page) || 1)), totalPages);
  return { page: current, totalPages, pageSize: size, rows: (rows ?? []).slice((current - 1) * size, current * size) };
}
