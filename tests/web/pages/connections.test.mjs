// The connections page walked on the real client and the stand-in remote, once with the pointer
// and once with the keyboard alone: the form's checks, creation, Test with the remote up and
// down, the statistics view polling through the proxy, and the held Delete.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {assertNoPageErrors, dismissToasts, expectToast, fill, focusedMatches, hold, MODES, navigate, openApp, pageElement, selectedRows, tabTo, use,} from './walk.mjs';
import {waitFor, World} from './world.mjs';

const API_KEY = 'zelk_test_key_1234';
const world = new World();

before(async () => {
  await world.startRemote({apiKey: API_KEY});
  await world.startClient();
});

after(async () => {
  await world.close();
});

const inPage = (selector) => `[data-page="connections"] ${selector}`;

async function selectRow(page, mode, name) {
  const row = inPage(`tr.connection-row:has(td:text-is("${name}"))`);
  if (mode === 'pointer') {
    await page.locator(`${row} td:nth-child(2)`).click();
    return;
  }
  await tabTo(page, row, {exact: true});
  await page.keyboard.press('Enter');
}

async function create(page, mode, {name, url, key = ''}) {
  await fill(page, mode, inPage('#form-name'), name);
  await fill(page, mode, inPage('#form-url'), url);
  await fill(page, mode, inPage('#form-api-key'), key);
  await use(page, mode, inPage('#form-submit'));
  await page.locator(inPage(`tr.connection-row:has(td:text-is("${name}"))`)).waitFor();
}

