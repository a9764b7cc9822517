// The file browser's safe answers where the plain reading would lose or expose something, on the
// page's own modules against a scripted local API: a clipboard bound to its relationship, Ctrl+A
// over visible entries only, error answers that stay errors, names that stay text, version paths
// encoded per segment, and editors that never overwrite a file they could not read.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';
import { assertNoViolations, runAxe, screenshot, waitUntil } from '../support/harness.mjs';
import { openFilesPage, useServerAndBrowser } from '../support/scripted-page.mjs';

const HOSTILE = '<img src=x onerror="window.__ran=1">.txt';
const world = useServerAndBrowser();
let page;
let api;

const entry = (name, extra = {}) => ({
  name, entry_type: 2, size: 10, content_type: 'text/plain', created_at: 1760000000000,
  updated_at: 1760000000000, sync_status: 'synced', effective_permissions: 'crudlify', ...extra,
});

// The scripted local API: listings by relationship and folder, answers by path, and a record
// of every request.
function scriptedApi() {
  const state = {
    requests: [],
    prefs: {},
    listings: {
      r1: { '/': [entry('.hidden-a'), entry('.hidden-b'), entry('one.txt'), entry('two.txt'), entry(HOSTILE),
        entry('x y', { entry_type: 3, content_type: null }), entry('big', { entry_type: 3, content_type: null }), entry('.zelkon-config', { entry_type: 3, content_type: null })],
      '/x y/': [entry('a?b#c%.txt')],
      '/.zelkon-config/': [entry('cors.json', { content_type: 'application/json' })],
      '/big/': [entry('.dot-a'), entry('.dot-b'), entry('.dot-c'),
        ...Array.from({ length: 247 }, (_, i) => entry(`file-${String(i).padStart(3, '0')}.txt`, { sync_status: ['synced', 'pending_push', 'pending_pull', 'error', 'not_synced'][i % 5] }))] },
      r2: { '/': [entry('other.txt')] },
      r3: {},
    },
    files: {},
    browseFailure: null,
    // Pages whose answers wait: { folder, offset, until } with `until` a promise.
    holds: [],
  };
  state.handle = async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const method = request.method();
    state.requests.push({ method, path: url.pathname, body: request.postData() });
    const json = (body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
    if (url.pathname === '/api/v1/preferences') {
      if (method === 'PATCH') Object.assign(state.prefs, JSON.parse(request.postData()));
      return json(state.prefs);
    }
    if (url.pathname === '/api/v1/sync') {
      return json([
        { id: 'r1', name: 'one', remote_connection_id: 'c1', remote_path: '/one/', local_path: '/home/u/one', direction: 'bidirectional' },
        { id: 'r2', name: 'two', remote_connection_id: 'c1', remote_path: '/two/', local_path: '/home/u/two', direction: 'bidirectional' },
      ]);
    }
    if (url.pathname === '/api/v1/events') return route.fulfill({ contentType: 'text/event-stream', body: ': idle\n\n' });
    const browse = /^\/api\/v1\/browse\/(r\d)(?:\/(.+))?$/.exec(url.pathname);
    if (browse && !url.pathname.endsWith('/deleted')) {
      if (state.browseFailure === 'abort') return route.abort();
      if (state.browseFailure) return json(state.browseFailure.body, state.browseFailure.status);
      const folder = browse[2] ? decodeURIComponent(browse[2]) : '/';
      const all = state.listings[browse[1]][folder] || [];
      const offset = Number(url.searchParams.get('offset'));
      const limit = Number(url.searchParams.get('limit'));
      await state.holds.find((hold) => hold.folder === folder && hold.offset === offset)?.until;
      return json({ entries: all.slice(offset, offset + limit), total: all.length });
    }
    if (url.pathname.endsWith('/deleted')) return json({ items: [] });
    if (url.pathname.startsWith('/api/v1/versions/')) return json({ history: [] });
    if (url.pathname.startsWith('/api/v1/files/')) {
      const path = decodeURIComponent(url.pathname.replace(/^\/api\/v1\/files\/r\d\//, ''));
      if (method === 'PUT') {
        state.files[path] = { status: 200, body: request.postData() };
        return json({ message: `uploaded ${path}` });
      }
      if (method === 'DELETE') return json({ message: `deleted ${path}` });
      if (method === 'POST') return json({});
      const file = state.files[path];
      if (!file) return json({ error: `remote returned HTTP 404 Not Found for ${path}`, category: 'server' }, 502);
      return route.fulfill({ status: file.status, contentType: 'text/plain', body: file.body });
    }
    return json({ error: 'no such route' }, 404);
  };
  return state;
}

const content = () => page.locator('zelk-file-browser .tab-content:not(.hidden)');
const toasts = () => page.evaluate(() => window.__toasts.slice());

async function openRelationship(name) {
  const plus = page.locator('#file-tab-view .tab-new');
  if (await plus.count()) await plus.click();
  await page.locator(`.relationship-card[data-name="${name}"]`).click();
  // The blank placeholder of a listing on its way is not its answer.
  await content().locator('.entry-count, .empty-state, zelk-info-box').filter({ hasText: /\S/ }).first().waitFor();
}

beforeEach(async () => {
  api = scriptedApi();
  page = await openFilesPage(world, api.handle);
  await page.locator('.relationship-card').first().waitFor();
});

describe('sound answers of the file browser', () => {
  test('a paste into another relationship is refused and sends nothing', async () => {
    await openRelationship('one');
    await content().locator('.file-entry[data-name="one.txt"]').click();
    await page.keyboard.press('Control+c');
    await openRelationship('two');
    await content().locator('.file-entry[data-name="other.txt"]').click();
    await page.keyboard.press('Control+v');
    await waitUntil(async () => (await toasts()).some((t) => t.type === 'error' && /another sync relationship/.test(t.message)),
      { what: 'the refusal', timeout: 20000 });
    assert.equal(api.requests.filter((r) => /\/copy$|\/rename$/.test(r.path)).length, 0);
  });

  test('Ctrl+A takes the visible entries only, so Delete leaves hidden files alone', async () => {
    await openRelationship('one');
    await content().locator('.file-entry[data-name="one.txt"]').click();
    await page.keyboard.press('Control+a');
    assert.equal(await content().locator('.selection-count').textContent(), '5 selected');
    await page.keyboard.press('Delete');
    // A delete of several items asks first.
    const confirm = page.locator('zelk-modal .confirm-ok');
    await confirm.waitFor();
    await confirm.click();
    await waitUntil(() => api.requests.filter((r) => r.method === 'DELETE').length === 5, { what: 'the deletes', timeout: 20000 });
    const deleted = api.requests.filter((r) => r.method === 'DELETE').map((r) => decodeURIComponent(r.path.split('/').pop()));
    assert.ok(deleted.every((path) => !path.startsWith('/.')), deleted.join(', '));
  });

  test('names from the server stay text', async () => {
    await openRelationship('one');
    await waitUntil(async () => (await content().locator('.file-entry').count()) === 5, { what: 'the rows', timeout: 20000 });
    assert.equal(await content().locator('.tab-listing img').count(), 0);
    assert.equal(await page.evaluate(() => window.__ran === 1), false);
    assert.ok((await content().locator('.tab-listing').textContent()).includes(HOSTILE));
  });

  test('error answers of a listing and of a text preview are shown as errors', async () => {
    await openRelationship('one');
    const cases = [
      { failure: 'abort', text: /Couldn’t load this folder\..*Error: / },
      { failure: { status: 404, body: { error: 'engine refused /one/: 404', category: 'upstream_rejected' } }, text: /^This directory is empty\.$/ },
      { failure: { status: 502, body: { error: 'couldn\'t reach engine', category: 'upstream_unreachable' } }, text: /Cannot reach the server\./ },
    ];
    for (const c of cases) {
      api.browseFailure = c.failure;
      await content().locator('.breadcrumb-segment[data-path="/"]').click();
      await waitUntil(async () => c.text.test(await content().locator('.tab-listing').textContent()),
        { what: `the text ${c.text}`, timeout: 20000 });
    }
    api.browseFailure = null;
    await content().locator('.breadcrumb-segment[data-path="/"]').click();
    api.files['/two.txt'] = { status: 500, body: 'the server broke' };
    await content().locator('.file-entry[data-name="two.txt"]').click();
    await waitUntil(async () => (await content().locator('.preview-content').textContent()) === 'Failed to load preview: HTTP 500',
      { what: 'the failure text', timeout: 20000 });
  });

  test('version history paths are encoded segment by segment', async () => {
    await openRelationship('one');
    await content().locator('.file-entry[data-name="x y"]').dblclick();
    await content().locator('.file-entry[data-name="a?b#c%.txt"]').click();
    await waitUntil(() => api.requests.some((r) => r.path.startsWith('/api/v1/versions/')), { what: 'the history request', timeout: 20000 });
    assert.equal(api.requests.find((r) => r.path.startsWith('/api/v1/versions/')).path,
      '/api/v1/versions/r1/history/x%20y/a%3Fb%23c%25.txt');
  });

  test('an editor starts afresh only from a missing file and never overwrites one it could not read', async () => {
    await openRelationship('one');
    await page.locator('#file-tab-view').waitFor();
    await content().locator('.breadcrumb-segment[data-path="/"]').click();
    await content().locator('.toggle-hidden-btn').click();
    await content().locator('.file-entry[data-name=".zelkon-config"]').dblclick();
    // The focus stays where the user puts it, however soon after the dialog opened: once the
    // dialog has settled (its frames drawn and its timers run), typing still goes there.
    await content().locator('.config-action-btn[data-action="add-parser"]').waitFor();
    const kept = await page.evaluate(async () => {
      document.querySelector('zelk-file-browser .tab-content:not(.hidden) .config-action-btn[data-action="add-parser"]').click();
      document.querySelector('zelk-modal #config-parser-path').focus();
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      await new Promise((done) => setTimeout(done, 150));
      return document.activeElement?.id;
    });
    assert.equal(kept, 'config-parser-path');
    await page.locator('zelk-modal .modal-cancel').click();
    const addParser = async () => {
      await content().locator('.config-action-btn[data-action="add-parser"]').click();
      await page.locator('zelk-modal #config-parser-type').fill('application/pdf');
      await page.locator('zelk-modal #config-parser-path').fill('/parsers/pdf');
      await page.locator('zelk-modal .modal-save').click();
    };
    api.files['/.zelkon-config/parsers.json'] = { status: 500, body: '{"error":"engine failed"}' };
    await addParser();
    await waitUntil(async () => (await toasts()).some((t) => t.message.startsWith('Failed to save parser: ')), { what: 'the failure toast', timeout: 20000 });
    assert.equal(api.requests.filter((r) => r.method === 'PUT').length, 0);
    assert.equal(await page.locator('zelk-modal').count(), 1);
    await page.locator('zelk-modal .modal-cancel').click();

    delete api.files['/.zelkon-config/parsers.json'];
    await addParser();
    await waitUntil(() => api.requests.some((r) => r.method === 'PUT'), { what: 'the write', timeout: 20000 });
    assert.deepEqual(JSON.parse(api.files['/.zelkon-config/parsers.json'].body), { 'application/pdf': '/parsers/pdf' });
  });
});

describe('the listing on the scripted API', () => {
  test('pages append rows as the listing scrolls, and the look passes axe-core', async () => {
    await openRelationship('one');
    await content().locator('.file-entry[data-name="big"]').dblclick();
    const count = () => content().locator('.entry-count').textContent();
    await waitUntil(async () => (await count()) === 'Showing 97 of 250 (3 hidden)', { what: 'the first page', timeout: 20000 });
    await content().locator('.file-entry').first().evaluate((row) => { row.__kept = true; });
    const pages = () => api.requests.filter((r) => r.path.includes('%2Fbig%2F')).length;
    // One scroll to the end: the page after the next follows while the reader stays there.
    await content().locator('.tab-listing').evaluate((listing) => { listing.scrollTop = listing.scrollHeight; });
    await waitUntil(async () => (await count()) === 'Showing 247 of 250 (3 hidden)', { what: '247 shown', timeout: 20000 });
    assert.equal(await content().locator('.file-entry').first().evaluate((row) => row.__kept === true), true);
    await content().locator('.tab-listing').evaluate((listing) => { listing.scrollTop = 0; listing.scrollTop = listing.scrollHeight; });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(pages(), 3);
    const dots = await content().locator('.file-entry[data-name="file-003.txt"] .zelk-sync-dot').getAttribute('title');
    assert.equal(dots, 'Sync error');
    await screenshot(page, 'files-scripted-list');
    assertNoViolations(await runAxe(page, { include: 'zelk-file-browser' }), 'the list');
    await content().locator('.file-entry[data-name="file-002.txt"]').click();
    await content().locator('.preview-panel:not(.hidden)').waitFor();
    await screenshot(page, 'files-scripted-preview');
    assertNoViolations(await runAxe(page, { include: 'zelk-file-browser' }), 'the preview');
    await content().locator('.view-toggle [data-view="grid"]').click();
    await content().locator('.file-grid').waitFor();
    await screenshot(page, 'files-scripted-grid');
    assertNoViolations(await runAxe(page, { include: 'zelk-file-browser' }), 'the grid');
  });

  test('a reader who reached the end takes the page after the next even when it comes after the next is drawn', async () => {
    let release;
    api.holds.push({ folder: '/big/', offset: 200, until: new Promise((done) => { release = done; }) });
    await openRelationship('one');
    await content().locator('.file-entry[data-name="big"]').dblclick();
    const count = () => content().locator('.entry-count').textContent();
    await waitUntil(async () => (await count()) === 'Showing 97 of 250 (3 hidden)', { what: 'the first page', timeout: 20000 });
    await content().locator('.tab-listing').evaluate((listing) => { listing.scrollTop = listing.scrollHeight; });
    await waitUntil(async () => (await count()) === 'Showing 197 of 250 (3 hidden)', { what: 'the next page', timeout: 20000 });
    assert.equal(await content().locator('.tab-listing').evaluate((listing) => listing.scrollHeight - listing.scrollTop - listing.clientHeight > 1000),
      true, 'the rows drawn have moved the end away from the reader');
    release();
    await waitUntil(async () => (await count()) === 'Showing 247 of 250 (3 hidden)', { what: 'the page after it', timeout: 20000 });
  });

  test('keyboard alone: rows are one stop moved by arrows, Enter opens, Space and Shift select, the menu key opens the menu', async () => {
    await openRelationship('one');
    await content().locator('.breadcrumb-segment[data-path="/"]').focus();
    let onRow = false;
    const stops = [];
    // Bounded, but with room for the toolbar's and the header's controls ahead of the rows,
    // whose number depends on what the page shows (the hidden-files toggle, a paste, sort keys).
    for (let i = 0; i < 30 && !onRow; i += 1) {
      await page.keyboard.press('Tab');
      const stop = await page.evaluate(() => {
        const active = document.activeElement;
        return { row: Boolean(active?.classList.contains('file-entry')), what: `${active?.tagName}.${active?.className}` };
      });
      onRow = stop.row;
      stops.push(stop.what);
    }
    assert.ok(onRow, `Tab reaches the rows (stops: ${stops.join(', ')})`);
    const focused = () => page.evaluate(() => document.activeElement?.dataset.name);
    assert.equal(await focused(), 'x y');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('file-entry')), false, 'one stop for all rows');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('End');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 'two.txt');
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await content().locator('input.preview-title').inputValue()) === 'two.txt', { what: 'the preview', timeout: 20000 });
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press(' ');
    await page.keyboard.press('Shift+ArrowDown');
    assert.equal(await content().locator('.selection-count').textContent(), '2 selected');
    await page.keyboard.press('Shift+F10');
    await page.locator('.context-menu').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.context), 'preview');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.context-menu').count(), 0);
    assert.equal(await focused(), 'two.txt');
    await page.keyboard.press('Home');
    await page.keyboard.press('Enter');
    await content().locator('.file-entry[data-name="a?b#c%.txt"]').waitFor();
    await content().locator('.breadcrumb-segment[data-path="/"]').focus();
    await page.keyboard.press('Enter');
    await content().locator('.file-entry[data-name="one.txt"]').waitFor();
  });
});
