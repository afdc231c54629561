// The line and token comparison of two document texts, shared by the version comparison of the
// reader, the edit-draft review of the chat and the push review. Pure functions: nothing here
// touches the page.
//
// Invariants: lines are compared with trailing white space removed, and an unchanged line shows
// the old side's text; inside a change block the deletions come first and the first
// min(deletions, additions) lines are paired as modified lines; every text that reaches markup is
// escaped, and highlighted spans are `<span class="diff-mark diff-mark-del">` (left, deleted) or
// `<span class="diff-mark diff-mark-add">` (right, added). Inputs past the size limits are reported
// as oversized instead of being compared, so a huge document never stalls the page.
import { escapeText } from './format.js';

const MAX_LINES = 3000;
const MAX_CHARS = 200000;
const MAX_TOKENS = 600;
const NBSP = '&nbsp;';

export function splitLines(text) {
  if (text === null || text === undefined || text === '') return [];
  return String(text).replace(/\r\n?/g, '\n').split('\n');
}

// CJK characters are tokens of their own; runs of ASCII word characters and runs of blanks stay
// together; anything else (other white space included) is a token of one code point, so the
// tokens always join back to the line.
const TOKEN = /[\u4E00-\u9FA5\u3040-\u30FF\u3400-\u4DBF\uAC00-\uD7AF]|[A-Za-z0-9_]+|[ \t]+|[\s\S]/gu;

export function tokenizeLine(line) {
  return String(line ?? '').match(TOKEN) ?? [];
}

// Edit script of two sequences by a longest-common-subsequence table, walked back from the end:
// equal items are kept, otherwise an addition is taken when the value to the left is at least the
// value above. The walk records operations back to front, so the script is reversed at the end.
function lcsScript(a, b, equal) {
  // A shared tail is what the walk-back takes first anyway: peel it off to keep the table small.
  let tail = 0;
  while (tail < a.length && tail < b.length && equal(a[a.length - 1 - tail], b[b.length - 1 - tail])) tail += 1;
  const n = a.length - tail;
  const m = b.length - tail;
  const width = m + 1;
  // Both sides are bounded (3,000 lines, 600 tokens), so every table value fits 16 bits.
  const table = new Uint16Array((n + 1) * width);
  for (let i = 1; i <= n; i += 1) {
    const row = i * width;
    const prev = row - width;
    for (let j = 1; j <= m; j += 1) {
      table[row + j] = equal(a[i - 1], b[j - 1]) ? table[prev + j - 1] + 1
        : Math.max(table[prev + j], table[row + j - 1]);
    }
  }
  const ops = [];
  for (let k = tail; k > 0; k -= 1) ops.push({ op: 'same', a: n + k - 1, b: m + k - 1 });
  let i = n;
  let j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && equal(a[i - 1], b[j - 1])) {
      ops.push({ op: 'same', a: i - 1, b: j - 1 });
      i -= 1;
      j -= 1;
    } else if (j > 0 && (i === 0 || table[i * width + j - 1] >= table[(i - 1) * width + j])) {
      ops.push({ op: 'add', b: j - 1 });
      j -= 1;
    } else {
      ops.push({ op: 'del', a: i - 1 });
      i -= 1;
    }
  }
  return ops.reverse();
}

const mark = (kind, markup) => `<span class="diff-mark diff-mark-${kind}">${markup}</span>`;

export function computeIntraLineDiff(left, right) {
  const l = String(left ?? '');
  const r = String(right ?? '');
  const a = tokenizeLine(l);
  const b = tokenizeLine(r);
  if (a.length > MAX_TOKENS || b.length > MAX_TOKENS) {
    return {
      leftHtml: l === '' ? NBSP : mark('del', escapeText(l)),
      rightHtml: r === '' ? NBSP : mark('add', escapeText(r)),
    };
  }
  const ops = lcsScript(a, b, (x, y) => x === y);
  let leftHtml = '';
  let rightHtml = '';
  // Consecutive tokens with the same operation become one span.
  for (let k = 0; k < ops.length;) {
    const kind = ops[k].op;
    let run = '';
    while (k < ops.length && ops[k].op === kind) {
      run += kind === 'add' ? b[ops[k].b] : a[ops[k].a];
      k += 1;
    }
    const escaped = escapeText(run);
    if (kind === 'same') {
      leftHtml += escaped;
      rightHtml += escaped;
    } else if (kind === 'del') {
      leftHtml += mark('del', escaped);
    } else {
      rightHtml += mark('add', escaped);
    }
  }
  return { leftHtml: leftHtml || NBSP, rightHtml: rightHtml || NBSP };
}

const lineHtml = (line) => (line === '' ? NBSP : escapeText(line));
const emptySide = () => ({ lineNo: null, html: NBSP, type: 'empty' });

function isOversized(text, lines) {
  return lines.length > MAX_LINES || String(text ?? '').length > MAX_CHARS;
}

