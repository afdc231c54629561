// The page's Markdown renderer and diagram fence rules, as pure functions.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  renderMarkdown, extractHeadings, headingAnchor, parseWikiImageAlt, fenceBareJson, createFenceTracker, renderInline,
  splitFrontMatter, headingText,
} from '../../../ui/js/markdown.js';
import { diagramType, isDiagramFence, supportedDiagramType, DIAGRAM_TYPES } from '../../../ui/js/diagram-policy.js';

test('a markdown fence with bare inner fences is one block; a tagged inner fence closes it', () => {
  const wrapped = '```markdown\n# Title\n```\ncode\n```\nafter\n```';
  const html = renderMarkdown(wrapped);
  assert.equal((html.match(/<pre/g) ?? []).length, 1);
  assert.match(html, /# Title\n```\ncode\n```\nafter/);
  const tagged = '```markdown\n# Title\n```js\ncode\n```\nafter\n```';
  const html2 = renderMarkdown(tagged);
  // Ordinary fence rules then: the opening fence closes at the first bare fence.
  assert.match(html2, /<pre class="md-code" data-language="markdown"><code class="language-markdown"># Title\n```js\ncode<\/code><\/pre>\n<p>after<\/p>/);
});

test('formulas: prices are not math, $x$ and $$..$$ keep the encoded source', () => {
  assert.doesNotMatch(renderInline('costs $5 and $10 today'), /md-math/);
  assert.match(renderInline('area $\\pi r^2$ here'), /data-formula="%5Cpi%20r%5E2" data-mode="inline"/);
  assert.doesNotMatch(renderInline('a \\$x$ escaped'), /md-math/);
  assert.doesNotMatch(renderInline('$ x$ opens on space'), /md-math/);
  const display = renderMarkdown('before\n\n$$\nE = mc^2\n$$\n\nafter');
  assert.match(display, /<div class="md-math md-math-display" data-formula="E%20%3D%20mc%5E2" data-mode="display">/);
  assert.match(renderMarkdown('```math\na+b\n```'), /data-formula="a%2Bb" data-mode="display"/);
});

test('images: sized alt text, assets by name, captions', () => {
  assert.deepEqual(parseWikiImageAlt('Chart|1200|center'), { text: 'Chart', width: 1200, align: 'center' });
  assert.deepEqual(parseWikiImageAlt('Chart|30'), { text: 'Chart|30', width: null, align: null });
  assert.deepEqual(parseWikiImageAlt('Chart|2401'), { text: 'Chart|2401', width: null, align: null });
  const html = renderMarkdown('![Chart|1200|center](media/pic.png "Title")', [{ name: 'pic.png', mime: 'image/png', data_url: 'data:image/png;base64,AA' }]);
  assert.match(html, /<figure class="md-image md-image-center"><img src="data:image\/png;base64,AA" alt="Chart" title="Title"/);
  assert.match(html, /style="width:1200px;max-width:100%"/);
  assert.match(renderMarkdown('![](x.png)'), /data-i18n="gui.markdown.image"/);
});

test('links: fragments and http(s) only, everything escaped', () => {
  assert.equal(renderInline('[doc](../other.md)'), 'doc');
  assert.equal(renderInline('[x](javascript:alert(1))'), 'x)');
  assert.match(renderInline('[site](https://example.org)'), /<a href="https:\/\/example.org" target="_blank" rel="noopener noreferrer"/);
  assert.match(renderInline('[top](#intro)'), /<a href="#intro">top<\/a>/);
  assert.equal(renderInline('<script>alert(1)</script>'), '&lt;script&gt;alert(1)&lt;/script&gt;');
  assert.equal(renderInline('\\*not em\\*'), '*not em*');
  assert.equal(renderInline('**b** *i* ~~s~~ `c<d`'), '<strong>b</strong> <em>i</em> <del>s</del> <code>c&lt;d</code>');
  // A run of underscores or asterisks (a form's blank line) is text, not emphasis of itself.
  assert.equal(renderInline('Rent: ______ per month'), 'Rent: ______ per month');
  assert.equal(renderInline('Name: ****** and ________'), 'Name: ****** and ________');
  assert.equal(renderInline('__bold__ and ***both***'), '<strong>bold</strong> and <strong><em>both</em></strong>');
});

test('blocks: headings with unique anchors, tables, lists, quotes, rules, storage lines', () => {
  const md = '<!--wlt:large-->\n\n# Intro\n## Intro\n#   \n| a | b:|\n|:-:|--:|\n| 1 |\n| 2 | 3 | 4 |\n\n- one\n  - two\n\n- three\n1. first\n\n> q1\n> q2\n>\n> q3\n\n---\n<!--wlt:fx A2=SUM(A1:A1)-->';
  const html = renderMarkdown(md);
  assert.doesNotMatch(html, /wlt/);
  assert.match(html, /<h1 id="intro">Intro<\/h1>/);
  assert.match(html, /<h2 id="intro-1">Intro<\/h2>/);
  assert.match(html, /<th style="text-align:center">a<\/th><th style="text-align:right">b:<\/th>/);
  assert.match(html, /<tr><td style="text-align:center">1<\/td><td style="text-align:right"><\/td><\/tr>/);
  assert.match(html, /<tr><td style="text-align:center">2<\/td><td style="text-align:right">3<\/td><\/tr>/);
  assert.match(html, /<ul><li>one<ul><li>two<\/li><\/ul><\/li><li>three<\/li><\/ul><ol><li>first<\/li><\/ol>/);
  assert.match(html, /<blockquote><p>q1<br>q2<\/p><p>q3<\/p><\/blockquote>/);
  assert.match(html, /<hr>/);
  assert.match(renderMarkdown(''), /gui.markdown.the_document_body_is_empty/);
  assert.match(renderMarkdown('| a | b | c |\n| d | e |'), /<tr><td>d<\/td><td>e<\/td><td><\/td><\/tr>/);
});

test('headings outside fences, anchors keep letters of every script', () => {
  assert.deepEqual(extractHeadings('# A\n```\n# not\n```\n### B ##\n####### no'), [{ level: 1, text: 'A' }, { level: 3, text: 'B' }]);
  assert.equal(headingAnchor('  Hello, World! 2.0 '), 'hello-world-20');
  assert.equal(headingAnchor('第一章 概述'), '第一章-概述');
  assert.equal(headingAnchor('?!'), '');
});

test('bare JSON paragraphs are fenced and re-indented; one key stays text', () => {
  assert.equal(fenceBareJson('{"a": 1}'), '{"a": 1}');
  const out = fenceBareJson('intro\n\n{"a": {"b": [1, 2, 3], "c": {}}, "d": "x,y"}\n\nend');
  assert.equal(out, 'intro\n\n```json\n{\n  "a": {\n    "b": [1, 2, 3],\n    "c": {}\n  },\n  "d": "x,y"\n}\n```\n\nend');
  assert.equal(fenceBareJson('```\n{"a": 1, "b": 2}\n```'), '```\n{"a": 1, "b": 2}\n```');
  assert.equal(fenceBareJson('{"a": 1, "b": [}'), '{"a": 1, "b": [}');
});

test('fence tracker follows streamed lines', () => {
  const t = createFenceTracker();
  assert.equal(t.fenceLine('text'), false);
  assert.equal(t.fenceLine('````js'), true);
  assert.equal(t.inFence, true);
  assert.equal(t.fenceLine('```'), true);
  assert.equal(t.inFence, true);
  t.fenceLine('````');
  assert.equal(t.inFence, false);
});

test('diagram fences: tags, aliases and headers after front matter and comments', () => {
  assert.equal(isDiagramFence('mermaid', 'anything'), true);
  assert.equal(isDiagramFence('Sequence-Diagram', ''), true);
  assert.equal(isDiagramFence('js', 'graph TD'), false);
  assert.equal(isDiagramFence('', '\uFEFF---\ntitle: x\n---\n%% note\n\nflowchart LR\nA-->B'), true);
  assert.equal(diagramType('stateDiagram-v2\n[*] --> A'), 'state');
  assert.equal(diagramType('xychart-beta\n'), 'xychart');
  assert.equal(diagramType('quadrantChart\n'), null);
  assert.equal(supportedDiagramType('radar-beta'), true);
  assert.equal(DIAGRAM_TYPES.length, 15);
  const html = renderMarkdown('```mermaid\ngraph TD\nA-->B\n```\n\n```\npie\n"a": 1\n```');
  assert.equal((html.match(/mermaid-card/g) ?? []).length, 2);
  assert.match(renderMarkdown('```mermaid\ngraph TD\n```', [], { mode: 'chat' }), /chat-mermaid-card/);
});

// The rendered text of a body without its tags, for checks of what a reader sees.
const shownText = (html) => html.replace(/<[^>]*>/g, ' ').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/\s+/g, ' ').trim();

test('front matter, HTML comments and reference links: what is shown', () => {
  const cases = [
    {
      name: 'front matter shows as its YAML source, not as a rule and a heading',
      md: '---\ntitle: Introduction to Node.js\nlayout: learn\n---\n\n# Intro\n\nBody.',
      has: [/<pre class="md-code md-front-matter" data-language="yaml"><code class="language-yaml">title: Introduction to Node.js\nlayout: learn<\/code><\/pre>/, /<h1 id="intro">Intro<\/h1>/],
      not: [/<hr>/, /<h2/],
    },
    {
      name: 'front matter closed by "..." and opened after a byte-order mark',
      md: '\uFEFF---\nauthors: a, b\n...\nText',
      has: [/md-front-matter[^>]*><code class="language-yaml">authors: a, b</, /<p>Text<\/p>/],
      not: [/<hr>/],
    },
    {
      name: 'a rule and a setext heading that are no front matter stay what they are',
      md: '---\nJust a heading line\n---\n',
      has: [/<hr>/],
      not: [/md-front-matter/],
    },
    {
      name: 'a rule later in the text is no front matter',
      md: 'Intro\n\n---\ntitle: x\n---',
      not: [/md-front-matter/],
    },
    {
      name: 'an unclosed front matter is text',
      md: '---\ntitle: x\n\nNo end',
      has: [/<hr>/],
      not: [/md-front-matter/],
    },
    {
      name: 'a comment of its own line is not shown',
      md: 'Scan\n\n<!-- pending OCR -->\n\nText',
      has: [/<p>Scan<\/p>\n<p>Text<\/p>/],
      not: [/pending/, /&lt;!--/],
    },
    {
      name: 'a comment over several lines is not shown, whatever it holds',
      md: '# A\n\n<!-- YAML\nadded: v0.1.99\n# not a heading\n-->\n\n* item',
      has: [/<h1 id="a">A<\/h1>\n<ul><li>item<\/li><\/ul>/],
      not: [/added/, /not a heading/, /YAML/],
    },
    {
      name: 'a comment inside a line and one across paragraph lines are not shown',
      md: 'Before <!-- hidden --> after\nstart <!-- across\nlines --> end',
      has: [/<p>Before {2}after<br>start {2}end<\/p>/],
      not: [/hidden/, /across/],
    },
    {
      name: 'text after a comment on its last line is shown',
      md: '<!-- note -->Shown after',
      has: [/<p>Shown after<\/p>/],
      not: [/note/],
    },
    {
      name: 'comments in code spans and fenced blocks stay code',
      md: 'Use `<!-- x -->` here\n\n```html\n<!-- kept -->\n```',
      has: [/<code>&lt;!-- x --&gt;<\/code>/, /<code class="language-html">&lt;!-- kept --&gt;<\/code>/],
    },
    {
      name: 'an unclosed comment stays text, so nothing after it disappears',
      md: 'a <!-- open\n\nstill here',
      has: [/a &lt;!-- open/, /still here/],
    },
    {
      name: 'the hidden metadata of answers is not shown',
      md: 'Answer\n\n<!--lorvex:choices:[{"label":"Yes"}]-->\n<!--lorvex:doc_op:{"action":"commit"}-->',
      has: [/<p>Answer<\/p>/],
      not: [/lorvex:/, /Yes/, /commit/],
    },
    {
      name: 'full, collapsed and shortcut reference links resolve; definitions are not shown',
      md: 'See [the site][site], [Docs][] and [anchor].\n\n[site]: https://example.org "Example"\n[docs]: <https://docs.example.org>\n[Anchor]:   #part-two',
      has: [
        /<a href="https:\/\/example.org" target="_blank" rel="noopener noreferrer" referrerpolicy="no-referrer">the site<\/a>/,
        /<a href="https:\/\/docs.example.org"[^>]*>Docs<\/a>/,
        /<a href="#part-two">anchor<\/a>/,
      ],
      not: [/\[site\]/, /\]:/, /Example"/],
    },
    {
      name: 'labels match without case and with white space folded; code in a label',
      md: 'Call [`fs.readFile()`][] or [Read   File][READ file].\n\n[`fs.readFile()`]: #fsreadfile\n[read file]: https://example.org/r',
      has: [/<a href="#fsreadfile"><code>fs.readFile\(\)<\/code><\/a>/, /<a href="https:\/\/example.org\/r"[^>]*>Read {3}File<\/a>/],
    },
    {
      name: 'a reference to a relative document keeps its text only, like an inline link',
      md: 'The [encoding][] to use.\n\n[encoding]: buffer.md#buffers-and-character-encodings',
      has: [/<p>The encoding to use.<\/p>/],
      not: [/buffer\.md/, /<a /],
    },
    {
      name: 'undefined references, citations and task boxes stay as written',
      md: 'Cited [1] and [missing][nope].\n\n- [x] done\n\n[other]: https://example.org',
      has: [/Cited \[1\] and \[missing\]\[nope\]/, /<li class="md-task"><input type="checkbox" disabled checked> done/],
    },
    {
      name: 'reference images resolve to assets and definitions inside code stay code',
      md: '![Logo][logo]\n\n```\n[logo]: in-code.png\n```\n\n[logo]: media/logo.png',
      assets: [{ name: 'logo.png', mime: 'image/png', data_url: 'data:image/png;base64,AA' }],
      has: [/<img src="data:image\/png;base64,AA" alt="Logo"/, /<code>\[logo\]: in-code.png<\/code>/],
    },
    {
      name: 'a definition-like line inside a paragraph is text',
      md: 'Line one\n[x]: https://example.org\n\nUse [x].',
      has: [/Line one<br>\[x\]: https:\/\/example.org/, /Use \[x\]\./],
    },
  ];
  for (const c of cases) {
    const html = renderMarkdown(c.md, c.assets ?? []);
    for (const re of c.has ?? []) assert.match(html, re, `${c.name}: ${html}`);
    for (const re of c.not ?? []) assert.doesNotMatch(html, re, `${c.name}: ${html}`);
  }
});

test('front matter and comments never give outline headings; front matter splits off', () => {
  const md = '---\ntitle: Guide\n---\n# One\n<!--\n# Hidden\n-->\n## Two';
  assert.deepEqual(extractHeadings(md), [{ level: 1, text: 'One' }, { level: 2, text: 'Two' }]);
  assert.deepEqual(splitFrontMatter(md), { yaml: 'title: Guide', body: '# One\n<!--\n# Hidden\n-->\n## Two' });
  assert.equal(splitFrontMatter('# No front matter\n---\na: b\n---'), null);
  assert.equal(splitFrontMatter('---\n\n---'), null);
});

test('a real Node.js documentation page: no comment, no definition and no raw reference shows', () => {
  const url = new URL('../../../testdata/markdown/nodejs-string-decoder.md', import.meta.url);
  const md = readFileSync(url, 'utf8');
  const html = renderMarkdown(md);
  const text = shownText(html);
  for (const hidden of ['<!--', 'introduced_in', 'source_link', 'YAML', 'added: v0.1.99', 'pr-url', '[encoding]:', '[encoding][]', 'buffer.md']) {
    assert.ok(!text.includes(hidden), `"${hidden}" is shown`);
  }
  // The page itself is all there: headings in order, the reference as its text, the code blocks.
  assert.deepEqual(extractHeadings(md).map((h) => h.text), [
    'String decoder', 'Class: `StringDecoder`', '`new StringDecoder([encoding])`', '`stringDecoder.end([buffer])`', '`stringDecoder.write(buffer)`',
  ]);
  assert.equal((html.match(/<h[1-6] /g) ?? []).length, 5);
  assert.match(text, /The character encoding the StringDecoder will use\./);
  assert.equal((html.match(/<pre class="md-code"/g) ?? []).length, 6);
  assert.match(html, /<blockquote><p>Stability: 2 - Stable<\/p><\/blockquote>/);
});

test('outline entries show the words of a heading without its inline Markdown', () => {
  const cases = [
    ['Class: `StringDecoder`', 'Class: StringDecoder'],
    ['`new StringDecoder([encoding])`', 'new StringDecoder([encoding])'],
    ['**Bold** and _slanted_ words', 'Bold and slanted words'],
    ['See [the guide](https://example.org/guide) first', 'See the guide first'],
    ['Tom & Jerry <b>', 'Tom & Jerry <b>'],
    ['Plain heading', 'Plain heading'],
    ['`a < b` and "quoted"', 'a < b and "quoted"'],
  ];
  for (const [source, shown] of cases) assert.equal(headingText(source), shown, source);
});
