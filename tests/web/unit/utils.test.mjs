// The escaping and formatting helpers, as tables of values and the texts users see.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import * as utils from '../../../web/zelk/utils.js';

const DASH = '\u2014';

const TABLES = {
  formatBytes: [
    [0, '0 B'], [1, '1 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '1.5 KB'],
    [1048575, '1024 KB'], [1048576, '1 MB'], [1024 ** 3 * 2.25, '2.3 GB'],
    [1024 ** 4, '1 TB'], [1024 ** 5, '1024 TB'],
  ],
  formatBytesRate: [
    [null, '0 B/s'], [undefined, '0 B/s'], [0, '0 B/s'], [512, '512 B/s'],
    [1024 * 2.3, '2.3 KB/s'], [1024 ** 3 * 2.3, '2.3 GB/s'], [1024 ** 4, '1024 GB/s'],
  ],
  formatRate: [[null, DASH], [undefined, DASH], [0, '0.00'], [9.999, '10.00'], [3.14159, '3.14']],
  formatPercent: [[null, DASH], [undefined, DASH], [0, '0.0%'], [12.345, '12.3%'], [100, '100.0%']],
  formatUptime: [
    [null, DASH], [0, '0s'], [59, '59s'], [60, '1m 0s'], [3599, '59m 59s'], [3600, '1h 0m 0s'],
    [86399, '23h 59m 59s'], [86400, '1d 0h 0m'], [90061, '1d 1h 1m'], ['61', '1m 1s'],
    // What a server may send that is no count of seconds.
    ['soon', DASH], ['', DASH], ['  ', DASH], [true, DASH], [{}, DASH], [[], DASH], [NaN, DASH],
    [Infinity, DASH], [-5, DASH],
  ],
  formatDate: [[0, DASH], ['', DASH], [null, DASH], [undefined, DASH], ['not a date', DASH]],
  escapeHtml: [
    ['a & b', 'a &amp; b'], ['<b>"x"</b>', '&lt;b&gt;"x"&lt;/b&gt;'], ['no\u00a0break', 'no&nbsp;break'],
    ["it's", "it's"], ['&amp;', '&amp;amp;'],
  ],
  escapeAttr: [
    ['a & "b"', 'a &amp; &quot;b&quot;'], ["it's <x>", 'it&#39;s &lt;x&gt;'], ['&quot;', '&amp;quot;'],
  ],
};

for (const [name, rows] of Object.entries(TABLES)) {
  test(`${name} gives the texts of its table`, () => {
    for (const [input, expected] of rows) {
      assert.equal(utils[name](input), expected, `${name}(${String(input)})`);
    }
  });
}

test('formatRate groups large values by the locale and rounds them', () => {
  assert.equal(utils.formatRate(12345.6), (12346).toLocaleString());
  assert.equal(utils.formatNumber(1234567), (1234567).toLocaleString());
});

test('formatDate writes the local date and time with padded fields on a 24-hour clock', () => {
  const date = new Date(2026, 0, 5, 7, 8, 9);
  assert.equal(utils.formatDate(date.getTime()), '2026/01/05 07:08:09');
  assert.equal(utils.formatDate(date.toISOString()), '2026/01/05 07:08:09');
  assert.equal(utils.formatDate(new Date(2026, 11, 31, 23, 59, 58).getTime()), '2026/12/31 23:59:58');
});

test('the utilities are served twice with identical content', () => {
  const read = (relative) => fs.readFileSync(fileURLToPath(new URL(relative, import.meta.url)));
  assert.ok(read('../../../web/zelk/utils.js').equals(read('../../../web/shared/utils.js')),
            'web/zelk/utils.js and web/shared/utils.js differ');
});
