// The builder's DOM and live bindings, toasts, the glitch transform and the cycling text.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {useFixture} from './widget-page.mjs';

const open = useFixture();

test('built attributes follow the presence and value rules', async () => {
  const {page, watch, close} = await open();
  const rows = await page.evaluate(() => {
    const {input, div, svg} = window.lib.elements;
    const attrs = (element) => Object.fromEntries([...element.attributes].map((a) => [a.name, a.value]));
    return [
      attrs(input.disabled(false).checked(0).hidden('')().build(document)),
      attrs(input.disabled('false').title(null).value(false).placeholder(0).required(true)().build(document)),
      attrs(div.ariaLabel('Name').dataPage('sync').confirmedText('Done')().build(document)),
      attrs(svg.viewBox('0 0 24 24').strokeWidth(2)().build(document)),
      window.lib.elements.text().build(document).namespaceURI,
      div('a', null, 0, false, [window.lib.elements.span('b'), [NaN]]).build(document).innerHTML,
    ];
  });
  assert.deepEqual(rows, [
    {checked: '', hidden: ''},
    {disabled: '', placeholder: '0', required: 'true'},
    {'aria-label': 'Name', 'data-page': 'sync', 'confirmed-text': 'Done'},
    {viewBox: '0 0 24 24', 'stroke-width': '2'},
    'http://www.w3.org/2000/svg',
    'a0false<span>b</span>',
  ]);
  watch.assertClean();
  await close();
});

test('bindings follow their filters, run handlers with the owner, and need an owner with state', async () => {
  const {page, close} = await open();
  const result = await page.evaluate(async () => {
    const {div, span, button} = window.lib.elements;
    const owner = {_state: new window.lib.ReactiveState({a: 1, b: 1}), clicks: 0};
    let filtered = 0;
    let unfiltered = 0;
    const element = div.context(owner)(
        span.class('f').bindState((s) => { filtered++; return s.a; }, ['a'])(),
        span.class('u').bindState((s) => { unfiltered++; return {textContent: s.b, hidden: s.b > 5}; })(),
        button.onClick(function() { this.clicks++; })('go')).build(document);
    document.body.appendChild(element);
    owner._state.b = 9;
    await Promise.resolve();
    const afterB = [filtered, unfiltered, element.querySelector('.u').textContent, element.querySelector('.u').hidden];
    owner._state.a = 2;
    await Promise.resolve();
    element.querySelector('button').click();
    let thrown = null;
    const parent = document.createElement('div');
    try {
      parent.appendChild(div(span.bindState((s) => s.a)()).build(document));
    } catch (error) {
      thrown = error.message;
    }
    return {afterB, filtered, text: element.querySelector('.f').textContent, clicks: owner.clicks, thrown, appended: parent.childNodes.length};
  });
  assert.deepEqual(result, {
    afterB: [1, 2, '9', true],
    filtered: 2,
    text: '2',
    clicks: 1,
    thrown: 'bind() requires a context with _state — call .context(owner) first',
    appended: 0,
  });
  await close();
});

test('toasts stack in call order, leave on their own or when dismissed, and show text as text', async () => {
  const {page, close} = await open();
  const messages = () => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.querySelector('.toast-message').textContent));
  await page.evaluate(() => {
    window.lib.showToast('<b>first</b>', 'success', 1000);
    window.lib.showToast('second', 'error', 3000);
    window.dismissThird = window.lib.showToast('third', 'warning', 0);
  });
  assert.deepEqual(await messages(), ['<b>first</b>', 'second', 'third']);
  await page.clock.runFor(20);
  assert.equal(await page.locator('.toast.toast-visible').count(), 3);
  await page.clock.runFor(1000);
  assert.equal(await page.locator('.toast.toast-exit').count(), 1);
  await page.clock.runFor(300);
  assert.deepEqual(await messages(), ['second', 'third']);
  await page.click('.toast-warning .toast-dismiss');
  await page.clock.runFor(300);
  assert.deepEqual(await messages(), ['second']);
  await page.evaluate(() => window.dismissThird());
  await page.clock.runFor(5000);
  assert.deepEqual(await messages(), []);
  await page.evaluate(() => document.querySelector('.toast-container').remove());
  await page.evaluate(() => window.lib.showToast('again'));
  assert.equal(await page.locator('body > .toast-container .toast').count(), 1, 'a removed container is made again');
  await close();
});

test('the glitch transform settles on one text node, and a second transform cancels the first', async () => {
  const {page, close} = await open();
  const result = await page.evaluate(async () => {
    const element = document.createElement('span');
    element.textContent = 'abcd';
    document.body.appendChild(element);
    const completed = [];
    const first = window.lib.glitchTextTransform(element, 'zzzzzz', {onComplete: () => completed.push('first')});
    const second = window.lib.glitchTextTransform(element, 'ab', {onComplete: () => completed.push('second')});
    await first.promise;
    return {completed, running: element.__zelkGlitchController === second, spans: element.querySelectorAll('span').length};
  });
  assert.deepEqual(result, {completed: [], running: true, spans: 6});
  await page.clock.runFor(3000);
  const settled = await page.evaluate(() => {
    const element = document.body.lastElementChild;
    return {text: element.textContent, nodes: element.childNodes.length, type: element.firstChild.nodeType};
  });
  assert.deepEqual(settled, {text: 'ab', nodes: 1, type: 3});
  await close();
});

test('the cycling text shows another variant per click or key and morphs back after the quiet period', async () => {
  const {page, close} = await open();
  await page.evaluate(() => {
    window.cycles = [];
    const text = document.querySelector('zelk-cycling-text');
    for (const name of ['cycle', 'reset-start', 'reset-complete']) {
      text.addEventListener(name, (event) => window.cycles.push(event.detail ? `${name}:${event.detail.from}>${event.detail.to}` : name));
    }
  });
  const shown = () => page.locator('zelk-cycling-text').textContent();
  await page.click('zelk-cycling-text');
  const first = await shown();
  assert.ok(['one', 'two', 'three'].includes(first));
  await page.focus('zelk-cycling-text');
  await page.keyboard.press('Enter');
  assert.notEqual(await shown(), first);
  await page.clock.runFor(4999);
  assert.equal((await page.evaluate(() => window.cycles)).includes('reset-start'), false);
  await page.clock.runFor(1);
  await page.clock.runFor(3000);
  assert.equal(await shown(), 'zero');
  const events = await page.evaluate(() => window.cycles);
  assert.deepEqual(events.map((e) => e.split(':')[0]), ['cycle', 'cycle', 'reset-start', 'reset-complete']);
  await close();
});
