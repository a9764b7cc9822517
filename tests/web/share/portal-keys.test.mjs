// The portal's API keys page in its host page, served by the stand-in on the origin of its
// API: own keys and every user's (search and eye), card selection by pointer, modifiers,
// narrow windows and keyboard, creation with the key shown once, renaming, revocation by a held
// button, and the sign-out when the page's own key goes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { assertNoViolations, focusState, runAxe, screenshot, waitUntil } from '../support/harness.mjs';
import { PortalWorld, pageErrors, remoteApi, toasts } from './portal-world.mjs';

const HOSTILE = '<img src=x onerror="window.__ran=1">';
let keys;
const world = new PortalWorld({ seed: async () => {
  const make = (body) => world.admin.post('/auth/keys', { expires_in_days: 30, ...body });
  keys = {
    spare: await make({ label: 'Root spare' }),
    ci: await make({ label: 'CI pipeline', user_id: 'user-1' }),
    expired: await make({ label: 'Old laptop', user_id: 'user-1', expires_in_days: -2 }),
    revoked: await make({ label: 'Backup', user_id: 'user-2' }),
    hostile: await make({ label: HOSTILE, user_id: 'user-3' }),
  };
  await world.admin.delete(`/auth/keys/admin/${keys.revoked.key_id}`);
} });

const cards = (page) => page.locator('zelk-keys .admin-card:not([hidden])');
const card = (page, label) => cards(page).filter({ has: page.locator('.admin-card-title', { hasText: label }) });
const cardTitles = (page) => cards(page).locator('.admin-card-title').allTextContents();
const selectedTitles = (page) => page.locator('zelk-keys .admin-card.selected .admin-card-title').allTextContents();
const statusOf = async (page, label) => card(page, label).locator('.badge').textContent();
const serverKey = async (id) => (await world.admin.get('/auth/keys/admin')).items.find((k) => k.key_id === id);

async function openKeys(options) {
  const opened = await world.open('?page=keys', options);
  await opened.page.locator('zelk-keys .admin-card').first().waitFor();
  return opened;
}

async function showAll(page) {
  await page.locator('.admin-search-eyeball').click();
  const all = (await world.admin.get('/auth/keys/admin')).items.length;
  await waitUntil(async () => (await cards(page).count()) === all, { what: 'every user\u2019s keys' });
}

const revokeRequest = (page) => page.waitForRequest((request) => request.method() === 'DELETE');

// Holds a pointer on the revoke button until it confirms and the page sends its request.
async function holdRevoke(page) {
  const box = await page.locator('zelk-keys .admin-action-bar zelk-confirm-button button').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const sent = revokeRequest(page);
  await page.mouse.down();
  await sent;
  await page.mouse.up();
}

