// Numbered solution cards of a solve-mode answer or an agent task's deliverable: each worked
// question with its source, options, answer, explanation and references, copied and saved in one
// fixed Markdown form. Saving is the chat's: a save click dispatches the bubbling event
// `chat-save-solutions` (detail: messageId, content, title, button) for the save dialog.
//
// Invariants: cards are ordered by number (missing numbers count as 0) whatever order they came
// in; every section carries its solutions as JSON, so copy and save work from the markup after
// any re-draw; one delegated listener per root.
import { attr, html, t, text } from '../../i18n.js';
import { store } from '../../store.js';
import { escapeHtml, icon } from '../../ui.js';

const SOURCES = ['kb', 'web', 'attachment', 'model'];
const COPIED_MS = 1500;
const TITLE_CHARS = 30;
const bound = new WeakSet();

const sourceOf = (s) => (SOURCES.includes(s?.source) ? s.source : 'model');
const numberOf = (s) => (Number.isFinite(Number(s?.number)) ? Number(s.number) : 0);
const str = (v) => (v === null || v === undefined ? '' : String(v));
const listOf = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);

export function sortedSolutions(solutions) {
  return listOf(solutions).map((s, i) => [s, i])
    .sort((a, b) => numberOf(a[0]) - numberOf(b[0]) || a[1] - b[1]).map(([s]) => s);
}

const numberText = (s) => t('gui.chat.solution.number', { n: numberOf(s) });
const sourceLabel = (s) => t(`gui.chat.solution.source_${sourceOf(s)}`);

function oneToMarkdown(s) {
  const lines = [`### ${numberText(s)}`, str(s.question)];
  for (const o of listOf(s.options)) lines.push(`- ${str(o.key)}. ${str(o.text)}`);
  lines.push(`**${t('gui.chat.solution.answer', { answer: str(s.answer) })}**`);
  if (str(s.explanation).trim()) lines.push(str(s.explanation));
  const refs = listOf(s.refs).map((r) => ` ${str(r.label)} ${str(r.title)}`).join('');
  lines.push(`${t('gui.chat.solution.source', { source: sourceLabel(s) })}${refs}`);
  return lines.join('\n');
}

export function solutionsToMarkdown(solutions) {
  return sortedSolutions(solutions).map(oneToMarkdown).join('\n\n');
}

// The title a save starts with: for all, the count; for one, its question with whitespace
// collapsed and cut to 30 characters, else its number text.
export function solutionSaveTitle(solutions, { all }) {
  const list = sortedSolutions(solutions);
  if (all) return t('gui.chat.solution.save_all_title', { count: list.length });
  const one = list[0];
  const question = str(one?.question).replace(/\s+/g, ' ').trim();
  return question ? [...question].slice(0, TITLE_CHARS).join('') : numberText(one);
}

function cardHtml(s, { canSave }) {
  const source = sourceOf(s);
  const options = listOf(s.options);
  const refs = listOf(s.refs);
  const json = escapeHtml(JSON.stringify([s]));
  return `<article class="chat-solution" data-solutions="${json}">
    <div class="chat-solution-head"><span class="chat-solution-number">${escapeHtml(numberText(s))}</span>
      <span class="chat-solution-source is-${source}">${html(`gui.chat.solution.source_${source}`)}</span>
      <span class="chat-solution-actions">
        ${canSave ? `<button type="button" class="btn btn-ghost btn-sm" data-solution-act="save" ${attr('title', 'gui.chat.save_to_kb')}>${icon('save', 13)}${html('gui.chat.solution.save')}</button>` : ''}
        <button type="button" class="btn btn-ghost btn-sm" data-solution-act="copy">${icon('copy', 13)}<span class="chat-solution-copy-label">${html('gui.chat.copy')}</span></button>
      </span></div>
    ${source === 'model' ? `<p class="chat-solution-notice">${html('gui.chat.solution.model_notice')}</p>` : ''}
    <div class="chat-solution-question">${escapeHtml(str(s.question))}</div>
    ${options.length ? `<ul class="chat-solution-options">${options.map((o) => `<li>${escapeHtml(`${str(o.key)}. ${str(o.text)}`)}</li>`).join('')}</ul>` : ''}
    <div class="chat-solution-answer">${html('gui.chat.solution.answer', { answer: str(s.answer) })}</div>
    ${str(s.explanation).trim() ? `<div class="chat-solution-part"><div class="chat-solution-label">${html('gui.chat.solution.explanation')}</div><div class="chat-solution-text">${escapeHtml(str(s.explanation))}</div></div>` : ''}
    ${refs.length ? `<div class="chat-solution-part"><div class="chat-solution-label">${html('gui.chat.solution.refs')}</div><ul class="chat-solution-refs">${refs.map((r) => `<li><span class="chat-solution-ref-label">${escapeHtml(str(r.label))}</span> ${escapeHtml(str(r.title))}</li>`).join('')}</ul></div>` : ''}
  </article>`;
}

