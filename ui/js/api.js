// The page's command client: one generic call that turns rejections into error records, the
// event subscription of the shell, the table of event names, and the methods of the commands the
// page's modules call. The client never retries and keeps no queue; staleness is the callers'
// concern (navigation sequence and session revision).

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

export const LorvexEvents = Object.freeze({
  ragStatus: 'lorvex://rag-status', gpuProbe: 'lorvex://gpu-probe',
  perfProfile: 'lorvex://perf-profile', ragModelProgress: 'lorvex://rag-model-progress',
  chatRetrieval: 'lorvex://chat-retrieval', chatToken: 'lorvex://chat-token',
  chatThinking: 'lorvex://chat-thinking', chatDone: 'lorvex://chat-done',
  chatError: 'lorvex://chat-error', chatTool: 'lorvex://chat-tool',
  chatDeckTemplatePrompt: 'lorvex://chat-deck-template-prompt', chatState: 'lorvex://chat-state',
  chatRouted: 'lorvex://chat-routed', agentStatus: 'lorvex://agent-status',
  agentPlan: 'lorvex://agent-plan', speechStatus: 'lorvex://speech-status',
  speechModelProgress: 'lorvex://speech-model-progress', engineProgress: 'lorvex://engine-progress',
  agentStep: 'lorvex://agent-step', agentAsk: 'lorvex://agent-ask',
  agentArtifact: 'lorvex://agent-artifact', agentDeck: 'lorvex://agent-deck',
  agentDone: 'lorvex://agent-done', agentError: 'lorvex://agent-error',
  crawlerStatus: 'lorvex://crawler-status', crawlerProgress: 'lorvex://crawler-progress',
  crawlerItem: 'lorvex://crawler-item', crawlerDone: 'lorvex://crawler-done',
  crawlerError: 'lorvex://crawler-error', editorAiToken: 'lorvex://editor-ai-token',
  editorAiDone: 'lorvex://editor-ai-done', editorAiError: 'lorvex://editor-ai-error',
  chatModelStatus: 'lorvex://chat-model-status', chatModelProgress: 'lorvex://chat-model-progress',
  chatTuneProgress: 'lorvex://chat-tune-progress', mobileSyncUnpaired: 'lorvex://mobile-sync-unpaired',
});

const opt = (v) => (v === undefined ? null : v);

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

  // Vault and maintenance
  static vaultGetStatus() { return Api.invoke('vault_get_status'); }
  static vaultOpen(path) { return Api.invoke('vault_open', { path }); }
  static vaultInit(path) { return Api.invoke('vault_init', { path }); }
  static vaultClose() { return Api.invoke('vault_close'); }
  static vaultBackupOnExit() { return Api.invoke('vault_backup_on_exit'); }
  static backupSettingsGet() { return Api.invoke('backup_settings_get'); }
  // Shell
  static pickPath(purpose) { return Api.invoke('pick_path', { purpose }); }
  static openExternalUrl(url) { return Api.invoke('open_external_url', { url }); }
  static appExit() { return Api.invoke('app_exit'); }
  // Tasks
  static tasksList() { return Api.invoke('tasks_list'); }
  static tasksGet(taskType, taskId) { return Api.invoke('tasks_get', { taskType, taskId }); }
  static tasksRetry(taskType, taskId) { return Api.invoke('tasks_retry', { taskType, taskId }); }
  static tasksResume(taskType, taskId) { return Api.invoke('tasks_resume', { taskType, taskId }); }
  static tasksCancel(taskType, taskId) { return Api.invoke('tasks_cancel', { taskType, taskId }); }
  // Chat
  static chatTurnList() { return Api.invoke('chat_turn_list'); }
  // Settings and updates
  static settingsGet() { return Api.invoke('settings_get'); }
  static themeSet(theme) { return Api.invoke('theme_set', { theme }); }
  static updateCheck() { return Api.invoke('update_check'); }
  static updateApply() { return Api.invoke('update_apply'); }
  // Cleaning and OCR of whole libraries need the confirmed document list first.
  static modelCleanAll(confirmedDocumentIds, providerId = null, assetIds = [], resume = true, confirm = false) {
    if (!Array.isArray(confirmedDocumentIds)) {
      return Promise.reject({ code: 'CONFIRMATION_REQUIRED', message_key: 'gui.error.clean_confirmation_required', retryable: false });
    }
    return Api.invoke('model_clean_all', { confirmedDocumentIds, providerId: opt(providerId), assetIds: assetIds ?? [], resume, confirm });
  }
  static modelOcrAll(confirmedDocumentIds, providerId = null, modelName = null, force = false, resume = true, confirm = false) {
    if (!Array.isArray(confirmedDocumentIds)) {
      return Promise.reject({ code: 'CONFIRMATION_REQUIRED', message_key: 'gui.error.ocr_confirmation_required', retryable: false });
    }
    return Api.invoke('model_ocr_all', { confirmedDocumentIds, providerId: opt(providerId), modelName: opt(modelName), force, resume, confirm });
  }
}
