// The pure parts of importing into the library: which dropped paths are importable, how the
// back end's import-progress stages map onto one progress bar, what an import result adds up to,
// and when the embedding model needs the user's attention afterwards. Nothing here touches the
// page or the back end.
//
// Invariants: a percentage is a whole number from 0 to 100 and never goes down within a stage;
// every count read from a result is a finite number of at least 0 (missing or odd values count
// as 0); issue codes are reported once each, in the order they first appear.

// The document formats the import reads; a path without an extension is taken as a folder.
export const IMPORT_EXTENSIONS = ['txt', 'md', 'markdown', 'pdf', 'docx', 'pptx', 'xlsx', 'png', 'jpg', 'jpeg', 'webp', 'bmp', 'tiff', 'tif', 'gif'];

// The issue codes that have a message of their own; any other code reads as an unknown issue.
export const ISSUE_MESSAGES = {
  TABLE_TOO_LARGE: 'gui.library.import_table_too_large',
  TABLE_TOO_MANY_COLUMNS: 'gui.library.import_table_too_many_columns',
  TABLE_CELL_TOO_LONG: 'gui.library.import_table_cell_too_long',
};
export const UNKNOWN_ISSUE_MESSAGE = 'gui.local_library.import_issue_unknown';

// Issue codes that mean the local embedding model cannot index what was imported.
export const EMBEDDING_ISSUE_CODES = ['RAG_MODEL_NOT_READY', 'RAG_MODEL_ABSENT', 'RAG_ENGINE_NOT_INSTALLED'];

const count = (value) => {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : 0;
};

// The extension of a path's last segment (trailing separators ignored), lower case; '' for none.
export function pathExtension(path) {
  const trimmed = String(path ?? '').replace(/[\\/]+$/, '');
  const name = trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : '';
}

// Dropped paths split into those the import takes (folders and supported files) and the rest.
export function splitDroppedPaths(paths) {
  const accepted = [];
  const unsupported = [];
  for (const raw of Array.isArray(paths) ? paths : []) {
    if (typeof raw !== 'string' || raw.trim() === '') continue;
    const ext = pathExtension(raw);
    if (ext === '' || IMPORT_EXTENSIONS.includes(ext)) accepted.push(raw);
    else unsupported.push(raw);
  }
  return { accepted, unsupported };
}

// True when every path names a file with an extension: then there is no folder to descend into.
export function onlyFilePaths(paths) {
  return Array.isArray(paths) && paths.length > 0 && paths.every((p) => pathExtension(p) !== '');
}

// The bar's percentage for an import-progress payload (null: the run just started).
export function importProgressPercent(progress) {
  if (!progress || typeof progress !== 'object') return 5;
  const done = count(progress.completed);
  const total = count(progress.total);
  const ratio = total > 0 ? Math.min(1, done / total) : 0;
  switch (progress.stage) {
    case 'scanning': return total > 0 ? Math.round(Math.min(15, ratio * 15)) : 8;
    case 'parsing': return Math.round(15 + 75 * ratio);
    case 'classifying': return Math.round(90 + 9 * ratio);
    case 'completed': return 100;
    default: return 5;
  }
}

// What an import result adds up to: the counts the summaries show, the distinct issue codes, and
// whether anything was parsed or stored.
export function importOutcome(result) {
  const scans = Array.isArray(result?.scan_outcomes) ? result.scan_outcomes : [];
  const parse = result?.parse_result && typeof result.parse_result === 'object' ? result.parse_result : {};
  const items = Array.isArray(parse.items) ? parse.items : [];
  const codes = [];
  let errors = 0;
  const note = (code) => {
    if (typeof code !== 'string' || code === '') return;
    errors += 1;
    if (!codes.includes(code)) codes.push(code);
  };
  for (const s of scans) note(s?.error);
  for (const i of items) note(i?.error);
  const unsupported = scans.filter((s) => s?.skipped === true).length;
  const stored = scans.filter((s) => typeof s?.source_id === 'string' && s.source_id !== '').length;
  const succeeded = count(parse.succeeded);
  const failed = count(parse.failed);
  return {
    succeeded,
    failed,
    skipped: count(parse.skipped),
    unsupported,
    scanErrors: scans.filter((s) => typeof s?.error === 'string' && s.error !== '').length,
    issues: errors + unsupported,
    issueCodes: codes,
    hasIssues: codes.length > 0,
    storedAnything: stored > 0 || succeeded > 0 || count(parse.total) > 0,
    cancelled: result?.cancelled === true,
  };
}

// The message keys of the issue codes, each once.
export function issueMessageKeys(codes) {
  const keys = [];
  for (const code of codes ?? []) {
    const key = ISSUE_MESSAGES[code] ?? UNKNOWN_ISSUE_MESSAGE;
    if (!keys.includes(key)) keys.push(key);
  }
  return keys;
}

// Whether the user should be asked to set up embeddings after an import: the local model's
// weights are absent or broken, an engine package is missing, or the import reported that the
// model was not ready. Null when the status says the vectors come from elsewhere.
export function embeddingAttention(ragStatus, missingEngines, issueCodes = []) {
  if (ragStatus?.source !== 'local') return null;
  const weightsMissing = ragStatus.modelState === 'absent' || ragStatus.modelState === 'error';
  const engines = Array.isArray(missingEngines) ? missingEngines : [];
  const reported = (issueCodes ?? []).some((c) => EMBEDDING_ISSUE_CODES.includes(c));
  if (!weightsMissing && engines.length === 0 && !reported) return null;
  return {
    modelId: String(ragStatus.modelId ?? ''),
    weightsMissing,
    engines: engines.map((e) => String(e?.id ?? '')).filter(Boolean),
    downloadBytes: engines.reduce((sum, e) => sum + count(e?.downloadBytes), 0),
  };
}

// The field text of the chosen paths: the one path, or the count and the first three.
export function scopeText(paths) {
  const list = Array.isArray(paths) ? paths : [];
  if (list.length <= 1) return { single: list[0] ?? '' };
  return { count: list.length, paths: list.slice(0, 3).join(', ') + (list.length > 3 ? ', ...' : '') };
}
