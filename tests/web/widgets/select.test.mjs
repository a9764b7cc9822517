// The custom select: filtering, the keyboard paths and the events of a choice.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {clearRecorded, recorded, recordedDetails, recordEvents, useFixture} from './widget-page.mjs';

const open = useFixture();

const EVENTS = ['selected', 'deselected', 'change', 'input', 'open', 'close', 'clear'];

const listLabels = (page) => page.evaluate(() =>
    [...document.querySelectorAll('.zelk-select__dropdown > div')].map((row) => {
      if (row.classList.contains('zelk-select__separator')) return '---';
      if (row.classList.contains('zelk-select__group-header')) return `[${row.textContent}]`;
      const mark = row.classList.contains('zelk-select__option--highlighted') ? '>' : '';
      return `${mark}${row.textContent}`;
    }));
const single = (page) => page.evaluate(() => document.getElementById('single').value);

const FILTERS = [
  ['', ['Work', '---', '[Places]', 'Home', 'Plane', 'Plans\u2605']],
  ['pl', ['[Places]', 'Plane', 'Plans\u2605']],
  ['PLAN', ['[Places]', 'Plane', 'Plans\u2605']],
  ['o', ['Work', '[Places]', 'Home']],
  ['places', ["No matches for 'places'"]],
  ['zzz', ["No matches for 'zzz'"]],
];

test('typing into the filter of a closed multiple select opens the list filtered', async () => {
  const {page, watch, close} = await open();
  for (const [term, expected] of FILTERS) {
    await page.evaluate(() => document.querySelector('#multi .zelk-select__filter').focus());
    await page.keyboard.press('Escape');
    await page.evaluate(() => document.querySelector('#multi .zelk-select__filter').focus());
    if (term) await page.keyboard.type(term);
    else await page.keyboard.press('ArrowDown');
    assert.deepEqual(await listLabels(page), expected, `filter "${term}"`);
  }
  watch.assertClean();
  await close();
});

test('arrows wrap and skip disabled options, Home and End jump, Enter chooses, events in order', async () => {
  const {page, close} = await open();
  await recordEvents(page, '#single', EVENTS);
  await page.focus('#single .zelk-select__trigger');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#single .zelk-select__trigger').getAttribute('aria-expanded'), 'true');
  const steps = [
    ['ArrowDown', '>Documents'], ['ArrowDown', '>Photos'], ['ArrowDown', '>Projects'],
    ['ArrowDown', '>Papers'], ['ArrowDown', '>Documents'], ['ArrowUp', '>Papers'],
    ['Home', '>Documents'], ['End', '>Papers'], ['ArrowUp', '>Projects'], ['ArrowUp', '>Photos'],
    ['ArrowUp', '>Documents'],
  ];
  for (const [key, highlighted] of steps) {
    await page.keyboard.press(key);
    const labels = await listLabels(page);
    assert.deepEqual(labels.filter((l) => l.startsWith('>')), [highlighted], `after ${key}`);
    const active = await page.evaluate(() => document.querySelector('#single .zelk-select__trigger').getAttribute('aria-activedescendant'));
    assert.equal(await page.evaluate((id) => document.getElementById(id)?.textContent, active), highlighted.slice(1));
  }
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  assert.equal(await single(page), 'papers');
  assert.deepEqual(await recorded(page), ['open', 'selected', 'close', 'change', 'input']);
  assert.equal(await page.locator('.zelk-select__dropdown').count(), 0);
  assert.equal(await page.evaluate(() => document.querySelector('#single input[type=hidden]').value), 'papers');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'zelk-select__trigger');
  await close();
});

test('type-ahead opens the list and highlights the first enabled label with that letter; Escape closes', async () => {
  const {page, close} = await open();
  await recordEvents(page, '#single', EVENTS);
  await page.focus('#single .zelk-select__trigger');
  await page.keyboard.press('p');
  assert.deepEqual((await listLabels(page)).filter((l) => l.startsWith('>')), ['>Photos']);
  await page.keyboard.press('m');
  assert.deepEqual((await listLabels(page)).filter((l) => l.startsWith('>')), ['>Photos'],
                   'the disabled Music is never highlighted');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.zelk-select__dropdown').count(), 0);
  assert.equal(await single(page), '');
  assert.deepEqual(await recorded(page), ['open', 'close']);
  assert.equal(await page.evaluate(() => document.activeElement.className), 'zelk-select__trigger');
  await page.keyboard.press(' ');
  assert.equal(await page.locator('.zelk-select__dropdown').count(), 1, 'Space opens the closed select');
  await page.keyboard.press('Tab');
  assert.equal(await page.locator('.zelk-select__dropdown').count(), 0, 'Tab closes it');
  await close();
});

