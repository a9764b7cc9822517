// The portal's test world: the stand-in remote server with an API key, serving the web files
// under /static/ and the test host page under /portal/ on the origin of its own API, one
// Chromium per test file, and calls to the stand-in's API from the test itself.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before } from 'node:test';
import {
  DEADLINE_MS, apiClient, launchBrowser, repoRoot, startFakeRemote, watchPage,
} from '../support/harness.mjs';

export const SERVER_KEY = 'portal-server-key';
export const ROOT_ID = '00000000-0000-0000-0000-000000000000';

// Calls to the stand-in with a bearer credential; a non-2xx answer throws with its status.
export function remoteApi(url, credential) {
  const authorization = `Bearer ${credential}`;
  return {
    ...apiClient(url, { prefix: '', headers: { Authorization: authorization } }),
    put: async (remotePath, content) => {
      const answer = await fetch(`${url}/files${remotePath}`, {
        method: 'PUT', headers: { Authorization: authorization, 'Content-Type': 'text/plain' }, body: content,
      });
      assert.ok(answer.ok, `PUT ${remotePath} answered ${answer.status}`);
    },
  };
}

export class PortalWorld {
  // `seed` runs once the stand-in is up, before the first test.
  constructor({ seed } = {}) {
    this.remote = null;
    this.browser = null;
    before(async () => {
      this.remote = await startFakeRemote({
        apiKey: SERVER_KEY,
        serve: { '/static/': path.join(repoRoot, 'web'), '/portal/': path.join(repoRoot, 'tests/web/share/portal') },
      });
      this.browser = await launchBrowser();
      this.admin = remoteApi(this.remote.url, SERVER_KEY);
      await seed?.(this);
    });
    after(async () => {
      await this.browser?.close();
      await this.remote?.stop();
    });
  }

  get origin() {
    return this.remote.url;
  }

  // A token for a key, as the sign-in would get it.
  async tokenFor(key) {
    const answer = await fetch(`${this.origin}/auth/token`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ api_key: key }),
    });
    assert.equal(answer.status, 200, `token exchange for ${key}`);
    return (await answer.json()).token;
  }

  // The host page at `query`, signed in with `key` unless it is null, in a context of its own;
  // `clock` installs Playwright's clock first, `viewport` sizes the window.
  async open(query, { key = SERVER_KEY, clock = false, viewport = { width: 1200, height: 850 } } = {}) {
    const token = key === null ? null : await this.tokenFor(key);
    const storageState = {
      cookies: [],
      origins: token ? [{ origin: this.origin, localStorage: [{ name: 'zelkon_token', value: token }] }] : [],
    };
    const context = await this.browser.newContext({ viewport, storageState, acceptDownloads: true });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: this.origin });
    const page = await context.newPage();
    page.setDefaultTimeout(DEADLINE_MS);
    const watch = watchPage(page, this.origin);
    if (clock) await page.clock.install();
    await page.goto(`${this.origin}/portal/host.html${query}`);
    await page.evaluate(() => window.portalReady);
    return { context, page, watch, token, close: () => context.close() };
  }
}

// Console errors other than Chromium's own line for an answer with an error status.
export function pageErrors(watch) {
  return watch.consoleErrors.filter((text) => !text.startsWith('Failed to load resource'));
}

export const toasts = (page) => page.evaluate(() => window.__toasts.slice());
