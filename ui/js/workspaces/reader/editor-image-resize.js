// The resize handles of the selected image and Ctrl+wheel (or pinch) resizing. A gesture only
// overrides the live image's width and shows a badge; the document is written once at its end
// through the editor's setImageSize, so one gesture is one undo step. Escape cancels a gesture.
import { clampWidth } from './editor-image-tools.js';

export const WHEEL_STEP = 1.1;
export const WHEEL_UNIT = 100;
export const WHEEL_MAX_DELTA = 300;
export const WHEEL_COMMIT_MS = 300;
export const DRAG_THRESHOLD = 0;

// Corners offered for an alignment: all four when centred, the west ones when right-aligned,
// the east ones otherwise.
export function handlesForAlign(align) {
  if (align === 'center') return ['nw', 'ne', 'sw', 'se'];
  if (align === 'right') return ['nw', 'sw'];
  return ['ne', 'se'];
}
// The width after dragging a corner by dx pixels: west corners grow to the left, a centred image
// grows on both sides (twice the travel).
export function dragWidth(startWidth, dx, corner, align, columnWidth) {
  const sign = String(corner).endsWith('w') ? -1 : 1;
  const factor = align === 'center' ? 2 : 1;
  return clampWidth(startWidth + sign * factor * dx, columnWidth);
}
// One wheel event: the delta is clamped to ±300, upward (negative) enlarges by 1.1 per 100 units.
// The result keeps its fraction so that small deltas add up; it stays within the limits.
export function wheelWidth(width, deltaY, columnWidth) {
  const delta = Math.max(-WHEEL_MAX_DELTA, Math.min(WHEEL_MAX_DELTA, Number(deltaY) || 0));
  const next = Number(width) * WHEEL_STEP ** (-delta / WHEEL_UNIT);
  const min = clampWidth(0, columnWidth);
  const max = clampWidth(Number.MAX_SAFE_INTEGER, columnWidth);
  return Math.max(min, Math.min(max, next));
}
// The badge: width, " px · ", the percentage of the column and "%"; just the width and " px"
// when the column cannot be measured.
export function widthPercent(width, columnWidth) {
  const column = Number(columnWidth);
  return Number.isFinite(column) && column > 0 ? Math.round((width / column) * 100) : null;
}
export function badgeText(width, columnWidth) {
  const w = Math.round(width);
  const percent = widthPercent(w, columnWidth);
  return percent === null ? `${w} px` : `${w} px · ${percent}%`;
}

