// Text statistics of a Markdown document for the reader's capsule: words (CJK characters count
// one each, ASCII words one each), characters with and without white space, lines, reading time
// and a token estimate. Pure functions.
//
// Invariants: the counts are taken on the text stripped of Markdown syntax, while `rawBytes`
// (UTF-8 length) and `lines` (LF-separated lines) describe the original text; characters are
// code points, never UTF-16 units.

const CJK = /[\u4E00-\u9FFF\u3400-\u4DBF\u{20000}-\u{2A6DF}\u{2A700}-\u{2B73F}\u{2B740}-\u{2B81F}\u{2B820}-\u{2CEAF}\uF900-\uFAFF\u3000-\u303F\uFF00-\uFFEF]/gu;
const ASCII_WORD = /[A-Za-z0-9]+(?:['-][A-Za-z0-9]+)*/g;
const WORDS_PER_MINUTE = 300;

export function stripMarkdown(markdown) {
  let s = String(markdown ?? '');
  s = s.replace(/<[^>]+>/g, '');
  s = s.replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1');
  s = s.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1');
  s = s.replace(/^[ \t]{0,3}#{1,6}[ \t]+/gm, '');
  s = s.replace(/\*\*([^*\n]+?)\*\*/g, '$1');
  s = s.replace(/__([^_\n]+?)__/g, '$1');
  s = s.replace(/\*([^*\n]+?)\*/g, '$1');
  s = s.replace(/_([^_\n]+?)_/g, '$1');
  s = s.replace(/~~([^~\n]+?)~~/g, '$1');
  s = s.replace(/^[ \t]*(?:`{3,}|~{3,}).*$/gm, '');
  s = s.replace(/`([^`\n]*)`/g, '$1');
  s = s.replace(/^[ \t]*(?:>[ \t]?)+/gm, '');
  s = s.replace(/^[ \t]*(?:[-*+]|\d+\.)[ \t]+/gm, '');
  s = s.replace(/^[ \t]*\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/gm, '');
  s = s.replace(/\|/g, ' ');
  return s;
}

function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

const lineCount = (text) => (text === '' ? 0 : text.split('\n').length);

export function computeTextStats(markdown) {
  const raw = String(markdown ?? '');
  const base = { rawBytes: utf8Length(raw), lines: lineCount(raw) };
  if (raw.trim() === '') {
    return { words: 0, characters: 0, charactersNoSpaces: 0, readingTimeMinutes: 0, estimatedTokens: 0, ...base };
  }
  const stripped = stripMarkdown(raw);
  const cjk = (stripped.match(CJK) ?? []).length;
  const asciiWords = stripped.match(ASCII_WORD) ?? [];
  let asciiLetters = 0;
  for (const w of asciiWords) asciiLetters += w.replace(/['-]/g, '').length;
  const words = cjk + asciiWords.length;
  const characters = [...stripped].length;
  const charactersNoSpaces = [...stripped.replace(/\s/gu, '')].length;
  const other = Math.max(0, charactersNoSpaces - cjk - asciiLetters);
  return {
    words,
    characters,
    charactersNoSpaces,
    readingTimeMinutes: words > 0 ? Math.max(1, Math.ceil(words / WORDS_PER_MINUTE)) : 0,
    estimatedTokens: Math.round(1.1 * cjk + 1.3 * asciiWords.length + 0.5 * other),
    ...base,
  };
}
