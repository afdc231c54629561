// Lazy loads of the page libraries that live beside this bundle under vendor/ (KaTeX, Mermaid).
// They stay separate files so the bundle stays small; a failed load is forgotten so the next
// use tries again.
const loads = new Map();

export function loadVendorModule(relative) {
  let pending = loads.get(relative);
  if (!pending) {
    const url = new URL(relative, import.meta.url).href;
    pending = import(/* @vite-ignore */ url).catch((error) => {
      loads.delete(relative);
      throw error;
    });
    loads.set(relative, pending);
  }
  return pending;
}

// KaTeX's stylesheet (with its fonts beside it) joins the page once, before the first formula.
function ensureKatexStyles() {
  const doc = globalThis.document;
  if (!doc || doc.getElementById('wiki-katex-styles')) return;
  const link = doc.createElement('link');
  link.id = 'wiki-katex-styles';
  link.rel = 'stylesheet';
  link.href = new URL('./katex/katex.min.css', import.meta.url).href;
  doc.head.append(link);
}

export const loadKatex = () => loadVendorModule('./katex/katex.mjs').then((m) => {
  ensureKatexStyles();
  return m.default ?? m;
});
export const loadMermaid = () => loadVendorModule('./mermaid/mermaid.esm.min.mjs').then((m) => m.default ?? m);
