// Page-free rules of the chat's fill pane: where the blanks of a text are (never inside code),
// what each blank is called, what is typed into it, and the pauses of the typing and of the
// line-by-line reveal. The pane (workspaces/chat/fill-typewriter.js) draws with them.
import { createFenceTracker } from './markdown.js';

// Marks that stand in for a blank while the text is rendered; they never occur in Markdown the
// renderer produces from user or model text (private-use characters).
export const BLANK_OPEN = '\uE000';
export const BLANK_CLOSE = '\uE001';

// {{name}}, three or more underscores, and an empty pair of brackets (spaces allowed inside).
const BLANK = /\{\{([^{}\n]*)\}\}|_{3,}|【[ \u3000]*】|（[ \u3000]*）|［[ \u3000]*］|\[[ \u3000]*\](?!\()/gu;

// The blanks of one line outside its code spans, as [start, end, name, kind].
function lineBlanks(line) {
  const out = [];
  // Code spans: a run of backticks up to the next run of the same length.
  const code = [];
  const ticks = /`+/g;
  let m;
  while ((m = ticks.exec(line)) !== null) {
    const close = line.indexOf(m[0], m.index + m[0].length);
    if (close < 0) break;
    code.push([m.index, close + m[0].length]);
    ticks.lastIndex = close + m[0].length;
  }
  const inCode = (i) => code.some(([a, b]) => i >= a && i < b);
  BLANK.lastIndex = 0;
  while ((m = BLANK.exec(line)) !== null) {
    if (inCode(m.index)) continue;
    const kind = m[0].startsWith('{{') ? 'named' : m[0].startsWith('_') ? 'underscore' : 'bracket';
    out.push([m.index, m.index + m[0].length, kind === 'named' ? m[1].trim() : '', kind]);
  }
  return out;
}

// Every blank of the text in document order: { index (from 1), start, end, text, name, kind }.
// `name` is the name of a {{name}} blank, empty for the others. Fenced and indented code never
// holds a blank.
export function findBlanks(markdown) {
  const textValue = String(markdown ?? '');
  const blanks = [];
  const fence = createFenceTracker();
  let offset = 0;
  for (const line of textValue.split('\n')) {
    const fenced = fence.fenceLine(line);
    if (!fenced && !/^( {4}|\t)/.test(line)) {
      for (const [a, b, name, kind] of lineBlanks(line)) {
        blanks.push({ index: blanks.length + 1, start: offset + a, end: offset + b, text: line.slice(a, b), name, kind });
      }
    }
    offset += line.length + 1;
  }
  return blanks;
}

// The text with every blank put between the marks, numbered: BLANK_OPEN + index + BLANK_CLOSE.
export function markBlanks(markdown, blanks = findBlanks(markdown)) {
  const textValue = String(markdown ?? '');
  let out = '';
  let at = 0;
  for (const b of blanks) {
    out += textValue.slice(at, b.start) + BLANK_OPEN + b.index + BLANK_CLOSE;
    at = b.end;
  }
  return out + textValue.slice(at);
}

// The key and parameters of a blank's label.
export function blankLabel(blank) {
  if (blank.kind === 'named' && blank.name) return { text: blank.name };
  if (blank.kind === 'underscore') return { key: 'gui.chat.typewriter.blank_underscore' };
  if (blank.kind === 'bracket') return { key: 'gui.chat.typewriter.blank_bracket' };
  return { key: 'gui.chat.typewriter.blank_fallback', params: { index: blank.index } };
}

// True when an entry names the blank: its name, or its number standing alone (not as a part of
// another number).
function entryNames(entry, blank) {
  const e = String(entry ?? '');
  if (blank.name && e.includes(blank.name)) return true;
  return new RegExp(`(^|[^0-9])${blank.index}([^0-9]|$)`).test(e);
}

// What the pass does at a blank: { unmatched: true } when an unfilled entry names it, else
// { unmatched: false, target }: the part after the first colon (":" or "：") of the first filled
// entry that names it, else the blank's own text.
export function blankPlan(blank, filledLabels = [], unfilledLabels = []) {
  if ((unfilledLabels ?? []).some((e) => entryNames(e, blank))) return { unmatched: true, target: blank.text };
  const entry = (filledLabels ?? []).find((e) => entryNames(e, blank));
  if (entry !== undefined) {
    const s = String(entry);
    const colon = s.search(/[:：]/);
    return { unmatched: false, target: colon >= 0 ? s.slice(colon + 1).trim() : s };
  }
  return { unmatched: false, target: blank.text };
}

const PAUSE_AFTER = new Set([',', '.', ';', '!', '?', '，', '。', '！', '？']);

// The pause after typing `ch`: 45 ms after punctuation or white space, else 20 ms and a random
// 0 to 11 ms (`random` gives a number in [0, 1)).
export function typingDelay(ch, random = Math.random) {
  if (PAUSE_AFTER.has(ch) || /\s/u.test(ch)) return 45;
  return 20 + Math.floor(random() * 12);
}

export const UNMATCHED_PAUSE = 150;
export const AFTER_BLANK_PAUSE = 80;

// The pause after revealing a line: 35 ms and twice its length, the length part at most 45 ms.
export function linePause(line) {
  return 35 + Math.min(2 * [...String(line ?? '')].length, 45);
}

// The lines of a text as the reveal shows them: the first n lines, then the next, up to all.
export function revealSteps(markdown) {
  const lines = String(markdown ?? '').split('\n');
  return lines.map((_, i) => lines.slice(0, i + 1).join('\n'));
}

// The badge of a settled pane: filled and unfilled counts.
export function completionCounts(blanks, filledLabels = [], unfilledLabels = []) {
  let unfilled = 0;
  for (const b of blanks) if (blankPlan(b, filledLabels, unfilledLabels).unmatched) unfilled += 1;
  return { filled: blanks.length - unfilled, unfilled };
}

// The title of the scan stage: the given title, else the dataset tool's name (a key the caller
// looks up).
export function scanTitle(title) {
  const t = String(title ?? '').trim();
  return t ? { text: t } : { key: 'gui.chat.tool.name.dataset_lookup' };
}

// The preference of the typing sound, from its stored text: on only for "true".
export const SOUND_KEY = 'lorvex_typewriter_sound';
export const soundPreference = (stored) => stored === 'true';
