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

export const WIDTH_COMMIT_MS = 300;

// The width the toolbar's width button shows: the stored width, else the rendered one.
export function effectiveImageWidth(stored, rendered) {
  if (Number.isFinite(Number(stored)) && Number(stored) > 0) return Math.round(Number(stored));
  return Number.isFinite(Number(rendered)) && Number(rendered) > 0 ? Math.round(Number(rendered)) : null;
}

// A width typed into the popover: within the limits, or null when it is no number.
export function typedImageWidth(value, columnWidth) {
  if (value === null || value === undefined || String(value).trim() === '') return null;
  const n = Number(value);
  return Number.isFinite(n) ? clampWidth(n, columnWidth) : null;
}

// host: { canvas, isActive(), getEditor(), onReplace(pos) (stages a picked image and replaces
//   the node's source), toast(message, type) }
export function createImageToolbar(host) {
  const bar = document.createElement('div');
  bar.className = 'editor-image-toolbar';
  bar.hidden = true;
  const pop = document.createElement('div');
  pop.className = 'editor-image-popover';
  pop.hidden = true;
  host.canvas.append(bar, pop);
  let pos = null;
  let liveWidth = null;   // the width of a resize gesture in progress
  let editTimer = null;   // the pending commit of a popover edit
  let editWidth = null;   // the popover's uncommitted width
  let dismissedAt = null;
  let acting = false;  // while a toolbar action writes the image, its selection report is ours

  const imageElement = () => {
    const editor = host.getEditor();
    const dom = pos === null ? null : editor?.view?.nodeDOM(pos);
    return dom?.querySelector?.('img') ?? (dom?.tagName === 'IMG' ? dom : null) ?? dom ?? null;
  };
  const columnWidth = () => host.canvas.querySelector('.wiki-editor-surface')?.clientWidth ?? null;

  function hide() {
    closePopover({ commit: true, reselect: false });
    bar.hidden = true;
    pos = null;
  }
  const storedSize = () => host.getEditor()?.getImageSize(pos) ?? { width: null, align: null };
  const renderedWidth = () => {
    const el = imageElement();
    return el?.getBoundingClientRect ? el.getBoundingClientRect().width : null;
  };
  const shownWidth = () => liveWidth ?? editWidth ?? effectiveImageWidth(storedSize().width, renderedWidth());
  function drawWidthButton() {
    const b = bar.querySelector('[data-image="width-open"]');
    const w = shownWidth();
    if (b) b.textContent = w === null ? t('gui.editor.image_toolbar.width') : `${w} px`;
  }
  // The popover hangs 6 px off the toolbar on the side away from the image.
  function placePopover() {
    if (pop.hidden || bar.hidden) return;
    const el = imageElement();
    const c = host.canvas.getBoundingClientRect();
    const b = bar.getBoundingClientRect();
    const r = el?.getBoundingClientRect?.() ?? b;
    const above = b.bottom <= r.top + 1;
    const h = pop.offsetHeight;
    const w = pop.offsetWidth;
    const top = above ? b.top - c.top - 6 - h : b.bottom - c.top + 6;
    const left = Math.max(4, Math.min(c.width - w - 8, b.left - c.left + b.width / 2 - w / 2));
    pop.style.top = `${top}px`;
    pop.style.left = `${left}px`;
  }
  function drawPopover() {
    const { min, max } = widthLimits(columnWidth());
    const w = shownWidth() ?? min;
    pop.innerHTML = `<div class="editor-image-popover-row">
        <input type="range" min="${min}" max="${max}" step="1" value="${Math.max(min, Math.min(max, w))}" data-width-slider aria-label="${escapeHtml(t('gui.editor.image_toolbar.width'))}">
        <input type="number" class="input input-xs" min="${min}" max="${max}" step="1" value="${w}" data-width-number aria-label="${escapeHtml(t('gui.editor.image_toolbar.width'))}"></div>
      <div class="editor-image-popover-presets" role="group" aria-label="${escapeHtml(t('gui.editor.image_toolbar.presets'))}">${WIDTH_PRESETS.map((p) => `<button type="button" class="btn btn-ghost btn-xs" data-image="width" data-percent="${p}">${p}%</button>`).join('')}
        <button type="button" class="btn btn-ghost btn-xs" data-image="reset">${html('gui.editor.image_toolbar.reset_size')}</button></div>`;
  }
  function syncPopover(width) {
    if (pop.hidden) return;
    const slider = pop.querySelector('[data-width-slider]');
    const number = pop.querySelector('[data-width-number]');
    if (slider) slider.value = String(width);
    if (number && (editWidth === null || document.activeElement !== number)) number.value = String(width);
  }
  function openPopover() {
    drawPopover();
    pop.hidden = false;
    bar.querySelector('[data-image="width-open"]')?.setAttribute('aria-expanded', 'true');
    placePopover();
  }
  // Leaves the popover; a pending edit is written (commit) or dropped with the stored width back.
  function closePopover({ commit = true, reselect = true } = {}) {
    if (editTimer || editWidth !== null) {
      if (commit) commitEdit(reselect); else revertEdit();
    }
    pop.hidden = true;
    pop.replaceChildren();
    bar.querySelector('[data-image="width-open"]')?.setAttribute('aria-expanded', 'false');
  }
  // A popover edit only overrides the live image until it is committed.
  function previewEdit(width) {
    const el = imageElement();
    editWidth = width;
    if (el?.style) el.style.width = `${width}px`;
    drawWidthButton();
    clearTimeout(editTimer);
    editTimer = setTimeout(() => commitEdit(), WIDTH_COMMIT_MS);
  }
  function commitEdit(reselect = true) {
    clearTimeout(editTimer);
    editTimer = null;
    const width = editWidth;
    editWidth = null;
    const editor = host.getEditor();
    if (width === null || !editor || pos === null) return;
    const size = storedSize();
    if (size.width === width) { drawWidthButton(); return; }
    if (!reselect) {
      // The selection has moved on: write without taking it back.
      acting = true;
      try { editor.setImageSize(pos, width, size.align); } finally { acting = false; }
      return;
    }
    write(() => editor.setImageSize(pos, width, size.align));
  }
  function revertEdit() {
    clearTimeout(editTimer);
    editTimer = null;
    editWidth = null;
    const el = imageElement();
    const { width } = storedSize();
    if (el?.style) el.style.width = width ? `${width}px` : '';
    drawWidthButton();
    syncPopover(shownWidth());
  }
  // One write of the image's size; the node selection is put back so its tools stay with it.
  function write(change) {
    const editor = host.getEditor();
    const at = pos;
    acting = true;
    try { change(); } finally { acting = false; }
    editor.restoreSelection({ from: at, to: at, node: true });
    pos = at;
    const open = !pop.hidden;
    draw();
    if (open) { pop.hidden = false; syncPopover(shownWidth()); }
    requestAnimationFrame(() => { place(); placePopover(); });
  }
  // The part of the window where the canvas shows: inside its scroller and below the editor's
  // sticky bar.
  function visibleBand() {
    const c = host.canvas.getBoundingClientRect();
    const scroller = host.canvas.closest('.reader-scroll')?.getBoundingClientRect() ?? { top: 0, bottom: window.innerHeight };
    const barBottom = host.canvas.closest('.doc-editor')?.querySelector('.doc-editor-bar')?.getBoundingClientRect().bottom ?? 0;
    return { top: Math.max(c.top, scroller.top, barBottom), bottom: Math.min(c.bottom, scroller.bottom, window.innerHeight) };
  }
  function place() {
    const el = imageElement();
    if (!el) { hide(); return; }
    const c = host.canvas.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    const band = visibleBand();
    // An image scrolled out of sight takes its toolbar with it.
    if (r.bottom <= band.top || r.top >= band.bottom) { hide(); return; }
    const h = bar.offsetHeight || 36;
    const w = bar.offsetWidth || 320;
    let top = r.top - c.top - 10 - h;
    if (r.top - h - 10 < band.top) top = Math.min(r.bottom, band.bottom) - c.top + 10;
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
      <button type="button" class="btn btn-ghost btn-xs" data-image="width-open" aria-haspopup="true" aria-expanded="${!pop.hidden}" title="${escapeHtml(t('gui.editor.image_toolbar.width'))}"></button>
      <span class="editor-image-sep"></span>
      <button type="button" class="btn btn-ghost btn-xs" data-image="delete">${html('gui.editor.image_toolbar.delete')}</button>`;
    drawWidthButton();
  }

  // Shows the toolbar for the image at pos (a click on the image already selected, or a right
  // click), unless Escape closed it for that image.
  function openForImage(at) {
    if (!host.isActive() || at === null || at === undefined || dismissedAt === at) return;
    if (host.getEditor()?.view?.state.doc.nodeAt(at)?.type.name !== 'image') return;
    if (pos !== at) closePopover({ commit: true });
    pos = at;
    bar.hidden = false;
    draw();
    requestAnimationFrame(place);
  }
  host.canvas.addEventListener('click', (event) => {
    const el = event.target.closest?.('.wiki-editor-surface img');
    const editor = host.getEditor();
    if (!el || !bar.hidden || !editor?.view) return;
    const selection = editor.getSelection();
    if (!selection.node) return;
    if (editor.view.nodeDOM(selection.from)?.contains?.(el) || editor.view.nodeDOM(selection.from) === el) openForImage(selection.from);
  });

  // Called with every node selection the editor reports.
  function handleSelection(info) {
    if (acting) return;
    if (!host.isActive() || info?.nodeSelection?.type?.name !== 'image') {
      dismissedAt = null;
      hide();
      return;
    }
    if (dismissedAt === info.pos) return;  // Escape closed it for this image
    if (pos !== info.pos) closePopover({ commit: true });
    pos = info.pos;
    bar.hidden = false;
    draw();
    requestAnimationFrame(place);
  }

  bar.addEventListener('mousedown', (event) => event.preventDefault());
  pop.addEventListener('mousedown', (event) => { if (!event.target.closest('input')) event.preventDefault(); });
  pop.addEventListener('input', (event) => {
    const w = typedImageWidth(event.target.value, columnWidth());
    if (w === null) return;
    if (event.target.matches('[data-width-slider]')) pop.querySelector('[data-width-number]').value = String(w);
    if (event.target.matches('[data-width-slider], [data-width-number]')) previewEdit(w);
  });
  pop.addEventListener('change', (event) => { if (event.target.matches('[data-width-slider]')) commitEdit(); });
  pop.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.target.matches('[data-width-number]')) {
      event.preventDefault();
      const w = typedImageWidth(event.target.value, columnWidth());
      if (w === null) { revertEdit(); return; }
      editWidth = w;
      commitEdit();
      event.target.value = String(shownWidth());
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closePopover({ commit: false });
      host.getEditor()?.view?.focus();
    }
  });
  pop.addEventListener('focusout', (event) => {
    if (!event.target.matches('[data-width-number]') || pop.hidden) return;
    // Only a width the user typed is stored; the field's own value is the width in effect.
    const w = typedImageWidth(event.target.value, columnWidth());
    if (w === null) { revertEdit(); return; }
    if (editWidth === null) return;
    editWidth = w;
    commitEdit();
  });
  const onToolClick = (event) => {
    const b = event.target.closest('[data-image]');
    const editor = host.getEditor();
    if (!b || !editor || pos === null) return;
    const size = editor.getImageSize(pos) ?? { width: null, align: null };
    const act = b.dataset.image;
    if (act === 'width-open') {
      if (pop.hidden) openPopover(); else closePopover({ commit: true });
      return;
    }
    if (act === 'align') {
      if ((size.align ?? 'left') === b.dataset.align) return;  // the current alignment: nothing to do
      // An image without a stored width keeps the width it is drawn at.
      const width = size.width ?? effectiveImageWidth(null, renderedWidth());
      write(() => editor.setImageSize(pos, width, b.dataset.align));
      return;
    }
    if (act === 'width') {
      clearTimeout(editTimer);
      editTimer = null;
      editWidth = null;
      const w = presetWidth(Number(b.dataset.percent), columnWidth());
      if (size.width !== w) write(() => editor.setImageSize(pos, w, size.align));
      return;
    }
    if (act === 'reset') {
      clearTimeout(editTimer);
      editTimer = null;
      editWidth = null;
      write(() => editor.setImageSize(pos, null, null));
      const el = imageElement();
      if (el?.style) el.style.width = '';
      return;
    }
    closePopover({ commit: true });
    if (act === 'delete') { editor.deleteNodeAt(pos); hide(); return; } else if (act === 'replace') { host.onReplace?.(pos); return; } else if (act === 'zoom') {
      const src = imageElement()?.getAttribute?.('src');
      if (src) openImageLightbox(src);
      return;
    }
    draw();
    requestAnimationFrame(place);
  };
  bar.addEventListener('click', onToolClick);
  // A press in the editor while the popover's number field has the focus: the field lets go
  // first (its blur commits) and the editor is focused before it handles the press, so a click
  // on an image selects it as usual.
  host.canvas.addEventListener('mousedown', (event) => {
    if (!pop.contains(document.activeElement) || !event.target.closest?.('.wiki-editor-surface')) return;
    document.activeElement.blur();
    host.getEditor()?.view?.focus();
  }, true);
  pop.addEventListener('click', onToolClick);
  // Arrow keys move through the alignment radio group and apply.
  bar.addEventListener('keydown', (event) => {
    const radio = event.target.closest('[role="radio"]');
    if (!radio || !['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(event.key)) return;
    event.preventDefault();
    const radios = [...bar.querySelectorAll('[role="radio"]')];
    const step = event.key === 'ArrowLeft' || event.key === 'ArrowUp' ? -1 : 1;
    const next = radios[(radios.indexOf(radio) + step + radios.length) % radios.length];
    next.click();
    bar.querySelector(`[role="radio"][data-align="${next.dataset.align}"]`)?.focus();
  });
  const onKey = (event) => {
    if (event.key === 'Escape' && !bar.hidden) { dismissedAt = pos; hide(); }
  };
  document.addEventListener('keydown', onKey);
  // A press anywhere but the toolbar, its popover, the resize handles or an image closes it.
  const onPress = (event) => {
    if (bar.hidden) return;
    const target = event.target;
    if (bar.contains(target) || pop.contains(target) || target.closest?.('.editor-image-resize, .editor-image-badge, .wiki-editor-surface img')) return;
    hide();
  };
  document.addEventListener('mousedown', onPress, true);
  const onScroll = () => { if (!bar.hidden) { place(); placePopover(); } };
  host.canvas.closest('.reader-scroll, .doc-editor-canvas')?.addEventListener('scroll', onScroll, { passive: true });
  window.addEventListener('scroll', onScroll, { passive: true, capture: true });

  return {
    handleSelection,
    openForImage,
    hide,
    // The width of a resize gesture, shown while it lasts (null when it ends).
    setLiveWidth(width) {
      liveWidth = width === null || width === undefined ? null : Math.round(width);
      if (bar.hidden) return;
      drawWidthButton();
      syncPopover(shownWidth());
      requestAnimationFrame(() => { place(); placePopover(); });
    },
    isPopoverOpen: () => !pop.hidden,
    isOpen: () => !bar.hidden,
    destroy() {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onPress, true);
      window.removeEventListener('scroll', onScroll, { capture: true });
      clearTimeout(editTimer);
      bar.remove();
      pop.remove();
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
