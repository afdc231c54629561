// Editor document to Markdown. A top-level node that is still the node the parser made is
// written as the exact source it was read from; every other node is written in the dialect's
// form, keeping the spelling its attributes remember (bullets, emphasis characters, fences).
// The output read again gives the same document, so a second round trip changes nothing.
import { sourceOf } from './md-parse.js';
import { cellSource } from './table-store.js';

const MARK_ORDER = ['link', 'em', 'strong', 'strike', 'sup', 'sub', 'underline', 'code'];

function repeat(s, n) { return n > 0 ? s.repeat(n) : ''; }

function longestRun(text, ch) {
  let best = 0;
  let run = 0;
  for (const c of text) {
    run = c === ch ? run + 1 : 0;
    if (run > best) best = run;
  }
  return best;
}

const ALNUM = /[\p{L}\p{N}]/u;

// Escapes what markdown-it (with the dialect's rules) would otherwise read as syntax.
export function escapeInline(text, { lineStart = false, inTable = false, before = '', after = '' } = {}) {
  let out = '';
  const chars = [...text];
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    const prev = i > 0 ? chars[i - 1] : before;
    const next = i + 1 < chars.length ? chars[i + 1] : after;
    switch (c) {
      case '\\': case '*': case '`': case '[': case ']': case '^':
        out += `\\${c}`;
        break;
      case '~':
        out += '\\~';
        break;
      case '_':
        out += (prev && ALNUM.test(prev) && next && ALNUM.test(next)) ? '_' : '\\_';
        break;
      case '<':
        out += /[A-Za-z/!?]/.test(next ?? '') ? '\\<' : '<';
        break;
      case '&':
        out += /^&(#\d+|#x[0-9a-f]+|[a-z][a-z0-9]*);/i.test(chars.slice(i, i + 34).join('')) ? '\\&' : '&';
        break;
      case '$':
        out += (next === undefined || next === '' || /[\s\d]/.test(next)) && prev !== '$' && prev !== '\\' ? '$' : '\\$';
        break;
      case '+':
        out += next === '+' || prev === '+' ? '\\+' : '+';
        break;
      case '|':
        out += inTable ? '\\|' : '|';
        break;
      case '!':
        out += next === '[' ? '\\!' : '!';
        break;
      default:
        out += c;
    }
  }
  if (lineStart) out = escapeLineStart(out);
  return out;
}

// Text at the start of a line that would open a block.
function escapeLineStart(s) {
  if (/^#/.test(s)) return `\\${s}`;
  if (/^>/.test(s)) return `\\${s}`;
  if (/^[-+](?:[ \t]|$)/.test(s)) return `\\${s}`;
  if (/^(-{3,}|={3,}|_{3,})\s*$/.test(s)) return `\\${s}`;
  if (/^=+\s*$/.test(s)) return `\\${s}`;
  if (/^:{2,}/.test(s)) return `\\${s}`;
  const num = /^(\d{1,9})([.)])(?=[ \t]|$)/.exec(s);
  if (num) return `${num[1]}\\${num[2]}${s.slice(num[0].length)}`;
  if (/^[ \t]/.test(s)) return s.replace(/^[ \t]+/, (ws) => ws.replace(/ /g, '&#32;').replace(/\t/g, '&#9;'));
  return s;
}

function markOpen(mark) {
  switch (mark.type.name) {
    case 'em': return mark.attrs.markup || '*';
    case 'strong': return mark.attrs.markup || '**';
    case 'strike': return mark.attrs.markup || '~~';
    case 'sup': return mark.attrs.html ? '<sup>' : '^';
    case 'sub': return mark.attrs.html ? '<sub>' : '~';
    case 'underline': return mark.attrs.html ? `<${mark.attrs.html}>` : '++';
    case 'link': return mark.attrs.autolink ? '<' : '[';
    default: return '';
  }
}

function linkTarget(href) {
  const h = String(href ?? '');
  if (!h || /[\s<>()]/.test(h)) return `<${h.replace(/[<>]/g, (c) => encodeURIComponent(c))}>`;
  return h;
}

function titlePart(title) {
  return title ? ` "${String(title).replace(/["\\]/g, '\\$&')}"` : '';
}

function markClose(mark) {
  switch (mark.type.name) {
    case 'sup': return mark.attrs.html ? '</sup>' : '^';
    case 'sub': return mark.attrs.html ? '</sub>' : '~';
    case 'underline': return mark.attrs.html ? `</${mark.attrs.html}>` : '++';
    case 'link': return mark.attrs.autolink ? '>' : `](${linkTarget(mark.attrs.href)}${titlePart(mark.attrs.title)})`;
    default: return markOpen(mark);
  }
}

