// The About page and its update flow on the real client. The client runs as a copy in the
// sandbox on a fixed port, trusts the stand-in update service's test key, and is offered a
// new build: a script that starts a copy of the client whose version text is another. Holding
// the button downloads it with progress in MB, the client relaunches into it, and the page
// reloads once the status answers the new version. A refused apply shows its status and
// gives the button back. Walked with the pointer and with the keyboard alone.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {chmodSync, copyFileSync, readFileSync, renameSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {after, before, test} from 'node:test';

import {assertNoPageErrors, hold, MODES, navigate, openApp, pageElement} from './walk.mjs';
import {CLIENT_BINARY, freePort, START_DEADLINE_MS, waitFor, World} from './world.mjs';

// Built beside the client: <build>/client/zelkon-client and <build>/tests/update-stand-in.
const UPDATE_STAND_IN = process.env.UPDATE_STAND_IN_BINARY ??
    join(dirname(dirname(CLIENT_BINARY)), 'tests', 'update-stand-in');
const OLD_VERSION = '0.1.0';
const NEW_VERSION = '0.2.0';

// A copy of the client that reports NEW_VERSION: the version text is the only literal of
// exactly these bytes, and the new one has the same length.
function clientWithNewVersion(target) {
  const bytes = readFileSync(CLIENT_BINARY);
  const old = Buffer.from(`\0${OLD_VERSION}\0`);
  const replacement = Buffer.from(`\0${NEW_VERSION}\0`);
  let count = 0;
  for (let at = bytes.indexOf(old); at !== -1; at = bytes.indexOf(old, at + 1)) {
    replacement.copy(bytes, at);
    count++;
  }
  assert.ok(count >= 1, 'the version text is in the client binary');
  writeFileSync(target, bytes);
  chmodSync(target, 0o755);
}

class UpdateStandIn {
  constructor(served, env) {
    this.log = '';
    this.process = spawn(
        UPDATE_STAND_IN,
        [
          '--serve', served, '--version', NEW_VERSION, '--chunk-delay-ms', '40', '--chunk-size',
          String(256 * 1024)
        ],
        {env, stdio: ['ignore', 'pipe', 'pipe']});
    this.process.stdout.on('data', (c) => (this.log += c));
    this.process.stderr.on('data', (c) => (this.log += c));
    this.exited = new Promise((done) => this.process.once('exit', done));
  }
  async ready() {
    const lines = await waitFor('the update stand-in', () => {
      const parts = this.log.split('\n');
      return parts.length >= 3 ? parts : null;
    }, START_DEADLINE_MS);
    return {url: lines[0], key: lines[1]};
  }
  async stop() {
    if (this.process.exitCode !== null) return;
    this.process.kill('SIGTERM');
    await this.exited;
  }
}

const world = new World();
let standIn;
let port;

before(async () => {
  // The new build: a script padded to a couple of MB, so that the download takes several
  // progress lines, which starts the client copy that says it is NEW_VERSION.
  const next = world.path('bin', 'zelkon-client-next');
  clientWithNewVersion(next);
  const build = world.path('served-build');
  writeFileSync(build, `#!/bin/sh\nexec '${next}' "$@"\n# ${'x'.repeat(2 * 1024 * 1024)}\n`);
  standIn = new UpdateStandIn(build, world.environment());
  const {url, key} = await standIn.ready();
  world.extraEnv.ZELKON_UPDATE_ENDPOINT = url;
  world.extraEnv.ZELKON_TEST_PUBLIC_KEY = key;
  port = await freePort();
});

after(async () => {
  // The relaunched client is not a child of the test: it is asked to stop.
  await world.api('POST', '/api/v1/shutdown').catch(() => {});
  await standIn?.stop();
  await world.close();
});

// Starts a fresh copy of the client (the relaunch replaces the copy's file) on the fixed port.
async function startCopy() {
  // Written beside and renamed over: a client left running by an earlier walk that failed
  // still executes the old file, which cannot be written in place.
  const copy = world.path('bin', 'zelkon-client');
  copyFileSync(CLIENT_BINARY, `${copy}.new`);
  renameSync(`${copy}.new`, copy);
  chmodSync(copy, 0o755);
  await world.startClient({port, binary: copy});
  await waitFor(
      'the start-up update check',
      async () => (await world.api('GET', '/api/v1/update/status')).json?.last_checked);
}

