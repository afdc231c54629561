// Page-free rules of the document editor: when two bodies count as the same (the dirty test),
// how a staged image is referenced, media Markdown, the source mode's block and mark commands on
// plain text, its tables and formulas, and find and replace over source text.

// Equal when identical, or after CR LF became LF and trailing white space was trimmed.
export function sameBody(a, b) {
  if (a === b) return true;
  const norm = (s) => String(s ?? '').replace(/\r\n/g, '\n').replace(/\s+$/, '');
  return norm(a) === norm(b);
}

function escapeLabel(name) {
  return String(name ?? '').replace(/[\\[\]]/g, (c) => `\\${c}`).replace(/[\r\n]+/g, ' ');
}

function encodeTarget(value) {
  return String(value ?? '').replace(/[\s()<>]/g, (c) => encodeURIComponent(c));
}

// "![name](name)" with the label escaped and the target percent-encoded.
export function stagedImageMarkdown(name) {
  return `![${escapeLabel(name)}](${encodeTarget(name)})`;
}

export function isHttpUrl(value) {
  try {
    const u = new URL(String(value ?? '').trim());
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

export function promptLength(value) {
  return [...String(value ?? '')].length;
}

// The Markdown of a media link: image, link, or video.
export function mediaMarkdown({ type, url, label }) {
  const target = encodeTarget(String(url ?? '').trim());
  const text = escapeLabel(label ?? '');
  if (type === 'image') return `![${text}](${target})`;
  if (type === 'video') return `[![${text}]()](${target})`;
  return `[${text || escapeLabel(String(url ?? '').trim())}](${target})`;
}

const LINE_PREFIX = /^(\s*)(?:#{1,6}\s+|>\s?|[-*+]\s+\[[ xX]\]\s+|[-*+]\s+|\d+[.)]\s+)/;

// The block commands of source mode on the whole lines a selection touches (a selection ending
// just after a line feed leaves the next line out). Returns the new text and selection.
export function sourceBlockCommand(text, start, end, command) {
  const value = String(text ?? '');
  const lineStart = value.lastIndexOf('\n', start - 1) + 1;
  let effectiveEnd = end;
  if (end > start && value[end - 1] === '\n') effectiveEnd = end - 1;
  let lineEnd = value.indexOf('\n', effectiveEnd);
  if (lineEnd < 0) lineEnd = value.length;
  const lines = value.slice(lineStart, lineEnd).split('\n');
  const stripped = lines.map((l) => l.replace(LINE_PREFIX, '$1'));
  let out;
  switch (command) {
    case 'paragraph': out = stripped; break;
    case 'h1': out = stripped.map((l) => `# ${l}`); break;
    case 'h2': out = stripped.map((l) => `## ${l}`); break;
    case 'h3': out = stripped.map((l) => `### ${l}`); break;
    case 'quote': out = stripped.map((l) => `> ${l}`); break;
    case 'bullet-list': out = stripped.map((l) => `- ${l}`); break;
    case 'ordered-list': out = stripped.map((l, i) => `${i + 1}. ${l}`); break;
    case 'task-list': out = stripped.map((l) => `- [ ] ${l}`); break;
    case 'code-block': out = ['```text', ...lines, '```']; break;
    default: return null;
  }
  const replacement = out.join('\n');
  return { text: value.slice(0, lineStart) + replacement + value.slice(lineEnd), start: lineStart, end: lineStart + replacement.length };
}

// Bold, italic and inline code around the selection; an empty selection inserts and selects the
// placeholder.
export function sourceMarkCommand(text, start, end, command, placeholder) {
  const marker = { bold: '**', italic: '*', 'inline-code': '`' }[command];
  if (!marker) return null;
  const value = String(text ?? '');
  const inner = start === end ? placeholder : value.slice(start, end);
  const replacement = `${marker}${inner}${marker}`;
  return {
    text: value.slice(0, start) + replacement + value.slice(end),
    start: start + marker.length,
    end: start + marker.length + inner.length,
  };
}

// A table of r rows and c columns (header names from `columnName(i)`, i from 1), preceded by one
// line feed and followed by two; the first header name is selected.
export function sourceTable(rows = 3, cols = 3, columnName = (i) => `Column ${i}`) {
  const r = Math.max(1, Number(rows) || 3);
  const c = Math.max(1, Number(cols) || 3);
  const header = Array.from({ length: c }, (_, i) => columnName(i + 1));
  const lines = [`| ${header.join(' | ')} |`, `|${' --- |'.repeat(c)}`];
  for (let i = 0; i < r - 1; i++) lines.push(`|${'  |'.repeat(c)}`);
  const text = `\n${lines.join('\n')}\n\n`;
  return { text, selectFrom: 3, selectTo: 3 + header[0].length };
}

export function sourceFormula(source, mode) {
  return mode === 'display' ? `\n\n$$\n${source}\n$$\n\n` : `$${source}$`;
}

// Case-insensitive (locale lower case), non-overlapping matches of a query in source text.
export function sourceMatches(text, query) {
  const q = String(query ?? '').toLocaleLowerCase();
  if (!q) return [];
  const lower = String(text ?? '').toLocaleLowerCase();
  const out = [];
  let at = lower.indexOf(q);
  while (at >= 0) {
    out.push(at);
    at = lower.indexOf(q, at + q.length);
  }
  return out;
}

// Replaces every match from the last backwards, so earlier offsets stay valid.
export function sourceReplaceAll(text, query, replacement) {
  const matches = sourceMatches(text, query);
  let out = String(text ?? '');
  for (let i = matches.length - 1; i >= 0; i--) out = out.slice(0, matches[i]) + replacement + out.slice(matches[i] + query.length);
  return { text: out, count: matches.length };
}

// The current version's record among the document's versions.
export function currentVersion(doc) {
  const versions = Array.isArray(doc?.versions) ? doc.versions : [];
  return versions.find((v) => v.version_no === doc.current_version_no) ?? versions[versions.length - 1] ?? null;
}
