// The page's one byte-size wording and one HTML text escape (ui/js/format.js), over tables that
// include the sizes the cover menu, the reader statistics, the chat file cards and the task
// progress show.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { escapeText, formatBytes } from '../../../ui/js/format.js';

test('byte sizes: base 1024, whole bytes below 1 KB, one decimal above', () => {
  const KiB = 1024;
  const MiB = 1024 * KiB;
  const GiB = 1024 * MiB;
  const cases = [
    [0, '0 B'], [1, '1 B'], [70, '70 B'], [512, '512 B'], [1023, '1023 B'],
    [1024, '1.0 KB'], [1536, '1.5 KB'], [10 * KiB, '10.0 KB'], [MiB - 1, '1024.0 KB'],
    [MiB, '1.0 MB'], [1.5 * MiB, '1.5 MB'], [3 * MiB, '3.0 MB'], [5 * MiB, '5.0 MB'],
    [GiB - 1, '1024.0 MB'], [GiB, '1.0 GB'], [5 * GiB, '5.0 GB'], [1024 * GiB, '1.0 TB'],
    [1024 * 1024 * GiB, '1024.0 TB'],
    // Not a finite non-negative number: 0.
    [-3, '0 B'], ['x', '0 B'], [null, '0 B'], [undefined, '0 B'], [NaN, '0 B'], [Infinity, '0 B'],
    // Numbers given as text, and a fraction of a byte rounded.
    ['2048', '2.0 KB'], [511.6, '512 B'],
  ];
  for (const [bytes, label] of cases) assert.equal(formatBytes(bytes), label, String(bytes));
});

test('HTML escaping of text', () => {
  const cases = [
    [`<a href="x">'&'</a>`, '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;'],
    ['<b>"x" & \'y\'</b>', '&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;'],
    ['&amp;', '&amp;amp;'],
    ['plain text, 中文 ✓', 'plain text, 中文 ✓'],
    ['', ''],
    [null, ''],
    [undefined, ''],
    [0, '0'],
    [42, '42'],
    [false, 'false'],
  ];
  for (const [value, escaped] of cases) assert.equal(escapeText(value), escaped, String(value));
});
