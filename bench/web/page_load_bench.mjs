// Cold load of the web interface in Chromium from the real headless client: first contentful
// paint and the dashboard's data on screen, beside navigating to GET /api/v1/status in the same
// browser (the floor: one request and a paint); what the page loads; and wrk on the page, a
// module and a font beside the status route.
//   node bench/web/page_load_bench.mjs        (ZELKON_CLIENT_BINARY names the client)
import { execFileSync } from 'node:child_process';
import os from 'node:os';

import * as h from '../../tests/web/support/harness.mjs';

const RUNS = 15;
const WRK_SECONDS = 3;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const ms = (value) => `${value.toFixed(1)} ms`;

// The page times itself, from a script run before any of its own: the paint entry, and the
// frame in which the dashboard first shows the version the status route gives (or, for the
// floor, the end of the load event). It reports through the console, so that nothing is
// evaluated in the page while it loads: Playwright's polling (waitForFunction) injects and runs
// its own script there, whose compile held the main thread ahead of the first paint it timed.
const REPORT = 'page-load-bench:';

function recordTimings({ version, report }) {
  const timings = { fcp: null, dataShown: null, load: null };
  const finish = () => {
    if (timings.fcp === null) return;
    if (version !== null ? timings.dataShown === null : timings.load === null) return;
    console.log(report + JSON.stringify(timings));
  };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntriesByName('first-contentful-paint')) {
      timings.fcp = entry.startTime;
      finish();
    }
  }).observe({ type: 'paint', buffered: true });
  if (version === null) {
    window.addEventListener('load', () => setTimeout(() => {
      timings.load = performance.getEntriesByType('navigation')[0].loadEventEnd;
      finish();
    }));
    return;
  }
  const look = () => {
    const dashboard = document.querySelector('zelk-app .app-content > [data-page="dashboard"]');
    if (dashboard && dashboard.textContent.includes(version)) {
      timings.dataShown = performance.now();
      finish();
      return;
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

async function timedLoad(browser, url, version) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 850 } });
  const page = await context.newPage();
  await page.addInitScript(recordTimings, { version, report: REPORT });
  let deadline;
  const reported = new Promise((resolve, reject) => {
    page.on('console', (message) => {
      if (message.text().startsWith(REPORT)) resolve(JSON.parse(message.text().slice(REPORT.length)));
    });
    deadline = setTimeout(() => reject(new Error(`no timings from ${url}`)), h.DEADLINE_MS);
  });
  try {
    await page.goto(url, { waitUntil: 'commit' });
    return { page, context, timings: await reported };
  } finally {
    clearTimeout(deadline);
  }
}

// One cold load in a fresh context (empty cache): the paint and the moment the dashboard shows
// the version the status route gives.
async function loadShell(browser, url, version) {
  const { page, context, timings } = await timedLoad(browser, url, version);
  const counts = await page.evaluate(() => {
    const resources = performance.getEntriesByType('resource');
    const kind = (r) => (r.name.endsWith('.js') || r.name.includes('.js?') ? 'module'
      : r.name.includes('.css') ? 'style' : r.name.endsWith('.woff2') ? 'font' : 'other');
    const counts = {};
    for (const r of resources) {
      const k = kind(r);
      counts[k] ??= { count: 0, bytes: 0 };
      counts[k].count += 1;
      counts[k].bytes += r.decodedBodySize;
    }
    return counts;
  });
  await context.close();
  return { fcp: timings.fcp, dataShown: timings.dataShown, counts };
}

async function loadStatus(browser, url) {
  const { context, timings } = await timedLoad(browser, url, null);
  await context.close();
  return { fcp: timings.fcp, load: timings.load };
}

function wrk(url) {
  const out = execFileSync('wrk', ['-t2', '-c16', `-d${WRK_SECONDS}s`, '--latency', url], { encoding: 'utf8' });
  const rate = Number(out.match(/Requests\/sec:\s+([\d.]+)/)?.[1]);
  const p50 = out.match(/50%\s+(\S+)/)?.[1];
  return { rate, p50 };
}

const client = await h.startClient();
const browser = await h.launchBrowser();
try {
  const { version } = await client.api.get('/status');
  // One warm-up of each, so that the first process start-up of Chromium's renderer is not timed.
  await loadShell(browser, client.url, version);
  await loadStatus(browser, `${client.origin}/api/v1/status`);

  const shells = [];
  const floors = [];
  for (let i = 0; i < RUNS; i++) {
    shells.push(await loadShell(browser, client.url, version));
    floors.push(await loadStatus(browser, `${client.origin}/api/v1/status`));
  }
  const fcp = median(shells.map((s) => s.fcp));
  const data = median(shells.map((s) => s.dataShown));
  const floorFcp = median(floors.map((f) => f.fcp));
  const floorLoad = median(floors.map((f) => f.load));
  console.log(`cold load of "/" in Chromium, median of ${RUNS} fresh contexts`);
  console.log(`  first contentful paint   ${ms(fcp)}  (goal < 300 ms: ${fcp < 300 ? 'met' : 'missed'})`);
  console.log(`  dashboard data shown     ${ms(data)}  (goal < 500 ms: ${data < 500 ? 'met' : 'missed'})`);
  console.log(`  /api/v1/status (floor)   paint ${ms(floorFcp)}, load ${ms(floorLoad)}`);
  console.log(`  ratio to the floor       paint ${(fcp / floorFcp).toFixed(1)}x, data ${(data / floorLoad).toFixed(1)}x`);
  const counts = shells[0].counts;
  console.log('what the page loads (besides the page itself)');
  for (const [kind, { count, bytes }] of Object.entries(counts)) {
    console.log(`  ${kind.padEnd(8)} ${String(count).padStart(3)} files ${String(bytes).padStart(9)} bytes`);
  }
  const total = Object.values(counts).reduce((sum, c) => ({ count: sum.count + c.count, bytes: sum.bytes + c.bytes }), { count: 0, bytes: 0 });
  console.log(`  total    ${String(total.count).padStart(3)} files ${String(total.bytes).padStart(9)} bytes`);

  console.log(`wrk -t2 -c16 -d${WRK_SECONDS}s`);
  const routes = ['/', '/static/components/zelk-app.js', '/static/zelk/fonts/Inter-Regular.woff2', '/api/v1/status'];
  const rates = {};
  for (const route of routes) {
    const { rate, p50 } = wrk(`${client.origin}${route}`);
    rates[route] = rate;
    console.log(`  ${route.padEnd(42)} ${rate.toFixed(0).padStart(8)} req/s  p50 ${p50}`);
  }
  for (const route of routes.slice(0, 3)) {
    const ratio = rates[route] / rates['/api/v1/status'];
    console.log(`  ${route} at ${ratio.toFixed(2)}x the status route (goal >= 1: ${ratio >= 1 ? 'met' : 'missed'})`);
  }
  // Every figure above is a wall-clock time: on a machine shared with other work they grow with
  // its load, so the load they were taken under is printed with them.
  console.log(`load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} on ${os.cpus().length} CPUs`);
} finally {
  await browser.close();
  await client.stop();
}
