// Benchmarks of the share dialog and the portal pages in Chromium, in the portal's test host page
// on the stand-in server: opening the share dialog with 2,000 users and 500 groups beside its
// four API requests alone (goal: ratio <= 1.5) and one filter keystroke (goal < 16 ms); the keys
// page with 5,000 keys: one search keystroke and a Shift selection of all (goal < 50 ms each);
// and the live refresh: listing requests caused by 1,000 file events within a second (goal: 1).
// Run: node bench/web/portal_bench.mjs (after building fake-remote).
import path from 'node:path';
import { launchBrowser, repoRoot, startFakeRemote } from '../../tests/web/support/harness.mjs';

const KEY = 'bench-key';
const USERS = 2000;
const GROUPS = 500;
const KEYS = 5000;
const EVENTS = 1000;
const RUNS = 5;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function openHost(browser, remote, query, routes = {}) {
  const answer = await fetch(`${remote.url}/auth/token`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ api_key: KEY }),
  });
  const { token } = await answer.json();
  const context = await browser.newContext({
    viewport: { width: 1280, height: 900 },
    storageState: { cookies: [], origins: [{ origin: remote.url, localStorage: [{ name: 'zelkon_token', value: token }] }] },
  });
  const page = await context.newPage();
  for (const [route, body] of Object.entries(routes)) {
    await page.route(`${remote.url}${route}`, (r) => r.fulfill({ contentType: 'application/json', body }));
  }
  await page.goto(`${remote.url}/portal/host.html${query}`);
  await page.evaluate(() => window.portalReady);
  return { page, context };
}

async function shareDialogFigures(browser, remote) {
  const users = JSON.stringify({ items: Array.from({ length: USERS }, (_, i) => ({ user_id: `u-${i}`, username: `user ${i}` })) });
  const groups = JSON.stringify({ items: Array.from({ length: GROUPS }, (_, i) => ({ name: `group ${i}` })) });
  const { page, context } = await openHost(browser, remote, '?page=files', { '/auth/keys/users': users, '/system/groups': groups });
  await page.waitForSelector('zelk-file-browser-portal .file-entry');
  const figures = await page.evaluate(async (runs) => {
    const element = document.querySelector('zelk-file-browser-portal');
    const alone = [];
    const open = [];
    const keys = [];
    for (let run = 0; run < runs; run += 1) {
      let start = performance.now();
      await Promise.all([element.getShareableUsers(), element.getShareableGroups(), element.getShares('/docs/a.txt')]);
      await element.getShareLinks('/docs/a.txt');
      alone.push(performance.now() - start);

      start = performance.now();
      const modal = await element._openShareDialog(['/docs/a.txt']);
      modal.querySelector('.share-users-select').getBoundingClientRect();
      open.push(performance.now() - start);

      const filter = modal.querySelector('input[placeholder="Search users..."]');
      for (const text of ['1', '19', '199']) {
        start = performance.now();
        filter.value = text;
        filter.dispatchEvent(new Event('input'));
        modal.querySelector('.share-users-select').getBoundingClientRect();
        keys.push(performance.now() - start);
      }
      modal.close();
    }
    return { alone, open, keys };
  }, RUNS);
  await context.close();
  return figures;
}

