// The portal's sign-in in its host page against the stand-in: a refused key shows the server's
// words as text, a good key stores its token and opens the page, and a 401 from any call later
// signs the page out once.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertNoViolations, runAxe, screenshot } from '../support/harness.mjs';
import { PortalWorld, SERVER_KEY, pageErrors } from './portal-world.mjs';

const world = new PortalWorld();

const token = (page) => page.evaluate(() => localStorage.getItem('zelkon_token'));

test('a refused key is told as the server says it; a good key stores its token and opens the page', async () => {
  const { page, watch, close } = await world.open('?page=keys', { key: null });
  await page.evaluate(() => {
    window.__events = [];
    window.addEventListener('zelkon:authenticated', (event) => window.__events.push(event.type));
  });
  await page.locator('#zelk-login-api-key').fill('not-a-key');
  await page.keyboard.press('Enter');
  await page.locator('.login-error .alert-error').waitFor();
  assert.equal(await page.textContent('.login-error .alert-error'), 'Sign in failed: invalid API key');
  assert.equal(await token(page), null);
  assertNoViolations(await runAxe(page), 'the sign-in');
  await screenshot(page, 'portal-sign-in-refused');

  await page.locator('#zelk-login-api-key').fill(SERVER_KEY);
  await page.keyboard.press('Enter');
  await page.locator('zelk-keys .admin-card .badge-session').waitFor();
  const stored = await token(page);
  assert.ok(stored && stored !== SERVER_KEY, 'a token, not the key, is kept');
  assert.deepEqual(await page.evaluate(() => window.__events), ['zelkon:authenticated']);
  for (const shown of [page.url(), ...watch.consoleErrors, ...(await page.evaluate(() => window.__toasts.map((t) => t.message)))]) {
    assert.ok(!shown.includes(SERVER_KEY) && !shown.includes(stored), `no key or token in ${shown}`);
  }
  assert.deepEqual(pageErrors(watch), []);
  await close();
});

test('a 401 from a later call signs the page out once', async () => {
  const key = await world.admin.post('/auth/keys', { expires_in_days: 1, label: 'Short-lived' });
  const { page, close } = await world.open('?page=keys', { key: key.key });
  await page.locator('zelk-keys .admin-card .badge-session').waitFor();
  await page.evaluate(() => {
    window.__signedOut = 0;
    window.addEventListener('zelkon:unauthorized', () => { window.__signedOut += 1; });
  });
  await world.admin.delete(`/auth/keys/admin/${key.key_id}`);
  await page.locator('.admin-search-eyeball').click();
  await page.locator('zelk-login #zelk-login-api-key').waitFor();
  assert.equal(await token(page), null);
  assert.equal(await page.evaluate(() => window.__signedOut), 1);
  assert.equal(await page.locator('zelk-keys').count(), 0);
  await close();
});
