// Benchmarks of the management pages in Chromium on the real client: each page from refresh()
// to its rows built while hidden, and on screen to the frame that paints them (200 connections,
// 200 relationships, 1,000 conflicts), beside its API requests alone, and from its last answer
// to the end of that frame's work; one poll of the statistics view with 60 points, and its heap
// over 1,000 polls; and whether the About page's label keeps pace with progress lines at ten a
// second.
// Run: node bench/web/pages_bench.mjs (after building zelkon-client).
import {mkdirSync} from 'node:fs';

import {World} from '../../tests/web/pages/world.mjs';

const CONNECTIONS = 200;
const RELATIONSHIPS = 200;
const CONFLICTS = 1000;
// Runs of each page, whose median is shown: a run lands on a frame's boundary, so the figures
// move by whole frames, and an odd count keeps the median one of them.
const RUNS = 9;

async function seed(world) {
  const ids = [];
  for (let i = 0; i < CONNECTIONS; i++) {
    const made = await world.api('POST', '/api/v1/connections', {
      name: `Server ${i}`,
      url: `http://127.0.0.1:9/db${i}`,
      auth_type: 'none',
      api_key: null,
    });
    ids.push(made.json.id);
  }
  for (let i = 0; i < RELATIONSHIPS; i++) {
    const local = world.path('folders', `f${i}`);
    mkdirSync(local, {recursive: true});
    const made = await world.api('POST', '/api/v1/sync', {
      name: `Folder ${i}`,
      remote_connection_id: ids[i % ids.length],
      remote_path: `/f${i}/`,
      local_path: local,
      direction: 'pull_only',
      filter: null,
    });
    await world.api('POST', `/api/v1/sync/${made.json.id}/disable`);
  }
}

const conflictList = JSON.stringify(Array.from(
    {length: CONFLICTS},
    (_, i) => ({
      path: `/docs/file-${i}.txt`,
      conflict_type: 'both_modified',
      created_at: 1760000000000 + i,
      winner: {hash: 'ab', size: i, virtual_time: 2, node_id: 1, content_type: 'text/plain'},
      loser: {hash: 'cd', size: i + 1, virtual_time: 1, node_id: 2, content_type: null},
    })));

