// Which fenced blocks are diagrams: a fence tagged `mermaid` or a type alias, or an untagged fence
// whose body starts with a known diagram header (after a byte-order mark, front matter and "%%"
// comment lines). Only these kinds are handed to the diagram library.
export const MERMAID_VERSION = '11.16.0';

export const DIAGRAM_TYPES = Object.freeze([
  { type: 'flowchart', headers: ['flowchart', 'graph'], aliases: ['flowchart', 'graph'] },
  { type: 'sequence', headers: ['sequenceDiagram'], aliases: ['sequence', 'sequencediagram', 'sequence-diagram'] },
  { type: 'class', headers: ['classDiagram'], aliases: ['classdiagram'] },
  { type: 'state', headers: ['stateDiagram-v2', 'stateDiagram'], aliases: ['statediagram', 'statediagram-v2'] },
  { type: 'er', headers: ['erDiagram'], aliases: ['erdiagram'] },
  { type: 'gantt', headers: ['gantt'], aliases: ['gantt'] },
  { type: 'pie', headers: ['pie'], aliases: ['pie'] },
  { type: 'mindmap', headers: ['mindmap'], aliases: ['mindmap'] },
  { type: 'gitGraph', headers: ['gitGraph'], aliases: ['gitgraph'] },
  { type: 'xychart', headers: ['xychart-beta', 'xychart'], aliases: ['xychart', 'xychart-beta'] },
  { type: 'journey', headers: ['journey'], aliases: ['journey'] },
  { type: 'timeline', headers: ['timeline'], aliases: ['timeline'] },
  { type: 'packet', headers: ['packet-beta', 'packet'], aliases: ['packet', 'packet-beta'] },
  { type: 'radar', headers: ['radar-beta'], aliases: ['radar', 'radar-beta'] },
  { type: 'treemap', headers: ['treemap-beta'], aliases: ['treemap', 'treemap-beta'] },
].map((entry) => Object.freeze(entry)));

// The first meaningful line of a diagram body.
function headerLine(source) {
  let text = String(source ?? '').replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n');
  const front = /^\s*---\n[\s\S]*?\n---[ \t]*(\n|$)/.exec(text);
  if (front) text = text.slice(front[0].length);
  for (const line of text.split('\n')) {
    const t = line.trim();
    if (t === '' || t.startsWith('%%')) continue;
    return t;
  }
  return '';
}

// The diagram type named by the body's header, or null.
export function diagramType(source) {
  const line = headerLine(source);
  if (!line) return null;
  const word = line.split(/[\s:;{]/, 1)[0];
  for (const entry of DIAGRAM_TYPES) {
    if (entry.headers.includes(word)) return entry.type;
  }
  return null;
}

export function supportedDiagramType(source) {
  return diagramType(source) !== null;
}

export function isDiagramFence(language, source) {
  const tag = String(language ?? '').trim().toLowerCase();
  if (tag === 'mermaid') return true;
  if (tag) return DIAGRAM_TYPES.some((entry) => entry.aliases.includes(tag));
  return supportedDiagramType(source);
}
