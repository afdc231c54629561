// Microphone capture for dictation: one channel with echo cancellation, noise suppression and
// automatic gain, through the audio processor of speech-worklet.js (loaded from the page's own
// script folder, as the content security policy allows only the page's own scripts) into a
// media-stream destination, so the microphone is never played back. Samples stay in memory;
// `stop` resolves once per capture with them resampled to 16 kHz mono.
//
// Invariants: each start has a generation number, so a start cancelled while it waits for the
// microphone or the module releases only its own handles; a capture stops by itself after 60 s
// and tells the limit listeners.
import { resampleTo16k } from './speech-wav.js';

export const MAX_RECORDING_MS = 60000;
const WORKLET_URL = new URL('./speech-worklet.js', import.meta.url).href;

function audioContextClass() {
  return globalThis.AudioContext ?? globalThis.webkitAudioContext ?? null;
}

export function captureSupported() {
  const Ctx = audioContextClass();
  return !!(globalThis.navigator?.mediaDevices?.getUserMedia && Ctx && 'audioWorklet' in Ctx.prototype);
}

export function createRecorder() {
  let generation = 0;
  let active = null; // { gen, stream, context, source, node, sink, batches, running, timer, result }
  const levelListeners = new Set();
  const limitListeners = new Set();

  const release = (capture) => {
    if (!capture) return;
    capture.running = false;
    clearTimeout(capture.timer);
    capture.stream?.getTracks().forEach((t) => t.stop());
    try { capture.source?.disconnect(); } catch { /* already gone */ }
    try { capture.node?.disconnect(); } catch { /* already gone */ }
    if (capture.node) capture.node.port.onmessage = null;
    capture.context?.close().catch(() => {});
  };

  async function start() {
    const gen = ++generation;
    if (active) { release(active); active = null; }
    if (!captureSupported()) throw Object.assign(new Error('capture unsupported'), { name: 'NotSupportedError' });
    const capture = { gen, batches: [], running: false, result: null };
    const stale = () => gen !== generation;
    try {
      capture.stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      });
      if (stale()) { release(capture); return false; }
      const Ctx = audioContextClass();
      capture.context = new Ctx();
      await capture.context.audioWorklet.addModule(WORKLET_URL);
      if (stale()) { release(capture); return false; }
      capture.source = capture.context.createMediaStreamSource(capture.stream);
      capture.node = new AudioWorkletNode(capture.context, 'lorvex-pcm-capture', {
        numberOfInputs: 1, numberOfOutputs: 1, channelCount: 1, channelCountMode: 'explicit',
      });
      capture.sink = capture.context.createMediaStreamDestination();
      capture.node.port.onmessage = (e) => {
        if (!capture.running || !e.data?.samples) return;
        capture.batches.push(e.data.samples);
        for (const fn of levelListeners) fn(e.data.rms);
      };
      capture.source.connect(capture.node);
      capture.node.connect(capture.sink);
      if (capture.context.state === 'suspended') await capture.context.resume();
      if (stale()) { release(capture); return false; }
    } catch (error) {
      release(capture);
      throw error;
    }
    capture.running = true;
    capture.timer = setTimeout(() => {
      if (active !== capture || !capture.running) return;
      for (const fn of limitListeners) fn();
    }, MAX_RECORDING_MS);
    active = capture;
    return true;
  }

  function stop() {
    const capture = active;
    if (!capture) return Promise.resolve(new Float32Array(0));
    if (capture.result) return capture.result;
    capture.result = (async () => {
      capture.running = false;
      const rate = capture.context?.sampleRate ?? 16000;
      const total = capture.batches.reduce((n, b) => n + b.length, 0);
      const joined = new Float32Array(total);
      let at = 0;
      for (const b of capture.batches) { joined.set(b, at); at += b.length; }
      release(capture);
      if (active === capture) active = null;
      return resampleTo16k(joined, rate);
    })();
    return capture.result;
  }

  function cancel() {
    generation += 1;
    const capture = active;
    active = null;
    release(capture);
  }

  return {
    start,
    stop,
    cancel,
    supported: captureSupported,
    onLevel(fn) { levelListeners.add(fn); return () => levelListeners.delete(fn); },
    onLimit(fn) { limitListeners.add(fn); return () => limitListeners.delete(fn); },
  };
}