describe('listing', () => {
  test('own keys first; a search or the eye shows every user\u2019s, with their state and names as text', async () => {
    const { page, watch, close } = await openKeys();
    assert.deepEqual(await cardTitles(page), ['Server key', 'Root spare']);
    assert.equal(await statusOf(page, 'Server key'), 'Current Session');
    assert.equal(await statusOf(page, 'Root spare'), 'Active');
    assert.equal(await page.locator('.admin-search').getAttribute('placeholder'),
      'Showing your keys. Search (or click the eye) to show all keys\u2026');

    await page.locator('.admin-search').fill('ci');
    await waitUntil(async () => (await cardTitles(page)).join() === 'CI pipeline', { what: 'the search over all keys' });
    assert.equal(watch.countRequests('/auth/keys/admin'), 1);
    await page.locator('.admin-search').fill('user-2');
    assert.deepEqual(await cardTitles(page), ['Backup']);
    await page.locator('.admin-search').fill('');
    await waitUntil(async () => (await cardTitles(page)).join() === 'Server key,Root spare', { what: 'the own keys again' });

    const eye = page.locator('.admin-search-eyeball');
    await showAll(page);
    assert.equal(await eye.getAttribute('aria-label'), 'Hide other users\u2019 keys');
    assert.equal(await eye.getAttribute('aria-pressed'), 'true');
    const states = Object.fromEntries(await Promise.all(['CI pipeline', 'Old laptop', 'Backup', HOSTILE]
      .map(async (label) => [label, await statusOf(page, label)])));
    assert.deepEqual(states, { 'CI pipeline': 'Active', 'Old laptop': 'Expired', Backup: 'Revoked', [HOSTILE]: 'Active' });
    assert.equal(await page.evaluate(() => window.__ran ?? null), null);
    const meta = await card(page, 'CI pipeline').locator('.admin-card-meta').allTextContents();
    assert.equal(meta[0], keys.ci.key_id.length > 16 ? `${keys.ci.key_id.slice(0, 8)}\u2026${keys.ci.key_id.slice(-8)}` : keys.ci.key_id);
    assert.match(meta[1], /^User: alice · Created .+ · Expires .+$/);
    assertNoViolations(await runAxe(page), 'the keys page');
    await screenshot(page, 'portal-keys');
    await eye.click();
    await waitUntil(async () => (await cards(page).count()) === 2, { what: 'the own keys after the eye' });
    assert.equal(await eye.getAttribute('aria-label'), 'Show all keys');
    assert.deepEqual(pageErrors(watch), []);
    await close();
  });

  test('a failed fetch shows its message above an empty list; an older answer arriving later changes nothing', async () => {
    const { page, close } = await world.open('?page=keys');
    // The first of two loads is answered (with the real keys) only after the second failed.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let asked = 0;
    await page.route(`${world.origin}/auth/keys`, async (route) => {
      asked += 1;
      if (asked === 1) {
        await held;
        await route.continue();
      } else {
        await route.fulfill({ status: 503, body: '' });
      }
    });
    await page.evaluate(() => {
      const keys = document.querySelector('zelk-keys');
      keys.load();
      keys.load();
    });
    await page.locator('zelk-keys .admin-error .alert-error').waitFor();
    const late = page.waitForEvent('requestfinished', (request) => request.url().endsWith('/auth/keys'));
    release();
    await late;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    assert.equal(await page.locator('zelk-keys .admin-error').textContent(), 'Failed to fetch keys (503)');
    assert.equal(await page.locator('zelk-keys .admin-empty').textContent(), 'No items.');
    assert.equal(await page.locator('zelk-keys .admin-card').count(), 0);
    await close();
  });
});

describe('selection', () => {
  test('click, Shift and Ctrl; the search keeps the selection; Ctrl+A and Escape', async () => {
    const { page, close } = await openKeys();
    await showAll(page);
    const all = await cardTitles(page);
    await card(page, all[0]).click();
    await card(page, all[2]).click({ modifiers: ['Shift'] });
    assert.deepEqual(await selectedTitles(page), all.slice(0, 3));
    await card(page, all[1]).click({ modifiers: ['Control'] });
    assert.deepEqual(await selectedTitles(page), [all[0], all[2]]);
    assert.equal(await page.locator('.admin-sel-count').textContent(), '2 selected');
    assert.equal(await page.locator('.admin-edit-btn').count(), 0, 'Edit is for one key');

    await page.locator('.admin-search').fill(all[2].slice(0, 4));
    assert.equal(await page.locator('.admin-sel-count').textContent(), '2 selected');
    await page.locator('.admin-search').fill('');
    await waitUntil(async () => (await cards(page).count()) === all.length, { what: 'every card again' });
    await page.locator('zelk-keys .page-title').click();
    await page.keyboard.press('Control+A');
    assert.equal(await page.locator('.admin-sel-count').textContent(), `${all.length} selected`);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('zelk-keys .admin-card.selected').count(), 0);
    assert.equal(await page.locator('.admin-action-bar.invisible').count(), 1);
    await close();
  });

  test('on a window 768 px wide or less every click adds or removes a card', async () => {
    const { page, close } = await openKeys({ viewport: { width: 700, height: 800 } });
    await card(page, 'Server key').click();
    await card(page, 'Root spare').click();
    assert.deepEqual(await selectedTitles(page), ['Server key', 'Root spare']);
    await card(page, 'Server key').click({ modifiers: ['Shift'] });
    assert.deepEqual(await selectedTitles(page), ['Root spare']);
    await screenshot(page, 'portal-keys-narrow');
    await close();
  });
});

