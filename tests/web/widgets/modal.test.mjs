// The modal frame and the confirmation built on it: focus kept inside, one `close` for every way
// out, and answers that arrive once.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {useFixture} from './widget-page.mjs';

const open = useFixture();

// Opens a modal with a form whose action row sits deep inside it; counts its `close` events.
async function openModal(page) {
  await page.evaluate(() => {
    const modal = document.createElement('zelk-modal');
    modal.id = 'dialog';
    modal.title = 'Rename';
    const form = document.createElement('form');
    form.innerHTML = '<label for="name">Name</label><input id="name" type="text">' +
        '<div class="wrap"><div class="modal-footer-actions"><button type="button" class="secondary" id="cancel">Cancel</button>' +
        '<button type="button" class="primary" id="ok">Save</button></div></div>';
    modal.appendChild(form);
    window.closes = 0;
    modal.addEventListener('close', () => window.closes++);
    document.querySelector('#single .zelk-select__trigger').focus();
    modal.open();
  });
  await page.clock.runFor(20);
}

const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.className);
const closes = (page) => page.evaluate(() => window.closes);

test('focus starts on the close button and Tab and Shift+Tab stay inside the dialog', async () => {
  const {page, watch, close} = await open();
  await openModal(page);
  assert.equal(await focused(page), 'zelk-modal__close-btn');
  const forward = [];
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    forward.push(await focused(page));
  }
  assert.deepEqual(forward, ['name', 'cancel', 'ok', 'zelk-modal__close-btn']);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), 'ok');
  // Focus that escaped the dialog is brought back by the next Tab.
  await page.evaluate(() => document.body.focus());
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'zelk-modal__close-btn');
  watch.assertClean();
  await close();
});

test('the footer holds the action row found deep in the content; an empty footer is hidden', async () => {
  const {page, close} = await open();
  await openModal(page);
  const layout = await page.evaluate(() => {
    const modal = document.getElementById('dialog');
    return {
      inFooter: modal.footer.contains(document.getElementById('ok')),
      inBody: modal.body.contains(document.getElementById('ok')),
      title: modal.querySelector('.zelk-modal__title').textContent,
      labelled: modal.querySelector('[role="dialog"]').getAttribute('aria-labelledby') ===
          modal.querySelector('.zelk-modal__title').id,
    };
  });
  assert.deepEqual(layout, {inFooter: true, inBody: false, title: 'Rename', labelled: true});
  const emptyFooter = await page.evaluate(() => {
    const modal = document.createElement('zelk-modal');
    modal.appendChild(document.createElement('p'));
    document.body.appendChild(modal);
    return getComputedStyle(modal.footer).display;
  });
  assert.equal(emptyFooter, 'none');
  await close();
});

const DISMISSALS = [
  ['Escape', (page) => page.keyboard.press('Escape')],
  ['a click on the overlay', (page) => page.mouse.click(5, 5)],
  ['the close button', (page) => page.click('#dialog .zelk-modal__close-btn')],
];

for (const [name, dismiss] of DISMISSALS) {
  test(`${name} closes with exactly one close event and gives the focus back`, async () => {
    const {page, close} = await open();
    await openModal(page);
    await page.click('#dialog .zelk-modal__body', {position: {x: 5, y: 5}});
    await page.click('#name');
    assert.equal(await closes(page), 0, 'clicks inside the dialog do not close it');
    await dismiss(page);
    assert.equal(await closes(page), 1);
    assert.equal(await page.locator('#dialog').getAttribute('hidden'), '');
    assert.equal(await page.evaluate(() => document.activeElement.closest('zelk-select')?.id), 'single');
    await page.evaluate(() => document.getElementById('dialog').close());
    await page.keyboard.press('Escape');
    assert.equal(await closes(page), 1, 'a hidden modal gives no second close');
    await page.evaluate(() => document.getElementById('dialog').open());
    await page.evaluate(() => document.getElementById('dialog').open());
    await page.clock.runFor(20);
    assert.equal(await focused(page), 'zelk-modal__close-btn', 'reopened, the focus is inside again');
    await close();
  });
}

test('one Escape dismisses every open modal', async () => {
  const {page, close} = await open();
  await page.evaluate(() => {
    window.closedIds = [];
    for (const id of ['a', 'b']) {
      const modal = document.createElement('zelk-modal');
      modal.id = id;
      modal.addEventListener('close', () => window.closedIds.push(id));
      modal.open();
    }
  });
  await page.clock.runFor(20);
  await page.keyboard.press('Escape');
  assert.deepEqual((await page.evaluate(() => window.closedIds)).sort(), ['a', 'b']);
  await close();
});

const ANSWERS = [
  ['the confirm button', (page) => page.click('.confirm-actions .danger'), true],
  ['the cancel button', (page) => page.click('.confirm-actions .secondary'), false],
  ['Escape', (page) => page.keyboard.press('Escape'), false],
  ['the overlay', (page) => page.mouse.click(5, 5), false],
  ['the close button', (page) => page.click('.zelk-modal__close-btn'), false],
  ['Enter on the focused confirm button', async (page) => {
     await page.focus('.confirm-actions .danger');
     await page.keyboard.press('Enter');
   }, true],
];

for (const [name, answer, expected] of ANSWERS) {
  test(`showConfirm answers ${expected} on ${name}, once, and the dialog is gone`, async () => {
    const {page, close} = await open();
    await page.evaluate(() => {
      window.answers = [];
      window.lib.showConfirm('Delete <b>x</b>?', '<img src=x onerror="window.injected=1"> gone', {
        confirmText: 'Delete',
        danger: true,
      }).then((value) => window.answers.push(value));
    });
    await page.clock.runFor(20);
    const shown = await page.evaluate(() => ({
      message: document.querySelector('.confirm-message').textContent,
      images: document.querySelectorAll('zelk-modal img').length,
      confirm: document.querySelector('.confirm-actions .danger')?.textContent,
    }));
    assert.deepEqual(shown, {message: '<img src=x onerror="window.injected=1"> gone', images: 0, confirm: 'Delete'});
    await answer(page);
    await page.clock.runFor(20);
    assert.deepEqual(await page.evaluate(() => window.answers), [expected]);
    assert.equal(await page.locator('zelk-modal').count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await close();
  });
}

test('the prompt resolves with the typed text on Enter and with null on Escape', async () => {
  const {page, close} = await open();
  const ask = () => page.evaluate(() => {
    window.answer = 'pending';
    customElements.get('zelk-prompt').show({title: 'New folder', message: 'Name <b>it</b>', defaultValue: 'Untitled'})
        .then((value) => { window.answer = value; });
  });
  await ask();
  await page.clock.runFor(40);
  assert.equal(await page.evaluate(() => document.activeElement.value), 'Untitled');
  assert.equal(await page.locator('.zelk-prompt__message').textContent(), 'Name <b>it</b>');
  await page.keyboard.type('Reports');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.answer), 'Reports');
  await ask();
  await page.clock.runFor(40);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.answer), null);
  assert.equal(await page.locator('zelk-prompt').count(), 0);
  await close();
});
