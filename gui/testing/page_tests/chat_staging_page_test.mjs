// Browser tests of the chat composer's attachments against the real back end: images, text files
// and PDFs staged through the composer's file chooser, their chips and previews, removal, the
// limits of the page and of the back end, and a message that carries them to a fake
// OpenAI-compatible server on 127.0.0.1. Pictures are PNG files made here (zlib and a CRC of our
// own); PDFs come from testdata/pdf. Every wait is on a condition with a time limit.
//
// Usage: node chat_staging_page_test.mjs <case> <path of lorvex_page_test_host>
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { runCases } from './page_harness.mjs';
import { openChat, waitAnswerText, waitIdle } from './chat_page_test.mjs';

const [caseList, hostPath] = process.argv.slice(2);
const SOURCE_DIR = process.env.LORVEX_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
// An RGB PNG of width x height whose pixels depend on `seed`.
function png(width, height, seed = 1) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width * 3; x++) rows[y * (width * 3 + 1) + 1 + x] = (x * 7 + y * 13 + seed * 31) & 0xff;
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header), pngChunk('IDAT', zlib.deflateSync(rows)), pngChunk('IEND', Buffer.alloc(0)),
  ]);
}
const file = (name, buffer, mimeType = 'application/octet-stream') => ({ name, mimeType, buffer });
const pdfFixture = (name) => readFileSync(path.join(SOURCE_DIR, 'testdata/pdf', name));

// Records every staging reply the page receives (command, arguments' name, value or error).
async function recordStaging(page) {
  await page.evaluate(() => {
    window.__staging = [];
    const real = window.__lorvexPost;
    window.__lorvexPost = async (text) => {
      const reply = await real(text);
      try {
        const m = JSON.parse(text);
        if (m.cmd.startsWith('chat_stage') || m.cmd.startsWith('chat_unstage')) {
          window.__staging.push({ cmd: m.cmd, name: m.args?.name ?? null, reply: JSON.parse(reply) });
        }
      } catch { /* not a call */ }
      return reply;
    };
  });
}
const stagingReplies = (page) => page.evaluate(() => window.__staging);
const chipCount = (page, selector) => page.locator(`#chat-attach-strip ${selector}`).count();
const toastsText = (page) => page.evaluate(() => document.getElementById('toast-container').textContent);
const clearToasts = (page) => page.evaluate(() => { document.getElementById('toast-container').innerHTML = ''; });
const settled = (page) => page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .is-pending').length === 0);

// The attachment id the back end gave the image staged under `name`.
async function stagedImageId(page, name) {
  const reply = (await stagingReplies(page)).find((r) => r.cmd === 'chat_stage_attachment' && r.name === name);
  assert.ok(reply?.reply.ok, JSON.stringify(reply));
  return reply.reply.value.attachmentId;
}

// The back end still holds the staged image (it reads) or not (NOT_FOUND: neither staged nor
// stored).
async function backendHasImage(s, id) {
  try {
    await s.backend('chat_attachment_read', { attachmentId: id });
    return true;
  } catch (error) {
    assert.equal(error.reply?.code, 'NOT_FOUND', JSON.stringify(error.reply));
    return false;
  }
}

