// The Files page on the real client: tabs kept in the preferences, paging of a large folder
// that appends rows only, hidden files, sync dots after a real pass, and the banners that
// tell a stopped server from a failing or refusing one.
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { assertNoViolations, runAxe, screenshot } from '../support/harness.mjs';
import { FilesWorld, waitFor } from './files-world.mjs';

const world = new FilesWorld();
let page;
let requests;

const browser = () => page.locator('zelk-file-browser');
const activeContent = () => page.locator('zelk-file-browser .tab-content:not(.hidden)');
const countLine = () => activeContent().locator('.entry-count');
const rowNames = () => activeContent().locator('.file-entry').evaluateAll((rows) => rows.map((r) => r.dataset.name));
const tabLabels = () => page.locator('#file-tab-view .tab .tab-label').allTextContents();
const browseRequests = (fragment) => requests.filter((r) => r.path.includes('/api/v1/browse/') && r.path.includes(fragment));

async function openRelationship(name) {
  await browser().locator(`.relationship-card[data-name="${name}"]`).click();
  await activeContent().locator('.entry-count').waitFor();
}

before(async () => {
  await world.start();
  world.remoteFile('alpha/notes.txt', 'notes');
  world.remoteFile('alpha/readme.md', '# Read me');
  world.remoteFile('beta/big/.dot-a', 'a');
  world.remoteFile('beta/big/.dot-b', 'b');
  world.remoteFile('beta/big/.dot-c', 'c');
  for (let i = 0; i < 247; i += 1) world.remoteFile(`beta/big/file-${String(i).padStart(3, '0')}.txt`, `file ${i}`);
  page = await world.openFiles();
  requests = world.watchRequests(page);
});

after(async () => {
  await world.close();
});

// Opens a new folder of `count` files on beta and visits its end once, leaving as soon as the
// next page is on its way (a reader still at the end when it comes would take the pages after it
// too, as many as arrive meanwhile); then waits until the pages after those shown have arrived
// and their rows are built, held while the reader looks above the end. The rows shown and the
// offsets of the held pages.
async function holdPagesAhead(folder, prefix, count) {
  for (let i = 0; i < count; i += 1) world.remoteFile(`beta/${folder}/${prefix}-${String(i).padStart(3, '0')}.txt`, `${prefix} ${i}`);
  await page.locator('#file-tab-view .tab-new').click();
  await openRelationship('beta');
  await activeContent().locator(`.file-entry[data-name="${folder}"]`).dblclick();
  await waitFor('the first page', async () => (await countLine().textContent()) === `Showing 100 of ${count}`);
  await browser().evaluate(async (element) => {
    const tab = element._activeTab();
    const scroller = element._container(tab).querySelector('.tab-listing');
    scroller.scrollTop = scroller.scrollHeight;
    const until = performance.now() + 30000;
    while (!tab.loading_more && tab.entries.length === 100 && performance.now() < until) {
      await new Promise((done) => requestAnimationFrame(() => done()));
    }
    scroller.scrollTop = 0;
  });
  return waitFor('the pages read ahead', () => browser().evaluate((element) => {
    const tab = element._activeTab();
    const ahead = tab._readAhead;
    if (tab.loading_more || tab._view.buildingAhead || ahead.length < 3 || !ahead.every((p) => p.settled && !p.error)) return null;
    return { shown: tab.entries.length, held: ahead.map((p) => p.offset).sort((a, b) => a - b) };
  }));
}

