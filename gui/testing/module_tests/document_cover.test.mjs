// Cover size labels: base 1024, bytes as "n B", otherwise one decimal with KB or MB.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { COVER_PICK_PURPOSE, formatCoverSize } from '../../../ui/js/document-cover.js';

test('cover sizes', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'], [5242880, '5.0 MB'], [-3, '0 B'], ['x', '0 B']];
  for (const [bytes, label] of cases) assert.equal(formatCoverSize(bytes), label, String(bytes));
  assert.equal(COVER_PICK_PURPOSE, 'doc_cover_image');
});
