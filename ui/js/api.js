// The page's command client: one generic call that turns rejections into error records, the
// event subscription of the shell, and the table of event names and the one method per command,
// both generated from the back end's lists. The client never retries and keeps no queue;
// staleness is the callers' concern (navigation sequence and session revision).
import { commandMethods, LorvexEvents } from './generated/commands.js';

export { LorvexEvents };

const VALID_CODE = /^[A-Z0-9_]{1,64}$/;

export function validCode(code) {
  return typeof code === 'string' && VALID_CODE.test(code);
}

function desktopUnavailable() {
  return { code: 'DESKTOP_RUNTIME_UNAVAILABLE', message_key: 'gui.error.desktop_runtime_unavailable', retryable: false };
}

function normalizeRejection(error) {
  if (typeof error === 'string') {
    try {
      const parsed = JSON.parse(error);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) return parsed;
    } catch { /* not JSON */ }
    return { code: 'IPC_ERROR', message_key: 'gui.error.operation_incomplete' };
  }
  return error;
}

export class Api {
  static hasRuntime() {
    return typeof window.__LORVEX__?.core?.invoke === 'function';
  }

  static async invoke(command, args = {}) {
    const core = window.__LORVEX__?.core;
    if (typeof core?.invoke !== 'function') throw desktopUnavailable();
    try {
      return await core.invoke(command, args ?? {});
    } catch (raw) {
      const error = normalizeRejection(raw);
      const detail = error && typeof error === 'object' && error.error && typeof error.error === 'object' ? error.error : error;
      console.error('[IPC Error]', `${command}:`, validCode(detail?.code) ? detail.code : 'UNKNOWN');
      throw error;
    }
  }

  static async listen(event, handler) {
    const listen = window.__LORVEX__?.event?.listen;
    if (typeof listen !== 'function') throw desktopUnavailable();
    return listen(event, handler);
  }
}

// One static method per desktop command (ui/js/generated/commands.js): `Api.docsView({ documentId })`.
// Each calls `Api.invoke` when it runs, so a method replaced on `Api` (a test) is what runs.
Object.assign(Api, commandMethods((command, args) => Api.invoke(command, args)));

// Cleaning and OCR of whole libraries need the confirmed document list first: without it the call
// is refused here and never reaches the back end.
function requireConfirmedDocuments(method, messageKey, defaults) {
  const send = Api[method];
  Api[method] = (args) => {
    if (!Array.isArray(args?.confirmedDocumentIds)) {
      return Promise.reject({ code: 'CONFIRMATION_REQUIRED', message_key: messageKey, retryable: false });
    }
    return send({ ...defaults, ...args });
  };
}
requireConfirmedDocuments('modelCleanAll', 'gui.error.clean_confirmation_required', { assetIds: [], resume: true, confirm: false });
requireConfirmedDocuments('modelOcrAll', 'gui.error.ocr_confirmation_required', { force: false, resume: true, confirm: false });