describe('the Files page', () => {
  test('tabs saved by an older version in local storage are moved over once', async () => {
    const legacy = {
      tabs: [
        { id: 'tab-1', name: 'alpha', path: '/', relationshipId: world.relationships.alpha, relationshipName: 'alpha', viewMode: 'grid' },
        { id: 'tab-2', name: 'orphan', path: '/', viewMode: 'list' },
      ],
      activeTabId: 'tab-1',
      tabCounter: 2,
    };
    await page.evaluate((value) => localStorage.setItem('zelkon-file-browser', JSON.stringify(value)), legacy);
    await page.reload();
    await world.mountFiles(page);
    // The tab comes over, the active tab (a text id) does not: the tab waits in the bar.
    await page.locator('#file-tab-view .tab').first().waitFor();
    assert.deepEqual(await tabLabels(), ['alpha /']);
    await page.locator('#file-tab-view .tab').first().click();
    await activeContent().locator('.file-grid .file-entry[data-name="notes.txt"]').waitFor();
    const saved = await waitFor('the moved tabs', async () => (await world.api('GET', '/api/v1/preferences')).json?.file_browser);
    assert.deepEqual(saved.tabs.map((t) => [t.id, t.relationship_id, t.view_mode]), [['tab-1', world.relationships.alpha, 'grid']]);
    assert.equal(await page.evaluate(() => localStorage.getItem('zelkon-file-browser')), null);
    // Back to the state a new installation has: no tabs, the cards.
    await page.locator('#file-tab-view .tab-close').click();
    await browser().locator('.relationship-card').first().waitFor();
  });

  test('relationship cards open tabs that come back after a reload, and closing the active tab activates the last', async () => {
    await browser().locator('.relationship-card').first().waitFor();
    assert.deepEqual(await browser().locator('.relationship-card-name').allTextContents(), ['alpha', 'beta']);
    await openRelationship('alpha');
    assert.equal(await page.locator('#file-tab-view .tab.active').getAttribute('data-tab'), 'tab-3', 'ids go on from the saved counter');
    assert.deepEqual(await rowNames(), ['notes.txt', 'readme.md']);
    for (const name of ['beta', 'alpha']) {
      await page.locator('#file-tab-view .tab-new').click();
      await openRelationship(name);
    }
    assert.deepEqual(await tabLabels(), ['alpha /', 'beta /', 'alpha /']);

    await page.reload();
    await world.mountFiles(page);
    await page.locator('zelk-file-browser #file-tab-view .tab').nth(2).waitFor();
    assert.deepEqual(await tabLabels(), ['alpha /', 'beta /', 'alpha /']);
    assert.equal(await page.locator('#file-tab-view .tab.active .tab-label').textContent(), 'alpha /');

    // The middle tab active, then closed: the last one takes over, not its neighbour.
    await page.locator('#file-tab-view .tab').nth(1).click();
    await activeContent().locator('.entry-count').waitFor();
    await page.locator('#file-tab-view .tab').nth(1).locator('.tab-close').click();
    assert.deepEqual(await tabLabels(), ['alpha /', 'alpha /']);
    const active = await page.locator('#file-tab-view .tab.active').getAttribute('data-tab');
    assert.equal(active, 'tab-5');
    const saved = await waitFor('the saved tabs', async () => {
      const prefs = (await world.api('GET', '/api/v1/preferences')).json?.file_browser;
      return prefs?.tabs?.length === 2 ? prefs : null;
    });
    assert.deepEqual(saved.tabs.map((t) => [t.id, t.relationship_name, t.path]), [['tab-3', 'alpha', '/'], ['tab-5', 'alpha', '/']]);
    assert.equal(saved.active_tab_id, 'tab-5');
    assert.equal(saved.tab_counter, 5);
  });

  test('a folder of 250 entries loads by pages as it scrolls, appending rows only, with dot-files hidden and counted', async () => {
    await page.locator('#file-tab-view .tab-new').click();
    await openRelationship('beta');
    await activeContent().locator('.file-entry[data-name="big"]').dblclick();
    await waitFor('the first page', async () => (await countLine().textContent()) === 'Showing 97 of 250 (3 hidden)');
    const first = activeContent().locator('.file-entry').first();
    await first.evaluate((row) => { row.__firstPageRow = true; });
    assert.equal(browseRequests('big').length, 1);

    // Scrolled to the end, the next page is asked for; and since the reader is still at the end
    // when it arrives, the one after it too, before the first is drawn.
    await activeContent().locator('.tab-listing').evaluate((listing) => { listing.scrollTop = listing.scrollHeight; });
    await waitFor('the last page', async () => (await countLine().textContent()) === 'Showing 247 of 250 (3 hidden)');
    assert.deepEqual(browseRequests('big').map((r) => new URLSearchParams(r.search).get('offset')), ['0', '100', '200']);
    assert.equal(await activeContent().locator('.file-entry').count(), 247);
    assert.equal(await activeContent().locator('.file-entry').first().evaluate((row) => row.__firstPageRow === true), true,
      'rows of the first page are kept, not built again');
    const before = browseRequests('big').length;
    await activeContent().locator('.tab-listing').evaluate((listing) => {
      listing.scrollTop = 0;
      listing.scrollTop = listing.scrollHeight;
    });
    await world.frames(page);
    assert.equal(browseRequests('big').length, before, 'everything is loaded: no further request');
    assert.equal(browseRequests('big').length, 3);

    // Hidden files shown: the three dot-files join the listing and the count.
    await activeContent().locator('.toggle-hidden-btn').click();
    await waitFor('the dot-files', async () => (await activeContent().locator('.file-entry[data-name^="."]').count()) === 3);
    assert.equal(await countLine().textContent(), 'Showing 250 of 250');
    await activeContent().locator('.toggle-hidden-btn').click();
    await waitFor('the dot-files hidden again', async () => (await countLine().textContent()) === 'Showing 247 of 250 (3 hidden)');
  });

  test('pages that came while the reader was away from the end are all shown at once when it is back', async () => {
    const state = await holdPagesAhead('long', 'f', 900);
    const listing = activeContent().locator('.tab-listing');
    assert.deepEqual(state.held, state.held.map((_, i) => state.shown + 100 * i), 'the held pages follow on from the shown rows');
    const rowsAfterOneFrame = await listing.evaluate(async (element) => {
      element.scrollTop = element.scrollHeight;
      await new Promise((done) => requestAnimationFrame(() => done()));
      return element.querySelectorAll('.file-entry').length;
    });
    assert.equal(rowsAfterOneFrame, state.shown + 100 * state.held.length);
    await waitFor('every entry', async () => {
      await listing.evaluate((element) => { element.scrollTop = element.scrollHeight; });
      return (await countLine().textContent()) === 'Showing 900 of 900';
    });
    const offsets = browseRequests('long').map((r) => new URLSearchParams(r.search).get('offset'));
    assert.deepEqual(offsets, [...new Set(offsets)], 'no page is asked for twice');
    assert.equal(offsets.length, 9);
  });

  test('pages held ahead that a taller window brings into reach go in after that frame, not while it is laid out', async () => {
    const state = await holdPagesAhead('tall', 't', 600);
    const listing = activeContent().locator('.tab-listing');
    await listing.evaluate((element) => { element.scrollTop = element.scrollHeight - element.clientHeight - 300; });
    await world.frames(page);
    // An observer made after the listing's own is called after it, in the same frame.
    await listing.evaluate((element) => {
      window.rowsWhenLaidOut = [];
      window.sizeProbe = new ResizeObserver(() => window.rowsWhenLaidOut.push(element.querySelectorAll('.file-entry').length));
      window.sizeProbe.observe(element);
    });
    await world.frames(page);
    const viewport = page.viewportSize();
    let seen;
    try {
      await page.setViewportSize({ width: viewport.width, height: viewport.height + 200 });
      await waitFor('the held pages', async () => (await activeContent().locator('.file-entry').count()) === state.shown + 100 * state.held.length);
      // Read before the window is made short again, which the probe would see too.
      seen = await page.evaluate(() => {
        window.sizeProbe.disconnect();
        return window.rowsWhenLaidOut;
      });
    } finally {
      await page.setViewportSize(viewport);
      // The tabs of the tests that follow fit on one line, as before this one.
      await page.locator('#file-tab-view .tab.active .tab-close').click();
    }
    assert.ok(seen.length >= 2, 'the probe saw the first layout and the taller one');
    assert.deepEqual(seen, seen.map(() => state.shown), 'no row went in while a frame was laid out');
  });

  test('a listing left at its end by a drawing, with no scroll, asks for the next page', async () => {
    const picture = await page.evaluate(async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 64;
      canvas.height = 48;
      canvas.getContext('2d').fillRect(8, 8, 32, 24);
      return [...new Uint8Array(await (await new Promise((ok) => canvas.toBlob(ok, 'image/png'))).arrayBuffer())];
    });
    // A gallery of 130 entries whose first page (a folder and 99 pictures) is drawn as tall as
    // the folder of 100 pictures inside it, and 150 plain files.
    for (let i = 0; i < 129; i += 1) world.remoteFile(`beta/gallery/g-${String(i).padStart(3, '0')}.png`, Buffer.from(picture));
    for (let i = 0; i < 100; i += 1) world.remoteFile(`beta/gallery/best/b-${String(i).padStart(3, '0')}.png`, Buffer.from(picture));
    for (let i = 0; i < 150; i += 1) world.remoteFile(`beta/plain/file-${String(i).padStart(3, '0')}.txt`, `file ${i}`);
    const listing = () => activeContent().locator('.tab-listing');
    const offsets = (folder) => requests.filter((r) => r.path.includes('/api/v1/browse/') && r.path.endsWith(`%2F${folder}%2F`))
      .map((r) => new URLSearchParams(r.search).get('offset'));
    const nextPageAskedFor = (folder) => waitFor(`the next page of ${folder}`, () => offsets(folder).includes('100'), 20000);

    await page.locator('#file-tab-view .tab-new').click();
    await openRelationship('beta');
    await activeContent().locator('.view-toggle [data-view="grid"]').click();
    await activeContent().locator('.file-entry[data-name="gallery"]').dblclick();
    await activeContent().locator('.file-entry[data-name="best"]').dblclick();
    // Only the pictures within about a screen of the view are fetched; the others as they near it.
    const pictureAsked = (name) => requests.some((r) => r.path.includes('/api/v1/files/') && r.path.endsWith(`%2Fbest%2F${name}`));
    await activeContent().locator('.file-entry[data-name="b-000.png"] .grid-card-thumbnail img').waitFor();
    await waitFor('the pictures within reach', () => browser().evaluate((element) =>
      element._thumbnailQueue.length === 0 && element._thumbnailsRunning === 0));
    assert.equal(pictureAsked('b-099.png'), false, 'a picture far below the view is not fetched yet');
    await listing().evaluate((element) => { element.scrollTop = element.scrollHeight; });
    await activeContent().locator('.file-entry[data-name="b-099.png"] .grid-card-thumbnail img').waitFor();
    // Pictures far above the view give back their pixels, and come back without a new fetch.
    const firstPicture = activeContent().locator('.file-entry[data-name="b-000.png"] .grid-card-thumbnail');
    await waitFor('the first picture given back', async () => (await firstPicture.locator('img').count()) === 0
      && (await firstPicture.locator('.grid-card-loading').count()) === 1);
    const fetched = requests.filter((r) => r.path.includes('/api/v1/files/') && r.path.endsWith('%2Fbest%2Fb-000.png')).length;
    assert.equal(fetched, 1);
    await listing().evaluate((element) => { element.scrollTop = 0; });
    await firstPicture.locator('img').waitFor();
    assert.equal(requests.filter((r) => r.path.includes('/api/v1/files/') && r.path.endsWith('%2Fbest%2Fb-000.png')).length, fetched);

    // Back in the gallery by its breadcrumb, the grid scrolled to its end while the first page
    // is on its way, as a reader holding End does: the page is drawn there, and the end is only
    // reached once its cards are laid out for their thumbnails.
    let release;
    const held = new Promise((done) => { release = done; });
    const gallery = (url) => url.pathname.endsWith('%2Fgallery%2F');
    await page.route(gallery, async (route) => {
      await held;
      await route.continue();
    });
    await activeContent().locator('.breadcrumb-segment[data-path="/gallery/"]').click();
    await listing().evaluate((element) => { element.scrollTop = element.scrollHeight; });
    await world.frames(page);
    release();
    await nextPageAskedFor('gallery');
    await waitFor('the whole gallery', async () => (await countLine().textContent()) === 'Showing 130 of 130');
    await page.unroute(gallery);

    // A window made taller brings the end of a list into reach, with no scroll either.
    await activeContent().locator('.view-toggle [data-view="list"]').click();
    await activeContent().locator('.breadcrumb-segment[data-path="/"]').click();
    await activeContent().locator('.file-entry[data-name="plain"]').dblclick();
    await waitFor('the first page of plain files', async () => (await countLine().textContent()) === 'Showing 100 of 150');
    const viewport = page.viewportSize();
    try {
      await listing().evaluate((element) => { element.scrollTop = element.scrollHeight - element.clientHeight - 300; });
      await world.frames(page);
      assert.deepEqual(offsets('plain'), ['0'], 'short of the end, nothing more is asked for');
      await page.setViewportSize({ width: viewport.width, height: viewport.height + 150 });
      await nextPageAskedFor('plain');
      await waitFor('every plain file', async () => (await countLine().textContent()) === 'Showing 150 of 150');
    } finally {
      await page.setViewportSize(viewport);
    }
  });

  test('a sort keeps the focus on its button and the view in place, asks for no page, and a page that fails says the listing is incomplete', async () => {
    // Sizes fall as names rise: sorted by size, the first rows go to the end of those loaded.
    for (let i = 0; i < 150; i += 1) world.remoteFile(`beta/sorted/s-${String(i).padStart(3, '0')}.txt`, 'x'.repeat(200 - i));
    await page.locator('#file-tab-view .tab-new').click();
    await openRelationship('beta');
    await activeContent().locator('.file-entry[data-name="sorted"]').dblclick();
    await waitFor('the first page', async () => (await countLine().textContent()) === 'Showing 100 of 150');
    const listing = activeContent().locator('.tab-listing');
    const sortFocus = () => page.evaluate(() => document.activeElement?.closest('th')?.dataset.sort ?? null);
    const header = (field) => activeContent().locator(`th[data-sort="${field}"]`);
    await activeContent().locator('.file-entry[data-name="s-000.txt"]').click();
    await header('size').locator('button').click();
    await world.frames(page);
    assert.equal(await sortFocus(), 'size');
    assert.equal(await header('size').getAttribute('aria-sort'), 'ascending');
    assert.equal(await listing.evaluate((element) => element.scrollTop), 0, 'the view stays');
    // By the keyboard: Enter on the focused button turns the order.
    await page.keyboard.press('Enter');
    await world.frames(page);
    assert.equal(await sortFocus(), 'size');
    assert.equal(await header('size').getAttribute('aria-sort'), 'descending');
    assert.equal(browseRequests('sorted').length, 1, 'no page beyond the first is asked for');
    await header('name').locator('button').click();
    assert.equal(await header('name').getAttribute('aria-sort'), 'ascending');

    // The server stops before the rest is read: the count line says the listing is incomplete
    // and why, and Try again reads it once the server is back.
    await world.remote.stop();
    try {
      await listing.evaluate((element) => { element.scrollTop = element.scrollHeight; });
      const incomplete = activeContent().locator('.listing-incomplete');
      await incomplete.waitFor();
      assert.match(await incomplete.textContent(), /^The listing is incomplete: the rest could not be loaded \(.+\)\. Try again$/);
      assert.equal(await countLine().textContent(), 'Showing 100 of 150');
    } finally {
      await world.startRemote();
    }
    await activeContent().locator('.listing-retry').focus();
    await page.keyboard.press('Enter');
    await waitFor('the rest of the folder', async () => (await countLine().textContent()) === 'Showing 150 of 150');
    assert.equal(await activeContent().locator('.listing-incomplete').count(), 0);
    await page.locator('#file-tab-view .tab.active .tab-close').click();
  });

  test('a double-click opens a folder far down the list; the preview resizes by keyboard; a small window keeps the columns and some rows', async () => {
    for (let i = 0; i < 20; i += 1) world.remoteFile(`beta/many/d-${String(i).padStart(2, '0')}/inside.txt`, 'inside');
    for (let i = 0; i < 5; i += 1) world.remoteFile(`beta/many/f-${i}.txt`, `file ${i}`);
    await page.locator('#file-tab-view .tab-new').click();
    await openRelationship('beta');
    await activeContent().locator('.file-entry[data-name="many"]').dblclick();
    await activeContent().locator('.file-entry[data-name="d-12"]').dblclick();
    await activeContent().locator('.breadcrumb-segment[data-path="/many/d-12/"]').waitFor();
    await activeContent().locator('.file-entry[data-name="inside.txt"]').waitFor();
    await activeContent().locator('.breadcrumb-segment[data-path="/many/"]').click();

    // The preview's edge is a separator that the arrows move.
    await activeContent().locator('.file-entry[data-name="f-0.txt"]').click();
    const panel = activeContent().locator('.preview-panel:not(.hidden)');
    await panel.waitFor();
    const handle = panel.locator('.preview-resize-handle');
    assert.equal(await handle.getAttribute('role'), 'separator');
    assert.equal(await handle.getAttribute('aria-label'), 'Resize preview');
    const height = () => panel.evaluate((element) => Math.round(element.getBoundingClientRect().height));
    await handle.focus();
    await page.keyboard.press('Home');
    assert.equal(await height(), 150);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await height(), 190);
    assert.equal(Number(await handle.getAttribute('aria-valuenow')), 190);
    await page.keyboard.press('PageDown');
    assert.equal(await height(), 150);
    assertNoViolations(await runAxe(page, { include: 'zelk-file-browser' }), 'the preview and its handle');
    await page.keyboard.press('End');
    assert.ok(await height() > 190);

    // Small windows: no sideways scroll to reach Modified, and the listing keeps rows beside
    // an open preview (the preview gives way first).
    const viewport = page.viewportSize();
    try {
      for (const size of [{ width: 1200, height: 850 }, { width: 900, height: 650 }]) {
        await page.setViewportSize(size);
        await world.frames(page);
        const look = await activeContent().locator('.tab-listing').evaluate((element) => {
          const modified = element.querySelector('th[data-sort="updated_at"]').getBoundingClientRect();
          const box = element.getBoundingClientRect();
          return { sideways: element.scrollWidth - element.clientWidth, modifiedRight: modified.right, right: box.right, height: element.clientHeight };
        });
        assert.ok(look.sideways <= 0, `${size.width}: no sideways scroll (${JSON.stringify(look)})`);
        assert.ok(look.modifiedRight <= look.right, `${size.width}: Modified is in view`);
        assert.ok(look.height >= 150, `${size.width}: the listing keeps a few rows beside the preview (${look.height} px)`);
        await screenshot(page, `files-preview-${size.width}`);
        await activeContent().locator('.preview-panel button[data-action="close-preview"]').click();
        await screenshot(page, `files-list-${size.width}`);
        await activeContent().locator('.view-toggle [data-view="grid"]').click();
        await screenshot(page, `files-grid-${size.width}`);
        await activeContent().locator('.view-toggle [data-view="list"]').click();
        await activeContent().locator('.file-entry[data-name="f-0.txt"]').click();
        await panel.waitFor();
      }
    } finally {
      await page.setViewportSize(viewport);
      await page.locator('#file-tab-view .tab.active .tab-close').click();
    }
  });

  test('sync dots follow the client records after a real pass, which reloads the tab', async () => {
    await page.locator('#file-tab-view .tab').first().click();
    await activeContent().locator('.file-entry[data-name="notes.txt"]').waitFor();
    const dot = (name) => activeContent().locator(`.file-entry[data-name="${name}"] .zelk-sync-dot`);
    assert.equal(await dot('notes.txt').getAttribute('title'), 'Only on the server');
    const loadsBefore = browseRequests(world.relationships.alpha).length;
    const pass = await world.api('POST', `/api/v1/sync/${world.relationships.alpha}/trigger`);
    assert.equal(pass.status, 200, pass.text);
    await waitFor('the reload after the pass', () => browseRequests(world.relationships.alpha).length > loadsBefore);
    await waitFor('the synced dot', async () => (await dot('notes.txt').getAttribute('title')) === 'Synced');
    assert.match(await dot('notes.txt').getAttribute('class'), /zelk-sync-dot--synced/);
    assert.equal(await dot('readme.md').getAttribute('aria-label'), 'Synced');
  });

  test('a delete on the server that this side keeps drops its row and its preview, and a stale row is not previewed from its copy', async () => {
    // Deletions are not carried to this side in the world's relationships: the pass keeps the
    // local copies and changes no file here.
    const trigger = async () => assert.equal((await world.api('POST', `/api/v1/sync/${world.relationships.alpha}/trigger`)).status, 200);
    world.remoteFile('alpha/doomed.txt', 'doomed');
    world.remoteFile('alpha/stale.txt', 'stale');
    await trigger();
    const row = (name) => activeContent().locator(`.file-entry[data-name="${name}"]`);
    await row('stale.txt').waitFor();
    await row('doomed.txt').click();
    const panel = activeContent().locator('.preview-panel');
    await panel.locator('zelk-preview-text').waitFor();
    assert.equal(await panel.locator('.preview-title').inputValue(), 'doomed.txt');

    rmSync(world.path('remote', 'alpha', 'doomed.txt'));
    await trigger();
    await waitFor('the row gone', async () => (await row('doomed.txt').count()) === 0);
    await waitFor('the preview closed', () => panel.evaluate((element) => element.classList.contains('hidden')));
    assert.ok(existsSync(world.path('local', 'alpha', 'doomed.txt')), 'the local copy stays');

    // A rename of a file the server lost since its preview opened says why it failed, and the
    // row goes.
    world.remoteFile('alpha/moving.txt', 'moving');
    await trigger();
    await row('moving.txt').click();
    const title = panel.locator('.preview-title');
    await waitFor('the preview of moving.txt', async () => (await title.inputValue()) === 'moving.txt'
      && (await panel.locator('zelk-preview-text').count()) === 1);
    rmSync(world.path('remote', 'alpha', 'moving.txt'));
    await title.fill('moved.txt');
    await title.press('Enter');
    await world.waitForToast(page, /^Rename failed: .*HTTP 404/);
    await waitFor('the lost row gone', async () => (await row('moving.txt').count()) === 0);

    // Gone on the server with no pass since: the row still stands, and choosing it by the
    // keyboard tells that the file is gone rather than showing the local copy.
    rmSync(world.path('remote', 'alpha', 'stale.txt'));
    await row('stale.txt').focus();
    await page.keyboard.press('Enter');
    await world.waitForToast(page, /"stale\.txt" is no longer on the server/);
    await waitFor('the stale row gone', async () => (await row('stale.txt').count()) === 0);
    assert.ok(await panel.evaluate((element) => element.classList.contains('hidden')), 'no preview of the copy');
  });

  test('banners: a stopped server, an internal error, a refusal and a local server out of reach', async () => {
    const content = activeContent();
    const reload = () => content.locator('.breadcrumb-segment[data-path="/"]').click();
    await world.remote.stop();
    await reload();
    const banner = content.locator('.tab-listing zelk-info-box');
    await banner.waitFor();
    assert.match(await banner.textContent(), /Cannot reach the server\./);

    // The Files page shown again retries a tab that could not reach its server.
    await world.startRemote();
    await browser().evaluate((element) => element.refresh());
    await content.locator('.file-entry[data-name="notes.txt"]').waitFor();

    const cases = [
      { answer: { status: 502, body: { error: 'engine failed for /alpha/: boom', category: 'upstream_server' } },
        text: /The server reported an internal error\..*Error: engine failed/ },
      { answer: { status: 502, body: { error: 'bad', category: 'upstream_protocol' } }, text: /unexpected response/ },
      { answer: { status: 404, body: { error: 'engine refused /alpha/: 404', category: 'upstream_rejected' } },
        text: /^This directory is empty\.$/ },
      { answer: { status: 404, body: { error: 'relationship not found: x', category: 'not_found' } }, text: /Couldn’t load this folder\./ },
      { answer: 'abort', text: /Couldn’t load this folder\..*Error: / },
    ];
    for (const c of cases) {
      await page.route('**/api/v1/browse/**', (route) => (c.answer === 'abort'
        ? route.abort()
        : route.fulfill({ status: c.answer.status, contentType: 'application/json', body: JSON.stringify(c.answer.body) })));
      await reload();
      await waitFor(`the text for ${c.text}`, async () => c.text.test(await content.locator('.tab-listing').textContent()));
      await page.unroute('**/api/v1/browse/**');
    }
    await reload();
    await content.locator('.file-entry[data-name="notes.txt"]').waitFor();
  });

  test('a worker that cannot load leaves the folder to be read by the page, with no failure shown', async () => {
    const content = activeContent();
    await page.route('**/json-worker.js', (route) => route.abort());
    try {
      await page.reload();
      await world.mountFiles(page);
      await page.locator('#file-tab-view .tab.active').waitFor();
      await content.locator('.file-entry[data-name="notes.txt"]').waitFor();
      assert.doesNotMatch(await content.locator('.tab-listing').textContent(), /Couldn’t load this folder/);
    } finally {
      await page.unroute('**/json-worker.js');
    }
  });

  test('a sync event with no file changed asks for nothing; the next one with changes reloads once', async () => {
    const loadsBefore = browseRequests(world.relationships.alpha).length;
    assert.equal((await world.api('POST', `/api/v1/sync/${world.relationships.alpha}/trigger`)).status, 200);
    world.remoteFile('alpha/later.txt', 'later');
    assert.equal((await world.api('POST', `/api/v1/sync/${world.relationships.alpha}/trigger`)).status, 200);
    // Events arrive in order: once the second one's reload shows the new file, the first
    // one has been handled too.
    await activeContent().locator('.file-entry[data-name="later.txt"]').waitFor();
    assert.equal(browseRequests(world.relationships.alpha).length - loadsBefore, 1);
  });
});
