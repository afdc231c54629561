// Previews of a document's original file, drawn in the page from the file's bytes: PDF pages by
// pdf.js (no eval, no XFA; cmaps, fonts, wasm and colour profiles from the page's own files) and
// Word files by docx-preview in a shadow root (images inlined, links disabled, embedded HTML
// parts in sandboxed frames under a policy of their own). Nothing is fetched from outside the
// page. A page source answers page(index, size) with { node, count }
// or null; failed library loads and failed pages are forgotten so they can be asked again.
import { Api } from './api.js';
import { t } from './i18n.js';
import { escapeHtml } from './ui.js';
import { openSlideDialog, documentSlides, PPTX_MIME } from './slide-view.js';

const PDF_BASE = new URL('../vendor/pdfjs/', import.meta.url).href;
const PDF_WIDTHS = { thumb: 480, full: 1100, fullscreen: 1600 };
const DRAWABLE = new Set(['pdf', 'docx', 'pptx']);

let pdfjsLoad = null;
function loadPdfjs() {
  if (!pdfjsLoad) {
    pdfjsLoad = import('../vendor/pdfjs/pdf.min.mjs').then((lib) => {
      lib.GlobalWorkerOptions.workerSrc = `${PDF_BASE}pdf.worker.min.mjs`;
      return lib;
    }).catch((error) => {
      pdfjsLoad = null;
      throw error;
    });
  }
  return pdfjsLoad;
}

function loadScriptOnce(src, globalName) {
  if (globalThis[globalName]) return Promise.resolve(globalThis[globalName]);
  return new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = src;
    script.onload = () => (globalThis[globalName] ? resolve(globalThis[globalName]) : reject(new Error(`${globalName} missing`)));
    script.onerror = () => { script.remove(); reject(new Error(`failed to load ${src}`)); };
    document.head.append(script);
  });
}

let docxLoad = null;
function loadDocxPreview() {
  if (!docxLoad) {
    // docx-preview's UMD build reads JSZip from the global scope.
    docxLoad = loadScriptOnce(new URL('../vendor/jszip/jszip.min.js', import.meta.url).href, 'JSZip')
      .then(() => loadScriptOnce(new URL('../vendor/docx-preview/docx-preview.min.js', import.meta.url).href, 'docx'))
      .catch((error) => {
        docxLoad = null;
        throw error;
      });
  }
  return docxLoad;
}

