// Where the keyboard stays on the management pages, on the real client and the stand-in remote:
// typing goes on in the Sync form while the page refreshes under it; rows out of sight are not
// reached by Tab; after a row leaves (deleted, settled) or the picker opens a folder, the focus
// goes to the row beside it, the list, or the picker's list, never to the page. Hold buttons
// are named for their row and say they must be held; toasts keep clear of the page header.
import assert from 'node:assert/strict';
import {mkdirSync} from 'node:fs';
import {after, before, test} from 'node:test';

import {choose, dismissToasts, expectToast, hold, MODES, navigate, openApp, pageElement, tabTo, use} from './walk.mjs';
import {World} from './world.mjs';

const world = new World();
let connectionId;

before(async () => {
  mkdirSync(world.path('remote', 'docs', 'sub'), {recursive: true});
  mkdirSync(world.path('remote', 'photos'), {recursive: true});
  await world.startRemote();
  await world.startClient();
  connectionId = await world.addConnection();
});

after(async () => {
  await world.close();
});

const relationship = (name) => world.addRelationship(name, connectionId);

// What has the focus: a description that a failed assertion shows.
const focused = (page) => page.evaluate(() => {
  const active = document.activeElement;
  if (!active || active === document.body) return 'body';
  const row = active.closest('tr[data-id], tr[data-path]');
  const key = row ? (row.dataset.id ?? row.dataset.path) : '';
  return `${active.tagName.toLowerCase()}${active.id ? `#${active.id}` : ''}` +
      `${active.className && typeof active.className === 'string' ? `.${active.className.split(' ')[0]}` : ''}` +
      `${row ? `@${key}${row === active ? '' : ' inside'}` : ''}`;
});

const refreshSync = (page) => page.evaluate(() => document.querySelector('zelk-sync').refresh());

test('typing goes on in the Sync form while the page refreshes under it', async () => {
  const page = await openApp(world);
  await navigate(page, 'keyboard', 'sync');
  const root = pageElement(page, 'sync');
  await tabTo(page, '[data-page="sync"] #add-btn');
  await page.keyboard.press('Enter');
  await root.locator('#form-name').waitFor();
  await tabTo(page, '[data-page="sync"] #form-name');
  await page.keyboard.type('ui');
  await refreshSync(page);
  await refreshSync(page);
  await page.keyboard.type(' walk');
  assert.equal(await root.locator('#form-name').inputValue(), 'ui walk');

  // The connections changed: the form is built again, and the field keeps its text and caret.
  await choose(page, 'keyboard', '[data-page="sync"] #form-connection', 'Stand-in');
  await tabTo(page, '[data-page="sync"] #form-name');
  await page.keyboard.press('End');
  await page.keyboard.press('ArrowLeft');
  const second = await world.addConnection('Second');
  await refreshSync(page);
  await page.keyboard.type('!');
  assert.equal(await root.locator('#form-name').inputValue(), 'ui wal!k');
  assert.equal(await focused(page), 'input#form-name');
  await world.api('DELETE', `/api/v1/connections/${second}`);
  await page.context().close();
});

test('an empty Sync form marks what is missing', async () => {
  const page = await openApp(world);
  await navigate(page, 'keyboard', 'sync');
  const root = pageElement(page, 'sync');
  await use(page, 'keyboard', '[data-page="sync"] #add-btn');
  await root.locator('#form-name').waitFor();
  await use(page, 'keyboard', '[data-page="sync"] .form-submit');
  await expectToast(page, 'Name, Connection, Remote Path, Local Path and Direction are required.');
  const invalid = await root.locator('[aria-invalid="true"]').evaluateAll(
      (all) => all.map((element) => element.id));
  assert.deepEqual(
      invalid, ['form-name', 'form-connection', 'form-remote-path', 'form-local-path', 'form-direction']);
  assert.equal(await focused(page), 'input#form-name.invalid');
  await page.keyboard.type('x');
  assert.equal(await root.locator('#form-name').getAttribute('aria-invalid'), null);
  await page.context().close();
});

for (const viewport of [{width: 1200, height: 850}, {width: 900, height: 650}]) {
  test(`rows under the open Sync form stay in sight at ${viewport.width}x${viewport.height}`,
       async () => {
         const ids = [];
         for (const name of ['Alpha', 'Beta']) ids.push(await relationship(`${name}-${viewport.width}`));
         const page = await openApp(world, viewport);
         await navigate(page, 'keyboard', 'sync');
         const root = pageElement(page, 'sync');
         await root.locator(`tr.sync-row[data-id="${ids[1]}"]`).waitFor();
         await use(page, 'keyboard', '[data-page="sync"] #add-btn');
         await root.locator('#form-name').waitFor();
         // Tab from the form's last button reaches the first row, which can be seen.
         await tabTo(page, '[data-page="sync"] .form-cancel');
         await page.keyboard.press('Tab');
         const row = await page.evaluate(() => {
           const active = document.activeElement;
           const list = document.querySelector('#table-container');
           const box = active.getBoundingClientRect();
           const shown = list.getBoundingClientRect();
           return {
             row: active.matches('tr.sync-row'),
             listHeight: shown.height,
             inSight: box.top >= shown.top - 1 && box.bottom <= shown.bottom + 1 && box.height > 0,
           };
         });
         assert.equal(row.row, true, await focused(page));
         assert.ok(row.listHeight >= 100, `the list is ${row.listHeight}px high`);
         assert.equal(row.inSight, true);
         for (const id of ids) await world.api('DELETE', `/api/v1/sync/${id}`);
         await page.context().close();
       });
}