export function buildDocumentDiff(before, after) {
  const oldLines = splitLines(before);
  const newLines = splitLines(after);
  const result = {
    oversized: false,
    stats: { added: 0, deleted: 0, modified: 0, totalChanges: 0 },
    splitRows: [],
    unifiedRows: [],
    oldLineCount: oldLines.length,
    newLineCount: newLines.length,
  };
  if (isOversized(before, oldLines) || isOversized(after, newLines)) {
    result.oversized = true;
    return result;
  }
  const oldKeys = oldLines.map((l) => l.trimEnd());
  const newKeys = newLines.map((l) => l.trimEnd());
  const ops = lcsScript(oldKeys, newKeys, (x, y) => x === y);
  const { stats, splitRows, unifiedRows } = result;
  for (let k = 0; k < ops.length;) {
    if (ops[k].op === 'same') {
      const text = oldLines[ops[k].a];
      const oldNo = ops[k].a + 1;
      const newNo = ops[k].b + 1;
      splitRows.push({
        type: 'same', isChange: false, changeId: null,
        left: { lineNo: oldNo, html: lineHtml(text), type: 'same' },
        right: { lineNo: newNo, html: lineHtml(text), type: 'same' },
      });
      unifiedRows.push({
        type: 'same', isChange: false, changeId: null, oldLineNo: oldNo, newLineNo: newNo, prefix: ' ', html: lineHtml(text),
      });
      k += 1;
      continue;
    }
    const dels = [];
    const adds = [];
    while (k < ops.length && ops[k].op !== 'same') {
      if (ops[k].op === 'del') dels.push(ops[k].a);
      else adds.push(ops[k].b);
      k += 1;
    }
    stats.totalChanges += 1;
    const changeId = stats.totalChanges;
    const pairs = Math.min(dels.length, adds.length);
    stats.modified += pairs;
    stats.deleted += dels.length - pairs;
    stats.added += adds.length - pairs;
    for (let p = 0; p < pairs; p += 1) {
      const { leftHtml, rightHtml } = computeIntraLineDiff(oldLines[dels[p]], newLines[adds[p]]);
      splitRows.push({
        type: 'modify', isChange: true, changeId,
        left: { lineNo: dels[p] + 1, html: leftHtml, type: 'mod' },
        right: { lineNo: adds[p] + 1, html: rightHtml, type: 'mod' },
      });
      unifiedRows.push({ type: 'del', isChange: true, changeId, oldLineNo: dels[p] + 1, newLineNo: null, prefix: '-', html: leftHtml });
      unifiedRows.push({ type: 'add', isChange: true, changeId, oldLineNo: null, newLineNo: adds[p] + 1, prefix: '+', html: rightHtml });
    }
    for (const d of dels.slice(pairs)) {
      const html = lineHtml(oldLines[d]);
      splitRows.push({ type: 'delete', isChange: true, changeId, left: { lineNo: d + 1, html, type: 'del' }, right: emptySide() });
      unifiedRows.push({ type: 'del', isChange: true, changeId, oldLineNo: d + 1, newLineNo: null, prefix: '-', html });
    }
    for (const a of adds.slice(pairs)) {
      const html = lineHtml(newLines[a]);
      splitRows.push({ type: 'add', isChange: true, changeId, left: emptySide(), right: { lineNo: a + 1, html, type: 'add' } });
      unifiedRows.push({ type: 'add', isChange: true, changeId, oldLineNo: null, newLineNo: a + 1, prefix: '+', html });
    }
  }
  return result;
}

// Long runs of unchanged rows collapse to a fold item that keeps `contextLines` rows on each side.
// Fold ids count every foldable run in order of appearance, expanded or not, so an id names the
// same run across re-renders. `hiddenStart` and `hiddenEnd` are the indices of the first and last
// hidden row.
export function applyContextFolding(rows, { collapseThreshold = 10, contextLines = 3, expandedFoldIds } = {}) {
  const list = Array.isArray(rows) ? rows : [];
  const expanded = expandedFoldIds instanceof Set ? expandedFoldIds : new Set(expandedFoldIds ?? []);
  const context = Math.max(0, Number(contextLines) || 0);
  const out = [];
  let foldCounter = 0;
  const pushRows = (from, to) => {
    for (let r = from; r < to; r += 1) out.push({ kind: 'row', row: list[r], rowIndex: r });
  };
  for (let i = 0; i < list.length;) {
    if (list[i]?.isChange) {
      pushRows(i, i + 1);
      i += 1;
      continue;
    }
    let end = i;
    while (end < list.length && !list[end]?.isChange) end += 1;
    const length = end - i;
    if (length >= collapseThreshold && length > 2 * context + 2) {
      foldCounter += 1;
      const foldId = `fold-${foldCounter}`;
      if (expanded.has(foldId)) {
        pushRows(i, end);
      } else {
        const hiddenStart = i + context;
        const hiddenEnd = end - context - 1;
        pushRows(i, hiddenStart);
        out.push({ kind: 'fold', foldId, count: hiddenEnd - hiddenStart + 1, hiddenStart, hiddenEnd });
        pushRows(hiddenEnd + 1, end);
      }
    } else {
      pushRows(i, end);
    }
    i = end;
  }
  return out;
}
