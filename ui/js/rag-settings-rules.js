// Page-free rules of the Retrieval and performance tab: the defaults of its controls, the values
// a save sends from what the fields hold, the compaction rounding, the early window warning, the
// first accelerator choice, the chat device entries and the card's headline parts.
//
// Fields arrive as the texts the inputs hold; an empty text means "not typed". Each rule states
// what an empty or unreadable field sends, so the back end sees exactly what the user meant.

export const RAG_DEFAULTS = Object.freeze({
  memoryBudgetMb: 0,
  vectorPrecision: 'auto',
  contextTokens: 8192,
  maxOutputTokens: 2048,
  maxOutputTokensAuto: true,
  agentTokenBudget: 0,
  historyTurns: 6,
  pptxMaxSlides: 30,
  deckMaxImages: 12,
  deckVideoEnabled: false,
  maxAttachmentImages: 4,
  webSearchToolbarVisible: false,
  autoFailover: true,
  contextCompactionThreshold: 80,
  indexThreads: 0,
  chatThreads: 0,
  chatPrefillChunk: 0,
  connectTimeoutSecs: 0,
});

const wholeNumber = (raw) => {
  const textValue = String(raw ?? '').trim();
  if (textValue === '') return null;
  const n = Number(textValue);
  return Number.isFinite(n) ? Math.trunc(n) : NaN;
};

// Empty (or unreadable) gives the fallback.
const orDefault = (raw, fallback) => {
  const n = wholeNumber(raw);
  return n === null || Number.isNaN(n) ? fallback : n;
};

// A compaction threshold held within 50..100 on the nearest multiple of 5; a non-number is 80.
export function normalizeCompaction(raw) {
  const n = Number(String(raw ?? '').trim());
  if (String(raw ?? '').trim() === '' || !Number.isFinite(n)) return RAG_DEFAULTS.contextCompactionThreshold;
  return Math.min(100, Math.max(50, Math.round(n / 5) * 5));
}

// The early warning: both numbers positive and the window not larger than the answer budget.
export function windowWarning(contextRaw, outputRaw) {
  const context = wholeNumber(contextRaw);
  const output = wholeNumber(outputRaw);
  return Number.isFinite(context) && Number.isFinite(output) && context > 0 && output > 0 && context <= output;
}

// The accelerator select's value: "cpu" when stored so, else "gpu:" with the stored device id,
// the detected selected device or the first selectable one, else "cpu".
export function initialAccelerator(performance = {}, devices = null) {
  if (performance.accelerator === 'cpu') return 'cpu';
  const selectable = (devices?.devices ?? []).filter((d) => d.selectable);
  const id = performance.gpuDeviceId || devices?.selectedId || selectable[0]?.id || '';
  return id && devices?.supported !== false ? `gpu:${id}` : 'cpu';
}

