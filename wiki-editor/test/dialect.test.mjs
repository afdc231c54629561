// The editor library's pure rules: the dialect's HTML allow-list, table documents, links, table
// limits, shortcuts and diagram sources.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  findUnsafeHtml, assertWikiMarkdownSafe, splitTableDocument, buildTableDocumentMarkdown, classifyWikiLinkHref,
  assertWithinLimits, TableLimitError, normalizeColumnWidths, dragColumnWidth,
} from '../src/dialect.js';
import { wikiEditorShortcuts, wikiShortcutGroupOrder, shortcutById, formatShortcut } from '../src/shortcuts.js';
import { normalizeMermaidSource, withoutActorLinks, withoutUnsafeAttributes } from '../src/mermaid.js';

test('raw HTML outside the allow-list is unsafe, inside code it is text', () => {
  const cases = [
    ['plain **text**', null],
    ['H<sub>2</sub>O and x<sup>2</sup>, <u>u</u> <ins>i</ins><br>', null],
    ['<details><summary>More</summary>\n\nbody\n</details>', null],
    ['<!--wlt:large-->\n\n| a |\n| - |', null],
    ['| a |\n<!--wlt:fx A2=SUM(A1:A1)-->', null],
    ['see <https://example.org> or <me@example.org>', null],
    ['`<script>` in code and\n```html\n<div onclick="x">\n```', null],
    ['<div>x</div>', 'div'],
    ['<img src=x onerror=alert(1)>', 'img'],
    ['<sup onclick="x">1</sup>', 'sup'],
    ['<!-- a comment -->', 'comment'],
    ['<script>alert(1)</script>', 'script'],
  ];
  for (const [markdown, tag] of cases) {
    assert.equal(findUnsafeHtml(markdown)?.tag ?? null, tag, markdown);
  }
  assert.throws(() => assertWikiMarkdownSafe('<iframe src="https://x">'), { message: 'WIKI_MARKDOWN_UNSAFE' });
});

test('table documents split and build with clamped sizes', () => {
  assert.equal(splitTableDocument('# no marker\n| a |'), null);
  const split = splitTableDocument('  <!--wlt:large-->\n\n## Sheet: S\n| a | b |\n| --- | --- |\n| 1 | 2 |\ntrailing');
  assert.equal(split.prelude, '  <!--wlt:large-->\n\n## Sheet: S');
  assert.equal(split.table, '| a | b |\n| --- | --- |\n| 1 | 2 |');
  const built = buildTableDocumentMarkdown({ rows: 1, cols: 99, columnName: 'Col' }).split('\n');
  assert.equal(built[0], '<!--wlt:large-->');
  assert.equal(built[1], '');
  assert.equal(built[2].split('|').length - 2, 60); // columns clamped to 60
  assert.equal(built.filter((l) => l.startsWith('|')).length, 3); // header, delimiter, rows clamped to 2 => 1 body row
  assert.match(built[2], /^\| Col 1 \| Col 2 /);
  assert.equal(buildTableDocumentMarkdown({}).split('\n').filter((l) => l.startsWith('|')).length, 11);
});

test('link addresses are classified', () => {
  const cases = [
    ['', 'empty'], ['   ', 'empty'], ['https://example.org/a?b', 'ok'], ['mailto:a@b.c', 'ok'], ['tel:+1', 'ok'],
    ['javascript:alert(1)', 'invalid'], ['file:///etc/passwd', 'invalid'], ['https://user:pw@example.org', 'invalid'],
    ['http://', 'invalid'], ['./a b.md', 'ok'], ['#heading', 'ok'], ['some words here', 'invalid'], ['docs/a.md', 'ok'],
  ];
  for (const [href, kind] of cases) assert.equal(classifyWikiLinkHref(href), kind, href);
});

test('table limits refuse only a text worse than the previous one', () => {
  const wide = `| ${Array.from({ length: 61 }, (_, i) => `c${i}`).join(' | ')} |`;
  assert.throws(() => assertWithinLimits(wide, ''), TableLimitError);
  assert.doesNotThrow(() => assertWithinLimits(wide, wide));
  const longCell = `| ${'x'.repeat(4001)} |`;
  assert.throws(() => assertWithinLimits(longCell, null), TableLimitError);
  const big = Array.from({ length: 12000 }, (_, i) => `| row ${i} | ${'y'.repeat(80)} |`).join('\n');
  let error;
  try { assertWithinLimits(big, ''); } catch (e) { error = e; }
  assert.ok(error instanceof TableLimitError);
  assert.equal(error.limitKb, 1024);
  assert.ok(error.actualKb > 1024);
  assert.equal(error.approxRows, 12000);
  assert.match(error.message, /^table too large: \d+ KB \(limit 1024 KB\)$/);
  assert.doesNotThrow(() => assertWithinLimits('```\n' + wide + '\n```', ''));
});

test('column widths clamp to 48..1600', () => {
  assert.deepEqual(normalizeColumnWidths({ 0: [10, 200, 5000, 'x'], 1: 0 }), { 0: [48, 200, 1600, null] });
  assert.equal(dragColumnWidth(100, -80), 48);
  assert.equal(dragColumnWidth(100, 25.4), 125);
});

