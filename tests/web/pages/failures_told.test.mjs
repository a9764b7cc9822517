// What the pages tell when something does not work, on the real client and the stand-in remote:
// "Open Locally" opens the folder that holds the file a row names and tells a refusal; a
// settings answer without a stored client name; the server's reason after the action's words;
// an update check that failed; a loop whose every pass fails; a folder the picker could not
// list. Walked with the pointer and with the keyboard alone.
import assert from 'node:assert/strict';
import {chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {dirname} from 'node:path';
import {after, before, test} from 'node:test';

import {assertNoPageErrors, choose, dismissToasts, expectToast, fill, hold, MODES, navigate, openApp, pageElement, tabTo, use} from './walk.mjs';
import {waitFor, World} from './world.mjs';

const world = new World();
let connectionId;
let photosId;

before(async () => {
  mkdirSync(world.path('remote', 'docs'), {recursive: true});
  await world.startRemote();
  await world.startClient();
  connectionId = await world.addConnection();
  photosId = await world.addRelationship('Photos', connectionId);
});

after(async () => {
  await world.close();
});

// The desktop's opener: records the folder it is asked to open, or fails with status 3.
function fakeOpener(works) {
  const script = world.path('bin', 'xdg-open');
  writeFileSync(
      script,
      works ? `#!/bin/sh\nprintf '%s\\n' "$1" >> '${world.path('opened')}'\n` : '#!/bin/sh\nexit 3\n');
  chmodSync(script, 0o755);
}

const opened = () => {
  try {
    return readFileSync(world.path('opened'), 'utf8').split('\n').filter((line) => line !== '');
  } catch {
    return [];
  }
};

for (const mode of MODES) {
  test(`Open Locally opens the folder holding each file, walked with the ${mode}`, async () => {
    rmSync(world.path('opened'), {force: true});
    fakeOpener(true);
    const page = await openApp(world);
    const status = (await world.api('GET', '/api/v1/status')).json;
    const dashboard = pageElement(page, 'dashboard');
    await dashboard.locator('.info-row:has(.info-label:text-is("Config File"))').waitFor();
    const rows = await dashboard.locator('.info-row').evaluateAll(
        (all) => all.map((r) => [r.children[0].textContent, r.children[1].textContent]));
    assert.deepEqual(
        rows.slice(-2), [['Config File', status.config_dir], ['State Database', status.data_dir]]);
    await use(
        page, mode,
        '[data-page="dashboard"] button[aria-label="Open Locally: the folder of the config file"]');
    await waitFor('the opened folder', () => opened().length === 1);
    assert.deepEqual(opened(), [dirname(status.config_dir)]);

    await navigate(page, mode, 'settings');
    const settings = pageElement(page, 'settings');
    await settings.locator('.settings-form').waitFor();
    assert.equal(await settings.locator('#setting-data-dir-label').textContent(), 'State Database');
    const dataButton =
        '[data-page="settings"] button[aria-label="Open Locally: the folder of the state database"]';
    await use(page, mode, dataButton);
    await waitFor('the second opened folder', () => opened().length === 2);
    assert.deepEqual(opened(), [dirname(status.config_dir), dirname(status.data_dir)]);

    // A desktop that cannot open it: the server's reason, once.
    fakeOpener(false);
    await dismissToasts(page);
    await use(page, mode, dataButton);
    await expectToast(page, 'Failed to open folder: xdg-open exited with status 3');
    assertNoPageErrors(world);
    await page.context().close();
  });
}

test('a client name never stored reads as none, with the host name as the placeholder', async () => {
  const answer = (await world.api('GET', '/api/v1/settings')).json;
  assert.equal(answer.client_name, null);
  const identity = (await world.api('GET', '/api/v1/status')).json.client_name;
  const page = await openApp(world);
  await navigate(page, 'keyboard', 'settings');
  const field = pageElement(page, 'settings').locator('#setting-client-name');
  await waitFor('the placeholder', async () => (await field.getAttribute('placeholder')) === identity);
  assert.equal(await field.inputValue(), '');

  // A name typed, then cleared by the keyboard: none is stored, and none is shown again.
  await fill(page, 'keyboard', '[data-page="settings"] #setting-client-name', 'desk');
  await page.clock.runFor(1100);
  await waitFor(
      'the stored name',
      async () => (await world.api('GET', '/api/v1/settings')).json.client_name === 'desk');
  await fill(page, 'keyboard', '[data-page="settings"] #setting-client-name', '');
  await page.clock.runFor(1100);
  await waitFor(
      'the name cleared',
      async () => (await world.api('GET', '/api/v1/settings')).json.client_name === null);
  assert.match(world.readConfig(), /client_name: null/);
  await navigate(page, 'keyboard', 'dashboard');
  await navigate(page, 'keyboard', 'settings');
  await page.clock.runFor(1100);
  assert.equal(await field.inputValue(), '');
  assert.equal((await world.api('GET', '/api/v1/settings')).json.client_name, null);
  assertNoPageErrors(world);
  await page.context().close();
});

test('a change made just before leaving the settings is saved, not overwritten', async () => {
  const page = await openApp(world);
  await navigate(page, 'keyboard', 'settings');
  const field = pageElement(page, 'settings').locator('#setting-sync-interval');
  await waitFor('the interval', async () => (await field.inputValue()) !== '');
  await fill(page, 'keyboard', '[data-page="settings"] #setting-sync-interval', '120');
  // Away and back within the second: the page reads the settings again meanwhile.
  await navigate(page, 'keyboard', 'dashboard');
  await navigate(page, 'keyboard', 'settings');
  await page.clock.runFor(1100);
  await waitFor(
      'the saved interval',
      async () => (await world.api('GET', '/api/v1/settings')).json.sync_interval_seconds === 120);
  assert.equal(await field.inputValue(), '120');
  await page.context().close();
});

for (const mode of MODES) {
  test(`the server's reason follows the action's words, walked with the ${mode}`, async () => {
    const page = await openApp(world);
    await navigate(page, mode, 'sync');
    const root = pageElement(page, 'sync');
    await root.locator('tr.sync-row').first().waitFor();

    // A folder inside another relationship's: the client's own words for why.
    const inside = world.path('Photos', `2023-${mode}`);
    mkdirSync(inside, {recursive: true});
    const refused = await world.api('POST', '/api/v1/sync', {
      name: 'Inner',
      remote_connection_id: connectionId,
      remote_path: '/docs/',
      local_path: inside,
      direction: 'pull_only',
      filter: null,
    });
    assert.equal(refused.status, 400, refused.text);
    await use(page, mode, '[data-page="sync"] #add-btn');
    await fill(page, mode, '[data-page="sync"] #form-name', 'Inner');
    await choose(page, mode, '[data-page="sync"] #form-connection', 'Stand-in');
    await fill(page, mode, '[data-page="sync"] #form-remote-path', '/docs/');
    await fill(page, mode, '[data-page="sync"] #form-local-path', inside);
    await choose(page, mode, '[data-page="sync"] #form-direction', 'Pull Only');
    await dismissToasts(page);
    await use(page, mode, '[data-page="sync"] .form-submit');
    const shown = await expectToast(page, /^Failed to create sync: /);
    assert.equal(shown, `Failed to create sync: ${refused.json.error}`);
    await use(page, mode, '[data-page="sync"] .form-cancel');

    // A pass refused by the server, and a forced one on the dashboard.
    await page.route('**/trigger', (route) => route.fulfill({
      status: 500,
      contentType: 'application/json',
      body: '{"error":"remote error: the server is gone"}',
    }));
    await use(page, mode, `[data-page="sync"] tr.sync-row[data-id="${photosId}"] .sync-btn`);
    await expectToast(page, 'Sync failed: remote error: the server is gone');
    await page.route('**/force-resync', (route) => route.fulfill({
      status: 502,
      contentType: 'application/json',
      body: '{"error":"remote error: bad gateway"}',
    }));
    await navigate(page, mode, 'dashboard');
    await dismissToasts(page);
    const held = `[data-page="dashboard"] zelk-confirm-button[data-id="${photosId}"]`;
    await hold(page, mode, held);
    const toasts = await expectToast(page, /^Force sync failed: /);
    assert.equal(toasts, 'Force sync failed: remote error: bad gateway');
    assertNoPageErrors(world);
    await page.unrouteAll({behavior: 'ignoreErrors'});
    await page.context().close();
  });
}

for (const mode of MODES) {
  test(`a failed update check is told and checked again, walked with the ${mode}`, async () => {
    // The client's update service does not answer here: its start-up check failed.
    const status = await waitFor('the failed check', async () => {
      const answer = (await world.api('GET', '/api/v1/update/status')).json;
      return answer.error ? answer : null;
    });
    assert.equal(status.last_checked ?? null, null);
    const page = await openApp(world);
    await navigate(page, mode, 'about');
    const root = pageElement(page, 'about');
    const line = root.locator('.about-update-status');
    await waitFor(
        'the failure', async () => (await line.textContent()) === `Update check failed: ${status.error}`);
    const inner = root.locator('.about-update-btn button');
    assert.notEqual(await inner.getAttribute('aria-label'), 'Zelkon Client is up to date');

    // Checked again: the service answers now, with nothing newer.
    await page.route('**/api/v1/update/check', (route) => route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({
        ...status,
        error: null,
        available: false,
        last_checked: '2026-12-18T00:00:00Z',
      }),
    }));
    await use(page, mode, '[data-page="about"] .about-check-btn');
    await waitFor('the answer', async () => (await line.textContent()) === 'You\'re up to date.');
    assert.equal(await root.locator('.about-check-btn').isVisible(), false);
    assert.equal(await inner.getAttribute('aria-label'), 'Zelkon Client is up to date');
    // The button that was used left; the focus did not fall to the page.
    if (mode === 'keyboard') {
      assert.equal(
          await page.evaluate(() => document.activeElement.matches('.about-update-btn button')),
          true);
    }

    // A check that cannot run says why, and stays on offer.
    await page.unroute('**/api/v1/update/check');
    await page.route('**/api/v1/update/check', (route) => route.fulfill({
      status: 503,
      contentType: 'application/json',
      body: '{"error":"update service unreachable"}',
    }));
    await page.evaluate(() => document.querySelector('zelk-about')._check());
    await waitFor(
        'the second failure',
        async () => (await line.textContent()) === 'Update check failed: update service unreachable');
    assert.equal(await root.locator('.about-check-btn').isVisible(), true);
    assertNoPageErrors(world);
    await page.unrouteAll({behavior: 'ignoreErrors'});
    await page.context().close();
  });
}

