// Dictation into the chat composer: the microphone button, the bar under the composer and the
// state machine (hidden, idle, preparing, recording, transcribing, error). A recording is sent
// to the back end's speech_transcribe as a 16 kHz mono WAV file and the transcript goes in at the
// caret; it never sends on its own (the bar's send action sends once the text is in the box).
//
// Invariants: audio stays in memory (the retry payload of one failed attempt only), never stored
// or played back; every asynchronous result carries the run number of its start and is dropped
// when a newer run began; the bar is redrawn only when its state (for an error, its action and
// message) changes, so its buttons stay still under the pointer; the box's read-only state is put
// back as it was when the bar closes.
import { Api, LorvexEvents } from '../../api.js';
import { listenEvent } from '../../events.js';
import { attr, html, t, text } from '../../i18n.js';
import { store } from '../../store.js';
import { escapeHtml, formatError, icon } from '../../ui.js';
import { createRecorder, captureSupported } from '../../speech-recorder.js';
import { encodeWav16kMono, toBase64 } from '../../speech-wav.js';

const WAVE_BARS = 28;
const WAVE_STEP_MS = 55;
const COUNTDOWN_FROM_S = 50;
const LIMIT_S = 60;
const ACTIVE = new Set(['preparing', 'recording', 'transcribing', 'error']);
const SETTINGS_REASONS = new Set([
  'SPEECH_NOT_CONFIGURED', 'SPEECH_MODEL_NOT_READY', 'SPEECH_ENGINE_NOT_INSTALLED', 'SPEECH_KEY_MISSING',
  'SPEECH_CONFIRMATION_REQUIRED',
]);
const RECOVERY = new Map([
  ...['SPEECH_AUDIO_INVALID', 'SPEECH_AUDIO_TOO_SHORT', 'SPEECH_AUDIO_TOO_LONG', 'SPEECH_AUDIO_SILENT', 'SPEECH_NO_SPEECH',
    'SPEECH_PLATFORM_RESULT_EXPIRED'].map((c) => [c, 'rerecord']),
  ...['SPEECH_NOT_CONFIGURED', 'SPEECH_ENGINE_NOT_INSTALLED', 'SPEECH_MODEL_NOT_READY', 'SPEECH_PROVIDER_MISSING',
    'SPEECH_KEY_MISSING', 'SPEECH_CONFIRMATION_REQUIRED', 'SPEECH_PROVIDER_REJECTED', 'SPEECH_PLATFORM_UPGRADE_REQUIRED']
    .map((c) => [c, 'settings']),
  ...['SPEECH_PLATFORM_NOT_CONNECTED', 'SPEECH_PLATFORM_CREDIT_EXHAUSTED'].map((c) => [c, 'account']),
  ...['SPEECH_BUSY', 'SPEECH_MODEL_LOAD_FAILED', 'SPEECH_INFERENCE_FAILED', 'SPEECH_PROVIDER_RATE_LIMITED',
    'SPEECH_PROVIDER_FAILED', 'SPEECH_TIMEOUT', 'SPEECH_NETWORK', 'SPEECH_PLATFORM_IN_PROGRESS',
    'SPEECH_PLATFORM_RESULT_MISMATCH'].map((c) => [c, 'retry']),
  ...['SPEECH_PLATFORM_UNKNOWN_OUTCOME', 'SPEECH_MODEL_BUSY'].map((c) => [c, 'none']),
]);
const MIC_DENIED = new Set(['NotAllowedError', 'SecurityError', 'PermissionDeniedError']);
const MIC_MISSING = new Set(['NotFoundError', 'DevicesNotFoundError', 'OverconstrainedError', 'ConstraintNotSatisfiedError']);

const parseRecord = (e) => {
  if (typeof e !== 'string') return e;
  try {
    const parsed = JSON.parse(e);
    return parsed && typeof parsed === 'object' ? parsed : e;
  } catch { return e; }
};
const codeOf = (e) => {
  const r = parseRecord(e);
  return r && typeof r === 'object' ? (r.error && typeof r.error === 'object' ? r.error.code : r.code) : undefined;
};

// The recovery action for a failed attempt: rerecord, settings, account, retry or none.
export function recoveryAction(error, hasPayload) {
  const code = codeOf(error);
  let action = RECOVERY.get(code);
  if (!action) {
    const record = parseRecord(error);
    action = record && typeof record === 'object' && record.retryable === false ? 'none' : 'retry';
  }
  return action === 'retry' && !hasPayload ? 'none' : action;
}

