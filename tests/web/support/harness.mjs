// What every browser test of the web interface stands on: the real headless client and the
// stand-in remote server on free ports with directories of their own, Debian's Chromium through
// playwright-core, and the checks each page owes (console errors, requests to other origins,
// axe-core, visible focus, screenshots).
//
// Usage: start the client (and the stand-in when the test syncs) and one browser per test file,
// a fresh page per test; every wait in here has a deadline.
//
//   import { before, after, test } from 'node:test';
//   import * as h from '../support/harness.mjs';
//   let stack, browser;
//   before(async () => {
//     stack = await h.startStack({ remote: true });   // { client, remote, api, stop }
//     browser = await h.launchBrowser();
//   });
//   after(async () => { await browser?.close(); await stack?.stop(); });
//   test('the page opens', async () => {
//     const { page, watch, close } = await h.openPage(browser, stack.client.url);
//     await h.waitForShell(page);
//     h.assertNoViolations(await h.runAxe(page));
//     await h.screenshot(page, 'dashboard');
//     watch.assertClean();                            // no console error, no other origin
//     await close();
//   });
//
// The binaries come from ZELKON_CLIENT_BINARY and FAKE_REMOTE_BINARY (set by CTest), else from
// build/debug. Screenshots go to WEB_TEST_ARTIFACTS, else build/debug/tests/web-screenshots.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const clientBinary =
  process.env.ZELKON_CLIENT_BINARY || path.join(repoRoot, 'build/debug/client/zelkon-client');
export const fakeRemoteBinary =
  process.env.FAKE_REMOTE_BINARY || path.join(repoRoot, 'build/debug/tests/fake-remote');
export const chromiumBinary = process.env.CHROMIUM_BINARY || '/usr/bin/chromium';
export const artifactsDir =
  process.env.WEB_TEST_ARTIFACTS || path.join(repoRoot, 'build/debug/tests/web-screenshots');

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The deadline of one start, page load or sync in a sanitized build on a busy machine.
export const DEADLINE_MS = 60_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it gives a truthy value, which is returned; throws once `timeout` passed.
export async function waitUntil(probe, { timeout = DEADLINE_MS, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}

export function makeTempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `zelkon-web-${prefix}-`));
}

// A child in a process group of its own, so that stopping it also ends what it started (the
// virtual display of a desktop run). Output goes to files that tests can read.
class Child {
  constructor(command, args, { env, cwd, logDir, name }) {
    fs.mkdirSync(logDir, { recursive: true });
    this.outPath = path.join(logDir, `${name}.out`);
    this.errPath = path.join(logDir, `${name}.err`);
    const out = fs.openSync(this.outPath, 'w');
    const err = fs.openSync(this.errPath, 'w');
    this.process = spawn(command, args, { env, cwd, detached: true, stdio: ['ignore', out, err] });
    fs.closeSync(out);
    fs.closeSync(err);
    this.exited = once(this.process, 'exit').then(([code, signal]) => ({ code, signal }));
    this.exitInfo = null;
    this.exited.then((info) => { this.exitInfo = info; });
  }

  output() {
    const read = (p) => (fs.existsSync(p) ? fs.readFileSync(p, 'utf8') : '');
    return read(this.outPath) + read(this.errPath);
  }

  // SIGTERM to the group, SIGKILL when it has not gone within `grace` ms.
  async stop(grace = 20_000) {
    if (this.exitInfo) return this.exitInfo;
    const signalGroup = (signal) => {
      try { process.kill(-this.process.pid, signal); } catch { /* already gone */ }
    };
    signalGroup('SIGTERM');
    const timer = setTimeout(() => signalGroup('SIGKILL'), grace);
    const info = await this.exited;
    clearTimeout(timer);
    return info;
  }
}

// The real client, `start --headless` unless `desktop`, on a free port with its own
// configuration, database and home. `config` is the text of config.yaml to start with (for
// settings the API refuses, such as a sync interval of 1 s); `wrap` is put in front of the
// command (xvfb-run ...).
export async function startClient({ desktop = false, args = [], env = {}, wrap = [], dir, config } = {}) {
  assert.ok(fs.existsSync(clientBinary), `no client at ${clientBinary}: build zelkon-client first`);
  const root = dir ?? makeTempDir('client');
  const home = path.join(root, 'home');
  fs.mkdirSync(home, { recursive: true });
  const configFile = path.join(root, 'config', 'config.yaml');
  const database = path.join(root, 'data', 'state.zelkon');
  if (config !== undefined) {
    fs.mkdirSync(path.dirname(configFile), { recursive: true });
    fs.writeFileSync(configFile, config, { mode: 0o600 });
  }
  const command = [
    clientBinary, 'start', ...(desktop ? [] : ['--headless']), '--port', '0',
    '--config', configFile, '--database', database, ...args,
  ];
  const childEnv = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    NO_COLOR: '1',
    ...env,
  };
  const [program, ...rest] = [...wrap, ...command];
  const child = new Child(program, rest, { env: childEnv, logDir: path.join(root, 'logs'), name: 'client' });
  const marker = /zelkon-client listening on (?:127\.0\.0\.1|0\.0\.0\.0|\[::\]):(\d+)/;
  const port = Number(await waitUntil(() => {
    if (child.exitInfo) throw new Error(`the client exited early (${JSON.stringify(child.exitInfo)}):\n${child.output()}`);
    return child.output().match(marker)?.[1];
  }, { what: 'the client to listen' }));
  const origin = `http://127.0.0.1:${port}`;
  return {
    port,
    origin,
    url: `${origin}/`,
    root,
    configFile,
    database,
    api: apiClient(origin),
    log: () => child.output(),
    stop: async () => {
      const info = await child.stop();
      fs.rmSync(root, { recursive: true, force: true });
      return info;
    },
  };
}