test('a loop whose every pass fails is shown failing, with its last error', async () => {
  // The server stops; the loop then starts, and its first pass fails.
  await world.api('POST', `/api/v1/sync/${photosId}/disable`);
  await world.stopRemote();
  await world.api('POST', `/api/v1/sync/${photosId}/enable`);
  const failure = await waitFor('the failed pass', async () => {
    const records = (await world.api('GET', `/api/v1/sync/${photosId}/activity`)).json;
    return records?.[0]?.event_type === 'error' ? records[0] : null;
  });
  const page = await openApp(world);
  const root = pageElement(page, 'dashboard');
  const card = root.locator(`.sync-status-card:has(zelk-confirm-button[data-id="${photosId}"])`);
  await card.locator('.sync-status-state:text-is("Failing")').waitFor();
  assert.equal(await card.locator('.sync-badge').getAttribute('class'), 'sync-badge error');
  assert.equal(await card.locator('.sync-status-error').textContent(), failure.summary);
  assert.equal(await card.locator('.sync-status-error').isVisible(), true);
  const statusCard = root.locator('.card').nth(3).locator('div').nth(1);
  assert.equal(await statusCard.textContent(), 'running · 1 failing');
  assert.equal(await statusCard.getAttribute('class'), 'card-value warning');
  assertNoPageErrors(world);
  await page.context().close();
});