for (const mode of MODES) {
  test(`after a held Delete the focus goes to the row beside it, with the ${mode}`, async () => {
    const ids = [await relationship(`One-${mode}`), await relationship(`Two-${mode}`)];
    const page = await openApp(world);
    await navigate(page, mode, 'sync');
    const root = pageElement(page, 'sync');
    await root.locator(`tr.sync-row[data-id="${ids[1]}"]`).waitFor();

    // Named for its row, and says that it must be held.
    const inner = page.getByRole('button', {name: `Delete One-${mode}`, exact: true});
    assert.equal(await inner.count(), 1);
    assert.equal(await inner.getAttribute('title'), 'Hold to delete');
    // A click (or a key tapped) does nothing but show the hint.
    if (mode === 'pointer') {
      await inner.click();
    } else {
      await tabTo(page, `[data-page="sync"] tr.sync-row[data-id="${ids[0]}"] button.zelk-confirm-btn`);
      await page.keyboard.press('Enter');
    }
    const held = root.locator(`tr.sync-row[data-id="${ids[0]}"] zelk-confirm-button`);
    assert.deepEqual(
        await held.evaluate((element) => {
          const after = getComputedStyle(element, '::after');
          return [element.classList.contains('hinting'), after.content];
        }),
        [true, '"Hold to delete"']);
    assert.equal(await root.locator('tr.sync-row').count(), 2);

    await hold(page, mode, `[data-page="sync"] tr.sync-row[data-id="${ids[0]}"] zelk-confirm-button`);
    await root.locator(`tr.sync-row[data-id="${ids[0]}"]`).waitFor({state: 'detached'});
    if (mode === 'keyboard') {
      await page.waitForFunction(() => document.activeElement !== document.body);
      assert.equal(await focused(page), `tr.sync-row@${ids[1]}`);
    }
    await hold(page, mode, `[data-page="sync"] tr.sync-row[data-id="${ids[1]}"] zelk-confirm-button`);
    await root.locator(`tr.sync-row[data-id="${ids[1]}"]`).waitFor({state: 'detached'});
    if (mode === 'keyboard') {
      await page.waitForFunction(() => document.activeElement !== document.body);
      assert.equal(await focused(page), 'div#table-container.sync-list');
    }
    await page.context().close();
  });
}

test('after a connection is deleted by keyboard the focus stays in the list', async () => {
  const spare = await world.addConnection('Spare');
  const page = await openApp(world);
  await navigate(page, 'keyboard', 'connections');
  const root = pageElement(page, 'connections');
  await root.locator(`tr.connection-row[data-id="${spare}"]`).waitFor();
  assert.equal(await page.getByRole('button', {name: 'Delete Spare', exact: true}).count(), 1);
  await hold(
      page, 'keyboard', `[data-page="connections"] tr.connection-row[data-id="${spare}"] zelk-confirm-button`);
  await root.locator(`tr.connection-row[data-id="${spare}"]`).waitFor({state: 'detached'});
  await page.waitForFunction(() => document.activeElement !== document.body);
  assert.equal(await focused(page), `tr.connection-row@${connectionId}`);
  await page.context().close();
});

// Conflict records answered by a script in front of the client: the client's own passes never
// write them.
function scriptConflicts(page, paths) {
  let records = paths.map((path, n) => ({
    path,
    conflict_type: 'both_modified',
    created_at: Date.UTC(2026, 11, n + 1),
    winner: {hash: 'ab', size: 1, virtual_time: 2, node_id: 1, content_type: 'text/plain'},
    loser: {hash: 'cd', size: 1, virtual_time: 1, node_id: 2, content_type: 'text/plain'},
  }));
  return page.route('**/api/v1/conflicts**', (route) => {
    const request = route.request();
    if (request.method() !== 'GET') {
      const tail = new URL(request.url()).pathname;
      if (tail.endsWith('/dismiss-all'))
        records = [];
      else
        records = records.filter((r) => r.path !== JSON.parse(request.postData()).path);
    }
    return route.fulfill(
        {status: 200, contentType: 'application/json', body: JSON.stringify(records)});
  });
}

