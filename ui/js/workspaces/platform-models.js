// The platform's models in the Models tab: the cards of the signed-in account's catalogue (used
// without a key of the user's own, only offering activation), the extra parts of a stored
// platform record (its live description, the parameters of an image or video model), and the
// parameters dialog that platform image and video models need, since the platform publishes no
// defaults for them. The Models tab draws these cards beside its own and hands their clicks here.
//
// Failures inside the parameters dialog stay in the dialog; every other failure is the caller's
// to toast. Nothing here keeps state between renders.
import { Api } from '../api.js';
import { attr, html, t, text } from '../i18n.js';
import { store } from '../store.js';
import {
  activationCall, catalogItemForRecord, imageSizeProblem, PLATFORM_NAME, videoOptionsProblem, videoStartValues,
} from '../platform-model-rules.js';
import { escapeHtml, icon } from '../ui.js';

const TYPE_KEYS = {
  chat: 'gui.model_settings.type_chat', embedding: 'gui.model_settings.type_embedding', rerank: 'gui.model_settings.type_rerank',
  decision: 'gui.model_settings.type_decision', image: 'gui.model_settings.type_image', video: 'gui.model_settings.type_video',
  speech: 'gui.model_settings.type_speech',
};

// What a catalogue item says about itself under its name.
export function itemHints(item) {
  const hints = [];
  const caps = item?.capabilities ?? {};
  if (item?.operation === 'chat') {
    if (caps.vision) hints.push(html('gui.model_settings.vision'));
    if (caps.thinking) hints.push(html('gui.model_settings.platform_capability_thinking'));
    if (caps.tools) hints.push(html('gui.model_settings.platform_capability_tools'));
    if (Number(item.maxOutputTokens) > 0) hints.push(html('gui.model_settings.platform_max_output_hint', { count: String(item.maxOutputTokens) }));
  } else if (item?.operation === 'image_generate' && Number(item.imageMaxCount) > 0) {
    hints.push(html('gui.model_settings.platform_image_max_count_hint', { count: String(item.imageMaxCount) }));
  } else if (item?.operation === 'embedding') {
    hints.push(html('gui.model_settings.platform_embedding_hint', { dimensions: String(item.dimensions) }));
  }
  return hints;
}

// The card of a catalogue item not stored yet: name, description, hints and the activation.
export function platformCatalogCard(card, open) {
  const item = card.platformItem;
  const description = String(item.description ?? '').trim();
  return `<article class="model-card model-card-platform" data-platform-op="${escapeHtml(item.operation)}" data-catalog-id="${escapeHtml(item.catalogId)}" data-type="${escapeHtml(card.model_type)}">
    <div class="model-card-head"><span class="model-card-icon">${icon('cloud', 16)}</span>
      <div class="model-card-title"><strong>${escapeHtml(card.name)}</strong>
      <span class="model-card-meta">${[html(TYPE_KEYS[card.model_type]), escapeHtml(PLATFORM_NAME), ...itemHints(item)].join(' · ')}</span>
      ${description ? `<span class="model-card-desc">${escapeHtml(description)}</span>` : ''}</div></div>
    <div class="model-card-actions"><button type="button" class="btn btn-sm btn-primary" data-act="platform-activate"${open ? '' : ' disabled'}>${icon('play', 13)}${html('gui.model_settings.activate')}</button></div></article>`;
}

// The description of a stored platform record from the live catalogue ('' when the model left).
export function recordDescription(record, items) {
  return String(catalogItemForRecord(record, items)?.description ?? '').trim();
}

