// The parameters dialog of a platform image or video model: the platform publishes no defaults,
// so the user sets the pixel size of an image model, or the ratio, resolution and duration of a
// video model, and the options are stored on the record. Refusals are shown inside the dialog;
// a save closes it and calls `onSaved`.
import { Api } from '../api.js';
import { html, setText, t } from '../i18n.js';
import { escapeHtml, formatError, icon } from '../ui.js';

export const PLATFORM_VIDEO_DEFAULTS = { ratio: '16:9', resolution: '720p', duration: 5 };
const MAX_FIELD = 32;

// The refusal key of an image size, or null: empty, or two groups of 3 to 4 digits joined by "*".
export function imageSizeProblem(size) {
  const s = String(size ?? '').trim();
  if (s === '' || /^[0-9]{3,4}\*[0-9]{3,4}$/.test(s)) return null;
  return 'gui.model_settings.platform_image_size_invalid';
}

// The refusal of video options ({ key, params }), or null. `maxDuration` 0 or absent: no limit.
export function videoOptionsProblem({ ratio, resolution, duration }, maxDuration = 0) {
  const r = String(ratio ?? '').trim();
  const res = String(resolution ?? '').trim();
  if (!r || !res || r.length > MAX_FIELD || res.length > MAX_FIELD) return { key: 'gui.model_settings.platform_media_fields_required', params: {} };
  const text = String(duration ?? '').trim();
  const d = Number(text);
  if (!/^[0-9]+$/.test(text) || !Number.isSafeInteger(d) || d <= 0) return { key: 'gui.model_settings.platform_video_duration_positive', params: {} };
  if (maxDuration > 0 && d > maxDuration) return { key: 'gui.model_settings.video_duration_invalid', params: { min: '1', max: String(maxDuration) } };
  return null;
}

export function openMediaParamsDialog({ record, maxDuration = 0, onSaved } = {}) {
  const video = (record?.modelType ?? record?.model_type) === 'video';
  document.getElementById('media-params-dialog')?.remove();
  const el = document.createElement('dialog');
  el.id = 'media-params-dialog';
  el.className = 'modal-card media-params-dialog';
  el.setAttribute('aria-labelledby', 'media-params-title');
  const field = (id, labelKey, value, type = 'text') => `<div><label class="field-label" for="${id}">${html(labelKey)}</label>
    <input id="${id}" class="field" type="${type}" value="${escapeHtml(value ?? '')}" autocomplete="off" spellcheck="false"></div>`;
  const fields = video
    ? `<div class="form-grid">${field('media-params-ratio', 'gui.model_settings.video_ratio', record.videoAspectRatio ?? PLATFORM_VIDEO_DEFAULTS.ratio)}
        ${field('media-params-resolution', 'gui.model_settings.video_resolution', record.videoResolution ?? PLATFORM_VIDEO_DEFAULTS.resolution)}
        ${field('media-params-duration', 'gui.model_settings.video_duration', record.videoDuration ?? (maxDuration > 0 ? Math.min(PLATFORM_VIDEO_DEFAULTS.duration, maxDuration) : PLATFORM_VIDEO_DEFAULTS.duration), 'number')}</div>`
    : `${field('media-params-size', 'gui.model_settings.image_size', record.imageSize ?? '')}
       <p class="settings-hint">${html('gui.model_settings.platform_image_size_hint')}</p>`;
  el.innerHTML = `<div class="modal-header"><h2 id="media-params-title" class="modal-title">${html('gui.model_settings.media_params_title', { name: record.name ?? '' })}</h2>
      <button id="media-params-close" class="btn btn-icon btn-ghost" type="button" aria-label="${escapeHtml(t('gui.close'))}">${icon('x', 16)}</button></div>
    <div class="modal-body">${fields}<div id="media-params-error" class="alert alert-danger" role="alert" hidden></div></div>
    <div class="modal-footer"><button id="media-params-cancel" class="btn" type="button">${html('gui.cancel')}</button>
      <button id="media-params-save" class="btn btn-primary" type="button">${html('gui.save')}</button></div>`;
  document.body.appendChild(el);
  const $ = (id) => el.querySelector(`#${id}`);
  const close = () => { if (el.open) el.close(); el.remove(); };
  const fail = (message) => { const box = $('media-params-error'); setText(box, message); box.hidden = false; };
  $('media-params-close').addEventListener('click', close);
  $('media-params-cancel').addEventListener('click', close);
  el.addEventListener('cancel', (e) => { e.preventDefault(); close(); });
  $('media-params-save').addEventListener('click', async () => {
    const save = $('media-params-save');
    try {
      save.disabled = true;
      if (video) {
        const values = { ratio: $('media-params-ratio').value, resolution: $('media-params-resolution').value, duration: $('media-params-duration').value };
        const problem = videoOptionsProblem(values, maxDuration);
        if (problem) { fail(t(problem.key, problem.params)); return; }
        await Api.modelSetProviderVideoOptions({ providerId: record.id, aspectRatio: values.ratio.trim(), resolution: values.resolution.trim(),
          duration: Number(values.duration), audio: false });
      } else {
        const size = $('media-params-size').value.trim();
        const problem = imageSizeProblem(size);
        if (problem) { fail(t(problem)); return; }
        await Api.modelSetProviderImageOptions({ providerId: record.id, aspectRatio: '', size });
      }
      close();
      onSaved?.();
    } catch (error) {
      fail(formatError(error));
    } finally {
      if (el.isConnected) save.disabled = false;
    }
  });
  el.showModal();
  return { el, close };
}
