// The shell on the real headless client: it opens on the dashboard, reaches every page by
// pointer and by keyboard alone, keeps one event stream, shows the version, never scrolls the
// body, hides what is [hidden], uses its fonts, and passes axe-core at both window sizes.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import * as h from '../support/harness.mjs';

const PAGES = ['dashboard', 'connections', 'sync', 'files', 'conflicts', 'settings', 'about'];
const SIZES = [{ width: 1200, height: 850 }, { width: 900, height: 650 }];

let stack;
let browser;

before(async () => {
  stack = await h.startStack();
  browser = await h.launchBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

async function openShell(options) {
  const opened = await h.openPage(browser, stack.client.url, options);
  await h.waitForShell(opened.page);
  return opened;
}

// Which navigation items are marked active, as "key" or "key,key".
const activeItems = (page) =>
  page.$$eval('zelk-nav .nav-item.active', (items) => items.map((i) => i.dataset.page).join(','));

// Counts the calls of each page's refresh() and of the Connections page's openAddForm().
function countCalls(page) {
  return page.evaluate(() => {
    window.__calls = {};
    for (const element of document.querySelectorAll('zelk-app .app-content > [data-page]')) {
      for (const method of ['refresh', 'openAddForm']) {
        const original = element[method];
        if (typeof original !== 'function') continue;
        const name = `${element.dataset.page}.${method}`;
        window.__calls[name] = 0;
        element[method] = function (...args) {
          window.__calls[name] += 1;
          return original.apply(this, args);
        };
      }
    }
  });
}
const calls = (page) => page.evaluate(() => ({ ...window.__calls }));

const navigate = (page, detail) =>
  page.evaluate((d) => {
    document.querySelector('zelk-app .app-content > [data-page="about"]')
      .dispatchEvent(new CustomEvent('navigate', { bubbles: true, detail: d }));
  }, detail);

test('opens on the dashboard, reaches every page by pointer and keeps one event stream', async () => {
  const { page, watch, close } = await openShell();
  assert.equal(await h.shownPage(page), 'dashboard');
  assert.equal(await activeItems(page), 'dashboard');
  assert.equal(await page.getAttribute('.nav-item[data-page="dashboard"]', 'aria-current'), 'page');

  // The footer shows the running client's version, asked for once.
  const { version } = await stack.api.get('/status');
  await page.waitForFunction((v) => document.querySelector('.nav-version span')?.textContent === `v${v}`, version);
  assert.equal(watch.countRequests('/api/v1/status') >= 1, true);
  const link = await page.$eval('.nav-version-link', (a) => ({ href: a.href, target: a.target, rel: a.rel, text: a.textContent }));
  assert.equal(link.target, '_blank');
  assert.equal(link.rel, 'noopener noreferrer');
  assert.equal(new URL(link.href).host, link.text);

  await countCalls(page);
  for (const key of [...PAGES.slice(1), 'dashboard']) {
    await page.click(`.nav-item[data-page="${key}"]`);
    assert.equal(await h.shownPage(page), key, `a click on ${key}`);
    assert.equal(await activeItems(page), key);
  }
  // Each switch refreshed the page it showed once, not once more when the state caught up.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  const counted = await calls(page);
  for (const key of PAGES) {
    if (`${key}.refresh` in counted) assert.equal(counted[`${key}.refresh`], 1, `${key} refreshed once`);
  }

  // Pages stay mounted: the same elements, hidden with an inline style.
  const mounted = await page.$$eval('zelk-app .app-content > [data-page]', (pages) =>
    pages.map((p) => `${p.dataset.page}:${p.style.display || 'shown'}`).join(' '));
  assert.equal(mounted, PAGES.map((k) => `${k}:${k === 'dashboard' ? 'shown' : 'none'}`).join(' '));

  // The whole page shares one stream of the local events.
  assert.equal(watch.countRequests('/api/v1/events'), 1);
  watch.assertClean();
  await close();
});

test('navigate events: the same page refreshes again, unknown keys change nothing, autoAdd opens the form', async () => {
  const { page, watch, close } = await openShell();
  await countCalls(page);
  const cases = [
    { detail: { page: 'files' }, shown: 'files', refreshed: { files: 1 } },
    { detail: { page: 'files' }, shown: 'files', refreshed: { files: 2 } },
    { detail: { page: 'nowhere' }, shown: 'files', refreshed: { files: 2 } },
    { detail: { page: 'toString' }, shown: 'files', refreshed: { files: 2 } },
    { detail: null, shown: 'files', refreshed: { files: 2 } },
    { detail: { page: 'connections', autoAdd: true }, shown: 'connections', refreshed: { files: 2, connections: 1 }, added: 1 },
    { detail: { page: 'connections' }, shown: 'connections', refreshed: { files: 2, connections: 2 }, added: 1 },
  ];
  for (const { detail, shown, refreshed, added = 0 } of cases) {
    await navigate(page, detail);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const what = JSON.stringify(detail);
    assert.equal(await h.shownPage(page), shown, what);
    assert.equal(await activeItems(page), shown, what);
    const counted = await calls(page);
    for (const [key, times] of Object.entries(refreshed)) {
      if (`${key}.refresh` in counted) assert.equal(counted[`${key}.refresh`], times, `${key} after ${what}`);
    }
    if ('connections.openAddForm' in counted) assert.equal(counted['connections.openAddForm'], added, what);
  }
  // A reload starts on the dashboard again.
  await page.reload();
  await h.waitForShell(page);
  assert.equal(await h.shownPage(page), 'dashboard');
  watch.assertClean();
  await close();
});

test('every page is reached with the keyboard alone, focus always visible', async () => {
  const { page, watch, close } = await openShell();
  const unseen = [];
  for (const [index, key] of PAGES.entries()) {
    for (let presses = 0; ; presses++) {
      assert.ok(presses < 30, `Tab never reached the ${key} item`);
      await page.keyboard.press('Tab');
      const focus = await h.focusState(page);
      if (focus.focused && !focus.visible) unseen.push(focus.focused);
      if (await page.evaluate((k) => document.activeElement?.matches(`.nav-item[data-page="${k}"]`), key)) break;
    }
    // Enter and Space both work; every other page takes the other key.
    await page.keyboard.press(index % 2 === 0 ? 'Enter' : 'Space');
    assert.equal(await h.shownPage(page), key, `${index % 2 === 0 ? 'Enter' : 'Space'} on ${key}`);
    assert.equal(await activeItems(page), key);
  }
  // On to the link in the footer, which shows its focus as well.
  for (let presses = 0; presses < 10; presses++) {
    if (await page.evaluate(() => document.activeElement?.matches('.nav-version-link'))) break;
    await page.keyboard.press('Tab');
    const focus = await h.focusState(page);
    if (focus.focused && !focus.visible) unseen.push(focus.focused);
  }
  const onLink = await h.focusState(page);
  assert.equal(onLink.focused, 'a.nav-version-link');
  assert.equal(onLink.visible, true);
  assert.deepEqual(unseen, [], 'focused elements without a visible focus');
  watch.assertClean();
  await close();
});

test('the frame is painted before the modules arrive, and only the page shown asks for its data', async () => {
  const context = await browser.newContext({ viewport: { width: 1200, height: 850 } });
  const page = await context.newPage();
  page.setDefaultTimeout(h.DEADLINE_MS);
  const asked = [];
  page.on('request', (request) => asked.push(new URL(request.url()).pathname));
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/static/components/zelk-app.js*', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(stack.client.url, { waitUntil: 'commit' });
  await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
  assert.equal(await page.locator('zelk-app > .app-frame-nav .nav-logo-text').textContent(), 'Zelkon Client');
  const frame = await page.$eval('.app-frame-nav', (nav) => ({
    width: nav.getBoundingClientRect().width, background: getComputedStyle(nav).backgroundColor }));

  release();
  await h.waitForShell(page);
  await page.locator('zelk-dashboard .card-value.success').waitFor();
  assert.equal(await page.locator('.app-frame-nav').count(), 0, 'the shell replaced the frame');
  const nav = await page.$eval('zelk-nav', (element) => ({
    width: element.getBoundingClientRect().width, background: getComputedStyle(element).backgroundColor }));
  assert.deepEqual(nav, frame, 'the frame looks as the navigation does');
  for (const route of ['/api/v1/settings', '/api/v1/update/status'])
    assert.ok(!asked.includes(route), `${route} waits until its page is shown`);
  await page.locator('zelk-nav [data-page="settings"]').click();
  await page.waitForFunction(() => performance.getEntriesByType('resource')
    .some((entry) => new URL(entry.name).pathname === '/api/v1/settings'));
  await context.close();
});

test('the body never scrolls, [hidden] always hides, 1rem is 20px and the fonts are in use', async () => {
  const { page, watch, close } = await openShell();
  const layout = await page.evaluate(async () => {
    const content = document.querySelector('.app-content');
    const shown = content.querySelector(':scope > [data-page="dashboard"]');
    const tall = document.createElement('div');
    tall.style.height = '5000px';
    shown.append(tall);
    window.scrollTo(0, 2000);
    document.body.scrollTop = 2000;
    document.documentElement.scrollTop = 2000;
    tall.scrollIntoView();
    const result = {
      windowScroll: window.scrollY,
      bodyScroll: document.body.scrollTop,
      rootScroll: document.documentElement.scrollTop,
      contentScrolled: content.scrollTop > 0,
      navBottom: Math.round(document.querySelector('zelk-nav').getBoundingClientRect().bottom),
      rem: parseFloat(getComputedStyle(document.documentElement).fontSize),
    };
    tall.remove();
    return result;
  });
  const viewport = page.viewportSize();
  assert.deepEqual(layout, {
    windowScroll: 0, bodyScroll: 0, rootScroll: 0, contentScrolled: true, navBottom: viewport.height, rem: 20,
  });

  // Elements of the shell that set their own display still hide with the attribute.
  const hidden = await page.evaluate(() => {
    const targets = ['zelk-nav', '.nav-item', '.nav-version', '.app-content', 'zelk-app .app-content > [data-page="dashboard"]'];
    const shownDespite = [];
    for (const selector of targets) {
      const element = document.querySelector(selector);
      element.hidden = true;
      if (getComputedStyle(element).display !== 'none') shownDespite.push(selector);
      element.hidden = false;
    }
    for (const element of document.querySelectorAll('[hidden]')) {
      if (getComputedStyle(element).display !== 'none') shownDespite.push(element.outerHTML.slice(0, 80));
    }
    return shownDespite;
  });
  assert.deepEqual(hidden, []);

  const fonts = await page.evaluate(async () => {
    await document.fonts.ready;
    const faces = () => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`);
    const usedWithoutAsking = faces();
    await Promise.all(['400 1em Inter', '500 1em Inter', '700 1em Inter', '400 1em "JetBrains Mono"'].map((f) => document.fonts.load(f)));
    return {
      usedWithoutAsking,
      check: ['400 1em Inter', '500 1em Inter', '700 1em Inter', '400 1em "JetBrains Mono"'].map((f) => document.fonts.check(f)),
      loaded: faces().sort(),
      navFont: getComputedStyle(document.querySelector('.nav-item')).fontFamily,
    };
  });
  // The shell's own text is set in Inter, regular and bold, with no request for it.
  assert.ok(fonts.usedWithoutAsking.includes('Inter 400'), fonts.usedWithoutAsking.join(', '));
  assert.ok(fonts.usedWithoutAsking.includes('Inter 700'), fonts.usedWithoutAsking.join(', '));
  assert.match(fonts.navFont, /^"?Inter"?,/);
  assert.deepEqual(fonts.check, [true, true, true, true]);
  assert.deepEqual(fonts.loaded, ['Inter 400', 'Inter 500', 'Inter 700', 'JetBrains Mono 400']);
  watch.assertClean();
  await close();
});

// The shell's own parts get every WCAG 2.2 AA rule; whole pages get the contrast and target
// size rules (the pages' own tests hold them to the rest).
const PAGE_RULES = new Set(['color-contrast', 'target-size']);

for (const size of SIZES) {
  test(`axe-core and screenshots of every page at ${size.width}x${size.height}`, async () => {
    const { page, watch, close } = await openShell({ viewport: size });
    for (const key of PAGES) {
      await page.click(`.nav-item[data-page="${key}"]`);
      await page.waitForFunction((k) => {
        const shown = document.querySelector(`zelk-app .app-content > [data-page="${k}"]`);
        return shown && !shown.querySelector('.loading');
      }, key);
      h.assertNoViolations(await h.runAxe(page, { include: 'zelk-nav' }), `the navigation on ${key}`);
      const pageViolations = (await h.runAxe(page)).filter((v) => PAGE_RULES.has(v.id));
      h.assertNoViolations(pageViolations, `the ${key} page`);
      await h.screenshot(page, `shell-${key}-${size.width}x${size.height}`);
    }
    watch.assertClean();
    await close();
  });
}
