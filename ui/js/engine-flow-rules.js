// The pure rules of the download gate: what the back end's engine requirement answer lists as
// missing, what the one confirmation shows (a model row, at most one row of GPU packages and one
// of the other packages, and the total), and how a failed step ends the gate. No DOM and no
// command calls, so they run in node tests as they run in the page.

// Package ids that carry a GPU back end.
const GPU_PACKAGE = /cuda|vulkan|directml/;

export const CANCELLED_CODE = 'RAG_MODEL_DOWNLOAD_CANCELLED';
export const UNAVAILABLE_CODE = 'RAG_ENGINE_UNAVAILABLE';

export function isGpuPackage(id) {
  return GPU_PACKAGE.test(String(id ?? ''));
}

// The missing packages of an `engine_requirements` answer (a list, or a record holding one under
// `missing`); every entry gets its id, whether a download exists, and its two sizes.
export function missingPackages(answer) {
  const list = Array.isArray(answer) ? answer : (Array.isArray(answer?.missing) ? answer.missing : []);
  return list.filter((p) => p && (typeof p === 'string' || typeof p.id === 'string')).map((p) => {
    if (typeof p === 'string') return { id: p, published: true, downloadBytes: 0, totalBytes: 0 };
    return {
      id: p.id, published: p.published !== false,
      downloadBytes: Math.max(0, Number(p.downloadBytes) || 0), totalBytes: Math.max(0, Number(p.totalBytes) || 0),
    };
  });
}

// What a download of the package costs: its download size, else its installed size.
export function packageBytes(p) {
  return p.downloadBytes > 0 ? p.downloadBytes : p.totalBytes;
}

// The rows of the confirmation: the model row when it needs downloading, then the GPU packages
// summed in one row and the other packages in another (a row whose installed size exceeds its
// download names both), and the total of everything downloaded.
export function confirmationPlan(missing, model) {
  const rows = [];
  if (model?.needsDownload) rows.push({ kind: 'model', name: model.name ?? '', bytes: Math.max(0, Number(model.bytes) || 0) });
  for (const kind of ['gpu', 'general']) {
    const group = missing.filter((p) => isGpuPackage(p.id) === (kind === 'gpu'));
    if (group.length === 0) continue;
    const bytes = group.reduce((sum, p) => sum + packageBytes(p), 0);
    const installed = group.reduce((sum, p) => sum + p.totalBytes, 0);
    rows.push({ kind, ids: group.map((p) => p.id), bytes, installedBytes: installed, dual: installed > bytes });
  }
  return { rows, total: rows.reduce((sum, r) => sum + r.bytes, 0) };
}

// How a failed download step ends the gate: a cancel and an unpublished engine end it at once,
// anything else offers a retry.
export function failureOutcome(code) {
  if (code === CANCELLED_CODE) return 'cancelled';
  if (code === UNAVAILABLE_CODE) return 'unavailable';
  return 'retry';
}

// The need of a local chat model from its `chat_model_status`: its label (else the short name
// key, for the caller to translate), its estimated size, and a download when it is absent or
// failed.
export function chatModelNeedOf(status) {
  return {
    name: status?.label || null,
    bytes: Math.max(0, Number(status?.estimatedSize) || 0),
    needsDownload: status?.state === 'absent' || status?.state === 'error',
  };
}
