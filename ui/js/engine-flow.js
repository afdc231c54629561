// The download gate every switch to a local model or a GPU accelerator passes through, and the
// downloads it drives: engine packages, embedding and rerank models, local chat models and the
// speech model, each followed through its back-end progress event.
//
// Invariants: one confirmation lists everything missing with sizes and a total; the downloads run
// as the one store operation `engine-flow` (a second gate is refused while one runs); the
// caller's apply step runs only after every download succeeded, and the gate answers true only
// when it ran without failing, so a cancel, a refusal or a failure keeps the previous selection.
// A download's progress listener is in place before its start command is sent, so its terminal
// event cannot be missed; the listener is let go when the download ends either way.
import { Api, LorvexEvents } from './api.js';
import {
  UNAVAILABLE_CODE, chatModelNeedOf, confirmationPlan, failureOutcome, missingPackages,
} from './engine-flow-rules.js';
import { formatBytes } from './format.js';
import { html, t, text } from './i18n.js';
import { store } from './store.js';
import { errorHtml } from './ui.js';

export const LLAMA_DEFAULT_MODEL_ID = 'qwen3.5-0.8b-gguf';
export const LLAMA_2B_MODEL_ID = 'qwen3.5-2b-rag-finetune-v2-gguf';
export const LLAMA_LARGE_MODEL_ID = 'qwen3.5-4b-gguf';

const ENGINE_LABEL_KEYS = {
  ort: 'gui.engine.name_ort', 'ort-directml': 'gui.engine.name_ort_directml', llama: 'gui.engine.name_llama',
  'llama-vulkan': 'gui.engine.name_llama_vulkan', 'llama-cuda12': 'gui.engine.name_llama_cuda12',
  'llama-cuda13': 'gui.engine.name_llama_cuda13',
};
export function engineLabelKey(id) { return ENGINE_LABEL_KEYS[id] ?? ENGINE_LABEL_KEYS.ort; }

// The message key of a terminal error code; the code itself means nothing to the user.
export function eventError(code) {
  if (code === UNAVAILABLE_CODE) return 'gui.engine.error_unavailable';
  if (code === 'RAG_MODEL_INTEGRITY_FAILURE' || code === 'CHAT_MODEL_INTEGRITY_FAILURE') return 'gui.engine.error_integrity';
  if (code === 'RAG_MODEL_DOWNLOAD_CANCELLED') return 'gui.engine.cancelled';
  return 'gui.engine.error_download_failed';
}

// Codes of a failed embedding or rerank transfer; any other failure of such a job happened after
// the files were in (the engine could not start them), and is not called a failed download.
const RAG_DOWNLOAD_CODES = new Set(['RAG_MODEL_DOWNLOAD_FAILED', 'RAG_MODEL_STORAGE_FAILED', 'RAG_MODEL_DOWNLOAD_BLOCKED']);
export function ragEventError(code) {
  if (!code || RAG_DOWNLOAD_CODES.has(code)) return 'gui.engine.error_download_failed';
  const key = eventError(code);
  return key === 'gui.engine.error_download_failed' ? 'gui.engine.error_engine_start' : key;
}

// The error record of a terminal error event (marked, so that a row that shows the event itself
// can tell it from a refused start).
function eventFailure(code, keyOf = eventError) {
  return { code: code || 'DOWNLOAD_FAILED', message_key: keyOf(code), retryable: code !== 'RAG_MODEL_DOWNLOAD_CANCELLED', fromEvent: true };
}

const codeOf = (error) => {
  const d = error && typeof error === 'object' && error.error && typeof error.error === 'object' ? error.error : error;
  return typeof d?.code === 'string' ? d.code : '';
};

// Waits for a back-end job: listens to `event` first, then sends `start`. Events that `matches`
// accepts are handled by phase: `error` rejects with the event's code, `ready` resolves when
// `isDone` says the job is complete, anything else is progress. A failing start rejects at once.
export async function awaitTerminal(event, matches, start, onProgress, isDone = () => true, keyOf = eventError) {
  let release = null;
  let finished = false;
  try {
    return await new Promise((resolve, reject) => {
      const end = (fn, value) => { if (!finished) { finished = true; fn(value); } };
      Api.listen(event, (e) => {
        const p = e?.payload ?? {};
        if (finished || !matches(p)) return;
        if (p.phase === 'error') end(reject, eventFailure(p.code, keyOf));
        else if (p.phase === 'ready') { if (isDone(p)) end(resolve, true); }
        else onProgress?.(p);
      }).then((r) => {
        release = r;
        if (finished) return undefined;
        return start();
      }).catch((error) => end(reject, error));
    });
  } finally {
    try { await release?.(); } catch { /* already gone */ }
  }
}

