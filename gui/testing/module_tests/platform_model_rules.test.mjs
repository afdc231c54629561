// The rules of the platform's models in the Models tab (ui/js/platform-model-rules.js): which
// catalogue items become cards, their names, the activation command of each, and the checks of
// the generation parameters, over tables of items, records and field values.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  activationCall, catalogItemForRecord, imageSizeProblem, needsVideoParameters, platformCardName,
  platformCatalogCards, videoOptionsProblem, videoStartValues,
} from '../../../ui/js/platform-model-rules.js';

const ITEMS = [
  { catalogId: 'chat-a', operation: 'chat', label: ' Alpha ' },
  { catalogId: 'chat-b', operation: 'chat', label: '' },
  { catalogId: 'rr-1', operation: 'rerank', label: 'Ranker' },
  { catalogId: 'emb-1', operation: 'embedding', label: 'Embed', modelName: 'm', dimensions: 768 },
  { catalogId: 'emb-2', operation: 'embedding', label: 'Embed wide', modelName: 'm', dimensions: 1024 },
  { catalogId: 'emb-0', operation: 'embedding', label: 'No dims', modelName: 'x', dimensions: 0 },
  { catalogId: 'ws-1', operation: 'web_search', label: 'Search' },
  { catalogId: 'vid-1', operation: 'video_generate', label: 'Film', videoMaxDurationSeconds: 4 },
];

test('card names: the platform name and the label; rerank by its label; a blank label is the id', () => {
  assert.deepEqual(ITEMS.slice(0, 3).map(platformCardName), ['Corvane · Alpha', 'Corvane · chat-b', 'Ranker']);
});

test('catalogue cards: stored models, embeddings without dimensions and other operations are left out', () => {
  const cases = [
    { name: 'nothing stored', records: [], ids: ['chat-a', 'chat-b', 'rr-1', 'emb-1', 'emb-2', 'vid-1'] },
    { name: 'a stored chat model', records: [{ provider_type: 'corvane_platform', modelType: 'chat', model_name: 'chat-a' }], ids: ['chat-b', 'rr-1', 'emb-1', 'emb-2', 'vid-1'] },
    { name: 'a record of the user\'s own does not count', records: [{ provider_type: 'openai_compatible', modelType: 'chat', model_name: 'chat-a' }], ids: ['chat-a', 'chat-b', 'rr-1', 'emb-1', 'emb-2', 'vid-1'] },
    { name: 'embedding by model name and dimensions', records: [{ provider_type: 'corvane_platform', model_type: 'embedding', model_name: 'm', dimensions: 1024 }], ids: ['chat-a', 'chat-b', 'rr-1', 'emb-1', 'vid-1'] },
    { name: 'another type with the same id', records: [{ provider_type: 'corvane_platform', modelType: 'decision', model_name: 'chat-a' }], ids: ['chat-a', 'chat-b', 'rr-1', 'emb-1', 'emb-2', 'vid-1'] },
  ];
  for (const c of cases) {
    const cards = platformCatalogCards(ITEMS, c.records);
    assert.deepEqual(cards.map((card) => card.platformItem.catalogId), c.ids, c.name);
  }
  const [chat] = platformCatalogCards(ITEMS, []);
  assert.equal(chat.model_type, 'chat');
  assert.equal(chat.name, 'Corvane · Alpha');
  assert.deepEqual(platformCatalogCards(null, []), []);
});

test('a stored record finds its live catalogue entry, or none once it was withdrawn', () => {
  assert.equal(catalogItemForRecord({ modelType: 'chat', model_name: 'chat-b' }, ITEMS).catalogId, 'chat-b');
  assert.equal(catalogItemForRecord({ modelType: 'embedding', model_name: 'm', dimensions: 768 }, ITEMS).catalogId, 'emb-1');
  assert.equal(catalogItemForRecord({ modelType: 'chat', model_name: 'gone' }, ITEMS), null);
  assert.equal(catalogItemForRecord({ modelType: 'rerank', model_name: 'chat-a' }, ITEMS), null);
});

test('activation commands by operation', () => {
  assert.deepEqual(activationCall(ITEMS[3]), ['platformEmbeddingActivate', { catalogId: 'emb-1' }]);
  assert.deepEqual(activationCall(ITEMS[2]), ['platformRerankActivate', { catalogId: 'rr-1' }]);
  assert.deepEqual(activationCall(ITEMS[0]), ['platformModelActivate', { operation: 'chat', catalogId: 'chat-a' }]);
});

test('image sizes: empty, or 3 to 4 digits twice joined by "*"', () => {
  const cases = [['', null], ['  ', null], ['1024*1024', null], [' 720*1280 ', null],
    ['1024x1024', 'gui.model_settings.platform_image_size_invalid'], ['64*64', 'gui.model_settings.platform_image_size_invalid'],
    ['10240*1024', 'gui.model_settings.platform_image_size_invalid'], ['1024*', 'gui.model_settings.platform_image_size_invalid'],
    ['1024*1024*1', 'gui.model_settings.platform_image_size_invalid']];
  for (const [size, problem] of cases) assert.equal(imageSizeProblem(size), problem, size);
});

test('video parameters: required texts, a positive whole duration within the maximum', () => {
  const ok = { ratio: '16:9', resolution: '720p', duration: '5', maxDuration: 0 };
  const cases = [
    ['usual', ok, null],
    ['no ratio', { ...ok, ratio: ' ' }, 'gui.model_settings.platform_media_fields_required'],
    ['33 characters', { ...ok, resolution: 'r'.repeat(33) }, 'gui.model_settings.platform_media_fields_required'],
    ['zero seconds', { ...ok, duration: '0' }, 'gui.model_settings.platform_video_duration_positive'],
    ['a fraction', { ...ok, duration: '2.5' }, 'gui.model_settings.platform_video_duration_positive'],
    ['not a number', { ...ok, duration: 'five' }, 'gui.model_settings.platform_video_duration_positive'],
    ['above the maximum', { ...ok, duration: '9', maxDuration: 8 }, 'gui.model_settings.video_duration_invalid'],
    ['at the maximum', { ...ok, duration: '8', maxDuration: 8 }, null],
  ];
  for (const [name, values, problem] of cases) assert.equal(videoOptionsProblem(values)?.[0] ?? null, problem, name);
  assert.deepEqual(videoOptionsProblem({ ...ok, duration: '9', maxDuration: 8 })[1], { min: '1', max: '8' });
});

test('video parameters start from the record, else the defaults within the maximum', () => {
  assert.deepEqual(videoStartValues(null, 0), { ratio: '16:9', resolution: '720p', duration: 5 });
  assert.deepEqual(videoStartValues(null, 3), { ratio: '16:9', resolution: '720p', duration: 3 });
  assert.deepEqual(videoStartValues({ videoAspectRatio: '9:16', videoResolution: '1080p', videoDuration: 7 }, 8),
    { ratio: '9:16', resolution: '1080p', duration: 7 });
  const record = { provider_type: 'corvane_platform', modelType: 'video', videoAspectRatio: '16:9', videoResolution: '720p', videoDuration: 5 };
  assert.equal(needsVideoParameters(record), false);
  assert.equal(needsVideoParameters({ ...record, videoDuration: null }), true);
  assert.equal(needsVideoParameters({ ...record, provider_type: 'openai_compatible', videoDuration: null }), false);
  assert.equal(needsVideoParameters({ ...record, modelType: 'image', videoDuration: null }), false);
});
