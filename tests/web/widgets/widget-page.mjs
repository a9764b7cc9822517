// One fixture server and one Chromium per widget test file, and a fresh page per test with the
// library loaded; Playwright's clock drives the timers when a test asks for it.
import {after, before} from 'node:test';

import * as h from '../support/harness.mjs';
import {startFixtureServer} from './fixture-server.mjs';

export function useFixture(name = 'widgets.html') {
  const shared = {server: null, browser: null};
  before(async () => {
    shared.server = await startFixtureServer();
    shared.browser = await h.launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  // Opens the fixture; `clock` installs the fake clock before the page's scripts run.
  return async function open({clock = true, reducedMotion = 'no-preference', viewport} = {}) {
    const context = await shared.browser.newContext({
      viewport: viewport ?? {width: 1200, height: 850},
      reducedMotion,
    });
    const page = await context.newPage();
    page.setDefaultTimeout(h.DEADLINE_MS);
    const watch = h.watchPage(page, shared.server.origin);
    if (clock) await page.clock.install();
    await page.goto(shared.server.url(name));
    await page.waitForFunction(() => window.libReady === true);
    // The installed clock still follows real time until it is paused; from here on only the
    // test moves it.
    if (clock) await h.pauseClock(page);
    return {page, watch, close: () => context.close()};
  };
}

// Counts the events of the given names dispatched on the element (selector) from now on.
export async function recordEvents(page, selector, names) {
  await page.evaluate(({selector, names}) => {
    const element = document.querySelector(selector);
    window.recorded ??= [];
    for (const name of names) {
      element.addEventListener(name, (event) => window.recorded.push({name, detail: event.detail ?? null}));
    }
  }, {selector, names});
}

export const recorded = (page) => page.evaluate(() => (window.recorded ?? []).map((e) => e.name));
export const recordedDetails = (page) => page.evaluate(() => window.recorded ?? []);
export const clearRecorded = (page) => page.evaluate(() => { window.recorded = []; });
