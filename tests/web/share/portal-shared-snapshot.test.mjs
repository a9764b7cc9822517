// The portal's file browser for users other than root and for root: a user whose own tree is
// empty but who holds shares is led to them from the root (the folders on the way, then the
// shared file or the shared folder's own listing), one without shares sees an empty folder, and
// only the root user is offered Snapshot, which the server then holds under the local time.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { assertNoViolations, runAxe, screenshot, waitUntil } from '../support/harness.mjs';
import { PortalWorld, pageErrors, toasts } from './portal-world.mjs';

const keys = {};
const world = new PortalWorld({ seed: async ({ admin }) => {
  await admin.put('/docs/sub/report.txt', 'quarterly numbers');
  await admin.put('/docs/other.txt', 'not shared');
  await admin.put('/team/plan.txt', 'the plan');
  await admin.post('/files/share', { paths: ['/docs/sub/report.txt'], users: ['user-2'], permissions: '.r..l...' });
  await admin.post('/files/share', { paths: ['/team/'], groups: ['ops'], permissions: 'crudl...' });
  keys.bob = (await admin.post('/auth/keys', { expires_in_days: 1, user_id: 'user-2' })).key;
  keys.carol = (await admin.post('/auth/keys', { expires_in_days: 1, user_id: 'user-3' })).key;
} });

const browserOf = (page) => page.locator('zelk-file-browser-portal');
const names = (page) => browserOf(page).locator('.tab-listing .file-entry').evaluateAll((rows) => rows.map((r) => r.dataset.name));
const listingText = (page) => browserOf(page).locator('.tab-listing:not(.loading)').textContent();
const crumbs = (page) => browserOf(page).locator('.breadcrumb-segment').allTextContents();

async function waitForNames(page, expected) {
  await waitUntil(async () => JSON.stringify(await names(page)) === JSON.stringify(expected),
    { what: `the rows ${expected.join(', ')}` });
}

// Enter on the focused row of `name`: a folder opens, a file previews.
async function enter(page, name) {
  await browserOf(page).locator(`.file-entry[data-name="${name}"]`).focus();
  await page.keyboard.press('Enter');
}

describe('shared with me', () => {
  test('a user without shares sees an empty folder', async () => {
    const { page, watch, close } = await world.open('?page=files', { key: keys.carol });
    await waitUntil(async () => /This directory is empty\./.test(await listingText(page)), { what: 'the empty text' });
    assert.equal(await browserOf(page).locator('.snapshot-button').count(), 0);
    assert.deepEqual(pageErrors(watch), []);
    await close();
  });

  test('a user whose tree is empty is led by keyboard to the file and the folder shared with them', async () => {
    const { page, watch, close } = await world.open('?page=files', { key: keys.bob });
    await waitForNames(page, ['docs', 'team']);
    assert.equal(await browserOf(page).locator('.new-folder-button, .upload-button, .snapshot-button').count(), 0,
      'no folder actions where the user holds no rights');
    assertNoViolations(await runAxe(page), 'the shared folders');
    await screenshot(page, 'portal-shared-with-me-1200');

    await enter(page, 'docs');
    await waitForNames(page, ['sub']);
    assert.deepEqual(await crumbs(page), ['Database', 'docs']);
    await enter(page, 'sub');
    await waitForNames(page, ['report.txt']);
    assert.equal(await browserOf(page).locator('.new-folder-button, .upload-button').count(), 0);
    await enter(page, 'report.txt');
    const panel = browserOf(page).locator('.preview-panel:not(.hidden)');
    await waitUntil(async () => (await panel.locator('.preview-content').textContent()).includes('quarterly numbers'),
      { what: 'the shared file\u2019s text' });
    assert.equal(await panel.locator('[data-action="share"]').count(), 0, 'no Share without the y flag');

    // A shared folder is listed by the server itself, with the share's rights.
    await browserOf(page).locator('.breadcrumb-segment[data-path="/"]').click();
    await waitForNames(page, ['docs', 'team']);
    await enter(page, 'team');
    await waitForNames(page, ['plan.txt']);
    await browserOf(page).locator('.upload-button').waitFor();
    assert.equal(await browserOf(page).locator('.snapshot-button').count(), 0);

    await page.setViewportSize({ width: 900, height: 650 });
    await browserOf(page).locator('.breadcrumb-segment[data-path="/"]').click();
    await waitForNames(page, ['docs', 'team']);
    await screenshot(page, 'portal-shared-with-me-900');
    assert.deepEqual(pageErrors(watch), []);
    await close();
  });
});

describe('Snapshot', () => {
  test('the root user takes one by keyboard and the server holds it under the local time', async () => {
    const { page, watch, close } = await world.open('?page=files');
    const button = browserOf(page).locator('.page-header-actions .snapshot-button');
    await button.waitFor();
    assert.equal(await button.textContent(), 'Snapshot');
    const before = (await world.admin.get('/versions/snapshots')).items.length;
    await button.focus();
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await button.textContent()) === 'Saved!', { what: 'Saved!' });
    assert.ok(await button.evaluate((b) => b === document.activeElement), 'the focus stays on the button');
    const items = (await world.admin.get('/versions/snapshots')).items;
    assert.equal(items.length, before + 1);
    assert.match(items.at(-1).name, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/);
    assertNoViolations(await runAxe(page), 'the header with Snapshot');
    await screenshot(page, 'portal-snapshot-1200');
    await waitUntil(async () => (await button.textContent()) === 'Snapshot', { what: 'the label back', timeout: 5000 });
    assert.deepEqual(await toasts(page), []);
    assert.deepEqual(pageErrors(watch), []);
    await close();
  });
});
