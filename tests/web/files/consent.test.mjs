// Nothing on the server is replaced or deleted without the user's word: the local API refuses a
// rename, move or copy onto an existing name unless told how to proceed, the page asks once per
// batch (Replace, Keep both, Cancel), deletes of several items or a folder are confirmed, and
// every shortcut obeys the permissions its button does. Also: paste as links names the file on
// the server, the sync dots are judged against the records, deleted files are listed in their
// own folders, and the icons are drawn rather than typed.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { assertNoViolations, runAxe, screenshot } from '../support/harness.mjs';
import { FilesWorld, filesPage, waitFor } from './files-world.mjs';

const world = new FilesWorld();
let page;
const { content, row, openTab, goTo } = filesPage(() => page);
let requests;

const remote = (relative) => world.path('remote', relative);
const text = (relative) => readFileSync(remote(relative), 'utf8');
// The text, or null while the file is not there (for waits across a delete and a rename).
const textIfThere = (relative) => {
  try {
    return text(relative);
  } catch {
    return null;
  }
};
const conflictDialog = () => page.locator('zelk-modal:has(.conflict-text)');
const alpha = () => world.relationships.alpha;

async function reload() {
  await goTo('/');
}

// Counts the conflict dialogs the page opens from now on.
async function countDialogs() {
  await page.evaluate(() => {
    window.__conflictDialogs = 0;
    if (window.__conflictObserver) return;
    window.__conflictObserver = new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (node.nodeName === 'ZELK-MODAL' && node.querySelector('.conflict-replace')) window.__conflictDialogs += 1;
        }
      }
    });
    window.__conflictObserver.observe(document.body, { childList: true });
  });
  return () => page.evaluate(() => window.__conflictDialogs);
}

async function renameInTitle(from, to) {
  await row(from).click();
  const title = content().locator('input.preview-title');
  await waitFor(`the preview of ${from}`, async () => (await title.inputValue()) === from);
  await title.fill(to);
  await title.press('Enter');
}

before(async () => {
  await world.start();
  world.remoteFile('alpha/s4.txt', 'draft');
  world.remoteFile('alpha/precious.txt', 'precious');
  world.remoteFile('alpha/one.txt', 'new one');
  world.remoteFile('alpha/two.txt', 'new two');
  world.remoteFile('alpha/dest/one.txt', 'old one');
  world.remoteFile('alpha/dest/two.txt', 'old two');
  world.remoteFile('alpha/folder/inner.txt', 'inner');
  world.remoteFile('alpha/links/keep.txt', 'keep');
  world.remoteFile('alpha/sub/gone.txt', 'gone');
  world.remoteFile('alpha/sub/stay.txt', 'stay');
  world.remoteFile('alpha/a.txt', 'a');
  world.remoteFile('alpha/b.txt', 'b');
  page = await world.openFiles();
  requests = world.watchRequests(page);
  await openTab('alpha');
});

after(async () => {
  await world.close();
});