test('after Accept or Pick Loser the focus goes to the row beside it', async () => {
  const page = await openApp(world);
  await scriptConflicts(page, ['/a.txt', '/b.txt', '/c.txt', '/d.txt']);
  await navigate(page, 'keyboard', 'conflicts');
  const root = pageElement(page, 'conflicts');
  const row = (path) => `[data-page="conflicts"] tr.conflict-row[data-path="${path}"]`;
  await page.locator(row('/d.txt')).waitFor();

  // Accept on a row's own button.
  await tabTo(page, `${row('/b.txt')} .dismiss-btn`);
  await page.keyboard.press('Enter');
  await page.locator(row('/b.txt')).waitFor({state: 'detached'});
  await page.waitForFunction(() => document.activeElement !== document.body);
  assert.equal(await focused(page), 'tr.conflict-row@/c.txt');

  // Pick Loser in the comparison panel of the row.
  await page.keyboard.press('Enter');
  await root.locator('.conflict-preview:not([hidden])').waitFor();
  await tabTo(page, '[data-page="conflicts"] .conflict-preview button:text("Pick Loser")');
  await page.keyboard.press('Enter');
  await page.locator(row('/c.txt')).waitFor({state: 'detached'});
  await page.waitForFunction(() => document.activeElement !== document.body);
  assert.equal(await focused(page), 'tr.conflict-row@/d.txt');

  // Accept All Winners leaves with the records; the focus goes to the list.
  await hold(page, 'keyboard', '[data-page="conflicts"] #dismiss-all');
  await root.locator('.empty-state').waitFor();
  await page.waitForFunction(() => document.activeElement !== document.body);
  assert.equal(await focused(page), 'div.conflicts-list');
  await page.unrouteAll({behavior: 'ignoreErrors'});
  await page.context().close();
});

test('entering a folder in the picker keeps the focus in the picker', async () => {
  const page = await openApp(world);
  await navigate(page, 'keyboard', 'sync');
  await use(page, 'keyboard', '[data-page="sync"] #add-btn');
  await choose(page, 'keyboard', '[data-page="sync"] #form-connection', 'Stand-in');
  await use(page, 'keyboard', '[data-page="sync"] #form-remote-path + button');
  const picker = page.locator('zelk-modal .folder-picker');
  await picker.locator('.folder-picker-item:has-text("docs")').waitFor();
  await tabTo(page, 'zelk-modal .folder-picker-item:has-text("docs")');
  await page.keyboard.press('Enter');
  await picker.locator('.folder-picker-item:has-text("sub")').waitFor();
  assert.equal(await focused(page), 'button.folder-picker-item');
  // A folder without subfolders: the focus goes to its crumb.
  await page.keyboard.press('Enter');
  await picker.locator('.folder-picker-status:text("No subfolders")').waitFor();
  assert.equal(
      await page.evaluate(() => document.activeElement.matches('.folder-picker-crumb') &&
                              document.activeElement.textContent),
      'sub');
  await page.keyboard.press('Escape');
  await page.locator('zelk-modal').waitFor({state: 'detached'});
  await page.context().close();
});

test('About names its hold button for the update', async () => {
  const page = await openApp(world);
  await navigate(page, 'keyboard', 'about');
  const inner = pageElement(page, 'about').locator('.about-update-btn button');
  await pageElement(page, 'about').locator('.about-update-status:not(:empty)').waitFor();
  assert.notEqual(await inner.getAttribute('aria-label'), null);
  assert.equal(await pageElement(page, 'about').locator('.about-update-btn').getAttribute('aria-label'), null);
  await page.context().close();
});

test('toasts keep clear of the main button of each page header', async () => {
  const ids = [await relationship('Toasted')];
  const page = await openApp(world);
  await scriptConflicts(page, ['/x.txt', '/y.txt']);
  const mains = [
    ['connections', '#add-btn'],
    ['sync', '#add-btn'],
    ['conflicts', '#dismiss-all button'],
  ];
  for (const [key, selector] of mains) {
    await navigate(page, 'pointer', key);
    const button = pageElement(page, key).locator(selector);
    await button.waitFor();
    await dismissToasts(page);
    for (let i = 0; i < 3; i++) {
      await page.evaluate(
          (n) => window.zelkToast(`A long enough message number ${n} to be a wide toast`, 'error'),
          i);
    }
    await expectToast(page, /number 2/);
    await page.clock.runFor(400);
    const hit = await button.evaluate((element) => {
      const box = element.getBoundingClientRect();
      const top = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
      return element.contains(top);
    });
    assert.equal(hit, true, `a toast covers the main button of ${key}`);
  }
  for (const id of ids) await world.api('DELETE', `/api/v1/sync/${id}`);
  await page.unrouteAll({behavior: 'ignoreErrors'});
  await page.context().close();
});
