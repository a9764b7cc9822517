// The Files page's Share for a selection and its Snapshot button, by keyboard, against the real
// client and the stand-in: several selected entries go to the share dialog together and reach
// the server under the relationship's root; Snapshot is offered when the relationship's server
// signs the client in as its root user, names the snapshot by the local time and tells the
// outcome, and is not offered to another user.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertNoViolations, runAxe, screenshot } from '../support/harness.mjs';
import { FilesWorld, filesPage, waitFor } from './files-world.mjs';

const world = new FilesWorld();
let page;
const { content, row, openTab, goTo } = filesPage(() => page);

before(async () => {
  await world.start();
  for (const name of ['a.txt', 'b.txt', 'c.txt']) world.remoteFile(`alpha/${name}`, `content of ${name}`);
  world.remoteFile('alpha/dest/keep.txt', 'keep');
  world.remoteFile('gamma/g.txt', 'gamma');
  page = await world.openFiles();
  await openTab('alpha');
});

after(async () => {
  await world.close();
});

// Presses Shift+Tab until the focus is on `selector`, within a few presses.
async function tabBackTo(selector) {
  for (let i = 0; i < 12; i += 1) {
    if (await page.evaluate((s) => Boolean(document.activeElement?.matches(s)), selector)) return;
    await page.keyboard.press('Shift+Tab');
  }
  assert.fail(`the focus never reached ${selector}`);
}

const sharesOn = async (path) => {
  const answer = await fetch(`${world.remoteUrl}/files/shares?path=${encodeURIComponent(path)}`);
  return (await answer.json()).shares.map((s) => s.group);
};

describe('Share for a selection', () => {
  test('a folder and two files chosen by keyboard are shared together, under the relationship\'s root', async () => {
    await row('dest').focus();
    await page.keyboard.press('Space');
    for (const name of ['a.txt', 'b.txt']) {
      await page.keyboard.press('ArrowDown');
      await waitFor(`the focus on ${name}`, async () => (await page.evaluate(() => document.activeElement?.dataset?.name)) === name);
      await page.keyboard.press('Space');
    }
    const bar = content().locator('.selection-actions-left');
    await waitFor('three selected', async () => (await bar.locator('.selection-count').textContent()) === '3 selected');
    const share = bar.locator('button.selection-share');
    assert.equal(await share.textContent(), 'Share');
    assert.ok(await share.isVisible(), 'the selection bar offers Share');
    await screenshot(page, 'files-selection-share-1200');
    assertNoViolations(await runAxe(page), 'the selection bar with Share');

    const sent = [];
    page.on('request', (request) => {
      if (request.method() === 'POST' && /\/api\/v1\/shares\/[^/]+$/.test(new URL(request.url()).pathname)) sent.push(request.postDataJSON());
    });
    await tabBackTo('button.selection-share');
    await page.keyboard.press('Enter');
    const dialog = page.locator('zelk-modal .share-dialog');
    await dialog.locator('.share-file-summary').waitFor();
    assert.equal(await dialog.locator('.share-file-summary').textContent(), 'Sharing: dest, a.txt, b.txt (3 items)');
    await dialog.locator('.share-users-select [role="option"][data-value="user-1"]').click();
    await dialog.locator('.share-submit').click();
    await world.waitForToast(page, /^Shared successfully$/);
    assert.deepEqual(sent.map((body) => body.paths), [['/alpha/dest/', '/alpha/a.txt', '/alpha/b.txt']]);
    for (const path of ['/alpha/dest', '/alpha/a.txt', '/alpha/b.txt']) assert.deepEqual(await sharesOn(path), ['user:user-1'], path);
    assert.deepEqual(await sharesOn('/alpha/c.txt'), []);
    world.watch.assertClean();
  });

  test('a selection of deleted files offers no Share', async () => {
    await page.keyboard.press('Escape');
    const gone = await fetch(`${world.remoteUrl}/files/alpha/c.txt`, { method: 'DELETE' });
    assert.equal(gone.status, 200);
    await goTo('/');
    await content().locator('.toggle-hidden-btn').click();
    const deleted = content().locator('.file-entry[data-name="c.txt"][data-deleted="true"]');
    await deleted.waitFor();
    await deleted.click();
    const bar = content().locator('.selection-actions-left');
    await waitFor('one selected', async () => (await bar.locator('.selection-count').textContent()) === '1 selected');
    assert.equal(await bar.locator('.selection-share').isHidden(), true);
    await content().locator('.toggle-hidden-btn').click();
    await page.keyboard.press('Escape');
  });
});

