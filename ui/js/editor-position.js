// Keeps the caret, the selection and the scroll position when the editor switches between the
// visual editor and the Markdown source. Both modes are reduced to the same "side": the document
// text keeping only letters and digits, each kept character remembering where it came from (a
// raw offset in the source, or a text node and offset in the visual tree), plus the headings.
// A position is an index into that text, and mapping an index between sides searches short keys
// of the text near an estimate, inside the matching heading's section when there is one.
//
// Invariants: a side's `refs` has one entry per character of its `text`; headings are listed in
// document order with their start index; mapping never returns an index outside the other side.

const ASCII_ALNUM = /[A-Za-z0-9]/;
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const KEY_LENGTHS = [16, 8, 4];

// Appends the kept characters of one code point to `chars`, each with `ref`.
function pushNormalized(chars, refs, ch, ref) {
  if (ch.length === 1 && ASCII_ALNUM.test(ch)) {
    chars.push(ch.toLowerCase());
    refs.push(ref);
    return;
  }
  if (ch.charCodeAt(0) < 0x80) return;
  for (const c of ch.normalize('NFKC').toLowerCase()) {
    if (LETTER_OR_DIGIT.test(c)) {
      chars.push(c);
      refs.push(ref);
    }
  }
}

const HEADING_LINE = /^#{1,6} /;
const FENCE_LINE = /^[ \t]*(?:`{3,}|~{3,})/;

export function buildSourceSide(markdown) {
  const source = String(markdown ?? '');
  const chars = [];
  const refs = [];
  const headings = [];
  let inFence = false;
  let offset = 0;
  for (const line of source.split('\n')) {
    if (FENCE_LINE.test(line)) inFence = !inFence;
    const isHeading = !inFence && HEADING_LINE.test(line);
    const start = chars.length;
    let i = 0;
    for (const ch of line) {
      pushNormalized(chars, refs, ch, offset + i);
      i += ch.length;
    }
    if (isHeading) headings.push({ text: chars.slice(start).join(''), start });
    offset += line.length + 1;
  }
  return { kind: 'source', text: chars.join(''), chars, refs, headings };
}

const SKIPPED = '[contenteditable="false"], [aria-hidden="true"], .sr-only, .visually-hidden, .ProseMirror-widget, [data-editor-widget]';
const HEADING_TAG = /^H[1-6]$/;

export function buildVisualSide(root) {
  const chars = [];
  const refs = [];
  const headings = [];
  if (!root) return { kind: 'visual', text: '', chars, refs, headings };
  const doc = root.ownerDocument ?? document;
  const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
  let current = null;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (parent && parent !== root && parent.closest(SKIPPED) && root.contains(parent.closest(SKIPPED))) continue;
    let heading = parent;
    while (heading && heading !== root && !HEADING_TAG.test(heading.tagName)) heading = heading.parentElement;
    heading = heading && heading !== root ? heading : null;
    if (heading && (!current || current.el !== heading)) {
      current = { el: heading, start: chars.length, entry: null };
      current.entry = { text: '', start: chars.length };
      headings.push(current.entry);
    } else if (!heading) {
      current = null;
    }
    const value = node.nodeValue ?? '';
    let i = 0;
    for (const ch of value) {
      pushNormalized(chars, refs, ch, { node, offset: i });
      i += ch.length;
    }
    if (current) current.entry.text = chars.slice(current.entry.start).join('');
  }
  return { kind: 'visual', text: chars.join(''), chars, refs, headings };
}

// The index of the first kept character at or after the raw source offset.
export function sourceIndexOf(side, offset) {
  const refs = side?.refs ?? [];
  let lo = 0;
  let hi = refs.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (refs[mid] < offset) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The index of the first kept character at or after the DOM point (node, offset).
export function visualIndexOf(side, node, offset) {
  const refs = side?.refs ?? [];
  if (!node || refs.length === 0) return 0;
  const doc = node.ownerDocument ?? document;
  const range = doc.createRange();
  try {
    range.setStart(node, offset);
  } catch {
    return 0;
  }
  range.collapse(true);
  let lo = 0;
  let hi = refs.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    let cmp;
    try { cmp = range.comparePoint(refs[mid].node, refs[mid].offset); } catch { cmp = 1; }
    if (cmp < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function sectionOf(side, index) {
  let found = -1;
  for (let h = 0; h < side.headings.length; h += 1) {
    if (side.headings[h].start <= index) found = h;
    else break;
  }
  return found;
}

function occurrence(headings, h) {
  let n = 0;
  for (let k = 0; k < h; k += 1) if (headings[k].text === headings[h].text) n += 1;
  return n;
}

function matchingHeading(headings, text, nth) {
  let n = 0;
  for (let k = 0; k < headings.length; k += 1) {
    if (headings[k].text !== text) continue;
    if (n === nth) return k;
    n += 1;
  }
  return -1;
}

const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

export function mapIndex(from, to, index) {
  const fromLen = from?.text?.length ?? 0;
  const toLen = to?.text?.length ?? 0;
  if (toLen === 0) return 0;
  const i = clamp(Math.round(Number(index) || 0), 0, fromLen);
  let rangeStart = 0;
  let rangeEnd = toLen;
  let estimate;
  const h = sectionOf(from, i);
  if (h < 0) {
    rangeEnd = to.headings.length > 0 ? to.headings[0].start : toLen;
    estimate = i;
  } else {
    const heading = from.headings[h];
    const k = matchingHeading(to.headings, heading.text, occurrence(from.headings, h));
    if (k >= 0) {
      rangeStart = to.headings[k].start;
      rangeEnd = k + 1 < to.headings.length ? to.headings[k + 1].start : toLen;
      estimate = rangeStart + (i - heading.start);
    } else {
      estimate = fromLen > 0 ? Math.round((i / fromLen) * toLen) : 0;
    }
  }
  for (const length of KEY_LENGTHS) {
    let key;
    let shift = 0;
    if (i + length <= fromLen) {
      key = from.text.slice(i, i + length);
    } else if (i - length >= 0) {
      key = from.text.slice(i - length, i);
      shift = length;
    } else {
      continue;
    }
    let best = -1;
    for (let at = to.text.indexOf(key, rangeStart); at >= 0 && at + length <= rangeEnd; at = to.text.indexOf(key, at + 1)) {
      const candidate = at + shift;
      if (best < 0 || Math.abs(candidate - estimate) < Math.abs(best - estimate)) best = candidate;
    }
    if (best >= 0) return clamp(best, 0, toLen);
  }
  return clamp(estimate, Math.min(rangeStart, toLen), Math.min(rangeEnd, toLen));
}

// A selection end maps through its last selected character, so it cannot spill into the next
// section.
function mapSelection(from, to, start, end) {
  if (start === null || start === undefined) return null;
  const s = mapIndex(from, to, start);
  const e = end > start ? mapIndex(from, to, end - 1) + 1 : s;
  return { start: s, end: Math.max(s, Math.min(e, to.text.length)) };
}

// --- Source mode: an off-screen mirror of the text area measures where characters sit ---------

const MIRRORED = ['boxSizing', 'width', 'paddingTop', 'paddingRight', 'paddingBottom', 'paddingLeft',
  'borderTopWidth', 'borderRightWidth', 'borderBottomWidth', 'borderLeftWidth', 'fontFamily', 'fontSize',
  'fontWeight', 'fontStyle', 'fontVariant', 'lineHeight', 'letterSpacing', 'wordSpacing', 'tabSize',
  'textIndent', 'textTransform', 'whiteSpace', 'wordBreak', 'overflowWrap'];

function makeMirror(textarea) {
  const doc = textarea.ownerDocument;
  const style = doc.defaultView.getComputedStyle(textarea);
  const mirror = doc.createElement('div');
  for (const p of MIRRORED) mirror.style[p] = style[p];
  mirror.style.position = 'absolute';
  mirror.style.visibility = 'hidden';
  mirror.style.left = '-99999px';
  mirror.style.top = '0';
  mirror.style.height = 'auto';
  mirror.style.overflow = 'hidden';
  if (style.whiteSpace === 'normal' || style.whiteSpace === '') mirror.style.whiteSpace = 'pre-wrap';
  // The text area's scroll bar narrows its content; the mirror takes the content width.
  mirror.style.width = `${textarea.clientWidth + parseFloat(style.borderLeftWidth) + parseFloat(style.borderRightWidth)}px`;
  doc.body.appendChild(mirror);
  const lineHeight = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.4 || 18;
  return {
    lineHeight,
    // The top of the line holding `offset`, in the text area's content coordinates.
    top(offset) {
      const value = textarea.value;
      mirror.textContent = value.slice(0, offset);
      // An empty inline block one line high sits on the top of its line box (an inline span
      // would sit lower by the half-leading); the characters after it keep the wrapping as is.
      const marker = doc.createElement('span');
      marker.style.cssText = `display:inline-block;width:0;height:${lineHeight}px;vertical-align:top`;
      mirror.appendChild(marker);
      mirror.appendChild(doc.createTextNode(`${value.slice(offset, offset + 1) || ''}\u200b`));
      // The mirror has no border of its own (no border style), so this is already in the text
      // area's scroll coordinates: padding included, border excluded.
      return marker.offsetTop;
    },
    remove() { mirror.remove(); },
  };
}

export function measureSourceTops(textarea, offsets) {
  if (!textarea) return [];
  const mirror = makeMirror(textarea);
  try {
    return (offsets ?? []).map((o) => mirror.top(clamp(Number(o) || 0, 0, textarea.value.length)));
  } finally {
    mirror.remove();
  }
}

export function captureSourceAnchor(textarea) {
  const side = buildSourceSide(textarea?.value ?? '');
  if (!textarea) return { side, selectionStart: null, selectionEnd: null, focusIndex: 0, relY: 0 };
  const start = textarea.selectionStart ?? 0;
  const end = textarea.selectionEnd ?? start;
  const selectionStart = sourceIndexOf(side, start);
  const selectionEnd = sourceIndexOf(side, end);
  const mirror = makeMirror(textarea);
  try {
    const viewTop = textarea.scrollTop;
    const viewBottom = viewTop + textarea.clientHeight;
    let focusOffset;
    const caretTop = mirror.top(start);
    if (caretTop >= viewTop && caretTop + mirror.lineHeight <= viewBottom) {
      focusOffset = start;
    } else {
      // The first character whose line bottom lies below the top of the view.
      let lo = 0;
      let hi = textarea.value.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (mirror.top(mid) + mirror.lineHeight <= viewTop) lo = mid + 1;
        else hi = mid;
      }
      focusOffset = lo;
    }
    return {
      side, selectionStart, selectionEnd, focusIndex: sourceIndexOf(side, focusOffset),
      relY: mirror.top(focusOffset) - viewTop,
    };
  } finally {
    mirror.remove();
  }
}

function rawOffsetOf(side, index, fallback) {
  return index < side.refs.length ? side.refs[index] : fallback;
}

function rawEndOf(side, index, source) {
  if (index <= 0) return 0;
  const last = side.refs[Math.min(index, side.refs.length) - 1];
  if (last === undefined) return source.length;
  const cp = source.codePointAt(last);
  return last + (cp > 0xffff ? 2 : 1);
}

const nextFrame = (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 16));

export function restoreSourceAnchor(textarea, anchor) {
  if (!textarea || !anchor?.side) return;
  const value = textarea.value;
  const target = buildSourceSide(value);
  const selection = mapSelection(anchor.side, target, anchor.selectionStart, anchor.selectionEnd);
  if (selection) {
    const s = rawOffsetOf(target, selection.start, value.length);
    const e = selection.end > selection.start ? rawEndOf(target, selection.end, value) : s;
    try { textarea.setSelectionRange(s, Math.max(s, e)); } catch { /* detached */ }
  }
  const focusOffset = rawOffsetOf(target, mapIndex(anchor.side, target, anchor.focusIndex ?? 0), value.length);
  const scroll = () => {
    const [top] = measureSourceTops(textarea, [focusOffset]);
    textarea.scrollTop = Math.max(0, top - (anchor.relY ?? 0));
  };
  scroll();
  nextFrame(scroll);
}

// --- Visual mode ------------------------------------------------------------------------------

function charRect(ref) {
  const doc = ref.node.ownerDocument;
  const range = doc.createRange();
  const len = ref.node.nodeValue.length;
  range.setStart(ref.node, Math.min(ref.offset, len));
  range.setEnd(ref.node, Math.min(ref.offset + 1, len));
  const rects = range.getClientRects();
  return rects.length > 0 ? rects[0] : range.getBoundingClientRect();
}

export function captureVisualAnchor(root, scroller) {
  const side = buildVisualSide(root);
  const anchor = { side, selectionStart: null, selectionEnd: null, focusIndex: 0, relY: 0 };
  if (!root) return anchor;
  const view = scroller ?? root;
  const viewTop = view.getBoundingClientRect().top;
  const sel = root.ownerDocument.getSelection?.();
  let focusIndex = null;
  if (sel && sel.rangeCount > 0 && root.contains(sel.anchorNode) && root.contains(sel.focusNode)) {
    const range = sel.getRangeAt(0);
    anchor.selectionStart = visualIndexOf(side, range.startContainer, range.startOffset);
    anchor.selectionEnd = visualIndexOf(side, range.endContainer, range.endOffset);
    focusIndex = visualIndexOf(side, sel.focusNode, sel.focusOffset);
  }
  if (focusIndex === null) {
    let lo = 0;
    let hi = side.refs.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (charRect(side.refs[mid]).bottom <= viewTop) lo = mid + 1;
      else hi = mid;
    }
    focusIndex = lo;
  }
  anchor.focusIndex = Math.min(focusIndex, Math.max(0, side.refs.length - 1));
  if (side.refs.length > 0) anchor.relY = charRect(side.refs[anchor.focusIndex]).top - viewTop;
  return anchor;
}

function domPoint(side, index, atEnd) {
  if (side.refs.length === 0) return null;
  if (atEnd && index > 0) {
    const ref = side.refs[Math.min(index, side.refs.length) - 1];
    return { node: ref.node, offset: Math.min(ref.offset + 1, ref.node.nodeValue.length) };
  }
  const ref = side.refs[Math.min(index, side.refs.length - 1)];
  return { node: ref.node, offset: ref.offset };
}

export function restoreVisualAnchor(root, scroller, anchor) {
  if (!root || !anchor?.side) return;
  const target = buildVisualSide(root);
  if (target.refs.length === 0) return;
  const selection = mapSelection(anchor.side, target, anchor.selectionStart, anchor.selectionEnd);
  if (selection) {
    const a = domPoint(target, selection.start, false);
    const b = selection.end > selection.start ? domPoint(target, selection.end, true) : a;
    const sel = root.ownerDocument.getSelection?.();
    if (sel && a && b) {
      const range = root.ownerDocument.createRange();
      range.setStart(a.node, a.offset);
      range.setEnd(b.node, b.offset);
      sel.removeAllRanges();
      sel.addRange(range);
    }
  }
  const focus = Math.min(mapIndex(anchor.side, target, anchor.focusIndex ?? 0), target.refs.length - 1);
  const view = scroller ?? root;
  const scroll = () => {
    const ref = target.refs[focus];
    if (!ref?.node?.isConnected) return;
    const delta = charRect(ref).top - view.getBoundingClientRect().top - (anchor.relY ?? 0);
    view.scrollTop += delta;
  };
  scroll();
  nextFrame(scroll);
}
