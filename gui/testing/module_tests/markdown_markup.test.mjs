// What the Markdown renderer may put into the page: the markup oracle of the renderer's fuzz
// target, checked against markup it must refuse, then over the fuzz seeds and over hostile
// documents, rendered as documents, as chat text and inline.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { renderMarkdown, renderInline } from '../../../ui/js/markdown.js';
import { markupViolation, startTags } from '../page_fuzz/markup_oracle.mjs';

const SEEDS = new URL('../../../testdata/page_fuzz/markdown_render/', import.meta.url);

function renderings(text) {
  const assets = [{ name: 'pic.png', mime: 'image/png', data_url: 'data:image/png;base64,AA' }];
  return [renderMarkdown(text, assets), renderMarkdown(text, [], { mode: 'chat' }), renderInline(text)];
}

test('the oracle reads attributes as the HTML tokenizer does and names what it refuses', () => {
  const refused = [
    ['<script>x</script>', /element <script>/],
    ['<p onclick="x">', /attribute onclick/],
    ['<a href="#x" onmouseover=y>', /attribute onmouseover/],
    // A "/" between attributes starts a new attribute.
    ['<a href="#x"/onmouseover=y>', /attribute onmouseover/],
    // Markup spliced into an attribute: its quotes end the value early.
    ['<a href="http://a<a href="#x/onmouseover=alert(1)">y</a>">z</a>', /attribute/],
    ['<a href="javascript:alert(1)">', /link to javascript/],
    ['<a href="&#x6a;avascript:x">', /link to/],
    ['<span style="background:url(x)">', /style/],
    ['<iframe src="https://x">', /element <iframe>/],
  ];
  for (const [html, expected] of refused) {
    assert.match(String(markupViolation(html)), expected, html);
  }
  const accepted = [
    '<div class="md-body"><p>a &lt;b&gt; "c"</p></div>',
    '<a href="#intro">x</a><a href="https://e.org/?a=1&amp;b=2" target="_blank">y</a>',
    '<figure class="md-image"><img src="x.png" alt="a" loading="lazy" style="width:1200px;max-width:100%"></figure>',
    '<input type="checkbox" disabled checked> <td style="text-align:center">1</td>',
    '<!-- a <script> in a comment --><br/>',
  ];
  for (const html of accepted) assert.equal(markupViolation(html), null, html);
  assert.deepEqual(startTags('<a b="1" c=\'2\' d=3 e>'), [
    { name: 'a', attributes: [['b', '1'], ['c', '2'], ['d', '3'], ['e', '']] },
  ]);
});

test('every fuzz seed renders to markup the oracle accepts', () => {
  const names = readdirSync(SEEDS);
  assert.ok(names.length >= 3);
  for (const name of names) {
    const text = readFileSync(new URL(name, SEEDS), 'utf8');
    for (const html of renderings(text)) assert.equal(markupViolation(html), null, `${name}: ${html}`);
  }
});

test('hostile documents make no element, attribute or link of their own', () => {
  const cases = [
    ['script', '<script>alert(1)</script> <img src=x onerror=alert(1)>'],
    ['javascript link', '[x](javascript:alert(1)) [y](JAVASCRIPT:alert(1)) [z]( javascript:x)'],
    ['data link', '[x](data:text/html,<script>alert(1)</script>)'],
    ['quote in link', '[x](https://a.example/"onmouseover="alert(1)) [y](#a"b)'],
    ['slash in fragment', '[m](#x/onmouseover=alert(1))'],
    ['reference link', '[x][r]\n\n[r]: javascript:alert(1)'],
    // Bytes the renderer uses internally to hold protected pieces.
    ['held piece in a link', '`a` [l](http://a\u00000\u0000)'],
    ['held link in a link', '[m](#x/onmouseover=alert(1)) [l](http://a\u00000\u0000)'],
    ['held formula in a title', '$a onmouseover=alert(1)$ ![i](p.png "\u00000\u0000")'],
    ['held piece in a heading', '# t\u00000\u0000\n\n`x`'],
    // Pieces held by the renderer itself (formulas, code, images) inside an attribute value.
    ['formula in an image alt', '![a $$E=mc^2$$ b](p.png) ![c $x$ d](p.png)'],
    ['code in an image title', '![a](p.png "`t`")'],
    ['formula in a link address', '[l](#$a$) [m](https://e.org/$$b$$)'],
    ['image in a link address', '[l](#![i](p.png))'],
    ['held piece in a link definition', '$a$ [x][r] ![y][r]\n\n[r]: p\u00000\u0000g "t\u00000\u0000"'],
    ['held piece in a table', '| `a` | b |\n|---|---|\n| [c](http://d\u00000\u0000) | e |'],
  ];
  for (const [name, text] of cases) {
    for (const html of renderings(text)) assert.equal(markupViolation(html), null, `${name}: ${html}`);
  }
});
