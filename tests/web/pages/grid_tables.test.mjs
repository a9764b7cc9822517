// The columns of the pages' long tables, laid out as grid rows with set widths: every row's cells
// line up with the header's, and a long name wraps inside its column instead of widening it or
// pushing the table sideways out of its page. Each table's rows come from a scripted answer.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {assertNoPageErrors, navigate, openApp, pageElement} from './walk.mjs';
import {World} from './world.mjs';

const world = new World();

before(async () => {
  await world.startClient();
});

after(async () => {
  await world.close();
});

// Names that would widen a column sized from its rows: one without a place to break, one of
// many short words, and a short one beside them.
const LONG_NAMES = [
  `${'x'.repeat(160)}.txt`,
  `${Array.from({length: 30}, (_, i) => `word${i}`).join(' ')}.md`,
  'a.txt',
];

const version = (size) =>
    ({hash: 'ab12', size, virtual_time: 1, node_id: 7, content_type: 'text/plain'});
const connection = (name, i) => ({
  id: `c0ffee${i}-0000-4000-8000-000000000000`,
  name,
  url: `http://127.0.0.1:9/${name}`,
  auth_type: 'none',
});

const TABLES = [
  {
    key: 'conflicts',
    list: '.conflicts-list',
    row: 'tr.conflict-row',
    name: '.conflict-path-name',
    columns: 5,
    answers: {
      conflicts: LONG_NAMES.map((name, i) => ({
        path: `/${name}`,
        created_at: Date.UTC(2026, 11, 2, 10, i),
        winner: version(10),
        loser: version(12),
      })),
    },
  },
  {
    key: 'connections',
    list: '.connections-list',
    row: 'tr.connection-row',
    name: 'td:nth-child(2)',
    columns: 5,
    answers: {connections: LONG_NAMES.map(connection)},
  },
  {
    key: 'sync',
    list: '.sync-list',
    row: 'tr.sync-row',
    name: 'td:nth-child(2)',
    columns: 6,
    answers: {
      connections: [connection('remote', 0)],
      sync: LONG_NAMES.map((name, i) => ({
        id: `5e11${i}000-0000-4000-8000-000000000000`,
        name,
        remote_connection_id: connection('remote', 0).id,
        remote_path: `/${name}/`,
        local_path: `/tmp/${i}`,
        direction: 'bidirectional',
        enabled: i !== 1,
        filter: null,
      })),
    },
  },
];

for (const table of TABLES) {
  for (const viewport of [{width: 1200, height: 850}, {width: 900, height: 650}]) {
    test(`${table.key}: columns keep the header's widths at ${viewport.width}x${viewport.height}`,
         async () => {
           const page = await openApp(world, viewport);
           for (const [route, body] of Object.entries(table.answers)) {
             await page.route(
                 `**/api/v1/${route}`,
                 (request) => request.request().method() === 'GET' ?
                     request.fulfill({json: body}) :
                     request.fallback());
           }
           await navigate(page, 'pointer', table.key);
           const root = pageElement(page, table.key);
           await root.locator(table.row).nth(LONG_NAMES.length - 1).waitFor();
           const layout = await root.locator(table.list).evaluate((list, {row, name}) => {
             const boxes = (line) => [...line.children].map((cell) => {
               const box = cell.getBoundingClientRect();
               return [Math.round(box.left), Math.round(box.width)];
             });
             const names = [...list.querySelectorAll(`${row} ${name}`)].map((element) => {
               const box = element.getBoundingClientRect();
               const cell = element.closest('td').getBoundingClientRect();
               return box.right <= cell.right + 0.5 && element.scrollWidth <= element.clientWidth;
             });
             return {
               header: boxes(list.querySelector('thead tr')),
               rows: [...list.querySelectorAll(row)].map(boxes),
               sideways: list.scrollWidth - list.clientWidth,
               names,
             };
           }, {row: table.row, name: table.name});
           assert.equal(layout.header.length, table.columns);
           assert.equal(layout.rows.length, LONG_NAMES.length);
           for (const row of layout.rows) assert.deepEqual(row, layout.header);
           assert.equal(layout.sideways, 0, 'the table is wider than its page');
           assert.deepEqual(
               layout.names, LONG_NAMES.map(() => true), 'a name spills out of its column');
           assertNoPageErrors(world);
           await page.context().close();
         });
  }
}
