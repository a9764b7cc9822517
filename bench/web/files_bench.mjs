// Benchmarks of the file browser on the real client's Files page in Chromium, against the
// stand-in remote server through the local API:
// - a 10,000-entry folder: the time to scroll to its end beside its 100 browse requests alone
//   (goal: ratio <= 1.5), the longest main-thread task meanwhile (goal < 100 ms), and one render
//   of all 10,000 entries in list view (goal < 300 ms) and in grid view, with the time until
//   the rows it leaves to later tasks are built and the longest of those tasks;
// - image thumbnails: the renderer's memory with a grid of 1,000 beside a grid of 100, opened at
//   their top and scrolled through until every thumbnail is painted (goal: it grows by the
//   thumbnails' canvases, not by their decoded pictures);
// - Markdown rendering of 50,000 characters, worst cases included (goal < 50 ms).
// Run: node bench/web/files_bench.mjs [markdown] [listing] [thumbnails] (all three by default),
// after building zelkon-client and fake-remote.
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { deflateSync } from 'node:zlib';

import { renderMarkdown } from '../../web/shared/components/previews/markdown.js';
import {
  launchBrowser, makeTempDir, openPage, startClient, startFakeRemote,
} from '../../tests/web/support/harness.mjs';

const ENTRIES = 10000;
const PAGE = 100;
const FEW_THUMBS = 100;
const MANY_THUMBS = 1000;
const DEADLINE = Number(process.env.BENCH_DEADLINE_MS) || 600000;
const chosen = process.argv.slice(2);
const wanted = (part) => chosen.length === 0 || chosen.includes(part);

function markdownFigures() {
  const inputs = {
    'prose with lists and emphasis': '# Title\n\nSome *words* and **bold** text with `code`.\n\n- one\n- two\n\n'.repeat(700),
    'blank lines only': '\n'.repeat(50000),
    'one long list': '- item\n'.repeat(7142),
    'unclosed marks': `*${'a '.repeat(25000)}`,
    'list markers and blanks': '- \n \n'.repeat(12500),
  };
  for (const [name, text] of Object.entries(inputs)) {
    const source = text.slice(0, 50000);
    renderMarkdown(source);
    const start = performance.now();
    for (let i = 0; i < 5; i += 1) renderMarkdown(source);
    console.log(`markdown ${name}: ${((performance.now() - start) / 5).toFixed(1)} ms (goal < 50 ms)`);
  }
}

// A 640 x 480 RGB picture as a PNG: decoded it takes 1.2 MB, its thumbnail canvas 56 KB.
function png(seed) {
  const width = 640;
  const height = 480;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x += 1) {
      raw[row + 1 + x * 3] = (x + seed) & 255;
      raw[row + 2 + x * 3] = (y * 2 + seed) & 255;
      raw[row + 3 + x * 3] = (seed * 7) & 255;
    }
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

function seedRemote(root) {
  mkdirSync(join(root, 'big'), { recursive: true });
  for (let i = 0; i < ENTRIES; i += 1) {
    writeFileSync(join(root, 'big', `file-${String(i).padStart(5, '0')}.txt`), `entry ${i}\n`);
  }
  for (const count of [FEW_THUMBS, MANY_THUMBS]) {
    const folder = join(root, `photos-${count}`);
    mkdirSync(folder, { recursive: true });
    for (let i = 0; i < count; i += 1) writeFileSync(join(folder, `photo-${String(i).padStart(4, '0')}.png`), png(i));
  }
}

// Resident memory of this bench's browser's renderer and GPU processes, which hold the page's
// pictures (the processes below the browser process that carries the bench's marker switch), and
// of that browser process itself, which holds the data of the page's blobs.
function rendererMemory() {
  const parents = new Map();
  const commands = new Map();
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      parents.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      commands.set(pid, readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
    } catch {
      // the process ended meanwhile
    }
  }
  const mains = new Set([...commands].filter(([, c]) => c.includes(`--bench-marker=${process.pid}`)
    && !c.includes('--type=')).map(([pid]) => pid));
  const below = (pid) => {
    for (let p = parents.get(pid); p && p !== '0' && p !== '1'; p = parents.get(p)) if (mains.has(p)) return true;
    return false;
  };
  const resident = (pid) => {
    try {
      const rss = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      return rss ? Number(rss[1]) * 1024 : 0;
    } catch {
      return 0; // the process ended meanwhile
    }
  };
  let total = 0;
  for (const [pid, command] of commands) {
    if (/--type=(renderer|gpu-process)/.test(command) && below(pid)) total += resident(pid);
  }
  let browser = 0;
  for (const pid of mains) browser += resident(pid);
  return { pages: total, browser };
}

async function openTab(page, name) {
  await page.locator('zelk-nav [data-page="files"]').first().click();
  const plus = page.locator('#file-tab-view .tab-new');
  if (await plus.count()) await plus.click();
  await page.locator(`.relationship-card[data-name="${name}"]`).click();
  await page.locator('zelk-file-browser .tab-content:not(.hidden) .entry-count').waitFor({ timeout: DEADLINE });
}

