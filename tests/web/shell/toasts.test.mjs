// Sync activity becomes toasts: a file made on the stand-in syncs and the toast for the event
// the loop published follows; a repeated error shows once; the flush rules as a table; the
// page's one event stream hands each listener the events of its name. Timers in the page run
// on Playwright's clock.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import * as h from '../support/harness.mjs';

let stack;
let browser;
let relationship;

before(async () => {
  stack = await h.startStack({ remote: true });
  browser = await h.launchBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

// Records every toast as it appears ("type: text") and every sync_activity event the page's
// stream delivers, so that nothing is missed between looks.
function record(page) {
  return page.evaluate(() => {
    window.__toasts = [];
    window.__events = [];
    const counted = new WeakSet();
    new MutationObserver((mutations) => {
      for (const mutation of mutations) {
        for (const node of mutation.addedNodes) {
          const toasts = node.nodeType === 1 ? [node, ...node.querySelectorAll('.toast')] : [];
          for (const toast of toasts.filter((t) => t.classList.contains('toast') && !counted.has(t))) {
            counted.add(toast);
            const type = [...toast.classList].find((c) => c.startsWith('toast-') && c !== 'toast-visible');
            window.__toasts.push(`${type.slice(6)}: ${toast.querySelector('.toast-message').textContent}`);
          }
        }
      }
    }).observe(document.body, { childList: true, subtree: true });
    window.zelkEvents.subscribe('sync_activity', (event) => window.__events.push(event));
  });
}
const recorded = (page) => page.evaluate(() => ({ toasts: [...window.__toasts], events: [...window.__events] }));

// Runs the page's clock on in steps until `probe` of what was recorded holds.
function runClockUntil(page, probe, what) {
  return h.waitUntil(async () => {
    await page.clock.runFor(500);
    const seen = await recorded(page);
    return probe(seen) ? seen : null;
  }, { what, interval: 20 });
}

test('a file made on the stand-in syncs and the toast of the published event follows', async () => {
  const { page, watch, close } = await h.openPage(browser, stack.client.url, { clock: true, reducedMotion: 'reduce' });
  await h.waitForShell(page);
  await record(page);

  await stack.remote.putFile('/docs/welcome.txt', 'hello');
  const added = await stack.addRelationship({ name: 'Documents', remotePath: '/docs/' });
  relationship = added;

  // The loop's first pass is a full sync: its files count as synced.
  let seen = await runClockUntil(page, (s) => s.toasts.length > 0, 'the first toast');
  assert.deepEqual(seen.toasts, ['success: Documents: 1 synced']);
  assert.deepEqual(seen.events.filter((e) => e.files_affected > 0).map((e) => e.event_type), ['full_sync']);
  assert.equal(fs.readFileSync(path.join(added.local, 'welcome.txt'), 'utf8'), 'hello');
  // The toast as it stands on the page passes the contrast and target size rules (it shows
  // from the next animation frame, which the paused clock gives when it runs).
  await page.clock.runFor(100);
  await page.waitForSelector('.toast.toast-visible');
  h.assertNoViolations(await h.runAxe(page, { include: '.toast-container', clock: true }), 'the toast');

  // A change on the stand-in reaches the loop as a remote event, and its pass is a pull.
  await stack.remote.putFile('/docs/notes.txt', 'more');
  seen = await runClockUntil(page, (s) => s.toasts.length > 1, 'the pull toast');
  assert.deepEqual(seen.toasts, ['success: Documents: 1 synced', 'success: Documents: 1 pulled']);
  assert.equal(fs.readFileSync(path.join(added.local, 'notes.txt'), 'utf8'), 'more');

  assert.equal(watch.countRequests('/api/v1/events'), 1);
  watch.assertClean();
  await close();
});

test('the same error of every pass shows once', async () => {
  assert.ok(relationship, 'the sync test made the relationship');
  const { page, watch, close } = await h.openPage(browser, stack.client.url, { clock: true, reducedMotion: 'reduce' });
  await h.waitForShell(page);
  await record(page);

  // With its folder gone every pass of the relationship fails; each change on the stand-in
  // starts one. Each failure is flushed on its own before the next change.
  fs.rmSync(relationship.local, { recursive: true, force: true });
  const errorsOf = (s) => s.events.filter((e) => e.event_type === 'error');
  let seen = await recorded(page);
  for (let i = 0; i < 3; i++) {
    const before = errorsOf(seen).length;
    await stack.remote.putFile(`/docs/later-${i}.txt`, 'x');
    seen = await runClockUntil(page, (s) => errorsOf(s).length > before, `failed pass ${i + 1}`);
    await page.clock.runFor(2500);
  }
  seen = await recorded(page);
  const summaries = errorsOf(seen).map((e) => e.summary);
  const errorToasts = seen.toasts.filter((t) => t.startsWith('error: '));
  assert.ok(errorToasts.length >= 1, 'the failure was shown');
  assert.ok(errorToasts.length < summaries.length, `${summaries.length} failures gave ${errorToasts.length} toasts`);
  for (const [i, toast] of errorToasts.entries()) {
    assert.ok(summaries.some((s) => toast === `error: Documents: ${s}`), toast);
    if (i > 0) assert.notEqual(toast, errorToasts[i - 1], 'the same error twice in a row');
  }
  assert.deepEqual(seen.toasts.filter((t) => !t.startsWith('error: ')), [], 'nothing else was toasted');
  watch.assertClean();
  await close();
});

test('a flush groups by relationship, adds the counts and shows errors first', async () => {
  const { page, watch, close } = await h.openPage(browser, stack.client.url, { clock: true, reducedMotion: 'reduce' });
  await h.waitForShell(page);
  const ev = (name, type, files, summary) => ({ relationship_name: name, event_type: type, files_affected: files, summary });
  const cases = [
    { what: 'pushes add up', events: [ev('A', 'push', 1), ev('A', 'push', 0), ev('A', 'push', 2)], toasts: ['success: A: 3 pushed'] },
    { what: 'pull beside full sync', events: [ev('A', 'pull', 4), ev('A', 'full_sync', 2)], toasts: ['success: A: 4 pulled, 2 synced'] },
    { what: 'parts in fixed order', events: [ev('A', 'sync', 1), ev('A', 'push', 2), ev('A', 'pull', 3)], toasts: ['success: A: 3 pulled, 2 pushed, 1 synced'] },
    { what: 'nothing moved', events: [ev('A', 'pull', 0), ev('A', 'sync', 0)], toasts: [] },
    { what: 'groups in order of first event', events: [ev('B', 'pull', 1), ev('A', 'push', 1), ev('B', 'push', 2)], toasts: ['success: B: 1 pulled, 2 pushed', 'success: A: 1 pushed'] },
    { what: 'no name', events: [ev('', 'pull', 1), ev(undefined, 'push', 1)], toasts: ['success: Unknown: 1 pulled, 1 pushed'] },
    { what: 'error first, then counts', events: [ev('C', 'pull', 2), ev('C', 'error', 0, 'disk full'), ev('C', 'error', 0, 'later')], toasts: ['error: C: disk full', 'success: C: 2 pulled'] },
    { what: 'not records', events: [null, 5, 'text', []], toasts: [] },
    { what: 'markup stays text', events: [ev('<b>D</b>', 'error', 0, '<img src=x onerror=alert(1)>')], toasts: ['error: <b>D</b>: <img src=x onerror=alert(1)>'] },
  ];
  const results = await page.evaluate(async (table) => {
    const { toastsOfFlush } = await import('/static/components/zelk-toasts.js');
    return table.map(({ events }) => toastsOfFlush(events, new Map()).map((t) => `${t.type}: ${t.message}`));
  }, cases);
  for (const [index, { what, toasts }] of cases.entries()) assert.deepEqual(results[index], toasts, what);

  // One relationship's error over successive flushes: shown once, again after a clean flush.
  const flushes = [
    [[ev('A', 'error', 0, 'x')], ['error: A: x']],
    [[ev('A', 'error', 0, 'x')], []],
    [[ev('B', 'error', 0, 'x')], ['error: B: x']],
    [[ev('A', 'error', 0, 'y')], ['error: A: y']],
    [[ev('A', 'error', 0, 'y'), ev('A', 'push', 1)], ['success: A: 1 pushed']],
    [[ev('A', 'push', 0)], []],
    [[ev('A', 'error', 0, 'y')], ['error: A: y']],
  ];
  const sequence = await page.evaluate(async (steps) => {
    const { toastsOfFlush } = await import('/static/components/zelk-toasts.js');
    const lastErrors = new Map();
    return steps.map(([events]) => toastsOfFlush(events, lastErrors).map((t) => `${t.type}: ${t.message}`));
  }, flushes);
  flushes.forEach(([, toasts], i) => assert.deepEqual(sequence[i], toasts, `flush ${i + 1}`));
  watch.assertClean();
  await close();
});

test('events 500 ms apart give one toast 2 s after the last; zelkToast shows text for its duration', async () => {
  const { page, watch, close } = await h.openPage(browser, stack.client.url, { clock: true, reducedMotion: 'reduce' });
  await h.waitForShell(page);
  await record(page);
  const receive = (event) => page.evaluate((e) => document.querySelector('zelk-toasts')._receive(e), event);
  const toasts = async () => (await recorded(page)).toasts;
  const push = (files) => ({ relationship_name: 'Quick', event_type: 'push', files_affected: files });

  await receive(push(1));
  await page.clock.runFor(500);
  await receive(push(0));
  await page.clock.runFor(500);
  await receive(push(2));
  await page.clock.runFor(1999);
  assert.deepEqual(await toasts(), [], 'nothing before 2 s of quiet');
  await page.clock.runFor(1);
  assert.deepEqual(await toasts(), ['success: Quick: 3 pushed']);

  // The page-wide toast function: text only, type and duration as given (6 s by default).
  await page.evaluate(() => window.zelkToast('Saved <b>now</b>', 'warning'));
  assert.deepEqual((await toasts()).slice(1), ['warning: Saved <b>now</b>']);
  assert.equal(await page.locator('.toast-warning b').count(), 0);
  await page.clock.runFor(5900);
  assert.equal(await page.locator('.toast-warning').count(), 1, 'still shown before 6 s');
  await page.clock.runFor(500);
  assert.equal(await page.locator('.toast-warning').count(), 0, 'gone after 6 s');
  watch.assertClean();
  await close();
});

test('one stream hands each listener the events of its name, and closes with the last', async () => {
  // A bare page of the client's origin, so that nothing else holds the stream open.
  const context = await browser.newContext();
  const page = await context.newPage();
  const watch = h.watchPage(page, stack.client.origin);
  await page.route(`${stack.client.origin}/bare`, (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html><title>bare</title>' }));
  await page.goto(`${stack.client.origin}/bare`);
  await page.evaluate(async () => {
    const { subscribeEvents } = await import('/static/components/zelk-events.js');
    window.__got = { sync_activity: [], connection_health: [] };
    window.__off = [
      subscribeEvents('sync_activity', (data) => window.__got.sync_activity.push(data)),
      window.zelkEvents.subscribe('connection_health', (data) => window.__got.connection_health.push(data)),
    ];
  });
  await h.waitUntil(() => watch.countRequests('/api/v1/events') === 1, { what: 'the stream' });

  // A change on the stand-in starts a pass, whose outcome is published.
  await stack.remote.putFile('/docs/again.txt', 'x');
  const got = await h.waitUntil(async () => {
    const now = await page.evaluate(() => window.__got);
    return now.sync_activity.length > 0 ? now : null;
  }, { what: 'the triggered activity' });
  assert.equal(got.sync_activity[0].relationship_id, relationship.relationship.id);
  assert.deepEqual(got.connection_health.filter((e) => 'event_type' in e), [], 'no activity reached the health listener');
  assert.equal(watch.countRequests('/api/v1/events'), 1, 'two names, one stream');

  // The last unsubscription closes the stream; the next subscription opens a new one.
  await page.evaluate(() => window.__off.forEach((off) => off()));
  await page.evaluate(() => window.zelkEvents.subscribe('sync_activity', () => {}));
  await h.waitUntil(() => watch.countRequests('/api/v1/events') === 2, { what: 'a new stream' });
  watch.assertClean();
  await context.close();
});