const inPage = (selector) => `[data-page="about"] ${selector}`;

for (const mode of MODES) {
  test(`About walked with the ${mode}`, async () => {
    await startCopy();
    const page = await openApp(world);
    await navigate(page, mode, 'about');
    const root = pageElement(page, 'about');
    const button = root.locator('.about-update-btn');
    await root.locator(`h2:text-is("Zelkon Client v${OLD_VERSION}")`).waitFor();
    await root.locator(`.about-update-status:text-is("Version ${NEW_VERSION} is available.")`)
        .waitFor();
    assert.equal(await button.getAttribute('label'), `Update to v${NEW_VERSION}`);
    assert.equal(await button.getAttribute('disabled'), null);
    // The name is the focused inner button's.
    assert.equal(
        await page.getByRole('button', {name: `Hold to update Zelkon Client to v${NEW_VERSION}`})
            .count(),
        1);
    // Credits name no people; links leave through ordinary links in a browser.
    const links = await root.locator('a.about-link')
                      .evaluateAll((all) => all.map((a) => [a.textContent, a.target]));
    assert.deepEqual(links.map(([, target]) => target), ['_blank', '_blank', '_blank']);

    // A refused apply: another process installed the update meanwhile.
    await page.route(
        '**/api/v1/update/apply',
        (route) =>
            route.fulfill({status: 409, contentType: 'text/plain', body: 'no update available'}));
    await hold(page, mode, inPage('.about-update-btn'));
    await waitFor(
        'the failure',
        async () => (await button.getAttribute('label')) ===
            'Update failed: HTTP 409: no update available');
    assert.equal(await button.getAttribute('disabled'), null);
    assert.equal(
        await button.evaluate((b) => b.classList.contains('about-update-btn-error')), true);
    assert.equal(await root.locator('.about-update-status').isVisible(), false);
    await page.unroute('**/api/v1/update/apply');

    // The real apply: every label the button shows is noted.
    await button.evaluate((b) => {
      window.seenLabels = [];
      new MutationObserver(() => window.seenLabels.push(b.getAttribute('label')))
          .observe(b, {attributes: true, attributeFilter: ['label']});
    });
    await page.clock.runFor(6000);
    await hold(page, mode, inPage('.about-update-btn'));
    await waitFor(
        'the relaunch wait', async () => (await button.getAttribute('label')) === 'Restarting…',
        START_DEADLINE_MS);
    assert.equal(await button.getAttribute('disabled'), '');
    const seen = await page.evaluate(() => window.seenLabels);
    const progress = seen.filter((l) => l.startsWith('Updating… ') && l.endsWith(' MB'));
    assert.ok(progress.length >= 2, `progress in MB: ${seen.join(' | ')}`);
    for (const label of progress) assert.match(label, /^Updating… \d+\.\d \/ 2\.0 MB$/);
    // Lines that arrive in one chunk are shown in one task, so the steps between the download
    // and the relaunch may pass unseen; none of them comes after it.
    assert.equal(seen.at(-1), 'Restarting…', seen.join(' | '));

    // The page polls the status every 500 ms on its clock until the new build answers.
    const reloaded = page.waitForEvent('load', {timeout: START_DEADLINE_MS});
    let done = false;
    reloaded.then(() => (done = true), () => {});
    await waitFor('the reload into the new build', async () => {
      if (done) return true;
      await page.clock.runFor(500).catch(() => {});
      return done;
    }, START_DEADLINE_MS, 200);
    await page.locator('zelk-app .app-content').waitFor();
    const status = (await world.api('GET', '/api/v1/status')).json;
    assert.equal(status.version, NEW_VERSION);
    await navigate(page, mode, 'about');
    await pageElement(page, 'about')
        .locator(`h2:text-is("Zelkon Client v${NEW_VERSION}")`)
        .waitFor();
    assertNoPageErrors(world);
    await page.context().close();
    await world.api('POST', '/api/v1/shutdown');
    await waitFor('the new build to stop', async () => {
      try {
        await fetch(`${world.origin}/api/v1/status`);
        return false;
      } catch {
        return true;
      }
    });
  });
}
