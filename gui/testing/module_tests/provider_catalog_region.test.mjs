// The model catalogue's reading, grouping and endpoint matching (ui/js/provider-catalog.js), run
// over the program's own built-in catalogue file, and the region rule behind the provider dialog's
// proxy warning (ui/js/region.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import {
  displayName, getGroupedCatalog, parseCatalog, presetForEndpoint,
} from '../../../ui/js/provider-catalog.js';
import { endpointHost, isChinaRegion, isOverseasEndpoint, isOverseasService } from '../../../ui/js/region.js';

const builtin = readFileSync(fileURLToPath(new URL('../../../infra/catalog/data/models.json', import.meta.url)), 'utf8');

test('the built-in catalogue reads into chat, decision and speech entries', () => {
  const raw = JSON.parse(builtin);
  const c = parseCatalog(builtin);
  assert.equal(c.providers.length, raw.providers.length);
  assert.equal(c.decisionProviders.length, raw.decisionProviders.length);
  assert.equal(c.speechProviders.length, raw.speechProviders.length);
  for (const [entry, source] of c.providers.map((e, i) => [e, raw.providers[i]])) {
    assert.equal(entry.id, source.id);
    assert.equal(entry.endpoint, source.endpoint);
    assert.deepEqual(entry.models, source.models);
    assert.equal(entry.labelKey, `gui.provider_catalog.${source.id}`);
  }
  // Decision entries keep their default flags and protocol.
  const typesafe = c.decisionProviders.find((e) => e.id === 'typesafe');
  assert.deepEqual(typesafe.models, [{ name: 'zaz-latest', default: true }, { name: 'zaz-1.13', default: false }]);
  assert.equal(typesafe.protocol, 'zaz');
});

test('catalogue texts: an array is the provider list, other shapes are refused', () => {
  const cases = [
    ['  [{"id":"a","endpoint":"https://a.example/v1"}]  ', 1],
    ['{"providers":[{"id":"a"},{"id":"b"}],"speechProviders":[{"id":"s","models":["m"]}]}', 2],
    ['{"providers":[{"id":""},{"name":"no id"},{"id":"ok"}]}', 1],
  ];
  for (const [input, count] of cases) assert.equal(parseCatalog(input).providers.length, count, input);
  const speech = parseCatalog(cases[1][0]).speechProviders[0];
  assert.deepEqual(speech.models, [{ name: 'm', default: false }]);
  assert.equal(speech.region, 'overseas');
  assert.equal(speech.protocol, undefined);
  for (const bad of ['', 'null', '"text"', '{"providers":{}}', '{"decisionProviders":[]}', '{broken', '42', undefined]) {
    assert.throws(() => parseCatalog(bad), (e) => e.code === 'INVALID_MODELS_JSON' &&
      e.message === 'INVALID_MODELS_JSON: ~/.lorvex/models.json is not a valid JSON object with a providers array', String(bad));
  }
});

test('grouping: cn and both are domestic, opencode and global are overseas', () => {
  const c = parseCatalog(JSON.stringify({
    providers: [
      { id: 'd1', region: 'cn' }, { id: 'o1', region: 'global' }, { id: 'opencode', region: 'cn' },
      { id: 'b1', region: 'both' }, { id: 'u1' },
    ],
    decisionProviders: [{ id: 'x', region: 'both' }, { id: 'y' }],
  }));
  const chat = getGroupedCatalog('chat', c);
  assert.deepEqual(chat.domestic.map((e) => e.id), ['d1', 'b1']);
  assert.deepEqual(chat.overseas.map((e) => e.id), ['o1', 'opencode', 'u1']);
  const decision = getGroupedCatalog('decision', c);
  assert.deepEqual(decision.domestic.map((e) => e.id), ['x']);
  assert.deepEqual(decision.overseas.map((e) => e.id), ['y']);
});

test('display names follow the interface language', () => {
  const c = parseCatalog(builtin);
  const deepseek = c.providers.find((e) => e.id === 'deepseek');
  const cases = [['zh-CN', '深度求索'], ['zh-TW', '深度求索'], ['en-US', 'DeepSeek'], ['fr-FR', 'DeepSeek'], [undefined, 'DeepSeek']];
  for (const [locale, want] of cases) assert.equal(displayName(deepseek, locale), want, locale);
  assert.equal(displayName({ id: 'bare', names: {} }, 'en-US'), 'bare');
});

