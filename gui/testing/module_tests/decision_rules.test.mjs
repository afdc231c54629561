// The pure rules of the decision row (ui/js/workspaces/decision-model.js), over tables of the
// values the back end stores.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DECISION_ERROR_KEYS, LOCAL_DECISION_MODEL, decisionErrorText, decisionNotes, decisionServiceOf, shownDecisionModel,
} from '../../../ui/js/workspaces/decision-model.js';

test('stored decision models as the select shows them', () => {
  const cases = [
    ['', ''], [undefined, ''], [null, ''], ['rerank', 'gte-multilingual-reranker-base'],
    ['devazuvu-local', LOCAL_DECISION_MODEL], ['devazuvu-0.8b', LOCAL_DECISION_MODEL], [LOCAL_DECISION_MODEL, LOCAL_DECISION_MODEL],
    ['devazuvu', 'devazuvu-decision-27b'], ['zaz', 'zaz'], ['zaz-1.13', 'zaz-1.13'], ['11111111-1111-4111-8111-111111111111', '11111111-1111-4111-8111-111111111111'],
  ];
  for (const [stored, shown] of cases) assert.equal(shownDecisionModel(stored), shown, String(stored));
  assert.equal(decisionServiceOf('zaz'), 'zaz');
  assert.equal(decisionServiceOf('devazuvu'), 'devazuvu-decision-27b');
  assert.equal(decisionServiceOf('zaz-1.13'), null);
});

test('notes under the decision row', () => {
  const record = { id: 'p-1', name: 'Mine' };
  const cases = [
    ['', {}, ['gui.decision.desc_off']],
    [LOCAL_DECISION_MODEL, { devazuvuLocalAvailable: false }, ['gui.decision.desc_local', 'gui.decision.devazuvu_local_unavailable']],
    [LOCAL_DECISION_MODEL, { devazuvuLocalAvailable: true }, ['gui.decision.desc_local']],
    ['zaz', { hasZazKey: false }, ['gui.decision.desc_zaz', 'gui.decision.zaz_no_key']],
    ['zaz', { hasZazKey: true }, ['gui.decision.desc_zaz']],
    ['devazuvu-decision-27b', { hasZazKey: true, hasDevazuvuKey: false }, ['gui.decision.desc_devazuvu', 'gui.decision.devazuvu_no_key']],
    ['gte-multilingual-reranker-base', {}, ['gui.decision.desc_rerank']],
    ['p-1', {}, ['gui.decision.desc_record']],
    ['zaz-1.13', {}, []],
  ];
  for (const [value, status, notes] of cases) assert.deepEqual(decisionNotes(value, status, [record]), notes, value);
});

test('decision test failures: mapped codes, others as they came, none as unknown', () => {
  assert.deepEqual(Object.keys(DECISION_ERROR_KEYS),
    ['unauthorized', 'rate_limited', 'http_error', 'request_failed', 'timeout', 'bad_response', 'incomplete', 'unavailable']);
  // Without a loaded catalogue a key reads as itself.
  assert.equal(decisionErrorText('timeout'), 'gui.decision.error_timeout');
  assert.equal(decisionErrorText('DECISION_REGION_UNSUPPORTED'), 'DECISION_REGION_UNSUPPORTED');
  for (const missing of [undefined, null, '', 7]) assert.equal(decisionErrorText(missing), 'gui.decision.error_unknown');
});