// An embedding or rerank model: with `activate` the back end selects it itself once it is in and
// has passed its self-check. Per-file ready events carry the file; the job's own has none.
export function downloadRagModel(modelId, onProgress, activate = false) {
  return awaitTerminal(LorvexEvents.ragModelProgress, () => true,
    () => (activate ? Api.ragModelActivate({ modelId, downloadIfAbsent: true }) : Api.ragModelDownload({ modelId })),
    onProgress, (p) => !p.file, ragEventError);
}

// A local chat model of engine `kind`, not selected (the caller's apply step selects it).
export function downloadChatModel(kind, onProgress, modelId = null) {
  return awaitTerminal(LorvexEvents.chatModelProgress,
    (p) => p.engineKind === kind && (!modelId || p.modelId === modelId),
    () => Api.chatModelDownload({ engine: kind, select: false, modelId }), onProgress);
}

// The local speech model, not selected (the caller applies it with `speech_set_model`).
export function downloadSpeechModel(onProgress) {
  return awaitTerminal(LorvexEvents.speechModelProgress, () => true,
    () => Api.speechModelDownload({ select: false }), onProgress);
}

// A set of engine packages, downloaded one after the other by the back end; resolves once every
// one of them has reported ready. `onStarted` runs once the back end took the download.
export function downloadEnginePackages(ids, onProgress, onStarted = null) {
  const waiting = new Set(ids);
  return awaitTerminal(LorvexEvents.engineProgress, (p) => waiting.has(p.id) || (p.phase === 'error' && !p.id),
    async () => { await Api.engineDownload({ ids: [...ids] }); onStarted?.(); }, onProgress,
    (p) => { waiting.delete(p.id); return waiting.size === 0; });
}

// One engine package (where the user picks an engine directly).
export function downloadEnginePackage(id, onProgress, onStarted = null) {
  return downloadEnginePackages([id], onProgress, onStarted);
}

// The need of a local chat model of engine `kind` from its status.
export function chatModelNeed(status, kind = 'llama') {
  const need = chatModelNeedOf(status);
  return {
    ...need,
    name: need.name ?? t('gui.chat_model.short_name'),
    download: (onProgress) => downloadChatModel(kind, onProgress, status?.modelId || null),
  };
}

function confirmationBody(plan) {
  const row = (markup) => `<li>${markup}</li>`;
  const rows = plan.rows.map((r) => {
    if (r.kind === 'model') return row(html('gui.engine.confirm_row', { name: r.name, size: formatBytes(r.bytes) }));
    const name = t(r.kind === 'gpu' ? 'gui.engine.runtime_gpu' : 'gui.engine.runtime_general');
    return row(r.dual
      ? html('gui.engine.confirm_row_dual', { name, size: formatBytes(r.bytes), installed: formatBytes(r.installedBytes) })
      : html('gui.engine.confirm_row', { name, size: formatBytes(r.bytes) }));
  }).join('');
  return `<p>${html('gui.engine.confirm_intro')}</p><ul class="engine-flow-rows" id="engine-flow-rows">${rows}</ul>
    <p class="engine-flow-total" id="engine-flow-total">${html('gui.engine.confirm_total', { size: formatBytes(plan.total) })}</p>`;
}

async function readMissing(purpose, gpu) {
  return missingPackages(await Api.engineRequirements({ purpose, gpu: !!gpu }));
}

async function runApply(apply) {
  try {
    await apply?.();
    return true;
  } catch (error) {
    store.toast(error, 'error');
    return false;
  }
}

