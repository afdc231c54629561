// Chart models read from diagram sources (xy charts and pie charts), used only to give a diagram
// card a data table: the diagram itself is always drawn by the diagram renderer. Parsing is
// forgiving: lines are trimmed, empty ones skipped, keywords compared without case; a source
// that yields no categories, series or slices has no model.
import { getLocale, t } from './i18n.js';
import { escapeHtml } from './ui.js';

export const PIE_PALETTE = ['#4f46e5', '#10b981', '#f59e0b', '#06b6d4', '#ec4899', '#8b5cf6', '#f97316', '#14b8a6'];

const NUMBER = '[-+]?\\d+(?:\\.\\d+)?';

function lines(source) {
  return String(source ?? '').split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '');
}

function unquote(value) {
  const s = String(value ?? '').trim();
  const m = /^"(.*)"$/.exec(s) ?? /^'(.*)'$/.exec(s);
  return (m ? m[1] : s).trim();
}

function titleLine(line) {
  const m = /^title(?:\s+(.*))?$/i.exec(line);
  return m ? unquote(m[1] ?? '') : null;
}

function bracketList(text) {
  const m = /\[(.*)\]/.exec(text);
  return m ? m[1].split(',').map((item) => unquote(item)) : null;
}

export function parseXYChart(source) {
  const all = lines(source);
  const start = all.findIndex((l) => /^xychart(?:-beta)?\b/i.test(l));
  if (start < 0) return null;
  const model = { type: 'xychart', title: '', xTitle: '', xCategories: [], yTitle: '', yMin: null, yMax: null, series: [] };
  for (const line of all.slice(start + 1)) {
    const title = titleLine(line);
    if (title !== null) { model.title = title; continue; }
    let m = /^x-axis\b(.*)$/i.exec(line);
    if (m) {
      const rest = m[1];
      const at = rest.indexOf('[');
      const head = at >= 0 ? rest.slice(0, at) : rest;
      if (head.trim()) model.xTitle = unquote(head);
      const list = bracketList(rest);
      if (list) model.xCategories = list.filter((c) => c !== '');
      continue;
    }
    m = /^y-axis\b(.*)$/i.exec(line);
    if (m) {
      const rest = m[1].trim();
      const range = new RegExp(`^(.*?)\\s*(${NUMBER})\\s*-->\\s*(${NUMBER})\\s*$`).exec(rest);
      if (range) {
        if (range[1].trim()) model.yTitle = unquote(range[1]);
        model.yMin = Number(range[2]);
        model.yMax = Number(range[3]);
      } else if (/^".*"$/.test(rest) || /^'.*'$/.test(rest)) {
        model.yTitle = unquote(rest);
      }
      continue;
    }
    m = /^(bar|line)\b(.*)$/i.exec(line);
    if (m) {
      const list = bracketList(m[2]);
      if (!list) continue;
      const values = list.filter((v) => new RegExp(`^${NUMBER}$`).test(v)).map(Number);
      model.series.push({ type: m[1].toLowerCase(), values });
    }
  }
  if (!model.xCategories.length || !model.series.length) return null;
  return model;
}

export function parsePieChart(source) {
  const all = lines(source);
  const start = all.findIndex((l) => /^pie(?:\s+showdata)?\s*$/i.test(l) || /^pie\s+title\b/i.test(l));
  if (start < 0) return null;
  const model = { type: 'pie', title: '', slices: [] };
  const first = /^pie\s+(?:showdata\s+)?title\s+(.*)$/i.exec(all[start]);
  if (first) model.title = unquote(first[1]);
  for (const line of all.slice(start + 1)) {
    const title = titleLine(line);
    if (title !== null) { model.title = title; continue; }
    const m = new RegExp(`^("[^"]*"|'[^']*'|[^:]+?)\\s*:\\s*(${NUMBER})\\s*$`).exec(line);
    if (!m) continue;
    const label = unquote(m[1]);
    if (/^pie/i.test(label)) continue;
    model.slices.push({ label, value: Number(m[2]) });
  }
  if (!model.slices.length) return null;
  return model;
}

export function parseChartModel(source) {
  return parseXYChart(source) ?? parsePieChart(source);
}

function formatNumber(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '-';
  try {
    return new Intl.NumberFormat(getLocale() || undefined, { maximumFractionDigits: 2 }).format(value);
  } catch {
    return String(Math.round(value * 100) / 100);
  }
}

function shareText(value, total) {
  if (!(total > 0)) return '-';
  return `${(value / total * 100).toFixed(1)}%`;
}

export function renderDataTableHTML(model) {
  if (!model) return '';
  if (model.type === 'pie') {
    const total = model.slices.reduce((sum, s) => sum + s.value, 0);
    const rows = model.slices.map((s, i) => `<tr><td><span class="chart-dot" style="background:${PIE_PALETTE[i % PIE_PALETTE.length]}"></span>${escapeHtml(s.label)}</td>` +
      `<td class="num">${escapeHtml(formatNumber(s.value))}</td><td class="num">${escapeHtml(shareText(s.value, total))}</td></tr>`).join('');
    return `<table class="chart-data-table"><thead><tr><th>${escapeHtml(t('gui.chat.mermaid.category'))}</th><th>${escapeHtml(t('gui.chat.mermaid.value'))}</th>` +
      `<th>${escapeHtml(t('gui.chat.mermaid.share'))}</th></tr></thead><tbody>${rows}</tbody></table>`;
  }
  const valueTitle = model.yTitle || t('gui.chat.mermaid.value');
  const several = model.series.length > 1;
  const heads = ['#', model.xTitle || t('gui.chat.mermaid.category'),
    ...model.series.map((_, i) => (several ? `${valueTitle} (${i + 1})` : valueTitle))];
  const rows = model.xCategories.map((category, r) => `<tr><td class="num">${r + 1}</td><td>${escapeHtml(category)}</td>` +
    model.series.map((s) => `<td class="num">${escapeHtml(r < s.values.length ? formatNumber(s.values[r]) : '-')}</td>`).join('') + '</tr>').join('');
  return `<table class="chart-data-table"><thead><tr>${heads.map((h) => `<th>${escapeHtml(h)}</th>`).join('')}</tr></thead><tbody>${rows}</tbody></table>`;
}
