// The share dialog through the real client and the stand-in, in a relationship on /alpha/: what
// the remote server stores for a share and for a link is named by the server's own path.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { FilesWorld } from '../files/files-world.mjs';

const world = new FilesWorld();

before(async () => {
  await world.start();
  world.remoteFile('alpha/report.json', '{"quarter": 3}');
});
after(() => world.close());

async function remoteRecords(route, path) {
  const answer = await fetch(`${world.remoteUrl}${route}?path=${encodeURIComponent(path)}`);
  assert.equal(answer.status, 200);
  return (await answer.json()).items;
}

test('a share and a link from the preview reach the stand-in under /alpha/report.json', async () => {
  const page = await world.openFiles();
  await page.locator('.relationship-card[data-name="alpha"]').click();
  await page.locator('zelk-file-browser .file-entry[data-name="report.json"]').click();
  await page.locator('.preview-panel button[data-action="share"]').click();
  const dialog = page.locator('zelk-modal .share-dialog');
  await dialog.locator('.share-file-summary').waitFor();
  await dialog.locator('.share-users-select').selectOption(['user-1']);
  await dialog.locator('.share-groups-select').selectOption(['staff']);
  await dialog.locator('.share-submit').click();
  await world.waitForToast(page, /^Shared successfully$/);
  const shares = await remoteRecords('/files/shares', '/alpha/report.json');
  assert.deepEqual(shares.map(({ paths, users, groups, permissions }) => ({ paths, users, groups, permissions })),
    [{ paths: ['/alpha/report.json'], users: ['user-1'], groups: ['staff'], permissions: '.r..l...' }]);
  assert.deepEqual(await remoteRecords('/files/shares', '/report.json'), []);

  await page.locator('.preview-panel button[data-action="share"]').click();
  await dialog.locator('zelk-tab-view .tab[data-tab="link"]').click();
  await dialog.locator('.link-expiry-select').selectOption({ label: '1 year' });
  await dialog.locator('.link-create-btn').click();
  await world.waitForToast(page, /^Share link created$/);
  const links = await remoteRecords('/files/share-links', '/alpha/report.json');
  assert.equal(links.length, 1);
  assert.deepEqual([links[0].paths, links[0].expires_in_days, links[0].base_url], [['/alpha/report.json'], 365, world.remoteUrl.replace(/\/+$/, '')]);
  assert.equal(await dialog.locator('.link-url-input').inputValue(), links[0].url);
  world.watch.assertClean();
});
