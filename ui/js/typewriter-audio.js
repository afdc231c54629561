// The typing sound of the chat's fill pane: a short filtered noise click per typed character (at
// most one per 20 ms of audio time) and a falling tone when the pane has finished. Off unless the
// user switched it on (stored under `lorvex_typewriter_sound`); the audio context is made on the
// first sound and resumed when the page suspended it. Every audio failure is silent.
import { SOUND_KEY, soundPreference } from './fill-typewriter-rules.js';

const CLICK_GAP = 0.02;
const CLICK_SECONDS = 0.012;

let context = null;
let lastClick = -Infinity;

function readPreference() {
  try {
    return soundPreference(globalThis.localStorage?.getItem(SOUND_KEY) ?? null);
  } catch {
    return false;
  }
}

function audio() {
  try {
    if (!context) {
      const Ctor = globalThis.AudioContext ?? globalThis.webkitAudioContext;
      if (!Ctor) return null;
      context = new Ctor();
    }
    if (context.state === 'suspended') context.resume().catch(() => {});
    return context;
  } catch {
    return null;
  }
}

export const typewriterAudio = {
  isEnabled: () => readPreference(),

  setEnabled(on) {
    try {
      globalThis.localStorage?.setItem(SOUND_KEY, on ? 'true' : 'false');
    } catch { /* the choice holds for this view only */ }
    if (on) audio();
  },

  keyClick() {
    if (!readPreference()) return;
    try {
      const ctx = audio();
      if (!ctx) return;
      const now = ctx.currentTime;
      if (now - lastClick < CLICK_GAP) return;
      lastClick = now;
      const length = Math.max(128, Math.round(ctx.sampleRate * CLICK_SECONDS));
      const buffer = ctx.createBuffer(1, length, ctx.sampleRate);
      const data = buffer.getChannelData(0);
      for (let i = 0; i < length; i++) data[i] = (Math.random() * 2 - 1) * Math.exp(-i / (0.35 * length));
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      const band = ctx.createBiquadFilter();
      band.type = 'bandpass';
      band.frequency.value = 1600 + Math.random() * 400;
      band.Q.value = 3;
      const gain = ctx.createGain();
      gain.gain.setValueAtTime(0.04, now);
      gain.gain.exponentialRampToValueAtTime(0.001, now + CLICK_SECONDS);
      source.connect(band).connect(gain).connect(ctx.destination);
      source.start(now);
    } catch { /* silent */ }
  },

  complete() {
    if (!readPreference()) return;
    try {
      const ctx = audio();
      if (!ctx) return;
      const now = ctx.currentTime;
      const tone = ctx.createOscillator();
      tone.type = 'sine';
      tone.frequency.setValueAtTime(1480, now);
      tone.frequency.exponentialRampToValueAtTime(880, now + 0.35);
      const gain = ctx.createGain();
      gain.gain.setValueAtTime(0.05, now);
      gain.gain.exponentialRampToValueAtTime(0.0001, now + 0.35);
      tone.connect(gain).connect(ctx.destination);
      tone.start(now);
      tone.stop(now + 0.35);
    } catch { /* silent */ }
  },
};
