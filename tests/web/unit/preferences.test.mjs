// The preferences client against a scripted server: cached reads, merge-patch writes, the
// localStorage fallback where the route is missing, and the one-time move of legacy keys.
import assert from 'node:assert/strict';
import {afterEach, test} from 'node:test';

let fresh = 0;
// Each test gets its own module instance, since the client keeps its cache per page.
const loadModule = () => import(`../../../web/shared/preferences.js?instance=${++fresh}`);

class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    this.map.set(key, String(value));
  }
  removeItem(key) {
    this.map.delete(key);
  }
}

// A server answering from `routes` ({GET: [...answers], PATCH: [...answers]}), each answer a
// status and a body (an object is sent as JSON, a string as is, an Error is thrown).
function fakeServer(routes) {
  const requests = [];
  globalThis.fetch = async (url, init = {}) => {
    const method = init.method ?? 'GET';
    requests.push({url, method, type: init.headers?.['Content-Type'], body: init.body});
    const queue = routes[method] ?? [];
    const answer = queue.length > 1 ? queue.shift() : queue[0];
    if (!answer) throw new Error(`no answer scripted for ${method}`);
    if (answer instanceof Error) throw answer;
    if (typeof answer === 'function') return answer();
    const [status, body] = answer;
    return new Response(typeof body === 'string' ? body : JSON.stringify(body), {status});
  };
  return requests;
}

const warnings = [];
const originalWarn = console.warn;
console.warn = (...args) => warnings.push(args[0]);

afterEach(() => {
  delete globalThis.fetch;
  delete globalThis.localStorage;
  warnings.length = 0;
});

test('reads answer the default before any load, without a request', async () => {
  const requests = fakeServer({GET: [[200, {file_browser: {show_hidden: true}}]]});
  const prefs = await loadModule();
  assert.equal(prefs.getPref('file_browser.show_hidden', false), false);
  assert.deepEqual(requests, []);
});

test('paths walk objects and arrays; stored false, 0 and "" are answered, null gives the default', async () => {
  fakeServer({
    GET: [[200, {
      file_browser: {tabs: [{name: 'first'}], show_hidden: false, tab_counter: 0, open_default: '', gone: null},
    }]],
  });
  globalThis.localStorage = new MemoryStorage();
  const prefs = await loadModule();
  await prefs.loadPrefs();
  const rows = [
    ['file_browser.tabs.0.name', 'first'], ['file_browser.show_hidden', false],
    ['file_browser.tab_counter', 0], ['file_browser.open_default', ''], ['file_browser.gone', 'default'],
    ['', 'default'], ['file_browser.tabs.5.name', 'default'], ['file_browser.show_hidden.deeper', 'default'],
    ['nothing', 'default'],
  ];
  for (const [path, expected] of rows) assert.equal(prefs.getPref(path, 'default'), expected, path);
});

test('calls made while the first load runs share one request; a primed cache sends none', async () => {
  const requests = fakeServer({GET: [[200, {a: 1}]]});
  globalThis.localStorage = new MemoryStorage();
  const prefs = await loadModule();
  const [first, second] = await Promise.all([prefs.loadPrefs(), prefs.loadPrefs()]);
  assert.equal(first, second);
  await prefs.loadPrefs();
  assert.equal(requests.length, 1);
});

test('a failed load leaves the defaults and the next load asks again', async () => {
  const requests = fakeServer({GET: [[500, 'boom'], [200, {a: 1}]]});
  globalThis.localStorage = new MemoryStorage();
  const prefs = await loadModule();
  assert.deepEqual(await prefs.loadPrefs(), {});
  assert.equal(prefs.getPref('a', 'none'), 'none');
  assert.deepEqual(await prefs.loadPrefs(), {a: 1});
  assert.equal(requests.length, 2);
});

test('setPref sends the one-value merge patch and takes the server document as the cache', async () => {
  const requests = fakeServer({
    GET: [[200, {file_browser: {show_hidden: true}}]],
    PATCH: [[200, {file_browser: {show_hidden: true, open_default: 'remote'}, server: 'rewrote'}]],
  });
  globalThis.localStorage = new MemoryStorage();
  const prefs = await loadModule();
  const result = await prefs.setPref('file_browser.open_default', 'remote');
  const patch = requests.find((r) => r.method === 'PATCH');
  assert.equal(patch.url, '/api/v1/preferences');
  assert.equal(patch.type, 'application/merge-patch+json');
  assert.equal(patch.body, '{"file_browser":{"open_default":"remote"}}');
  assert.equal(result.server, 'rewrote');
  assert.equal(prefs.getPref('server'), 'rewrote');
});