// host: { canvas, signal, isActive(), getEditor(), onLiveWidth(width|null) }
export function createImageResize(host) {
  const layer = document.createElement('div');
  layer.className = 'editor-image-resize';
  layer.hidden = true;
  const badge = document.createElement('div');
  badge.className = 'editor-image-badge';
  badge.hidden = true;
  host.canvas.append(layer, badge);
  let pos = null;
  let gesture = null;  // { kind: 'drag'|'wheel', width, ... }
  let wheelTimer = null;
  const { signal } = host;

  const columnWidth = () => host.canvas.querySelector('.wiki-editor-surface')?.clientWidth ?? null;
  const imageElement = () => {
    const dom = pos === null ? null : host.getEditor()?.view?.nodeDOM(pos);
    return dom?.tagName === 'IMG' ? dom : dom?.querySelector?.('img') ?? null;
  };
  const stored = () => host.getEditor()?.getImageSize(pos) ?? { width: null, align: null };

  function place() {
    const img = imageElement();
    if (!img || layer.hidden) return;
    const c = host.canvas.getBoundingClientRect();
    const r = img.getBoundingClientRect();
    layer.style.left = `${r.left - c.left}px`;
    layer.style.top = `${r.top - c.top}px`;
    layer.style.width = `${r.width}px`;
    layer.style.height = `${r.height}px`;
    badge.style.left = `${r.left - c.left + r.width / 2}px`;
    badge.style.top = `${r.bottom - c.top + 6}px`;
  }
  function draw() {
    const align = stored().align ?? 'left';
    layer.innerHTML = handlesForAlign(align).map((corner) => `<span class="editor-image-handle" data-corner="${corner}"></span>`).join('');
    layer.dataset.align = align;
  }
  function hide() {
    cancel();
    layer.hidden = true;
    pos = null;
  }
  function setLive(width) {
    const img = imageElement();
    if (img) img.style.width = `${Math.round(width)}px`;
    badge.textContent = badgeText(width, columnWidth());
    badge.hidden = false;
    host.onLiveWidth?.(Math.round(width));
    requestAnimationFrame(place);
  }
  function restoreLive() {
    const img = imageElement();
    const { width } = stored();
    if (img) img.style.width = width ? `${width}px` : '';
    badge.hidden = true;
    host.onLiveWidth?.(null);
    requestAnimationFrame(place);
  }
  function commit() {
    clearTimeout(wheelTimer);
    const g = gesture;
    gesture = null;
    badge.hidden = true;
    host.onLiveWidth?.(null);
    if (!g) return;
    const editor = host.getEditor();
    const size = stored();
    const width = Math.round(g.width);
    if (editor && size.width !== width) {
      const at = pos;
      editor.setImageSize(at, width, size.align);
      editor.restoreSelection({ from: at, to: at, node: true });
    } else {
      restoreLive();
    }
    requestAnimationFrame(place);
  }
  function cancel() {
    clearTimeout(wheelTimer);
    if (!gesture) return;
    gesture = null;
    restoreLive();
  }

  // Called with every node selection the editor reports.
  function handleSelection(info) {
    if (gesture) return;
    if (!host.isActive() || info?.nodeSelection?.type?.name !== 'image') { hide(); return; }
    pos = info.pos;
    layer.hidden = false;
    draw();
    requestAnimationFrame(place);
  }

  layer.addEventListener('pointerdown', (event) => {
    const handle = event.target.closest('[data-corner]');
    const img = imageElement();
    if (!handle || !img || event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    handle.setPointerCapture?.(event.pointerId);
    gesture = { kind: 'drag', corner: handle.dataset.corner, startX: event.clientX, startWidth: img.getBoundingClientRect().width, width: img.getBoundingClientRect().width, align: stored().align ?? 'left', moved: false };
  }, { signal });
  layer.addEventListener('pointermove', (event) => {
    if (gesture?.kind !== 'drag') return;
    const dx = event.clientX - gesture.startX;
    if (!gesture.moved && Math.abs(dx) <= DRAG_THRESHOLD) return;
    gesture.moved = true;
    gesture.width = dragWidth(gesture.startWidth, dx, gesture.corner, gesture.align, columnWidth());
    setLive(gesture.width);
  }, { signal });
  const endDrag = () => {
    if (gesture?.kind !== 'drag') return;
    if (gesture.moved) commit(); else gesture = null;
  };
  layer.addEventListener('pointerup', endDrag, { signal });
  layer.addEventListener('pointercancel', () => cancel(), { signal });
  host.canvas.addEventListener('wheel', (event) => {
    if (!event.ctrlKey || layer.hidden || pos === null) return;
    const img = imageElement();
    if (!img || !(event.target === img || img.contains(event.target) || layer.contains(event.target))) return;
    event.preventDefault();
    if (gesture?.kind !== 'wheel') gesture = { kind: 'wheel', width: img.getBoundingClientRect().width };
    gesture.width = wheelWidth(gesture.width, event.deltaY, columnWidth());
    setLive(gesture.width);
    clearTimeout(wheelTimer);
    wheelTimer = setTimeout(commit, WHEEL_COMMIT_MS);
  }, { signal, passive: false });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && gesture) { event.preventDefault(); event.stopPropagation(); cancel(); }
  }, { signal, capture: true });
  const onScroll = () => { if (!layer.hidden) place(); };
  window.addEventListener('scroll', onScroll, { signal, passive: true, capture: true });
  signal.addEventListener('abort', () => { clearTimeout(wheelTimer); layer.remove(); badge.remove(); });

  return { handleSelection, hide, isGesturing: () => !!gesture, place };
}
