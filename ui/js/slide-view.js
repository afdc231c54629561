// Slides drawn from the slide model the back end parses out of a PowerPoint file, slide sources,
// lazy card hydration and the pager dialog that every page source (slides, PDF and Word
// originals) opens in. Everything from the file reaches the page as text or style values, never
// as markup.
import { Api } from './api.js';
import { t } from './i18n.js';
import { escapeHtml, icon } from './ui.js';
import { ensureStyleSheet } from './style-sheets.js';

export const PPTX_MIME = 'application/vnd.openxmlformats-officedocument.presentationml.presentation';
const EMU_PER_PX = 12700;
const FALLBACK_FONTS = '"Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", sans-serif';
const PALETTE = ['#1F3A5F', '#F28C28', '#6B7280'];
const SVG_NS = 'http://www.w3.org/2000/svg';

const color = (value) => (typeof value === 'string' && /^#([0-9a-f]{6}|[0-9a-f]{8})$/i.test(value) ? value : null);
const px = (emu) => (Number(emu) || 0) / EMU_PER_PX;

function paragraphNode(p, fontScale) {
  const el = document.createElement('p');
  el.className = 'slide-p';
  el.style.textAlign = { l: 'left', ctr: 'center', r: 'right', just: 'justify' }[p.align] ?? 'left';
  el.style.margin = '0';
  if (p.bullet) {
    el.style.paddingLeft = `${18 * ((Number(p.level) || 0) + 1)}px`;
    el.append('• ');
  }
  for (const run of p.runs ?? []) {
    const span = document.createElement('span');
    span.textContent = String(run.text ?? '');
    span.style.fontSize = `${(Number(run.sizePt) || 18) * (Number(fontScale) || 1)}pt`;
    const fonts = [run.font, run.fontEa].filter((f) => typeof f === 'string' && f).map((f) => JSON.stringify(f));
    span.style.fontFamily = [...fonts, FALLBACK_FONTS].join(', ');
    if (run.bold) span.style.fontWeight = '700';
    if (run.italic) span.style.fontStyle = 'italic';
    if (color(run.color)) span.style.color = color(run.color);
    el.append(span);
  }
  if (!(p.runs ?? []).length) el.append('\u00a0');
  return el;
}

function niceStep(max) {
  const quarter = max / 4;
  if (!(quarter > 0)) return 1;
  const pow = 10 ** Math.floor(Math.log10(quarter));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * pow >= quarter) return m * pow;
  return 10 * pow;
}

function svgEl(name, attrs = {}, textValue = null) {
  const el = document.createElementNS(SVG_NS, name);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  if (textValue !== null) el.textContent = textValue;
  return el;
}

