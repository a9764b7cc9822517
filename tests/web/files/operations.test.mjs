// What the Files page changes on the server: uploads by button and by a dropped folder with
// progress and Cancel, New Folder, rename, the three ways to delete, cut, copy, paste and links,
// a paste refused across relationships, undelete, and a snapshot restored after a safety one.
import assert from 'node:assert/strict';
import { existsSync, lstatSync, readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { FilesWorld, filesPage, waitFor } from './files-world.mjs';

const world = new FilesWorld();
let page;
const { content, row, openTab, goTo } = filesPage(() => page);
let requests;

const remote = (relative) => world.path('remote', relative);
const gone = (name) => waitFor(`${name} to leave the listing`, async () => (await row(name).count()) === 0);

before(async () => {
  await world.start();
  for (const name of ['a.txt', 'b.txt', 'c.txt', 'x.txt', 'y.txt']) world.remoteFile(`alpha/${name}`, `content of ${name}`);
  world.remoteFile('alpha/dest/keep.txt', 'keep');
  world.remoteFile('alpha/links/keep.txt', 'keep');
  world.remoteFile('beta/other.txt', 'other');
  world.remoteFile('alpha/.zelkon-config/indexes.json', JSON.stringify({ version: 2 }));
  page = await world.openFiles();
  requests = world.watchRequests(page);
  await openTab('beta');
  await openTab('alpha');
});

after(async () => {
  await world.close();
});

describe('file operations', () => {
  test('Upload by button sends each file whatever its size, a refused one fails alone with the server\'s reason, and a pull brings them to disk', async () => {
    // Larger than any request body the local API reads whole: file bodies stream through.
    const big = Buffer.alloc(5 * 1024 * 1024 + 17);
    for (let i = 0; i < big.length; i += 1) big[i] = (i * 31) % 251;
    await content().locator('input.upload-input').setInputFiles([
      { name: 'up1.txt', mimeType: 'text/plain', buffer: Buffer.from('first upload') },
      { name: 'big.bin', mimeType: 'application/octet-stream', buffer: big },
      // A folder holds that name on the server, which refuses the file.
      { name: 'dest', mimeType: 'text/plain', buffer: Buffer.from('not a folder') },
      { name: 'up2.txt', mimeType: 'text/plain', buffer: Buffer.from('second upload') },
    ]);
    const panel = content().locator('.upload-progress');
    await waitFor('the finished panel', async () => (await panel.locator('.upload-progress-title').textContent()) === 'Upload complete');
    assert.equal(await panel.locator('.upload-progress-meta').textContent(), '3 files uploaded \u00B7 1 failed');
    const failure = await world.waitForToast(page, /^Upload failed for dest: /);
    assert.equal(failure.type, 'error');
    // The reason is the server's, said once.
    assert.match(failure.message, /is a directory/);
    assert.equal(failure.message.match(/failed/gi).length, 1, failure.message);
    assert.equal(readFileSync(remote('alpha/up1.txt'), 'utf8'), 'first upload');
    assert.equal(readFileSync(remote('alpha/up2.txt'), 'utf8'), 'second upload');
    assert.ok(readFileSync(remote('alpha/big.bin')).equals(big), 'the large file arrived whole');
    await row('up2.txt').waitFor();

    assert.equal((await world.api('POST', `/api/v1/sync/${world.relationships.alpha}/trigger`)).status, 200);
    assert.equal(readFileSync(world.path('local', 'alpha', 'up1.txt'), 'utf8'), 'first upload');
  });

  test('a dropped folder uploads with its paths, shows progress, and Cancel stops after the file in flight', async () => {
    let release;
    const held = new Promise((done) => { release = done; });
    // The fourth file is known by its own path: the relationship's id in the same URL is random
    // hex, and held "f03" in about one run of two hundred, which held the first file instead.
    const isFourth = (request) => request.method() === 'PUT'
      && decodeURIComponent(new URL(request.url()).pathname).endsWith('/photos/f03.txt');
    await page.route('**/api/v1/files/**', async (route) => {
      if (isFourth(route.request())) await held;
      await route.continue();
    });
    const dropped = page.evaluate(() => {
      const file = (name) => ({ isFile: true, name, file: (ok) => ok(new File([`bytes of ${name}`], name, { type: 'text/plain' })) });
      const children = [];
      for (let i = 0; i < 10; i += 1) children.push(file(`f${String(i).padStart(2, '0')}.txt`));
      const batches = [children.slice(0, 6), children.slice(6), []];
      const empty = { isDirectory: true, name: 'empty', createReader: () => ({ readEntries: (ok) => ok([]) }) };
      batches[1].push(empty);
      const folder = { isDirectory: true, name: 'photos', createReader: () => ({ readEntries: (ok) => ok(batches.shift() || []) }) };
      const transfer = { types: ['Files'], items: [{ webkitGetAsEntry: () => folder }], files: [] };
      const listing = document.querySelector('zelk-file-browser .tab-content:not(.hidden) .tab-listing');
      for (const type of ['dragenter', 'dragover', 'drop']) {
        const event = new Event(type, { bubbles: true, cancelable: true });
        Object.defineProperty(event, 'dataTransfer', { value: { ...transfer, dropEffect: 'none' } });
        listing.dispatchEvent(event);
      }
    });
    await dropped;
    const panel = content().locator('.upload-progress');
    // A failure here must not leave the held upload and the route behind for the walks after it.
    let shown = '';
    try {
      await waitFor('the fourth file in flight', async () => {
        shown = `${await panel.locator('.upload-progress-title').textContent()} / ${await panel.locator('.upload-progress-filename').textContent()}`;
        return shown.endsWith(' / photos/f03.txt');
      });
    } catch (error) {
      release();
      await page.unroute('**/api/v1/files/**');
      throw new Error(`${error.message}; the panel showed "${shown}"`);
    }
    assert.equal(await panel.locator('.upload-progress-title').textContent(), 'Uploading 4 of 10');
    assert.match(await panel.locator('.upload-progress-count').textContent(), /^3 of 10 files complete$/);
    const width = await panel.locator('.upload-progress-bar-fill').evaluate((fill) => parseFloat(fill.style.width));
    assert.ok(width >= 25 && width <= 40, `bar at ${width}%`);
    // The hold on Cancel completed.
    await panel.locator('zelk-confirm-button').evaluate((button) => button.dispatchEvent(new CustomEvent('confirm', { bubbles: true })));
    release();
    await waitFor('the cancelled panel', async () => (await panel.locator('.upload-progress-title').textContent()) === 'Upload cancelled');
    assert.equal(await panel.locator('.upload-progress-count').textContent(), '4 files uploaded \u00B7 6 skipped');
    assert.equal(await panel.locator('.upload-progress-bar-fill').evaluate((fill) => fill.style.width), '40%');
    await page.unroute('**/api/v1/files/**');
    for (let i = 0; i < 10; i += 1) {
      assert.equal(existsSync(remote(`alpha/photos/f0${i}.txt`)), i < 4, `photos/f0${i}.txt`);
    }
    assert.equal(existsSync(remote('alpha/photos/empty')), false);
  });

  test('New Folder makes an empty folder on the server', async () => {
    await content().locator('.new-folder-button').click();
    const name = page.locator('zelk-modal input.new-folder-name');
    await name.waitFor();
    await name.fill('  made  ');
    await name.press('Enter');
    await row('made').waitFor();
    assert.equal(lstatSync(remote('alpha/made')).isDirectory(), true);
    assert.equal(await page.locator('zelk-modal').count(), 0);
  });

  test('rename in the preview title', async () => {
    await row('a.txt').click();
    const title = content().locator('input.preview-title');
    await title.waitFor();
    assert.equal(await title.inputValue(), 'a.txt');
    await title.fill('a-renamed.txt');
    await title.press('Enter');
    await row('a-renamed.txt').waitFor();
    assert.equal(readFileSync(remote('alpha/a-renamed.txt'), 'utf8'), 'content of a.txt');
    assert.equal(existsSync(remote('alpha/a.txt')), false);
  });

  test('delete by holding the preview button, by the Delete key and by the context menu', async () => {
    await row('a-renamed.txt').click();
    const hold = content().locator('.preview-delete-btn button');
    await hold.waitFor();
    const box = await hold.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await gone('a-renamed.txt');
    await page.mouse.up();
    assert.equal(existsSync(remote('alpha/a-renamed.txt')), false);

    await row('b.txt').click();
    await row('b.txt').focus();
    await page.keyboard.press('Delete');
    await gone('b.txt');
    assert.equal(existsSync(remote('alpha/b.txt')), false);

    await row('c.txt').click({ button: 'right' });
    await page.locator('.context-menu [data-context="delete-instant"]').click();
    await gone('c.txt');
    assert.equal(existsSync(remote('alpha/c.txt')), false);
  });

  test('copy, cut, paste and paste as links', async () => {
    await row('x.txt').click();
    await page.keyboard.press('Control+c');
    await world.waitForToast(page, /^Files copied!$/);
    await row('dest').dblclick();
    await row('keep.txt').waitFor();
    await page.keyboard.press('Control+v');
    await row('x.txt').waitFor();
    await world.waitForToast(page, /^Files pasted!$/);
    assert.equal(readFileSync(remote('alpha/dest/x.txt'), 'utf8'), 'content of x.txt');
    assert.equal(existsSync(remote('alpha/x.txt')), true);

    await goTo('/');
    await row('y.txt').click({ button: 'right' });
    await page.locator('.context-menu [data-context="cut"]').click();
    await waitFor('the cut mark', async () => /cut-row/.test(await row('y.txt').getAttribute('class')));
    await row('dest').dblclick();
    await row('keep.txt').waitFor();
    await content().locator('.header-paste-btn').click();
    await row('y.txt').waitFor();
    assert.equal(existsSync(remote('alpha/y.txt')), false);
    assert.equal(readFileSync(remote('alpha/dest/y.txt'), 'utf8'), 'content of y.txt');

    await goTo('/');
    await row('x.txt').click();
    await page.keyboard.press('Control+c');
    await row('links').dblclick();
    await row('keep.txt').waitFor();
    await page.keyboard.press('Control+Shift+V');
    await world.waitForToast(page, /^Symlinks created!$/);
    assert.equal(lstatSync(remote('alpha/links/x.txt')).isSymbolicLink(), true);
    await goTo('/');
  });

  test('a paste into another relationship is refused and copies nothing', async () => {
    await row('x.txt').click();
    await page.keyboard.press('Control+c');
    await page.locator('#file-tab-view .tab').first().click();
    await content().locator('.file-entry[data-name="other.txt"]').waitFor();
    const copiesBefore = requests.filter((r) => r.path.endsWith('/copy')).length;
    await page.locator('zelk-file-browser').focus();
    await page.keyboard.press('Control+v');
    const refusal = await world.waitForToast(page, /another sync relationship/);
    assert.equal(refusal.type, 'error');
    assert.equal(requests.filter((r) => r.path.endsWith('/copy')).length, copiesBefore);
    assert.equal(existsSync(remote('beta/x.txt')), false);
    await page.locator('#file-tab-view .tab').nth(1).click();
    await row('x.txt').waitFor();
  });

  test('deleted files are listed with hidden files, previewed and undeleted', async () => {
    await content().locator('.toggle-hidden-btn').click();
    const deleted = content().locator('.file-entry[data-deleted="true"][data-name="b.txt"]');
    await deleted.waitFor();
    assert.match(await deleted.textContent(), /Deleted /);
    await deleted.click();
    const preview = content().locator('.preview-panel');
    await waitFor('the deleted preview', async () => /^Deleted \u00B7 /.test(await preview.locator('.preview-meta').textContent()));
    assert.equal(await preview.locator('input.preview-title').getAttribute('readonly'), '');
    await content().locator('.selection-restore').click();
    await world.waitForToast(page, /^Restored 1 file$/);
    await row('b.txt').waitFor();
    assert.equal(readFileSync(remote('alpha/b.txt'), 'utf8'), 'content of b.txt');
    await content().locator('.toggle-hidden-btn').click();
  });

  test('configuration editors add to their file and leave an unreadable one alone', async () => {
    await content().locator('.toggle-hidden-btn').click();
    await row('.zelkon-config').dblclick();
    const addIndex = async (name) => {
      await content().locator('.config-action-btn[data-action="add-index"]').click();
      const field = page.locator('zelk-modal #config-index-name');
      await field.waitFor();
      await field.fill(name);
      await field.press('Enter');
    };
    await addIndex('email');
    await world.waitForToast(page, /^Index "email" added$/);
    await waitFor('the modal to close', async () => (await page.locator('zelk-modal').count()) === 0);
    await addIndex('email');
    await waitFor('the second entry', () => JSON.parse(readFileSync(remote('alpha/.zelkon-config/indexes.json'), 'utf8')).indexes?.length === 2);
    const saved = JSON.parse(readFileSync(remote('alpha/.zelkon-config/indexes.json'), 'utf8'));
    assert.deepEqual(saved, { version: 2, indexes: [{ name: 'email', type: 'string' }, { name: 'email', type: 'string' }] });

    // A read that fails for another reason than a missing file stops the editor.
    const before = readFileSync(remote('alpha/.zelkon-config/indexes.json'), 'utf8');
    const indexFile = (url) => url.pathname.endsWith('indexes.json');
    await page.route(indexFile, (route) => (route.request().method() === 'GET'
      ? route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"engine failed","category":"upstream_server"}' })
      : route.continue()));
    await addIndex('name');
    await world.waitForToast(page, /^Failed to save index: engine failed$/);
    assert.equal(await page.locator('zelk-modal').count(), 1, 'the dialog stays');
    assert.equal(readFileSync(remote('alpha/.zelkon-config/indexes.json'), 'utf8'), before);
    await page.unroute(indexFile);
    await page.locator('zelk-modal .modal-cancel').click();

    // A missing file is started afresh.
    await content().locator('.config-action-btn[data-action="add-parser"]').click();
    await page.locator('zelk-modal #config-parser-type').fill('application/pdf');
    await page.locator('zelk-modal #config-parser-path').fill('/parsers/pdf');
    await page.locator('zelk-modal .modal-save').click();
    await world.waitForToast(page, /^Parser for "application\/pdf" added$/);
    assert.deepEqual(JSON.parse(readFileSync(remote('alpha/.zelkon-config/parsers.json'), 'utf8')), { 'application/pdf': '/parsers/pdf' });
    await goTo('/');
    await content().locator('.toggle-hidden-btn').click();
  });

  test('a folder snapshot is restored after a safety snapshot', async () => {
    const made = await world.api('POST', `/api/v1/snapshots/${world.relationships.alpha}`, { name: 'before-change' });
    assert.ok(made.status < 300, made.text);
    world.remoteFile('alpha/dest/keep.txt', 'changed');
    // The snapshots must differ in their millisecond time stamps to be told apart by age.
    for (const start = Date.now(); Date.now() < start + 3;);
    const later = await world.api('POST', `/api/v1/snapshots/${world.relationships.alpha}`, { name: 'after-change' });
    assert.ok(later.status < 300, later.text);
    await row('dest').click();
    const card = content().locator('zelk-snapshot-card[restorable][name="before-change"]');
    await card.waitFor();
    assert.equal(await content().locator('zelk-snapshot-card[current]').getAttribute('name'), 'after-change');
    await card.locator('zelk-confirm-button').evaluate((button) => button.dispatchEvent(new CustomEvent('confirm', { bubbles: true })));
    await world.waitForToast(page, /^Version restored$/);
    assert.equal(readFileSync(remote('alpha/dest/keep.txt'), 'utf8'), 'keep');
    const snapshots = await world.api('GET', `/api/v1/snapshots/${world.relationships.alpha}`);
    assert.ok(snapshots.json.items.some((s) => /^auto-pre-restore \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/.test(s.name)),
      JSON.stringify(snapshots.json.items));
  });
});
