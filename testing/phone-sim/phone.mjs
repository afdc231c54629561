// A phone of the mobile sync protocol, written from the protocol alone with the noble libraries
// (no code shared with the desktop): discovery probes, the code exchange, pairing, sync and
// unpair against a desktop on 127.0.0.1. One step per run: `node phone.mjs <step> <json>`; it
// prints one JSON object on standard output. Every request goes to 127.0.0.1 only.
import http from 'node:http';
import dgram from 'node:dgram';
import fs from 'node:fs';
import { x25519, ristretto255, ristretto255_hasher } from '@noble/curves/ed25519.js';
import { sha512 } from '@noble/hashes/sha2.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hkdf, extract, expand } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { randomBytes } from '@noble/hashes/utils.js';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';

const LOOPBACK = '127.0.0.1';
const enc = new TextEncoder();
const dec = new TextDecoder();
const L = {
  pairingKey: 'lorvex-mobile-pair-v1', sas: 'lxm-sas-v1', codeMap: 'lxm-code-map',
  codeMac: 'lxm-code-mac-v1', codeEnc: 'lxm-code-enc-v1', proof: 'lxm-code-proof-v1',
  codeAnswer: 'lxm-code-v1', pairAnswer: 'lxm-pair-v1', auth: 'lxm-auth-v1', sync: 'lxm-sync-v1',
  unpair: 'lxm-unpair-v1', encryption: 'lxm-enc-v1', response: 'lxm-resp-v1',
  discovery: 'lxm-discover-v1', discoveryReply: 'lxm-discover-reply-v1',
};

const b64u = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64u = (text) => new Uint8Array(Buffer.from(text, 'base64url'));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const eq = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

