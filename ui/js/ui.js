// Page helpers: icons, escaping, page headers, empty, error and loading states, pagination, a
// few formatters, and the error display (formatError, errorHtml) that turns any error the page
// meets into localized text or markup without secrets.
import { ICONS } from './icons.js';
import { validCode } from './api.js';
import { escapeText, html, isMessage, label, renderText, text, t } from './i18n.js';

export function icon(name, size = 18) {
  const s = typeof size === 'number' && Number.isFinite(size) ? Math.min(32, Math.max(12, size)) : 18;
  const body = ICONS[name] ?? ICONS.file;
  return `<svg class="icon" width="${s}" height="${s}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.65" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`;
}

export function drawIcons(root = document) {
  root.querySelectorAll('[data-icon]').forEach((el) => {
    const size = Number(el.getAttribute('data-icon-size')) || 18;
    const name = el.getAttribute('data-icon');
    const markup = icon(name, size);
    if (el.tagName === 'BUTTON' && el.querySelector(':scope > :not(svg)')) {
      el.querySelector(':scope > svg.icon')?.remove();
      el.insertAdjacentHTML('afterbegin', markup);
    } else {
      el.innerHTML = markup;
    }
  });
}

export function escapeHtml(value) {
  if (isMessage(value)) return html(value.$i18n, value.params);
  return escapeText(value);
}

export function cssEscape(value) {
  if (window.CSS?.escape) return window.CSS.escape(String(value));
  return String(value).replace(/[^\w\-\u00a0-\uffff]/g, (c) => `\\${c}`);
}

// --- Safe parameters -------------------------------------------------------------------------

