// How the editor and the viewer draw the nodes that are more than their text: images (from the
// document's assets only), media links, formulas, diagram and reference blocks, large tables and
// collapsible sections. The same builders serve the editing view (as node views) and the static
// viewer, so both show a document the same way.
import { resolveAsset, VIDEO_EXTENSION } from './assets.js';
import { renderFormulaElement } from './formula.js';
import { validateMermaidSource } from './mermaid.js';

export const DIAGRAM_TAGS = new Set(['mermaid', 'sequencediagram', 'sequence-diagram']);

function el(doc, tag, attrs = {}, text) {
  const node = doc.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) if (v !== null && v !== undefined && v !== false) node.setAttribute(k, v === true ? '' : String(v));
  if (text !== undefined) node.textContent = text;
  return node;
}

function isDarkPage(doc) {
  const html = doc.documentElement;
  return html.dataset.theme === 'dark' || html.classList.contains('dark');
}

const MEDIA_ALT = /^(audio|embed)\|(.*)$/i;

// An image node: an asset image, a media card for audio and embeds, a video card when the image
// is the poster of a link to a video, else the alt text.
export function imageDom(doc, node, assets, labels = {}) {
  const { src, alt, title, width, align } = node.attrs;
  const media = MEDIA_ALT.exec(alt ?? '');
  const link = node.marks?.find((m) => m.type.name === 'link');
  if (media) {
    const card = el(doc, 'span', { class: `wiki-media-card wiki-media-${media[1].toLowerCase()}`, 'data-src': src, contenteditable: 'false' });
    card.append(el(doc, 'span', { class: 'wiki-media-kind' }, media[1].toLowerCase() === 'audio' ? '♪' : '⧉'));
    card.append(el(doc, 'span', { class: 'wiki-media-title' }, media[2] || src));
    if (media[1].toLowerCase() === 'embed') card.title = labels.embedFallback ?? src;
    return card;
  }
  if (link && VIDEO_EXTENSION.test(link.attrs.href ?? '')) {
    const card = el(doc, 'span', { class: 'wiki-media-card wiki-media-video', 'data-src': link.attrs.href, contenteditable: 'false' });
    const poster = resolveAsset(src, assets);
    if (poster) card.append(el(doc, 'img', { src: poster, alt: alt ?? '', referrerpolicy: 'no-referrer' }));
    card.append(el(doc, 'span', { class: 'wiki-media-kind' }, '▶'));
    card.append(el(doc, 'span', { class: 'wiki-media-title' }, alt || labels.playVideo || link.attrs.href));
    return card;
  }
  const resolved = resolveAsset(src, assets);
  if (!resolved) return el(doc, 'span', { class: 'wiki-image-alt', 'data-src': src }, alt || src || '');
  const img = el(doc, 'img', { src: resolved, alt: alt ?? '', title: title ?? null, referrerpolicy: 'no-referrer', 'data-src': src, loading: 'lazy' });
  img.className = 'wiki-image';
  if (width) img.style.width = `${width}px`;
  if (align) img.dataset.align = align;
  return img;
}

export function formulaDom(doc, source, mode) {
  const node = el(doc, mode === 'display' ? 'div' : 'span', {
    class: mode === 'display' ? 'wiki-formula wiki-formula-display' : 'wiki-formula',
    'data-formula': encodeURIComponent(source),
    'data-mode': mode,
    contenteditable: 'false',
  }, mode === 'display' ? `$$${source}$$` : `$${source}$`);
  return node;
}

// Draws a diagram card's preview from its source; a source Mermaid refuses keeps its text.
export async function drawDiagram(holder, source) {
  const doc = holder.ownerDocument;
  const result = await validateMermaidSource(source, { isDark: isDarkPage(doc) });
  if (result.ok) {
    const svg = el(doc, 'div', { class: 'wiki-mermaid-svg' });
    // Mermaid's output under strict security (its DOMPurify, no HTML labels), cleaned of handler
    // attributes and script addresses (sanitizeDiagramSvg).
    svg.innerHTML = result.svg;
    holder.replaceChildren(svg);
    holder.dataset.rendered = 'ok';
  } else {
    holder.replaceChildren(el(doc, 'pre', { class: 'wiki-mermaid-error' }, source));
    holder.dataset.rendered = 'error';
    holder.dataset.error = result.error;
  }
  return result.ok;
}