// The stand-in remote server on a free port serving the directory `root` (made when absent).
// Without `apiKey` it accepts every request without credentials. `serve` maps URL prefixes
// ("/static/") to directories whose files it serves as pages of its own origin.
export async function startFakeRemote({ apiKey, root, serve = {} } = {}) {
  assert.ok(fs.existsSync(fakeRemoteBinary), `no stand-in at ${fakeRemoteBinary}: build fake-remote first`);
  const dir = makeTempDir('remote');
  const tree = root ?? path.join(dir, 'tree');
  const args = ['--port', '0', '--root', tree, ...(apiKey ? ['--api-key', apiKey] : []),
    ...Object.entries(serve).flatMap(([prefix, folder]) => ['--serve', `${prefix}=${folder}`])];
  const child = new Child(fakeRemoteBinary, args, { env: process.env, logDir: dir, name: 'remote' });
  const url = await waitUntil(() => {
    if (child.exitInfo) throw new Error(`the stand-in exited early:\n${child.output()}`);
    return child.output().match(/^(https?:\/\/127\.0\.0\.1:\d+)$/m)?.[1];
  }, { what: 'the stand-in to listen' });
  const headers = apiKey ? { Authorization: `Bearer ${apiKey}` } : {};
  return {
    url,
    root: tree,
    // Makes or replaces a file through the stand-in's own API, which announces the change on
    // its event stream as the real server does.
    putFile: async (remotePath, content) => {
      const answer = await fetch(`${url}/files${remotePath}`, {
        method: 'PUT', headers: { ...headers, 'Content-Type': 'application/octet-stream' }, body: content,
      });
      assert.ok(answer.ok, `PUT ${remotePath} on the stand-in answered ${answer.status}`);
    },
    log: () => child.output(),
    stop: async () => {
      const info = await child.stop();
      fs.rmSync(dir, { recursive: true, force: true });
      return info;
    },
  };
}