const SECRET_NAME = /(token|secret|password|authorization|credential|api.?key)/i;
const REDACTIONS = [
  [/(https?:\/\/)[^\s/@]+@/gi, '$1[redacted]@'],
  [/([?&](?:access[_-]?token|refresh[_-]?token|client[_-]?secret|token|secret|password|api[_-]?key)=)[^&#\s]*/gi, '$1[redacted]'],
  [/((?:authorization|token|secret|password|api[_-]?key)\s*[:=]\s*(?:bearer\s+)?)("[^"]*"|'[^']*'|[^\s,;]+)/gi, '$1[redacted]'],
  [/Bearer\s+[A-Za-z0-9._~+/=-]+/gi, 'Bearer [redacted]'],
  [/eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+/g, '[redacted]'],
];

export function redactText(value) {
  let s = String(value);
  for (const [re, rep] of REDACTIONS) s = s.replace(re, rep);
  return s;
}

function safeValue(v) {
  if (isMessage(v)) return text(v.$i18n, safeParams(v.params));
  if (Array.isArray(v)) return v.map(safeValue).filter((x) => x !== undefined);
  if (typeof v === 'number' || typeof v === 'boolean') return v;
  if (typeof v === 'string') return redactText(v);
  return undefined;
}

export function safeParams(params) {
  const out = {};
  if (!params || typeof params !== 'object') return out;
  for (const [k, v] of Object.entries(params)) {
    if (SECRET_NAME.test(k)) continue;
    const s = safeValue(v);
    if (s !== undefined) out[k] = s;
  }
  return out;
}

// --- Error display ---------------------------------------------------------------------------

const GENERIC = 'gui.error.operation_incomplete';

function parseStringError(value) {
  try {
    const parsed = JSON.parse(value);
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export function formatError(error) {
  if (typeof error === 'string') {
    const parsed = parseStringError(error);
    return parsed ? formatError(parsed) : text(GENERIC);
  }
  if (error === null || error === undefined) return text(GENERIC);
  if (isMessage(error)) return text(error.$i18n, safeParams(error.params));
  const detail = error.error && typeof error.error === 'object' ? error.error : error;
  const params = safeParams(detail.params ?? error.params);
  const message = typeof detail.message_key === 'string' ? text(detail.message_key, params) : text(GENERIC);
  if (typeof detail.next_step_key === 'string') {
    // Most messages are clauses without an end mark; the next step then starts a new sentence.
    const ended = /[.!?\u3002\uff01\uff1f\u2026]$/u.test(t(message.$i18n, message.params).trim());
    const template = ended ? 'gui.error.with_next_step' : 'gui.error.with_next_step_after_clause';
    return text(template, { message, next_step: text(detail.next_step_key, params) });
  }
  return message;
}

export function errorHtml(error) {
  if (typeof error === 'string' || error === null || error === undefined || isMessage(error)) {
    if (typeof error === 'string') {
      const parsed = parseStringError(error);
      if (parsed) return errorHtml(parsed);
    }
    return renderText(formatError(error));
  }
  const detail = error.error && typeof error.error === 'object' ? error.error : error;
  const summary = renderText(formatError(error));
  if (!validCode(detail.code)) return summary;
  return `${summary}<details class="error-diagnostics"><summary>${html('gui.ux.shell.diagnostic_details')}</summary>` +
    `<div>${html('gui.ux.shell.diagnostic_code', { code: detail.code })}</div></details>`;
}

// --- Building blocks -------------------------------------------------------------------------

export function pageHeader(title, description = '', actions = '') {
  return `<header class="page-header"><div><h1 class="page-title">${escapeHtml(title)}</h1>` +
    (description ? `<p class="page-desc">${escapeHtml(description)}</p>` : '') + '</div>' +
    (actions ? `<div class="page-actions">${actions}</div>` : '') + '</header>';
}

export function localizedPageHeader(titleKey, descriptionKey = '', actions = '') {
  return pageHeader(text(titleKey), descriptionKey ? text(descriptionKey) : '', actions);
}

export function emptyState(title, description = '', actions = '', iconName = 'file', options = {}) {
  if (options.compact) {
    const tag = options.listItem ? 'li' : 'div';
    return `<${tag} class="empty-state empty-state--compact">${escapeHtml(title)}</${tag}>`;
  }
  return `<section class="empty-state">${icon(iconName, 28)}<h2>${escapeHtml(title)}</h2>` +
    (description ? `<p>${escapeHtml(description)}</p>` : '') + (actions ? `<div class="page-actions" style="justify-content:center">${actions}</div>` : '') + '</section>';
}

export function errorState(error, titleOrOptions = {}, actions = '') {
  const options = typeof titleOrOptions === 'object' && !isMessage(titleOrOptions) ? titleOrOptions : { title: titleOrOptions };
  const title = options.title ?? text('gui.error.unable_to_load');
  const retry = actions || (options.actionLabelKey
    ? `<button class="btn error-state-retry" type="button">${html(options.actionLabelKey)}</button>` : '');
  return `<section class="empty-state error-state" role="alert">${icon('alert-circle', 28)}<h2>${escapeHtml(title)}</h2>` +
    `<div>${errorHtml(error)}</div>${retry ? `<div class="page-actions" style="justify-content:center">${retry}</div>` : ''}</section>`;
}

export function loadingState(message = text('gui.loading')) {
  return `<div class="loading-state" role="status"><span class="spinner"></span><span>${escapeHtml(message)}</span></div>`;
}

export function renderPagination(page, pageSize, total, options = {}) {
  const prefix = options.prefix ?? 'pagi';
  const sizes = options.sizes ?? [10, 20, 50];
  const totalPages = Math.max(1, Math.ceil(total / Math.max(1, pageSize)));
  const current = Math.min(Math.max(1, page), totalPages);
  const opts = sizes.map((s) => `<option value="${s}"${s === pageSize ? ' selected' : ''}>${escapeText(t('gui.pagination.per_page', { size: s }))}</option>`).join('');
  return `<div class="pagination">${html('gui.pagination.total', { total })}` +
    `<select id="${prefix}-size" class="select-sm">${opts}</select>` +
    `<button id="${prefix}-prev" class="btn btn-sm" type="button"${current <= 1 ? ' disabled' : ''}>${icon('chevron-left', 14)}</button>` +
    `<span class="tabular">${html('gui.pagination.page_info', { page: current, totalPages })}</span>` +
    `<button id="${prefix}-next" class="btn btn-sm" type="button"${current >= totalPages ? ' disabled' : ''}>${icon('chevron-right', 14)}</button></div>`;
}

export function formatTokenRange(min, max) {
  const round = (v) => {
    const n = Math.max(0, Number(v) || 0);
    return n >= 1000 ? Math.round(n / 100) * 100 : Math.round(n / 10) * 10;
  };
  const fmt = (n) => new Intl.NumberFormat(document.documentElement.lang || undefined).format(n);
  return text('gui.common.token_range', { min: fmt(round(min)), max: fmt(round(max)) });
}

export function visionProviders(providers = []) {
  return (providers ?? []).filter((p) => p?.supportsVision === true || p?.supports_vision === true);
}

export function modelOptions(providers = [], active = null, withModelData = false) {
  const labelOf = (p) => p.model_name ?? p.name ?? '';
  const counts = new Map();
  for (const p of providers) counts.set(labelOf(p), (counts.get(labelOf(p)) ?? 0) + 1);
  return providers.map((p) => {
    let l = labelOf(p);
    if (counts.get(l) > 1 && p.name && p.name !== l) l += `（${p.name}）`;
    const value = p.id ?? p.provider_id;
    const data = withModelData ? ` data-model="${escapeText(p.model_name ?? '')}"` : '';
    return `<option value="${escapeText(value)}"${value === active ? ' selected' : ''}${data}>${escapeText(l)}</option>`;
  }).join('');
}

export function pushOutcomeVerdict(outcome = {}) {
  const params = {
    wiki_article_id: outcome.wiki_article_id ?? '-',
    operation_result: outcome.operation_result,
    save_status: outcome.save_status,
    index_status: outcome.index_status,
  };
  const r = outcome.operation_result;
  if ((r === 'created' || r === 'updated') && outcome.save_status === 'saved' && outcome.wiki_article_id) {
    if (outcome.index_status === 'ready') {
      return { tone: 'success', message: text(`gui.push_review.push_completed_${r}`, params) };
    }
    return { tone: 'warning', message: text('gui.ux.shell.push_saved_index_not_ready', params) };
  }
  if (r === 'skipped') return { tone: 'info', message: text('gui.push_review.push_skipped_identical_content', params) };
  if (r === 'verified' && outcome.save_status === 'saved') return { tone: 'info', message: text('gui.push_review.push_verified_existing_article', params) };
  if (r === 'cancelled') return { tone: 'warning', message: text('gui.push_review.push_cancelled_no_write', params) };
  return { tone: 'warning', message: text('gui.push_review.push_unconfirmed_status', params) };
}

export { label };