test('a write shows before its answer, and a refused or failed write keeps the local change', async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const requests = fakeServer({
    GET: [[200, {keep: 1, drop: 2}]],
    PATCH: [() => held.then(() => new Response('busy', {status: 503})), new TypeError('offline')],
  });
  globalThis.localStorage = new MemoryStorage();
  const prefs = await loadModule();
  await prefs.loadPrefs();
  const pending = prefs.mergePrefs({drop: null, nested: {x: [1, 2]}});
  for (let turn = 0; turn < 100 && !requests.some((r) => r.method === 'PATCH'); turn++) {
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.ok(requests.some((r) => r.method === 'PATCH'), 'the PATCH was sent');
  assert.equal(prefs.getPref('drop', 'gone'), 'gone');
  assert.deepEqual(prefs.getPref('nested.x'), [1, 2]);
  release();
  await pending;
  assert.deepEqual(prefs.getPref('nested.x'), [1, 2]);
  await prefs.setPref('later', true);
  assert.equal(prefs.getPref('later'), true);
  assert.deepEqual(warnings, ['preferences PATCH failed:', 'preferences PATCH errored:']);
});

test('the local merge follows merge-patch rules', async () => {
  fakeServer({GET: [[200, {a: {b: 1, c: 2}, list: [1, 2], scalar: 5}]], PATCH: [[500, '']]});
  globalThis.localStorage = new MemoryStorage();
  const prefs = await loadModule();
  await prefs.loadPrefs();
  await prefs.mergePrefs({a: {c: null, d: {e: 1}}, list: [3], scalar: {now: 'object'}});
  assert.deepEqual(prefs.getPref('a'), {b: 1, d: {e: 1}});
  assert.deepEqual(prefs.getPref('list'), [3]);
  assert.deepEqual(prefs.getPref('scalar'), {now: 'object'});
  await prefs.mergePrefs([1, 2]);
  await prefs.mergePrefs(null);
  assert.deepEqual(prefs.getPref('a'), {b: 1, d: {e: 1}});
});

test('without the route, writes go to localStorage and a later page reads them back', async () => {
  const storage = new MemoryStorage({'zelkon-show-hidden': 'true'});
  globalThis.localStorage = storage;
  const requests = fakeServer({GET: [[404, 'not found']]});
  const first = await loadModule();
  await first.setPref('file_browser.show_hidden', true);
  assert.deepEqual(requests.map((r) => r.method), ['GET'], 'no PATCH and no migration in fallback mode');
  assert.equal(storage.getItem('zelkon-preferences-fallback'), '{"file_browser":{"show_hidden":true}}');
  assert.equal(storage.getItem('zelkon-show-hidden'), 'true');
  const second = await loadModule();
  await second.loadPrefs();
  assert.equal(second.getPref('file_browser.show_hidden'), true);
});

test('a broken fallback document reads as empty', async () => {
  globalThis.localStorage = new MemoryStorage({'zelkon-preferences-fallback': '{oops'});
  fakeServer({GET: [[404, '']]});
  const prefs = await loadModule();
  assert.deepEqual(await prefs.loadPrefs(), {});
});

const LEGACY_CASES = [
  {
    name: 'all three keys move in one patch and are removed',
    stored: {
      'zelkon-file-browser': '{"tabs":[{"id":1}],"active_tab_id":1,"tab_counter":4}',
      'zelkon-show-hidden': '1',
      'zelk-file-browser:open-default': 'local',
    },
    patch: {file_browser: {tabs: [{id: 1}], active_tab_id: 1, tab_counter: 4, show_hidden: false, open_default: 'local'}},
    left: [],
  },
  {
    name: 'a capitalised open default is refused and stays',
    stored: {'zelk-file-browser:open-default': 'Remote'},
    patch: null,
    left: ['zelk-file-browser:open-default'],
  },
  {
    name: 'browser state that is not JSON stays; a text tab id is not carried',
    stored: {'zelkon-file-browser': 'not json', 'zelkon-show-hidden': 'true'},
    patch: {file_browser: {show_hidden: true}},
    left: ['zelkon-file-browser'],
  },
  {
    name: 'an object without the three members is drained and gives an empty file_browser',
    stored: {'zelkon-file-browser': '{"other":1}'},
    patch: {file_browser: {}},
    left: [],
  },
  {
    name: 'a text active tab id is dropped, the rest carried',
    stored: {'zelkon-file-browser': '{"tabs":[],"active_tab_id":"tab-3","tab_counter":3}'},
    patch: {file_browser: {tabs: [], tab_counter: 3}},
    left: [],
  },
];

for (const {name, stored, patch, left} of LEGACY_CASES) {
  test(`legacy keys: ${name}`, async () => {
    const storage = new MemoryStorage(stored);
    globalThis.localStorage = storage;
    const requests = fakeServer({GET: [[200, {}]], PATCH: [[200, {migrated: true}]]});
    const prefs = await loadModule();
    await prefs.loadPrefs();
    const patches = requests.filter((r) => r.method === 'PATCH').map((r) => JSON.parse(r.body));
    assert.deepEqual(patches, patch ? [patch] : []);
    assert.deepEqual([...storage.map.keys()].sort(), [...left].sort());
    if (patch) assert.equal(prefs.getPref('migrated'), true);
  });
}

test('a refused migration keeps the keys for the next page load', async () => {
  const storage = new MemoryStorage({'zelkon-show-hidden': 'true'});
  globalThis.localStorage = storage;
  fakeServer({GET: [[200, {}]], PATCH: [[500, '']]});
  const prefs = await loadModule();
  await prefs.loadPrefs();
  assert.equal(storage.getItem('zelkon-show-hidden'), 'true');
});

process.on('exit', () => {
  console.warn = originalWarn;
});