describe('nothing is replaced without consent', () => {
  test('the rename and copy routes refuse an existing destination with 409 and the names taken', async () => {
    const rename = await world.api('POST', `/api/v1/files/${alpha()}/rename`, { from: '/s4.txt', to: '/precious.txt' });
    assert.equal(rename.status, 409, rename.text);
    assert.equal(rename.json.error, 'destination exists: /precious.txt');
    assert.deepEqual(rename.json.conflicts, ['/precious.txt']);
    assert.equal(text('alpha/precious.txt'), 'precious');
    assert.equal(text('alpha/s4.txt'), 'draft');

    const copy = await world.api('POST', `/api/v1/files/${alpha()}/copy`, { paths: ['/one.txt', '/two.txt'], destination: '/dest' });
    assert.equal(copy.status, 409, copy.text);
    assert.equal(copy.json.error, 'destination exists: /dest/one.txt and 1 more');
    assert.deepEqual(copy.json.conflicts, ['/dest/one.txt', '/dest/two.txt']);
    assert.equal(text('alpha/dest/one.txt'), 'old one');

    const unknown = await world.api('POST', `/api/v1/files/${alpha()}/rename`, { from: '/s4.txt', to: '/precious.txt', on_conflict: 'overwrite' });
    assert.equal(unknown.status, 400, unknown.text);
    assert.equal(text('alpha/precious.txt'), 'precious');
  });

  test('a rename in the preview title asks: Cancel keeps both, Keep both picks a free name, Replace keeps the old file among the deleted', async () => {
    const dialogs = await countDialogs();
    await renameInTitle('s4.txt', 'precious.txt');
    await conflictDialog().locator('.conflict-replace').waitFor();
    assertNoViolations(await runAxe(page, { include: 'zelk-modal' }), 'the conflict dialog');
    await screenshot(page, 'conflict-dialog');
    assert.match(await conflictDialog().locator('.conflict-text').textContent(), /^"precious\.txt" is already here\.$/);
    await page.keyboard.press('Escape');
    await waitFor('the dialog to close', async () => (await conflictDialog().count()) === 0);
    assert.equal(await content().locator('input.preview-title').inputValue(), 's4.txt');
    assert.equal(text('alpha/precious.txt'), 'precious');
    assert.equal(text('alpha/s4.txt'), 'draft');

    // Keep both is focused: Enter takes it.
    await renameInTitle('s4.txt', 'precious.txt');
    await conflictDialog().locator('.conflict-replace').waitFor();
    await page.keyboard.press('Enter');
    await row('precious (2).txt').waitFor();
    assert.equal(text('alpha/precious (2).txt'), 'draft');
    assert.equal(text('alpha/precious.txt'), 'precious');
    assert.equal(existsSync(remote('alpha/s4.txt')), false);

    await renameInTitle('precious (2).txt', 'precious.txt');
    await conflictDialog().locator('.conflict-replace').click();
    // Replace deletes the old file first (to keep it among the deleted) and then renames: in
    // between the name is briefly free.
    await waitFor('the replaced file', () => textIfThere('alpha/precious.txt') === 'draft');
    await waitFor('the old name to leave', async () => (await row('precious (2).txt').count()) === 0);
    const deleted = await world.api('GET', `/api/v1/browse/${alpha()}/deleted?path=/`);
    assert.ok(deleted.json.items.some((item) => item.path === '/precious.txt'), deleted.text);
    assert.equal(await dialogs(), 3);
  });

  test('a paste asks once for the whole batch', async () => {
    const dialogs = await countDialogs();
    await row('one.txt').click();
    await row('two.txt').click({ modifiers: ['Control'] });
    await page.keyboard.press('Control+c');
    await row('dest').dblclick();
    await row('one.txt').waitFor();
    await page.keyboard.press('Control+v');
    await conflictDialog().locator('.conflict-replace').waitFor();
    assert.match(await conflictDialog().locator('.conflict-text').textContent(), /^2 items with these names are already here: one\.txt, two\.txt\.$/);
    await conflictDialog().locator('.conflict-keep-both').click();
    await world.waitForToast(page, /^Files pasted!$/);
    assert.equal(text('alpha/dest/one (2).txt'), 'new one');
    assert.equal(text('alpha/dest/two (2).txt'), 'new two');
    assert.equal(text('alpha/dest/one.txt'), 'old one');
    assert.equal(text('alpha/dest/two.txt'), 'old two');
    assert.equal(await dialogs(), 1);

    // Cut and paste moves one at a time, and still asks once.
    await reload();
    await row('one.txt').click();
    await row('two.txt').click({ modifiers: ['Control'] });
    await page.keyboard.press('Control+x');
    await row('dest').dblclick();
    await row('one (2).txt').waitFor();
    await page.keyboard.press('Control+v');
    await conflictDialog().locator('.conflict-replace').click();
    await waitFor('the second paste', async () => (await world.toasts(page)).filter((t) => t.message === 'Files pasted!').length === 2);
    assert.equal(text('alpha/dest/one.txt'), 'new one');
    assert.equal(text('alpha/dest/two.txt'), 'new two');
    assert.equal(existsSync(remote('alpha/one.txt')), false);
    assert.equal(await dialogs(), 2);
    const deleted = await world.api('GET', `/api/v1/browse/${alpha()}/deleted?path=/dest`);
    assert.deepEqual(deleted.json.items.map((item) => item.path).sort(), ['/dest/one.txt', '/dest/two.txt']);

  });

  test('answering the delete question by its buttons hands the focus back to the row it was asked from', async () => {
    await reload();
    for (const name of ['a.txt', 'b.txt']) await row(name).click({ modifiers: ['Control'] });
    await page.keyboard.press('Delete');
    await page.locator('zelk-modal .confirm-cancel').click();
    await waitFor('the question to close', async () => (await page.locator('zelk-modal').count()) === 0);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset?.name), 'b.txt');
    assert.equal(existsSync(remote('alpha/a.txt')), true);
  });

  test('a delete of several items or of a folder asks first; one file goes at once', async () => {
    await reload();
    await row('a.txt').click();
    await row('b.txt').click({ modifiers: ['Control'] });
    await row('b.txt').focus();
    await page.keyboard.press('Delete');
    const confirm = page.locator('zelk-modal .confirm-ok');
    await confirm.waitFor();
    assert.match(await page.locator('zelk-modal .confirm-modal-text').textContent(), /^Delete 2 items\?/);
    await page.keyboard.press('Escape');
    await waitFor('the confirmation to close', async () => (await confirm.count()) === 0);
    assert.equal(existsSync(remote('alpha/a.txt')), true);
    assert.equal(existsSync(remote('alpha/b.txt')), true);
    await row('b.txt').focus();
    await page.keyboard.press('Delete');
    await confirm.click();
    await waitFor('both to go', async () => (await row('a.txt').count()) + (await row('b.txt').count()) === 0);
    assert.equal(existsSync(remote('alpha/a.txt')), false);
    assert.equal(existsSync(remote('alpha/b.txt')), false);

    // A folder by the context menu, from the keyboard.
    await row('folder').click();
    await row('folder').focus();
    await page.keyboard.press('Shift+F10');
    await page.locator('.context-menu [data-context="delete-instant"]').waitFor();
    await page.keyboard.press('End');
    await page.locator('.context-menu [data-context="delete-instant"]').focus();
    await page.keyboard.press('Enter');
    await confirm.waitFor();
    assert.match(await page.locator('zelk-modal .confirm-modal-text').textContent(), /the folder "folder" and everything in it/);
    await page.locator('zelk-modal .confirm-cancel').click();
    assert.equal(existsSync(remote('alpha/folder/inner.txt')), true);
  });

  test('with read-only rights no shortcut deletes, cuts or pastes', async () => {
    await reload();
    // The rights the server gave with the listing, as a read-only share gives them.
    const grant = (rights) => page.evaluate((value) => {
      const browser = document.querySelector('zelk-file-browser');
      for (const entry of browser._activeTab().entries) entry.effective_permissions = value;
    }, rights);
    await grant('-r--l---');
    try {
      await row('precious.txt').click();
      await content().locator('input.preview-title').waitFor();
      assert.equal(await content().locator('.preview-delete-btn').count(), 0);
      const before = requests.length;
      await page.evaluate(() => sessionStorage.setItem('zelkon-clipboard', JSON.stringify({
        mode: 'copy', paths: ['/dest/one.txt'], scope: document.querySelector('zelk-file-browser')._clipboardScope(),
      })));
      await row('precious.txt').focus();
      await page.keyboard.press('Delete');
      await page.keyboard.press('Control+x');
      await page.keyboard.press('Control+v');
      await page.keyboard.press('Control+Shift+V');
      await row('precious.txt').click({ button: 'right' });
      await page.locator('.context-menu').waitFor();
      assert.deepEqual(await page.locator('.context-menu [data-context]').evaluateAll((items) => items.map((i) => i.dataset.context)), ['preview', 'copy']);
      await page.keyboard.press('Escape');
      await world.frames(page);
      const writes = requests.slice(before).filter((r) => r.method !== 'GET');
      assert.deepEqual(writes, []);
      assert.equal(await page.locator('zelk-modal').count(), 0);
      assert.equal(existsSync(remote('alpha/precious.txt')), true);
      assert.equal(existsSync(remote('alpha/precious (2).txt')), false);
      assert.equal(await page.evaluate(() => JSON.parse(sessionStorage.getItem('zelkon-clipboard')).mode), 'copy', 'nothing was cut');
    } finally {
      await page.evaluate(() => sessionStorage.removeItem('zelkon-clipboard'));
      await reload();
    }
  });

  test('paste as links stores a target under the relationship\'s root', async () => {
    await row('precious.txt').click();
    await page.keyboard.press('Control+c');
    await row('links').dblclick();
    await row('keep.txt').waitFor();
    await page.keyboard.press('Control+Shift+V');
    await world.waitForToast(page, /^Symlinks created!$/);
    assert.equal(readlinkSync(remote('alpha/links/precious.txt')), '/alpha/precious.txt');
    await reload();
  });
});

