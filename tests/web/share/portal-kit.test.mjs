// The portal kit's sign-in and permission flags in Chromium, on the web directory's own modules
// with the portal's token exchange scripted: a good key stores its token, a refusal shows the
// server's words as text, and the flags read and toggle by pointer, Shift and keyboard.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { assertNoViolations, openPage, runAxe, screenshot } from '../support/harness.mjs';
import { linkStyles, useServerAndBrowser } from '../support/scripted-page.mjs';

const world = useServerAndBrowser();

async function kitPage(markup, tokenAnswer) {
  const opened = await openPage(world.browser, world.server.url('blank.html'));
  const { page } = opened;
  const bodies = [];
  await page.route(`${world.server.origin}/auth/token`, async (route) => {
    bodies.push(JSON.parse(route.request().postData()));
    await route.fulfill(tokenAnswer(bodies.at(-1)));
  });
  await linkStyles(page);
  await page.evaluate(async (markup) => {
    await import('/static/shared/components/zelk-crudlify.js');
    await import('/static/shared/components/zelk-login.js');
    window.events = [];
    for (const name of ['zelkon:authenticated', 'zelkon:unauthorized']) window.addEventListener(name, () => window.events.push(name));
    document.querySelector('#root').innerHTML = markup;
  }, markup);
  return { ...opened, bodies };
}

describe('zelk-login', () => {
  const answers = (body) => (body.api_key === 'good-key'
    ? { status: 200, contentType: 'application/json', body: JSON.stringify({ token: 'jwt-1' }) }
    : body.api_key === 'empty'
      ? { status: 403, body: '' }
      : body.api_key === 'unknown'
        ? { status: 401, contentType: 'application/json', body: '{"error":"invalid API key"}' }
        : { status: 401, contentType: 'text/plain', body: '<b id="injected">bad key</b>' });

  for (const [key, shown] of [['wrong', 'Sign in failed: <b id="injected">bad key</b>'], ['empty', 'Sign in failed: HTTP 403'],
    ['unknown', 'Sign in failed: invalid API key']]) {
    test(`a refused key (${key}) shows "${shown}" as text and gives the button back`, async () => {
      const { page, watch, close, bodies } = await kitPage('<zelk-login></zelk-login>', answers);
      await page.fill('#zelk-login-api-key', key);
      await page.keyboard.press('Enter');
      await page.locator('.login-error .alert.alert-error').waitFor();
      assert.equal(await page.textContent('.login-error .alert-error'), shown);
      assert.equal(await page.locator('#injected').count(), 0);
      assert.equal(await page.textContent('.login-form button'), 'Login');
      assert.equal(await page.isEnabled('.login-form button'), true);
      assert.deepEqual(bodies, [{ api_key: key }]);
      assert.deepEqual(await page.evaluate(() => [localStorage.getItem('zelkon_token'), window.events]), [null, []]);
      assert.ok(!page.url().includes(key), 'the key stays out of the address');
      // Chromium itself logs the refused request; the page logs nothing.
      assert.deepEqual(watch.consoleErrors.filter((text) => !text.startsWith('Failed to load resource')), []);
      assert.ok(watch.consoleErrors.every((text) => !text.includes(key)));
      await close();
    });
  }

  test('a good key stores the token and tells the page, leaving the form as it is', async () => {
    const { page, watch, close } = await kitPage('<zelk-login></zelk-login>', answers);
    assertNoViolations(await runAxe(page), "the sign-in");
    await screenshot(page, 'login');
    await page.focus('#zelk-login-api-key');
    await page.keyboard.type('good-key');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.events.length === 1);
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('zelkon_token'), window.events]),
      ['jwt-1', ['zelkon:authenticated']]);
    assert.equal(await page.textContent('.login-form button'), 'Signing in...');
    assert.equal(await page.isDisabled('.login-form button'), true);
    watch.assertClean();
    await close();
  });
});

describe('zelk-crudlify', () => {
  const flags = (page, selector) => page.$$eval(`${selector} .crudlify-flag`, (all) => all.map((b) => [b.textContent, b.title, b.classList.contains('active')]));

  test('the attribute, the tooltips, a click, a Shift click and the keyboard', async () => {
    const { page, watch, close } = await kitPage(
      '<form id="f"><zelk-crudlify id="a" value="cr--l---"></zelk-crudlify></form><zelk-crudlify id="b" value="zq"></zelk-crudlify><zelk-crudlify id="c"></zelk-crudlify>',
      () => ({ status: 500 }));
    const words = ['Create', 'Read', 'Update', 'Delete', 'List', 'Index', 'Fork', 'Sync'];
    assert.deepEqual(await flags(page, '#a'), 'CRUDLIFY'.split('').map((l, i) => [l, words[i], [0, 1, 4].includes(i)]));
    assert.deepEqual(await page.evaluate(() => ['a', 'b', 'c'].map((id) => document.getElementById(id).value)),
      ['cr--l---', 'cr------', '--------']);
    await page.click('#a .crudlify-flag[data-idx="1"]');
    assert.equal(await page.evaluate(() => document.getElementById('a').value), 'c---l---');
    await page.click('#a .crudlify-flag[data-idx="7"]', { modifiers: ['Shift'] });
    assert.equal(await page.evaluate(() => document.getElementById('a').value), '-rud-ify');
    assert.deepEqual((await flags(page, '#a')).map(([, , on]) => on), [false, true, true, true, false, true, true, true]);
    // The keyboard toggles the focused flag; no click submits the form around it.
    await page.focus('#a .crudlify-flag[data-idx="0"]');
    await page.keyboard.press('Space');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.getElementById('a').value), 'c-ud-ify');
    assert.equal(page.url(), world.server.url('blank.html'));
    await page.evaluate(() => { document.getElementById('c').value = 'crudlify'; });
    assert.ok((await flags(page, '#c')).every(([, , on]) => on));
    assertNoViolations(await runAxe(page), 'the flags');
    await screenshot(page, 'crudlify');
    watch.assertClean();
    await close();
  });
});

describe('the shared component styles', () => {
  // A portal page may link the shared sheet alone; its copy of the admin list's rules must then
  // be the admin sheet's own, the blocks that keep thousands of cards cheap included.
  test('carry every rule of the admin list sheet as that sheet has it', async () => {
    const { page, close } = await openPage(world.browser, world.server.url('blank.html'));
    await linkStyles(page, ['shared/styles/components.css', 'shared/components/zelk-admin-page.css']);
    const [shared, admin] = await page.evaluate(() => [...document.styleSheets].map((sheet) => [...sheet.cssRules].map((rule) => rule.cssText)));
    assert.ok(admin.length > 30 && admin.some((rule) => rule.startsWith('.admin-card-block')), 'the admin sheet was read');
    assert.deepEqual(admin.filter((rule) => !shared.includes(rule)), []);
    await close();
  });
});
