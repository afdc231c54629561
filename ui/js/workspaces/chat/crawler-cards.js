// The crawl cards of the open chat session, above the composer: the plan that waits for the
// user (goal, dataset, fields, the crawl window with its presets and range check, start and
// discard) and the running job (status, stop, the share of the window passed, the time left, the
// counters, the latest page, the failure text). A plan card is never rebuilt for the same plan,
// so a typed window survives updates; a job card is built once and patched. An ended job keeps
// its card for a moment, then it fades out and the conclusion in the conversation takes its
// place. Clicks are bound once and use the handlers of the latest call.
import { html, t } from '../../i18n.js';
import { escapeHtml } from '../../ui.js';
import {
  WINDOW_DEFAULT, WINDOW_MAX, WINDOW_MIN, WINDOW_PRESETS, isJobActive, jobErrorKey, parseWindow,
  remainingText, stepWindow, windowShare,
} from '../../crawler-rules.js';

const ENDED_KEEP_MS = 1400;
const FADE_MS = 400;

function hasKey(key) { return t(key) !== key; }

function statusText(status) {
  const key = `gui.crawler.status.${status}`;
  return hasKey(key) ? t(key) : String(status ?? '');
}

function planCardHtml(plan) {
  const minutes = parseWindow(plan.windowMinutes) ?? WINDOW_DEFAULT;
  const fields = (plan.fields ?? []).map((f) => `<li class="crawler-field">${escapeHtml(f.name || f.code)}${
    f.required ? ` <span class="crawler-required">${html('gui.crawler.required')}</span>` : ''}</li>`).join('');
  const presets = WINDOW_PRESETS.map((m) => `<button type="button" class="btn btn-ghost btn-sm crawler-preset" data-crawler-preset="${m}">${
    html('gui.crawler.window_preset', { minutes: m })}</button>`).join('');
  return `<section class="crawler-card crawler-plan-card" data-crawler-plan="${escapeHtml(plan.id)}">
    <header class="crawler-card-head">
      <strong class="crawler-card-title">${html('gui.crawler.plan_title')}</strong>
      <span class="crawler-card-actions">
        <button type="button" class="btn btn-ghost btn-sm" data-crawler-action="discard">${html('gui.crawler.discard')}</button>
        <button type="button" class="btn btn-primary btn-sm" data-crawler-action="start">${html('gui.crawler.start')}</button>
      </span>
    </header>
    <dl class="crawler-facts">
      <dt>${html('gui.crawler.goal')}</dt><dd class="crawler-goal">${escapeHtml(plan.goal ?? '')}</dd>
      <dt>${html('gui.crawler.dataset')}</dt><dd class="crawler-dataset">${escapeHtml(plan.datasetName ?? '')}</dd>
      <dt>${html('gui.crawler.fields')}</dt><dd><ul class="crawler-fields">${fields}</ul></dd>
    </dl>
    <div class="crawler-window">
      <label class="crawler-window-label">${html('gui.crawler.window')}</label>
      <div class="crawler-window-row">
        <button type="button" class="btn btn-ghost btn-sm" data-crawler-step="-1" aria-label="${escapeHtml(t('gui.crawler.window_less'))}">−</button>
        <input class="crawler-window-input" type="number" inputmode="numeric" min="${WINDOW_MIN}" max="${WINDOW_MAX}" step="1" value="${minutes}">
        <button type="button" class="btn btn-ghost btn-sm" data-crawler-step="1" aria-label="${escapeHtml(t('gui.crawler.window_more'))}">+</button>
        <span class="crawler-presets">${presets}</span>
      </div>
      <p class="crawler-window-note" aria-live="polite"></p>
    </div>
    <p class="crawler-footnote">${html('gui.crawler.caps')} ${html('gui.crawler.confirm_notice')}</p>
  </section>`;
}

// The window block as the typed value says.
function syncWindow(card) {
  const input = card.querySelector('.crawler-window-input');
  const value = parseWindow(input.value);
  input.classList.toggle('is-invalid', value === null);
  input.setAttribute('aria-invalid', value === null ? 'true' : 'false');
  card.querySelector('.crawler-window-note').textContent = value === null
    ? t('gui.settings.web_search_crawl_window_range')
    : t('gui.crawler.window_estimate', { minutes: value });
  card.querySelector('[data-crawler-step="-1"]').disabled = value !== null && value <= WINDOW_MIN;
  card.querySelector('[data-crawler-step="1"]').disabled = value !== null && value >= WINDOW_MAX;
  card.querySelector('[data-crawler-action="start"]').disabled = value === null;
  for (const b of card.querySelectorAll('[data-crawler-preset]')) {
    b.classList.toggle('is-active', Number(b.dataset.crawlerPreset) === value);
  }
}

function jobCardHtml(job) {
  return `<section class="crawler-card crawler-job-card" data-crawler-job="${escapeHtml(job.id)}">
    <header class="crawler-card-head">
      <strong class="crawler-card-title crawler-job-dataset"></strong>
      <span class="crawler-status"></span>
      <span class="crawler-card-actions">
        <button type="button" class="btn btn-ghost btn-sm crawler-stop" data-crawler-action="stop">${html('gui.crawler.stop')}</button>
      </span>
    </header>
    <p class="crawler-goal crawler-job-goal"></p>
    <div class="crawler-bar" role="progressbar" aria-valuemin="0" aria-valuemax="100"><span class="crawler-bar-fill"></span></div>
    <p class="crawler-remaining"></p>
    <ul class="crawler-counters">
      <li><span>${html('gui.crawler.created')}</span> <b data-crawler-count="recordsCreated"></b></li>
      <li><span>${html('gui.crawler.updated')}</span> <b data-crawler-count="recordsUpdated"></b></li>
      <li><span>${html('gui.crawler.skipped')}</span> <b data-crawler-count="recordsSkipped"></b></li>
      <li><span>${html('gui.crawler.pages')}</span> <b data-crawler-count="pagesFetched"></b></li>
    </ul>
    <p class="crawler-error" hidden></p>
    <p class="crawler-last" hidden><span>${html('gui.crawler.last_page')}</span> <span class="crawler-last-page"></span></p>
  </section>`;
}

