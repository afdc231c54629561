// Reading and writing the dialect: an untouched document is written back byte for byte, a
// document written anew reads as the same HTML as the original and is stable under a second
// round trip, each extension becomes its node and back, large tables go to the store, long
// bodies defer their later parts without changing a byte, and cell formulas compute exactly.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { parseWikiMarkdown, markdownIt, deferredNodes, readDeferred, sourceOf } from '../src/md-parse.js';
import { serializeWikiDocument } from '../src/md-serialize.js';
import { LargeTableStore } from '../src/table-store.js';
import { findUnsafeHtml } from '../src/dialect.js';
import { evaluateSheet } from '../src/cell-formulas.js';
import { wikiSchema } from '../src/schema.js';

const parse = (text, store = new LargeTableStore()) => ({ doc: parseWikiMarkdown(text, store), store });
const fresh = (text) => {
  const { doc, store } = parse(text);
  return serializeWikiDocument(doc, store, { fresh: true });
};
const html = (text) => markdownIt.render(text).replace(/\s*<br \/>/g, '<br />').replace(/\s+/g, ' ').replace(/> </g, '><').trim();

// Markdown files that Debian packages ship (real documents written by others).
function debianMarkdown() {
  const out = [];
  const walk = (dir, depth) => {
    let names = [];
    try { names = readdirSync(dir); } catch { return; }
    for (const name of names) {
      const full = path.join(dir, name);
      let st;
      try { st = statSync(full); } catch { continue; }
      if (st.isDirectory() && depth < 5) walk(full, depth + 1);
      else if (name.endsWith('.md') && st.size > 1024 && st.size < 400000) out.push(full);
    }
  };
  walk('/usr/share/doc', 0);
  return out;
}

test('real Markdown files: exact when untouched, same HTML and stable when written anew', () => {
  const files = debianMarkdown();
  let checked = 0;
  for (const file of files) {
    const text = readFileSync(file, 'utf8').replace(/\r\n?/g, '\n');
    if (findUnsafeHtml(text)) continue;
    const { doc, store } = parse(text);
    assert.equal(serializeWikiDocument(doc, store), text, `${file} untouched`);
    const once = serializeWikiDocument(doc, store, { fresh: true });
    const twice = fresh(once);
    assert.equal(twice, once, `${file} second round trip`);
    // Mark nesting may come back in another order (strong around a link or inside it); the
    // rendered text must still be the same.
    // Files whose inline HTML tags do not pair up (a typo in the source) read differently once
    // the tags are paired.
    const tags = (re) => (text.match(re) ?? []).length;
    if (tags(/<(sup|sub|u|ins)>/g) !== tags(/<\/(sup|sub|u|ins)>/g)) continue;
    const strip = (h) => h.replace(/<\/?(strong|em|a[^>]*)>/g, '');
    const a = strip(html(once));
    const b = strip(html(text));
    let at = 0;
    while (at < a.length && a[at] === b[at]) at++;
    assert.ok(a === b, `${file} renders differently at ${JSON.stringify(b.slice(at - 40, at + 40))} -> ${JSON.stringify(a.slice(at - 40, at + 40))}`);
    checked++;
  }
  if (files.length) assert.ok(checked > 10, `only ${checked} real files were checked`);
});