function codeSpan(text) {
  const ticks = repeat('`', longestRun(text, '`') + 1);
  const pad = text.startsWith('`') || text.endsWith('`') || (/^ .* $/.test(text) && text.trim()) ? ' ' : '';
  return `${ticks}${pad}${text}${pad}${ticks}`;
}

function imageMarkdown(node) {
  let alt = String(node.attrs.alt ?? '').replace(/[\\[\]]/g, '\\$&').replace(/\n/g, ' ');
  if (node.attrs.width) alt += `|${node.attrs.width}${node.attrs.align ? `|${node.attrs.align}` : ''}`;
  return `![${alt}](${linkTarget(node.attrs.src)}${titlePart(node.attrs.title)})`;
}

function sortMarks(marks) {
  return [...marks].sort((a, b) => MARK_ORDER.indexOf(a.type.name) - MARK_ORDER.indexOf(b.type.name));
}

// The inline content of a textblock: marks opened and closed around runs, white space moved out
// of emphasis so the delimiters stay valid.
export function serializeInline(parent, { inTable = false, newline = '\n' } = {}) {
  const items = [];
  parent.forEach((child) => items.push(child));
  let out = '';
  let active = [];
  let lineStart = true;
  const closeTo = (depth) => {
    while (active.length > depth) out += markClose(active.pop());
  };
  const textOf = (node) => {
    if (!node.isText) return null;
    return node.text;
  };
  // How many of the open marks go on: the longest run from the outermost that the node still has.
  const keptOf = (marks) => {
    let keep = 0;
    while (keep < active.length && marks.some((m) => m.eq(active[keep]))) keep++;
    return keep;
  };
  const plan = (node) => {
    const marks = node.marks.filter((m) => m.type.name !== 'code');
    const keep = keptOf(marks);
    const open = sortMarks(marks.filter((m) => !active.slice(0, keep).some((a) => a.eq(m))));
    return { keep, open };
  };
  for (let i = 0; i < items.length; i++) {
    const node = items[i];
    const code = node.marks.some((m) => m.type.name === 'code');
    const { keep, open } = plan(node);
    let text = textOf(node);
    // Leading white space of a run that opens marks goes before them.
    if (text !== null && !code && open.length) {
      const lead = /^[ \t]+/.exec(text)?.[0] ?? '';
      if (lead) {
        closeTo(keep);
        out += lead;
        text = text.slice(lead.length);
        lineStart = false;
      }
    }
    closeTo(keep);
    for (const m of open) {
      out += markOpen(m);
      active.push(m);
    }
    if (text === null) {
      switch (node.type.name) {
        case 'soft_break': out += newline; lineStart = true; break;
        case 'hard_break':
          if (inTable) out += '<br>';
          else out += node.attrs.markup === '  ' ? `  ${newline}` : (/^<br/i.test(node.attrs.markup) ? node.attrs.markup : `\\${newline}`);
          lineStart = !inTable && !/^<br/i.test(node.attrs.markup);
          break;
        case 'image': out += imageMarkdown(node); lineStart = false; break;
        case 'math_inline': out += `$${node.attrs.source}$`; lineStart = false; break;
        case 'html_inline': out += node.attrs.html; lineStart = false; break;
        default: break;
      }
      continue;
    }
    // Trailing white space before marks close, and before a line break, moves out or goes.
    const next = items[i + 1];
    const nextKeep = next ? keptOf(next.marks.filter((m) => m.type.name !== 'code')) : 0;
    let trail = '';
    if (!code && nextKeep < active.length) {
      trail = /[ \t]+$/.exec(text)?.[0] ?? '';
      text = text.slice(0, text.length - trail.length);
    }
    if (next && (next.type.name === 'soft_break' || next.type.name === 'hard_break')) text = text.replace(/[ \t]+$/, '');
    if (code) {
      out += codeSpan(text);
    } else if (active.some((m) => m.type.name === 'link' && m.attrs.autolink)) {
      out += text;
    } else {
      const prevChar = out.slice(-1);
      const nextText = next?.isText ? next.text[0] ?? '' : '';
      const lines = text.split('\n');
      out += lines.map((line, k) => escapeInline(line, { lineStart: lineStart || k > 0, inTable, before: prevChar, after: k < lines.length - 1 ? '' : nextText })).join(newline);
    }
    if (trail) {
      closeTo(nextKeep);
      out += trail;
    }
    lineStart = false;
  }
  closeTo(0);
  return out;
}