async function listingFigures(page, relationship) {
  return page.evaluate(async ({ id, count, pageSize }) => {
    const browser = document.querySelector('zelk-file-browser');
    const tab = browser._activeTab();
    const listing = () => browser.querySelector('.tab-content:not(.hidden) .tab-listing');
    const frame = () => new Promise((done) => requestAnimationFrame(() => done()));

    // The browse requests alone, one after the other as the scrolling makes them.
    let start = performance.now();
    for (let offset = 0; offset < count; offset += pageSize) {
      const answer = await fetch(`/api/v1/browse/${id}/${encodeURIComponent(tab.path)}?limit=${pageSize}&offset=${offset}`);
      await answer.json();
    }
    const requestsAlone = performance.now() - start;

    // Scrolling to the end from the first page, as a user holding End: each frame the listing
    // is scrolled to its bottom, until the last entry's row is built and drawn there.
    await browser._fetchListing(tab);
    let longest = 0;
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) longest = Math.max(longest, entry.duration);
    });
    observer.observe({ type: 'longtask', buffered: false });
    start = performance.now();
    while (tab.entries.length < count || tab.loading_more || tab._view.hasPending()) {
      const list = listing();
      list.scrollTop = list.scrollHeight;
      await frame();
    }
    // The frame that draws the last rows ends before the next one starts.
    listing().scrollTop = listing().scrollHeight;
    await frame();
    const scrollToEnd = performance.now() - start;
    observer.disconnect();

    // One render of everything loaded, laid out; the median of five.
    const renders = (mode) => {
      tab.view_mode = mode;
      const times = [];
      for (let i = 0; i < 5; i += 1) {
        const t0 = performance.now();
        browser._updateTabContent(tab.id);
        listing().lastElementChild.getBoundingClientRect();
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      return times[2];
    };
    const list = renders('list');
    const grid = renders('grid');

    // A render builds the first rows at once and the rest in later tasks: the time until every
    // entry has its element, and the longest task meanwhile.
    const complete = async (mode) => {
      tab.view_mode = mode;
      // The task that ran the renders above ends first: it is not one of these.
      await frame();
      let slowest = 0;
      const watch = new PerformanceObserver((entries) => {
        for (const entry of entries.getEntries()) slowest = Math.max(slowest, entry.duration);
      });
      watch.observe({ type: 'longtask', buffered: false });
      const t0 = performance.now();
      browser._updateTabContent(tab.id);
      while (browser.querySelectorAll('.tab-content:not(.hidden) .file-entry').length < count) {
        await new Promise((done) => setTimeout(done, 20));
      }
      const all = performance.now() - t0;
      await frame();
      watch.disconnect();
      return { all, slowest };
    };
    const listAll = await complete('list');
    const gridAll = await complete('grid');
    tab.view_mode = 'list';
    browser._updateTabContent(tab.id);
    return { requestsAlone, scrollToEnd, longest, list, grid, listAll, gridAll };
  }, { id: relationship, count: ENTRIES, pageSize: PAGE });
}

// Shows a folder of pictures in grid view and measures, either once the thumbnails near its top
// are painted and no more are on their way (`whole` false: a user who opened it), or once the
// grid has been scrolled through and every thumbnail painted (a user who looked at them all).
async function thumbnailMemory(page, folder, count, whole) {
  const { painted, shown } = await page.evaluate(async ({ folder, count, whole, deadline }) => {
    const browser = document.querySelector('zelk-file-browser');
    const tab = browser._activeTab();
    tab.view_mode = 'grid';
    browser._navigate(tab, `/${folder}/`);
    const listing = () => browser.querySelector('.tab-content:not(.hidden) .tab-listing');
    const end = performance.now() + deadline;
    const pause = () => new Promise((done) => setTimeout(done, 50));
    while (tab.entries.length < count || tab.loading || tab.loading_more) {
      if (performance.now() > end) throw new Error(`the folder did not load: ${JSON.stringify({ loaded: tab.entries.length, total: tab.total, loading: tab.loading, error: tab._fetchError, path: tab.path })}`);
      const list = listing();
      if (list) list.scrollTop = list.scrollHeight;
      await pause();
    }
    // Thumbnails are fetched as their cards come near the view: the grid is scrolled down a
    // screen at a time, once those asked for so far are painted. A grid may give back the
    // pictures of cards far from the view, so the cards painted so far are counted as they are
    // painted, apart from those shown now.
    const thumbnail = '.grid-card-thumbnail :is(canvas, img)';
    const shown = () => browser.querySelectorAll(`.tab-content:not(.hidden) ${thumbnail}`).length;
    const painted = new Set();
    const watch = new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.nodeType === Node.ELEMENT_NODE && node.matches(thumbnail)) painted.add(node.closest('.file-entry').dataset.name);
        }
      }
    });
    watch.observe(listing(), { childList: true, subtree: true });
    for (const node of listing().querySelectorAll(thumbnail)) painted.add(node.closest('.file-entry').dataset.name);
    const idle = () => browser._thumbnailQueue.length === 0 && browser._thumbnailsRunning === 0;
    const atEnd = () => listing().scrollTop + listing().clientHeight >= listing().scrollHeight - 1;
    listing().scrollTop = 0;
    for (let quiet = 0; whole ? painted.size < count || !atEnd() : quiet < 20; quiet = idle() ? quiet + 1 : 0) {
      if (performance.now() > end) throw new Error(`the thumbnails were not painted: ${painted.size} of ${count}`);
      await pause();
      if (whole && idle()) listing().scrollTop += listing().clientHeight;
    }
    watch.disconnect();
    return { painted: painted.size, shown: shown() };
  }, { folder, count, whole, deadline: DEADLINE });
  for (let i = 0; i < 3; i += 1) {
    await page.evaluate(() => window.gc?.());
    await new Promise((done) => setTimeout(done, 500));
  }
  // The pixels of one thumbnail, whether a canvas or a picture shows it.
  const canvas = await page.evaluate(() => {
    const first = document.querySelector('zelk-file-browser .tab-content:not(.hidden) .grid-card-thumbnail :is(canvas, img)');
    return (first.naturalWidth ?? first.width) * (first.naturalHeight ?? first.height) * 4;
  });
  const { pages, browser } = rendererMemory();
  return { memory: pages, browser, canvas, painted, shown };
}

