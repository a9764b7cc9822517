// The portal's file browser in its host page against the stand-in: a share link opens at its
// file and previews it, the open folder refreshes once after a burst of events and not for
// another folder, a picture's thumbnail and preview read with the page's token, New Folder,
// downloads of a file and of a selection as a ZIP, the last tab that stays, and sharing with
// the server's own users and a link under the page's origin.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { assertNoViolations, makeTempDir, pauseClock, runAxe, screenshot, waitUntil } from '../support/harness.mjs';
import { PortalWorld, pageErrors, toasts } from './portal-world.mjs';

const world = new PortalWorld({ seed: async ({ admin }) => {
  await admin.put('/docs/sub/report.txt', 'quarterly numbers');
  await admin.put('/docs/a.txt', 'alpha');
  await admin.put('/docs/b.txt', 'beta');
  await admin.put('/other/x.txt', 'elsewhere');
} });

const browserOf = (page) => page.locator('zelk-file-browser-portal');
const row = (page, name) => browserOf(page).locator(`.file-entry[data-name="${name}"]`);
const listingRequests = (watch, folder) => watch.requests.filter((url) => new URL(url).pathname === `/files/${folder}`).length;

async function openFiles(query = '', options) {
  const opened = await world.open(`?page=files${query}`, options);
  await browserOf(opened.page).locator('.file-entry').first().waitFor();
  return opened;
}

async function openFolder(page, name) {
  await row(page, name).dblclick();
  await browserOf(page).locator('.breadcrumb-segment', { hasText: name }).waitFor();
  await browserOf(page).locator('.file-entry').first().waitFor();
}

// The names inside a ZIP file, read by Python's zipfile, an implementation of its own.
function zipContents(file) {
  const script = 'import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nprint(json.dumps({n: z.read(n).decode() for n in z.namelist()}))';
  return JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8' }));
}

describe('share-link sessions', () => {
  test('a link to a file opens its folder and previews it, whatever the browser held before', async () => {
    const { page, watch, close } = await world.open('?page=keys');
    // Where this browser was last: the shared session must not go there.
    await page.evaluate(() => {
      const saved = { tabs: [{ id: 'tab-1', name: 'Database', path: '/other/' }], active_tab_id: 'tab-1', tab_counter: 1 };
      localStorage.setItem('zelkon-preferences-fallback', JSON.stringify({ file_browser: saved }));
      localStorage.setItem('zelkon-file-browser', JSON.stringify(saved));
    });
    await page.goto(`${world.origin}/portal/host.html?page=files&share=.r..l...&path=/docs/sub/report.txt`);
    const panel = browserOf(page).locator('.preview-panel:not(.hidden)');
    await panel.waitFor();
    assert.equal(await panel.locator('.preview-title').inputValue(), 'report.txt');
    await waitUntil(async () => (await panel.locator('.preview-content').textContent()).includes('quarterly numbers'),
      { what: 'the file\u2019s text' });
    assert.deepEqual(await browserOf(page).locator('.breadcrumb-segment').allTextContents(), ['Database', 'docs', 'sub']);
    assert.equal(await page.evaluate(() => localStorage.getItem('zelkon-file-browser')), null);
    assert.equal(listingRequests(watch, 'other/'), 0);
    assert.equal(await browserOf(page).locator('.new-folder-button, .upload-button').count(), 0, 'no folder actions on a shared file');
    assertNoViolations(await runAxe(page), 'the portal file browser');
    await screenshot(page, 'portal-files-share-link');
    assert.deepEqual(pageErrors(watch), []);
    await close();
  });
});

