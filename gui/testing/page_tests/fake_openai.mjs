// A fake OpenAI-compatible chat server on 127.0.0.1 for the page's browser tests and the page
// benchmark: POST /v1/chat/completions answers `stream: true` requests with server-sent events
// (a JSON body otherwise), GET /v1/models lists one model.
//
// Every request is recorded (`requests`: parsed body, headers, time). Each answer comes from the
// script: `enqueue(answer)` queues answers for the next requests in order; without a queued
// answer the `respond(request)` function decides (default: an answer naming the question's first
// word). An answer is an object:
//   { tokens: ['Hello', ' world'], reasoning: ['thinking'], usage: {...}, finishReason: 'stop' }
//   { status: 503, error: 'overloaded' }            a failed request with that status
//   { hold: true, tokens: [...] }                     the stream opens and waits: the test
//                                                     releases tokens one at a time
//   { drop: true, tokens: [...] }                     the connection breaks after the tokens
//   { toolCalls: [{ name, arguments }] }              tool calls (arguments as JSON text), then
//                                                     the finish reason "tool_calls"
// `nextStream()` resolves with the handle of the oldest answer not yet handed to the test (failed
// answers included; `discardPending()` forgets them and the queue): `release(n = 1)` writes the next n scripted tokens, `send(text)` writes a token of
// its own, `reasoning(text)`, `finish()` writes the end and [DONE], `fail()` breaks the
// connection; `written` holds the time (performance.timeOrigin + performance.now(), ms) each
// token was written, `closed` resolves when the response ended. Nothing here sleeps: a held
// stream moves only when the test says so, so tests wait on conditions.
import http from 'node:http';
import { performance } from 'node:perf_hooks';

const nowMs = () => performance.timeOrigin + performance.now();

function chunk(delta, finishReason = null) {
  return `data: ${JSON.stringify({
    id: 'chatcmpl-fake',
    object: 'chat.completion.chunk',
    model: 'fake-model',
    choices: [{ index: 0, delta, finish_reason: finishReason }],
  })}\n\n`;
}

// The text of the last user message of a request body (string content or text parts).
export function lastUserText(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== 'user') continue;
    if (typeof m.content === 'string') return m.content;
    if (Array.isArray(m.content)) return m.content.filter((p) => p.type === 'text').map((p) => p.text).join('\n');
  }
  return '';
}

// The question as the user typed it: the turn wraps it with retrieved passages, so the last line
// that is not empty is taken when the text has several.
export function questionWord(body) {
  const text = lastUserText(body).trim();
  const match = text.match(/[A-Za-z0-9][\w-]*/g);
  return match ? match[match.length - 1] : '';
}

function defaultRespond(request) {
  const word = questionWord(request.body) || 'nothing';
  return { tokens: ['Answer ', 'about ', word, '.'] };
}

