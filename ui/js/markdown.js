// The page's own Markdown renderer (GitHub-flavoured Markdown with diagrams, formulas and the
// storage protocol of the editor library), for documents and chat text. It returns markup as a
// string and needs no DOM, so it runs under the page's content-security policy and in node tests.
// Invariants: every text from the Markdown is escaped; links render only for "#" fragments and
// HTTP(S) addresses; images resolve to the document's own assets or stay as written for the
// caller to neutralise (neutralizeImages) before anything is inserted into the page. HTML
// comments are never shown (the hidden metadata of chat answers travels in them), a YAML front
// matter block shows as its source, and reference-style links resolve through the document's
// link definitions, whose lines are not shown.
import { isDiagramFence } from './diagram-policy.js';
import { escapeText as esc } from './format.js';

const STORAGE_LINE = /^<!--wlt:(large|fx [A-Z0-9.,:()+\-*/$<>=;]*)-->$/;
const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const COMMENT_OPEN = /^ {0,3}<!--/;
// A link reference definition: "[label]: destination" with an optional title.
const LINK_DEFINITION = /^ {0,3}\[((?:[^\]\\]|\\.)+)\]:[ \t]*(?:<([^>\n]*)>|(\S+))(?:[ \t]+(?:"([^"]*)"|'([^']*)'|\(([^)]*)\)))?[ \t]*$/;

export function headingAnchor(textValue) {
  let out = '';
  for (const ch of String(textValue ?? '').trim()) {
    if (/\s/u.test(ch)) out += '-';
    else if (/[\p{L}\p{N}_-]/u.test(ch)) out += ch.toLowerCase();
  }
  return out;
}

// alt "text|1200|center": width 64..2400 (2 to 4 digits), optional alignment.
export function parseWikiImageAlt(alt) {
  const raw = String(alt ?? '');
  const m = /^(.*)\|(\d{2,4})(?:\|(left|center|right))?$/s.exec(raw);
  if (m) {
    const width = Number(m[2]);
    if (width >= 64 && width <= 2400) return { text: m[1], width, align: m[3] ?? null };
  }
  return { text: raw, width: null, align: null };
}

// --- Fences, comments and front matter ------------------------------------------------------

