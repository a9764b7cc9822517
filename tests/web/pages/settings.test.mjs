// The settings page on the real client, with the pointer and with the keyboard alone: one save a
// second after the last keystroke, the interval's bounds, the placeholder from the client's
// identity, and the box that starts the client with the system.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {assertNoPageErrors, expectToast, fill, MODES, navigate, openApp, pageElement, tabTo, toastTexts} from './walk.mjs';
import {waitFor, World} from './world.mjs';

const world = new World();

before(async () => {
  await world.startClient();
});

after(async () => {
  await world.close();
});

const inPage = (selector) => `[data-page="settings"] ${selector}`;

for (const mode of MODES) {
  test(`settings walked with the ${mode}`, async () => {
    const page = await openApp(world);
    const patches = [];
    page.on('request', (r) => {
      if (r.method() === 'PATCH' && r.url().endsWith('/api/v1/settings'))
        patches.push(JSON.parse(r.postData()));
    });
    await navigate(page, mode, 'settings');
    const root = pageElement(page, 'settings');
    await root.locator('.settings-form').waitFor();
    assert.equal(await root.locator('.empty-state').isVisible(), false);
    const identity = (await world.api('GET', '/api/v1/status')).json.client_name;
    const name = root.locator('#setting-client-name');
    await waitFor(
        'the placeholder', async () => (await name.getAttribute('placeholder')) === identity);
    const settings = (await world.api('GET', '/api/v1/settings')).json;
    assert.equal(await root.locator('#setting-config-dir').textContent(), settings.config_dir);
    assert.equal(
        await root.locator('#setting-sync-interval').inputValue(),
        String(settings.sync_interval_seconds));

    // Six keystrokes, one save, one second after the last.
    const typed = mode === 'pointer' ? 'laptop' : 'studio';
    if (mode === 'pointer')
      await name.click();
    else
      await tabTo(page, inPage('#setting-client-name'));
    await page.keyboard.press('ControlOrMeta+A');
    await page.keyboard.press('Delete');
    await page.keyboard.type(typed);
    await page.clock.runFor(990);
    assert.equal(patches.length, 0);
    await page.clock.runFor(20);
    await waitFor('the save', () => patches.length >= 1);
    assert.deepEqual(patches, [{
                       client_name: typed,
                       sync_interval_seconds: settings.sync_interval_seconds,
                       auto_start_sync: true,
                       auto_start_system: false
                     }]);
    await waitFor(
        'the stored name',
        async () => (await world.api('GET', '/api/v1/settings')).json.client_name === typed);
    assert.match(world.readConfig(), new RegExp(`client_name: ["']?${typed}`));

    // Out of bounds: nothing sent, one toast until the field is typed in again.
    const bounds = 'Sync interval must be between 10 and 3600 seconds.';
    const countBounds = async () => (await toastTexts(page)).filter((t) => t === bounds).length;
    const before = await countBounds();
    const sent = patches.length;
    for (const [value, toasts] of [['9', 1], ['3601', 2], ['', 3], ['-', 4]]) {
      await fill(page, mode, inPage('#setting-sync-interval'), value, {keys: true});
      await page.clock.runFor(1100);
      await waitFor(
          `the toast for "${value}"`, async () => (await countBounds()) === before + toasts);
      assert.equal(
          await root.locator('#setting-sync-interval')
              .evaluate((e) => e.classList.contains('invalid')),
          true);
    }
    // A second save while the field is still marked stays silent.
    await root.locator('#setting-auto-start')
        .evaluate((box) => box.dispatchEvent(new Event('change', {bubbles: true})));
    await page.clock.runFor(1100);
    assert.equal(await countBounds(), before + 4);
    assert.equal(patches.length, sent);
    await fill(page, mode, inPage('#setting-sync-interval'), '3600');
    await page.clock.runFor(1100);
    await waitFor('the saved bound', () => patches.length === sent + 1);
    assert.equal(patches.at(-1).sync_interval_seconds, 3600);
    assert.equal(
        await root.locator('#setting-sync-interval')
            .evaluate((e) => e.classList.contains('invalid')),
        false);

    // "Start when system starts" is saved a second after it is ticked.
    if (mode === 'pointer')
      await root.locator('#setting-auto-start-system .zelk-checkbox__caption').click();
    else {
      await tabTo(page, inPage('#setting-auto-start-system input'));
      await page.keyboard.press('Space');
    }
    await page.clock.runFor(1100);
    await waitFor('the autostart save', () => patches.length === sent + 2);
    assert.equal(patches.at(-1).auto_start_system, true);
    await waitFor(
        'the stored autostart',
        async () => (await world.api('GET', '/api/v1/settings')).json.auto_start_system === true);
    await world.api(
        'PATCH', '/api/v1/settings', {auto_start_system: false, sync_interval_seconds: 60});

    // Emptying the name removes it; the field then shows the identity's name.
    await fill(page, mode, inPage('#setting-client-name'), '');
    await page.clock.runFor(1100);
    await waitFor('the removed name', () => patches.at(-1).client_name === '');
    await waitFor(
        'no stored name', () => !new RegExp(`client_name: ["']?${typed}`).test(world.readConfig()));
    assert.equal(await name.inputValue(), '');
    assert.equal(await name.getAttribute('placeholder'), identity);

    // A refused save shows the server's own text.
    await page.route(
        '**/api/v1/settings',
        (route) => route.request().method() === 'PATCH' ? route.fulfill({
          status: 400,
          contentType: 'application/json',
          body: '{"error":"sync_interval_seconds must be between 10 and 3600"}'
        }) :
                                                          route.continue());
    await fill(page, mode, inPage('#setting-client-name'), 'x');
    await page.clock.runFor(1100);
    await expectToast(page, 'sync_interval_seconds must be between 10 and 3600');
    await page.unroute('**/api/v1/settings');
    // The next walk starts from the settings this one found.
    await world.api(
        'PATCH', '/api/v1/settings',
        {client_name: '', auto_start_system: false, sync_interval_seconds: 60});
    assertNoPageErrors(world);
    await page.context().close();
  });
}

test('a failed load shows the server error and keeps the loading text', async () => {
  const page = await world.openPage();
  await page.route('**/api/v1/settings', (route) => route.fulfill({
    status: 500,
    contentType: 'application/json',
    body: '{"error":"<i>config</i> unreadable"}'
  }));
  await page.goto(`${world.origin}/`);
  await navigate(page, 'pointer', 'settings');
  const root = pageElement(page, 'settings');
  await root.locator('.error-banner:not(.hidden)').waitFor();
  assert.equal(await root.locator('.error-banner').textContent(), '<i>config</i> unreadable');
  assert.equal(await root.locator('.error-banner i').count(), 0);
  assert.equal(await root.locator('.empty-state').textContent(), 'Loading settings...');
  assert.equal(await root.locator('.settings-form').isVisible(), false);
  await page.context().close();
});