describe('Snapshot', () => {
  const snapshotNames = async () => (await world.api('GET', `/api/v1/snapshots/${world.relationships.alpha}`)).json.items.map((s) => s.name);

  test('the root user takes a snapshot named by the local time; the button tells it and keeps the focus', async () => {
    const button = content().locator('.page-header-actions button.snapshot-button');
    await button.waitFor();
    assert.equal(await button.textContent(), 'Snapshot');
    const before = await snapshotNames();
    await button.focus();
    await page.keyboard.press('Enter');
    await waitFor('Saved!', async () => (await button.textContent()) === 'Saved!');
    assert.match(await button.getAttribute('class'), /\bsaved\b/);
    assert.ok(await button.evaluate((b) => b === document.activeElement), 'the focus stays on the button');
    await waitFor('the label back', async () => (await button.textContent()) === 'Snapshot', 5000);
    assert.doesNotMatch(await button.getAttribute('class'), /\bsaved\b/);
    const made = (await snapshotNames()).filter((name) => !before.includes(name));
    assert.equal(made.length, 1);
    assert.match(made[0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/);
    await screenshot(page, 'files-snapshot-button-1200');
    assertNoViolations(await runAxe(page), 'the header with Snapshot');
  });

  test('a refusal is told: nothing new quietly, any other with its reason', async () => {
    const button = content().locator('.page-header-actions button.snapshot-button');
    const cases = [
      { status: 429, error: 'rate limit exceeded, Try again later', label: 'No Changes', className: 'rate-limited', toast: null },
      { status: 502, error: 'server disk full', label: 'Failed', className: 'failed', toast: 'Snapshot failed: server disk full' },
    ];
    for (const c of cases) {
      await page.route(/\/api\/v1\/snapshots\/[^/]+$/, (route) => (route.request().method() === 'POST'
        ? route.fulfill({ status: c.status, contentType: 'application/json', body: JSON.stringify({ error: c.error }) })
        : route.fallback()));
      await page.evaluate(() => { window.__toasts.length = 0; });
      await button.focus();
      await page.keyboard.press('Enter');
      await waitFor(c.label, async () => (await button.textContent()) === c.label);
      assert.match(await button.getAttribute('class'), new RegExp(`\\b${c.className}\\b`));
      assert.deepEqual((await world.toasts(page)).map((t) => t.message), c.toast ? [c.toast] : []);
      await waitFor('the label back', async () => (await button.textContent()) === 'Snapshot', 5000);
      await page.unroute(/\/api\/v1\/snapshots\/[^/]+$/);
    }
  });

  test('another user of the server is not offered Snapshot', async () => {
    const made = await fetch(`${world.remoteUrl}/auth/keys`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ expires_in_days: 1, user_id: 'user-2' }),
    });
    const { key } = await made.json();
    const connection = await world.client.api.post('/connections', { name: 'as bob', url: world.remoteUrl, auth_type: 'api_key', api_key: key });
    const created = await world.client.api.post('/sync', {
      name: 'gamma', remote_connection_id: connection.id, remote_path: '/gamma/', local_path: world.path('local', 'gamma'), direction: 'bidirectional',
    });
    await world.client.api.post(`/sync/${created.id}/disable`);
    await page.evaluate(() => document.querySelector('zelk-file-browser').refresh());
    const asked = page.waitForResponse((response) => response.url().endsWith(`/connections/${connection.id}/proxy/auth/keys/admin`));
    await page.locator('#file-tab-view .tab-new').click();
    await page.locator('.relationship-card[data-name="gamma"]').click();
    assert.equal((await asked).status(), 403);
    await content().locator('.page-header-actions .directory-actions-open').waitFor();
    assert.equal(await content().locator('.snapshot-button').count(), 0);
    // The root user's tab still offers it, under its own name.
    await page.locator('#file-tab-view .tab', { hasText: 'alpha' }).click();
    await content().locator('.snapshot-button').waitFor();
    assert.equal(await content().locator('.breadcrumb-segment[data-path="/"]').textContent(), 'alpha');
  });

  test('at 900x650 the header keeps Snapshot in view beside its neighbours', async () => {
    await page.setViewportSize({ width: 900, height: 650 });
    await row('a.txt').click({ modifiers: ['Control'] });
    await row('b.txt').click({ modifiers: ['Control'] });
    const button = content().locator('.snapshot-button');
    await button.waitFor();
    const box = await button.boundingBox();
    assert.ok(box && box.x + box.width <= 900, JSON.stringify(box));
    // The selection's actions stay inside the toolbar, above the listing's header.
    await content().locator('.selection-actions-left .selection-share').waitFor();
    const toolbar = await content().locator('.tab-toolbar').boundingBox();
    const header = await content().locator('.tab-listing thead').boundingBox();
    for (const selector of ['.selection-delete', '.selection-share', '.selection-clear', '.toggle-hidden-btn', '.view-toggle']) {
      const part = await content().locator(selector).boundingBox();
      assert.ok(part.y + part.height <= toolbar.y + toolbar.height + 0.5 && part.x + part.width <= 900, `${selector} ${JSON.stringify({ part, toolbar })}`);
    }
    assert.ok(header.y >= toolbar.y + toolbar.height - 0.5, JSON.stringify({ header, toolbar }));
    await screenshot(page, 'files-share-snapshot-900');
    await page.setViewportSize({ width: 1200, height: 850 });
  });
});
