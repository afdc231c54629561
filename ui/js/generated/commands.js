// Generated from gui/command_list.def and gui/event_list.def by the build tool
// gui/assets/tool/page_contract_main.cpp: do not edit. After changing either list, run
// `cmake --build --preset dev --target page_contract`; the build and the tests refuse a
// stale copy.

// The back end's events by their page key.
export const LorvexEvents = Object.freeze({
  ragStatus: 'lorvex://rag-status',
  gpuProbe: 'lorvex://gpu-probe',
  perfProfile: 'lorvex://perf-profile',
  ragModelProgress: 'lorvex://rag-model-progress',
  engineProgress: 'lorvex://engine-progress',
  chatModelStatus: 'lorvex://chat-model-status',
  chatModelProgress: 'lorvex://chat-model-progress',
  chatTuneProgress: 'lorvex://chat-tune-progress',
  chatState: 'lorvex://chat-state',
  chatRetrieval: 'lorvex://chat-retrieval',
  chatToken: 'lorvex://chat-token',
  chatThinking: 'lorvex://chat-thinking',
  chatTool: 'lorvex://chat-tool',
  chatDeckTemplatePrompt: 'lorvex://chat-deck-template-prompt',
  chatRouted: 'lorvex://chat-routed',
  chatDone: 'lorvex://chat-done',
  chatError: 'lorvex://chat-error',
  agentStatus: 'lorvex://agent-status',
  agentPlan: 'lorvex://agent-plan',
  agentStep: 'lorvex://agent-step',
  agentAsk: 'lorvex://agent-ask',
  agentArtifact: 'lorvex://agent-artifact',
  agentDeck: 'lorvex://agent-deck',
  agentDone: 'lorvex://agent-done',
  agentError: 'lorvex://agent-error',
  crawlerStatus: 'lorvex://crawler-status',
  crawlerProgress: 'lorvex://crawler-progress',
  crawlerItem: 'lorvex://crawler-item',
  crawlerDone: 'lorvex://crawler-done',
  crawlerError: 'lorvex://crawler-error',
  editorAiToken: 'lorvex://editor-ai-token',
  editorAiDone: 'lorvex://editor-ai-done',
  editorAiError: 'lorvex://editor-ai-error',
  speechStatus: 'lorvex://speech-status',
  speechModelProgress: 'lorvex://speech-model-progress',
  importProgress: 'lorvex://import-progress',
  mobileSyncUnpaired: 'lorvex://mobile-sync-unpaired',
  updateProgress: 'update-progress',
});