export async function startFakeOpenAI({ respond = defaultRespond, port = 0 } = {}) {
  const requests = [];
  const queue = [];
  const streams = [];
  const streamWaiters = [];
  const requestWaiters = [];
  const sockets = new Set();
  let responder = respond;

  function handOut(handle) {
    streams.push(handle);
    const waiter = streamWaiters.shift();
    if (waiter) waiter(handle);
    else handle.pending = true;
  }

  function makeHandle(res, answer, request) {
    const tokens = [...(answer.tokens ?? [])];
    let ended = false;
    let resolveClosed;
    const handle = {
      request,
      answer,
      written: [],
      pending: false,
      closed: new Promise((r) => { resolveClosed = r; }),
      remaining: () => tokens.length,
      send(text) {
        if (ended) return false;
        res.write(chunk({ content: text }));
        handle.written.push(nowMs());
        return true;
      },
      reasoning(text) {
        if (!ended) res.write(chunk({ reasoning_content: text }));
      },
      release(n = 1) {
        for (let i = 0; i < n && tokens.length; i++) handle.send(tokens.shift());
        return tokens.length;
      },
      finish() {
        if (ended) return;
        handle.release(tokens.length);
        const calls = answer.toolCalls ?? [];
        calls.forEach((c, index) => res.write(chunk({
          tool_calls: [{ index, id: `call-${index}`, type: 'function', function: { name: c.name, arguments: c.arguments } }],
        })));
        res.write(chunk({}, answer.finishReason ?? (calls.length ? 'tool_calls' : 'stop')));
        if (answer.usage) res.write(`data: ${JSON.stringify({ choices: [], usage: answer.usage })}\n\n`);
        res.write('data: [DONE]\n\n');
        ended = true;
        res.end();
      },
      fail() {
        if (ended) return;
        ended = true;
        res.destroy();
      },
    };
    res.on('close', () => { ended = true; resolveClosed(); });
    return handle;
  }

  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      if (req.method === 'GET' && req.url.startsWith('/v1/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'fake-model', object: 'model' }] }));
        return;
      }
      if (req.method !== 'POST' || !req.url.startsWith('/v1/chat/completions')) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{"error":{"message":"not found"}}');
        return;
      }
      let body = null;
      try { body = JSON.parse(raw); } catch { body = null; }
      const request = { body, headers: req.headers, at: nowMs(), index: requests.length };
      requests.push(request);
      for (const w of requestWaiters.splice(0)) w.check();
      const answer = queue.length ? queue.shift() : responder(request) ?? defaultRespond(request);
      if (answer.status && answer.status !== 200) {
        res.writeHead(answer.status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: answer.error ?? 'refused by the fake server', type: 'fake' } }));
        handOut({ request, answer, written: [], closed: Promise.resolve(), release: () => 0, send: () => false, finish() {}, fail() {}, reasoning() {}, remaining: () => 0 });
        return;
      }
      if (!body?.stream) {
        const text = (answer.tokens ?? []).join('');
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({
          id: 'chatcmpl-fake', object: 'chat.completion', model: 'fake-model',
          choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }],
          usage: answer.usage ?? { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
        }));
        handOut({ request, answer, written: [nowMs()], closed: Promise.resolve(), release: () => 0, send: () => false, finish() {}, fail() {}, reasoning() {}, remaining: () => 0 });
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
      res.flushHeaders();
      const handle = makeHandle(res, answer, request);
      for (const r of answer.reasoning ?? []) handle.reasoning(r);
      if (answer.drop) {
        handle.release(handle.remaining());
        handle.fail();
      } else if (!answer.hold) {
        handle.finish();
      }
      handOut(handle);
    });
  });
  server.on('connection', (s) => {
    s.setNoDelay(true);
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;

  return {
    url: base,
    endpoint: `${base}/v1/chat/completions`,
    requests,
    streams,
    enqueue(...answers) { queue.push(...answers); },
    setResponder(fn) { responder = fn ?? defaultRespond; },
    // The handle of the next answer not yet handed to the test.
    nextStream(timeoutMs = 120000) {
      const waiting = streams.find((h) => h.pending);
      if (waiting) {
        waiting.pending = false;
        return Promise.resolve(waiting);
      }
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          const i = streamWaiters.indexOf(take);
          if (i >= 0) streamWaiters.splice(i, 1);
          reject(new Error('the fake server got no request in time'));
        }, timeoutMs);
        const take = (h) => { clearTimeout(timer); resolve(h); };
        streamWaiters.push(take);
      });
    },
    // Forgets the answers not yet handed to the test and the queued answers no request took (the
    // next nextStream() waits for a new request, answered by the responder).
    discardPending() {
      for (const h of streams) h.pending = false;
      queue.length = 0;
    },
    // Resolves once `count` requests have been received.
    waitForRequests(count, timeoutMs = 120000) {
      return new Promise((resolve, reject) => {
        const waiter = {
          check() {
            if (requests.length >= count) {
              clearTimeout(waiter.timer);
              resolve(requests.slice());
              return true;
            }
            requestWaiters.push(waiter);
            return false;
          },
        };
        waiter.timer = setTimeout(() => reject(new Error(`the fake server got ${requests.length} of ${count} requests`)), timeoutMs);
        waiter.check();
      });
    },
    async close() {
      for (const h of streams) h.fail?.();
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(() => r()));
    },
  };
}