// JSON calls to the client's local API (or, with `prefix` and `headers`, to another server's);
// a non-2xx answer throws with its status and body.
export function apiClient(origin, { prefix = '/api/v1', headers = {} } = {}) {
  const call = async (method, route, body, contentType = 'application/json') => {
    const init = { method, headers: { ...headers } };
    if (body !== undefined) {
      init.headers['Content-Type'] = contentType;
      init.body = JSON.stringify(body);
    }
    const answer = await fetch(`${origin}${prefix}${route}`, init);
    const text = await answer.text();
    if (!answer.ok) throw new Error(`${method} ${route} answered ${answer.status}: ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    get: (route) => call('GET', route),
    post: (route, body) => call('POST', route, body),
    patch: (route, body, contentType) => call('PATCH', route, body, contentType),
    put: (route, body) => call('PUT', route, body),
    delete: (route) => call('DELETE', route),
  };
}

// The client, and with `remote` the stand-in plus helpers to connect them.
export async function startStack({ remote = false, client: clientOptions = {} } = {}) {
  const stand = remote ? await startFakeRemote() : null;
  let client;
  try {
    client = await startClient(clientOptions);
  } catch (error) {
    await stand?.stop();
    throw error;
  }
  return {
    client,
    remote: stand,
    api: client.api,
    // A connection to the stand-in (no key) and an enabled relationship between a new local
    // folder and `remotePath`; returns both records and the local folder.
    addRelationship: async ({ name = 'Documents', remotePath = '/docs/', direction = 'bidirectional' } = {}) => {
      assert.ok(stand, 'addRelationship needs startStack({ remote: true })');
      const connection = await client.api.post('/connections', { name: 'Stand-in', url: stand.url, auth_type: 'none' });
      const local = path.join(client.root, 'folders', name);
      const relationship = await client.api.post('/sync', {
        name, remote_connection_id: connection.id, remote_path: remotePath, local_path: local, direction,
      });
      return { connection, relationship, local };
    },
    stop: async () => {
      await client.stop();
      await stand?.stop();
    },
  };
}

// One Chromium for a test file (a fresh, empty profile of its own).
export function launchBrowser({ args = [] } = {}) {
  return chromium.launch({ executablePath: chromiumBinary, headless: true, args: [...CHROMIUM_FLAGS, ...args] });
}

// Collects what a page must never do: write an error to the console, throw an uncaught
// exception, or ask another origin for anything; and every URL it asked for.
export function watchPage(page, origin) {
  const consoleErrors = [];
  const foreignRequests = [];
  const requests = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => consoleErrors.push(`uncaught: ${error.message}`));
  page.on('request', (request) => {
    const url = request.url();
    if (url.startsWith('data:') || url.startsWith('blob:')) return;
    requests.push(url);
    if (new URL(url).origin !== origin) foreignRequests.push(url);
  });
  return {
    consoleErrors,
    foreignRequests,
    requests,
    // How many requests went to `pathname` (query ignored).
    countRequests: (pathname) => requests.filter((url) => new URL(url).pathname === pathname).length,
    assertClean() {
      assert.deepEqual(consoleErrors, [], 'console errors');
      assert.deepEqual(foreignRequests, [], 'requests to another origin');
    },
  };
}

// Stops the page's installed clock a second ahead of its time, from where only the test moves
// it. On a busy machine more than that second can pass before the pause arrives, and the clock
// cannot be paused in its past: then it is asked again from the page's new time.
export async function pauseClock(page) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      return;
    } catch (error) {
      if (attempt >= 5 || !/to the past/.test(String(error?.message))) throw error;
    }
  }
}

// A new context (empty storage) and page at `url`, watched; `clock` installs Playwright's
// clock before the page's scripts run and pauses it once the page has loaded, so that the
// page's timers fire only as the test runs the clock (page.clock.runFor).
export async function openPage(browser, url, { viewport = { width: 1200, height: 850 }, clock = false, reducedMotion } = {}) {
  const context = await browser.newContext({ viewport, reducedMotion });
  const page = await context.newPage();
  page.setDefaultTimeout(DEADLINE_MS);
  const watch = watchPage(page, new URL(url).origin);
  if (clock) await page.clock.install();
  await page.goto(url);
  if (clock) await pauseClock(page);
  return { context, page, watch, close: () => context.close() };
}

// Waits until the shell has built its pages and the navigation.
export async function waitForShell(page) {
  await page.waitForFunction(() => document.querySelectorAll('zelk-app .app-content > [data-page]').length === 7
    && document.querySelector('zelk-nav .nav-item') !== null);
}

// The key of the page the shell shows.
export function shownPage(page) {
  return page.evaluate(() => {
    const shown = [...document.querySelectorAll('zelk-app .app-content > [data-page]')]
      .filter((element) => element.style.display !== 'none');
    return shown.map((element) => element.dataset.page).join(',');
  });
}

const axeSource = fs.readFileSync(path.join(repoRoot, 'node_modules/axe-core/axe.min.js'), 'utf8');
export const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

// axe-core's WCAG 2.2 AA rules on the page (or the part `include` selects); gives the
// violations as { id, impact, help, targets }. On a page whose clock is paused (`clock`), axe's
// own timers fire only while the clock runs, so it is run on in small steps until axe answers.
export async function runAxe(page, { include, clock = false } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    // Through the debugger rather than a <script> of the page: the interface's policy refuses
    // inline scripts, and the debugger's evaluation is outside any page's policy.
    const session = await page.context().newCDPSession(page);
    try {
      await session.send('Runtime.evaluate', { expression: axeSource });
    } finally {
      await session.detach();
    }
  }
  const running = page.evaluate(async ({ include, tags }) => {
    const result = await window.axe.run(include ? { include: [include] } : document, {
      runOnly: { type: 'tag', values: tags },
      resultTypes: ['violations'],
    });
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      targets: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary}`),
    }));
  }, { include, tags: AXE_TAGS });
  if (clock) {
    let settled = false;
    running.then(() => (settled = true), () => (settled = true));
    await waitUntil(async () => {
      if (!settled) await page.clock.runFor(20);
      return settled;
    }, { what: 'axe-core on a paused clock', interval: 10 });
  }
  return running;
}

export function assertNoViolations(violations, where = 'the page') {
  assert.deepEqual(violations.map((v) => `${v.id}: ${v.help}\n  ${v.targets.join('\n  ')}`), [],
    `axe-core found violations on ${where}`);
}

// Whether the focused element shows where the focus is: an outline or a box shadow.
export function focusState(page) {
  return page.evaluate(() => {
    let element = document.activeElement;
    while (element?.shadowRoot?.activeElement) element = element.shadowRoot.activeElement;
    if (!element || element === document.body) return { focused: null, visible: false };
    const style = getComputedStyle(element);
    const outlined = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
    const shadowed = style.boxShadow !== 'none';
    const describe = element.tagName.toLowerCase()
      + (element.className && typeof element.className === 'string' ? `.${element.className.trim().split(/\s+/).join('.')}` : '')
      + (element.dataset?.page ? `[data-page=${element.dataset.page}]` : '');
    return { focused: describe, visible: outlined || shadowed };
  });
}

// Saves a PNG of the page for a look by eye; returns its path.
export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}
