// Pure rules of the platform's models in the Models tab (no DOM, no back end): which catalogue
// items of the signed-in account are offered as cards, how those cards are named, which command
// activates each, and the checks of the generation parameters that platform image and video
// models need (the platform publishes no defaults of its own).

// The platform's name as cards show it, and the separator between vendor and model.
export const PLATFORM_NAME = 'Corvane';
export const PLATFORM_PROVIDER_TYPE = 'corvane_platform';
export const PLATFORM_VIDEO_DEFAULTS = Object.freeze({ ratio: '16:9', resolution: '720p', duration: 5 });

// The model type of a stored record for each catalogue operation, and back.
export const OPERATION_MODEL_TYPES = Object.freeze({
  chat: 'chat', image_generate: 'image', video_generate: 'video', asr: 'speech',
  embedding: 'embedding', rerank: 'rerank', decision: 'decision',
});
export const MODEL_TYPE_OPERATIONS = Object.freeze(Object.fromEntries(
  Object.entries(OPERATION_MODEL_TYPES).map(([op, type]) => [type, op])));

const recordType = (p) => p?.modelType ?? p?.model_type ?? 'chat';

// "Corvane · label" (rerank models by their label alone); a blank label reads as the id.
export function platformCardName(item) {
  const label = String(item?.label ?? '').trim() || String(item?.catalogId ?? '');
  return item?.operation === 'rerank' ? label : `${PLATFORM_NAME} · ${label}`;
}

// Whether a stored platform record already stands for the catalogue item: same model type and
// catalogue id as model name (embedding: same model name and dimensions).
export function storedForItem(item, records) {
  const type = OPERATION_MODEL_TYPES[item?.operation];
  return (records ?? []).find((p) => p?.provider_type === PLATFORM_PROVIDER_TYPE && recordType(p) === type && (
    type === 'embedding'
      ? p.model_name === item.modelName && Number(p.dimensions) === Number(item.dimensions)
      : p.model_name === item.catalogId)) ?? null;
}

// The catalogue items offered as cards: those of a model type the tab shows, not yet stored, and
// (embedding) with positive dimensions. Each card carries its item.
export function platformCatalogCards(items, records) {
  return (Array.isArray(items) ? items : [])
    .filter((item) => OPERATION_MODEL_TYPES[item?.operation])
    .filter((item) => item.operation !== 'embedding' || Number(item.dimensions) > 0)
    .filter((item) => !storedForItem(item, records))
    .map((item) => ({ platformItem: item, model_type: OPERATION_MODEL_TYPES[item.operation], name: platformCardName(item) }));
}

// The live catalogue entry of a stored platform record, or null (the model was withdrawn).
export function catalogItemForRecord(record, items) {
  const operation = MODEL_TYPE_OPERATIONS[recordType(record)];
  return (Array.isArray(items) ? items : []).find((item) => item.operation === operation && (
    operation === 'embedding'
      ? item.modelName === record.model_name && Number(item.dimensions) === Number(record.dimensions)
      : item.catalogId === record.model_name)) ?? null;
}

// The command that activates a catalogue item: [command, arguments].
export function activationCall(item) {
  if (item.operation === 'embedding') return ['platformEmbeddingActivate', { catalogId: item.catalogId }];
  if (item.operation === 'rerank') return ['platformRerankActivate', { catalogId: item.catalogId }];
  return ['platformModelActivate', { operation: item.operation, catalogId: item.catalogId }];
}

// Image generation, as the platform takes it: empty, or two groups of 3 to 4 digits joined by
// "*" (1024*1024). Answers the message key of the refusal, or null.
export function imageSizeProblem(size) {
  const text = String(size ?? '').trim();
  if (text === '' || /^\d{3,4}\*\d{3,4}$/u.test(text)) return null;
  return 'gui.model_settings.platform_image_size_invalid';
}

// Video generation: ratio and resolution required, 32 characters at most; a positive whole
// duration, not above the model's maximum when it has one. Answers [key, params] or null.
export function videoOptionsProblem({ ratio, resolution, duration, maxDuration }) {
  const r = String(ratio ?? '').trim();
  const res = String(resolution ?? '').trim();
  if (!r || !res || r.length > 32 || res.length > 32) return ['gui.model_settings.platform_media_fields_required', {}];
  const text = String(duration ?? '').trim();
  if (!/^\d+$/u.test(text) || Number(text) <= 0) return ['gui.model_settings.platform_video_duration_positive', {}];
  const max = Number(maxDuration) || 0;
  if (max > 0 && Number(text) > max) return ['gui.model_settings.video_duration_invalid', { min: '1', max: String(max) }];
  return null;
}

// The fields the video parameters start from: the record's values, else the defaults with the
// duration held to the model's maximum.
export function videoStartValues(record, maxDuration) {
  const max = Number(maxDuration) || 0;
  const fallback = max > 0 ? Math.min(PLATFORM_VIDEO_DEFAULTS.duration, max) : PLATFORM_VIDEO_DEFAULTS.duration;
  return {
    ratio: record?.videoAspectRatio || PLATFORM_VIDEO_DEFAULTS.ratio,
    resolution: record?.videoResolution || PLATFORM_VIDEO_DEFAULTS.resolution,
    duration: record?.videoDuration ?? fallback,
  };
}

// A stored platform video record whose parameters were never saved is activated through the
// parameters dialog instead.
export function needsVideoParameters(record) {
  return record?.provider_type === PLATFORM_PROVIDER_TYPE && recordType(record) === 'video' &&
    !(record.videoAspectRatio && record.videoResolution && record.videoDuration);
}
