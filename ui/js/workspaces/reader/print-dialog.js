// The reader's print and PDF dialog (a connected account only): the version to print, whether
// the cover and a table of contents go in, whether code wraps, and an A4 preview that follows
// every change. "Print" closes the dialog and "preview" keeps it open; both hand a standalone
// page of the chosen version to the system's print dialog. The choices are kept for next time.
import { Api } from '../../api.js';
import { buildStandaloneHtml, printHtmlAsPdf } from '../../document-export.js';
import { getLocale, html, t } from '../../i18n.js';
import { extractHeadings, neutralizeImages, renderMarkdown } from '../../markdown.js';
import { store } from '../../store.js';
import { escapeHtml, formatError, icon } from '../../ui.js';

const PREFS_KEY = 'lorvex:print:prefs';

export function readPrintPrefs() {
  let stored = {};
  try { stored = JSON.parse(localStorage.getItem(PREFS_KEY) ?? '{}') ?? {}; } catch { stored = {}; }
  return {
    includeCover: stored.includeCover !== false,
    includeToc: stored.includeToc === true,
    codeWrap: stored.codeWrap !== false,
  };
}
function writePrintPrefs(prefs) {
  try { localStorage.setItem(PREFS_KEY, JSON.stringify(prefs)); } catch { /* private mode */ }
}

// The body of a version as printable markup, with its headings (levels 1..6) for the contents.
export function printableBody(markdown, assets) {
  const tpl = document.createElement('template');
  tpl.innerHTML = renderMarkdown(markdown ?? '', assets ?? [], { mode: 'document' });
  neutralizeImages(tpl.content, { keepDataUrls: true });
  const box = document.createElement('div');
  box.append(tpl.content);
  const headings = extractHeadings(markdown ?? '').map((h) => ({ ...h, level: Math.min(6, Math.max(1, h.level)) }));
  return { markup: box.innerHTML, headings };
}

export function openPrintDialog({ docId, title, versions, currentNo, liveMarkdown, assets, coverDataUrl }) {
  document.getElementById('reader-print-dialog')?.remove();
  const prefs = readPrintPrefs();
  const el = document.createElement('dialog');
  el.id = 'reader-print-dialog';
  el.className = 'modal-card print-dialog';
  const check = (name, key, on) =>
    `<label class="check"><input type="checkbox" name="${name}"${on ? ' checked' : ''}> <span>${html(key)}</span></label>`;
  el.innerHTML = `<div class="modal-header"><h2 class="modal-title">${html('gui.document_reader.print')}</h2>
      <button type="button" class="btn btn-icon btn-ghost" data-close aria-label="${escapeHtml(t('gui.close'))}">${icon('x', 16)}</button></div>
    <div class="modal-body print-body">
      <div class="print-options">
        <label class="field-label" for="print-version">${html('gui.document_reader.version')}</label>
        <select id="print-version">${(versions ?? []).map((v) => `<option value="${v.version_no}"${v.version_no === currentNo ? ' selected' : ''}>v${escapeHtml(v.version_no)}</option>`).join('')}</select>
        ${check('includeCover', 'gui.document_reader.print_include_cover', prefs.includeCover)}
        ${check('includeToc', 'gui.document_reader.print_include_toc', prefs.includeToc)}
        ${check('codeWrap', 'gui.document_reader.print_code_wrap', prefs.codeWrap)}
      </div>
      <div class="print-preview"><div class="print-sheet" id="print-sheet"></div></div>
    </div>
    <div class="modal-footer">
      <button type="button" class="btn" data-act="preview">${html('gui.document_reader.print_preview')}</button>
      <button type="button" class="btn btn-primary" data-act="print">${icon('printer', 16)} ${html('gui.document_reader.print_now')}</button>
    </div>`;
  document.body.appendChild(el);
  const $ = (s) => el.querySelector(s);
  const close = () => { if (el.open) el.close(); el.remove(); };
  el.addEventListener('cancel', (e) => { e.preventDefault(); close(); });
  $('[data-close]').addEventListener('click', close);

  const choices = () => ({
    includeCover: $('[name="includeCover"]').checked,
    includeToc: $('[name="includeToc"]').checked,
    codeWrap: $('[name="codeWrap"]').checked,
  });
  const bodies = new Map();
  const markdownOf = async (no) => {
    if (no === currentNo) return liveMarkdown();
    if (!bodies.has(no)) {
      try {
        bodies.set(no, (await Api.docsView({ documentId: docId, versionNo: no }))?.markdown ?? '');
      } catch (error) {
        store.toast(formatError(error), 'error');
        bodies.set(no, '');
      }
    }
    return bodies.get(no);
  };
  const page = async () => {
    const no = Number($('#print-version').value) || currentNo;
    const c = choices();
    const { markup, headings } = printableBody(await markdownOf(no), assets);
    return buildStandaloneHtml(markup, `${title} v${no}`, getLocale?.() || 'zh-CN', {
      codeWrap: c.codeWrap,
      headings: c.includeToc ? headings : undefined,
      coverDataUrl: c.includeCover ? coverDataUrl : undefined,
    });
  };
  let serial = 0;
  const preview = async () => {
    const mine = ++serial;
    const c = choices();
    writePrintPrefs(c);
    const no = Number($('#print-version').value) || currentNo;
    const { markup, headings } = printableBody(await markdownOf(no), assets);
    if (mine !== serial || !el.isConnected) return;
    const toc = c.includeToc && headings.length
      ? `<nav class="print-toc"><h3>${html('gui.document_reader.print_toc_title')}</h3><ol>${headings.map((h) =>
        `<li style="padding-left:${(h.level - 1) * 14}px">${escapeHtml(h.text)}</li>`).join('')}</ol></nav>` : '';
    const sheet = $('#print-sheet');
    sheet.classList.toggle('print-code-wrap', c.codeWrap);
    sheet.innerHTML = `<header class="print-sheet-header">${escapeHtml(title)} · v${escapeHtml(no)}</header>` +
      (c.includeCover && coverDataUrl ? `<figure class="print-cover"><img src="${escapeHtml(coverDataUrl)}" alt=""></figure>` : '') +
      `${toc}<article class="print-sheet-body">${markup}</article>`;
  };
  for (const input of el.querySelectorAll('input, select')) input.addEventListener('change', preview);
  const run = async (keepOpen) => {
    try {
      const standalone = await page();
      if (!keepOpen) close();
      await printHtmlAsPdf(standalone);
    } catch (error) { store.toast(formatError(error), 'error'); }
  };
  $('[data-act="print"]').addEventListener('click', () => run(false));
  $('[data-act="preview"]').addEventListener('click', () => run(true));
  el.showModal();
  preview();
  return el;
}
