// The reader's outline: headings built into a tree whose node keys survive edits elsewhere
// (ancestors' keys, level, text and occurrence), collapse state per key, and the active entry
// that follows scrolling.
import { headingText } from '../../markdown.js';
import { escapeHtml, icon } from '../../ui.js';

const TABLE_CONTINUATION = /\(第 (\d+)-(\d+) 行\)\s*$/;

// Pure: [{level, text}] -> nodes {key, level, text, index, children}.
export function buildOutlineTree(headings) {
  const roots = [];
  const stack = [];
  const occurrences = new Map();
  (headings ?? []).forEach((h, index) => {
    while (stack.length && stack[stack.length - 1].level >= h.level) stack.pop();
    const parent = stack[stack.length - 1] ?? null;
    const base = `${parent ? parent.key : ''}H${h.level}:${h.text}`;
    const n = (occurrences.get(base) ?? 0) + 1;
    occurrences.set(base, n);
    const node = { key: `${base}#${n}`, level: h.level, text: h.text, index, children: [] };
    (parent ? parent.children : roots).push(node);
    stack.push(node);
  });
  return roots;
}

export function tableContinuationRow(textValue) {
  const m = TABLE_CONTINUATION.exec(String(textValue ?? ''));
  return m ? Number(m[1]) : null;
}

export function createOutline(host, { onSelect }) {
  const collapsed = new Set();
  let nodes = [];
  let signature = '';
  let active = -1;
  const parents = new Map(); // index -> ancestor keys

  function draw() {
    const walk = (list, ancestors) => list.map((node) => {
      parents.set(node.index, ancestors);
      const has = node.children.length > 0;
      const closed = collapsed.has(node.key);
      return `<li class="outline-item${closed ? ' collapsed' : ''}" data-key="${escapeHtml(node.key)}">
        <div class="outline-row${node.index === active ? ' active' : ''}" data-index="${node.index}" style="padding-left:${(node.level - 1) * 12}px">
          ${has ? `<button type="button" class="outline-toggle" data-toggle="${escapeHtml(node.key)}">${icon(closed ? 'chevron-right' : 'chevron-down', 12)}</button>` : '<span class="outline-toggle-space"></span>'}
          <button type="button" class="outline-link" data-index="${node.index}" title="${escapeHtml(headingText(node.text))}">${escapeHtml(headingText(node.text))}</button>
        </div>
        ${has && !closed ? `<ul>${walk(node.children, [...ancestors, node.key])}</ul>` : ''}</li>`;
    }).join('');
    parents.clear();
    const markup = walk(nodes, []);
    host.querySelector('.outline-tree').innerHTML = `<ul>${markup}</ul>`;
  }

  host.addEventListener('click', (event) => {
    const toggle = event.target.closest('[data-toggle]');
    if (toggle) {
      const key = toggle.dataset.toggle;
      if (collapsed.has(key)) collapsed.delete(key); else collapsed.add(key);
      draw();
      return;
    }
    const link = event.target.closest('.outline-link');
    if (link) onSelect(Number(link.dataset.index));
    const all = event.target.closest('[data-outline-all]');
    if (all) {
      const walkAll = (list) => list.forEach((n) => { if (n.children.length) { if (all.dataset.outlineAll === 'collapse') collapsed.add(n.key); else collapsed.delete(n.key); walkAll(n.children); } });
      walkAll(nodes);
      draw();
    }
  });

  return {
    // Redraws only when the heading list changed.
    update(headings) {
      const next = JSON.stringify(headings.map((h) => [h.level, h.text]));
      if (next === signature) return false;
      signature = next;
      nodes = buildOutlineTree(headings);
      host.hidden = headings.length === 0;
      draw();
      return true;
    },
    setActive(index) {
      if (index === active) return;
      active = index;
      for (const key of parents.get(index) ?? []) collapsed.delete(key);
      draw();
    },
    get collapsed() { return collapsed; },
  };
}
