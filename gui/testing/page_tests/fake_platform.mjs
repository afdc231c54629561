// A fake of the maker's platform on 127.0.0.1 for the page's browser tests: it answers the
// account's model catalogue (GET /api/v1/lorvex/platform/catalog) with the catalogue the test
// set, and records each request's method, path and Authorization header. Any other path is 404.
import http from 'node:http';

export const CATALOG_PATH = '/api/v1/lorvex/platform/catalog';

export async function startFakePlatform(catalog = { items: [] }) {
  let current = catalog;
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization ?? null });
    req.resume();
    if (req.method === 'GET' && req.url.split('?')[0] === CATALOG_PATH) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(current));
      return;
    }
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"code":"NOT_FOUND"}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    endpoint: `http://127.0.0.1:${server.address().port}`,
    requests,
    setCatalog(next) { current = next; },
    catalogRequests: () => requests.filter((r) => r.path.startsWith(CATALOG_PATH)).length,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}
