// One fixture server and one Chromium per test file of the tests that script the local API, and
// the client's page holding the file browser alone over that scripted API.
import { readFileSync } from 'node:fs';
import { after, before } from 'node:test';
import { launchBrowser } from './harness.mjs';
import { startFixtureServer } from '../widgets/fixture-server.mjs';

export function useServerAndBrowser() {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await startFixtureServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}

// The client's page with its style sheets and the file browser alone; every /api/ request goes
// to `handle`, toasts are kept in window.__toasts.
export async function openFilesPage({ server, browser }, handle) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 850 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  await page.route(`${server.origin}/api/**`, handle);
  const html = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8')
    .replace(/<script[^>]*><\/script>/g, '').replace(/<zelk-app>[\s\S]*<\/zelk-app>/, '');
  await page.route(`${server.origin}/files.html`, (route) => route.fulfill({ contentType: 'text/html', body: html }));
  await page.goto(`${server.origin}/files.html`);
  await page.evaluate(async () => {
    window.__toasts = [];
    window.zelkToast = (message, type) => window.__toasts.push({ message, type });
    await import('/static/components/zelk-file-browser.js');
    document.body.append(document.createElement('zelk-file-browser'));
  });
  return page;
}

// The style sheets a page of the component kit links (paths under /static/), in order; gives
// once all have loaded.
export const KIT_STYLES = ['zelk/styles/tokens.css', 'zelk/styles/globals.css', 'shared/styles/components.css', 'zelk/styles/components.css'];

export function linkStyles(page, styles = KIT_STYLES) {
  return page.evaluate(async (hrefs) => {
    for (const href of hrefs) {
      const link = Object.assign(document.createElement('link'), { rel: 'stylesheet', href: `/static/${href}` });
      document.head.append(link);
      await new Promise((done) => link.addEventListener('load', done, { once: true }));
    }
  }, styles);
}
