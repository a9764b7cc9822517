// Names from outside as the page shows them, and the preview chosen for a content type: the
// direction controls made visible, listing entries that name no file of the folder left out,
// and only the fixed table's modules, whatever a content type holds.
import assert from 'node:assert/strict';
import {mock, test} from 'node:test';

import * as names from '../../../web/shared/names.js';
import {previewTagFor} from '../../../web/shared/components/file-browser/preview.js';

test('direction controls are shown as markers, with the real characters in the title', () => {
  const rows = [
    ['inv\u202Etxt.exe', 'inv[U+202E]txt.exe', 'inv\\u202Etxt.exe (this name holds characters that reverse how text reads)'],
    ['a\u2066b\u2069', 'a[U+2066]b[U+2069]', 'a\\u2066b\\u2069 (this name holds characters that reverse how text reads)'],
    ['\u200Fx\u061C', '[U+200F]x[U+061C]', '\\u200Fx\\u061C (this name holds characters that reverse how text reads)'],
    ['report.pdf', 'report.pdf', 'report.pdf'],
    ['\u05E9\u05DC\u05D5\u05DD.txt', '\u05E9\u05DC\u05D5\u05DD.txt', '\u05E9\u05DC\u05D5\u05DD.txt'],
  ];
  for (const [name, shown, title] of rows) {
    assert.equal(names.shownName(name), shown, name);
    assert.equal(names.nameTitle(name), title, name);
    assert.equal(names.hasBidiControls(name), shown !== name, name);
  }
});

test('a name that is empty, "." or "..", or holds "/" is left out with one warning', () => {
  const warn = mock.method(console, 'warn', () => {});
  try {
    const entries = ['a.txt', '.', '..', 'x/../../y', '/abs', '', '.hidden', '..dots', 'b'].map((name) => ({name}));
    entries.push({name: 7}, {});
    assert.deepEqual(names.listableEntries(entries, '/docs/').map((e) => e.name), ['a.txt', '.hidden', '..dots', 'b']);
    assert.equal(warn.mock.callCount(), 1);
    assert.match(warn.mock.calls[0].arguments[0], /^Left 7 entries out of the listing of \/docs\/:/);
    names.listableEntries([{name: 'fine'}]);
    assert.equal(warn.mock.callCount(), 1, 'no warning when nothing is left out');
  } finally {
    warn.mock.restore();
  }
});

test('the preview comes from the fixed table; any other content type gets the default card', () => {
  const rows = [
    ['application/json', 'zelk-preview-text'], ['application/pdf', 'zelk-preview-pdf'],
    ['Application/PDF; charset=binary', 'zelk-preview-pdf'], ['text/markdown', 'zelk-preview-text'],
    ['image/svg+xml', 'zelk-preview-image'], ['image/png', 'zelk-preview-image'],
    ['audio/wav', 'zelk-preview-audio'], ['video/mp4', 'zelk-preview-video'],
    ['application/octet-stream', 'zelk-preview-default'], ['', 'zelk-preview-default'],
    [null, 'zelk-preview-default'],
    // A content type is anyone's text: none of these names a module.
    ['..\\..\\..\\..\\..\\..\\api\\v1\\files\\r1\\payload/x', 'zelk-preview-default'],
    ['../../../api/v1/files/r1/payload/x', 'zelk-preview-default'],
    ['image\\..\\..\\x/png', 'zelk-preview-default'],
    ['constructor/x', 'zelk-preview-default'], ['__proto__/x', 'zelk-preview-default'],
    ['toString', 'zelk-preview-default'], ['/image', 'zelk-preview-default'],
  ];
  for (const [type, tag] of rows) assert.equal(previewTagFor(type), tag, String(type));
});
