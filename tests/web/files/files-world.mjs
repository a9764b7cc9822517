// What the file browser's walks share: the real client and the stand-in with two relationships,
// the Files page in Chromium, the toasts the page showed and the requests it sent.
import { spawn } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import {
  DEADLINE_MS, fakeRemoteBinary, launchBrowser, makeTempDir, openPage, startClient, waitUntil,
} from '../support/harness.mjs';

export function waitFor(what, probe, timeout = DEADLINE_MS) {
  return waitUntil(probe, { what, timeout });
}

function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// Records every toast while still showing it, whoever installs the toast function.
function recordToasts() {
  window.__toasts = [];
  let shown = typeof window.zelkToast === 'function' ? window.zelkToast : null;
  Object.defineProperty(window, 'zelkToast', {
    configurable: true,
    get() {
      return (message, type = 'info', duration) => {
        window.__toasts.push({ message, type });
        return shown ? shown(message, type, duration) : undefined;
      };
    },
    set(fn) {
      shown = fn;
    },
  });
}

// The walks' view of the Files page: the shown tab's content, its live rows, opening a
// relationship's tab and going to a folder by its breadcrumb. `page` is a getter: the page is
// opened after the helpers are made.
export function filesPage(page) {
  const content = () => page().locator('zelk-file-browser .tab-content:not(.hidden)');
  const row = (name) => content().locator(`.file-entry[data-name="${name}"]:not([data-deleted])`);
  async function openTab(name) {
    const plus = page().locator('#file-tab-view .tab-new');
    if (await plus.count()) await plus.click();
    await page().locator(`.relationship-card[data-name="${name}"]`).click();
    await content().locator('.entry-count').waitFor();
  }
  async function goTo(path) {
    await content().locator(`.breadcrumb-segment[data-path="${path}"]`).click();
    // The folder left stays on show, marked as loading, until the new one's answer replaces it;
    // a blank placeholder stands for a listing on its way when there was none.
    await content().locator('.tab-listing:not(.loading)').locator('.entry-count, .empty-state').filter({ hasText: /\S/ }).first().waitFor();
  }
  return { content, row, openTab, goTo };
}

export class FilesWorld {
  constructor() {
    this.root = makeTempDir('files');
  }

  path(...parts) {
    return join(this.root, ...parts);
  }

  // The stand-in on a port kept for the world, so that it can stop and start again there.
  async startRemote() {
    this.remotePort ??= await freePort();
    const child = spawn(fakeRemoteBinary, ['--port', String(this.remotePort), '--root', this.path('remote')],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    child.stdout.on('data', (chunk) => { log += chunk; });
    child.stderr.on('data', (chunk) => { log += chunk; });
    const exited = new Promise((done) => child.once('exit', done));
    const running = () => child.exitCode === null && child.signalCode === null;
    this.remote = {
      log: () => log,
      stop: async () => {
        if (!running()) return;
        child.kill('SIGTERM');
        const late = new Promise((done) => setTimeout(() => done('late'), 20000));
        if ((await Promise.race([exited, late])) === 'late') {
          child.kill('SIGKILL');
          await exited;
        }
      },
    };
    this.remoteUrl = await waitFor('the stand-in to listen', () => {
      if (!running()) throw new Error(`the stand-in exited:\n${log}`);
      return /^(http\S+)$/m.exec(log)?.[1];
    });
    return this.remoteUrl;
  }

  // The stand-in with /alpha and /beta, the client with one relationship on each, no loops:
  // only the test starts passes, so reloads come when the test asks for them.
  async start() {
    await this.startRemote();
    this.client = await startClient();
    this.origin = this.client.origin;
    const connection = await this.client.api.post('/connections', { name: 'stand-in', url: this.remoteUrl, auth_type: 'none' });
    this.relationships = {};
    for (const name of ['alpha', 'beta']) {
      mkdirSync(this.path('remote', name), { recursive: true });
      const created = await this.client.api.post('/sync', {
        name, remote_connection_id: connection.id, remote_path: `/${name}/`,
        local_path: this.path('local', name), direction: 'bidirectional',
      });
      await this.client.api.post(`/sync/${created.id}/disable`);
      this.relationships[name] = created.id;
    }
    this.browser = await launchBrowser();
  }

  // The local API's answer, whatever its status.
  async api(method, route, body) {
    const answer = await fetch(`${this.origin}${route}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await answer.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {
      json = null;
    }
    return { status: answer.status, text, json };
  }

  remoteFile(relative, bytes) {
    const file = this.path('remote', relative);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, bytes);
  }

  async openFiles(viewport) {
    const opened = await openPage(this.browser, `${this.origin}/`, { viewport });
    this.watch = opened.watch;
    await this.mountFiles(opened.page);
    return opened.page;
  }

  // After a load or a reload: the Files page shown through the navigation (or, before the
  // application shell exists, mounted alone as the shell would).
  async mountFiles(page) {
    await page.waitForLoadState('load');
    if (await page.evaluate(() => Boolean(customElements.get('zelk-app')))) {
      await page.locator('zelk-nav [data-page="files"]').first().click();
    } else {
      await page.evaluate(async () => {
        await import('/static/components/zelk-file-browser.js');
        document.body.replaceChildren(document.createElement('zelk-file-browser'));
      });
    }
    await page.locator('zelk-file-browser').waitFor();
    await page.evaluate(recordToasts);
  }

  async toasts(page) {
    return page.evaluate(() => window.__toasts.slice());
  }

  async waitForToast(page, pattern) {
    return waitFor(`a toast matching ${pattern}`, async () =>
      (await this.toasts(page)).find((toast) => pattern.test(toast.message)));
  }

  // Requests the page sends to the local API from now on.
  watchRequests(page) {
    const seen = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith('/api/')) seen.push({ method: request.method(), path: url.pathname, search: url.search });
    });
    return seen;
  }

  // Two animation frames: scroll events and layout queued before them have been handled.
  async frames(page) {
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  }

  async close() {
    await this.browser?.close().catch(() => {});
    await this.client?.stop();
    await this.remote?.stop();
    rmSync(this.root, { recursive: true, force: true });
  }
}
