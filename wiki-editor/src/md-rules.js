// The dialect's additions to markdown-it: "$...$" and "$$...$$" formulas, "^sup^", "~sub~",
// "++underline++", the ":::wikiDetails" container, the "::wikiVideo" / "::wikiAudio" /
// "::wikiEmbed" leaf directives, GitHub alerts and task list items, and hard breaks that
// remember how they were written.
import { isSpace } from 'markdown-it/lib/common/utils.mjs';

// Inline "$...$": not after a backslash or a dollar, not opening on white space or a digit, not
// closing on white space or before a digit (so "$5 and $6" stays text).
function mathInline(state, silent) {
  const start = state.pos;
  const src = state.src;
  if (src.charCodeAt(start) !== 0x24 /* $ */) return false;
  if (start > 0 && (src[start - 1] === '\\' || src[start - 1] === '$')) return false;
  const first = src[start + 1];
  if (first === undefined || /[\s\d$]/.test(first)) return false;
  let pos = start + 1;
  while (pos < state.posMax) {
    const ch = src[pos];
    if (ch === '\\') { pos += 2; continue; }
    if (ch === '\n') return false;
    if (ch === '$') break;
    pos++;
  }
  if (pos >= state.posMax || src[pos] !== '$') return false;
  if (/\s/.test(src[pos - 1]) || /\d/.test(src[pos + 1] ?? '')) return false;
  if (!silent) {
    const token = state.push('math_inline', 'math', 0);
    token.content = src.slice(start + 1, pos);
    token.markup = '$';
  }
  state.pos = pos + 1;
  return true;
}

// "$$" display formulas: a line starting with "$$" up to the line ending with "$$".
function mathBlock(state, startLine, endLine, silent) {
  const pos = state.bMarks[startLine] + state.tShift[startLine];
  const max = state.eMarks[startLine];
  if (state.sCount[startLine] - state.blkIndent >= 4) return false;
  if (pos + 2 > max || state.src.slice(pos, pos + 2) !== '$$') return false;
  const firstLine = state.src.slice(pos + 2, max);
  let next = startLine;
  let body;
  if (firstLine.trim().endsWith('$$') && firstLine.trim().length >= 2) {
    body = firstLine.trim().slice(0, -2);
  } else {
    const lines = [firstLine];
    let closed = false;
    for (next = startLine + 1; next < endLine; next++) {
      const p = state.bMarks[next] + state.tShift[next];
      const m = state.eMarks[next];
      if (p < m && state.sCount[next] < state.blkIndent) break;
      const line = state.src.slice(p, m);
      if (line.trimEnd().endsWith('$$')) {
        lines.push(line.trimEnd().slice(0, -2));
        closed = true;
        break;
      }
      lines.push(state.src.slice(state.bMarks[next] + Math.min(state.tShift[next], state.blkIndent), m));
    }
    if (!closed) return false;
    body = lines.join('\n');
  }
  if (silent) return true;
  const token = state.push('math_block', 'math', 0);
  token.block = true;
  token.content = body.trim();
  token.markup = '$$';
  token.map = [startLine, next + 1];
  state.line = next + 1;
  return true;
}

// "^sup^", "~sub~" and "++underline++": the text between the markers, not empty, on one line.
function wrapped(name, marker, width) {
  return (state, silent) => {
    const start = state.pos;
    const src = state.src;
    if (src.slice(start, start + width) !== marker) return false;
    if (marker === '~' && (src[start + 1] === '~' || src[start - 1] === '~')) return false;
    if (marker === '+' + '+' && src[start + 2] === '+') return false;
    if (silent) return false;
    let pos = start + width;
    const contentStart = pos;
    while (pos < state.posMax) {
      const ch = src[pos];
      if (ch === '\\') { pos += 2; continue; }
      if (ch === '\n') return false;
      if (src.slice(pos, pos + width) === marker) break;
      pos++;
    }
    if (pos >= state.posMax || pos === contentStart) return false;
    if (marker === '~' && src[pos + 1] === '~') return false;
    const content = src.slice(contentStart, pos);
    if (/^\s|\s$/.test(content)) return false;
    const oldMax = state.posMax;
    state.pos = contentStart;
    state.posMax = pos;
    state.push(`${name}_open`, name, 1).markup = marker;
    state.md.inline.tokenize(state);
    state.push(`${name}_close`, name, -1).markup = marker;
    state.pos = pos + width;
    state.posMax = oldMax;
    return true;
  };
}

// Hard breaks remember whether they were two spaces or a backslash.
function newline(state, silent) {
  let pos = state.pos;
  if (state.src.charCodeAt(pos) !== 0x0a) return false;
  const pmax = state.pending.length - 1;
  const max = state.posMax;
  if (!silent) {
    if (pmax >= 0 && state.pending.charCodeAt(pmax) === 0x20) {
      if (pmax >= 1 && state.pending.charCodeAt(pmax - 1) === 0x20) {
        let ws = pmax - 1;
        while (ws >= 1 && state.pending.charCodeAt(ws - 1) === 0x20) ws--;
        state.pending = state.pending.slice(0, ws);
        state.push('hardbreak', 'br', 0).markup = '  ';
      } else {
        state.pending = state.pending.slice(0, -1);
        state.push('softbreak', 'br', 0);
      }
    } else {
      state.push('softbreak', 'br', 0);
    }
  }
  pos++;
  while (pos < max && isSpace(state.src.charCodeAt(pos))) pos++;
  state.pos = pos;
  return true;
}

