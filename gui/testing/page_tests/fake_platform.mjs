// A fake of the maker's platform on 127.0.0.1 for the page's browser tests: the account's model
// catalogue (GET /api/v1/lorvex/platform/catalog) as the test set it, and the remote wiki the
// collaboration pages use: the session document, the password sign-in (one user whose password
// digest the test names), one page of categories, the duplicate check against a small article
// store, pushes that create, update or bind articles, snapshots and statuses, and the share
// channels of a published article (the options the test sets, publish, share). Every request is
// recorded with its method, path, Authorization header and body. Any other path is 404. Answers
// of the wiki use the platform's envelope {"code":1000,"data":...}.
import { createHash } from 'node:crypto';
import http from 'node:http';

export const CATALOG_PATH = '/api/v1/lorvex/platform/catalog';
const WIKI = '/api/v1/lorvex/wiki';
export const TEST_BINDING = '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef';

// SHA-256 of the text with CR LF and lone CR turned into LF and trailing newlines cut to one, as
// the program hashes wiki content.
export function contentHash(markdown) {
  let s = String(markdown).replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n');
  if (/\n+$/.test(s)) s = s.replace(/\n+$/, '\n');
  return createHash('sha256').update(s, 'utf8').digest('hex');
}

export async function startFakePlatform(catalog = { items: [] }) {
  let current = catalog;
  const requests = [];
  const wiki = {
    login: null,  // { user, digest }
    categories: [{ categoryId: 'cat-1', name: 'Reports', write: true }, { categoryId: 'cat-2', name: 'Archive', write: false }],
    articles: new Map(),
    next: 0,
    share: {
      canShare: true, unavailableReason: null, approvalRequired: false, articlePublished: false,
      wechat: { channels: [{ channelAccountId: '7', name: 'Harbour WeChat' }], autoPublish: false, blocker: null },
      weibo: { channels: [{ channelAccountId: '9', name: 'Harbour Weibo' }] },
    },
  };
  const envelope = (data) => JSON.stringify({ code: 1000, data });
  const meta = (a) => ({
    wikiArticleId: a.id, categoryId: a.categoryId, title: a.title, contentHash: contentHash(a.markdown),
    editVersion: a.editVersion, status: 'published', allowRag: true, updatedAt: '2026-01-01T00:00:00Z',
  });
  const summary = (a) => ({
    wikiArticleId: a.id, categoryId: a.categoryId, title: a.title, versionFingerprint: '',
    wikiContentHash: contentHash(a.markdown), saveStatus: 'saved', indexStatus: 'ready',
  });
  const checkRow = (categoryId, item) => {
    const row = { documentId: item.documentId, decision: 'none', matches: [], remoteMissing: false };
    if (typeof item.boundArticleId === 'string') {
      const a = wiki.articles.get(item.boundArticleId);
      row.decision = 'bound';
      if (!a) { row.remoteMissing = true; return row; }
      row.remote = meta(a);
      row.matches.push(summary(a));
      return row;
    }
    for (const a of wiki.articles.values()) {
      if (a.categoryId === categoryId && contentHash(a.markdown) === item.wikiContentHash) row.matches.push(summary(a));
    }
    if (row.matches.length === 1) {
      row.decision = 'identical';
      row.remote = meta(wiki.articles.get(row.matches[0].wikiArticleId));
    }
    return row;
  };
  const push = (body) => {
    if (body.operation === 'create') {
      // Article ids of the platform are decimal numbers.
      const id = String(100 + ++wiki.next);
      wiki.articles.set(id, { id, categoryId: body.categoryId, title: body.title, markdown: body.markdown, editVersion: 1 });
      return [200, envelope({ wikiArticleId: id, operationResult: 'created', saveStatus: 'saved', indexStatus: 'ready' })];
    }
    const a = wiki.articles.get(body.wikiArticleId);
    if (!a) return [200, JSON.stringify({ code: 16030, message: 'target gone' })];
    if (body.operation === 'update') {
      a.title = body.title;
      a.markdown = body.markdown;
      a.editVersion += 1;
    }
    return [200, envelope({ wikiArticleId: a.id, operationResult: body.operation === 'update' ? 'updated' : 'skipped', saveStatus: 'saved', indexStatus: 'ready' })];
  };
  const route = (method, url, body) => {
    const p = url.split('?')[0];
    if (method === 'GET' && p === CATALOG_PATH) return [200, JSON.stringify(current)];
    if (p === '/auth/login' && method === 'POST') {
      const ok = wiki.login && body?.account === wiki.login.user && body?.password === wiki.login.digest;
      return ok ? [200, envelope({ token: 'aaa.bbb.ccc', refreshToken: 'refresh-1' })]
        : [200, JSON.stringify({ code: 401, message: 'bad credentials' })];
    }
    if (p === `${WIKI}/session`) {
      return [200, envelope({
        identityBinding: TEST_BINDING, tenant: { id: 't-1', name: 'Acme Research' }, sysUser: { id: 'u-1', name: 'Ada Lovelace' },
        permissionExpiresAt: '2099-01-01T00:00:00Z',
        credits: { creditScale: 100, monthly: { limit: 100000, used: 25000, reserved: 0, remaining: 75000, isUnlimited: false }, daily: { limit: 5000, used: 4700, reserved: 0, remaining: 300, isUnlimited: false } },
      })];
    }
    if (p === `${WIKI}/categories` && method === 'GET') return [200, envelope({ rows: wiki.categories, total: wiki.categories.length })];
    if (p === `${WIKI}/categories` && method === 'POST') return [200, envelope({ categoryId: 'cat-new', name: body?.name })];
    if (p === `${WIKI}/articles/check`) return [200, envelope({ rows: (body?.items ?? []).map((i) => checkRow(body.categoryId, i)) })];
    if (p === `${WIKI}/articles/push`) return push(body ?? {});
    if (p === `${WIKI}/share/options` && method === 'GET') return [200, envelope(wiki.share)];
    const shared = p.match(/^\/api\/v1\/lorvex\/wiki\/articles\/(\d+)\/(publish|share\/wechat|share\/weibo)$/);
    if (shared && method === 'POST') {
      if (!wiki.articles.has(shared[1])) return [404, '{"message":"no such article"}'];
      if (shared[2] === 'publish') {
        const already = wiki.share.articlePublished;
        wiki.share.articlePublished = true;
        return [200, envelope({ wikiArticleId: shared[1], status: 'published', alreadyPublished: already })];
      }
      const provider = shared[2].split('/')[1];
      return [200, envelope({ status: 'queued', batchId: `batch-${requests.length}`, unknownResult: false, deliveries: [{ deliveryId: `d-${requests.length}`, provider, status: 'queued' }] })];
    }
    const m = p.match(/^\/api\/v1\/lorvex\/wiki\/articles\/([^/]+)\/(snapshot|status|unbind)$/);
    if (m) {
      const a = wiki.articles.get(decodeURIComponent(m[1]));
      if (!a) return [404, '{"message":"no such article"}'];
      if (m[2] === 'snapshot') return [200, envelope({ ...meta(a), markdown: a.markdown })];
      if (m[2] === 'status') return [200, envelope(summary(a))];
      return [200, envelope(null)];
    }
    return [404, '{"code":"NOT_FOUND"}'];
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = null; }
      requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization ?? null, body });
      const [status, text] = route(req.method, req.url, body);
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    endpoint: `http://127.0.0.1:${server.address().port}`,
    requests,
    wiki,
    setCatalog(next) { current = next; },
    setLogin(user, digest) { wiki.login = { user, digest }; },
    editArticle(id, markdown) { const a = wiki.articles.get(id); a.markdown = markdown; a.editVersion += 1; },
    catalogRequests: () => requests.filter((r) => r.path.startsWith(CATALOG_PATH)).length,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}
