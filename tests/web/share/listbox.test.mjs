// The share dialog's list of many options in Chromium: it builds only the rows in view and
// still offers every option by scrolling and filtering, and it is chosen from with the keys and
// the pointer as a native multiple select is, its marks telling assistive technology the same.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { assertNoViolations, openPage, runAxe, screenshot, waitUntil } from '../support/harness.mjs';
import { linkStyles, useServerAndBrowser } from '../support/scripted-page.mjs';

const world = useServerAndBrowser();
let page;
let close;

// A list of `count` options "person 0" ... with values "p0" ..., six rows high.
async function listOf(count) {
  await linkStyles(page);
  await page.evaluate(async (count) => {
    await import('/static/shared/components/zelk-listbox.js');
    const label = Object.assign(document.createElement('div'), { id: 'people-label', textContent: 'People' });
    const list = document.createElement('zelk-listbox');
    list.id = 'people';
    list.setAttribute('rows', '6');
    list.setAttribute('aria-labelledby', 'people-label');
    list.className = 'share-multi-select';
    list.options = Array.from({ length: count }, (_, i) => ({ value: `p${i}`, text: `person ${i}` }));
    document.querySelector('#root').append(label, list);
  }, count);
  return page.locator('#people');
}

// What the page shows and says: the rows built, the chosen values, and the row in focus.
function state(list) {
  return list.evaluate((element) => {
    const rows = [...element.querySelectorAll('[role="option"]')];
    const activeId = element.getAttribute('aria-activedescendant');
    const active = activeId ? document.getElementById(activeId) : null;
    return {
      rows: rows.length,
      chosen: element.selectedValues,
      marked: rows.filter((row) => row.getAttribute('aria-selected') === 'true').map((row) => row.dataset.value).sort(),
      active: active && element.contains(active) && active.classList.contains('active') ? active.dataset.value : null,
      setsize: rows[0]?.getAttribute('aria-setsize') ?? null,
    };
  });
}

const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => `p${from + i}`);

beforeEach(async () => {
  ({ page, close } = await openPage(world.browser, world.server.url('blank.html')));
});
afterEach(() => close());

describe('zelk-listbox', () => {
  test('builds only the rows in view; scrolling and the filter bring the others, choices kept', async () => {
    const list = await listOf(2500);
    const first = await state(list);
    assert.ok(first.rows > 0 && first.rows <= 12, `${first.rows} rows built for six in view`);
    assert.equal(first.setsize, '2500');
    await list.evaluate((element) => { element.scrollTop = element.scrollHeight; });
    await list.locator('[role="option"][data-value="p2499"]').waitFor();
    assert.ok((await state(list)).rows <= 12);
    await list.locator('[role="option"][data-value="p2499"]').click();

    await list.evaluate((element) => element.filter('PERSON 24'));
    const texts = await list.locator('[role="option"]').allTextContents();
    assert.deepEqual(texts.slice(0, 4), ['person 24', 'person 240', 'person 241', 'person 242']);
    assert.equal((await state(list)).setsize, '111');
    await list.evaluate((element) => element.filter('nobody'));
    assert.equal((await state(list)).rows, 0);
    assert.deepEqual((await state(list)).chosen, ['p2499'], 'a choice hidden by the filter is still sent');
    await list.evaluate((element) => element.filter(''));
    assert.deepEqual(await list.locator('[role="option"]').first().textContent(), 'person 0');
  });

  // Keys pressed on the focused list of twenty options, and what is chosen and in focus after.
  const keys = [
    ['an arrow chooses the first option', ['ArrowDown'], ['p0'], 'p0'],
    ['arrows move the one choice', ['ArrowDown', 'ArrowDown', 'ArrowUp'], ['p0'], 'p0'],
    ['Shift with arrows extends from the anchor', ['ArrowDown', 'ArrowDown', 'Shift+ArrowDown', 'Shift+ArrowDown'], range(1, 3), 'p3'],
    ['Ctrl moves without choosing; Space adds', ['ArrowDown', 'Control+ArrowDown', 'Control+ArrowDown', 'Space'], ['p0', 'p2'], 'p2'],
    ['Enter toggles the option in focus', ['ArrowDown', 'Enter', 'Control+ArrowDown', 'Enter'], ['p1'], 'p1'],
    ['Shift+Space adds the run from the anchor', ['ArrowDown', 'Control+ArrowDown', 'Control+ArrowDown', 'Shift+Space'], range(0, 2), 'p2'],
    ['End reaches the last option, scrolling to it', ['End'], ['p19'], 'p19'],
    ['Home, then Shift+End takes all', ['Home', 'Shift+End'], range(0, 19), 'p19'],
    ['Page Down moves a view less one row', ['ArrowDown', 'PageDown'], ['p5'], 'p5'],
    ['Ctrl+A chooses all', ['Control+a'], range(0, 19), null],
  ];
  for (const [what, presses, chosen, active] of keys) {
    test(`keys: ${what}`, async () => {
      const list = await listOf(20);
      await list.focus();
      for (const key of presses) await page.keyboard.press(key);
      const after = await state(list);
      assert.deepEqual(after.chosen, chosen);
      assert.equal(after.active, active);
      const shown = await list.locator('[role="option"]').evaluateAll((rows) => rows.map((row) => row.dataset.value));
      assert.deepEqual(after.marked, chosen.filter((value) => shown.includes(value)).sort(), 'aria-selected follows the choice');
    });
  }

  test('pointer: a click chooses one, Ctrl toggles, Shift takes the run, Ctrl+Shift adds it', async () => {
    const list = await listOf(20);
    const row = (i) => list.locator(`[role="option"][data-value="p${i}"]`);
    await row(1).click();
    await row(3).click({ modifiers: ['Control'] });
    assert.deepEqual((await state(list)).chosen, ['p1', 'p3']);
    await row(3).click({ modifiers: ['Control'] });
    await row(4).click({ modifiers: ['Shift'] });
    assert.deepEqual((await state(list)).chosen, range(3, 4));
    await row(0).click({ modifiers: ['Control'] });
    await row(2).click({ modifiers: ['Control', 'Shift'] });
    assert.deepEqual((await state(list)).chosen, range(0, 4));
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'people', 'a click gives the list the focus');
    await row(5).click();
    assert.deepEqual((await state(list)).chosen, ['p5']);
  });

  test('the list and its rows pass axe, and Tab leaves it', async () => {
    const list = await listOf(50);
    await list.focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Shift+ArrowDown');
    assertNoViolations(await runAxe(page, { include: '#root' }), 'the list');
    await list.evaluate((element) => { element.scrollTop = 40; });
    await screenshot(page, 'listbox');
    await page.keyboard.press('Tab');
    await waitUntil(() => page.evaluate(() => document.activeElement?.id !== 'people'), { what: 'the focus to leave the list' });
  });
});
