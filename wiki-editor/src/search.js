// Text search over the document: case-insensitive (locale lower case), non-overlapping matches
// inside one text block, across the marks and line breaks within it. Positions are document
// positions, so a match can be selected, decorated and replaced directly.
function lowerChar(c) {
  const l = c.toLocaleLowerCase();
  return l.length === c.length ? l : c;
}

// The text of a text block with, for each character, the document position it came from.
export function textblockIndex(node, start) {
  let text = '';
  const positions = [];
  node.forEach((child, offset) => {
    const pos = start + offset;
    if (child.isText) {
      const t = child.text;
      let i = 0;
      for (const c of t) {
        text += c;
        for (let k = 0; k < c.length; k++) positions.push(pos + i + k);
        i += c.length;
      }
    } else {
      const leaf = child.type.spec.leafText?.(child) ?? '\ufffc';
      text += leaf;
      for (let k = 0; k < leaf.length; k++) positions.push(pos);
    }
  });
  positions.push(start + node.content.size);
  return { text, positions };
}

export function searchMatches(doc, query) {
  const q = [...String(query ?? '')].map(lowerChar).join('');
  if (!q) return [];
  const out = [];
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    const { text, positions } = textblockIndex(node, pos + 1);
    const lower = [...text].map(lowerChar).join('');
    let at = lower.indexOf(q);
    while (at >= 0) {
      const from = positions[at];
      const endIndex = at + q.length;
      const to = endIndex < positions.length - 1 ? positions[endIndex] : positions[positions.length - 1];
      out.push({ from, to: Math.max(to, from + 1) });
      at = lower.indexOf(q, endIndex);
    }
    return false;
  });
  return out;
}
