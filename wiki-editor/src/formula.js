// Formulas: "$...$" inline and "$$...$$" display, checked and drawn by KaTeX in strict mode
// without trust, so a formula can neither run code nor reach outside the page.
import { loadKatex } from './libraries.js';

const MODES = new Set(['inline', 'display']);

function katexOptions(mode) {
  return { displayMode: mode === 'display', throwOnError: true, strict: 'error', trust: false, output: 'htmlAndMathml' };
}

export async function validateFormula(source, mode = 'inline') {
  const text = String(source ?? '');
  if (!text.trim()) throw new Error('empty formula');
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(text)) throw new Error('formula holds control characters');
  if (!MODES.has(mode)) throw new Error(`unknown formula mode: ${mode}`);
  const katex = await loadKatex();
  return katex.renderToString(text, katexOptions(mode));
}

// Draws one formula element (its data-formula holds the percent-encoded source).
export async function renderFormulaElement(node) {
  let katex;
  try {
    katex = await loadKatex();
  } catch {
    return false;
  }
  let source = '';
  try { source = decodeURIComponent(node.dataset.formula); } catch { source = node.dataset.formula; }
  const mode = node.dataset.mode === 'display' ? 'display' : 'inline';
  node.dataset.formulaDone = '1';
  try {
    katex.render(source, node, katexOptions(mode));
    return true;
  } catch (error) {
    node.textContent = mode === 'display' ? `$$${source}$$` : `$${source}$`;
    node.classList.add('wiki-formula-error');
    node.title = String(error?.message ?? error);
    return false;
  }
}

// Draws every formula element (data-formula holds the percent-encoded source) below root. A
// formula KaTeX refuses stays as its source text, marked as an error.
export async function enhanceKatex(root) {
  const nodes = [...(root?.querySelectorAll?.('[data-formula]:not([data-formula-done])') ?? [])];
  if (!nodes.length) return 0;
  let katex;
  try {
    katex = await loadKatex();
  } catch {
    return 0;
  }
  let drawn = 0;
  for (const node of nodes) {
    let source = '';
    try {
      source = decodeURIComponent(node.dataset.formula);
    } catch {
      source = node.dataset.formula;
    }
    const mode = node.dataset.mode === 'display' ? 'display' : 'inline';
    node.dataset.formulaDone = '1';
    try {
      katex.render(source, node, katexOptions(mode));
      drawn++;
    } catch (error) {
      node.textContent = mode === 'display' ? `$$${source}$$` : `$${source}$`;
      node.classList.add('wiki-formula-error');
      node.title = String(error?.message ?? error);
    }
  }
  return drawn;
}
