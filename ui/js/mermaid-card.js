// Diagram cards of rendered documents: each diagram fence becomes a card with its type, the SVG
// drawn by the editor library's validator, and actions (source view, copy, zoom, SVG and PNG
// export). A diagram that fails validation stays as its source under a short error. Code blocks
// get a copy button and a language label.
import { t } from './i18n.js';
import { store } from './store.js';
import { escapeHtml, icon } from './ui.js';
import { loadWikiEditor } from './wiki-editor-loader.js';
import { ensureStyleSheet } from './style-sheets.js';

const TYPE_LABELS = [
  [['pie', 'xychart', 'xychart-beta'], 'chart', 'pie-chart'],
  [['graph', 'flowchart'], 'flowchart', 'activity'],
  [['sequencediagram'], 'sequence', 'list'],
  [['gantt'], 'gantt', 'bar-chart'],
  [['classdiagram'], 'class', 'layout-grid'],
  [['statediagram', 'statediagram-v2'], 'state', 'layout-grid'],
  [['erdiagram'], 'er', 'table'],
  [['journey'], 'journey', 'activity'],
  [['gitgraph'], 'git', 'link'],
  [['mindmap'], 'mindmap', 'sparkles'],
  [['timeline'], 'timeline', 'clock'],
];

export function getMermaidDiagramMeta(source) {
  const first = String(source ?? '').split('\n').map((l) => l.trim()).find((l) => l !== '') ?? '';
  const word = first.split(/[\s:;{]/, 1)[0].toLowerCase();
  for (const [words, kind, iconName] of TYPE_LABELS) {
    if (words.includes(word)) return { kind, icon: iconName, labelKey: `gui.chat.mermaid.type_${kind}` };
  }
  return { kind: 'diagram', icon: 'layout-grid', labelKey: 'gui.chat.mermaid.type_diagram' };
}

function isDarkFor(container) {
  if (container.closest?.('.print-light')) return false;
  return document.documentElement.getAttribute('data-theme') === 'dark';
}

function decodeSource(card) {
  try {
    return decodeURIComponent(card.dataset.mermaidSource ?? '');
  } catch {
    return card.dataset.mermaidSource ?? '';
  }
}

async function copyText(value) {
  try {
    await navigator.clipboard.writeText(value);
    store.toast(t('gui.chat.mermaid.copied'), 'success', 1800);
  } catch {
    store.toast(t('gui.chat.mermaid.copy_failed'), 'error');
  }
}

function cardTitle(card, meta) {
  return card.dataset.title || t(meta.labelKey);
}

function drawFailure(card, source, error) {
  card.dataset.enhanced = 'error';
  card.innerHTML = `<div class="mermaid-card-head"><span class="mermaid-card-type">${escapeHtml(t('gui.chat.mermaid.type_diagram'))}</span>
    <span class="mermaid-card-actions"><button type="button" class="btn btn-ghost btn-xs" data-act="copy">${escapeHtml(t('gui.chat.mermaid.copy_source'))}</button></span></div>
    <p class="mermaid-card-error">${escapeHtml(t('gui.chat.mermaid.parse_error', { error: String(error ?? '').slice(0, 150) }))}</p>
    <pre class="mermaid-card-source"><code>${escapeHtml(source)}</code></pre>`;
  card.querySelector('[data-act="copy"]').addEventListener('click', () => copyText(source));
}

function drawSuccess(card, source, svg) {
  const meta = getMermaidDiagramMeta(source);
  card.dataset.enhanced = 'ok';
  card.innerHTML = `<div class="mermaid-card-head"><span class="mermaid-card-type">${icon(meta.icon, 14)}${escapeHtml(t(meta.labelKey))}</span>
    <span class="mermaid-card-actions">
      <button type="button" class="btn btn-ghost btn-xs" data-act="split">${escapeHtml(t('gui.chat.mermaid.show_source'))}</button>
      <button type="button" class="btn btn-ghost btn-xs" data-act="copy">${escapeHtml(t('gui.chat.mermaid.copy_source'))}</button>
      <button type="button" class="btn btn-ghost btn-xs" data-act="zoom">${escapeHtml(t('gui.chat.mermaid.zoom'))}</button>
      <button type="button" class="btn btn-ghost btn-xs" data-act="svg">SVG</button>
      <button type="button" class="btn btn-ghost btn-xs" data-act="png">PNG</button>
    </span></div>
    <div class="mermaid-card-body"><div class="mermaid-card-svg"></div><pre class="mermaid-card-source" hidden><code>${escapeHtml(source)}</code></pre></div>`;
  // Mermaid's output under strict security with HTML labels off (sanitised by the library).
  card.querySelector('.mermaid-card-svg').innerHTML = svg;
  const svgEl = () => card.querySelector('.mermaid-card-svg svg');
  const title = cardTitle(card, meta);
  card.querySelector('[data-act="split"]').addEventListener('click', () => {
    const pre = card.querySelector('.mermaid-card-source');
    pre.hidden = !pre.hidden;
    card.classList.toggle('mermaid-card-split', !pre.hidden);
  });
  card.querySelector('[data-act="copy"]').addEventListener('click', () => copyText(source));
  card.querySelector('[data-act="zoom"]').addEventListener('click', () => openMermaidLightbox(svgEl(), title));
  card.querySelector('.mermaid-card-svg').addEventListener('dblclick', () => openMermaidLightbox(svgEl(), title));
  card.querySelector('[data-act="svg"]').addEventListener('click', () => downloadMermaidSvg(svgEl(), title));
  card.querySelector('[data-act="png"]').addEventListener('click', () => downloadMermaidPng(svgEl(), title, 2));
}

// Resolves when every card below container has been drawn (or has failed).
export async function enhanceDocumentMermaid(container) {
  const cards = [...container.querySelectorAll('.mermaid-card:not([data-enhanced])')].filter((c) => !c.closest('.milkdown .ProseMirror[contenteditable="true"]'));
  if (!cards.length) return;
  ensureStyleSheet('renderers');
  let lib;
  try {
    lib = await loadWikiEditor();
  } catch {
    return; // the cards stay as their source
  }
  for (const card of cards) {
    card.dataset.enhanced = 'pending';
    const source = decodeSource(card);
    const result = await lib.validateMermaidSource(source, { isDark: isDarkFor(container) });
    if (result.ok) drawSuccess(card, source, result.svg);
    else drawFailure(card, source, result.error);
  }
}

// The editor library's copy button and language label, with the page's texts.
export async function enhanceDocumentCodeBlocks(container) {
  let lib;
  try {
    lib = await loadWikiEditor();
  } catch {
    return;
  }
  lib.enhanceMarkdownCodeBlocks(container, {
    copy: t('gui.markdown.copy_code'), copied: t('gui.chat.mermaid.copied'), copyFailed: t('gui.chat.mermaid.copy_failed'),
    plainText: t('gui.markdown.plain_text'),
  });
}

// --- Lightbox --------------------------------------------------------------------------------

let lightbox = null;

export function closeMermaidLightbox() {
  if (!lightbox) return;
  lightbox.abort.abort();
  lightbox.node.remove();
  lightbox = null;
}

function svgSize(svg) {
  const box = svg?.viewBox?.baseVal;
  const w = box?.width || svg?.getBoundingClientRect().width || 0;
  const h = box?.height || svg?.getBoundingClientRect().height || 0;
  return { w, h };
}

export function openMermaidLightbox(svg, title = '') {
  if (!svg) return;
  ensureStyleSheet('renderers');
  closeMermaidLightbox();
  const abort = new AbortController();
  const node = document.createElement('div');
  node.className = 'mermaid-lightbox';
  node.innerHTML = `<div class="mermaid-lightbox-bar"><span class="mermaid-lightbox-title">${escapeHtml(title)}</span>
    <button type="button" class="btn btn-ghost btn-xs" data-z="out">−</button><span class="mermaid-lightbox-scale"></span>
    <button type="button" class="btn btn-ghost btn-xs" data-z="in">+</button>
    <button type="button" class="btn btn-ghost btn-xs" data-z="close">${icon('x', 16)}</button></div>
    <div class="mermaid-lightbox-stage"><div class="mermaid-lightbox-canvas"></div></div>`;
  const canvas = node.querySelector('.mermaid-lightbox-canvas');
  canvas.append(svg.cloneNode(true));
  document.body.append(node);
  lightbox = { node, abort };
  const vw = Math.max(300, window.innerWidth || 1000);
  const vh = Math.max(200, window.innerHeight || 600);
  const { w, h } = svgSize(svg);
  let scale;
  let offsetY = 0;
  if (w > 0 && h > 1.3 * w) {
    const target = Math.min(0.75 * vw, Math.max(500, w));
    scale = Math.min(2, Math.max(1, target / w));
    const overflow = h * scale - vh;
    if (overflow > 0) offsetY = overflow / 2 + 30;
  } else if (w > 0 && h > 0) {
    scale = Math.min(1.5, Math.max(0.7, Math.min((vw - 160) / w, (vh - 160) / h)));
  } else {
    scale = 1;
  }
  const initial = { scale, x: 0, y: offsetY };
  let state = { ...initial };
  const apply = () => {
    canvas.style.transform = `translate(${state.x}px, ${state.y}px) scale(${state.scale})`;
    node.querySelector('.mermaid-lightbox-scale').textContent = `${Math.round(state.scale * 100)}%`;
  };
  const zoom = (factor) => { state.scale = Math.min(5, Math.max(0.2, state.scale * factor)); apply(); };
  const signal = abort.signal;
  node.querySelector('[data-z="in"]').addEventListener('click', () => zoom(1.25), { signal });
  node.querySelector('[data-z="out"]').addEventListener('click', () => zoom(1 / 1.25), { signal });
  node.querySelector('[data-z="close"]').addEventListener('click', closeMermaidLightbox, { signal });
  const stage = node.querySelector('.mermaid-lightbox-stage');
  stage.addEventListener('wheel', (e) => { e.preventDefault(); zoom(e.deltaY < 0 ? 1.15 : 0.85); }, { signal, passive: false });
  stage.addEventListener('dblclick', () => { state = { ...initial }; apply(); }, { signal });
  let drag = null;
  stage.addEventListener('pointerdown', (e) => { drag = { x: e.clientX - state.x, y: e.clientY - state.y }; stage.setPointerCapture?.(e.pointerId); }, { signal });
  stage.addEventListener('pointermove', (e) => { if (drag) { state.x = e.clientX - drag.x; state.y = e.clientY - drag.y; apply(); } }, { signal });
  stage.addEventListener('pointerup', () => { drag = null; }, { signal });
  node.addEventListener('click', (e) => { if (e.target === node) closeMermaidLightbox(); }, { signal });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeMermaidLightbox(); }, { signal });
  apply();
}

