// The cover picker's purpose; the cover size labels are the page's byte sizes (format.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { COVER_PICK_PURPOSE } from '../../../ui/js/document-cover.js';

test('cover picker purpose', () => {
  assert.equal(COVER_PICK_PURPOSE, 'doc_cover_image');
});
