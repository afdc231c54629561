// Browser tests of dictation in the chat composer: the real page in headless Chromium with its fake
// microphone playing a recording espeak-ng speaks (Chromium's fake capture device), the real back
// end of the page test host, a speech provider on a fake transcription server on 127.0.0.1 (a
// local-network endpoint, so no key and no confirmation), and the fake chat server for the send
// action. Every wait is on a condition and has a time limit (waits.mjs).
//
// Usage: node speech_page_test.mjs <case> <path of lorvex_page_test_host>
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { runCases, skip } from './page_harness.mjs';
import { startFakeOpenAI } from './fake_openai.mjs';
import { waitFor } from './waits.mjs';

const [caseList, hostPath] = process.argv.slice(2);

// The words the fake microphone plays, spoken by espeak-ng at 48 kHz (resampled by the page).
const audioDir = mkdtempSync(path.join(tmpdir(), 'lorvex-speech-page-'));
const spoken = path.join(audioDir, 'spoken.wav');
{
  const raw = path.join(audioDir, 'raw.wav');
  const say = spawnSync('espeak-ng', ['-v', 'en', '-s', '140', '-w', raw, 'hello world, this is a dictation test'], { stdio: 'ignore' });
  const convert = say.status === 0 ? spawnSync('sox', [raw, '-r', '48000', '-c', '1', '-b', '16', spoken], { stdio: 'ignore' }) : say;
  if (convert.status !== 0) { rmSync(audioDir, { recursive: true, force: true }); skip('espeak-ng and sox are needed for the fake microphone'); }
}
process.on('exit', () => rmSync(audioDir, { recursive: true, force: true }));

// A transcription endpoint: each answer comes from `answers` in order (the last one repeats); every
// request's multipart body is kept.
async function startTranscriber(answers) {
  const requests = [];
  const held = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      requests.push({ url: req.url, type: req.headers['content-type'] ?? '', body: Buffer.concat(parts) });
      const a = answers[Math.min(requests.length - 1, answers.length - 1)];
      const answer = () => {
        res.writeHead(a.status ?? 200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(a.body ?? { text: a.text }));
      };
      // A held answer waits until the test releases it.
      if (a.hold) held.push(answer);
      else answer();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    endpoint: `http://127.0.0.1:${server.address().port}/v1/audio/transcriptions`,
    requests,
    release: () => { while (held.length) held.shift()(); },
    close: () => { while (held.length) held.shift()(); return new Promise((resolve) => server.close(resolve)); },
  };
}

// The WAV file of a multipart request: its format fields, sample count and peak.
function sentWav(request) {
  const start = request.body.indexOf(Buffer.from('RIFF'));
  assert.ok(start >= 0, 'no WAV file in the request');
  const wav = request.body.subarray(start);
  const dataBytes = wav.readUInt32LE(40);
  let peak = 0;
  for (let i = 0; i < dataBytes / 2; i += 1) peak = Math.max(peak, Math.abs(wav.readInt16LE(44 + i * 2)));
  return {
    riff: wav.toString('latin1', 0, 4), wave: wav.toString('latin1', 8, 12), format: wav.readUInt16LE(20),
    channels: wav.readUInt16LE(22), rate: wav.readUInt32LE(24), bits: wav.readUInt16LE(34), samples: dataBytes / 2, peak,
  };
}

let shown = null;

// The chat route with a chat provider (the fake chat server) and, unless `speech` is false, the
// transcriber chosen as the speech model.
async function openDictation(s, { answers = [{ text: 'hello world' }], speech = true, width = 1200 } = {}) {
  const fake = await startFakeOpenAI();
  const transcriber = await startTranscriber(answers);
  shown = { fake, transcriber, page: null };
  const setup = await s.control('/setup/chat', {
    documents: [{ name: 'notes.md', text: '# Notes\n\nDictation notes.\n' }],
    provider: { endpoint: fake.endpoint, vision: false },
  });
  if (setup.error) throw Object.assign(new Error(`chat set-up failed: ${setup.error}`), { reply: setup.reply });
  if (speech) {
    const saved = await s.backend('model_configure_provider', {
      name: 'Local transcriber', endpoint: transcriber.endpoint, modelName: 'whisper-local', apiKey: '',
      providerType: 'openai_compatible', modelType: 'speech',
    });
    const id = typeof saved === 'string' ? saved : saved?.id;
    assert.ok(id, `no provider id in ${JSON.stringify(saved)}`);
    await s.backend('speech_set_model', { model: id });
  }
  const { page, context } = await s.openPage({ width, height: 800 });
  await context.grantPermissions(['microphone'], { origin: s.origin() });
  shown.page = page;
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await page.click('.nav-item[data-workspace="chat"]', { force: true });
  await s.waitRoute(page, 'chat');
  await page.waitForSelector('#chat-voice-btn:not([hidden])');
  return { page, fake, transcriber };
}

