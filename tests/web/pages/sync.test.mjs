// The sync page walked on the real client and the stand-in remote, with the pointer and with the
// keyboard alone: a relationship made in the page with the remote folder picker and the local
// folder picked or typed, a pass that brings the file onto the disk, Pause and Resume (and a
// Pause All), an edit
// that clears the filter and sets the delete switches, the activity panel and a held Delete.
import assert from 'node:assert/strict';
import {existsSync, mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {after, before, test} from 'node:test';

import {assertNoPageErrors, choose, dismissToasts, expectToast, fill, hold, MODES, navigate, openApp, pageElement, selectedRows, tabTo, use,} from './walk.mjs';
import {waitFor, World} from './world.mjs';

const world = new World();
let connectionId;

before(async () => {
  mkdirSync(world.path('remote', 'docs', 'sub'), {recursive: true});
  mkdirSync(world.path('remote', 'photos'), {recursive: true});
  writeFileSync(world.path('remote', 'docs', 'report.txt'), 'quarterly figures\n');
  await world.startRemote();
  await world.startClient();
});

after(async () => {
  await world.close();
});

const inPage = (selector) => `[data-page="sync"] ${selector}`;
const rowOf = (name) => inPage(`tr.sync-row:has(td:text-is("${name}"))`);

async function runnerOf(id) {
  const runners = (await world.api('GET', '/api/v1/sync/runner/status')).json;
  return runners.find((r) => r.relationship_id === id)?.running === true;
}

function relationshipInConfig(name) {
  const text = world.readConfig();
  const start = text.indexOf(`name: ${name}`);
  assert.notEqual(start, -1, text);
  const next = text.indexOf('\n  - ', start);
  return text.slice(start, next === -1 ? undefined : next);
}

test('without connections the page sends the user to add one', async () => {
  const page = await openApp(world);
  await navigate(page, 'pointer', 'sync');
  const root = pageElement(page, 'sync');
  assert.equal(await root.locator('#add-btn').isDisabled(), true);
  await root.locator('.empty-state a:text-is("Connection")').click();
  await pageElement(page, 'connections').locator('.form-panel').waitFor();
  assert.equal(await pageElement(page, 'sync').isVisible(), false);
  assertNoPageErrors(world);
  await page.context().close();
  const created = await world.api('POST', '/api/v1/connections', {
    name: 'Stand-in',
    url: world.remoteUrl,
    auth_type: 'none',
    api_key: null,
  });
  assert.equal(created.status, 201);
  connectionId = created.json.id;
});

for (const mode of MODES) {
  test(`sync walked with the ${mode}`, async () => {
    const name = `Docs ${mode}`;
    const local = world.path(`local-${mode}`);
    world.fakeZenity(local);
    const page = await openApp(world);
    await navigate(page, mode, 'sync');
    const root = pageElement(page, 'sync');
    if (mode === 'pointer') {
      await root.locator('.empty-state:text("No sync relationships configured.")').waitFor();
    }

    await use(page, mode, inPage('#add-btn'));
    await root.locator('h2:text("New Sync Relationship")').waitFor();
    await fill(page, mode, inPage('#form-name'), name);
    await choose(page, mode, inPage('#form-connection'), 'Stand-in');

    // The remote folder picker walks the stand-in's folders.
    await use(page, mode, inPage('#form-remote-path + button'));
    const picker = page.locator('zelk-modal .folder-picker');
    await picker.locator('.folder-picker-item:has-text("docs")').waitFor();
    assert.deepEqual(
        (await picker.locator('.folder-picker-item').allTextContents()).sort(),
        ['docs', 'photos']);
    if (mode === 'keyboard') {
      // Escape leaves the field as it was.
      await page.keyboard.press('Escape');
      await page.locator('zelk-modal').waitFor({state: 'detached'});
      assert.equal(await root.locator('#form-remote-path').inputValue(), '');
      await tabTo(page, inPage('#form-remote-path + button'));
      await page.keyboard.press('Enter');
      await picker.locator('.folder-picker-item:has-text("docs")').waitFor();
    }
    await use(page, mode, 'zelk-modal .folder-picker-item:has-text("docs")');
    await picker.locator('.folder-picker-item:has-text("sub")').waitFor();
    assert.equal(await picker.locator('.folder-picker-current-path').textContent(), '/docs/');
    await use(page, mode, 'zelk-modal .folder-picker-item:has-text("sub")');
    await picker.locator('.folder-picker-status:text("No subfolders")').waitFor();
    // The crumb of a segment goes back up to it.
    await use(page, mode, 'zelk-modal .folder-picker-crumb:text-is("docs")');
    await picker.locator('.folder-picker-item:has-text("sub")').waitFor();
    await use(page, mode, 'zelk-modal button:text("Select This Folder")');
    await page.locator('zelk-modal').waitFor({state: 'detached'});
    assert.equal(await root.locator('#form-remote-path').inputValue(), '/docs/');

    // The local folder: the desktop's dialog with the pointer, typed with the keyboard.
    if (mode === 'pointer') {
      await use(page, mode, inPage('#form-local-path + button'));
      await waitFor(
          'the picked folder',
          async () => (await root.locator('#form-local-path').inputValue()) === local);
    } else {
      await fill(page, mode, inPage('#form-local-path'), local);
    }
    await choose(page, mode, inPage('#form-direction'), 'Bidirectional');
    await fill(page, mode, inPage('#form-filter'), '*.txt');
    await use(page, mode, inPage('.form-submit'));
    await page.locator(rowOf(name)).waitFor();
    const row = page.locator(rowOf(name));
    const id = await row.getAttribute('data-id');
    assert.equal(await row.locator('.badge').textContent(), 'enabled');
    assert.equal(await row.locator('td:nth-child(3)').textContent(), '/docs/');
    assert.equal(await row.locator('td:nth-child(4)').textContent(), 'bidirectional');
    assert.match(relationshipInConfig(name), /filter: ["']?\*\.txt/);

    // "Sync" brings the file onto the disk and tells the counts.
    await dismissToasts(page);
    await use(page, mode, `${rowOf(name)} .sync-btn`);
    // The loop may have pulled the file first; the pass then has nothing left to pull.
    await expectToast(page, /^Sync complete: [01] pulled, 0 pushed$/);
    assert.equal(readFileSync(`${local}/report.txt`, 'utf8'), 'quarterly figures\n');

    // The activity panel after the pass.
    if (mode === 'pointer')
      await row.locator('td:nth-child(2)').click();
    else {
      await tabTo(page, rowOf(name), {exact: true});
      await page.keyboard.press('Enter');
    }
    const panel = root.locator('#activity-panel');
    await panel.waitFor();
    assert.equal(await root.locator('#activity-title').textContent(), `${name} — Activity`);
    assert.deepEqual(await selectedRows(root, 'data-id'), [id]);
    const item = panel.locator('.activity-item').first();
    await item.waitFor();
    assert.equal(await item.locator('.activity-icon').textContent(), '⇄');
    assert.match(await item.locator('.activity-summary').textContent(), /^\S.*( · \d+ms)?$/);
    await use(page, mode, inPage('.activity-close'));
    await panel.waitFor({state: 'hidden'});
    assert.deepEqual(await selectedRows(root, 'data-id'), []);

    // Pause and Resume change the badge and the loop.
    await waitFor('the loop to run', () => runnerOf(id));
    await use(page, mode, `${rowOf(name)} .btn-toggle`);
    await waitFor(
        'the disabled badge',
        async () => (await page.locator(`${rowOf(name)} .badge`).textContent()) === 'disabled');
    assert.equal(await page.locator(`${rowOf(name)} .btn-toggle`).textContent(), 'Resume');
    await waitFor('the loop to stop', async () => !(await runnerOf(id)));
    await use(page, mode, `${rowOf(name)} .btn-toggle`);
    await waitFor(
        'the enabled badge',
        async () => (await page.locator(`${rowOf(name)} .badge`).textContent()) === 'enabled');
    await waitFor('the loop to run again', () => runnerOf(id));

    // Pause All (the tray's) stops the loop and leaves the relationship enabled: the row says
    // paused and offers Resume, which starts the loop again.
    assert.equal((await world.api('POST', '/api/v1/sync/pause-all')).status, 200);
    await navigate(page, mode, 'dashboard');
    await navigate(page, mode, 'sync');
    await waitFor(
        'the paused badge',
        async () => (await page.locator(`${rowOf(name)} .badge`).textContent()) === 'paused');
    assert.equal(await page.locator(`${rowOf(name)} .btn-toggle`).textContent(), 'Resume');
    assert.equal(await runnerOf(id), false);
    await use(page, mode, `${rowOf(name)} .btn-toggle`);
    await waitFor(
        'the enabled badge after the pause',
        async () => (await page.locator(`${rowOf(name)} .badge`).textContent()) === 'enabled');
    await waitFor('the loop to run after the pause', () => runnerOf(id));

    // Editing: the filter emptied, both delete switches on.
    await use(page, mode, `${rowOf(name)} .edit-btn`);
    await root.locator('h2:text("Edit Sync Relationship")').waitFor();
    assert.equal(await root.locator('#form-filter').inputValue(), '*.txt');
    assert.equal(await root.locator('#form-remote-path').inputValue(), '/docs/');
    await fill(page, mode, inPage('#form-filter'), '');
    for (const box of ['#form-delete-local-to-remote', '#form-delete-remote-to-local']) {
      if (mode === 'pointer')
        await root.locator(`${box} .zelk-checkbox__caption`).click();
      else {
        await tabTo(page, inPage(`${box} input`));
        await page.keyboard.press('Space');
      }
    }
    await use(page, mode, inPage('.form-submit'));
    await root.locator('#form-container .form-panel').waitFor({state: 'detached'});
    const saved = relationshipInConfig(name);
    assert.match(saved, /local_to_remote: true/);
    assert.match(saved, /remote_to_local: true/);
    assert.doesNotMatch(saved, /filter: ["']?\*\.txt/);
    const stored = (await world.api('GET', `/api/v1/sync/${id}`)).json;
    assert.equal(stored.filter, null);

    // A short hold deletes nothing; a whole one deletes the relationship.
    await hold(page, mode, `${rowOf(name)} zelk-confirm-button`, 300);
    await page.clock.runFor(1000);
    assert.equal(await page.locator(rowOf(name)).count(), 1);
    await hold(page, mode, `${rowOf(name)} zelk-confirm-button`);
    await page.locator(rowOf(name)).waitFor({state: 'detached'});
    assert.equal((await world.api('GET', `/api/v1/sync/${id}`)).status, 404);
    assert.ok(existsSync(`${local}/report.txt`), 'deleting the relationship keeps the files');
    assertNoPageErrors(world);
    await page.context().close();
  });
}

test('a refresh of the table keeps the keyboard focus on the row or control that had it', async () => {
  mkdirSync(world.path('local-focus'));
  const created = await world.api('POST', '/api/v1/sync', {
    name: 'Kept focus',
    remote_connection_id: connectionId,
    remote_path: '/photos/',
    local_path: world.path('local-focus'),
    direction: 'pull_only',
    filter: null,
  });
  assert.equal(created.status, 201, created.text);
  const page = await openApp(world);
  await navigate(page, 'keyboard', 'sync');
  const row = rowOf('Kept focus');
  const focusedIn = () => page.evaluate((selector) => {
    const active = document.activeElement;
    const row = active?.closest('tr.sync-row');
    return row?.querySelector('td:nth-child(2)')?.textContent === 'Kept focus' ?
        (active === row ? 'row' : active.className) :
        null;
  }, row);
  const refreshed = () => page.evaluate(async () => {
    const before = document.querySelector('.app-content > [data-page="sync"] tbody');
    await document.querySelector('.app-content > [data-page="sync"]').refresh();
    return document.querySelector('.app-content > [data-page="sync"] tbody') !== before;
  });
  for (const [target, expected] of [
           [row, 'row'],
           [`${row} .edit-btn`, /edit-btn/],
           [`${row} zelk-confirm-button button`, /zelk-confirm-btn/],
  ]) {
    await tabTo(page, target, {exact: target === row});
    assert.ok(await refreshed(), 'the refresh rebuilds the table');
    const now = await focusedIn();
    if (expected instanceof RegExp)
      assert.match(now ?? '', expected);
    else
      assert.equal(now, expected);
  }
  assertNoPageErrors(world);
  await page.context().close();
  await world.api('DELETE', `/api/v1/sync/${created.json.id}`);
});
