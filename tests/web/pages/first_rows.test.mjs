// The first rows of the pages' long lists: whenever a list is shown, at first sight or on a
// refresh, and at whatever size the window has meanwhile taken, the rows built before the first
// frame reach past the bottom of the window (every row in view is there when it is drawn), the
// rest waits for later tasks, and the list ends whole and in order. A window whose width changed
// lays the rows out anew (names and buttons wrap otherwise), so the rows of one width must not
// decide how many are built at another. Each list comes from a scripted answer.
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

const COUNT = 250;
const id = (prefix, i) => `${prefix}${String(i).padStart(4, '0')}-0000-4000-8000-000000000000`;
const connections = Array.from({length: COUNT}, (_, i) => ({
                                                   id: id('c0ff', i),
                                                   name: `Server ${i}`,
                                                   url: `http://127.0.0.1:9/db${i}`,
                                                   auth_type: 'none',
                                                 }));

const TABLES = [
  {
    key: 'conflicts',
    row: 'tr.conflict-row',
    attribute: 'data-path',
    answers: {
      conflicts: Array.from({length: COUNT}, (_, i) => ({
                                               path: `/docs/file-${String(i).padStart(4, '0')}.txt`,
                                               created_at: Date.UTC(2026, 11, 2, 10, 0, i),
                                               winner: {hash: 'ab', size: i, node_id: 7},
                                               loser: {hash: 'cd', size: i + 1, node_id: 8},
                                             })),
    },
  },
  {
    key: 'sync',
    row: 'tr.sync-row',
    attribute: 'data-id',
    answers: {
      connections,
      sync: Array.from({length: COUNT}, (_, i) => ({
                                          id: id('5e11', i),
                                          name: `Folder ${i}`,
                                          remote_connection_id: connections[i].id,
                                          remote_path: `/f${i}/`,
                                          local_path: `/tmp/f${i}`,
                                          direction: 'pull_only',
                                          enabled: i % 2 === 0,
                                          filter: null,
                                        })),
    },
  },
  {
    key: 'connections',
    row: 'tr.connection-row',
    attribute: 'data-id',
    answers: {connections},
  },
];

// Narrow first (rows at their tallest), then wide and tall (rows at their shortest and more of
// them in view), then the window's default size.
const WINDOWS = [
  {width: 900, height: 650},
  {width: 1600, height: 1000},
  {width: 1200, height: 850},
];

// The app in the first window, every GET of the table's routes answered from its script.
async function openWithAnswers(table) {
  const page = await openApp(world, WINDOWS[0]);
  for (const [route, body] of Object.entries(table.answers)) {
    await page.route(
        `**/api/v1/${route}`,
        (request) => request.request().method() === 'GET' ? request.fulfill({json: body}) :
                                                              request.fallback());
  }
  return page;
}

// The table's list at the `step`th window size: opened at the first, shown anew at each after.
async function showAt(page, table, step, size) {
  const root = pageElement(page, table.key);
  if (step === 0) {
    await navigate(page, 'pointer', table.key);
    await root.locator(table.row).first().waitFor();
  } else {
    await page.setViewportSize(size);
    await root.evaluate((element) => element.refresh());
  }
}

for (const table of TABLES) {
  test(`${table.key}: the rows in view are built before the first frame at every window size`,
       async () => {
         const page = await openWithAnswers(table);
         const root = pageElement(page, table.key);
         const expected = Object.values(table.answers).at(-1).map(
             (record) => String(table.attribute === 'data-path' ? record.path : record.id));
         const firstRows = () => root.locator(table.row).evaluateAll(
             (rows) => ({
               count: rows.length,
               lastTop: rows.at(-1).getBoundingClientRect().top,
               bottom: window.innerHeight,
             }));
         for (const [step, size] of WINDOWS.entries()) {
           await showAt(page, table, step, size);
           // The page's clock stands still: no frame has passed since the list was shown.
           const first = await firstRows();
           const where = `at ${size.width}x${size.height}`;
           assert.ok(
               first.lastTop >= first.bottom,
               `${where} the rows built at once end ${first.bottom - first.lastTop}px above the window's bottom`);
           assert.ok(first.count < COUNT, `${where} the whole list was built at once`);
           await page.clock.runFor(300);
           assert.deepEqual(
               await root.locator(table.row).evaluateAll(
                   (rows, attribute) => rows.map((row) => row.getAttribute(attribute)),
                   table.attribute),
               expected, where);
         }
         assertNoPageErrors(world);
         await page.context().close();
       });
}

// A block of rows out of sight takes the height of the rows drawn at the window's width: were it
// sized by a guess, the list would grow or shrink under the reader as the blocks came into view,
// and the scrollbar would jump. The rows of each list here are alike (names of one length), so
// those drawn first stand for all.
for (const table of TABLES) {
  test(`${table.key}: the blocks out of sight are as tall as their rows once drawn`, async () => {
    const page = await openWithAnswers(table);
    const root = pageElement(page, table.key);
    const view = root.locator('table.grid-table');
    const height = () => view.evaluate((element) => element.getBoundingClientRect().height);
    for (const [step, size] of WINDOWS.entries()) {
      await showAt(page, table, step, size);
      await page.clock.runFor(300);
      const guessed = await height();
      const blocks = await view.locator('tbody').count();
      for (let i = 0; i < blocks; i++) {
        await view.locator('tbody').nth(i).evaluate((block) => block.scrollIntoView());
        await page.clock.runFor(50);
      }
      const drawn = await height();
      const where = `at ${size.width}x${size.height}`;
      assert.ok(
          Math.abs(drawn - guessed) <= drawn * 0.02,
          `${where} the list was ${guessed}px tall before its blocks were drawn and ${drawn}px after`);
    }
    assertNoPageErrors(world);
    await page.context().close();
  });
}
