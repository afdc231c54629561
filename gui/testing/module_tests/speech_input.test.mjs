// Dictation's page-free parts: the 16 kHz resampling and WAV encoding (the header read back field
// by field), the Base64 pieces, and the bar's rules (recovery action per failure, the caret's
// separating space, the clock and countdown, the waveform value).
import test from 'node:test';
import assert from 'node:assert/strict';
import { downmixToMono, encodeWav16kMono, resampleTo16k, toBase64 } from '../../../ui/js/speech-wav.js';
import { clockText, joinAtCaret, recoveryAction, waveValue } from '../../../ui/js/workspaces/chat/speech-input.js';

test('resampling: 48 kHz of 48 000 samples becomes 16 000 averaged over 3; 16 kHz and bad rates pass through', () => {
  const input = new Float32Array(48000);
  for (let i = 0; i < input.length; i += 1) input[i] = (i % 3) - 1; // -1, 0, 1 repeating: averages to 0
  const out = resampleTo16k(input, 48000);
  assert.equal(out.length, 16000);
  for (let i = 1; i < out.length; i += 1) assert.ok(Math.abs(out[i]) < 1e-6, `sample ${i} is ${out[i]}`);
  // The first output averages over the one sample seen so far.
  assert.equal(out[0], -1);
  const same = new Float32Array([0.1, 0.2]);
  assert.equal(resampleTo16k(same, 16000), same);
  assert.equal(resampleTo16k(same, 0), same);
  assert.equal(resampleTo16k(same, Number.NaN), same);
  assert.equal(resampleTo16k(new Float32Array(0), 48000).length, 0);
  // 44.1 kHz: round(length × 16000 / 44100), at least one sample.
  assert.equal(resampleTo16k(new Float32Array(44100).fill(0.5), 44100).length, 16000);
  assert.equal(resampleTo16k(new Float32Array(1).fill(0.5), 44100).length, 1);
  // 8 kHz upsampled: linear interpolation between neighbours.
  const up = resampleTo16k(new Float32Array([0, 1]), 8000);
  assert.deepEqual(Array.from(up), [0, 0.5, 1, 1]);
});

test('downmix averages over the shortest channel; one channel is copied', () => {
  assert.deepEqual(Array.from(downmixToMono([new Float32Array([1, 0.5, 1]), new Float32Array([0, 0.5])])), [0.5, 0.5]);
  const one = new Float32Array([0.25]);
  const copy = downmixToMono([one]);
  assert.deepEqual(Array.from(copy), [0.25]);
  assert.notEqual(copy, one);
  assert.equal(downmixToMono([]).length, 0);
});

test('WAV: the 44-byte header of 16 kHz mono PCM and samples clamped and rounded', () => {
  const bytes = encodeWav16kMono([0, 1, -1, 2, -2, 0.5, -0.5, Number.NaN, Infinity]);
  const view = new DataView(bytes.buffer);
  const ascii = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  assert.equal(bytes.length, 44 + 9 * 2);
  assert.equal(ascii(0), 'RIFF');
  assert.equal(view.getUint32(4, true), 36 + 18);
  assert.equal(ascii(8), 'WAVE');
  assert.equal(ascii(12), 'fmt ');
  assert.deepEqual([view.getUint32(16, true), view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true),
    view.getUint32(28, true), view.getUint16(32, true), view.getUint16(34, true)], [16, 1, 1, 16000, 32000, 2, 16]);
  assert.equal(ascii(36), 'data');
  assert.equal(view.getUint32(40, true), 18);
  const samples = Array.from({ length: 9 }, (_, i) => view.getInt16(44 + i * 2, true));
  // A non-finite sample is 0; Infinity is not finite either.
  assert.deepEqual(samples, [0, 32767, -32768, 32767, -32768, 16384, -16384, 0, 0]);
});

test('Base64 in pieces equals the whole encoding', () => {
  const bytes = new Uint8Array(100000);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 7) & 255;
  const pieces = toBase64(bytes);
  assert.ok(pieces === Buffer.from(bytes).toString('base64'), 'the pieces differ from the whole encoding');
  assert.equal(toBase64(new Uint8Array(0)), '');
});

test('recovery actions by failure, and none for a retry without the audio', () => {
  const cases = [
    [{ code: 'SPEECH_TIMEOUT', retryable: true }, true, 'retry'],
    [{ code: 'SPEECH_TIMEOUT', retryable: true }, false, 'none'],
    [{ code: 'SPEECH_KEY_MISSING' }, true, 'settings'],
    [{ code: 'SPEECH_AUDIO_TOO_SHORT' }, false, 'rerecord'],
    [{ code: 'SPEECH_PLATFORM_CREDIT_EXHAUSTED' }, true, 'account'],
    [{ code: 'SPEECH_PLATFORM_UNKNOWN_OUTCOME' }, true, 'none'],
    [JSON.stringify({ code: 'SPEECH_NO_SPEECH' }), true, 'rerecord'],
    [{ error: { code: 'SPEECH_NETWORK' } }, true, 'retry'],
    [{ code: 'IO_ERROR', retryable: true }, true, 'retry'],
    [{ code: 'SOMETHING_ELSE', retryable: false }, true, 'none'],
    [new Error('boom'), true, 'retry'],
  ];
  for (const [error, payload, want] of cases) assert.equal(recoveryAction(error, payload), want, JSON.stringify(error));
});

test('a Latin transcript after a Latin letter or digit gets one space, never next to Chinese', () => {
  assert.equal(joinAtCaret('hello', 'world'), ' ');
  assert.equal(joinAtCaret('version 2', 'ok'), ' ');
  assert.equal(joinAtCaret('hello ', 'world'), '');
  assert.equal(joinAtCaret('你好', 'world'), '');
  assert.equal(joinAtCaret('hello', '世界'), '');
  assert.equal(joinAtCaret('', 'world'), '');
  assert.equal(joinAtCaret('end.', 'Next'), '');
});

test('clock counts up, then down from 50 s; the waveform is silent at or below 0.008', () => {
  assert.equal(clockText(0), '0:00');
  assert.equal(clockText(49), '0:49');
  assert.equal(clockText(50), '0:10');
  assert.equal(clockText(60), '0:00');
  assert.equal(waveValue(0.008), 0);
  assert.ok(waveValue(0.009) > 0);
  assert.equal(waveValue(1), 1);
  assert.ok(Math.abs(waveValue(0.1) - (0.52 ** 0.72)) < 1e-12);
});