test('the dialect extensions become their nodes and are written back', () => {
  const cases = [
    ['Inline $E = mc^2$ here.', 'math_inline'],
    ['$$\n\\int_0^1 x\\,dx\n$$', 'math_block'],
    ['H~2~O and x^2^ and ++under++', 'sub'],
    ['> [!WARNING]\n> Hot surface.', 'blockquote'],
    ['- [ ] open\n- [x] done', 'list_item'],
    [':::wikiDetails[More]\nHidden text.\n:::', 'details'],
    ['![photo|320|center](photo.png)', 'image'],
    ['[![Talk](poster.png)](https://example.org/talk.mp4)', 'image'],
    ['![audio|Interview](https://example.org/a.mp3)', 'image'],
    ['```mermaid\ngraph TD\n  A-->B\n```', 'code_block'],
    ['```wiki-reference\ntitle: Tides\n```', 'code_block'],
    ['| a | b |\n| :--- | ---: |\n| 1 | 2 |', 'table'],
    ['H<sub>2</sub>O<br>x<sup>2</sup> <u>u</u>', 'sub'],
  ];
  for (const [text, type] of cases) {
    const { doc } = parse(text);
    let found = false;
    doc.descendants((node) => {
      if (node.type.name === type || node.marks.some((m) => m.type.name === type)) found = true;
    });
    assert.ok(found, `${type} in ${JSON.stringify(text)}`);
    const written = fresh(text);
    assert.equal(html(written), html(text), `written anew: ${JSON.stringify(written)}`);
    assert.equal(fresh(written), written);
  }
  const alert = parse('> [!NOTE]\n> Read this.').doc.firstChild;
  assert.equal(alert.attrs.alert, 'NOTE');
  assert.equal(alert.textContent, 'Read this.');
  const tasks = parse('- [ ] open\n- [x] done').doc.firstChild;
  assert.deepEqual([tasks.child(0).attrs.checked, tasks.child(1).attrs.checked], [false, true]);
  let image = null;
  parse('![photo|320|center](photo.png)').doc.descendants((n) => { if (n.type.name === 'image') image = n; });
  assert.deepEqual([image.attrs.alt, image.attrs.width, image.attrs.align], ['photo', 320, 'center']);
  assert.equal(fresh('::wikiVideo[Talk]{src="https://example.org/t.mp4" poster="p.png"}').trim(), '[![Talk](p.png)](https://example.org/t.mp4)');
});

test('text that looks like syntax is escaped so it stays text', () => {
  const n = wikiSchema.nodes;
  const texts = ['*not bold*', '1. not a list', '# not a heading', '- not a bullet', '`tick`', 'a_b and _c_', 'price $5 and $x$', '<b>tag</b>', '[x](y)', 'a ^ b ~ c ++d++', '&amp;', '> quote', '==='];
  for (const t of texts) {
    const doc = n.doc.create(null, [n.paragraph.create(null, wikiSchema.text(t))]);
    const out = serializeWikiDocument(doc, new LargeTableStore());
    const back = parse(out).doc;
    assert.equal(back.childCount, 1, `${t} -> ${out}`);
    assert.equal(back.firstChild.type.name, 'paragraph', `${t} -> ${out}`);
    assert.equal(back.firstChild.textContent, t, `${t} -> ${out}`);
    assert.deepEqual(back.firstChild.firstChild.marks, [], `${t} -> ${out}`);
  }
});

test('an edited block is written anew while its neighbours keep their exact source', () => {
  const text = '#   Title  \n\nFirst   paragraph.\n\n* one\n* two\n\n\nLast.\n';
  const { doc, store } = parse(text);
  assert.equal(serializeWikiDocument(doc, store), text);
  // Replace the second block (the paragraph) with an edited one.
  const n = wikiSchema.nodes;
  const edited = doc.replace(doc.child(0).nodeSize, doc.child(0).nodeSize + doc.child(1).nodeSize,
    new (doc.slice(0, 0).constructor)(wikiSchema.nodes.doc.create(null, [n.paragraph.create(null, wikiSchema.text('Changed.'))]).content, 0, 0));
  assert.equal(serializeWikiDocument(edited, store), '#   Title  \n\nChanged.\n\n* one\n* two\n\n\nLast.\n');
});

