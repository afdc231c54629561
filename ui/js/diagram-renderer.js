// The queued diagram renderer: one Mermaid render at a time, because Mermaid keeps its
// configuration globally and concurrent light and dark renders would borrow each other's theme.
// Settings that decide safety are locked against directives inside a diagram.
import { supportedDiagramType } from './diagram-policy.js';

const LOCKED = ['secure', 'securityLevel', 'startOnLoad', 'maxTextSize', 'suppressErrorRendering', 'htmlLabels'];

function token(element, name, fallback) {
  const value = getComputedStyle(element).getPropertyValue(name).trim();
  return value || fallback;
}

function themeVariables(element, isDark, fontFamily) {
  const primary = token(element, '--primary', '#2563eb');
  const success = token(element, '--success', '#16a34a');
  const warning = token(element, '--warning', '#d97706');
  const danger = token(element, '--danger', '#dc2626');
  const textColor = token(element, '--text', isDark ? '#e5e7eb' : '#1f2937');
  const soft = token(element, '--surface-soft', isDark ? '#1f2937' : '#f8fafc');
  const cycle = [primary, success, warning, danger];
  const pie = {};
  for (let i = 1; i <= 12; i++) pie[`pie${i}`] = cycle[(i - 1) % cycle.length];
  return {
    ...pie,
    fontFamily,
    background: soft,
    xyChart: { plotColorPalette: cycle.join(','), titleColor: textColor, xAxisLabelColor: textColor, yAxisLabelColor: textColor, xAxisTitleColor: textColor, yAxisTitleColor: textColor },
    pieTitleTextColor: textColor,
    pieLegendTextColor: textColor,
  };
}

export function createDiagramRenderer(loadMermaid) {
  let queue = Promise.resolve();
  let sequence = 0;
  function renderDiagram(source, { isDark = false, fontFamily = 'sans-serif', themeElement = document.documentElement } = {}) {
    // Colours are read when the request is made, not when its turn comes.
    const variables = themeVariables(themeElement, isDark, fontFamily);
    const run = async () => {
      if (!supportedDiagramType(source)) {
        const error = new Error('unsupported diagram type');
        error.code = 'UNSUPPORTED_DIAGRAM';
        throw error;
      }
      const mermaid = await loadMermaid();
      mermaid.initialize({
        startOnLoad: false, securityLevel: 'strict', suppressErrorRendering: true, htmlLabels: false,
        flowchart: { htmlLabels: false }, theme: isDark ? 'dark' : 'default', themeVariables: variables, secure: LOCKED,
      });
      const id = `lorvex-diagram-${Date.now().toString(36)}-${++sequence}`;
      const { svg } = await mermaid.render(id, source);
      return svg;
    };
    const result = queue.then(run, run);
    queue = result.catch(() => {});
    return result;
  }
  return { renderDiagram };
}
