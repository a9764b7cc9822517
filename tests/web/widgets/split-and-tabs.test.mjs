// The split button's menu and the tab view's bar, each worked by pointer and by keyboard.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {clearRecorded, recorded, recordedDetails, recordEvents, useFixture} from './widget-page.mjs';

const open = useFixture();

const focusedText = (page) => page.evaluate(() => document.activeElement.textContent.trim());
const menuOpen = (page) => page.evaluate(() => document.querySelector('#split .zelk-split-button-dropdown').classList.contains('open'));
const primaryLabel = (page) => page.locator('#split .zelk-split-button-label').textContent();

test('the menu is worked with Enter, arrows, Home, End, type-ahead and Escape', async () => {
  const {page, watch, close} = await open();
  await recordEvents(page, '#split', ['item-change', 'footer-click', 'primary-click']);
  await page.focus('#split .zelk-split-button-arrow');
  await page.keyboard.press('Enter');
  assert.equal(await menuOpen(page), true);
  assert.equal(await page.locator('#split .zelk-split-button-arrow').getAttribute('aria-expanded'), 'true');
  const walk = [
    [null, 'Open locally'], ['ArrowDown', 'Open remotely'], ['ArrowDown', 'Show hidden'],
    ['ArrowDown', 'Apply to all'], ['ArrowDown', 'Open locally'], ['ArrowUp', 'Apply to all'],
    ['Home', 'Open locally'], ['End', 'Apply to all'], ['s', 'Show hidden'], ['o', 'Open locally'],
    ['o', 'Open remotely'],
  ];
  for (const [key, expected] of walk) {
    if (key) await page.keyboard.press(key);
    assert.equal(await focusedText(page), expected, `after ${key ?? 'opening'}`);
  }
  await page.keyboard.press('Enter');
  assert.equal(await primaryLabel(page), 'Open remotely');
  await page.keyboard.press('Enter');
  await page.keyboard.press('s');
  await page.keyboard.press(' ');
  await page.keyboard.press(' ');
  await page.keyboard.press(' ');
  assert.equal(await menuOpen(page), true, 'choices keep the menu open');
  await page.keyboard.press('Escape');
  assert.equal(await menuOpen(page), false);
  assert.equal(await page.evaluate(() => document.activeElement.className), 'zelk-split-button-arrow');
  const details = await recordedDetails(page);
  assert.deepEqual(details.map((e) => [e.name, e.detail.id, e.detail.checked]), [
    ['item-change', 'remote', true], ['item-change', 'hidden', true], ['item-change', 'hidden', false],
    ['item-change', 'hidden', true],
  ]);
  watch.assertClean();
  await close();
});

test('Space and ArrowDown open the menu from the arrow; the footer reports the checked items and closes', async () => {
  const {page, close} = await open();
  await recordEvents(page, '#split', ['footer-click']);
  await page.focus('#split .zelk-split-button-arrow');
  await page.keyboard.press(' ');
  assert.equal(await menuOpen(page), true);
  assert.equal(await focusedText(page), 'Open locally');
  await page.keyboard.press('Escape');
  await page.keyboard.press(' ');
  await page.keyboard.press(' ');
  assert.equal(await menuOpen(page), true, 'Space on the arrow toggles once per press');
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowDown');
  assert.equal(await menuOpen(page), true);
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  assert.equal(await menuOpen(page), false);
  const [event] = await recordedDetails(page);
  assert.equal(event.name, 'footer-click');
  assert.deepEqual(event.detail.checkedItems.map((item) => item.id), ['local']);
  await close();
});

test('radio items: one checked, the primary label follows, choosing it again says nothing', async () => {
  const {page, close} = await open();
  await recordEvents(page, '#split', ['item-change', 'primary-click']);
  const state = await page.evaluate(() => {
    const split = document.getElementById('split');
    split.setItems([
      {id: 'a', label: 'Alpha', type: 'radio', checked: true},
      {id: 'b', label: 'Beta', type: 'radio', checked: true},
    ]);
    const first = split.getSelectedItem().id;
    split.setAttribute('label', 'Ignored');
    return {first};
  });
  assert.deepEqual(state, {first: 'a'});
  await page.clock.runFor(1);
  assert.equal(await primaryLabel(page), 'Alpha');
  await page.click('#split .zelk-split-button-arrow');
  await page.click('#split .zelk-split-button-item[data-index="1"]');
  await page.click('#split .zelk-split-button-item[data-index="1"]');
  assert.equal(await primaryLabel(page), 'Beta');
  await page.click('#split .zelk-split-button-primary');
  assert.equal(await menuOpen(page), true, 'a click inside the element keeps the menu');
  await page.mouse.click(1100, 800);
  assert.equal(await menuOpen(page), false, 'a click elsewhere closes the menu');
  const details = await recordedDetails(page);
  assert.deepEqual(details.map((e) => [e.name, e.detail.id]), [['item-change', 'b'], ['primary-click', 'b']]);
  await close();
});

