// The share dialog on the client's own page against a scripted local API, in a relationship
// whose remote root is /photos/: what it offers, what each action sends (the server's paths,
// with the root joined), names kept as text, failures as toasts with their status, and a pass
// by keyboard alone.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';
import { assertNoViolations, runAxe, screenshot, waitUntil } from '../support/harness.mjs';
import { openFilesPage, useServerAndBrowser } from '../support/scripted-page.mjs';

const HOSTILE = '<img src=x onerror="window.__ran=1">';
const ROOT_ID = '00000000-0000-0000-0000-000000000000';
const world = useServerAndBrowser();
let page;
let api;

const entry = (name, extra = {}) => ({
  name, entry_type: 2, size: 10, content_type: 'text/plain', created_at: 1760000000000,
  updated_at: 1760000000000, sync_status: 'synced', effective_permissions: 'crudlify', ...extra,
});

function scriptedApi() {
  const state = { requests: [], failures: {}, links: [{ label: HOSTILE, expires_at: null, key_id: 'k/1' }] };
  state.handle = async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const method = request.method();
    const path = url.pathname;
    const body = request.postData();
    const json = (answer, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(answer) });
    if (path.startsWith('/api/v1/shares/')) {
      state.requests.push({ method, path, query: url.searchParams.get('path'), body: body ? JSON.parse(body) : null });
      const failure = state.failures[`${method} ${path}`];
      if (failure) return json({ error: 'refused' }, failure);
    }
    if (path === '/api/v1/preferences') return json({});
    if (path === '/api/v1/sync') {
      return json([{ id: 'r1', name: 'pics', remote_connection_id: 'c1', remote_path: '/photos/', local_path: '/home/u/pics', direction: 'bidirectional' }]);
    }
    if (path === '/api/v1/events') return route.fulfill({ contentType: 'text/event-stream', body: ': idle\n\n' });
    if (path.startsWith('/api/v1/browse/r1')) {
      if (path.endsWith('/deleted')) return json({ items: [] });
      const all = [entry('album', { entry_type: 3, content_type: null }), entry('report.pdf'), entry('b.txt'), entry('c.txt'), entry('d.txt')];
      return json({ entries: all, total: all.length });
    }
    if (path === '/api/v1/shares/r1/users') {
      return json({ items: [{ user_id: ROOT_ID, username: 'root' }, { user_id: 'u-1', username: 'alice' }, { id: 'u-2', username: HOSTILE }, { user_id: 'u-3', username: 'Bob' }] });
    }
    if (path === '/api/v1/shares/r1/groups') return json({ items: [{ name: 'staff' }, { name: 'user:1234' }, { group: 'ops' }] });
    if (path === '/api/v1/shares/r1' && method === 'GET') {
      return json({ shares: [{ username: 'alice', group: 'g-alice', allow: '.r..l...', path_pattern: '/photos/report.pdf' }] });
    }
    if (path === '/api/v1/shares/r1/links' && method === 'GET') return json({ links: state.links });
    if (path === '/api/v1/shares/r1/link') {
      state.links = [...state.links, { label: 'New link', expires_at: null, key_id: `k-${state.links.length + 1}` }];
      return json({ url: 'https://share.example/s/abc' });
    }
    if (path.startsWith('/api/v1/shares/')) return json({});
    if (path.startsWith('/api/v1/versions/')) return json({ history: [] });
    if (path.startsWith('/api/v1/files/')) return route.fulfill({ contentType: 'text/plain', body: 'text' });
    return json({ error: 'no such route' }, 404);
  };
  return state;
}

const dialog = () => page.locator('zelk-modal .share-dialog');
const toasts = () => page.evaluate(() => window.__toasts.slice());
const option = (kind, value) => dialog().locator(`.share-${kind}-select [role="option"][data-value="${value}"]`);
const sent = (method, path) => api.requests.filter((r) => r.method === method && r.path === path);

beforeEach(async () => {
  api = scriptedApi();
  page = await openFilesPage(world, api.handle);
  await page.locator('.relationship-card[data-name="pics"]').click();
  await page.locator('zelk-file-browser .file-entry[data-name="report.pdf"]').waitFor();
});

// Opens the dialog from the preview's Share button and waits for its data.
async function shareFromPreview() {
  await page.locator('zelk-file-browser .file-entry[data-name="report.pdf"]').click();
  await page.locator('.preview-panel button[data-action="share"]').click();
  await dialog().locator('.share-file-summary').waitFor();
}

