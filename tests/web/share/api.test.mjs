// The portal's API access in node: base URLs without trailing slashes, the token header and a
// caller's header that replaces it, and a 401 that signs every later call out.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';

const store = new Map();
globalThis.localStorage = {
  getItem: (key) => (store.has(key) ? store.get(key) : null),
  setItem: (key, value) => store.set(key, String(value)),
  removeItem: (key) => store.delete(key),
};
// The page's window is an event target; node's global is not, so it borrows one.
const events = new EventTarget();
globalThis.addEventListener = events.addEventListener.bind(events);
globalThis.dispatchEvent = events.dispatchEvent.bind(events);
const unauthorized = [];
globalThis.addEventListener('zelkon:unauthorized', (event) => unauthorized.push(event.type));

const calls = [];
let status = 200;
globalThis.fetch = async (url, options) => {
  calls.push({ url, headers: options.headers });
  return new Response('{}', { status });
};

const { AUTH, api, getBaseUrl, setBaseUrl } = await import('../../../web/shared/api.js');

beforeEach(() => {
  store.clear();
  calls.length = 0;
  unauthorized.length = 0;
  status = 200;
  setBaseUrl('');
});

describe('base URL', () => {
  for (const [given, kept, url] of [
    ['https://db.example//', 'https://db.example', 'https://db.example/files/a'],
    ['https://db.example', 'https://db.example', 'https://db.example/files/a'],
    ['', '', '/files/a'],
  ]) {
    test(`"${given}" is kept as "${kept}"`, async () => {
      setBaseUrl(given);
      assert.equal(getBaseUrl(), kept);
      await api('/files/a');
      assert.equal(calls[0].url, url);
    });
  }
});

describe('token', () => {
  test('the stored token goes out as a bearer header, and none without a token', async () => {
    assert.equal(AUTH.token, null);
    assert.deepEqual(AUTH.headers(), {});
    await api('/x');
    assert.deepEqual(calls[0].headers, {});
    AUTH.setToken('t1');
    assert.equal(localStorage.getItem('zelkon_token'), 't1');
    await api('/x', { headers: { Accept: 'application/json' } });
    assert.deepEqual(calls[1].headers, { Authorization: 'Bearer t1', Accept: 'application/json' });
  });

  for (const name of ['Authorization', 'authorization']) {
    test(`a caller's ${name} header replaces the stored one`, async () => {
      AUTH.setToken('t1');
      await api('/x', { headers: { [name]: 'Bearer mine' } });
      assert.deepEqual(calls[0].headers, { [name]: 'Bearer mine' });
    });
  }

  test('a 401 signs out and tells the page once per answer; other failures come back as answers', async () => {
    AUTH.setToken('t1');
    status = 403;
    assert.equal((await api('/x')).status, 403);
    assert.equal(AUTH.token, 't1');
    status = 401;
    await assert.rejects(api('/x'), { message: 'Unauthorized' });
    assert.equal(AUTH.token, null);
    await assert.rejects(api('/y'), { message: 'Unauthorized' });
    assert.deepEqual(calls[2].headers, {});
    assert.deepEqual(unauthorized, ['zelkon:unauthorized', 'zelkon:unauthorized']);
  });
});
