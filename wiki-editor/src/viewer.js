// The read-only viewer: the document parsed with the editor's schema and drawn as static nodes
// (built in a document without a browsing context, so nothing loads before images are resolved to
// the document's own assets), then moved into the page. Links never navigate.
import { DOMSerializer } from '@milkdown/kit/prose/model';
import { wikiSchema } from './schema.js';
import { parseWikiMarkdown } from './md-parse.js';
import { LargeTableStore } from './table-store.js';
import { LargeTables } from './large-table-view.js';
import { assertWikiMarkdownSafe, normalizeLineEndings } from './dialect.js';
import { assetIndex } from './assets.js';
import { imageDom, formulaDom, drawDiagram, referenceCard, DIAGRAM_TAGS } from './views.js';
import { enhanceKatex } from './formula.js';

function viewerSerializer(doc, assets, labels, largeTables) {
  const base = DOMSerializer.fromSchema(wikiSchema);
  const nodes = { ...base.nodes };
  nodes.image = (node) => imageDom(doc, node, assets, labels);
  nodes.math_inline = (node) => formulaDom(doc, node.attrs.source, 'inline');
  nodes.math_block = (node) => formulaDom(doc, node.attrs.source, 'display');
  nodes.large_table = (node) => largeTables.staticGrid(doc, node.attrs.key);
  nodes.code_block = (node) => {
    const language = String(node.attrs.language ?? '').toLowerCase();
    if (DIAGRAM_TAGS.has(language)) {
      const card = doc.createElement('div');
      card.className = 'wiki-mermaid';
      card.dataset.source = encodeURIComponent(node.textContent);
      const fallback = doc.createElement('pre');
      fallback.className = 'wiki-mermaid-source';
      fallback.textContent = node.textContent;
      card.append(fallback);
      return card;
    }
    if (language === 'wiki-reference') return referenceCard(doc, node.textContent);
    const pre = doc.createElement('pre');
    if (node.attrs.language) pre.dataset.language = node.attrs.language;
    const code = doc.createElement('code');
    code.textContent = node.textContent;
    pre.append(code);
    return pre;
  };
  return new DOMSerializer(nodes, base.marks);
}

export async function createWikiViewer(root, markdown, assets, { labels = {}, largeTableLabels = {}, onLargeTableNotice = null } = {}) {
  const text = normalizeLineEndings(markdown);
  assertWikiMarkdownSafe(text);
  const doc = root.ownerDocument;
  const inert = doc.implementation.createHTMLDocument('');
  const store = new LargeTableStore();
  const parsed = parseWikiMarkdown(text, store);
  const largeTables = new LargeTables(store, { labels: largeTableLabels, onNotice: onLargeTableNotice, editable: false });
  const fragment = viewerSerializer(inert, assetIndex(assets), labels, largeTables).serializeFragment(parsed.content, { document: inert });
  const view = doc.createElement('div');
  view.className = 'wiki-viewer milkdown';
  const body = doc.createElement('div');
  body.className = 'ProseMirror wiki-viewer-body';
  const holder = inert.createElement('div');
  holder.append(fragment);
  body.append(...[...holder.childNodes].map((n) => doc.adoptNode(n)));
  for (const a of body.querySelectorAll('a[data-href]')) {
    if (a.dataset.href.startsWith('#')) a.setAttribute('href', a.dataset.href);
  }
  view.append(body);
  const onClick = (event) => {
    const link = event.target.closest?.('a[data-href]');
    if (link && !link.dataset.href.startsWith('#')) event.preventDefault();
  };
  view.addEventListener('click', onClick);
  root.replaceChildren(view);
  await enhanceKatex(body);
  const diagrams = (async () => {
    for (const card of [...body.querySelectorAll('.wiki-mermaid:not([data-rendered])')]) {
      card.dataset.rendered = 'pending';
      await drawDiagram(card, decodeURIComponent(card.dataset.source ?? ''));
    }
  })();
  return {
    view: body,
    ready: diagrams,
    setColumnWidths(map) {
      [...body.querySelectorAll('table')].forEach((table, index) => {
        const widths = map?.[index] ?? map?.[String(index)];
        if (!Array.isArray(widths)) return;
        [...(table.querySelector('tr')?.children ?? [])].forEach((cell, i) => {
          if (Number.isFinite(widths[i])) cell.style.width = `${widths[i]}px`;
        });
      });
    },
    destroy() {
      view.removeEventListener('click', onClick);
      view.remove();
    },
  };
}
