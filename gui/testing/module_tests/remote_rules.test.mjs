// The page-free rules of the remote sources: upload values and their addresses, the record
// editor's date-time and multiple-choice forms, the knowledge-server address preview, the crawl
// window, the default search provider and the engines in use.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  DATA_FILE_ORIGIN, crawlWindowValue, enginesInUse, isImageUpload, localDateTimeValue, multiChoiceParts,
  providerForLocale, resolvedEndpointPreview, uploadUrl, uploadValue,
} from '../../../ui/js/remote-rules.js';

test('upload values come as objects, their JSON text or a bare name', () => {
  assert.deepEqual(uploadValue({ name: 'a' }), { name: 'a' });
  assert.deepEqual(uploadValue('{"name":"b","mime":"image/png"}'), { name: 'b', mime: 'image/png' });
  assert.deepEqual(uploadValue(' c.pdf '), { name: 'c.pdf' });
  assert.equal(uploadValue(''), null);
  assert.equal(uploadValue(['x']), null);
  assert.equal(isImageUpload({ name: 'x', mime: 'IMAGE/GIF' }), true);
  assert.equal(isImageUpload({ name: 'k/x.JPG?v=1' }), true);
  assert.equal(isImageUpload({ name: 'x.pdf', original: 'y.webp' }), true);
  assert.equal(isImageUpload({ name: 'x.pdf' }), false);
});

test('upload addresses: absolute ones kept, bare names under corvane/dynamic, thumbnails beside', () => {
  const cases = [
    [{ name: 'photo.png' }, false, `${DATA_FILE_ORIGIN}/corvane/dynamic/photo.png`],
    [{ name: 'photo.png' }, true, `${DATA_FILE_ORIGIN}/corvane/dynamic/photo_thumb.jpg`],
    [{ name: '/a b/c.png' }, true, `${DATA_FILE_ORIGIN}/a%20b/c_thumb.jpg`],
    [{ name: 'k/x_thumb.jpg' }, true, `${DATA_FILE_ORIGIN}/k/x_thumb.jpg`],
    [{ name: 'doc.pdf' }, true, `${DATA_FILE_ORIGIN}/corvane/dynamic/doc.pdf`],
    [{ name: 'x.png', url: 'https://cdn.example/x.png' }, false, 'https://cdn.example/x.png'],
    [{ name: 'https://elsewhere.example/y.png' }, false, 'https://elsewhere.example/y.png'],
    [{ name: 'data:image/png;base64,AA' }, false, 'data:image/png;base64,AA'],
  ];
  for (const [u, thumbnail, want] of cases) assert.equal(uploadUrl(u, { thumbnail }), want, JSON.stringify(u));
});

test('date-times with a zone show in local time; others lose their seconds', () => {
  const zoned = localDateTimeValue('2026-05-21T01:30:00Z');
  const d = new Date('2026-05-21T01:30:00Z');
  const pad = (n) => String(n).padStart(2, '0');
  assert.equal(zoned, `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`);
  assert.equal(localDateTimeValue('2026-05-21 09:30:00'), '2026-05-21T09:30');
  assert.equal(localDateTimeValue(''), '');
  assert.deepEqual(multiChoiceParts('a、b'), ['a', 'b']);
  assert.deepEqual(multiChoiceParts(' a , b、c '), ['a', 'b、c']);
  assert.deepEqual(multiChoiceParts(['x', { value: 'y' }]), ['x', 'y']);
});

test('the resolved address preview joins paths to the platform base', () => {
  assert.equal(resolvedEndpointPreview('', 'https://p.example/mcp/v1'), 'https://p.example/mcp/v1');
  assert.equal(resolvedEndpointPreview('/x/y', 'https://p.example/mcp/v1'), 'https://p.example/x/y');
  assert.equal(resolvedEndpointPreview('HTTPS://kb.example/m', 'https://p.example/mcp/v1'), 'HTTPS://kb.example/m');
  assert.equal(resolvedEndpointPreview('x', null), 'http://127.0.0.1:8080/x');
});

test('crawl window and default provider', () => {
  for (const [text, want] of [['1', 1], ['60', 60], [' 12 ', 12], ['0', null], ['61', null], ['2.5', null], ['', null], ['-1', null]]) {
    assert.equal(crawlWindowValue(text), want, text);
  }
  assert.equal(providerForLocale('zh-CN'), 'bocha');
  assert.equal(providerForLocale('en-US'), 'serper');
});

test('engines in use follow the chat provider, the chat device and the retrieval settings', () => {
  const engines = [{ id: 'llama-cuda12', state: 'ready' }, { id: 'llama-cuda13', state: 'ready' }];
  const cuda = { engineKind: 'llama', engine: { backend: 'gpu', device: 'NVIDIA CUDA 0' } };
  assert.deepEqual([...enginesInUse({ chat: cuda, engines })].sort(), ['llama', 'llama-cuda12']);
  assert.deepEqual([...enginesInUse({ chat: cuda, engines: [engines[1]] })].sort(), ['llama', 'llama-cuda13']);
  assert.deepEqual([...enginesInUse({ chat: cuda, providers: [{ is_active: true, provider_type: 'openai' }] })], []);
  assert.deepEqual([...enginesInUse({ rerank: { enabled: true }, perf: { performance: { accelerator: 'cpu', rerankDevice: 'gpu:1' } } })].sort(), ['ort', 'ort-directml']);
  assert.deepEqual([...enginesInUse({ rag: { modelId: 'm' }, perf: { performance: { accelerator: 'cpu' } } })], ['ort']);
});
