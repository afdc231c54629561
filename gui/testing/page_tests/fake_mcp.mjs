// A fake MCP server on 127.0.0.1 for the page's browser tests: JSON-RPC over POST /mcp/v1, with
// "initialize", "tools/list" (the tools the test set) and "tools/call" for the platform's dataset
// tools over in-memory datasets and records and for the knowledge base's category list and
// article save. Every request is recorded with its method, tool,
// arguments and Authorization header. With `issueKey` it also answers the platform's MCP key
// request (POST /api/v1/lorvex/wiki/mcp/key, the platform's envelope) with that key; those
// requests are kept apart in `keyRequests` with their body and headers.
import http from 'node:http';

export async function startFakeMcp({ tools = [], datasets = [], categories = [], issueKey = null } = {}) {
  const calls = [];
  const keyRequests = [];
  const state = { tools, datasets: new Map(datasets.map((d) => [String(d.id), { ...d, records: d.records ?? [] }])), nextId: 5000 };
  const text = (payload) => ({ content: [{ type: 'text', text: JSON.stringify(payload) }], isError: false });
  const rpcError = (message) => ({ error: { code: -32602, message } });
  const tool = (name, args) => {
    const ds = state.datasets.get(String(args.objectId ?? ''));
    switch (name) {
      case 'dynamic_object_list': {
        const rows = [...state.datasets.values()].map((d) => ({ id: d.id, code: d.code, name: d.name }));
        return { result: text({ rows, page: { total: rows.length } }) };
      }
      case 'dynamic_object_get':
        if (!ds) return rpcError('upstream returned http 404');
        return { result: text({ data: { id: ds.id, code: ds.code, name: ds.name, fields: ds.fields } }) };
      case 'dynamic_record_query': {
        if (!ds) return rpcError('upstream returned http 404');
        const keyword = args.keyword ?? '';
        const rows = ds.records.filter((r) => !keyword || JSON.stringify(r.data).includes(keyword));
        const size = args.pageSize ?? 20;
        const start = ((args.pageIndex ?? 1) - 1) * size;
        return { result: text({ rows: rows.slice(start, start + size), page: { total: rows.length } }) };
      }
      case 'dynamic_record_get': {
        const r = ds?.records.find((x) => String(x.id) === String(args.recordId));
        if (!r) return rpcError('upstream returned http 404');
        return { result: text({ data: r }) };
      }
      case 'dynamic_record_create': {
        const id = String(state.nextId++);
        ds.records.push({ id, displayValue: String(Object.values(args.data)[0] ?? id), updatedAt: '2026-05-21T01:30:00Z', data: args.data });
        return { result: text({ id }) };
      }
      case 'dynamic_record_update': {
        const r = ds.records.find((x) => String(x.id) === String(args.recordId));
        r.data = args.data;
        return { result: text({ id: r.id }) };
      }
      case 'knowledge_category_list':
        return { result: text({ categories }) };
      case 'knowledge_article_save':
        return { result: text({ articleId: 41, title: args.title, categoryId: args.categoryId ?? 0, status: 'published', existed: false, indexed: true, ragEnabled: true }) };
      case 'dynamic_record_delete':
        ds.records = ds.records.filter((x) => String(x.id) !== String(args.recordId));
        return { result: text({ ok: true }) };
      default:
        return { error: { code: -32601, message: 'unknown tool' } };
    }
  };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      let request = {};
      try { request = JSON.parse(body); } catch { /* recorded as empty */ }
      if (req.url.split('?')[0] === '/api/v1/lorvex/wiki/mcp/key' && req.method === 'POST' && issueKey) {
        keyRequests.push({ body: request, authorization: req.headers.authorization ?? null, headers: req.headers });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ code: 1000, data: { rawKey: issueKey, keyPrefix: issueKey.slice(0, 8) } }));
        return;
      }
      const params = request.params ?? {};
      calls.push({ method: request.method, tool: params.name ?? null, arguments: params.arguments ?? null, authorization: req.headers.authorization ?? null });
      let answer;
      if (request.method === 'initialize') answer = { result: { protocolVersion: '2025-03-26', capabilities: {} } };
      else if (request.method === 'tools/list') answer = { result: { tools: state.tools } };
      else if (request.method === 'tools/call') answer = tool(params.name, params.arguments ?? {});
      else answer = { error: { code: -32601, message: 'no such method' } };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ jsonrpc: '2.0', id: request.id ?? null, ...answer }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    endpoint: `${origin}/mcp/v1`,
    calls,
    keyRequests,
    dataset: (id) => state.datasets.get(String(id)),
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}
