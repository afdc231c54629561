// The settings page's field checks and card order (ui/js/settings-rules.js), over tables of the
// addresses, worker counts and provider records the page meets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  isDefaultOrigin, normalizeJobs, PLATFORM_ORIGIN, proxyIsValid, serverOriginIsValid, sortCards,
} from '../../../ui/js/settings-rules.js';

test('network proxy: empty, or http/https/socks5 with a host and nothing else', () => {
  const cases = [
    ['', true], ['   ', true], [null, true],
    ['http://127.0.0.1:7890', true], ['https://proxy.example.test', true], ['socks5://10.0.0.1:1080', true],
    [' socks5://proxy.test:1080 ', true], ['http://[::1]:8080', true],
    ['http://me:secret@proxy.test:8080', false], ['http://me@proxy.test', false],
    ['http://proxy.test:8080/?a=1', false], ['http://proxy.test/?', false], ['https://proxy.test/#x', false],
    ['ftp://proxy.test', false], ['socks4://proxy.test', false], ['proxy.test:8080', false], ['not a url', false],
  ];
  for (const [value, valid] of cases) assert.equal(proxyIsValid(value), valid, String(value));
});

test('custom service address: an http or https URL with a host', () => {
  const cases = [
    ['https://collab.example.test', true], ['http://192.168.1.20:8080', true], [' https://a.test/ ', true],
    ['', false], ['   ', false], ['collab.example.test', false], ['ftp://a.test', false], ['https://', false],
  ];
  for (const [value, valid] of cases) assert.equal(serverOriginIsValid(value), valid, String(value));
  for (const [origin, builtin] of [[null, true], ['', true], [PLATFORM_ORIGIN, true], [`${PLATFORM_ORIGIN}/`, true], ['https://other.test', false]]) {
    assert.equal(isDefaultOrigin(origin), builtin, String(origin));
  }
});

test('workers field: not a whole number or below 1 shows 4, above 256 shows 256', () => {
  const cases = [
    ['0', 4], ['-3', 4], ['abc', 4], ['2.5', 4], ['', 4], [Number.MAX_SAFE_INTEGER + 2, 4],
    ['1', 1], ['4', 4], ['256', 256], ['257', 256], ['300', 256], [' 12 ', 12],
  ];
  for (const [value, shown] of cases) assert.equal(normalizeJobs(value), shown, String(value));
});

test('model cards: by type order, then vendor, then name, numbers compared as numbers', () => {
  const card = (name, modelType) => ({ name, modelType });
  const cards = [
    card('Zeta · Image 2', 'image'), card('Acme · Model 10', 'chat'), card('acme · Model 9', 'chat'),
    card('Plain', 'chat'), card('Émile · Embed', 'embedding'), card('Beta · Rerank', 'rerank'),
    card('Odd', 'hologram'), { name: 'Snake case', model_type: 'decision' }, { name: 'No type' },
    card('Acme · Speech', 'speech'), card('Video · One', 'video'),
  ];
  assert.deepEqual(sortCards(cards).map((c) => c.name), [
    'No type', 'Plain', 'acme · Model 9', 'Acme · Model 10', 'Émile · Embed', 'Beta · Rerank', 'Snake case',
    'Zeta · Image 2', 'Video · One', 'Acme · Speech', 'Odd',
  ]);
  // Sorting does not change the input, and sorting again gives the same order.
  assert.equal(cards[0].name, 'Zeta · Image 2');
  assert.deepEqual(sortCards(sortCards(cards)), sortCards(cards));
});