// The bar's text for a failure.
export function errorMessage(error) {
  if (error instanceof Error) return error.message || t('gui.speech.bar_error');
  const record = parseRecord(error);
  if (typeof record === 'string') return record || t('gui.speech.bar_error');
  if (record && typeof record === 'object') {
    if (record.message_key) {
      const shown = formatError(record);
      if (shown && shown !== record.message_key) return shown;
    }
    const parts = [record.message, record.next_step].filter((s) => typeof s === 'string' && s.trim());
    if (parts.length) return parts.join(' ');
  }
  return t('gui.speech.bar_error');
}

// `before` + transcript: one space between an ASCII letter or digit and a transcript starting
// with one.
export function joinAtCaret(before, transcript) {
  const wordy = (ch) => /^[A-Za-z0-9]$/.test(ch ?? '');
  return wordy(before.slice(-1)) && wordy(transcript[0]) ? ' ' : '';
}

export const waveValue = (rms) => (rms <= 0.008 ? 0 : Math.min(1, (rms * 5.2) ** 0.72));
export const clockText = (seconds) => {
  const shown = seconds >= COUNTDOWN_FROM_S ? Math.max(0, LIMIT_S - seconds) : seconds;
  return `${Math.floor(shown / 60)}:${String(shown % 60).padStart(2, '0')}`;
};

