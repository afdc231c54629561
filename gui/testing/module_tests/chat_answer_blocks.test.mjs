// The page-free rules of a chat answer's blocks, its save dialog, its QR card and the URL image
// viewer: diagram titles, file sizes, save titles and storage names, what a QR code copies and
// opens, and the file name a pictured URL saves under.
import test from 'node:test';
import assert from 'node:assert/strict';
import { diagramTitle, formatFileSize, isPagedFile, isVideoFile } from '../../../ui/js/workspaces/chat/answer-blocks.js';
import { defaultSaveTitle, fileNameExtension, storageTextName, withoutExtension } from '../../../ui/js/workspaces/chat/save-dialog.js';
import { hasQrScan, qrCardHtml, qrCopyText, qrOpenTarget } from '../../../ui/js/workspaces/chat/qr-card.js';
import { previewFileName } from '../../../ui/js/image-preview.js';

test('diagram titles: the chart model, front matter, a title line, else the kind', () => {
  assert.equal(diagramTitle('pie title X', { title: 'Model' }, 'Chart'), 'Model');
  assert.equal(diagramTitle('---\nconfig: {}\ntitle: "Flow of work"\n---\nflowchart LR\n A-->B', null, 'Flowchart'), 'Flow of work');
  assert.equal(diagramTitle('gantt\n  title Release plan\n  section A', null, 'Gantt'), 'Release plan');
  assert.equal(diagramTitle('sequenceDiagram\n  A->>B: hi', null, 'Sequence'), 'Sequence');
  // "titles" is no title line.
  assert.equal(diagramTitle('flowchart LR\n  titles-->x', null, 'Flowchart'), 'Flowchart');
});

test('file sizes: megabytes from 1048576 bytes, kilobytes from 1024, at most one decimal', () => {
  const cases = [[0, '0 byte'], [1023, '1,023 byte'], [1024, '1 kB'], [1536, '1.5 kB'], [1048575, '1,024 kB'], [1048576, '1 MB'], [2621440, '2.5 MB'], [1288490189, '1,228.8 MB']];
  for (const [bytes, want] of cases) assert.equal(formatFileSize(bytes, 'en-US'), want, String(bytes));
  assert.equal(formatFileSize(-5, 'en-US'), '0 byte');
  assert.ok(isVideoFile({ mime: 'video/webm' }) && !isVideoFile({ mime: 'application/pdf' }));
  assert.ok(isPagedFile({ mime: 'application/pdf' }) && isPagedFile({ mime: 'application/vnd.openxmlformats-officedocument.presentationml.presentation' }));
  assert.ok(!isPagedFile({ mime: 'application/zip' }));
});

test('save titles: the first heading outside code, else the question cut to 30 characters', () => {
  assert.equal(defaultSaveTitle('```\n# not this\n```\nText\n### Real heading ##\n# Later'), 'Real heading');
  assert.equal(defaultSaveTitle('No heading', 'How many pets\ndo we have in the whole household today?'), 'How many pets do we have in th');
  assert.equal(defaultSaveTitle('', '  '), 'gui.chat.untitled');
  assert.equal([...defaultSaveTitle('x', '一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十多')].length, 30);
});

test('storage names: slashes become dashes and ".md" is added once, in any case', () => {
  assert.equal(storageTextName('a/b\\c'), 'a-b-c.md');
  assert.equal(storageTextName('Notes.MD'), 'Notes.MD');
  assert.equal(storageTextName('report.md.txt'), 'report.md.txt.md');
  assert.equal(fileNameExtension('deck.final.pptx'), 'pptx');
  assert.equal(fileNameExtension('README'), '');
  assert.equal(withoutExtension('deck.final.pptx'), 'deck.final');
});

test('QR codes: what is copied and opened per kind; scans with ok or degraded steps only', () => {
  assert.equal(qrCopyText({ kind: 'web', url: 'https://a.example/x', host: 'a.example' }), 'https://a.example/x');
  assert.equal(qrCopyText({ kind: 'mail', address: 'x@y.z', url: 'mailto:x@y.z' }), 'x@y.z');
  assert.equal(qrCopyText({ kind: 'wifi', ssid: 'Cafe', password: 'pw' }), 'pw');
  assert.equal(qrCopyText({ kind: 'wifi', ssid: 'Cafe', password: null }), 'Cafe');
  assert.equal(qrCopyText({ kind: 'other', text: 'hello' }), 'hello');
  assert.equal(qrOpenTarget({ kind: 'tel', number: '+1 555' }), 'tel:+1 555');
  assert.equal(qrOpenTarget({ kind: 'mail', url: 'mailto:x@y.z' }), 'mailto:x@y.z');
  assert.equal(qrOpenTarget({ kind: 'wifi', ssid: 'x' }), null);
  assert.equal(qrOpenTarget({ kind: 'intent', url: 'intent://x' }), null);
  assert.ok(hasQrScan([{ tool: 'web_search', status: 'ok' }, { tool: 'qr_scan', status: 'degraded' }]));
  assert.ok(!hasQrScan([{ tool: 'qr_scan', status: 'failed' }]));
  assert.ok(!hasQrScan(null));
});

test('QR card markup: the skip button only while nothing was read; content and polygons escaped', () => {
  const code = (n, extra = {}) => ({ code: n, readable: true, bounds: [[0.1, 0.1], [0.3, 0.1], [0.3, 0.3], [0.1, 0.3]], content: null, ...extra });
  const fresh = qrCardHtml({ skipped: false, images: [{ image: 1, attachmentId: 'a"1', codes: [code(1), code(2, { readable: false })] }] });
  assert.match(fresh, /data-qr="skip"/);
  assert.equal((fresh.match(/data-qr="read"/g) ?? []).length, 1);
  assert.equal((fresh.match(/<polygon /g) ?? []).length, 2);
  assert.match(fresh, /data-attachment-id="a&quot;1"/);
  const read = qrCardHtml({ skipped: false, images: [{ image: 1, attachmentId: 'a', codes: [code(1, { content: { kind: 'text', text: '<b>x</b>' } })] }] });
  assert.doesNotMatch(read, /data-qr="skip"/);
  assert.match(read, /&lt;b&gt;x&lt;\/b&gt;/);
  assert.match(qrCardHtml({ skipped: true, images: [] }), /is-skipped/);
});

test('pictured URLs save under the given name, else the last path segment, else "image"', () => {
  assert.equal(previewFileName('https://x.example/a/b.png', 'my/pic.png'), 'my_pic.png');
  assert.equal(previewFileName('https://x.example/a/b%20c.png', 'https://other.example/z.png'), 'b c.png');
  assert.equal(previewFileName('https://x.example/', ''), 'image');
  assert.equal(previewFileName('https://x.example/dir/photo.jpg?size=2', null), 'photo.jpg');
});

test('storage saves: directories normalised, dated default, picture extensions by type', async () => {
  const { defaultSaveDirectory, imageExtensionFor, normalizeStorageDirectory } = await import('../../../ui/js/workspaces/chat/save-dialog.js');
  assert.equal(normalizeStorageDirectory(' /a//b '), 'a/b/');
  assert.equal(normalizeStorageDirectory(' / '), '');
  assert.equal(defaultSaveDirectory(new Date(2026, 0, 5)), 'lorvex/chat/2026/01/');
  assert.deepEqual(['image/jpeg', 'image/svg+xml', 'image/webp;q=1', 'image/png', ''].map(imageExtensionFor), ['jpg', 'svg', 'webp', 'png', 'png']);
});