describe('changes', () => {
  test('a new key is shown once, copied, and works; the user and the days are sent as chosen', async () => {
    const { page, watch, close } = await openKeys();
    const sent = [];
    page.on('request', (request) => {
      if (request.method() === 'POST' && new URL(request.url()).pathname === '/auth/keys') sent.push(request.postDataJSON());
    });
    await page.locator('.admin-create-btn').click();
    const modal = page.locator('zelk-modal');
    assert.equal(await modal.locator('.zelk-modal__title').textContent(), 'Create API Key');
    await modal.locator('#keys-create-user').waitFor();
    assert.deepEqual(await modal.locator('#keys-create-user option').allTextContents(), ['root', 'alice', 'bob', 'carol <img src=x onerror="window.__ran=1">']);
    await modal.locator('#keys-create-user').selectOption('user-2');
    await modal.locator('#keys-create-label').fill('  Deploy  ');
    await modal.locator('#keys-create-expires').fill('0');
    assertNoViolations(await runAxe(page, { include: 'zelk-modal' }), 'the create dialog');
    await modal.locator('.admin-modal-submit').click();
    const value = modal.locator('.keys-created-value');
    await value.waitFor();
    assert.deepEqual(sent, [{ expires_in_days: 365, label: 'Deploy', user_id: 'user-2' }]);
    assert.equal(await modal.locator('.alert-warning').textContent(), 'This key will not be shown again. Copy it now and store it securely.');
    const secret = await value.inputValue();
    await modal.locator('.keys-copy-btn').click();
    await waitUntil(async () => (await modal.locator('.keys-copy-btn').textContent()) === 'Copied!', { what: 'the copy' });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);
    const keyId = await modal.locator('.keys-created-line code').textContent();
    const created = await serverKey(keyId);
    assert.deepEqual([created.label, created.username], ['Deploy', 'bob']);
    assert.ok((await remoteApi(world.origin, secret).get('/auth/keys')).items.some((k) => k.key_id === keyId),
      'the shown key signs in as bob');
    assert.ok(created.expires_at > Date.now() + 364 * 86_400_000);
    await screenshot(page, 'portal-keys-created');
    await modal.locator('.keys-done-btn').click();
    await modal.waitFor({ state: 'detached' });
    await showAll(page);
    assert.ok((await cardTitles(page)).includes('Deploy'));
    for (const shown of [...watch.consoleErrors, ...(await toasts(page)).map((t) => t.message), page.url()]) {
      assert.ok(!shown.includes(secret), 'the key appears nowhere but in its field');
    }
    await close();
  });

  test('a refused create keeps the dialog with its input and says why', async () => {
    const { page, close } = await openKeys();
    await page.route(`${world.origin}/auth/keys`, (route) => (route.request().method() === 'POST'
      ? route.fulfill({ status: 500, body: '' }) : route.continue()));
    await page.locator('.admin-create-btn').click();
    await page.locator('#keys-create-label').fill('Doomed');
    await page.locator('.admin-modal-submit').click();
    await waitUntil(async () => (await toasts(page)).length === 1, { what: 'the failure' });
    assert.deepEqual(await toasts(page), [{ message: 'Create failed: Create failed (500)', type: 'error' }]);
    assert.equal(await page.locator('#keys-create-label').inputValue(), 'Doomed');
    assert.equal(await page.locator('.admin-modal-submit').textContent(), 'Create');
    await close();
  });

  test('a key is renamed, and revoked by holding the button', async () => {
    const { page, close } = await openKeys();
    await showAll(page);
    await card(page, 'CI pipeline').click();
    await page.locator('.admin-edit-btn').click();
    const modal = page.locator('zelk-modal');
    assert.equal(await modal.locator('.zelk-modal__title').textContent(), 'Edit API Key');
    assert.equal(await modal.locator('#keys-edit-label').inputValue(), 'CI pipeline');
    await modal.locator('#keys-edit-label').fill(' Nightly CI ');
    await modal.locator('.admin-modal-submit').click();
    await modal.waitFor({ state: 'detached' });
    assert.equal((await serverKey(keys.ci.key_id)).label, 'Nightly CI');
    assert.deepEqual((await toasts(page)).at(-1), { message: 'Updated successfully', type: 'success' });

    // The page reloads its own keys after an edit; every user's come back with the eye on.
    await waitUntil(async () => (await cardTitles(page)).includes('Nightly CI'), { what: 'the renamed key' });
    await card(page, 'Nightly CI').click();
    assert.equal(await page.locator('zelk-keys .admin-action-bar zelk-confirm-button').textContent(), 'Revoke');
    await holdRevoke(page);
    await waitUntil(async () => (await serverKey(keys.ci.key_id)).is_revoked, { what: 'the revocation' });
    await waitUntil(async () => (await statusOf(page, 'Nightly CI').catch(() => '')) === 'Revoked', { what: 'the Revoked badge' });
    await card(page, 'Nightly CI').click();
    assert.equal(await page.locator('zelk-keys .admin-action-bar zelk-confirm-button').count(), 0, 'a revoked key is not offered again');
    await close();
  });

  test('revoking the page\u2019s own key with another sends both, then signs out', async () => {
    const own = await world.admin.post('/auth/keys', { expires_in_days: 1, label: 'Session key' });
    const other = await world.admin.post('/auth/keys', { expires_in_days: 1, label: 'Other key' });
    const { page, close } = await openKeys({ key: own.key });
    assert.equal(await statusOf(page, 'Session key'), 'Current Session');
    await card(page, 'Session key').click();
    await card(page, 'Other key').click({ modifiers: ['Control'] });
    assert.deepEqual(await selectedTitles(page), ['Session key', 'Other key']);
    assert.equal(await page.locator('zelk-keys .admin-action-bar zelk-confirm-button').textContent(), 'Revoke 2 Keys');
    const deletes = [];
    page.on('request', (request) => { if (request.method() === 'DELETE') deletes.push(new URL(request.url()).pathname); });
    // The page leaves as the hold confirms, so the pointer is let go only afterwards.
    const box = await page.locator('zelk-keys .admin-action-bar zelk-confirm-button button').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.waitForURL(`${world.origin}/`);
    await page.mouse.up();
    assert.deepEqual(deletes, [`/auth/keys/admin/${other.key_id}`, `/auth/keys/admin/${own.key_id}`],
      'the page\u2019s own key goes last, while its token still opens the others');
    assert.equal((await serverKey(own.key_id)).is_revoked, true);
    assert.equal((await serverKey(other.key_id)).is_revoked, true);
    assert.equal(await page.evaluate(() => localStorage.getItem('zelkon_token')), null);
    await close();
  });
});

