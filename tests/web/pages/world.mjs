// The world a page test walks in: the real headless client and the stand-in remote server,
// each in a sandbox of its own, and one headless Chromium. Every wait has a deadline.
import {spawn} from 'node:child_process';
import {chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
import {join} from 'node:path';

import {clientBinary, launchBrowser, startFakeRemote} from '../support/harness.mjs';

export const CLIENT_BINARY = clientBinary;

// Sanitized builds on a shared machine are slow to start; these bound every wait.
export const START_DEADLINE_MS = 60000;
export const STEP_DEADLINE_MS = 20000;


export async function waitFor(what, check, deadlineMs = STEP_DEADLINE_MS, everyMs = 50) {
  const until = Date.now() + deadlineMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, everyMs));
  }
}

// A port that was free a moment ago, for a server that must come back on the same one.
export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => done(port));
    });
  });
}

class Child {
  constructor(argv, env, logPath) {
    this.logPath = logPath;
    this.log = '';
    this.process = spawn(argv[0], argv.slice(1), {env, stdio: ['ignore', 'pipe', 'pipe']});
    const take = (chunk) => {
      this.log += chunk.toString();
    };
    this.process.stdout.on('data', take);
    this.process.stderr.on('data', take);
    this.exited =
        new Promise((done) => this.process.once('exit', (code, signal) => done({code, signal})));
  }

  running() {
    return this.process.exitCode === null && this.process.signalCode === null;
  }

  async stop(deadlineMs = 20000) {
    if (!this.running()) return;
    this.process.kill('SIGTERM');
    const timer = new Promise((done) => setTimeout(() => done('late'), deadlineMs));
    if ((await Promise.race([this.exited, timer])) === 'late') {
      this.process.kill('SIGKILL');
      await this.exited;
    }
  }
}

export class World {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'zelkon-pages-'));
    for (const dir of ['home', 'config', 'data', 'bin', 'remote', 'logs'])
      mkdirSync(join(this.root, dir));
    this.extraEnv = {};
    this.children = [];
    this.browser = null;
    this.browserArgs = [];
  }

  path(...parts) {
    return join(this.root, ...parts);
  }

  environment() {
    const env = {...process.env};
    for (const name of ['ZELKON_CLIENT_CONFIG', 'ZELKON_CLIENT_DB', 'ZELKON_TEST_PUBLIC_KEY'])
      delete env[name];
    Object.assign(env, {
      HOME: this.path('home'),
      XDG_CONFIG_HOME: this.path('config'),
      XDG_DATA_HOME: this.path('data'),
      // No desktop portal: the folder dialog falls back to the zenity that the test puts first.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${this.path('no-bus')}`,
      PATH: `${this.path('bin')}:${process.env.PATH}`,
      // No update service unless a test brings one.
      ZELKON_UPDATE_ENDPOINT: 'http://127.0.0.1:9/',
      ...this.extraEnv,
    });
    return env;
  }

  // A zenity that answers the folder dialog with `answer` (a path) or cancels (null).
  fakeZenity(answer) {
    const script = this.path('bin', 'zenity');
    writeFileSync(
        script,
        answer === null ? '#!/bin/sh\nexit 1\n' : `#!/bin/sh\nprintf '%s\\n' '${answer}'\n`);
    chmodSync(script, 0o755);
  }

  async startRemote({apiKey} = {}) {
    this.remote = await startFakeRemote({apiKey, root: this.path('remote')});
    this.remoteUrl = this.remote.url;
    return this.remoteUrl;
  }

  // The remote's tree stays; a new start serves it again on another port.
  async stopRemote() {
    await this.remote?.stop();
    this.remote = null;
  }

  configPath() {
    return this.path('config', 'config.yaml');
  }

  async startClient({port = 0, binary = CLIENT_BINARY} = {}) {
    const argv = [
      binary,
      'start',
      '--headless',
      '--port',
      String(port),
      '--config',
      this.configPath(),
      '--database',
      this.path('data', 'state.zelkon'),
    ];
    const client = new Child(argv, this.environment());
    this.children.push(client);
    const listening = await waitFor(
        'the client to listen',
        () => /zelkon-client listening on 127\.0\.0\.1:(\d+)/.exec(client.log)?.[1] ??
            (!client.running() ? 'exited' : null),
        START_DEADLINE_MS,
    );
    if (listening === 'exited') throw new Error(`the client exited:\n${client.log}`);
    this.client = client;
    this.port = Number(listening);
    this.origin = `http://127.0.0.1:${this.port}`;
    return this.origin;
  }

  async api(method, path, body) {
    const response = await fetch(`${this.origin}${path}`, {
      method,
      headers: body === undefined ? {} : {'Content-Type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {
      json = null;
    }
    return {status: response.status, text, json};
  }

  // A connection to the stand-in remote without a key; its id.
  async addConnection(name = 'Stand-in') {
    const created = await this.api('POST', '/api/v1/connections', {
      name,
      url: this.remoteUrl,
      auth_type: 'none',
      api_key: null,
    });
    if (created.status !== 201) throw new Error(`connection ${name}: ${created.text}`);
    return created.json.id;
  }

  // A relationship of a new local folder named `name` in the sandbox; its id.
  async addRelationship(name, connectionId, {remotePath = '/docs/', direction = 'pull_only'} = {}) {
    mkdirSync(this.path(name), {recursive: true});
    const created = await this.api('POST', '/api/v1/sync', {
      name,
      remote_connection_id: connectionId,
      remote_path: remotePath,
      local_path: this.path(name),
      direction,
      filter: null,
    });
    if (created.status !== 201) throw new Error(`relationship ${name}: ${created.text}`);
    return created.json.id;
  }

  readConfig() {
    return readFileSync(this.configPath(), 'utf8');
  }

  async openPage(viewport = {width: 1200, height: 850}) {
    // One browser for the file; each walk takes a new context with empty storage.
    this.browser ??= await launchBrowser({args: this.browserArgs});
    const context = await this.browser.newContext({viewport});
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_DEADLINE_MS);
    this.pageErrors = [];
    page.on('pageerror', (error) => this.pageErrors.push(error.message));
    return page;
  }

  async close() {
    await this.browser?.close().catch(() => {});
    await this.stopRemote();
    for (const child of this.children.reverse()) await child.stop();
    rmSync(this.root, {recursive: true, force: true});
  }
}