// One method per desktop command, named after it in camelCase. Each takes one object with
// the command's keys and hands `invoke(command, args)` exactly those keys, an optional one
// that was left out as null; other keys are not sent.
export function commandMethods(invoke) {
  return {
    // Shell
    /** app_exit(), answered synchronously */
    appExit: () => invoke('app_exit', {}),
    /** open_external_url({ url: string }), answered synchronously */
    openExternalUrl: (args) => invoke('open_external_url', { url: args?.url }),
    /** pick_path({ purpose: string }), answered synchronously */
    pickPath: (args) => invoke('pick_path', { purpose: args?.purpose }),
    /** pick_paths({ purpose: string }), answered synchronously */
    pickPaths: (args) => invoke('pick_paths', { purpose: args?.purpose }),
    /** reveal_path({ path: string }), answered synchronously */
    revealPath: (args) => invoke('reveal_path', { path: args?.path }),

    // Vault
    /** vault_check({ path?: string }) */
    vaultCheck: (args) => invoke('vault_check', { path: args?.path ?? null }),
    /** vault_close() */
    vaultClose: () => invoke('vault_close', {}),
    /** vault_compact() */
    vaultCompact: () => invoke('vault_compact', {}),
    /** vault_get_status() */
    vaultGetStatus: () => invoke('vault_get_status', {}),
    /** vault_init({ path: string }) */
    vaultInit: (args) => invoke('vault_init', { path: args?.path }),
    /** vault_open({ path: string }) */
    vaultOpen: (args) => invoke('vault_open', { path: args?.path }),
    /** vault_prune_versions_apply({ versionIds: string[] }) */
    vaultPruneVersionsApply: (args) => invoke('vault_prune_versions_apply', {
      versionIds: args?.versionIds,
    }),
    /** vault_prune_versions_plan() */
    vaultPruneVersionsPlan: () => invoke('vault_prune_versions_plan', {}),
    /** vault_release_originals_apply() */
    vaultReleaseOriginalsApply: () => invoke('vault_release_originals_apply', {}),
    /** vault_release_originals_plan() */
    vaultReleaseOriginalsPlan: () => invoke('vault_release_originals_plan', {}),
    /** vault_restore({ packagePath: string }) */
    vaultRestore: (args) => invoke('vault_restore', { packagePath: args?.packagePath }),
    /** vault_storage_status() */
    vaultStorageStatus: () => invoke('vault_storage_status', {}),

    // Documents
    /** docs_acknowledge_warnings({ documentId: string, versionId: string }) */
    docsAcknowledgeWarnings: (args) => invoke('docs_acknowledge_warnings', {
      documentId: args?.documentId,
      versionId: args?.versionId,
    }),
    /** docs_assets_data({ documentId: string, versionNo?: number }) */
    docsAssetsData: (args) => invoke('docs_assets_data', {
      documentId: args?.documentId,
      versionNo: args?.versionNo ?? null,
    }),
    /** docs_create_from_text({ title: string, category?: string, markdown: string }) */
    docsCreateFromText: (args) => invoke('docs_create_from_text', {
      title: args?.title,
      category: args?.category ?? null,
      markdown: args?.markdown,
    }),
    /** docs_delete({ documentIds: string[], remote: boolean, confirm: boolean }) */
    docsDelete: (args) => invoke('docs_delete', {
      documentIds: args?.documentIds,
      remote: args?.remote,
      confirm: args?.confirm,
    }),
    /** docs_delete_asset({ documentId: string, versionId: string, assetName: string, updatedMarkdown?: string }) */
    docsDeleteAsset: (args) => invoke('docs_delete_asset', {
      documentId: args?.documentId,
      versionId: args?.versionId,
      assetName: args?.assetName,
      updatedMarkdown: args?.updatedMarkdown ?? null,
    }),
    /** docs_ignore_source({ sourceId: string }) */
    docsIgnoreSource: (args) => invoke('docs_ignore_source', { sourceId: args?.sourceId }),
    /** docs_import({ paths: string[], recursive: boolean, resume: boolean, jobs?: number, operationId?: string, autoClassify?: boolean, confirmationId?: string }) */
    docsImport: (args) => invoke('docs_import', {
      paths: args?.paths,
      recursive: args?.recursive,
      resume: args?.resume,
      jobs: args?.jobs ?? null,
      operationId: args?.operationId ?? null,
      autoClassify: args?.autoClassify ?? null,
      confirmationId: args?.confirmationId ?? null,
    }),
    /** docs_list() */
    docsList: () => invoke('docs_list', {}),
    /** docs_parse({ sourceId: string }) */
    docsParse: (args) => invoke('docs_parse', { sourceId: args?.sourceId }),
    /** docs_parse_all({ resume: boolean, jobs?: number }) */
    docsParseAll: (args) => invoke('docs_parse_all', {
      resume: args?.resume,
      jobs: args?.jobs ?? null,
    }),
    /** docs_parse_sources({ sourceIds: string[], resume: boolean, jobs?: number }) */
    docsParseSources: (args) => invoke('docs_parse_sources', {
      sourceIds: args?.sourceIds,
      resume: args?.resume,
      jobs: args?.jobs ?? null,
    }),
    /** docs_pending_imports() */
    docsPendingImports: () => invoke('docs_pending_imports', {}),
    /** docs_retry_source({ sourceId: string }) */
    docsRetrySource: (args) => invoke('docs_retry_source', { sourceId: args?.sourceId }),
    /** docs_rollback_version({ documentId: string, targetVersionNo: number }) */
    docsRollbackVersion: (args) => invoke('docs_rollback_version', {
      documentId: args?.documentId,
      targetVersionNo: args?.targetVersionNo,
    }),
    /** docs_save_content({ documentId: string, versionId: string, markdown: string, stagedAssets?: string[], excludedAssets?: string[] }) */
    docsSaveContent: (args) => invoke('docs_save_content', {
      documentId: args?.documentId,
      versionId: args?.versionId,
      markdown: args?.markdown,
      stagedAssets: args?.stagedAssets ?? null,
      excludedAssets: args?.excludedAssets ?? null,
    }),
    /** docs_scan({ paths: string[], recursive: boolean }) */
    docsScan: (args) => invoke('docs_scan', { paths: args?.paths, recursive: args?.recursive }),
    /** docs_search({ query: string }) */
    docsSearch: (args) => invoke('docs_search', { query: args?.query }),
    /** docs_update_title({ documentId: string, title: string }) */
    docsUpdateTitle: (args) => invoke('docs_update_title', {
      documentId: args?.documentId,
      title: args?.title,
    }),
    /** docs_version_diff({ documentId: string, beforeVersionNo: number, afterVersionNo: number }) */
    docsVersionDiff: (args) => invoke('docs_version_diff', {
      documentId: args?.documentId,
      beforeVersionNo: args?.beforeVersionNo,
      afterVersionNo: args?.afterVersionNo,
    }),
    /** docs_versions({ documentId: string }) */
    docsVersions: (args) => invoke('docs_versions', { documentId: args?.documentId }),
    /** docs_view({ documentId: string, versionNo?: number }) */
    docsView: (args) => invoke('docs_view', {
      documentId: args?.documentId,
      versionNo: args?.versionNo ?? null,
    }),

    // Chat
    /** agent_delivery_cancel({ taskId: string }) */
    agentDeliveryCancel: (args) => invoke('agent_delivery_cancel', { taskId: args?.taskId }),
    /** agent_delivery_retry({ deliveryId: string }) */
    agentDeliveryRetry: (args) => invoke('agent_delivery_retry', { deliveryId: args?.deliveryId }),
    /** chat_cancel({ requestId: string }), answered synchronously */
    chatCancel: (args) => invoke('chat_cancel', { requestId: args?.requestId }),
    /** chat_compact_session({ sessionId: string }) */
    chatCompactSession: (args) => invoke('chat_compact_session', { sessionId: args?.sessionId }),
    /** chat_context_preview({ sessionId: string, draft: string }) */
    chatContextPreview: (args) => invoke('chat_context_preview', {
      sessionId: args?.sessionId,
      draft: args?.draft,
    }),
    /** chat_deck_template_cancel({ requestId: string }), answered synchronously */
    chatDeckTemplateCancel: (args) => invoke('chat_deck_template_cancel', {
      requestId: args?.requestId,
    }),
    /** chat_deck_template_select({ requestId: string, selection: any }), answered synchronously */
    chatDeckTemplateSelect: (args) => invoke('chat_deck_template_select', {
      requestId: args?.requestId,
      selection: args?.selection,
    }),
    /** chat_regenerate({ sessionId: string, assistantMessageId: string }) */
    chatRegenerate: (args) => invoke('chat_regenerate', {
      sessionId: args?.sessionId,
      assistantMessageId: args?.assistantMessageId,
    }),
    /** chat_retry({ sessionId: string, userMessageId: string, skipRouting?: boolean }) */
    chatRetry: (args) => invoke('chat_retry', {
      sessionId: args?.sessionId,
      userMessageId: args?.userMessageId,
      skipRouting: args?.skipRouting ?? null,
    }),
    /** chat_send({ sessionId: string, text: string, attachmentIds?: string[], documentIds?: string[] }) */
    chatSend: (args) => invoke('chat_send', {
      sessionId: args?.sessionId,
      text: args?.text,
      attachmentIds: args?.attachmentIds ?? null,
      documentIds: args?.documentIds ?? null,
    }),
    /** chat_session_create({ title?: string, categoryIds?: string[], groundedOnly?: boolean, webSearch?: boolean, webSearchMode?: string, skillId?: string }) */
    chatSessionCreate: (args) => invoke('chat_session_create', {
      title: args?.title ?? null,
      categoryIds: args?.categoryIds ?? null,
      groundedOnly: args?.groundedOnly ?? null,
      webSearch: args?.webSearch ?? null,
      webSearchMode: args?.webSearchMode ?? null,
      skillId: args?.skillId ?? null,
    }),
    /** chat_session_delete({ sessionId: string }) */
    chatSessionDelete: (args) => invoke('chat_session_delete', { sessionId: args?.sessionId }),
    /** chat_session_get({ sessionId: string }) */
    chatSessionGet: (args) => invoke('chat_session_get', { sessionId: args?.sessionId }),
    /** chat_session_list() */
    chatSessionList: () => invoke('chat_session_list', {}),
    /** chat_session_set_skill({ sessionId: string, skillId?: string }) */
    chatSessionSetSkill: (args) => invoke('chat_session_set_skill', {
      sessionId: args?.sessionId,
      skillId: args?.skillId ?? null,
    }),
    /** chat_session_set_thinking({ sessionId: string, effort: string }) */
    chatSessionSetThinking: (args) => invoke('chat_session_set_thinking', {
      sessionId: args?.sessionId,
      effort: args?.effort,
    }),
    /** chat_session_update({ sessionId: string, title?: string, categoryIds?: string[], groundedOnly?: boolean, webSearch?: boolean, webSearchMode?: string, remoteKb?: boolean }) */
    chatSessionUpdate: (args) => invoke('chat_session_update', {
      sessionId: args?.sessionId,
      title: args?.title ?? null,
      categoryIds: args?.categoryIds ?? null,
      groundedOnly: args?.groundedOnly ?? null,
      webSearch: args?.webSearch ?? null,
      webSearchMode: args?.webSearchMode ?? null,
      remoteKb: args?.remoteKb ?? null,
    }),
    /** chat_thinking_levels({ sessionId?: string, refresh?: boolean }) */
    chatThinkingLevels: (args) => invoke('chat_thinking_levels', {
      sessionId: args?.sessionId ?? null,
      refresh: args?.refresh ?? null,
    }),
    /** chat_turn_list() */
    chatTurnList: () => invoke('chat_turn_list', {}),
    /** chat_turn_resume({ input: any }) */
    chatTurnResume: (args) => invoke('chat_turn_resume', { input: args?.input }),

    // ChatDrafts
    /** chat_attachment_read({ attachmentId: string }) */
    chatAttachmentRead: (args) => invoke('chat_attachment_read', {
      attachmentId: args?.attachmentId,
    }),
    /** chat_attachment_save({ attachmentId: string }) */
    chatAttachmentSave: (args) => invoke('chat_attachment_save', {
      attachmentId: args?.attachmentId,
    }),
    /** chat_create_draft_commit({ sessionId: string, draftId: string, revision: number, title?: string, category?: string }) */
    chatCreateDraftCommit: (args) => invoke('chat_create_draft_commit', {
      sessionId: args?.sessionId,
      draftId: args?.draftId,
      revision: args?.revision,
      title: args?.title ?? null,
      category: args?.category ?? null,
    }),
    /** chat_create_draft_discard({ sessionId: string, draftId: string }) */
    chatCreateDraftDiscard: (args) => invoke('chat_create_draft_discard', {
      sessionId: args?.sessionId,
      draftId: args?.draftId,
    }),
    /** chat_create_draft_view({ sessionId: string, draftId: string }) */
    chatCreateDraftView: (args) => invoke('chat_create_draft_view', {
      sessionId: args?.sessionId,
      draftId: args?.draftId,
    }),
    /** chat_delete_draft_commit({ sessionId: string, documentId: string }) */
    chatDeleteDraftCommit: (args) => invoke('chat_delete_draft_commit', {
      sessionId: args?.sessionId,
      documentId: args?.documentId,
    }),
    /** chat_delete_draft_discard({ sessionId: string, documentId: string }) */
    chatDeleteDraftDiscard: (args) => invoke('chat_delete_draft_discard', {
      sessionId: args?.sessionId,
      documentId: args?.documentId,
    }),
    /** chat_document_preview({ documentId: string }) */
    chatDocumentPreview: (args) => invoke('chat_document_preview', {
      documentId: args?.documentId,
    }),
    /** chat_edit_draft_commit({ sessionId: string, documentId: string, revision: number }) */
    chatEditDraftCommit: (args) => invoke('chat_edit_draft_commit', {
      sessionId: args?.sessionId,
      documentId: args?.documentId,
      revision: args?.revision,
    }),
    /** chat_edit_draft_diff({ sessionId: string, documentId: string }) */
    chatEditDraftDiff: (args) => invoke('chat_edit_draft_diff', {
      sessionId: args?.sessionId,
      documentId: args?.documentId,
    }),
    /** chat_edit_draft_discard({ sessionId: string, documentId: string }) */
    chatEditDraftDiscard: (args) => invoke('chat_edit_draft_discard', {
      sessionId: args?.sessionId,
      documentId: args?.documentId,
    }),
    /** chat_edit_draft_replay({ sessionId: string, documentId: string }) */
    chatEditDraftReplay: (args) => invoke('chat_edit_draft_replay', {
      sessionId: args?.sessionId,
      documentId: args?.documentId,
    }),
    /** chat_edit_drafts({ sessionId: string }) */
    chatEditDrafts: (args) => invoke('chat_edit_drafts', { sessionId: args?.sessionId }),
    /** chat_file_save({ fileId: string }) */
    chatFileSave: (args) => invoke('chat_file_save', { fileId: args?.fileId }),
    /** chat_qr_card({ assistantMessageId: string }) */
    chatQrCard: (args) => invoke('chat_qr_card', { assistantMessageId: args?.assistantMessageId }),
    /** chat_qr_pick({ assistantMessageId: string, image: number, code: number }) */
    chatQrPick: (args) => invoke('chat_qr_pick', {
      assistantMessageId: args?.assistantMessageId,
      image: args?.image,
      code: args?.code,
    }),
    /** chat_qr_send({ sessionId: string, text: string, attachmentIds: string[] }) */
    chatQrSend: (args) => invoke('chat_qr_send', {
      sessionId: args?.sessionId,
      text: args?.text,
      attachmentIds: args?.attachmentIds,
    }),
    /** chat_qr_skip({ assistantMessageId: string }) */
    chatQrSkip: (args) => invoke('chat_qr_skip', { assistantMessageId: args?.assistantMessageId }),
    /** chat_sent_snippets({ messageId: string }) */
    chatSentSnippets: (args) => invoke('chat_sent_snippets', { messageId: args?.messageId }),
    /** chat_stage_attachment({ name: string, bytes: any }) */
    chatStageAttachment: (args) => invoke('chat_stage_attachment', {
      name: args?.name,
      bytes: args?.bytes,
    }),
    /** chat_stage_attachment_from_path({ path: string }) */
    chatStageAttachmentFromPath: (args) => invoke('chat_stage_attachment_from_path', {
      path: args?.path,
    }),
    /** chat_stage_document({ name: string, bytes: any }) */
    chatStageDocument: (args) => invoke('chat_stage_document', {
      name: args?.name,
      bytes: args?.bytes,
    }),
    /** chat_stage_document_from_path({ path: string }) */
    chatStageDocumentFromPath: (args) => invoke('chat_stage_document_from_path', {
      path: args?.path,
    }),
    /** chat_unstage_attachment({ attachmentId: string }) */
    chatUnstageAttachment: (args) => invoke('chat_unstage_attachment', {
      attachmentId: args?.attachmentId,
    }),
    /** chat_unstage_document({ documentId: string }) */
    chatUnstageDocument: (args) => invoke('chat_unstage_document', {
      documentId: args?.documentId,
    }),
    /** chat_vision_route() */
    chatVisionRoute: () => invoke('chat_vision_route', {}),

    // LocalModels
    /** chat_model_cancel_download() */
    chatModelCancelDownload: () => invoke('chat_model_cancel_download', {}),
    /** chat_model_delete({ engine: string, modelId?: string }) */
    chatModelDelete: (args) => invoke('chat_model_delete', {
      engine: args?.engine,
      modelId: args?.modelId ?? null,
    }),
    /** chat_model_download({ engine: string, modelId?: string, select: boolean }) */
    chatModelDownload: (args) => invoke('chat_model_download', {
      engine: args?.engine,
      modelId: args?.modelId ?? null,
      select: args?.select,
    }),
    /** chat_model_status({ engine?: string, modelId?: string }) */
    chatModelStatus: (args) => invoke('chat_model_status', {
      engine: args?.engine ?? null,
      modelId: args?.modelId ?? null,
    }),
    /** engine_cancel_download(), answered synchronously */
    engineCancelDownload: () => invoke('engine_cancel_download', {}),
    /** engine_download({ ids: string[] }) */
    engineDownload: (args) => invoke('engine_download', { ids: args?.ids }),
    /** engine_remove({ id: string }) */
    engineRemove: (args) => invoke('engine_remove', { id: args?.id }),
    /** engine_requirements({ purpose: string, gpu: boolean }) */
    engineRequirements: (args) => invoke('engine_requirements', {
      purpose: args?.purpose,
      gpu: args?.gpu,
    }),
    /** engine_status() */
    engineStatus: () => invoke('engine_status', {}),
    /** model_probe_embedding({ endpoint: string, modelName: string, dimensions: number, apiKey?: string }) */
    modelProbeEmbedding: (args) => invoke('model_probe_embedding', {
      endpoint: args?.endpoint,
      modelName: args?.modelName,
      dimensions: args?.dimensions,
      apiKey: args?.apiKey ?? null,
    }),
    /** rag_local_weights_get() */
    ragLocalWeightsGet: () => invoke('rag_local_weights_get', {}),
    /** rag_local_weights_save({ weights: string }) */
    ragLocalWeightsSave: (args) => invoke('rag_local_weights_save', { weights: args?.weights }),
    /** rag_model_activate({ modelId: string, downloadIfAbsent?: boolean }) */
    ragModelActivate: (args) => invoke('rag_model_activate', {
      modelId: args?.modelId,
      downloadIfAbsent: args?.downloadIfAbsent ?? null,
    }),
    /** rag_model_cancel_download() */
    ragModelCancelDownload: () => invoke('rag_model_cancel_download', {}),
    /** rag_model_catalog() */
    ragModelCatalog: () => invoke('rag_model_catalog', {}),
    /** rag_model_delete({ modelId: string }) */
    ragModelDelete: (args) => invoke('rag_model_delete', { modelId: args?.modelId }),
    /** rag_model_download({ modelId?: string }) */
    ragModelDownload: (args) => invoke('rag_model_download', { modelId: args?.modelId ?? null }),
    /** rag_model_prune_weights() */
    ragModelPruneWeights: () => invoke('rag_model_prune_weights', {}),
    /** rag_perf_get_config() */
    ragPerfGetConfig: () => invoke('rag_perf_get_config', {}),
    /** rag_perf_hardware_profile() */
    ragPerfHardwareProfile: () => invoke('rag_perf_hardware_profile', {}),
    /** rag_perf_save_config({ performance?: any, chat?: any, network?: any }) */
    ragPerfSaveConfig: (args) => invoke('rag_perf_save_config', {
      performance: args?.performance ?? null,
      chat: args?.chat ?? null,
      network: args?.network ?? null,
    }),
    /** rag_reindex_failed() */
    ragReindexFailed: () => invoke('rag_reindex_failed', {}),
    /** rag_rerank_select_model({ modelId: string }) */
    ragRerankSelectModel: (args) => invoke('rag_rerank_select_model', { modelId: args?.modelId }),
    /** rag_rerank_set_enabled({ enabled: boolean }) */
    ragRerankSetEnabled: (args) => invoke('rag_rerank_set_enabled', { enabled: args?.enabled }),
    /** rag_rerank_set_min_score({ minScore?: number }) */
    ragRerankSetMinScore: (args) => invoke('rag_rerank_set_min_score', {
      minScore: args?.minScore ?? null,
    }),
    /** rag_rerank_status() */
    ragRerankStatus: () => invoke('rag_rerank_status', {}),
    /** rag_source_options() */
    ragSourceOptions: () => invoke('rag_source_options', {}),
    /** rag_status() */
    ragStatus: () => invoke('rag_status', {}),

    // Performance
    /** chat_engine_select({ engine: string }) */
    chatEngineSelect: (args) => invoke('chat_engine_select', { engine: args?.engine }),
    /** chat_engine_warmup() */
    chatEngineWarmup: () => invoke('chat_engine_warmup', {}),
    /** chat_gpu_device_select({ device: string }) */
    chatGpuDeviceSelect: (args) => invoke('chat_gpu_device_select', { device: args?.device }),
    /** chat_llama_model_select({ modelId: string }) */
    chatLlamaModelSelect: (args) => invoke('chat_llama_model_select', { modelId: args?.modelId }),
    /** chat_tune_cancel() */
    chatTuneCancel: () => invoke('chat_tune_cancel', {}),
    /** chat_tune_redetect() */
    chatTuneRedetect: () => invoke('chat_tune_redetect', {}),
    /** rag_gpu_devices() */
    ragGpuDevices: () => invoke('rag_gpu_devices', {}),
    /** rag_gpu_optimize() */
    ragGpuOptimize: () => invoke('rag_gpu_optimize', {}),
    /** rag_gpu_probe_cancel() */
    ragGpuProbeCancel: () => invoke('rag_gpu_probe_cancel', {}),
    /** rag_gpu_probe_snapshot() */
    ragGpuProbeSnapshot: () => invoke('rag_gpu_probe_snapshot', {}),
    /** rag_gpu_probe_start({ deviceIds: string[] }) */
    ragGpuProbeStart: (args) => invoke('rag_gpu_probe_start', { deviceIds: args?.deviceIds }),
    /** rag_gpu_select_device({ deviceId: string }) */
    ragGpuSelectDevice: (args) => invoke('rag_gpu_select_device', { deviceId: args?.deviceId }),
    /** rag_perf_apply_recommended() */
    ragPerfApplyRecommended: () => invoke('rag_perf_apply_recommended', {}),
    /** rag_perf_profile() */
    ragPerfProfile: () => invoke('rag_perf_profile', {}),
    /** rag_perf_redetect() */
    ragPerfRedetect: () => invoke('rag_perf_redetect', {}),
    /** rag_perf_restore_auto() */
    ragPerfRestoreAuto: () => invoke('rag_perf_restore_auto', {}),
    /** rag_rerank_set_auto_disable({ autoDisable: boolean }) */
    ragRerankSetAutoDisable: (args) => invoke('rag_rerank_set_auto_disable', {
      autoDisable: args?.autoDisable,
    }),

    // Providers
    /** decision_get_status() */
    decisionGetStatus: () => invoke('decision_get_status', {}),
    /** decision_save_config({ model: string, minScore: number }) */
    decisionSaveConfig: (args) => invoke('decision_save_config', {
      model: args?.model,
      minScore: args?.minScore,
    }),
    /** decision_save_zaz_key({ key: string }) */
    decisionSaveZazKey: (args) => invoke('decision_save_zaz_key', { key: args?.key }),
    /** decision_save_devazuvu_key({ key: string }) */
    decisionSaveDevazuvuKey: (args) => invoke('decision_save_devazuvu_key', { key: args?.key }),
    /** decision_test_connection({ target?: string }) */
    decisionTestConnection: (args) => invoke('decision_test_connection', {
      target: args?.target ?? null,
    }),
    /** model_activate_provider({ providerId: string }) */
    modelActivateProvider: (args) => invoke('model_activate_provider', {
      providerId: args?.providerId,
    }),
    /** model_configure_provider({ id?: string, name: string, endpoint: string, modelName: string, apiKey: string, providerType?: string, activate?: boolean, supportsVision?: boolean, thinkingEffort?: string, thinkingProtocol?: string, modelType?: string, dimensions?: number, imageProvider?: string, videoProvider?: string }) */
    modelConfigureProvider: (args) => invoke('model_configure_provider', {
      id: args?.id ?? null,
      name: args?.name,
      endpoint: args?.endpoint,
      modelName: args?.modelName,
      apiKey: args?.apiKey,
      providerType: args?.providerType ?? null,
      activate: args?.activate ?? null,
      supportsVision: args?.supportsVision ?? null,
      thinkingEffort: args?.thinkingEffort ?? null,
      thinkingProtocol: args?.thinkingProtocol ?? null,
      modelType: args?.modelType ?? null,
      dimensions: args?.dimensions ?? null,
      imageProvider: args?.imageProvider ?? null,
      videoProvider: args?.videoProvider ?? null,
    }),
    /** model_delete_provider({ providerId: string }), answered synchronously */
    modelDeleteProvider: (args) => invoke('model_delete_provider', {
      providerId: args?.providerId,
    }),
    /** model_disable_provider({ providerId?: string }), answered synchronously */
    modelDisableProvider: (args) => invoke('model_disable_provider', {
      providerId: args?.providerId ?? null,
    }),
    /** model_get_catalog(), answered synchronously */
    modelGetCatalog: () => invoke('model_get_catalog', {}),
    /** model_image_local_models({ providerId: string, endpoint: string, apiKey: string, storedId?: string }) */
    modelImageLocalModels: (args) => invoke('model_image_local_models', {
      providerId: args?.providerId,
      endpoint: args?.endpoint,
      apiKey: args?.apiKey,
      storedId: args?.storedId ?? null,
    }),
    /** model_image_options(), answered synchronously */
    modelImageOptions: () => invoke('model_image_options', {}),
    /** model_list_providers({ modelType?: string }) */
    modelListProviders: (args) => invoke('model_list_providers', {
      modelType: args?.modelType ?? null,
    }),
    /** model_pause_clean(), answered synchronously */
    modelPauseClean: () => invoke('model_pause_clean', {}),
    /** model_pause_ocr(), answered synchronously */
    modelPauseOcr: () => invoke('model_pause_ocr', {}),
    /** model_remote_status(), answered synchronously */
    modelRemoteStatus: () => invoke('model_remote_status', {}),
    /** model_set_provider_image_options({ providerId: string, aspectRatio: string, size: string, imageProvider?: string, template?: string }) */
    modelSetProviderImageOptions: (args) => invoke('model_set_provider_image_options', {
      providerId: args?.providerId,
      aspectRatio: args?.aspectRatio,
      size: args?.size,
      imageProvider: args?.imageProvider ?? null,
      template: args?.template ?? null,
    }),
    /** model_set_provider_video_options({ providerId: string, videoProvider?: string, aspectRatio: string, resolution: string, duration?: number, audio: boolean, template?: string }) */
    modelSetProviderVideoOptions: (args) => invoke('model_set_provider_video_options', {
      providerId: args?.providerId,
      videoProvider: args?.videoProvider ?? null,
      aspectRatio: args?.aspectRatio,
      resolution: args?.resolution,
      duration: args?.duration ?? null,
      audio: args?.audio,
      template: args?.template ?? null,
    }),
    /** model_test_provider({ providerId: string }) */
    modelTestProvider: (args) => invoke('model_test_provider', { providerId: args?.providerId }),
    /** model_thinking_levels({ endpoint: string, modelName: string, thinkingProtocol?: string }), answered synchronously */
    modelThinkingLevels: (args) => invoke('model_thinking_levels', {
      endpoint: args?.endpoint,
      modelName: args?.modelName,
      thinkingProtocol: args?.thinkingProtocol ?? null,
    }),
    /** model_video_options(), answered synchronously */
    modelVideoOptions: () => invoke('model_video_options', {}),
    /** platform_account_catalog({ operation: string }) */
    platformAccountCatalog: (args) => invoke('platform_account_catalog', {
      operation: args?.operation,
    }),
    /** platform_embedding_activate({ catalogId: string }) */
    platformEmbeddingActivate: (args) => invoke('platform_embedding_activate', {
      catalogId: args?.catalogId,
    }),
    /** platform_model_activate({ operation: string, catalogId: string, options?: any }) */
    platformModelActivate: (args) => invoke('platform_model_activate', {
      operation: args?.operation,
      catalogId: args?.catalogId,
      options: args?.options ?? null,
    }),
    /** platform_reconcile_models() */
    platformReconcileModels: () => invoke('platform_reconcile_models', {}),
    /** platform_rerank_activate({ catalogId: string }) */
    platformRerankActivate: (args) => invoke('platform_rerank_activate', {
      catalogId: args?.catalogId,
    }),
    /** platform_setup_apply({ choices: any, embeddingReindexConfirmed: boolean }) */
    platformSetupApply: (args) => invoke('platform_setup_apply', {
      choices: args?.choices,
      embeddingReindexConfirmed: args?.embeddingReindexConfirmed,
    }),
    /** platform_setup_consent({ decision: string }) */
    platformSetupConsent: (args) => invoke('platform_setup_consent', { decision: args?.decision }),
    /** platform_setup_status() */
    platformSetupStatus: () => invoke('platform_setup_status', {}),

    // Classification
    /** categories_assign_uncategorized({ categoryId?: string, newName?: string }) */
    categoriesAssignUncategorized: (args) => invoke('categories_assign_uncategorized', {
      categoryId: args?.categoryId ?? null,
      newName: args?.newName ?? null,
    }),
    /** categories_create({ name: string }) */
    categoriesCreate: (args) => invoke('categories_create', { name: args?.name }),
    /** categories_delete({ id: string }) */
    categoriesDelete: (args) => invoke('categories_delete', { id: args?.id }),
    /** categories_list() */
    categoriesList: () => invoke('categories_list', {}),
    /** categories_merge({ fromId: string, intoId: string }) */
    categoriesMerge: (args) => invoke('categories_merge', {
      fromId: args?.fromId,
      intoId: args?.intoId,
    }),
    /** categories_rename({ id: string, name: string }) */
    categoriesRename: (args) => invoke('categories_rename', { id: args?.id, name: args?.name }),
    /** docs_assign_category({ documentIds: string[], categoryId?: string }) */
    docsAssignCategory: (args) => invoke('docs_assign_category', {
      documentIds: args?.documentIds,
      categoryId: args?.categoryId ?? null,
    }),
    /** docs_assign_category_by_name({ documentIds: string[], name: string }) */
    docsAssignCategoryByName: (args) => invoke('docs_assign_category_by_name', {
      documentIds: args?.documentIds,
      name: args?.name,
    }),
    /** docs_classify({ documentIds: string[], overwrite: boolean, confirmationId?: string }) */
    docsClassify: (args) => invoke('docs_classify', {
      documentIds: args?.documentIds,
      overwrite: args?.overwrite,
      confirmationId: args?.confirmationId ?? null,
    }),
    /** docs_classify_confirmation() */
    docsClassifyConfirmation: () => invoke('docs_classify_confirmation', {}),
    /** docs_classify_quote({ count: number }) */
    docsClassifyQuote: (args) => invoke('docs_classify_quote', { count: args?.count }),
    /** model_batch_clean({ documentIds: string[], resume: boolean, confirm: boolean, providerId?: string, assetIds?: string[] }) */
    modelBatchClean: (args) => invoke('model_batch_clean', {
      documentIds: args?.documentIds,
      resume: args?.resume,
      confirm: args?.confirm,
      providerId: args?.providerId ?? null,
      assetIds: args?.assetIds ?? null,
    }),
    /** model_batch_ocr({ documentIds: string[], resume: boolean, confirm: boolean, providerId?: string, modelName?: string, force: boolean }) */
    modelBatchOcr: (args) => invoke('model_batch_ocr', {
      documentIds: args?.documentIds,
      resume: args?.resume,
      confirm: args?.confirm,
      providerId: args?.providerId ?? null,
      modelName: args?.modelName ?? null,
      force: args?.force,
    }),
    /** model_clean_all({ resume: boolean, confirm: boolean, providerId?: string, assetIds?: string[], force: boolean, confirmedDocumentIds: string[] }) */
    modelCleanAll: (args) => invoke('model_clean_all', {
      resume: args?.resume,
      confirm: args?.confirm,
      providerId: args?.providerId ?? null,
      assetIds: args?.assetIds ?? null,
      force: args?.force,
      confirmedDocumentIds: args?.confirmedDocumentIds,
    }),
    /** model_clean_doc({ documentId: string, confirm: boolean, providerId?: string, assetIds?: string[] }) */
    modelCleanDoc: (args) => invoke('model_clean_doc', {
      documentId: args?.documentId,
      confirm: args?.confirm,
      providerId: args?.providerId ?? null,
      assetIds: args?.assetIds ?? null,
    }),
    /** model_clean_preflight({ documentIds: string[], all: boolean, force: boolean, providerId?: string, assetIds?: string[] }) */
    modelCleanPreflight: (args) => invoke('model_clean_preflight', {
      documentIds: args?.documentIds,
      all: args?.all,
      force: args?.force,
      providerId: args?.providerId ?? null,
      assetIds: args?.assetIds ?? null,
    }),
    /** model_ocr_all({ resume: boolean, confirm: boolean, providerId?: string, modelName?: string, force: boolean, confirmedDocumentIds: string[] }) */
    modelOcrAll: (args) => invoke('model_ocr_all', {
      resume: args?.resume,
      confirm: args?.confirm,
      providerId: args?.providerId ?? null,
      modelName: args?.modelName ?? null,
      force: args?.force,
      confirmedDocumentIds: args?.confirmedDocumentIds,
    }),
    /** model_ocr_doc({ documentId: string, confirm: boolean, providerId?: string, modelName?: string }) */
    modelOcrDoc: (args) => invoke('model_ocr_doc', {
      documentId: args?.documentId,
      confirm: args?.confirm,
      providerId: args?.providerId ?? null,
      modelName: args?.modelName ?? null,
    }),
    /** model_ocr_preflight({ documentIds: string[], all: boolean, force: boolean, providerId?: string, modelName?: string }) */
    modelOcrPreflight: (args) => invoke('model_ocr_preflight', {
      documentIds: args?.documentIds,
      all: args?.all,
      force: args?.force,
      providerId: args?.providerId ?? null,
      modelName: args?.modelName ?? null,
    }),

    // Tasks
    /** agent_task_cancel({ taskId: string }) */
    agentTaskCancel: (args) => invoke('agent_task_cancel', { taskId: args?.taskId }),
    /** agent_task_get({ taskId: string }) */
    agentTaskGet: (args) => invoke('agent_task_get', { taskId: args?.taskId }),
    /** agent_task_list({ sessionId?: string, status?: string }) */
    agentTaskList: (args) => invoke('agent_task_list', {
      sessionId: args?.sessionId ?? null,
      status: args?.status ?? null,
    }),
    /** agent_task_pause({ taskId: string }) */
    agentTaskPause: (args) => invoke('agent_task_pause', { taskId: args?.taskId }),
    /** agent_task_reply_ask({ taskId: string, selectedOption: string, note?: string }) */
    agentTaskReplyAsk: (args) => invoke('agent_task_reply_ask', {
      taskId: args?.taskId,
      selectedOption: args?.selectedOption,
      note: args?.note ?? null,
    }),
    /** agent_task_resume({ taskId: string }) */
    agentTaskResume: (args) => invoke('agent_task_resume', { taskId: args?.taskId }),
    /** agent_task_start({ sessionId: string, goal: string, attachmentIds: string[], documentIds: string[], maxSteps?: number }) */
    agentTaskStart: (args) => invoke('agent_task_start', {
      sessionId: args?.sessionId,
      goal: args?.goal,
      attachmentIds: args?.attachmentIds,
      documentIds: args?.documentIds,
      maxSteps: args?.maxSteps ?? null,
    }),
    /** tasks_cancel({ taskType: string, taskId: string }) */
    tasksCancel: (args) => invoke('tasks_cancel', {
      taskType: args?.taskType,
      taskId: args?.taskId,
    }),
    /** tasks_get({ taskType: string, taskId: string }) */
    tasksGet: (args) => invoke('tasks_get', { taskType: args?.taskType, taskId: args?.taskId }),
    /** tasks_list() */
    tasksList: () => invoke('tasks_list', {}),
    /** tasks_resume({ taskType: string, taskId: string }) */
    tasksResume: (args) => invoke('tasks_resume', {
      taskType: args?.taskType,
      taskId: args?.taskId,
    }),
    /** tasks_retry({ taskType: string, taskId: string }) */
    tasksRetry: (args) => invoke('tasks_retry', { taskType: args?.taskType, taskId: args?.taskId }),

    // Editor
    /** doc_cover_clear({ documentId: string }) */
    docCoverClear: (args) => invoke('doc_cover_clear', { documentId: args?.documentId }),
    /** doc_cover_get({ documentId: string }) */
    docCoverGet: (args) => invoke('doc_cover_get', { documentId: args?.documentId }),
    /** doc_cover_set({ documentId: string, path: string }) */
    docCoverSet: (args) => invoke('doc_cover_set', {
      documentId: args?.documentId,
      path: args?.path,
    }),
    /** editor_ai_cancel({ requestId: string }), answered synchronously */
    editorAiCancel: (args) => invoke('editor_ai_cancel', { requestId: args?.requestId }),
    /** editor_ai_image({ confirmationId?: any, params: any, retryKey?: string }) */
    editorAiImage: (args) => invoke('editor_ai_image', {
      confirmationId: args?.confirmationId ?? null,
      params: args?.params,
      retryKey: args?.retryKey ?? null,
    }),
    /** editor_ai_quote({ action: string, chars: any, durationSeconds?: any }) */
    editorAiQuote: (args) => invoke('editor_ai_quote', {
      action: args?.action,
      chars: args?.chars,
      durationSeconds: args?.durationSeconds ?? null,
    }),
    /** editor_ai_run({ requestId: string, confirmationId: string, params: any }), answered synchronously */
    editorAiRun: (args) => invoke('editor_ai_run', {
      requestId: args?.requestId,
      confirmationId: args?.confirmationId,
      params: args?.params,
    }),
    /** editor_ai_video({ confirmationId: string, params: any, retryKey?: string }) */
    editorAiVideo: (args) => invoke('editor_ai_video', {
      confirmationId: args?.confirmationId,
      params: args?.params,
      retryKey: args?.retryKey ?? null,
    }),
    /** editor_ai_video_job({ jobId: any }) */
    editorAiVideoJob: (args) => invoke('editor_ai_video_job', { jobId: args?.jobId }),
    /** editor_discard_staged({ documentId?: string, stagedIds?: string[] }), answered synchronously */
    editorDiscardStaged: (args) => invoke('editor_discard_staged', {
      documentId: args?.documentId ?? null,
      stagedIds: args?.stagedIds ?? null,
    }),
    /** editor_import_file({ path: string, documentId?: string }) */
    editorImportFile: (args) => invoke('editor_import_file', {
      path: args?.path,
      documentId: args?.documentId ?? null,
    }),
    /** editor_remote_confirmation({ kind: string }), answered synchronously */
    editorRemoteConfirmation: (args) => invoke('editor_remote_confirmation', { kind: args?.kind }),
    /** editor_search_articles({ categoryId?: string, keyword?: string, pageIndex: any, pageSize: any, docKind?: string, ownedOnly?: boolean }) */
    editorSearchArticles: (args) => invoke('editor_search_articles', {
      categoryId: args?.categoryId ?? null,
      keyword: args?.keyword ?? null,
      pageIndex: args?.pageIndex,
      pageSize: args?.pageSize,
      docKind: args?.docKind ?? null,
      ownedOnly: args?.ownedOnly ?? null,
    }),
    /** editor_share_options({ documentId: string }) */
    editorShareOptions: (args) => invoke('editor_share_options', { documentId: args?.documentId }),
    /** editor_share_run({ documentId: string, target: string, channelAccountIds: string[], confirmationId: string }) */
    editorShareRun: (args) => invoke('editor_share_run', {
      documentId: args?.documentId,
      target: args?.target,
      channelAccountIds: args?.channelAccountIds,
      confirmationId: args?.confirmationId,
    }),
    /** editor_stage_asset({ documentId: string, path: string }) */
    editorStageAsset: (args) => invoke('editor_stage_asset', {
      documentId: args?.documentId,
      path: args?.path,
    }),
    /** editor_stage_asset_data({ documentId: string, fileName: string, dataBase64: string }) */
    editorStageAssetData: (args) => invoke('editor_stage_asset_data', {
      documentId: args?.documentId,
      fileName: args?.fileName,
      dataBase64: args?.dataBase64,
    }),
    /** editor_url_import({ confirmationId: string, url: string }) */
    editorUrlImport: (args) => invoke('editor_url_import', {
      confirmationId: args?.confirmationId,
      url: args?.url,
    }),
    /** template_generate({ templateId: string, recordIds: string[], category?: string }) */
    templateGenerate: (args) => invoke('template_generate', {
      templateId: args?.templateId,
      recordIds: args?.recordIds,
      category: args?.category ?? null,
    }),
    /** template_get({ templateId: string }) */
    templateGet: (args) => invoke('template_get', { templateId: args?.templateId }),
    /** template_list({ keyword?: string, pageIndex: any, pageSize: any }) */
    templateList: (args) => invoke('template_list', {
      keyword: args?.keyword ?? null,
      pageIndex: args?.pageIndex,
      pageSize: args?.pageSize,
    }),
    /** template_records({ templateId: string, keyword?: string, pageIndex: any, pageSize: any }) */
    templateRecords: (args) => invoke('template_records', {
      templateId: args?.templateId,
      keyword: args?.keyword ?? null,
      pageIndex: args?.pageIndex,
      pageSize: args?.pageSize,
    }),

    // Slides
    /** agent_deck_slide({ taskId: string, index: number }) */
    agentDeckSlide: (args) => invoke('agent_deck_slide', {
      taskId: args?.taskId,
      index: args?.index,
    }),
    /** chat_attachment_save_to_kb({ attachmentId: string, title: string, category?: string }) */
    chatAttachmentSaveToKb: (args) => invoke('chat_attachment_save_to_kb', {
      attachmentId: args?.attachmentId,
      title: args?.title,
      category: args?.category ?? null,
    }),
    /** chat_file_original_bytes({ fileId: string }) */
    chatFileOriginalBytes: (args) => invoke('chat_file_original_bytes', { fileId: args?.fileId }),
    /** chat_file_save_to_kb({ fileId: string, title: string, category?: string }) */
    chatFileSaveToKb: (args) => invoke('chat_file_save_to_kb', {
      fileId: args?.fileId,
      title: args?.title,
      category: args?.category ?? null,
    }),
    /** chat_file_slide({ fileId: string, index: number }) */
    chatFileSlide: (args) => invoke('chat_file_slide', {
      fileId: args?.fileId,
      index: args?.index,
    }),
    /** deck_template_activate({ id: string }) */
    deckTemplateActivate: (args) => invoke('deck_template_activate', { id: args?.id }),
    /** deck_template_delete({ id: string }) */
    deckTemplateDelete: (args) => invoke('deck_template_delete', { id: args?.id }),
    /** deck_template_list() */
    deckTemplateList: () => invoke('deck_template_list', {}),
    /** deck_template_save({ path: string, activate?: boolean }) */
    deckTemplateSave: (args) => invoke('deck_template_save', {
      path: args?.path,
      activate: args?.activate ?? null,
    }),
    /** document_original_bytes({ docId: string }) */
    documentOriginalBytes: (args) => invoke('document_original_bytes', { docId: args?.docId }),
    /** document_original_info({ docId: string }) */
    documentOriginalInfo: (args) => invoke('document_original_info', { docId: args?.docId }),
    /** document_slide({ docId: string, index: number }) */
    documentSlide: (args) => invoke('document_slide', { docId: args?.docId, index: args?.index }),

    // Settings
    /** i18n_get() */
    i18nGet: () => invoke('i18n_get', {}),
    /** i18n_set({ language: string }) */
    i18nSet: (args) => invoke('i18n_set', { language: args?.language }),
    /** mobile_app_download() */
    mobileAppDownload: () => invoke('mobile_app_download', {}),
    /** settings_get() */
    settingsGet: () => invoke('settings_get', {}),
    /** settings_patch({ patch: any }) */
    settingsPatch: (args) => invoke('settings_patch', { patch: args?.patch }),
    /** settings_reveal_server_app_key() */
    settingsRevealServerAppKey: () => invoke('settings_reveal_server_app_key', {}),
    /** settings_save({ config: any }) */
    settingsSave: (args) => invoke('settings_save', { config: args?.config }),
    /** skill_custom_create({ draft: any }) */
    skillCustomCreate: (args) => invoke('skill_custom_create', { draft: args?.draft }),
    /** skill_custom_delete({ id: string }) */
    skillCustomDelete: (args) => invoke('skill_custom_delete', { id: args?.id }),
    /** skill_custom_update({ id: string, draft: any }) */
    skillCustomUpdate: (args) => invoke('skill_custom_update', {
      id: args?.id,
      draft: args?.draft,
    }),
    /** skill_get_template({ id: string }) */
    skillGetTemplate: (args) => invoke('skill_get_template', { id: args?.id }),
    /** skill_list() */
    skillList: () => invoke('skill_list', {}),
    /** theme_set({ theme: string }) */
    themeSet: (args) => invoke('theme_set', { theme: args?.theme }),
    /** update_apply() */
    updateApply: () => invoke('update_apply', {}),
    /** update_check() */
    updateCheck: () => invoke('update_check', {}),

    // Speech
    /** speech_confirm_cloud({ providerId: string }) */
    speechConfirmCloud: (args) => invoke('speech_confirm_cloud', { providerId: args?.providerId }),
    /** speech_model_cancel_download() */
    speechModelCancelDownload: () => invoke('speech_model_cancel_download', {}),
    /** speech_model_delete() */
    speechModelDelete: () => invoke('speech_model_delete', {}),
    /** speech_model_download({ select: boolean }) */
    speechModelDownload: (args) => invoke('speech_model_download', { select: args?.select }),
    /** speech_prepare() */
    speechPrepare: () => invoke('speech_prepare', {}),
    /** speech_report_capabilities({ secureContext: boolean, mediaDevices: boolean, audioWorklet: boolean }), answered synchronously */
    speechReportCapabilities: (args) => invoke('speech_report_capabilities', {
      secureContext: args?.secureContext,
      mediaDevices: args?.mediaDevices,
      audioWorklet: args?.audioWorklet,
    }),
    /** speech_set_language({ language: string }) */
    speechSetLanguage: (args) => invoke('speech_set_language', { language: args?.language }),
    /** speech_set_model({ model: string }) */
    speechSetModel: (args) => invoke('speech_set_model', { model: args?.model }),
    /** speech_status() */
    speechStatus: () => invoke('speech_status', {}),
    /** speech_transcribe({ wavBase64: string }) */
    speechTranscribe: (args) => invoke('speech_transcribe', { wavBase64: args?.wavBase64 }),

    // WebSearch
    /** crawler_plan_discard({ planId: string }) */
    crawlerPlanDiscard: (args) => invoke('crawler_plan_discard', { planId: args?.planId }),
    /** crawler_start({ sessionId: string, planId: string, windowMinutes?: number }) */
    crawlerStart: (args) => invoke('crawler_start', {
      sessionId: args?.sessionId,
      planId: args?.planId,
      windowMinutes: args?.windowMinutes ?? null,
    }),
    /** crawler_state({ sessionId: string }) */
    crawlerState: (args) => invoke('crawler_state', { sessionId: args?.sessionId }),
    /** crawler_stop({ jobId: string }) */
    crawlerStop: (args) => invoke('crawler_stop', { jobId: args?.jobId }),
    /** web_search_get_status() */
    webSearchGetStatus: () => invoke('web_search_get_status', {}),
    /** web_search_platform_configure({ decision: any, catalogId?: any }) */
    webSearchPlatformConfigure: (args) => invoke('web_search_platform_configure', {
      decision: args?.decision,
      catalogId: args?.catalogId ?? null,
    }),
    /** web_search_save_bocha_key({ key: any }) */
    webSearchSaveBochaKey: (args) => invoke('web_search_save_bocha_key', { key: args?.key }),
    /** web_search_save_crawl_window({ minutes: any }) */
    webSearchSaveCrawlWindow: (args) => invoke('web_search_save_crawl_window', {
      minutes: args?.minutes,
    }),
    /** web_search_save_deepseek_key({ key: any }) */
    webSearchSaveDeepseekKey: (args) => invoke('web_search_save_deepseek_key', { key: args?.key }),
    /** web_search_save_exa_key({ key: any }) */
    webSearchSaveExaKey: (args) => invoke('web_search_save_exa_key', { key: args?.key }),
    /** web_search_save_fetch_open({ open: any }) */
    webSearchSaveFetchOpen: (args) => invoke('web_search_save_fetch_open', { open: args?.open }),
    /** web_search_save_provider({ provider: any }) */
    webSearchSaveProvider: (args) => invoke('web_search_save_provider', {
      provider: args?.provider,
    }),
    /** web_search_save_serper_config({ key?: any, proxy?: any }) */
    webSearchSaveSerperConfig: (args) => invoke('web_search_save_serper_config', {
      key: args?.key ?? null,
      proxy: args?.proxy ?? null,
    }),
    /** web_search_test_connection({ provider: any }) */
    webSearchTestConnection: (args) => invoke('web_search_test_connection', {
      provider: args?.provider,
    }),

    // RemoteKnowledge
    /** data_dataset({ objectId: any }) */
    dataDataset: (args) => invoke('data_dataset', { objectId: args?.objectId }),
    /** data_datasets() */
    dataDatasets: () => invoke('data_datasets', {}),
    /** data_file_upload({ fileName: any, mime: any, contentBase64: any }) */
    dataFileUpload: (args) => invoke('data_file_upload', {
      fileName: args?.fileName,
      mime: args?.mime,
      contentBase64: args?.contentBase64,
    }),
    /** data_image_save({ url: any, fileName: any }) */
    dataImageSave: (args) => invoke('data_image_save', {
      url: args?.url,
      fileName: args?.fileName,
    }),
    /** data_probe() */
    dataProbe: () => invoke('data_probe', {}),
    /** data_record_delete({ objectId: any, recordId: any }) */
    dataRecordDelete: (args) => invoke('data_record_delete', {
      objectId: args?.objectId,
      recordId: args?.recordId,
    }),
    /** data_record_get({ objectId: any, recordId: any }) */
    dataRecordGet: (args) => invoke('data_record_get', {
      objectId: args?.objectId,
      recordId: args?.recordId,
    }),
    /** data_record_save({ objectId: any, recordId?: any, values: any }) */
    dataRecordSave: (args) => invoke('data_record_save', {
      objectId: args?.objectId,
      recordId: args?.recordId ?? null,
      values: args?.values,
    }),
    /** data_records({ objectId: any, keyword?: any, pageIndex?: any }) */
    dataRecords: (args) => invoke('data_records', {
      objectId: args?.objectId,
      keyword: args?.keyword ?? null,
      pageIndex: args?.pageIndex ?? null,
    }),
    /** knowledge_article_save({ input: any }) */
    knowledgeArticleSave: (args) => invoke('knowledge_article_save', { input: args?.input }),
    /** knowledge_category_list() */
    knowledgeCategoryList: () => invoke('knowledge_category_list', {}),
    /** knowledge_remote_set_target({ target: any }) */
    knowledgeRemoteSetTarget: (args) => invoke('knowledge_remote_set_target', {
      target: args?.target,
    }),
    /** knowledge_remote_status() */
    knowledgeRemoteStatus: () => invoke('knowledge_remote_status', {}),
    /** mcp_rag_generate_key({ name?: any }) */
    mcpRagGenerateKey: (args) => invoke('mcp_rag_generate_key', { name: args?.name ?? null }),
    /** mcp_rag_get_status() */
    mcpRagGetStatus: () => invoke('mcp_rag_get_status', {}),
    /** mcp_rag_profile_delete({ id: any }) */
    mcpRagProfileDelete: (args) => invoke('mcp_rag_profile_delete', { id: args?.id }),
    /** mcp_rag_profile_save({ profile: any, key?: any }) */
    mcpRagProfileSave: (args) => invoke('mcp_rag_profile_save', {
      profile: args?.profile,
      key: args?.key ?? null,
    }),
    /** mcp_rag_profile_set_enabled({ id: any, enabled: any }) */
    mcpRagProfileSetEnabled: (args) => invoke('mcp_rag_profile_set_enabled', {
      id: args?.id,
      enabled: args?.enabled,
    }),
    /** mcp_rag_profile_test({ profile: any, key?: any }) */
    mcpRagProfileTest: (args) => invoke('mcp_rag_profile_test', {
      profile: args?.profile,
      key: args?.key ?? null,
    }),
    /** mcp_rag_test_connection() */
    mcpRagTestConnection: () => invoke('mcp_rag_test_connection', {}),

    // Collaboration
    /** collab_article_snapshot({ wikiArticleId: string }) */
    collabArticleSnapshot: (args) => invoke('collab_article_snapshot', {
      wikiArticleId: args?.wikiArticleId,
    }),
    /** collab_article_status({ wikiArticleId: string }) */
    collabArticleStatus: (args) => invoke('collab_article_status', {
      wikiArticleId: args?.wikiArticleId,
    }),
    /** collab_categories({ pageIndex?: number, pageSize?: number }) */
    collabCategories: (args) => invoke('collab_categories', {
      pageIndex: args?.pageIndex ?? null,
      pageSize: args?.pageSize ?? null,
    }),
    /** collab_check_all({ categoryId?: string, jobs?: number }) */
    collabCheckAll: (args) => invoke('collab_check_all', {
      categoryId: args?.categoryId ?? null,
      jobs: args?.jobs ?? null,
    }),
    /** collab_check_articles({ categoryId: string, items: any }) */
    collabCheckArticles: (args) => invoke('collab_check_articles', {
      categoryId: args?.categoryId,
      items: args?.items,
    }),
    /** collab_check_documents({ categoryId: string, documentIds: string[] }) */
    collabCheckDocuments: (args) => invoke('collab_check_documents', {
      categoryId: args?.categoryId,
      documentIds: args?.documentIds,
    }),
    /** collab_connect({ serverOrigin: string, authMode: string, keyOrToken: string, secret?: string, rememberSecret?: boolean, rawSecret?: string, autoOpenDefaultVault?: boolean }) */
    collabConnect: (args) => invoke('collab_connect', {
      serverOrigin: args?.serverOrigin,
      authMode: args?.authMode,
      keyOrToken: args?.keyOrToken,
      secret: args?.secret ?? null,
      rememberSecret: args?.rememberSecret ?? null,
      rawSecret: args?.rawSecret ?? null,
      autoOpenDefaultVault: args?.autoOpenDefaultVault ?? null,
    }),
    /** collab_create_category({ name: string }) */
    collabCreateCategory: (args) => invoke('collab_create_category', { name: args?.name }),
    /** collab_disconnect(), answered synchronously */
    collabDisconnect: () => invoke('collab_disconnect', {}),
    /** collab_execute_push_batch({ previews: any, confirm: boolean, jobs?: number }) */
    collabExecutePushBatch: (args) => invoke('collab_execute_push_batch', {
      previews: args?.previews,
      confirm: args?.confirm,
      jobs: args?.jobs ?? null,
    }),
    /** collab_get_saved_auth() */
    collabGetSavedAuth: () => invoke('collab_get_saved_auth', {}),
    /** collab_get_session(), answered synchronously */
    collabGetSession: () => invoke('collab_get_session', {}),
    /** collab_list_local_articles({ categoryId?: string }), answered synchronously */
    collabListLocalArticles: (args) => invoke('collab_list_local_articles', {
      categoryId: args?.categoryId ?? null,
    }),
    /** collab_push_all({ categoryId?: string, force: boolean, dryRun: boolean, confirm: boolean, jobs?: number }) */
    collabPushAll: (args) => invoke('collab_push_all', {
      categoryId: args?.categoryId ?? null,
      force: args?.force,
      dryRun: args?.dryRun,
      confirm: args?.confirm,
      jobs: args?.jobs ?? null,
    }),
    /** collab_push_execute({ preview: any, confirm: boolean }) */
    collabPushExecute: (args) => invoke('collab_push_execute', {
      preview: args?.preview,
      confirm: args?.confirm,
    }),
    /** collab_push_preview({ documentId: string, targetCategoryId: string, targetCategoryName?: string, targetArticleId?: string, specifiedOp?: string }) */
    collabPushPreview: (args) => invoke('collab_push_preview', {
      documentId: args?.documentId,
      targetCategoryId: args?.targetCategoryId,
      targetCategoryName: args?.targetCategoryName ?? null,
      targetArticleId: args?.targetArticleId ?? null,
      specifiedOp: args?.specifiedOp ?? null,
    }),
    /** collab_refresh() */
    collabRefresh: () => invoke('collab_refresh', {}),
    /** collab_reveal_saved_auth() */
    collabRevealSavedAuth: () => invoke('collab_reveal_saved_auth', {}),
    /** collab_status_all({ cached: boolean, jobs?: number }) */
    collabStatusAll: (args) => invoke('collab_status_all', {
      cached: args?.cached,
      jobs: args?.jobs ?? null,
    }),
    /** collab_sync_execute({ execution: any }) */
    collabSyncExecute: (args) => invoke('collab_sync_execute', { execution: args?.execution }),
    /** collab_sync_preview({ documentId: string, targetCategoryId?: string, targetCategoryName?: string }) */
    collabSyncPreview: (args) => invoke('collab_sync_preview', {
      documentId: args?.documentId,
      targetCategoryId: args?.targetCategoryId ?? null,
      targetCategoryName: args?.targetCategoryName ?? null,
    }),
    /** collab_sync_refresh({ documentIds?: string[] }) */
    collabSyncRefresh: (args) => invoke('collab_sync_refresh', {
      documentIds: args?.documentIds ?? null,
    }),

    // Storage
    /** backup_settings_get() */
    backupSettingsGet: () => invoke('backup_settings_get', {}),
    /** backup_settings_set({ settings: any }) */
    backupSettingsSet: (args) => invoke('backup_settings_set', { settings: args?.settings }),
    /** storage_create_folder({ profileId: string, prefix: string, name: string }) */
    storageCreateFolder: (args) => invoke('storage_create_folder', {
      profileId: args?.profileId,
      prefix: args?.prefix,
      name: args?.name,
    }),
    /** storage_delete({ profileId: string, key: string }) */
    storageDelete: (args) => invoke('storage_delete', {
      profileId: args?.profileId,
      key: args?.key,
    }),
    /** storage_download({ profileId: string, key: string }) */
    storageDownload: (args) => invoke('storage_download', {
      profileId: args?.profileId,
      key: args?.key,
    }),
    /** storage_list({ profileId: string, prefix: string, token?: string }) */
    storageList: (args) => invoke('storage_list', {
      profileId: args?.profileId,
      prefix: args?.prefix,
      token: args?.token ?? null,
    }),
    /** storage_object_read({ profileId: string, key: string }) */
    storageObjectRead: (args) => invoke('storage_object_read', {
      profileId: args?.profileId,
      key: args?.key,
    }),
    /** storage_profile_delete({ id: string }) */
    storageProfileDelete: (args) => invoke('storage_profile_delete', { id: args?.id }),
    /** storage_profile_save({ profile: any, secret?: string }) */
    storageProfileSave: (args) => invoke('storage_profile_save', {
      profile: args?.profile,
      secret: args?.secret ?? null,
    }),
    /** storage_profile_test({ profile: any, secret?: string }) */
    storageProfileTest: (args) => invoke('storage_profile_test', {
      profile: args?.profile,
      secret: args?.secret ?? null,
    }),
    /** storage_profiles_list() */
    storageProfilesList: () => invoke('storage_profiles_list', {}),
    /** storage_public_url({ profileId: string, key: string }) */
    storagePublicUrl: (args) => invoke('storage_public_url', {
      profileId: args?.profileId,
      key: args?.key,
    }),
    /** storage_put_bytes({ profileId: string, key: string, source: any }) */
    storagePutBytes: (args) => invoke('storage_put_bytes', {
      profileId: args?.profileId,
      key: args?.key,
      source: args?.source,
    }),
    /** storage_upload({ profileId: string, prefix: string, paths: string[] }) */
    storageUpload: (args) => invoke('storage_upload', {
      profileId: args?.profileId,
      prefix: args?.prefix,
      paths: args?.paths,
    }),
    /** vault_backup({ outputPath: string }) */
    vaultBackup: (args) => invoke('vault_backup', { outputPath: args?.outputPath }),
    /** vault_backup_on_exit() */
    vaultBackupOnExit: () => invoke('vault_backup_on_exit', {}),
    /** vault_backup_storage({ profileId: string }) */
    vaultBackupStorage: (args) => invoke('vault_backup_storage', { profileId: args?.profileId }),

    // MobileSync
    /** mobile_sync_close() */
    mobileSyncClose: () => invoke('mobile_sync_close', {}),
    /** mobile_sync_confirm({ selection: any }) */
    mobileSyncConfirm: (args) => invoke('mobile_sync_confirm', { selection: args?.selection }),
    /** mobile_sync_list_devices() */
    mobileSyncListDevices: () => invoke('mobile_sync_list_devices', {}),
    /** mobile_sync_local_ips(), answered synchronously */
    mobileSyncLocalIps: () => invoke('mobile_sync_local_ips', {}),
    /** mobile_sync_open_pairing({ bindIp?: string }) */
    mobileSyncOpenPairing: (args) => invoke('mobile_sync_open_pairing', {
      bindIp: args?.bindIp ?? null,
    }),
    /** mobile_sync_open_sync_window() */
    mobileSyncOpenSyncWindow: () => invoke('mobile_sync_open_sync_window', {}),
    /** mobile_sync_reject() */
    mobileSyncReject: () => invoke('mobile_sync_reject', {}),
    /** mobile_sync_revoke_device({ deviceId: string }) */
    mobileSyncRevokeDevice: (args) => invoke('mobile_sync_revoke_device', {
      deviceId: args?.deviceId,
    }),
    /** mobile_sync_set_selection({ deviceId: string, selection: any }) */
    mobileSyncSetSelection: (args) => invoke('mobile_sync_set_selection', {
      deviceId: args?.deviceId,
      selection: args?.selection,
    }),
    /** mobile_sync_status() */
    mobileSyncStatus: () => invoke('mobile_sync_status', {}),
    /** mobile_sync_submit_phone_key({ text: string }) */
    mobileSyncSubmitPhoneKey: (args) => invoke('mobile_sync_submit_phone_key', {
      text: args?.text,
    }),
    /** mobile_sync_submit_sync_request({ text: string }) */
    mobileSyncSubmitSyncRequest: (args) => invoke('mobile_sync_submit_sync_request', {
      text: args?.text,
    }),
  };
}
