// The share dialog through the real client and the stand-in, in a relationship on /alpha/: who
// is offered (not the root user, not the users' own groups, names as text), what the remote
// server stores for a share and a link, named by the server's own path, and that revoking
// either removes it there and in the dialog.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { FilesWorld } from '../files/files-world.mjs';

const world = new FilesWorld();

before(async () => {
  await world.start();
  world.remoteFile('alpha/report.json', '{"quarter": 3}');
});
after(() => world.close());

async function remote(route, path, member) {
  const answer = await fetch(`${world.remoteUrl}${route}?path=${encodeURIComponent(path)}`);
  assert.equal(answer.status, 200);
  return (await answer.json())[member];
}

test('a share and a link from the preview reach the stand-in under /alpha/report.json and are revoked there', async () => {
  const page = await world.openFiles();
  await page.locator('.relationship-card[data-name="alpha"]').click();
  await page.locator('zelk-file-browser .file-entry[data-name="report.json"]').click();
  const openDialog = async () => {
    await page.locator('.preview-panel button[data-action="share"]').click();
    await dialog.locator('.share-file-summary').waitFor();
  };
  const dialog = page.locator('zelk-modal .share-dialog');
  await openDialog();
  const options = (kind) => dialog.locator(`.share-${kind}-select [role="option"]`).evaluateAll((all) => all.map((o) => [o.dataset.value, o.textContent]));
  assert.deepEqual(await options('users'), [
    ['user-1', 'alice'], ['user-2', 'bob'], ['user-3', 'carol <img src=x onerror="window.__ran=1">']]);
  assert.deepEqual(await options('groups'), [['staff', 'staff'], ['ops', 'ops']]);
  assert.equal(await page.evaluate(() => window.__ran ?? null), null);
  await dialog.locator('.share-users-select [role="option"][data-value="user-1"]').click();
  await dialog.locator('.share-groups-select [role="option"][data-value="staff"]').click();
  await dialog.locator('.share-submit').click();
  await world.waitForToast(page, /^Shared successfully$/);
  const shares = await remote('/files/shares', '/alpha/report.json', 'shares');
  assert.deepEqual(shares.map(({ username, group, allow, path }) => ({ username, group, allow, path })), [
    { username: 'alice', group: 'user:user-1', allow: '.r..l...', path: '/alpha/report.json' },
    { username: undefined, group: 'staff', allow: '.r..l...', path: '/alpha/report.json' }]);
  assert.deepEqual(await remote('/files/shares', '/report.json', 'shares'), []);

  // The dialog lists what the server holds and revokes it there.
  await openDialog();
  assert.deepEqual(await dialog.locator('.share-entry-row .share-entry-name').allTextContents(), ['alice', 'staff']);
  await dialog.locator('.share-entry-row').filter({ hasText: 'staff' }).locator('.share-revoke-btn').click();
  await world.waitForToast(page, /^Share revoked$/);
  assert.deepEqual(await dialog.locator('.share-entry-row .share-entry-name').allTextContents(), ['alice']);
  assert.deepEqual((await remote('/files/shares', '/alpha/report.json', 'shares')).map((s) => s.group), ['user:user-1']);

  await dialog.locator('zelk-tab-view .tab[data-tab="link"]').click();
  await dialog.locator('.link-expiry-select').selectOption({ label: '1 year' });
  await dialog.locator('.link-create-btn').click();
  await world.waitForToast(page, /^Share link created$/);
  const links = await remote('/files/share-links', '/alpha/report.json', 'links');
  assert.equal(links.length, 1);
  assert.deepEqual([links[0].paths, links[0].expires_in_days, links[0].base_url], [['/alpha/report.json'], 365, world.remoteUrl.replace(/\/+$/, '')]);
  assert.equal(await dialog.locator('.link-url-input').inputValue(), links[0].url);

  await page.locator('zelk-modal .zelk-modal__close-btn').click();
  await openDialog();
  await dialog.locator('zelk-tab-view .tab[data-tab="link"]').click();
  await dialog.locator('.link-active-links[aria-busy="false"]').waitFor();
  assert.deepEqual(await dialog.locator('.link-entry-row .link-entry-label').allTextContents(), ['Share link']);
  await dialog.locator('.link-revoke-btn').click();
  await world.waitForToast(page, /^Link revoked$/);
  assert.equal(await dialog.locator('.link-entry-row').count(), 0);
  assert.deepEqual(await remote('/files/share-links', '/alpha/report.json', 'links'), []);
  world.watch.assertClean();
});