// The closing line of the YAML front matter that opens a document: a first line "---", a first
// entry that is a key, and a closing "---" or "..." line; -1 when the document has none.
function frontMatterEnd(lines) {
  if (!/^\uFEFF?---[ \t]*$/.test(lines[0] ?? '')) return -1;
  let keyed = false;
  for (let i = 1; i < lines.length; i++) {
    const line = lines[i];
    if (/^(---|\.\.\.)[ \t]*$/.test(line)) return keyed ? i : -1;
    const trimmed = line.trim();
    if (keyed || trimmed === '' || trimmed.startsWith('#')) continue;
    if (!/^(?:[\w.$-]+|"[^"]*"|'[^']*')[ \t]*:(?:\s|$)/.test(line)) return -1;
    keyed = true;
  }
  return -1;
}

// The YAML front matter of a document and the body after it, or null when it has none.
export function splitFrontMatter(markdown) {
  const lines = String(markdown ?? '').replace(/\r\n?/g, '\n').split('\n');
  const end = frontMatterEnd(lines);
  if (end < 0) return null;
  return { yaml: lines.slice(1, end).join('\n'), body: lines.slice(end + 1).join('\n') };
}

// Front matter is metadata, not text: it shows as its YAML source.
export function renderFrontMatter(yaml) {
  return `<pre class="md-code md-front-matter" data-language="yaml"><code class="language-yaml">${esc(yaml)}</code></pre>`;
}

// An HTML comment that opens on line `start`: its last line and the text after its end on that
// line, or null when it never closes (then it is text, so nothing after it disappears).
function commentBlockEnd(lines, start) {
  let from = lines[start].indexOf('<!--') + 4;
  for (let j = start; j < lines.length; j++) {
    const close = lines[j].indexOf('-->', j === start ? from : 0);
    if (close >= 0) return { end: j, after: lines[j].slice(close + 3) };
    from = 0;
  }
  return null;
}

// For each line: the index of the block it belongs to, or -1. A block is a fenced block (start,
// end: the closing line or the last line when unclosed, the fence, the info string), an HTML
// comment whose first line opens with it (`after`: text on its last line after the comment), or
// the front matter at the start of the document.
function scanFences(lines) {
  const blocks = [];
  const owner = new Int32Array(lines.length).fill(-1);
  const claim = (block) => {
    const index = blocks.length;
    blocks.push(block);
    for (let k = block.start; k <= block.end; k++) owner[k] = index;
  };
  let i = 0;
  const frontEnd = frontMatterEnd(lines);
  if (frontEnd > 0) {
    claim({ kind: 'front-matter', start: 0, end: frontEnd });
    i = frontEnd + 1;
  }
  // A Markdown document wrapped in one "```markdown" fence whose inner fences are all bare is one
  // block, closed by the last fence of the same character and length.
  const firstOpen = lines.findIndex((l, k) => k >= i && FENCE_OPEN.test(l));
  if (firstOpen >= 0) {
    const m = FENCE_OPEN.exec(lines[firstOpen]);
    const info = m[2].trim().toLowerCase();
    if (info === 'markdown' || info === 'md') {
      let last = -1;
      let innerTagged = false;
      for (let j = firstOpen + 1; j < lines.length; j++) {
        const f = FENCE_OPEN.exec(lines[j]);
        if (!f) continue;
        if (f[1] === m[1] && f[2].trim() === '') last = j;
        else if (f[2].trim() !== '') innerTagged = true;
      }
      const between = lines.slice(firstOpen + 1, last).filter((l) => FENCE_OPEN.test(l));
      if (last > firstOpen && !innerTagged && between.every((l) => FENCE_OPEN.exec(l)[2].trim() === '')) {
        // Comments before the wrapper are blocks as usual; one that runs into it cancels it.
        i = scanRange(lines, i, firstOpen, claim);
        if (i <= firstOpen) {
          claim({ kind: 'fence', start: firstOpen, end: last, fence: m[1], info: m[2].trim(), closed: true });
          i = last + 1;
        }
      }
    }
  }
  scanRange(lines, i, lines.length, claim);
  return { blocks, owner };
}

// Claims the fenced blocks and comments that open in lines [from, to); the first line after the
// last one it looked at (past `to` when a block opened before it ends after it).
function scanRange(lines, from, to, claim) {
  let i = from;
  for (; i < to; i++) {
    const m = FENCE_OPEN.exec(lines[i]);
    if (!m) {
      if (COMMENT_OPEN.test(lines[i])) {
        const comment = commentBlockEnd(lines, i);
        if (comment) {
          claim({ kind: 'comment', start: i, end: comment.end, after: comment.after });
          i = comment.end;
        }
      }
      continue;
    }
    if (m[1][0] === '`' && m[2].includes('`')) continue;
    const fence = m[1];
    let j = i + 1;
    for (; j < lines.length; j++) {
      const c = FENCE_OPEN.exec(lines[j]);
      if (c && c[1][0] === fence[0] && c[1].length >= fence.length && c[2].trim() === '') break;
    }
    const closed = j < lines.length;
    const end = closed ? j : lines.length - 1;
    claim({ kind: 'fence', start: i, end, fence, info: m[2].trim(), closed });
    i = end;
  }
  return i;
}

export function createFenceTracker() {
  let open = null;
  return {
    fenceLine(line) {
      const m = FENCE_OPEN.exec(String(line ?? ''));
      if (open) {
        if (m && m[1][0] === open[0] && m[1].length >= open.length && m[2].trim() === '') open = null;
        return true;
      }
      if (m && !(m[1][0] === '`' && m[2].includes('`'))) {
        open = m[1];
        return true;
      }
      return false;
    },
    get inFence() { return open !== null; },
  };
}

export function extractHeadings(markdown) {
  const lines = String(markdown ?? '').replace(/\r\n?/g, '\n').split('\n');
  const { owner } = scanFences(lines);
  const out = [];
  for (let i = 0; i < lines.length; i++) {
    if (owner[i] >= 0) continue;
    const m = /^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$/.exec(lines[i]);
    if (m && m[2] !== '') out.push({ level: m[1].length, text: m[2].trim() });
  }
  return out;
}

// The words of a heading as a reader sees them, for an outline entry: its inline Markdown (code
// spans, emphasis, links) rendered and only the text kept, so no backticks or brackets show.
export function headingText(source) {
  const entities = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" };
  return renderInline(String(source ?? ''))
    .replace(/<[^>]*>/g, '')
    .replace(/&(amp|lt|gt|quot|#39);/g, (_, name) => entities[name])
    .replace(/\s+/g, ' ')
    .trim();
}

// --- Inline ----------------------------------------------------------------------------------

function resolveImageTarget(target, assets) {
  if (!assets || !assets.size) return target;
  const clean = target.replace(/^asset:\/\//, '').replace(/[?#].*$/, '');
  let decoded = clean;
  try { decoded = decodeURIComponent(clean); } catch { /* as written */ }
  const last = decoded.split('/').pop();
  return assets.get(last) ?? assets.get(decoded) ?? assets.get(target) ?? target;
}

function renderImage(alt, target, title, assets) {
  const { text: caption, width, align } = parseWikiImageAlt(alt);
  const src = resolveImageTarget(target, assets);
  const style = width ? ` style="width:${width}px;max-width:100%"` : '';
  const alignClass = align ? ` md-image-${align}` : '';
  const captionHtml = caption ? esc(caption) : '<span data-i18n="gui.markdown.image"></span>';
  return `<figure class="md-image${alignClass}"><img src="${esc(src)}" alt="${esc(caption)}"${title ? ` title="${esc(title)}"` : ''}` +
    ` loading="lazy" referrerpolicy="no-referrer"${style}><figcaption>${captionHtml}</figcaption></figure>`;
}

function emphasis(html) {
  return html
    .replace(/\*\*\*(?=[^\s*])([\s\S]*?[^\s*])\*\*\*/g, '<strong><em>$1</em></strong>')
    .replace(/\*\*(?=[^\s*])([\s\S]*?[^\s*])\*\*/g, '<strong>$1</strong>')
    .replace(/(^|[^\w])__(?=[^\s_])([\s\S]*?[^\s_])__(?!\w)/g, '$1<strong>$2</strong>')
    .replace(/\*(?=[^\s*])([^*]*?[^\s*])\*/g, '<em>$1</em>')
    .replace(/(^|[^\w])_(?=[^\s_])([^_]*?[^\s_])_(?!\w)/g, '$1<em>$2</em>')
    .replace(/~~(?=\S)([\s\S]*?\S)~~/g, '<del>$1</del>');
}

const PLACEHOLDER = '\u0000';
const noHeldMarks = (value) => String(value ?? '').replaceAll(PLACEHOLDER, '\uFFFD');

// How a reference label is compared: trimmed, inner white space as one space, case folded.
const normalizeLabel = (label) => String(label ?? '').trim().replace(/\s+/g, ' ').toLowerCase();

// A link of the text: same-page fragments and HTTP(S) only; anything else keeps its text.
function linkHtml(inner, href) {
  if (href.startsWith('#')) return `<a href="${esc(href)}">${inner}</a>`;
  if (/^https?:\/\//i.test(href)) return `<a href="${esc(href)}" target="_blank" rel="noopener noreferrer" referrerpolicy="no-referrer">${inner}</a>`;
  return inner;
}

// `refs`: the document's link definitions (collectLinkDefinitions), for reference-style links.
export function renderInline(source, assets = null, refs = null) {
  const slots = [];
  const raws = [];
  const keep = (html, raw = '') => {
    raws.push(raw);
    return `${PLACEHOLDER}${slots.push(html) - 1}${PLACEHOLDER}`;
  };
  const slot = new RegExp(`${PLACEHOLDER}(\\d+)${PLACEHOLDER}`, 'g');
  // The text as written, for a piece that holds protected parts (a reference label). A held
  // piece may hold others (inline math around display math), so this runs until none is left.
  const rawText = (value) => {
    let text = value;
    for (let guard = 0; guard < 8 && text.includes(PLACEHOLDER); guard++) text = text.replace(slot, (_, n) => raws[Number(n)]);
    return text.replace(slot, '');
  };
  // A NUL of the text would read as a held piece and splice its markup anywhere, an attribute
  // value included; it becomes U+FFFD, as the HTML parser makes of it anyway.
  let s = noHeldMarks(source);
  // Backslash escapes of ASCII punctuation.
  s = s.replace(/\\([!-/:-@[-`{-~])/g, (whole, c) => keep(esc(c), whole));
  // Code spans.
  s = s.replace(/(`+)([\s\S]*?[^`])\1(?!`)/g, (whole, _f, code) => keep(`<code>${esc(code.replace(/^ (.*) $/, '$1'))}</code>`, whole));
  // HTML comments are not shown.
  s = s.replace(/<!--[\s\S]*?-->/g, '');
  // Display math on one line, then inline math.
  s = s.replace(/\$\$([^$]+?)\$\$/g, (whole, f) => keep(`<span class="md-math md-math-display" data-formula="${esc(encodeURIComponent(f.trim()))}" data-mode="display">${esc(`$$${f}$$`)}</span>`, whole));
  s = s.replace(/(?<![\\$])\$(?![\s\d$])((?:[^$\\\n]|\\.)+?)(?<!\s)\$(?!\d)/g, (whole, f) => keep(`<span class="md-math" data-formula="${esc(encodeURIComponent(f))}" data-mode="inline">${esc(`$${f}$`)}</span>`, whole));
  // Images, before links (titles are not part of asset names). Addresses, alt texts and titles
  // become attribute values: a held piece inside them goes back to the text it was written as,
  // since its markup would end the value and its text would become attributes.
  s = s.replace(/!\[([^\]]*)\]\(\s*<?([^\s)>]+)>?(?:\s+(?:"([^"]*)"|'([^']*)'))?\s*\)/g, (whole, alt, target, t1, t2) => keep(renderImage(rawText(alt), rawText(target), rawText(t1 ?? t2 ?? ''), assets), whole));
  s = s.replace(/\[([^\]]*)\]\(\s*<?([^\s)>]*)>?(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g, (whole, label, href) => keep(linkHtml(emphasis(esc(label)), rawText(href)), whole));
  // Reference-style links and images: "[text][label]", "[text][]" and "[text]", each only when
  // the document defines the label; otherwise the brackets stay text.
  if (refs?.size) {
    s = s.replace(/(!?)\[([^\]]*)\](?:\[([^\]]*)\])?(?![(:])/g, (whole, bang, label, ref) => {
      const key = normalizeLabel(rawText(ref ? ref : label));
      const target = key ? refs.get(key) : undefined;
      if (!target) return whole;
      const href = noHeldMarks(target.href);
      if (bang) return keep(renderImage(rawText(label), href, noHeldMarks(target.title), assets), whole);
      return keep(linkHtml(emphasis(esc(label)), href), whole);
    });
  }
  let html = emphasis(esc(s));
  // Restore protected pieces (they may nest: a link label holding a placeholder).
  for (let guard = 0; guard < 4 && html.includes(PLACEHOLDER); guard++) html = html.replace(slot, (_, n) => slots[Number(n)]);
  return html;
}

// The link reference definitions of a document ("[label]: destination" lines that do not
// continue a paragraph, outside fenced blocks and comments): label → { href, title }, the first
// definition of a label winning, and the set of their line numbers.
export function collectLinkDefinitions(lines, owner = null) {
  const refs = new Map();
  const definitionLines = new Set();
  let mayStart = true;
  for (let i = 0; i < lines.length; i++) {
    if (owner && owner[i] >= 0) { mayStart = true; continue; }
    const line = lines[i];
    const m = mayStart ? LINK_DEFINITION.exec(line) : null;
    if (m) {
      const key = normalizeLabel(m[1]);
      if (key && !refs.has(key)) refs.set(key, { href: m[2] ?? m[3], title: m[4] ?? m[5] ?? m[6] ?? '' });
      definitionLines.add(i);
      continue;
    }
    // A definition cannot interrupt a paragraph: it follows a blank line, a heading, a block or
    // another definition.
    mayStart = line.trim() === '' || /^ {0,3}#{1,6}(\s|$)/.test(line);
  }
  return { refs, definitionLines };
}

// --- Blocks ----------------------------------------------------------------------------------

function splitRow(line) {
  let body = line.trim();
  if (body.startsWith('|')) body = body.slice(1);
  if (body.endsWith('|') && !body.endsWith('\\|')) body = body.slice(0, -1);
  return body.split(/(?<!\\)\|/).map((c) => c.trim().replace(/\\\|/g, '|'));
}
const isTableSeparator = (line) => /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/.test(line) && line.includes('-');
// Pipes that can separate cells: not inside code spans, image alt texts or link targets.
const tablePipes = (line) => (line.replace(/`[^`]*`/g, '').replace(/!?\[[^\]]*\]\([^)]*\)/g, '').replace(/\\\|/g, '').match(/\|/g) ?? []).length;
const isRowLine = (line) => line.includes('|') && line.trim() !== '';

function renderTable(header, aligns, rows, inline, raw) {
  const cell = (tag, content, i) => `<${tag}${aligns[i] ? ` style="text-align:${aligns[i]}"` : ''}>${inline(content)}</${tag}>`;
  const head = header ? `<thead><tr>${header.map((c, i) => cell('th', c.replace(/^<br\s*\/?>$/i, '').replace(/<br\s*\/?>/gi, ' '), i)).join('')}</tr></thead>` : '';
  const body = rows.map((r) => `<tr>${r.map((c, i) => cell('td', c, i)).join('')}</tr>`).join('');
  return `<div class="md-table-wrap" data-raw="${esc(encodeURIComponent(raw))}"><table>${head}<tbody>${body}</tbody></table></div>`;
}

function renderFenceBlock(block, lines, mode) {
  const body = lines.slice(block.start + 1, block.closed ? block.end : block.end + 1).join('\n');
  const language = block.info.split(/\s+/, 1)[0];
  if (isDiagramFence(language, body)) {
    const cls = mode === 'document' ? 'md-diagram mermaid-card' : 'md-diagram chat-mermaid-card';
    return `<div class="${cls}" data-mermaid-source="${esc(encodeURIComponent(body))}"><pre class="md-diagram-source"><code>${esc(body)}</code></pre></div>`;
  }
  if (language.toLowerCase() === 'math') {
    return `<div class="md-math md-math-display" data-formula="${esc(encodeURIComponent(body))}" data-mode="display">${esc(`$$${body}$$`)}</div>`;
  }
  const cls = language ? ` class="language-${esc(language.replace(/[^\w+#.-]/g, ''))}"` : '';
  return `<pre class="md-code"${language ? ` data-language="${esc(language)}"` : ''}><code${cls}>${esc(body)}</code></pre>`;
}

function listItemMatch(line) {
  const m = /^([ \t]*)([-*+]|\d{1,9}[.)])[ \t]+(.*)$/.exec(line);
  if (!m) return null;
  const indent = [...m[1]].reduce((n, c) => n + (c === '\t' ? 4 : 1), 0);
  return { indent, ordered: /\d/.test(m[2]), start: Number.parseInt(m[2], 10), text: m[3] };
}

function renderList(items, inline) {
  // items: {indent, ordered, start, text}; nested by indentation width.
  let html = '';
  const stack = [];
  const close = () => { const top = stack.pop(); html += `</li></${top.ordered ? 'ol' : 'ul'}>`; };
  for (const item of items) {
    while (stack.length && (item.indent < stack[stack.length - 1].indent ||
      (item.indent === stack[stack.length - 1].indent && item.ordered !== stack[stack.length - 1].ordered))) close();
    const top = stack[stack.length - 1];
    if (top && item.indent === top.indent) {
      html += '</li>';
    } else {
      const tag = item.ordered ? 'ol' : 'ul';
      html += `<${tag}${item.ordered && item.start !== 1 ? ` start="${item.start}"` : ''}>`;
      stack.push({ indent: item.indent, ordered: item.ordered });
    }
    const task = /^\[([ xX])\]\s+(.*)$/.exec(item.text);
    html += task
      ? `<li class="md-task"><input type="checkbox" disabled${task[1] !== ' ' ? ' checked' : ''}> ${inline(task[2])}`
      : `<li>${inline(item.text)}`;
  }
  while (stack.length) close();
  return html;
}

function assetMap(assets) {
  const map = new Map();
  for (const a of Array.isArray(assets) ? assets : []) {
    if (a?.name && typeof a.data_url === 'string') map.set(a.name, a.data_url);
  }
  return map;
}

// The text without its HTML comments; comments inside code spans stay.
function withoutComments(value) {
  if (!value.includes('<!--')) return value;
  let out = '';
  let k = 0;
  while (k < value.length) {
    const c = value[k];
    if (c === '`') {
      let n = k;
      while (value[n] === '`') n++;
      const fence = value.slice(k, n);
      const close = value.indexOf(fence, n);
      const end = close >= 0 && value[close + fence.length] !== '`' ? close + fence.length : n;
      out += value.slice(k, end);
      k = end;
    } else if (value.startsWith('<!--', k)) {
      const close = value.indexOf('-->', k + 4);
      if (close < 0) return out + value.slice(k);
      k = close + 3;
    } else {
      out += c;
      k++;
    }
  }
  return out;
}

export function renderMarkdown(markdown, assets = [], { mode = 'document' } = {}) {
  // NUL marks the renderer's held pieces; the document's own NULs become U+FFFD everywhere,
  // link definitions included.
  const text = String(markdown ?? '').replace(/\r\n?/g, '\n').replace(/\u0000/g, '\uFFFD');
  if (text.trim() === '') return '<p class="md-empty" data-i18n="gui.markdown.the_document_body_is_empty"></p>';
  const lines = text.split('\n');
  const { blocks, owner } = scanFences(lines);
  const map = assetMap(assets);
  const { refs, definitionLines } = collectLinkDefinitions(lines, owner);
  const inline = (value) => renderInline(value, map, refs);
  const anchors = new Map();
  let headingCounter = 0;
  const out = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (owner[i] >= 0) {
      const block = blocks[owner[i]];
      if (block.kind === 'fence') out.push(renderFenceBlock(block, lines, mode));
      else if (block.kind === 'front-matter') out.push(renderFrontMatter(lines.slice(1, block.end).join('\n')));
      else if (block.after.trim() !== '') out.push(`<p>${inline(block.after.trim())}</p>`);
      i = block.end + 1;
      continue;
    }
    if (definitionLines.has(i)) { i++; continue; }
    const trimmed = line.trim();
    if (STORAGE_LINE.test(trimmed)) { i++; continue; }
    if (trimmed === '') { i++; continue; }
    if (trimmed.startsWith('$$')) {
      if (trimmed.length > 4 && trimmed.endsWith('$$')) {
        const f = trimmed.slice(2, -2).trim();
        out.push(`<div class="md-math md-math-display" data-formula="${esc(encodeURIComponent(f))}" data-mode="display">${esc(trimmed)}</div>`);
        i++;
        continue;
      }
      let j = i + 1;
      while (j < lines.length && owner[j] < 0 && !lines[j].trim().endsWith('$$')) j++;
      if (j < lines.length && owner[j] < 0) {
        const f = [trimmed.slice(2), ...lines.slice(i + 1, j), lines[j].trim().slice(0, -2)].join('\n').trim();
        out.push(`<div class="md-math md-math-display" data-formula="${esc(encodeURIComponent(f))}" data-mode="display">${esc(`$$${f}$$`)}</div>`);
        i = j + 1;
      } else {
        i = j; // unclosed: skipped like an unclosed fence
      }
      continue;
    }
    // GFM table.
    if (isRowLine(line) && i + 1 < lines.length && owner[i + 1] < 0 && isTableSeparator(lines[i + 1])) {
      const header = splitRow(line);
      const aligns = splitRow(lines[i + 1]).map((c) => (c.startsWith(':') && c.endsWith(':') ? 'center' : c.endsWith(':') ? 'right' : c.startsWith(':') ? 'left' : ''));
      let j = i + 2;
      const rows = [];
      while (j < lines.length && owner[j] < 0 && isRowLine(lines[j])) {
        const cells = splitRow(lines[j]).slice(0, header.length);
        while (cells.length < header.length) cells.push('');
        rows.push(cells);
        j++;
      }
      out.push(renderTable(header, aligns, rows, inline, lines.slice(i, j).join('\n')));
      i = j;
      continue;
    }
    // Headerless table fragment.
    if (tablePipes(line) >= 2 && !listItemMatch(line)) {
      let j = i;
      const rows = [];
      while (j < lines.length && owner[j] < 0 && tablePipes(lines[j]) >= 2) rows.push(splitRow(lines[j++]));
      const width = Math.max(...rows.map((r) => r.length));
      for (const r of rows) while (r.length < width) r.push('');
      out.push(renderTable(null, [], rows, inline, lines.slice(i, j).join('\n')));
      i = j;
      continue;
    }
    if (/^ {0,3}([*\-_])([ \t]*\1){2,}[ \t]*$/.test(line)) { out.push('<hr>'); i++; continue; }
    const heading = /^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$/.exec(line);
    if (heading) {
      const level = heading[1].length;
      let id = headingAnchor(heading[2]) || `heading-${++headingCounter}`;
      const seen = anchors.get(id) ?? 0;
      anchors.set(id, seen + 1);
      if (seen) id = `${id}-${seen}`;
      out.push(`<h${level} id="${esc(id)}">${inline(heading[2])}</h${level}>`);
      i++;
      continue;
    }
    if (/^ {0,3}>/.test(line)) {
      const quoted = [];
      while (i < lines.length && owner[i] < 0 && /^ {0,3}>/.test(lines[i])) quoted.push(lines[i++].replace(/^ {0,3}> ?/, ''));
      const paragraphs = quoted.join('\n').split(/\n\s*\n/).map((p) => `<p>${p.split('\n').map((l) => inline(l)).join('<br>')}</p>`);
      out.push(`<blockquote>${paragraphs.join('')}</blockquote>`);
      continue;
    }
    if (listItemMatch(line)) {
      const items = [];
      while (i < lines.length && owner[i] < 0) {
        const item = listItemMatch(lines[i]);
        if (item) { items.push(item); i++; continue; }
        if (lines[i].trim() === '') {
          // Blank lines keep a list open when an item follows.
          let j = i;
          while (j < lines.length && lines[j].trim() === '') j++;
          if (j < lines.length && owner[j] < 0 && listItemMatch(lines[j])) { i = j; continue; }
          break;
        }
        if (/^\s+\S/.test(lines[i]) && items.length) { items[items.length - 1].text += ` ${lines[i].trim()}`; i++; continue; }
        break;
      }
      out.push(renderList(items, inline));
      continue;
    }
    const para = [];
    while (i < lines.length && owner[i] < 0 && !definitionLines.has(i) && lines[i].trim() !== '' && !/^ {0,3}(#{1,6}\s|>|(`{3,}|~{3,}))/.test(lines[i]) &&
      !listItemMatch(lines[i]) && !STORAGE_LINE.test(lines[i].trim()) && !lines[i].trim().startsWith('$$') &&
      !(isRowLine(lines[i]) && i + 1 < lines.length && isTableSeparator(lines[i + 1]))) {
      para.push(lines[i++]);
    }
    if (!para.length) { out.push(`<p>${inline(lines[i++])}</p>`); continue; }
    // A comment inside a paragraph may span its lines; lines that held only comment go.
    const shown = withoutComments(para.join('\n')).split('\n').map((l) => l.trim()).filter((l) => l !== '');
    if (shown.length) out.push(`<p>${shown.map((l) => inline(l)).join('<br>')}</p>`);
  }
  return `<div class="md-body md-mode-${mode === 'document' ? 'document' : 'chat'}">${out.join('\n')}</div>`;
}

// --- Untrusted images ------------------------------------------------------------------------

// Applied to an inert template before insertion: nothing fetches. Images leave (outside the
// renderer's own figures they become their alt text), except data: images when kept.
export function neutralizeImages(root, { keepDataUrls = false } = {}) {
  for (const img of [...root.querySelectorAll('img')]) {
    const src = img.getAttribute('src') ?? '';
    if (keepDataUrls && /^data:image\//i.test(src)) continue;
    const figure = img.closest('figure.md-image');
    if (figure) {
      const alt = root.ownerDocument.createElement('span');
      alt.className = 'md-image-alt';
      alt.textContent = img.getAttribute('alt') ?? '';
      img.replaceWith(alt);
    } else {
      img.replaceWith(root.ownerDocument.createTextNode(img.getAttribute('alt') ?? ''));
    }
  }
  for (const el of [...root.querySelectorAll('[srcset], source, video, audio, iframe, object, embed, link')]) el.remove();
}

// --- Bare JSON -------------------------------------------------------------------------------

function balancedJson(textValue) {
  let depth = 0;
  let inString = false;
  for (let k = 0; k < textValue.length; k++) {
    const c = textValue[k];
    if (inString) {
      if (c === '\\') k++;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === '{' || c === '[') depth++;
    else if (c === '}' || c === ']') { if (--depth < 0) return false; }
  }
  return depth === 0 && !inString;
}

function scalarArrayEnd(textValue, start) {
  // The index after "]" when the array at start holds only scalars, else -1.
  let inString = false;
  for (let k = start + 1; k < textValue.length; k++) {
    const c = textValue[k];
    if (inString) {
      if (c === '\\') k++;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === '{' || c === '[') return -1;
    else if (c === ']') return k + 1;
  }
  return -1;
}

function reindentJson(textValue) {
  let out = '';
  let depth = 0;
  const pad = () => '  '.repeat(depth);
  for (let k = 0; k < textValue.length; k++) {
    const c = textValue[k];
    if (c === '"') {
      let j = k + 1;
      for (; j < textValue.length; j++) {
        if (textValue[j] === '\\') j++;
        else if (textValue[j] === '"') break;
      }
      out += textValue.slice(k, j + 1);
      k = j;
    } else if (c === '{' || c === '[') {
      const close = c === '{' ? '}' : ']';
      let j = k + 1;
      while (j < textValue.length && /\s/.test(textValue[j])) j++;
      if (textValue[j] === close) { out += c + close; k = j; continue; }
      if (c === '[') {
        const end = scalarArrayEnd(textValue, k);
        if (end > 0) {
          const items = textValue.slice(k + 1, end - 1).split(/,(?=(?:[^"\\]|\\.|"(?:[^"\\]|\\.)*")*$)/).map((x) => x.trim());
          const one = `[${items.join(', ')}]`;
          if (one.length <= 120) { out += one; k = end - 1; continue; }
        }
      }
      depth++;
      out += `${c}\n${pad()}`;
    } else if (c === '}' || c === ']') {
      depth = Math.max(0, depth - 1);
      out += `\n${pad()}${c}`;
    } else if (c === ',') {
      out += `,\n${pad()}`;
    } else if (c === ':') {
      out += ': ';
    } else if (!/\s/.test(c)) {
      out += c;
    }
  }
  return out;
}

export function fenceBareJson(markdown) {
  const lines = String(markdown ?? '').replace(/\r\n?/g, '\n').split('\n');
  const { owner } = scanFences(lines);
  const out = [];
  let i = 0;
  while (i < lines.length) {
    if (owner[i] >= 0 || lines[i].trim() === '') { out.push(lines[i++]); continue; }
    let j = i;
    while (j < lines.length && owner[j] < 0 && lines[j].trim() !== '') j++;
    const joined = lines.slice(i, j).map((l) => l.trim()).join(' ');
    const keySeparators = (joined.match(/"\s*:/g) ?? []).length;
    if (/^[{[]/.test(joined) && /[}\]]$/.test(joined) && keySeparators >= 2 && balancedJson(joined)) {
      out.push('```json', reindentJson(joined), '```');
    } else {
      out.push(...lines.slice(i, j));
    }
    i = j;
  }
  return out.join('\n');
}