for (const mode of MODES) {
  test(`the folder picker tells a folder it could not list, walked with the ${mode}`, async () => {
    const page = await openApp(world);
    await page.route('**/browse?*', (route) => route.fulfill({
      status: 502,
      contentType: 'application/json',
      body: '{"error":"remote error: the server did not answer"}',
    }));
    await navigate(page, mode, 'sync');
    await use(page, mode, `[data-page="sync"] tr.sync-row[data-id="${photosId}"] .edit-btn`);
    await use(page, mode, '[data-page="sync"] #form-remote-path + button');
    const picker = page.locator('zelk-modal .folder-picker');
    const alert = picker.locator('.folder-picker-error');
    await alert.waitFor();
    assert.equal(
        await alert.textContent(),
        'Failed to load remote folder: remote error: the server did not answer');
    assert.equal(await picker.locator('.folder-picker-status:text("No subfolders")').count(), 0);
    assert.equal(await picker.locator('button:text("Select This Folder")').isDisabled(), true);
    if (mode === 'keyboard') {
      await tabTo(page, 'zelk-modal button:text("Cancel")');
      await page.keyboard.press('Enter');
    } else {
      await picker.locator('button:text("Cancel")').click();
    }
    await page.locator('zelk-modal').waitFor({state: 'detached'});
    assert.equal(await pageElement(page, 'sync').locator('#form-remote-path').inputValue(), '/docs/');
    assertNoPageErrors(world);
    await page.unrouteAll({behavior: 'ignoreErrors'});
    await page.context().close();
  });
}