test('a click on an option chooses it; a click outside closes without a choice', async () => {
  const {page, close} = await open();
  await recordEvents(page, '#single', EVENTS);
  await page.click('#single .zelk-select__trigger');
  await page.click('.zelk-select__option[data-value="music"]', {force: true});
  assert.equal(await single(page), '', 'a disabled option is not chosen');
  await page.click('.zelk-select__option[data-value="photos"]');
  assert.equal(await single(page), 'photos');
  const details = await recordedDetails(page);
  assert.deepEqual(details.map((e) => e.name), ['open', 'selected', 'close', 'change', 'input']);
  assert.deepEqual(details[1].detail, {value: 'photos', label: 'Photos'});
  await clearRecorded(page);
  await page.click('#single .zelk-select__trigger');
  await page.mouse.click(1100, 800);
  assert.equal(await page.locator('.zelk-select__dropdown').count(), 0);
  assert.deepEqual(await recorded(page), ['open', 'close']);
  await close();
});

test('a creatable multiple select adds typed pills, refuses duplicates and drops the last on Backspace', async () => {
  const {page, close} = await open();
  await recordEvents(page, '#multi', EVENTS);
  const values = () => page.evaluate(() => document.getElementById('multi').values);
  await page.evaluate(() => document.querySelector('#multi .zelk-select__filter').focus());
  await page.keyboard.type('x,');
  assert.deepEqual(await values(), ['x']);
  await page.keyboard.type('x');
  await page.keyboard.press('Enter');
  assert.deepEqual(await values(), ['x'], 'a duplicate adds nothing');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.deepEqual(await values(), ['x', 'work'], 'Enter takes the highlighted option');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'zelk-select__filter',
               'the focus stays in the filter after a choice');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  assert.deepEqual(await values(), []);
  const names = await recorded(page);
  assert.deepEqual(names.filter((n) => ['selected', 'deselected', 'clear'].includes(n)),
                   ['selected', 'selected', 'deselected', 'deselected', 'clear']);
  await close();
});

test('values set by property or attribute dispatch nothing and ignore unknown values', async () => {
  const {page, close} = await open();
  await recordEvents(page, '#single', EVENTS);
  const result = await page.evaluate(() => {
    const select = document.getElementById('single');
    select.value = 'projects';
    const first = select.value;
    select.value = 'nonexistent';
    const kept = select.value;
    select.value = '';
    const cleared = select.value;
    const multi = document.getElementById('multi');
    multi.setAttribute('value', 'home, work,, nothing ,plans');
    return {first, kept, cleared, multi: multi.values, hidden: multi.querySelector('input[type=hidden]').value};
  });
  assert.deepEqual(result, {first: 'projects', kept: 'projects', cleared: '', multi: ['home', 'work', 'plans'], hidden: 'home,work,plans'});
  assert.deepEqual(await recorded(page), []);
  await close();
});

test('a search callback runs once, 200 ms after the last keystroke, and survives a throw', async () => {
  const {page, close} = await open();
  await page.evaluate(() => {
    window.searches = [];
    const select = document.getElementById('multi');
    select.filterCallback = async (term) => {
      window.searches.push(term);
      if (term === 'bad') throw new Error('search failed');
      return [{value: term, label: `Found ${term}`}];
    };
  });
  await page.evaluate(() => document.querySelector('#multi .zelk-select__filter').focus());
  await page.keyboard.type('abc');
  assert.deepEqual(await listLabels(page), ['Searching...']);
  await page.clock.runFor(199);
  assert.deepEqual(await page.evaluate(() => window.searches), []);
  await page.clock.runFor(1);
  await page.waitForFunction(() => window.searches.length === 1);
  await page.waitForFunction(() => document.querySelector('.zelk-select__dropdown')?.textContent === 'Found abc');
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.querySelector('#multi .zelk-select__filter').focus());
  await page.keyboard.type('bad');
  await page.clock.runFor(200);
  await page.waitForFunction(() => window.searches.length === 2);
  await page.waitForFunction(() => document.querySelector('.zelk-select__dropdown')?.textContent === 'Found abc');
  await close();
});

test('a disabled select ignores keys and clicks', async () => {
  const {page, close} = await open();
  await page.evaluate(() => { document.getElementById('single').disabled = true; });
  await page.focus('#single .zelk-select__trigger');
  for (const key of ['Enter', 'ArrowDown', 'p']) await page.keyboard.press(key);
  await page.click('#single .zelk-select__trigger', {force: true});
  assert.equal(await page.locator('.zelk-select__dropdown').count(), 0);
  await close();
});

test('near the bottom of the window the list opens above the trigger', async () => {
  const {page, close} = await open({viewport: {width: 1200, height: 400}});
  await page.evaluate(() => {
    const select = document.getElementById('single');
    Object.assign(select.style, {position: 'fixed', bottom: '10px', left: '10px', width: '300px'});
  });
  await page.click('#single .zelk-select__trigger');
  const [trigger, list] = await page.evaluate(() => [
    document.querySelector('#single .zelk-select__trigger').getBoundingClientRect().top,
    document.querySelector('.zelk-select__dropdown').getBoundingClientRect().bottom,
  ]);
  assert.ok(list <= trigger + 1, `list bottom ${list} above trigger top ${trigger}`);
  await close();
});