describe('what the listing shows', () => {
  test('sync dots: pending push, pending pull, one side only, and a change the direction never carries', async () => {
    world.remoteFile('alpha/dots/pushed.txt', 'same');
    world.remoteFile('alpha/dots/pulled.txt', 'same');
    world.remoteFile('alpha/dots/kept.txt', 'same');
    assert.equal((await world.api('POST', `/api/v1/sync/${alpha()}/trigger`)).status, 200);
    writeFileSync(world.path('local', 'alpha', 'dots', 'pushed.txt'), 'edited here');
    world.remoteFile('alpha/dots/pulled.txt', 'edited there');
    world.remoteFile('alpha/dots/new.txt', 'only there');
    const statuses = async () => {
      const listing = await world.api('GET', `/api/v1/browse/${alpha()}/dots`);
      return Object.fromEntries(listing.json.entries.map((e) => [e.name, e.sync_status]));
    };
    assert.deepEqual(await statuses(), {
      'kept.txt': 'synced', 'new.txt': 'remote_only', 'pulled.txt': 'pending_pull', 'pushed.txt': 'pending_push',
    });
    await row('dots').dblclick();
    await row('pushed.txt').waitFor();
    assert.equal(await row('pushed.txt').locator('.zelk-sync-dot').getAttribute('aria-label'), 'Waiting to upload');
    assert.equal(await row('pulled.txt').locator('.zelk-sync-dot').getAttribute('aria-label'), 'Waiting to download');
    assert.equal(await row('new.txt').locator('.zelk-sync-dot').getAttribute('aria-label'), 'Only on the server');
    assert.equal(await row('kept.txt').locator('.zelk-sync-dot').getAttribute('aria-label'), 'Synced');

    const changed = await world.api('PATCH', `/api/v1/sync/${alpha()}`, { direction: 'pull_only' });
    assert.ok(changed.status < 300, changed.text);
    assert.equal((await statuses())['pushed.txt'], 'local_changed');
    await world.api('PATCH', `/api/v1/sync/${alpha()}`, { direction: 'bidirectional' });
    await reload();
  });

  test('deleted files are listed in their own folders only', async () => {
    assert.equal((await world.api('DELETE', `/api/v1/files/${alpha()}/sub/gone.txt`)).status, 200);
    await content().locator('.toggle-hidden-btn').click();
    await content().locator('.file-entry[data-deleted="true"]').first().waitFor();
    assert.equal(await content().locator('.file-entry[data-deleted="true"][data-name="gone.txt"]').count(), 0);
    assert.equal(await content().locator('.file-entry[data-deleted="true"][data-name="a.txt"]').count(), 1);
    try {
      await row('sub').focus();
      await page.keyboard.press('Enter');
      await row('stay.txt').waitFor();
      await content().locator('.file-entry[data-deleted="true"][data-name="gone.txt"]').waitFor();
      assert.equal(await content().locator('.file-entry[data-deleted="true"]').count(), 1);
    } finally {
      await content().locator('.toggle-hidden-btn').click();
      await reload();
    }
  });

  test('an empty folder, even one just made, offers Upload and New Folder', async () => {
    await reload();
    await content().locator('.new-folder-button').click();
    const name = page.locator('zelk-modal input.new-folder-name');
    await name.fill('fresh');
    await name.press('Enter');
    await row('fresh').dblclick();
    await content().locator('.tab-listing:not(.loading) .empty-state').waitFor();
    await content().locator('.upload-button').waitFor();
    assert.equal(await content().locator('.new-folder-button').count(), 1);
    await reload();
  });

  test('a file the server types only generically previews by its name', async () => {
    const types = await page.evaluate(async () => {
      const { previewTypeOf } = await import('/static/shared/components/file-browser/preview.js');
      return ['clip.mp4', 'clip.webm', 'take.wav', 'conf.yaml', 'run.sh', 'logo.svg', 'blob.bin', 'noext']
        .map((name) => previewTypeOf(name, 'application/octet-stream')).concat(previewTypeOf('a.mp4', 'text/plain'));
    });
    assert.deepEqual(types, ['video/mp4', 'video/webm', 'audio/wav', 'application/yaml', 'application/x-sh',
      'image/svg+xml', 'application/octet-stream', 'application/octet-stream', 'text/plain']);
  });

  test('icons are drawn: folders, files, links, the hidden-files toggle and the grid\'s folder cards', async () => {
    await reload();
    assert.equal(await row('dest').locator('.file-icon svg.icon-folder').count(), 1);
    assert.equal(await row('precious.txt').locator('.file-icon svg.icon-file').count(), 1);
    assert.equal(await content().locator('.toggle-hidden-btn svg.icon-eye').count(), 1);
    assert.equal(await content().locator('.toggle-hidden-btn').getAttribute('aria-label'), 'Show hidden and deleted files');
    const typed = await page.evaluate(() => /\p{Extended_Pictographic}/u.test(document.querySelector('zelk-file-browser').textContent));
    assert.equal(typed, false, 'no emoji left in the file browser');
    await screenshot(page, 'files-list-1200');
    await page.setViewportSize({ width: 900, height: 650 });
    await screenshot(page, 'files-list-900');
    await content().locator('.view-toggle [data-view="grid"]').click();
    await content().locator('.grid-card[data-name="dest"] svg.icon-folder').waitFor();
    await screenshot(page, 'files-grid-900');
    await page.setViewportSize({ width: 1200, height: 850 });
    await screenshot(page, 'files-grid-1200');
    assertNoViolations(await runAxe(page, { include: 'zelk-file-browser' }), 'the grid');
    await content().locator('.view-toggle [data-view="list"]').click();
    await row('dest').click();
    await content().locator('.directory-preview-icon svg.icon-folder').waitFor();
    await row('precious.txt').click();
    await content().locator('.preview-panel:not(.hidden)').waitFor();
    await screenshot(page, 'files-preview-1200');
    await page.setViewportSize({ width: 900, height: 650 });
    await screenshot(page, 'files-preview-900');
    assertNoViolations(await runAxe(page, { include: 'zelk-file-browser' }), 'the list with a preview');
    await page.setViewportSize({ width: 1200, height: 850 });
  });
});
