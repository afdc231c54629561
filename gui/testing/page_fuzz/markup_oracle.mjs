// What the page's Markdown renderer may put into the page, checked on its output as a browser
// would read it. The start tags are read with the HTML tokenizer's own rules for tag names and
// attributes (a quote or "<" inside a name, a "/" between attributes, an unquoted value), so a
// piece of markup spliced into an attribute shows as the attributes a browser would make of it.
// The renderer may make only the elements and attributes of its own output; links only to "#"
// fragments and HTTP(S) addresses; styles only its widths and alignments. Image sources are not
// judged: images stay as written for the caller to neutralise before insertion. Used by the node test
// over the seed corpus and by the fuzz target.

const ELEMENTS = new Set([
  'a', 'blockquote', 'br', 'code', 'del', 'div', 'em', 'figcaption', 'figure', 'h1', 'h2', 'h3',
  'h4', 'h5', 'h6', 'hr', 'img', 'input', 'li', 'ol', 'p', 'pre', 'span', 'strong', 'table',
  'tbody', 'td', 'th', 'thead', 'tr', 'ul',
]);
const ATTRIBUTES = new Set([
  'alt', 'checked', 'class', 'data-formula', 'data-i18n', 'data-language', 'data-mermaid-source',
  'data-mode', 'data-raw', 'disabled', 'href', 'id', 'loading', 'referrerpolicy', 'rel', 'src',
  'start', 'style', 'target', 'title', 'type',
]);
const STYLE = /^(?:width:\d{2,4}px;max-width:100%|text-align:(?:left|center|right))$/;

const isSpace = (c) => c === ' ' || c === '\t' || c === '\n' || c === '\f' || c === '\r';
const isAlpha = (c) => /^[A-Za-z]$/.test(c);

// The start tags of `html`: [{ name, attributes: [[name, value]] }], in order. Comments and
// end tags are skipped; text is not looked at.
export function startTags(html) {
  const tags = [];
  let i = 0;
  const n = html.length;
  while (i < n) {
    const lt = html.indexOf('<', i);
    if (lt < 0) break;
    i = lt + 1;
    if (html.startsWith('!--', i)) {
      const end = html.indexOf('-->', i + 3);
      i = end < 0 ? n : end + 3;
      continue;
    }
    if (html[i] === '!' || html[i] === '?' || (html[i] === '/' && i + 1 < n && !isAlpha(html[i + 1]))) {
      const end = html.indexOf('>', i);  // bogus comment or declaration
      i = end < 0 ? n : end + 1;
      continue;
    }
    if (html[i] === '/') {  // end tag: read like a start tag, dropped
      const end = readTag(html, i + 1);
      i = end.next;
      continue;
    }
    if (i >= n || !isAlpha(html[i])) continue;  // "<" as text
    const tag = readTag(html, i);
    if (tag.complete) tags.push({ name: tag.name, attributes: tag.attributes });
    i = tag.next;
  }
  return tags;
}

function readTag(html, start) {
  const n = html.length;
  let i = start;
  let name = '';
  while (i < n && !isSpace(html[i]) && html[i] !== '/' && html[i] !== '>') name += html[i++].toLowerCase();
  const attributes = [];
  let state = 'before';
  let attr = null;
  const finish = () => { if (attr) attributes.push(attr); attr = null; };
  while (i < n) {
    const c = html[i];
    switch (state) {
      case 'before':
        if (isSpace(c)) { i++; break; }
        if (c === '/' || c === '>') { state = 'after-name'; break; }
        attr = [c === '=' ? '=' : '', ''];
        if (c === '=') i++;
        state = 'name';
        break;
      case 'name':
        if (isSpace(c) || c === '/' || c === '>') { state = 'after-name'; break; }
        if (c === '=') { i++; state = 'before-value'; break; }
        attr[0] += c.toLowerCase();
        i++;
        break;
      case 'after-name':
        if (isSpace(c)) { i++; break; }
        if (c === '/') { finish(); i++; state = 'self-closing'; break; }
        if (c === '=') { i++; state = 'before-value'; break; }
        if (c === '>') { finish(); return { name, attributes, complete: true, next: i + 1 }; }
        finish();
        attr = ['', ''];
        state = 'name';
        break;
      case 'before-value':
        if (isSpace(c)) { i++; break; }
        if (c === '"' || c === "'") { state = c; i++; break; }
        if (c === '>') { finish(); return { name, attributes, complete: true, next: i + 1 }; }
        state = 'unquoted';
        break;
      case '"':
      case "'":
        if (c === state) { finish(); i++; state = 'after-value'; break; }
        attr[1] += c;
        i++;
        break;
      case 'unquoted':
        if (isSpace(c)) { finish(); i++; state = 'before'; break; }
        if (c === '>') { finish(); return { name, attributes, complete: true, next: i + 1 }; }
        attr[1] += c;
        i++;
        break;
      case 'after-value':
        if (isSpace(c)) { i++; state = 'before'; break; }
        if (c === '/') { i++; state = 'self-closing'; break; }
        if (c === '>') return { name, attributes, complete: true, next: i + 1 };
        state = 'before';
        break;
      case 'self-closing':
        if (c === '>') { finish(); return { name, attributes, complete: true, next: i + 1 }; }
        state = 'before';
        break;
      default:
        throw new Error(`tokenizer state ${state}`);
    }
  }
  return { name, attributes, complete: false, next: n };
}

const decode = (value) => value
  .replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>')
  .replace(/&amp;/g, '&');

// The first breach of the rules in `html`, as a text, or null.
export function markupViolation(html) {
  for (const tag of startTags(html)) {
    if (!ELEMENTS.has(tag.name)) return `element <${tag.name}>`;
    for (const [name, raw] of tag.attributes) {
      if (!ATTRIBUTES.has(name)) return `attribute ${name} on <${tag.name}>`;
      const value = decode(raw);
      if (name === 'href' && !(value.startsWith('#') || /^https?:\/\//i.test(value))) {
        return `link to ${value}`;
      }
      if (name === 'style' && !STYLE.test(value)) return `style ${value}`;
    }
  }
  return null;
}