export function createSpeechInput({
  button, input, bar, card, getStatus, onInserted, onSendRequested, onError, onActiveChange, recorder,
}) {
  const rec = recorder ?? createRecorder();
  const supported = () => (recorder ? recorder.supported() : captureSupported());
  const events = new Set();
  const offs = [];
  let status = null;
  let state = 'hidden';
  let run = 0;
  let seconds = 0;
  let timer = null;
  let level = 0;
  let wave = new Array(WAVE_BARS).fill(0);
  let lastShift = 0;
  let retry = null; // { wavBase64, sendAfter }
  let failure = null; // { action, message }
  let drawn = '';
  let savedReadOnly = null;
  let disposed = false;

  const isActive = () => ACTIVE.has(state);

  function visible() {
    return supported() && !!status && ['local', 'cloud', 'off'].includes(status.kind);
  }

  function setState(next) {
    const wasActive = isActive();
    state = next;
    if (state !== 'recording') { clearInterval(timer); timer = null; }
    if (isActive() && savedReadOnly === null) {
      savedReadOnly = input.readOnly;
      if (input.value.trim()) input.readOnly = true;
    } else if (!isActive() && savedReadOnly !== null) {
      input.readOnly = savedReadOnly;
      savedReadOnly = null;
    }
    drawButton();
    drawBar();
    if (wasActive !== isActive()) onActiveChange?.(isActive());
  }

  function drawButton() {
    if (disposed) return;
    const shown = visible();
    button.hidden = !shown;
    if (!shown) return;
    button.dataset.state = state;
    button.classList.toggle('is-recording', state === 'recording');
    let tip;
    if (state === 'recording') tip = `${t('gui.speech.tooltip_recording')} · ${t('gui.speech.recording_seconds', { seconds })}`;
    else if (state === 'preparing' || state === 'transcribing') tip = t('gui.speech.tooltip_transcribing');
    else if (!status?.ready) tip = t('gui.speech.tooltip_unconfigured');
    else tip = t('gui.speech.tooltip_idle', { shortcut: t('gui.speech.shortcut_label') });
    button.title = tip;
    button.setAttribute('aria-label', tip);
    button.setAttribute('aria-pressed', state === 'recording' ? 'true' : 'false');
    const busy = state === 'preparing' || state === 'transcribing';
    const inner = state === 'recording'
      ? `<span class="speech-level" style="--speech-level:${Math.min(1, level * 4).toFixed(3)}"></span>${icon('mic', 15)}`
      : busy ? '<span class="spinner speech-spinner"></span>' : icon('mic', 15);
    if (button.dataset.inner !== `${state}`) {
      button.dataset.inner = `${state}`;
      button.innerHTML = inner;
    } else if (state === 'recording') {
      button.querySelector('.speech-level')?.style.setProperty('--speech-level', Math.min(1, level * 4).toFixed(3));
    }
  }

  function barKey() {
    if (state === 'error') return `error|${failure?.action}|${failure?.message}`;
    return state;
  }

  function drawBar() {
    if (disposed) return;
    const active = isActive();
    bar.hidden = !active;
    card?.classList.toggle('speech-active', active);
    card?.classList.toggle('speech-fills', active && !input.value.trim());
    if (!active) { bar.innerHTML = ''; drawn = ''; return; }
    const key = barKey();
    if (key !== drawn) {
      drawn = key;
      bar.dataset.state = state;
      bar.innerHTML = barMarkup();
    }
    if (state === 'recording') drawLive();
  }

  function barMarkup() {
    const cancel = `<button type="button" class="btn btn-ghost btn-sm" data-speech="cancel">${html('gui.speech.action_cancel')}</button>`;
    if (state === 'preparing') {
      return `<span class="spinner speech-spinner"></span><span class="speech-bar-text">${html('gui.speech.bar_preparing')}</span><span class="speech-bar-actions">${cancel}</span>`;
    }
    if (state === 'transcribing') {
      return `<span class="speech-shimmer"></span><span class="speech-bar-text">${html('gui.speech.bar_transcribing')}</span><span class="speech-bar-actions">${cancel}</span>`;
    }
    if (state === 'recording') {
      const bars = Array.from({ length: WAVE_BARS }, () => '<i></i>').join('');
      return `<span class="speech-dot"></span><span class="speech-wave">${bars}</span><span class="speech-clock" data-speech-clock></span>
        <span class="speech-bar-actions">${cancel}
          <button type="button" class="btn btn-secondary btn-sm" data-speech="insert">${html('gui.speech.action_insert')}</button>
          <button type="button" class="btn btn-primary btn-sm" data-speech="send">${html('gui.speech.action_send')}</button></span>`;
    }
    const action = failure?.action ?? 'none';
    const primaryKey = { retry: 'gui.speech.action_retry', rerecord: 'gui.speech.action_rerecord', settings: 'gui.speech.open_settings', account: 'gui.speech.open_settings' }[action];
    const primary = primaryKey ? `<button type="button" class="btn btn-primary btn-sm" data-speech="${action}">${html(primaryKey)}</button>` : '';
    const dismiss = `<button type="button" class="btn btn-ghost btn-sm" data-speech="dismiss">${html(action === 'retry' ? 'gui.speech.action_discard' : 'gui.speech.action_close')}</button>`;
    return `<span class="speech-error-icon">${icon('alert-circle', 15)}</span><span class="speech-bar-text speech-bar-error">${escapeHtml(failure?.message ?? '')}</span><span class="speech-bar-actions">${primary}${dismiss}</span>`;
  }

  function drawLive() {
    const clock = bar.querySelector('[data-speech-clock]');
    if (clock) {
      clock.textContent = seconds >= COUNTDOWN_FROM_S
        ? t('gui.speech.bar_countdown', { seconds: Math.max(0, LIMIT_S - seconds) })
        : clockText(seconds);
    }
    const bars = bar.querySelectorAll('.speech-wave i');
    bars.forEach((el, i) => { el.style.transform = `scaleY(${(0.14 + 0.86 * wave[i]).toFixed(3)})`; });
  }

  function toast(key, kind = 'error', action = null) {
    store.toast(text(key), kind, undefined, action);
  }

  // --- Flow --------------------------------------------------------------------------------

  function toggle() {
    if (disposed) return;
    if (state === 'recording') { finish(false); return; }
    if (state !== 'idle') return;
    if (!status?.ready) {
      const reason = status?.notReady;
      const action = SETTINGS_REASONS.has(reason)
        ? { label: text('gui.speech.open_settings'), onClick: () => store.navigate('model-settings') }
        : null;
      toast('gui.speech.not_ready', 'warning', action);
      return;
    }
    begin();
  }

  async function begin() {
    const mine = ++run;
    retry = null;
    failure = null;
    setState('preparing');
    Api.speechPrepare().catch(() => {});
    try {
      const started = await rec.start();
      if (mine !== run) { if (started !== false) rec.cancel(); return; }
      if (started === false) return;
    } catch (error) {
      if (mine !== run) return;
      setState('idle');
      const name = error?.name ?? '';
      if (!supported()) toast('gui.speech.error_unsupported');
      else if (MIC_DENIED.has(name)) toast('gui.speech.error_mic_denied');
      else if (MIC_MISSING.has(name)) toast('gui.speech.error_mic_missing');
      else toast('gui.speech.error_mic_failed');
      return;
    }
    seconds = 0;
    level = 0;
    wave = new Array(WAVE_BARS).fill(0);
    setState('recording');
    timer = setInterval(() => {
      seconds += 1;
      drawButton();
      drawBar();
    }, 1000);
  }

  async function finish(sendAfter) {
    if (state !== 'recording') return;
    const mine = ++run;
    setState('transcribing');
    let samples;
    try {
      samples = await rec.stop();
    } catch {
      if (mine !== run) return;
      setState('idle');
      toast('gui.speech.error_mic_failed');
      return;
    }
    if (mine !== run) return;
    if (!samples || samples.length === 0) {
      fail({ code: 'SPEECH_AUDIO_TOO_SHORT', message_key: 'gui.speech.error_audio_too_short', retryable: false }, null);
      return;
    }
    await transcribe(mine, toBase64(encodeWav16kMono(samples)), sendAfter);
  }

  async function transcribe(mine, wavBase64, sendAfter) {
    try {
      const result = await Api.speechTranscribe({ wavBase64 });
      if (mine !== run || disposed) return;
      const transcript = typeof result === 'string' ? result : String(result?.text ?? '');
      retry = null;
      failure = null;
      setState('idle');
      insert(transcript);
      onInserted?.(transcript);
      if (sendAfter && input.value.trim()) onSendRequested?.();
    } catch (error) {
      if (mine !== run || disposed) return;
      fail(error, { wavBase64, sendAfter });
    }
  }

  function fail(error, payload) {
    if (!bar) {
      setState('idle');
      onError?.(error);
      return;
    }
    retry = payload;
    failure = { action: recoveryAction(error, !!payload), message: errorMessage(error) };
    setState('error');
  }

  function insert(transcript) {
    if (!transcript) return;
    const start = input.selectionStart ?? input.value.length;
    const end = input.selectionEnd ?? start;
    const before = input.value.slice(0, start);
    const piece = joinAtCaret(before, transcript) + transcript;
    input.value = before + piece + input.value.slice(end);
    const caret = before.length + piece.length;
    input.setSelectionRange(caret, caret);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }

  function cancel() {
    run += 1;
    retry = null;
    failure = null;
    rec.cancel();
    if (state !== 'hidden') setState(visible() ? 'idle' : 'hidden');
  }

  function cancelIfRecording() {
    if (!isActive()) return false;
    cancel();
    return true;
  }

  function retryAttempt() {
    if (state !== 'error' || !retry) return;
    const { wavBase64, sendAfter } = retry;
    const mine = ++run;
    failure = null;
    setState('transcribing');
    transcribe(mine, wavBase64, sendAfter);
  }

  function onBarClick(e) {
    const target = e.target.closest('[data-speech]');
    if (!target) return;
    const what = target.dataset.speech;
    if (what === 'cancel' || what === 'dismiss') cancel();
    else if (what === 'insert') finish(false);
    else if (what === 'send') finish(true);
    else if (what === 'retry') retryAttempt();
    else if (what === 'rerecord') { cancel(); begin(); }
    else if (what === 'settings') { cancel(); store.navigate('model-settings'); }
    else if (what === 'account') { cancel(); store.navigate('account-collaboration'); }
  }

  function applyStatus(next) {
    if (!next || typeof next !== 'object') return;
    status = next;
    if (!visible()) {
      if (isActive()) { run += 1; rec.cancel(); retry = null; failure = null; }
      setState('hidden');
    } else if (state === 'hidden') {
      setState('idle');
    } else {
      drawButton();
    }
  }

  // --- Start-up ----------------------------------------------------------------------------

  const onClick = () => toggle();
  button.addEventListener('click', onClick);
  bar.addEventListener('click', onBarClick);
  offs.push(() => button.removeEventListener('click', onClick), () => bar.removeEventListener('click', onBarClick));
  offs.push(rec.onLevel((rms) => {
    if (state !== 'recording') return;
    level = rms;
    const now = performance.now();
    if (now - lastShift >= WAVE_STEP_MS) {
      lastShift = now;
      wave = [...wave.slice(1), waveValue(rms)];
    }
    drawButton();
    drawLive();
  }));
  offs.push(rec.onLimit(() => finish(false)));

  button.hidden = true;
  bar.hidden = true;
  if (!supported()) {
    Api.speechReportCapabilities({
      secureContext: !!globalThis.isSecureContext,
      mediaDevices: !!globalThis.navigator?.mediaDevices?.getUserMedia,
      audioWorklet: typeof globalThis.AudioWorkletNode === 'function',
    }).catch(() => {});
  } else {
    listenEvent(LorvexEvents.speechStatus, (payload) => { if (!disposed) applyStatus(payload); }, events);
    const given = getStatus?.();
    if (given) applyStatus(given);
    else Api.speechStatus().then((s) => { if (!disposed && !status) applyStatus(s); }, () => {});
  }

  return {
    isActive,
    cancel,
    cancelIfRecording,
    toggle,
    finish,
    retry: retryAttempt,
    dispose() {
      if (disposed) return;
      cancel();
      disposed = true;
      clearInterval(timer);
      for (const off of offs) off();
      for (const slot of events) { slot.closed = true; slot.unlisten?.(); }
      button.hidden = true;
      bar.hidden = true;
      if (savedReadOnly !== null) { input.readOnly = savedReadOnly; savedReadOnly = null; }
      card?.classList.remove('speech-active', 'speech-fills');
    },
  };
}
