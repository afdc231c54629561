// The footer of a chat answer: its pills (general-knowledge badge, tool summary, web sources,
// citations, cache use, passages sent), its toolbar (copy, regenerate, image downloads, save) and
// the collapsible panels the pills open; plus the tables of tool texts and icons the running turn
// and the model menu share. Everything here builds markup from data with every value escaped; the
// figures and titles are pure functions so they are tested without a page.
import { attr, getLocale, html, t, text } from '../../i18n.js';
import { escapeHtml, icon } from '../../ui.js';

// --- Tables ----------------------------------------------------------------------------------

// Icon and category per tool; unknown tools read as a wrench in the utility category.
export const TOOL_META = Object.freeze({
  knowledge_search: { icon: 'search', category: 'knowledge' },
  knowledge_user_search: { icon: 'search', category: 'knowledge' },
  find_documents: { icon: 'search', category: 'knowledge' },
  read_document: { icon: 'book-open', category: 'knowledge' },
  document_outline: { icon: 'list', category: 'knowledge' },
  vault_summary: { icon: 'library', category: 'knowledge' },
  table_query: { icon: 'table', category: 'knowledge' },
  answer_question: { icon: 'help-circle', category: 'knowledge' },
  submit_solution: { icon: 'check-circle', category: 'knowledge' },
  kb_read_section: { icon: 'book-open', category: 'edit' },
  kb_create: { icon: 'file-plus', category: 'edit' },
  kb_edit: { icon: 'edit-3', category: 'edit' },
  kb_delete: { icon: 'trash', category: 'edit' },
  knowledge_article_save: { icon: 'cloud', category: 'edit' },
  knowledge_category_list: { icon: 'tag', category: 'knowledge' },
  fill_scan: { icon: 'scan', category: 'fill' },
  fill_apply: { icon: 'edit', category: 'fill' },
  template_lookup: { icon: 'search', category: 'fill' },
  template_apply: { icon: 'file-plus', category: 'fill' },
  dataset_lookup: { icon: 'table', category: 'data' },
  crawler_plan: { icon: 'globe', category: 'data' },
  crawler_status: { icon: 'activity', category: 'data' },
  crawler_stop: { icon: 'stop', category: 'data' },
  web_search: { icon: 'globe', category: 'web' },
  web_fetch: { icon: 'link', category: 'web' },
  pdf_read: { icon: 'file', category: 'document' },
  ocr_recognize: { icon: 'scan', category: 'document' },
  qr_scan: { icon: 'scan', category: 'document' },
  generate_image: { icon: 'image', category: 'media' },
  generate_video: { icon: 'video', category: 'media' },
  generate_pdf: { icon: 'printer', category: 'media' },
  generate_pptx: { icon: 'layout-grid', category: 'media' },
  revise_pptx: { icon: 'layout-grid', category: 'media' },
  assemble_deck: { icon: 'layout-grid', category: 'media' },
  read_deck_slide: { icon: 'layout-grid', category: 'media' },
  calculator: { icon: 'calculator', category: 'utility' },
  unit_convert: { icon: 'scale', category: 'utility' },
  current_datetime: { icon: 'clock', category: 'utility' },
  text_codec: { icon: 'code', category: 'utility' },
  json_query: { icon: 'braces', category: 'utility' },
});
const UNKNOWN_TOOL_META = Object.freeze({ icon: 'wrench', category: 'utility' });

export function toolMeta(tool) {
  return TOOL_META[tool] ?? UNKNOWN_TOOL_META;
}

// The status line of a running tool; tools without their own text read gui.chat.tool_running.
export const TOOL_RUNNING_KEYS = Object.freeze({
  knowledge_search: 'gui.chat.tool_running.knowledge_search',
  knowledge_user_search: 'gui.chat.tool_running.knowledge_search',
  find_documents: 'gui.chat.tool_running.knowledge_search',
  read_document: 'gui.chat.tool_running.read_document',
  kb_read_section: 'gui.chat.tool_running.read_document',
  pdf_read: 'gui.chat.tool_running.read_document',
  web_search: 'gui.chat.tool_running.web_search',
  web_fetch: 'gui.chat.tool_running.web_fetch',
  calculator: 'gui.chat.tool_running.calculator',
  table_query: 'gui.chat.tool_running.table_query',
  dataset_lookup: 'gui.chat.tool_running.table_query',
  fill_scan: 'gui.chat.tool_running.fill_scan',
  template_lookup: 'gui.chat.tool_running.fill_scan',
  fill_apply: 'gui.chat.tool_running.drafting',
  template_apply: 'gui.chat.tool_running.drafting',
  kb_create: 'gui.chat.tool_running.drafting',
  kb_edit: 'gui.chat.tool_running.drafting',
  crawler_plan: 'gui.chat.tool_running.crawler_plan',
  qr_scan: 'gui.chat.tool_running.qr_scan',
  generate_image: 'gui.chat.tool_running.generate_media',
  generate_video: 'gui.chat.tool_running.generate_media',
  generate_pdf: 'gui.chat.tool_running.generate_file',
  generate_pptx: 'gui.chat.tool_running.generate_file',
  revise_pptx: 'gui.chat.tool_running.generate_file',
  assemble_deck: 'gui.chat.tool_running.generate_file',
});