const DETAILS_OPEN = /^(:{3,})wikiDetails(?:\[([^\]\n]*)\])?\s*$/;

// ":::wikiDetails[summary]" ... ":::" (the closing fence at least as long as the opening one).
function detailsContainer(state, startLine, endLine, silent) {
  const start = state.bMarks[startLine] + state.tShift[startLine];
  const max = state.eMarks[startLine];
  if (state.sCount[startLine] - state.blkIndent >= 4) return false;
  const m = DETAILS_OPEN.exec(state.src.slice(start, max));
  if (!m) return false;
  const fence = m[1];
  let next = startLine + 1;
  let closed = false;
  for (; next < endLine; next++) {
    const p = state.bMarks[next] + state.tShift[next];
    const line = state.src.slice(p, state.eMarks[next]).trim();
    if (state.sCount[next] < state.blkIndent && line) break;
    if (line.length >= fence.length && /^:+$/.test(line)) { closed = true; break; }
  }
  if (!closed) return false;
  if (silent) return true;
  const oldParent = state.parentType;
  const oldLineMax = state.lineMax;
  state.parentType = 'container';
  state.lineMax = next;
  const open = state.push('details_open', 'div', 1);
  open.block = true;
  open.info = m[2] ?? '';
  open.markup = fence;
  open.map = [startLine, next + 1];
  state.md.block.tokenize(state, startLine + 1, next);
  const close = state.push('details_close', 'div', -1);
  close.block = true;
  state.parentType = oldParent;
  state.lineMax = oldLineMax;
  state.line = next + 1;
  return true;
}

const LEAF_DIRECTIVE = /^::(wikiVideo|wikiAudio|wikiEmbed)(?:\[([^\]\n]*)\])?(?:\{([^}\n]*)\})?\s*$/;

function directiveAttrs(text) {
  const out = {};
  for (const m of String(text ?? '').matchAll(/([A-Za-z][\w-]*)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"']+))/g)) {
    out[m[1]] = m[2] ?? m[3] ?? m[4] ?? '';
  }
  return out;
}

// "::wikiVideo[title]{src=... poster=...}" and its audio and embed twins: read as the link forms
// the editor writes ("[![title](poster)](url)", "![audio|title](url)", "![embed|title](url)").
function leafDirective(state, startLine, endLine, silent) {
  const start = state.bMarks[startLine] + state.tShift[startLine];
  if (state.sCount[startLine] - state.blkIndent >= 4) return false;
  const m = LEAF_DIRECTIVE.exec(state.src.slice(start, state.eMarks[startLine]));
  if (!m) return false;
  if (silent) return true;
  const attrs = directiveAttrs(m[3]);
  const token = state.push('media_directive', '', 0);
  token.block = true;
  token.info = m[1];
  token.content = m[2] ?? attrs.title ?? '';
  token.meta = attrs;
  token.map = [startLine, startLine + 1];
  state.line = startLine + 1;
  return true;
}

const ALERT = /^\[!(NOTE|TIP|IMPORTANT|WARNING|CAUTION)\][ \t]*(?:\n|$)/;
const TASK = /^\[([ xX])\](?:[ \t]+|$)/;

// Before inline parsing: a block quote whose first line is "[!KIND]" is an alert; a list item
// whose paragraph starts with "[ ]" or "[x]" is a task.
function alertsAndTasks(state) {
  const tokens = state.tokens;
  for (let i = 0; i + 2 < tokens.length; i++) {
    const t = tokens[i];
    if (t.type === 'blockquote_open' && tokens[i + 1].type === 'paragraph_open' && tokens[i + 2].type === 'inline') {
      const m = ALERT.exec(tokens[i + 2].content);
      if (m) {
        t.meta = { ...(t.meta ?? {}), alert: m[1] };
        tokens[i + 2].content = tokens[i + 2].content.slice(m[0].length);
      }
    } else if (t.type === 'list_item_open' && tokens[i + 1].type === 'paragraph_open' && tokens[i + 2].type === 'inline') {
      const m = TASK.exec(tokens[i + 2].content);
      if (m) {
        t.meta = { ...(t.meta ?? {}), checked: m[1] !== ' ' };
        tokens[i + 2].content = tokens[i + 2].content.slice(m[0].length);
      }
    }
  }
}

export function wikiMarkdownRules(md) {
  md.inline.ruler.at('newline', newline);
  md.inline.ruler.before('escape', 'math_inline', mathInline);
  md.inline.ruler.before('strikethrough', 'sub', wrapped('sub', '~', 1));
  md.inline.ruler.before('emphasis', 'sup', wrapped('sup', '^', 1));
  md.inline.ruler.before('emphasis', 'underline', wrapped('underline', '++', 2));
  md.block.ruler.before('fence', 'math_block', mathBlock, { alt: ['paragraph', 'reference', 'blockquote', 'list'] });
  md.block.ruler.before('fence', 'details', detailsContainer, { alt: ['paragraph', 'reference', 'blockquote', 'list'] });
  md.block.ruler.before('fence', 'media_directive', leafDirective, { alt: ['paragraph', 'reference', 'blockquote', 'list'] });
  md.core.ruler.after('block', 'alerts_tasks', alertsAndTasks);
}
