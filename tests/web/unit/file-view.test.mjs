// The file view helpers: entry icons, relative times, direction words, file kinds, opening a
// local folder.
import assert from 'node:assert/strict';
import {afterEach, mock, test} from 'node:test';

import * as helpers from '../../../web/shared/components/zelk-file-view-shared.js';

afterEach(() => mock.restoreAll());

test('entry icons: folder, link, and a page for anything else', () => {
  const rows = [[3, '\u{1F4C1}'], [8, '\u{1F517}'], [2, '\u{1F4C4}'], [1, '\u{1F4C4}'], [undefined, '\u{1F4C4}'], ['3', '\u{1F4C4}']];
  for (const [type, icon] of rows) assert.equal(helpers.fileIcon(type), icon, String(type));
  assert.deepEqual([helpers.ENTRY_TYPE_FILE, helpers.ENTRY_TYPE_DIR, helpers.ENTRY_TYPE_SYMLINK], [2, 3, 8]);
});

test('relative times at the edges of each unit', () => {
  const now = Date.UTC(2026, 11, 15, 12, 0, 0);
  mock.timers.enable({apis: ['Date'], now});
  const rows = [
    [0, 'just now'], [59999, 'just now'], [60000, '1m ago'], [3599999, '59m ago'],
    [3600000, '1h ago'], [86399999, '23h ago'], [-5000, 'just now'],
  ];
  for (const [ago, text] of rows) assert.equal(helpers.formatRelativeTime(now - ago), text, `${ago} ms ago`);
  const older = new Date(now - 86400000);
  const time = older.toLocaleTimeString(undefined, {hour: '2-digit', minute: '2-digit'});
  assert.equal(helpers.formatRelativeTime(now - 86400000), `${older.toLocaleDateString()} ${time}`);
});

test('direction labels and arrows; unknown values pass through or give the two-way arrow', () => {
  const rows = [
    ['pull_only', '\u2190 Pull', '\u2190'], ['push_only', 'Push \u2192', '\u2192'],
    ['bidirectional', '\u2194 Bidirectional', '\u2194'], ['sideways', 'sideways', '\u2194'],
    ['toString', 'toString', '\u2194'],
  ];
  for (const [direction, label, arrow] of rows) {
    assert.equal(helpers.directionLabel(direction), label);
    assert.equal(helpers.directionArrow(direction), arrow);
  }
});

test('extensions and file kinds', () => {
  const rows = [
    // name, extension, image, video, audio, text
    ['photo.JPG', 'jpg', true, false, false, false],
    ['clip.OGG', 'ogg', false, true, true, false],
    ['archive.tar.gz', 'gz', false, false, false, false],
    ['.bashrc', 'bashrc', false, false, false, false],
    ['README', '', false, false, false, false],
    ['notes.md', 'md', false, false, false, true],
    ['Dockerfile.dockerfile', 'dockerfile', false, false, false, true],
    ['song.m4a', 'm4a', false, false, true, false],
    ['trailing.', '', false, false, false, false],
  ];
  for (const [name, extension, image, video, audio, text] of rows) {
    assert.equal(helpers.fileExtension(name), extension, name);
    assert.deepEqual(
        [helpers.isImageFile(name), helpers.isVideoFile(name), helpers.isAudioFile(name), helpers.isTextFile(name)],
        [image, video, audio, text], name);
  }
  assert.equal(helpers.formatSize, helpers.formatBytes);
});

test('openFolder posts the path, skips the placeholders and swallows network failures', async () => {
  const calls = [];
  mock.method(globalThis, 'fetch', async (url, init) => {
    calls.push([url, init.method, init.headers['Content-Type'], init.body]);
    if (init.body.includes('offline')) throw new TypeError('Failed to fetch');
    return new Response('{"error":"no such folder"}', {status: 404});
  });
  const logged = [];
  mock.method(console, 'error', (...args) => logged.push(args[0]));
  await helpers.openFolder('');
  await helpers.openFolder('-');
  await helpers.openFolder(undefined);
  assert.deepEqual(calls, []);
  assert.equal(await helpers.openFolder('/home/me/Documents'), undefined);
  await helpers.openFolder('/offline');
  assert.deepEqual(calls, [
    ['/api/v1/open-folder', 'POST', 'application/json', '{"path":"/home/me/Documents"}'],
    ['/api/v1/open-folder', 'POST', 'application/json', '{"path":"/offline"}'],
  ]);
  assert.deepEqual(logged, ['Failed to open folder:']);
});