test('tables of 2,000 cells go to the large-table store and come back byte for byte', () => {
  const rows = ['| Name | Value |', '|---|---:|'];
  for (let i = 0; i < 1000; i++) rows.push(`| item ${i} | ${i} |`);
  const text = `# Sheet\n\n${rows.join('\n')}\n<!--wlt:fx B1002=SUM(B3:B1001)-->\n\nAfter.\n`;
  const { doc, store } = parse(text);
  const types = [];
  doc.forEach((node) => types.push(node.type.name));
  assert.deepEqual(types, ['heading', 'large_table', 'paragraph']);
  assert.equal(serializeWikiDocument(doc, store), text);
  const key = doc.child(1).attrs.key;
  store.update(key, (model) => { model.rows[0][1] = '5'; return { rows: [0] }; });
  const changed = serializeWikiDocument(doc.replace(doc.child(0).nodeSize, doc.child(0).nodeSize + doc.child(1).nodeSize,
    new (doc.slice(0, 0).constructor)(wikiSchema.nodes.doc.create(null, [wikiSchema.nodes.large_table.create({ key, rev: 1 })]).content, 0, 0)), store);
  assert.match(changed, /\| item 0 \| 5 \|\n\| item 1 \| 1 \|/);
  assert.equal(changed.replace('| item 0 | 5 |', '| item 0 | 0 |'), text);
  // A table document's table is a large table whatever its size.
  const small = parse('<!--wlt:large-->\n\n| A |\n| --- |\n| 1 |\n').doc;
  assert.ok(small.content.content.some((n) => n.type.name === 'large_table'));
});

test('a long body defers its later parts and still writes back every byte', () => {
  const parts = [];
  for (let i = 0; parts.join('').length < 400000; i++) parts.push(`## Part ${i}\n\nText ${i} with *emphasis*.\n\n\`\`\`\n# not a heading ${i}\n\`\`\`\n\n`);
  const text = parts.join('');
  const store = new LargeTableStore();
  const doc = parseWikiMarkdown(text, store, wikiSchema, { defer: { firstBytes: 32768, partBytes: 32768 } });
  const deferred = deferredNodes(doc);
  assert.ok(deferred.length > 5);
  assert.equal(serializeWikiDocument(doc, store), text);
  const nodes = [];
  doc.forEach((n) => (n.type.name === 'deferred' ? nodes.push(...readDeferred(n, store)) : nodes.push(n)));
  const full = wikiSchema.nodes.doc.create(null, nodes);
  assert.equal(serializeWikiDocument(full, store), text);
  assert.equal(full.content.content.filter((n) => n.type.name === 'heading').length, parts.length);
  // A heading inside a fence is never a cut.
  for (const { node } of deferred) assert.match(node.attrs.text, /^## Part/);
  assert.ok(nodes.every((n) => sourceOf.has(n)));
});

test('cell formulas compute in exact decimals and report their errors', () => {
  const model = {
    header: ['A', 'B', 'C'],
    rows: [['0.1', '0.2', ''], ['3', '4', ''], ['x', '10%', '']],
    formulas: new Map([
      ['C2', 'A2+B2'], ['C3', 'SUM(A2:B3)'], ['A5', 'AVERAGE(A2:A3)'], ['B5', 'B3/0'], ['C5', 'A2+A4'],
      ['A6', 'IF(A3>2,1,0)'], ['B6', 'SUMIF(A2:A3,>1,B2:B3)'], ['C6', 'COUNTIF(A2:A4,3)'], ['A7', 'ROUND(2/3,2)'],
      ['B7', 'C7+1'], ['C7', 'B7+1'], ['A8', 'ABS(-B2)*$B$3'], ['B8', 'SUM(A1'],
    ]),
  };
  const values = evaluateSheet(model);
  const expect = {
    C2: '0.3', C3: '7.3', A5: '1.55', B5: '#DIV/0!', C5: '#VALUE!', A6: '1', B6: '4', C6: '1', A7: '0.67',
    B7: '#REF!', C7: '#REF!', A8: '0.8', B8: '#VALUE!',
  };
  for (const [ref, value] of Object.entries(expect)) assert.equal(values.get(ref), value, ref);
});
