// The page's Markdown renderer and diagram fence rules, as pure functions.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  renderMarkdown, extractHeadings, headingAnchor, parseWikiImageAlt, fenceBareJson, createFenceTracker, renderInline,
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
