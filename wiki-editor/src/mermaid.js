// Diagrams: Mermaid with strict security and no HTML labels. Renders run one at a time because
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

let queue = Promise.resolve();
let sequence = 0;

export function validateMermaidSource(source, { isDark = false } = {}) {
  const text = normalizeMermaidSource(source);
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
      return { ok: true, svg };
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
