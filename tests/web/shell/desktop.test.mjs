// The shell in the desktop window: the client in desktop mode on a virtual display with its
// own session bus loads the same shell, and the link to the outside goes through the window's
// open_external_url bridge to the desktop's opener (a stand-in that writes what it was given).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import * as h from '../support/harness.mjs';

function which(program) {
  try {
    return execFileSync('sh', ['-c', 'command -v "$1"', 'sh', program], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

// Run inside the window once the page has loaded: waits for the shell, reports what it shows
// through the bridge (the only way out of the window), then clicks the footer's link.
const PAGE_SCRIPT = `
(async () => {
  const open = (url) => window.zelkonDesktop.invoke('open_external_url', { url });
  const end = Date.now() + 30000;
  while (Date.now() < end && document.querySelectorAll('zelk-app .app-content > [data-page]').length < 7) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await document.fonts.ready;
  const shown = [...document.querySelectorAll('zelk-app .app-content > [data-page]')]
    .filter((page) => page.style.display !== 'none').map((page) => page.dataset.page);
  const items = [...document.querySelectorAll('zelk-nav .nav-item')].map((item) => item.dataset.page);
  const report = { shown, items, inter: document.fonts.check('400 1em Inter') };
  await open('https://report.example/shell?' + encodeURIComponent(JSON.stringify(report)));
  document.querySelector('.nav-version-link').click();
})();
`;

const xvfbRun = which('xvfb-run');
const dbusRunSession = which('dbus-run-session');

test('the desktop window loads the shell and its outside link goes through the bridge', {
  skip: !xvfbRun || !dbusRunSession ? 'needs xvfb-run and dbus-run-session (scripts/install-deps)' : false,
}, async () => {
  const root = h.makeTempDir('desktop');
  const bin = path.join(root, 'bin');
  const opened = path.join(root, 'opened.txt');
  const runtime = path.join(root, 'runtime');
  fs.mkdirSync(bin, { recursive: true });
  fs.mkdirSync(runtime, { mode: 0o700 });
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });

  const client = await h.startClient({
    desktop: true,
    dir: path.join(root, 'client'),
    wrap: [xvfbRun, '-a', '-s', '-screen 0 1600x1200x24', dbusRunSession, '--'],
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      XDG_RUNTIME_DIR: runtime,
      // WebKit's sandbox needs user namespaces the test machine does not give; GTK and WebKit
      // keep caches for the life of the process, which leak reports would list.
      WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
      ASAN_OPTIONS: 'detect_leaks=0',
      ZELKON_TEST_PAGE_SCRIPT: PAGE_SCRIPT,
    },
  });
  try {
    const lines = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean).sort() : []);
    const got = await h.waitUntil(() => (lines().length >= 2 ? lines() : null), { what: `two openings; log:\n${client.log()}` });
    const report = got.find((line) => line.startsWith('https://report.example/shell?'));
    assert.ok(report, got.join('\n'));
    assert.deepEqual(JSON.parse(decodeURIComponent(report.split('?')[1])), {
      shown: ['dashboard'],
      items: ['dashboard', 'connections', 'sync', 'files', 'conflicts', 'settings', 'about'],
      inter: true,
    });
    const link = got.filter((line) => line !== report);
    assert.equal(link.length, 1, got.join('\n'));
    assert.equal(new URL(link[0]).host, 'zelkon.io');
    // The click opened the user's browser; the window itself stayed on the shell.
    assert.equal(client.log().match(/window page loaded: /g)?.length, 1, client.log());
  } finally {
    await client.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
