// The element builder's chains and their HTML serialisation (building into a DOM is covered by
// the widget tests in Chromium).
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {elements, encodeAttributeValue, isSVGElement, isVoidTag, Term} from '../../../web/zelk/elements.js';

const {div, span, input, br, abbr, colgroup, a} = elements;

const SERIALISED = [
  ['children: text, null, 0, false, nested lists with NaN', () => div('a', null, 0, false, [span('b'), [NaN]]),
   '<div>a0false<span>b</span></div>'],
  ['text escapes only angle brackets', () => span('<i> & "q"'), '<span>&lt;i&gt; & "q"</span>'],
  ['attribute values encode quotes and ampersands', () => a.href('/x?a=1&b="2"')('go'),
   '<a href="/x?a=1&#38;b=&#34;2&#34;">go</a>'],
  ['a bare step sets true, then the next step applies', () => input.required.class('c')(),
   '<input required="true" class="c">'],
  ['camel-case names become dashed, SVG camel-case names stay', () =>
       div.ariaLabel('L').dataPage('p').confirmedText('ok')(elements.svg.viewBox('0 0 1 1').strokeWidth(2)()),
   '<div aria-label="L" data-page="p" confirmed-text="ok"><svg viewBox="0 0 1 1" stroke-width="2"></svg></div>'],
  ['null and undefined attributes are written bare', () => div.title(null).lang(undefined)(),
   '<div title lang></div>'],
  ['a void element writes its opening tag only', () => br('ignored'), '<br>'],
  ['abbr and colgroup are not void', () => [abbr('x'), colgroup()], '<abbr>x</abbr><colgroup></colgroup>'],
  ['setting a name again replaces it', () => div.id('a').id('b')(), '<div id="b"></div>'],
  ['the tag is written in lower case', () => elements.Section('x'), '<section>x</section>'],
  ['true and numbers are written as text', () => span(true, 12), '<span>true12</span>'],
];

test('definitions serialise to the HTML of the table', () => {
  for (const [name, make, expected] of SERIALISED) {
    const made = make();
    const text = Array.isArray(made) ? made.map(String).join('') : String(made);
    assert.equal(text, expected, name);
  }
});

test('one destructured factory serves independent chains', () => {
  const first = span.class('one')('1');
  const second = span('2');
  assert.deepEqual(first.attributes, {class: 'one'});
  assert.deepEqual(second.attributes, {});
});

test('event steps take the name after "on" with its first letter lowered', () => {
  const handler = () => {};
  const definition = div.onClick(handler).onPointerdown(handler).onConfirm(handler).onMouseDown(handler)();
  assert.deepEqual(definition.events.map((e) => e.eventName), ['click', 'pointerdown', 'confirm', 'mouseDown']);
});

test('an owner reaches every descendant that has none, and stops at one that has its own', () => {
  const mine = {name: 'mine'};
  const theirs = {name: 'theirs'};
  const inner = span(span('deep'));
  inner._context = theirs;
  const outer = div.context(mine)(span(span('x')), inner);
  assert.equal(outer.children[0]._context, mine);
  assert.equal(outer.children[0].children[0]._context, mine);
  assert.equal(outer.children[1]._context, theirs);
  assert.equal(outer.children[1].children[0]._context, null);
});

test('SVG names, void names and the elements object', () => {
  for (const name of ['text', 'image', 'font', 'filter', 'set', 'switch', 'LinearGradient', 'clippath']) {
    assert.ok(isSVGElement(name), name);
  }
  assert.ok(!isSVGElement('div'));
  assert.equal(elements.text().attributes.namespaceURI, 'http://www.w3.org/2000/svg');
  for (const name of ['br', 'IMG', 'svg:input', 'x:wbr']) assert.ok(isVoidTag(name), name);
  for (const name of ['abbr', 'colgroup', 'br:x']) assert.ok(!isVoidTag(name), name);
  assert.equal(elements.Term, Term);
  assert.equal(elements.$TEXT, Term);
  assert.equal(elements.toString, Object.prototype.toString);
  elements.div = 'replaced';
  assert.equal(typeof elements.div, 'function');
  assert.equal(encodeAttributeValue('"&"'), '&#34;&#38;&#34;');
});
