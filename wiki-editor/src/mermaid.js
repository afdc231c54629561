// Diagrams: Mermaid with strict security and no HTML labels; no event-handler attribute or script
// address of a drawing reaches the page. Renders run one at a time because
// Mermaid keeps its configuration globally: a light and a dark diagram must not borrow each
// other's theme.
import { loadMermaid } from './libraries.js';

export function normalizeMermaidSource(text) {
  const raw = String(text ?? '');
  const trimmed = raw.trim();
  if (trimmed.startsWith('{')) {
    try {
      const parsed = JSON.parse(trimmed);
      if (parsed && parsed.format === 'wiki-mermaid-v1' && typeof parsed.source === 'string') return parsed.source.trim();
    } catch {
      // not an envelope: fall through
    }
  }
  const fence = /^(`{3,}|~{3,})[ \t]*(mermaid)?[ \t]*\n([\s\S]*?)\n\1[ \t]*$/i.exec(trimmed);
  if (fence) return fence[3].trim();
  return trimmed;
}

// Sequence diagrams' actor links ("link Alice: Label @ https://...", "links Alice: {...}") make
// Mermaid give the actors inline click handlers while it measures the drawing in the page, where
// the page's policy refuses them (and reports each). Such links could never be followed here, so
// their lines are left out before drawing; a message line ("link ->> B: hi") is not a link line.
const ACTOR_LINK_LINE = /^\s*links?\s+[^\s:>-][^:>\n]*:/;

export function withoutActorLinks(text) {
  const lines = String(text ?? '').split('\n');
  if (!lines.some((line) => /^\s*sequenceDiagram\b/.test(line))) return lines.join('\n');
  return lines.filter((line) => !ACTOR_LINK_LINE.test(line)).join('\n');
}

// The drawing with no event-handler attribute, no script or embedded frame, and no script
// address left, before any DOM sees it: the page's policy reports a handler attribute met by any
// parser of the page (an inert template or an XML document included), so the attributes are cut
// from the markup text first, by a scanner of XML's start tags (whose attribute values end at
// their own quote, and whose text never holds a raw "<"). The rest is then read as XML, where
// the elements that are left out go; a drawing that does not read as XML is refused.
const SCRIPT_ADDRESS = /^(?:javascript|vbscript):/i;
const LINK_ATTRIBUTES = new Set(['href', 'xlink:href', 'src', 'action', 'formaction']);
const REMOVED_ELEMENTS = new Set(['script', 'iframe', 'object', 'embed']);
const NAME = /[^\s/>=]/;

function unsafeAttribute(name, value) {
  const lower = name.toLowerCase();
  // Control characters and white space are dropped by URL parsing, so "java\tscript:" counts.
  const address = value.replace(/&#(?:x0*9|0*9);|[\u0000-\u0020]/gi, '');
  return lower.startsWith('on') || (LINK_ATTRIBUTES.has(lower) && SCRIPT_ADDRESS.test(address));
}

export function withoutUnsafeAttributes(text) {
  let out = '';
  let i = 0;
  const fail = () => {
    throw new Error('the drawing could not be checked');
  };
  for (;;) {
    const lt = text.indexOf('<', i);
    if (lt < 0) return out + text.slice(i);
    out += text.slice(i, lt);
    i = lt;
    const skipTo = (end) => {
      const at = text.indexOf(end, i);
      if (at < 0) fail();
      out += text.slice(i, at + end.length);
      i = at + end.length;
    };
    if (text.startsWith('<!--', i)) { skipTo('-->'); continue; }
    if (text.startsWith('<![CDATA[', i)) { skipTo(']]>'); continue; }
    if (text.startsWith('<?', i)) { skipTo('?>'); continue; }
    if (text.startsWith('<!', i) || text.startsWith('</', i)) { skipTo('>'); continue; }
    // A start tag: its name, then attributes up to ">" or "/>".
    let j = i + 1;
    while (j < text.length && NAME.test(text[j])) j++;
    if (j === i + 1) fail();
    out += text.slice(i, j);
    for (;;) {
      const space = /^\s*/.exec(text.slice(j))[0];
      j += space.length;
      if (text.startsWith('/>', j)) { out += '/>'; j += 2; break; }
      if (text[j] === '>') { out += '>'; j += 1; break; }
      let k = j;
      while (k < text.length && NAME.test(text[k])) k++;
      if (k === j) fail();
      const name = text.slice(j, k);
      const eq = /^\s*=\s*/.exec(text.slice(k));
      if (!eq) fail();
      const q = k + eq[0].length;
      const quote = text[q];
      if (quote !== '"' && quote !== "'") fail();
      const close = text.indexOf(quote, q + 1);
      if (close < 0) fail();
      if (!unsafeAttribute(name, text.slice(q + 1, close))) out += `${space}${text.slice(j, close + 1)}`;
      j = close + 1;
    }
    i = j;
  }
}

export function sanitizeDiagramSvg(svg) {
  // The HTML serialiser writes U+00A0 as "&nbsp;", which XML does not define, and leaves out the
  // declaration of the "xlink" prefix that links of the drawing use.
  let text = withoutUnsafeAttributes(String(svg ?? '').replace(/&nbsp;/g, '&#160;'));
  if (!/\sxmlns:xlink=/.test(text)) {
    text = text.replace(/^(\s*<svg)(?=[\s/>])/, '$1 xmlns:xlink="http://www.w3.org/1999/xlink"');
  }
  const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
  const root = doc.documentElement;
  if (!root || root.localName !== 'svg' || doc.getElementsByTagName('parsererror').length) {
    throw new Error('the drawing could not be checked');
  }
  for (const el of [...root.querySelectorAll('*')]) {
    if (REMOVED_ELEMENTS.has(el.localName.toLowerCase())) el.remove();
  }
  return new XMLSerializer().serializeToString(root);
}

let queue = Promise.resolve();
let sequence = 0;

export function validateMermaidSource(source, { isDark = false } = {}) {
  const text = withoutActorLinks(normalizeMermaidSource(source));
  const run = async () => {
    if (!text) return { ok: false, error: 'empty diagram' };
    let mermaid;
    try {
      mermaid = await loadMermaid();
    } catch (error) {
      return { ok: false, error: `diagram library failed to load: ${error?.message ?? error}` };
    }
    try {
      mermaid.initialize({
        startOnLoad: false,
        securityLevel: 'strict',
        suppressErrorRendering: true,
        theme: isDark ? 'dark' : 'default',
        htmlLabels: false,
        flowchart: { htmlLabels: false },
        secure: ['secure', 'securityLevel', 'startOnLoad', 'maxTextSize', 'suppressErrorRendering', 'htmlLabels'],
      });
      await mermaid.parse(text);
      const id = `wiki-mermaid-${Date.now().toString(36)}-${++sequence}`;
      const { svg } = await mermaid.render(id, text);
      return { ok: true, svg: sanitizeDiagramSvg(svg) };
    } catch (error) {
      return { ok: false, error: String(error?.message ?? error) };
    } finally {
      // Mermaid leaves a measuring element behind when a render fails.
      globalThis.document?.querySelectorAll?.('body > [id^="dwiki-mermaid-"]').forEach((n) => n.remove());
    }
  };
  const result = queue.then(run, run);
  queue = result.catch(() => {});
  return result;
}