async function browserFigures() {
  const root = makeTempDir('files-bench');
  seedRemote(root);
  const remote = await startFakeRemote({ root });
  const client = await startClient();
  const browser = await launchBrowser({ args: ['--js-flags=--expose-gc', `--bench-marker=${process.pid}`] });
  try {
    const connection = await client.api.post('/connections', { name: 'stand-in', url: remote.url, auth_type: 'none' });
    const relationship = await client.api.post('/sync', {
      name: 'bench', remote_connection_id: connection.id, remote_path: '/',
      local_path: join(root, 'local'), direction: 'pull_only',
    });
    await client.api.post(`/sync/${relationship.id}/disable`);

    const { page } = await openPage(browser, client.url, { viewport: { width: 1280, height: 900 } });
    page.setDefaultTimeout(DEADLINE);
    await openTab(page, 'bench');
    if (wanted('listing')) await listingBench(page, relationship.id);
    if (wanted('thumbnails')) await thumbnailBench(page);
  } finally {
    await browser.close();
    await client.stop();
    await remote.stop();
    rmSync(root, { recursive: true, force: true });
  }
}

async function listingBench(page, relationship) {
  await page.evaluate(() => {
    const browser = document.querySelector('zelk-file-browser');
    browser._navigate(browser._activeTab(), '/big/');
  });
  await page.locator('zelk-file-browser .tab-content:not(.hidden) .file-entry').first().waitFor();
  const f = await listingFigures(page, relationship);
  console.log(`scroll to the end of ${ENTRIES}: ${f.scrollToEnd.toFixed(0)} ms; the ${ENTRIES / PAGE} requests alone: `
    + `${f.requestsAlone.toFixed(0)} ms; ratio ${(f.scrollToEnd / f.requestsAlone).toFixed(2)} (goal <= 1.5)`);
  console.log(`longest main-thread task while scrolling: ${f.longest.toFixed(0)} ms (goal < 100 ms)`);
  console.log(`one render of ${ENTRIES} entries: list ${f.list.toFixed(0)} ms (goal < 300 ms), grid ${f.grid.toFixed(0)} ms`);
  console.log(`every element built: list after ${f.listAll.all.toFixed(0)} ms (longest task ${f.listAll.slowest.toFixed(0)} ms), `
    + `grid after ${f.gridAll.all.toFixed(0)} ms (longest task ${f.gridAll.slowest.toFixed(0)} ms)`);
}

async function thumbnailBench(page) {
  const mb = (bytes) => (bytes / 1048576).toFixed(1);
  for (const whole of [false, true]) {
    const few = await thumbnailMemory(page, `photos-${FEW_THUMBS}`, FEW_THUMBS, whole);
    const many = await thumbnailMemory(page, `photos-${MANY_THUMBS}`, MANY_THUMBS, whole);
    const grown = many.memory - few.memory;
    const canvases = (many.painted - few.painted) * many.canvas;
    const decoded = (many.painted - few.painted) * 640 * 480 * 4;
    console.log(`${whole ? 'scrolled through' : 'opened at the top'}: renderer memory with a grid of ${FEW_THUMBS} pictures `
      + `(${few.painted} thumbnails painted, ${few.shown} shown): ${mb(few.memory)} MB, of ${MANY_THUMBS} (${many.painted}, ${many.shown}): `
      + `${mb(many.memory)} MB; `
      + `grown ${mb(grown)} MB beside ${mb(canvases)} MB of thumbnail pixels (${mb(decoded)} MB if the pictures were kept); `
      + `browser process grown ${mb(many.browser - few.browser)} MB`);
  }
}

console.log(`load average: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} on ${os.cpus().length} CPUs`);
if (wanted('markdown')) markdownFigures();
if (wanted('listing') || wanted('thumbnails')) await browserFigures();
