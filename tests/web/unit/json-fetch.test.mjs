// Reading JSON answers on a worker: a worker that fails leaves no call waiting, its calls and the
// calls after it fetch on the page. Node stands in for the page with a fake Worker and a fake fetch.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

const MODULE = new URL('../../../web/shared/components/file-browser/json-fetch.js', import.meta.url);
let loads = 0;

// A fresh copy of the module (its worker is one per page), over the given Worker class.
async function loadWith(WorkerClass) {
  globalThis.document = { baseURI: 'http://127.0.0.1:9/files/' };
  globalThis.Worker = WorkerClass;
  fetched.length = 0;
  globalThis.fetch = async (url) => {
    fetched.push(url);
    return { ok: true, status: 200, text: async () => JSON.stringify({ entries: [], total: 0, url }) };
  };
  loads += 1;
  return import(`${MODULE.href}?copy=${loads}`);
}

const fetched = [];
const workers = [];

// A worker that takes every message and answers none until the test makes it fail.
class SilentWorker {
  constructor(url) {
    this.url = url;
    this.posted = [];
    this.terminated = false;
    workers.push(this);
  }

  postMessage(message) {
    this.posted.push(message);
  }

  terminate() {
    this.terminated = true;
  }
}

class UnstartableWorker {
  constructor() {
    throw new DOMException('refused by the page\u2019s policy', 'SecurityError');
  }
}

afterEach(() => {
  workers.length = 0;
  delete globalThis.Worker;
  delete globalThis.fetch;
  delete globalThis.document;
});

// Settles within `ms`, or fails the test: a call left waiting is the fault looked for.
function within(promise, ms = 2000) {
  let timer;
  const late = new Promise((_, fail) => { timer = setTimeout(() => fail(new Error(`still waiting after ${ms} ms`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const FAILURES = [
  ['its script fails or throws (error)', (worker) => worker.onerror({ preventDefault() {} })],
  ['an answer cannot be read (messageerror)', (worker) => worker.onmessageerror({})],
];

for (const [name, fail] of FAILURES) {
  test(`a worker that fails when ${name} has the page fetch the calls it holds and later calls`, async () => {
    const { getJson } = await loadWith(SilentWorker);
    const held = [getJson('/api/v1/browse/r?offset=0'), getJson('/api/v1/browse/r?offset=100')];
    assert.equal(workers.length, 1);
    assert.equal(workers[0].posted.length, 2);
    assert.deepEqual(fetched, [], 'the worker fetches, not the page');
    fail(workers[0]);
    const answers = await within(Promise.all(held));
    assert.deepEqual(answers.map((a) => a.body.url), [
      'http://127.0.0.1:9/api/v1/browse/r?offset=0', 'http://127.0.0.1:9/api/v1/browse/r?offset=100',
    ]);
    assert.ok(workers[0].terminated);
    const later = await within(getJson('/api/v1/browse/r?offset=200'));
    assert.deepEqual(later, {
      ok: true, status: 200, body: { entries: [], total: 0, url: 'http://127.0.0.1:9/api/v1/browse/r?offset=200' },
    });
    assert.deepEqual(fetched, [
      'http://127.0.0.1:9/api/v1/browse/r?offset=0', 'http://127.0.0.1:9/api/v1/browse/r?offset=100',
      'http://127.0.0.1:9/api/v1/browse/r?offset=200',
    ]);
    assert.equal(workers.length, 1, 'no second worker is started');
  });
}

test('where no worker can be started the page fetches', async () => {
  const { getJson } = await loadWith(UnstartableWorker);
  const answers = await within(Promise.all([getJson('a?x=1'), getJson('a?x=2')]));
  assert.deepEqual(answers.map((a) => a.body.url), ['http://127.0.0.1:9/files/a?x=1', 'http://127.0.0.1:9/files/a?x=2']);
  assert.equal(fetched.length, 2);
});

test('answers of a working worker reach their own calls, failures as the page would see them', async () => {
  const { getJson } = await loadWith(SilentWorker);
  const first = getJson('/one');
  const second = getJson('/two');
  const third = getJson('/three');
  const [worker] = workers;
  const [a, b, c] = worker.posted;
  worker.onmessage({ data: { id: c.id, failure: 'Unexpected token', syntax: true } });
  worker.onmessage({ data: { id: b.id, answer: { ok: false, status: 404, body: { error: 'gone' } } } });
  worker.onmessage({ data: { id: a.id, failure: 'Failed to fetch', syntax: false } });
  await assert.rejects(within(first), TypeError);
  assert.deepEqual(await within(second), { ok: false, status: 404, body: { error: 'gone' } });
  await assert.rejects(within(third), SyntaxError);
  assert.deepEqual(fetched, []);
});