export function drawChart(chart, width, height) {
  const svg = svgEl('svg', { width, height, viewBox: `0 0 ${width} ${height}`, class: 'slide-chart' });
  const pad = 24;
  const legend = 24;
  const series = Array.isArray(chart?.series) ? chart.series : [];
  const categories = Array.isArray(chart?.categories) ? chart.categories : [];
  const legendItems = [];
  if (chart?.kind === 'pie') {
    const values = (series[0]?.values ?? []).map((v) => Math.max(0, Number(v) || 0));
    const total = values.reduce((a, b) => a + b, 0);
    const r = Math.max(0, Math.min(width - 2 * pad, height - 2 * pad - legend) / 2);
    const cx = width / 2;
    const cy = pad + r;
    let angle = -Math.PI / 2;
    values.forEach((v, i) => {
      const fill = color(chart.pointColors?.[i]) ?? PALETTE[i % PALETTE.length];
      legendItems.push({ name: String(categories[i] ?? ''), fill });
      if (!(total > 0) || v <= 0) return;
      const sweep = (v / total) * 2 * Math.PI;
      const end = angle + sweep;
      const large = sweep > Math.PI ? 1 : 0;
      const d = sweep >= 2 * Math.PI - 1e-9
        ? `M ${cx - r} ${cy} a ${r} ${r} 0 1 0 ${2 * r} 0 a ${r} ${r} 0 1 0 ${-2 * r} 0`
        : `M ${cx} ${cy} L ${cx + r * Math.cos(angle)} ${cy + r * Math.sin(angle)} A ${r} ${r} 0 ${large} 1 ${cx + r * Math.cos(end)} ${cy + r * Math.sin(end)} Z`;
      svg.append(svgEl('path', { d, fill }));
      angle = end;
    });
  } else {
    const stacked = chart?.kind === 'stackedBar';
    const totals = categories.map((_, c) => series.reduce((a, s) => a + Math.max(0, Number(s.values?.[c]) || 0), 0));
    const max = stacked ? Math.max(0, ...totals) : Math.max(0, ...series.flatMap((s) => (s.values ?? []).map((v) => Number(v) || 0)));
    const step = niceStep(max);
    const top = step * 4;
    const x0 = pad + 32;
    const plotW = width - x0 - pad;
    const plotH = height - 2 * pad - legend;
    const y = (v) => pad + plotH - (v / top) * plotH;
    for (let k = 0; k <= 4; k++) {
      svg.append(svgEl('line', { x1: x0, x2: x0 + plotW, y1: y(k * step), y2: y(k * step), stroke: '#D9DEE7' }));
      svg.append(svgEl('text', { x: x0 - 4, y: y(k * step) + 4, 'text-anchor': 'end', 'font-size': 10 }, String(Math.round(k * step * 100) / 100)));
    }
    const band = categories.length ? plotW / categories.length : plotW;
    series.forEach((s, si) => {
      const fill = color(s.color) ?? PALETTE[si % PALETTE.length];
      legendItems.push({ name: String(s.name ?? ''), fill });
      const values = (s.values ?? []).map((v) => Number(v) || 0);
      if (chart?.kind === 'bar' || stacked) {
        values.forEach((v, c) => {
          const w = band * 0.68;
          const base = stacked ? series.slice(0, si).reduce((a, o) => a + Math.max(0, Number(o.values?.[c]) || 0), 0) : 0;
          const bw = stacked ? w : w / Math.max(1, series.length);
          const bx = x0 + c * band + (band - w) / 2 + (stacked ? 0 : si * bw);
          svg.append(svgEl('rect', { x: bx, y: y(base + Math.max(0, v)), width: bw, height: Math.max(0, y(base) - y(base + Math.max(0, v))), fill }));
        });
      } else {
        const pts = values.map((v, c) => `${x0 + c * band + band / 2},${y(v)}`);
        if (chart?.kind === 'area' && pts.length) {
          svg.append(svgEl('path', { d: `M ${x0 + band / 2},${y(0)} L ${pts.join(' L ')} L ${x0 + (values.length - 1) * band + band / 2},${y(0)} Z`, fill, 'fill-opacity': 0.35 }));
        }
        svg.append(svgEl('polyline', { points: pts.join(' '), fill: 'none', stroke: fill, 'stroke-width': 2.5 }));
        if (chart?.kind !== 'area') pts.forEach((p) => { const [cx, cy] = p.split(','); svg.append(svgEl('circle', { cx, cy, r: 3.5, fill })); });
      }
    });
  }
  let lx = pad;
  for (const item of legendItems) {
    const w = 16 + item.name.length * 7 + 12;
    if (lx + w > width - pad) break;
    svg.append(svgEl('rect', { x: lx, y: height - legend + 4, width: 10, height: 10, fill: item.fill }));
    svg.append(svgEl('text', { x: lx + 14, y: height - legend + 13, 'font-size': 11 }, item.name));
    lx += w;
  }
  return svg;
}