test('tabs are reached and switched by keyboard; close marks and the new-tab mark answer Enter and Space', async () => {
  const {page, watch, close} = await open();
  await recordEvents(page, '#tabs', ['tab-change', 'tab-close', 'tab-new']);
  const shown = () => page.evaluate(() =>
      [...document.querySelectorAll('#tabs zelk-tab')].filter((t) => getComputedStyle(t).display !== 'none').map((t) => t.getAttribute('name')));
  assert.deepEqual(await shown(), ['general']);
  await page.focus('#tabs .tab[data-tab="general"]');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await shown(), ['advanced']);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'advanced');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await shown(), ['general'], 'arrows wrap');
  await page.keyboard.press('End');
  await page.keyboard.press('Home');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Close General');
  await page.keyboard.press('Enter');
  await page.keyboard.press(' ');
  await page.focus('#tabs .tab-new');
  await page.keyboard.press('Enter');
  await page.keyboard.press(' ');
  await page.focus('#tabs .tab[data-tab="advanced"]');
  await page.keyboard.press(' ');
  await page.keyboard.press(' ');
  const details = await recordedDetails(page);
  assert.deepEqual(details.map((e) => [e.name, e.detail?.tab ?? null]), [
    ['tab-change', 'advanced'], ['tab-change', 'general'], ['tab-change', 'advanced'], ['tab-change', 'general'],
    ['tab-close', 'general'], ['tab-close', 'general'], ['tab-new', null], ['tab-new', null],
    ['tab-change', 'advanced'],
  ]);
  watch.assertClean();
  await close();
});

const REMOVALS = [
  // dynamic tabs to add, the tab to switch to, the tab to remove, the tab active afterwards
  [['x', 'y', 'z'], 'y', 'y', 'z'],
  [['x', 'y', 'z'], 'z', 'z', 'y'],
  [['x', 'y', 'z'], 'x', 'y', 'x'],
  [['x'], 'x', 'x', 'general'],
  [['x', 'y'], 'general', 'x', 'general'],
];

for (const [added, active, removed, expected] of REMOVALS) {
  test(`removing ${removed} of [${added}] while ${active} is active leaves ${expected} active`, async () => {
    const {page, close} = await open();
    const result = await page.evaluate(({added, active, removed}) => {
      const view = document.getElementById('tabs');
      for (const name of added) view.addTab(name, name.toUpperCase()).textContent = `content ${name}`;
      view.switchTo(active);
      view.removeTab(removed);
      const visible = [...view.querySelectorAll(':scope > zelk-tab, :scope > .tab-view-content')]
          .filter((element) => getComputedStyle(element).display !== 'none')
          .map((element) => element.getAttribute('name') ?? element.dataset.tab);
      return {
        active: view.activeTab,
        marked: [...view.querySelectorAll('.tab.active')].map((tab) => tab.dataset.tab),
        visible,
        containers: view.querySelectorAll('.tab-view-content').length,
      };
    }, {added, active, removed});
    assert.deepEqual(result, {active: expected, marked: [expected], visible: [expected], containers: added.length - 1});
    await close();
  });
}

test('the tab view: switching to the active tab says nothing, a label changes in place', async () => {
  const {page, close} = await open();
  await recordEvents(page, '#tabs', ['tab-change']);
  const same = await page.evaluate(() => {
    const view = document.getElementById('tabs');
    view.addTab('d', 'Dynamic');
    view.switchTo('d');
    view.switchTo('d');
    const element = view.querySelector('.tab[data-tab="d"]');
    view.updateLabel('d', 'Renamed');
    return element.isConnected && element.querySelector('.tab-label').textContent === 'Renamed';
  });
  assert.equal(same, true);
  assert.deepEqual(await recorded(page), ['tab-change']);
  await clearRecorded(page);
  await close();
});
