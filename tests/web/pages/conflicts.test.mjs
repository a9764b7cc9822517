// The conflicts page with the pointer and with the keyboard alone. The client's own passes never
// write conflict records (a pull keeps a changed local file as a renamed copy instead), so the
// records come from a scripted answer of the conflict routes in front of the real client.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {assertNoPageErrors, dismissToasts, expectToast, focusedMatches, hold, MODES, navigate, openApp, pageElement, selectedRows, tabTo, use} from './walk.mjs';
import {waitFor, World} from './world.mjs';

const world = new World();

before(async () => {
  await world.startClient();
});

after(async () => {
  await world.close();
});

const version = (hash, size, virtualTime, contentType) =>
    ({hash, size, virtual_time: virtualTime, node_id: 7, content_type: contentType});
const RECORDS = [
  {
    path: '/docs/plan <draft>.md',
    conflict_type: 'both_modified',
    auto_winner: 'remote',
    created_at: Date.UTC(2026, 11, 1, 9, 30),
    winner: version('ab12', 2048, 5, 'text/markdown'),
    loser: version('cd34', 0, 0, null),
  },
  {
    path: '/notes.txt',
    created_at: Date.UTC(2026, 11, 2, 10, 0),
    winner: version('ef56', 10, 2, 'text/plain'),
    loser: version('', 12, 1, 'text/plain'),
  },
  {
    path: '/todo.txt',
    conflict_type: 'both_modified',
    created_at: Date.UTC(2026, 11, 3, 11, 0),
    winner: version('1234', 1, 1, 'text/plain'),
    loser: version('5678', 1, 1, 'text/plain'),
  },
];

// The conflict routes as the local API answers them, over a list the test controls.
async function scriptConflicts(page, records = RECORDS) {
  const server = {records: structuredClone(records), posts: []};
  await page.route('**/api/v1/conflicts**', async (route) => {
    const request = route.request();
    const tail = new URL(request.url()).pathname.replace('/api/v1/conflicts', '');
    if (request.method() === 'GET') {
      return route.fulfill(
          {status: 200, contentType: 'application/json', body: JSON.stringify(server.records)});
    }
    const body = request.postData() ? JSON.parse(request.postData()) : null;
    server.posts.push([tail, body]);
    if (tail === '/dismiss-all') {
      const n = server.records.length;
      server.records = [];
      return route.fulfill(
          {status: 200, contentType: 'application/json', body: `{"dismissed_count":${n}}`});
    }
    const before = server.records.length;
    server.records = server.records.filter((r) => r.path !== body.path);
    if (server.records.length === before) {
      return route.fulfill({
        status: 404,
        contentType: 'application/json',
        body: '{"error":"No conflict found for path"}'
      });
    }
    return route.fulfill({status: 200, contentType: 'application/json', body: '{}'});
  });
  return server;
}

const inPage = (selector) => `[data-page="conflicts"] ${selector}`;
const rowOf = (path) => inPage(`tr.conflict-row[data-path="${path}"]`);