describe('share dialog', () => {
  test('the preview opens it with the users, groups, shares and links of the server path, names as text', async () => {
    await shareFromPreview();
    assert.equal(await dialog().locator('.share-file-summary').textContent(), 'Sharing: report.pdf');
    const options = (kind) => dialog().locator(`.share-${kind}-select [role="option"]`).evaluateAll((all) => all.map((o) => [o.dataset.value, o.textContent]));
    assert.deepEqual(await options('users'), [['u-1', 'alice'], ['u-2', HOSTILE], ['u-3', 'Bob']]);
    assert.deepEqual(await options('groups'), [['staff', 'staff'], ['ops', 'ops']]);
    assert.deepEqual(await dialog().locator('.share-entry-row span').allTextContents(), ['alice', '.r..l...']);
    await dialog().locator('.link-active-links[aria-busy="false"]').waitFor({ state: 'attached' });
    assert.deepEqual(await dialog().locator('.link-entry-row span').allTextContents(), [HOSTILE, 'Never expires']);
    assert.equal(await page.evaluate(() => window.__ran ?? null), null);
    assert.deepEqual([...sent('GET', '/api/v1/shares/r1'), ...sent('GET', '/api/v1/shares/r1/links')].map((r) => r.query),
      ['/photos/report.pdf', '/photos/report.pdf']);
    assertNoViolations(await runAxe(page, { include: 'zelk-modal' }), 'the share dialog');
    await screenshot(page, 'share-people');
    await dialog().locator('zelk-tab-view .tab[data-tab="link"]').click();
    assertNoViolations(await runAxe(page, { include: 'zelk-modal' }), 'the link tab');
    await screenshot(page, 'share-link');
  });

  test('a folder from the context menu is shared under its server path', async () => {
    await page.locator('zelk-file-browser .file-entry[data-name="album"]').click({ button: 'right' });
    await page.locator('.context-menu [data-context="share"]').click();
    await dialog().locator('.share-file-summary').waitFor();
    assert.equal(await dialog().locator('.share-file-summary').textContent(), 'Sharing: album');
    assert.equal(sent('GET', '/api/v1/shares/r1')[0].query, '/photos/album/');
  });

  test('filters hide what does not match, in any case', async () => {
    await shareFromPreview();
    await dialog().locator('input[placeholder="Search users..."]').fill('B');
    const visible = () => dialog().locator('.share-users-select [role="option"]').allTextContents();
    assert.deepEqual(await visible(), ['Bob']);
    await dialog().locator('input[placeholder="Search users..."]').fill('');
    assert.equal((await visible()).length, 3);
    await dialog().locator('input[placeholder="Search groups..."]').fill('OP');
    assert.deepEqual(await dialog().locator('.share-groups-select [role="option"]').allTextContents(), ['ops']);
  });

  test('Share with nothing chosen is refused; Custom flags and the chosen people go out with the server paths', async () => {
    await shareFromPreview();
    await dialog().locator('.share-submit').click();
    await waitUntil(async () => (await toasts()).length === 1, { what: 'the refusal' });
    assert.deepEqual(await toasts(), [{ message: 'Select at least one user or group', type: 'error' }]);
    assert.equal(sent('POST', '/api/v1/shares/r1').length, 0);
    await option('users', 'u-1').click();
    await option('users', 'u-3').click({ modifiers: ['Control'] });
    await option('groups', 'staff').click();
    await dialog().locator('.share-permission-select').selectOption('custom');
    for (const idx of [0, 1, 4]) await dialog().locator(`.share-custom-flags .crudlify-flag[data-idx="${idx}"]`).click();
    await dialog().locator('.share-submit').click();
    await dialog().waitFor({ state: 'detached' });
    assert.deepEqual(sent('POST', '/api/v1/shares/r1').map((r) => r.body),
      [{ paths: ['/photos/report.pdf'], users: ['u-1', 'u-3'], groups: ['staff'], permissions: 'cr--l---' }]);
    assert.deepEqual((await toasts()).at(-1), { message: 'Shared successfully', type: 'success' });
  });

  test('a refused share keeps the dialog open with its status', async () => {
    api.failures['POST /api/v1/shares/r1'] = 500;
    await shareFromPreview();
    await option('groups', 'ops').click();
    await dialog().locator('.share-submit').click();
    await waitUntil(async () => (await toasts()).length === 1, { what: 'the failure' });
    assert.deepEqual(await toasts(), [{ message: 'Share failed: 500', type: 'error' }]);
    assert.equal(await dialog().count(), 1);
  });

  for (const [expiry, days] of [['Never', null], ['1 year', 365], ['7 days', 7]]) {
    test(`a link expiring "${expiry}" sends ${days}, shows its URL and copies it`, async () => {
      await shareFromPreview();
      await dialog().locator('zelk-tab-view .tab[data-tab="link"]').click();
      await dialog().locator('.link-expiry-select').selectOption({ label: expiry });
      await dialog().locator('.link-create-btn').click();
      await dialog().locator('.link-result:not(.hidden)').waitFor();
      assert.deepEqual(sent('POST', '/api/v1/shares/r1/link').map((r) => r.body),
        [{ paths: ['/photos/report.pdf'], permissions: 'crudl...', expires_in_days: days }]);
      assert.equal(await dialog().locator('.link-url-input').inputValue(), 'https://share.example/s/abc');
      // The new link is listed among the active ones at once.
      await waitUntil(async () => (await dialog().locator('.link-entry-row').count()) === 2, { what: 'the new link listed' });
      assert.deepEqual(await dialog().locator('.link-entry-label').allTextContents(), [HOSTILE, 'New link']);
      await dialog().locator('.link-copy-btn').click();
      await waitUntil(async () => (await dialog().locator('.link-copy-btn').textContent()) === 'Copied!', { what: 'the copy flash' });
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://share.example/s/abc');
      assert.deepEqual((await toasts()).at(-1), { message: 'Share link created', type: 'success' });
    });
  }

  test('revoking removes the row; a refused revoke keeps it and tells the status', async () => {
    await shareFromPreview();
    await dialog().locator('.share-revoke-btn').click();
    await dialog().locator('.share-entry-row').waitFor({ state: 'detached' });
    assert.deepEqual(sent('DELETE', '/api/v1/shares/r1').map((r) => r.body),
      [{ path: '/photos/report.pdf', group: 'g-alice', path_pattern: '/photos/report.pdf' }]);
    assert.equal(await dialog().locator('.current-shares-section .modal-field-label').textContent(), 'Current Shares');

    api.failures['DELETE /api/v1/shares/r1/links/k%2F1'] = 404;
    await dialog().locator('zelk-tab-view .tab[data-tab="link"]').click();
    await dialog().locator('.link-revoke-btn').click();
    await waitUntil(async () => (await toasts()).some((t) => t.message === 'Revoke failed: 404'), { what: 'the refusal' });
    assert.equal(await dialog().locator('.link-entry-row').count(), 1);
    delete api.failures['DELETE /api/v1/shares/r1/links/k%2F1'];
    await dialog().locator('.link-revoke-btn').click();
    await dialog().locator('.link-entry-row').waitFor({ state: 'detached' });
    assert.deepEqual((await toasts()).map((t) => t.message), ['Share revoked', 'Revoke failed: 404', 'Link revoked']);
  });

  test('the summary names up to three paths and counts more', async () => {
    const summaries = await page.evaluate(async () => {
      const { shareSummary } = await import('/static/shared/components/zelk-share-dialog.js');
      return [['/a.txt', '/b/'], ['/photos/'], ['/a', '/b', '/c', '/d']].map(shareSummary);
    });
    assert.deepEqual(summaries, ['Sharing: a.txt, b (2 items)', 'Sharing: photos', 'Sharing: 4 files (4 items)']);
  });

  test('by keyboard alone: choose a user, the Custom flags, share; Escape closes and nothing is sent', async () => {
    await page.locator('zelk-file-browser .file-entry[data-name="report.pdf"]').click();
    await page.locator('.preview-panel button[data-action="share"]').focus();
    await page.keyboard.press('Enter');
    await dialog().locator('.share-file-summary').waitFor();
    await waitUntil(() => page.evaluate(() => document.activeElement?.placeholder === 'Search users...'), { what: 'focus on the user filter' });
    await page.keyboard.type('bob');
    await page.keyboard.press('Tab');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await dialog().locator('.share-users-select').evaluate((s) => s.selectedValues), ['u-3']);
    assert.equal(await option('users', 'u-3').getAttribute('aria-selected'), 'true');
    await screenshot(page, 'share-keyboard');
    // A letter typed on the list goes on in its filter.
    await page.keyboard.type('b');
    assert.deepEqual(await page.evaluate(() => [document.activeElement?.placeholder, document.activeElement?.value]), ['Search users...', 'bobb']);
    await dialog().locator('.share-permission-select').focus();
    await page.keyboard.press('End');
    assert.equal(await dialog().locator('.share-permission-select').inputValue(), 'custom');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
    assert.equal(sent('POST', '/api/v1/shares/r1').length, 0);
  });
});