// --- Export ----------------------------------------------------------------------------------

const INLINE_PROPS = ['fill', 'stroke', 'stroke-width', 'opacity', 'fill-opacity', 'stroke-opacity', 'color', 'font-family', 'font-size', 'font-weight'];
const SVG_NS = 'http://www.w3.org/2000/svg';

export function serializeStandaloneSvg(svg) {
  const host = document.createElement('div');
  host.style.cssText = 'position:fixed;left:-10000px;top:0;visibility:hidden';
  const clone = svg.cloneNode(true);
  host.append(clone);
  document.body.append(host);
  try {
    const src = [svg, ...svg.querySelectorAll('*')];
    const dst = [clone, ...clone.querySelectorAll('*')];
    src.forEach((el, i) => {
      const style = getComputedStyle(el);
      const target = dst[i];
      for (const prop of INLINE_PROPS) {
        const v = style.getPropertyValue(prop);
        if (v) target.style.setProperty(prop, v);
      }
    });
    for (const fo of [...clone.querySelectorAll('foreignObject')]) {
      const x = Number(fo.getAttribute('x') ?? 0);
      const y = Number(fo.getAttribute('y') ?? 0);
      const w = Number(fo.getAttribute('width') ?? 0);
      const h = Number(fo.getAttribute('height') ?? 0);
      const inner = fo.firstElementChild;
      const cs = inner ? getComputedStyle(inner) : null;
      const g = document.createElementNS(SVG_NS, 'g');
      const rect = document.createElementNS(SVG_NS, 'rect');
      for (const [k, v] of Object.entries({ x, y, width: w, height: h, fill: cs?.backgroundColor || 'none', rx: parseFloat(cs?.borderRadius) || 0, stroke: cs?.borderColor || 'none' })) rect.setAttribute(k, v);
      g.append(rect);
      const size = parseFloat(cs?.fontSize) || 13;
      const lineHeight = (parseFloat(cs?.lineHeight) || 1.3 * size);
      const lines = (fo.textContent ?? '').split('\n').map((l) => l.trim()).filter(Boolean);
      lines.forEach((line, i) => {
        const textEl = document.createElementNS(SVG_NS, 'text');
        textEl.setAttribute('x', x + w / 2);
        textEl.setAttribute('y', y + h / 2 + (i - (lines.length - 1) / 2) * lineHeight);
        textEl.setAttribute('text-anchor', 'middle');
        textEl.setAttribute('dominant-baseline', 'middle');
        textEl.setAttribute('font-size', size);
        textEl.setAttribute('fill', cs?.color || '#000');
        textEl.textContent = line;
        g.append(textEl);
      });
      fo.replaceWith(g);
    }
    const { w, h } = svgSize(svg);
    clone.setAttribute('width', Math.max(100, Math.round(w || 600)));
    clone.setAttribute('height', Math.max(80, Math.round(h || 400)));
    clone.setAttribute('xmlns', SVG_NS);
    return new XMLSerializer().serializeToString(clone);
  } finally {
    host.remove();
  }
}

