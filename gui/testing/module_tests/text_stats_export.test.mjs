// Text statistics of Markdown and the export helpers (file names, the standalone page).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { computeTextStats, stripMarkdown } from '../../../ui/js/text-stats.js';
import { buildStandaloneHtml, sanitizeExportFileName } from '../../../ui/js/document-export.js';

test('statistics table', () => {
  const cases = [
    ['', { words: 0, characters: 0, charactersNoSpaces: 0, lines: 0, readingTimeMinutes: 0, estimatedTokens: 0, rawBytes: 0 }],
    [' \n\t\n', { words: 0, characters: 0, charactersNoSpaces: 0, lines: 3, readingTimeMinutes: 0, estimatedTokens: 0, rawBytes: 4 }],
    ['中文 hello', { words: 3, characters: 8, charactersNoSpaces: 7, lines: 1, readingTimeMinutes: 1, estimatedTokens: 4, rawBytes: 12 }],
    // Full-width punctuation counts with the CJK characters; "don't" and "well-known" are one word
    // each, their joiners and "!" are other symbols (3 × 0.5).
    ["你好，world! don't well-known", { words: 6, characters: 26, charactersNoSpaces: 24, lines: 1, readingTimeMinutes: 1, estimatedTokens: 9, rawBytes: 32 }],
    ['# Title\n\n- **bold** item\n- [link](http://x.test) `code`', { words: 5, lines: 4, rawBytes: 55 }],
    ['😀 ok', { words: 1, characters: 4, charactersNoSpaces: 3, estimatedTokens: 2 }],
  ];
  for (const [input, expected] of cases) {
    const got = computeTextStats(input);
    for (const [k, v] of Object.entries(expected)) assert.equal(got[k], v, `${JSON.stringify(input)} ${k}`);
  }
  // 601 words read in three minutes.
  assert.equal(computeTextStats(Array.from({ length: 601 }, () => 'w').join(' ')).readingTimeMinutes, 3);
  assert.equal(computeTextStats('二'.repeat(300)).readingTimeMinutes, 1);
});

test('Markdown stripping', () => {
  const cases = [
    ['<b>x</b> ![alt text](a.png) [label](http://x)', 'x alt text label'],
    ['## Head\n> quoted\n1. first\n* star', 'Head\nquoted\nfirst\nstar'],
    ['**b** __u__ *i* _e_ ~~s~~ `c`', 'b u i e s c'],
    ['```js\nlet a;\n```', '\nlet a;\n'],
    ['| a | b |\n| --- | :-: |\n| 1 | 2 |', '  a   b  \n\n  1   2  '],
  ];
  for (const [input, expected] of cases) assert.equal(stripMarkdown(input), expected, input);
});

test('export file names', () => {
  const cases = [
    ['  Report: Q1/Q2 ', 'Report_ Q1_Q2'], ['a<b>c"d\\e|f?g*h', 'a_b_c_d_e_f_g_h'], ['tab\there', 'tab_here'],
    ['name. . ', 'name'], ['. . ..', 'document'], ['', 'document'], [null, 'document'], ['报告 v2', '报告 v2'],
  ];
  for (const [title, name] of cases) assert.equal(sanitizeExportFileName(title), name, String(title));
});

test('standalone page', () => {
  const page = buildStandaloneHtml('<p>Body</p>', 'A <b> & "c"', 'zh-CN', {
    headings: [{ level: 1, text: 'One', id: 'one' }, { level: 3, text: '<Three>' }, { level: 2, text: '  ' }],
    coverDataUrl: 'data:image/png;base64,AAAA',
  });
  assert.match(page, /^<!DOCTYPE html>\n<html lang="zh-CN">/);
  assert.match(page, /<title>A &lt;b&gt; &amp; &quot;c&quot;<\/title>/);
  assert.match(page, /<header class="export-print-header">A &lt;b&gt;/);
  assert.match(page, /<li style="padding-left:0px"><a href="#one">One<\/a><\/li><li style="padding-left:32px">&lt;Three&gt;<\/li><\/ol>/);
  assert.match(page, /<img src="data:image\/png;base64,AAAA"/);
  assert.match(page, /<body class="export-code-wrap">/);
  assert.match(page, /max-width: 840px/);
  assert.match(page, /size: A4 portrait; margin: 15mm/);
  assert.ok(page.indexOf('<p>Body</p>') > page.indexOf('export-toc'));
  // No remote cover, no wrapping when asked, an empty title reads "document", a bad language falls back.
  const plain = buildStandaloneHtml('', '  ', '"><script>', { coverDataUrl: 'https://x.test/c.png', codeWrap: false });
  assert.doesNotMatch(plain, /x\.test|export-toc"|<script>/);
  assert.match(plain, /<title>document<\/title>/);
  assert.match(plain, /<html lang="en">/);
  assert.match(plain, /<body>/);
});
