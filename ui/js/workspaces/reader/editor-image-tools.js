// The image toolbar of the editor: it floats over the selected image inside the canvas (never in
// the editor's own document tree) with zoom, replace, alignment, width presets and delete. Width
// and alignment are document content, written through the editor's setImageSize (one step each).
import { html, t } from '../../i18n.js';
import { escapeHtml } from '../../ui.js';

export const IMAGE_MIN_WIDTH = 64;
export const IMAGE_MAX_WIDTH = 2400;
export const WIDTH_PRESETS = [25, 50, 75, 100];

// Width limits: at least 64, at most the smaller of 2400 and the content column (the column only
// when it is above 64; an unmeasurable column applies 2400).
export function widthLimits(columnWidth) {
  const column = Number(columnWidth);
  const max = Number.isFinite(column) && column > IMAGE_MIN_WIDTH ? Math.min(IMAGE_MAX_WIDTH, column) : IMAGE_MAX_WIDTH;
  return { min: IMAGE_MIN_WIDTH, max };
}
export function clampWidth(width, columnWidth) {
  const { min, max } = widthLimits(columnWidth);
  return Math.round(Math.max(min, Math.min(max, Number(width) || min)));
}
// The width of a preset percentage of the column (100 % of a column wider than 2400 is 2400).
export function presetWidth(percent, columnWidth) {
  const column = Number(columnWidth);
  const base = Number.isFinite(column) && column > IMAGE_MIN_WIDTH ? column : IMAGE_MAX_WIDTH;
  return clampWidth((base * percent) / 100, columnWidth);
}

// host: { canvas, isActive(), getEditor(), onReplace(pos) (stages a picked image and replaces
//   the node's source), toast(message, type) }
export function createImageToolbar(host) {
  const bar = document.createElement('div');
  bar.className = 'editor-image-toolbar';
  bar.hidden = true;
  host.canvas.append(bar);
  let pos = null;
  let dismissedAt = null;
  let acting = false;  // while a toolbar action writes the image, its selection report is ours

  const imageElement = () => {
    const editor = host.getEditor();
    const dom = pos === null ? null : editor?.view?.nodeDOM(pos);
    return dom?.querySelector?.('img') ?? (dom?.tagName === 'IMG' ? dom : null) ?? dom ?? null;
  };
  const columnWidth = () => host.canvas.querySelector('.wiki-editor-surface')?.clientWidth ?? null;

  function hide() {
    bar.hidden = true;
    pos = null;
  }
  function place() {
    const el = imageElement();
    if (!el) { hide(); return; }
    const c = host.canvas.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    const h = bar.offsetHeight || 36;
    const w = bar.offsetWidth || 320;
    let top = r.top - c.top - 10 - h;
    if (r.top - h - 10 < Math.max(0, c.top)) top = Math.min(r.bottom, window.innerHeight) - c.top + 10;
    const left = Math.max(4, Math.min(c.width - w - 8, r.left - c.left + r.width / 2 - w / 2));
    bar.style.top = `${top}px`;
    bar.style.left = `${left}px`;
  }
  function draw() {
    const size = host.getEditor()?.getImageSize(pos) ?? { width: null, align: null };
    const align = size.align ?? 'left';
    bar.innerHTML = `<button type="button" class="btn btn-ghost btn-xs" data-image="zoom">${html('gui.editor.image_toolbar.zoom')}</button>
      <button type="button" class="btn btn-ghost btn-xs" data-image="replace">${html('gui.editor.image_toolbar.replace')}</button>
      <span class="editor-image-sep"></span>
      <span role="radiogroup" aria-label="${escapeHtml(t('gui.editor.image_toolbar.align'))}">${['left', 'center', 'right'].map((a) => `<button type="button" role="radio" aria-checked="${a === align}" class="btn btn-ghost btn-xs${a === align ? ' is-active' : ''}" data-image="align" data-align="${a}">${html(`gui.editor.image_toolbar.align_${a}`)}</button>`).join('')}</span>
      <span class="editor-image-sep"></span>
      ${WIDTH_PRESETS.map((p) => `<button type="button" class="btn btn-ghost btn-xs" data-image="width" data-percent="${p}">${p}%</button>`).join('')}
      <button type="button" class="btn btn-ghost btn-xs" data-image="natural">${html('gui.editor.image_toolbar.natural')}</button>
      <span class="editor-image-sep"></span>
      <button type="button" class="btn btn-ghost btn-xs" data-image="delete">${html('gui.editor.image_toolbar.delete')}</button>`;
  }

  // Called with every node selection the editor reports.
  function handleSelection(info) {
    if (acting) return;
    if (!host.isActive() || info?.nodeSelection?.type?.name !== 'image') {
      dismissedAt = null;
      hide();
      return;
    }
    if (dismissedAt === info.pos) return;  // Escape closed it for this image
    pos = info.pos;
    bar.hidden = false;
    draw();
    requestAnimationFrame(place);
  }

  bar.addEventListener('mousedown', (event) => event.preventDefault());
  bar.addEventListener('click', (event) => {
    const b = event.target.closest('[data-image]');
    const editor = host.getEditor();
    if (!b || !editor || pos === null) return;
    const size = editor.getImageSize(pos) ?? { width: null, align: null };
    const act = b.dataset.image;
    acting = true;
    try {
      if (act === 'align') editor.setImageSize(pos, size.width, b.dataset.align);
      else if (act === 'width') editor.setImageSize(pos, presetWidth(Number(b.dataset.percent), columnWidth()), size.align);
      else if (act === 'natural') editor.setImageSize(pos, null, size.align);
    } finally {
      acting = false;
    }
    // A write maps the node selection to a text selection: select the image again so that its
    // tools stay with it.
    if (['align', 'width', 'natural'].includes(act)) editor.restoreSelection({ from: pos, to: pos, node: true });
    if (['align', 'width', 'natural'].includes(act)) { draw(); requestAnimationFrame(place); return; }
    if (act === 'delete') { editor.deleteNodeAt(pos); hide(); return; } else if (act === 'replace') { host.onReplace?.(pos); return; } else if (act === 'zoom') {
      const src = imageElement()?.getAttribute?.('src');
      if (src) openImageLightbox(src);
      return;
    }
    draw();
    requestAnimationFrame(place);
  });
  const onKey = (event) => {
    if (event.key === 'Escape' && !bar.hidden) { dismissedAt = pos; hide(); }
  };
  document.addEventListener('keydown', onKey);
  const onScroll = () => { if (!bar.hidden) place(); };
  host.canvas.closest('.reader-scroll, .doc-editor-canvas')?.addEventListener('scroll', onScroll, { passive: true });
  window.addEventListener('scroll', onScroll, { passive: true, capture: true });

  return {
    handleSelection,
    hide,
    isOpen: () => !bar.hidden,
    destroy() {
      document.removeEventListener('keydown', onKey);
      window.removeEventListener('scroll', onScroll, { capture: true });
      bar.remove();
    },
  };
}

// A full-size view of an image, closed by a click, Escape or the backdrop.
export function openImageLightbox(src) {
  const box = document.createElement('div');
  box.className = 'editor-image-lightbox';
  box.innerHTML = `<img src="${escapeHtml(src)}" alt="">`;
  const close = () => { box.remove(); document.removeEventListener('keydown', onKey, true); };
  const onKey = (event) => { if (event.key === 'Escape') { event.stopPropagation(); close(); } };
  box.addEventListener('click', close);
  document.addEventListener('keydown', onKey, true);
  document.body.append(box);
  return close;
}
