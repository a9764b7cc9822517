// The reactive state: one notification per task, in the order the listeners rely on.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {listenerCount, ReactiveState} from '../../../web/zelk/reactive-state.js';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// Each case writes in one task and lists the notifications seen: [listener, changed keys].
const FLUSH_CASES = [
  {
    name: 'three keys written in one task notify each key once and the wildcard once',
    initial: {},
    write: (s) => {
      s.a = 1;
      s.b = 2;
      s.c = 3;
    },
    expect: [['a', 'a,b,c'], ['b', 'a,b,c'], ['c', 'a,b,c'], ['*', 'a,b,c']],
  },
  {
    name: 'a key written back to its first value is still announced, once',
    initial: {a: 1},
    write: (s) => {
      s.a = 2;
      s.a = 3;
      s.a = 1;
    },
    expect: [['a', 'a'], ['*', 'a']],
  },
  {
    name: 'writing the current value announces nothing',
    initial: {a: 1, n: NaN},
    write: (s) => {
      s.a = 1;
      s.n = NaN;
    },
    expect: [],
  },
  {
    name: '+0 and -0 differ',
    initial: {a: 0},
    write: (s) => {
      s.a = -0;
    },
    expect: [['a', 'a'], ['*', 'a']],
  },
  {
    name: 'keys are listed in the order of their first write',
    initial: {},
    write: (s) => {
      s.c = 1;
      s.a = 1;
      s.c = 2;
    },
    expect: [['c', 'c,a'], ['a', 'c,a'], ['*', 'c,a']],
  },
];

for (const {name, initial, write, expect} of FLUSH_CASES) {
  test(`flush: ${name}`, async () => {
    const state = new ReactiveState(initial);
    const seen = [];
    for (const key of ['a', 'b', 'c', 'n', '*']) {
      state.on(key, (changed, view) => {
        assert.equal(view, state);
        seen.push([key, [...changed].join(',')]);
      });
    }
    write(state);
    assert.deepEqual(seen, [], 'nothing is announced before the microtask');
    await settle();
    assert.deepEqual(seen, expect);
  });
}

test('listeners of a key are called from the last registered to the first', async () => {
  const state = new ReactiveState();
  const order = [];
  state.on('k', () => order.push('first')).on('k', () => order.push('second'));
  state.on('*', () => order.push('wild-first')).on('*', () => order.push('wild-second'));
  state.k = 1;
  await settle();
  assert.deepEqual(order, ['second', 'first', 'wild-second', 'wild-first']);
});

test('a once listener runs for the first notification of its key only, and skips no other', async () => {
  const state = new ReactiveState();
  const calls = [];
  state.on('k', () => calls.push('steady'));
  state.once('k', (changed, view) => calls.push(`once:${[...changed]}:${view === state}`));
  state.on('k', () => calls.push('late'));
  state.other = 1;
  await settle();
  assert.deepEqual(calls, [], 'another key does not wake a once listener');
  state.k = 1;
  await settle();
  state.k = 2;
  await settle();
  assert.deepEqual(calls, ['late', 'once:k:true', 'steady', 'late', 'steady']);
});

test('off removes the first registration only; unknown keys and callbacks are ignored', async () => {
  const state = new ReactiveState();
  let calls = 0;
  const listener = () => calls++;
  state.on('k', listener).on('k', listener);
  state.off('k', listener).off('nothing', listener).off('k', () => {});
  state.k = 1;
  await settle();
  assert.equal(calls, 1);
});

test('writes made by a listener are announced in a later flush', async () => {
  const state = new ReactiveState({a: 0, b: 0});
  const seen = [];
  state.on('a', (changed, view) => {
    view.b = 1;
  });
  state.on('*', (changed) => seen.push([...changed].join(',')));
  state.a = 1;
  await settle();
  assert.deepEqual(seen, ['a', 'b']);
});

test('dead listeners are dropped at the next notification instead of being called', async () => {
  const state = new ReactiveState();
  const dead = () => assert.fail('a dead listener was called');
  dead._dead = true;
  state.on('*', dead);
  assert.equal(listenerCount(state), 1);
  state.x = 1;
  await settle();
  assert.equal(listenerCount(state), 0);
});

test('reset notifies at once with the keys that changed, and keeps removed keys', () => {
  const state = new ReactiveState({a: 1, b: 2});
  const seen = [];
  state.on('b', (changed) => seen.push(['b', [...changed]]));
  state.on('a', () => seen.push(['a']));
  state.on('*', (changed) => seen.push(['*', [...changed]]));
  const returned = state.reset({a: 1});
  assert.equal(returned, state);
  assert.deepEqual(seen, [['b', ['b']], ['*', ['b']]]);
  assert.equal(state.b, undefined);
  assert.deepEqual(Object.keys(state.toJSON()), ['a', 'b']);
  assert.ok('b' in state);
});

test('reset leaves pending writes to their own flush', async () => {
  const state = new ReactiveState({a: 1});
  const seen = [];
  state.on('*', (changed) => seen.push([...changed].join(',')));
  state.a = 2;
  state.reset({a: 2, c: 3});
  assert.deepEqual(seen, ['c']);
  await settle();
  assert.deepEqual(seen, ['c', 'a']);
});

test('the view reports exactly the state keys, and the method names always read as methods', () => {
  const state = new ReactiveState({a: 1, on: 'shadowed'});
  state.b = 2;
  state[Symbol('x')] = 3;
  delete state.a;
  assert.deepEqual(Object.keys(state), ['a', 'on', 'b']);
  assert.deepEqual(Object.keys({...state}), ['a', 'on', 'b']);
  assert.equal(typeof state.on, 'function');
  assert.equal(typeof state.toJSON, 'function');
  assert.ok(state instanceof ReactiveState);
  assert.deepEqual(Object.getOwnPropertyDescriptor(state, 'b'),
                   {value: 2, writable: true, enumerable: true, configurable: true});
  assert.equal(state.missing, undefined);
  assert.ok(!('toString' in state));
});

test('the initial record is copied, not shared', () => {
  const initial = {a: 1};
  const state = new ReactiveState(initial);
  state.a = 2;
  assert.equal(initial.a, 1);
});