// The knowledge reference card of a "wiki-reference" block: its lines as title and fields.
export function referenceCard(doc, text) {
  const card = el(doc, 'div', { class: 'wiki-reference-card', contenteditable: 'false' });
  const lines = String(text ?? '').split('\n').map((l) => l.trim()).filter(Boolean);
  let title = lines[0] ?? '';
  const rest = [];
  for (const line of lines) {
    const m = /^(title|标题)\s*[:：]\s*(.+)$/i.exec(line);
    if (m) title = m[2];
    else if (line !== lines[0]) rest.push(line);
  }
  card.append(el(doc, 'div', { class: 'wiki-reference-title' }, title));
  for (const line of rest.slice(0, 6)) card.append(el(doc, 'div', { class: 'wiki-reference-line' }, line));
  return card;
}

// Node views of the editing view. Each keeps the node's Markdown untouched; only drawing differs.
export function editorNodeViews({ assets, labels, largeTables, onDiagram }) {
  return {
    image: (node) => {
      const dom = imageDom(document, node, assets, labels);
      return { dom, ignoreMutation: () => true };
    },
    math_inline: (node) => {
      const dom = formulaDom(document, node.attrs.source, 'inline');
      renderFormulaElement(dom);
      return { dom, ignoreMutation: () => true };
    },
    math_block: (node) => {
      const dom = formulaDom(document, node.attrs.source, 'display');
      renderFormulaElement(dom);
      return { dom, ignoreMutation: () => true };
    },
    code_block: (node, view, getPos) => codeBlockView(node, view, getPos, labels, onDiagram),
    // A part not read yet: its text, laid out only when in sight (an estimated height until then).
    deferred: (node) => {
      const dom = el(document, 'div', { class: 'wiki-deferred', contenteditable: 'false' }, node.attrs.text);
      const lines = node.attrs.text.split('\n').length;
      dom.style.contentVisibility = 'auto';
      dom.style.containIntrinsicSize = `auto ${Math.ceil(lines * 1.7)}em`;
      return { dom, ignoreMutation: () => true };
    },
    large_table: (node, view, getPos) => largeTables.view(node, view, getPos),
    details: (node) => {
      const dom = el(document, 'div', { class: 'wiki-details' });
      const summary = el(document, 'div', { class: 'wiki-details-summary', contenteditable: 'false' }, node.attrs.summary || '…');
      const body = el(document, 'div', { class: 'wiki-details-body' });
      summary.addEventListener('click', () => dom.classList.toggle('wiki-details-closed'));
      dom.append(summary, body);
      return { dom, contentDOM: body, ignoreMutation: (m) => m.target === summary || summary.contains(m.target) || (m.type === 'attributes' && m.target === dom) };
    },
  };
}

function codeBlockView(node, view, getPos, labels, onDiagram) {
  const language = String(node.attrs.language ?? '').toLowerCase();
  const doc = document;
  if (DIAGRAM_TAGS.has(language)) {
    const dom = el(doc, 'div', { class: 'wiki-mermaid wiki-mermaid-node' });
    const pre = el(doc, 'pre', { class: 'wiki-mermaid-source', 'data-language': language });
    const code = el(doc, 'code');
    pre.append(code);
    const preview = el(doc, 'div', { class: 'wiki-mermaid-preview', contenteditable: 'false' });
    dom.append(pre, preview);
    let timer = null;
    let current = node.textContent;
    const redraw = () => { drawDiagram(preview, current).then((ok) => onDiagram?.(ok)); };
    redraw();
    return {
      dom,
      contentDOM: code,
      update(next) {
        if (next.type !== node.type || String(next.attrs.language).toLowerCase() !== language) return false;
        if (next.textContent !== current) {
          current = next.textContent;
          clearTimeout(timer);
          timer = setTimeout(redraw, 400);
        }
        return true;
      },
      ignoreMutation: (m) => preview.contains(m.target),
      destroy() { clearTimeout(timer); },
    };
  }
  if (language === 'wiki-reference') {
    const dom = el(doc, 'div', { class: 'wiki-reference' });
    let card = referenceCard(doc, node.textContent);
    const pre = el(doc, 'pre', { class: 'wiki-reference-source' });
    const code = el(doc, 'code');
    pre.append(code);
    dom.append(card, pre);
    return {
      dom,
      contentDOM: code,
      update(next) {
        if (next.type !== node.type || String(next.attrs.language).toLowerCase() !== language) return false;
        const fresh = referenceCard(doc, next.textContent);
        card.replaceWith(fresh);
        card = fresh;
        return true;
      },
      ignoreMutation: (m) => !code.contains(m.target),
    };
  }
  const pre = el(doc, 'pre', { 'data-language': node.attrs.language || null });
  const code = el(doc, 'code');
  pre.append(code);
  void labels;
  return { dom: pre, contentDOM: code };
}