function toBytes(raw) {
  if (raw instanceof Uint8Array) return raw;
  if (raw instanceof ArrayBuffer) return new Uint8Array(raw);
  if (Array.isArray(raw)) return Uint8Array.from(raw);
  if (typeof raw === 'string') {
    const bin = atob(raw);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  throw new Error('unreadable original bytes');
}

// A source over a PDF: the document is opened once; pages are cached per index and size.
export function pdfPages(loadBytes) {
  let opened = null;
  const cache = new Map();
  const open = () => {
    if (!opened) {
      opened = (async () => {
        const lib = await loadPdfjs();
        const data = toBytes(await loadBytes());
        return lib.getDocument({
          data, isEvalSupported: false, enableXfa: false,
          cMapUrl: `${PDF_BASE}cmaps/`, cMapPacked: true, standardFontDataUrl: `${PDF_BASE}standard_fonts/`,
          wasmUrl: `${PDF_BASE}wasm/`, iccUrl: `${PDF_BASE}iccs/`,
        }).promise;
      })().catch((error) => {
        opened = null;
        throw error;
      });
    }
    return opened;
  };
  return {
    kind: 'pdf',
    page(index, size = 'full') {
      const key = `${index}:${size}`;
      if (!cache.has(key)) {
        const job = (async () => {
          const pdf = await open();
          if (index < 0 || index >= pdf.numPages) return null;
          const page = await pdf.getPage(index + 1);
          const base = page.getViewport({ scale: 1 });
          const ratio = Math.min(2, globalThis.devicePixelRatio || 1);
          const viewport = page.getViewport({ scale: (PDF_WIDTHS[size] ?? PDF_WIDTHS.full) * ratio / base.width });
          const canvas = document.createElement('canvas');
          canvas.width = Math.ceil(viewport.width);
          canvas.height = Math.ceil(viewport.height);
          canvas.className = 'original-page original-page-pdf';
          canvas.style.aspectRatio = `${canvas.width} / ${canvas.height}`;
          await page.render({ canvasContext: canvas.getContext('2d'), canvas, viewport }).promise;
          return { node: canvas, count: pdf.numPages };
        })();
        cache.set(key, job);
        job.catch(() => cache.delete(key));
      }
      return cache.get(key).then((r) => (r ? { node: r.node.cloneNode ? cloneCanvas(r.node) : r.node, count: r.count } : null));
    },
  };
}

function cloneCanvas(canvas) {
  const copy = document.createElement('canvas');
  copy.width = canvas.width;
  copy.height = canvas.height;
  copy.className = canvas.className;
  copy.style.aspectRatio = canvas.style.aspectRatio;
  copy.getContext('2d').drawImage(canvas, 0, 0);
  return copy;
}

// An HTML part embedded in a Word file (an "alt chunk") is drawn by docx-preview in a frame of
// its own from the part's markup. Written by whoever wrote the file, it runs nothing and loads
// nothing from outside: the frame is sandboxed with no permission at all (no scripts, an opaque
// origin, no forms, popups or navigation), and the markup starts with a policy that allows only
// inline styles and images and fonts carried in the file as data: addresses, so a remote image
// or style sheet cannot tell its author that the file was opened.
export const ALT_CHUNK_POLICY =
  "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:; " +
  "form-action 'none'; base-uri 'none'";

export function confineAltChunk(frame) {
  const markup = frame.getAttribute('srcdoc') ?? '';
  frame.setAttribute('sandbox', '');
  frame.setAttribute('referrerpolicy', 'no-referrer');
  frame.removeAttribute('src');
  frame.removeAttribute('allow');
  frame.setAttribute('srcdoc',
    `<meta http-equiv="Content-Security-Policy" content="${ALT_CHUNK_POLICY}">` +
    '<meta name="referrer" content="no-referrer">' + markup);
}

// A source over a Word file: one page, rendered into a shadow root and scaled to the frame.
export function docxPages(loadBytes) {
  let rendered = null;
  const render = () => {
    if (!rendered) {
      rendered = (async () => {
        const docx = await loadDocxPreview();
        const data = toBytes(await loadBytes());
        const host = document.createElement('div');
        host.style.cssText = 'position:fixed;left:-20000px;top:0;width:1000px';
        document.body.append(host);
        const shadow = host.attachShadow({ mode: 'open' });
        const body = document.createElement('div');
        shadow.append(body);
        try {
          await docx.renderAsync(data, body, body, {
            inWrapper: true, breakPages: true, renderHeaders: true, renderFooters: true, renderFootnotes: true,
            useBase64URL: true, ignoreLastRenderedPageBreak: true, experimental: false,
          });
          for (const a of body.querySelectorAll('a[href]')) a.removeAttribute('href');
          for (const frame of body.querySelectorAll('iframe')) confineAltChunk(frame);
          return { markup: body.innerHTML, styles: [...shadow.querySelectorAll('style')].map((s) => s.textContent).join('\n') };
        } finally {
          host.remove();
        }
      })().catch((error) => {
        rendered = null;
        throw error;
      });
    }
    return rendered;
  };
  return {
    kind: 'docx',
    async page(index, size = 'full') {
      if (index !== 0) return null;
      const { markup, styles } = await render();
      const frame = document.createElement('div');
      frame.className = `original-page original-page-docx original-page-${size}`;
      const shadow = frame.attachShadow({ mode: 'open' });
      // Rendered by docx-preview from the file; links were disabled and images are data URLs.
      const scaler = document.createElement('div');
      scaler.className = 'docx-scaler';
      scaler.innerHTML = `<style>${styles}\n.docx-scaler{transform-origin:0 0}.docx-wrapper{background:transparent;padding:0}</style>${markup}`;
      shadow.append(scaler);
      const fit = () => {
        const width = frame.clientWidth;
        const natural = scaler.scrollWidth || 816;
        if (width > 0 && natural > 0) {
          const scale = Math.min(1, width / natural);
          scaler.style.transform = `scale(${scale})`;
          frame.style.height = size === 'thumb' ? `${Math.round(width / 0.78)}px` : `${Math.ceil(scaler.scrollHeight * scale)}px`;
        }
      };
      new ResizeObserver(fit).observe(frame);
      return { node: frame, count: 1 };
    },
  };
}

export function previewableFile(mime) {
  return mime === PPTX_MIME || mime === 'application/pdf';
}

export function chatFilePages(fileId, mime) {
  const load = () => Api.chatFileOriginalBytes({ fileId });
  return mime === 'application/pdf' ? pdfPages(load) : null;
}

export function originalPages(kind, loadBytes, docId) {
  if (kind === 'pdf') return pdfPages(loadBytes);
  if (kind === 'docx') return docxPages(loadBytes);
  if (kind === 'pptx') return documentSlides(docId);
  return null;
}

// Shows the buttons only when the original is drawable and its first page renders.
export async function mountDocumentOriginalButtons(buttons, { docId, title, onReveal, isCurrent } = {}) {
  const list = Array.isArray(buttons) ? buttons : [buttons].filter(Boolean);
  for (const b of list) b.hidden = true;
  let info;
  try {
    info = await Api.documentOriginalInfo({ docId });
  } catch {
    return null; // an original that cannot be read leaves the buttons hidden
  }
  if (!info || !DRAWABLE.has(info.kind) || (isCurrent && !isCurrent())) return null;
  const source = originalPages(info.kind, () => Api.documentOriginalBytes({ docId }), docId);
  let first;
  try {
    first = await source.page(0, 'thumb');
  } catch {
    return null;
  }
  if (!first || (isCurrent && !isCurrent())) return null;
  for (const b of list) {
    b.hidden = false;
    const label = first.count > 1 ? t('gui.document_reader.view_original_pages', { count: first.count }) : t('gui.document_reader.view_original');
    b.innerHTML = escapeHtml(label);
    b.onclick = () => openSlideDialog({
      title,
      source,
      actions: onReveal ? [{ label: t('gui.slide.reveal_original'), run: onReveal }] : [],
    });
  }
  return source;
}
