// Contrast, target size and visible focus on the widget fixture and its open menus and dialogs,
// and reduced motion stopping every animation.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import * as h from '../support/harness.mjs';
import {useFixture} from './widget-page.mjs';

const open = useFixture();

const STATES = [
  ['widgets-at-rest', async () => {}],
  ['select-open', async (page) => {
     await page.focus('#single .zelk-select__trigger');
     await page.keyboard.press('ArrowDown');
     await page.keyboard.press('ArrowDown');
   }],
  ['multi-select-open', async (page) => {
     await page.evaluate(() => { document.getElementById('multi').values = ['work', 'home']; });
     await page.evaluate(() => document.querySelector('#multi .zelk-select__filter').focus());
     await page.keyboard.press('ArrowDown');
   }],
  ['split-menu-open', async (page) => {
     await page.focus('#split .zelk-split-button-arrow');
     await page.keyboard.press('Enter');
   }],
  ['confirm-dialog', async (page) => {
     await page.evaluate(() => { window.lib.showConfirm('Delete connection', 'The connection and its relationships go.', {danger: true}); });
   }],
  ['modal-with-form', async (page) => {
     await page.evaluate(() => {
       const modal = document.createElement('zelk-modal');
       modal.title = 'New relationship';
       modal.setAttribute('wide', '');
       modal.innerHTML = '<div class="modal-field-group"><label class="modal-field-label" for="n">Name</label>' +
           '<input id="n" type="text" placeholder="Documents"></div><p class="modal-body-text">Shown in the list.</p>' +
           '<div class="modal-footer-actions"><button class="secondary">Cancel</button><button class="primary">Create</button></div>';
       modal.open();
     });
   }],
  ['prompt', async (page) => {
     await page.evaluate(() => { customElements.get('zelk-prompt').show({title: 'Rename', message: 'New name', placeholder: 'Name'}); });
   }],
  ['toasts', async (page) => {
     await page.evaluate(() => {
       for (const type of ['success', 'error', 'warning', 'info']) window.lib.showToast(`A ${type} toast`, type, 0);
     });
   }],
  ['confirmed-button', async (page) => {
     const box = await page.locator('zelk-confirm-button[confirmed-text] .zelk-confirm-btn').boundingBox();
     await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
     await page.mouse.down();
     await page.waitForSelector('zelk-confirm-button[confirmed-text] .zelk-confirm-btn.confirmed');
     await page.mouse.up();
     await page.mouse.move(0, 0);
   }],
];

for (const [name, reach] of STATES) {
  test(`axe finds no violation: ${name}`, async () => {
    // Real timers here: axe-core schedules its own work on them.
    const {page, watch, close} = await open({clock: false});
    await reach(page);
    // Entrance transitions and animations end before colours are measured.
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await page.evaluate(() => document.fonts.ready);
    h.assertNoViolations(await h.runAxe(page), name);
    await h.screenshot(page, `library-${name}`);
    watch.assertClean();
    await close();
  });
}

test('every focusable element of the fixture shows its focus when reached by Tab', async () => {
  const {page, close} = await open();
  const seen = new Set();
  const hidden = [];
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    const {focused, visible} = await h.focusState(page);
    if (!focused || seen.has(focused)) continue;
    seen.add(focused);
    if (!visible) hidden.push(focused);
  }
  assert.ok(seen.size >= 15, `reached ${seen.size} elements: ${[...seen].join(', ')}`);
  assert.deepEqual(hidden, [], 'focused without a visible mark');
  await close();
});

test('with reduced motion no transition or animation runs', async () => {
  const {page, close} = await open({reducedMotion: 'reduce'});
  await page.evaluate(() => {
    window.lib.showToast('Quiet', 'info', 0);
    window.lib.showConfirm('Quiet', 'No motion');
    const element = document.createElement('span');
    element.id = 'glitch';
    element.textContent = 'abc';
    document.body.appendChild(element);
    window.glitchDone = false;
    window.lib.glitchTextTransform(element, 'xyz', {onComplete: () => { window.glitchDone = true; }});
  });
  assert.deepEqual(await page.evaluate(() => [window.glitchDone, document.getElementById('glitch').textContent]), [true, 'xyz'],
                   'the glitch completes at once');
  await page.focus('#single .zelk-select__trigger');
  await page.keyboard.press('Enter');
  const moving = await page.evaluate(() => {
    const running = [];
    for (const element of document.querySelectorAll('*')) {
      for (const pseudo of [null, '::before', '::after']) {
        const style = getComputedStyle(element, pseudo);
        const seconds = (list) => list.split(',').map((v) => parseFloat(v)).some((v) => v > 0);
        if (style.animationName !== 'none' && seconds(style.animationDuration)) running.push(`${element.className || element.localName}${pseudo ?? ''} animation`);
        if (seconds(style.transitionDuration)) running.push(`${element.className || element.localName}${pseudo ?? ''} transition`);
      }
    }
    return running;
  });
  assert.deepEqual(moving, []);
  await close();
});