export const WEB_TOOLS = Object.freeze(['web_search', 'web_fetch']);

// A degraded web step toasts by its reason; `default` covers every other reason.
export const WEB_DEGRADED_TOASTS = Object.freeze({
  key_not_configured: 'gui.chat.web_search_key_missing_toast',
  unauthorized: 'gui.chat.web_search_auth_failed_toast',
  rate_limited: 'gui.chat.web_search_rate_limited_toast',
  default: 'gui.chat.web_search_degraded_toast',
});

export const THINKING_EFFORT_KEYS = Object.freeze({
  off: { label: 'gui.chat.thinking_effort.off', desc: 'gui.chat.thinking_effort_desc.off' },
  on: { label: 'gui.chat.thinking_effort.on', desc: 'gui.chat.thinking_effort_desc.on' },
  low: { label: 'gui.chat.thinking_effort.low', desc: 'gui.chat.thinking_effort_desc.low' },
  medium: { label: 'gui.chat.thinking_effort.medium', desc: 'gui.chat.thinking_effort_desc.medium' },
  high: { label: 'gui.chat.thinking_effort.high', desc: 'gui.chat.thinking_effort_desc.high' },
  max: { label: 'gui.chat.thinking_effort.max', desc: 'gui.chat.thinking_effort_desc.max' },
});

// The thinking-effort segments of the model menu: only the known levels, in the order given.
export function thinkingSegmentedHtml(levels, active) {
  const known = (Array.isArray(levels) ? levels : []).filter((l) => THINKING_EFFORT_KEYS[l]);
  if (!known.length) return '';
  const buttons = known.map((level) => {
    const keys = THINKING_EFFORT_KEYS[level];
    const on = level === active;
    return `<button type="button" class="chat-thinking-seg${on ? ' is-active' : ''}" role="radio" aria-checked="${on}"` +
      ` tabindex="${on ? 0 : -1}" data-effort="${escapeHtml(level)}" ${attr('title', keys.desc)}>${html(keys.label)}</button>`;
  }).join('');
  return `<div class="chat-thinking-segments" role="radiogroup" ${attr('aria-label', 'gui.chat.thinking_effort_title')}>${buttons}</div>`;
}

// --- Pure helpers ----------------------------------------------------------------------------

function hasCatalogueText(key) {
  return t(key) !== key;
}

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

function formatCount(n) {
  try {
    return new Intl.NumberFormat(getLocale()).format(n);
  } catch {
    return String(n);
  }
}

// Shown for answers that neither were cancelled nor failed, with a cache figure over a prompt.
export function usageShown(message) {
  if (!message || message.status === 'cancelled' || message.status === 'failed') return false;
  const u = message.usage;
  return !!u && isNumber(u.cachedTokens) && isNumber(u.promptTokens) && u.promptTokens > 0;
}

export function usageFigures(usage) {
  const input = Math.max(0, Number(usage?.promptTokens) || 0);
  const cached = Math.min(Math.max(0, Number(usage?.cachedTokens) || 0), input);
  const output = Math.max(0, Number(usage?.completionTokens) || 0);
  const percent = input > 0 ? Math.round((100 * cached) / input) : 0;
  const figures = { input, cached, fresh: input - cached, output, percent, refs: null };
  if (isNumber(usage?.snippetCount) && isNumber(usage?.snippetTokens)) {
    figures.refs = {
      count: usage.snippetCount,
      tokens: usage.snippetTokens,
      share: input > 0 ? Math.min(100, Math.round((100 * usage.snippetTokens) / input)) : 0,
      reused: isNumber(usage.reusedChunks) ? usage.reusedChunks : null,
    };
  }
  return figures;
}

export function usageTierClass(percent) {
  if (percent >= 50) return 'is-high';
  if (percent >= 10) return 'is-mid';
  return 'is-low';
}

