// The dictation's audio helpers, free of the page: channels mixed down to one, any capture rate
// resampled to 16 kHz (a moving average first removes what lies above 8 kHz), the samples written
// as a 16 kHz mono 16-bit PCM WAV file with the standard 44-byte header, and the file as Base64
// text (encoded in pieces of about 32 KiB, so a long recording never builds one huge argument
// list).
export const TARGET_RATE = 16000;
// A multiple of three bytes, so that no piece but the last ends in padding.
const BASE64_PIECE = 3 * 10922;

export function downmixToMono(channels) {
  const list = Array.from(channels ?? []);
  if (list.length === 0) return new Float32Array(0);
  if (list.length === 1) return Float32Array.from(list[0]);
  const length = Math.min(...list.map((c) => c.length));
  const out = new Float32Array(length);
  for (let i = 0; i < length; i += 1) {
    let sum = 0;
    for (const c of list) sum += c[i];
    out[i] = sum / list.length;
  }
  return out;
}

export function resampleTo16k(samples, sourceRate) {
  const rate = Number(sourceRate);
  if (!samples || samples.length === 0 || !Number.isFinite(rate) || rate <= 0 || rate === TARGET_RATE) return samples;
  const ratio = TARGET_RATE / rate;
  // Moving average over the samples that fall into one output period (fewer at the start).
  const width = Math.max(1, Math.round(rate / TARGET_RATE));
  const filtered = new Float32Array(samples.length);
  let sum = 0;
  for (let i = 0; i < samples.length; i += 1) {
    sum += samples[i];
    if (i >= width) sum -= samples[i - width];
    filtered[i] = sum / Math.min(i + 1, width);
  }
  const length = Math.max(1, Math.round(samples.length * ratio));
  const out = new Float32Array(length);
  const last = filtered.length - 1;
  for (let i = 0; i < length; i += 1) {
    const at = i / ratio;
    const lo = Math.min(last, Math.floor(at));
    const hi = Math.min(last, lo + 1);
    const frac = at - Math.floor(at);
    out[i] = filtered[lo] + (filtered[hi] - filtered[lo]) * frac;
  }
  return out;
}

export function encodeWav16kMono(samples) {
  const count = samples?.length ?? 0;
  const buffer = new ArrayBuffer(44 + count * 2);
  const view = new DataView(buffer);
  const ascii = (offset, word) => { for (let i = 0; i < word.length; i += 1) view.setUint8(offset + i, word.charCodeAt(i)); };
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + count * 2, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, TARGET_RATE, true);
  view.setUint32(28, TARGET_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, count * 2, true);
  for (let i = 0; i < count; i += 1) {
    let s = Number(samples[i]);
    if (!Number.isFinite(s)) s = 0;
    s = Math.max(-1, Math.min(1, s));
    view.setInt16(44 + i * 2, s < 0 ? Math.round(s * 32768) : Math.round(s * 32767), true);
  }
  return new Uint8Array(buffer);
}

export function toBase64(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; i += BASE64_PIECE) {
    out += btoa(String.fromCharCode.apply(null, bytes.subarray(i, Math.min(bytes.length, i + BASE64_PIECE))));
  }
  return out;
}
