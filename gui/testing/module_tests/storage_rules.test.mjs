// The page-free rules of object storage: media kinds, directory and bucket normalisation, save
// names, sizes in the interface locale, listing entries with their filter and sort, the groups
// of a batch deletion, the backup's target profile and the profile record the settings send.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  batchGroups, defaultSaveDirectory, formatStorageSize, imageExtensionFor, listingEntries, nextSort,
  normalizeBucketInput, normalizeStorageDirectory, resolveBackupProfile, stampForFileName, storageMediaKind,
  storageMediaMime, utf8ToBase64, visibleEntries,
} from '../../../ui/js/storage-rules.js';

test('media kinds follow the extension in any case; a name that is only an extension is other', () => {
  const cases = [
    ['Photo.JPG', 'image', 'image/jpeg'], ['a/b.webp', 'image', 'image/webp'], ['x.svg', 'image', 'image/svg+xml'],
    ['clip.MOV', 'video', 'video/quicktime'], ['m.m4v', 'video', 'video/mp4'], ['.png', 'other', 'application/octet-stream'],
    ['README', 'other', 'application/octet-stream'], ['a.png/readme', 'other', 'application/octet-stream'],
    ['report.pdf', 'other', 'application/octet-stream'], ['dot.', 'other', 'application/octet-stream'],
  ];
  for (const [name, kind, mime] of cases) {
    assert.equal(storageMediaKind(name), kind, name);
    assert.equal(storageMediaMime(name), mime, name);
  }
});

test('directories and buckets: segments trimmed, a bucket path becomes the root prefix', () => {
  assert.equal(normalizeStorageDirectory(' /a//b '), 'a/b/');
  assert.equal(normalizeStorageDirectory(' / '), '');
  assert.deepEqual(normalizeBucketInput('media/photos/2026', ''), { bucket: 'media', rootPrefix: 'photos/2026' });
  assert.deepEqual(normalizeBucketInput('media/photos', ' kept/ '), { bucket: 'media', rootPrefix: 'kept' });
  assert.deepEqual(normalizeBucketInput(' media ', '///'), { bucket: 'media', rootPrefix: null });
  assert.deepEqual(normalizeBucketInput('media/', null), { bucket: 'media', rootPrefix: null });
});

test('save names: dated folders and stamps in local time, picture extensions, UTF-8 Base64', () => {
  const at = new Date(2026, 0, 5, 7, 8, 9);
  assert.equal(defaultSaveDirectory(at), 'lorvex/chat/2026/01/');
  assert.equal(stampForFileName(at), '20260105-070809');
  assert.equal(imageExtensionFor('image/jpeg'), 'jpg');
  assert.equal(imageExtensionFor('image/svg+xml; charset=utf-8'), 'svg');
  assert.equal(imageExtensionFor('image/webp'), 'webp');
  assert.equal(imageExtensionFor(''), 'png');
  assert.equal(utf8ToBase64('# Saved from a chat\n\n汉字'), 'IyBTYXZlZCBmcm9tIGEgY2hhdAoK5rGJ5a2X');
  const long = 'x'.repeat(70000);
  assert.equal(Buffer.from(utf8ToBase64(long), 'base64').toString(), long);
});

test('sizes: steps of 1024 with at most one decimal in the interface locale', () => {
  const cases = [[0, 'en-US', '0 B'], [1023, 'en-US', '1,023 B'], [1536, 'en-US', '1.5 KB'], [1048576, 'en-US', '1 MB'],
    [5 * 1024 ** 3 + 1024 ** 3 / 2, 'de-DE', '5,5 GB'], [-3, 'en-US', '0 B']];
  for (const [bytes, locale, want] of cases) assert.equal(formatStorageSize(bytes, locale), want, `${bytes} ${locale}`);
});

test('entries: folders first, the filter over names, sorting cycles and keeps folders first', () => {
  const entries = listingEntries({
    prefixes: ['docs/zeta/', 'docs/Alpha/'],
    objects: [{ key: 'docs/b.txt', size: 30, lastModified: '2026-01-02T00:00:00Z' }, { key: 'docs/A.png', size: 10, lastModified: '2026-03-01T00:00:00Z' },
      { key: 'docs/c/', size: 0, lastModified: null, isDir: true }],
  }, 'docs/');
  assert.deepEqual(entries.map((e) => e.name), ['zeta', 'Alpha', 'b.txt', 'A.png', 'c']);
  assert.deepEqual(visibleEntries(entries).map((e) => e.name), ['zeta', 'Alpha', 'c', 'b.txt', 'A.png']);
  assert.deepEqual(visibleEntries(entries, ' A ').map((e) => e.name), ['zeta', 'Alpha', 'A.png']);
  assert.deepEqual(visibleEntries(entries, '', { key: 'name', dir: 'asc' }).map((e) => e.name), ['Alpha', 'c', 'zeta', 'A.png', 'b.txt']);
  assert.deepEqual(visibleEntries(entries, '', { key: 'size', dir: 'desc' }).filter((e) => !e.isDir).map((e) => e.name), ['b.txt', 'A.png']);
  assert.deepEqual(visibleEntries(entries, '', { key: 'modified', dir: 'desc' }).filter((e) => !e.isDir).map((e) => e.name), ['A.png', 'b.txt']);
  let sort = nextSort(null, 'size');
  assert.deepEqual(sort, { key: 'size', dir: 'asc' });
  sort = nextSort(sort, 'size');
  assert.deepEqual(sort, { key: 'size', dir: 'desc' });
  assert.equal(nextSort(sort, 'size'), null);
  assert.deepEqual(nextSort(sort, 'name'), { key: 'name', dir: 'asc' });
});

test('a batch of 13 deletions goes out in groups of 6, 6 and 1', () => {
  const keys = Array.from({ length: 13 }, (_, i) => `k${i}`);
  assert.deepEqual(batchGroups(keys).map((g) => g.length), [6, 6, 1]);
  assert.deepEqual(batchGroups(keys).flat(), keys);
  assert.deepEqual(batchGroups([]), []);
});

test('the backup target: the named usable profile, else the default, else the first usable', () => {
  const profiles = [
    { id: 'a', hasSecret: true }, { id: 'b', hasSecret: false, isDefault: true }, { id: 'c', hasSecret: true },
  ];
  assert.equal(resolveBackupProfile(profiles, 'c').id, 'c');
  assert.equal(resolveBackupProfile(profiles, 'b').id, 'a');  // the named one has no secret
  assert.equal(resolveBackupProfile([{ id: 'a', hasSecret: true }, { id: 'd', hasSecret: true, isDefault: true }], '').id, 'd');
  assert.equal(resolveBackupProfile([{ id: 'x', hasSecret: false }], ''), null);
});

test('the profile record of the settings form', async () => {
  const { profileRecord } = await import('../../../ui/js/workspaces/storage-settings.js');
  assert.deepEqual(profileRecord({
    id: '', name: ' Media ', provider: 'minio', region: ' ', endpoint: ' oss.example.com ', bucket: 'media/photos/2026',
    rootPrefix: '', accessKeyId: ' AK ', publicBaseUrl: '  ', isDefault: 1,
  }), {
    id: null, name: 'Media', provider: 'aliyun_oss', region: '', endpoint: 'oss.example.com', bucket: 'media',
    rootPrefix: 'photos/2026', accessKeyId: 'AK', publicBaseUrl: null, isDefault: true,
  });
});