describe('live refresh', () => {
  test('a burst of events for the open folder gives one listing 500 ms after the last; another folder none', async () => {
    const { page, watch, close } = await openFiles('', { clock: true });
    await openFolder(page, 'docs');
    await page.waitForFunction(() => document.querySelector('zelk-file-browser-portal')._events?.readyState === 1);
    await page.evaluate(() => {
      window.__seen = 0;
      const count = () => { window.__seen += 1; };
      const source = document.querySelector('zelk-file-browser-portal')._events;
      source.addEventListener('entries_created', count);
      source.addEventListener('entries_deleted', count);
    });
    await pauseClock(page);
    const before = listingRequests(watch, 'docs/');
    const seen = (n) => waitUntil(() => page.evaluate((m) => window.__seen >= m, n), { what: `${n} events` });

    await world.admin.put('/other/y.txt', 'not here');
    await seen(1);
    await page.clock.runFor(2000);
    assert.equal(listingRequests(watch, 'docs/'), before, 'no listing for another folder');

    for (const name of ['c.txt', 'd.txt', 'e.txt']) await world.admin.put(`/docs/${name}`, name);
    await seen(4);
    await page.clock.runFor(499);
    assert.equal(listingRequests(watch, 'docs/'), before);
    await page.clock.runFor(2);
    await waitUntil(() => listingRequests(watch, 'docs/') === before + 1, { what: 'the one refresh' });
    await row(page, 'e.txt').waitFor();
    await page.clock.runFor(3000);
    assert.equal(listingRequests(watch, 'docs/'), before + 1, 'one listing for the whole burst');
    await close();
  });
});

describe('pictures', () => {
  test('a picture read with the page\u2019s token draws its grid thumbnail and its preview', async () => {
    const { page, watch, close } = await openFiles();
    await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 64;
      canvas.height = 48;
      const context = canvas.getContext('2d');
      context.fillStyle = '#c33';
      context.fillRect(0, 0, 64, 48);
      const body = await new Promise((done) => canvas.toBlob(done, 'image/png'));
      const answer = await window.api('/files/pics/dot.png', { method: 'PUT', body, headers: { 'Content-Type': 'image/png' } });
      if (!answer.ok) throw new Error(`the upload answered ${answer.status}`);
    });
    await browserOf(page).evaluate((element) => element._fetchListing(element._activeTab()));
    await openFolder(page, 'pics');
    await browserOf(page).locator('.view-toggle [data-view="grid"]').click();
    await row(page, 'dot.png').locator('.grid-card-thumbnail img').waitFor();
    await row(page, 'dot.png').click();
    const image = browserOf(page).locator('.preview-panel:not(.hidden) zelk-preview-image img');
    await waitUntil(() => image.evaluate((img) => img.complete && img.naturalWidth === 64).catch(() => false),
      { what: 'the previewed picture' });
    assert.match(await image.getAttribute('src'), /^blob:/, 'read with the token, shown from the page');
    await browserOf(page).locator('.view-toggle [data-view="list"]').click();
    assert.deepEqual(pageErrors(watch), []);
    await close();
  });
});

