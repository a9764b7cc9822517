// The client bound to every address: a caller from another machine (this machine's own
// non-loopback address stands for one) gets 401 without the token made at start and the
// interface with it; the token is kept 0600 beside the state file and printed in the start-up
// line; loopback callers are not asked for it.
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { networkInterfaces } from 'node:os';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startClient, waitForShell } from '../support/harness.mjs';

// An IPv4 address of this machine that is not loopback, or nothing.
const lanAddress = Object.values(networkInterfaces()).flat()
  .find((item) => item && item.family === 'IPv4' && !item.internal)?.address;

let client;
let browser;

before(async () => {
  if (!lanAddress) return;
  client = await startClient({ args: ['--bind', '0.0.0.0'] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await client?.stop();
});

test('off loopback the token is needed, kept for the user and printed; loopback is unchanged', { skip: lanAddress ? false : 'this machine has no non-loopback IPv4 address' }, async () => {
  const printed = client.log().match(/UI available at http:\/\/0\.0\.0\.0:(\d+)\/\?token=([0-9a-f]{64})\n/);
  assert.ok(printed, client.log());
  assert.equal(Number(printed[1]), client.port);
  const token = printed[2];
  const kept = `${client.database}.api-token`;
  assert.equal(readFileSync(kept, 'utf8'), `${token}\n`);
  assert.equal(statSync(kept).mode & 0o777, 0o600);

  const lan = `http://${lanAddress}:${client.port}`;
  const cases = [
    { url: `${lan}/api/v1/status`, status: 401 },
    { url: `${lan}/`, status: 401 },
    { url: `${lan}/static/components/zelk-app.js`, status: 401 },
    { url: `${lan}/api/v1/status`, headers: { Authorization: 'Bearer 0000' }, status: 401 },
    { url: `${lan}/api/v1/status`, headers: { Host: `127.0.0.1:${client.port}` }, status: 401 },
    { url: `${lan}/api/v1/status`, headers: { Authorization: `Bearer ${token}` }, status: 200 },
    { url: `${lan}/api/v1/status?token=${token}`, status: 200 },
    { url: `${client.origin}/api/v1/status`, status: 200 },
  ];
  for (const c of cases) {
    const answer = await fetch(c.url, { headers: c.headers ?? {} });
    assert.equal(answer.status, c.status, `${c.url} ${JSON.stringify(c.headers ?? {})}`);
    await answer.arrayBuffer();
  }
  const refused = await fetch(`${lan}/api/v1/sync/pause-all`, { method: 'POST' });
  assert.equal(refused.status, 401);

  // The printed address, with this machine's name for the host, opens the whole interface: the
  // page's later requests carry the token in the cookie its first answer set.
  const { page, watch, close } = await openPage(browser, `${lan}/?token=${token}`);
  await waitForShell(page);
  watch.assertClean();
  const cookies = await page.context().cookies(lan);
  assert.deepEqual(cookies.map((c) => [c.name, c.value, c.httpOnly, c.sameSite]),
    [[`zelkon_token_${client.port}`, token, true, 'Strict']]);
  await close();
  const withoutToken = await openPage(browser, `${lan}/`);
  assert.equal(await withoutToken.page.locator('zelk-app').count(), 0);
  await withoutToken.close();
});