test('shortcut table: every group known, ids unique, Mod shown per platform', () => {
  assert.equal(wikiEditorShortcuts.length, 20);
  assert.equal(new Set(wikiEditorShortcuts.map((s) => s.id)).size, 20);
  for (const s of wikiEditorShortcuts) assert.ok(wikiShortcutGroupOrder.includes(s.group), s.id);
  assert.equal(shortcutById('toggle-mode').keys, 'Mod+\\');
  assert.equal(shortcutById('nope'), null);
  assert.equal(formatShortcut('Mod+Alt+1', false), 'Ctrl+Alt+1');
  assert.equal(formatShortcut('Mod+S', true), '⌘+S');
});

test('diagram sources are taken from envelopes, fences or plain text', () => {
  assert.equal(normalizeMermaidSource('{"format":"wiki-mermaid-v1","source":" graph TD\\nA-->B "}'), 'graph TD\nA-->B');
  assert.equal(normalizeMermaidSource('```mermaid\npie\n"a": 1\n```'), 'pie\n"a": 1');
  assert.equal(normalizeMermaidSource('~~~\ngraph LR\n~~~'), 'graph LR');
  assert.equal(normalizeMermaidSource('  graph TD  \n'), 'graph TD');
  assert.equal(normalizeMermaidSource('{"format":"other","source":"x"}'), '{"format":"other","source":"x"}');
});

test('actor links of sequence diagrams are left out before drawing; nothing else is', () => {
  const cases = [
    ['sequenceDiagram\nlink Alice: Dashboard @ https://x.example\nAlice->>Bob: hi', 'sequenceDiagram\nAlice->>Bob: hi'],
    ['sequenceDiagram\n  links Bob: {"Repo": "https://r.example"}\nBob-->>Alice: ok', 'sequenceDiagram\nBob-->>Alice: ok'],
    ['%%{init: {}}%%\nsequenceDiagram\nlink A: x @ javascript:alert(1)\nA->>B: m', '%%{init: {}}%%\nsequenceDiagram\nA->>B: m'],
    // Messages sent by actors named "link" or "links" stay.
    ['sequenceDiagram\nlink->>B: hi\nlinks -->> B: yes\nlink-)B: async', 'sequenceDiagram\nlink->>B: hi\nlinks -->> B: yes\nlink-)B: async'],
    // Other diagrams keep every line.
    ['flowchart TD\nlink Alice: x\nA-->B', 'flowchart TD\nlink Alice: x\nA-->B'],
    ['classDiagram\nlink Circle "https://x.example"', 'classDiagram\nlink Circle "https://x.example"'],
    ['', ''],
  ];
  for (const [source, expected] of cases) assert.equal(withoutActorLinks(source), expected, source);
});

test('handler attributes and script addresses are cut from a drawing before any parser sees it', () => {
  const cases = [
    ['<svg onload="x()"><g onclick=\'y()\' class="a">t</g></svg>', '<svg><g class="a">t</g></svg>'],
    ['<svg><a href=" java&#9;script:alert(1)" title="t"><text>x</text></a></svg>', '<svg><a title="t"><text>x</text></a></svg>'],
    ['<svg><a xlink:href="JavaScript:x" ONMOUSEOVER = "z()"/></svg>', '<svg><a/></svg>'],
    ['<svg><image href="data:image/png;base64,AA"/><a href="https://e.org/?a=1&amp;b=2">s</a></svg>',
      '<svg><image href="data:image/png;base64,AA"/><a href="https://e.org/?a=1&amp;b=2">s</a></svg>'],
    // A quote of the other kind and a ">" inside a value stay inside it.
    ['<svg><text data-x=\'a " onclick="b" > c\'>q</text></svg>', '<svg><text data-x=\'a " onclick="b" > c\'>q</text></svg>'],
    // Markup that is not a tag passes as it is.
    ['<svg><!-- <g onclick="x"> --><![CDATA[ <g onclick="y"> ]]></svg>', '<svg><!-- <g onclick="x"> --><![CDATA[ <g onclick="y"> ]]></svg>'],
    ['<svg><style>#a>b{fill:red}</style></svg>', '<svg><style>#a>b{fill:red}</style></svg>'],
  ];
  for (const [svg, expected] of cases) assert.equal(withoutUnsafeAttributes(svg), expected, svg);
  for (const broken of ['<svg><g onclick=x()></g></svg>', '<svg><g a="1></svg>', '<svg><!-- open', '<svg>< g>']) {
    assert.throws(() => withoutUnsafeAttributes(broken), /could not be checked/, broken);
  }
});

test('code block languages: labels and clear guesses only', async () => {
  const { detectMarkdownLanguage, getMarkdownLanguageLabel } = await import('../src/code-blocks.js');
  assert.equal(getMarkdownLanguageLabel('py'), 'Python');
  assert.equal(getMarkdownLanguageLabel('', 'Plain'), 'Plain');
  assert.equal(getMarkdownLanguageLabel('zig'), 'zig');
  const cases = [
    ['{"a": 1}', 'json'], ['{not json', ''], ['#!/bin/bash\necho hi', 'bash'], ['def f(x):\n    return x', 'python'],
    ['SELECT * FROM t', 'sql'], ['#include <stdio.h>', 'cpp'], ['const x = () => 1;', 'javascript'], ['just words', ''],
  ];
  for (const [code, lang] of cases) assert.equal(detectMarkdownLanguage(code), lang, code);
});