const cases = {
  // Images and a text file are staged with thumbnails and titles, one is removed (and released in
  // the back end), a knowledge-base document is previewed and added, and the message carries the
  // rest to the model; the chips leave the composer once the back end has taken them.
  async chat_attachments_stage_preview_remove_and_send(s, host, shots) {
    const { fake, page } = await openChat(s, host, {
      vision: true, config: '[chat]\nmax_attachment_images = 4\ngrounded_only_default = false',
    });
    await recordStaging(page);
    await page.setInputFiles('#chat-file-input', [file('first.png', png(64, 40, 1), 'image/png'), file('second.png', png(32, 32, 2), 'image/png')]);
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip--image img[src^="data:image/jpeg;base64,"]').length === 2);
    await page.setInputFiles('#chat-file-input', file('keeper.md', Buffer.from('# Keeper notes\n\nThe lighthouse keeper is Orla Brennan.\n'), 'text/markdown'));
    await page.waitForFunction(() => [...document.querySelectorAll('#chat-attach-strip .chat-chip--doc .chat-chip-title')].some((t) => t.textContent === 'Keeper notes'));
    // A PDF with a text layer is staged as text.
    await page.setInputFiles('#chat-file-input', file('brief.pdf', pdfFixture('text_two_pages.pdf'), 'application/pdf'));
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip--doc:not(.is-pending)').length === 2);
    await settled(page);
    const first = await stagedImageId(page, 'first.png');
    const second = await stagedImageId(page, 'second.png');
    assert.ok(await backendHasImage(s, first));
    assert.ok(await backendHasImage(s, second));
    const doc = (await stagingReplies(page)).find((r) => r.cmd === 'chat_stage_document').reply.value;
    assert.match(doc.documentId, /^upload:/);
    assert.equal(doc.kind, 'text');
    assert.equal(doc.summary, 'Keeper notes The lighthouse keeper is Orla Brennan.');
    const pdf = (await stagingReplies(page)).find((r) => r.name === 'brief.pdf').reply.value;
    assert.equal(pdf.kind, 'text');
    assert.ok(pdf.charCount > 0);

    // Removing the second image releases it in the back end.
    await page.locator('#chat-attach-strip .chat-chip--image').nth(1).locator('.chat-chip-remove').click();
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip--image').length === 1);
    await page.waitForFunction(() => window.__staging.some((r) => r.cmd === 'chat_unstage_attachment'));
    assert.equal(await backendHasImage(s, second), false);
    assert.ok(await backendHasImage(s, first));

    // A knowledge-base document from the picker: its card comes from the preview.
    await page.click('#chat-attach-btn');
    await page.click('#chat-attach-document');
    await page.waitForSelector('#chat-doc-picker .chat-doc-row');
    await page.click('#chat-doc-picker .chat-doc-row >> text=Tides');
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip--doc').length === 3);
    await page.click('#chat-doc-picker .modal-footer [data-picker="close"]');
    const tip = await page.locator('#chat-attach-strip .chat-chip--doc').nth(2).getAttribute('title');
    assert.match(tip, /tide at Lorvex harbour/);
    await page.screenshot({ path: path.join(shots, 'chat-staged-1200.png') });
    await page.setViewportSize({ width: 960, height: 800 });
    await page.screenshot({ path: path.join(shots, 'chat-staged-960.png') });

    await page.fill('#chat-input', 'Who keeps the lighthouse?');
    await page.click('#chat-send');
    await waitAnswerText(page, 'Answer');
    await waitIdle(page);
    assert.equal(await chipCount(page, '.chat-chip'), 0);
    const request = fake.requests.find((r) => r.body?.stream);
    const body = JSON.stringify(request.body);
    assert.match(body, /data:image\/jpeg;base64,/);
    assert.match(body, /Orla Brennan/);
    assert.match(body, /tide at Lorvex harbour/);
    // The image now lives with the stored message; the upload left the staged map.
    assert.ok(await backendHasImage(s, first));
    await assert.rejects(s.backend('chat_document_preview', { documentId: doc.documentId }), (e) => e.reply?.code === 'NOT_FOUND');
    // The user bubble shows the picture and the document.
    await page.waitForFunction(() => {
      const bubble = [...document.querySelectorAll('#chat-messages .chat-msg-user')].pop();
      return bubble && bubble.querySelector('img') && /Keeper notes/.test(bubble.textContent);
    });
    await fake.close();
  },

  // The limits at and over each edge: the attachment count (page, then back end for a scanned
  // PDF), the three documents, a document of exactly 10 MiB and one byte more, the back end's refusal of a picture whose name lies about its type
  // (the chip shows the failure), a file the document parser refuses (the chip goes), and a PDF
  // whose pages cannot all travel.
  async chat_attachment_limits_of_each_kind(s, host, shots) {
    const { fake, page } = await openChat(s, host, {
      vision: true, config: '[chat]\nmax_attachment_images = 4\ngrounded_only_default = false',
    });
    await recordStaging(page);
    // A PNG named .jpg: refused by the back end, the chip shows the failure and can be removed.
    await page.setInputFiles('#chat-file-input', file('liar.jpg', png(8, 8), 'image/jpeg'));
    await page.waitForSelector('#chat-attach-strip .chat-chip--image.is-failed');
    await page.waitForFunction(() => /PNG, JPEG, WebP or GIF/.test(document.getElementById('toast-container').textContent));
    await page.click('#chat-attach-strip .is-failed .chat-chip-remove');
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip').length === 0);
    // Text that is not UTF-8: the parser refuses it, the chip goes with a toast.
    await clearToasts(page);
    await page.setInputFiles('#chat-file-input', file('latin.txt', Buffer.from([0x63, 0x61, 0x66, 0xe9])));
    await page.waitForFunction(() => document.getElementById('toast-container').textContent.length > 0);
    await settled(page);
    assert.equal(await chipCount(page, '.chat-chip'), 0);
    const refused = (await stagingReplies(page)).find((r) => r.name === 'latin.txt');
    assert.equal(refused.reply.error.code, 'CHAT_DOCUMENT_PARSE_FAILED');

    // A scanned PDF of two pages becomes two image chips.
    await clearToasts(page);
    await page.setInputFiles('#chat-file-input', file('scan.pdf', pdfFixture('scanned_jpeg.pdf'), 'application/pdf'));
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip--image:not(.is-pending)').length === 2);
    assert.match(await toastsText(page), /2 pages were attached as images/);
    // Two more images reach the limit of four; a fifth is refused by the page.
    await page.setInputFiles('#chat-file-input', [file('third.png', png(10, 10, 3), 'image/png'), file('fourth.png', png(10, 10, 4), 'image/png')]);
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip--image:not(.is-pending)').length === 4);
    await clearToasts(page);
    await page.setInputFiles('#chat-file-input', file('fifth.png', png(10, 10, 5), 'image/png'));
    await page.waitForFunction(() => /Up to 4 images/.test(document.getElementById('toast-container').textContent));
    assert.equal(await chipCount(page, '.chat-chip--image'), 4);
    assert.equal(await page.isDisabled('#chat-attach-upload'), true);
    // With three images staged the same scanned PDF would carry five: the back end refuses it.
    await page.locator('#chat-attach-strip .chat-chip--image .chat-chip-remove').first().click();
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip--image').length === 3);
    await clearToasts(page);
    await page.setInputFiles('#chat-file-input', file('scan.pdf', pdfFixture('scanned_jpeg.pdf'), 'application/pdf'));
    await page.waitForFunction(() => /more pages than the current attachment limit/.test(document.getElementById('toast-container').textContent));
    await settled(page);
    assert.equal(await chipCount(page, '.chat-chip--image'), 3);
    assert.equal(await chipCount(page, '.chat-chip--doc'), 0);
    await page.screenshot({ path: path.join(shots, 'chat-limits-1200.png') });

    // Documents: with the images removed, three text files fit and a fourth is refused.
    for (let i = 0; i < 3; i++) await page.locator('#chat-attach-strip .chat-chip--image .chat-chip-remove').first().click();
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip').length === 0);
    await page.setInputFiles('#chat-file-input', [
      file('one.md', Buffer.from('# One\n\nfirst')), file('two.csv', Buffer.from('a,b\n1,2\n')),
      file('three.json', Buffer.from('{"k": 3}')),
    ]);
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip--doc:not(.is-pending)').length === 3);
    await clearToasts(page);
    await page.setInputFiles('#chat-file-input', file('four.md', Buffer.from('four')));
    await page.waitForFunction(() => /Up to 3 documents/.test(document.getElementById('toast-container').textContent));
    assert.equal(await chipCount(page, '.chat-chip--doc'), 3);

    // Size: a text file of exactly 10 MiB is staged whole; one byte more is refused by the page.
    await page.locator('#chat-attach-strip .chat-chip--doc .chat-chip-remove').first().click();
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip--doc').length === 2);
    const LIMIT = 10 * 1024 * 1024;
    await page.setInputFiles('#chat-file-input', file('exact.txt', Buffer.alloc(LIMIT, 0x61), 'text/plain'));
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip--doc:not(.is-pending)').length === 3, null, { timeout: 120000 });
    const exact = (await stagingReplies(page)).find((r) => r.name === 'exact.txt');
    assert.equal(exact.reply.ok, true, JSON.stringify(exact.reply).slice(0, 300));
    assert.equal(exact.reply.value.kind, 'text');
    // (The text parser keeps at most 8 MiB of a plain text; the message carries 8000 characters.)
    assert.ok(exact.reply.value.charCount > 8000, String(exact.reply.value.charCount));
    await page.locator('#chat-attach-strip .chat-chip--doc .chat-chip-remove').last().click();
    await page.waitForFunction(() => document.querySelectorAll('#chat-attach-strip .chat-chip--doc').length === 2);
    await clearToasts(page);
    await page.setInputFiles('#chat-file-input', file('over.txt', Buffer.alloc(LIMIT + 1, 0x61), 'text/plain'));
    await page.waitForFunction(() => /10 ?MB|too large/i.test(document.getElementById('toast-container').textContent));
    assert.equal(await chipCount(page, '.chat-chip--doc'), 2);
    assert.equal((await stagingReplies(page)).some((r) => r.name === 'over.txt'), false);
    assert.equal(fake.requests.length, 0);
    await fake.close();
  },
};

if (import.meta.url === new URL(`file://${path.resolve(process.argv[1])}`).href) {
  await runCases(cases, (caseList ?? '').split(','), hostPath, (s, host, shots, name) => cases[name](s, host, shots));
}
