// The hold-to-confirm button: only a hold of its whole duration confirms, by pointer or by keys.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {clearRecorded, recorded, recordEvents, useFixture} from './widget-page.mjs';

const open = useFixture();

async function pointerAt(page, selector) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
}

const progress = (page) =>
    page.evaluate(() => document.querySelector('#hold .zelk-confirm-btn-fill').style.getPropertyValue('--progress'));

const HOLDS = [
  {
    name: 'pointer',
    press: async (page) => {
      await pointerAt(page, '#hold .zelk-confirm-btn');
      await page.mouse.down();
    },
    release: (page) => page.mouse.up(),
  },
  {
    name: 'Space',
    press: async (page) => {
      await page.focus('#hold .zelk-confirm-btn');
      await page.keyboard.down(' ');
    },
    release: (page) => page.keyboard.up(' '),
  },
  {
    name: 'Enter',
    press: async (page) => {
      await page.focus('#hold .zelk-confirm-btn');
      await page.keyboard.down('Enter');
    },
    release: (page) => page.keyboard.up('Enter'),
  },
];

for (const hold of HOLDS) {
  test(`by ${hold.name}: a short hold gives nothing, a full hold exactly one confirm`, async () => {
    const {page, watch, close} = await open();
    await recordEvents(page, '#hold', ['confirm']);

    await hold.press(page);
    await page.clock.runFor(600);
    assert.match(await progress(page), /^(5\d|60)(\.\d+)?%$/, 'the bar fills while held');
    await hold.release(page);
    await page.clock.runFor(2000);
    assert.deepEqual(await recorded(page), [], 'released at 600 of 1000 ms');
    assert.equal(await progress(page), '0%', 'the bar returns to empty');

    await hold.press(page);
    await page.clock.runFor(999);
    assert.deepEqual(await recorded(page), []);
    await page.clock.runFor(1);
    assert.deepEqual(await recorded(page), ['confirm']);
    await hold.release(page);
    await page.clock.runFor(2000);
    assert.deepEqual(await recorded(page), ['confirm'], 'the release after a confirm does nothing');
    watch.assertClean();
    await close();
  });
}

// The window's listeners for the end of a hold, counted through the browser's debugger.
async function windowReleaseListeners(page) {
  const session = await page.context().newCDPSession(page);
  try {
    const {result} = await session.send('Runtime.evaluate', {expression: 'window'});
    const {listeners} = await session.send('DOMDebugger.getEventListeners', {objectId: result.objectId});
    return listeners.filter((l) => ['pointerup', 'pointercancel', 'keyup'].includes(l.type)).length;
  } finally {
    await session.detach();
  }
}

test('the window is listened to only while a hold lasts', async () => {
  const {page, close} = await open();
  const idle = await windowReleaseListeners(page);
  for (const hold of HOLDS) {
    await hold.press(page);
    await page.clock.runFor(100);
    assert.equal(await windowReleaseListeners(page), idle + 3, `${hold.name}: held`);
    await hold.release(page);
    await page.clock.runFor(2000);
    assert.equal(await windowReleaseListeners(page), idle, `${hold.name}: released`);
  }
  await hold(page);
  await close();

  async function hold(p) {
    await HOLDS[0].press(p);
    await p.clock.runFor(1000);
    assert.equal(await windowReleaseListeners(p), idle, 'confirmed while still held');
    await HOLDS[0].release(p);
  }
});

test('held keys that repeat do not restart the hold, and a key hold ends when the focus leaves', async () => {
  const {page, close} = await open();
  await recordEvents(page, '#hold', ['confirm']);
  await page.focus('#hold .zelk-confirm-btn');
  await page.keyboard.down(' ');
  await page.clock.runFor(500);
  await page.keyboard.down(' ');  // an auto-repeat
  await page.clock.runFor(500);
  assert.deepEqual(await recorded(page), ['confirm']);
  await page.keyboard.up(' ');

  await clearRecorded(page);
  await page.clock.runFor(1000);
  await page.keyboard.down('Enter');
  await page.clock.runFor(400);
  await page.evaluate(() => document.activeElement.blur());
  await page.clock.runFor(2000);
  assert.deepEqual(await recorded(page), []);
  await close();
});

test('secondary and middle buttons, and a disabled button, do nothing', async () => {
  const {page, close} = await open();
  await recordEvents(page, '#hold', ['confirm']);
  await pointerAt(page, '#hold .zelk-confirm-btn');
  for (const button of ['right', 'middle']) {
    await page.mouse.down({button});
    await page.clock.runFor(1500);
    await page.mouse.up({button});
  }
  await page.evaluate(() => { document.querySelector('#hold').disabled = true; });
  await page.mouse.down();
  await page.clock.runFor(1500);
  await page.mouse.up();
  await page.focus('#hold .zelk-confirm-btn');
  await page.keyboard.down(' ');
  await page.clock.runFor(1500);
  await page.keyboard.up(' ');
  assert.deepEqual(await recorded(page), []);
  await close();
});