// The section of an answer's solutions, or nothing when there are none. Saving is offered only
// with a message id and `saveable` not false.
export function solutionCardsHtml(solutions, { messageId = null, saveable = true } = {}) {
  const list = sortedSolutions(solutions);
  if (list.length === 0) return '';
  const canSave = !!messageId && saveable !== false;
  return `<section class="chat-solutions" data-message-id="${escapeHtml(str(messageId))}" data-solutions="${escapeHtml(JSON.stringify(list))}">
    <div class="chat-solutions-head"><span class="chat-solutions-title">${icon('check-circle', 14)}${html('gui.chat.solution.title')}</span>
      <span class="chat-solutions-count">${html('gui.chat.solution.count', { count: list.length })}</span>
      <span class="chat-solution-actions">
        <button type="button" class="btn btn-sm" data-solution-act="copy-all">${icon('copy', 13)}<span class="chat-solution-copy-label">${html('gui.chat.solution.copy_all')}</span></button>
        ${canSave ? `<button type="button" class="btn btn-sm" data-solution-act="save-all">${icon('save', 13)}${html('gui.chat.solution.save_all')}</button>` : ''}
      </span></div>
    ${list.map((s) => cardHtml(s, { canSave })).join('')}
  </section>`;
}

function solutionsFrom(el) {
  try {
    const v = JSON.parse(el?.dataset.solutions ?? '[]');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

async function copy(button, solutions) {
  try {
    await navigator.clipboard.writeText(solutionsToMarkdown(solutions));
  } catch {
    store.toast(text('gui.chat.copy_failed'), 'error');
    return;
  }
  const label = button.querySelector('.chat-solution-copy-label');
  if (!label) return;
  const before = label.innerHTML;
  label.innerHTML = html('gui.chat.solution.copied');
  button.classList.add('is-copied');
  setTimeout(() => {
    if (!button.isConnected) return;
    label.innerHTML = before;
    button.classList.remove('is-copied');
  }, COPIED_MS);
}

export function bindSolutionCopy(root) {
  if (!root || bound.has(root)) return;
  bound.add(root);
  root.addEventListener('click', (event) => {
    const button = event.target.closest?.('[data-solution-act]');
    if (!button || !root.contains(button)) return;
    const act = button.dataset.solutionAct;
    const section = button.closest('.chat-solutions');
    const all = act === 'copy-all' || act === 'save-all';
    const solutions = solutionsFrom(all ? section : button.closest('.chat-solution'));
    if (act === 'copy' || act === 'copy-all') {
      copy(button, solutions);
      return;
    }
    button.dispatchEvent(new CustomEvent('chat-save-solutions', {
      bubbles: true,
      detail: {
        messageId: section?.dataset.messageId ?? '', content: solutionsToMarkdown(solutions),
        title: solutionSaveTitle(solutions, { all }), button,
      },
    }));
  });
}