// A tool's name in the interface language: its own text, the knowledge search's text for the
// user-scoped search, else the last part of its name made readable.
export function toolDisplayName(tool) {
  const name = String(tool ?? '');
  const key = `gui.chat.tool.name.${name}`;
  if (hasCatalogueText(key)) return t(key);
  if (name === 'knowledge_user_search' && hasCatalogueText('gui.chat.tool.name.knowledge_search')) {
    return t('gui.chat.tool.name.knowledge_search');
  }
  const cut = Math.max(name.lastIndexOf('.'), name.lastIndexOf('_'));
  return name.slice(cut + 1).replace(/_/g, ' ') || name;
}

function distinctTools(steps) {
  const seen = [];
  for (const s of steps ?? []) if (s?.tool && !seen.includes(s.tool)) seen.push(s.tool);
  return seen;
}

// Descriptor of the tool pill's title, or null without steps.
export function toolSummaryTitle(steps, locale = getLocale()) {
  const list = (steps ?? []).filter((s) => s?.tool);
  const tools = distinctTools(list);
  if (!tools.length) return null;
  if (tools.length === 1) return text('gui.chat.tool_steps_summary_single', { name: toolDisplayName(tools[0]) });
  const sep = String(locale ?? '').startsWith('zh') ? '、' : ', ';
  return text('gui.chat.tool_steps_summary_multi', {
    count: list.length, names: tools.slice(0, 2).map(toolDisplayName).join(sep),
  });
}

// Steps grouped by tool in first-seen order. A group fails when any step failed or was refused,
// is degraded when any step was, else carries its first step's status.
export function groupToolSteps(steps) {
  const groups = new Map();
  for (const s of steps ?? []) {
    if (!s?.tool) continue;
    if (!groups.has(s.tool)) groups.set(s.tool, { tool: s.tool, steps: [] });
    groups.get(s.tool).steps.push(s);
  }
  return [...groups.values()].map((g) => {
    const statuses = g.steps.map((s) => s.status);
    let status = statuses[0] ?? 'ok';
    const worst = statuses.find((st) => st === 'failed' || st === 'rejected');
    if (worst) status = worst;
    else if (statuses.includes('degraded')) status = 'degraded';
    const reason = status === 'ok' ? null : (g.steps.find((s) => s.status === status && s.reason)?.reason ?? null);
    return { tool: g.tool, status, count: g.steps.length, reason, steps: g.steps };
  });
}

// The web results of stored steps, in step order.
export function webFromSteps(steps) {
  const out = [];
  for (const s of steps ?? []) for (const w of (Array.isArray(s?.web) ? s.web : [])) if (w) out.push(w);
  return out;
}

export function webDomain(url, sourceName) {
  try {
    const host = new URL(String(url)).hostname;
    if (host) return host.replace(/^www\./i, '');
  } catch { /* not a URL */ }
  return sourceName ?? '';
}

export function matchPercent(score) {
  const n = Math.round((Number(score) || 0) * 100);
  return Math.min(100, Math.max(0, n));
}

// Default title of an answer being saved: its first heading, else the question (line breaks as
// spaces, at most 30 characters), else the untitled text.
export function extractDefaultTitle(content, question = '') {
  const lines = String(content ?? '').replace(/\r\n?/g, '\n').split('\n');
  let fence = null;
  for (const line of lines) {
    const f = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (f) {
      if (!fence) fence = f[1][0];
      else if (f[1][0] === fence) fence = null;
      continue;
    }
    if (fence) continue;
    const h = /^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$/.exec(line);
    if (h && h[1].trim()) return h[1].trim();
  }
  const q = String(question ?? '').replace(/\s*[\r\n]+\s*/g, ' ').trim();
  if (q) return [...q].slice(0, 30).join('');
  return t('gui.chat.untitled');
}

// --- Markup ----------------------------------------------------------------------------------

export function noHitHtml({ offerGeneral = false } = {}) {
  const offer = offerGeneral
    ? `<button type="button" class="btn btn-sm chat-answer-general" data-act="answer-general" ${attr('title', 'gui.chat.no_hit_hint')}>${icon('sparkles', 14)}${html('gui.chat.answer_with_general')}</button>`
    : '';
  return `<div class="chat-no-hit"><p>${html('gui.chat.no_hit_reply')}</p>${offer}</div>`;
}

function pill(act, panel, iconName, content, extraClass = '', titleAttr = '') {
  return `<button type="button" class="chat-pill${extraClass ? ` ${extraClass}` : ''}" data-act="${act}" data-panel="${panel}"` +
    ` aria-expanded="false"${titleAttr ? ` ${titleAttr}` : ''}>${iconName ? icon(iconName, 13) : ''}${content}</button>`;
}