class Writer {
  constructor(store) {
    this.out = '';
    this.delim = '';
    this.closed = null;
    this.inTightList = false;
    this.store = store;
  }

  atBlank() { return /(^|\n)$/.test(this.out); }

  flushClose(size = 2) {
    if (this.closed) {
      if (!this.atBlank()) this.out += '\n';
      if (size > 1) {
        const delimMin = this.delim.replace(/\s+$/, '');
        for (let i = 1; i < size; i++) this.out += `${delimMin}\n`;
      }
      this.closed = null;
    }
  }

  write(content = '') {
    this.flushClose();
    if (this.delim && this.atBlank()) this.out += this.delim;
    this.out += content;
  }

  // Text that may hold line breaks: every new line starts with the current prefix.
  text(content) {
    const lines = content.split('\n');
    lines.forEach((line, i) => {
      this.write(line);
      if (i < lines.length - 1) this.out += '\n';
    });
  }

  ensureNewLine() { if (!this.atBlank()) this.out += '\n'; }

  closeBlock(node) { this.closed = node; }

  wrapBlock(delim, firstDelim, node, f) {
    const old = this.delim;
    this.write(firstDelim ?? delim);
    this.delim += delim;
    f();
    this.delim = old;
    this.closeBlock(node);
  }

  renderContent(parent) {
    parent.forEach((child, _, i) => this.render(child, parent, i));
  }

  renderList(node, delim, firstDelim) {
    if (this.closed && this.closed.type === node.type) this.flushClose(3);
    else if (this.inTightList) this.flushClose(1);
    const isTight = node.attrs.tight;
    const prevTight = this.inTightList;
    this.inTightList = isTight;
    node.forEach((child, _, i) => {
      if (i && isTight) this.flushClose(1);
      this.wrapBlock(delim, firstDelim(i), node, () => this.render(child, node, i));
    });
    this.inTightList = prevTight;
  }

  render(node, parent, index) {
    const fn = BLOCKS[node.type.name];
    if (!fn) throw new Error(`no Markdown form for ${node.type.name}`);
    fn(this, node, parent, index);
  }
}

