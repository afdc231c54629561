// The page-free rules of object storage: media kinds by file extension (the back end's rule),
// directory and bucket normalisation, the names a save proposes, sizes as the browser shows
// them, sorting and filtering of listed entries, the groups a batch deletion sends, the backup's
// target profile, and the Base64 of text. No DOM and no back end, so node tests run them as the
// page does.

// Objects larger than this are downloaded, not previewed: a preview holds the whole object.
export const PREVIEW_LIMIT_BYTES = 52428800;
// How many deletions of a batch are in flight at once.
export const BATCH_DELETE_GROUP = 6;

const MEDIA = {
  png: ['image', 'image/png'], jpg: ['image', 'image/jpeg'], jpeg: ['image', 'image/jpeg'],
  gif: ['image', 'image/gif'], webp: ['image', 'image/webp'], svg: ['image', 'image/svg+xml'],
  bmp: ['image', 'image/bmp'], mp4: ['video', 'video/mp4'], m4v: ['video', 'video/mp4'],
  webm: ['video', 'video/webm'], mov: ['video', 'video/quicktime'],
};

function extensionOf(name) {
  const base = String(name ?? '').split('/').pop();
  const dot = base.lastIndexOf('.');
  if (dot <= 0 || dot === base.length - 1) return '';
  return base.slice(dot + 1).toLowerCase();
}

// 'image', 'video' or 'other'; a name without an extension or beginning with its only dot is other.
export function storageMediaKind(name) {
  return MEDIA[extensionOf(name)]?.[0] ?? 'other';
}

export function storageMediaMime(name) {
  return MEDIA[extensionOf(name)]?.[1] ?? 'application/octet-stream';
}

// Segments trimmed, empty ones dropped, one trailing "/" (empty when nothing remains).
export function normalizeStorageDirectory(value) {
  const parts = String(value ?? '').split('/').map((x) => x.trim()).filter(Boolean);
  return parts.length ? `${parts.join('/')}/` : '';
}

// A bucket typed with a path: the part before the first "/" is the bucket, the rest becomes the
// root prefix when none is given. The root prefix loses its slashes at both ends; empty is null.
export function normalizeBucketInput(bucket, rootPrefix) {
  const text = String(bucket ?? '');
  const slash = text.indexOf('/');
  let name = text.trim();
  let prefix = String(rootPrefix ?? '');
  if (slash >= 0) {
    name = text.slice(0, slash).trim();
    if (!prefix.trim()) prefix = text.slice(slash + 1);
  }
  prefix = prefix.trim().replace(/^\/+|\/+$/g, '');
  return { bucket: name, rootPrefix: prefix || null };
}

// "lorvex/chat/" with the year and month.
export function defaultSaveDirectory(now = new Date()) {
  return `lorvex/chat/${String(now.getFullYear()).padStart(4, '0')}/${String(now.getMonth() + 1).padStart(2, '0')}/`;
}

// The local date and time as YYYYMMDD-HHMMSS.
export function stampForFileName(now = new Date()) {
  const two = (n) => String(n).padStart(2, '0');
  return `${String(now.getFullYear()).padStart(4, '0')}${two(now.getMonth() + 1)}${two(now.getDate())}-` +
    `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`;
}

// A picture's extension from its MIME type: jpg for JPEG, svg for SVG, else the subtype without
// parameters, png when there is none.
export function imageExtensionFor(mime) {
  const m = String(mime ?? '').toLowerCase();
  if (m.startsWith('image/jpeg')) return 'jpg';
  if (m.startsWith('image/svg+xml')) return 'svg';
  const sub = /^[^/]+\/([^;\s]+)/.exec(m)?.[1];
  return sub || 'png';
}

// Standard Base64 of the text's UTF-8 bytes, built in blocks of 32768 bytes.
export function utf8ToBase64(value) {
  const bytes = new TextEncoder().encode(String(value ?? ''));
  let binary = '';
  for (let i = 0; i < bytes.length; i += 32768) binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(binary);
}

// Bytes, kilobytes, megabytes or gigabytes (steps of 1024), at most one decimal, in the locale.
export function formatStorageSize(bytes, locale = 'en-US') {
  const n = Number(bytes);
  let value = Number.isFinite(n) && n > 0 ? n : 0;
  const units = ['B', 'KB', 'MB', 'GB'];
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const number = new Intl.NumberFormat(locale, { maximumFractionDigits: unit === 0 ? 0 : 1 }).format(value);
  return `${number} ${units[unit]}`;
}

// The name of a key below the current prefix ("docs/a.txt" in "docs/" is "a.txt"; a folder keeps
// its trailing slash off).
export function entryName(key, prefix) {
  const rest = String(key ?? '').startsWith(prefix) ? String(key).slice(prefix.length) : String(key ?? '');
  return rest.replace(/\/$/, '');
}

// A listing page as browser entries: folders first, then files.
export function listingEntries(listing, prefix) {
  const folders = (listing?.prefixes ?? []).map((key) => ({ isDir: true, key, name: entryName(key, prefix), size: 0, lastModified: null }));
  const files = (listing?.objects ?? []).map((o) => ({
    isDir: !!o.isDir, key: o.key, name: entryName(o.key, prefix), size: Number(o.size ?? 0), lastModified: o.lastModified ?? null,
  }));
  return [...folders, ...files];
}

// The entries whose name holds the filter (case-insensitive), sorted by `sort` ({ key: 'name' |
// 'size' | 'modified', dir: 'asc' | 'desc' } or null), folders always before files.
export function visibleEntries(entries, filter = '', sort = null) {
  const needle = String(filter ?? '').trim().toLowerCase();
  const shown = needle ? entries.filter((e) => e.name.toLowerCase().includes(needle)) : [...entries];
  if (!sort) return [...shown.filter((e) => e.isDir), ...shown.filter((e) => !e.isDir)];
  const value = (e) => (sort.key === 'size' ? e.size : sort.key === 'modified' ? String(e.lastModified ?? '') : e.name.toLowerCase());
  const compare = (a, b) => {
    const x = value(a);
    const y = value(b);
    const order = x < y ? -1 : x > y ? 1 : 0;
    return sort.dir === 'desc' ? -order : order;
  };
  const folders = shown.filter((e) => e.isDir).sort(compare);
  const files = shown.filter((e) => !e.isDir).sort(compare);
  return [...folders, ...files];
}

// A header click cycles the column: ascending, descending, unsorted.
export function nextSort(sort, key) {
  if (!sort || sort.key !== key) return { key, dir: 'asc' };
  if (sort.dir === 'asc') return { key, dir: 'desc' };
  return null;
}

// The keys of a batch in groups of `size`, each group sent after the previous one ended.
export function batchGroups(keys, size = BATCH_DELETE_GROUP) {
  const groups = [];
  for (let i = 0; i < keys.length; i += size) groups.push(keys.slice(i, i + size));
  return groups;
}

// The default profile: the one marked, else the first.
export function defaultProfileOf(profiles) {
  return (profiles ?? []).find((p) => p.isDefault) ?? (profiles ?? [])[0] ?? null;
}

// Profiles with a stored secret: only those can upload.
export function usableProfiles(profiles) {
  return (profiles ?? []).filter((p) => p?.hasSecret);
}

// The backup's target among the usable profiles: the one the settings name, else the default,
// else the first, else none.
export function resolveBackupProfile(profiles, storageProfile) {
  const usable = usableProfiles(profiles);
  return usable.find((p) => p.id === storageProfile) ?? usable.find((p) => p.isDefault) ?? usable[0] ?? null;
}