function statusIcon(status) {
  const name = status === 'ok' ? 'check' : status === 'failed' ? 'x' : 'alert-circle';
  return `<span class="chat-tool-status" ${attr('title', `gui.chat.tool.status.${status}`)}>${icon(name, 12)}</span>`;
}

function toolPanelHtml(steps) {
  const groups = groupToolSteps(steps);
  return groups.map((g) => {
    const meta = toolMeta(g.tool);
    const tooltip = g.steps.map((s) => {
      let line = `${t('gui.chat.tool_steps_param_prefix')} ${s.label ?? ''}`.trim();
      if (s.reason) line += ` (${t(`gui.chat.tool.reason.${s.reason}`)})`;
      return line;
    }).join('\n');
    const reasonKey = g.reason ? `gui.chat.tool.reason.${g.reason}` : '';
    const reason = reasonKey && hasCatalogueText(reasonKey) ? `<span class="chat-tool-reason">${escapeHtml(t(reasonKey))}</span>` : '';
    return `<span class="chat-tool-group is-${escapeHtml(g.status)}" data-tool="${escapeHtml(g.tool)}" data-category="${escapeHtml(meta.category)}"` +
      ` title="${escapeHtml(tooltip)}">${icon(meta.icon, 13)}<span class="chat-tool-name">${escapeHtml(toolDisplayName(g.tool))}</span>` +
      `${g.count > 1 ? `<span class="chat-tool-count">×${g.count}</span>` : ''}${reason}${statusIcon(g.status)}</span>`;
  }).join('');
}

function webPanelHtml(sources) {
  return sources.map((w) => `<button type="button" class="chat-web-card" data-act="web-source" data-url="${escapeHtml(w.url ?? '')}" title="${escapeHtml(w.url ?? '')}">` +
    `<span class="chat-web-ref">[W${escapeHtml(w.ref ?? '')}]</span><span class="chat-web-title">${escapeHtml(w.title || w.url || '')}</span>` +
    `<span class="chat-web-domain">${escapeHtml(webDomain(w.url, w.sourceName))}</span></button>`).join('');
}

function citationsPanelHtml(citations) {
  return citations.map((c, i) => `<button type="button" class="chat-citation-card" data-act="citation" data-index="${i}">` +
    `<span class="chat-citation-ref">[${escapeHtml(c.ref ?? i + 1)}]</span><span class="chat-citation-title">${escapeHtml(c.title ?? '')}</span>` +
    (c.headingPath ? `<span class="chat-citation-path">${escapeHtml(c.headingPath)}</span>` : '') +
    `<span class="chat-citation-match">${html('gui.chat.match_percent', { percent: matchPercent(c.score) })}</span></button>`).join('');
}

function usagePanelHtml(f) {
  const row = (key, n) => `<div class="chat-usage-row"><span>${html(key)}</span><span class="tabular">${escapeHtml(formatCount(n))}</span></div>`;
  let refs = '';
  if (f.refs) {
    const key = f.refs.reused !== null ? 'gui.chat.usage.refs_reused' : 'gui.chat.usage.refs';
    refs = `<p class="chat-usage-refs">${html(key, {
      count: f.refs.count, tokens: f.refs.tokens, share: f.refs.share, reused: f.refs.reused ?? 0,
    })}</p>`;
  }
  return `<div class="chat-usage-bar" role="presentation"><span style="width:${f.percent}%"></span></div>` +
    row('gui.chat.usage.input', f.input) + row('gui.chat.usage.cached', f.cached) +
    row('gui.chat.usage.fresh', f.fresh) + row('gui.chat.usage.output', f.output) + refs;
}