test('by keyboard alone: cards, the action bar, a held revoke and the create dialog', async () => {
  const spare = await world.admin.post('/auth/keys', { expires_in_days: 1, label: 'Keyboard key' });
  const { page, close } = await openKeys();
  await waitUntil(async () => (await cardTitles(page)).includes('Keyboard key'), { what: 'the new key' });
  const focusedLabel = () => page.evaluate(() => document.activeElement?.querySelector?.('.admin-card-title')?.textContent ?? null);
  await page.locator('.admin-search').focus();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await focusedLabel(), 'Server key');
  assert.ok((await focusState(page)).visible, 'the focused card shows it');
  await page.keyboard.press('Space');
  assert.deepEqual(await selectedTitles(page), ['Server key']);
  for (let i = 0; i < 10 && (await focusedLabel()) !== 'Keyboard key'; i += 1) await page.keyboard.press('ArrowDown');
  assert.equal(await focusedLabel(), 'Keyboard key');
  await page.keyboard.press('Enter');
  assert.deepEqual(await selectedTitles(page), ['Keyboard key']);
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Shift+Space');
  assert.equal((await selectedTitles(page)).length, 2);
  await page.keyboard.press('Control+Enter');
  assert.deepEqual(await selectedTitles(page), ['Keyboard key']);

  // Back to the bar: Shift+Tab walks up to Clear Selection, Revoke and Edit.
  await page.locator('zelk-keys .admin-action-bar .admin-edit-btn').focus();
  await page.keyboard.press('Tab');
  const sent = revokeRequest(page);
  await page.keyboard.down('Space');
  await sent;
  await page.keyboard.up('Space');
  await waitUntil(async () => (await serverKey(spare.key_id)).is_revoked, { what: 'the revocation by keyboard' });

  await page.locator('.admin-create-btn').focus();
  await page.keyboard.press('Enter');
  await page.locator('zelk-modal #keys-create-user').waitFor();
  await page.locator('#keys-create-label').focus();
  await page.keyboard.type('Typed key');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.className), 'secondary small admin-modal-cancel');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.locator('.keys-created-value').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('zelk-modal').waitFor({ state: 'detached' });
  assert.ok((await world.admin.get('/auth/keys')).items.some((k) => k.label === 'Typed key'));
  await close();
});