// Each page as the shell shows it to the user, or hidden (`onScreen` false): hidden, a page
// builds its rows but lays out and paints nothing. On screen, a run ends with the first frame
// painted once the rows that fill the window are built (or all of them), and its requests alone
// are timed to a painted frame too, so that waiting for the frame counts on both sides.
async function pageFigures(page, onScreen) {
  return page.evaluate(async ({onScreen, RUNS}) => {
    const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
    // From the first frame whose callbacks find `ready()` true: the start of the frame after it
    // (its style, layout and paint are done by then), and the end of its own work on the page's
    // thread. The frame's own time is taken for the first, not the time its callback runs: the
    // tasks in which a page builds its later rows may hold the callback back, and the rows were
    // on screen before them. The second is a task of the highest priority posted from the
    // frame's callbacks, which runs once the frame is painted, ahead of those tasks. `ready` is
    // asked in the frame, before its style and layout, so that the layout the question forces is
    // the one the frame does anyway; asked before, it would hold the frame back by a layout the
    // page never asked for.
    const drawnFrame = (ready = () => true) => new Promise((done) => {
      const check = () => {
        if (!ready()) {
          requestAnimationFrame(check);
          return;
        }
        const drawn = new Promise((end) => scheduler.postTask(
                                      () => end(performance.now()), {priority: 'user-blocking'}));
        requestAnimationFrame((next) => drawn.then((at) => done({next, drawn: at})));
      };
      requestAnimationFrame(check);
    });
    const painted = async () => (await drawnFrame()).next;
    // When the last answer's body was read: the page's own time runs from there to the end of the
    // frame that draws its rows, whatever the requests took.
    let bodyRead = 0;
    const reads = {text: Response.prototype.text, json: Response.prototype.json};
    for (const [name, read] of Object.entries(reads)) {
      Response.prototype[name] = function() {
        return read.call(this).then((body) => {
          bodyRead = performance.now();
          return body;
        });
      };
    }
    const cases = [
      ['connections', ['/api/v1/connections'], 'tr.connection-row'],
      ['sync', ['/api/v1/sync', '/api/v1/connections'], 'tr.sync-row'],
      ['conflicts', ['/api/v1/conflicts'], 'tr.conflict-row'],
      [
        'dashboard',
        [
          '/api/v1/status', '/api/v1/connections', '/api/v1/sync', '/api/v1/conflicts',
          '/api/v1/sync/runner/status'
        ],
        '.sync-status-card'
      ],
    ];
    const out = [];
    const app = document.querySelector('zelk-app');
    for (const [key, paths, rows] of cases) {
      const element = document.querySelector(`.app-content > [data-page="${key}"]`);
      if (onScreen) {
        // Shown by the shell, a page builds its rows anew (a long list in more than one task).
        app.dispatchEvent(new CustomEvent('navigate', {detail: {page: key}}));
        await element.refresh();
        await new Promise((done) => setTimeout(done, 500));
      }
      const expected = element.querySelectorAll(rows).length;
      // The rows a run's refresh built: those of the refresh before are marked stale when it
      // starts. A mark in a property leaves the page as it is: removing them instead emptied
      // the blocks of a long list, which then came into view one by one over a second or more,
      // a frame each, so that the page drew frames all through the next run while the requests'
      // run met an idle page, whose next frame starts at once.
      const fresh = () => [...element.querySelectorAll(rows)].filter((row) => !row.benchStale);
      // All the rows, or the last one built lies below the window: what the user sees is there.
      const shown = () => {
        const built = fresh();
        if (built.length === expected) return true;
        return onScreen && built.length > 0 &&
            built[built.length - 1].getBoundingClientRect().top >= window.innerHeight;
      };
      const runs = [];
      const alone = [];
      const drawn = [];
      const aloneDrawn = [];
      for (let run = 0; run < RUNS; run++) {
        if (onScreen) await painted();
        let start = performance.now();
        await Promise.all(paths.map((p) => fetch(p).then((r) => r.json())));
        if (onScreen) {
          const at = await drawnFrame();
          alone.push(at.next - start);
          aloneDrawn.push(at.drawn - bodyRead);
        } else {
          alone.push(performance.now() - start);
        }
        for (const row of element.querySelectorAll(rows)) row.benchStale = true;
        if (onScreen) await painted();
        start = performance.now();
        await element.refresh();
        if (onScreen) {
          const at = await drawnFrame(shown);
          runs.push(at.next - start);
          drawn.push(at.drawn - bodyRead);
        } else {
          while (!shown()) await frame();
          runs.push(performance.now() - start);
        }
        while (fresh().length !== expected) await frame();
      }
      const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
      // On screen, the frames each run took: a median that sits between two frames and three
      // reads better beside the runs it came from.
      const frames = (list) => list.map((ms) => Math.round(ms / (1000 / 60))).join('');
      out.push({
        page: key,
        rows: expected,
        shown: median(runs),
        requests: median(alone),
        frames: onScreen ? `; frames per run ${frames(runs)}, requests alone ${frames(alone)}` : '',
        drawn: onScreen ? median(drawn) : 0,
        aloneDrawn: onScreen ? median(aloneDrawn) : 0,
      });
    }
    Object.assign(Response.prototype, reads);
    return out;
  }, {onScreen, RUNS});
}

