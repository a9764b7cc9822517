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

// One cold load in a fresh context (empty cache): the paint and the moment the dashboard shows
// the version the status route gives.
async function loadShell(browser, url, version) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 850 } });
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'commit' });
  const shown = await page.waitForFunction((v) => {
    const dashboard = document.querySelector('zelk-app .app-content > [data-page="dashboard"]');
    return dashboard && dashboard.textContent.includes(v) ? performance.now() : null;
  }, version, { polling: 'raf', timeout: h.DEADLINE_MS });
  const dataShown = await shown.jsonValue();
  // The paint entry is reported a frame or so after the paint it times.
  await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0,
    null, { polling: 'raf', timeout: h.DEADLINE_MS });
  const result = await page.evaluate(() => {
    const paint = performance.getEntriesByName('first-contentful-paint')[0];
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
    return { fcp: paint ? paint.startTime : NaN, counts };
  });
  await context.close();
  return { ...result, dataShown };
}

async function loadStatus(browser, url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  const timing = await page.waitForFunction(() => {
    const paint = performance.getEntriesByName('first-contentful-paint')[0];
    const navigation = performance.getEntriesByType('navigation')[0];
    return paint && navigation.loadEventEnd > 0 ? { fcp: paint.startTime, load: navigation.loadEventEnd } : null;
  }, null, { polling: 'raf', timeout: h.DEADLINE_MS });
  const value = await timing.jsonValue();
  await context.close();
  return value;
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