// The footer of a stored or finished answer; nothing for an answer without an id.
// options: copyable, regenerable, savable, saved (true, or 'storage' for an answer saved to
// object storage), general (badge), webSources, toolSteps, notes (descriptors shown first:
// cancelled, truncated, failover).
export function footerHtml(message, options = {}) {
  if (!message?.id) return '';
  const steps = Array.isArray(options.toolSteps) ? options.toolSteps : (message.toolSteps ?? []);
  const web = Array.isArray(options.webSources) && options.webSources.length ? options.webSources : webFromSteps(steps);
  const citations = Array.isArray(message.citations) ? message.citations : [];
  const notes = (options.notes ?? []).map((n) => `<span class="chat-footer-note">${escapeHtml(n)}</span>`).join('');
  const pills = [];
  if (options.general) pills.push(`<span class="chat-pill chat-pill-general">${icon('lightbulb', 13)}${html('gui.chat.source_general')}</span>`);
  const summary = toolSummaryTitle(steps);
  if (summary) pills.push(pill('toggle-panel', 'tools', 'wrench', escapeHtml(summary), 'chat-pill-tools'));
  if (web.length) pills.push(pill('toggle-panel', 'web', 'globe', html('gui.chat.web_sources_count', { count: web.length }), 'chat-pill-web'));
  if (citations.length) pills.push(pill('toggle-panel', 'citations', 'bookmark', html('gui.chat.citation_count', { count: citations.length }), 'chat-pill-citations'));
  let figures = null;
  if (usageShown(message)) {
    figures = usageFigures(message.usage);
    const { input, cached, fresh, output, percent } = figures;
    const params = { input, cached, fresh, output, percent };
    pills.push(pill('toggle-panel', 'usage', 'zap', html('gui.chat.usage.pill', params), `chat-pill-usage ${usageTierClass(percent)}`,
      attr('title', 'gui.chat.usage.title', params)));
  }
  if (message.remote && citations.length) {
    pills.push(`<button type="button" class="chat-pill chat-pill-snippets" data-act="sent-snippets">${icon('list', 13)}${html('gui.chat.sent_snippets', { count: citations.length })}</button>`);
  }
  const tools = [];
  if (options.copyable) tools.push(`<button type="button" class="chat-tool-btn" data-act="copy" ${attr('title', 'gui.chat.copy')}>${icon('copy', 14)}<span class="chat-tool-label">${html('gui.chat.copy')}</span></button>`);
  if (options.regenerable) tools.push(`<button type="button" class="chat-tool-btn chat-regenerate" data-act="regenerate" ${attr('title', 'gui.chat.regenerate')}>${icon('refresh-cw', 14)}<span class="chat-tool-label">${html('gui.chat.regenerate')}</span></button>`);
  (Array.isArray(message.attachments) ? message.attachments : []).forEach((a, i) => {
    const label = i === 0 ? html('gui.chat.download_image') : html('gui.chat.download_image_n', { index: i + 1 });
    tools.push(`<button type="button" class="chat-tool-btn" data-act="download-image" data-attachment-id="${escapeHtml(a?.id ?? '')}">${icon('download', 14)}<span class="chat-tool-label">${label}</span></button>`);
  });
  if (options.savable) {
    tools.push(options.saved
      ? `<button type="button" class="chat-tool-btn is-saved" data-act="save-kb" disabled>${icon('check', 14)}<span class="chat-tool-label">${html(options.saved === 'storage' ? 'gui.chat.saved_to_storage' : 'gui.chat.saved_to_kb')}</span></button>`
      : `<button type="button" class="chat-tool-btn" data-act="save-kb">${icon('save', 14)}<span class="chat-tool-label">${html('gui.chat.save_to_kb')}</span></button>`);
  }
  const panels = [];
  if (summary) panels.push(`<div class="chat-panel chat-panel-tools" data-panel-body="tools" hidden>${toolPanelHtml(steps)}</div>`);
  if (web.length) panels.push(`<div class="chat-panel chat-panel-web" data-panel-body="web" hidden>${webPanelHtml(web)}</div>`);
  if (citations.length) panels.push(`<div class="chat-panel chat-panel-citations" data-panel-body="citations" hidden>${citationsPanelHtml(citations)}</div>`);
  if (figures) panels.push(`<div class="chat-panel chat-panel-usage" data-panel-body="usage" hidden>${usagePanelHtml(figures)}</div>`);
  return `<div class="chat-footer" data-message-id="${escapeHtml(message.id)}">` +
    (notes ? `<div class="chat-footer-notes">${notes}</div>` : '') +
    (pills.length ? `<div class="chat-footer-pills">${pills.join('')}</div>` : '') +
    (tools.length ? `<div class="chat-toolbar">${tools.join('')}</div>` : '') + panels.join('') + '</div>';
}

// --- Panels ----------------------------------------------------------------------------------

export function togglePanel(footer, name, force) {
  const panel = footer?.querySelector(`[data-panel-body="${name}"]`);
  const button = footer?.querySelector(`[data-panel="${name}"]`);
  if (!panel) return false;
  const open = force === undefined ? panel.hidden : !!force;
  panel.hidden = !open;
  button?.setAttribute('aria-expanded', String(open));
  button?.classList.toggle('is-open', open);
  return open;
}

export function toggleCitationsPanel(footer, force) {
  return togglePanel(footer, 'citations', force);
}

export function toggleWebSources(footer, force) {
  return togglePanel(footer, 'web', force);
}
