// A fake of the maker's remote wiki on 127.0.0.1 for the editor's browser tests: the AI quote, the
// writing stream (the scripted pieces as server-sent events, then "done"), image generation (an
// address on the fake itself), the template list, detail, records and rendering. Requests are recorded with method, path, body and the identity
// binding and idempotency headers. Any other path is 404.
import http from 'node:http';

export const BINDING = '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef';

export async function startFakeWiki() {
  const requests = [];
  const state = {
    quote: { available: true, reasonCode: null, billingEnabled: true, estimatedCredits: 2, remainingCredits: 90, maxSourceChars: 32000, maxPromptChars: 8000 },
    pieces: ['Polished '],
    templates: [],
    records: [],
    rendered: [],
  };
  const json = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      requests.push({ method: req.method, path: req.url, body, binding: req.headers['x-lorvex-identity-binding'] ?? null, key: req.headers['idempotency-key'] ?? null });
      const path = req.url.split('?')[0];
      if (req.method === 'GET' && path === '/api/v1/lorvex/wiki/ai/editor/quote') return json(res, 200, state.quote);
      if (req.method === 'POST' && path === '/api/v1/lorvex/wiki/ai/editor/stream') {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        for (const piece of state.pieces) res.write(`data: ${JSON.stringify({ text: piece })}\n\n`);
        res.end('event: done\ndata: {}\n\n');
        return undefined;
      }
      if (req.method === 'POST' && path === '/api/v1/lorvex/wiki/ai/editor/image') {
        const url = `http://127.0.0.1:${server.address().port}/media/harbour.png`;
        return json(res, 200, { url, markdown: `![harbour at dawn](${url})`, width: 512, height: 512, model: 'fake-image' });
      }
      if (req.method === 'GET' && path === '/api/v1/lorvex/wiki/templates') return json(res, 200, { total: state.templates.length, items: state.templates });
      let m = /^\/api\/v1\/lorvex\/wiki\/templates\/(\d+)(\/records|\/render)?$/.exec(path);
      if (m && req.method === 'GET' && !m[2]) {
        const t = state.templates.find((x) => x.templateId === m[1]);
        return t ? json(res, 200, { ...t, markdown: t.markdown ?? `# {{${t.placeholders[0] ?? 'name'}}}\n`, fields: t.fields ?? t.placeholders.map((p) => ({ placeholder: p, label: p })) }) : json(res, 404, { code: 'RESOURCE_NOT_FOUND_OR_FORBIDDEN' });
      }
      if (m && req.method === 'GET' && m[2] === '/records') return json(res, 200, { total: state.records.length, items: state.records });
      if (m && req.method === 'POST' && m[2] === '/render') {
        const ids = JSON.parse(body).recordIds ?? [];
        return json(res, 200, { items: state.rendered.filter((r) => ids.includes(r.recordId)) });
      }
      m = null;
      return json(res, 404, { code: 'NOT_FOUND' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    endpoint: `http://127.0.0.1:${server.address().port}`,
    requests,
    state,
    requestsTo: (method, path) => requests.filter((r) => r.method === method && r.path.split('?')[0] === path),
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}