for (const mode of MODES) {
  test(`connections walked with the ${mode}`, async () => {
    // Each walk starts from an empty list.
    for (const c of (await world.api('GET', '/api/v1/connections')).json) {
      await world.api('DELETE', `/api/v1/connections/${c.id}`);
    }
    const page = await openApp(world);
    const stats = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/proxy/system/stats')) stats.push(r.url());
    });
    await navigate(page, mode, 'connections');
    const root = pageElement(page, 'connections');
    await root.locator('.empty-state:text("No connections configured.")').waitFor();
    assert.equal(await root.locator('table').isVisible(), false);

    // The form's checks: red rings on the missing fields, one toast, the focus on the first.
    await use(page, mode, inPage('#add-btn'));
    await root.locator('.form-panel').waitFor();
    assert.equal(await root.locator('#add-btn').isVisible(), false);
    assert.ok(await focusedMatches(page, '[data-page="connections"] #form-name'));
    const checks = [
      {
        name: '',
        url: '',
        toast: 'Name and URL are required.',
        invalid: ['#form-name', '#form-url'],
        focus: '#form-name'
      },
      {
        name: '',
        url: 'example.invalid',
        toast: 'Name is required.',
        invalid: ['#form-name'],
        focus: '#form-name'
      },
      {
        name: 'Alpha',
        url: '',
        toast: 'URL is required.',
        invalid: ['#form-url'],
        focus: '#form-url'
      },
    ];
    for (const c of checks) {
      await dismissToasts(page);
      await fill(page, mode, inPage('#form-name'), c.name);
      await fill(page, mode, inPage('#form-url'), c.url);
      await use(page, mode, inPage('#form-submit'));
      await expectToast(page, c.toast);
      for (const id of ['#form-name', '#form-url']) {
        const invalid = await root.locator(id).evaluate((e) => e.classList.contains('invalid'));
        assert.equal(invalid, c.invalid.includes(id), `${c.toast}: ${id}`);
      }
      assert.ok(await focusedMatches(page, `[data-page="connections"] ${c.focus}`), c.toast);
    }
    // Typing into a marked field takes its ring away.
    await fill(page, mode, inPage('#form-url'), 'x');
    assert.equal(
        await root.locator('#form-url').evaluate((e) => e.classList.contains('invalid')), false);

    // The key is typed blind and shown only on request.
    const key = root.locator('#form-api-key');
    assert.equal(await key.getAttribute('type'), 'password');
    await use(page, mode, inPage('.secret-toggle'));
    assert.equal(await key.getAttribute('type'), 'text');
    assert.equal(await root.locator('.secret-toggle').getAttribute('aria-pressed'), 'true');
    await use(page, mode, inPage('.secret-toggle'));
    assert.equal(await key.getAttribute('type'), 'password');

    // Created without a scheme: the table shows the URL as the client stored it.
    const bare = world.remoteUrl.replace(/^http:\/\//, '');
    await create(page, mode, {name: 'Alpha', url: `${bare}/`, key: API_KEY});
    assert.equal(await root.locator('.form-panel').isVisible(), false);
    const alpha = root.locator('tr.connection-row:has(td:text-is("Alpha"))');
    assert.equal(await alpha.locator('td:nth-child(3)').textContent(), world.remoteUrl);
    assert.equal(await alpha.locator('td:nth-child(4)').textContent(), 'api_key');
    assert.equal(await root.locator('.empty-state').isVisible(), false);
    await use(page, mode, inPage('#add-btn'));
    await create(page, mode, {name: 'Beta & <b>Co</b>', url: world.remoteUrl, key: API_KEY});
    // A name with markup characters shows as written.
    assert.equal(await root.locator('tr.connection-row td:text-is("Beta & <b>Co</b>")').count(), 1);

    // Test against the running remote; the click does not select the row.
    await dismissToasts(page);
    await use(page, mode, inPage('tr.connection-row:has(td:text-is("Alpha")) .test-btn'));
    await expectToast(page, /^Connected! \(\d+ms\)$/);
    assert.equal(await alpha.evaluate((r) => r.classList.contains('selected')), false);

    // The statistics view: cards at once, the charts after a second poll on the clock.
    await selectRow(page, mode, 'Alpha');
    const panel = root.locator('.connection-preview');
    await panel.waitFor();
    assert.equal(await root.locator('.preview-title').textContent(), 'Alpha — Dashboard');
    const dashboard = panel.locator('zelk-remote-dashboard');
    await dashboard.locator('#stat-count-chunks:not(:text("—"))').waitFor();
    assert.equal(await dashboard.locator('#identity-version').textContent(), '0.9.0-stand-in');
    assert.equal(
        await dashboard.locator('#chart-activity .chart-waiting').textContent(),
        'Collecting data...');
    const bar = dashboard.locator('#health-disk-usage-bar');
    assert.equal(await bar.getAttribute('data-level'), null);
    assert.equal(stats.length, 1);
    await page.clock.runFor(15000);
    await dashboard.locator('#chart-activity svg.chart-svg').waitFor();
    await dashboard.locator('#chart-throughput svg.chart-svg').waitFor();
    assert.equal(await bar.getAttribute('data-level'), 'warning');
    await page.clock.runFor(15000);
    await waitFor(
        'the third poll', async () => (await bar.getAttribute('data-level')) === 'danger');
    assert.equal(await bar.evaluate((b) => b.style.width), '95.5%');
    assert.equal(await dashboard.locator('#chart-activity polyline').count(), 2);

    // Another connection re-points the same view, whose charts start over.
    await selectRow(page, mode, 'Beta & <b>Co</b>');
    await waitFor(
        'the re-pointed view',
        async () => (await root.locator('.preview-title').textContent()) ===
            'Beta & <b>Co</b> — Dashboard');
    await dashboard.locator('#chart-activity .chart-waiting').waitFor();
    assert.equal(await panel.locator('zelk-remote-dashboard').count(), 1);
    // The selection moved: only the second connection's row is marked.
    const selected = await selectedRows(root, 'data-id');
    assert.equal(selected.length, 1);
    const [betaId] = selected;
    assert.equal(
        await root.locator(`tr.connection-row[data-id="${betaId}"] td:nth-child(2)`).textContent(),
        'Beta & <b>Co</b>');
    await waitFor('a poll of the second connection', () => stats.some((u) => u.includes(betaId)));
    const before = stats.length;
    await page.clock.runFor(15000);
    await waitFor('one more poll', () => stats.length === before + 1);
    assert.ok(stats.at(-1).includes(betaId), 'the old connection is no longer polled');

    // Closing the panel removes the view and its polling.
    await use(page, mode, inPage('.preview-close'));
    await panel.waitFor({state: 'hidden'});
    assert.equal(await root.locator('zelk-remote-dashboard').count(), 0);
    const closedAt = stats.length;
    await page.clock.runFor(45000);
    assert.equal(stats.length, closedAt);

    // Test with the remote stopped: the probe's failure is an error toast.
    await world.stopRemote();
    await dismissToasts(page);
    await use(page, mode, inPage('tr.connection-row:has(td:text-is("Alpha")) .test-btn'));
    await expectToast(page, /^Failed: connection failed: /);
    await world.startRemote({apiKey: API_KEY});

    // A short hold deletes nothing; a whole hold deletes the row.
    const short = inPage('tr.connection-row:has(td:text-is("Alpha")) zelk-confirm-button');
    await hold(page, mode, short, 400);
    await page.clock.runFor(1000);
    assert.equal(await root.locator('tr.connection-row').count(), 2);
    await hold(page, mode, short);
    await waitFor(
        'the deleted row to go',
        async () => (await root.locator('tr.connection-row').count()) === 1);
    const left = (await world.api('GET', '/api/v1/connections')).json.map((c) => c.name);
    assert.deepEqual(left, ['Beta & <b>Co</b>']);
    assertNoPageErrors(world);
    await page.context().close();
  });
}
