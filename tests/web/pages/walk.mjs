// How a test walks the pages: as a pointer user, or with the keyboard alone (Tab to reach a
// control, Enter or Space to use it). Timers in the page run on Playwright's clock.
import assert from 'node:assert/strict';

import {pauseClock} from '../support/harness.mjs';
import {waitFor} from './world.mjs';

export const MODES = ['pointer', 'keyboard'];

// The page with the clock installed before any script ran, the shell shown.
export async function openApp(world, viewport) {
  const page = await world.openPage(viewport);
  await page.clock.install();
  await page.goto(`${world.origin}/`);
  await page.locator('zelk-app .app-content').waitFor();
  // From here on the page's time moves only when the test moves it.
  await pauseClock(page);
  return page;
}

export function pageElement(page, key) {
  return page.locator(`.app-content > [data-page="${key}"]`);
}

// Moves the focus with Tab until the element `selector` names (or one inside it) has it.
// The selector may use Playwright's own text selectors.
// With `exact` the element itself must have the focus, not one inside it.
// The element is looked up again before each key: a table refreshed by a sync event meanwhile
// replaces its rows, and a row found once would then never be reached.
export async function tabTo(page, selector, {backwards = false, limit = 150, exact = false} = {}) {
  const target = page.locator(selector).first();
  for (let i = 0; i < limit; i++) {
    const there = await target.evaluate((element, exact) => {
      const active = document.activeElement;
      if (exact) return active === element;
      return Boolean(active && active !== document.body && element.contains(active));
    }, exact, {timeout: 10000});
    if (there) return;
    await page.keyboard.press(backwards ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`Tab never reached ${selector}`);
}

// Uses a button (or anything clickable) the way the walk's user would.
export async function use(page, mode, selector) {
  if (mode === 'pointer') {
    await page.locator(selector).click();
    return;
  }
  await tabTo(page, selector);
  await page.keyboard.press('Enter');
}

// Replaces a field's text; `keys` types it key by key with the pointer too (a number field
// takes "-" only that way).
export async function fill(page, mode, selector, text, {keys = false} = {}) {
  if (mode === 'pointer' && !keys) {
    await page.locator(selector).fill(text);
    return;
  }
  if (mode === 'pointer')
    await page.locator(selector).click();
  else
    await tabTo(page, selector);
  await page.keyboard.press('ControlOrMeta+A');
  if (text === '')
    await page.keyboard.press('Delete');
  else
    await page.keyboard.type(text);
}

export async function navigate(page, mode, key) {
  await use(page, mode, `zelk-nav [data-page="${key}"]`);
  await pageElement(page, key).and(page.locator(':not([style*="none"])')).waitFor();
}

// Where a visible element is. A table that draws its rows again can take the element away
// between the wait and the measure (the box is then null): it is measured again, until the
// deadline.
async function boxOf(locator, timeout = 10_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    await locator.waitFor({state: 'visible', timeout: Math.max(1, deadline - Date.now())});
    const box = await locator.boundingBox();
    if (box) return box;
    if (Date.now() >= deadline) throw new Error(`${locator} has no box`);
  }
}

// Chooses an option of a custom select by its label.
export async function choose(page, mode, selector, label) {
  const trigger = `${selector} .zelk-select__trigger`;
  if (mode === 'pointer') {
    await page.locator(trigger).click();
    await page.locator(`.zelk-select__dropdown .zelk-select__option:has-text("${label}")`).click();
  } else {
    await tabTo(page, trigger);
    await page.keyboard.press('Enter');
    await page.locator('.zelk-select__dropdown').waitFor();
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press('ArrowDown');
      const highlighted = await page.locator('.zelk-select__option--highlighted').textContent();
      if (highlighted.includes(label)) break;
    }
    await page.keyboard.press('Enter');
  }
  await page.locator('.zelk-select__dropdown').waitFor({state: 'detached'});
}

// Holds a hold-to-confirm button for its whole duration, on the page's clock.
export async function hold(page, mode, selector, ms = 1100) {
  const inner = `${selector} button.zelk-confirm-btn`;
  if (mode === 'pointer') {
    // Toasts stay while the page's clock stands still, and they cover the bottom right corner.
    await dismissToasts(page);
    const box = await boxOf(page.locator(inner));
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.clock.runFor(ms);
    await page.mouse.up();
    return;
  }
  await tabTo(page, inner);
  await page.keyboard.down('Space');
  await page.clock.runFor(ms);
  await page.keyboard.up('Space');
}

export async function toastTexts(page) {
  return page.locator('.toast .toast-message').allTextContents();
}

// Waits for a toast whose text matches, and returns its text.
export async function expectToast(page, pattern) {
  const match = (text) => (typeof pattern === 'string' ? text === pattern : pattern.test(text));
  return waitFor(`a toast ${pattern}`, async () => (await toastTexts(page)).find(match));
}

export async function dismissToasts(page) {
  await page.evaluate(() => document.querySelectorAll('.toast').forEach((toast) => toast.remove()));
}

// The keys (`attribute`) of a table's rows that show themselves selected or tell assistive
// technology so; a row that does only one of the two is listed as "<key> half-selected".
export async function selectedRows(root, attribute) {
  return root.locator('tr[aria-selected]').evaluateAll(
      (rows, name) => rows.flatMap((row) => {
        const shown = row.classList.contains('selected');
        const told = row.getAttribute('aria-selected') === 'true';
        if (!shown && !told) return [];
        const key = row.getAttribute(name);
        return [shown && told ? key : `${key} half-selected`];
      }),
      attribute);
}

export async function focusedMatches(page, selector) {
  return page.evaluate((sel) => Boolean(document.activeElement?.matches(sel)), selector);
}

export function assertNoPageErrors(world) {
  assert.deepEqual(world.pageErrors, []);
}