const BLOCKS = {
  paragraph(w, node) {
    w.text(serializeInline(node));
    w.closeBlock(node);
  },
  heading(w, node) {
    const body = serializeInline(node);
    if (node.attrs.setext && node.attrs.level <= 2 && body.trim() && !body.includes('\n')) {
      w.text(body);
      w.out += '\n';
      w.write(repeat(node.attrs.level === 1 ? '=' : '-', Math.max(3, [...body].length)));
    } else {
      w.write(`${repeat('#', node.attrs.level)} `);
      w.text(body.replace(/\n/g, ' '));
    }
    w.closeBlock(node);
  },
  blockquote(w, node) {
    w.wrapBlock('> ', null, node, () => {
      if (node.attrs.alert) {
        w.write(`[!${node.attrs.alert}]`);
        w.out += '\n';
      }
      w.renderContent(node);
    });
  },
  code_block(w, node) {
    const text = node.textContent;
    if (node.attrs.indented && text.trim()) {
      w.wrapBlock('    ', null, node, () => w.text(text));
      return;
    }
    const marker = (node.attrs.fence || '```')[0] === '~' ? '~' : '`';
    const runs = text.split('\n').map((line) => (line.trimStart().startsWith(marker) ? longestRun(line.trimStart(), marker) : 0));
    const fence = repeat(marker, Math.max(3, (node.attrs.fence || '').length, Math.max(0, ...runs) + 1));
    w.write(`${fence}${node.attrs.language ?? ''}`);
    w.out += '\n';
    if (text) {
      w.text(text);
      w.out += '\n';
    }
    w.write(fence);
    w.closeBlock(node);
  },
  math_block(w, node) {
    w.write('$$');
    w.out += '\n';
    w.text(node.attrs.source);
    w.out += '\n';
    w.write('$$');
    w.closeBlock(node);
  },
  horizontal_rule(w, node) {
    w.write(node.attrs.markup || '---');
    w.closeBlock(node);
  },
  bullet_list(w, node) {
    const bullet = node.attrs.bullet || '-';
    w.renderList(node, '  ', () => `${bullet} `);
  },
  ordered_list(w, node) {
    const start = node.attrs.order ?? 1;
    const delim = node.attrs.delim || '.';
    const maxW = String(start + node.childCount - 1).length;
    const space = repeat(' ', maxW + 2);
    w.renderList(node, space, (i) => {
      const nStr = String(start + i);
      return `${repeat(' ', maxW - nStr.length)}${nStr}${delim} `;
    });
  },
  list_item(w, node) {
    if (node.attrs.checked !== null) w.write(node.attrs.checked ? '[x] ' : '[ ] ');
    w.renderContent(node);
  },
  table(w, node) {
    const rows = [];
    node.forEach((row) => {
      const cells = [];
      row.forEach((cell) => cells.push(serializeInline(cell, { inTable: true, newline: '<br>' }).replace(/\n/g, ' ')));
      rows.push(cells);
    });
    const cols = Math.max(1, ...rows.map((r) => r.length));
    const aligns = [];
    node.firstChild?.forEach((cell) => aligns.push(cell.attrs.align));
    const line = (cells) => `| ${Array.from({ length: cols }, (_, i) => cells[i] ?? '').join(' | ')} |`;
    const delimiter = `|${Array.from({ length: cols }, (_, i) => {
      const a = aligns[i];
      return ` ${a === 'center' ? ':---:' : a === 'right' ? '---:' : a === 'left' ? ':---' : '---'} |`;
    }).join('')}`;
    rows.forEach((cells, i) => {
      w.write(line(cells));
      w.out += '\n';
      if (i === 0) {
        w.write(delimiter);
        w.out += '\n';
      }
    });
    w.out = w.out.replace(/\n$/, '');
    w.closeBlock(node);
  },
  large_table(w, node) {
    w.text(w.store?.text(node.attrs.key) ?? '');
    w.closeBlock(node);
  },
  details(w, node) {
    const fence = node.attrs.fence || ':::';
    w.write(`${fence}wikiDetails${node.attrs.summary ? `[${node.attrs.summary.replace(/[\]\n]/g, ' ')}]` : ''}`);
    w.out += '\n';
    w.closed = null;
    w.renderContent(node);
    w.flushClose(2);
    w.ensureNewLine();
    w.write(fence);
    w.closeBlock(node);
  },
  html_block(w, node) {
    w.text(node.attrs.html);
    w.closeBlock(node);
  },
  raw_block(w, node) {
    w.text(node.attrs.text);
    w.closeBlock(node);
  },
  deferred(w, node) {
    w.text(node.attrs.text.replace(/\n+$/, ''));
    w.closeBlock(node);
  },
  front_matter(w, node) {
    w.text(node.attrs.text);
    w.closeBlock(node);
  },
};

function serializeBlock(node, store) {
  const w = new Writer(store);
  w.render(node, null, 0);
  return w.out.replace(/\n+$/, '');
}

// The whole document. Untouched top-level blocks are their recorded source; a block written
// anew is followed by a blank line (none after the last block but the final line feed).
export function serializeWikiDocument(doc, store, { fresh = false } = {}) {
  // Pieces are joined once at the end; only the last characters written are looked at, so the
  // cost is linear in the size of the document.
  const pieces = [];
  let tail = '';
  const emit = (text) => {
    if (!text) return;
    pieces.push(text);
    tail = (tail + text).slice(-2);
  };
  const count = doc.childCount;
  let prevRecorded = false;
  for (let i = 0; i < count; i++) {
    const node = doc.child(i);
    const source = fresh ? undefined : sourceOf.get(node);
    if (source !== undefined) {
      if (pieces.length && tail !== '\n\n' && !source.startsWith('\n')) {
        // A recorded block after a block written anew: keep them apart by a blank line.
        if (!tail.endsWith('\n')) emit('\n');
        if (!prevRecorded) emit('\n');
      }
      emit(source);
      prevRecorded = true;
      continue;
    }
    if (node.type.name === 'paragraph' && node.childCount === 0 && i === count - 1 && pieces.length) continue;
    if (pieces.length && !tail.endsWith('\n')) emit('\n');
    if (pieces.length && tail !== '\n\n') emit('\n');
    emit(serializeBlock(node, store));
    emit('\n');
    prevRecorded = false;
  }
  if (pieces.length && !tail.endsWith('\n') && !prevRecorded) emit('\n');
  return pieces.join('');
}

// Markdown of a slice of inline or block content (copy, AI snapshots).
export function serializeFragment(fragment, schema, store) {
  const doc = schema.nodes.doc.createAndFill(null, fragment);
  if (!doc) return '';
  const w = new Writer(store);
  doc.forEach((child, _, i) => w.render(child, doc, i));
  return w.out.replace(/\n+$/, '');
}

export { cellSource };