export function exportFileBaseName(title) {
  const name = String(title ?? '').toLowerCase().replace(/[^a-z0-9_\-\u4e00-\u9fff]/g, '_');
  return name || 'mermaid';
}

function saveBlob(blob, fileName) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
  store.toast(t('gui.chat.mermaid.image_saved', { name: fileName }), 'success');
}

export function downloadMermaidSvg(svg, title) {
  if (!svg) return;
  saveBlob(new Blob([serializeStandaloneSvg(svg)], { type: 'image/svg+xml' }), `${exportFileBaseName(title)}.svg`);
}

export async function downloadMermaidPng(svg, title, scale = 2) {
  if (!svg) return;
  let markup;
  try {
    markup = serializeStandaloneSvg(svg);
  } catch {
    store.toast(t('gui.chat.mermaid.png_failed'), 'error');
    return;
  }
  const { w, h } = svgSize(svg);
  const width = Math.max(100, Math.round(w || 600));
  const height = Math.max(80, Math.round(h || 400));
  const canvas = document.createElement('canvas');
  canvas.width = width * scale;
  canvas.height = height * scale;
  const ctx = canvas.getContext('2d');
  if (!ctx) { store.toast(t('gui.chat.mermaid.canvas_failed'), 'error'); return; }
  const img = new Image();
  const url = URL.createObjectURL(new Blob([markup], { type: 'image/svg+xml' }));
  try {
    await new Promise((resolve, reject) => { img.onload = resolve; img.onerror = reject; img.src = url; });
  } catch {
    store.toast(t('gui.chat.mermaid.png_render_failed'), 'error');
    URL.revokeObjectURL(url);
    return;
  }
  ctx.fillStyle = document.documentElement.getAttribute('data-theme') === 'dark' ? '#0f172a' : '#ffffff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(img, 0, 0, canvas.width, canvas.height);
  URL.revokeObjectURL(url);
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) { store.toast(t('gui.chat.mermaid.png_data_failed'), 'error'); return; }
  saveBlob(blob, `${exportFileBaseName(title)}.png`);
}