// The three groups of one save. `fields` holds the raw texts and flags of the controls,
// `loaded` the configuration last read (values this tab sends back unchanged, and the stored
// values an empty advanced field keeps).
export function buildSavePayload(fields, loaded = {}) {
  const storedPerf = loaded.performance ?? {};
  const storedChat = loaded.chat ?? {};
  const accelerator = String(fields.accelerator ?? 'cpu');
  const performance = {
    accelerator: accelerator.startsWith('gpu:') ? 'gpu' : 'cpu',
    rerankDevice: fields.rerankDevice ?? '',
    indexThreads: orDefault(fields.indexThreads, storedPerf.indexThreads ?? 0),
    chatThreads: orDefault(fields.chatThreads, storedPerf.chatThreads ?? 0),
    chatPrefillChunk: orDefault(fields.chatPrefillChunk, storedPerf.chatPrefillChunk ?? 0),
    memoryBudgetMb: orDefault(fields.memoryBudgetMb, 0),
    vectorPrecision: fields.vectorPrecision ?? 'auto',
  };
  if (accelerator.startsWith('gpu:')) performance.gpuDeviceId = accelerator.slice(4);
  const context = orDefault(fields.contextTokens, 0);
  const history = wholeNumber(fields.historyTurns);
  const chat = {
    contextTokens: context === 0 ? RAG_DEFAULTS.contextTokens : context,
    maxOutputTokensAuto: !!fields.maxOutputTokensAuto,
    agentTokenBudget: orDefault(fields.agentTokenBudget, 0),
    historyTurns: history === null ? 0 : Number.isNaN(history) ? RAG_DEFAULTS.historyTurns : history,
    pptxMaxSlides: orDefault(fields.pptxMaxSlides, RAG_DEFAULTS.pptxMaxSlides),
    deckMaxImages: orDefault(fields.deckMaxImages, RAG_DEFAULTS.deckMaxImages),
    // A switch disabled for a missing capability sends the stored preference.
    deckVideoEnabled: fields.deckVideoDisabled ? !!storedChat.deckVideoEnabled : !!fields.deckVideoEnabled,
    webSearchToolbarVisible: !!fields.webSearchToolbarVisible,
    autoFailover: !!fields.autoFailover,
    contextCompactionThreshold: String(fields.contextCompactionThreshold ?? '').trim() === ''
      ? RAG_DEFAULTS.contextCompactionThreshold : normalizeCompaction(fields.contextCompactionThreshold),
    temperature: storedChat.temperature ?? 0.3,
    groundedOnlyDefault: storedChat.groundedOnlyDefault ?? true,
    disabledTools: storedChat.disabledTools ?? [],
  };
  if (!chat.maxOutputTokensAuto) chat.maxOutputTokens = orDefault(fields.maxOutputTokens, RAG_DEFAULTS.maxOutputTokens);
  // An empty attachment field keeps the stored value; anything typed is sent, so the back end
  // refuses what it must.
  const attachments = wholeNumber(fields.maxAttachmentImages);
  if (attachments !== null && !Number.isNaN(attachments)) chat.maxAttachmentImages = attachments;
  // A stored temperature that is not finite reads as null: it is left as it is.
  if (chat.temperature === null) delete chat.temperature;
  return { performance, chat, network: { connectTimeoutSecs: orDefault(fields.connectTimeoutSecs, 0) } };
}

// The chat device select's entries: automatic, CPU, then one per device and back end.
export function chatDeviceEntries(chat = {}) {
  const entries = [{ value: '', kind: 'auto' }, { value: 'cpu', kind: 'cpu' }];
  for (const d of chat.devices ?? []) {
    if (!d?.key) continue;
    entries.push({ value: d.key, kind: 'device', name: d.name ?? d.key, api: d.api ?? '', decodeTps: d.decodeTps, prefillTps: d.prefillTps, verdict: d.verdict ?? '' });
  }
  return entries;
}

// When the automatic choice went past a device whose results differed from the processor's: that
// device and what runs instead (`inUse` null: the processor); else null.
export function autoBypassed(chat = {}) {
  if ((chat.deviceChoiceKey ?? '') !== '') return null;
  const onGpu = chat.backend === 'gpu';
  const skipped = (chat.devices ?? []).find((d) => d?.verdict === 'mismatch' && !(onGpu && d.name && d.name === chat.deviceName));
  if (!skipped) return null;
  return { skipped: { name: skipped.name ?? skipped.key ?? '', api: skipped.api ?? '' }, inUse: onGpu ? (chat.deviceName || 'GPU') : null };
}

// Whole tokens per second, or the dash when not measured.
export function speedText(value) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? String(Math.round(value)) : '–';
}

const PROFILE_STATES = ['none', 'measuring', 'ready', 'fallback', 'failed'];

// The profile's state word; anything unknown counts as "none".
export function profileState(profile) {
  return PROFILE_STATES.includes(profile?.state) ? profile.state : 'none';
}

// The names of the values the user pinned, in the profile's order.
export function pinnedValues(profile) {
  const o = profile?.overrides ?? {};
  return ['indexThreads', 'memoryBudget', 'vectorPrecision', 'accelerator', 'rerank', 'chatThreads', 'chatPrefillChunk'].filter((k) => o[k]);
}

// Memory shown in the index line: "< 1" when it reads 0 while chunks are indexed.
export function memoryText(status = {}) {
  const used = Number(status.memoryMb ?? 0);
  return used === 0 && Number(status.indexedChunks ?? 0) > 0 ? '< 1' : String(used);
}

// The whole indexing percentage while chunks remain, else null.
export function indexPercent(status = {}) {
  const total = Number(status.totalChunks ?? 0);
  const done = Number(status.indexedChunks ?? 0);
  if (!(total > 0) || done >= total) return null;
  return Math.floor((done / total) * 100);
}
