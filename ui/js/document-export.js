// Standalone HTML export and printing of a rendered document: a safe file name, one complete
// page (fixed light stylesheet, optional cover and table of contents, then the body) and the
// print path through a hidden frame, whose print dialog also offers saving as PDF.
//
// Invariants: the title and headings are escaped here; the body is markup the page rendered
// itself and is inserted as given; the exported page loads nothing from elsewhere (the
// stylesheet is inline and the cover, when present, is a data address).

import { escapeText } from './format.js';

export function sanitizeExportFileName(title) {
  const cleaned = String(title ?? '').trim()
    .replace(/[<>:"/\\|?*\u0000-\u001f\u007f]/g, '_')
    .replace(/[. ]+$/, '');
  return cleaned === '' ? 'document' : cleaned;
}

const EXPORT_STYLE = `
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 0; background: #ffffff; color: #1f2328; font: 15px/1.7 system-ui, -apple-system, "Segoe UI", "Noto Sans", "PingFang SC", "Microsoft YaHei", sans-serif; }
.export-page { max-width: 840px; margin: 0 auto; padding: 32px 24px 64px; }
.export-print-header { display: none; }
.export-cover { margin: 0 0 24px; text-align: center; }
.export-cover img { max-width: 100%; max-height: 420px; border-radius: 6px; }
.export-toc { margin: 0 0 32px; padding: 16px 20px; border: 1px solid #d0d7de; border-radius: 6px; background: #f6f8fa; }
.export-toc ol { list-style: none; margin: 0; padding: 0; }
.export-toc li { margin: 2px 0; }
.export-toc a { color: #0969da; text-decoration: none; }
h1, h2, h3, h4, h5, h6 { line-height: 1.3; margin: 1.4em 0 0.6em; break-after: avoid; page-break-after: avoid; }
p, ul, ol, blockquote, table, pre { margin: 0 0 1em; }
a { color: #0969da; }
img { max-width: 100%; }
blockquote { margin-left: 0; padding: 0 1em; color: #57606a; border-left: 4px solid #d0d7de; }
table { border-collapse: collapse; width: 100%; }
th, td { border: 1px solid #d0d7de; padding: 6px 10px; text-align: left; vertical-align: top; }
th { background: #f6f8fa; }
thead { display: table-header-group; }
tr { break-inside: avoid; page-break-inside: avoid; }
code { font-family: ui-monospace, "SFMono-Regular", Menlo, Consolas, monospace; font-size: 0.9em; background: #f6f8fa; padding: 0.1em 0.3em; border-radius: 4px; }
pre { background: #f6f8fa; padding: 12px 16px; border-radius: 6px; overflow-x: auto; }
pre code { background: none; padding: 0; }
body.export-code-wrap pre, body.export-code-wrap pre code { white-space: pre-wrap; word-break: break-word; }
.mermaid, .diagram, svg { break-inside: avoid; page-break-inside: avoid; }
.diagram-actions, .mermaid-actions, .code-copy, .copy-code, button { display: none !important; }
@page { size: A4 portrait; margin: 15mm; }
@media print {
  .export-page { max-width: none; padding: 0; }
  .export-print-header { display: block; font-size: 11px; color: #57606a; border-bottom: 1px solid #d0d7de; margin-bottom: 16px; padding-bottom: 4px; }
}
`;

function tocMarkup(headings) {
  const list = (Array.isArray(headings) ? headings : []).filter((h) => h && String(h.text ?? '').trim() !== '');
  if (list.length === 0) return '';
  const items = list.map((h) => {
    const level = Math.min(6, Math.max(1, Number(h.level) || 1));
    const label = escapeText(h.text);
    const target = h.id ? `<a href="#${escapeText(h.id)}">${label}</a>` : label;
    return `<li style="padding-left:${(level - 1) * 16}px">${target}</li>`;
  }).join('');
  return `<nav class="export-toc"><ol>${items}</ol></nav>`;
}

// options: `coverDataUrl` (a data: address; anything else is ignored), `headings` (each `level`,
// `text`, optional `id`) for the table of contents, `codeWrap` (default true).
export function buildStandaloneHtml(bodyHtml, title, lang, options = {}) {
  const name = String(title ?? '').trim() === '' ? 'document' : String(title).trim();
  const language = /^[A-Za-z]{2,3}(?:-[A-Za-z0-9]{2,8})*$/.test(String(lang ?? '')) ? lang : 'en';
  const codeWrap = options.codeWrap !== false;
  const cover = typeof options.coverDataUrl === 'string' && /^data:image\//i.test(options.coverDataUrl)
    ? `<figure class="export-cover"><img src="${escapeText(options.coverDataUrl)}" alt=""></figure>` : '';
  return '<!DOCTYPE html>\n' +
    `<html lang="${escapeText(language)}"><head><meta charset="utf-8">` +
    '<meta name="viewport" content="width=device-width, initial-scale=1">' +
    `<title>${escapeText(name)}</title><style>${EXPORT_STYLE}</style></head>` +
    `<body${codeWrap ? ' class="export-code-wrap"' : ''}><main class="export-page">` +
    `<header class="export-print-header">${escapeText(name)}</header>` +
    `${cover}${tocMarkup(options.headings)}<article class="export-body">${String(bodyHtml ?? '')}</article>` +
    '</main></body></html>';
}

// Loads the page into a hidden zero-sized frame and opens the system print dialog from it; the
// frame goes away one second after printing ends. Resolves when the dialog was opened.
export function printHtmlAsPdf(html) {
  return new Promise((resolve, reject) => {
    const frame = document.createElement('iframe');
    frame.setAttribute('aria-hidden', 'true');
    frame.tabIndex = -1;
    frame.style.cssText = 'position:fixed;right:0;bottom:0;width:0;height:0;border:0;visibility:hidden';
    let done = false;
    const cleanup = () => setTimeout(() => frame.remove(), 1000);
    frame.addEventListener('load', () => {
      if (done) return;
      done = true;
      const win = frame.contentWindow;
      if (!win) {
        frame.remove();
        reject(new Error('print frame unavailable'));
        return;
      }
      win.addEventListener('afterprint', cleanup, { once: true });
      try {
        win.focus();
        win.print();
        resolve(true);
      } catch (error) {
        frame.remove();
        reject(error);
      }
    }, { once: true });
    frame.srcdoc = String(html ?? '');
    document.body.appendChild(frame);
  });
}