// The gate: resolves true when the selection was applied, false on a refusal, a cancel or a
// failure. `model` is the caller's need ({name, bytes, needsDownload, download(onProgress)}) or
// none; `apply` is the step that changes the selection, run only after every download.
export async function ensureEnginesAndModel(purpose, gpu, title, okText, model, apply) {
  let missing;
  try {
    missing = await readMissing(purpose, gpu);
  } catch (error) {
    store.toast(error, 'error');
    return false;
  }
  let modelDone = !model?.needsDownload;
  if (modelDone && missing.length === 0) return runApply(apply);
  if (missing.some((p) => !p.published)) {
    store.toast(text('gui.engine.error_unavailable'), 'error');
    return false;
  }
  const ok = await store.confirm({
    titleKey: title, bodyHtml: confirmationBody(confirmationPlan(missing, model)),
    okTextKey: okText || 'gui.engine.confirm_download',
  });
  if (ok !== true) return false;
  for (;;) {
    // A failure of the caller's apply step, told apart from a failed download (which may be retried).
    let applyFailure = null;
    try {
      await store.runOperation('engine-flow', t('gui.engine.flow_operation'), async ({ operationId }) => {
        const report = (stageKey, p) => store.updateOperationProgress(operationId, {
          stage: t(stageKey), phase: p?.phase ?? '', completed: Number(p?.downloaded) || 0, total: Number(p?.total) || 0,
        });
        if (missing.length > 0) {
          await downloadEnginePackages(missing.map((p) => p.id),
            (p) => report(p?.phase === 'extracting' ? 'gui.engine.extracting' : 'gui.engine.flow_stage_engine', p));
        }
        if (!modelDone) {
          await model.download((p) => report('gui.engine.flow_stage_model', p));
          modelDone = true;
        }
        try {
          await apply?.();
        } catch (error) {
          applyFailure = { error };
          throw error;
        }
      }, { backgroundNotice: false });
      return true;
    } catch (error) {
      if (applyFailure) {
        store.toast(applyFailure.error, 'error');
        return false;
      }
      const code = codeOf(error);
      if (code === 'OPERATION_IN_PROGRESS' || code === 'SESSION_CHANGED') {
        store.toast(error, 'error');
        return false;
      }
      const outcome = failureOutcome(code);
      if (outcome === 'cancelled') {
        store.toast(text('gui.engine.cancelled'), 'info');
        return false;
      }
      if (outcome === 'unavailable') {
        store.toast(text('gui.engine.error_unavailable'), 'error');
        return false;
      }
      const retry = await store.confirm({
        titleKey: 'gui.engine.failed_title', okTextKey: 'gui.engine.retry',
        bodyHtml: `<p class="form-error" id="engine-flow-error">${errorHtml(error)}</p><p>${html('gui.engine.kept_setting')}</p>`,
      });
      if (retry !== true) return false;
      try {
        missing = await readMissing(purpose, gpu);
      } catch (readError) {
        store.toast(readError, 'error');
        return false;
      }
      if (missing.some((p) => !p.published)) {
        store.toast(text('gui.engine.error_unavailable'), 'error');
        return false;
      }
    }
  }
}

// Switches the on-device chat model: `target` is a model id, true for the 4B model, or false
// for the default model; `onlineProviderId` is the online provider that answered until now,
// which steps aside so that the local model answers. Resolves true when the switch was applied.
export async function selectLocalChatModel(target, onlineProviderId = null) {
  const modelId = target === true ? LLAMA_LARGE_MODEL_ID : (typeof target === 'string' && target ? target : null);
  let status;
  try {
    if (modelId) {
      status = await Api.chatModelStatus({ engine: 'llama', modelId });
    } else {
      status = await Api.chatModelStatus({});
      // The active engine's model may be another one (or not a llama.cpp one at all).
      if (status?.engineKind !== 'llama' || status?.modelId !== LLAMA_DEFAULT_MODEL_ID) {
        status = await Api.chatModelStatus({ engine: 'llama', modelId: LLAMA_DEFAULT_MODEL_ID });
      }
    }
  } catch (error) {
    store.toast(error, 'error');
    return false;
  }
  return ensureEnginesAndModel('chat_llama', false, 'gui.chat_model.download_confirm_title', null,
    chatModelNeed({ ...status, modelId: modelId ?? status?.modelId ?? LLAMA_DEFAULT_MODEL_ID }, 'llama'),
    async () => {
      await Api.chatLlamaModelSelect({ modelId: modelId ?? '' });
      await Api.chatEngineSelect({ engine: 'llama' });
      await Api.modelDisableProvider({ providerId: onlineProviderId || null });
    });
}

// The question asked when importing or indexing finds the local embedding model or its engine
// missing: `download`, `provider` (set up an online embedding service instead) or null.
export async function askLocalEmbeddingMissing() {
  const answer = await store.confirm({
    titleKey: 'gui.engine.embedding_missing_title',
    bodyHtml: `<p>${html('gui.engine.embedding_missing_body')}</p>`,
    okTextKey: 'gui.engine.embedding_missing_download',
    alternativeTextKey: 'gui.engine.embedding_missing_provider',
  });
  if (answer === true) return 'download';
  if (answer === 'alternative') return 'provider';
  return null;
}