describe('folders, downloads and tabs', () => {
  test('New Folder makes the folder through the server', async () => {
    const { page, watch, close } = await openFiles();
    await openFolder(page, 'docs');
    await browserOf(page).locator('.new-folder-button').click();
    await page.locator('#new-folder-name').fill('Reports');
    await page.keyboard.press('Enter');
    await row(page, 'Reports').waitFor();
    const listed = await world.admin.get('/files/docs/');
    assert.ok(listed.items.some((item) => item.name === 'Reports' && item.entry_type === 3));
    assert.ok(watch.requests.some((url) => new URL(url).pathname === '/files/mkdir'));
    await close();
  });

  test('a file downloads under its name and a selection as one ZIP', async () => {
    const { page, close } = await openFiles();
    await openFolder(page, 'docs');
    const dir = makeTempDir('portal-download');
    await row(page, 'a.txt').click();
    let download = page.waitForEvent('download');
    await browserOf(page).locator('.preview-panel button[data-action="download"]').click();
    const single = await download;
    assert.equal(single.suggestedFilename(), 'a.txt');
    await single.saveAs(path.join(dir, 'a.txt'));
    assert.equal(fs.readFileSync(path.join(dir, 'a.txt'), 'utf8'), 'alpha');

    await row(page, 'sub').click({ modifiers: ['Control'] });
    download = page.waitForEvent('download');
    await browserOf(page).locator('.selection-download-zip').click();
    const zip = await download;
    assert.equal(zip.suggestedFilename(), 'zelkon-download.zip');
    await zip.saveAs(path.join(dir, 'selection.zip'));
    assert.deepEqual(zipContents(path.join(dir, 'selection.zip')), { 'a.txt': 'alpha', 'sub/report.txt': 'quarterly numbers' });
    fs.rmSync(dir, { recursive: true, force: true });
    await close();
  });

  test('the last tab cannot be closed and shows no close mark', async () => {
    const { page, close } = await openFiles();
    const marks = browserOf(page).locator('#file-tab-view .tab-close');
    const visibleMarks = browserOf(page).locator('#file-tab-view .tab-close:not(.hidden)');
    assert.equal(await marks.count(), 1);
    assert.equal(await visibleMarks.count(), 0);
    await page.evaluate(() => {
      const element = document.querySelector('zelk-file-browser-portal');
      element._closeTab(element._tabs[0].id);
    });
    assert.equal(await browserOf(page).locator('#file-tab-view .tab').count(), 1);

    await browserOf(page).locator('#file-tab-view .tab-new').click();
    await waitUntil(async () => (await visibleMarks.count()) === 2, { what: 'two closable tabs' });
    await visibleMarks.first().focus();
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await browserOf(page).locator('#file-tab-view .tab').count()) === 1, { what: 'one tab again' });
    assert.equal(await visibleMarks.count(), 0);
    await close();
  });
});

test('sharing from the portal offers the server\u2019s other users and makes links under the page\u2019s origin', async () => {
  const { page, watch, close } = await openFiles();
  await openFolder(page, 'docs');
  await row(page, 'b.txt').click();
  await browserOf(page).locator('.preview-panel button[data-action="share"]').click();
  const dialog = page.locator('zelk-modal .share-dialog');
  await dialog.locator('.share-file-summary').waitFor();
  assert.deepEqual(await dialog.locator('.share-users-select [role="option"]').allTextContents(),
    ['alice', 'bob', 'carol <img src=x onerror="window.__ran=1">'], 'not the root user, who is also the one signed in');
  assert.deepEqual(await dialog.locator('.share-groups-select [role="option"]').allTextContents(), ['staff', 'ops']);
  assertNoViolations(await runAxe(page, { include: 'zelk-modal' }), 'the portal\u2019s share dialog');
  await screenshot(page, 'portal-files-share');
  await dialog.locator('.share-users-select [role="option"][data-value="user-2"]').click();
  await dialog.locator('.share-submit').click();
  await waitUntil(async () => (await toasts(page)).some((t) => t.message === 'Shared successfully'), { what: 'the share' });
  const shares = await world.admin.get(`/files/shares?path=${encodeURIComponent('/docs/b.txt')}`);
  assert.deepEqual(shares.shares.map((s) => [s.username, s.allow]), [['bob', '.r..l...']]);

  await browserOf(page).locator('.preview-panel button[data-action="share"]').click();
  await dialog.locator('zelk-tab-view .tab[data-tab="link"]').click();
  await dialog.locator('.link-create-btn').click();
  await dialog.locator('.link-result:not(.hidden)').waitFor();
  const links = await world.admin.get(`/files/share-links?path=${encodeURIComponent('/docs/b.txt')}`);
  assert.equal(links.links[0].base_url, world.origin);
  assert.equal(await dialog.locator('.link-url-input').inputValue(), `${world.origin}/s/${links.links[0].key_id}`);
  assert.equal(await page.evaluate(() => window.__ran ?? null), null);
  assert.deepEqual(pageErrors(watch), []);
  await close();
});