// Opens the parameters dialog of a platform image or video model. `mode` "activate" activates the
// catalogue item with the parameters; "edit" saves them on the stored record. Resolves true when
// the parameters were applied, false when the dialog was closed.
export function openPlatformParamsDialog({ mode, item, record }) {
  document.getElementById('platform-params-dialog')?.remove();
  const video = (item?.operation ?? '') === 'video_generate' || (record?.modelType ?? record?.model_type) === 'video';
  const maxDuration = Number(item?.videoMaxDurationSeconds) || 0;
  const start = videoStartValues(record, maxDuration);
  const el = document.createElement('dialog');
  el.id = 'platform-params-dialog';
  el.className = 'modal-card platform-params-dialog';
  const field = (id, key, value, extra = '') => `<div class="platform-params-field"><label class="field-label" for="${id}">${html(key)}</label>
      <input id="${id}" type="text" value="${escapeHtml(String(value ?? ''))}" ${extra}></div>`;
  el.innerHTML = `<div class="modal-header"><h2 class="modal-title">${html('gui.model_settings.platform_params_title')}</h2>
      <button class="btn btn-icon btn-ghost" id="platform-params-close" type="button" ${attr('aria-label', 'gui.close')}>${icon('x', 16)}</button></div>
    <div class="modal-body">
      <p class="field-help">${escapeHtml(record?.name ?? (item ? `${PLATFORM_NAME} · ${item.label || item.catalogId}` : ''))}</p>
      ${video
    ? `${field('platform-params-ratio', 'gui.model_settings.video_ratio', start.ratio, 'maxlength="32"')}
         ${field('platform-params-resolution', 'gui.model_settings.video_resolution', start.resolution, 'maxlength="32"')}
         ${field('platform-params-duration', 'gui.model_settings.video_duration', start.duration, 'inputmode="numeric"')}`
    : field('platform-params-size', 'gui.model_settings.image_size', record?.imageSize ?? '', 'placeholder="1024*1024"')}
      <div class="form-error" id="platform-params-error" role="alert" hidden></div></div>
    <div class="modal-footer"><button class="btn" id="platform-params-cancel" type="button">${html('gui.cancel')}</button>
      <button class="btn btn-primary" id="platform-params-apply" type="button">${html(mode === 'activate' ? 'gui.model_settings.activate' : 'gui.save')}</button></div>`;
  document.body.appendChild(el);
  const $ = (id) => el.querySelector(`#${id}`);
  const showError = (message) => {
    const box = $('platform-params-error');
    box.textContent = message;
    box.hidden = false;
  };
  return new Promise((resolve) => {
    const finish = (applied) => {
      if (el.open) el.close();
      el.remove();
      resolve(applied);
    };
    $('platform-params-close').addEventListener('click', () => finish(false));
    $('platform-params-cancel').addEventListener('click', () => finish(false));
    el.addEventListener('cancel', (e) => { e.preventDefault(); finish(false); });
    $('platform-params-apply').addEventListener('click', async () => {
      let call;
      if (video) {
        const values = { ratio: $('platform-params-ratio').value, resolution: $('platform-params-resolution').value, duration: $('platform-params-duration').value };
        const problem = videoOptionsProblem({ ...values, maxDuration });
        if (problem) { showError(t(problem[0], problem[1])); return; }
        const options = { ratio: values.ratio.trim(), resolution: values.resolution.trim(), duration: Number(values.duration.trim()) };
        call = mode === 'activate'
          ? () => Api.platformModelActivate({ operation: 'video_generate', catalogId: item.catalogId, options })
          : () => Api.modelSetProviderVideoOptions({ providerId: record.id, videoProvider: null, aspectRatio: options.ratio, resolution: options.resolution, duration: options.duration, audio: false, template: null });
      } else {
        const size = $('platform-params-size').value.trim();
        const problem = imageSizeProblem(size);
        if (problem) { showError(t(problem)); return; }
        call = mode === 'activate'
          ? () => Api.platformModelActivate({ operation: 'image_generate', catalogId: item.catalogId, ...(size ? { options: { size } } : {}) })
          : () => Api.modelSetProviderImageOptions({ providerId: record.id, aspectRatio: '', size, imageProvider: null, template: null });
      }
      $('platform-params-apply').disabled = true;
      try {
        await call();
        finish(true);
      } catch (error) {
        $('platform-params-apply').disabled = false;
        showError(typeof error?.message === 'string' && error.message ? error.message : text('gui.platform_setup.failed'));
      }
    });
    el.showModal();
  });
}

// Whether making this platform embedding model the vault's source leaves the embeddings of the
// index behind, as the platform setup's status judges it (unknown counts as no).
async function leavesEmbeddingsBehind(item) {
  try {
    const status = await Api.platformSetupStatus();
    const purpose = (status?.purposes ?? []).find((p) => p.operation === 'embedding');
    return (purpose?.items ?? []).some((i) => i.catalogId === item.catalogId && i.requiresReindex === true);
  } catch {
    return false;
  }
}

// Activates a catalogue item from its card: image and video through the parameters dialog, a
// decision model also becomes the decision setting. Resolves true when something was applied.
export async function activatePlatformItem(item, { decisionMinScore } = {}) {
  if (item.operation === 'image_generate' || item.operation === 'video_generate') {
    return openPlatformParamsDialog({ mode: 'activate', item });
  }
  if (item.operation === 'embedding' && await leavesEmbeddingsBehind(item)) {
    const ok = await store.confirm({ titleKey: 'gui.model_settings.platform_reindex_title',
      bodyHtml: text('gui.platform_setup.embedding_reindex_help'), okTextKey: 'gui.model_settings.activate' });
    if (ok !== true) return false;
  }
  const [command, args] = activationCall(item);
  const id = await store.runOperation(`platform-activate:${item.operation}`, t('gui.model_settings.activate'), () => Api[command](args));
  if (item.operation === 'decision' && typeof id === 'string') {
    // The activation already made it the decision model; the save keeps the minimum score with it
    // where the decision settings are built.
    try {
      await Api.decisionSaveConfig({ model: id, minScore: decisionMinScore ?? 0.5 });
    } catch (error) {
      if (error?.code !== 'COMMAND_NOT_BUILT') throw error;
    }
  }
  return true;
}