async function statisticsFigures(page) {
  return page.evaluate(async () => {
    const element = document.createElement('zelk-remote-dashboard');
    element.setAttribute('base-url', '/nowhere');
    element.style.width = '900px';
    document.body.append(element);
    element._stopLive();
    const stats = (i) => ({
      identity: {version: '1', database_path: '/db', uptime_seconds: i, hash_algorithm: 'blake3'},
      counts: {files: i, directories: 2, symlinks: 0, chunks: 2 * i, snapshots: 1, forks: 0},
      sizes: {
        disk_total: 1e9 + i,
        logical_data: 1e8,
        chunk_data: 1e8,
        dedup_savings: 1e6,
        void_space: 0
      },
      throughput: {
        writes_per_sec: {'1m': i % 7},
        reads_per_sec: {'1m': i % 11},
        bytes_written_per_sec: {'1m': 1000 * (i % 5)},
        bytes_read_per_sec: {'1m': 2000 * (i % 3)},
      },
      health: {disk_usage_percent: i % 100, dedup_hit_rate: 10, write_buffer_depth: i % 4},
    });
    for (let i = 0; i < 60; i++) element._apply(stats(i));
    const times = [];
    for (let i = 0; i < 50; i++) {
      const start = performance.now();
      element._apply(stats(60 + i));
      times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    window.gc?.();
    const before = performance.memory.usedJSHeapSize;
    for (let i = 0; i < 1000; i++) element._apply(stats(i));
    window.gc?.();
    const after = performance.memory.usedJSHeapSize;
    element.remove();
    return {median: times[25], worst: times[49], heapBefore: before, heapAfter: after};
  });
}

async function aboutFigures(page) {
  return page.evaluate(async () => {
    const about = document.querySelector('.app-content > [data-page="about"]');
    const lines = 30;
    let controller;
    const body = new ReadableStream({start: (c) => (controller = c)});
    const realFetch = window.fetch;
    window.fetch = (url, init) => String(url).endsWith('/update/apply') ?
        Promise.resolve(new Response(body, {status: 200})) :
        realFetch(url, init);
    const applying = about._apply();
    const button = about.querySelector('.about-update-btn');
    let worstLag = 0;
    const encoder = new TextEncoder();
    for (let i = 1; i <= lines; i++) {
      controller.enqueue(encoder.encode(`${
          JSON.stringify({phase: 'downloading', bytes: i * 1048576, total: lines * 1048576})}\n`));
      // The next line comes 100 ms later; by then the label must show this one.
      await new Promise((done) => setTimeout(done, 100));
      const shown =
          Number(/Updating… (\d+)\.0/.exec(button.getAttribute('label') ?? '')?.[1] ?? 0);
      worstLag = Math.max(worstLag, i - shown);
    }
    controller.enqueue(encoder.encode('{"phase":"error","message":"bench"}\n'));
    controller.close();
    await applying;
    window.fetch = realFetch;
    return {lines, worstLag};
  });
}

const world = new World();
world.browserArgs = ['--js-flags=--expose-gc', '--enable-precise-memory-info'];
try {
  await world.startClient();
  await seed(world);
  const page = await world.openPage();
  await page.route(
      '**/api/v1/conflicts',
      (route) => route.fulfill({status: 200, contentType: 'application/json', body: conflictList}));
  await page.goto(`${world.origin}/`);
  // The shell loads a page's data when it shows it; the warm-up loads them all once.
  await page.locator('zelk-nav .nav-item').first().waitFor();
  await page.evaluate(() => Promise.all(['conflicts', 'sync', 'connections'].map(
      (key) => document.querySelector(`.app-content > [data-page="${key}"]`).refresh())));
  await page.locator('[data-page="conflicts"] tr.conflict-row').nth(CONFLICTS - 1).waitFor({
    state: 'attached',
    timeout: 60000
  });
  await page.locator('[data-page="sync"] tr.sync-row').nth(RELATIONSHIPS - 1).waitFor({
    state: 'attached',
    timeout: 60000
  });
  for (const f of await pageFigures(page, false)) {
    console.log(`${f.page} hidden: ${f.rows} rows built in ${
        f.shown.toFixed(1)} ms; requests alone ${f.requests.toFixed(1)} ms; ratio ${
        (f.shown / f.requests).toFixed(2)}`);
  }
  for (const f of await pageFigures(page, true)) {
    console.log(`${f.page} on screen: ${f.rows} rows, painted in ${
        f.shown.toFixed(1)} ms; requests alone ${f.requests.toFixed(1)} ms; ratio ${
        (f.shown / f.requests).toFixed(2)} (goal <= 1.5)${f.frames}`);
    console.log(`${f.page} on screen: from the last answer read to the end of the frame that draws them ${
        f.drawn.toFixed(1)} ms (requests alone, to the end of their frame ${
        f.aloneDrawn.toFixed(1)} ms)`);
  }
  const s = await statisticsFigures(page);
  console.log(`statistics poll with 60 points: median ${s.median.toFixed(2)} ms, worst ${
      s.worst.toFixed(2)} ms (goal < 10 ms)`);
  console.log(`statistics heap over 1,000 polls: ${(s.heapBefore / 1048576).toFixed(1)} MB -> ${
      (s.heapAfter / 1048576).toFixed(1)} MB`);
  const a = await aboutFigures(page);
  console.log(`About label at ten lines a second: worst lag ${a.worstLag} line(s) over ${
      a.lines} (goal <= 1)`);
} finally {
  await world.close();
}
