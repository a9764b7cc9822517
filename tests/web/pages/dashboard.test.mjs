// The dashboard on the real client: the counts, the three loop states of the relationship
// cards, a Force Sync whose in-flight state survives navigation and ends in its toast, and the
// Status card after a failed refresh. Walked with the pointer and with the keyboard alone.
import assert from 'node:assert/strict';
import {mkdirSync, writeFileSync} from 'node:fs';
import {after, before, test} from 'node:test';

import {assertNoPageErrors, dismissToasts, expectToast, hold, MODES, navigate, openApp, pageElement,} from './walk.mjs';
import {waitFor, World} from './world.mjs';

const world = new World();
const ids = {};

async function relationship(name, connection) {
  mkdirSync(world.path(name), {recursive: true});
  const created = await world.api('POST', '/api/v1/sync', {
    name,
    remote_connection_id: connection,
    remote_path: '/',
    local_path: world.path(name),
    direction: name === 'Idle' ? 'pull_only' : 'bidirectional',
    filter: null,
  });
  assert.equal(created.status, 201, created.text);
  return created.json.id;
}

before(async () => {
  writeFileSync(world.path('remote', 'hello.txt'), 'hello\n');
  await world.startRemote();
  await world.startClient();
  const connection = (await world.api('POST', '/api/v1/connections', {
                       name: 'Stand-in',
                       url: world.remoteUrl,
                       auth_type: 'none',
                       api_key: null,
                     })).json.id;
  // Loops do not start with the client, so that "Stopped" can be seen after a restart.
  assert.equal(
      (await world.api('PATCH', '/api/v1/settings', {auto_start_sync: false})).status, 200);
  ids.running = await relationship('Running <one> & co', connection);
  ids.stopped = await relationship('Idle', connection);
  ids.disabled = await relationship('Off', connection);
  await world.api('POST', `/api/v1/sync/${ids.disabled}/disable`);
  await world.client.stop();
  await world.startClient();
  await world.api('POST', `/api/v1/sync/${ids.running}/enable`);
  await waitFor('the one loop to run', async () => {
    const runners = (await world.api('GET', '/api/v1/sync/runner/status')).json;
    return runners.some((r) => r.relationship_id === ids.running && r.running);
  });
});

after(async () => {
  await world.close();
});

const card = (id) =>
    `[data-page="dashboard"] .sync-status-card:has(zelk-confirm-button[data-id="${id}"])`;

for (const mode of MODES) {
  test(`dashboard walked with the ${mode}`, async () => {
    const page = await openApp(world);
    // Every enabled relationship's loop starts with the client, so the loop of "Idle" is shown
    // as stopped by taking it out of the runners' real answer.
    await page.route('**/api/v1/sync/runner/status', async (route) => {
      const answer = await route.fetch();
      const runners = (await answer.json()).filter((r) => r.relationship_id !== ids.stopped);
      await route.fulfill({response: answer, json: runners});
    });
    await page.reload();
    await page.locator('zelk-app .app-content').waitFor();
    const root = pageElement(page, 'dashboard');
    await waitFor(
        'the counts',
        async () =>
            (await root.locator('.card').nth(0).locator('div').nth(1).textContent()) === '1');
    const cards = await root.locator('.card').evaluateAll(
        (all) => all.map(
            (c) =>
                [c.children[0].textContent, c.children[1].textContent, c.children[1].className]));
    assert.deepEqual(cards, [
      ['Connections', '1', 'card-value'],
      ['Sync Relationships', '3', 'card-value'],
      ['Conflicts', '0', 'card-value'],
      ['Status', 'running', 'card-value success'],
    ]);
    const status = (await world.api('GET', '/api/v1/status')).json;
    const info =
        await root.locator('.info-row')
            .evaluateAll(
                (rows) => rows.map((r) => [r.children[0].textContent, r.children[1].textContent]));
    assert.deepEqual(info.slice(0, 1), [['Version', status.version]]);
    assert.deepEqual(info.slice(2), [
      ['Client ID', status.client_id],
      ['Client Name', status.client_name],
      ['Config File', status.config_dir],
      ['State Database', status.data_dir],
    ]);
    assert.match(info[1][1], /^\d+s$|^\d+m \d+s$/);

    // The loop states, and names shown as written.
    await root.locator('h2:text("Sync Status")').waitFor();
    const states = [
      [ids.running, 'synced', 'Running', 'Running <one> & co'],
      [ids.stopped, 'pending', 'Stopped', 'Idle'],
      [ids.disabled, 'not-synced', 'Disabled', 'Off'],
    ];
    for (const [id, dot, text, name] of states) {
      const c = page.locator(card(id));
      assert.equal(await c.locator('.sync-badge').getAttribute('class'), `sync-badge ${dot}`);
      assert.equal(await c.locator('.sync-status-state').textContent(), text);
      assert.equal(await c.locator('.sync-status-name').textContent(), name);
    }
    assert.equal(
        await page.locator(card(ids.stopped)).locator('.sync-status-detail').first().textContent(),
        '← Pull');

    // Force Sync: held, kept in flight while the user looks elsewhere, then its toast.
    let release;
    const gate = new Promise((done) => (release = done));
    await page.route('**/force-resync', async (route) => {
      await gate;
      await route.continue();
    });
    await dismissToasts(page);
    const button = `${card(ids.running)} zelk-confirm-button`;
    await hold(page, mode, button);
    await waitFor(
        'the in-flight label',
        async () => (await page.locator(button).getAttribute('label')) === 'Syncing...');
    assert.equal(await page.locator(button).getAttribute('disabled'), '');
    await navigate(page, mode, 'settings');
    await navigate(page, mode, 'dashboard');
    // The refresh rebuilt the cards; the new button is still in flight.
    await page.locator(`${button}[label="Syncing..."][disabled]`).waitFor();
    release();
    await expectToast(page, /^✓ Force sync complete — [01] pulled, 0 pushed$/);
    await page.locator(`${button}[label="Force Sync"]:not([disabled])`).waitFor();
    await page.unroute('**/force-resync');

    // A failed refresh turns Status into "error" and keeps the other values.
    await page.route('**/api/v1/conflicts', (route) => route.fulfill({status: 500, body: '{}'}));
    await navigate(page, mode, 'settings');
    await navigate(page, mode, 'dashboard');
    await root.locator('.card-value.error:text-is("error")').waitFor();
    assert.equal(await root.locator('.card').nth(1).locator('div').nth(1).textContent(), '3');
    await page.unroute('**/api/v1/conflicts');
    assertNoPageErrors(world);
    // A status poll still in the handler when the page closes must not fail the run later.
    await page.unrouteAll({behavior: 'ignoreErrors'});
    await page.context().close();
  });
}