export function buildSlide(model) {
  ensureStyleSheet('renderers');
  const stage = document.createElement('div');
  stage.className = 'slide-stage';
  const width = px(model?.width) || 960;
  const height = px(model?.height) || 540;
  stage.style.cssText = `position:relative;width:${width}px;height:${height}px;overflow:hidden;transform-origin:0 0;background:${color(model?.background) ?? '#ffffff'}`;
  for (const shape of Array.isArray(model?.shapes) ? model.shapes : []) {
    const f = shape.frame ?? {};
    const box = document.createElement('div');
    box.className = `slide-shape slide-${shape.kind}`;
    box.style.cssText = `position:absolute;left:${px(f.x)}px;top:${px(f.y)}px;width:${px(f.cx)}px;height:${px(f.cy)}px;transform:rotate(${Number(f.rot) || 0}deg);box-sizing:border-box`;
    if (shape.kind === 'text') {
      const [l, tp, r, b] = (shape.insets ?? [0, 0, 0, 0]).map(px);
      box.style.padding = `${tp}px ${r}px ${b}px ${l}px`;
      box.style.display = 'flex';
      box.style.flexDirection = 'column';
      box.style.justifyContent = { t: 'flex-start', ctr: 'center', b: 'flex-end' }[shape.anchor] ?? 'flex-start';
      if (color(shape.fill)) box.style.background = color(shape.fill);
      if (shape.ellipse) box.style.borderRadius = '50%';
      for (const p of shape.paragraphs ?? []) box.append(paragraphNode(p, shape.fontScale));
    } else if (shape.kind === 'table') {
      const table = document.createElement('table');
      table.style.cssText = 'border-collapse:collapse;table-layout:fixed;width:100%';
      const cols = document.createElement('colgroup');
      for (const w of shape.columns ?? []) { const c = document.createElement('col'); c.style.width = `${px(w)}px`; cols.append(c); }
      table.append(cols);
      for (const row of shape.rows ?? []) {
        const tr = document.createElement('tr');
        tr.style.height = `${px(row.height)}px`;
        for (const cell of row.cells ?? []) {
          const td = document.createElement('td');
          td.colSpan = Number(cell.colSpan) || 1;
          td.style.border = '1px solid #D9DEE7';
          if (color(cell.fill)) td.style.background = color(cell.fill);
          for (const p of cell.paragraphs ?? []) td.append(paragraphNode(p, 1));
          tr.append(td);
        }
        table.append(tr);
      }
      box.append(table);
    } else if (shape.kind === 'image' && typeof shape.dataUrl === 'string' && shape.dataUrl.startsWith('data:image/')) {
      box.style.overflow = 'hidden';
      const img = document.createElement('img');
      img.src = shape.dataUrl;
      img.alt = '';
      const c = shape.crop;
      if (c) {
        const kw = 1 - (Number(c.l) || 0) - (Number(c.r) || 0);
        const kh = 1 - (Number(c.t) || 0) - (Number(c.b) || 0);
        img.style.cssText = `position:absolute;width:${100 / (kw || 1)}%;height:${100 / (kh || 1)}%;left:${-(Number(c.l) || 0) / (kw || 1) * 100}%;top:${-(Number(c.t) || 0) / (kh || 1) * 100}%`;
      } else {
        img.style.cssText = 'width:100%;height:100%;object-fit:fill';
      }
      box.append(img);
    } else if (shape.kind === 'chart') {
      box.append(drawChart(shape.chart, px(f.cx), px(f.cy)));
    } else {
      box.classList.add('slide-placeholder');
      box.textContent = t(`gui.slide.placeholder.${shape.what ?? 'unknown'}`);
    }
    stage.append(box);
  }
  if (model?.truncated) {
    const note = document.createElement('div');
    note.className = 'slide-truncated';
    note.textContent = t('gui.slide.truncated');
    stage.append(note);
  }
  const frame = document.createElement('div');
  frame.className = 'slide-frame';
  frame.style.aspectRatio = `${width} / ${height}`;
  frame.append(stage);
  new ResizeObserver(() => { stage.style.transform = `scale(${frame.clientWidth / width})`; }).observe(frame);
  return frame;
}

function slideSource(fetchSlide, { cache }) {
  const pages = new Map();
  return {
    kind: 'slides',
    page(index, size = 'full') {
      void size;
      let job = cache ? pages.get(index) : null;
      if (!job) {
        job = fetchSlide(index).then((model) => (model ? { model, count: Number(model.slideCount) || 1 } : null));
        if (cache) pages.set(index, job);
        job.catch(() => pages.delete(index));
      }
      return job.then((r) => (r ? { node: buildSlide(r.model), count: r.count } : null));
    },
  };
}

const chatFileSources = new Map();
// A chat file's slides are cached for the page's lifetime, a document's afresh on each open (a
// re-imported file is never stale), a running agent deck never.
export function chatFileSource(fileId) {
  if (!chatFileSources.has(fileId)) chatFileSources.set(fileId, slideSource((index) => Api.chatFileSlide({ fileId, index }), { cache: true }));
  return chatFileSources.get(fileId);
}
export function documentSlides(docId) {
  return slideSource((index) => Api.documentSlide({ docId, index }), { cache: true });
}
export function agentDeckSlides(taskId) {
  return slideSource((index) => Api.agentDeckSlide({ taskId, index }), { cache: false });
}

export function watchLazy(root, selector, hydrate) {
  const seen = new WeakSet();
  const take = (el) => { if (!seen.has(el)) { seen.add(el); hydrate(el); } };
  if (typeof IntersectionObserver !== 'function') {
    root.querySelectorAll(selector).forEach(take);
    const mo = new MutationObserver(() => root.querySelectorAll(selector).forEach(take));
    mo.observe(root, { childList: true, subtree: true });
    return () => mo.disconnect();
  }
  const io = new IntersectionObserver((entries) => {
    for (const e of entries) if (e.isIntersecting) { io.unobserve(e.target); take(e.target); }
  }, { rootMargin: '200px' });
  const watch = () => root.querySelectorAll(selector).forEach((el) => { if (!seen.has(el)) io.observe(el); });
  watch();
  const mo = new MutationObserver(watch);
  mo.observe(root, { childList: true, subtree: true });
  return () => { io.disconnect(); mo.disconnect(); };
}

