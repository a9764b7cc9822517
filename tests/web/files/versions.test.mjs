// A file's version history on the real client and the stand-in: the versions the server lists
// become cards newest first, an older one is previewed from the server's snapshot, and holding
// its Restore (by keyboard) brings it back after a safety snapshot that the server keeps with
// the content from before the restore.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { assertNoViolations, runAxe, screenshot } from '../support/harness.mjs';
import { FilesWorld, waitFor } from './files-world.mjs';

const world = new FilesWorld();
let page;
const snapshots = {};

const content = () => page.locator('zelk-file-browser .tab-content:not(.hidden)');
const cards = () => content().locator('.preview-versions zelk-snapshot-card');

async function snapshot(name) {
  const made = await world.api('POST', `/api/v1/snapshots/${world.relationships.alpha}`, { name });
  assert.ok(made.status < 300, made.text);
  snapshots[name] = made.json.id;
}

async function remoteJson(path) {
  const answer = await fetch(`${world.remoteUrl}${path}`);
  assert.equal(answer.status, 200, path);
  return answer.json();
}

before(async () => {
  await world.start();
  world.remoteFile('alpha/notes.txt', 'first words');
  await snapshot('one');
  world.remoteFile('alpha/other.txt', 'unrelated');
  await snapshot('two');
  world.remoteFile('alpha/notes.txt', 'second words!');
  await snapshot('three');
  page = await world.openFiles();
  await page.locator('.relationship-card[data-name="alpha"]').click();
  await content().locator('.file-entry[data-name="notes.txt"]').waitFor();
});

after(async () => {
  await world.close();
});

describe('version history', () => {
  test('the versions of a file are listed newest first and an older one is restored after a safety snapshot', async () => {
    await content().locator('.file-entry[data-name="notes.txt"]').click();
    await waitFor('two version cards', async () => (await cards().count()) === 2);
    const expected = [
      { name: 'three', change: 'modified', size: '13 B', current: true, restorable: false },
      { name: 'one', change: 'added', size: '11 B', current: false, restorable: true },
    ];
    for (const [index, want] of expected.entries()) {
      const card = cards().nth(index);
      const shown = await card.evaluate((element) => ({
        name: element.getAttribute('name'),
        id: element.getAttribute('snapshot-id'),
        change: element.getAttribute('change-type'),
        size: element.getAttribute('size'),
        current: element.hasAttribute('current'),
        restorable: element.hasAttribute('restorable'),
        hash: element.getAttribute('content-hash'),
        date: element.getAttribute('date'),
      }));
      assert.deepEqual({ ...shown, hash: undefined, date: undefined },
        { ...want, id: snapshots[want.name], hash: undefined, date: undefined }, want.name);
      assert.match(shown.hash, /^[0-9a-f]{64}$/, want.name);
      assert.match(shown.date, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d$/, want.name);
    }
    assertNoViolations(await runAxe(page, { include: 'zelk-file-browser' }), 'the version list');
    await screenshot(page, 'files-versions');

    // Choosing the older card previews its content, read from the server's snapshot.
    await cards().nth(1).locator('.snapshot-card-name').click();
    await waitFor('the older text', async () => /first words/.test(await content().locator('.preview-content').textContent()));
    assert.equal(await content().locator('.preview-meta').textContent(), `Viewing snapshot: ${snapshots.one}`);
    assert.equal(await cards().nth(1).getAttribute('current'), '');
    assert.equal(await cards().nth(0).getAttribute('current'), null);

    // The hold by keyboard: Space on the older card's Restore for its whole duration. The
    // restore itself is held back: until it has run, the button says so and claims no success.
    let release;
    const held = new Promise((done) => { release = done; });
    const restoring = (url) => /\/api\/v1\/snapshots\/.+\/restore$/.test(url.pathname);
    await page.route(restoring, async (route) => {
      await held;
      await route.continue();
    });
    const restore = cards().nth(1).locator('.snapshot-card-restore-btn button');
    const label = () => restore.locator('.zelk-confirm-btn-label').textContent();
    try {
      const asked = page.waitForRequest((request) => restoring(new URL(request.url())));
      await restore.focus();
      await page.keyboard.down(' ');
      await asked;
      await page.keyboard.up(' ');
      assert.equal(await label(), 'Restoring\u2026');
      assert.equal((await world.toasts(page)).some((t) => /restored/i.test(t.message)), false);
      release();
      await world.waitForToast(page, /^Version restored$/);
      await waitFor('the success on the button', async () => (await label()) === 'Restored!');
    } finally {
      release();
      await page.unroute(restoring);
    }
    assert.equal(readFileSync(world.path('remote', 'alpha', 'notes.txt'), 'utf8'), 'first words');

    // The server kept a safety snapshot, taken before the restore: it holds the replaced text.
    const listed = (await remoteJson('/versions/snapshots')).items;
    const safety = listed.filter((s) => /^auto-pre-restore \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/.test(s.name));
    assert.equal(safety.length, 1, JSON.stringify(listed));
    const kept = await fetch(`${world.remoteUrl}/files/alpha/notes.txt?version=${encodeURIComponent(safety[0].id)}`);
    assert.equal(await kept.text(), 'second words!');
  });
});