async function keysPageFigures(browser, remote) {
  const keys = JSON.stringify({
    items: Array.from({ length: KEYS }, (_, i) => ({
      key_id: `key-${String(i).padStart(5, '0')}-0123456789abcdef`, label: `Key ${i}`, user_id: `u-${i % 50}`,
      username: `user ${i % 50}`, created_at: 1760000000000, expires_at: null, is_revoked: i % 7 === 0, rules: [],
    })),
  });
  const { page, context } = await openHost(browser, remote, '?page=keys', { '/auth/keys': keys, '/auth/keys/admin': keys });
  await page.waitForFunction((n) => document.querySelectorAll('zelk-keys .admin-card').length === n, KEYS);
  const figures = await page.evaluate(async (runs) => {
    const element = document.querySelector('zelk-keys');
    const search = [];
    const shift = [];
    const settled = () => new Promise((done) => setTimeout(done, 300));
    for (let run = 0; run < runs; run += 1) {
      // The first character brings every user's keys; the keystrokes measured come after it.
      element.searchInput.value = 'k';
      element.searchInput.dispatchEvent(new Event('input'));
      await settled();
      for (const text of ['ke', 'key', 'key 1', 'key 12']) {
        const start = performance.now();
        element.searchInput.value = text;
        element.searchInput.dispatchEvent(new Event('input'));
        element.list.getBoundingClientRect();
        search.push(performance.now() - start);
      }
      element.searchInput.value = '';
      element.searchInput.dispatchEvent(new Event('input'));
      await settled();
      const ids = element.visibleItems().map((item) => String(element.getItemId(item)));
      element.selectCard(ids[0]);
      element.list.getBoundingClientRect();
      const start = performance.now();
      element.selectCard(ids[ids.length - 1], { shift: true });
      element.list.getBoundingClientRect();
      shift.push(performance.now() - start);
      element.clearSelection();
      element.list.getBoundingClientRect();
    }
    return { search, shift };
  }, RUNS);
  await context.close();
  return figures;
}

// The events are handed to the page's own event source as the stream would deliver them, one
// every millisecond, so that the figure is the page's and not the server's upload speed.
async function liveRefreshFigure(browser, remote) {
  const { page, context } = await openHost(browser, remote, '?page=files');
  await page.waitForSelector('zelk-file-browser-portal .file-entry[data-name="docs"]');
  await page.dblclick('zelk-file-browser-portal .file-entry[data-name="docs"]');
  await page.waitForSelector('zelk-file-browser-portal .file-entry[data-name="a.txt"]');
  await page.waitForFunction(() => document.querySelector('zelk-file-browser-portal')._events?.readyState === 1);
  let listings = 0;
  page.on('request', (request) => { if (new URL(request.url()).pathname === '/files/docs/') listings += 1; });
  const spent = await page.evaluate(async (count) => {
    const source = document.querySelector('zelk-file-browser-portal')._events;
    const start = performance.now();
    for (let i = 0; i < count; i += 1) {
      const data = JSON.stringify({ event_type: 'entries_created', payload: { entries: [{ path: `/docs/burst-${i}.txt` }] } });
      source.dispatchEvent(new MessageEvent('entries_created', { data }));
      if (i % 10 === 9) await new Promise((done) => setTimeout(done, 10));
    }
    const elapsed = performance.now() - start;
    await new Promise((done) => setTimeout(done, 1500));
    return elapsed;
  }, EVENTS);
  await context.close();
  return { listings, spent: Math.round(spent) };
}

const remote = await startFakeRemote({
  apiKey: KEY,
  serve: { '/static/': path.join(repoRoot, 'web'), '/portal/': path.join(repoRoot, 'tests/web/share/portal') },
});
const browser = await launchBrowser();
try {
  await fetch(`${remote.url}/files/docs/a.txt`, { method: 'PUT', headers: { Authorization: `Bearer ${KEY}` }, body: 'a' });
  const share = await shareDialogFigures(browser, remote);
  console.log(`share dialog, ${USERS} users and ${GROUPS} groups: open ${median(share.open).toFixed(1)} ms, `
    + `its requests alone ${median(share.alone).toFixed(1)} ms, ratio ${(median(share.open) / median(share.alone)).toFixed(2)} (goal <= 1.5)`);
  console.log(`share dialog filter keystroke: median ${median(share.keys).toFixed(1)} ms, worst ${Math.max(...share.keys).toFixed(1)} ms (goal < 16)`);
  const keys = await keysPageFigures(browser, remote);
  console.log(`keys page, ${KEYS} keys: search keystroke median ${median(keys.search).toFixed(1)} ms, worst ${Math.max(...keys.search).toFixed(1)} ms (goal < 50)`);
  console.log(`keys page Shift selection of all: median ${median(keys.shift).toFixed(1)} ms, worst ${Math.max(...keys.shift).toFixed(1)} ms (goal < 50)`);
  const live = await liveRefreshFigure(browser, remote);
  console.log(`live refresh: ${EVENTS} events in ${live.spent} ms gave ${live.listings} listing request(s) (goal: 1)`);
} finally {
  await browser.close();
  await remote.stop();
}