function patchJob(card, job, lastItem) {
  card.querySelector('.crawler-job-dataset').textContent = job.datasetName ?? '';
  const status = card.querySelector('.crawler-status');
  status.textContent = statusText(job.status);
  status.dataset.status = job.status ?? '';
  card.querySelector('.crawler-job-goal').textContent = job.goal ?? '';
  const active = isJobActive(job);
  const stop = card.querySelector('.crawler-stop');
  stop.hidden = !active;
  const share = Math.round(windowShare(job) * 100);
  card.querySelector('.crawler-bar').setAttribute('aria-valuenow', String(share));
  card.querySelector('.crawler-bar-fill').style.width = `${share}%`;
  const remaining = card.querySelector('.crawler-remaining');
  remaining.hidden = !active;
  remaining.textContent = active ? t('gui.crawler.remaining', { time: remainingText(job) }) : '';
  for (const b of card.querySelectorAll('[data-crawler-count]')) {
    const value = String(Number(job[b.dataset.crawlerCount] ?? 0));
    if (b.textContent !== '' && b.textContent !== value) {
      b.classList.remove('is-flash');
      void b.offsetWidth;
      b.classList.add('is-flash');
    }
    b.textContent = value;
  }
  const errorKey = jobErrorKey(job.errorCode, hasKey);
  const error = card.querySelector('.crawler-error');
  error.hidden = !errorKey;
  error.textContent = errorKey ? t(errorKey) : '';
  const last = card.querySelector('.crawler-last');
  const page = lastItem ? (lastItem.title || lastItem.url) : '';
  last.hidden = !page;
  const slot = card.querySelector('.crawler-last-page');
  if (slot.textContent !== page) slot.textContent = page;
  card.classList.toggle('is-ended', !active);
}

export function renderCrawlerCards(container, view, handlers) {
  if (!container) return;
  container._crawlerHandlers = handlers ?? {};
  if (!container._crawlerBound) {
    container._crawlerBound = true;
    container.addEventListener('click', (event) => onClick(container, event));
    container.addEventListener('input', (event) => {
      const card = event.target.closest?.('.crawler-plan-card');
      if (card) syncWindow(card);
    });
    container.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || !event.target.classList?.contains('crawler-window-input')) return;
      event.preventDefault();
      startPlan(container, event.target.closest('.crawler-plan-card'));
    });
  }
  const plan = view?.plan ?? null;
  const job = view?.job ?? null;
  // The plan card.
  for (const card of container.querySelectorAll('.crawler-plan-card')) {
    if (!plan || card.dataset.crawlerPlan !== plan.id) card.remove();
  }
  if (plan && !container.querySelector('.crawler-plan-card')) {
    container.insertAdjacentHTML('afterbegin', planCardHtml(plan));
    syncWindow(container.querySelector('.crawler-plan-card'));
  }
  // The job card.
  for (const card of container.querySelectorAll('.crawler-job-card')) {
    if (!job || card.dataset.crawlerJob !== job.id) card.remove();
  }
  if (job) {
    let card = container.querySelector('.crawler-job-card');
    if (!card && isJobActive(job)) {
      container.insertAdjacentHTML('beforeend', jobCardHtml(job));
      card = container.querySelector('.crawler-job-card');
    }
    if (card) {
      patchJob(card, job, view.lastItem);
      if (!isJobActive(job) && !card._leaving) {
        card._leaving = setTimeout(() => {
          card.classList.add('is-leaving');
          setTimeout(() => {
            card.remove();
            container.hidden = !container.querySelector('.crawler-card');
          }, FADE_MS);
        }, ENDED_KEEP_MS);
      }
    }
  }
  container.hidden = !container.querySelector('.crawler-card');
}

function startPlan(container, card) {
  if (!card) return;
  const input = card.querySelector('.crawler-window-input');
  const minutes = parseWindow(input.value);
  if (minutes === null) {
    input.focus();
    container._crawlerHandlers.warn?.();
    return;
  }
  container._crawlerHandlers.start?.(card.dataset.crawlerPlan, minutes);
}

async function onClick(container, event) {
  const h = container._crawlerHandlers;
  const target = event.target.closest?.('button');
  if (!target || !container.contains(target)) return;
  const plan = target.closest('.crawler-plan-card');
  if (target.dataset.crawlerStep && plan) {
    const input = plan.querySelector('.crawler-window-input');
    input.value = String(stepWindow(input.value, Number(target.dataset.crawlerStep)));
    syncWindow(plan);
    return;
  }
  if (target.dataset.crawlerPreset && plan) {
    plan.querySelector('.crawler-window-input').value = target.dataset.crawlerPreset;
    syncWindow(plan);
    return;
  }
  const action = target.dataset.crawlerAction;
  if (action === 'discard' && plan) h.discard?.(plan.dataset.crawlerPlan);
  if (action === 'start' && plan) startPlan(container, plan);
  if (action === 'stop') {
    const card = target.closest('.crawler-job-card');
    if (!card) return;
    target.disabled = true;
    target.innerHTML = html('gui.crawler.stopping');
    const ok = await h.stop?.(card.dataset.crawlerJob);
    if (ok === false) {
      target.disabled = false;
      target.innerHTML = html('gui.crawler.stop');
    }
  }
}