for (const mode of MODES) {
  test(`conflicts walked with the ${mode}`, async () => {
    const page = await openApp(world);
    const server = await scriptConflicts(page);
    await navigate(page, mode, 'conflicts');
    const root = pageElement(page, 'conflicts');
    await root.locator('tr.conflict-row').nth(2).waitFor();
    assert.equal(await root.locator('#dismiss-all').isVisible(), true);
    const first = page.locator(rowOf(RECORDS[0].path));
    assert.equal(await first.locator('.conflict-path-name').textContent(), RECORDS[0].path);
    assert.equal(
        await page.locator(`${rowOf('/notes.txt')} .conflict-type-label`).textContent(),
        'modify/modify');
    assert.deepEqual(
        await first.locator('.conflict-size-label').allTextContents(), ['2 KB', '0 B']);

    // The comparison of the selected record.
    if (mode === 'pointer')
      await first.locator('.conflict-path-name').click();
    else {
      await tabTo(page, rowOf(RECORDS[0].path), {exact: true});
      await page.keyboard.press('Enter');
    }
    const panel = root.locator('.conflict-preview');
    await panel.waitFor();
    assert.equal(await panel.locator('.preview-title').textContent(), RECORDS[0].path);
    assert.deepEqual(await selectedRows(root, 'data-path'), [RECORDS[0].path]);
    const rows = async (side) =>
        panel.locator(`.${side} .info-row`)
            .evaluateAll(
                (all) => all.map((r) => [r.children[0].textContent, r.children[1].textContent]));
    assert.deepEqual(await rows('conflict-winner'), [
      ['Hash', 'ab12'], ['Size', '2 KB'], ['Content Type', 'text/markdown'], ['Node ID', '7'],
      ['Version Clock', '5']
    ]);
    assert.deepEqual(await rows('conflict-loser'), [
      ['Hash', 'cd34'], ['Size', '0 B'], ['Content Type', 'Unknown'], ['Node ID', '7'],
      ['Version Clock', '?']
    ]);
    assert.match(
        await panel.locator('.conflict-info').textContent(),
        /^Conflict type: both_modified· Detected: .+/);

    // Accepting another record keeps this one selected and its panel open.
    await use(page, mode, `${rowOf('/notes.txt')} .dismiss-btn`);
    await page.locator(rowOf('/notes.txt')).waitFor({state: 'detached'});
    assert.deepEqual(server.posts.at(-1), ['/dismiss', {path: '/notes.txt'}]);
    assert.equal(await panel.isVisible(), true);
    assert.deepEqual(await selectedRows(root, 'data-path'), [RECORDS[0].path]);

    // A record gone meanwhile: the failure is told and the list stays until the next read.
    server.records = server.records.filter((r) => r.path !== '/todo.txt');
    await dismissToasts(page);
    await use(page, mode, `${rowOf('/todo.txt')} .dismiss-btn`);
    await expectToast(page, 'Failed to dismiss conflict: No conflict found for path');
    assert.equal(await root.locator('tr.conflict-row').count(), 2);
    server.records.push(structuredClone(RECORDS[2]));

    // Picking the loser in the panel closes it with its record.
    await use(page, mode, inPage('.conflict-preview button:text("Pick Loser")'));
    await panel.waitFor({state: 'hidden'});
    assert.deepEqual(server.posts.at(-1), ['/resolve', {path: RECORDS[0].path, pick: 'loser'}]);
    assert.deepEqual(await selectedRows(root, 'data-path'), []);
    await waitFor(
        'one record left', async () => (await root.locator('tr.conflict-row').count()) === 1);
    // With one record "Accept All Winners" hides.
    assert.equal(await root.locator('#dismiss-all').isVisible(), false);

    // Two records again: a hold accepts all winners at once.
    server.records = structuredClone(RECORDS.slice(1));
    await navigate(page, mode, 'dashboard');
    await navigate(page, mode, 'conflicts');
    await root.locator('#dismiss-all').waitFor();
    await hold(page, mode, inPage('#dismiss-all'), 500);
    await page.clock.runFor(1000);
    assert.equal(server.posts.filter(([tail]) => tail === '/dismiss-all').length, 0);
    await hold(page, mode, inPage('#dismiss-all'));
    await root.locator('.empty-state:text("No conflicts. Everything is in sync.")').waitFor();
    assert.equal(await root.locator('.empty-icon').textContent(), '✓');
    assert.equal(await root.locator('#dismiss-all').isVisible(), false);
    assertNoPageErrors(world);
    await page.context().close();
  });
}

// A list long enough that its end is built after the first rows are shown.
const MANY = Array.from(
    {length: 250},
    (_, i) => ({...structuredClone(RECORDS[2]), path: `/many/${String(i).padStart(3, '0')}.txt`}));

test('a long list is built whole, once, in order; a refresh keeps the focused row', async () => {
  const page = await openApp(world);
  await scriptConflicts(page, MANY);
  await navigate(page, 'pointer', 'conflicts');
  const root = pageElement(page, 'conflicts');
  const paths = () =>
      root.locator('tr.conflict-row').evaluateAll((rows) => rows.map((row) => row.dataset.path));
  const built = async () => {
    // The rest of the rows are built after a frame, on the page's clock.
    await page.clock.runFor(200);
    return paths();
  };
  await root.locator('tr.conflict-row').first().waitFor();
  // Before a frame has passed, the rows built reach past the bottom of the window (every row in
  // view is there), and the list's end is not built yet.
  const lastTop = await root.locator('tr.conflict-row').last().evaluate(
      (row) => row.getBoundingClientRect().top - window.innerHeight);
  assert.ok(lastTop >= 0, `the rows built at once end ${-lastTop}px above the window's bottom`);
  const target = MANY[180].path;
  assert.equal(await page.locator(rowOf(target)).count(), 0, 'the list was built all at once');
  assert.deepEqual(await built(), MANY.map((r) => r.path));

  await page.locator(rowOf(target)).focus();
  await root.evaluate((element) => element.refresh());
  assert.equal(await focusedMatches(page, rowOf(target)), true);

  // A refresh while the last one is still building leaves one list, whole and in order.
  await root.evaluate((element) => Promise.all([element.refresh(), element.refresh()]));
  assert.deepEqual(await built(), MANY.map((r) => r.path));
  assert.equal(await focusedMatches(page, rowOf(target)), true);
  await page.keyboard.press('Enter');
  assert.deepEqual(await selectedRows(root, 'data-path'), [target]);
  assertNoPageErrors(world);
  await page.context().close();
});