function post(port, path, body) {
  return new Promise((resolve, reject) => {
    const data = typeof body === 'string' ? body : JSON.stringify(body);
    const req = http.request({ host: LOOPBACK, port, path, method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } },
    (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

function probe(port, datagram) {
  return new Promise((resolve) => {
    const sock = dgram.createSocket('udp4');
    const timer = setTimeout(() => { sock.close(); resolve(null); }, 1500);
    sock.on('message', (msg) => { clearTimeout(timer); sock.close(); resolve(new Uint8Array(msg)); });
    sock.send(datagram, port, LOOPBACK);
  });
}

const sasOf = (pairingKey) => {
  const s = hkdf(sha256, pairingKey, new Uint8Array(0), enc.encode(L.sas), 32);
  const n = ((s[0] << 24) >>> 0) + (s[1] << 16) + (s[2] << 8) + s[3];
  return String(n % 1000000).padStart(6, '0');
};

function randomScalar() {
  const wide = randomBytes(64);
  let n = 0n;
  for (let i = 63; i >= 0; i--) n = (n << 8n) | BigInt(wide[i]);
  const order = ristretto255.Point.Fn.ORDER;
  return (n % (order - 1n)) + 1n;
}

function signedRequest(label, deviceId, secret, ts, cnonce) {
  const authKey = hkdf(sha256, secret, new Uint8Array(0), enc.encode(L.auth), 32);
  const mac = hmac(sha256, authKey, cat(enc.encode(label), enc.encode(deviceId), enc.encode(String(ts)), cnonce));
  return { v: 1, deviceId, ts, cnonce: b64u(cnonce), mac: b64u(mac) };
}

const steps = {
  async discover1({ port }) {
    const nonce = randomBytes(16);
    const reply = await probe(port, cat(enc.encode('LXMD1'), nonce));
    if (!reply) return { reply: null };
    return {
      kind: dec.decode(reply.slice(0, 5)), length: reply.length, nonceEchoed: eq(reply.slice(5, 21), nonce),
      host: Array.from(reply.slice(21, 25)).join('.'), port: (reply[25] << 8) | reply[26],
    };
  },

  async discover2({ port, deviceId, secret, tsOffset = 0, repeat = 1 }) {
    const sec = unb64u(secret);
    const cnonce = randomBytes(16);
    const ts = BigInt(Math.floor(Date.now() / 1000) + tsOffset);
    const tsBytes = new Uint8Array(8);
    new DataView(tsBytes.buffer).setBigUint64(0, ts);
    const authKey = hkdf(sha256, sec, new Uint8Array(0), enc.encode(L.auth), 32);
    const idBytes = enc.encode(deviceId);
    const mac = hmac(sha256, authKey, cat(enc.encode(L.discovery), idBytes, enc.encode(ts.toString()), cnonce));
    const datagram = cat(enc.encode('LXMD2'), idBytes, tsBytes, cnonce, mac);
    const replies = [];
    for (let i = 0; i < repeat; i++) {
      const reply = await probe(port, datagram);
      if (!reply) { replies.push(null); continue; }
      const body = reply.slice(21, 27);
      const want = hmac(sha256, authKey, cat(enc.encode(L.discoveryReply), idBytes, cnonce, body));
      replies.push({
        kind: dec.decode(reply.slice(0, 5)), nonceEchoed: eq(reply.slice(5, 21), cnonce),
        host: Array.from(reply.slice(21, 25)).join('.'), port: (reply[25] << 8) | reply[26],
        macValid: eq(reply.slice(27), want),
      });
    }
    return { replies };
  },

  async code({ port, code, tamper = false }) {
    const sid = randomBytes(16);
    const x = randomScalar();
    const g = ristretto255_hasher.deriveToCurve(sha512(cat(enc.encode(L.codeMap), sid, enc.encode(code))));
    const ya = g.multiply(x).toBytes();
    const hello = await post(port, '/lxm/v1/code/hello', { v: 1, sid: b64u(sid), ya: b64u(ya) });
    if (!hello.body.ok) return { stage: 'hello', code: hello.body.code };
    const yb = unb64u(hello.body.data);
    const k = ristretto255.Point.fromBytes(yb).multiply(x).toBytes();
    const prk = extract(sha256, k, cat(sid, ya, yb));
    const macKey = expand(sha256, prk, enc.encode(L.codeMac), 32);
    const encKey = expand(sha256, prk, enc.encode(L.codeEnc), 32);
    const mac = hmac(sha256, macKey, enc.encode(L.proof));
    if (tamper) mac[0] ^= 1;
    const confirm = await post(port, '/lxm/v1/code/confirm', { v: 1, mac: b64u(mac) });
    if (!confirm.body.ok) return { stage: 'confirm', code: confirm.body.code };
    const sealed = unb64u(confirm.body.data);
    const plain = chacha20poly1305(encKey, sealed.slice(0, 12), enc.encode(L.codeAnswer)).decrypt(sealed.slice(12));
    return { uri: dec.decode(plain) };
  },

  async pair({ uri, deviceId, name, platform = 'android', sasFile }) {
    const url = new URL(uri);
    const q = url.searchParams;
    const desktopKey = unb64u(q.get('k'));
    const token = unb64u(q.get('t'));
    const sk = x25519.utils.randomSecretKey();
    const pk = x25519.getPublicKey(sk);
    const shared = x25519.getSharedSecret(sk, desktopKey);
    const pairingKey = hkdf(sha256, shared, token, enc.encode(L.pairingKey), 32);
    const sas = sasOf(pairingKey);
    fs.writeFileSync(sasFile, sas);
    const res = await post(Number(q.get('p')), '/lxm/v1/pair', { v: 1, pk: b64u(pk), deviceId, name, platform });
    if (!res.body.ok) return { sas, code: res.body.code };
    const sealed = unb64u(res.body.data);
    const aad = cat(desktopKey, pk, enc.encode(L.pairAnswer));
    const plain = chacha20poly1305(pairingKey, sealed.slice(0, 12), aad).decrypt(sealed.slice(12));
    const text = dec.decode(plain);
    const answer = JSON.parse(text);
    return { sas, host: q.get('h'), name: q.get('n'), firstMember: Object.keys(answer)[0],
      deviceSecret: answer.deviceSecret, secretBytes: unb64u(answer.deviceSecret).length,
      revision: answer.revision, payload: answer.payload };
  },

  async sync({ port, deviceId, secret, tsOffset = 0, repeat = 1, path = '/lxm/v1/sync', label = 'sync' }) {
    const sec = unb64u(secret);
    const cnonce = randomBytes(16);
    const ts = Math.floor(Date.now() / 1000) + tsOffset;
    const request = signedRequest(L[label], deviceId, sec, ts, cnonce);
    const answers = [];
    for (let i = 0; i < repeat; i++) {
      const res = await post(port, path, request);
      if (!res.body.ok) { answers.push({ code: res.body.code }); continue; }
      if (path !== '/lxm/v1/sync') { answers.push({ ok: true, data: res.body.data }); continue; }
      const sealed = unb64u(res.body.data);
      const encKey = hkdf(sha256, sec, new Uint8Array(0), enc.encode(L.encryption), 32);
      const responseKey = hkdf(sha256, encKey, cnonce, enc.encode(L.response), 32);
      const aad = cat(enc.encode(deviceId), enc.encode(String(ts)), cnonce);
      const plain = chacha20poly1305(responseKey, sealed.slice(0, 12), aad).decrypt(sealed.slice(12));
      const answer = JSON.parse(dec.decode(plain));
      answers.push({ ok: true, revision: answer.revision, payload: answer.payload,
        overhead: sealed.length - plain.length });
    }
    return { answers };
  },

  // A signed request as offline code text, for the desktop's paste road.
  async offline({ deviceId, secret, tsOffset = 0 }) {
    const cnonce = randomBytes(16);
    const ts = Math.floor(Date.now() / 1000) + tsOffset;
    const request = signedRequest(L.sync, deviceId, unb64u(secret), ts, cnonce);
    return { text: b64u(enc.encode(JSON.stringify(request))), cnonce: b64u(cnonce), ts };
  },

  async open({ text, deviceId, secret, cnonce, ts }) {
    const sec = unb64u(secret);
    const nonce = unb64u(cnonce);
    const sealed = unb64u(text);
    const encKey = hkdf(sha256, sec, new Uint8Array(0), enc.encode(L.encryption), 32);
    const responseKey = hkdf(sha256, encKey, nonce, enc.encode(L.response), 32);
    const aad = cat(enc.encode(deviceId), enc.encode(String(ts)), nonce);
    const plain = chacha20poly1305(responseKey, sealed.slice(0, 12), aad).decrypt(sealed.slice(12));
    return JSON.parse(dec.decode(plain));
  },
};

const [step, json] = process.argv.slice(2);
try {
  const out = await steps[step](JSON.parse(json ?? '{}'));
  process.stdout.write(JSON.stringify(out) + '\n');
} catch (error) {
  process.stdout.write(JSON.stringify({ error: String(error && error.message || error) }) + '\n');
  process.exitCode = 1;
}