// Starts a recording and waits until the bar's clock shows at least one second.
async function recordOneSecond(page) {
  await page.click('#chat-voice-btn');
  await page.waitForSelector('#chat-speech-bar[data-state="recording"]:not([hidden])');
  await page.waitForFunction(() => {
    const clock = document.querySelector('#chat-speech-bar [data-speech-clock]')?.textContent ?? '';
    const m = clock.match(/^(\d+):(\d\d)$/);
    return m && Number(m[1]) * 60 + Number(m[2]) >= 1;
  });
}

const cases = {
  // The recording goes in at the caret after one space, as a 16 kHz mono WAV of the spoken words;
  // the bar's send action then sends the box with the transcript in it.
  async speech_dictation_inserts_at_the_caret_and_sends(s, host, shots) {
    const { page, transcriber } = await openDictation(s);
    const tip = await page.getAttribute('#chat-voice-btn', 'title');
    assert.match(tip, /Voice input \(Ctrl\+Shift\+M\)/);
    await page.fill('#chat-input', 'Please note');
    await recordOneSecond(page);
    // The box holds text: the bar sits under it and the box is read-only while the bar is open.
    assert.equal(await page.$eval('#chat-input', (el) => el.readOnly), true);
    assert.equal(await page.$eval('#chat-input', (el) => getComputedStyle(el).display), 'block');
    await page.screenshot({ path: path.join(shots, 'speech-recording-1200.png') });
    await page.click('#chat-speech-bar [data-speech="insert"]');
    await page.waitForFunction(() => document.querySelector('#chat-input').value === 'Please note hello world');
    assert.equal(await page.$eval('#chat-speech-bar', (el) => el.hidden), true);
    assert.equal(await page.$eval('#chat-input', (el) => el.readOnly), false);
    assert.equal(transcriber.requests.length, 1);
    const wav = sentWav(transcriber.requests[0]);
    assert.deepEqual({ riff: wav.riff, wave: wav.wave, format: wav.format, channels: wav.channels, rate: wav.rate, bits: wav.bits },
      { riff: 'RIFF', wave: 'WAVE', format: 1, channels: 1, rate: 16000, bits: 16 });
    assert.ok(wav.samples >= 16000 - 2048 && wav.samples <= 61 * 16000, `samples ${wav.samples}`);
    assert.ok(wav.peak > 64, `the recording is silent (peak ${wav.peak})`);
    assert.match(transcriber.requests[0].body.toString('latin1'), /whisper-local/);

    // Empty box: the bar takes the box's place; send puts the transcript in and sends it.
    await page.fill('#chat-input', '');
    await recordOneSecond(page);
    assert.equal(await page.$eval('#chat-input', (el) => getComputedStyle(el).display), 'none');
    await page.click('#chat-speech-bar [data-speech="send"]');
    // The turn starts with the transcript as the user's message (the knowledge base has nothing on
    // it, so the answer comes without asking the model).
    await page.waitForFunction(() => document.querySelector('#chat-input').value === '' &&
      /hello world/.test(document.querySelector('#chat-messages')?.innerText ?? ''));
    await page.screenshot({ path: path.join(shots, 'speech-sent-1200.png') });
  },

  // A provider failure keeps the audio: the bar offers to transcribe it again, which succeeds;
  // Escape while a transcription runs drops its result.
  async speech_failure_offers_transcribe_again(s, host, shots) {
    const { page, transcriber } = await openDictation(s, {
      width: 960,
      answers: [{ status: 503, body: { error: 'overloaded' } }, { text: '你好' }],
    });
    await recordOneSecond(page);
    await page.click('#chat-speech-bar [data-speech="insert"]');
    await page.waitForSelector('#chat-speech-bar[data-state="error"] [data-speech="retry"]');
    const bar = await page.$eval('#chat-speech-bar', (el) => el.innerText);
    assert.match(bar, /The speech provider returned an error\./);
    assert.match(bar, /Discard/);
    await page.screenshot({ path: path.join(shots, 'speech-error-960.png') });
    await page.click('#chat-speech-bar [data-speech="retry"]');
    await page.waitForFunction(() => document.querySelector('#chat-input').value === '你好');
    assert.equal(transcriber.requests.length, 2);
    // The same recording again, not a new one.
    assert.deepEqual(sentWav(transcriber.requests[1]), sentWav(transcriber.requests[0]));
    // A Chinese transcript after a Chinese character: no space.
    await recordOneSecond(page);
    await page.screenshot({ path: path.join(shots, 'speech-recording-960.png') });
    await page.click('#chat-speech-bar [data-speech="insert"]');
    await page.waitForFunction(() => document.querySelector('#chat-input').value === '你好你好');
  },

  // Escape while the recording is being transcribed cancels it: the answer that comes later is
  // dropped and the box stays as it was.
  async speech_escape_while_transcribing_drops_the_answer(s) {
    const { page, transcriber } = await openDictation(s, {
      answers: [{ text: 'too late', hold: true }, { text: 'fresh' }],
    });
    await page.fill('#chat-input', 'kept');
    await recordOneSecond(page);
    await page.click('#chat-speech-bar [data-speech="insert"]');
    await page.waitForSelector('#chat-speech-bar[data-state="transcribing"]');
    await waitFor('the transcription request', () => transcriber.requests.length === 1);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelector('#chat-speech-bar').hidden);
    assert.equal(await page.$eval('#chat-input', (el) => el.readOnly), false);
    transcriber.release();
    // The next dictation is taken once the first is answered; only its text goes in.
    await recordOneSecond(page);
    await page.click('#chat-speech-bar [data-speech="insert"]');
    await page.waitForFunction(() => document.querySelector('#chat-input').value !== 'kept');
    assert.equal(await page.$eval('#chat-input', (el) => el.value), 'kept fresh');
    assert.equal(transcriber.requests.length, 2);
  },

  // A recording stops by itself after 60 s: the bar counts down its last ten seconds, then the
  // recording is transcribed and put in without sending.
  async speech_recording_stops_at_sixty_seconds(s, host, shots) {
    const { page, transcriber } = await openDictation(s, { answers: [{ text: 'long note' }] });
    await page.click('#chat-voice-btn');
    await page.waitForSelector('#chat-speech-bar[data-state="recording"]:not([hidden])');
    await page.waitForFunction(() => /^10 s left$/.test(document.querySelector('#chat-speech-bar [data-speech-clock]')?.textContent ?? ''),
      undefined, { timeout: 70000 });
    await page.screenshot({ path: path.join(shots, 'speech-countdown-1200.png') });
    await page.waitForFunction(() => document.querySelector('#chat-input').value === 'long note', undefined, { timeout: 70000 });
    assert.equal(transcriber.requests.length, 1);
    const wav = sentWav(transcriber.requests[0]);
    // Sixty seconds of 16 kHz audio, less the worklet's last incomplete batch.
    assert.ok(wav.samples > 59 * 16000 && wav.samples <= 60 * 16000 + 2048, `samples ${wav.samples}`);
    // Nothing was sent: no user message in the list.
    assert.doesNotMatch(await page.$eval('#chat-messages', (el) => el.innerText), /long note/);
  },

  // With dictation off the key is still there; its shortcut (a click) says it is not ready.
  async speech_off_explains_how_to_turn_it_on(s) {
    const { page, transcriber } = await openDictation(s, { speech: false });
    assert.match(await page.getAttribute('#chat-voice-btn', 'title'), /choose a speech model first/);
    // Ctrl+Shift+M clicks the key.
    await page.focus('#chat-input');
    await page.keyboard.press('Control+Shift+M');
    await page.waitForFunction(() => /Voice input is not ready yet/.test(document.getElementById('toast-container')?.innerText ?? ''));
    assert.equal(await page.$eval('#chat-speech-bar', (el) => el.hidden), true);
    assert.equal(transcriber.requests.length, 0);
  },
};

async function runWithDiagnosis(s, host, shots, caseName) {
  shown = null;
  try {
    await cases[caseName](s, host, shots);
  } catch (error) {
    if (shown?.page) {
      await shown.page.screenshot({ path: path.join(shots, `${caseName}-failed.png`) }).catch(() => {});
      const state = await shown.page.evaluate(() => ({
        bar: document.querySelector('#chat-speech-bar')?.outerHTML,
        input: document.querySelector('#chat-input')?.value,
        toasts: document.getElementById('toast-container')?.innerText,
      })).catch(() => null);
      console.error('page at the failure:', JSON.stringify(state), 'transcriptions:', shown.transcriber?.requests.length);
    }
    throw error;
  } finally {
    await shown?.fake.close().catch(() => {});
    await shown?.transcriber.close().catch(() => {});
    shown = null;
  }
}

await runCases(cases, (caseList ?? '').split(',').filter(Boolean), hostPath, runWithDiagnosis, {
  browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${spoken}`],
});
