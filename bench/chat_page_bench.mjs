// The chat page's streaming benchmark: the real page in headless Chromium against the page test
// host (real back end, chat scheduler and desktop chat sink) and the fake OpenAI-compatible
// server, which writes the answer token by token.
//
//   latency: 1,000 tokens written 40 ms apart (longer than the sink's 33 ms batching, so every
//            token travels as its own event); for each, the time from the fake server writing it
//            to its text being in the answer bubble's DOM (a MutationObserver in the page), both
//            read as performance.timeOrigin + performance.now() (the system clock, same machine);
//            p50, p99 and max.
//   frames:  5,000 tokens written as fast as the server can (a burst of 10 every 10 ms) while the
//            page records the interval between animation frames; p50, p99, max and the count of
//            frames above 50 ms.
//
// Usage: node bench/chat_page_bench.mjs [path of lorvex_page_test_host] [--tokens N] [--frames N]
// (default host: build/release, else build/dev). Needs Debian's chromium and the pinned
// playwright-core (LORVEX_NODE_MODULES, as for the page tests). Prints one JSON line.
import path from 'node:path';
import { existsSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { loadPlaywright, startHost, createSession } from '../gui/testing/page_tests/page_harness.mjs';
import { startFakeOpenAI } from '../gui/testing/page_tests/fake_openai.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const hostPath = args.find((a) => !a.startsWith('--') && !/^\d+$/.test(a)) ??
  ['build/release', 'build/dev'].map((b) => path.join(root, b, 'gui/testing/lorvex_page_test_host')).find(existsSync);
const LATENCY_TOKENS = option('--tokens', 1000);
const FRAME_TOKENS = option('--frames', 5000);

const nowMs = () => performance.timeOrigin + performance.now();
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
const round = (x) => Math.round(x * 100) / 100;
const summary = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return { count: s.length, p50: round(percentile(s, 50)), p99: round(percentile(s, 99)), max: round(s[s.length - 1]) };
};

async function openChat(s, fake) {
  const setup = await s.control('/setup/chat', {
    documents: [{ name: 'tides.md', text: '# Tides\n\nThe tide rises twice a day.\n' }],
    provider: { endpoint: fake.endpoint },
    config: '[chat]\ngrounded_only_default = false',
  });
  if (setup.error) throw new Error(`set-up failed: ${JSON.stringify(setup)}`);
  const { page } = await s.openPage({ width: 1200, height: 800 });
  await s.load(page);
  await s.waitRoute(page, 'local-library');
  await page.click('.nav-item[data-workspace="chat"]', { force: true });
  await s.waitRoute(page, 'chat');
  await page.waitForFunction(() => {
    const input = document.querySelector('#chat-input');
    const send = document.querySelector('#chat-send');
    return input && !input.disabled && send && !send.hidden && !send.disabled;
  });
  return page;
}

// Installs the observer that stamps the moment each marker "wNNNNN" is in the answer's text.
async function watchMarkers(page) {
  await page.evaluate(() => {
    window.__seen = [];
    let next = 0;
    const list = document.querySelector('#chat-messages');
    const observer = new MutationObserver(() => {
      const bubbles = list.querySelectorAll('.chat-msg-assistant');
      const body = bubbles[bubbles.length - 1]?.querySelector('.chat-body');
      if (!body) return;
      const text = body.textContent;
      const t = performance.timeOrigin + performance.now();
      while (text.includes(`w${String(next).padStart(5, '0')}`)) {
        window.__seen[next] = t;
        next += 1;
      }
    });
    observer.observe(list, { subtree: true, childList: true, characterData: true });
    window.__arrived = [];
  });
  // When each marker's token event reached the page: a listener of the page's own event channel.
  await page.evaluate(async () => {
    const { listenEvent } = await import('/js/events.js');
    const slot = listenEvent('lorvex://chat-token', (payload) => {
      const t = performance.timeOrigin + performance.now();
      for (const m of String(payload?.text ?? '').matchAll(/w(\d{5})/g)) window.__arrived[Number(m[1])] = t;
    });
    await slot.ready;
  });
}

async function sendQuestion(page, fake, text) {
  fake.enqueue({ hold: true, tokens: [] });
  await page.fill('#chat-input', text);
  await page.click('#chat-send');
  const stream = await fake.nextStream();
  await page.waitForSelector('#chat-stop:not([hidden])');
  return stream;
}

async function waitTurnEnd(page) {
  await page.waitForFunction(() => document.querySelector('#chat-stop')?.hidden && !document.querySelector('#chat-send')?.hidden, null, { timeout: 600000 });
}

async function latencyRun(page, fake) {
  await watchMarkers(page);
  const stream = await sendQuestion(page, fake, 'Latency run');
  const written = [];
  for (let i = 0; i < LATENCY_TOKENS; i++) {
    written.push(nowMs());
    stream.send(`w${String(i).padStart(5, '0')} `);
    await pause(40);
  }
  stream.finish();
  await waitTurnEnd(page);
  const { seen, arrived } = await page.evaluate(() => ({ seen: window.__seen, arrived: window.__arrived }));
  const latencies = [];
  const toEvent = [];
  const eventToDom = [];
  let missing = 0;
  for (let i = 0; i < written.length; i++) {
    if (seen[i] === undefined || seen[i] === null) {
      missing += 1;
      continue;
    }
    latencies.push(seen[i] - written[i]);
    if (arrived[i] != null) {
      toEvent.push(arrived[i] - written[i]);
      eventToDom.push(seen[i] - arrived[i]);
    }
  }
  return { ...summary(latencies), missing, serverToPageEvent: summary(toEvent), pageEventToDom: summary(eventToDom) };
}

async function frameRun(page, fake) {
  await page.evaluate(() => {
    window.__frames = [];
    window.__frameRun = true;
    let last = performance.now();
    const tick = (t) => {
      window.__frames.push(t - last);
      last = t;
      if (window.__frameRun) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const stream = await sendQuestion(page, fake, 'Frame run');
  const started = nowMs();
  for (let i = 0; i < FRAME_TOKENS; i += 10) {
    for (let j = i; j < Math.min(i + 10, FRAME_TOKENS); j++) stream.send(`f${j} `);
    await pause(10);
  }
  stream.finish();
  await waitTurnEnd(page);
  const elapsed = nowMs() - started;
  const frames = await page.evaluate(() => { window.__frameRun = false; return window.__frames.slice(1); });
  return { ...summary(frames), over50ms: frames.filter((f) => f > 50).length, streamSeconds: round(elapsed / 1000) };
}

const chromium = loadPlaywright();
const host = await startHost(hostPath);
const s = createSession(chromium, host);
const fake = await startFakeOpenAI();
let result = null;
try {
  const page = await openChat(s, fake);
  const latency = await latencyRun(page, fake);
  const frames = await frameRun(page, fake);
  result = { host: path.relative(root, hostPath), tokenToPageMs: latency, frameMs: frames };
  console.log(JSON.stringify(result));
} finally {
  await fake.close();
  await s.close();
}
process.exit(result ? 0 : 1);
