// Every page and dialog of the management pages checked by axe-core against WCAG 2.2 AA, at the
// window's default size and at its smallest, with a screenshot of each kept for a look by eye.
import assert from 'node:assert/strict';
import {mkdirSync, writeFileSync} from 'node:fs';
import {after, before, test} from 'node:test';

import {runAxe, screenshot} from '../support/harness.mjs';

import {navigate, pageElement} from './walk.mjs';
import {waitFor, World} from './world.mjs';

const VIEWPORTS = [{width: 1200, height: 850}, {width: 900, height: 650}];

const world = new World();

before(async () => {
  mkdirSync(world.path('remote', 'docs', 'sub'), {recursive: true});
  writeFileSync(world.path('remote', 'docs', 'a.txt'), 'a\n');
  await world.startRemote();
  await world.startClient();
  const connection = (await world.api('POST', '/api/v1/connections', {
                       name: 'Stand-in server',
                       url: world.remoteUrl,
                       auth_type: 'none',
                       api_key: null,
                     })).json.id;
  for (const [name, direction] of [['Documents', 'bidirectional'], ['Photos', 'pull_only']]) {
    mkdirSync(world.path(name));
    const r = await world.api('POST', '/api/v1/sync', {
      name,
      remote_connection_id: connection,
      remote_path: '/docs/',
      local_path: world.path(name),
      direction,
      filter: null,
    });
    assert.equal(r.status, 201, r.text);
    await world.api('POST', `/api/v1/sync/${r.json.id}/trigger`);
  }
});

after(async () => {
  await world.close();
});

const CONFLICTS = [1, 2].map(
    (n) => ({
      path: `/docs/report-${n}.txt`,
      conflict_type: 'both_modified',
      created_at: Date.UTC(2026, 11, n, 9),
      winner: {
        hash: 'ab'.repeat(16),
        size: 2048 * n,
        virtual_time: 4,
        node_id: 1,
        content_type: 'text/plain'
      },
      loser: {hash: 'cd'.repeat(16), size: 1024, virtual_time: 0, node_id: 2, content_type: null},
    }));

for (const viewport of VIEWPORTS) {
  test(`pages and dialogs at ${viewport.width}x${viewport.height}`, async () => {
    const page = await world.openPage(viewport);
    await page.route(
        '**/api/v1/conflicts',
        (route) => route.fulfill(
            {status: 200, contentType: 'application/json', body: JSON.stringify(CONFLICTS)}));
    await page.goto(`${world.origin}/`);
    await page.locator('zelk-app .app-content').waitFor();
    // Animations are stopped so that a screenshot and the contrast check see the final colours.
    await page.emulateMedia({reducedMotion: 'reduce'});
    const found = {};
    const check = async (name) => {
      await screenshot(page, `pages-${name}-${viewport.width}x${viewport.height}`);
      const violations = await runAxe(page);
      if (violations.length > 0)
        found[name] = violations.map((v) => `${v.id}: ${v.targets.join(' | ')}`);
    };

    await navigate(page, 'pointer', 'dashboard');
    await pageElement(page, 'dashboard').locator('.sync-status-card').nth(1).waitFor();
    await check('dashboard');
    // A loop whose last pass failed, with its error on its card, and the hint of a held button
    // that has the keyboard's focus.
    await page.route('**/api/v1/sync/*/activity', (route) => route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify([{
        event_type: 'error',
        summary: 'remote error: connection refused by http://127.0.0.1:1/api/v1/diff',
        timestamp: '2026-12-18T00:00:00Z',
      }]),
    }));
    await navigate(page, 'pointer', 'settings');
    await navigate(page, 'pointer', 'dashboard');
    await pageElement(page, 'dashboard').locator('.sync-status-error:not([hidden])').first().waitFor();
    await pageElement(page, 'dashboard').locator('.force-sync-btn button').first().focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    await check('dashboard-failing');
    await page.unroute('**/api/v1/sync/*/activity');

    await navigate(page, 'pointer', 'connections');
    const connections = pageElement(page, 'connections');
    await connections.locator('tr.connection-row').click();
    await connections.locator('zelk-remote-dashboard #stat-count-files:not(:text("—"))').waitFor();
    await check('connections');
    await connections.locator('.preview-close').click();
    await connections.locator('#add-btn').click();
    await connections.locator('#form-url').fill('');
    await connections.locator('#form-submit').click();
    await check('connections-form');
    await connections.locator('#form-cancel').click();

    await navigate(page, 'pointer', 'sync');
    const sync = pageElement(page, 'sync');
    await sync.locator('tr.sync-row').first().locator('td:nth-child(2)').click();
    await sync.locator('.activity-item').first().waitFor();
    await check('sync');
    await sync.locator('tr.sync-row').first().locator('.edit-btn').click();
    await sync.locator('#form-delete-local-to-remote').waitFor();
    await check('sync-edit');
    await sync.locator('#form-remote-path + button').click();
    await page.locator('zelk-modal .folder-picker-item').first().waitFor();
    await check('sync-remote-folder-picker');
    await page.keyboard.press('Escape');
    await page.route('**/browse?*', (route) => route.fulfill({
      status: 502,
      contentType: 'application/json',
      body: '{"error":"remote error: the server did not answer"}',
    }));
    await sync.locator('#form-remote-path + button').click();
    await page.locator('zelk-modal .folder-picker-error').waitFor();
    await check('sync-remote-folder-picker-failed');
    await page.keyboard.press('Escape');
    await page.unroute('**/browse?*');
    await sync.locator('.form-cancel').click();
    // An empty form sent: its fields marked and a toast that says which.
    await sync.locator('#add-btn').click();
    await sync.locator('.form-submit').click();
    await page.locator('.toast.toast-visible:has-text("are required.")').last().waitFor();
    await check('sync-form-missing');
    await sync.locator('.form-cancel').click();
    // No connection yet: the link to add one.
    for (const list of ['**/api/v1/sync', '**/api/v1/connections']) {
      await page.route(
          list, (route) => route.fulfill({status: 200, contentType: 'application/json', body: '[]'}));
    }
    await navigate(page, 'pointer', 'dashboard');
    await navigate(page, 'pointer', 'sync');
    await sync.locator('.empty-state a').waitFor();
    await check('sync-empty');
    for (const list of ['**/api/v1/sync', '**/api/v1/connections']) await page.unroute(list);

    await navigate(page, 'pointer', 'conflicts');
    const conflicts = pageElement(page, 'conflicts');
    await conflicts.locator('tr.conflict-row .conflict-path-name').first().click();
    await conflicts.locator('.conflict-comparison').waitFor();
    await check('conflicts');

    await navigate(page, 'pointer', 'settings');
    await pageElement(page, 'settings').locator('.settings-form').waitFor();
    await check('settings');

    await navigate(page, 'pointer', 'about');
    await waitFor(
        'the update status',
        async () => (await pageElement(page, 'about')
                         .locator('.about-update-btn')
                         .getAttribute('label')) !== null);
    await check('about');

    assert.deepEqual(found, {});
    await page.context().close();
  });
}