test('endpoints match their preset by address or alias', () => {
  const c = parseCatalog(builtin);
  const cases = [
    ['https://api.deepseek.com/chat/completions', 'deepseek'],
    ['  HTTPS://API.DEEPSEEK.COM/chat/completions//  ', 'deepseek'],
    ['https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions', 'dashscope'],
    ['https://proxy.example/openrouter.ai/v1', 'openrouter'],
    ['https://api.openai.com/v1/chat/completions', 'openai'],
    ['http://127.0.0.1:8080/v1/chat/completions', null],
    ['', null],
  ];
  for (const [endpoint, want] of cases) assert.equal(presetForEndpoint(endpoint, c.providers)?.id ?? null, want, endpoint);
});

test('region: the China region by zone, or by offset with a Chinese language', () => {
  const cases = [
    [{ timeZone: 'Asia/Shanghai', offsetMinutes: -480, languages: ['en-US'] }, true],
    [{ timeZone: 'PRC', offsetMinutes: 0, languages: [] }, true],
    [{ timeZone: 'Asia/Urumqi', offsetMinutes: -360, languages: [] }, true],
    [{ timeZone: 'Asia/Chongqing_Old', offsetMinutes: 0, languages: [] }, true],
    [{ timeZone: 'Asia/Singapore', offsetMinutes: -480, languages: ['en-SG'], documentLanguage: 'en' }, false],
    [{ timeZone: 'Asia/Singapore', offsetMinutes: -480, languages: ['en-SG'], documentLanguage: 'zh-CN' }, true],
    [{ timeZone: 'Asia/Taipei', offsetMinutes: -480, languages: ['zh-TW'] }, true],
    [{ timeZone: 'Europe/Berlin', offsetMinutes: -60, languages: ['zh-CN'] }, false],
    [{ timeZone: 'America/New_York', offsetMinutes: 300, languages: ['en-US'] }, false],
    [{ get timeZone() { throw new Error('no zone'); } }, false],
  ];
  cases.forEach(([env, want], i) => assert.equal(isChinaRegion(env), want, `case ${i}`));
});

test('region: overseas endpoints', () => {
  const cases = [
    ['https://api.openai.com/v1/chat/completions', true],
    ['api.anthropic.com/v1', true],
    ['https://unknown-host.example/v1', true],
    ['https://api.deepseek.com/chat/completions', false],
    ['https://ark.cn-beijing.volces.com/api/v3', false],
    ['https://api.moonshot.cn/v1', false],
    ['https://my.service.cn/v1', false],
    ['http://localhost:11434/v1', false],
    ['http://127.0.0.1:8080/v1', false],
    ['http://[::1]:8080/v1', false],
    ['http://0.0.0.0:8080', false],
    ['http://gpu-box.local/v1', false],
    ['http://192.168.1.20:8000', false],
    ['http://10.0.0.5/v1', false],
    ['http://172.16.0.1/v1', false],
    ['http://172.31.255.1/v1', false],
    ['http://172.32.0.1/v1', true],
    ['', false],
    ['   ', false],
  ];
  for (const [endpoint, want] of cases) assert.equal(isOverseasEndpoint(endpoint), want, endpoint);
  assert.equal(endpointHost('HTTPS://API.OpenAI.com:443/v1'), 'api.openai.com');
});

test('region: overseas services by preset', () => {
  const c = parseCatalog(builtin);
  const entry = (id) => c.providers.find((e) => e.id === id);
  const cases = [
    ['local', 'https://api.openai.com/v1', null, false],
    ['opencode', '', entry('opencode'), true],
    ['openai', '', entry('openai'), true],
    ['deepseek', 'https://api.openai.com/v1', entry('deepseek'), false],
    ['both-entry', '', { id: 'both-entry', region: 'both' }, false],
    ['custom', 'http://127.0.0.1:9999/v1', null, false],
    ['custom', 'https://api.openai.com/v1', null, true],
    ['unknown', 'https://api.deepseek.com', null, false],
  ];
  for (const [preset, endpoint, e, want] of cases) assert.equal(isOverseasService(preset, endpoint, e), want, `${preset} ${endpoint}`);
  assert.equal(isOverseasService('img', '', null, { region: 'local' }), false);
});