test('a duration of 0 confirms on the press and leaves the bar alone', async () => {
  const {page, close} = await open();
  await page.evaluate(() => { document.querySelector('#hold').duration = 0; });
  await recordEvents(page, '#hold', ['confirm']);
  await pointerAt(page, '#hold .zelk-confirm-btn');
  await page.mouse.down();
  assert.deepEqual(await recorded(page), ['confirm']);
  assert.equal(await progress(page), '');
  await page.mouse.up();
  await close();
});

test('a confirmed text shows and blocks presses for 5 s, then the label and presses return', async () => {
  const {page, close} = await open();
  const selector = 'zelk-confirm-button[confirmed-text]';
  await recordEvents(page, selector, ['confirm']);
  const label = () => page.locator(`${selector} .zelk-confirm-btn-label`).textContent();
  await pointerAt(page, `${selector} .zelk-confirm-btn`);
  await page.mouse.down();
  await page.clock.runFor(1000);
  await page.mouse.up();
  assert.equal(await label(), 'Started');
  await page.mouse.down();
  await page.clock.runFor(1500);
  await page.mouse.up();
  assert.deepEqual(await recorded(page), ['confirm'], 'presses are ignored while confirmed');
  await page.clock.runFor(5000);
  assert.equal(await label(), 'Force sync');
  assert.equal(await page.locator(selector).getAttribute('disabled'), null);
  await page.mouse.down();
  await page.clock.runFor(1000);
  await page.mouse.up();
  assert.deepEqual(await recorded(page), ['confirm', 'confirm']);
  await close();
});

test('removing the button during a hold cancels it', async () => {
  const {page, close} = await open();
  await page.evaluate(() => {
    window.confirms = 0;
    document.querySelector('#hold').addEventListener('confirm', () => window.confirms++);
  });
  await pointerAt(page, '#hold .zelk-confirm-btn');
  await page.mouse.down();
  await page.clock.runFor(500);
  await page.evaluate(() => document.querySelector('#hold').remove());
  await page.clock.runFor(2000);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => window.confirms), 0);
  await close();
});

test('a hold confirms on time while animation frames are not delivered', async () => {
  const {page, close} = await open();
  await recordEvents(page, '#hold', ['confirm']);
  await page.evaluate(() => {
    // Frames stop as in a hidden window; the timer must still confirm.
    window.requestAnimationFrame = () => 0;
  });
  await pointerAt(page, '#hold .zelk-confirm-btn');
  await page.mouse.down();
  await page.clock.runFor(1000);
  assert.deepEqual(await recorded(page), ['confirm']);
  await page.mouse.up();
  await close();
});

test('the name given to the button is the focused button\'s, and the hint says to hold it', async () => {
  const {page, close} = await open({reducedMotion: 'reduce'});
  await page.evaluate(() => {
    const hold = document.querySelector('#hold');
    hold.setAttribute('aria-label', 'Delete connection Backup');
  });
  // Named where the focus lands, once; described by the hint, its title.
  const inner = page.locator('#hold .zelk-confirm-btn');
  assert.equal(
      await page.getByRole('button', {name: 'Delete connection Backup', exact: true}).count(), 1);
  assert.equal(await page.locator('#hold').getAttribute('aria-label'), null);
  assert.equal(await inner.getAttribute('title'), 'Hold to delete connection');
  // A name set again, and a hint of its own, follow.
  await page.evaluate(() => {
    const hold = document.querySelector('#hold');
    hold.setAttribute('aria-label', 'Delete connection Main');
    hold.setAttribute('hint', 'Hold to remove');
  });
  const named = () => page.getByRole('button', {name: 'Delete connection Main', exact: true}).count();
  assert.equal(await named(), 1);
  assert.equal(await inner.getAttribute('title'), 'Hold to remove');
  // Taken out and put back, the button keeps its name; its text is still its label alone.
  await page.evaluate(() => {
    const hold = document.querySelector('#hold');
    const parent = hold.parentNode;
    hold.remove();
    parent.append(hold);
  });
  assert.equal(await named(), 1);
  assert.equal(await page.locator('#hold').textContent(), 'Delete connection');

  // Shown over the button after a press too short to confirm, by the pointer or by a key, and
  // gone again after a moment; a hold hides it.
  const hint = () => page.evaluate(() => {
    const style = getComputedStyle(document.querySelector('#hold'), '::after');
    return style.visibility === 'visible' ? style.content : null;
  });
  assert.equal(await hint(), null);
  const box = await page.locator('#hold .zelk-confirm-btn').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(100);
  await page.mouse.up();
  assert.equal(await hint(), '"Hold to remove"');
  await page.clock.runFor(2100);
  assert.equal(await hint(), null);
  await page.keyboard.down('Enter');
  await page.clock.runFor(100);
  await page.keyboard.up('Enter');
  assert.equal(await hint(), '"Hold to remove"');
  await page.keyboard.down(' ');
  assert.equal(await hint(), null);
  await page.clock.runFor(1100);
  await page.keyboard.up(' ');
  assert.equal(await hint(), null);
  await close();
});