// --- Pager -----------------------------------------------------------------------------------

export function openSlideDialog({ title = '', source, actions = [], index = 0, onEdit = null } = {}) {
  ensureStyleSheet('renderers');
  const dialog = document.createElement('dialog');
  dialog.className = 'slide-dialog';
  dialog.innerHTML = `<div class="slide-dialog-head"><span class="slide-dialog-title">${escapeHtml(title)}</span>
    <span class="slide-dialog-actions"></span><span class="slide-dialog-pos"></span>
    <button type="button" class="btn btn-ghost btn-xs" data-act="prev" aria-label="prev">${icon('chevron-left', 16)}</button>
    <button type="button" class="btn btn-ghost btn-xs" data-act="next" aria-label="next">${icon('chevron-right', 16)}</button>
    <button type="button" class="btn btn-ghost btn-xs" data-act="full" aria-label="full">${icon('maximize', 16)}</button>
    <button type="button" class="btn btn-ghost btn-xs" data-act="close" aria-label="close">${icon('x', 16)}</button></div>
    <div class="slide-dialog-body"></div>`;
  document.body.append(dialog);
  const abort = new AbortController();
  const { signal } = abort;
  const bar = dialog.querySelector('.slide-dialog-actions');
  for (const action of actions ?? []) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-ghost btn-xs';
    b.textContent = action.label;
    b.addEventListener('click', () => action.run?.(), { signal });
    bar.append(b);
  }
  const editButtons = [];
  if (onEdit) {
    for (const kind of ['revise', 'insert', 'delete']) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn btn-ghost btn-xs';
      b.dataset.edit = kind;
      b.textContent = t(`gui.slide.deck_${kind}`);
      b.addEventListener('click', () => onEdit(kind, current + 1), { signal });
      bar.append(b);
      editButtons.push(b);
    }
  }
  const body = dialog.querySelector('.slide-dialog-body');
  let current = Math.max(0, Number(index) || 0);
  let total = 0;
  let token = 0;
  let fullscreen = false;
  const sizeName = () => (fullscreen ? 'fullscreen' : 'full');
  const show = async () => {
    const mine = ++token;
    body.innerHTML = '<div class="slide-skeleton"></div>';
    for (const b of editButtons) b.disabled = b.dataset.edit !== 'revise' && current === 0;
    try {
      const page = await source.page(current, sizeName());
      if (mine !== token) return;
      if (!page) throw new Error('no page');
      total = page.count;
      body.replaceChildren(page.node);
      if (current + 1 < total) source.page(current + 1, sizeName()).catch(() => {});
    } catch {
      if (mine !== token) return;
      body.innerHTML = `<p class="slide-load-failed">${escapeHtml(t('gui.slide.load_failed'))}</p>`;
    }
    dialog.querySelector('.slide-dialog-pos').textContent = total ? t('gui.slide.page', { current: current + 1, total }) : '';
    dialog.querySelector('[data-act="prev"]').disabled = current <= 0;
    dialog.querySelector('[data-act="next"]').disabled = total > 0 && current >= total - 1;
  };
  const go = (delta) => {
    const next = current + delta;
    if (next < 0 || (total && next >= total)) return;
    current = next;
    show();
  };
  const toggleFull = async () => {
    try {
      if (!document.fullscreenElement) { await dialog.requestFullscreen?.(); fullscreen = true; } else { await document.exitFullscreen?.(); fullscreen = false; }
    } catch { /* full screen refused */ }
    show();
  };
  const close = () => {
    abort.abort();
    if (document.fullscreenElement === dialog) document.exitFullscreen?.().catch(() => {});
    dialog.close();
    dialog.remove();
  };
  dialog.querySelector('[data-act="prev"]').addEventListener('click', () => go(-1), { signal });
  dialog.querySelector('[data-act="next"]').addEventListener('click', () => go(1), { signal });
  dialog.querySelector('[data-act="full"]').addEventListener('click', toggleFull, { signal });
  dialog.querySelector('[data-act="close"]').addEventListener('click', close, { signal });
  dialog.addEventListener('click', (e) => { if (e.target === dialog) close(); }, { signal });
  dialog.addEventListener('cancel', (e) => { e.preventDefault(); if (document.fullscreenElement) toggleFull(); else close(); }, { signal });
  dialog.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowLeft') go(-1);
    else if (e.key === 'ArrowRight') go(1);
    else if (e.key === 'f' || e.key === 'F') toggleFull();
  }, { signal });
  dialog.tabIndex = -1;
  dialog.showModal();
  dialog.focus();
  show();
  return { close, dialog };
}
