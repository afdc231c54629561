// Fuzz target of the page's Markdown renderer for Jazzer.js (see scripts/fuzz-page): any text,
// rendered as a document and as chat text, gives markup that the oracle accepts, and rendering
// never throws.
import { renderMarkdown, renderInline } from '../../../ui/js/markdown.js';
import { markupViolation } from './markup_oracle.mjs';

const decoder = new TextDecoder('utf-8');

export function fuzz(data) {
  const text = decoder.decode(data);
  const assets = [{ name: 'pic.png', mime: 'image/png', data_url: 'data:image/png;base64,AA' }];
  for (const html of [
    renderMarkdown(text, assets),
    renderMarkdown(text, [], { mode: 'chat' }),
    renderInline(text),
  ]) {
    const violation = markupViolation(html);
    if (violation) throw new Error(`renderer made ${violation}`);
  }
}
