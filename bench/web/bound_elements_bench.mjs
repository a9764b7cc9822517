// Bench of the element builder's live bindings in Chromium: 10,000 bound elements, the cost of
// the one flush that follows 10,000 state writes (goal: under 20 ms), and the state's listener
// count once the elements are dropped and collected (it must return to where it started).
//
// Run: node bench/web/bound_elements_bench.mjs [--rounds N]
import {chromium} from 'playwright-core';

import {startFixtureServer} from '../../tests/web/widgets/fixture-server.mjs';

const ELEMENTS = 10000;
const roundsAt = process.argv.indexOf('--rounds');
const ROUNDS = roundsAt > 0 ? Number(process.argv[roundsAt + 1]) : 5;

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--js-flags=--expose-gc',
];

const server = await startFixtureServer();
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_BINARY || '/usr/bin/chromium',
  headless: true,
  args: FLAGS,
});
let exitCode = 0;
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(120000);
  await page.goto(server.url('blank.html'));
  const result = await page.evaluate(async ({count, rounds}) => {
    const {elements} = await import('/static/zelk/elements.js');
    const {ReactiveState, listenerCount} = await import('/static/zelk/reactive-state.js');
    const {span} = elements;
    const initial = {};
    for (let i = 0; i < count; i++) initial[`k${i}`] = 0;
    const owner = {_state: new ReactiveState(initial)};
    const state = owner._state;
    const start = listenerCount(state);
    const root = document.getElementById('root');
    const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

    for (let i = 0; i < count; i++) {
      const key = `k${i}`;
      root.appendChild(span.context(owner).bindState((s) => s[key], [key])().build(document));
    }
    const bound = listenerCount(state);
    const flushes = [];
    for (let round = 1; round <= rounds; round++) {
      await nextTask();
      let flushed;
      const done = new Promise((resolve) => (flushed = resolve));
      // Registered last, so called first in the wildcard walk; it waits for the walk to end.
      const probe = () => queueMicrotask(flushed);
      const began = performance.now();
      for (let i = 0; i < count; i++) state[`k${i}`] = round;
      const written = performance.now();
      state.on('*', probe);
      await done;
      flushes.push({writes: written - began, flush: performance.now() - written});
      state.off('*', probe);
    }
    const shown = root.lastElementChild.textContent;

    root.replaceChildren();
    for (let attempt = 0; attempt < 5; attempt++) {
      await nextTask();
      window.gc();
    }
    // The first notification finds the collected elements and marks their listeners dead; the
    // next one drops them.
    for (const value of [-1, -2]) {
      state.k0 = value;
      await nextTask();
    }
    return {start, bound, flushes, shown, collected: listenerCount(state)};
  }, {count: ELEMENTS, rounds: ROUNDS});

  const summary = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    return `median ${median.toFixed(2)} ms, min ${sorted[0].toFixed(2)} ms, ` +
        `max ${sorted[sorted.length - 1].toFixed(2)} ms`;
  };
  console.log(`bound elements: ${ELEMENTS}, listeners ${result.start} -> ${result.bound}`);
  console.log(`${ELEMENTS} state writes: ${summary(result.flushes.map((r) => r.writes))}`);
  console.log(`the one flush that follows (goal under 20 ms): ` +
              `${summary(result.flushes.map((r) => r.flush))} over ${ROUNDS} rounds; ` +
              `last element shows "${result.shown}"`);
  console.log(`listeners after the elements were dropped and collected: ${result.collected} ` +
              `(started at ${result.start})`);
  if (result.collected !== result.start) {
    console.error('bound elements left listeners behind');
    exitCode = 1;
  }
} finally {
  await browser.close();
  await server.close();
}
process.exit(exitCode);
